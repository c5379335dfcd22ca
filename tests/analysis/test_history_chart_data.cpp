#include "analysis/history_chart_data.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace hygrowart;

namespace {

Timestamp at_seconds(std::int64_t seconds)
{
    return Timestamp {std::chrono::seconds(1'786'000'000 + seconds)};
}

HistoryInputRow row(std::int64_t seconds, std::string_view run, double temperature, double humidity)
{
    HistoryInputRow input;
    input.timestamp = at_seconds(seconds);
    input.run_id = run;
    input.temperature_c = temperature;
    input.relative_humidity_percent = humidity;
    return input;
}

std::size_t breaks(const ChartLine& line)
{
    std::size_t count = 0;
    for (const double value : line.y) {
        count += std::isnan(value) ? 1 : 0;
    }
    return count;
}

const HistoryPanel& panel(const HistoryChartData& data, HistoryPanelKind kind)
{
    for (const HistoryPanel& candidate : data.panels) {
        if (candidate.style.kind == kind) {
            return candidate;
        }
    }
    throw std::logic_error("no panel");
}

} // namespace

TEST(HistoryChartData, NoReadableTimestampGivesAnEmptyChart)
{
    HistoryInputRow unreadable;
    unreadable.temperature_c = 20.0;
    const std::vector<HistoryInputRow> rows = {unreadable};
    EXPECT_TRUE(history_chart_data(rows, 60).empty);
    EXPECT_TRUE(history_chart_data({}, 60).empty);
}

TEST(HistoryChartData, GapRuleOfRunsSilencesAndBuckets)
{
    EXPECT_EQ(history_maximum_gap(60, 0), 180.0);
    EXPECT_EQ(history_maximum_gap(120, 0), 360.0);
    EXPECT_EQ(history_maximum_gap(60, 60), 5760.0); // 60-minute buckets join gaps up to 96 minutes

    // Within one run: a 2.5-minute pause joins, a 4-minute silence breaks; a new run breaks
    // even after only 2 minutes.
    const std::vector<HistoryInputRow> rows
        = {row(0, "run1", 20, 50), row(150, "run1", 20, 50), row(390, "run1", 20, 50), row(510, "run2", 20, 50)};
    const HistoryChartData data = history_chart_data(rows, 60);
    ASSERT_FALSE(data.empty);
    EXPECT_EQ(breaks(panel(data, HistoryPanelKind::temperature).line), 2u);
    EXPECT_EQ(panel(data, HistoryPanelKind::temperature).line.y.size(), 6u);
    EXPECT_EQ(breaks(panel(data, HistoryPanelKind::dew_point).line), 2u);
}

TEST(HistoryChartData, AxisRulesOfThePanels)
{
    const std::vector<HistoryInputRow> rows
        = {row(0, "", 20.3, 44.5), row(60, "", 20.3, 45.5), row(120, "", 20.3, 99.0)};
    const HistoryChartData data = history_chart_data(rows, 60);
    const HistoryPanel& temperature = panel(data, HistoryPanelKind::temperature);
    EXPECT_EQ(temperature.y, (AxisRange {19, 22}));
    EXPECT_FALSE(temperature.band_low.has_value());
    const HistoryPanel& humidity = panel(data, HistoryPanelKind::humidity);
    EXPECT_EQ(humidity.line.y, (std::vector<double> {44, 46, 99})); // halves to even
    EXPECT_DOUBLE_EQ(humidity.y.low, 44 - 0.12 * 55);
    EXPECT_EQ(humidity.y.high, 100.0); // cut at 100
    // No battery values: an empty panel from 0 to 100.
    const HistoryPanel& battery = panel(data, HistoryPanelKind::battery);
    EXPECT_TRUE(battery.line.x.empty());
    EXPECT_EQ(battery.y, (AxisRange {0, 100}));
    const HistoryPanel& dew = panel(data, HistoryPanelKind::dew_point);
    EXPECT_GT(dew.y.high - dew.y.low, 0.5); // at least 0.25 on either side
}

TEST(HistoryChartData, BandsFromBucketRanges)
{
    std::vector<HistoryInputRow> rows;
    for (int hour = 0; hour < 3; ++hour) {
        HistoryInputRow bucket = row(hour * 3600, "db", 20 + hour, 50);
        bucket.bucket_minutes = 60;
        bucket.temperature_min_c = 18.0 + hour;
        bucket.temperature_max_c = 25.5 + hour;
        bucket.battery_percent = 90;
        bucket.battery_min_percent = 89;
        bucket.battery_max_percent = 91;
        rows.push_back(bucket);
    }
    rows.push_back(row(4 * 3600 + 2400, "db", 21, 50)); // 100 minutes later: the line breaks
    rows.back().bucket_minutes = 60;
    const HistoryChartData data = history_chart_data(rows, 60);
    const HistoryPanel& temperature = panel(data, HistoryPanelKind::temperature);
    ASSERT_TRUE(temperature.band_low && temperature.band_high);
    EXPECT_EQ(temperature.band_low->y, (std::vector<double> {18, 19, 20}));
    EXPECT_EQ(temperature.band_high->y, (std::vector<double> {25.5, 26.5, 27.5}));
    EXPECT_EQ(breaks(temperature.line), 1u);
    // The axis spans the minima and maxima, not the means: 18 … 27.5 padded by 1.14.
    EXPECT_EQ(temperature.y, (AxisRange {16, 29}));
    EXPECT_TRUE(panel(data, HistoryPanelKind::battery).band_low.has_value());
    EXPECT_FALSE(panel(data, HistoryPanelKind::humidity).band_low.has_value());
}
