/*
 * Reduces calendar rows to one weighted mean, minimum and maximum per group and supplies the
 * lookups the charts need around that. metric_fields turns a name into member pointers, and
 * weighted_group_statistics reads the rows through them, so one loop serves all four metrics. The
 * caller's key function decides which rows share a group. Month and day texts are read strictly,
 * and failures come back as an empty optional.
 */
#include "analysis/calendar_statistics.h"

#include <algorithm>
#include <cmath>

namespace hygrowart {

namespace {

// clang-format off
const std::array<MetricFields, 4> METRICS = {{
    {"Temperatur", "°C", &AggregatedValues::temperature_c, &AggregatedValues::temperature_min_c,
        &AggregatedValues::temperature_max_c, false},
    {"Relative Feuchte", "%", &AggregatedValues::humidity_percent, &AggregatedValues::humidity_min_percent,
        &AggregatedValues::humidity_max_percent, true},
    {"Batterie", "%", &AggregatedValues::battery_percent, &AggregatedValues::battery_min_percent,
        &AggregatedValues::battery_max_percent, true},
    {"Empfangsstärke", "dBm", &AggregatedValues::rssi_dbm, &AggregatedValues::rssi_min_dbm,
        &AggregatedValues::rssi_max_dbm, false},
}};
// clang-format on

constexpr std::array<std::uint32_t, 8> YEAR_COLOURS
    = {0xe66a1f, 0x168ac4, 0x3d8b37, 0x7255a8, 0xc9485b, 0x008b8b, 0x9b6b23, 0x4d6fd1};

// Days of each month in the leap year 2000.
constexpr std::array<int, 12> LEAP_YEAR_MONTH_DAYS = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// NaN is treated as missing: a single one in weighted_sum would make the whole group's mean NaN.
bool is_number(const std::optional<double>& value)
{
    return value && !std::isnan(*value);
}

struct Accumulator {
    double weighted_sum = 0.0;
    double weight = 0.0;
    std::optional<double> minimum;
    std::optional<double> maximum;
};

// Bad text gives -1, which fails the caller's range checks, so parse_month_day needs no separate
// error test.
int two_digits(std::string_view text)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.size() != 2 || !digit(text[0]) || !digit(text[1])) {
        return -1;
    }
    return (text[0] - '0') * 10 + (text[1] - '0');
}

} // namespace

const MetricFields& metric_fields(std::string_view metric)
{
    for (const MetricFields& fields : METRICS) {
        if (fields.name == metric) {
            return fields;
        }
    }
    return METRICS[0];
}

// Means of 20 with 60 measurements and 26 with 30 give (1200 + 780) / 90 = 22, where a plain
// average would say 23.
std::map<GroupKey, GroupStatistics> weighted_group_statistics(
    std::span<const CalendarRow> rows, const MetricFields& metric, const GroupKeyOf& key_of)
{
    std::map<GroupKey, Accumulator> groups;
    for (const CalendarRow& row : rows) {
        const std::optional<double>& mean = row.values.*metric.mean;
        if (!is_number(mean)) {
            continue;
        }
        const std::optional<GroupKey> key = key_of(row);
        if (!key) {
            continue;
        }
        // The entry is created only now, after both tests, so every group holds at least one row
        // and a weight of at least 1; the division below cannot meet zero.
        Accumulator& group = groups[*key];
        const double weight = double(std::max<std::int64_t>(row.values.measurement_count, 1));
        group.weighted_sum += *mean * weight;
        group.weight += weight;
        const std::optional<double>& minimum = row.values.*metric.minimum;
        if (is_number(minimum)) {
            group.minimum = group.minimum ? std::min(*group.minimum, *minimum) : *minimum;
        }
        const std::optional<double>& maximum = row.values.*metric.maximum;
        if (is_number(maximum)) {
            group.maximum = group.maximum ? std::max(*group.maximum, *maximum) : *maximum;
        }
    }
    std::map<GroupKey, GroupStatistics> result;
    for (const auto& [key, group] : groups) {
        // groups is walked in ascending key order, so the end is always the right hint.
        result.emplace_hint(
            result.end(), key, GroupStatistics {group.weighted_sum / group.weight, group.minimum, group.maximum});
    }
    return result;
}

// 1 March gives 31 + 29 + 1 = 61. The month is tested first because it indexes the table in the
// same condition.
std::optional<int> leap_year_day_of_year(int month, int day)
{
    if (month < 1 || month > 12 || day < 1 || day > LEAP_YEAR_MONTH_DAYS[std::size_t(month - 1)]) {
        return std::nullopt;
    }
    int day_of_year = day;
    for (int earlier = 0; earlier < month - 1; ++earlier) {
        day_of_year += LEAP_YEAR_MONTH_DAYS[std::size_t(earlier)];
    }
    return day_of_year;
}

std::optional<MonthDay> parse_month_day(std::string_view text)
{
    if (text.size() != 5 || text[2] != '-') {
        return std::nullopt;
    }
    const int month = two_digits(text.substr(0, 2));
    const int day = two_digits(text.substr(3, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    return MonthDay {month, day};
}

// The match is exact: "März" at index 2 gives 3, "märz" or "Mär" gives nothing.
std::optional<int> month_number(std::string_view name)
{
    const auto found = std::find(MONTH_NAMES.begin(), MONTH_NAMES.end(), name);
    if (found == MONTH_NAMES.end()) {
        return std::nullopt;
    }
    return int(found - MONTH_NAMES.begin()) + 1;
}

// Colours repeat after eight years: position 8 gets the first one again.
std::uint32_t year_colour(std::size_t position)
{
    return YEAR_COLOURS[position % YEAR_COLOURS.size()];
}

} // namespace hygrowart
