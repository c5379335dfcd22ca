#include "shell/program_command_line.h"

namespace hygrowart {

CommandLine program_command_line()
{
    CommandLine command_line("hygrowart", "Windows-Tray-App für Govee-H5075-Temperatur- und Feuchtelogger.");
    command_line.add_flag({"--show"}, "Hauptfenster beim Start sofort anzeigen");
    command_line.add_flag({"--autostart"}, "Start aus dem Windows-Autostart; Fenster bleibt verborgen");
    command_line.add_flag({"--quit", "--exit", "--stop"}, "Laufende Instanz beenden");
    command_line.add_flag({"--version"}, "Versionsnummer anzeigen und beenden");
    return command_line;
}

ProgramOptions program_options_from(const ParsedArguments& arguments)
{
    return {arguments.has_flag("--show"), arguments.has_flag("--autostart"), arguments.has_flag("--quit"),
        arguments.has_flag("--version")};
}

} // namespace hygrowart
