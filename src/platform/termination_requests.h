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

// From now on `request` runs on the main thread's event loop (never inside a signal handler)
// each time the system asks the process to end, until the returned watch is destroyed. Needs a
// running Qt application object; one watch at a time.
std::unique_ptr<TerminationWatch> watch_termination_requests(std::function<void()> request);

} // namespace hygrowart
