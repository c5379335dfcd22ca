// The live airing detector on scripted readings: which earlier reading a new one is compared
// with, the cool-down, the names it never watches and the rows it never queues.

#include "analysis/live_ventilation.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace hygrowart;

namespace {

constexpr const char* SENSOR = "A4:C1:38:12:34:AB";
constexpr std::int64_t BASE_SECONDS = 1'768'467'600; // 2026-01-15T10:00:00+01:00

// The journal's text of BASE plus `seconds`, with the winter offset.
std::string stamp(std::int64_t seconds, bool with_offset = true)
{
    const std::int64_t total = 10 * 3600 + seconds;
    char text[48];
    std::snprintf(text, sizeof text, "2026-01-%02dT%02d:%02d:%02d%s", static_cast<int>(15 + total / 86400),
        static_cast<int>(total % 86400 / 3600), static_cast<int>(total % 3600 / 60), static_cast<int>(total % 60),
        with_offset ? "+01:00" : "");
    return text;
}

Timestamp at(std::int64_t seconds)
{
    return Timestamp(std::chrono::seconds(BASE_SECONDS + seconds));
}

nlohmann::ordered_json reading(std::int64_t seconds, double temperature, double humidity, const char* address = SENSOR)
{
    return {{"timestamp", stamp(seconds)}, {"address", address}, {"temperature_c", temperature},
        {"relative_humidity_percent", humidity}};
}

std::optional<LiveVentilationEvent> feed(
    LiveVentilationDetector& detector, const nlohmann::ordered_json& object, std::string_view name = "Wohnzimmer")
{
    return detector.accept(JournalRow::from_json(object), name);
}

// A reading every minute from `first` to `last` (minutes) at these values; the events it raised.
std::vector<LiveVentilationEvent> minutes(LiveVentilationDetector& detector, int first, int last, double temperature,
    double humidity, std::string_view name = "Wohnzimmer")
{
    std::vector<LiveVentilationEvent> events;
    for (int minute = first; minute <= last; ++minute) {
        if (auto event = feed(detector, reading(minute * 60, temperature, humidity), name)) {
            events.push_back(std::move(*event));
        }
    }
    return events;
}

TEST(LiveVentilation, ASteadyRoomThenAStepOfTenMinutes)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    LiveVentilationDetector detector;
    EXPECT_TRUE(minutes(detector, 0, 9, 22.0, 50).empty());
    const std::optional<LiveVentilationEvent> event
        = feed(detector, reading(600, 20.5, 50, "a4:c1:38:12:34:ab"), "Wohnzimmer");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->address, SENSOR);
    EXPECT_EQ(event->name, "Wohnzimmer");
    EXPECT_EQ(event->detected_at, at(600));
    EXPECT_EQ(event->start_at, at(0));
    EXPECT_DOUBLE_EQ(event->delta_temperature_c, -1.5);
    EXPECT_DOUBLE_EQ(event->delta_humidity_percent, 0.0);
    EXPECT_NEAR(event->delta_absolute_humidity_g_m3, -0.805, 0.001);
    // ΔAH ≈ −0.81 g/m³ is at or below −0.25 g/m³: the direction words call that drier.
    EXPECT_EQ(event->direction, "kälter, trockener");
    EXPECT_NEAR(event->score, 3.52, 0.005);
}

TEST(LiveVentilation, OnlyReadingsEightToFifteenMinutesOldAreCompared)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        std::int64_t age_seconds;
        bool event;
    };
    for (const Case c : {Case {7 * 60, false}, Case {8 * 60 - 1, false}, Case {8 * 60, true}, Case {15 * 60, true},
             Case {15 * 60 + 1, false}, Case {16 * 60, false}}) {
        SCOPED_TRACE(c.age_seconds);
        LiveVentilationDetector detector;
        EXPECT_FALSE(feed(detector, reading(0, 22.0, 50)));
        EXPECT_EQ(feed(detector, reading(c.age_seconds, 20.5, 50)).has_value(), c.event);
    }
}

TEST(LiveVentilation, EquallyCloseReadingsGiveTheFirstQueued)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    // At 11 minutes before: 22.0 °C (a step to 20.5); at 9 minutes before: 21.0 °C (no step).
    const nlohmann::ordered_json eleven = reading(0, 22.0, 50);
    const nlohmann::ordered_json nine = reading(120, 21.0, 50);
    const nlohmann::ordered_json now = reading(660, 20.5, 50);
    {
        LiveVentilationDetector detector;
        feed(detector, eleven);
        feed(detector, nine);
        const auto event = feed(detector, now);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->start_at, at(0));
    }
    {
        // Arriving the other way round, the nine-minute reading is queued first.
        LiveVentilationDetector detector;
        feed(detector, nine);
        feed(detector, eleven);
        EXPECT_FALSE(feed(detector, now).has_value());
    }
}

