// Builds an advertisement from arbitrary bytes (address, names, manufacturer data fields and a
// signal strength, each of any length and content) and runs it through the scan's filter and
// decoder, then writes what it accepted as JSON.

#include "sensors/govee_live_reader.h"

#include <sstream>

namespace {

// Splits the fuzz input into length-prefixed pieces.
class Pieces {
public:
    Pieces(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) { }

    std::string text()
    {
        const std::size_t length = std::min<std::size_t>(byte(), _size - _offset);
        std::string piece(reinterpret_cast<const char*>(_data + _offset), length);
        _offset += length;
        return piece;
    }
    std::vector<std::uint8_t> bytes()
    {
        const std::string piece = text();
        return {piece.begin(), piece.end()};
    }
    std::uint8_t byte() { return _offset < _size ? _data[_offset++] : 0; }
    bool done() const { return _offset >= _size; }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _offset = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace hygrowart;
    Pieces pieces(data, size);
    BleAdvertisement advertisement;
    advertisement.address = pieces.text();
    const std::uint8_t presence = pieces.byte();
    if (presence & 1) {
        advertisement.device_name = pieces.text();
    }
    if (presence & 2) {
        advertisement.local_name = pieces.text();
    }
    if (presence & 4) {
        advertisement.rssi_dbm = static_cast<std::int8_t>(pieces.byte());
    }
    while (!pieces.done()) {
        // Mostly Govee's company identifier, sometimes another, as in a crowded room.
        const std::uint16_t company = (pieces.byte() & 3) ? GOVEE_COMPANY_ID : pieces.byte();
        advertisement.manufacturer_data[company] = pieces.bytes();
    }

    std::ostringstream diagnostics;
    if (const auto reading = reading_from_advertisement(advertisement, Timestamp {}, diagnostics)) {
        (void)row_json_text(to_dict(*reading), 2);
    }
    return 0;
}
