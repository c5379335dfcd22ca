/*
 * Keeps the newest live row and the sighting statistics of each identity current, turns them into
 * display texts and sorts the result. Rows run from LiveTableIndex::update() through add_row()
 * into the slots, then through live_table_rows() and live_row_values() into LiveTableRow, which
 * sort_live_rows() orders. Cells and columns are tied by position alone, so values and
 * LIVE_COLUMNS must share one order. A signature text built from the identities decides whether
 * update() may go on with the appended rows or has to rebuild, and it ties the sightings from
 * set_earlier() to the identities they were counted for.
 */
#include "shell/live_table_rows.h"

#include "analysis/measurement_math.h"
#include "common/ascii_text.h"
#include "common/number_text.h"
#include "identities/timestamp_text.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace hygrowart {

namespace {

// Stands for an absent value in the cells. It must stay unparsable as a number, because
// displayed_number() tells an absent value by the failed parse.
constexpr std::string_view MISSING = "–";

bool contains_key(std::span<const std::string> keys, std::string_view key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Inserts each missing key just before `anchor`, or at the end when `anchor` is not displayed.
void insert_missing_before(
    std::vector<std::string>& columns, std::initializer_list<std::string_view> keys, std::string_view anchor)
{
    for (const std::string_view key : keys) {
        if (contains_key(columns, key)) {
            continue;
        }
        // Looked up again for each key, since the insertion before may have invalidated the
        // iterator. Inserting directly before the anchor each time keeps the keys in the given
        // order.
        const auto position = std::find(columns.begin(), columns.end(), anchor);
        columns.insert(position, std::string(key));
    }
}

// Reads a cell text back as the number it shows: "21.5" gives 21.5, while "–", an empty text or
// one with trailing characters gives nothing. from_chars ignores the locale, which fits the
// decimal point of format_number().
std::optional<double> displayed_number(const std::string& text)
{
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || last != end) {
        return std::nullopt;
    }
    return value;
}

// The membership of rows in identities depends on these fields only; a change of any of them
// means every row has to be assigned again.
std::string membership_signature(const std::vector<DeviceIdentity>& identities)
{
    // Builds one line per identity, "id|address|from|to|o" for an open period and "|c" at the end
    // for a closed one. The order of the identities is part of the text too, which lets update()
    // pair slots and identities by index. Without identities the signature is empty.
    std::string signature;
    signature.reserve(identities.size() * 96);
    for (const DeviceIdentity& identity : identities) {
        signature += identity.id();
        signature += '|';
        signature += identity.address();
        signature += '|';
        signature += identity.valid_from();
        signature += '|';
        signature += identity.valid_to();
        signature += identity.is_open() ? "|o\n" : "|c\n";
    }
    return signature;
}

} // namespace

std::optional<std::size_t> live_column_index(std::string_view key)
{
    for (std::size_t index = 0; index < LIVE_COLUMNS.size(); ++index) {
        if (LIVE_COLUMNS[index].key == key) {
            return index;
        }
    }
    return std::nullopt;
}

std::vector<std::string> displayed_live_columns(std::span<const std::string> visible_columns)
{
    std::vector<std::string> columns;
    for (const std::string& key : visible_columns) {
        // Of a key stored twice only the first occurrence stays. A "status" further back keeps its
        // place as well.
        if (live_column_index(key) && !contains_key(columns, key)) {
            columns.push_back(key);
        }
    }
    if (!contains_key(columns, "status")) {
        columns.insert(columns.begin(), "status");
    }
    // With "name" and "last_seen" stored, "battery" is not displayed, so the three derived columns
    // go to the end; the four sighting columns then land between "name" and "last_seen". A key
    // that is already displayed is not moved.
    insert_missing_before(columns, {"dew_point", "absolute_humidity", "vapor_pressure"}, "battery");
    insert_missing_before(columns, {"first_seen", "sightings", "last_gap", "max_gap"}, "last_seen");
    return columns;
}

std::string display_temperature_unit(std::string_view unit)
{
    const std::string upper = ascii_upper(unit);
    return upper == "F" || upper == "K" ? upper : "C";
}

