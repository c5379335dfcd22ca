// Hourly summaries of the minute values: their upkeep, their background build and their reading.

#include "database/hour_rollups.h"

#include "database/database_normalization.h"

#include <algorithm>
#include <array>
#include <limits>

namespace hygrowart::rollups {

namespace {

// While the build runs, the metadata table holds all three keys: the state, the device being built
// and its first unbuilt hour. Once built, only the state is left.
constexpr std::string_view STATE_KEY = "hour_rollups";
constexpr std::string_view DEVICE_KEY = "hour_rollups_device";
constexpr std::string_view HOUR_KEY = "hour_rollups_hour";
constexpr std::string_view BUILT = "built";
constexpr std::string_view BUILDING = "building";

// Touched hours closer than this are refreshed as one range: a few minutes more to read are
// cheaper than another pair of statements.
constexpr std::int64_t JOINED_GAP_HOURS = 3;

constexpr std::string_view INSERT_SQL = R"sql(
INSERT OR REPLACE INTO hour_rollups (device_key, source, hour_epoch, first_minute, minute_count, variant_count,
    temperature_sum, temperature_min, temperature_max, humidity_sum, humidity_min, humidity_max,
    battery_count, battery_sum, battery_min, battery_max, rssi_count, rssi_sum, rssi_min, rssi_max)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)
)sql";

// read_hours relies on this column order: temperature starts at column 4, humidity at 7, battery
// at 10 and RSSI at 14, counted from 0.
constexpr std::string_view READ_SQL = R"sql(
SELECT hour_epoch, first_minute, minute_count, variant_count, temperature_sum, temperature_min, temperature_max,
    humidity_sum, humidity_min, humidity_max, battery_count, battery_sum, battery_min, battery_max,
    rssi_count, rssi_sum, rssi_min, rssi_max
FROM hour_rollups WHERE device_key = ?1 AND source = ?2 AND hour_epoch BETWEEN ?3 AND ?4 ORDER BY hour_epoch
)sql";

// Where the build stands: every device before `device_key`, and its hours before `hour`, are built.
struct Position {
    bool built = true;
    std::string device_key;
    std::int64_t hour = std::numeric_limits<std::int64_t>::min();
};

Position position(SqliteConnection& connection)
{
    const std::optional<std::string> state = read_metadata(connection, STATE_KEY);
    // A store without the mark was made with its summaries from the start.
    if (!state || *state != BUILDING) {
        return {};
    }
    Position at;
    at.built = false;
    at.device_key = read_metadata(connection, DEVICE_KEY).value_or(std::string());
    const std::string hour = read_metadata(connection, HOUR_KEY).value_or(std::string());
    // A missing, unreadable or too large hour falls back to the lowest one, so the device is
    // simply built again from its first hour.
    try {
        at.hour = hour.empty() ? std::numeric_limits<std::int64_t>::min() : std::stoll(hour);
    } catch (const std::exception&) {
        at.hour = std::numeric_limits<std::int64_t>::min();
    }
    return at;
}

void set_position(SqliteConnection& connection, std::string_view device_key, std::int64_t hour)
{
    write_metadata(connection, STATE_KEY, BUILDING);
    write_metadata(connection, DEVICE_KEY, device_key);
    write_metadata(connection, HOUR_KEY, std::to_string(hour));
}

// Per-minute sums of the variants of one source bit, as they come in time order.
struct SourceMinute {
    std::int64_t minute = std::numeric_limits<std::int64_t>::min();
    std::int64_t count = 0;
    std::int64_t temperature = 0;
    std::int64_t humidity = 0;
    std::int64_t battery_count = 0;
    std::int64_t battery = 0;
    std::int64_t rssi_count = 0;
    std::int64_t rssi = 0;

    // Divides by `count`, so the caller must make sure it is above 0. Sums stay exact integers
    // until this division: 21500 and 21600 milli give 43100 / 2 / 1000 = 21.55. Battery and RSSI
    // have their own counts, so variants without them do not pull the mean down.
    MinuteValue value() const
    {
        const auto mean = [](std::int64_t sum, std::int64_t count, double scale) {
            return static_cast<double>(sum) / static_cast<double>(count) / scale;
        };
        MinuteValue result;
        result.minute = minute;
        result.temperature = mean(temperature, count, 1000.0);
        result.humidity = mean(humidity, count, 1000.0);
        if (battery_count > 0) {
            result.battery = mean(battery, battery_count, 10.0);
        }
        if (rssi_count > 0) {
            result.rssi = mean(rssi, rssi_count, 10.0);
        }
        result.variants = count;
        return result;
    }
};

