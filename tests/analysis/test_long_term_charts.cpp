// The long-term charts of the database views, computed without a window: weighted calendar
// groups, the heat-map matrix, the selections of the period comparisons and typical profiles,
// and the year comparison.

#include "analysis/calendar_statistics.h"
#include "analysis/long_term_charts.h"
#include "platform/local_time.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

using namespace hygrowart;

namespace {

// Feeds hand-made rows to the chart functions and compares the returned plans, that is series,
// ticks, titles and messages, with values worked out by hand. Hourly calendar rows go to the group
// statistics, the heat map, the period comparisons and the typical profiles; blocks stamped with a
// minute epoch go to the year comparison. An empty message means that the plan is drawn, so
// several tests check it before they look at the series. Expected means weight each row by its
// measured minutes, and rows that give no values of their own get 60 minutes and the extremes 19
// and 21. The tests share helpers but no state.
struct HourValues {
    double mean = 20.0;
    std::int64_t minutes = 60;
    std::optional<double> minimum = 19.0;
    std::optional<double> maximum = 21.0;
};

// An hourly row of a real calendar date with the fields the store derives from it: the day of
// the year, the weekday with Sunday 0, and the week of the year counted from Mondays.
CalendarRow hour_row(int year, int month, int day, int hour, HourValues values = {})
{
    using namespace std::chrono;
    // Pass real dates only. A 30 February would be carried over into March here, so the weekday
    // and day of the year would no longer fit the month and day stored below; the test that needs
    // such a date overwrites the finished row instead.
    const sys_days date {
        std::chrono::year(year) / std::chrono::month(unsigned(month)) / std::chrono::day(unsigned(day))};
    const sys_days new_year {std::chrono::year(year) / January / 1};
    // Counting from 0 suits the week formula below; the row itself stores the number from 1, so 29
    // February 2024 is 59 here and day 60 in the row.
    const int year_day = int((date - new_year).count()); // 0-based
    const int sunday_weekday = int(weekday(date).c_encoding());
    CalendarRow row;
    row.calendar_year = year;
    row.calendar_month = month;
    row.calendar_day = day;
    row.day_of_year = year_day + 1;
    row.calendar_hour = hour;
    row.sunday_weekday = sunday_weekday;
    // (sunday_weekday + 6) % 7 turns Sunday 0 into Monday 0. Days before the first Monday fall in
    // week 0: Sunday 1 January 2023 gives (0 + 7 - 6) / 7 = 0. Monday 30 December 2024 gives (364
    // + 7 - 0) / 7 = 53, the highest week these tests use.
    row.monday_week = (year_day + 7 - (sunday_weekday + 6) % 7) / 7;
    // Only the temperature fields are filled, so a plan for another metric would find no values in
    // these rows.
    row.values.temperature_c = values.mean;
    row.values.temperature_min_c = values.minimum;
    row.values.temperature_max_c = values.maximum;
    // The minute count is the weight of this hour in every group mean it enters.
    row.values.measurement_count = values.minutes;
    return row;
}

DatabaseChartConfiguration configuration(std::string mode)
{
    // Everything but the mode keeps its default. The tests rely on this: without further settings
    // they expect the metric Temperatur, a band, and August in the month comparison.
    DatabaseChartConfiguration result;
    result.mode = std::move(mode);
    return result;
}

std::optional<GroupKey> by_day(const CalendarRow& row)
{
    // Year and day of the year together keep the same day of two years apart. The key is never
    // empty, so grouping by it leaves out no row for want of a key.
    return GroupKey {row.calendar_year, row.day_of_year};
}

// Minute epoch of a Berlin local time.
std::int64_t local_minute(int year, int month, int day, int hour)
{
    // Takes whole hours only; a caller that needs minutes adds them to the result, as the year-end
    // test does with + 30 for 23:30.
    LocalTimeFields fields;
    fields.year = year;
    fields.month = month;
    fields.day = day;
    fields.hour = hour;
    return seconds_since_epoch_from_local(fields) / 60;
}

// A fully measured block: its minute count equals its length, and its extremes lie one degree
// either side of the mean.
ChartRow block_row(std::int64_t minute_epoch, double mean, std::int64_t bucket_minutes = 60)
{
    ChartRow row;
    row.minute_epoch = minute_epoch;
    row.values.temperature_c = mean;
    row.values.temperature_min_c = mean - 1.0;
    row.values.temperature_max_c = mean + 1.0;
    // Humidity follows from the temperature so that one row serves two metrics: a mean of 10 gives
    // 60 %, a mean of 98 gives 148 %, which the share limit test needs. Its extremes stay unset on
    // purpose, so a humidity line has no band.
    row.values.humidity_percent = 50.0 + mean;
    row.values.measurement_count = bucket_minutes;
    row.bucket_minutes = bucket_minutes;
    return row;
}

int nan_count(const std::vector<double>& values)
{
    // In a planned line a NaN value marks a break, so this counts the breaks. NaN compares unequal
    // even to itself, which is why std::count with a NaN would find nothing.
    return int(std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }));
}

} // namespace

