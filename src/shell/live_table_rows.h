#pragma once

// What the live device table shows, without any widget: its sixteen columns, the displayed
// texts of one identity's row, the table's order, and an index that keeps every identity's
// latest live row and sighting statistics current as rows arrive, so a refresh never walks the
// millions of rows in memory again.

#include "analysis/measurement_series.h"
#include "identities/device_registry.h"
#include "identities/journal_row.h"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hygrowart {

struct LiveColumn {
    std::string_view key;
    std::string_view heading; // unwrapped; the temperature heading follows the unit setting
    int width; // pixels at start
    bool right_aligned;
    std::string_view tip;
    bool numeric; // sorts by its displayed number, "–" below every number
};

inline constexpr std::size_t LIVE_COLUMN_COUNT = 16;

// clang-format off
inline constexpr std::array<LiveColumn, LIVE_COLUMN_COUNT> LIVE_COLUMNS = {{
    {"status", "Erreichbar", 82, false, "Empfangsstatus innerhalb des eingestellten Zeitfensters", false},
    {"name", "Name", 155, false, "Frei vergebener Gerätename; Doppelklick öffnet die Historie", false},
    {"model", "BLE-Name", 120, false, "Vom Govee-Gerät gesendeter Bluetooth-Name", false},
    {"address", "Bluetooth-Adresse", 145, false, "Eindeutige Bluetooth-Adresse des Geräts", false},
    {"temperature", "Temperatur °C", 108, true, "Aktuell empfangene Temperatur in Grad Celsius", true},
    {"humidity", "Feuchte %", 92, true, "Aktuell empfangene relative Luftfeuchte", true},
    {"dew_point", "Taupunkt °C", 100, true, "Aus Temperatur und relativer Feuchte berechneter Taupunkt", true},
    {"absolute_humidity", "Abs. Feuchte g/m³", 125, true, "Berechnete absolute Feuchte in Gramm pro Kubikmeter", true},
    {"vapor_pressure", "Dampfdruck hPa", 112, true, "Berechneter Wasserdampf-Partialdruck", true},
    {"battery", "Batterie %", 88, true, "Vom Gerät gemeldeter Batteriestand", true},
    {"rssi", "RSSI dBm", 82, true, "Empfangsstärke; Werte näher an 0 sind stärker", true},
    {"first_seen", "Zuerst gesehen", 175, false, "Erste Live-Sichtung innerhalb dieser zeitgebundenen Geräteverwendung", false},
    {"sightings", "Sichtungen", 88, true, "Anzahl der von der App gespeicherten Live-Sichtungen", true},
    {"last_gap", "Differenz s", 92, true, "Sekunden seit der vorherigen Sichtung in derselben App-Laufzeit", true},
    {"max_gap", "Längste Differenz s", 128, true, "Größter Sichtabstand; ausgeschaltete App-Zeiten werden nicht mitgezählt", true},
    {"last_seen", "Zuletzt gesehen", 175, false, "Zeitpunkt des zuletzt empfangenen Werbepakets mit lokaler Zonenabkürzung", false},
}};
// clang-format on

// The column's position in LIVE_COLUMNS, or nothing for an unknown key.
std::optional<std::size_t> live_column_index(std::string_view key);

// The displayed columns from the stored choice: unknown keys dropped; "status" first when
// missing; the derived values before "battery" and the sighting statistics before "last_seen"
// (at the end when that column is not displayed) when missing. These eight columns therefore
// return at every start even when the user hid them.
std::vector<std::string> displayed_live_columns(std::span<const std::string> visible_columns);

// "C", "F" or "K" from the stored text (any case); anything else counts as "C".
std::string display_temperature_unit(std::string_view unit);
// "Temperatur °C", "Temperatur °F" or "Temperatur K".
std::string temperature_heading(std::string_view unit);

// The number with that many decimals (decimal point, no grouping), or "–" without a value.
std::string format_number(std::optional<double> value, int decimals);
// Local time as "18.08.2026 14:03:12 MESZ"; "–" without a moment.
std::string format_time(std::optional<Timestamp> moment);
// The same for a timestamp text: a text that does not parse is shown as it is, an empty one "–".
std::string format_time_text(std::string_view text);

// Whether the row was received at most reachable_seconds before now; a row from the future
// counts as reachable, one without a readable timestamp as not.
bool is_reachable(const JournalRow& row, Timestamp now, double reachable_seconds);

