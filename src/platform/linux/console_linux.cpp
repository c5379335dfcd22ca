#include "platform/console.h"

#include <unistd.h>

namespace hygrowart {

std::vector<std::string> command_line_arguments(int argc, char** argv)
{
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

void use_utf8_console()
{
    // Terminals on Linux take the bytes as they are.
}

void attach_parent_console()
{
    // A Linux program always keeps the standard streams it was started with.
}

bool standard_error_is_terminal()
{
    return isatty(STDERR_FILENO) == 1;
}

} // namespace hygrowart