TEST(WeightedGroupStatistics, EveryMinuteCountsOnce)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<HourValues> hours; // all on one day
        double mean;
        std::optional<double> minimum;
        std::optional<double> maximum;
    };
    // Worked means: (20 × 60 + 22 × 30) ÷ 90 = 62 ÷ 3 for the first case and (20 × 1 + 23 × 2) ÷ 3
    // = 22 for the second, where a count of 0 still weighs one minute. In the last case the
    // minimum comes from one hour and the maximum from the other, and a NaN extreme is treated
    // like a missing one.
    const std::vector<Case> cases = {
        {"an hour of 60 minutes outweighs one of 30", {{20.0, 60, 19.5, 20.5}, {22.0, 30, 21.0, 23.0}}, 62.0 / 3.0,
            19.5, 23.0},
        {"a row without minute count weighs one minute", {{20.0, 0, {}, {}}, {23.0, 2, {}, {}}}, 22.0, {}, {}},
        {"a row without a mean is left out, extremes included", {{nan, 60, 5.0, 40.0}, {20.0, 60, 19.0, 21.0}}, 20.0,
            19.0, 21.0},
        {"extremes come from the rows that have them", {{20.0, 60, {}, 24.0}, {21.0, 60, 18.0, nan}}, 20.5, 18.0, 24.0},
    };
    for (const Case& test : cases) {
        std::vector<CalendarRow> rows;
        for (std::size_t i = 0; i < test.hours.size(); ++i) {
            // The index serves as the hour, which keeps all rows of a case on 7 May and therefore
            // in one group.
            rows.push_back(hour_row(2024, 5, 7, int(i), test.hours[i]));
        }
        const auto groups = weighted_group_statistics(rows, metric_fields("Temperatur"), by_day);
        // Must stay an ASSERT: with no group, dereferencing begin() below would be undefined.
        ASSERT_EQ(groups.size(), 1u) << test.name;
        const GroupStatistics& day = groups.begin()->second;
        EXPECT_NEAR(day.mean, test.mean, 1e-9) << test.name;
        EXPECT_EQ(day.minimum, test.minimum) << test.name;
        EXPECT_EQ(day.maximum, test.maximum) << test.name;
    }
}

TEST(WeightedGroupStatistics, DailyMeanOfTheWorkedExampleIs20Point67)
{
    // The third row lies one hour into the next day with a much higher mean. If it slipped into
    // the first group, that mean would be (1200 + 660 + 1800) ÷ 150 = 24.4 instead of 20.67.
    const std::vector<CalendarRow> rows
        = {hour_row(2024, 5, 7, 10, {20.0, 60}), hour_row(2024, 5, 7, 11, {22.0, 30}), hour_row(2024, 5, 8, 0, {30.0})};
    const auto groups = weighted_group_statistics(rows, metric_fields("Temperatur"), by_day);
    ASSERT_EQ(groups.size(), 2u);
    // 7 May is day 31 + 29 + 31 + 30 + 7 = 128 in the leap year 2024.
    EXPECT_NEAR(groups.at({2024, 128}).mean, 20.67, 0.005);
    EXPECT_NEAR(groups.at({2024, 129}).mean, 30.0, 1e-9);
}

TEST(MetricFields, UnknownMetricsCountAsTemperature)
{
    // The mean, minimum and maximum are pointers to members of AggregatedValues, so comparing them
    // shows which field a metric reads without needing any row.
    EXPECT_EQ(metric_fields("Relative Feuchte").mean, &AggregatedValues::humidity_percent);
    EXPECT_EQ(metric_fields("Relative Feuchte").unit, "%");
    EXPECT_EQ(metric_fields("Empfangsstärke").maximum, &AggregatedValues::rssi_max_dbm);
    EXPECT_EQ(metric_fields("Batterie").minimum, &AggregatedValues::battery_min_percent);
    // An unknown metric takes over the name as well as the fields, so a caller reads "Temperatur"
    // and not the text it passed in.
    EXPECT_EQ(metric_fields("Luftdruck").name, "Temperatur");
    EXPECT_EQ(metric_fields("").unit, "°C");
}

