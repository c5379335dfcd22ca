#pragma once

// The device-information plan at work, without threads or timers: which sensor the periodic
// tick reads now, the in-flight marker that keeps the program to one read at a time, and the
// read worker's job from the read to the recorded outcome. The application runs the tick on its
// timer and the job on a worker thread under the radio lock, and posts the job's outcome.

#include "sensors/device_information_database.h"
#include "sensors/govee_device_info.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// A sensor the program knows, with the moment of its newest row (absent when unreadable).
struct KnownSensor {
    std::string address;
    std::optional<Timestamp> newest_at;
};

// Whether a sensor whose newest row is from `newest_at` can be heard now: at most
// `reachable_seconds` old; a moment in the future counts, an unreadable one does not.
bool heard_recently(std::optional<Timestamp> newest_at, Timestamp now, double reachable_seconds);

// Marks the one read in flight. Main thread only: set when a read starts, cleared when its
// outcome arrives.
class DeviceInformationReadMarker {
public:
    // Marks `address` (upper-cased) and returns true, or false when a read is already in flight.
    bool try_start(std::string_view address);
    void finish();
    bool in_flight() const { return _address.has_value(); }
    const std::optional<std::string>& address() const { return _address; }

private:
    std::optional<std::string> _address;
};

// One tick: nothing while a read is in flight; otherwise every known sensor gets a plan if it
// has none, and the result is the due sensor that is due longest among those heard recently.
// Throws DatabaseError (the caller logs it and ticks again later).
std::optional<std::string> device_information_to_read(const DeviceInformationReadMarker& marker,
    DeviceInformationDatabase& store, const std::vector<KnownSensor>& known, const LocalMoment& now,
    double reachable_seconds);

// What a read worker posts when it ends.
struct DeviceInformationOutcome {
    std::string address;
    std::optional<DeviceInformation> result; // what was read, also when storing it failed
    std::optional<std::string> error; // why the read failed, or why its outcome could not be stored
    std::optional<LocalMoment> next_attempt; // absent when the outcome could not be stored
};

using DeviceInformationReader = std::function<DeviceInformation(const std::string& address)>;
// A log record at warning level: the message and the details of the error behind it.
using DeviceInformationLog = std::function<void(const std::string& message, const std::string& details)>;

// Reads the sensor and records the outcome in the store. Never throws: every failure, also one
// of the store, ends in an outcome, so the message that clears the in-flight marker is always
// posted and a store that cannot be written does not stop later reads for good. A read that
// failed because `stop` came (the program is ending) is not the sensor's failure: it is not
// recorded, and the plan stays as it was.
DeviceInformationOutcome read_and_record_device_information(const std::string& address,
    const DeviceInformationReader& read, DeviceInformationDatabase& store, const LocalMoment& attempted,
    const DeviceInformationLog& log, const std::stop_token& stop = {});

} // namespace hygrowart
