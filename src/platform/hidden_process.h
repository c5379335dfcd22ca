#pragma once

// Starting a helper program without a console window and waiting for it, Windows only: the
// firewall set-up launches Windows PowerShell this way.

#include <chrono>
#include <stop_token>
#include <string>

namespace hygrowart {

struct HiddenProcessEnding {
    enum class Kind {
        exited, // exit_code holds the program's exit code
        timed_out, // still running after the limit; left alone
        stopped, // the stop token was triggered while waiting; the program is left alone
        not_started, // error holds the system's reason
    };
    Kind kind = Kind::not_started;
    unsigned long exit_code = 0;
    std::string error; // UTF-8
};

// Runs the system's Windows PowerShell (from the system folder, never from the current folder or
// the search path) with `arguments`, a command line after the program name as CreateProcess
// takes it, and waits at most `limit`. A stop request ends the wait within a tenth of a second.
HiddenProcessEnding run_hidden_powershell(
    const std::wstring& arguments, std::chrono::milliseconds limit, const std::stop_token& stop);

} // namespace hygrowart
