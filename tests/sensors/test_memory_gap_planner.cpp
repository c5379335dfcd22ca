// The rules of refilling the store's holes from the sensors' memory, on a clock of the test's
// own: which sightings lead to a look at the store, which hole is then downloaded with which
// request, one job at a time with pauses, and the back-off after failures.

#include "sensors/memory_gap_planner.h"

#include <gtest/gtest.h>

#include <functional>

using namespace hygrowart;
using namespace std::chrono;

namespace {

const std::string KITCHEN = "A4:C1:38:00:00:01";
const std::string CELLAR = "A4:C1:38:00:00:02";
// 2026-03-05 12:00 UTC, a whole minute.
const Timestamp NOON = Timestamp(seconds(1772712000));
const MinuteEpoch NOON_MINUTE = duration_cast<minutes>(NOON.time_since_epoch()).count();

// Looks up and downloads nothing: the store had no hole.
void look_and_find_nothing(MemoryGapPlanner& planner, Timestamp now)
{
    const std::optional<GapLookup> lookup = planner.next_lookup(now, false);
    ASSERT_TRUE(lookup);
    EXPECT_FALSE(planner.gaps_found(lookup->address, {}, now));
}

// Looks up the next sensor, finds a three-hour hole before `now` and downloads it.
PlannedDownload look_and_plan(MemoryGapPlanner& planner, Timestamp now)
{
    const std::optional<GapLookup> lookup = planner.next_lookup(now, false);
    EXPECT_TRUE(lookup);
    if (!lookup) {
        return {};
    }
    const MinuteEpoch minute = duration_cast<minutes>(now.time_since_epoch()).count();
    const std::optional<PlannedDownload> planned
        = planner.gaps_found(lookup->address, {{minute - 180, minute - 1}}, now);
    EXPECT_TRUE(planned);
    return planned.value_or(PlannedDownload {});
}

} // namespace