std::string temperature_heading(std::string_view unit)
{
    const std::string shown = display_temperature_unit(unit);
    return shown == "K" ? "Temperatur K" : "Temperatur °" + shown;
}

std::string format_number(std::optional<double> value, int decimals)
{
    // NaN and infinities count as absent as well. Shown as "nan" they would parse back into a NaN
    // sort key, which has no place in an ordering.
    if (!value || !std::isfinite(*value)) {
        return std::string(MISSING);
    }
    return fixed_decimals(*value, decimals);
}

std::string format_time(std::optional<Timestamp> moment)
{
    if (!moment) {
        return std::string(MISSING);
    }
    const LocalTime local = localize(*moment);
    // The fixed part takes 20 characters, its last being the space before the zone abbreviation,
    // which is appended outside the buffer.
    char text[48];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d ", local.fields.day, local.fields.month,
        local.fields.year, local.fields.hour, local.fields.minute, local.fields.second);
    return text + timezone_abbreviation(*moment);
}

std::string format_time_text(std::string_view text)
{
    if (text.empty()) {
        return std::string(MISSING);
    }
    if (const auto parsed = parse_timestamp(text)) {
        return format_time(parsed->instant);
    }
    return std::string(text);
}

bool is_reachable(const JournalRow& row, Timestamp now, double reachable_seconds)
{
    const auto moment = row.instant();
    if (!moment) {
        return false;
    }
    // The limit itself still counts: with 150 seconds, a row exactly 150 seconds old is reachable.
    // A moment after `now` gives a negative age and passes too.
    const double age = std::chrono::duration<double>(now - *moment).count();
    return age <= reachable_seconds;
}

std::string display_name_of(
    const DeviceRegistry& registry, std::string_view text, std::string_view fallback, const Moment& when)
{
    // The text may be an identifier or an address, so the identifier is tried first. The address
    // finds the active identity only, whereas an identifier can also lead to one that is no longer
    // active.
    std::optional<DeviceIdentity> identity = registry.by_id(text);
    if (!identity) {
        identity = registry.active_for_address(text);
    }
    if (identity) {
        return registry.display_name(*identity, when);
    }
    if (!fallback.empty()) {
        return std::string(fallback);
    }
    // The last five characters, colons dropped: A4:C1:38:12:34:56 gives 3456.
    const std::string_view tail = text.size() > 5 ? text.substr(text.size() - 5) : text;
    std::string compact;
    for (const char c : tail) {
        if (c != ':') {
            compact += c;
        }
    }
    return compact;
}

std::string identity_label(const DeviceRegistry& registry, const DeviceIdentity& identity)
{
    std::string label = registry.display_name(identity);
    if (identity.archived()) {
        label += " (alt)";
    }
    return label;
}

std::string source_label(const JournalRow& row)
{
    const std::string_view source = row.effective_source();
    const std::string& host = row.proxy_host();
    if (source == SOURCE_DEVICE_HISTORY) {
        return "Gerätespeicher";
    }
    if (source == SOURCE_ESPHOME_PROXY) {
        return host.empty() ? "ESPHome-Proxy" : "ESPHome-Proxy (" + host + ")";
    }
    if (source == SOURCE_PEER_PC) {
        return host.empty() ? "Windows-PC" : "Windows-PC (" + host + ")";
    }
    // Every source not named above ends here, so a new kind of source needs its own case before
    // this line.
    return "BLE live";
}

