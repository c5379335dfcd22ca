/*
 * Checks the arithmetic behind comparing sensors on hand-built readings small enough to work out
 * on paper. The tests follow the data: time is cut into blocks, readings are reduced to one value
 * per block, and the block series are then subtracted from a reference or correlated pairwise.
 * Further tests cover how a quantity is taken from a journal row and how rows are grouped into
 * identities and then into series. The tests share only the two row and block builders, no state.
 */
#include "analysis/sensor_comparison.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

// Keeps the given order and does not sort, so block numbers must be listed ascending where the
// result is compared with calculated blocks.
std::vector<BlockValue> blocks(std::initializer_list<std::pair<std::int64_t, double>> values)
{
    std::vector<BlockValue> result;
    for (const auto& [block, value] : values) {
        result.push_back({block, value});
    }
    return result;
}

// Battery and RSSI are fixed at 80 and -70, which the quantity test relies on. The source matters
// only where live readings are told apart from "device_history".
JournalRow reading(const std::string& timestamp, const std::string& address, double temperature, double humidity,
    const std::string& source = "advertisement")
{
    return JournalRow::from_json({{"timestamp", timestamp}, {"address", address}, {"temperature_c", temperature},
        {"relative_humidity_percent", humidity}, {"battery_percent", 80}, {"rssi_dbm", -70}, {"source", source}});
}

} // namespace

TEST(BlockLength, GrowsWithTheSpan)
{
    EXPECT_EQ(all_metrics_block_seconds(60, 30 * 86400.0), 1440); // ceiling of 2,592,000 ÷ 1800
    EXPECT_EQ(all_metrics_block_seconds(60, 86400.0), 60); // one day keeps the scan interval
    // Without any span the scan interval is the lower bound, so a block never gets length 0.
    EXPECT_EQ(all_metrics_block_seconds(60, 0.0), 60);
    // One second over 365 days is 31,536,001 ÷ 1800 = 17520.0006, which must round up to 17521.
    EXPECT_EQ(all_metrics_block_seconds(60, 365 * 86400.0 + 1), 17521);
    // Blocks for correlation are at least 60 seconds long; a longer interval is kept.
    EXPECT_EQ(correlation_block_seconds(30), 60);
    EXPECT_EQ(correlation_block_seconds(120), 120);
    EXPECT_EQ(block_number(1799, 60), 29);
    // As a result, the times -59 to 59 all share block 0.
    EXPECT_EQ(block_number(-30, 60), 0); // truncated toward zero
}

TEST(AggregateBlocks, MeanMinimumMaximumPerBlockInTimeOrder)
{
    // Out of order on purpose: a late reading from another computer lands in an earlier block.
    const std::vector<TimedValue> values = {{120, 4.0}, {130, 6.0}, {10, 1.0}, {59, 3.0}, {125, 2.0}};
    // Block 0 holds 1 and 3, mean 2; block 2 holds 4, 6 and 2, mean 4. Block 1 has no reading and
    // gets no entry, rather than a zero.
    EXPECT_EQ(aggregate_blocks(values, 60, BlockStatistic::mean), blocks({{0, 2.0}, {2, 4.0}}));
    EXPECT_EQ(aggregate_blocks(values, 60, BlockStatistic::minimum), blocks({{0, 1.0}, {2, 2.0}}));
    EXPECT_EQ(aggregate_blocks(values, 60, BlockStatistic::maximum), blocks({{0, 3.0}, {2, 6.0}}));
    EXPECT_TRUE(aggregate_blocks({}, 60, BlockStatistic::mean).empty());
}

TEST(DifferenceToReference, KeepsOnlyTheReferencesBlocks)
{
    const auto reference = blocks({{1, 20.0}, {2, 21.0}, {4, 22.0}});
    const auto other = blocks({{0, 5.0}, {1, 23.5}, {3, 9.0}, {4, 21.0}});
    // Only blocks present on both sides remain: 23.5 - 20 = 3.5 in block 1 and 21 - 22 = -1 in
    // block 4. Block 2 drops out because the other series lacks it.
    EXPECT_EQ(difference_to_reference(other, reference), blocks({{1, 3.5}, {4, -1.0}}));
    // The reference against itself is the zero line wherever it has data.
    EXPECT_EQ(difference_to_reference(reference, reference), blocks({{1, 0.0}, {2, 0.0}, {4, 0.0}}));
    EXPECT_TRUE(difference_to_reference(other, {}).empty());
}

