/*
 * Turns database rows into plans that hold everything a chart needs: lines or cells, titles, ticks
 * and ranges. The year comparison works on real moments, finds gaps there and only then moves each
 * year onto a common leap year. The other modes pass calendar rows and a key function to
 * weighted_group_statistics and rely on the sorted map it returns, where the first key part
 * separates years and the second is the position on the x axis. When nothing can be drawn, a plan
 * carries a message instead of data. The plan functions keep no state between calls.
 */
#include "analysis/long_term_charts.h"

#include "analysis/measurement_series.h"
#include "common/ascii_text.h"
#include "platform/local_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace hygrowart {

namespace {

constexpr double DAY_SECONDS = 86400.0;
// 2000-01-01 00:00 UTC.
constexpr double YEAR_2000_SECONDS = 946684800.0;
constexpr std::uint32_t PROFILE_COLOUR = 0x168ac4;
constexpr int MAX_LEGEND_COLUMNS = 4;

// Gaps of more than this many block lengths break a line of the year comparison.
constexpr double GAP_BLOCKS = 1.6;

// Absent and NaN both count as missing.
bool is_number(const std::optional<double>& value)
{
    return value && !std::isnan(*value);
}

std::string text_of(std::string_view text)
{
    return std::string(text);
}

std::string two_digit(int value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

std::string no_values_text(std::string_view subject)
{
    return "Für " + text_of(subject) + " sind keine Messwerte vorhanden.";
}

// "00:00", "02:00", … "22:00" at the hours 0, 2, … 22.
TickLabels two_hour_ticks()
{
    TickLabels ticks;
    for (int hour = 0; hour < 24; hour += 2) {
        ticks.positions.push_back(hour);
        ticks.labels.push_back(two_digit(hour) + ":00");
    }
    return ticks;
}

// The short month names at the days of a leap year given by the day of the month (1 for
// month starts, 15 for mid-month), as day-of-year numbers shifted by `offset`.
TickLabels month_ticks(int day_of_month, double offset)
{
    // For 1 March the day of a leap year is 61, and an offset of -1 turns it into the zero-based
    // column 60. The fallback to 1 is not reached for the days 1 and 15, which every month has.
    TickLabels ticks;
    for (int month = 1; month <= 12; ++month) {
        ticks.positions.push_back(double(leap_year_day_of_year(month, day_of_month).value_or(1)) + offset);
        ticks.labels.push_back(text_of(SHORT_MONTH_NAMES[std::size_t(month - 1)]));
    }
    return ticks;
}

// Callers start with low at plus and high at minus infinity, so the first number sets both ends;
// NaN changes neither.
void widen_to(double value, double& low, double& high)
{
    if (!std::isnan(value)) {
        low = std::min(low, value);
        high = std::max(high, value);
    }
}

// The padded range of every value drawn, lines and bands.
AxisRange value_range(const std::vector<PlannedSeries>& series)
{
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const PlannedSeries& one : series) {
        for (const double y : one.line.y) {
            widen_to(y, low, high);
        }
        for (const auto* band : {&one.band_low, &one.band_high}) {
            if (*band) {
                for (const double y : (*band)->y) {
                    widen_to(y, low, high);
                }
            }
        }
    }
    // Low is still infinite when no number was seen, and padding it would give an unusable axis.
    // Otherwise 20 to 21 becomes 19.5 to 21.5 by the minimum of 0.5, and 10 to 20 becomes 8.8 to
    // 21.2 by the 12 %.
    if (!std::isfinite(low)) {
        return {0.0, 1.0};
    }
    return padded_range(low, high, 0.5);
}

// The same local date and time of day in two years gives the same x, which lays the years over
// each other.
double year_comparison_x_of(std::int64_t seconds)
{
    const LocalTimeFields local = local_time_fields(seconds);
    return year_comparison_x(local.month, local.day, local.hour, local.minute, local.second);
}

// A line of real moments moved onto the common year. Its breaks were found on the real moments,
// so the hour the clocks skip in spring is no gap; the hour they repeat in autumn falls on the
// same stretch of the axis twice, and sorting keeps the keys ascending as the plot needs.
PlotLine moved_line(const ChartLine& line)
{
    // Pairs keep each y with its x while sorting, including the entries that mark a break. Only x
    // is compared, and points with equal x keep their real order.
    std::vector<std::pair<double, double>> points;
    points.reserve(line.x.size());
    for (std::size_t i = 0; i < line.x.size(); ++i) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(line.x[i].time_since_epoch());
        points.emplace_back(year_comparison_x_of(seconds.count()), line.y[i]);
    }
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    PlotLine result;
    result.x.reserve(points.size());
    result.y.reserve(points.size());
    for (const auto& [x, y] : points) {
        result.x.push_back(x);
        result.y.push_back(y);
    }
    return result;
}

