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
    return {local.tm_year + 1900, local.tm_mon + 1,   local.tm_mday,
            local.tm_hour,        local.tm_min,       local.tm_sec,
            static_cast<int>(local.tm_gmtoff)};
}

} // namespace hygrowart
