#include "platform/console.h"

namespace hygrowart {

std::vector<std::string> command_line_arguments(int argc, char** argv)
{
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

void use_utf8_console()
{
    // Terminals on Linux take the bytes as they are.
}

} // namespace hygrowart
