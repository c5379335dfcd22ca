/*
 * Converts between epoch seconds and local calendar fields by way of SYSTEMTIME and FILETIME ticks
 * of 100 ns counted from 1601. Both directions ask Windows for the zone settings on each call and
 * treat local time as UTC when the zone conversion fails. The zone name is chosen from the offset
 * that the forward conversion returns.
 */
#include "platform/local_time.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace hygrowart {

namespace {

constexpr std::int64_t EPOCH_DIFFERENCE_SECONDS = 11644473600LL; // 1601-01-01 to 1970-01-01
constexpr std::int64_t TICKS_PER_SECOND = 10000000LL;

// Reads the fields as if they were UTC, whatever zone they belong to; the offset calculation below
// relies on that.
std::int64_t seconds_from(const SYSTEMTIME& time)
{
    FILETIME file_time {};
    SystemTimeToFileTime(&time, &file_time);
    const std::int64_t ticks = (static_cast<std::int64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
    return ticks / TICKS_PER_SECOND - EPOCH_DIFFERENCE_SECONDS;
}

} // namespace

LocalTimeFields local_time_fields(std::int64_t seconds_since_epoch)
{
    // Epoch second 0 becomes 11644473600 * 10000000 = 116444736000000000 ticks, split into two
    // 32-bit halves for FILETIME.
    const std::int64_t ticks = (seconds_since_epoch + EPOCH_DIFFERENCE_SECONDS) * TICKS_PER_SECOND;
    FILETIME file_time {};
    file_time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
    file_time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME utc {};
    SYSTEMTIME local {};
    FileTimeToSystemTime(&file_time, &utc);
    // The dynamic zone information applies the rules of the moment's own year, not today's.
    DYNAMIC_TIME_ZONE_INFORMATION zone {};
    GetDynamicTimeZoneInformation(&zone);
    if (!SystemTimeToTzSpecificLocalTimeEx(&zone, &utc, &local)) {
        local = utc;
    }
    // Local fields read as UTC run ahead by the offset: at UTC+1 the difference is 3600, and after
    // the fallback it is 0.
    const auto offset = static_cast<int>(seconds_from(local) - seconds_since_epoch);
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, offset};
}

} // namespace hygrowart

namespace hygrowart {

std::int64_t seconds_since_epoch_from_local(const LocalTimeFields& fields)
{
    // The offset in `fields` is not consulted; the zone's rules decide.
    SYSTEMTIME local {};
    local.wYear = static_cast<WORD>(fields.year);
    local.wMonth = static_cast<WORD>(fields.month);
    local.wDay = static_cast<WORD>(fields.day);
    local.wHour = static_cast<WORD>(fields.hour);
    local.wMinute = static_cast<WORD>(fields.minute);
    local.wSecond = static_cast<WORD>(fields.second);
    DYNAMIC_TIME_ZONE_INFORMATION zone {};
    GetDynamicTimeZoneInformation(&zone);
    SYSTEMTIME utc {};
    if (!TzSpecificLocalTimeToSystemTimeEx(&zone, &local, &utc)) {
        utc = local;
    }
    return seconds_from(utc);
}

} // namespace hygrowart

namespace hygrowart {

std::string local_zone_name(std::int64_t seconds_since_epoch)
{
    DYNAMIC_TIME_ZONE_INFORMATION zone {};
    GetDynamicTimeZoneInformation(&zone);
    // Bias counts minutes from local time to UTC, hence the minus below: an offset of 7200 gives
    // -120, which differs from a standard bias of -60 and selects the daylight name.
    const LocalTimeFields local = local_time_fields(seconds_since_epoch);
    // Summer time is in force when the offset differs from the standard one.
    const bool daylight = -local.utc_offset_seconds / 60 != static_cast<int>(zone.Bias + zone.StandardBias);
    return utf8_from_wide(daylight ? zone.DaylightName : zone.StandardName);
}

} // namespace hygrowart