TEST(Pearson, CoefficientAndNoSpread)
{
    const std::vector<double> xs = {1, 2, 3, 4};
    EXPECT_NEAR(*pearson(xs, std::vector<double> {2, 4, 6, 8}), 1.0, 1e-12);
    EXPECT_NEAR(*pearson(xs, std::vector<double> {8, 6, 4, 2}), -1.0, 1e-12);
    // The products of the deviations sum to 4 and each side's squares to 5, so r = 4 ÷ 5.
    EXPECT_NEAR(*pearson(xs, std::vector<double> {1, 3, 2, 4}), 0.8, 1e-12);
    // A constant series has no variance to divide by; the result is an empty optional, not NaN.
    EXPECT_FALSE(pearson(xs, std::vector<double> {5, 5, 5, 5}).has_value());
    EXPECT_FALSE(pearson(std::vector<double> {1}, std::vector<double> {2}).has_value());
}

TEST(CorrelationMatrix, CountsEmptyCellsAndLeftOutSeries)
{
    const std::vector<std::vector<BlockValue>> series = {
        blocks({{0, 1}, {1, 2}, {2, 3}, {3, 4}}), // a
        blocks({{0, 10}, {1, 20}, {2, 30}, {3, 40}, {4, 50}}), // b: perfectly with a over 4 blocks
        {}, // no values: left out
        blocks({{0, 7}, {1, 7}, {2, 7}}), // constant
        blocks({{5, 1}, {6, 2}}), // only 2 blocks
    };
    const CorrelationMatrix matrix = correlation_matrix(series);
    // Matrix positions are not series positions: the empty series 2 is skipped, so row 2 below is
    // series 3 and row 3 is series 4.
    ASSERT_EQ(matrix.members, (std::vector<std::size_t> {0, 1, 3, 4}));
    EXPECT_NEAR(*matrix.cell(0, 1).r, 1.0, 1e-12);
    // Block 4 of b has no partner in a and does not count for the pair, though it does on b's own
    // diagonal.
    EXPECT_EQ(matrix.cell(0, 1).count, 4u);
    EXPECT_EQ(matrix.cell(1, 0).count, 4u);
    EXPECT_EQ(*matrix.cell(1, 1).r, 1.0);
    EXPECT_EQ(matrix.cell(1, 1).count, 5u);
    // The constant series: empty against the others, 1 on its own diagonal with 3 blocks.
    EXPECT_FALSE(matrix.cell(2, 0).r.has_value());
    EXPECT_EQ(matrix.cell(2, 0).count, 3u);
    // The diagonal is a case of its own, since pearson() gives no value for a constant series.
    EXPECT_EQ(*matrix.cell(2, 2).r, 1.0);
    // Two blocks are too few everywhere, including the diagonal.
    for (std::size_t column = 0; column < matrix.size(); ++column) {
        EXPECT_FALSE(matrix.cell(3, column).r.has_value());
    }
    EXPECT_EQ(matrix.cell(3, 3).count, 2u);
    // Blocks 5 and 6 do not occur in a; the count is still reported as 0 beside the empty
    // coefficient.
    EXPECT_EQ(matrix.cell(3, 0).count, 0u);
    EXPECT_EQ(correlation_matrix({}).size(), 0u);
}

