#pragma once

// Short jobs a window starts and forgets: a search, a connection test, an update check. Each runs
// on a WorkerThread of its own; the owner outlives every window that starts one, and its stop()
// (or end) asks every job to stop and joins it, so no job outlives the program's objects. A job
// reports through whatever it was given (usually the event queue); its window may be gone by then.

#include "common/worker_thread.h"

#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace hygrowart {

class BackgroundTasks {
public:
    BackgroundTasks() = default;
    // stop().
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Starts `body` on a thread named `name`; jobs that have finished are joined on the way.
    // False, and nothing started, once stop() has begun.
    bool run(std::string name, WorkerThread::Body body);
    // Asks every job to stop and waits for each.
    void stop();
    // Jobs started and not yet joined.
    std::size_t running();

private:
    void join_finished(); // with _mutex held

    std::mutex _mutex;
    bool _stopping = false;
    std::list<std::unique_ptr<WorkerThread>> _jobs;
};

} // namespace hygrowart
