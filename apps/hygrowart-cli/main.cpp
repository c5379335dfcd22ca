// hygrowart-cli: the measurement stores from the command line.

#include "platform/console.h"
#include "shell/cli_tool.h"

#include <QCoreApplication>

#include <iostream>

// Hands the command line and the standard streams to run_cli_tool, whose return value becomes the
// exit status, and tells it whether standard error is a terminal.
int main(int argc, char** argv)
{
    hygrowart::use_utf8_console();
    const QCoreApplication application(argc, argv);
    std::vector<std::string> arguments = hygrowart::command_line_arguments(argc, argv);
    return hygrowart::run_cli_tool(arguments, std::cout, std::cerr, hygrowart::standard_error_is_terminal());
}