TEST(QuantityValue, DerivedValuesAndConversion)
{
    const JournalRow row = reading("2026-08-18T14:03:12+02:00", "A4:C1:38:00:00:01", 20.0, 44.5);
    EXPECT_EQ(*quantity_value(row, Quantity::temperature), 20.0);
    EXPECT_EQ(*quantity_value(row, Quantity::battery), 80.0);
    EXPECT_EQ(*quantity_value(row, Quantity::rssi), -70.0);
    // Derived from temperature and humidity together: about 23.33 hPa saturation at 20 °C times
    // 0.445.
    EXPECT_NEAR(*quantity_value(row, Quantity::vapor_pressure), 10.38, 0.01);
    const auto& humidity = all_metrics_quantities()[1];
    // Guards the table position used above, so a reordered table stops the test here.
    ASSERT_EQ(humidity.quantity, Quantity::humidity);
    EXPECT_EQ(*converted_value(row, humidity), 44.0); // halves to even
    EXPECT_EQ(*converted_value(row, correlation_quantities()[1]), 44.5); // no conversion there
    const JournalRow bare = JournalRow::from_json({{"timestamp", "2026-08-18T14:03:12+02:00"}, {"address", "X"}});
    EXPECT_FALSE(quantity_value(bare, Quantity::dew_point).has_value());
    EXPECT_FALSE(quantity_value(bare, Quantity::battery).has_value());
}

TEST(IdentityRows, RegistryOrderLabelsAndSharedKeys)
{
    QTemporaryDir folder;
    const Timestamp now = parse_timestamp("2026-08-20T12:00:00+02:00")->instant;
    // The fixed clock lies after all the readings and keeps the result independent of the day the
    // test runs.
    DeviceRegistry registry(std::filesystem::path(folder.path().toStdString()) / "devices.json", [now] { return now; });
    const std::string a = "A4:C1:38:00:00:0A";
    const std::string b = "A4:C1:38:00:00:0B";
    const std::string first_a = registry.ensure_active(a, "GVH_A", "2026-08-18T09:00:00+02:00").id();
    registry.ensure_active(b, "GVH_B", "2026-08-18T10:00:00+02:00");
    // The rename takes effect at midnight and splits sensor A into two periods: rows 0 and 2 stay
    // with the earlier one, row 3 goes to "Keller".
    registry.rename(first_a, "Keller", false, "2026-08-19T00:00:00+02:00");
    const std::vector<JournalRow> rows = {
        reading("2026-08-18T09:30:00+02:00", a, 20, 50),
        reading("2026-08-18T10:30:00+02:00", "a4:c1:38:00:00:0b", 21, 50), // lower-case address
        reading("2026-08-18T11:30:00+02:00", a, 20, 50, "device_history"),
        reading("2026-08-19T09:30:00+02:00", a, 22, 50),
    };
    const RowsInMemory source(registry, rows);
    const auto all = identity_rows(registry, source);
    const auto temperatures = [&source](const IdentityRows& identity) {
        std::vector<double> values;
        // Dereferencing is fine because reading() sets a temperature in each row.
        identity.for_each(source, [&values](const JournalRow& row) { values.push_back(*row.temperature_c()); });
        return values;
    };
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(temperatures(all[0]), (std::vector<double> {20, 20}));
    EXPECT_EQ(all[0].row_count, 2);
    EXPECT_EQ(temperatures(all[1]), (std::vector<double> {21}));
    EXPECT_EQ(all[2].label, "Keller");
    EXPECT_EQ(temperatures(all[2]), (std::vector<double> {22}));
    EXPECT_TRUE(all[0].label.ends_with(" (alt)") == all[0].archived);
    const auto live = identity_rows(registry, source, true);
    // Restricted to live rows, the first period loses its "device_history" row and drops from 2 to
    // 1.
    EXPECT_EQ(live[0].row_count, 1);
    EXPECT_EQ(live[0].rows(source), (std::vector<JournalRow> {rows[0]}));
    // Skipping one of the period's two rows leaves the second, so history rows are included here.
    EXPECT_EQ(source.page(*all[0].identity, false, 1, 5), (std::vector<JournalRow> {rows[2]}));
    // Both periods of sensor A share its address as key; the later one stands for it.
    const auto series = series_by_key(all);
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].series_key, a);
    EXPECT_EQ(series[0].label, "Keller");
    EXPECT_EQ(series[1].series_key, b);
    // Taking the identities over gives the same series.
    std::vector<IdentityRows> taken = all;
    const auto moved = series_by_key(std::move(taken));
    ASSERT_EQ(moved.size(), series.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
        // Comparing by index also checks that the order of the series is the same.
        EXPECT_EQ(moved[i].series_key, series[i].series_key);
        EXPECT_EQ(moved[i].label, series[i].label);
        EXPECT_EQ(moved[i].row_count, series[i].row_count);
    }
}