TEST(CalendarHeatmap, OneRowPerYearAndDaysByTheirOwnNumber)
{
    const std::vector<CalendarRow> rows = {
        hour_row(2024, 2, 29, 12, {10.0}), // day 60 of a leap year
        hour_row(2023, 3, 1, 12, {11.0}), // day 60 of an ordinary year
        hour_row(2024, 12, 31, 0, {5.0}), // day 366
        hour_row(2023, 12, 31, 0, {-2.0}), // day 365
        hour_row(2023, 1, 1, 0, {1.0}),
        hour_row(2023, 1, 1, 1, {4.0, 30}),
    };
    const HeatmapPlan plan = calendar_heatmap_plan(rows, configuration("Kalender-Heatmap"));
    ASSERT_TRUE(plan.message.empty());
    EXPECT_EQ(plan.years, (std::vector<int> {2023, 2024}));
    // Every year gets 366 cells, ordinary years too, which keeps the rows of the matrix equally
    // long.
    ASSERT_EQ(plan.cells.size(), 2u * 366u);
    // cell() takes the year's index and the day of the year less one. 29 February 2024 and 1 March
    // 2023 are both day 60, so they share column 59 in different rows.
    EXPECT_EQ(plan.cell(1, 59), 10.0);
    EXPECT_EQ(plan.cell(0, 59), 11.0);
    EXPECT_EQ(plan.cell(1, 365), 5.0);
    EXPECT_EQ(plan.cell(0, 364), -2.0);
    EXPECT_TRUE(std::isnan(plan.cell(0, 365))); // an ordinary year has no day 366
    EXPECT_DOUBLE_EQ(plan.cell(0, 0), 2.0); // (1 × 60 + 4 × 30) ÷ 90
    int filled = 0;
    for (const double cell : plan.cells) {
        filled += std::isnan(cell) ? 0 : 1;
    }
    // Six rows make five filled cells because the two hours of 1 January 2023 merge into one daily
    // mean; the other cells must stay NaN.
    EXPECT_EQ(filled, 5);
    // The range spans the daily means 10, 11, 5, -2 and 2. The hourly extremes do not enter it, or
    // the default maximum of 21 would show up here.
    EXPECT_EQ(plan.value_range, (AxisRange {-2.0, 11.0}));
    // Ticks mark the first day of each month in a leap year, counted from 0: March is at 31 + 29 =
    // 60. In an ordinary year's row that column holds 2 March.
    EXPECT_EQ(plan.x_ticks.positions, (std::vector<double> {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}));
    EXPECT_EQ(plan.x_ticks.labels.front(), "Jan");
    EXPECT_EQ(plan.x_ticks.labels[2], "Mär");
    EXPECT_EQ(plan.title, "Kalender-Heatmap: Temperatur · Tagesmittel · fehlende Tage grau");
    EXPECT_EQ(plan.x_label, "Kalendertag (lokale Zeit)");
    EXPECT_EQ(plan.y_label, "Kalenderjahr");
    EXPECT_EQ(plan.scale_label, "°C");
}

TEST(CalendarHeatmap, WithoutValuesShowsItsLine)
{
    std::vector<CalendarRow> rows = {hour_row(2024, 1, 1, 0)};
    // The row still has its year but no mean. It must behave like no rows at all, so the years
    // come from days with values and not from the rows as such.
    rows[0].values.temperature_c.reset();
    for (const auto& input : {std::vector<CalendarRow> {}, rows}) {
        const HeatmapPlan plan = calendar_heatmap_plan(input, configuration("Kalender-Heatmap"));
        EXPECT_EQ(plan.message, "Für die Kalender-Heatmap sind keine Messwerte vorhanden.");
        EXPECT_TRUE(plan.years.empty());
    }
}

TEST(PeriodComparison, DayText)
{
    // The hint is for text that does not have the form or lies outside months 1 to 12 and days 1
    // to 31. 02-30 passes that check and only then finds no rows, hence its different message
    // below.
    const std::string hint = "Der Vergleichstag muss als MM-TT angegeben werden, zum Beispiel 08-14.";
    const std::vector<CalendarRow> rows
        = {hour_row(2023, 8, 14, 9), hour_row(2024, 8, 14, 9), hour_row(2024, 8, 15, 9)};
    struct Case {
        std::string day;
        std::string message; // empty: drawn
        std::string title;
    };
    const std::vector<Case> cases = {
        {"8-14", hint, ""}, {"13-01", hint, ""}, {"00-10", hint, ""}, {"08-32", hint, ""}, {"08/14", hint, ""},
        {"08-14x", hint, ""}, {"02-30", "Für 30.02. sind keine Messwerte vorhanden.", ""},
        {"08-14", "", "Tagesvergleich: 14.08. · Temperatur · alle vorhandenen Jahre"},
        {"", "", "Tagesvergleich: 15.08. · Temperatur · alle vorhandenen Jahre"}, // today
    };
    for (const Case& test : cases) {
        DatabaseChartConfiguration settings = configuration("Tagesvergleich");
        settings.day = test.day;
        // The last argument stands in for today and is used only when the day text is empty.
        // Passing it in keeps the test independent of the clock. It differs from 08-14 so that the
        // two drawn cases cannot be confused.
        const LineChartPlan plan = period_comparison_plan(rows, settings, MonthDay {8, 15});
        EXPECT_EQ(plan.message, test.message) << test.day;
        // A plan with a message carries no title, so the cases that are not drawn expect an empty
        // one.
        EXPECT_EQ(plan.title, test.title) << test.day;
    }
}

