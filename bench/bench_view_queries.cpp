// hygrowart-bench-views: the queries of the database tabs on a store of years of minutes, against
// the bare sqlite3 shell running the same grouping over the same rows, and against the same
// queries over the minutes (as before the hourly summaries are built). Also the build of the
// summaries for a store that has none and how much they add to the file.
//
//   hygrowart-bench-views [DEVICES] [YEARS] [KEEP]   default 10 devices × 5 years (≈ 26 million minutes);
//                                                   KEEP: a folder to leave the store in, as
//                                                   govee-measurements.sqlite3 (for a look at the views)
//
// The store holds one variant per device minute: the first half of each device's history came from
// phone backups, the second half from e-mail exports, and every tenth minute of the e-mail half
// also from the phone, so both one-source queries and the merged minutes have work to do. The
// shell's figure is its own statement timer (".timer on"), so its process start and the file's
// opening stay outside the clock, as they do for the program. Every figure checks that its work was
// done (row and minute counts), so dropped work cannot read as a speed-up.

#include "database/hour_rollups.h"
#include "database/measurement_database.h"
#include "sqlite_shell.h"

#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace hygrowart;

namespace {

using Clock = std::chrono::steady_clock;

// 2020-01-01T00:00:00Z in minutes.
constexpr std::int64_t FIRST_MINUTE = 1'577'836'800 / 60;
constexpr std::int64_t MINUTES_PER_YEAR = 525'600;

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best of `runs` timings of `work` in milliseconds; `work` returns its row count, which must
// stay the same every time.
template <typename Work> std::pair<double, std::int64_t> best_of(int runs, Work work)
{
    double best = 1e300;
    std::int64_t rows = -1;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        const std::int64_t counted = work();
        best = std::min(best, milliseconds_since(start));
        if (rows >= 0 && counted != rows) {
            std::cerr << "Die Zeilenzahl wechselt zwischen zwei Läufen: " << rows << " / " << counted << '\n';
            std::exit(1);
        }
        rows = counted;
    }
    return {best, rows};
}

std::string device_key(int device)
{
    char text[32];
    std::snprintf(text, sizeof text, "A4:C1:38:00:01:%02X", device + 1);
    return text;
}

void fill_store(MeasurementDatabase& database, int devices, int years)
{
    const std::int64_t minutes = years * MINUTES_PER_YEAR;
    const std::int64_t half = minutes / 2;
    SqliteConnection connection = database.connect();
    connection.execute("PRAGMA synchronous=OFF");
    connection.execute("BEGIN");
    for (int device = 0; device < devices; ++device) {
        const std::string key = device_key(device);
        connection.execute("INSERT INTO devices (device_key, ble_address, ble_name, display_name, model, "
                           "identity_source) VALUES ('"
            + key + "', '" + key + "', 'GVH5075_" + key.substr(12, 2) + key.substr(15) + "', 'Raum "
            + std::to_string(device + 1) + "', 'H5075', 'bench')");
        // Values that drift by the day and the year; some minutes missing as from a sensor out of range.
        const std::string values = "20000 + ((x / 1440) * 37 + x % 1440 * 3 + " + std::to_string(device * 500)
            + ") % 9000, 45000 + ((x / 1440) * 53 + x % 1440 * 7) % 20000, 900 - x % 50, -700 + x % 150";
        const std::string series = "WITH RECURSIVE m(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM m WHERE x < "
            + std::to_string(minutes - 1) + ") ";
        connection.execute("INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, "
                           "humidity_milli, battery_tenth, rssi_tenth, source_mask, first_source_ref) "
            + series + "SELECT '" + key + "', " + std::to_string(FIRST_MINUTE) + " + x, " + values + ", CASE WHEN x < "
            + std::to_string(half) + " THEN 2 ELSE 4 END, 'bench' FROM m WHERE x % 97 <> 5");
        // The phone also had every tenth minute of the e-mail half, with a slightly other value.
        connection.execute("INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, "
                           "humidity_milli, battery_tenth, rssi_tenth, source_mask, first_source_ref) SELECT "
                           "device_key, minute_epoch, temperature_milli + 40, humidity_milli, battery_tenth, "
                           "rssi_tenth, 2, 'bench' FROM measurement_variants WHERE device_key = '"
            + key + "' AND source_mask = 4 AND minute_epoch % 10 = 0");
    }
    connection.execute("INSERT INTO minute_measurements (device_key, minute_epoch, temperature_c, humidity_percent, "
                       "battery_percent, rssi_dbm, variant_count, source_mask) SELECT device_key, minute_epoch, "
                       "AVG(temperature_milli) / 1000.0, AVG(humidity_milli) / 1000.0, AVG(battery_tenth) / 10.0, "
                       "AVG(rssi_tenth) / 10.0, COUNT(*), SUM(DISTINCT source_mask) FROM measurement_variants "
                       "GROUP BY device_key, minute_epoch");
    connection.execute("UPDATE devices SET first_minute = (SELECT MIN(minute_epoch) FROM minute_measurements m "
                       "WHERE m.device_key = devices.device_key), last_minute = (SELECT MAX(minute_epoch) FROM "
                       "minute_measurements m WHERE m.device_key = devices.device_key)");
    std::vector<std::string> keys;
    for (int device = 0; device < devices; ++device) {
        keys.push_back(device_key(device));
    }
    for (const int bit : {SOURCE_SMARTPHONE, SOURCE_EMAIL}) {
        database._refresh_device_source_stats(connection, bit, keys);
    }
    connection.execute("COMMIT");
    connection.execute("ANALYZE");
}

