#pragma once

// The operating system asking a program without a window to end: SIGTERM and SIGINT on Linux
// (systemd's stop, Ctrl+C), Ctrl+C, Ctrl+Break, closing the console, logoff and shutdown on
// Windows.

#include <functional>
#include <memory>

namespace hygrowart {

class TerminationWatch {
public:
    virtual ~TerminationWatch() = default;
};

// From now on `request` is called each time the system asks the process to end, until the
// returned watch is destroyed; never inside a signal handler, but possibly on a thread of the
// system's (Windows), so it should only hand the request to the main thread. One watch at a time;
// on Linux it needs a running Qt application object.
std::unique_ptr<TerminationWatch> watch_termination_requests(std::function<void()> request);

} // namespace hygrowart