TEST(PeriodComparison, SelectionsAndKeys)
{
    const std::vector<CalendarRow> rows = {
        hour_row(2024, 12, 30, 8, {10.0}), // Monday of week 53
        hour_row(2024, 12, 31, 8, {12.0}), // Tuesday of week 53
        hour_row(2023, 1, 1, 8, {3.0}), // Sunday before the first Monday: week 0
        hour_row(2023, 8, 1, 0, {20.0}),
        hour_row(2023, 8, 1, 1, {22.0, 30}),
        hour_row(2023, 8, 31, 0, {25.0}),
        hour_row(2024, 8, 2, 0, {21.0}),
        hour_row(2024, 8, 14, 6, {18.0}),
        hour_row(2024, 8, 14, 7, {19.0}),
    };
    struct Case {
        std::string mode;
        std::string month;
        int week;
        std::string day;
        std::string title;
        std::string x_label;
        std::vector<std::string> years;
        std::vector<std::vector<double>> x; // per year
        std::vector<std::vector<double>> y;
    };
    // Weeks are held within 0 to 53, so 60 selects week 53 and -4 week 0. An empty mode falls back
    // to the month comparison and an unknown month to August. The x values are the weekday with
    // Monday 0, the day of the month, or the hour. On 1 August 2023 two hours merge into (20 × 60
    // + 22 × 30) ÷ 90 = 62 ÷ 3; on 14 August 2024 equal weights give 18.5.
    const std::vector<Case> cases = {
        {"Wochenvergleich", "", 60, "", "Wochenvergleich: Montagswoche 53 · Temperatur · alle vorhandenen Jahre",
            "Wochentag (lokale Zeit)", {"2024"}, {{0, 1}}, {{10, 12}}},
        {"Wochenvergleich", "", -4, "", "Wochenvergleich: Montagswoche 00 · Temperatur · alle vorhandenen Jahre",
            "Wochentag (lokale Zeit)", {"2023"}, {{6}}, {{3}}},
        {"Monatsvergleich", "August", 1, "", "Monatsvergleich: August · Temperatur · alle vorhandenen Jahre",
            "Tag des Monats", {"2023", "2024"}, {{1, 31}, {2, 14}}, {{62.0 / 3.0, 25}, {21, 18.5}}},
        {"", "Erntemond", 1, "", "Monatsvergleich: August · Temperatur · alle vorhandenen Jahre", "Tag des Monats",
            {"2023", "2024"}, {{1, 31}, {2, 14}}, {{62.0 / 3.0, 25}, {21, 18.5}}},
        {"Monatsvergleich", "Dezember", 1, "", "Monatsvergleich: Dezember · Temperatur · alle vorhandenen Jahre",
            "Tag des Monats", {"2024"}, {{30, 31}}, {{10, 12}}},
        {"Tagesvergleich", "", 1, "08-14", "Tagesvergleich: 14.08. · Temperatur · alle vorhandenen Jahre",
            "Stunde (lokale Zeit)", {"2024"}, {{6, 7}}, {{18, 19}}},
    };
    for (const Case& test : cases) {
        DatabaseChartConfiguration settings = configuration(test.mode);
        settings.month = test.month;
        settings.week = test.week;
        settings.day = test.day;
        // Today is set to 1 January, for which the rows hold a value at 8:00 in 2023. If the
        // chosen day were ignored, the day comparison would show that year instead of 2024.
        const LineChartPlan plan = period_comparison_plan(rows, settings, MonthDay {1, 1});
        ASSERT_TRUE(plan.message.empty()) << test.title << ": " << plan.message;
        EXPECT_EQ(plan.title, test.title);
        EXPECT_EQ(plan.x_label, test.x_label) << test.title;
        EXPECT_EQ(plan.legend_title, "Jahr");
        EXPECT_EQ(plan.legend_columns, int(test.years.size()));
        // Stops before the loop indexes the expected values with the plan's own series count.
        ASSERT_EQ(plan.series.size(), test.years.size()) << test.title;
        for (std::size_t i = 0; i < plan.series.size(); ++i) {
            const PlannedSeries& series = plan.series[i];
            EXPECT_EQ(series.label, test.years[i]) << test.title;
            EXPECT_EQ(series.line.x, test.x[i]) << test.title;
            ASSERT_EQ(series.line.y.size(), test.y[i].size()) << test.title;
            for (std::size_t j = 0; j < series.line.y.size(); ++j) {
                EXPECT_NEAR(series.line.y[j], test.y[i][j], 1e-9) << test.title;
            }
            // Colours go by position in the plan and not by year number: 2024 takes the first
            // colour when it stands alone and the second when 2023 is drawn as well.
            EXPECT_EQ(series.colour, year_colour(i));
            EXPECT_TRUE(series.markers);
        }
    }
}