TEST(MemoryGapPlanner, SightingsThatLeadToALookOfTheStore)
{
    struct Sighting {
        seconds before_now;
        SightingRoad road = SightingRoad::local_radio;
        bool archived = false;
    };
    struct Case {
        const char* name;
        std::vector<Sighting> sightings;
        bool expected;
        std::function<void(MemoryGapRules&)> rules = {};
        bool manual_download_running = false;
    };
    const std::vector<Case> cases = {
        {"heard by the own radio", {{0s}}, true},
        {"heard only over the proxy or another computer", {{0s, SightingRoad::other}}, false},
        {"heard over the proxy and the own radio", {{5s, SightingRoad::other}, {0s}}, true},
        {"archived identity", {{0s, SightingRoad::local_radio, true}}, false},
        {"archived since it was heard", {{60s}, {0s, SightingRoad::local_radio, true}}, false},
        {"refilling switched off", {{0s}}, false, [](MemoryGapRules& rules) { rules.threshold_minutes = 0; }},
        {"the user reads a memory himself", {{0s}}, false, {}, true},
        {"heard last eleven minutes ago", {{660s}}, false},
        {"heard last nine minutes ago", {{540s}}, true},
        {"never heard", {}, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        MemoryGapRules rules;
        if (each.rules) {
            each.rules(rules);
        }
        MemoryGapPlanner planner(rules);
        for (const Sighting& sighting : each.sightings) {
            planner.heard(KITCHEN, NOON - sighting.before_now, sighting.road, sighting.archived);
        }
        const std::optional<GapLookup> lookup = planner.next_lookup(NOON, each.manual_download_running);
        EXPECT_EQ(lookup.has_value(), each.expected);
        if (lookup) {
            EXPECT_EQ(lookup->address, KITCHEN);
            EXPECT_EQ(
                lookup->until_minute, NOON_MINUTE - duration_cast<minutes>(each.sightings.back().before_now).count());
            EXPECT_EQ(lookup->threshold_minutes, 30);
            EXPECT_EQ(lookup->from_minute, NOON_MINUTE - 28800 + 2);
            EXPECT_TRUE(planner.busy());
        }
    }
}

TEST(MemoryGapPlanner, TheDownloadIsTheNewestHoleNotFetchedYetWithinTheMemory)
{
    struct Case {
        const char* name;
        std::vector<MinuteSpan> gaps; // relative to NOON_MINUTE
        std::vector<MinuteSpan> fetched_before; // downloaded earlier in this run, relative
        std::optional<MinuteSpan> expected_span; // relative
        int expected_request = 0;
    };
    const std::vector<Case> cases = {
        {"one hole of three hours", {{-180, -1}}, {}, MinuteSpan {-180, -1}, 182},
        {"the newest of two holes", {{-900, -800}, {-180, -120}}, {}, MinuteSpan {-180, -120}, 182},
        {"a hole older than the memory is cut to it", {{-40000, -10}}, {}, MinuteSpan {-28798, -10}, 28800},
        {"a hole a peer filled: none reported", {}, {}, std::nullopt},
        {"a hole fetched already and still empty: the older one", {{-900, -800}, {-180, -120}}, {{-180, -120}},
            MinuteSpan {-900, -800}, 902},
        {"the part of a hole not fetched yet", {{-300, -100}}, {{-200, -100}}, MinuteSpan {-300, -201}, 302},
        {"every hole fetched already", {{-300, -100}}, {{-400, -50}}, std::nullopt},
        {"a hole reaching into the present minute ends before it", {{-50, 3}}, {}, MinuteSpan {-50, -1}, 52},
    };
    const auto absolute = [](MinuteSpan span) {
        return MinuteSpan {NOON_MINUTE + span.first, NOON_MINUTE + span.last};
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        MemoryGapRules rules;
        rules.pause_between_downloads = 0s;
        rules.pause_per_sensor = 0min;
        MemoryGapPlanner planner(rules);
        // Earlier downloads of this run, found and fetched; then a silence makes the sensor worth
        // another look.
        for (const MinuteSpan& fetched : each.fetched_before) {
            planner.heard(KITCHEN, NOON - 100min, SightingRoad::local_radio, false);
            ASSERT_TRUE(planner.next_lookup(NOON - 100min, false));
            ASSERT_TRUE(planner.gaps_found(KITCHEN, {absolute(fetched)}, NOON));
            planner.download_finished(KITCHEN, true, NOON - 100min);
        }
        planner.heard(KITCHEN, NOON, SightingRoad::local_radio, false);
        ASSERT_TRUE(planner.next_lookup(NOON, false));
        std::vector<MinuteSpan> gaps;
        for (const MinuteSpan& gap : each.gaps) {
            gaps.push_back(absolute(gap));
        }
        const std::optional<PlannedDownload> planned = planner.gaps_found(KITCHEN, gaps, NOON);
        ASSERT_EQ(planned.has_value(), each.expected_span.has_value());
        EXPECT_EQ(planner.busy(), planned.has_value());
        if (planned) {
            EXPECT_EQ(planned->address, KITCHEN);
            EXPECT_EQ(planned->span, absolute(*each.expected_span));
            EXPECT_EQ(planned->request_minutes, each.expected_request);
            // The request reaches back beyond the hole's first minute, and never beyond the memory.
            EXPECT_GE(NOON_MINUTE - planned->request_minutes, NOON_MINUTE - 28800);
            EXPECT_LT(NOON_MINUTE - planned->request_minutes, planned->span.first);
        }
    }
}

TEST(MemoryGapPlanner, OneJobAtATimeWithAPauseBetweenDownloadsAndOneDownloadPerSensorAnHour)
{
    MemoryGapPlanner planner; // two minutes between downloads, an hour per sensor
    planner.heard(KITCHEN, NOON, SightingRoad::local_radio, false);
    planner.heard(CELLAR, NOON, SightingRoad::local_radio, false);

    const std::optional<GapLookup> first = planner.next_lookup(NOON, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address, KITCHEN); // equal waits: address order
    EXPECT_FALSE(planner.next_lookup(NOON, false)) << "a lookup is running";
    EXPECT_EQ(planner.plan_for(KITCHEN, NOON).state, MemoryGapPlan::State::looking);
    ASSERT_TRUE(planner.gaps_found(KITCHEN, {{NOON_MINUTE - 180, NOON_MINUTE - 1}}, NOON));
    EXPECT_FALSE(planner.next_lookup(NOON + 10s, false)) << "a download is running";
    EXPECT_EQ(planner.plan_for(KITCHEN, NOON).state, MemoryGapPlan::State::downloading);
    EXPECT_EQ(planner.plan_for(CELLAR, NOON).state, MemoryGapPlan::State::planned);
    EXPECT_FALSE(planner.download_finished(KITCHEN, true, NOON + 20s));
    EXPECT_FALSE(planner.busy());

    // The scan gets its turns: the cellar waits for the pause after the kitchen's download.
    planner.heard(CELLAR, NOON + 100s, SightingRoad::local_radio, false);
    EXPECT_FALSE(planner.next_lookup(NOON + 139s, false));
    EXPECT_EQ(planner.plan_for(CELLAR, NOON + 139s).at, NOON + 140s);
    const std::optional<GapLookup> second = planner.next_lookup(NOON + 140s, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->address, CELLAR);
    EXPECT_FALSE(planner.gaps_found(CELLAR, {}, NOON + 141s));
    EXPECT_EQ(planner.plan_for(CELLAR, NOON + 141s).state, MemoryGapPlan::State::none);

    // The kitchen falls silent and is heard again within the hour of its download: not before
    // that hour is over. A lookup that found nothing sets no such pause.
    planner.heard(KITCHEN, NOON + 40min, SightingRoad::local_radio, false);
    EXPECT_FALSE(planner.next_lookup(NOON + 40min, false));
    EXPECT_EQ(planner.plan_for(KITCHEN, NOON + 40min).at, NOON + 20s + 60min);
    planner.heard(KITCHEN, NOON + 61min, SightingRoad::local_radio, false);
    const std::optional<GapLookup> again = planner.next_lookup(NOON + 61min, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->address, KITCHEN);

    // Heard steadily after a lookup found nothing: no further look.
    EXPECT_FALSE(planner.gaps_found(KITCHEN, {}, NOON + 61min));
    planner.heard(KITCHEN, NOON + 62min, SightingRoad::local_radio, false);
    EXPECT_FALSE(planner.next_lookup(NOON + 62min, false));
}

TEST(MemoryGapPlanner, FailuresAreTriedAgainLaterUntilTheNextDayAndLoggedOnce)
{
    struct Step {
        bool success;
        bool logged;
        minutes next_after; // from the end of this download
    };
    // 15 minutes, an hour, then the next day; a success starts the count again.
    const std::vector<Step> steps = {
        {false, true, 15min},
        {false, false, 60min},
        {false, false, 24h},
        {false, false, 24h},
        {true, false, 60min},
        {false, true, 15min},
    };
    MemoryGapRules rules;
    MemoryGapPlanner planner(rules);
    Timestamp now = NOON;
    int failures = 0;
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE(index);
        const Step& step = steps[index];
        planner.heard(KITCHEN, now, SightingRoad::local_radio, false);
        const PlannedDownload planned = look_and_plan(planner, now);
        ASSERT_EQ(planned.address, KITCHEN);
        const Timestamp end = now + 30s;
        EXPECT_EQ(planner.download_finished(KITCHEN, step.success, end), step.logged);
        failures = step.success ? 0 : failures + 1;
        const MemoryGapPlan plan = planner.plan_for(KITCHEN, end);
        EXPECT_EQ(plan.failures, failures);
        // Still heard every minute; the next try waits all the same.
        for (Timestamp heard = end; heard < end + step.next_after; heard += 1min) {
            planner.heard(KITCHEN, heard, SightingRoad::local_radio, false);
        }
        EXPECT_FALSE(planner.next_lookup(end + step.next_after - 1s, false));
        if (!step.success) {
            EXPECT_EQ(plan.state, MemoryGapPlan::State::planned);
            EXPECT_EQ(plan.at, end + step.next_after);
        } else {
            // A success wants no further download until the sensor falls silent again.
            planner.heard(KITCHEN, end + step.next_after + 1min, SightingRoad::local_radio, false);
            EXPECT_FALSE(planner.next_lookup(end + step.next_after + 1min, false));
            planner.heard(KITCHEN, end + step.next_after + 40min, SightingRoad::local_radio, false);
        }
        now = step.success ? end + step.next_after + 40min : end + step.next_after;
    }
}

