#pragma once

// What a console program needs from the operating system: its arguments as UTF-8 and a console
// that shows UTF-8 output (umlauts, °C) correctly.

#include <string>
#include <vector>

namespace hygrowart {

// The arguments after the program name, as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes the console interpret our UTF-8 output as such, and the standard streams pass every byte
// as written (no carriage returns added on Windows).
void use_utf8_console();

// For the tray program, which Windows starts without a console (GUI subsystem): when it was
// started from a console window, its output (--help, --version, messages) goes to that console.
// Output that was already sent to a file or a pipe stays there. Does nothing on Linux.
void attach_parent_console();

// True when standard error goes to a console rather than a file or a pipe.
bool standard_error_is_terminal();

} // namespace hygrowart
