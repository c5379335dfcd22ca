#pragma once

// Refilling the store's holes from the sensors' own memory, as rules without threads, timers or
// widgets: which sensor's minutes the program looks up in the store next, which hole it then
// downloads, and when a sensor may be asked again. The application feeds it the sightings of its
// own radio, the holes the store reports and the end of each download, always with the time of
// its clock, and runs what it plans: the lookup on a worker, the download like the user's.
//
// Only this computer's radio can read a sensor's memory, so sightings over the proxy or from
// other computers do not count, nor do archived identities. One job at a time (lookup or
// download), a pause between downloads and none while the user reads a memory himself, so the
// scan always gets its turns. A failed download is tried again later, the pause growing.

#include "sensors/govee_protocol.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hygrowart {

// Whole minutes since 1970-01-01 00:00 UTC, the store's time key.
using MinuteEpoch = std::int64_t;

// Missing minutes from `first` to `last`, both included.
struct MinuteSpan {
    MinuteEpoch first = 0;
    MinuteEpoch last = -1;

    std::int64_t count() const { return last >= first ? last - first + 1 : 0; }
    bool contains(MinuteEpoch minute) const { return minute >= first && minute <= last; }
    bool operator==(const MinuteSpan&) const = default;
};

struct MemoryGapRules {
    // A hole must be longer than this to be downloaded; 0 switches the refilling off.
    int threshold_minutes = 30;
    // How far back a sensor remembers.
    int memory_minutes = 28800;
    // From the end of one download to the start of the next, whichever sensor.
    std::chrono::seconds pause_between_downloads {120};
    // From a sensor's successful download to its next one.
    std::chrono::minutes pause_per_sensor {60};
    // After the first and the second failure in a row; from the third on, the next day.
    std::chrono::minutes first_retry {15};
    std::chrono::minutes second_retry {60};
    std::chrono::hours later_retries {24};
    // A sensor the radio has not heard for this long is not asked (it would not answer).
    std::chrono::minutes heard_within {10};

    bool operator==(const MemoryGapRules&) const = default;
};

enum class SightingRoad { local_radio, other };

// Ask the store for the holes of `address` between `from_minute` (included) and `until_minute`
// (excluded, the minute it was last heard) that are longer than `threshold_minutes`.
struct GapLookup {
    std::string address;
    MinuteEpoch from_minute = 0;
    MinuteEpoch until_minute = 0;
    int threshold_minutes = 0;
};

// Download the last `request_minutes` of the sensor's memory now and keep the rows of `span`.
struct PlannedDownload {
    std::string address;
    MinuteSpan span;
    int request_minutes = 0;
};

// What the program intends for one sensor, for the device table.
struct MemoryGapPlan {
    enum class State { off, none, looking, downloading, planned };
    State state = State::none;
    Timestamp at {}; // when planned: not before this moment
    int failures = 0; // in a row
};

class MemoryGapPlanner {
public:
    explicit MemoryGapPlanner(MemoryGapRules rules = {});

    const MemoryGapRules& rules() const { return _rules; }
    void set_rules(const MemoryGapRules& rules) { _rules = rules; }

    // A reading of `address` heard at `moment`. `archived`: the address has no active identity.
    // The first sighting of this run over the own radio, and one after a silence longer than the
    // threshold, make the sensor's holes worth a look.
    void heard(const std::string& address, Timestamp moment, SightingRoad road, bool archived);

    // The lookup to run now, if any: only when no job is running, no download by the user either,
    // the pause since the last download is over and a sensor is due. It counts as running until
    // gaps_found or lookup_failed.
    std::optional<GapLookup> next_lookup(Timestamp now, bool manual_download_running);

    // The holes the store reported for the lookup in flight. Returns the download to start now
    // (it counts as running until download_finished), or nothing when the store has no hole the
    // program has not downloaded already in this run; the newest hole goes first.
    std::optional<PlannedDownload> gaps_found(const std::string& address, std::vector<MinuteSpan> gaps, Timestamp now);
    // The store could not be asked: the sensor is looked at again after the first retry pause.
    void lookup_failed(const std::string& address, Timestamp now);

    // The download in flight ended. Returns true for the first failure in a row, the one to log.
    bool download_finished(const std::string& address, bool success, Timestamp now);

    bool busy() const { return _in_flight.has_value(); }
    MemoryGapPlan plan_for(const std::string& address, Timestamp now) const;

private:
    struct Sensor {
        bool heard_locally = false;
        bool archived = false;
        Timestamp last_heard {};
        bool look_wanted = false;
        std::optional<Timestamp> not_before;
        int failures = 0;
        std::optional<MinuteSpan> planned;
        // Spans downloaded in this run: a minute the sensor did not have is not asked for again.
        std::vector<MinuteSpan> fetched;
    };
    enum class Job { lookup, download };

    bool due(const Sensor& sensor, Timestamp now) const;
    Timestamp earliest_start(const Sensor& sensor) const;
    Sensor* in_flight_sensor(const std::string& address, Job job);

    MemoryGapRules _rules;
    std::map<std::string, Sensor> _sensors; // by upper-case address
    std::optional<std::pair<std::string, Job>> _in_flight;
    std::optional<Timestamp> _last_download_end;
};

// The newest part of `gaps` that none of `fetched` covers, or nothing.
std::optional<MinuteSpan> newest_unfetched_gap(std::vector<MinuteSpan> gaps, const std::vector<MinuteSpan>& fetched);

} // namespace hygrowart
