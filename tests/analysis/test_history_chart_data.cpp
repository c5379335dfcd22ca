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

namespace {

// NaN separators compare equal to each other here, unlike with ==.
bool same_line(const ChartLine& a, const ChartLine& b)
{
    if (a.x != b.x || a.y.size() != b.y.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.y.size(); ++i) {
        if (!(a.y[i] == b.y[i] || (std::isnan(a.y[i]) && std::isnan(b.y[i])))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Journal rows are read straight into the chart's columns; they must give what the same rows
// give through history_input: rows out of time order, rows without a readable timestamp, rows
// lacking a value, a run change, a silence and indices beyond the rows.
TEST(HistoryChartData, JournalRowsGiveTheSameChartAsInputRows)
{
    using json = nlohmann::ordered_json;
    const auto stamp = [](std::int64_t seconds) { return timestamp_text_with_offset(at_seconds(seconds), 7200); };
    const std::vector<json> objects = {
        {{"timestamp", stamp(120)}, {"temperature_c", 21.5}, {"relative_humidity_percent", 44.5},
            {"battery_percent", 80}, {"rssi_dbm", -70}, {"session_id", "run-1"}},
        {{"timestamp", stamp(0)}, {"temperature_c", 21.0}, {"relative_humidity_percent", 45.5}, {"battery_percent", 81},
            {"rssi_dbm", -71}, {"session_id", "run-1"}},
        {{"timestamp", "kein Datum"}, {"temperature_c", 40.0}, {"session_id", "run-1"}},
        {{"timestamp", stamp(60)}, {"temperature_c", 21.2}, {"session_id", "run-1"}}, // no humidity, no battery
        {{"timestamp", stamp(600)}, {"temperature_c", 22.0}, {"relative_humidity_percent", 47.0},
            {"battery_percent", 80}, {"session_id", "run-1"}}, // after a silence
        {{"timestamp", stamp(660)}, {"temperature_c", 22.4}, {"relative_humidity_percent", 48.0}, {"rssi_dbm", -64},
            {"session_id", "run-2"}},
        {{"timestamp", stamp(60)}, {"temperature_c", 21.3}, {"relative_humidity_percent", 46.0},
            {"session_id", "run-1"}}, // the same time again, after the others
    };
    std::vector<JournalRow> rows;
    for (const json& object : objects) {
        rows.push_back(JournalRow::from_json(object));
    }
    const std::vector<std::uint32_t> indices = {6, 0, 1, 2, 3, 4, 5, 99};
    std::vector<HistoryInputRow> inputs;
    for (const std::uint32_t index : indices) {
        if (index < rows.size()) {
            inputs.push_back(history_input(rows[index]));
        }
    }
    const HistoryChartData expected = history_chart_data(inputs, 60);
    const HistoryChartData actual = history_chart_data(rows, indices, 60);
    ASSERT_FALSE(actual.empty);
    EXPECT_EQ(actual.zone_label, expected.zone_label);
    EXPECT_EQ(actual.zone_label, "MESZ");
    for (std::size_t index = 0; index < actual.panels.size(); ++index) {
        SCOPED_TRACE(actual.panels[index].style.label);
        EXPECT_TRUE(same_line(actual.panels[index].line, expected.panels[index].line));
        EXPECT_EQ(actual.panels[index].y, expected.panels[index].y);
        EXPECT_FALSE(actual.panels[index].band_low.has_value());
    }
    // Sorted by time, equal times in the given order; the silence and the new run break the line.
    const HistoryPanel& temperature = panel(actual, HistoryPanelKind::temperature);
    const std::vector<double> temperatures = {21.0, 21.3, 21.2, 21.5, NAN, 22.0, NAN, 22.4};
    ChartLine wanted;
    for (const std::int64_t seconds : {0, 60, 60, 120, 600, 600, 660, 660}) {
        wanted.x.push_back(at_seconds(seconds));
    }
    wanted.y = temperatures;
    EXPECT_TRUE(same_line(temperature.line, wanted));
    // The humidity panel lacks the row without humidity and rounds halves to even.
    EXPECT_EQ(panel(actual, HistoryPanelKind::humidity).line.y.size(), 7u);
    EXPECT_EQ(panel(actual, HistoryPanelKind::humidity).line.y.front(), 46.0);
    EXPECT_EQ(panel(actual, HistoryPanelKind::battery).line.y.size(), 4u); // three values and the silence

    EXPECT_TRUE(history_chart_data(rows, std::vector<std::uint32_t> {2, 42}, 60).empty);
}

// Bands of only some rows: the band lines hold exactly the rows that carry both bounds, even when
// the first rows carry none and the rows arrive out of time order.
TEST(HistoryChartData, BandsOfSomeRowsOutOfOrder)
{
    std::vector<HistoryInputRow> rows;
    for (const int hour : {3, 0, 2, 1}) {
        HistoryInputRow bucket = row(hour * 3600, "db", 20 + hour, 50);
        bucket.bucket_minutes = 60;
        if (hour >= 2) {
            bucket.humidity_min_percent = 40.5 + hour;
            bucket.humidity_max_percent = 60.5 + hour;
        }
        if (hour == 1) {
            bucket.humidity_min_percent = 41; // a minimum alone makes no band
        }
        rows.push_back(bucket);
    }
    const HistoryChartData data = history_chart_data(rows, 60);
    const HistoryPanel& humidity = panel(data, HistoryPanelKind::humidity);
    ASSERT_TRUE(humidity.band_low && humidity.band_high);
    EXPECT_EQ(humidity.band_low->x, (std::vector<Timestamp> {at_seconds(7200), at_seconds(10800)}));
    EXPECT_EQ(humidity.band_low->y, (std::vector<double> {42, 44})); // converted like the line
    EXPECT_EQ(humidity.band_high->y, (std::vector<double> {62, 64}));
    EXPECT_EQ(panel(data, HistoryPanelKind::temperature).line.y, (std::vector<double> {20, 21, 22, 23}));
    EXPECT_FALSE(panel(data, HistoryPanelKind::temperature).band_low.has_value());
}
