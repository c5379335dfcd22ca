/*
 * Command-line reader for Govee H5075 sensors with two routes: a timed scan of their BLE
 * advertisements, or a download of one sensor's stored minutes. The entry function parses and
 * checks the options, then takes one route. In a scan, each advertisement is filtered and decoded,
 * and the latest reading per address survives; a download yields journal rows instead. Both routes
 * end alike: the result is printed as a table or JSON, then saved as JSON if a path was given.
 * Results go to `out` and errors to `err`, and the outcome is returned as an exit code.
 */
#include "sensors/govee_live_reader.h"

#include "common/ascii_text.h"

#include "common/command_line.h"
#include "common/number_text.h"
#include "platform/local_time.h"
#include "sensors/govee_history.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>

namespace hygrowart {

namespace {

// Pads to a width counted in characters, not bytes, so "Küche" lines up like "Flur".
std::string pad_right(const std::string& text, std::size_t width)
{
    // In UTF-8 a continuation byte has the top bits 10, so counting the other bytes counts
    // characters: "Küche" is 6 bytes but 5 characters and gets 8 spaces at width 13. Text already
    // at or over the width is returned whole, never cut.
    const auto characters = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xc0) != 0x80; }));
    return characters >= width ? text : text + std::string(width - characters, ' ');
}

std::string local_table_time(Timestamp timestamp)
{
    // floor rounds towards the earlier second even before 1970: half a second before the epoch
    // gives -1, where a plain cast would give 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp).time_since_epoch().count();
    const LocalTimeFields local = local_time_fields(seconds);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day, local.hour,
        local.minute, local.second);
    return text;
}

// One decimal, right-aligned in `width` characters, with a decimal point whatever the locale says.
std::string decimal_column(double value, std::size_t width)
{
    const std::string digits = fixed_decimals(value, 1);
    return digits.size() < width ? std::string(width - digits.size(), ' ') + digits : digits;
}

// `format` must contain exactly one conversion for an int, since nothing checks it here; results
// over 63 characters are cut.
std::string formatted(const char* format, int value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The defaults named in these help texts, 20 seconds and 1440 minutes, are set separately in
// scan_seconds_from and history_minutes_from, so a change must be made in both places.
CommandLine reader_command_line()
{
    CommandLine command_line("hygrowart-reader",
        "Dekodiert aktuelle BLE-Werbepakete von Govee-H5075-Loggern oder liest den Gerätespeicher eines Loggers.");
    command_line.add_value({"--seconds"}, "SEKUNDEN", "Dauer des vollständigen Scans in Sekunden (Standard: 20)");
    command_line.add_flag({"--json"}, "Ausgabe als JSON");
    command_line.add_value({"--save"}, "DATEI", "JSON-Ergebnis zusätzlich in diese Datei schreiben");
    command_line.add_value({"--history"}, "ADRESSE", "statt zu scannen den Gerätespeicher dieses Loggers lesen");
    command_line.add_value(
        {"--minutes"}, "MINUTEN", "mit --history: so viele Minuten zurück anfordern (1 bis 28800, Standard: 1440)");
    return command_line;
}

int history_minutes_from(const ParsedArguments& arguments)
{
    const std::optional<std::string> text = arguments.value("--minutes");
    if (!text) {
        // 1440 is 24 hours of 60 minutes. Returning before the --history check lets a plain scan
        // pass, although it never uses the value.
        return 1440;
    }
    if (!arguments.value("--history")) {
        throw UsageError("--minutes gilt nur zusammen mit --history");
    }
    const std::optional<int> minutes = parse_history_minutes(*text);
    if (!minutes) {
        throw UsageError("--minutes muss eine ganze Zahl von 1 bis 28800 sein: " + *text);
    }
    return *minutes;
}

std::string history_json_text(const std::vector<JournalRow>& rows)
{
    // Created explicitly as an array, because a default-constructed JSON value is null and would
    // stay null when there are no rows.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const JournalRow& row : rows) {
        array.push_back(row.to_json());
    }
    return row_json_text(array, 2);
}

// Writes the JSON result, creating missing folders; returns a German error text on failure.
std::optional<std::string> save_json(const std::string& path, const std::string& json_text);

// Reads a sensor's memory; the progress goes to `err` as it happens.
int run_history_download(const ParsedArguments& parsed, const std::string& address, int minutes, GattCentral& central,
    std::ostream& out, std::ostream& err)
{
    HistoryDownload download;
    try {
        // No stop token is passed, so the call blocks until the download ends by itself or throws.
        download = download_history(central, address, minutes, [&err](const std::string& text) {
            err << text << "\n";
            // Flushed line by line so that each step is visible while the download is still
            // blocking.
            err.flush();
        });
    } catch (const BleError& error) {
        err << "Gerätespeicher konnte nicht gelesen werden: " << error.what() << "\n";
        return 1;
    } catch (const HistoryDownloadError& error) {
        err << "Gerätespeicher konnte nicht gelesen werden: " << error.what() << "\n";
        return 1;
    }
    err << download.rows.size()
        << " Datensätze aus dem Gerätespeicher gelesen. Fehlversuche davor: " << download.errors.size() << "\n";

    const bool as_json = parsed.has_flag("--json");
    const std::optional<std::string> save_path = parsed.value("--save");
    // Built once for both uses. The saved file holds JSON even when the table is what gets
    // printed.
    const std::string json_text = (as_json || save_path) ? history_json_text(download.rows) : std::string();
    // Printed before saving, so a failed save changes the exit code to 1 but does not cost the
    // user the result.
    out << (as_json ? json_text + "\n" : format_history_table(download.rows));
    out.flush();
    if (save_path) {
        if (const auto failure = save_json(*save_path, json_text)) {
            err << *failure << "\n";
            return 1;
        }
    }
    return 0;
}

