#pragma once

// One row of readings in memory: a journal line, or a reading the intake accepted with its source
// and transport keys. A year of ten sensors is five million rows, so a row is a compact value:
// numbers inline, the few texts that rows repeat (addresses, names, sources, run identifiers,
// hosts) interned once per process, the payload as bytes. Rows never change once built, so the
// main thread and a database writer may read the same row at once.

#include "sensors/govee_protocol.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hygrowart {

// The SHA-256 digest that identifies a measurement on every road into the program.
using MeasurementId = std::array<std::uint8_t, 32>;

// The same text always yields the same stored string; it lives until the process ends.
// Thread-safe.
const std::string& intern_text(std::string_view text);

// The value of `source` for each road.
inline constexpr std::string_view SOURCE_ADVERTISEMENT = "advertisement";
inline constexpr std::string_view SOURCE_ESPHOME_PROXY = "esphome_proxy";
inline constexpr std::string_view SOURCE_PEER_PC = "peer_pc";
inline constexpr std::string_view SOURCE_DEVICE_HISTORY = "device_history";

struct JournalRowContext;

// The values of a journal line as a parser found them, before they become a row.
struct JournalRowFields {
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> address;
    std::optional<std::string_view> name;
    std::optional<double> temperature_c;
    std::optional<double> relative_humidity_percent;
    std::optional<std::int64_t> battery_percent;
    std::optional<std::int64_t> rssi_dbm;
    std::optional<std::string_view> manufacturer_data_hex;
    std::optional<std::string_view> source;
    std::optional<std::string_view> session_id;
    std::optional<std::string_view> proxy_host;
    // The timestamp as its two numbers (whole seconds since 1970 and the offset of its text), for
    // a reader that keeps them so; used instead of `timestamp` when set.
    std::optional<std::int64_t> epoch_seconds;
    int utc_offset_minutes = 0;
};

class JournalRow {
public:
    JournalRow();

    // A reading with the keys the intake adds; empty session or host are left out.
    static JournalRow from_reading(
        const H5075Reading& reading, std::string_view source, std::string_view session_id, std::string_view proxy_host);
    // A JSON object such as a journal line or a received row. Keys the program does not know
    // are dropped; any value of an unexpected type is kept exactly as it was written.
    static JournalRow from_json(const nlohmann::ordered_json& object);
    // The fast road for lines in the program's own form; absent when a value (such as a
    // timestamp with fractions) must be kept as written, which only from_json does.
    static std::optional<JournalRow> from_fields(const JournalRowFields& fields);

    // The timestamp text exactly as written; empty when the row has none.
    std::string timestamp_text() const;
    // The moment the timestamp denotes (a text without offset counts as local time); absent
    // when the row has no timestamp or it cannot be read.
    std::optional<Timestamp> instant() const;
    // As written; the journal writes addresses upper-case. Empty when absent.
    const std::string& address() const;
    const std::string& name() const; // empty when absent
    std::optional<double> temperature_c() const;
    std::optional<double> relative_humidity_percent() const;
    std::optional<int> battery_percent() const;
    std::optional<int> rssi_dbm() const;
    std::string manufacturer_data_hex() const;
    const std::string& source() const; // as written; empty when absent
    std::string_view effective_source() const; // "advertisement" for a row without source
    const std::string& session_id() const; // empty when absent
    const std::string& proxy_host() const; // empty when absent
    bool has_timestamp() const;
    // Whether this row's timestamp text sorts before the other's (a missing one counts as
    // empty text); fast for rows in the program's own form.
    bool timestamp_text_less(const JournalRow& other) const;
    // Whether this row's moment comes before the other's; rows without a readable timestamp come
    // before every other. Unlike the text, the moment keeps the repeated hour of an autumn night
    // in order ("02:10+01:00" is an hour after "02:10+02:00").
    bool instant_less(const JournalRow& other) const;

    // The measurement identifier (computed on each call) and its 64 lower-case hexadecimal digits.
    MeasurementId measurement_id() const;
    std::string measurement_id_hex() const;
    // The canonical JSON text the identifier is the SHA-256 digest of.
    std::string measurement_identity_text() const;
    void append_measurement_identity_text(std::string& text) const;

    // The journal line object: the reading's eight keys, then source, session_id and proxy_host
    // (the last two only when not empty).
    nlohmann::ordered_json to_json() const;

    // Equal rows have equal values: interned texts make equal texts the same pointer.
    bool operator==(const JournalRow&) const = default;

private:
    // Flags for values that are present (not absent and not null).
    enum : std::uint8_t {
        HAS_TEMPERATURE = 1,
        HAS_HUMIDITY = 2,
        HAS_BATTERY = 4,
        HAS_RSSI = 8,
        HAS_TIMESTAMP = 16,
    };

    // The numbers and texts of the fields (numbers clamped to the compact range).
    void take_values(const JournalRowFields& fields);

    double _temperature_c = 0.0;
    double _relative_humidity_percent = 0.0;
    std::int64_t _epoch_seconds = 0;
    const std::string* _address; // interned
    const JournalRowContext* _context; // interned (name, source, session_id, proxy_host)
    // The row's known keys as written, for the rare row whose values do not have the program's
    // own form (a timestamp with fractions, a whole-number temperature, …); else null.
    const nlohmann::ordered_json* _written = nullptr;
    std::int16_t _utc_offset_minutes = 0;
    std::int16_t _battery_percent = 0;
    std::int16_t _rssi_dbm = 0;
    std::uint8_t _payload_size = 0;
    std::uint8_t _flags = 0;
    std::array<std::uint8_t, 8> _payload {};
};

} // namespace hygrowart
