#include "platform/termination_requests.h"

#include <windows.h>

#include <chrono>
#include <thread>

namespace hygrowart {

namespace {

std::function<void()>* current_request = nullptr;

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event)
{
    if (current_request == nullptr) {
        return FALSE;
    }
    (*current_request)();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give the program its 3 s to save and stop.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return TRUE;
}

class WindowsTerminationWatch final : public TerminationWatch {
public:
    explicit WindowsTerminationWatch(std::function<void()> request) : _request(std::move(request))
    {
        current_request = &_request;
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }

    ~WindowsTerminationWatch() override
    {
        SetConsoleCtrlHandler(on_console_event, FALSE);
        current_request = nullptr;
    }

private:
    std::function<void()> _request;
};

} // namespace

std::unique_ptr<TerminationWatch> watch_termination_requests(std::function<void()> request)
{
    return std::make_unique<WindowsTerminationWatch>(std::move(request));
}

} // namespace hygrowart