double scan_seconds_from(const ParsedArguments& arguments)
{
    const std::optional<std::string> text = arguments.value("--seconds");
    if (!text) {
        return 20.0;
    }
    double seconds = 0.0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, seconds);
    // from_chars stops at the first character that doesn't fit, so "20s" is refused because `stop`
    // is not at the end. It also accepts "inf" and "nan", which the isfinite check turns away.
    if (error != std::errc() || stop != end || !std::isfinite(seconds)) {
        throw UsageError("ungültige Zahl für --seconds: " + *text);
    }
    if (seconds <= 0.0) {
        throw UsageError("--seconds muss größer als 0 sein");
    }
    return seconds;
}

std::optional<std::string> save_json(const std::string& path, const std::string& json_text)
{
    const QString file_path = QString::fromStdString(path);
    const QFileInfo file_info(file_path);
    // mkpath also succeeds when the folder already exists. For a bare file name the absolute path
    // is the current directory.
    if (!QDir().mkpath(file_info.absolutePath())) {
        return "Ordner " + file_info.absolutePath().toStdString() + " konnte nicht angelegt werden.";
    }
    QSaveFile file(file_path);
    const QByteArray bytes = QByteArray::fromStdString(json_text + "\n");
    // QSaveFile writes to a temporary file and replaces the target only in commit. The
    // short-circuit order means a failed open or a short write never reaches commit, so an
    // existing file keeps its old content.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        return "Datei " + path + " konnte nicht geschrieben werden: " + file.errorString().toStdString();
    }
    return std::nullopt;
}

} // namespace

std::optional<H5075Reading> reading_from_advertisement(
    const BleAdvertisement& advertisement, Timestamp heard_at, std::ostream& diagnostics)
{
    const auto payload = advertisement.manufacturer_data.find(GOVEE_COMPANY_ID);
    if (payload == advertisement.manufacturer_data.end()) {
        return std::nullopt;
    }
    const std::string name = advertisement.device_name.value_or(advertisement.local_name.value_or(""));
    // Compared in upper case so that "gvh5075_1234" matches too; the reading still receives the
    // name as it was sent. Other devices are passed over without a diagnostic.
    if (ascii_upper(name).find("H5075") == std::string::npos) {
        return std::nullopt;
    }
    try {
        return decode_h5075_manufacturer_data(
            payload->second, advertisement.address, name, heard_at, advertisement.rssi_dbm);
    } catch (const H5075DecodeError& error) {
        // A packet that can't be decoded is reported and dropped here, so it does not end the scan
        // for the other sensors.
        diagnostics << "Dekodierfehler bei " << advertisement.address << ": " << error.what() << "\n";
        return std::nullopt;
    }
}

std::vector<H5075Reading> scan_h5075(
    BleScanner& scanner, double seconds, std::ostream& diagnostics, const Clock& now, const std::stop_token& stop)
{
    // The platform delivers every advertisement on this thread, so the map needs no lock.
    std::map<std::string, H5075Reading> newest_by_address;
    scanner.scan(
        seconds,
        [&](const BleAdvertisement& advertisement) {
            if (auto reading = reading_from_advertisement(advertisement, now(), diagnostics)) {
                // The key is copied out first, because the reading that owns the address is moved
                // in the same call.
                std::string address = reading->address;
                // insert_or_assign replaces the earlier entry, so a sensor heard three times
                // leaves one reading, the last delivered; a plain insert would keep the first.
                newest_by_address.insert_or_assign(std::move(address), std::move(*reading));
            }
        },
        stop);
    std::vector<H5075Reading> readings;
    readings.reserve(newest_by_address.size());
    for (auto& [address, reading] : newest_by_address) {
        readings.push_back(std::move(reading));
    }
    return readings; // the map already orders them by address
}