// The shell's own time for `sql` in milliseconds (its ".timer" line), and the rows it printed.
std::pair<double, std::int64_t> shell_run(const std::filesystem::path& database, const std::string& sql)
{
    const bench::ShellRun run = bench::run_sqlite_shell(database, ".timer on\n" + sql + ";\n", true);
    if (!run.succeeded) {
        std::cerr << "sqlite3 fehlgeschlagen\n";
        std::exit(1);
    }
    return {run.timed_seconds * 1000.0, static_cast<std::int64_t>(run.output.size())};
}

// The grouping the views run, as text for the shell: the chart buckets of one device, or its hours.
std::string shell_chart_sql(const std::string& key, std::int64_t lower, std::int64_t upper, std::int64_t bucket)
{
    return "SELECT MIN(minute_epoch), AVG(temperature_c), MIN(temperature_c), MAX(temperature_c), "
           "AVG(humidity_percent), MIN(humidity_percent), MAX(humidity_percent), AVG(battery_percent), "
           "MIN(battery_percent), MAX(battery_percent), AVG(rssi_dbm), MIN(rssi_dbm), MAX(rssi_dbm), "
           "SUM(variant_count), COUNT(*) FROM minute_measurements WHERE device_key = '"
        + key + "' AND minute_epoch BETWEEN " + std::to_string(lower) + " AND " + std::to_string(upper)
        + " GROUP BY (minute_epoch - " + std::to_string(lower) + ") / " + std::to_string(bucket) + " ORDER BY 1";
}

// The same hours with the same local calendar fields the program derives.
std::string shell_calendar_sql(const std::string& key)
{
    std::string fields;
    for (const char* format : {"%Y", "%m", "%d", "%j", "%H", "%w", "%W"}) {
        fields += std::string("CAST(strftime('") + format
            + "', first_minute * 60, 'unixepoch', 'localtime') AS INTEGER), ";
    }
    return "SELECT " + fields
        + "hours.* FROM (SELECT MIN(minute_epoch) AS first_minute, AVG(temperature_c), MIN(temperature_c), "
          "MAX(temperature_c), AVG(humidity_percent), MIN(humidity_percent), MAX(humidity_percent), "
          "AVG(battery_percent), MIN(battery_percent), MAX(battery_percent), AVG(rssi_dbm), MIN(rssi_dbm), "
          "MAX(rssi_dbm), SUM(variant_count), COUNT(*) FROM minute_measurements WHERE device_key = '"
        + key + "' GROUP BY minute_epoch / 60) AS hours ORDER BY first_minute";
}