TEST(LiveVentilation, TheCoolDownSuppressesASecondStepForThreeHours)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    LiveVentilationDetector detector;
    std::vector<LiveVentilationEvent> events = minutes(detector, 0, 9, 22.0, 50);
    for (auto part : {minutes(detector, 10, 69, 20.5, 50), minutes(detector, 70, 189, 19.0, 50),
             minutes(detector, 190, 200, 17.5, 50)}) {
        events.insert(events.end(), part.begin(), part.end());
    }
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].detected_at, at(10 * 60));
    // The step at minute 70 fell in the cool-down; the one exactly three hours after the first counts.
    EXPECT_EQ(events[1].detected_at, at(190 * 60));
    EXPECT_EQ(events[1].start_at, at(180 * 60));
}

TEST(LiveVentilation, AReadingOlderThanTheLastEventRaisesNothing)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    LiveVentilationDetector detector(0.0); // the shortest cool-down: 0.1 h
    minutes(detector, 0, 10, 22.0, 50);
    ASSERT_TRUE(feed(detector, reading(20 * 60, 20.5, 50)).has_value());
    // Late: stamped before the event, with readings 8 to 15 minutes older in the queue.
    EXPECT_FALSE(feed(detector, reading(19 * 60, 20.5, 50)).has_value());
    // Six minutes after the event the cool-down is over; the late reading is the one compared.
    const std::vector<LiveVentilationEvent> later = minutes(detector, 21, 33, 19.0, 50);
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0].detected_at, at(27 * 60));
    EXPECT_EQ(later[0].start_at, at(19 * 60));
}

TEST(LiveVentilation, OutdoorNamesAreNeverWatched)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    for (const char* name : {"Garage", "Kühlschrank Küche", "KÜHLSCHRANK", "Außen", "Dachboden"}) {
        SCOPED_TRACE(name);
        LiveVentilationDetector detector;
        minutes(detector, 0, 9, 22.0, 50, name);
        EXPECT_TRUE(minutes(detector, 10, 20, 18.0, 30, name).empty());
        // Not even queued: under an indoor name the step needs ten minutes of its own again.
        EXPECT_TRUE(minutes(detector, 21, 25, 22.0, 50).empty());
    }
}

TEST(LiveVentilation, RowsWithoutUsableValuesNeverEnterTheQueue)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    nlohmann::ordered_json complete = reading(0, 22.0, 50);
    nlohmann::ordered_json no_humidity = complete;
    no_humidity.erase("relative_humidity_percent");
    nlohmann::ordered_json null_humidity = complete;
    null_humidity["relative_humidity_percent"] = nullptr;
    nlohmann::ordered_json no_temperature = complete;
    no_temperature.erase("temperature_c");
    nlohmann::ordered_json bad_timestamp = complete;
    bad_timestamp["timestamp"] = "15.01.2026 10:00";
    nlohmann::ordered_json no_address = complete;
    no_address.erase("address");
    nlohmann::ordered_json humidity_text = complete;
    humidity_text["relative_humidity_percent"] = "fünfzig";
    nlohmann::ordered_json local_time = complete;
    local_time["timestamp"] = stamp(0, false);
    struct Case {
        const char* what;
        const nlohmann::ordered_json& earlier;
        bool event;
    };
    const Case cases[] = {
        {"complete", complete, true},
        {"local time without offset", local_time, true},
        {"no humidity", no_humidity, false},
        {"humidity null", null_humidity, false},
        {"humidity no number", humidity_text, false},
        {"no temperature", no_temperature, false},
        {"unparsable timestamp", bad_timestamp, false},
        {"no address", no_address, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LiveVentilationDetector detector;
        EXPECT_FALSE(feed(detector, c.earlier).has_value());
        EXPECT_EQ(feed(detector, reading(600, 20.5, 50)).has_value(), c.event);
    }
}

TEST(LiveVentilation, SensorsAreWatchedSeparately)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    LiveVentilationDetector detector;
    EXPECT_FALSE(feed(detector, reading(0, 22.0, 50, "A4:C1:38:00:00:01")));
    EXPECT_FALSE(feed(detector, reading(600, 20.5, 50, "A4:C1:38:00:00:02")));
    EXPECT_TRUE(feed(detector, reading(600, 20.5, 50, "A4:C1:38:00:00:01")));
}

} // namespace
