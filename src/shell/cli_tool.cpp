#include "shell/cli_tool.h"

#include "common/command_line.h"
#include "database/measurement_database.h"
#include "shell/app_settings.h"
#include "shell/database_writes.h"

#include <nlohmann/json.hpp>

#include <ostream>

namespace hygrowart {

namespace {

constexpr const char* PROGRAM = "hygrowart-cli";

CommandLine summary_command_line()
{
    CommandLine command_line(std::string(PROGRAM) + " summary", "Zeigt die Summen der Messwertdatenbank als JSON.");
    command_line.add_value(
        {"--database"}, "DATEI", "Messwertdatenbank (Vorgabe: die Datenbank aus den Einstellungen des Programms)");
    return command_line;
}

std::string overview_text()
{
    return std::string("Aufruf: ") + PROGRAM
        + " BEFEHL [OPTIONEN]\n\n"
          "Befehle:\n"
          "  summary   Summen der Messwertdatenbank als JSON\n\n"
          "Hilfe zu einem Befehl: "
        + PROGRAM + " BEFEHL --help\n";
}

// The program's database file: its setting, else the file in the data folder.
std::filesystem::path program_database_path()
{
    AppSettings settings(settings_path(), nullptr); // secrets are not needed here
    settings.load();
    return measurement_database_path(settings.get(settings::database_path), app_data_dir());
}

int run_summary(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    const CommandLine command_line = summary_command_line();
    ParsedArguments parsed;
    try {
        parsed = command_line.parse(arguments);
    } catch (const UsageError& error) {
        err << command_line.usage_error_text(error.what());
        return 2;
    }
    if (parsed.help_requested) {
        out << command_line.help_text();
        return 0;
    }
    const std::optional<std::string> database_option = parsed.value("--database");
    const std::filesystem::path path = database_option
        ? std::filesystem::path(std::u8string(database_option->begin(), database_option->end()))
        : program_database_path();
    if (database_option && !std::filesystem::exists(path)) {
        // A summary never creates a database where the user mistyped a name.
        err << "Die Messwertdatenbank „" << *database_option << "“ gibt es nicht.\n";
        return 1;
    }
    try {
        const MeasurementDatabase database(path);
        const DatabaseSummary totals = database.summary();
        nlohmann::ordered_json summary {{"path", totals.path}, {"journal_mode", totals.journal_mode},
            {"devices", totals.devices}, {"variants", totals.variants}, {"minutes", totals.minutes},
            {"events", totals.events}, {"bytes", totals.bytes}, {"live", totals.live},
            {"smartphone", totals.smartphone}, {"email", totals.email}};
        out << summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return 0;
    } catch (const std::exception& error) {
        err << "Die Messwertdatenbank kann nicht gelesen werden: " << error.what() << '\n';
        return 1;
    }
}

} // namespace

int run_cli_tool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    if (arguments.empty()) {
        err << overview_text();
        return 2;
    }
    const std::string& command = arguments.front();
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command == "-h" || command == "--help") {
        out << overview_text();
        return 0;
    }
    if (command == "summary") {
        return run_summary(rest, out, err);
    }
    err << overview_text() << "\nUnbekannter Befehl: " << command << '\n';
    return 2;
}

} // namespace hygrowart
