#pragma once

// What the database views ask the store: the device catalogue, pages of minute values and chart
// buckets, and hourly values for calendar charts. All aggregation happens inside SQLite, so a
// view receives small, complete results whatever the years of data behind them. A source of
// nothing means all sources together (the minute table); one source bit means that source's
// variants alone, averaged per minute.

#include <cstdint>
#include <optional>
#include <string>

namespace hygrowart {

// One source bit (1 live, 2 phone, 4 e-mail), or nothing for all sources together.
using SourceFilter = std::optional<int>;

// A device of the catalogue; the source fields only when one source was asked for.
struct DeviceRecord {
    std::string device_key;
    std::optional<std::string> ble_address;
    std::optional<std::string> ble_name;
    std::string display_name;
    std::optional<std::string> model;
    std::string identity_source;
    std::optional<std::int64_t> first_minute;
    std::optional<std::int64_t> last_minute;
    std::optional<std::int64_t> minute_count;
    std::optional<std::int64_t> source_first_minute;
    std::optional<std::int64_t> source_last_minute;
};

// One minute of a device, with the device's names.
struct TableRow {
    std::string device_key;
    std::int64_t minute_epoch = 0;
    double temperature_c = 0.0;
    double humidity_percent = 0.0;
    std::optional<double> battery_percent;
    std::optional<double> rssi_dbm;
    std::int64_t variant_count = 0;
    std::int64_t source_mask = 0; // all sources: the minute's mask; one source: its bit
    std::string display_name;
    std::optional<std::string> ble_name;
    std::optional<std::string> ble_address;
    std::optional<std::string> model;
};

// Mean, minimum and maximum of the minute values of a bucket or an hour; nulls are ignored.
struct AggregatedValues {
    std::optional<double> temperature_c;
    std::optional<double> temperature_min_c;
    std::optional<double> temperature_max_c;
    std::optional<double> humidity_percent;
    std::optional<double> humidity_min_percent;
    std::optional<double> humidity_max_percent;
    std::optional<double> battery_percent;
    std::optional<double> battery_min_percent;
    std::optional<double> battery_max_percent;
    std::optional<double> rssi_dbm;
    std::optional<double> rssi_min_dbm;
    std::optional<double> rssi_max_dbm;
    std::int64_t variant_count = 0; // the minutes' variant counts summed
    std::int64_t measurement_count = 0; // minutes with data
};

struct ChartRow {
    std::int64_t minute_epoch = 0; // the earliest minute with data in the bucket
    AggregatedValues values;
    std::int64_t bucket_minutes = 0;
};

// One hour with data; the calendar fields are those of its earliest minute in local time.
struct CalendarRow {
    int calendar_year = 0;
    int calendar_month = 0; // 1–12
    int calendar_day = 0; // 1–31
    int day_of_year = 0; // 1–366
    int calendar_hour = 0; // 0–23
    int sunday_weekday = 0; // 0 Sunday … 6 Saturday
    int monday_week = 0; // 0–53; the days before the year's first Monday are in week 0
    AggregatedValues values;
};

// Chart bucket lengths in minutes, from a minute to a year of 365 days.
inline constexpr std::int64_t CHART_BUCKET_LADDER[]
    = {1, 5, 15, 30, 60, 180, 360, 720, 1440, 2880, 10080, 20160, 43200, 86400, 131400, 262800, 525600};
inline constexpr int DEFAULT_CHART_POINTS = 1800;
inline constexpr int DEFAULT_PAGE_ROWS = 1000;

// The bucket length for a span of minutes: at least the requested length and long enough for at
// most `max_points` buckets (clamped to 100–5000), raised to the next ladder length; above the
// ladder the length itself.
std::int64_t chart_bucket_minutes(
    std::int64_t span_minutes, int max_points = DEFAULT_CHART_POINTS, std::optional<std::int64_t> requested = {});

} // namespace hygrowart
