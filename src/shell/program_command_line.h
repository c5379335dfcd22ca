#pragma once

// The program's own command line: --show, --autostart, --quit (--exit, --stop), --version, and
// --headless, --read-device-memory ADDRESS [--minutes N] for the running instance.

#include "common/command_line.h"

#include <optional>
#include <string>

namespace hygrowart {

struct ProgramOptions {
    bool show = false;
    bool autostart = false;
    bool quit = false;
    bool version = false;
    // No window and no tray: a collector that logs and ends on SIGTERM, SIGINT or --quit.
    bool headless = false;
    // The running instance reads this sensor's memory, `minutes` back.
    std::optional<std::string> read_device_memory;
    int minutes = 1440;
};

CommandLine program_command_line();
// Throws UsageError for a blank address or minutes outside 1 … 28800.
ProgramOptions program_options_from(const ParsedArguments& arguments);

} // namespace hygrowart
