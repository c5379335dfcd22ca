/*
 * Runs each job on its own worker thread and keeps the threads in a mutex-guarded list, where
 * finished ones stay until the next run, running or stop call.
 */
#include "common/background_tasks.h"

#include <chrono>

namespace hygrowart {

BackgroundTasks::~BackgroundTasks()
{
    stop();
}

bool BackgroundTasks::run(std::string name, WorkerThread::Body body)
{
    const std::lock_guard lock(_mutex);
    if (_stopping) {
        return false;
    }
    join_finished();
    auto job = std::make_unique<WorkerThread>();
    if (!job->start(std::move(name), std::move(body))) {
        return false;
    }
    _jobs.push_back(std::move(job));
    return true;
}

// Takes no lock itself, so the caller must hold _mutex; the zero wait only polls, and busy jobs
// stay listed.
void BackgroundTasks::join_finished()
{
    for (auto job = _jobs.begin(); job != _jobs.end();) {
        if ((*job)->wait_finished(std::chrono::milliseconds(0))) {
            (*job)->stop();
            job = _jobs.erase(job);
        } else {
            ++job;
        }
    }
}

void BackgroundTasks::stop()
{
    std::list<std::unique_ptr<WorkerThread>> jobs;
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        // A concurrent run either got its job into this list or sees _stopping; waiting happens
        // unlocked, so a job calling run or running isn't blocked.
        jobs.swap(_jobs);
    }
    // Every job hears the stop first, so they end side by side rather than one after another.
    for (const auto& job : jobs) {
        job->request_stop();
    }
    for (const auto& job : jobs) {
        job->stop();
    }
}

std::size_t BackgroundTasks::running()
{
    const std::lock_guard lock(_mutex);
    join_finished();
    return _jobs.size();
}

} // namespace hygrowart