TEST(MemoryGapPlanner, AHoleFilledMeanwhileEndsTheRetries)
{
    MemoryGapPlanner planner;
    planner.heard(KITCHEN, NOON, SightingRoad::local_radio, false);
    look_and_plan(planner, NOON);
    EXPECT_TRUE(planner.download_finished(KITCHEN, false, NOON + 30s));
    // A quarter of an hour later the store is asked again; a peer has filled the hole by then.
    planner.heard(KITCHEN, NOON + 15min, SightingRoad::local_radio, false);
    look_and_find_nothing(planner, NOON + 15min + 30s);
    const MemoryGapPlan plan = planner.plan_for(KITCHEN, NOON + 16min);
    EXPECT_EQ(plan.state, MemoryGapPlan::State::none);
    EXPECT_EQ(plan.failures, 0);
    // Results for jobs not in flight change nothing.
    EXPECT_FALSE(planner.gaps_found(KITCHEN, {{NOON_MINUTE - 100, NOON_MINUTE - 1}}, NOON + 17min));
    EXPECT_FALSE(planner.download_finished(KITCHEN, false, NOON + 17min));
    EXPECT_EQ(planner.plan_for(KITCHEN, NOON + 17min).failures, 0);
}

TEST(MemoryGapPlanner, AStoreThatCannotBeAskedIsAskedAgainLater)
{
    MemoryGapPlanner planner;
    planner.heard(KITCHEN, NOON, SightingRoad::local_radio, false);
    ASSERT_TRUE(planner.next_lookup(NOON, false));
    planner.lookup_failed(KITCHEN, NOON);
    EXPECT_FALSE(planner.busy());
    planner.heard(KITCHEN, NOON + 14min, SightingRoad::local_radio, false);
    EXPECT_FALSE(planner.next_lookup(NOON + 14min, false));
    planner.heard(KITCHEN, NOON + 15min, SightingRoad::local_radio, false);
    EXPECT_TRUE(planner.next_lookup(NOON + 15min, false));
}