LiveTableRow live_row_values(const DeviceRegistry& registry, const DeviceIdentity& identity, const JournalRow& row,
    const SightingStatistics& sightings, const LiveRowContext& context)
{
    // Lets whole-number readings go through format_number(), so that an absent one becomes "–"
    // instead of 0.
    const auto as_double
        = [](std::optional<int> value) { return value ? std::optional<double>(*value) : std::nullopt; };
    LiveTableRow result;
    result.identity_id = identity.id();
    result.archived = identity.archived();
    result.first_seen = sightings.first_seen;
    result.last_seen = row.instant();

    // The indexes follow LIVE_COLUMNS: sort_live_rows() reads values[column] by the key and the
    // numeric flag at the same position. Moving a column means moving its assignment here as well.
    auto& values = result.values;
    // An archived identity shows "Alt" even when its newest row is recent; reachability is only
    // looked at for the others.
    values[0] = identity.archived() ? "Alt" : is_reachable(row, context.now, context.reachable_seconds) ? "Ja" : "Nein";
    values[1] = registry.display_name(identity);
    // The name in the newest row wins; the one kept with the identity steps in when that row
    // carries none.
    values[2] = !row.name().empty() ? row.name() : identity.ble_name();
    values[3] = identity.address();
    const auto temperature = row.temperature_c();
    // Only this cell follows the unit setting. Its text is rounded to one decimal and later sorted
    // by that text, so 21.41 and 21.44 both show 21.4 and count as equal.
    values[4] = format_number(temperature ? std::optional<double>(
                                  convert_temperature(*temperature, display_temperature_unit(context.temperature_unit)))
                                          : std::nullopt,
        1);
    values[5] = format_number(row.relative_humidity_percent(), 0);
    // Calculated from the Celsius reading, not from the converted cell, so the dew point stays in
    // °C, as its heading says, when the table shows Fahrenheit or Kelvin.
    const DerivedValues derived = calculated_values(row.temperature_c(), row.relative_humidity_percent());
    values[6] = format_number(derived.dew_point_c, 1);
    values[7] = format_number(derived.absolute_humidity_g_m3, 1);
    values[8] = format_number(derived.vapor_pressure_hpa, 1);
    values[9] = format_number(as_double(row.battery_percent()), 0);
    values[10] = format_number(as_double(row.rssi_dbm()), 0);
    values[11] = format_time(sightings.first_seen);
    values[12] = std::to_string(sightings.count);
    values[13] = format_number(sightings.last_gap_seconds, 0);
    values[14] = format_number(sightings.max_gap_seconds, 0);
    // Without a readable moment the raw timestamp text is shown, but last_seen stays empty, so
    // such a row sorts below all rows that have a moment.
    values[15] = result.last_seen ? format_time(result.last_seen) : format_time_text(row.timestamp_text());
    return result;
}

void sort_live_rows(std::vector<LiveTableRow>& rows, std::size_t column, bool reverse)
{
    if (column >= LIVE_COLUMN_COUNT) {
        return;
    }
    const std::string_view key = LIVE_COLUMNS[column].key;
    // Absent keys sort below every present one, as "–" below every number.
    using NumberKey = std::optional<double>;
    // Sorts small pairs of row index and key instead of the rows themselves. Each key is worked
    // out once, not at every comparison, and the rows move only at the end.
    std::vector<std::pair<std::size_t, NumberKey>> number_keys;
    std::vector<std::pair<std::size_t, QString>> text_keys;
    const bool by_moment = key == "first_seen" || key == "last_seen";
    // The time columns are not marked numeric, yet their text cannot be sorted by: "02.09.2026"
    // would come before "18.08.2026". Their keys are the moments kept beside the texts.
    if (LIVE_COLUMNS[column].numeric || by_moment) {
        for (std::size_t index = 0; index < rows.size(); ++index) {
            NumberKey value;
            if (by_moment) {
                const auto& moment = key == "first_seen" ? rows[index].first_seen : rows[index].last_seen;
                if (moment) {
                    value = std::chrono::duration<double>(moment->time_since_epoch()).count();
                }
            } else {
                value = displayed_number(rows[index].values[column]);
            }
            number_keys.emplace_back(index, value);
        }
        const auto less = [](const NumberKey& a, const NumberKey& b) { return a < b; }; // nullopt first
        std::stable_sort(number_keys.begin(), number_keys.end(), [&](const auto& a, const auto& b) {
            // Reversing swaps the arguments rather than negating the result. Negation would call
            // equal keys less than each other, which stable_sort does not allow, and turning the
            // finished list round would also turn equal rows.
            return reverse ? less(b.second, a.second) : less(a.second, b.second);
        });
    } else {
        for (std::size_t index = 0; index < rows.size(); ++index) {
            text_keys.emplace_back(index, QString::fromStdString(rows[index].values[column]).toCaseFolded());
        }
        std::stable_sort(text_keys.begin(), text_keys.end(),
            [&](const auto& a, const auto& b) { return reverse ? b.second < a.second : a.second < b.second; });
    }
    std::vector<LiveTableRow> sorted;
    sorted.reserve(rows.size());
    // At most one of the two key lists is filled. With no rows both are empty and the second
    // branch does nothing.
    if (!number_keys.empty()) {
        for (const auto& entry : number_keys) {
            // Each index occurs exactly once in the keys, so no row is moved from twice.
            sorted.push_back(std::move(rows[entry.first]));
        }
    } else {
        for (const auto& entry : text_keys) {
            sorted.push_back(std::move(rows[entry.first]));
        }
    }
    rows = std::move(sorted);
}