using GroupIterator = std::map<GroupKey, GroupStatistics>::const_iterator;

// A line through the means of the groups in key order (x is the second key part) and, when
// wanted and every group has both extremes, the band between them.
PlannedSeries series_through(GroupIterator begin, GroupIterator end, bool show_band, double band_opacity)
{
    // All groups passed in must share the first key part. Only then do the second parts ascend,
    // and with them the x values.
    PlannedSeries series;
    bool complete = true;
    PlotLine low;
    PlotLine high;
    for (auto group = begin; group != end; ++group) {
        const double x = group->first.second;
        series.line.x.push_back(x);
        series.line.y.push_back(group->second.mean);
        // Once one group lacks an extreme, this stays false for the rest and the part collected so
        // far is discarded: the band is drawn whole or not at all.
        complete = complete && group->second.minimum && group->second.maximum;
        if (complete) {
            low.x.push_back(x);
            low.y.push_back(*group->second.minimum);
            high.x.push_back(x);
            high.y.push_back(*group->second.maximum);
        }
    }
    if (show_band && complete) {
        series.band_low = std::move(low);
        series.band_high = std::move(high);
        series.band_opacity = band_opacity;
    }
    return series;
}

// What a period comparison selects and how its axis reads.
struct PeriodSelection {
    std::string mode;
    std::string period_title;
    std::string x_label;
    AxisRange x_range;
    TickLabels x_ticks;
    // Gives a row's year and x position, or nothing to leave the row out. The lambdas capture
    // their month, week or day by value, so they remain valid after the selection function
    // returns.
    GroupKeyOf key_of;
};

PeriodSelection month_selection(const DatabaseChartConfiguration& configuration)
{
    // An unknown month name falls back to August. The axis from 0.5 to 31.5 leaves half a day
    // beside the first and the last possible day.
    const int month = month_number(configuration.month).value_or(8);
    return {"Monatsvergleich", text_of(MONTH_NAMES[std::size_t(month - 1)]), "Tag des Monats", {0.5, 31.5}, {},
        [month](const CalendarRow& row) -> std::optional<GroupKey> {
            if (row.calendar_month != month) {
                return std::nullopt;
            }
            return GroupKey {row.calendar_year, row.calendar_day};
        }};
}

PeriodSelection week_selection(const DatabaseChartConfiguration& configuration)
{
    // Weeks outside 0 to 53 are moved to the nearer end instead of being refused.
    const int week = std::clamp(configuration.week, 0, 53);
    TickLabels weekdays;
    for (std::size_t day = 0; day < WEEKDAY_NAMES.size(); ++day) {
        weekdays.positions.push_back(double(day));
        weekdays.labels.push_back(text_of(WEEKDAY_NAMES[day]));
    }
    return {"Wochenvergleich", "Montagswoche " + two_digit(week), "Wochentag (lokale Zeit)", {-0.5, 6.5},
        std::move(weekdays), [week](const CalendarRow& row) -> std::optional<GroupKey> {
            if (row.monday_week != week) {
                return std::nullopt;
            }
            // Shifts the start of the week from Sunday to Monday: 0 becomes 6 and 1 becomes 0,
            // matching the tick positions 0 to 6.
            return GroupKey {row.calendar_year, (row.sunday_weekday + 6) % 7};
        }};
}

PeriodSelection day_selection(MonthDay day)
{
    return {"Tagesvergleich", two_digit(day.day) + "." + two_digit(day.month) + ".", "Stunde (lokale Zeit)",
        {-0.5, 23.5}, two_hour_ticks(), [day](const CalendarRow& row) -> std::optional<GroupKey> {
            if (row.calendar_month != day.month || row.calendar_day != day.day) {
                return std::nullopt;
            }
            return GroupKey {row.calendar_year, row.calendar_hour};
        }};
}

