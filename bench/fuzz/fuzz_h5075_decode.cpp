// Feeds arbitrary payloads to the H5075 decoder and writes every accepted reading as a row:
// a payload is decoded or refused with H5075DecodeError, nothing else.

#include "sensors/govee_protocol.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace hygrowart;
    try {
        const H5075Reading reading
            = decode_h5075_manufacturer_data({data, size}, "a4:c1:38:12:34:56", "GVH5075_FUZZ", Timestamp {}, -60);
        if (!(reading.temperature_c >= -100.0 && reading.temperature_c <= 100.0)
            || !(reading.relative_humidity_percent >= 0.0 && reading.relative_humidity_percent <= 99.9)
            || reading.battery_percent < 0 || reading.battery_percent > 100
            || reading.manufacturer_data_hex.size() != size * 3 - 1) {
            std::abort();
        }
        const std::string row = row_json_text(to_dict(reading));
        if (row.empty()) {
            std::abort();
        }
    } catch (const H5075DecodeError&) {
        // refused: the expected outcome for most inputs
    }
    return 0;
}
