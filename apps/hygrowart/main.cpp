// hygrowart: the tray program.

#include "platform/console.h"
#include "shell/app_info.h"
#include "shell/program_command_line.h"
#include "ui/main_window.h"

#include <QApplication>

#include <iostream>

int main(int argc, char** argv)
{
    hygrowart::use_utf8_console();
    // The command line is read before any window system is touched, so --version and --help
    // also work without a display.
    const hygrowart::CommandLine command_line = hygrowart::program_command_line();
    hygrowart::ProgramOptions options;
    try {
        const hygrowart::ParsedArguments parsed = command_line.parse(hygrowart::command_line_arguments(argc, argv));
        if (parsed.help_requested) {
            std::cout << command_line.help_text();
            return 0;
        }
        options = hygrowart::program_options_from(parsed);
    } catch (const hygrowart::UsageError& error) {
        std::cerr << command_line.usage_error_text(error.what());
        return 2;
    }
    if (options.version) {
        std::cout << hygrowart::APP_NAME << ' ' << hygrowart::APP_VERSION << '\n';
        return 0;
    }

    QApplication application(argc, argv);
    hygrowart::MainWindow window;
    // Until the tray icon exists the window is the only way to reach the program, so it is
    // shown on every start.
    window.show();
    return application.exec();
}
