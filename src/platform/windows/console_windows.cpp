#include "platform/console.h"

#include <windows.h>

#include <shellapi.h>

namespace hygrowart {

namespace {

std::string utf8_from_wide(const wchar_t* text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string result(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    return result;
}

} // namespace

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
}

} // namespace hygrowart