TEST(PeriodComparison, AxisTicks)
{
    // One row for each selection is enough to have the plan drawn. The ticks expected below cover
    // the whole day or week although only a single hour has a value.
    const std::vector<CalendarRow> rows = {hour_row(2024, 8, 14, 6), hour_row(2024, 12, 30, 8)};
    DatabaseChartConfiguration day = configuration("Tagesvergleich");
    day.day = "08-14";
    const LineChartPlan hours = period_comparison_plan(rows, day, MonthDay {1, 1});
    EXPECT_EQ(hours.x_ticks.labels,
        (std::vector<std::string> {"00:00", "02:00", "04:00", "06:00", "08:00", "10:00", "12:00", "14:00", "16:00",
            "18:00", "20:00", "22:00"}));
    EXPECT_EQ(hours.x_ticks.positions.back(), 22.0);
    DatabaseChartConfiguration week = configuration("Wochenvergleich");
    week.week = 53;
    const LineChartPlan weekdays = period_comparison_plan(rows, week, MonthDay {1, 1});
    EXPECT_EQ(weekdays.x_ticks.labels, (std::vector<std::string> {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"}));
    // The positions match the weekday keys, which start with Monday at 0.
    EXPECT_EQ(weekdays.x_ticks.positions, (std::vector<double> {0, 1, 2, 3, 4, 5, 6}));
}

TEST(PeriodComparison, AYearWithAGroupWithoutMinimumHasNoBandWhileOthersKeepTheirs)
{
    // A band needs a minimum and a maximum in every group of that year. 2022 has both; in 2023 the
    // second day has no minimum, which costs the whole year its band although the first day is
    // complete.
    std::vector<CalendarRow> rows = {
        hour_row(2022, 8, 1, 0, {20.0, 60, 18.0, 22.0}), hour_row(2023, 8, 1, 0, {20.0, 60, 18.0, 22.0}),
        hour_row(2023, 8, 2, 0, {21.0, 60, {}, 23.0}), // both of this day's hours lack a minimum
        hour_row(2023, 8, 2, 1, {21.0, 60, {}, 23.0}), hour_row(2024, 8, 1, 0, {20.0, 60, 17.0, 24.0}),
        hour_row(2024, 8, 1, 1, {20.0, 60, {}, 25.0}), // the day keeps the other hour's minimum
    };
    DatabaseChartConfiguration settings = configuration("Monatsvergleich");
    const LineChartPlan plan = period_comparison_plan(rows, settings, MonthDay {1, 1});
    ASSERT_EQ(plan.series.size(), 3u);
    // The band lines are optional, so they are checked before the arrows below dereference them.
    ASSERT_TRUE(plan.series[0].band_low && plan.series[0].band_high);
    EXPECT_EQ(plan.series[0].band_low->y, (std::vector<double> {18.0}));
    EXPECT_EQ(plan.series[0].band_opacity, 0.10);
    EXPECT_FALSE(plan.series[1].band_low || plan.series[1].band_high);
    ASSERT_TRUE(plan.series[2].band_low && plan.series[2].band_high);
    EXPECT_EQ(plan.series[2].band_low->y, (std::vector<double> {17.0}));
    // 25 comes from the hour without a minimum while 17 comes from the other one: a row lacking
    // one extreme still contributes the other.
    EXPECT_EQ(plan.series[2].band_high->y, (std::vector<double> {25.0}));

    settings.show_band = false;
    // Looping over the series member keeps the temporary plan alive until the loop ends. Fetched
    // through a function that returns a reference, it could be destroyed before the first pass.
    for (const PlannedSeries& series : period_comparison_plan(rows, settings, MonthDay {1, 1}).series) {
        EXPECT_FALSE(series.band_low || series.band_high) << series.label;
    }
}

TEST(PeriodComparison, YearColoursRepeatAfterEightAndTheLegendHasAtMostFourColumns)
{
    std::vector<CalendarRow> rows;
    // Ten years pass both limits at once: more than the eight colours and more than the four
    // legend columns.
    for (int year = 2015; year <= 2024; ++year) {
        rows.push_back(hour_row(year, 8, 1, 0));
    }
    const LineChartPlan plan = period_comparison_plan(rows, configuration("Monatsvergleich"), MonthDay {1, 1});
    ASSERT_EQ(plan.series.size(), 10u);
    EXPECT_EQ(plan.series[0].colour, 0xe66a1fu);
    EXPECT_EQ(plan.series[7].colour, 0x4d6fd1u);
    // Index 8 wraps round to the first colour, so 2015 and 2023 look alike and only their labels
    // differ.
    EXPECT_EQ(plan.series[8].colour, 0xe66a1fu);
    EXPECT_EQ(plan.series[9].label, "2024");
    EXPECT_EQ(plan.legend_columns, 4);
}

TEST(PeriodComparison, WithoutRowsOfThePeriodNamesIt)
{
    const std::vector<CalendarRow> rows = {hour_row(2024, 3, 5, 0)};
    struct Case {
        std::string mode;
        std::string month;
        int week;
        std::string message;
    };
    // 5 March 2024 is a Tuesday with 64 days before it in the year, so its week is (64 + 7 - 1) ÷
    // 7 = 10. The message writes the week with two digits, as in 05.
    const std::vector<Case> cases = {
        {"Monatsvergleich", "März", 1, ""},
        {"Monatsvergleich", "August", 1, "Für August sind keine Messwerte vorhanden."},
        {"Wochenvergleich", "", 5, "Für Montagswoche 05 sind keine Messwerte vorhanden."},
        {"Wochenvergleich", "", 10, ""},
    };
    for (const Case& test : cases) {
        DatabaseChartConfiguration settings = configuration(test.mode);
        settings.month = test.month;
        settings.week = test.week;
        EXPECT_EQ(period_comparison_plan(rows, settings, MonthDay {1, 1}).message, test.message)
            << test.mode << " " << test.month << " " << test.week;
    }
}

TEST(TypicalProfile, KeysPerMode)
{
    const std::vector<CalendarRow> rows = {
        hour_row(2024, 2, 29, 0, {10.0}), // Thursday
        hour_row(2024, 3, 1, 23, {12.0}), // Friday, leap year
        hour_row(2023, 3, 1, 23, {14.0}), // Wednesday, ordinary year
        hour_row(2023, 3, 6, 0, {8.0}), // Monday
        hour_row(2023, 3, 5, 23, {6.0}), // Sunday
    };
    struct Case {
        std::string mode;
        std::string title;
        std::string x_label;
        std::vector<double> x;
        std::vector<double> y;
    };
    // The day profile groups by hour: (10 + 8) ÷ 2 = 9 at 0 and (12 + 14 + 6) ÷ 3 at 23. The week
    // profile uses weekday × 24 + hour with Monday 0, so Thursday 0:00 is 72 and Sunday 23:00 is
    // 167. An empty mode gives the day profile. The year profile counts days from 1, unlike the
    // heat map's columns, and joins both 1 March rows into 13.
    const std::vector<Case> cases = {
        {"Typischer Tag", "Typischer Tag: Temperatur · alle Jahre und alle Messminuten gewichtet",
            "Stunde des Tages (lokale Zeit)", {0, 23}, {9, 32.0 / 3.0}},
        {"", "Typischer Tag: Temperatur · alle Jahre und alle Messminuten gewichtet", "Stunde des Tages (lokale Zeit)",
            {0, 23}, {9, 32.0 / 3.0}},
        {"Typische Woche", "Typische Woche: Temperatur · alle Jahre und alle Messminuten gewichtet",
            "Woche (lokale Zeit)", {0, 72, 71, 119, 167}, {8, 10, 14, 12, 6}},
        // 1 March is day 61 in every year, 29 February always day 60.
        {"Typisches Jahr", "Typisches Jahr: Temperatur · alle Jahre und alle Messminuten gewichtet",
            "Kalenderjahr (lokale Zeit)", {60, 61, 65, 66}, {10, 13, 6, 8}},
    };
    for (const Case& test : cases) {
        const LineChartPlan plan = typical_profile_plan(rows, configuration(test.mode));
        ASSERT_TRUE(plan.message.empty()) << test.mode;
        EXPECT_EQ(plan.title, test.title);
        EXPECT_EQ(plan.x_label, test.x_label);
        ASSERT_EQ(plan.series.size(), 1u);
        const PlannedSeries& mean = plan.series[0];
        EXPECT_EQ(mean.label, "Gewichtetes Mittel");
        EXPECT_EQ(mean.colour, 0x168ac4u);
        EXPECT_EQ(mean.width, 1.8);
        std::vector<double> expected_x = test.x;
        std::vector<double> expected_y = test.y;
        // The profile runs in ascending key order.
        std::vector<std::size_t> order(expected_x.size());
        // Sorting indices instead of the values keeps each x with its own y, so a case may list
        // its points in any order. The week case lists 72 before 71.
        std::iota(order.begin(), order.end(), 0);
        std::sort(
            order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return expected_x[a] < expected_x[b]; });
        ASSERT_EQ(mean.line.x.size(), order.size()) << test.mode;
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(mean.line.x[i], expected_x[order[i]]) << test.mode;
            EXPECT_NEAR(mean.line.y[i], expected_y[order[i]], 1e-9) << test.mode;
        }
        // The band is there because every row carries the default extremes; they have nothing to
        // do with the means above.
        ASSERT_TRUE(mean.band_low && mean.band_high);
        EXPECT_EQ(mean.band_label, "Minimum–Maximum");
        EXPECT_EQ(mean.band_opacity, 0.16);
        EXPECT_TRUE(plan.legend_title.empty());
    }
}

TEST(TypicalProfile, TicksAndLeftOutDates)
{
    std::vector<CalendarRow> rows = {hour_row(2024, 1, 15, 0), hour_row(2024, 1, 16, 0)};
    // Only month and day change; the row keeps its day_of_year of 16. The year profile must
    // therefore work from month and day, since otherwise day 16 would appear beside 15.
    rows[1].calendar_month = 2;
    rows[1].calendar_day = 30; // no date; a typical day still counts it
    const LineChartPlan year = typical_profile_plan(rows, configuration("Typisches Jahr"));
    EXPECT_EQ(year.series[0].line.x, (std::vector<double> {15}));
    // Month labels sit on the 15th by leap-year numbering, so March is at 31 + 29 + 15 = 75.
    EXPECT_EQ(year.x_ticks.positions, (std::vector<double> {15, 46, 75, 106, 136, 167, 197, 228, 259, 289, 320, 350}));
    EXPECT_EQ(year.x_ticks.labels[11], "Dez");
    EXPECT_EQ(typical_profile_plan(rows, configuration("Typischer Tag")).series[0].line.x, (std::vector<double> {0}));
    const LineChartPlan week = typical_profile_plan(rows, configuration("Typische Woche"));
    // Weekday labels sit at noon, in the middle of each day's 24 hours: Sunday is at 6 × 24 + 12 =
    // 156.
    EXPECT_EQ(week.x_ticks.positions, (std::vector<double> {12, 36, 60, 84, 108, 132, 156}));
    EXPECT_EQ(week.x_ticks.labels[6], "So");
}

TEST(TypicalProfile, BandOnlyWhenEveryGroupHasBothExtremes)
{
    // The second hour has a minimum but no maximum, which takes the band away from the whole
    // profile.
    std::vector<CalendarRow> rows = {hour_row(2024, 1, 15, 0), hour_row(2024, 1, 15, 1, {20.0, 60, 19.0, {}})};
    EXPECT_FALSE(typical_profile_plan(rows, configuration("Typischer Tag")).series[0].band_low);
    // With the incomplete hour gone the rest qualifies for a band. Only then does the comparison
    // with show_band switched off prove that the setting is what removes it.
    rows.pop_back();
    DatabaseChartConfiguration without_band = configuration("Typischer Tag");
    without_band.show_band = false;
    EXPECT_TRUE(typical_profile_plan(rows, configuration("Typischer Tag")).series[0].band_low);
    EXPECT_FALSE(typical_profile_plan(rows, without_band).series[0].band_low);
}

TEST(TypicalProfile, WithoutValuesNamesTheModeInLowerCase)
{
    for (const auto& [mode, message] : std::vector<std::pair<std::string, std::string>> {
             {"Typischer Tag", "Für typischer tag sind keine Messwerte vorhanden."},
             {"Typische Woche", "Für typische woche sind keine Messwerte vorhanden."},
             {"Typisches Jahr", "Für typisches jahr sind keine Messwerte vorhanden."}}) {
        // No rows are needed: the message is built from the mode alone, with every word in lower
        // case.
        EXPECT_EQ(typical_profile_plan({}, configuration(mode)).message, message);
    }
}

TEST(YearComparison, TwoYearsOnOneAxisAndAGapBreaksALine)
{
    std::vector<ChartRow> rows;
    // Hourly blocks from March to May 2024 without a pause. The hour the clocks skip at the end
    // of March is no pause.
    for (std::int64_t minute = local_minute(2024, 3, 1, 0); minute < local_minute(2024, 5, 1, 0); minute += 60) {
        rows.push_back(block_row(minute, 20.0));
    }
    // The same in 2025, but with two weeks missing in April.
    for (std::int64_t minute = local_minute(2025, 3, 1, 0); minute < local_minute(2025, 5, 1, 0); minute += 60) {
        // The bounds are half open: the last block before the pause starts on 31 March at 23:00
        // and the next one on 15 April at 0:00, which is where the break is expected.
        if (minute < local_minute(2025, 4, 1, 0) || minute >= local_minute(2025, 4, 15, 0)) {
            rows.push_back(block_row(minute, 22.0));
        }
    }
    const LineChartPlan plan = year_comparison_plan(rows, configuration("Jahresvergleich"));
    ASSERT_TRUE(plan.message.empty());
    ASSERT_EQ(plan.series.size(), 2u);
    EXPECT_EQ(plan.series[0].label, "2024");
    EXPECT_EQ(plan.series[1].label, "2025");
    // Both start at 1 March 00:00 of the common year, 2000.
    EXPECT_EQ(plan.series[0].line.x.front(), year_comparison_x(3, 1, 0, 0));
    EXPECT_EQ(plan.series[1].line.x.front(), year_comparison_x(3, 1, 0, 0));
    // On 31 March the local time on the axis jumps two hours between neighbouring blocks, more
    // than the 96 minutes allowed for hourly ones. Finding no break shows that pauses are measured
    // in elapsed time and not along the axis.
    EXPECT_EQ(nan_count(plan.series[0].line.y), 0);
    EXPECT_EQ(nan_count(plan.series[1].line.y), 1);
    const auto gap = std::find_if(
        plan.series[1].line.y.begin(), plan.series[1].line.y.end(), [](double v) { return std::isnan(v); });
    // The break takes the x of the first block after the pause, so that position occurs twice:
    // once with NaN and once with the value.
    EXPECT_EQ(plan.series[1].line.x[std::size_t(gap - plan.series[1].line.y.begin())], year_comparison_x(4, 15, 0, 0));
    ASSERT_TRUE(plan.series[1].band_low && plan.series[1].band_high);
    // The band needs the same break as the line, or it would be filled across the two missing
    // weeks.
    EXPECT_EQ(nan_count(plan.series[1].band_low->y), 1);
    EXPECT_EQ(plan.series[1].band_opacity, 0.12);
    // The axis counts seconds and always covers the full common year; 86400 adds the whole of 31
    // December.
    EXPECT_EQ(plan.x_range, (AxisRange {year_comparison_x(1, 1, 0, 0), year_comparison_x(12, 31, 0, 0) + 86400}));
    EXPECT_EQ(plan.x_ticks.positions[1], year_comparison_x(2, 15, 0, 0));
    EXPECT_EQ(plan.x_ticks.labels[1], "Feb");
    EXPECT_EQ(plan.title, "Jahresvergleich: Temperatur · Linie Mittelwert, Band Minimum–Maximum");
    EXPECT_EQ(plan.x_label, "Kalenderjahr (lokale Zeit)");
    EXPECT_EQ(plan.legend_title, "Jahr");
    EXPECT_EQ(plan.legend_columns, 2);
}

TEST(YearComparison, GapThresholdIsOnePointSixOfTheLargestBlock)
{
    struct Case {
        std::int64_t bucket_minutes;
        std::int64_t step_minutes;
        int separators;
    };
    // For hourly blocks the limit is 1.6 × 60 = 96 minutes and only a longer step breaks the line.
    // For daily blocks it is 2304 minutes, so one missing day (2880) is a break and the usual step
    // (1440) is not.
    const std::vector<Case> cases = {
        {60, 96, 0}, // exactly 1.6 blocks
        {60, 97, 2}, // a little more
        {1440, 2 * 1440, 2},
        {1440, 1440, 0},
    };
    for (const Case& test : cases) {
        std::vector<ChartRow> rows;
        std::int64_t minute = local_minute(2024, 6, 1, 0);
        // Three blocks make two equal steps, so a case yields either no break or two.
        for (int i = 0; i < 3; ++i, minute += test.step_minutes) {
            rows.push_back(block_row(minute, 20.0 + i, test.bucket_minutes));
        }
        const LineChartPlan plan = year_comparison_plan(rows, configuration("Jahresvergleich"));
        ASSERT_EQ(plan.series.size(), 1u);
        EXPECT_EQ(nan_count(plan.series[0].line.y), test.separators)
            << test.bucket_minutes << " min blocks every " << test.step_minutes << " min";
    }
}

TEST(YearComparison, ClockChangesAreNoGaps)
{
    // Quarter-hour blocks without a pause across the night of each change: in spring the local
    // clock skips an hour, in autumn it shows one hour twice.
    const hygrowart::testing::ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        const char* name;
        int month;
        int day;
    };
    for (const Case& test : std::vector<Case> {{"spring", 3, 31}, {"autumn", 10, 27}}) {
        std::vector<ChartRow> rows;
        const std::int64_t start = local_minute(2024, test.month, test.day, 0);
        // The loop steps through elapsed minutes, not wall-clock time, so both nights give 24
        // blocks. The limit for a break is 1.6 × 15 = 24 minutes, while the local clock jumps from
        // 01:45 to 03:00 in spring.
        for (std::int64_t minute = start; minute < start + 6 * 60; minute += 15) {
            rows.push_back(block_row(minute, 20.0, 15));
        }
        const LineChartPlan plan = year_comparison_plan(rows, configuration("Jahresvergleich"));
        ASSERT_EQ(plan.series.size(), 1u) << test.name;
        const PlotLine& line = plan.series[0].line;
        EXPECT_EQ(nan_count(line.y), 0) << test.name;
        // As many points as rows: nothing is dropped or merged in the repeated hour, and no break
        // is added.
        EXPECT_EQ(line.x.size(), rows.size()) << test.name;
        // is_sorted accepts equal neighbours. Points of the repeated autumn hour may share a
        // position, but the line must never run backwards.
        EXPECT_TRUE(std::is_sorted(line.x.begin(), line.x.end())) << test.name;
        EXPECT_EQ(line.x.front(), year_comparison_x(test.month, test.day, 0, 0)) << test.name;
    }
}