void print(const std::string& name, double milliseconds, std::int64_t rows, const std::string& goal)
{
    std::printf("%-52s %10.2f ms  %9lld Zeilen   Ziel: %s\n", name.c_str(), milliseconds, static_cast<long long>(rows),
        goal.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const int devices = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int years = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "bench.sqlite3";
    MeasurementDatabase database(path);

    const auto filled = Clock::now();
    fill_store(database, devices, years);
    const DatabaseSummary totals = database.summary();
    std::printf("Speicher: %d Geräte × %d Jahre, %lld Minuten, %lld Varianten, %.1f GB, erzeugt in %.0f s\n", devices,
        years, static_cast<long long>(totals.minutes), static_cast<long long>(totals.variants),
        static_cast<double>(totals.bytes) / 1e9, milliseconds_since(filled) / 1000.0);

    // The rows above went in by SQL, as into a store from before the hourly summaries: they are
    // built as the program builds them in the background after such a store is opened.
    const auto set_unbuilt = [&database](bool unbuilt) {
        SqliteConnection connection = database.connect();
        if (unbuilt) {
            rollups::mark_unbuilt(connection);
        } else {
            rollups::mark_built(connection);
        }
    };
    set_unbuilt(true);
    const auto building = Clock::now();
    if (!database.build_hour_rollups()) {
        std::cerr << "Die Stundenwerte wurden nicht fertig.\n";
        return 1;
    }
    const double build_seconds = milliseconds_since(building) / 1000.0;
    const DatabaseSummary with_rollups = database.summary();
    const std::int64_t rollup_rows = [&database] {
        SqliteConnection connection = database.connect(true);
        return std::stoll(connection.query_text("SELECT COUNT(*) FROM hour_rollups"));
    }();
    std::printf("Stundenwerte: %lld Zeilen in %.1f s aufgebaut; Datei %.2f GB -> %.2f GB (+%.2f %%)\n\n",
        static_cast<long long>(rollup_rows), build_seconds, static_cast<double>(totals.bytes) / 1e9,
        static_cast<double>(with_rollups.bytes) / 1e9,
        100.0 * static_cast<double>(with_rollups.bytes - totals.bytes) / static_cast<double>(totals.bytes));

    // Catalogues, once the per-source index exists.
    for (const auto& [name, source] :
        std::array<std::pair<const char*, SourceFilter>, 3> {{{"Katalog Datenbank", std::nullopt},
            {"Katalog Smartphone", SOURCE_SMARTPHONE}, {"Katalog E-Mail", SOURCE_EMAIL}}}) {
        const auto [ms, rows] = best_of(5, [&] { return static_cast<std::int64_t>(database.devices(source).size()); });
        print(name, ms, rows, "≤ 50 ms");
        if (rows != devices) {
            std::cerr << "Der Katalog nennt nicht jedes Gerät.\n";
            return 1;
        }
    }

    // Pages of 250 at the newest, the middle and the oldest minutes, merged and from one source.
    const std::string key = device_key(0);
    const std::int64_t span = static_cast<std::int64_t>(years) * MINUTES_PER_YEAR;
    for (const auto& [where, before] : std::array<std::pair<const char*, std::optional<std::int64_t>>, 3> {
             {{"neueste", std::nullopt}, {"Mitte", FIRST_MINUTE + span * 3 / 4}, {"älteste", FIRST_MINUTE + 2000}}}) {
        for (const auto& [source_name, source] : std::array<std::pair<const char*, SourceFilter>, 2> {
                 {{"alle Quellen", std::nullopt}, {"E-Mail", SOURCE_EMAIL}}}) {
            if (std::string(where) == "älteste" && source) {
                continue; // the oldest minutes came from the phone alone
            }
            const auto [ms, rows] = best_of(
                5, [&] { return static_cast<std::int64_t>(database.table_rows(key, source, 250, before).size()); });
            print(std::string("Seite 250 (") + where + ", " + source_name + ")", ms, rows, "≤ 20 ms");
            if (rows != 250) {
                std::cerr << "Die Seite ist nicht voll.\n";
                return 1;
            }
        }
    }

    // The whole history at 1,800 buckets and by the hour, against the shell's grouping.
    const std::vector<DeviceRecord> catalogue = database.devices();
    const DeviceRecord& first = *std::find_if(
        catalogue.begin(), catalogue.end(), [&](const DeviceRecord& device) { return device.device_key == key; });
    const std::int64_t lower = *first.first_minute;
    const std::int64_t upper = *first.last_minute;
    const std::int64_t bucket = chart_bucket_minutes(upper - lower + 1, 1800);
    const auto chart_minutes = [&] {
        std::int64_t minutes = 0;
        for (const ChartRow& row : database.chart_rows(key, std::nullopt, 1800)) {
            minutes += row.values.measurement_count;
        }
        return minutes;
    };
    const auto calendar_hours
        = [&] { return static_cast<std::int64_t>(database.calendar_hour_rows(key, std::nullopt).size()); };
    // The same queries once more over the minutes, as before the summaries were built.
    set_unbuilt(true);
    const auto [minutes_chart_ms, minutes_chart_rows] = best_of(2, chart_minutes);
    const auto [minutes_calendar_ms, minutes_calendar_rows] = best_of(2, calendar_hours);
    set_unbuilt(false);
    const auto [chart_ms, chart_rows] = best_of(5, chart_minutes);
    const auto [calendar_ms, calendar_rows] = best_of(5, calendar_hours);

    const auto [shell_chart_ms, shell_chart_rows] = shell_run(path, shell_chart_sql(key, lower, upper, bucket));
    print("chart_rows, ganze Geschichte, 1800 Blöcke (Minuten)", chart_ms, chart_rows, "≤ 0,1 × Shell, ≤ 200 ms");
    print("  dieselbe Abfrage über die Minuten", minutes_chart_ms, minutes_chart_rows, "vorher");
    print("  Shell, gleiche Gruppierung (Blöcke)", shell_chart_ms, shell_chart_rows, "Basislinie");
    std::printf("  Verhältnis: %.3f × Shell, %.1f × schneller als über die Minuten\n", chart_ms / shell_chart_ms,
        minutes_chart_ms / chart_ms);
    if (chart_rows != minutes_chart_rows || chart_rows != totals.minutes / devices) {
        std::cerr << "Stundenwerte und Minuten zählen verschiedene Minuten.\n";
        return 1;
    }

    const auto [shell_calendar_ms, shell_calendar_rows] = shell_run(path, shell_calendar_sql(key));
    print("calendar_hour_rows, ganze Geschichte (Stunden)", calendar_ms, calendar_rows, "≤ 0,1 × Shell, ≤ 200 ms");
    print("  dieselbe Abfrage über die Minuten", minutes_calendar_ms, minutes_calendar_rows, "vorher");
    print("  Shell, gleiche Gruppierung (Stunden)", shell_calendar_ms, shell_calendar_rows, "Basislinie");
    std::printf("  Verhältnis: %.3f × Shell, %.1f × schneller als über die Minuten\n", calendar_ms / shell_calendar_ms,
        minutes_calendar_ms / calendar_ms);
    if (calendar_rows != shell_calendar_rows || minutes_calendar_rows != shell_calendar_rows) {
        std::cerr << "Programm und Shell zählen verschiedene Stunden.\n";
        return 1;
    }

    const auto [email_ms, email_minutes] = best_of(3, [&] {
        std::int64_t minutes = 0;
        for (const ChartRow& row : database.chart_rows(key, SOURCE_EMAIL, 1800)) {
            minutes += row.values.measurement_count;
        }
        return minutes;
    });
    print("chart_rows, nur E-Mail, 1800 Blöcke (Minuten)", email_ms, email_minutes, "—");
    if (argc > 3) {
        const std::filesystem::path keep = std::filesystem::path(argv[3]) / "govee-measurements.sqlite3";
        std::filesystem::create_directories(keep.parent_path());
        std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
        std::printf("Speicher behalten: %s\n", keep.string().c_str());
    }
    return 0;
}
