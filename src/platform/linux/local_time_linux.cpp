#include "platform/local_time.h"

#include <ctime>

namespace hygrowart {

LocalTimeFields local_time_fields(std::int64_t seconds_since_epoch)
{
    const auto moment = static_cast<std::time_t>(seconds_since_epoch);
    std::tm local {};
    if (localtime_r(&moment, &local) == nullptr) {
        // Only for moments beyond any calendar the C library can hold.
        gmtime_r(&moment, &local);
        local.tm_gmtoff = 0;
    }
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<int>(local.tm_gmtoff)};
}

} // namespace hygrowart

namespace hygrowart {

std::int64_t seconds_since_epoch_from_local(const LocalTimeFields& fields)
{
    std::tm local {};
    local.tm_year = fields.year - 1900;
    local.tm_mon = fields.month - 1;
    local.tm_mday = fields.day;
    local.tm_hour = fields.hour;
    local.tm_min = fields.minute;
    local.tm_sec = fields.second;
    local.tm_isdst = 1; // try summer time first: the earlier of two equal clock readings
    std::tm probe = local;
    const std::time_t summer = std::mktime(&probe);
    if (summer != -1 && probe.tm_isdst > 0 && probe.tm_hour == fields.hour && probe.tm_min == fields.minute) {
        return summer;
    }
    local.tm_isdst = 0;
    return std::mktime(&local);
}

} // namespace hygrowart

namespace hygrowart {

std::string local_zone_name(std::int64_t seconds_since_epoch)
{
    const auto moment = static_cast<std::time_t>(seconds_since_epoch);
    std::tm local {};
    if (localtime_r(&moment, &local) == nullptr || local.tm_zone == nullptr) {
        return {};
    }
    return local.tm_zone;
}

} // namespace hygrowart
