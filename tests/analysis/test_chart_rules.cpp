#include "analysis/chart_rules.h"

#include "platform/local_time.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>

#include <set>

#include <cmath>
#include <vector>

using namespace hygrowart;
using hygrowart::testing::ScopedTimeZone;

namespace {

// Seconds since 1970 of a Berlin local time.
double berlin(int year, int month, int day, int hour = 0, int minute = 0)
{
    LocalTimeFields fields;
    fields.year = year;
    fields.month = month;
    fields.day = day;
    fields.hour = hour;
    fields.minute = minute;
    return double(seconds_since_epoch_from_local(fields));
}

std::vector<std::string> labels(const std::vector<DateTick>& ticks)
{
    std::vector<std::string> texts;
    for (const DateTick& tick : ticks) {
        texts.push_back(tick.label);
    }
    return texts;
}

} // namespace

TEST(TickStep, SmallestNiceStepWithinTheTickLimit)
{
    struct Case {
        double low, high;
        int max_ticks;
        bool whole;
        double step;
    };
    const std::vector<Case> cases = {
        {19, 22, 6, true, 1}, // 4 ticks at step 1
        {40, 60, 6, true, 5}, // step 2 would give 11
        {0, 100, 6, true, 20}, // 0, 20, … 100
        {0, 100, 9, true, 20}, // step 10 would give 11
        {7.9, 8.6, 6, false, 0.2}, // 8.0 … 8.6
        {7.9, 8.6, 6, true, 1}, // whole numbers never go below 1
        {-85, -40, 6, true, 10}, {0.001, 0.004, 5, false, 0.001}, {5, 5, 6, true, 1}, // zero width
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(tick_step(c.low, c.high, c.max_ticks, c.whole), c.step)
            << c.low << " … " << c.high << " max " << c.max_ticks;
        const auto values = tick_values(c.low, c.high, c.max_ticks, c.whole);
        EXPECT_LE(int(values.size()), c.max_ticks);
        for (const double value : values) {
            EXPECT_GE(value, c.low - 1e-9);
            EXPECT_LE(value, c.high + 1e-9);
            if (c.whole) {
                EXPECT_EQ(value, std::round(value));
            }
        }
    }
    EXPECT_EQ(tick_values(19, 22, 6, true), (std::vector<double> {19, 20, 21, 22}));
}

TEST(AxisRanges, PaddingAndWholeDegreeTemperatureAxis)
{
    EXPECT_EQ(padded_range(10, 20, 0.25), (AxisRange {8.8, 21.2}));
    EXPECT_EQ(padded_range(5, 5, 1.0), (AxisRange {4, 6}));
    EXPECT_EQ(temperature_axis_range(20.3, 20.3), (AxisRange {19, 22})); // every temperature 20.3 °C
    EXPECT_EQ(temperature_axis_range(18.2, 23.9), (AxisRange {17, 25}));
}

TEST(DateTicks, ConciseGermanLabelsOnLocalBoundaries)
{
    ScopedTimeZone zone("Europe/Berlin");
    // One day: six-hourly ticks, midnights named by their date.
    EXPECT_EQ(labels(date_ticks(berlin(2026, 12, 15), berlin(2026, 12, 16), 6)),
        (std::vector<std::string> {"15.12.", "06:00", "12:00", "18:00", "16.12."}));
    // 30 days: Mondays.
    const auto month = date_ticks(berlin(2026, 11, 16, 10), berlin(2026, 12, 16, 10), 6);
    EXPECT_EQ(labels(month), (std::vector<std::string> {"23.11.", "30.11.", "07.12.", "14.12."}));
    // A year: every other month, the new year named by its number.
    EXPECT_EQ(labels(date_ticks(berlin(2026, 1, 10), berlin(2027, 1, 10), 10)),
        (std::vector<std::string> {"Mär", "Mai", "Jul", "Sep", "Nov", "2027"}));
    // Minutes with seconds only where the step is below a minute.
    EXPECT_EQ(labels(date_ticks(berlin(2026, 12, 15, 14, 0), berlin(2026, 12, 15, 14, 0) + 50, 6)),
        (std::vector<std::string> {"14:00:00", "14:00:10", "14:00:20", "14:00:30", "14:00:40", "14:00:50"}));
}

