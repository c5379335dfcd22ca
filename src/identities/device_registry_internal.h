#pragma once

// Helpers shared by the two source files of the device registry; not for other units.

#include "identities/device_registry.h"

#include <string>
#include <string_view>

namespace hygrowart::registry_detail {

inline constexpr std::string_view DEFAULT_BLE_NAME = "Govee";

// The value as text when it is a JSON string, else empty.
std::string text_of(const nlohmann::ordered_json& value);
// The text of object[key] (empty when missing or not a string).
std::string text_at(const nlohmann::ordered_json& object, std::string_view key);
// Whether a stored value counts as set: files written by hand or by older versions may hold 1,
// "ja" or an empty list where the program writes true, false or null.
bool truthy(const nlohmann::ordered_json& value);
bool truthy_at(const nlohmann::ordered_json& object, std::string_view key);

std::string upper_address(std::string_view address);
// Whether the text is already its own upper-cased form (checked without building that form).
bool is_upper_address(std::string_view address);
std::string trimmed(std::string_view text);
std::string case_folded(std::string_view text);

// The current time, asked of the clock at most once per operation, so that every "now" in one
// operation is the same moment.
class LazyNow {
public:
    explicit LazyNow(const Clock& clock) : _clock(clock) { }
    Timestamp operator()()
    {
        if (!_now) {
            _now = _clock ? _clock() : std::chrono::system_clock::now();
        }
        return *_now;
    }

private:
    const Clock& _clock;
    std::optional<Timestamp> _now;
};

// Whether a period [from, to) holds the instant; unreadable ends count as now.
inline bool period_holds(const std::optional<Timestamp>& from_instant, bool open,
    const std::optional<Timestamp>& to_instant, Timestamp instant, LazyNow& now)
{
    const Timestamp from = from_instant ? *from_instant : now();
    if (instant < from) {
        return false;
    }
    return open || instant < (to_instant ? *to_instant : now());
}

std::string timestamp_with(const Moment& value, LazyNow& now);
Timestamp datetime_with(const Moment& value, LazyNow& now);

} // namespace hygrowart::registry_detail