TEST(YearComparison, PlacesLocalTimeAndKeepsShareMetricsWithin0To100)
{
    // 31 December 2024 23:30 in Berlin is 22:30 UTC; it stays on the last day of the axis.
    std::vector<ChartRow> rows
        = {block_row(local_minute(2024, 12, 31, 23) + 30, 98.0, 1), block_row(local_minute(2023, 2, 28, 12), 10.0, 1)};
    DatabaseChartConfiguration settings = configuration("Jahresvergleich");
    const LineChartPlan plan = year_comparison_plan(rows, settings);
    ASSERT_EQ(plan.series.size(), 2u);
    // The rows were given with 2024 first; the series come out in ascending order of years, so
    // 2024 is the second one.
    EXPECT_EQ(plan.series[1].line.x, (std::vector<double> {year_comparison_x(12, 31, 23, 30)}));
    EXPECT_EQ(plan.series[0].line.x, (std::vector<double> {year_comparison_x(2, 28, 12, 0)}));
    // The extremes are 10 - 1 = 9 and 98 + 1 = 99. The strict comparisons require some margin
    // beyond both.
    EXPECT_LT(plan.y_range.low, 9.0);
    EXPECT_GT(plan.y_range.high, 99.0); // temperatures may pass 100

    settings.metric = "Relative Feuchte"; // 60 % and 148 % (an impossible value) here
    const LineChartPlan humidity = year_comparison_plan(rows, settings);
    // The 148 % would push the axis well past 100, so the limit has to be applied after any
    // margin.
    EXPECT_EQ(humidity.y_range.high, 100.0);
    EXPECT_EQ(humidity.y_label, "%");
    EXPECT_EQ(humidity.title, "Jahresvergleich: Relative Feuchte · Linie Mittelwert, Band Minimum–Maximum");
    EXPECT_FALSE(humidity.series[0].band_low); // the rows carry no humidity extremes
}

