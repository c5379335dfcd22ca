#include "platform/local_time.h"

#include <windows.h>

#include <algorithm>
#include <string>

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

using ZoneConversion = BOOL(WINAPI*)(const DYNAMIC_TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME);

// A conversion of kernel32 looked up at run time: Windows has both Ex functions since Windows 7,
// Wine (8.0) lacks them in kernel32, and a program that imports them would not even start there.
ZoneConversion zone_conversion(const char* name)
{
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel != nullptr ? reinterpret_cast<ZoneConversion>(reinterpret_cast<void*>(GetProcAddress(kernel, name)))
                             : nullptr;
}

// Without the Ex function: the zone's rules of that year, applied with the plain conversion.
bool convert_with_year_rules(DYNAMIC_TIME_ZONE_INFORMATION zone, const SYSTEMTIME& from, SYSTEMTIME& to,
    BOOL(WINAPI* convert)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME))
{
    TIME_ZONE_INFORMATION year_rules {};
    if (!GetTimeZoneInformationForYear(from.wYear, &zone, &year_rules)) {
        return false;
    }
    return convert(&year_rules, &from, &to) != FALSE;
}

} // namespace

LocalTimeFields local_time_fields(std::int64_t seconds_since_epoch)
{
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
    static const ZoneConversion to_local = zone_conversion("SystemTimeToTzSpecificLocalTimeEx");
    const bool converted = to_local != nullptr
        ? to_local(&zone, &utc, &local) != FALSE
        : convert_with_year_rules(zone, utc, local, SystemTimeToTzSpecificLocalTime);
    if (!converted) {
        local = utc;
    }
    const auto offset = static_cast<int>(seconds_from(local) - seconds_since_epoch);
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, offset};
}

} // namespace hygrowart

namespace hygrowart {

namespace {

bool shows(const LocalTimeFields& shown, const LocalTimeFields& fields)
{
    return shown.year == fields.year && shown.month == fields.month && shown.day == fields.day
        && shown.hour == fields.hour && shown.minute == fields.minute && shown.second == fields.second;
}

// The fields read as if they were UTC.
std::int64_t seconds_as_utc(const LocalTimeFields& fields)
{
    SYSTEMTIME time {};
    time.wYear = static_cast<WORD>(fields.year);
    time.wMonth = static_cast<WORD>(fields.month);
    time.wDay = static_cast<WORD>(fields.day);
    time.wHour = static_cast<WORD>(fields.hour);
    time.wMinute = static_cast<WORD>(fields.minute);
    time.wSecond = static_cast<WORD>(fields.second);
    return seconds_from(time);
}

} // namespace

// Built on local_time_fields rather than on TzSpecificLocalTimeToSystemTime, whose answer for a
// time the clock skips is not the C library's (Wine reads it with the summer offset): the offsets
// a day before and a day after are the only ones the clock can show then; of the moments they
// give, those at which the clock shows these fields count, the earlier first; none shows them in
// the spring gap, which is then read with the offset before the change.
std::int64_t seconds_since_epoch_from_local(const LocalTimeFields& fields)
{
    constexpr std::int64_t DAY = 86400;
    const std::int64_t naive = seconds_as_utc(fields);
    const std::int64_t before = naive - local_time_fields(naive - DAY).utc_offset_seconds;
    const std::int64_t after = naive - local_time_fields(naive + DAY).utc_offset_seconds;
    const std::int64_t earlier = std::min(before, after);
    const std::int64_t later = std::max(before, after);
    if (shows(local_time_fields(earlier), fields)) {
        return earlier;
    }
    if (shows(local_time_fields(later), fields)) {
        return later;
    }
    return before;
}

} // namespace hygrowart

namespace hygrowart {

std::string local_zone_name(std::int64_t seconds_since_epoch)
{
    DYNAMIC_TIME_ZONE_INFORMATION zone {};
    GetDynamicTimeZoneInformation(&zone);
    const LocalTimeFields local = local_time_fields(seconds_since_epoch);
    // Summer time is in force when the offset differs from the standard one.
    const bool daylight = -local.utc_offset_seconds / 60 != static_cast<int>(zone.Bias + zone.StandardBias);
    // The Central European zones under the names Linux reports, whatever the language of Windows
    // (an English one says "W. Europe Daylight Time", which names no abbreviation).
    const std::wstring key = zone.TimeZoneKeyName;
    if (key == L"W. Europe Standard Time" || key == L"Central Europe Standard Time" || key == L"Romance Standard Time"
        || key == L"Central European Standard Time") {
        return daylight ? "CEST" : "CET";
    }
    return utf8_from_wide(daylight ? zone.DaylightName : zone.StandardName);
}

} // namespace hygrowart