// --- LiveTableIndex

void LiveTableIndex::invalidate()
{
    // The flag forces a rebuild even if the registry holds no identities, where the cleared
    // signature would equal the new one. The sightings from set_earlier() and their signature
    // stay, so the next rebuild can use them again without another request.
    _recount = true;
    _signature.clear();
    _processed = 0;
    _last_processed.reset();
    _slots.clear();
    _by_address.clear();
}

void LiveTableIndex::update(const DeviceRegistry& registry, std::span<const JournalRow> rows)
{
    std::vector<DeviceIdentity> identities = registry.identities(true);
    std::string signature = membership_signature(identities);
    // Rows are only ever appended; fewer rows or a different last one means they were replaced.
    const bool rows_replaced = rows.size() < _processed
        || (_processed > 0 && (!_last_processed || !(rows[_processed - 1] == *_last_processed)));
    if (signature != _signature || rows_replaced || _recount || _slots.size() != identities.size()) {
        _recount = false;
        _signature = std::move(signature);
        _slots.clear();
        _by_address.clear();
        for (DeviceIdentity& identity : identities) {
            _slots.push_back({Entry {std::move(identity), JournalRow(), {}}, false});
        }
        rebuild(registry, rows);
        return;
    }
    // Same periods: take the current values (names, archived flag, group) all the same.
    for (std::size_t index = 0; index < _slots.size(); ++index) {
        // Pairing by index holds because an equal signature means the same identities in the same
        // order. The newest row and the sightings in the slot are left as they are.
        _slots[index].entry.identity = std::move(identities[index]);
    }
    for (std::size_t position = _processed; position < rows.size(); ++position) {
        add_row(registry, rows[position]);
    }
    _processed = rows.size();
    if (_processed > 0) {
        // Kept as a copy, since the span belongs to the caller and may point elsewhere at the next
        // call.
        _last_processed = rows[_processed - 1];
    }
}

void LiveTableIndex::rebuild(const DeviceRegistry& registry, std::span<const JournalRow> rows)
{
    // The earlier sightings hold for these identities only when they were asked for them; else the
    // identities count this run's rows until the earlier ones arrive.
    std::size_t first = 0;
    if (_earlier_signature == _signature) {
        // Rows already contained in the earlier sightings are skipped, or they would count twice.
        // If these cover 200 of 1000 rows, counting starts at index 200.
        first = std::min(_rows_before, rows.size());
        for (Slot& slot : _slots) {
            const auto earlier = _earlier.find(slot.entry.identity.id());
            if (earlier == _earlier.end() || earlier->second.span.statistics.count == 0) {
                continue;
            }
            slot.entry.sightings.set_earlier(earlier->second.span);
            if (earlier->second.newest) {
                // Serves as the starting value that add_row() compares with. It also puts an
                // identity into the table that has not been seen in this run yet.
                slot.entry.newest = *earlier->second.newest;
                slot.has_rows = true;
            }
        }
    }
    for (std::size_t position = first; position < rows.size(); ++position) {
        add_row(registry, rows[position]);
    }
    _processed = rows.size();
    _last_processed.reset();
    if (_processed > 0) {
        _last_processed = rows[_processed - 1];
    }
}

