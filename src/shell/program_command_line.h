#pragma once

// The program's own command line: --show, --autostart, --quit (--exit, --stop), --version.

#include "common/command_line.h"

namespace hygrowart {

struct ProgramOptions {
    bool show = false;
    bool autostart = false;
    bool quit = false;
    bool version = false;
};

CommandLine program_command_line();
ProgramOptions program_options_from(const ParsedArguments& arguments);

} // namespace hygrowart
