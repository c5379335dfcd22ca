#include "platform/local_time.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace hygrowart {

namespace {

constexpr std::int64_t EPOCH_DIFFERENCE_SECONDS = 11644473600LL; // 1601-01-01 to 1970-01-01
constexpr std::int64_t TICKS_PER_SECOND = 10000000LL;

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

std::int64_t seconds_since_epoch_from_local(const LocalTimeFields& fields)
{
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
    static const ZoneConversion to_utc = zone_conversion("TzSpecificLocalTimeToSystemTimeEx");
    const bool converted = to_utc != nullptr
        ? to_utc(&zone, &local, &utc) != FALSE
        : convert_with_year_rules(zone, local, utc, TzSpecificLocalTimeToSystemTime);
    if (!converted) {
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
