/*
 * Guards a bool with a mutex and pairs it with a condition variable; once set, it stays set for
 * every waiter until cleared.
 */
#include "common/event_flag.h"

namespace hygrowart {

void EventFlag::set()
{
    {
        const std::lock_guard lock(_mutex);
        _set = true;
    }
    _changed.notify_all();
}

void EventFlag::clear()
{
    const std::lock_guard lock(_mutex);
    _set = false;
}

bool EventFlag::is_set() const
{
    const std::lock_guard lock(_mutex);
    return _set;
}

bool EventFlag::wait_for(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(_mutex);
    // Returns at once if already set.
    return _changed.wait_for(lock, timeout, [this] { return _set; });
}

} // namespace hygrowart