// The per-minute values of each of `bits` from the device's variants, in time order; one pass
// over the variants serves every source.
template <std::size_t Count>
void for_each_source_minute(SqliteConnection& connection, std::string_view device_key, std::int64_t first,
    std::int64_t last, const std::array<int, Count>& bits, const std::function<void(int, const MinuteValue&)>& sink)
{
    // Keeps one unfinished minute per bit and hands it to `sink` when a variant of another minute
    // arrives for that bit. Calls are in time order for each bit but not between bits: a bit with
    // no newer variant holds its minute back until the end.
    SqliteStatement variants = connection.prepare(
        "SELECT minute_epoch, temperature_milli, humidity_milli, battery_tenth, rssi_tenth, source_mask "
        "FROM measurement_variants WHERE device_key = ?1 AND minute_epoch BETWEEN ?2 AND ?3 ORDER BY minute_epoch");
    variants.bind(1, device_key).bind(2, first).bind(3, last);
    std::array<SourceMinute, Count> open {};
    const auto close = [&](std::size_t index) {
        if (open[index].count > 0) {
            sink(bits[index], open[index].value());
        }
        open[index] = {};
    };
    while (variants.step()) {
        const std::int64_t minute = variants.column_int64(0);
        const std::int64_t mask = variants.column_int64(5);
        // A variant counts for each requested source in its mask: with mask 6 it enters the
        // minutes of bits 2 and 4 alike.
        for (std::size_t index = 0; index < Count; ++index) {
            if ((mask & bits[index]) == 0) {
                continue;
            }
            SourceMinute& current = open[index];
            if (current.count > 0 && current.minute != minute) {
                close(index);
            }
            current.minute = minute;
            ++current.count;
            current.temperature += variants.column_int64(1);
            current.humidity += variants.column_int64(2);
            if (!variants.is_null(3)) {
                ++current.battery_count;
                current.battery += variants.column_int64(3);
            }
            if (!variants.is_null(4)) {
                ++current.rssi_count;
                current.rssi += variants.column_int64(4);
            }
        }
    }
    // No later variant closes the last minute of a bit, so it is closed here.
    for (std::size_t index = 0; index < Count; ++index) {
        close(index);
    }
}

// Collects minute values into one summary row per hour and writes each when its hour is over.
class HourWriter {
public:
    // Keeps the statement by reference and the key as a view, so both must outlive the writer.
    // Several writers may share one statement, since write() binds all twenty parameters and runs
    // it at once.
    HourWriter(SqliteStatement& insert, std::string_view device_key, int source)
        : _insert(insert), _device_key(device_key), _source(source)
    {
    }

    // Values must come in time order. If an hour came back after another one, its second row would
    // replace the first and lose the earlier minutes.
    void add(const MinuteValue& value)
    {
        const std::int64_t hour = hour_of(value.minute);
        if (_open && hour != _hour) {
            write();
        }
        _hour = hour;
        _open = true;
        _aggregate.add(value);
    }

    // Must be called after the last value: the last hour has no follower to trigger write(), and
    // destruction writes nothing.
    void finish()
    {
        if (_open) {
            write();
        }
    }

private:
    void write()
    {
        const Aggregate& a = _aggregate;
        // `column` is the quantity's first parameter; with a count it moves on by one, so battery
        // takes 13 for the count and 14 to 16 for sum, minimum and maximum. Temperature and
        // humidity need no count of their own, as each minute has both and `minutes` serves. A
        // quantity without values stores NULL as its sum.
        const auto bind_quantity = [this](int column, const Quantity& quantity, bool with_count) {
            if (with_count) {
                _insert.bind(column++, quantity.count);
            }
            _insert.bind(column, quantity.count > 0 ? std::optional(quantity.sum) : std::nullopt)
                .bind(column + 1, quantity.lowest())
                .bind(column + 2, quantity.highest());
        };
        _insert.bind(1, _device_key)
            .bind(2, _source)
            .bind(3, _hour)
            .bind(4, a.first_minute)
            .bind(5, a.minutes)
            .bind(6, a.variants);
        bind_quantity(7, a.temperature, false);
        bind_quantity(10, a.humidity, false);
        bind_quantity(13, a.battery, true);
        bind_quantity(17, a.rssi, true);
        _insert.run();
        _aggregate = {};
        _open = false;
    }

    SqliteStatement& _insert;
    std::string_view _device_key;
    int _source;
    std::int64_t _hour = 0;
    bool _open = false;
    Aggregate _aggregate;
};