// What a typical profile groups by and how its axis reads.
struct ProfileSelection {
    // Unlike the period comparison, the keys here have a constant first part of 0, which merges
    // all years into a single line.
    std::string mode;
    std::string x_label;
    AxisRange x_range;
    TickLabels x_ticks;
    GroupKeyOf key_of;
};

ProfileSelection profile_selection(const std::string& mode)
{
    if (mode == "Typische Woche") {
        TickLabels noons;
        for (std::size_t day = 0; day < WEEKDAY_NAMES.size(); ++day) {
            // Labels sit at noon, in the middle of their day: the second day spans the hours 24 to
            // 47 and gets its label at 36.
            noons.positions.push_back(double(day * 24 + 12));
            noons.labels.push_back(text_of(WEEKDAY_NAMES[day]));
        }
        return {mode, "Woche (lokale Zeit)", {-0.5, 167.5}, std::move(noons),
            [](const CalendarRow& row) -> std::optional<GroupKey> {
                // The remainder is taken before the multiplication: a sunday_weekday of 0 at 23
                // o'clock gives 6 × 24 + 23 = 167, the last hour of the axis.
                return GroupKey {0, (row.sunday_weekday + 6) % 7 * 24 + row.calendar_hour};
            }};
    }
    if (mode == "Typisches Jahr") {
        return {mode, "Kalenderjahr (lokale Zeit)", {0.5, 366.5}, month_ticks(15, 0.0),
            [](const CalendarRow& row) -> std::optional<GroupKey> {
                // Counting in a leap year puts 1 March at day 61 in every year, so later dates
                // line up and 29 February has its own place at 60.
                const std::optional<int> day = leap_year_day_of_year(row.calendar_month, row.calendar_day);
                if (!day) {
                    return std::nullopt;
                }
                return GroupKey {0, *day};
            }};
    }
    // Every other mode ends here, and the title then names the typical day instead of the mode
    // that was passed in.
    return {"Typischer Tag", "Stunde des Tages (lokale Zeit)", {-0.5, 23.5}, two_hour_ticks(),
        [](const CalendarRow& row) -> std::optional<GroupKey> {
            return GroupKey {0, row.calendar_hour};
        }};
}

// The points of one year of the year comparison, at their real moments.
struct YearPoints {
    std::vector<ChartPoint> mean;
    // Minimum and maximum are filled in pairs and so have equal lengths, but may hold fewer points
    // than the mean.
    std::vector<ChartPoint> minimum;
    std::vector<ChartPoint> maximum;
};

} // namespace

// An unknown mode counts as one that needs calendar rows.
bool uses_calendar_rows(std::string_view mode)
{
    return mode != "Zeitverlauf" && mode != "Jahresvergleich";
}

double year_comparison_x(int month, int day, int hour, int minute, int second)
{
    // For 1 March at 06:00 the result is 60 × 86400 + 21600 = 5205600 s after the start of 2000. A
    // date that does not exist is treated as 1 January.
    const int day_of_year = leap_year_day_of_year(month, day).value_or(1);
    return YEAR_2000_SECONDS + double(day_of_year - 1) * DAY_SECONDS + hour * 3600.0 + minute * 60.0 + second;
}

