#pragma once

// Where the store has no minute of a sensor: the holes between its stored minutes, whatever road
// the minutes came by (own scan, proxy, other computers, the shared folder, imports).

#include "database/measurement_database.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace hygrowart {

// Missing minutes from `first_minute` to `last_minute`, both included (minute epochs).
struct StoredGap {
    std::int64_t first_minute = 0;
    std::int64_t last_minute = 0;
};

// The holes of the sensor at `address` longer than `longer_than` minutes that end before
// `until_minute`, the minute it was heard, which counts as stored. A hole that began before
// `from_minute` is cut there; the time before the sensor's first stored minute is no hole.
// Oldest first. Throws DatabaseError.
std::vector<StoredGap> stored_minute_gaps(const MeasurementDatabase& database, std::string_view address,
    std::int64_t from_minute, std::int64_t until_minute, int longer_than);

} // namespace hygrowart
