#pragma once

// Runs a test under another local time zone and restores the previous one afterwards. On
// Windows the zone belongs to the whole computer (under Wine: the host's /etc/localtime) and a
// process cannot change it: there a test may only name the zone the computer is in, and a test
// that needs a second zone skips that part (ScopedTimeZone::settable()).

#include "platform/local_time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace hygrowart::testing {

class ScopedTimeZone {
public:
#ifdef _WIN32
    static constexpr bool settable()
    {
        return false;
    }
    static constexpr const char* NOT_SETTABLE
        = "Windows: die Zeitzone gilt für den ganzen Rechner, ein Test kann sie nicht umstellen";

    explicit ScopedTimeZone(const char* zone)
    {
        // Winter and summer offsets of the zones the tests name, checked against the computer's.
        struct Known {
            const char* zone;
            int winter;
            int summer;
        };
        static constexpr Known KNOWN[]
            = {{"Europe/Berlin", 3600, 7200}, {"UTC", 0, 0}, {"America/New_York", -5 * 3600, -4 * 3600}};
        for (const Known& known : KNOWN) {
            if (std::string(known.zone) == zone) {
                const int winter = local_time_fields(1'704'110'400).utc_offset_seconds; // 2024-01-01 12:00 UTC
                const int summer = local_time_fields(1'719'835'200).utc_offset_seconds; // 2024-07-01 12:00 UTC
                if (winter != known.winter || summer != known.summer) {
                    throw std::runtime_error(std::string("Der Test braucht die Zeitzone ") + zone
                        + " für den ganzen Rechner (tools/windows/test.sh stellt Europe/Berlin ein)");
                }
                return;
            }
        }
        throw std::runtime_error(std::string("Unbekannte Zeitzone für Windows: ") + zone);
    }
    ~ScopedTimeZone() = default;
#else
    static constexpr bool settable()
    {
        return true;
    }
    static constexpr const char* NOT_SETTABLE = "";

    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* previous = std::getenv("TZ")) {
            _previous = previous;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (_previous) {
            setenv("TZ", _previous->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
#endif
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> _previous;
};

} // namespace hygrowart::testing

// For the part of a test that needs a second time zone: skips the rest of the test, with the
// reason, where a process cannot set its zone (Windows).
#define HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE()                                                                     \
    do {                                                                                                               \
        if (!::hygrowart::testing::ScopedTimeZone::settable()) {                                                       \
            GTEST_SKIP() << ::hygrowart::testing::ScopedTimeZone::NOT_SETTABLE;                                        \
        }                                                                                                              \
    } while (false)
