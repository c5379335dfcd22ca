#pragma once

// What the long-term charts of the database views share: the measured quantity a chart shows
// and its fields in the hourly and block rows, the weighted reduction of hourly rows into
// calendar groups, and the German calendar names and year colours. Pure functions.

#include "database/view_queries.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace hygrowart {

// A measured quantity as the charts read it from AggregatedValues.
struct MetricFields {
    std::string_view name; // "Temperatur", "Relative Feuchte", "Batterie" or "Empfangsstärke"
    std::string_view unit;
    std::optional<double> AggregatedValues::*mean;
    std::optional<double> AggregatedValues::*minimum;
    std::optional<double> AggregatedValues::*maximum;
    bool percent_scale; // a share of 0–100 (humidity, battery)
};

// The fields of the named metric; an unknown name counts as "Temperatur".
const MetricFields& metric_fields(std::string_view metric);

// Weighted mean and the extremes of one calendar group.
struct GroupStatistics {
    double mean = 0.0;
    std::optional<double> minimum;
    std::optional<double> maximum;

    bool operator==(const GroupStatistics&) const = default;
};

// Two calendar fields, as (year, day of month) or (year, hour); one-part keys leave first at 0.
using GroupKey = std::pair<int, int>;
// The key of a row, or nothing to leave the row out.
using GroupKeyOf = std::function<std::optional<GroupKey>(const CalendarRow&)>;

// Groups the rows whose mean is a number by key. Each row weighs with its measurement_count (at
// least 1), so that every stored minute counts once whatever its hour held; a group's minimum
// and maximum are the extremes of the rows that have them.
std::map<GroupKey, GroupStatistics> weighted_group_statistics(
    std::span<const CalendarRow> rows, const MetricFields& metric, const GroupKeyOf& key_of);

// Day of the year (1–366) of a month and day in the leap year 2000, so that 29 February is
// always day 60; nothing when the two form no date.
std::optional<int> leap_year_day_of_year(int month, int day);

struct MonthDay {
    int month = 1;
    int day = 1;

    bool operator==(const MonthDay&) const = default;
};

// "MM-TT": exactly two digits of a month 01–12, a hyphen, two digits of a day 01–31. The day
// is not checked against the month ("02-30" is read).
std::optional<MonthDay> parse_month_day(std::string_view text);

// Month number (1–12) of a German month name, nothing for any other text.
std::optional<int> month_number(std::string_view name);

inline constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Januar", "Februar", "März", "April", "Mai", "Juni",
    "Juli", "August", "September", "Oktober", "November", "Dezember"};
inline constexpr std::array<std::string_view, 12> SHORT_MONTH_NAMES
    = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
inline constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};

// The colour (0xRRGGBB) of a year by its position among the shown years in ascending order.
std::uint32_t year_colour(std::size_t position);

} // namespace hygrowart