// Counterpart of bind_quantity. With a given count, `column` already points at the sum; without
// one the count is read there first and the column moves on. A count of 0 leaves the value columns
// unread.
Quantity read_quantity(const SqliteStatement& row, int column, std::optional<std::int64_t> count)
{
    Quantity quantity;
    quantity.count = count ? *count : row.column_int64(column++);
    if (quantity.count > 0) {
        quantity.sum = row.column_double(column);
        quantity.min = row.column_double(column + 1);
        quantity.max = row.column_double(column + 2);
    }
    return quantity;
}

} // namespace

// The first value sets all three, so whatever the fields held before can never pass as a minimum
// or maximum.
void Quantity::add(double value)
{
    if (count == 0) {
        sum = value;
        min = value;
        max = value;
    } else {
        sum += value;
        min = std::min(min, value);
        max = std::max(max, value);
    }
    ++count;
}

// Adding sums and counts weights the later mean by minutes: 60 values of 20.0 and 30 of 23.0 give
// 1890 / 90 = 21.0, not 21.5. An empty side is left out, so its extremes do not enter.
void Quantity::merge(const Quantity& other)
{
    if (other.count == 0) {
        return;
    }
    if (count == 0) {
        *this = other;
        return;
    }
    sum += other.sum;
    min = std::min(min, other.min);
    max = std::max(max, other.max);
    count += other.count;
}

std::optional<double> Quantity::mean() const
{
    return count > 0 ? std::optional(sum / static_cast<double>(count)) : std::nullopt;
}

// Each minute weighs the same in the means, however many variants it holds; their number is only
// summed up.
void Aggregate::add(const MinuteValue& value)
{
    first_minute = minutes == 0 ? value.minute : std::min(first_minute, value.minute);
    ++minutes;
    variants += value.variants;
    temperature.add(value.temperature);
    humidity.add(value.humidity);
    if (value.battery) {
        battery.add(*value.battery);
    }
    if (value.rssi) {
        rssi.add(*value.rssi);
    }
}

void Aggregate::merge(const Aggregate& other)
{
    if (other.minutes == 0) {
        return;
    }
    first_minute = minutes == 0 ? other.first_minute : std::min(first_minute, other.first_minute);
    minutes += other.minutes;
    variants += other.variants;
    temperature.merge(other.temperature);
    humidity.merge(other.humidity);
    battery.merge(other.battery);
    rssi.merge(other.rssi);
}

AggregatedValues Aggregate::values() const
{
    AggregatedValues values;
    values.temperature_c = temperature.mean();
    values.temperature_min_c = temperature.lowest();
    values.temperature_max_c = temperature.highest();
    values.humidity_percent = humidity.mean();
    values.humidity_min_percent = humidity.lowest();
    values.humidity_max_percent = humidity.highest();
    values.battery_percent = battery.mean();
    values.battery_min_percent = battery.lowest();
    values.battery_max_percent = battery.highest();
    values.rssi_dbm = rssi.mean();
    values.rssi_min_dbm = rssi.lowest();
    values.rssi_max_dbm = rssi.highest();
    values.variant_count = variants;
    values.measurement_count = minutes;
    return values;
}

// Without a source the merged values stored in minute_measurements are read; with one the minutes
// are averaged anew from the variants that carry its bit. Both ends of the range are included.
void for_each_minute(SqliteConnection& connection, std::string_view device_key, SourceFilter source, std::int64_t first,
    std::int64_t last, const MinuteSink& sink)
{
    if (source) {
        (void)_source_mask_values(*source); // refuses anything but a single known bit
        for_each_source_minute<1>(connection, device_key, first, last, std::array<int, 1> {*source},
            [&sink](int, const MinuteValue& value) { sink(value); });
        return;
    }
    SqliteStatement minutes = connection.prepare(
        "SELECT minute_epoch, temperature_c, humidity_percent, battery_percent, rssi_dbm, variant_count "
        "FROM minute_measurements WHERE device_key = ?1 AND minute_epoch BETWEEN ?2 AND ?3 ORDER BY minute_epoch");
    minutes.bind(1, device_key).bind(2, first).bind(3, last);
    // Reused for each row: every field is set again, so an absent battery does not keep the
    // previous one, and a sink must copy what it wants to keep.
    MinuteValue value;
    while (minutes.step()) {
        value.minute = minutes.column_int64(0);
        value.temperature = minutes.column_double(1);
        value.humidity = minutes.column_double(2);
        value.battery = minutes.column_optional_double(3);
        value.rssi = minutes.column_optional_double(4);
        value.variants = minutes.column_int64(5);
        sink(value);
    }
}

