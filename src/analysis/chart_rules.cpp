/*
 * Computes where a chart's ticks go and what they say, how far its axes reach, how sensor lines
 * look and where the legend sits. Value ticks come from tick_values, which asks tick_step for the
 * spacing. Time ticks come from date_ticks, which walks DATE_STEPS from fine to coarse, lets
 * tick_moments propose moments for a step and keeps the first step whose ticks fit. Time ticks and
 * their labels depend on the local time zone, and the data shared between functions here are
 * constant tables.
 */
#include "analysis/chart_rules.h"

#include "common/sha256.h"
#include "platform/local_time.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace hygrowart {

namespace {

// Counts the multiples of a positive step in [low, high]. The tolerance of 1e-9 steps saves a
// bound that division puts just beside a whole number: 0.3 / 0.1 comes out slightly below 3, and a
// plain floor would lose that tick.
std::int64_t multiples_within(double low, double high, double step)
{
    const double first = std::ceil(low / step - 1e-9);
    const double last = std::floor(high / step + 1e-9);
    return last < first ? 0 : static_cast<std::int64_t>(last - first) + 1;
}

} // namespace

double tick_step(double low, double high, int max_ticks, bool whole_numbers)
{
    if (!std::isfinite(low) || !std::isfinite(high)) {
        return 1.0;
    }
    if (high < low) {
        std::swap(low, high);
    }
    max_ticks = std::max(max_ticks, 1);
    // The floor of 1e-12 keeps log10 away from zero when both bounds are 0.
    const double magnitude = std::max({std::abs(low), std::abs(high), 1e-12});
    const double width = high - low;
    // Start one decade below what the width asks for, so the first fitting step is the smallest.
    const double reference = width > 0.0 ? width / max_ticks : magnitude;
    // For 18.3 to 24.1 with 6 ticks the reference is about 0.97, so the search starts at 0.01.
    // Step 0.5 still has 12 multiples, and step 1 has the six from 19 to 24 and is returned.
    double decade = std::pow(10.0, std::floor(std::log10(reference)) - 1.0);
    if (whole_numbers) {
        decade = std::max(decade, 1.0);
    }
    // The search ends even for one tick, because a step larger than both bounds leaves zero as the
    // only possible multiple.
    for (int attempt = 0; attempt < 64; ++attempt) {
        for (const double factor : {1.0, 2.0, 5.0}) {
            const double step = factor * decade;
            if (multiples_within(low, high, step) <= max_ticks) {
                return step;
            }
        }
        decade *= 10.0;
    }
    return decade;
}

std::vector<double> tick_values(double low, double high, int max_ticks, bool whole_numbers)
{
    if (high < low) {
        std::swap(low, high);
    }
    const double step = tick_step(low, high, max_ticks, whole_numbers);
    std::vector<double> values;
    // Each value is a whole index times the step, so rounding errors do not add up along the axis.
    for (double index = std::ceil(low / step - 1e-9); index * step <= high + step * 1e-9; index += 1.0) {
        const double value = index * step;
        // Rounding up from -0.5 with step 1 gives negative zero, which could be labelled "-0";
        // this makes it plain 0.
        values.push_back(std::abs(value) < step * 1e-9 ? 0.0 : value);
    }
    return values;
}

AxisRange padded_range(double low, double high, double minimum_pad)
{
    // A flat series has no span, so only minimum_pad gives its axis a width. For 20 to 25 and a
    // minimum of 1, the 0.6 from the span loses and the range becomes 19 to 26.
    const double pad = std::max(0.12 * (high - low), minimum_pad);
    return {low - pad, high + pad};
}

AxisRange temperature_axis_range(double low, double high)
{
    const AxisRange padded = padded_range(low, high, 1.0);
    return {std::floor(padded.low), std::ceil(padded.high)};
}

