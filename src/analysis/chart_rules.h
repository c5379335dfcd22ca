#pragma once

// The rules every chart of the program shares, as pure functions so they are tested without a
// window: value ticks at steps of 1, 2, 5 or 10 times a power of ten, padded axis ranges,
// concise German date ticks in local time, and the stable colour of a sensor.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

struct AxisRange {
    double low = 0.0;
    double high = 1.0;

    bool operator==(const AxisRange&) const = default;
};

// The smallest step of 1, 2, 5 or 10 × 10^k with at most max_ticks multiples of it in
// [low, high]; whole_numbers keeps the step at 1 or more. A range of zero width gets step 1
// (whole numbers) or the step that fits its magnitude.
double tick_step(double low, double high, int max_ticks, bool whole_numbers);
// The multiples of tick_step within [low, high], ascending.
std::vector<double> tick_values(double low, double high, int max_ticks, bool whole_numbers);

// low and high widened on both sides by max(0.12 × (high − low), minimum_pad).
AxisRange padded_range(double low, double high, double minimum_pad);
// The temperature axis of a history chart: padded by at least 1.0, then out to whole degrees.
AxisRange temperature_axis_range(double low, double high);

// One tick of a time axis: the moment (seconds since 1970 UTC) and its concise German label.
struct DateTick {
    std::int64_t seconds = 0;
    std::string label;

    bool operator==(const DateTick&) const = default;
};

// Ticks on local-time boundaries (whole minutes, hours, midnights, Mondays, month and year
// starts) at the finest step that yields at most max_ticks ticks within [low, high]. Labels
// say only what changes at that step: "14:30", "16.12." at midnight, "Mär", "2027" at a new
// year.
std::vector<DateTick> date_ticks(double low_seconds, double high_seconds, int max_ticks);

// The palette of sensor lines; a sensor's colour is picked from it by its key.
inline constexpr std::array<std::uint32_t, 10> SENSOR_PALETTE
    = {0xe66a1f, 0x168ac4, 0x3d8b37, 0x7255a8, 0xc9485b, 0x008b8b, 0x9b6b23, 0x4d6fd1, 0xb044a0, 0x667788};

// The colour (0xRRGGBB) of a sensor key: the first 8 hexadecimal digits of the SHA-256 digest of
// its UTF-8 text, modulo the palette size. A sensor keeps its colour across charts and starts.
std::uint32_t sensor_colour(std::string_view key);
// How a sensor's line is drawn among others: always in its own sensor_colour(); `variant` tells
// apart the sensors of one chart that share it (0 for the first of them in key order, then 1, 2,
// …), for a line style or marker of its own. Repeated keys count once.
struct SensorStyle {
    std::uint32_t colour = 0;
    int variant = 0;

    bool operator==(const SensorStyle&) const = default;
};
std::map<std::string, SensorStyle> sensor_styles(std::span<const std::string> keys);

// Rounds to a whole number with halves going to the even neighbour (44.5 → 44, 45.5 → 46).
double round_half_even(double value);

} // namespace hygrowart

namespace hygrowart {

enum class LegendCorner { top_right, top_left, bottom_right, bottom_left };

// The corner of a plot where the fewest points lie (a legend there hides the least), looking at
// the outer 40 % of the width and 35 % of the height; ties go in the order of the enumeration.
// NaN values are ignored.
LegendCorner best_legend_corner(
    std::span<const double> xs, std::span<const double> ys, double x_low, double x_high, double y_low, double y_high);

} // namespace hygrowart