// Rebuilds the summaries of whole hours, both ends included, from the minute data. It opens no
// transaction, so only the caller's can make deletion and rebuild take effect together.
void refresh_hours(
    SqliteConnection& connection, std::string_view device_key, std::int64_t first_hour, std::int64_t last_hour)
{
    if (last_hour < first_hour) {
        return;
    }
    // The insert would replace existing rows, but only a delete removes those of hours or sources
    // that have no minutes left.
    connection.prepare("DELETE FROM hour_rollups WHERE device_key = ?1 AND hour_epoch BETWEEN ?2 AND ?3")
        .bind(1, device_key)
        .bind(2, first_hour)
        .bind(3, last_hour)
        .run();
    const std::int64_t first = first_hour * 60;
    const std::int64_t last = last_hour * 60 + 59;
    SqliteStatement insert = connection.prepare(INSERT_SQL);
    {
        HourWriter all(insert, device_key, ALL_SOURCES);
        for_each_minute(
            connection, device_key, std::nullopt, first, last, [&all](const MinuteValue& value) { all.add(value); });
        all.finish();
    }
    std::array<HourWriter, 2> writers {
        HourWriter(insert, device_key, FILTERED_SOURCES[0]), HourWriter(insert, device_key, FILTERED_SOURCES[1])};
    for_each_source_minute<2>(connection, device_key, first, last,
        std::array<int, 2> {FILTERED_SOURCES[0], FILTERED_SOURCES[1]},
        [&writers](int bit, const MinuteValue& value) { writers[bit == FILTERED_SOURCES[0] ? 0 : 1].add(value); });
    for (HourWriter& writer : writers) {
        writer.finish();
    }
}

void refresh_device(SqliteConnection& connection, std::string_view device_key)
{
    // Deletes without a range, because rows may lie outside the span that the minutes cover now,
    // where refresh_hours would not reach them.
    connection.prepare("DELETE FROM hour_rollups WHERE device_key = ?1").bind(1, device_key).run();
    SqliteStatement span = connection.prepare(
        "SELECT MIN(minute_epoch), MAX(minute_epoch) FROM minute_measurements WHERE device_key = ?1");
    span.bind(1, device_key);
    // An aggregate query returns one row even without matches; both columns are then NULL and the
    // device stays without summaries.
    span.step();
    const std::optional<std::int64_t> first = span.column_optional_int64(0);
    const std::optional<std::int64_t> last = span.column_optional_int64(1);
    span.reset();
    if (first && last) {
        refresh_hours(connection, device_key, hour_of(*first), hour_of(*last));
    }
}

void refresh_touched_hours(SqliteConnection& connection)
{
    struct Range {
        std::string device_key;
        std::int64_t first = 0;
        std::int64_t last = 0;
    };
    std::vector<Range> ranges;
    {
        // In the touched set's own key order, so no sorting is needed however many minutes it holds.
        SqliteStatement minutes = connection.prepare(
            "SELECT device_key, minute_epoch FROM import_touched ORDER BY device_key, minute_epoch");
        while (minutes.step()) {
            std::string key = minutes.column_text(0);
            const std::int64_t hour = hour_of(minutes.column_int64(1));
            // Touched hours 100, 102 and 107 give the ranges 100 to 102 and 107 to 107: a distance
            // of 2 is joined, one of 5 is not. Untouched hours inside a range are rebuilt as well.
            if (!ranges.empty() && ranges.back().device_key == key && hour - ranges.back().last <= JOINED_GAP_HOURS) {
                ranges.back().last = hour; // minutes come in time order within a device
            } else {
                ranges.push_back({std::move(key), hour, hour});
            }
        }
    }
    for (const Range& range : ranges) {
        refresh_hours(connection, range.device_key, range.first, range.last);
    }
}

// Tells whether the build has covered a device up to `last_hour`, even while it still runs. The
// key comparison has to agree with the order in which build_step walks the devices.
bool complete_for(SqliteConnection& connection, std::string_view device_key, std::int64_t last_hour)
{
    const Position at = position(connection);
    if (at.built) {
        return true;
    }
    if (device_key < std::string_view(at.device_key)) {
        return true;
    }
    // at.hour is the first hour not built, hence the strict comparison: with 500 stored, 499 is
    // covered and 500 is not.
    return device_key == at.device_key && last_hour < at.hour;
}

bool complete(SqliteConnection& connection)
{
    return position(connection).built;
}

// No key sorts before the empty one and no hour lies below the lowest, so complete_for finds
// nothing complete. Existing summary rows stay until build_step replaces them.
void mark_unbuilt(SqliteConnection& connection)
{
    set_position(connection, "", std::numeric_limits<std::int64_t>::min());
}