namespace {

constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;

// Steps of kind seconds have a fixed length on the clock; the others follow the calendar, where
// days and months vary in length, so tick_moments handles them apart.
enum class StepKind { seconds, days, weeks, months, years };

// The entries of DATE_STEPS must stay in ascending order, since date_ticks takes the first that
// fits. approximate_seconds only rules out steps that are far too fine and never places a tick.
struct DateStep {
    StepKind kind;
    std::int64_t amount; // seconds for `seconds`, else days, weeks, months or years
    double approximate_seconds;
};

// clang-format off
constexpr std::array<DateStep, 32> DATE_STEPS = {{
    {StepKind::seconds, 1, 1}, {StepKind::seconds, 2, 2}, {StepKind::seconds, 5, 5},
    {StepKind::seconds, 10, 10}, {StepKind::seconds, 15, 15}, {StepKind::seconds, 30, 30},
    {StepKind::seconds, MINUTE, 60}, {StepKind::seconds, 2 * MINUTE, 120}, {StepKind::seconds, 5 * MINUTE, 300},
    {StepKind::seconds, 10 * MINUTE, 600}, {StepKind::seconds, 15 * MINUTE, 900},
    {StepKind::seconds, 30 * MINUTE, 1800}, {StepKind::seconds, HOUR, 3600}, {StepKind::seconds, 2 * HOUR, 7200},
    {StepKind::seconds, 3 * HOUR, 10800}, {StepKind::seconds, 6 * HOUR, 21600},
    {StepKind::seconds, 12 * HOUR, 43200},
    {StepKind::days, 1, 86400}, {StepKind::days, 2, 2 * 86400}, {StepKind::weeks, 1, 7 * 86400},
    {StepKind::weeks, 2, 14 * 86400},
    {StepKind::months, 1, 30.4 * 86400}, {StepKind::months, 2, 60.9 * 86400}, {StepKind::months, 3, 91.3 * 86400},
    {StepKind::months, 6, 182.6 * 86400},
    {StepKind::years, 1, 365.25 * 86400}, {StepKind::years, 2, 730.5 * 86400}, {StepKind::years, 5, 1826 * 86400.0},
    {StepKind::years, 10, 3652 * 86400.0}, {StepKind::years, 20, 7305 * 86400.0},
    {StepKind::years, 50, 18262 * 86400.0}, {StepKind::years, 100, 36525 * 86400.0},
}};
// clang-format on

constexpr std::array<const char*, 12> MONTHS
    = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

std::string two_digits(int value)
{
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

std::string day_label(const LocalTimeFields& fields)
{
    if (fields.month == 1 && fields.day == 1) {
        return std::to_string(fields.year);
    }
    return two_digits(fields.day) + "." + two_digits(fields.month) + ".";
}

std::string tick_label(const LocalTimeFields& fields, const DateStep& step)
{
    switch (step.kind) {
    case StepKind::years:
        return std::to_string(fields.year);
    case StepKind::months:
        return fields.month == 1 ? std::to_string(fields.year) : MONTHS[static_cast<std::size_t>(fields.month - 1)];
    case StepKind::days:
    case StepKind::weeks:
        return day_label(fields);
    case StepKind::seconds:
        break;
    }
    if (fields.hour == 0 && fields.minute == 0 && fields.second == 0) {
        return day_label(fields);
    }
    std::string label = two_digits(fields.hour) + ":" + two_digits(fields.minute);
    if (step.amount < MINUTE) {
        label += ":" + two_digits(fields.second);
    }
    return label;
}

// Division in C++ rounds toward zero, which would move moments before 1970 forward: -1 / 3600 is
// 0, while this gives -1.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && ((value < 0) != (divisor < 0))) ? quotient - 1 : quotient;
}

// Candidate tick moments for one step, a little beyond [low, high] on both sides.
std::vector<std::int64_t> tick_moments(std::int64_t low, std::int64_t high, const DateStep& step)
{
    std::vector<std::int64_t> moments;
    if (step.kind == StepKind::seconds) {
        // Steps below a day sit on whole local clock times; the wall clock is UTC plus the offset.
        const int offset = local_time_fields(low).utc_offset_seconds;
        std::int64_t wall = floor_div(low + offset, step.amount) * step.amount;
        for (; wall - offset <= high + step.amount; wall += step.amount) {
            // The offset at low may not hold later in the range, so it is looked up again near
            // each tick. When clocks jump from 02:00 to 03:00 in spring, the missing 02:00 lands
            // on the moment of 01:00 again, and the test below drops it.
            const std::int64_t guess = wall - local_time_fields(wall - offset).utc_offset_seconds;
            if (moments.empty() || guess > moments.back()) {
                moments.push_back(guess);
            }
        }
        return moments;
    }
    LocalTimeFields start = local_time_fields(low);
    start.hour = start.minute = start.second = 0;
    if (step.kind == StepKind::months || step.kind == StepKind::years) {
        start.day = 1;
    }
    if (step.kind == StepKind::years) {
        start.month = 1;
        start.year -= start.year % static_cast<int>(step.amount);
    } else if (step.kind == StepKind::months) {
        // Rounds down to a fixed place in the year, so quarters start in January, April, July or
        // October: August becomes 8 - 7 % 3 = 7.
        start.month -= (start.month - 1) % static_cast<int>(step.amount);
    }
    for (int guard = 0; guard < 100000; ++guard) {
        const std::int64_t moment = seconds_since_epoch_from_local(start);
        if (moment > high) {
            break;
        }
        const LocalTimeFields shown = local_time_fields(moment);
        bool wanted = true;
        if (step.kind == StepKind::days) {
            // Every other day counted from the epoch's day number, so the ticks keep their places
            // while the user pans.
            const std::int64_t day_number = floor_div(moment + shown.utc_offset_seconds, DAY);
            wanted = day_number % step.amount == 0;
        } else if (step.kind == StepKind::weeks) {
            // 1970-01-01 was a Thursday: Mondays have day numbers ≡ 4 (mod 7).
            const std::int64_t day_number = floor_div(moment + shown.utc_offset_seconds, DAY);
            // Two-week steps keep the Mondays with an even week number counted from 5 January
            // 1970, so they too stay put while panning. Comparing the remainder with zero also
            // works for negative day numbers.
            wanted = (day_number - 4) % 7 == 0 && ((day_number - 4) / 7) % step.amount == 0;
        }
        if (wanted && moment >= low) {
            moments.push_back(moment);
        }
        if (step.kind == StepKind::years) {
            start.year += static_cast<int>(step.amount);
        } else if (step.kind == StepKind::months) {
            start.month += static_cast<int>(step.amount);
            while (start.month > 12) {
                start.month -= 12;
                ++start.year;
            }
        } else {
            // Adding 26 hours to midnight reaches the next date whether the day lasts 23, 24 or 25
            // hours. With 24, a 25-hour day would end at 23:00 on the same date and the loop would
            // not advance.
            start = local_time_fields(moment + DAY + HOUR * 2);
            start.hour = start.minute = start.second = 0;
        }
    }
    return moments;
}

} // namespace

