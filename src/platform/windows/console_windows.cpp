#include "platform/console.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "platform/windows/wide_text.h"

namespace hygrowart {

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/)
{
    // argv holds the ANSI code page on Windows; the wide command line has every character.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int index = 1; wide != nullptr && index < count; ++index) {
        arguments.push_back(utf8_from_wide(wide[index]));
    }
    LocalFree(wide);
    return arguments;
}

void use_utf8_console()
{
    SetConsoleOutputCP(CP_UTF8);
    // The bytes as written, as on Linux: JSON and CSV on standard output keep their line ends
    // instead of gaining a carriage return before each.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void attach_parent_console()
{
    const auto missing = [](DWORD which) {
        const HANDLE handle = GetStdHandle(which);
        return handle == nullptr || handle == INVALID_HANDLE_VALUE;
    };
    const bool output_missing = missing(STD_OUTPUT_HANDLE);
    const bool error_missing = missing(STD_ERROR_HANDLE);
    if ((!output_missing && !error_missing) || !AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    FILE* reopened = nullptr;
    if (output_missing) {
        freopen_s(&reopened, "CONOUT$", "w", stdout);
    }
    if (error_missing) {
        freopen_s(&reopened, "CONOUT$", "w", stderr);
    }
}

bool standard_error_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

} // namespace hygrowart
