#pragma once

// The one way a background worker of this program runs. A worker owns a WorkerThread: the
// thread is always joined, never left behind, and stop is a request that every wait of the
// worker sees at once. Waits between rounds use wait(), which a stop or a wake ends early;
// blocking calls that cannot watch a flag (sockets, event loops) register a std::stop_callback
// on the body's token that breaks them (closes the socket, quits the loop) when stop comes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace hygrowart {

class WorkerThread {
public:
    using Body = std::function<void(std::stop_token stop)>;

    WorkerThread() = default;
    // Stops and joins.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs `body` on a new thread named `name`. Does nothing and returns false while an earlier
    // thread has not been joined by stop(). An exception that escapes the body is logged.
    bool start(std::string name, Body body);
    // Asks the body to end: its wait() returns at once and the stop callbacks registered on its
    // token run now, on the calling thread. Returns at once.
    void request_stop();
    // request_stop(), then waits until the body has returned. Does nothing when none runs.
    void stop();
    // Whether a thread was started and not yet joined.
    bool started() const { return _thread.joinable(); }
    // True once the body has returned, also before stop() has joined it; false after the time-out.
    bool wait_finished(std::chrono::milliseconds timeout);

    // Ends the body's current wait early, or its next one if it is not waiting now.
    void wake();
    // For the body: waits until woken, stopped or `timeout` has passed, and uses up a wake.
    // Returns false when stop has been requested.
    bool wait(std::chrono::milliseconds timeout);

private:
    std::mutex _mutex;
    std::condition_variable_any _changed;
    bool _woken = false;
    bool _finished = false;
    std::stop_source _stop_source;
    std::stop_token _stop_token; // the running body's; read by wait() on its thread
    std::thread _thread;
};

// The stop token of the worker body running on this thread; one that can never stop on any other
// thread. Lets code deep inside a body (a database read) give up when its worker is stopped.
std::stop_token current_worker_stop_token();

} // namespace hygrowart
