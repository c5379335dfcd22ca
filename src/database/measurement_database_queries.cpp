// The views' queries: catalogue, pages, chart buckets and calendar hours.

#include "database/measurement_database.h"

#include "database/hour_rollups.h"
#include "platform/local_time.h"

#include <algorithm>
#include <limits>

namespace hygrowart {

namespace {

// Page sizes outside these limits are pulled to the nearest one, not refused: a limit of 0 reads
// one row, 9000 reads 5000.
constexpr int PAGE_ROWS_LOW = 1;
constexpr int PAGE_ROWS_HIGH = 5000;
constexpr int CHART_POINTS_LOW = 100;
constexpr int CHART_POINTS_HIGH = 5000;
// Above every minute, so "below the boundary" takes all.
constexpr std::int64_t NO_BOUNDARY = std::int64_t {1} << 62;

// read_device reads these columns by position, 0 to 7, and devices() appends its own from 8 on. A
// column added or moved here shifts both.
constexpr std::string_view DEVICE_COLUMNS
    = "d.device_key, d.ble_address, d.ble_name, d.display_name, d.model, d.identity_source, d.first_minute, "
      "d.last_minute";

// Fills the placeholders ?5 to ?8 of the filtered page query. Without a filter nothing is bound,
// as the unfiltered SQL has no such placeholders and SQLite would report an index out of range.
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

// Expects the column order of DEVICE_COLUMNS. NULL in the address, BLE name or model becomes an
// empty optional, which keeps it apart from a stored empty text.
DeviceRecord read_device(const SqliteStatement& statement)
{
    DeviceRecord device;
    device.device_key = statement.column_text(0);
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

// Binds one value to ?1: the text if there is one, otherwise the number. An empty text therefore
// cannot be searched for; it selects the number.
std::int64_t count_of(SqliteConnection& connection, std::string_view sql, std::string_view text, int number = 0)
{
    SqliteStatement statement = connection.prepare(sql);
    if (!text.empty()) {
        statement.bind(1, text);
    } else {
        statement.bind(1, number);
    }
    statement.step();
    return statement.column_int64(0);
}

// The import kind whose completed runs stand for data of a source.
std::string_view import_kind_of(int source_bit)
{
    return source_bit == SOURCE_SMARTPHONE ? "smartphone" : source_bit == SOURCE_EMAIL ? "email" : "live";
}

// Whether the hourly summaries cover a source: all together, and each source a view filters by.
bool summarised(const SourceFilter& source)
{
    return !source
        || std::find(std::begin(rollups::FILTERED_SOURCES), std::end(rollups::FILTERED_SOURCES), *source)
        != std::end(rollups::FILTERED_SOURCES);
}

// The summaries keep the unfiltered case under a source value of its own, so an absent filter has
// to be translated before read_hours is asked.
int summary_source(const SourceFilter& source)
{
    return source ? *source : rollups::ALL_SOURCES;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    // Division rounds towards zero, so negative years are lowered by 399 first to land in the
    // right 400-year era.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // Days since 1 March: (153 * m + 2) / 5 gives the days before month m, with March as 0. For 1
    // May, m is 2 and 308 / 5 = 61, the 31 days of March plus the 30 of April.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the era is 4 and the day of era 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// The local calendar fields of a minute, as SQLite's date functions with "localtime" give them.
CalendarRow calendar_fields(std::int64_t minute)
{
    const LocalTimeFields local = local_time_fields(minute * 60);
    CalendarRow row;
    row.calendar_year = local.year;
    row.calendar_month = local.month;
    row.calendar_day = local.day;
    row.calendar_hour = local.hour;
    const std::int64_t days = days_from_civil(local.year, local.month, local.day);
    const int days_into_year = static_cast<int>(days - days_from_civil(local.year, 1, 1));
    row.day_of_year = days_into_year + 1;
    // Sunday is 0. The second modulo keeps dates before 1970 in range: for day -5, (-5 + 4) % 7 is
    // -1, which becomes 6, a Saturday.
    row.sunday_weekday = static_cast<int>(((days + 4) % 7 + 7) % 7); // 1970-01-01 was a Thursday
    // Weeks begin on Monday, and the days before the year's first Monday form week 0. For Thursday
    // 1 January 1970 this is (0 + 7 - 3) / 7 = 0, for Monday 5 January (4 + 7 - 0) / 7 = 1.
    row.monday_week = (days_into_year + 7 - (row.sunday_weekday + 6) % 7) / 7;
    return row;
}

// Chart rows from pieces in time order: a piece of the next bucket closes the one before.
class BucketBuilder {
public:
    BucketBuilder(std::vector<ChartRow>& rows, std::int64_t bucket) : _rows(rows), _bucket(bucket) { }

    // Pieces must arrive with indexes that never go back, since a closed bucket is not opened
    // again and would turn up as a second row.
    void add(std::int64_t index, const rollups::Aggregate& piece)
    {
        if (_open && index != _index) {
            finish();
        }
        _index = index;
        _open = true;
        _aggregate.merge(piece);
    }

    // Has to be called once more after the last piece, or the last bucket is lost. Buckets without
    // data never open and so leave a gap instead of an empty row. The row carries the aggregate's
    // first minute, not the computed start of the bucket.
    void finish()
    {
        if (_open) {
            _rows.push_back({_aggregate.first_minute, _aggregate.values(), _bucket});
        }
        _aggregate = {};
        _open = false;
    }

private:
    std::vector<ChartRow>& _rows;
    std::int64_t _bucket;
    std::int64_t _index = 0;
    bool _open = false;
    rollups::Aggregate _aggregate;
};

// Pieces of minutes, in time order: a new bucket or a new hour starts the next piece.
class PieceBuilder {
public:
    PieceBuilder(BucketBuilder& buckets, std::int64_t lower, std::int64_t bucket)
        : _buckets(buckets), _lower(lower), _bucket(bucket)
    {
    }

    // Buckets count from the lower bound but hours from the epoch, so their edges need not meet.
    // With lower 90 and a bucket of 120, minute 120 starts a new hour within bucket 0, and minute
    // 210 starts bucket 1 within hour 3; both begin a new piece.
    void add(const rollups::MinuteValue& value)
    {
        const std::int64_t index = (value.minute - _lower) / _bucket;
        const std::int64_t hour = rollups::hour_of(value.minute);
        if (_piece.minutes > 0 && (index != _index || hour != _hour)) {
            finish();
        }
        _index = index;
        _hour = hour;
        _piece.add(value);
    }

    // Hands the piece over under the index it was collected with, which is why add() calls this
    // before it stores the new index. Whoever feeds the minutes must call it at the end, before
    // the bucket builder is finished.
    void finish()
    {
        if (_piece.minutes > 0) {
            _buckets.add(_index, _piece);
        }
        _piece = {};
    }

private:
    BucketBuilder& _buckets;
    std::int64_t _lower;
    std::int64_t _bucket;
    std::int64_t _index = 0;
    std::int64_t _hour = 0;
    rollups::Aggregate _piece;
};

} // namespace

// Picks the bucket width for a chart: wide enough to keep the span within the point limit, and at
// least as wide as requested. A request can make the chart coarser but never finer than the limit
// allows.
std::int64_t chart_bucket_minutes(std::int64_t span_minutes, int max_points, std::optional<std::int64_t> requested)
{
    const std::int64_t points = std::clamp(max_points, CHART_POINTS_LOW, CHART_POINTS_HIGH);
    const std::int64_t span = std::max<std::int64_t>(span_minutes, 1);
    // Rounded up, so that the points suffice: 10080 minutes at 500 points need 21 minutes each, as
    // 20 would give 504 buckets.
    const std::int64_t required = std::max<std::int64_t>((span + points - 1) / points, 1);
    // No request, zero and negative values all count as one minute, which leaves the decision to
    // the required width.
    const std::int64_t asked = std::max<std::int64_t>(requested.value_or(1) == 0 ? 1 : requested.value_or(1), 1);
    const std::int64_t needed = std::max(required, asked);
    for (const std::int64_t length : CHART_BUCKET_LADDER) {
        if (length >= needed) {
            return length;
        }
    }
    // Spans too long for every step of the ladder use the needed width itself, so the point limit
    // still holds.
    return needed;
}

// Without a filter this is a plain read of the catalogue. With one, devices come from the
// per-source index, which may first have to be built; that is why only this path takes the lock
// and a connection that can write.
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
    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect(false);
    // An index that was never built after a completed import is built once, here.
    if (count_of(connection, "SELECT COUNT(*) FROM device_source_stats WHERE source_mask = ?1", {}, bit) == 0
        && count_of(connection, "SELECT COUNT(*) FROM import_runs WHERE source_kind = ?1 AND status = 'complete'",
               import_kind_of(bit))
            > 0) {
        // Reached only if the source has no index rows although a completed import exists. A
        // source that was never imported skips the rebuild and simply lists no devices.
        SqliteTransaction transaction(connection);
        std::vector<std::string> keys;
        SqliteStatement all_keys = connection.prepare("SELECT device_key FROM devices");
        while (all_keys.step()) {
            keys.push_back(all_keys.column_text(0));
        }
        _refresh_device_source_stats(connection, bit, keys);
        transaction.commit();
    }
    // The inner join drops devices without data from this source. Columns 8 to 10 carry the
    // source's own count and span, beside the device's overall span in 6 and 7.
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

// Returns one page of minutes, newest first. The boundary is exclusive, so passing the last row's
// minute as before_minute continues with the next older one without repeating it.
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
    SqliteStatement statement = connection.prepare(sql);
    // The first three placeholders mean the same in both queries; the rest exist only in the
    // filtered one. There ?4 both selects the minutes and is returned as the row's source mask, so
    // a filtered row names only the requested source.
    statement.bind(1, device_key).bind(2, boundary).bind(3, rows);
    if (source) {
        statement.bind(4, *source);
        bind_masks(statement, source);
    }
    std::vector<TableRow> page;
    while (statement.step()) {
        TableRow row;
        row.device_key = std::string(device_key);
        row.minute_epoch = statement.column_int64(0);
        row.temperature_c = statement.column_double(1);
        row.humidity_percent = statement.column_double(2);
        row.battery_percent = statement.column_optional_double(3);
        row.rssi_dbm = statement.column_optional_double(4);
        row.variant_count = statement.column_int64(5);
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

std::vector<ChartRow> MeasurementDatabase::chart_rows(std::string_view device_key, SourceFilter source, int max_points,
    std::optional<std::int64_t> range_minutes, std::optional<std::int64_t> bucket_minutes) const
{
    SqliteConnection connection = connect(true);
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    {
        // A filtered chart spans the source's own first and last minute, so it does not begin or
        // end with a stretch that only other sources cover.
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
    // An unknown device, or one without data for the source, gives an empty chart.
    if (!first || !last) {
        return {};
    }
    std::int64_t lower = *first;
    const std::int64_t upper = *last;
    if (range_minutes) {
        // A range ends at the device's last data, not at the present.
        lower = std::max(*first, upper - std::max<std::int64_t>(*range_minutes, 1) + 1);
    }
    const std::int64_t bucket = chart_bucket_minutes(std::max<std::int64_t>(upper - lower + 1, 1),
        std::clamp(max_points, CHART_POINTS_LOW, CHART_POINTS_HIGH), bucket_minutes);

    // Buckets are made of pieces, the minutes a bucket and an hour share, added up in time order:
    // the hourly summaries are the pieces of whole hours, so reading them gives what the minutes give.
    std::vector<ChartRow> rows;
    BucketBuilder buckets(rows, bucket);
    // Reads an inclusive stretch of minutes into the shared bucket builder. It closes its last
    // piece but not the bucket, which may go on with the next hour.
    const auto pieces_of_minutes = [&](std::int64_t from, std::int64_t to) {
        PieceBuilder pieces(buckets, lower, bucket);
        rollups::for_each_minute(connection, device_key, source, from, to,
            [&pieces](const rollups::MinuteValue& value) { pieces.add(value); });
        pieces.finish();
    };
    const std::int64_t first_hour = rollups::hour_of(lower);
    const std::int64_t last_hour = rollups::hour_of(upper);
    // Summaries serve only buckets of an hour or more, as they cannot be split further, and only
    // if they are complete for this device up to its last hour. Otherwise all minutes are read.
    if (bucket >= 60 && summarised(source) && rollups::complete_for(connection, device_key, last_hour)) {
        for (const rollups::HourRow& hour :
            rollups::read_hours(connection, device_key, summary_source(source), first_hour, last_hour)) {
            const std::int64_t start = hour.hour * 60;
            const std::int64_t end = start + 59;
            // An hour is taken whole if it lies inside the range and its first and last minute
            // share a bucket. With lower 90 and a bucket of 120, hour 3 runs from 180 to 239: (180
            // - 90) / 120 is 0 but (239 - 90) / 120 is 1, so it is read by minutes.
            if (start >= lower && end <= upper && (start - lower) / bucket == (end - lower) / bucket) {
                buckets.add((start - lower) / bucket, hour.aggregate);
            } else {
                // An hour cut by a bucket's or the range's edge is read minute by minute.
                pieces_of_minutes(std::max(start, lower), std::min(end, upper));
            }
        }
    } else {
        pieces_of_minutes(lower, upper);
    }
    // Closes the bucket left open by either path; without it the newest chart row would be
    // missing.
    buckets.finish();
    return rows;
}

// Gives one row per hour with data over the device's whole history, taken from the hourly
// summaries when they are complete and otherwise grouped from the minutes.
std::vector<CalendarRow> MeasurementDatabase::calendar_hour_rows(std::string_view device_key, SourceFilter source) const
{
    if (source) {
        (void)_source_mask_values(*source);
    }
    SqliteConnection connection = connect(true);
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    {
        // These are the device's overall bounds even with a filter. The last minute serves only to
        // ask whether the summaries reach far enough; it does not limit what is read.
        SqliteStatement bounds
            = connection.prepare("SELECT first_minute, last_minute FROM devices WHERE device_key = ?1");
        bounds.bind(1, device_key);
        if (bounds.step()) {
            first = bounds.column_optional_int64(0);
            last = bounds.column_optional_int64(1);
        }
    }
    std::vector<CalendarRow> rows;
    const auto add_hour = [&rows](const rollups::Aggregate& hour) {
        CalendarRow row = calendar_fields(hour.first_minute);
        row.values = hour.values();
        rows.push_back(row);
    };
    // The limits leave no minute out. They are divided by 60 for read_hours, which counts in
    // hours.
    constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t LATEST = std::numeric_limits<std::int64_t>::max();
    if (first && last && summarised(source) && rollups::complete_for(connection, device_key, rollups::hour_of(*last))) {
        for (const rollups::HourRow& hour :
            rollups::read_hours(connection, device_key, summary_source(source), EARLIEST / 60, LATEST / 60)) {
            add_hour(hour.aggregate);
        }
        return rows;
    }
    rollups::Aggregate hour;
    std::int64_t hour_number = 0;
    rollups::for_each_minute(connection, device_key, source, EARLIEST, LATEST, [&](const rollups::MinuteValue& value) {
        const std::int64_t number = rollups::hour_of(value.minute);
        // A change of hour closes the one before, which relies on the minutes arriving in time
        // order. The check for collected minutes keeps the first value from adding an empty row.
        if (hour.minutes > 0 && number != hour_number) {
            add_hour(hour);
            hour = {};
        }
        hour_number = number;
        hour.add(value);
    });
    // No later minute closes the last hour, so it is added here; a device without matching minutes
    // adds nothing.
    if (hour.minutes > 0) {
        add_hour(hour);
    }
    return rows;
}

} // namespace hygrowart
