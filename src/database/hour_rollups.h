#pragma once

// Hourly summaries of the minute values: per device, hour and source (all sources together, and
// each source the views filter by) the count, sum, minimum and maximum of every quantity. They are
// written in the same transaction as the minutes they summarise, so charts over years read one row
// per hour instead of sixty. A store made before them gets them built once in the background; until
// a device's hours are built its queries read the minutes.
//
// Means are sums divided by counts, added up hour by hour in time order; the queries over minutes
// add up the same hourly pieces the same way, so both give the same numbers to the last bit.

#include "database/sqlite_connection.h"
#include "database/view_queries.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart::rollups {

// The source of a summary row: all sources (the minute table), or one source bit.
inline constexpr int ALL_SOURCES = 0;
// The single sources the views ask for; the live source has no tab of its own.
inline constexpr int FILTERED_SOURCES[] = {2, 4};

// The hour a minute lies in, rounded down also before 1970.
constexpr std::int64_t hour_of(std::int64_t minute)
{
    return minute >= 0 ? minute / 60 : -((-minute + 59) / 60);
}

// The values of one minute of a device: all sources merged, or one source's variants averaged.
struct MinuteValue {
    std::int64_t minute = 0;
    double temperature = 0.0;
    double humidity = 0.0;
    std::optional<double> battery;
    std::optional<double> rssi;
    std::int64_t variants = 0;
};

// Count, sum, minimum and maximum of one quantity; unknown values are left out.
struct Quantity {
    std::int64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;

    void add(double value);
    void merge(const Quantity& other);
    std::optional<double> mean() const;
    std::optional<double> lowest() const { return count > 0 ? std::optional(min) : std::nullopt; }
    std::optional<double> highest() const { return count > 0 ? std::optional(max) : std::nullopt; }
};

// The summary of a group of minutes (an hour, the part of an hour in a chart bucket, a bucket).
struct Aggregate {
    std::int64_t first_minute = 0;
    std::int64_t minutes = 0;
    std::int64_t variants = 0;
    Quantity temperature;
    Quantity humidity;
    Quantity battery;
    Quantity rssi;

    void add(const MinuteValue& value);
    void merge(const Aggregate& other);
    AggregatedValues values() const;
};

using MinuteSink = std::function<void(const MinuteValue&)>;

// The minute values of a device from `first` to `last` (both included) in time order: the minute
// table for all sources, or, for one source bit, the variants carrying it averaged per minute.
void for_each_minute(SqliteConnection& connection, std::string_view device_key, SourceFilter source, std::int64_t first,
    std::int64_t last, const MinuteSink& sink);

// Rewrites the summaries of every source for the device's hours `first_hour` to `last_hour`
// from its minutes and variants, inside the caller's transaction.
void refresh_hours(
    SqliteConnection& connection, std::string_view device_key, std::int64_t first_hour, std::int64_t last_hour);
// The same for the whole span of a device (its summaries go when it has no minutes left).
void refresh_device(SqliteConnection& connection, std::string_view device_key);
// The same for the hours of the minutes in the connection's touched set (import_touched).
void refresh_touched_hours(SqliteConnection& connection);

// Whether the summaries of the device's hours up to `last_hour` are complete (the build goes
// through each device forward in time).
bool complete_for(SqliteConnection& connection, std::string_view device_key, std::int64_t last_hour);
// Whether the summaries of the whole store are built.
bool complete(SqliteConnection& connection);

// For a store that had no summaries: every hour is still to be built, from the first device on.
void mark_unbuilt(SqliteConnection& connection);
// For a new store: nothing to build.
void mark_built(SqliteConnection& connection);

// One step of the build in its own transaction (the caller holds the store's lock): up to
// `hours` hours of the device at the build's position. Tells whether the build is finished, the
// device worked on and how many of the store's devices are done.
struct BuildStep {
    bool finished = false;
    std::string device_key;
    std::int64_t devices_done = 0;
    std::int64_t devices = 0;
};
BuildStep build_step(SqliteConnection& connection, std::int64_t hours);

// The summary rows of a device and source for the hours `first_hour` to `last_hour`, in time
// order; each with its hour.
struct HourRow {
    std::int64_t hour = 0;
    Aggregate aggregate;
};
std::vector<HourRow> read_hours(SqliteConnection& connection, std::string_view device_key, int source,
    std::int64_t first_hour, std::int64_t last_hour);

} // namespace hygrowart::rollups