std::string format_reading_table(const std::vector<H5075Reading>& readings)
{
    if (readings.empty()) {
        return "Keine sendenden Govee H5075 gefunden.\n";
    }
    std::string table = "Zeit                 Gerät          Adresse             Temp.     Feuchte  Batterie  RSSI   "
                        "Rohdaten\n";
    for (const H5075Reading& reading : readings) {
        // The widths must agree with the header above and with format_history_table. A missing
        // RSSI takes 7 spaces and a dash, the same 8 characters as "%4d" plus " dBm", so the raw
        // data stays aligned.
        table += local_table_time(reading.timestamp) + "  " + pad_right(reading.name, 13) + "  "
            + pad_right(reading.address, 17) + "  " + decimal_column(reading.temperature_c, 5) + " °C  "
            + decimal_column(reading.relative_humidity_percent, 6) + " %  " + formatted("%3d", reading.battery_percent)
            + " %    " + (reading.rssi_dbm ? formatted("%4d", *reading.rssi_dbm) + " dBm" : std::string(7, ' ') + "-")
            + "  " + reading.manufacturer_data_hex + "\n";
    }
    return table;
}

std::string format_history_table(const std::vector<JournalRow>& rows)
{
    if (rows.empty()) {
        return "Keine Datensätze im Gerätespeicher.\n";
    }
    // Puts a dash in the last place of the column: width 5 gives four spaces and "-". The width
    // must be at least 1, or the unsigned subtraction wraps round.
    const auto value = [](std::optional<double> number, std::size_t width) {
        return number ? decimal_column(*number, width) : std::string(width - 1, ' ') + "-";
    };
    std::string table = "Zeit                 Gerät          Adresse             Temp.     Feuchte  Batterie  RSSI   "
                        "Rohdaten\n";
    for (const JournalRow& row : rows) {
        const std::optional<Timestamp> instant = row.instant();
        // A row whose timestamp yields no instant shows its stored text instead, padded to the 19
        // characters of "YYYY-MM-DD hh:mm:ss".
        table += (instant ? local_table_time(*instant) : pad_right(row.timestamp_text(), 19)) + "  "
            + pad_right(row.name(), 13) + "  " + pad_right(row.address(), 17) + "  " + value(row.temperature_c(), 5)
            + " °C  " + value(row.relative_humidity_percent(), 6) + " %  "
            + (row.battery_percent() ? formatted("%3d", *row.battery_percent()) + " %" : std::string("  -  ")) + "    "
            + (row.rssi_dbm() ? formatted("%4d", *row.rssi_dbm()) + " dBm" : std::string(7, ' ') + "-") + "  "
            + row.manufacturer_data_hex() + "\n";
    }
    return table;
}

std::string readings_json_text(const std::vector<H5075Reading>& readings)
{
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const H5075Reading& reading : readings) {
        rows.push_back(to_dict(reading));
    }
    return row_json_text(rows, 2);
}

// Returns 0 on success, 1 when the radio, the download or the save fails, and 2 for wrong usage or
// a scan that found no sensor. All options are checked before the radio is used.
int run_reader_tool(const std::vector<std::string>& arguments, BleScanner& scanner, GattCentral& central,
    std::ostream& out, std::ostream& err)
{
    const CommandLine command_line = reader_command_line();
    ParsedArguments parsed;
    double seconds = 0.0;
    int minutes = 0;
    std::optional<std::string> history_address;
    try {
        parsed = command_line.parse(arguments);
        // Help is answered before the option values are checked, and counts as success.
        if (parsed.help_requested) {
            out << command_line.help_text();
            return 0;
        }
        seconds = scan_seconds_from(parsed);
        minutes = history_minutes_from(parsed);
        history_address = parsed.value("--history");
        if (history_address && history_address->empty()) {
            throw UsageError("--history erwartet die Bluetooth-Adresse eines Loggers");
        }
        // Mere presence counts: even the default value, given as "--seconds 20", is refused here.
        // The reverse case, --minutes without --history, is caught in history_minutes_from.
        if (history_address && parsed.value("--seconds")) {
            throw UsageError("--seconds gilt nur für den Scan, nicht zusammen mit --history");
        }
    } catch (const UsageError& error) {
        err << command_line.usage_error_text(error.what());
        return 2;
    }
    if (history_address) {
        return run_history_download(parsed, *history_address, minutes, central, out, err);
    }

    const bool as_json = parsed.has_flag("--json");
    std::vector<H5075Reading> readings;
    try {
        // Decoding errors would make the JSON on standard output unreadable, so they go to
        // standard error there.
        readings = scan_h5075(scanner, seconds, as_json ? err : out);
    } catch (const BleError& error) {
        err << "BLE-Scan fehlgeschlagen: " << error.what() << "\n";
        return 1;
    }

    const std::optional<std::string> save_path = parsed.value("--save");
    const std::string json_text = (as_json || save_path) ? readings_json_text(readings) : std::string();
    out << (as_json ? json_text + "\n" : format_reading_table(readings));
    out.flush();
    if (save_path) {
        // An empty scan is saved too, as an empty array, so the file reflects the latest run.
        if (const auto failure = save_json(*save_path, json_text)) {
            err << *failure << "\n";
            return 1;
        }
    }
    // Reached only if saving worked or wasn't asked for, so a failed save's 1 takes precedence
    // over the 2 for an empty scan.
    return readings.empty() ? 2 : 0;
}

} // namespace hygrowart