LineChartPlan year_comparison_plan(std::span<const ChartRow> rows, const DatabaseChartConfiguration& configuration)
{
    const MetricFields& metric = metric_fields(configuration.metric);
    LineChartPlan plan;
    // Sorted by year, which gives the lines, their colours and the legend an ascending order.
    std::map<int, YearPoints> years;
    std::int64_t block_minutes = 1;
    for (const ChartRow& row : rows) {
        const std::optional<double>& mean = row.values.*metric.mean;
        if (!is_number(mean)) {
            continue;
        }
        const std::int64_t seconds = row.minute_epoch * 60;
        const Timestamp moment {std::chrono::seconds(seconds)};
        // The year is that of local time, so a row from the last UTC hour of December can belong
        // to the next year.
        YearPoints& points = years[local_time_fields(seconds).year];
        points.mean.push_back({moment, *mean, {}});
        const std::optional<double>& minimum = row.values.*metric.minimum;
        const std::optional<double>& maximum = row.values.*metric.maximum;
        if (is_number(minimum) && is_number(maximum)) {
            points.minimum.push_back({moment, *minimum, {}});
            points.maximum.push_back({moment, *maximum, {}});
        }
        // One block length serves all years, and the longest wins; a shorter one would break lines
        // made of longer blocks.
        block_minutes = std::max(block_minutes, row.bucket_minutes);
    }
    if (years.empty()) {
        plan.message = "Für diesen Messwert sind im gewählten Zeitraum keine Daten vorhanden.";
        return plan;
    }
    // With hourly blocks the limit is 96 minutes: neighbours lie 60 minutes apart, while one
    // missing block leaves 120.
    const double maximum_gap = GAP_BLOCKS * double(block_minutes) * 60.0;
    std::size_t position = 0;
    for (const auto& [year, points] : years) {
        PlannedSeries series;
        series.label = std::to_string(year);
        series.colour = year_colour(position++);
        series.width = 1.5;
        series.line = moved_line(line_points_with_gaps(points.mean, maximum_gap));
        if (configuration.show_band && !points.minimum.empty()) {
            series.band_low = moved_line(line_points_with_gaps(points.minimum, maximum_gap));
            series.band_high = moved_line(line_points_with_gaps(points.maximum, maximum_gap));
            series.band_opacity = 0.12;
        }
        plan.series.push_back(std::move(series));
    }
    plan.title = "Jahresvergleich: " + text_of(metric.name) + " · Linie Mittelwert, Band Minimum–Maximum";
    plan.x_label = "Kalenderjahr (lokale Zeit)";
    plan.y_label = text_of(metric.unit);
    // The common year 2000 is a leap year, hence 366 days.
    plan.x_range = {YEAR_2000_SECONDS, YEAR_2000_SECONDS + 366 * DAY_SECONDS};
    plan.x_ticks = month_ticks(15, 0.0);
    for (double& tick : plan.x_ticks.positions) {
        // Day 1 lies at the very start of the axis, so the 15th of January is placed 14 days after
        // it.
        tick = YEAR_2000_SECONDS + (tick - 1.0) * DAY_SECONDS;
    }
    plan.y_range = value_range(plan.series);
    // Cut after padding: values from 40 to 98 would reach 104.96 and end at 100.
    if (metric.percent_scale) {
        plan.y_range = {std::max(plan.y_range.low, 0.0), std::min(plan.y_range.high, 100.0)};
    }
    plan.legend_title = "Jahr";
    plan.legend_columns = std::min(int(plan.series.size()), MAX_LEGEND_COLUMNS);
    return plan;
}

HeatmapPlan calendar_heatmap_plan(std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration)
{
    const MetricFields& metric = metric_fields(configuration.metric);
    HeatmapPlan plan;
    const auto days = weighted_group_statistics(rows, metric, [](const CalendarRow& row) -> std::optional<GroupKey> {
        // Days outside the grid are dropped here, which keeps the cell index below inside its own
        // row.
        if (row.day_of_year < 1 || row.day_of_year > HEATMAP_COLUMNS) {
            return std::nullopt;
        }
        return GroupKey {row.calendar_year, row.day_of_year};
    });
    if (days.empty()) {
        plan.message = "Für die Kalender-Heatmap sind keine Messwerte vorhanden.";
        return plan;
    }
    for (const auto& [key, day] : days) {
        // The map is sorted by year, so comparing with the last entry is enough to list each year
        // once.
        if (plan.years.empty() || plan.years.back() != key.first) {
            plan.years.push_back(key.first);
        }
    }
    // One row of cells per year, one after the other. NaN marks a day without measurements and
    // remains wherever no mean is written.
    plan.cells.assign(plan.years.size() * HEATMAP_COLUMNS, std::numeric_limits<double>::quiet_NaN());
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    std::size_t row = 0;
    for (const auto& [key, day] : days) {
        // Years and groups come in the same order and each group's year is in the list, so the row
        // only moves forward and the loop ends within it.
        while (plan.years[row] != key.first) {
            ++row;
        }
        // Days count from 1 and columns from 0: day 32 of the second year lands at HEATMAP_COLUMNS
        // + 31.
        plan.cells[row * HEATMAP_COLUMNS + std::size_t(key.second - 1)] = day.mean;
        widen_to(day.mean, low, high);
    }
    plan.value_range = {low, high};
    plan.title = "Kalender-Heatmap: " + text_of(metric.name) + " · Tagesmittel · fehlende Tage grau";
    plan.x_label = "Kalendertag (lokale Zeit)";
    plan.y_label = "Kalenderjahr";
    plan.scale_label = text_of(metric.unit);
    // Month starts are shifted by -1 to match the zero-based columns.
    plan.x_ticks = month_ticks(1, -1.0);
    return plan;
}

