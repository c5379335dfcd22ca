// The views' queries: catalogue, pages, chart buckets and calendar hours.

#include "database/measurement_database.h"

#include <algorithm>
#include <limits>

namespace hygrowart {

namespace {

// A page holds at least one row and at most 5000: a limit of 0 or below becomes 1, and 9000
// becomes 5000.
constexpr int PAGE_ROWS_LOW = 1;
constexpr int PAGE_ROWS_HIGH = 5000;
constexpr int CHART_POINTS_LOW = 100;
constexpr int CHART_POINTS_HIGH = 5000;
// Above every minute, so "below the boundary" takes all.
constexpr std::int64_t NO_BOUNDARY = std::int64_t {1} << 62;

// The per-minute values of one device between ?2 and ?3 (ends included), parameters ?5–?8 the
// source's mask values.
constexpr std::string_view ALL_SOURCES_MINUTES
    = "SELECT minute_epoch, temperature_c, humidity_percent, battery_percent, rssi_dbm, variant_count "
      "FROM minute_measurements WHERE device_key = ?1 AND minute_epoch BETWEEN ?2 AND ?3";
// Gives the same column names as the query over all sources, so AGGREGATES can stand on either.
// The variants hold whole numbers, so two readings of 21500 and 21700 in one minute average to
// 21.6. AVG skips NULL, so battery and signal are NULL only when no variant of the minute has a
// value.
constexpr std::string_view ONE_SOURCE_MINUTES
    = "SELECT minute_epoch, AVG(temperature_milli) / 1000.0 AS temperature_c, "
      "AVG(humidity_milli) / 1000.0 AS humidity_percent, AVG(battery_tenth) / 10.0 AS battery_percent, "
      "AVG(rssi_tenth) / 10.0 AS rssi_dbm, COUNT(*) AS variant_count FROM measurement_variants "
      "WHERE source_mask IN (?5, ?6, ?7, ?8) AND device_key = ?1 AND minute_epoch BETWEEN ?2 AND ?3 "
      "GROUP BY minute_epoch";

// The aggregates of a group of minute values, the earliest minute first.
constexpr std::string_view AGGREGATES
    = "MIN(minute_epoch) AS first_minute, AVG(temperature_c), MIN(temperature_c), MAX(temperature_c), "
      "AVG(humidity_percent), MIN(humidity_percent), MAX(humidity_percent), AVG(battery_percent), "
      "MIN(battery_percent), MAX(battery_percent), AVG(rssi_dbm), MIN(rssi_dbm), MAX(rssi_dbm), "
      "SUM(variant_count), COUNT(*)";

// read_device reads these by position, 0 to 7, so a change of order must be made in both places. A
// query that adds its own columns finds them from 8 on, and it must name the devices table d.
constexpr std::string_view DEVICE_COLUMNS
    = "d.device_key, d.ble_address, d.ble_name, d.display_name, d.model, d.identity_source, d.first_minute, "
      "d.last_minute";

// The text is meant to be put in brackets as a subquery. Both versions leave ?4 free for the query
// around them; chart_rows puts the bucket length there.
std::string minutes_of(const SourceFilter& source)
{
    return std::string(source ? ONE_SOURCE_MINUTES : ALL_SOURCES_MINUTES);
}

// Without a source the SQL has no ?5 to ?8, and binding a parameter that does not exist is an
// error in SQLite, so nothing is bound.
void bind_masks(SqliteStatement& statement, const SourceFilter& source)
{
    if (!source) {
        return;
    }
    const std::array<int, 4> masks = _source_mask_values(*source);
    for (int index = 0; index < 4; ++index) {
        statement.bind(5 + index, masks[static_cast<std::size_t>(index)]);
    }
}

// Reads the fifteen aggregate columns starting at `first` (the earliest minute).
AggregatedValues read_aggregates(const SqliteStatement& statement, int first)
{
    // The order of these pointers must match AGGREGATES. With `first` at 0, columns 1 to 12 are
    // the averages, minima and maxima, 13 is the variant count and 14 the number of minutes. A
    // group without any battery or signal value leaves those fields empty.
    AggregatedValues values;
    std::optional<double>* const columns[] = {&values.temperature_c, &values.temperature_min_c,
        &values.temperature_max_c, &values.humidity_percent, &values.humidity_min_percent, &values.humidity_max_percent,
        &values.battery_percent, &values.battery_min_percent, &values.battery_max_percent, &values.rssi_dbm,
        &values.rssi_min_dbm, &values.rssi_max_dbm};
    // Skips the earliest minute, which the callers read themselves or do not need.
    int column = first + 1;
    for (std::optional<double>* value : columns) {
        *value = statement.column_optional_double(column++);
    }
    values.variant_count = statement.column_int64(column++);
    // Counts the minutes in the group, while the variant count above adds up the readings behind
    // them.
    values.measurement_count = statement.column_int64(column);
    return values;
}

DeviceRecord read_device(const SqliteStatement& statement)
{
    DeviceRecord device;
    device.device_key = statement.column_text(0);
    // column_text returns empty text for NULL as well, so NULL has to be tested first to keep a
    // missing name apart from an empty one.
    const auto optional_text = [&](int column) {
        return statement.is_null(column) ? std::nullopt : std::optional<std::string>(statement.column_text(column));
    };
    device.ble_address = optional_text(1);
    device.ble_name = optional_text(2);
    device.display_name = statement.column_text(3);
    device.model = optional_text(4);
    device.identity_source = statement.column_text(5);
    device.first_minute = statement.column_optional_int64(6);
    device.last_minute = statement.column_optional_int64(7);
    return device;
}

// A text that is not empty is bound as ?1, otherwise the number is, so a caller that counts by
// number passes {} as text.
std::int64_t count_of(SqliteConnection& connection, std::string_view sql, std::string_view text, int number = 0)
{
    SqliteStatement statement = connection.prepare(sql);
    if (!text.empty()) {
        statement.bind(1, text);
    } else {
        statement.bind(1, number);
    }
    // A COUNT without GROUP BY yields one row even when nothing matches, so the result of the step
    // needs no test.
    statement.step();
    return statement.column_int64(0);
}

// The import kind whose completed runs stand for data of a source.
std::string_view import_kind_of(int source_bit)
{
    return source_bit == SOURCE_SMARTPHONE ? "smartphone" : source_bit == SOURCE_EMAIL ? "email" : "live";
}

} // namespace

// Picks the bucket length that keeps a span within the allowed number of points. For 10080 minutes
// and 500 points at least 21 minutes are needed; a request for 5 is raised to 21, while a request
// for 60 stands. The first ladder length that reaches this value is returned.
std::int64_t chart_bucket_minutes(std::int64_t span_minutes, int max_points, std::optional<std::int64_t> requested)
{
    // The lower limit also keeps the division below from ever dividing by zero.
    const std::int64_t points = std::clamp(max_points, CHART_POINTS_LOW, CHART_POINTS_HIGH);
    const std::int64_t span = std::max<std::int64_t>(span_minutes, 1);
    // Rounds up: (10080 + 499) / 500 is 21, where plain division would give 20 and so 504 buckets.
    const std::int64_t required = std::max<std::int64_t>((span + points - 1) / points, 1);
    // A missing, zero or negative request counts as one minute, which leaves the choice to the
    // span.
    const std::int64_t asked = std::max<std::int64_t>(requested.value_or(1) == 0 ? 1 : requested.value_or(1), 1);
    const std::int64_t needed = std::max(required, asked);
    for (const std::int64_t length : CHART_BUCKET_LADDER) {
        if (length >= needed) {
            return length;
        }
    }
    // Beyond the end of the ladder the exact length is used, so the point limit still holds for
    // very long spans.
    return needed;
}

// Without a source this is a plain read of every device. With one, the join keeps only devices
// that have a stats row for it, and the three source fields are filled as well.
std::vector<DeviceRecord> MeasurementDatabase::devices(SourceFilter source) const
{
    std::vector<DeviceRecord> records;
    if (!source) {
        SqliteConnection connection = connect(true);
        SqliteStatement statement = connection.prepare("SELECT " + std::string(DEVICE_COLUMNS)
            + " FROM devices d ORDER BY d.display_name COLLATE NOCASE, d.device_key");
        while (statement.step()) {
            records.push_back(read_device(statement));
        }
        return records;
    }

    const int bit = *source;
    (void)_source_mask_values(bit); // refuses anything but a single known bit
    // This path may write, so the lock is held from the first count to the last row read, and the
    // connection is opened writable.
    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect(false);
    // An index that was never built after a completed import is built once, here.
    if (count_of(connection, "SELECT COUNT(*) FROM device_source_stats WHERE source_mask = ?1", {}, bit) == 0
        && count_of(connection, "SELECT COUNT(*) FROM import_runs WHERE source_kind = ?1 AND status = 'complete'",
               import_kind_of(bit))
            > 0) {
        // The write lock is taken before the keys are read, so the list and the stats built from
        // it belong to one state. If the refresh throws, the transaction rolls back and the next
        // call finds no stats and tries again.
        SqliteTransaction transaction(connection);
        std::vector<std::string> keys;
        // The keys are collected in full first, so no query is still running over the devices
        // while the refresh writes.
        SqliteStatement all_keys = connection.prepare("SELECT device_key FROM devices");
        while (all_keys.step()) {
            keys.push_back(all_keys.column_text(0));
        }
        _refresh_device_source_stats(connection, bit, keys);
        transaction.commit();
    }
    SqliteStatement statement = connection.prepare("SELECT " + std::string(DEVICE_COLUMNS)
        + ", s.minute_count, s.first_minute, s.last_minute FROM devices d JOIN device_source_stats s "
          "ON s.device_key = d.device_key AND s.source_mask = ?1 "
          "ORDER BY d.display_name COLLATE NOCASE, d.device_key");
    statement.bind(1, bit);
    while (statement.step()) {
        DeviceRecord device = read_device(statement);
        device.minute_count = statement.column_optional_int64(8);
        device.source_first_minute = statement.column_optional_int64(9);
        device.source_last_minute = statement.column_optional_int64(10);
        records.push_back(std::move(device));
    }
    return records;
}

// Returns one page, newest minute first, with minutes strictly below `before_minute`. Passing the
// minute of a page's last row therefore gives the next page without repeating that row.
std::vector<TableRow> MeasurementDatabase::table_rows(
    std::string_view device_key, SourceFilter source, int limit, std::optional<std::int64_t> before_minute) const
{
    const int rows = std::clamp(limit, PAGE_ROWS_LOW, PAGE_ROWS_HIGH);
    const std::int64_t boundary = before_minute.value_or(NO_BOUNDARY);
    SqliteConnection connection = connect(true);
    std::string sql;
    if (!source) {
        sql = "SELECT m.minute_epoch, m.temperature_c, m.humidity_percent, m.battery_percent, m.rssi_dbm, "
              "m.variant_count, m.source_mask, d.display_name, d.ble_name, d.ble_address, d.model "
              "FROM minute_measurements m JOIN devices d ON d.device_key = m.device_key "
              "WHERE m.device_key = ?1 AND m.minute_epoch < ?2 ORDER BY m.minute_epoch DESC LIMIT ?3";
    } else {
        // The page's minutes come from the minute table first; only their variants are averaged.
        sql = "WITH page AS (SELECT minute_epoch FROM minute_measurements WHERE device_key = ?1 "
              "AND minute_epoch < ?2 AND (source_mask & ?4) <> 0 ORDER BY minute_epoch DESC LIMIT ?3) "
              "SELECT v.minute_epoch, AVG(v.temperature_milli) / 1000.0, AVG(v.humidity_milli) / 1000.0, "
              "AVG(v.battery_tenth) / 10.0, AVG(v.rssi_tenth) / 10.0, COUNT(*), ?4, d.display_name, d.ble_name, "
              "d.ble_address, d.model FROM page p JOIN measurement_variants v ON v.device_key = ?1 "
              "AND v.minute_epoch = p.minute_epoch AND v.source_mask IN (?5, ?6, ?7, ?8) "
              "JOIN devices d ON d.device_key = v.device_key GROUP BY v.minute_epoch ORDER BY v.minute_epoch DESC";
    }
    // Both queries yield the same eleven columns in the same order, so the loop below serves
    // either.
    SqliteStatement statement = connection.prepare(sql);
    statement.bind(1, device_key).bind(2, boundary).bind(3, rows);
    // ?4 and the mask values exist only in the query for one source.
    if (source) {
        statement.bind(4, *source);
        bind_masks(statement, source);
    }
    std::vector<TableRow> page;
    while (statement.step()) {
        TableRow row;
        row.device_key = std::string(device_key);
        row.minute_epoch = statement.column_int64(0);
        // Temperature and humidity are NOT NULL in both tables, so only battery and signal need
        // the optional read.
        row.temperature_c = statement.column_double(1);
        row.humidity_percent = statement.column_double(2);
        row.battery_percent = statement.column_optional_double(3);
        row.rssi_dbm = statement.column_optional_double(4);
        row.variant_count = statement.column_int64(5);
        // For one source this is the filter's own bit from ?4, otherwise the mask stored with the
        // minute.
        row.source_mask = statement.column_int64(6);
        row.display_name = statement.column_text(7);
        const auto optional_text = [&](int column) {
            return statement.is_null(column) ? std::nullopt : std::optional<std::string>(statement.column_text(column));
        };
        row.ble_name = optional_text(8);
        row.ble_address = optional_text(9);
        row.model = optional_text(10);
        page.push_back(std::move(row));
    }
    return page;
}

// Takes the first and last minute from the stored bounds, narrows them to the range, chooses a
// bucket length and lets SQLite aggregate each bucket.
std::vector<ChartRow> MeasurementDatabase::chart_rows(std::string_view device_key, SourceFilter source, int max_points,
    std::optional<std::int64_t> range_minutes, std::optional<std::int64_t> bucket_minutes) const
{
    SqliteConnection connection = connect(true);
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    {
        // The stored bounds spare a scan of the minutes. A source's bounds come from its stats
        // row, so a device without one gets an empty chart.
        SqliteStatement bounds = source
            ? connection.prepare("SELECT first_minute, last_minute FROM device_source_stats "
                                 "WHERE device_key = ?1 AND source_mask = ?2")
            : connection.prepare("SELECT first_minute, last_minute FROM devices WHERE device_key = ?1");
        bounds.bind(1, device_key);
        if (source) {
            bounds.bind(2, *source);
        }
        if (bounds.step()) {
            first = bounds.column_optional_int64(0);
            last = bounds.column_optional_int64(1);
        }
    }
    // Covers an unknown device as well as one whose bounds are NULL.
    if (!first || !last) {
        return {};
    }
    std::int64_t lower = *first;
    const std::int64_t upper = *last;
    // With the last minute at 10000 and a range of 1440, lower becomes 8561, and 8561 to 10000 are
    // exactly 1440 minutes with both ends counted. The start never falls before the first data.
    if (range_minutes) {
        // A range ends at the device's last data, not at the present.
        lower = std::max(*first, upper - std::max<std::int64_t>(*range_minutes, 1) + 1);
    }
    const std::int64_t bucket = chart_bucket_minutes(std::max<std::int64_t>(upper - lower + 1, 1),
        std::clamp(max_points, CHART_POINTS_LOW, CHART_POINTS_HIGH), bucket_minutes);

    // Buckets are counted from the lower bound by integer division: with lower at 8561 and a
    // length of 15, minutes 8561 to 8575 form bucket 0 and 8576 opens bucket 1. A bucket without
    // data yields no row.
    SqliteStatement statement = connection.prepare("SELECT " + std::string(AGGREGATES) + " FROM (" + minutes_of(source)
        + ") GROUP BY (minute_epoch - ?2) / ?4 ORDER BY first_minute");
    statement.bind(1, device_key).bind(2, lower).bind(3, upper).bind(4, bucket);
    bind_masks(statement, source);
    std::vector<ChartRow> rows;
    while (statement.step()) {
        rows.push_back({statement.column_int64(0), read_aggregates(statement, 0), bucket});
    }
    return rows;
}

// Gives one row for each hour that has data, over the device's whole history.
std::vector<CalendarRow> MeasurementDatabase::calendar_hour_rows(std::string_view device_key, SourceFilter source) const
{
    SqliteConnection connection = connect(true);
    // The calendar fields of each hour's earliest minute in local time, by SQLite's date functions.
    const auto field = [](const char* format) {
        // The minute is multiplied by 60 because 'unixepoch' expects seconds. The cast turns text
        // such as "07" into 7, and the trailing comma lets the fields be joined one after another.
        return std::string("CAST(strftime('") + format
            + "', first_minute * 60, 'unixepoch', 'localtime') AS INTEGER), ";
    };
    // Hours are cut on the epoch and only labelled in local time, so when the clocks go back, the
    // two hours with the same local number remain separate rows.
    SqliteStatement statement = connection.prepare("SELECT " + field("%Y") + field("%m") + field("%d") + field("%j")
        + field("%H") + field("%w") + field("%W") + "hours.* FROM (SELECT " + std::string(AGGREGATES) + " FROM ("
        + minutes_of(source) + ") GROUP BY minute_epoch / 60) AS hours ORDER BY first_minute");
    // The widest possible bounds make the BETWEEN of the minute query let every minute through.
    statement.bind(1, device_key)
        .bind(2, std::numeric_limits<std::int64_t>::min())
        .bind(3, std::numeric_limits<std::int64_t>::max());
    bind_masks(statement, source);
    std::vector<CalendarRow> rows;
    while (statement.step()) {
        CalendarRow row;
        // Same order as the strftime fields in the query. After the loop `column` is 7, where the
        // aggregates begin with the earliest minute.
        int* const fields[] = {&row.calendar_year, &row.calendar_month, &row.calendar_day, &row.day_of_year,
            &row.calendar_hour, &row.sunday_weekday, &row.monday_week};
        int column = 0;
        for (int* value : fields) {
            *value = static_cast<int>(statement.column_int64(column++));
        }
        row.values = read_aggregates(statement, column);
        rows.push_back(row);
    }
    return rows;
}

} // namespace hygrowart