// The identity by identifier, else the active identity of that address, and its display name;
// else the fallback, or without one the last five characters of the text without colons.
std::string display_name_of(
    const DeviceRegistry& registry, std::string_view text, std::string_view fallback = {}, const Moment& when = {});
// The display name, followed by " (alt)" for an archived identity.
std::string identity_label(const DeviceRegistry& registry, const DeviceIdentity& identity);
// Where a row came from, as history tables show it.
std::string source_label(const JournalRow& row);

// One row of the live table.
struct LiveTableRow {
    std::string identity_id;
    bool archived = false;
    std::array<std::string, LIVE_COLUMN_COUNT> values; // in LIVE_COLUMNS order
    // The moments behind the two time columns, which sort by them.
    std::optional<Timestamp> first_seen;
    std::optional<Timestamp> last_seen;
};

struct LiveRowContext {
    Timestamp now;
    double reachable_seconds = 150;
    std::string temperature_unit = "C";
};

// The displayed texts of one identity, from its newest live row and its sighting statistics.
LiveTableRow live_row_values(const DeviceRegistry& registry, const DeviceIdentity& identity, const JournalRow& row,
    const SightingStatistics& sightings, const LiveRowContext& context);

// Sorts stably by the column: numbers by value with "–" first, the time columns by their moment
// (none first), all others by case-folded text. Reversed sorting keeps equal rows in their
// order too.
void sort_live_rows(std::vector<LiveTableRow>& rows, std::size_t column, bool reverse);

// Every identity's newest live row and sighting statistics, kept up to date incrementally.
// update() takes only the rows appended since its last call, each at a cost of its own (also a
// sighting that arrives later than newer ones); it starts over when the registry's identities or
// their periods changed, or when the rows were replaced. The rows are those of this run; the
// sightings before them (years, from the journal's index) come through set_earlier(), asked for
// whenever wanted_earlier() names identities whose earlier sightings are not known.
class LiveTableIndex {
public:
    struct Entry {
        DeviceIdentity identity;
        JournalRow newest; // the newest live row, by moment
        SightingTimeline sightings;
    };
    // The earlier sightings of one identity: their summary and the newest of them.
    struct Earlier {
        SightingSpan span;
        std::optional<JournalRow> newest;
    };

    void update(const DeviceRegistry& registry, std::span<const JournalRow> rows);
    // Forgets everything, so that the next update starts over.
    void invalidate();
    // The identities with at least one live row, in registry order.
    std::vector<const Entry*> entries() const;

    // The signature of the registry's identities and periods as the last update() saw them, when
    // their earlier sightings have not been asked for since; else nothing. The caller asks for
    // them with the rows up to `rows.size()` of that update counted as earlier.
    std::optional<std::string> wanted_earlier();
    // The identities' signature as the last update() saw it.
    const std::string& signature() const { return _signature; }
    // The earlier sightings by identity identifier, as asked for under `signature`: everything up
    // to the first `rows_before` rows of this run. Ignored when the identities changed since.
    void set_earlier(const std::string& signature, std::map<std::string, Earlier> earlier, std::size_t rows_before);
    // How many of this run's rows the earlier sightings of the present identities cover; they
    // need not stay in memory.
    std::size_t rows_counted_earlier() const { return _earlier_signature == _signature ? _rows_before : 0; }
    // The first `count` rows (at most rows_counted_earlier()) were dropped from the front of the
    // rows update() is given.
    void rows_dropped(std::size_t count);

private:
    struct Slot {
        Entry entry;
        bool has_rows = false;
    };
    void rebuild(const DeviceRegistry& registry, std::span<const JournalRow> rows);
    void add_row(const DeviceRegistry& registry, const JournalRow& row);
    const std::vector<std::size_t>& slots_for_address(const std::string& address);

    std::string _signature;
    std::size_t _processed = 0;
    std::optional<JournalRow> _last_processed;
    std::vector<Slot> _slots; // registry order
    // Interned addresses (rows share one string per text) to the slots of that address.
    std::unordered_map<const std::string*, std::vector<std::size_t>> _by_address;
    std::string _earlier_signature; // what set_earlier() was given for
    std::string _asked_signature; // what wanted_earlier() last handed out
    std::map<std::string, Earlier> _earlier;
    std::size_t _rows_before = 0;
    bool _recount = false;
};

// The table's rows in registry order: one row per live identity of an index brought up to date.
std::vector<LiveTableRow> live_table_rows(
    const LiveTableIndex& index, const DeviceRegistry& registry, const LiveRowContext& context);

} // namespace hygrowart