void mark_built(SqliteConnection& connection)
{
    write_metadata(connection, STATE_KEY, BUILT);
    connection.prepare("DELETE FROM metadata WHERE key IN (?1, ?2)").bind(1, DEVICE_KEY).bind(2, HOUR_KEY).run();
}

// Builds at most `hours` hours of one device and moves the mark on. Rows and mark share one
// transaction, so a build cut short goes on from the last committed step.
BuildStep build_step(SqliteConnection& connection, std::int64_t hours)
{
    SqliteTransaction transaction(connection);
    BuildStep step;
    const Position at = position(connection);
    // The comparison yields 0 or 1, so its SUM counts the devices before `below`; with no devices
    // at all SUM is NULL and counts as 0.
    const auto count_devices = [&connection](std::string_view below) {
        SqliteStatement count
            = connection.prepare("SELECT COUNT(*), SUM(device_key < ?1) FROM devices WHERE first_minute IS NOT NULL");
        count.bind(1, below);
        count.step();
        return std::pair(count.column_int64(0), count.column_optional_int64(1).value_or(0));
    };
    if (at.built) {
        step.finished = true;
        step.devices = count_devices("").first;
        step.devices_done = step.devices;
        return step;
    }
    // The >= finds the half-built device again, or the next one when it has gone or has no minutes
    // any more.
    SqliteStatement next
        = connection.prepare("SELECT device_key, first_minute, last_minute FROM devices WHERE device_key >= ?1 "
                             "AND first_minute IS NOT NULL AND last_minute IS NOT NULL ORDER BY device_key LIMIT 1");
    next.bind(1, at.device_key);
    if (!next.step()) {
        next.reset();
        mark_built(connection);
        transaction.commit();
        step.finished = true;
        step.devices = count_devices("").first;
        step.devices_done = step.devices;
        return step;
    }
    const std::string key = next.column_text(0);
    const std::int64_t first_hour = hour_of(next.column_int64(1));
    const std::int64_t last_hour = hour_of(next.column_int64(2));
    next.reset();
    // The stored hour belongs to the stored device only; another one starts at its first hour.
    // With hours 1000 to 1100, a mark of 1048 and `hours` = 48, this step covers 1048 to 1095 and
    // stores 1096; the next covers 1096 to 1100 and leaves the device.
    const std::int64_t start = key == at.device_key ? std::max(at.hour, first_hour) : first_hour;
    // At least one hour per step, or the build would never advance. If the mark lies beyond
    // last_hour, `end` is below `start`, refresh_hours does nothing and the device counts as done.
    const std::int64_t end = std::min(last_hour, start + std::max<std::int64_t>(hours, 1) - 1);
    refresh_hours(connection, key, start, end);
    if (end >= last_hour) {
        // The next device starts at its first hour; the one after the last ends the build.
        SqliteStatement after = connection.prepare("SELECT device_key, first_minute FROM devices WHERE device_key > ?1 "
                                                   "AND first_minute IS NOT NULL ORDER BY device_key LIMIT 1");
        after.bind(1, key);
        if (after.step()) {
            set_position(connection, after.column_text(0), hour_of(after.column_int64(1)));
        } else {
            mark_built(connection);
            step.finished = true;
        }
    } else {
        set_position(connection, key, end + 1);
    }
    // Read back inside the transaction so the counts match the new mark. Once built the mark has
    // no device, so `before` is 0 and the total is reported instead.
    const Position now = position(connection);
    const auto [devices, before] = count_devices(now.device_key);
    transaction.commit();
    step.device_key = key;
    step.devices = devices;
    step.devices_done = now.built ? devices : before;
    return step;
}

// Returns only the rows that exist: hours without minutes leave gaps, and whether the build has
// got this far is for complete_for to tell.
std::vector<HourRow> read_hours(SqliteConnection& connection, std::string_view device_key, int source,
    std::int64_t first_hour, std::int64_t last_hour)
{
    SqliteStatement read = connection.prepare(READ_SQL);
    read.bind(1, device_key).bind(2, source).bind(3, first_hour).bind(4, last_hour);
    std::vector<HourRow> rows;
    while (read.step()) {
        HourRow row;
        row.hour = read.column_int64(0);
        Aggregate& a = row.aggregate;
        a.first_minute = read.column_int64(1);
        a.minutes = read.column_int64(2);
        a.variants = read.column_int64(3);
        a.temperature = read_quantity(read, 4, a.minutes);
        a.humidity = read_quantity(read, 7, a.minutes);
        a.battery = read_quantity(read, 10, std::nullopt);
        a.rssi = read_quantity(read, 14, std::nullopt);
        rows.push_back(row);
    }
    return rows;
}

} // namespace hygrowart::rollups
