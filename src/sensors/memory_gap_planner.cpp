/*
 * Decides which sensor's holes are looked up and downloaded next, as a state machine driven by its
 * caller. A local sighting marks a sensor as worth a look, next_lookup picks a due one, and
 * gaps_found turns the store's answer into a download whose end goes to download_finished. The
 * single _in_flight slot ties these steps together: while it is filled no other lookup starts, so
 * each job handed out must be reported back. Times come in as arguments, and addresses are
 * upper-cased before they serve as keys.
 */
#include "sensors/memory_gap_planner.h"

#include "common/ascii_text.h"

#include <algorithm>
#include <utility>

namespace hygrowart {

namespace {

// The request reaches this many minutes further back than the hole, so that a download whose
// attempt starts in a later minute than planned still brings the hole's first minute.
constexpr int REQUEST_MARGIN_MINUTES = 2;

MinuteEpoch minute_of(Timestamp moment)
{
    return std::chrono::floor<std::chrono::minutes>(moment).time_since_epoch().count();
}

// `span` without the minutes of `cut`: up to two pieces, newest last.
std::vector<MinuteSpan> without(const MinuteSpan& span, const MinuteSpan& cut)
{
    // An empty cut has to be caught first: with first 5 and last 4 inside a longer span it would
    // otherwise split that span in two.
    if (cut.count() == 0 || cut.last < span.first || cut.first > span.last) {
        return {span};
    }
    std::vector<MinuteSpan> pieces;
    if (cut.first > span.first) {
        pieces.push_back({span.first, cut.first - 1});
    }
    if (cut.last < span.last) {
        pieces.push_back({cut.last + 1, span.last});
    }
    return pieces;
}

} // namespace

// Cuts every fetched span out of a gap, piece by piece, and moves on to the next older gap only
// when nothing is left. With the gap 100-200 and 120-130 fetched, the pieces are 100-119 and
// 131-200, and 131-200 is returned. Empty gaps must be removed beforehand, since one would come
// back as a result when nothing is fetched; gaps_found does that.
std::optional<MinuteSpan> newest_unfetched_gap(std::vector<MinuteSpan> gaps, const std::vector<MinuteSpan>& fetched)
{
    std::sort(gaps.begin(), gaps.end(), [](const MinuteSpan& a, const MinuteSpan& b) { return a.last > b.last; });
    for (const MinuteSpan& gap : gaps) {
        std::vector<MinuteSpan> left {gap};
        for (const MinuteSpan& cut : fetched) {
            std::vector<MinuteSpan> next;
            for (const MinuteSpan& piece : left) {
                for (const MinuteSpan& rest : without(piece, cut)) {
                    next.push_back(rest);
                }
            }
            left = std::move(next);
        }
        if (!left.empty()) {
            return *std::max_element(
                left.begin(), left.end(), [](const MinuteSpan& a, const MinuteSpan& b) { return a.last < b.last; });
        }
    }
    return std::nullopt;
}

MemoryGapPlanner::MemoryGapPlanner(MemoryGapRules rules) : _rules(rules) { }

void MemoryGapPlanner::heard(const std::string& address, Timestamp moment, SightingRoad road, bool archived)
{
    if (road != SightingRoad::local_radio) {
        return; // the memory can only be read over this computer's radio
    }
    Sensor& sensor = _sensors[ascii_upper(address)];
    sensor.archived = archived;
    // Measured before last_heard moves on, otherwise the silence would always look like zero.
    const bool after_silence
        = sensor.heard_locally && moment - sensor.last_heard > std::chrono::minutes(_rules.threshold_minutes);
    if (!sensor.heard_locally || after_silence) {
        sensor.look_wanted = true;
    }
    // Sightings may arrive out of order; an older one must not move last_heard back.
    if (!sensor.heard_locally || moment > sensor.last_heard) {
        sensor.last_heard = moment;
    }
    sensor.heard_locally = true;
}

Timestamp MemoryGapPlanner::earliest_start(const Sensor& sensor) const
{
    // Without a wait of its own a sensor starts from the epoch, so it counts as having waited
    // longest and goes before sensors with a set time.
    Timestamp start = sensor.not_before.value_or(Timestamp {});
    if (_last_download_end) {
        start = std::max(start, *_last_download_end + _rules.pause_between_downloads);
    }
    return start;
}

bool MemoryGapPlanner::due(const Sensor& sensor, Timestamp now) const
{
    return sensor.heard_locally && !sensor.archived && sensor.look_wanted
        && now - sensor.last_heard <= _rules.heard_within && earliest_start(sensor) <= now;
}

std::optional<GapLookup> MemoryGapPlanner::next_lookup(Timestamp now, bool manual_download_running)
{
    if (_rules.threshold_minutes <= 0 || _in_flight || manual_download_running) {
        return std::nullopt;
    }
    // The sensor that has waited longest; equal waits in address order.
    const std::pair<const std::string, Sensor>* chosen = nullptr;
    for (const auto& entry : _sensors) {
        // The strict comparison keeps the earlier entry on a tie, and the map iterates in address
        // order.
        if (due(entry.second, now)
            && (chosen == nullptr || earliest_start(entry.second) < earliest_start(chosen->second))) {
            chosen = &entry;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    // Fills the slot before returning, so a second call finds the planner busy until the answer
    // for this address arrives.
    _in_flight = {chosen->first, Job::lookup};
    const MinuteEpoch oldest_remembered = minute_of(now) - _rules.memory_minutes + REQUEST_MARGIN_MINUTES;
    return GapLookup {chosen->first, oldest_remembered, minute_of(chosen->second.last_heard), _rules.threshold_minutes};
}

MemoryGapPlanner::Sensor* MemoryGapPlanner::in_flight_sensor(const std::string& address, Job job)
{
    const std::string key = ascii_upper(address);
    // An answer for another address or another kind of job is ignored and leaves the running job
    // untouched; a matching one frees the slot, which gaps_found fills again when a download
    // follows.
    if (!_in_flight || _in_flight->first != key || _in_flight->second != job) {
        return nullptr;
    }
    _in_flight.reset();
    return &_sensors[key];
}

std::optional<PlannedDownload> MemoryGapPlanner::gaps_found(
    const std::string& address, std::vector<MinuteSpan> gaps, Timestamp now)
{
    Sensor* sensor = in_flight_sensor(address, Job::lookup);
    if (sensor == nullptr) {
        return std::nullopt;
    }
    // The look is used up by an answer, even one without holes; heard asks for a new one after a
    // silence, download_finished after a failure. A failed lookup leaves the flag set, so the
    // sensor comes up again after its pause.
    sensor->look_wanted = false;
    const MinuteEpoch now_minute = minute_of(now);
    const MinuteEpoch oldest_remembered = now_minute - _rules.memory_minutes + REQUEST_MARGIN_MINUTES;
    // Trims the holes to what the memory can still hold and to minutes that are over. A hole
    // wholly outside ends up with last before first, counts as empty and is erased below.
    for (MinuteSpan& gap : gaps) {
        gap.first = std::max(gap.first, oldest_remembered);
        gap.last = std::min(gap.last, now_minute - 1);
    }
    std::erase_if(gaps, [](const MinuteSpan& gap) { return gap.count() == 0; });
    const std::optional<MinuteSpan> hole = newest_unfetched_gap(std::move(gaps), sensor->fetched);
    if (!hole) {
        sensor->failures = 0; // filled meanwhile, by a peer or the shared folder
        sensor->not_before.reset();
        return std::nullopt;
    }
    sensor->planned = hole;
    _in_flight = {ascii_upper(address), Job::download};
    // The request counts back from now: a hole that began 40 minutes ago asks for 42 minutes. The
    // oldest start allowed above, 28798 minutes back under the default rules, gives exactly the
    // 28800 the memory holds.
    const auto request = static_cast<int>(
        std::min<MinuteEpoch>(_rules.memory_minutes, now_minute - hole->first + REQUEST_MARGIN_MINUTES));
    return PlannedDownload {ascii_upper(address), *hole, request};
}

void MemoryGapPlanner::lookup_failed(const std::string& address, Timestamp now)
{
    if (Sensor* sensor = in_flight_sensor(address, Job::lookup)) {
        sensor->not_before = now + _rules.first_retry;
    }
}

bool MemoryGapPlanner::download_finished(const std::string& address, bool success, Timestamp now)
{
    Sensor* sensor = in_flight_sensor(address, Job::download);
    if (sensor == nullptr) {
        return false;
    }
    // Failures count as well, so the pause between downloads applies to the next sensor however
    // this one ended.
    _last_download_end = now;
    const std::optional<MinuteSpan> span = std::exchange(sensor->planned, std::nullopt);
    if (success) {
        sensor->failures = 0;
        if (span) {
            sensor->fetched.push_back(*span);
        }
        sensor->not_before = now + _rules.pause_per_sensor;
        return false;
    }
    // Only a success or a lookup without a remaining hole resets the count, so with the default
    // rules failures in a row wait 15 minutes, 60 minutes, then 24 hours each.
    ++sensor->failures;
    sensor->look_wanted = true; // the hole may be filled by then; the store is asked again
    switch (sensor->failures) {
    case 1:
        sensor->not_before = now + _rules.first_retry;
        break;
    case 2:
        sensor->not_before = now + _rules.second_retry;
        break;
    default:
        sensor->not_before = now + _rules.later_retries;
        break;
    }
    return sensor->failures == 1;
}

MemoryGapPlan MemoryGapPlanner::plan_for(const std::string& address, Timestamp now) const
{
    if (_rules.threshold_minutes <= 0) {
        return {MemoryGapPlan::State::off};
    }
    const std::string key = ascii_upper(address);
    const auto found = _sensors.find(key);
    if (found == _sensors.end()) {
        return {};
    }
    const Sensor& sensor = found->second;
    if (_in_flight && _in_flight->first == key) {
        return {_in_flight->second == Job::lookup ? MemoryGapPlan::State::looking : MemoryGapPlan::State::downloading,
            now, sensor.failures};
    }
    if (!sensor.look_wanted || sensor.archived) {
        return {MemoryGapPlan::State::none, {}, sensor.failures};
    }
    // A start time already past is shown as now.
    return {MemoryGapPlan::State::planned, std::max(now, earliest_start(sensor)), sensor.failures};
}

} // namespace hygrowart