TEST(DateTicks, CountLimitAndDaylightSavingChange)
{
    ScopedTimeZone zone("Europe/Berlin");
    for (const double span : {90.0, 3600.0, 86400.0 * 3, 86400.0 * 40, 86400.0 * 400, 86400.0 * 3650}) {
        for (const int max_ticks : {3, 6, 10}) {
            const double low = berlin(2026, 3, 27, 7, 13);
            const auto ticks = date_ticks(low, low + span, max_ticks);
            EXPECT_LE(int(ticks.size()), max_ticks) << span;
            EXPECT_GE(int(ticks.size()), 1) << span;
            for (std::size_t i = 1; i < ticks.size(); ++i) {
                EXPECT_LT(ticks[i - 1].seconds, ticks[i].seconds);
            }
        }
    }
    // Across the spring change the clock skips 02:00: hourly ticks stay on whole local hours.
    const auto night = date_ticks(berlin(2026, 3, 29, 0, 30), berlin(2026, 3, 29, 5, 30), 6);
    EXPECT_EQ(labels(night), (std::vector<std::string> {"01:00", "03:00", "04:00", "05:00"}));
}

TEST(SensorColour, DigestPicksFromThePalette)
{
    // Expected values from an independent SHA-256 (first 8 hex digits modulo 10).
    EXPECT_EQ(sensor_colour("A4:C1:38:12:34:56"), 0xc9485bu); // 1f89d12a
    EXPECT_EQ(sensor_colour("A4:C1:38:AB:CD:EF"), 0x168ac4u); // 4965e07b
    EXPECT_EQ(sensor_colour("Küche"), 0x9b6b23u); // UTF-8 text, a9ec872e
    EXPECT_EQ(sensor_colour(""), 0xe66a1fu); // e3b0c442
}

TEST(SensorColour, SensorsKeepTheirOwnColourAndSharersGetVariants)
{
    std::vector<std::string> keys;
    for (int sensor = 1; sensor <= 12; ++sensor) {
        char key[32];
        std::snprintf(key, sizeof key, "A4:C1:38:00:00:%02X", sensor);
        keys.emplace_back(key);
    }
    // Twelve sensors on ten colours share some; the test is only worth it then.
    std::map<std::uint32_t, std::vector<std::string>> by_colour;
    for (const std::string& key : keys) {
        by_colour[sensor_colour(key)].push_back(key);
    }
    ASSERT_LT(by_colour.size(), keys.size());

    for (std::size_t count = 1; count <= keys.size(); ++count) {
        const std::span<const std::string> shown(keys.data(), count);
        const auto styles = sensor_styles(shown);
        ASSERT_EQ(styles.size(), count);
        std::set<std::pair<std::uint32_t, int>> distinct;
        for (const std::string& key : shown) {
            // Alone or among others: the sensor's own colour.
            EXPECT_EQ(styles.at(key).colour, sensor_colour(key)) << key;
            distinct.insert({styles.at(key).colour, styles.at(key).variant});
        }
        // No two sensors drawn together look the same.
        EXPECT_EQ(distinct.size(), count);
        // The same set in another order, with a repeat, gives the same styles.
        std::vector<std::string> shuffled(shown.rbegin(), shown.rend());
        shuffled.push_back(shown.front());
        EXPECT_EQ(sensor_styles(shuffled), styles);
    }
    // Sensors sharing a colour are told apart in key order; one alone in its colour is plain.
    const auto styles = sensor_styles(keys);
    for (const auto& [colour, sharers] : by_colour) {
        for (std::size_t place = 0; place < sharers.size(); ++place) {
            EXPECT_EQ(styles.at(sharers[place]).variant, int(place)) << sharers[place];
        }
    }
}

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour)
{
    EXPECT_EQ(round_half_even(44.5), 44);
    EXPECT_EQ(round_half_even(45.5), 46);
    EXPECT_EQ(round_half_even(45.4), 45);
    EXPECT_EQ(round_half_even(-0.5), 0);
}

TEST(LegendCorner, EmptiestCornerWins)
{
    // A line rising from bottom left to top right leaves the top left and bottom right free.
    const std::vector<double> xs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> rising = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(best_legend_corner(xs, rising, 0, 10, 0, 10), LegendCorner::top_left);
    // High values everywhere: both top corners are full, the bottom right is free first.
    const std::vector<double> high = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(best_legend_corner(xs, high, 0, 10, 0, 10), LegendCorner::bottom_right);
    // NaN separators do not count; nothing at all keeps the top right.
    const std::vector<double> gaps(11, std::nan(""));
    EXPECT_EQ(best_legend_corner(xs, gaps, 0, 10, 0, 10), LegendCorner::top_right);
}