std::vector<DateTick> date_ticks(double low_seconds, double high_seconds, int max_ticks)
{
    if (!std::isfinite(low_seconds) || !std::isfinite(high_seconds)) {
        return {};
    }
    if (high_seconds < low_seconds) {
        std::swap(low_seconds, high_seconds);
    }
    const auto low = static_cast<std::int64_t>(std::ceil(low_seconds));
    const auto high = static_cast<std::int64_t>(std::floor(high_seconds));
    max_ticks = std::max(max_ticks, 2);
    for (const DateStep& step : DATE_STEPS) {
        // Skips steps with clearly too many ticks before any moment is computed. For the year 2027
        // and 8 ticks, one month gives 12 and is passed over; two months gives about 6 and is
        // tried.
        if ((high_seconds - low_seconds) / step.approximate_seconds > max_ticks + 1) {
            continue;
        }
        std::vector<DateTick> ticks;
        for (const std::int64_t moment : tick_moments(low, high, step)) {
            if (moment >= low && moment <= high) {
                ticks.push_back({moment, tick_label(local_time_fields(moment), step)});
            }
        }
        if (static_cast<int>(ticks.size()) <= max_ticks) {
            return ticks;
        }
    }
    // Reached when even steps of 100 years give too many ticks.
    return {};
}

std::uint32_t sensor_colour(std::string_view key)
{
    const Sha256Digest digest = sha256(key);
    // Joining the bytes by shifts gives the same number on every machine: 00 00 01 02 is 258,
    // which picks palette entry 8. Resizing or reordering the palette changes the colours of
    // existing sensors.
    const std::uint32_t leading = (std::uint32_t {digest[0]} << 24) | (std::uint32_t {digest[1]} << 16)
        | (std::uint32_t {digest[2]} << 8) | std::uint32_t {digest[3]};
    return SENSOR_PALETTE[leading % SENSOR_PALETTE.size()];
}

std::map<std::string, SensorStyle> sensor_styles(std::span<const std::string> keys)
{
    // The set sorts the keys and drops repeats, so variants do not depend on the order of the
    // input. A new key can still raise the variant of later keys with its colour.
    const std::set<std::string> ordered(keys.begin(), keys.end());
    std::map<std::uint32_t, int> sharing; // colour → sensors given it so far
    std::map<std::string, SensorStyle> styles;
    for (const std::string& key : ordered) {
        const std::uint32_t colour = sensor_colour(key);
        styles[key] = {colour, sharing[colour]++};
    }
    return styles;
}

double round_half_even(double value)
{
    return std::nearbyint(value); // the default rounding mode rounds halves to even
}

} // namespace hygrowart

namespace hygrowart {

LegendCorner best_legend_corner(
    std::span<const double> xs, std::span<const double> ys, double x_low, double x_high, double y_low, double y_high)
{
    // The slots follow the order of LegendCorner, because the index of the smallest count is cast
    // to it at the end.
    std::array<std::size_t, 4> counts {};
    const double width = x_high - x_low;
    const double height = y_high - y_low;
    // Written as negations so that a NaN width or height also ends here.
    if (!(width > 0.0) || !(height > 0.0)) {
        return LegendCorner::top_right;
    }
    // A sample of at most about 20,000 points is plenty to find the emptiest corner.
    const std::size_t stride = std::max<std::size_t>(1, xs.size() / 20000);
    for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); i += stride) {
        if (std::isnan(ys[i])) {
            continue;
        }
        const double x = (xs[i] - x_low) / width;
        const double y = (ys[i] - y_low) / height;
        // Points in the middle band count for no corner, while points beyond the axis range count
        // for the side they lie on.
        const bool right = x >= 0.6;
        const bool left = x <= 0.4;
        const bool top = y >= 0.65;
        const bool bottom = y <= 0.35;
        counts[0] += (top && right) ? 1 : 0;
        counts[1] += (top && left) ? 1 : 0;
        counts[2] += (bottom && right) ? 1 : 0;
        counts[3] += (bottom && left) ? 1 : 0;
    }
    const auto best = std::min_element(counts.begin(), counts.end());
    return static_cast<LegendCorner>(best - counts.begin());
}

} // namespace hygrowart
