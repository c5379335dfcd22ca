/*
 * Runs Windows PowerShell without a console window and waits until it exits, the limit passes or
 * the caller asks to stop. The result says which of these happened; it carries an exit code only
 * after an exit and an error text only when the start failed. After a time-out or a stop the
 * process is not ended, only its handle is closed.
 */
#include "platform/hidden_process.h"

#include "platform/windows/wide_text.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hygrowart {

namespace {

// FormatMessageW allocates the buffer itself, so it is released with LocalFree. A message such as
// "Access is denied.\r\n" loses its line end and full stop; a code without a message, say 12345,
// gives "Windows-Fehler 12345".
std::string system_error_text(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? utf8_from_wide(buffer) : std::string();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "Windows-Fehler " + std::to_string(code) : text;
}

std::wstring powershell_program()
{
    std::vector<wchar_t> folder(MAX_PATH + 1);
    const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed, so a value not below the buffer's size means failure.
    if (length == 0 || length >= folder.size()) {
        return {};
    }
    return std::wstring(folder.data(), length) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

} // namespace

HiddenProcessEnding run_hidden_powershell(
    const std::wstring& arguments, std::chrono::milliseconds limit, const std::stop_token& stop)
{
    const std::wstring program = powershell_program();
    if (program.empty()) {
        return {HiddenProcessEnding::Kind::not_started, 0, system_error_text(GetLastError())};
    }
    // CreateProcess may write into the command line, so it gets its own copy.
    std::wstring command_line = L"\"" + program + L"\" " + arguments;
    std::vector<wchar_t> writable(command_line.begin(), command_line.end());
    writable.push_back(L'\0');

    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
            &startup, &process)) {
        return {HiddenProcessEnding::Kind::not_started, 0, system_error_text(GetLastError())};
    }
    // Closing the thread handle does not affect the running process; only the process handle is
    // needed for waiting.
    CloseHandle(process.hThread);

    // Waits in short slices so that quitting the program need not wait for the elevation prompt.
    HiddenProcessEnding ending {HiddenProcessEnding::Kind::timed_out, 0, {}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (stop.stop_requested()) {
            ending.kind = HiddenProcessEnding::Kind::stopped;
            break;
        }
        // The cast drops fractions, so less than one millisecond left already counts as timed out.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // With 250 ms left the waits are 100, 100 and about 50 ms, so a stop request is noticed
        // after roughly 100 ms at most.
        const DWORD slice = static_cast<DWORD>(std::min<long long>(left.count(), 100));
        if (WaitForSingleObject(process.hProcess, slice) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            ending = {HiddenProcessEnding::Kind::exited, code, {}};
            break;
        }
    }
    CloseHandle(process.hProcess);
    return ending;
}

} // namespace hygrowart