std::optional<std::string> LiveTableIndex::wanted_earlier()
{
    // An empty signature means that there is nothing to ask for: no identities, or no update()
    // since the start or since invalidate(). Noting the signature below makes this a single
    // request per set of identities.
    if (_signature.empty() || _signature == _asked_signature) {
        return std::nullopt;
    }
    _asked_signature = _signature;
    return _signature;
}

void LiveTableIndex::set_earlier(
    const std::string& signature, std::map<std::string, Earlier> earlier, std::size_t rows_before)
{
    if (signature != _signature) {
        return; // the identities changed meanwhile; their own answer follows
    }
    _earlier_signature = signature;
    _earlier = std::move(earlier);
    _rows_before = rows_before;
    _asked_signature = signature;
    _recount = true; // the next update() counts again from the earlier sightings on
}

void LiveTableIndex::rows_dropped(std::size_t count)
{
    // Both counters shrink together because the remaining rows move to the front. After 1000
    // processed rows and 200 dropped, the last processed row is at index 799, where update() looks
    // for it. The rows must be dropped and reported before the next update(), or it takes them for
    // replaced and rebuilds.
    count = std::min({count, _rows_before, _processed});
    _rows_before -= count;
    _processed -= count;
}

const std::vector<std::size_t>& LiveTableIndex::slots_for_address(const std::string& address)
{
    // Looks up by the location of the string, not by its text, which spares hashing the text for
    // each row. This needs the strings to stay in place while the map is in use; an equal text
    // elsewhere merely gets an entry of its own.
    const auto found = _by_address.find(&address);
    if (found != _by_address.end()) {
        return found->second;
    }
    std::vector<std::size_t> positions;
    // Only the row's address is converted, so the registry's addresses have to be in upper case to
    // match. Several identities can share one address over time, and an address without any is
    // stored with an empty list, which saves the next scan.
    const std::string upper = ascii_upper(address);
    for (std::size_t index = 0; index < _slots.size(); ++index) {
        if (_slots[index].entry.identity.address() == upper) {
            positions.push_back(index);
        }
    }
    return _by_address.emplace(&address, std::move(positions)).first->second;
}

void LiveTableIndex::add_row(const DeviceRegistry& registry, const JournalRow& row)
{
    if (!is_live_sighting(row)) {
        return;
    }
    for (const std::size_t index : slots_for_address(row.address())) {
        Slot& slot = _slots[index];
        // The address alone does not decide: the registry tells whether the row belongs to this
        // identity. The loop goes on after a match, so each identity that contains the row counts
        // it.
        if (!registry.contains(slot.entry.identity, row)) {
            continue;
        }
        // The newest by its moment: a row forwarded late does not replace a newer one.
        if (!slot.has_rows || !row.instant_less(slot.entry.newest)) {
            slot.entry.newest = row;
        }
        slot.has_rows = true;
        // A sighting forwarded late by another computer finds its place among the recent ones.
        slot.entry.sightings.add(row);
    }
}

// The pointers lead into _slots and become invalid once an update() rebuilds or invalidate()
// clears them, so they are meant for immediate use.
std::vector<const LiveTableIndex::Entry*> LiveTableIndex::entries() const
{
    std::vector<const Entry*> result;
    for (const Slot& slot : _slots) {
        if (slot.has_rows) {
            result.push_back(&slot.entry);
        }
    }
    return result;
}

std::vector<LiveTableRow> live_table_rows(
    const LiveTableIndex& index, const DeviceRegistry& registry, const LiveRowContext& context)
{
    std::vector<LiveTableRow> table;
    for (const LiveTableIndex::Entry* entry : index.entries()) {
        // Texts are made anew on each call, since reachability depends on context.now and changes
        // without any new row.
        table.push_back(
            live_row_values(registry, entry->identity, entry->newest, entry->sightings.statistics(), context));
    }
    return table;
}

} // namespace hygrowart
