#include "shell/cli_tool.h"

#include "common/command_line.h"
#include "database/measurement_database.h"
#include "shell/app_settings.h"
#include "shell/database_writes.h"
#include "shell/import_progress.h"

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

CommandLine import_email_command_line()
{
    CommandLine command_line(std::string(PROGRAM) + " import-email",
        "Importiert Govee-CSV-Exporte in die Messwertdatenbank und zeigt das Ergebnis als JSON. "
        "Fortschritt und Fehler erscheinen auf der Standardfehlerausgabe.");
    command_line.add_value(
        {"--database"}, "DATEI", "Messwertdatenbank (Vorgabe: die Datenbank aus den Einstellungen des Programms)");
    command_line.add_positional("PFAD", "CSV-Datei, Ordner mit CSV-Dateien oder vorhandene analysis.json");
    return command_line;
}

std::string overview_text()
{
    return std::string("Aufruf: ") + PROGRAM
        + " BEFEHL [OPTIONEN]\n\n"
          "Befehle:\n"
          "  summary        Summen der Messwertdatenbank als JSON\n"
          "  import-email   Govee-CSV-Exporte importieren, Ergebnis als JSON\n\n"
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

std::filesystem::path path_argument(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Each progress message with its share and remaining time: on a terminal one line rewritten in
// place, elsewhere (a log, a pipe) one line per message.
class ProgressPrinter {
public:
    ProgressPrinter(std::ostream& err, bool terminal)
        : _err(err), _terminal(terminal), _progress(std::chrono::steady_clock::now())
    {
    }

    void print(const std::string& message)
    {
        const std::string detail
            = _progress.update(message, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
        const std::string line = message + " (" + detail + ")";
        if (!_terminal) {
            _err << line << '\n' << std::flush;
            return;
        }
        const std::size_t width = characters(line);
        _err << '\r' << line << std::string(_shown_width > width ? _shown_width - width : 0, ' ') << std::flush;
        _shown_width = width;
    }

    // Ends the line being rewritten, so what follows starts on a line of its own.
    void finish()
    {
        if (_terminal && _shown_width > 0) {
            _err << '\n' << std::flush;
            _shown_width = 0;
        }
    }

private:
    static std::size_t characters(const std::string& utf8)
    {
        std::size_t count = 0;
        for (const char c : utf8) {
            count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        }
        return count;
    }

    std::ostream& _err;
    bool _terminal;
    ImportProgress _progress;
    std::size_t _shown_width = 0;
};

nlohmann::ordered_json import_result_json(const ImportResult& result)
{
    return {{"source", result.source}, {"files", result.files}, {"files_skipped", result.files_skipped},
        {"rows_read", result.rows_read}, {"rows_valid", result.rows_valid}, {"variants_added", result.variants_added},
        {"devices", result.devices}, {"elapsed_seconds", result.elapsed_seconds}, {"assumptions", result.assumptions},
        {"source_minutes_before", result.source_minutes_before}, {"source_minutes_after", result.source_minutes_after}};
}

int run_import_email(
    const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool err_is_terminal)
{
    const CommandLine command_line = import_email_command_line();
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
    ProgressPrinter printer(err, err_is_terminal);
    try {
        const std::optional<std::string> database_option = parsed.value("--database");
        // The store's own lock and SQLite's busy time-out let this run beside the program.
        MeasurementDatabase database(database_option ? path_argument(*database_option) : program_database_path());
        const ImportResult result = database.import_email_folder(path_argument(parsed.positionals.front()),
            [&printer](const std::string& message) { printer.print(message); });
        printer.finish();
        out << import_result_json(result).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return 0;
    } catch (const std::exception& error) {
        printer.finish();
        err << "E-Mail-/CSV-Import fehlgeschlagen: " << error.what() << '\n';
        return 1;
    }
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
    const std::filesystem::path path = database_option ? path_argument(*database_option) : program_database_path();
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

int run_cli_tool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool err_is_terminal)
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
    if (command == "import-email") {
        return run_import_email(rest, out, err, err_is_terminal);
    }
    err << overview_text() << "\nUnbekannter Befehl: " << command << '\n';
    return 2;
}

} // namespace hygrowart
