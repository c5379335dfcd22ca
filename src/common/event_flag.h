#pragma once

// A flag that threads set, clear and wait for, with an optional time limit: the stop and wake
// signals of the background workers.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hygrowart {

class EventFlag {
public:
    void set();
    void clear();
    bool is_set() const;

    // Waits until the flag is set or the time has passed; returns whether it is set.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _set = false;
};

} // namespace hygrowart
