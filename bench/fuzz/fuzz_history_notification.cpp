// Feeds arbitrary bytes to the decoder of a sensor's memory, as one notification and as a stream
// of 20-byte notifications: every row it yields lies at or before the reference moment, within
// 0xFFFF minutes of it, carries a plausible reading without battery or signal and its three raw
// bytes, and the rows kept per minute are sorted and unique.

#include "sensors/govee_history.h"

#include <cstdlib>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace hygrowart;
    const Timestamp reference = std::chrono::sys_days {std::chrono::year {2026} / 8 / 18} + std::chrono::hours(12);
    const std::span<const std::uint8_t> bytes(data, size);
    const auto check = [&](const JournalRow& row) {
        const std::optional<Timestamp> instant = row.instant();
        if (!instant || *instant > reference || *instant < reference - std::chrono::minutes(0xFFFF)
            || row.source() != "device_history" || row.battery_percent() || row.rssi_dbm()
            || !(row.temperature_c().value_or(1000) >= -100.0 && row.temperature_c().value_or(1000) <= 100.0)
            || row.manufacturer_data_hex().size() != 8 || row.address() != "A4:C1:38:12:34:56") {
            std::abort();
        }
    };

    const std::vector<JournalRow> whole = decode_history_notification(bytes, "a4:c1:38:12:34:56", reference);
    if (whole.size() > 6 || (size < 5 && !whole.empty())) {
        std::abort();
    }
    std::vector<JournalRow> stream;
    for (std::size_t offset = 0; offset < size; offset += 20) {
        const auto rows = decode_history_notification(
            bytes.subspan(offset, std::min<std::size_t>(20, size - offset)), "a4:c1:38:12:34:56", reference);
        stream.insert(stream.end(), rows.begin(), rows.end());
    }
    for (const JournalRow& row : whole) {
        check(row);
    }
    std::set<std::string> distinct;
    for (const JournalRow& row : stream) {
        check(row);
        distinct.insert(row.timestamp_text());
    }
    const std::vector<JournalRow> kept = unique_history_rows(stream);
    if (kept.size() != distinct.size()) {
        std::abort();
    }
    for (std::size_t index = 1; index < kept.size(); ++index) {
        if (!(kept[index - 1].timestamp_text() < kept[index].timestamp_text())) {
            std::abort();
        }
    }
    return 0;
}
