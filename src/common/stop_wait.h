#pragma once

// Condition waits that a stop request ends early, as the stop-token overloads of
// std::condition_variable_any. Windows does without those overloads: MinGW-w64's libstdc++ 12
// (no futex) can lose the wake-up of the semaphore that a std::stop_callback's destructor waits
// on while the stop request is still running the callback, and each of those waits destroys one
// as it returns, mostly at exactly that moment (the callback's notify is what woke it). The wait
// then never returns. There the token is looked at every STOP_POLL instead. Like the standard
// overloads, each returns the predicate's last value.

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <utility>

namespace hygrowart {

inline constexpr std::chrono::milliseconds STOP_POLL {20};

template <typename Lock, typename Clock, typename Duration, typename Predicate>
bool wait_until_or_stop(std::condition_variable_any& condition, Lock& lock, const std::stop_token& stop,
    const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready)
{
#ifdef _WIN32
    while (!ready()) {
        const auto now = Clock::now();
        if (stop.stop_requested() || now >= deadline) {
            return ready();
        }
        if (deadline - now > STOP_POLL) {
            condition.wait_for(lock, STOP_POLL);
        } else {
            condition.wait_until(lock, deadline);
        }
    }
    return true;
#else
    return condition.wait_until(lock, stop, deadline, std::move(ready));
#endif
}

template <typename Lock, typename Rep, typename Period, typename Predicate>
bool wait_for_or_stop(std::condition_variable_any& condition, Lock& lock, const std::stop_token& stop,
    const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
{
    return wait_until_or_stop(condition, lock, stop, std::chrono::steady_clock::now() + timeout, std::move(ready));
}

template <typename Lock, typename Predicate>
bool wait_or_stop(std::condition_variable_any& condition, Lock& lock, const std::stop_token& stop, Predicate ready)
{
#ifdef _WIN32
    while (!ready()) {
        if (stop.stop_requested()) {
            return ready();
        }
        condition.wait_for(lock, STOP_POLL);
    }
    return true;
#else
    return condition.wait(lock, stop, std::move(ready));
#endif
}

} // namespace hygrowart