TEST(YearComparison, WithoutValuesOfTheMetricShowsItsLine)
{
    const std::vector<ChartRow> rows = {block_row(local_minute(2024, 1, 1, 0), 20.0)};
    DatabaseChartConfiguration settings = configuration("Jahresvergleich");
    // The rows are not empty but hold no battery values. That must end in the same message as
    // having no rows at all.
    settings.metric = "Batterie";
    EXPECT_EQ(year_comparison_plan(rows, settings).message,
        "Für diesen Messwert sind im gewählten Zeitraum keine Daten vorhanden.");
    EXPECT_EQ(year_comparison_plan({}, configuration("Jahresvergleich")).message,
        "Für diesen Messwert sind im gewählten Zeitraum keine Daten vorhanden.");
}

TEST(ParseMonthDay, ReadsOnlyTwoDigitMonthAndDay)
{
    // Only the form and the ranges 1 to 12 and 1 to 31 count, not whether the month has that day,
    // so 02-30 is accepted.
    EXPECT_EQ(parse_month_day("08-14"), (MonthDay {8, 14}));
    EXPECT_EQ(parse_month_day("02-30"), (MonthDay {2, 30}));
    EXPECT_EQ(parse_month_day("12-31"), (MonthDay {12, 31}));
    // 08-1a and +8-14 have the right length and the dash in the right place, so they fail only if
    // each of the other four characters must be a digit. A number parser that accepts a sign or
    // stops at the first letter would let them through.
    for (const char* wrong : {"8-14", "13-01", "00-01", "01-00", "01-32", "0814", "08-1a", "+8-14", "08-14 "}) {
        EXPECT_FALSE(parse_month_day(wrong)) << wrong;
    }
}
