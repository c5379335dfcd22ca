/*
 * Registers the switches of the executable and turns parsed arguments into a ProgramOptions value.
 * The two functions are coupled by text: program_options_from looks switches up by the spellings
 * registered in program_command_line, so a rename has to happen in both. Plain flags are copied as
 * they are, while the two switches that carry a value are checked and end in UsageError when
 * unusable.
 */
#include "shell/program_command_line.h"

#include "sensors/govee_history.h"

namespace hygrowart {

CommandLine program_command_line()
{
    CommandLine command_line("hygrowart", "Windows-Tray-App für Govee-H5075-Temperatur- und Feuchtelogger.");
    command_line.add_flag({"--show"}, "Hauptfenster beim Start sofort anzeigen");
    command_line.add_flag({"--autostart"}, "Start aus dem Windows-Autostart; Fenster bleibt verborgen");
    command_line.add_flag({"--quit", "--exit", "--stop"}, "Laufende Instanz beenden");
    command_line.add_flag({"--version"}, "Versionsnummer anzeigen und beenden");
    command_line.add_flag({"--headless"},
        "Ohne Fenster und Tray-Symbol sammeln (Scan, Proxy, Netzordner, Weiterleitung); Ende mit SIGTERM, "
        "Strg+C oder --quit");
    command_line.add_value({"--read-device-memory"}, "ADRESSE",
        "Die laufende Instanz liest den Gerätespeicher dieses Loggers und übernimmt die Datensätze");
    command_line.add_value({"--minutes"}, "MINUTEN",
        "mit --read-device-memory: so viele Minuten zurück anfordern (1 bis 28800, Standard: 1440)");
    return command_line;
}

ProgramOptions program_options_from(const ParsedArguments& arguments)
{
    ProgramOptions options;
    options.show = arguments.has_flag("--show");
    options.autostart = arguments.has_flag("--autostart");
    options.quit = arguments.has_flag("--quit");
    options.version = arguments.has_flag("--version");
    options.headless = arguments.has_flag("--headless");
    options.read_device_memory = arguments.value("--read-device-memory");
    // An absent switch skips this test. An empty value and one of blanks or tabs both yield npos
    // and are refused; the address format is not checked here.
    if (options.read_device_memory && options.read_device_memory->find_first_not_of(" \t") == std::string::npos) {
        throw UsageError("--read-device-memory erwartet die Bluetooth-Adresse eines Loggers");
    }
    if (const std::optional<std::string> minutes = arguments.value("--minutes")) {
        // Relies on read_device_memory having been filled above. Without --minutes the whole block
        // is skipped and the default of 1440 stays.
        if (!options.read_device_memory) {
            throw UsageError("--minutes gilt nur zusammen mit --read-device-memory");
        }
        const std::optional<int> parsed = parse_history_minutes(*minutes);
        if (!parsed) {
            throw UsageError("--minutes muss eine ganze Zahl von 1 bis 28800 sein: " + *minutes);
        }
        options.minutes = *parsed;
    }
    return options;
}

} // namespace hygrowart
