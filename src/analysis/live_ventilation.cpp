// The live airing notice's detector: a short queue of readings per sensor and one comparison
// with the reading closest to ten minutes before each new one.

#include "analysis/live_ventilation.h"

#include "analysis/ventilation_detection.h"

#include <algorithm>
#include <cctype>

namespace hygrowart {

namespace {

// Must not be shorter than OLDEST_COMPARISON, or readings would leave the queue before their last
// chance to be compared.
constexpr std::chrono::minutes QUEUE_SPAN {20};
constexpr std::chrono::minutes YOUNGEST_COMPARISON {8};
constexpr std::chrono::minutes OLDEST_COMPARISON {15};
constexpr std::chrono::minutes IDEAL_COMPARISON {10};
constexpr double SHORTEST_COOLDOWN_HOURS = 0.1;

// Lets one address written in different case share one state. The unsigned char parameter matters,
// because toupper is undefined for negative values.
std::string upper_case(std::string_view text)
{
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
}

} // namespace

// A cooldown of 0.05 h is raised to 0.1 h, which is 360 s; the default of 3 h becomes 10800 s.
LiveVentilationDetector::LiveVentilationDetector(double cooldown_hours)
    : _cooldown(std::chrono::round<std::chrono::seconds>(
        std::chrono::duration<double, std::ratio<3600>>(std::max(cooldown_hours, SHORTEST_COOLDOWN_HOURS))))
{
}

bool LiveVentilationDetector::outdoor_like(std::string_view display_name)
{
    // Names are few and repeat with every reading; the classification folds Unicode case.
    const auto known = _outdoor_names.find(std::string(display_name));
    if (known != _outdoor_names.end()) {
        return known->second;
    }
    const bool outdoor = _is_outdoor_like(display_name);
    _outdoor_names.emplace(std::string(display_name), outdoor);
    return outdoor;
}

// A complete indoor reading is queued even when no event follows, because later readings need it
// for comparison. An event then requires a partner of suitable age, a sufficient step and an
// elapsed cooldown.
std::optional<LiveVentilationEvent> LiveVentilationDetector::accept(
    const JournalRow& row, std::string_view display_name)
{
    if (row.address().empty() || outdoor_like(display_name)) {
        return std::nullopt;
    }
    const std::optional<Timestamp> at = row.instant();
    const std::optional<double> temperature = row.temperature_c();
    const std::optional<double> humidity = row.relative_humidity_percent();
    if (!at || !temperature || !humidity) {
        return std::nullopt;
    }
    std::string address = upper_case(row.address());
    AddressState& state = _addresses[address];
    std::deque<QueuedReading>& recent = state.recent;
    recent.push_back({*at, *temperature, *humidity});
    while (!recent.empty() && *at - recent.front().at > QUEUE_SPAN) {
        recent.pop_front();
    }

    const QueuedReading* compared = nullptr;
    Timestamp::duration best_distance {};
    for (const QueuedReading& earlier : recent) {
        const Timestamp::duration age = *at - earlier.at;
        // This also passes over the new reading itself, whose age is 0, and queued readings with a
        // later time, whose age is negative.
        if (age < YOUNGEST_COMPARISON || age > OLDEST_COMPARISON) {
            continue;
        }
        const Timestamp::duration distance = age > IDEAL_COMPARISON ? age - IDEAL_COMPARISON : IDEAL_COMPARISON - age;
        // Of the ages 8, 11 and 14 minutes the 11 wins with a distance of 1. On a tie, such as 9
        // and 11, the one queued first stays.
        if (compared == nullptr || distance < best_distance) {
            compared = &earlier;
            best_distance = distance;
        }
    }
    if (compared == nullptr) {
        return std::nullopt;
    }
    const VentilationStep step {*temperature - compared->temperature_c, *humidity - compared->humidity_percent,
        absolute_humidity(*temperature, *humidity)
            - absolute_humidity(compared->temperature_c, compared->humidity_percent)};
    if (!is_ventilation_step(step)) {
        return std::nullopt;
    }
    // A suppressed step leaves last_event_at alone, so a long airing does not extend its own
    // cooldown. Readings dated before the last event are suppressed too.
    if (state.last_event_at && (*at < *state.last_event_at || *at - *state.last_event_at < _cooldown)) {
        return std::nullopt;
    }
    state.last_event_at = *at;
    return LiveVentilationEvent {std::move(address), std::string(display_name), *at, compared->at,
        step.delta_temperature_c, step.delta_humidity_percent, step.delta_absolute_humidity_g_m3,
        _direction(step.delta_temperature_c, step.delta_absolute_humidity_g_m3), ventilation_score(step)};
}

} // namespace hygrowart