LineChartPlan period_comparison_plan(
    std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration, MonthDay today)
{
    const MetricFields& metric = metric_fields(configuration.metric);
    LineChartPlan plan;
    PeriodSelection selection;
    if (configuration.mode == "Wochenvergleich") {
        selection = week_selection(configuration);
    } else if (configuration.mode == "Tagesvergleich") {
        // An empty day means today, written in the format the parser expects: 14 August becomes
        // 08-14. A text that cannot be parsed ends with a message before any grouping.
        const std::string day_text
            = configuration.day.empty() ? two_digit(today.month) + "-" + two_digit(today.day) : configuration.day;
        const std::optional<MonthDay> day = parse_month_day(day_text);
        if (!day) {
            plan.message = "Der Vergleichstag muss als MM-TT angegeben werden, zum Beispiel 08-14.";
            return plan;
        }
        selection = day_selection(*day);
    } else {
        // Any mode other than the week or day comparison is handled as the month comparison.
        selection = month_selection(configuration);
    }
    const auto groups = weighted_group_statistics(rows, metric, selection.key_of);
    if (groups.empty()) {
        plan.message = no_values_text(selection.period_title);
        return plan;
    }
    for (auto begin = groups.begin(); begin != groups.end();) {
        const int year = begin->first.first;
        // Sorting by year makes each year one contiguous run. The search starts at a group of that
        // year, so the end lies at least one group further and the loop advances.
        const auto end
            = std::find_if(begin, groups.end(), [year](const auto& group) { return group.first.first != year; });
        PlannedSeries series = series_through(begin, end, configuration.show_band, 0.10);
        series.label = std::to_string(year);
        // The number of series added so far is this year's position, so years without matching
        // rows use up no colour.
        series.colour = year_colour(plan.series.size());
        series.width = 1.5;
        series.markers = true;
        plan.series.push_back(std::move(series));
        begin = end;
    }
    plan.title
        = selection.mode + ": " + selection.period_title + " · " + text_of(metric.name) + " · alle vorhandenen Jahre";
    plan.x_label = selection.x_label;
    plan.y_label = text_of(metric.unit);
    plan.x_range = selection.x_range;
    plan.x_ticks = std::move(selection.x_ticks);
    plan.y_range = value_range(plan.series);
    plan.legend_title = "Jahr";
    plan.legend_columns = std::min(int(plan.series.size()), MAX_LEGEND_COLUMNS);
    return plan;
}

LineChartPlan typical_profile_plan(std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration)
{
    const MetricFields& metric = metric_fields(configuration.metric);
    LineChartPlan plan;
    ProfileSelection selection = profile_selection(configuration.mode);
    const auto groups = weighted_group_statistics(rows, metric, selection.key_of);
    if (groups.empty()) {
        plan.message = no_values_text(ascii_lower(selection.mode));
        return plan;
    }
    // The first key part is 0 in every group, so the whole map forms one line.
    PlannedSeries series = series_through(groups.begin(), groups.end(), configuration.show_band, 0.16);
    series.label = "Gewichtetes Mittel";
    series.colour = PROFILE_COLOUR;
    series.width = 1.8;
    // The band is missing when it was not wanted or when a group lacked an extreme; it gets a
    // label only when it exists.
    if (series.band_low) {
        series.band_label = "Minimum–Maximum";
    }
    plan.series.push_back(std::move(series));
    plan.title = selection.mode + ": " + text_of(metric.name) + " · alle Jahre und alle Messminuten gewichtet";
    plan.x_label = selection.x_label;
    plan.y_label = text_of(metric.unit);
    plan.x_range = selection.x_range;
    plan.x_ticks = std::move(selection.x_ticks);
    plan.y_range = value_range(plan.series);
    return plan;
}

} // namespace hygrowart
