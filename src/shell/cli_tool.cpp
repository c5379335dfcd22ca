/*
 * Runs one command of a command-line tool on the measurement database and returns the exit status:
 * 0 for a finished run or help, 1 for a failed one, 2 for a wrong command line. run_cli_tool picks
 * the command by the first argument and passes on the rest; the command describes its options in a
 * CommandLine and sends them through parse_arguments before it opens a database. Results go to
 * `out`, progress and error messages to `err`, so a caller can redirect the JSON or CSV alone.
 * Work on the opened store sits in a try block that turns an exception into a message and status
 * 1.
 */
#include "shell/cli_tool.h"

#include "analysis/ventilation_detection.h"
#include "common/command_line.h"
#include "database/measurement_database.h"
#include "identities/timestamp_text.h"
#include "platform/local_time.h"
#include "shell/app_settings.h"
#include "shell/database_writes.h"
#include "shell/import_progress.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <ostream>

namespace hygrowart {

namespace {

// Stands in every usage line and in the hints that name another command, so a renamed executable
// needs a change here only.
constexpr const char* PROGRAM = "hygrowart-cli";

// Printed on `out` when help is asked for and on `err` when the command is missing or unknown. The
// command names are written out by hand here and again in the comparisons of run_cli_tool; a new
// command needs both.
std::string overview_text()
{
    // The chain has to begin with a std::string: PROGRAM and the literals are plain character
    // pointers, which cannot be added to each other.
    return std::string("Aufruf: ") + PROGRAM
        + " BEFEHL [OPTIONEN]\n\n"
          "Befehle:\n"
          "  summary        Summen der Messwertdatenbank als JSON\n"
          "  devices        Geräte der Messwertdatenbank als JSON\n"
          "  series         Diagrammwerte eines Geräts als CSV\n"
          "  import-email   Govee-CSV-Exporte importieren, Ergebnis als JSON\n"
          "  import-backup  Govee-Daten aus iPad-/iPhone-Sicherungen importieren, Ergebnis als JSON\n"
          "  ventilation    Lüftungshinweise der Messwertdatenbank berechnen (Ergebnis als JSON) oder auflisten\n\n"
          "Hilfe zu einem Befehl: "
        + PROGRAM + " BEFEHL --help\n";
}

// The program's database file: its setting, else the file in the data folder.
std::filesystem::path program_database_path()
{
    AppSettings settings(settings_path(), nullptr); // secrets are not needed here
    // A missing or malformed settings.json gives the defaults instead of an error, so the tool
    // also works where no settings were ever stored. Nothing is saved back. Looking up the data
    // folder creates it, even for a command that only reads.
    settings.load();
    return measurement_database_path(settings.get(settings::database_path), app_data_dir());
}

// Takes the argument's bytes as UTF-8 on each platform. A path built straight from the std::string
// would use the system's narrow encoding, which on Windows is usually a code page, and a folder
// with an umlaut would not be found.
std::filesystem::path path_argument(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Each progress message with its share and remaining time: on a terminal one line rewritten in
// place, elsewhere (a log, a pipe) one line per message.
class ProgressPrinter {
public:
    // The steady clock reading taken here is the start that _progress gets, so the printer is to
    // be built right before the work it reports on. The stream is kept by reference and must
    // outlive the printer.
    ProgressPrinter(std::ostream& err, bool terminal)
        : _err(err), _terminal(terminal), _progress(std::chrono::steady_clock::now())
    {
    }

    void print(const std::string& message)
    {
        // Kept because share() redraws the line with the same message and a new detail text.
        _message = message;
        show(_progress.update(message, std::chrono::steady_clock::now(), std::chrono::system_clock::now()));
    }

    // A larger share of the work done rewrites the line on a terminal; elsewhere the next message
    // carries it.
    void share(double done)
    {
        // take_share() stands first so that the share is recorded without a terminal too, where
        // nothing is printed until the next message. With the operands swapped, the short-circuit
        // would skip the call there.
        if (_progress.take_share(done) && _terminal) {
            show(_progress.detail(std::chrono::steady_clock::now(), std::chrono::system_clock::now()));
        }
    }

    // Ends the line being rewritten, so what follows starts on a line of its own.
    void finish()
    {
        // A width of 0 means that no line is open. Resetting it makes a second finish() write
        // nothing and keeps the next line from being padded for text that is no longer on its row.
        // Without a terminal show() has already ended each line.
        if (_terminal && _shown_width > 0) {
            _err << '\n' << std::flush;
            _shown_width = 0;
        }
    }

private:
    void show(const std::string& detail)
    {
        const std::string line = _message + " (" + detail + ")";
        if (!_terminal) {
            _err << line << '\n' << std::flush;
            return;
        }
        // Counted in characters, since the padding below has to match what the terminal shows and
        // not the number of bytes.
        const std::size_t width = characters(line);
        // The carriage return goes back to the first column but erases nothing, so blanks cover
        // the tail of a longer predecessor: after 40 characters, a line of 33 gets 7 blanks. The
        // comparison comes before the subtraction because the widths are unsigned, and 33 - 40
        // would wrap to a huge count.
        _err << '\r' << line << std::string(_shown_width > width ? _shown_width - width : 0, ' ') << std::flush;
        _shown_width = width;
    }

    // Counts UTF-8 code points by leaving out continuation bytes, those of the form 10xxxxxx.
    // "Gerät" has 6 bytes: ä is C3 A4, C3 counts, A4 masked with C0 gives 80 and does not, which
    // makes 5.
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
    std::string _message;
    // Characters in the line now open on the terminal; 0 when there is none.
    std::size_t _shown_width = 0;
};

// The ordered JSON type prints the keys in the order in which they are added here, with
// skipped_sources last.
nlohmann::ordered_json import_result_json(const ImportResult& result)
{
    nlohmann::ordered_json json {{"source", result.source}, {"files", result.files},
        {"files_skipped", result.files_skipped}, {"rows_read", result.rows_read}, {"rows_valid", result.rows_valid},
        {"variants_added", result.variants_added}, {"devices", result.devices},
        {"elapsed_seconds", result.elapsed_seconds}, {"assumptions", result.assumptions},
        {"source_minutes_before", result.source_minutes_before}, {"source_minutes_after", result.source_minutes_after}};
    // Created as an array at once, so that an import that skipped nothing prints [] and not null.
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    for (const SkippedSource& source : result.skipped_sources) {
        skipped.push_back({{"name", source.name}, {"reason", source.reason}});
    }
    json["skipped_sources"] = std::move(skipped);
    return json;
}

// Parses the command line and reads the options with `read_options`, which throws UsageError for
// a value it cannot take; an exit status when there is nothing more to do (help, or a wrong
// command line reported on `err`).
std::optional<int> parse_arguments(const CommandLine& command_line, const std::vector<std::string>& arguments,
    std::ostream& out, std::ostream& err, ParsedArguments& parsed,
    const std::function<void(const ParsedArguments&)>& read_options = {})
{
    // Parsing and the caller's own checks share one try block, so a bad value found by
    // `read_options` is reported with the same usage text and status 2 as an option the parser
    // rejects.
    try {
        parsed = command_line.parse(arguments);
        // Help is answered before `read_options` runs; otherwise "series --help" would be refused
        // for its missing --device.
        if (parsed.help_requested) {
            out << command_line.help_text();
            return 0;
        }
        if (read_options) {
            read_options(parsed);
        }
    } catch (const UsageError& error) {
        err << command_line.usage_error_text(error.what());
        return 2;
    }
    // No status means go on: `parsed` is filled and the variables set by `read_options` are ready
    // for the caller.
    return std::nullopt;
}

// The store named by --database, else the program's; nothing (reported on `err`) when a named
// file does not exist: reading never creates a database where the user mistyped a name.
std::optional<std::filesystem::path> database_to_read(const ParsedArguments& parsed, std::ostream& err)
{
    const std::optional<std::string> database_option = parsed.value("--database");
    if (!database_option) {
        // Only a name typed by the user is tested for existence; the program's own path is
        // returned as it is.
        return program_database_path();
    }
    const std::filesystem::path path = path_argument(*database_option);
    if (!std::filesystem::exists(path)) {
        err << "Die Messwertdatenbank „" << *database_option << "“ gibt es nicht.\n";
        return std::nullopt;
    }
    return path;
}

// Shared by all commands, so the option has one spelling and one help text. database_to_read and
// run_import look it up by this very name.
void add_database_option(CommandLine& command_line)
{
    command_line.add_value(
        {"--database"}, "DATEI", "Messwertdatenbank (Vorgabe: die Datenbank aus den Einstellungen des Programms)");
}

// The three words offered here are the ones source_of accepts; a new source has to be added in
// both places.
void add_source_option(CommandLine& command_line)
{
    command_line.add_value({"--source"}, "QUELLE", "live, smartphone oder email (Vorgabe: alle Quellen zusammen)");
}

// Indents by two blanks and leaves non-ASCII characters as they are. The replace handler puts
// U+FFFD in place of invalid UTF-8; the default handler would throw, and one damaged name would
// cost the whole output.
void write_json(std::ostream& out, const nlohmann::ordered_json& value)
{
    out << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

// What an import sub-command runs on the store, with its progress callback.
using ImportCall = std::function<ImportResult(MeasurementDatabase& database, const std::filesystem::path& selected,
    const ProgressCallback& progress, const WorkShareCallback& share)>;

// Holds what differs between the imports; run_import supplies the option parsing, progress, result
// and error handling for both.
struct ImportCommand {
    // Appears in the usage line only. run_cli_tool compares the command with its own literal, so
    // the two must be kept the same.
    const char* name;
    // Must be a complete sentence with its full stop, because run_import appends another sentence
    // to it.
    const char* description;
    const char* path_help;
    // The import's label, as the import window names it in its failure box.
    const char* label;
    // Runs synchronously: the callbacks it is given refer to a printer that lives only as long as
    // the run_import call.
    ImportCall call;
};

// Runs an import on the program's store or the named one: progress with share and remaining time
// on `err`, the result as one JSON object on `out`.
int run_import(const ImportCommand& command, const std::vector<std::string>& arguments, std::ostream& out,
    std::ostream& err, bool err_is_terminal)
{
    CommandLine command_line(std::string(PROGRAM) + " " + command.name,
        std::string(command.description) + " Fortschritt und Fehler erscheinen auf der Standardfehlerausgabe.");
    add_database_option(command_line);
    command_line.add_positional("PFAD", command.path_help);
    ParsedArguments parsed;
    if (const auto done = parse_arguments(command_line, arguments, out, err, parsed)) {
        return *done;
    }
    // Declared outside the try block so that the catch block can still end an open progress line
    // before it writes the error.
    ProgressPrinter printer(err, err_is_terminal);
    try {
        // An import takes the named file without the existence test of the reading commands, so it
        // does not go through database_to_read.
        const std::optional<std::string> database_option = parsed.value("--database");
        // The store's own lock and SQLite's busy time-out let this run beside the program.
        MeasurementDatabase database(database_option ? path_argument(*database_option) : program_database_path());
        // front() relies on the PFAD argument declared above being present. Messages reach the
        // printer through print(), shares of the work through share(), and both draw the same
        // line.
        const ImportResult result = command.call(
            database, path_argument(parsed.positionals.front()),
            [&printer](const std::string& message) { printer.print(message); },
            [&printer](double done) { printer.share(done); });
        // Comes before the JSON because on a terminal both streams usually share the screen, and
        // the result would otherwise continue the progress line.
        printer.finish();
        write_json(out, import_result_json(result));
        return 0;
    } catch (const std::exception& error) {
        printer.finish();
        err << command.label << " fehlgeschlagen: " << error.what() << '\n';
        return 1;
    }
}

const ImportCommand IMPORT_EMAIL {"import-email",
    "Importiert Govee-CSV-Exporte in die Messwertdatenbank und zeigt das Ergebnis als JSON.",
    "CSV-Datei, Ordner mit CSV-Dateien oder vorhandene analysis.json", "E-Mail-/CSV-Import",
    [](MeasurementDatabase& database, const std::filesystem::path& selected, const ProgressCallback& progress,
        const WorkShareCallback& share) { return database.import_email_folder(selected, progress, share); }};

// Differs from IMPORT_EMAIL in its texts and in the store method it calls. Both return an
// ImportResult, so scripts find the same JSON keys after either import.
const ImportCommand IMPORT_BACKUP {"import-backup",
    "Importiert die Messwerte der Govee-App aus iPad-/iPhone-Sicherungen in die Messwertdatenbank und zeigt das "
    "Ergebnis als JSON.",
    "Apple-Backup-Ordner, Ordner mit Geräte-Unterordnern, Analyse-Arbeitskopie oder temperature_humidity.sqlite",
    "Smartphone-Import",
    [](MeasurementDatabase& database, const std::filesystem::path& selected, const ProgressCallback& progress,
        const WorkShareCallback& share) { return database.import_ios_backup(selected, progress, share); }};

// No option gives an empty filter, which stands for all sources together. The words are compared
// exactly, so "Live" is refused. It throws UsageError and therefore belongs inside a
// `read_options` callback, where that becomes status 2.
SourceFilter source_of(const ParsedArguments& parsed)
{
    const std::optional<std::string> source = parsed.value("--source");
    if (!source) {
        return std::nullopt;
    }
    if (*source == "live") {
        return SOURCE_LIVE;
    }
    if (*source == "smartphone") {
        return SOURCE_SMARTPHONE;
    }
    if (*source == "email") {
        return SOURCE_EMAIL;
    }
    throw UsageError("--source: „" + *source + "“ ist keine Quelle (live, smartphone oder email)");
}

// Nothing when the option is absent, so callers can tell that from a given 0. Checks the form of
// the number only; limits are up to the caller, and a negative number such as -5 passes. Like
// source_of, it is to be called inside a `read_options` callback.
std::optional<std::int64_t> whole_number_of(const ParsedArguments& parsed, const std::string& option)
{
    const std::optional<std::string> text = parsed.value(option);
    if (!text) {
        return std::nullopt;
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    // from_chars stops at the first character that does not fit, so the end has to be compared as
    // well: "30m" yields 30 without an error but leaves the "m". Empty text, a leading blank or
    // plus sign, and a number beyond 64 bits are refused too.
    if (error != std::errc() || end != text->data() + text->size()) {
        throw UsageError(option + ": „" + *text + "“ ist keine ganze Zahl");
    }
    return number;
}

int run_summary(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    CommandLine command_line(std::string(PROGRAM) + " summary", "Zeigt die Summen der Messwertdatenbank als JSON.");
    add_database_option(command_line);
    ParsedArguments parsed;
    if (const auto done = parse_arguments(command_line, arguments, out, err, parsed)) {
        return *done;
    }
    // A missing file has already been reported on `err` by this call, so only the status remains
    // to be returned.
    const auto path = database_to_read(parsed, err);
    if (!path) {
        return 1;
    }
    try {
        const MeasurementDatabase database(*path);
        const DatabaseSummary totals = database.summary();
        write_json(out,
            {{"path", totals.path}, {"journal_mode", totals.journal_mode}, {"devices", totals.devices},
                {"variants", totals.variants}, {"minutes", totals.minutes}, {"events", totals.events},
                {"bytes", totals.bytes}, {"live", totals.live}, {"smartphone", totals.smartphone},
                {"email", totals.email}});
        return 0;
    } catch (const std::exception& error) {
        err << "Die Messwertdatenbank kann nicht gelesen werden: " << error.what() << '\n';
        return 1;
    }
}

// Turns a missing value into null instead of dropping its key, so readers of the JSON find the key
// in every entry. Both branches are spelled as JSON values because the conditional operator needs
// a common type.
nlohmann::ordered_json optional_json(const auto& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

int run_devices(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    CommandLine command_line(
        std::string(PROGRAM) + " devices", "Zeigt die Geräte der Messwertdatenbank als JSON, nach Namen sortiert.");
    add_source_option(command_line);
    add_database_option(command_line);
    ParsedArguments parsed;
    SourceFilter source;
    // The source is read during parsing, so an unknown one ends with the usage text and status 2
    // before any database is looked for.
    if (const auto done = parse_arguments(command_line, arguments, out, err, parsed,
            [&](const ParsedArguments& options) { source = source_of(options); })) {
        return *done;
    }
    const auto path = database_to_read(parsed, err);
    if (!path) {
        return 1;
    }
    try {
        const MeasurementDatabase database(*path);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // The entries keep the order in which the store returns them; nothing is sorted here.
        for (const DeviceRecord& device : database.devices(source)) {
            nlohmann::ordered_json entry {{"device_key", device.device_key},
                {"ble_address", optional_json(device.ble_address)}, {"ble_name", optional_json(device.ble_name)},
                {"display_name", device.display_name}, {"model", optional_json(device.model)},
                {"identity_source", device.identity_source}, {"first_minute", optional_json(device.first_minute)},
                {"last_minute", optional_json(device.last_minute)}};
            // These three keys describe the chosen source alone and are left out entirely without
            // --source, whereas the other keys are present in either case.
            if (source) {
                entry["minute_count"] = optional_json(device.minute_count);
                entry["source_first_minute"] = optional_json(device.source_first_minute);
                entry["source_last_minute"] = optional_json(device.source_last_minute);
            }
            list.push_back(std::move(entry));
        }
        write_json(out, list);
        return 0;
    } catch (const std::exception& error) {
        err << "Die Messwertdatenbank kann nicht gelesen werden: " << error.what() << '\n';
        return 1;
    }
}

// A missing value becomes an empty cell. to_chars writes the shortest text that reads back as the
// same number, with a point whatever the locale: 21.5 gives "21.5". That form needs at most 24
// characters for a double, so the buffer of 32 is enough.
std::string csv_number(const std::optional<double>& value)
{
    if (!value) {
        return {};
    }
    char text[32];
    const auto [end, error] = std::to_chars(std::begin(text), std::end(text), *value);
    return error == std::errc() ? std::string(text, end) : std::string();
}

// The minute as local time with its offset, as the journal writes times.
std::string local_time_text(std::int64_t minute_epoch)
{
    // Minutes since the epoch become seconds: 29000000 gives 1740000000. The offset is looked up
    // for that moment and not for today, so rows on either side of a daylight-saving change carry
    // different offsets.
    const std::int64_t seconds = minute_epoch * 60;
    return timestamp_text_with_offset(
        Timestamp(std::chrono::seconds(seconds)), local_time_fields(seconds).utc_offset_seconds);
}

int run_series(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    CommandLine command_line(std::string(PROGRAM) + " series",
        "Gibt die Diagrammwerte eines Geräts als CSV aus (Trennzeichen „;“), eine Zeile je Zeitabschnitt.");
    command_line.add_value({"--device"}, "SCHLÜSSEL", "Geräteschlüssel, wie ihn „devices“ nennt (Pflicht)");
    add_source_option(command_line);
    command_line.add_value({"--range-minutes"}, "N", "nur die letzten N Minuten bis zu den neuesten Daten des Geräts");
    command_line.add_value({"--bucket-minutes"}, "N", "kleinste Länge eines Zeitabschnitts in Minuten");
    command_line.add_value({"--max-points"}, "N", "höchstens so viele Zeitabschnitte, 100 bis 5000 (Vorgabe 1800)");
    add_database_option(command_line);
    ParsedArguments parsed;
    SourceFilter source;
    std::optional<std::int64_t> range;
    std::optional<std::int64_t> bucket;
    std::optional<std::int64_t> max_points;
    if (const auto done
        = parse_arguments(command_line, arguments, out, err, parsed, [&](const ParsedArguments& options) {
              // add_value() declares the option without making it compulsory, so its absence is
              // caught here. That is what makes the unchecked dereference of --device further down
              // valid.
              if (!options.value("--device")) {
                  throw UsageError("--device fehlt");
              }
              source = source_of(options);
              // The three numbers stay empty when not given. Range and bucket length are handed to
              // chart_rows in that state; only the number of points gets a default in this
              // function.
              range = whole_number_of(options, "--range-minutes");
              bucket = whole_number_of(options, "--bucket-minutes");
              max_points = whole_number_of(options, "--max-points");
          })) {
        return *done;
    }
    const auto path = database_to_read(parsed, err);
    if (!path) {
        return 1;
    }
    try {
        const MeasurementDatabase database(*path);
        const std::string device = *parsed.value("--device");
        // Looked up without the chosen source, so the message about an unknown device is about the
        // key itself and not about a device that merely lacks data from that source.
        const std::vector<DeviceRecord> known = database.devices();
        if (std::none_of(
                known.begin(), known.end(), [&](const DeviceRecord& record) { return record.device_key == device; })) {
            err << "Das Gerät „" << device << "“ gibt es in der Messwertdatenbank nicht; „" << PROGRAM
                << " devices“ nennt die vorhandenen.\n";
            return 1;
        }
        // The clamp makes the 64-bit number fit the int: 5000000000 becomes 1000000, and -3
        // becomes 0. It is deliberately no check of the 100 to 5000 named in the help text, which
        // are narrower.
        const int points
            = static_cast<int>(std::clamp<std::int64_t>(max_points.value_or(DEFAULT_CHART_POINTS), 0, 1'000'000));
        // Range and bucket have the same type, so swapping these last two arguments would still
        // compile.
        const std::vector<ChartRow> rows = database.chart_rows(device, source, points, range, bucket);
        // The 17 column names must match the writes below in order: minute and local time, the
        // twelve values of the inner loop, then the two counts and the bucket length.
        out << "minute_epoch;local_time;temperature_c;temperature_min_c;temperature_max_c;humidity_percent;"
               "humidity_min_percent;humidity_max_percent;battery_percent;battery_min_percent;battery_max_percent;"
               "rssi_dbm;rssi_min_dbm;rssi_max_dbm;variant_count;measurement_count;bucket_minutes\n";
        for (const ChartRow& row : rows) {
            const AggregatedValues& v = row.values;
            out << row.minute_epoch << ';' << local_time_text(row.minute_epoch);
            // The loop goes over pointers, so no value is copied, in the order of the header. The
            // separator is written for a missing value too, which keeps the later columns in
            // place: a row without battery values has three empty cells there.
            for (const auto* value : {&v.temperature_c, &v.temperature_min_c, &v.temperature_max_c, &v.humidity_percent,
                     &v.humidity_min_percent, &v.humidity_max_percent, &v.battery_percent, &v.battery_min_percent,
                     &v.battery_max_percent, &v.rssi_dbm, &v.rssi_min_dbm, &v.rssi_max_dbm}) {
                out << ';' << csv_number(*value);
            }
            out << ';' << v.variant_count << ';' << v.measurement_count << ';' << row.bucket_minutes << '\n';
        }
        return 0;
    } catch (const std::exception& error) {
        err << "Die Messwertdatenbank kann nicht gelesen werden: " << error.what() << '\n';
        return 1;
    }
}

// Without --list: the analysis over the whole store, its summary on `out`. With --list: only
// what the last analysis stored, as the ventilation view lists it, nothing is computed.
int run_ventilation(
    const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool err_is_terminal)
{
    CommandLine command_line(std::string(PROGRAM) + " ventilation",
        "Berechnet die Lüftungshinweise aller Geräte neu, speichert sie in der Messwertdatenbank und zeigt die "
        "Zusammenfassung als JSON; Fortschritt und Fehler erscheinen auf der Standardfehlerausgabe. Mit --list "
        "werden stattdessen nur die gespeicherten Hinweise als CSV (Trennzeichen „;“) ausgegeben, ohne "
        "Umgebungssensoren.");
    add_database_option(command_line);
    command_line.add_value({"--csv"}, "DATEI", "zusätzlich eine CSV-Kopie der Hinweise in diese Datei schreiben");
    command_line.add_value({"--list"}, "N", "nur die neuesten N gespeicherten Hinweise ausgeben (1 bis 50000)");
    ParsedArguments parsed;
    std::optional<std::int64_t> list;
    if (const auto done
        = parse_arguments(command_line, arguments, out, err, parsed, [&](const ParsedArguments& options) {
              list = whole_number_of(options, "--list");
              // The upper limit also makes the later cast of the number to int lossless.
              if (list && (*list < 1 || *list > 50'000)) {
                  throw UsageError("--list: „" + *options.value("--list") + "“ liegt nicht zwischen 1 und 50000");
              }
              // The listing computes nothing and returns before the analysis, the only user of
              // --csv, so the pair is refused instead of one option being silently ignored.
              if (list && options.value("--csv")) {
                  throw UsageError("--list und --csv lassen sich nicht zusammen angeben");
              }
          })) {
        return *done;
    }
    const auto path = database_to_read(parsed, err);
    if (!path) {
        return 1;
    }
    // Both ways out of this block return, so the analysis below runs only without --list.
    if (list) {
        try {
            const MeasurementDatabase database(*path);
            out << ventilation_csv_line(ventilation_csv_header(), "\n");
            for (const VentilationEventRow& row : event_rows(database, static_cast<int>(*list))) {
                out << ventilation_csv_line(ventilation_csv_fields(row), "\n");
            }
            return 0;
        } catch (const std::exception& error) {
            err << "Die Messwertdatenbank kann nicht gelesen werden: " << error.what() << '\n';
            return 1;
        }
    }
    ProgressPrinter printer(err, err_is_terminal);
    try {
        const MeasurementDatabase database(*path);
        const std::optional<std::string> csv = parsed.value("--csv");
        // Only messages are passed on here, no shares of work, so on a terminal the line changes
        // with each message and not in between. Without --csv the empty path asks for no copy.
        const VentilationSummary summary = detect_ventilation_events(
            database, [&printer](const std::string& message) { printer.print(message); },
            csv ? std::optional<std::filesystem::path>(path_argument(*csv)) : std::nullopt);
        printer.finish();
        out << ventilation_summary_json(summary) << '\n';
        return 0;
    } catch (const std::exception& error) {
        printer.finish();
        err << "Lüftungsanalyse fehlgeschlagen: " << error.what() << '\n';
        return 1;
    }
}

} // namespace

// Expects the arguments without the program's name, as the first one is taken for the command. The
// terminal flag is passed only to the commands that show progress.
int run_cli_tool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool err_is_terminal)
{
    if (arguments.empty()) {
        err << overview_text();
        return 2;
    }
    const std::string& command = arguments.front();
    // Valid because the empty list has returned above; a command given alone leaves an empty list,
    // which its own parser judges.
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command == "-h" || command == "--help") {
        out << overview_text();
        return 0;
    }
    if (command == "summary") {
        return run_summary(rest, out, err);
    }
    if (command == "devices") {
        return run_devices(rest, out, err);
    }
    if (command == "series") {
        return run_series(rest, out, err);
    }
    if (command == "import-email") {
        return run_import(IMPORT_EMAIL, rest, out, err, err_is_terminal);
    }
    if (command == "import-backup") {
        return run_import(IMPORT_BACKUP, rest, out, err, err_is_terminal);
    }
    if (command == "ventilation") {
        return run_ventilation(rest, out, err, err_is_terminal);
    }
    // The message follows the long overview so that it ends up as the last line on the screen.
    err << overview_text() << "\nUnbekannter Befehl: " << command << '\n';
    return 2;
}

} // namespace hygrowart
