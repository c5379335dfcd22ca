#pragma once

// A callback that a stop request runs, as std::stop_callback. Windows does without that class for
// the reason stop_wait.h gives: MinGW-w64's libstdc++ 12 (no futex) can lose the wake-up of the
// semaphore on which a std::stop_callback's destructor waits while the stop request still runs
// the callback on another thread, and the destructor then never returns. Our callbacks wake the
// very thread that destroys them, so that moment is the usual one. There one watcher thread per
// process looks at the registered tokens every STOP_POLL and runs the callbacks of those stopped;
// the destructor waits for a callback that is running on plain mutex and condition variable.
// As with std::stop_callback, a stop requested before the construction runs the callback at once,
// in the constructing thread, and the destructor returns only once the callback is over.

#include "common/stop_wait.h"

#include <stop_token>
#include <utility>

#ifdef _WIN32
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace hygrowart {

#ifdef _WIN32
namespace stop_watch {

struct Entry {
    std::stop_token stop;
    void (*run)(void* owner);
    void* owner;
    bool running = false;
};

// Never destroyed: its thread ends by itself a moment after the last callback went, so nothing
// is left to join when the process ends (and a join at the end of a Windows process can hang).
class Watcher {
public:
    void add(Entry& entry)
    {
        {
            const std::lock_guard lock(_mutex);
            _entries.push_back(&entry);
            if (!_watching) {
                if (_thread.joinable()) {
                    _thread.join(); // ended already: it let go of the lock for the last time
                }
                _watching = true;
                _thread = std::thread([this] { watch(); });
            }
        }
        _changed.notify_all();
    }

    void remove(Entry& entry)
    {
        std::unique_lock lock(_mutex);
        if (std::this_thread::get_id() != _watcher) {
            _changed.wait(lock, [&entry] { return !entry.running; });
        }
        std::erase(_entries, &entry);
    }

private:
    void watch()
    {
        std::unique_lock lock(_mutex);
        _watcher = std::this_thread::get_id();
        auto idle_since = std::chrono::steady_clock::now();
        for (;;) {
            const auto stopped = std::find_if(_entries.begin(), _entries.end(),
                [](const Entry* entry) { return !entry->running && entry->stop.stop_requested(); });
            if (stopped == _entries.end()) {
                const auto now = std::chrono::steady_clock::now();
                if (!_entries.empty()) {
                    idle_since = now;
                } else if (now - idle_since >= IDLE_END) {
                    _watching = false;
                    _watcher = {};
                    return;
                }
                _changed.wait_for(lock, STOP_POLL);
                continue;
            }
            // Taken off before it runs, so that it runs once; its owner waits in remove().
            Entry& entry = **stopped;
            _entries.erase(stopped);
            entry.running = true;
            lock.unlock();
            entry.run(entry.owner);
            lock.lock();
            entry.running = false;
            _changed.notify_all();
        }
    }

    static constexpr std::chrono::seconds IDLE_END {1};

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Entry*> _entries;
    std::thread _thread;
    std::thread::id _watcher;
    bool _watching = false;
};

inline Watcher& watcher()
{
    static Watcher* const instance = new Watcher;
    return *instance;
}

} // namespace stop_watch
#endif

template <typename Callback> class StopCallback {
public:
    template <typename C>
    StopCallback(const std::stop_token& stop, C&& callback)
#ifdef _WIN32
        : _callback(std::forward<C>(callback)), _entry {stop, &StopCallback::run, this}
    {
        if (stop.stop_requested()) {
            _callback();
        } else if (stop.stop_possible()) {
            stop_watch::watcher().add(_entry);
            _registered = true;
        }
    }
#else
        : _callback(stop, std::forward<C>(callback))
    {
    }
#endif

    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

#ifdef _WIN32
    ~StopCallback()
    {
        if (_registered) {
            stop_watch::watcher().remove(_entry);
        }
    }
#else
    ~StopCallback() = default;
#endif

private:
#ifdef _WIN32
    static void run(void* owner)
    {
        static_cast<StopCallback*>(owner)->_callback();
    }

    // The watcher runs and marks it even when the owner was declared const.
    mutable Callback _callback;
    mutable stop_watch::Entry _entry;
    bool _registered = false;
#else
    std::stop_callback<Callback> _callback;
#endif
};

template <typename Callback> StopCallback(const std::stop_token&, Callback) -> StopCallback<Callback>;

} // namespace hygrowart
