#pragma once

// The computer's local time zone: calendar fields and UTC offset of a moment. Fast enough to
// run for every row of a journal with millions of lines.

#include <cstdint>
#include <string>

namespace hygrowart {

struct LocalTimeFields {
    int year = 1970;
    int month = 1; // 1 … 12
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int utc_offset_seconds = 0; // local minus UTC, east positive
};

// The local calendar fields of a moment given in whole seconds since 1970-01-01 00:00 UTC.
LocalTimeFields local_time_fields(std::int64_t seconds_since_epoch);

// The moment at which the local clock shows these fields (offset ignored). A time that the
// clock shows twice (autumn) gives the earlier moment; one it skips (spring) is read with the
// offset in force before the change, as the C library does.
std::int64_t seconds_since_epoch_from_local(const LocalTimeFields& fields);

// The name the operating system gives the local zone in force at that moment ("CEST" on Linux
// and for Windows's Central European zones, else Windows's own name such as "Eastern Daylight
// Time"), UTF-8.
std::string local_zone_name(std::int64_t seconds_since_epoch);

} // namespace hygrowart
