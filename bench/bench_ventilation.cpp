// hygrowart-bench-ventilation: the airing analysis over a store of years of minutes, against the
// bare sqlite3 shell reading the same minute values in device and time order; its peak memory; and
// the live detector's cost per reading over a long stream.
//
//   hygrowart-bench-ventilation [ROOMS] [YEARS]     default 9 rooms and "Außen" × 2 years (≈ 10 million minutes)
//
// Every room follows a daily cycle with noise and is aired a few times a week at random moments
// (a fall towards the outdoor values within minutes, then a slow recovery); the outdoor sensor
// follows the day and the season. Minutes go missing now and then, as from a sensor out of range.
// The shell's figures are the wall time of one process walking the same index in the same order,
// summing the values (the baseline) or printing them to /dev/null. Both
// runs of the analysis must find the same events, and some, so dropped work cannot read as a
// speed-up.

#include "analysis/live_ventilation.h"
#include "analysis/ventilation_detection.h"
#include "database/measurement_database.h"
#include "identities/timestamp_text.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace hygrowart;

namespace {

using Clock = std::chrono::steady_clock;

// 2024-01-01T00:00:00Z in minutes.
constexpr std::int64_t FIRST_MINUTE = 1'704'067'200 / 60;
constexpr std::int64_t MINUTES_PER_DAY = 1440;
constexpr std::int64_t MINUTES_PER_YEAR = 525'600;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long status_kb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string wanted = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(wanted, 0) == 0) {
            return std::atol(line.c_str() + wanted.size());
        }
    }
    return -1;
}

// Lets the high-water mark start again from the current resident size (Linux 4.0 and later).
bool reset_peak_memory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

double outdoor_temperature(std::int64_t minute)
{
    const double day = 2 * std::numbers::pi * static_cast<double>(minute % MINUTES_PER_DAY) / MINUTES_PER_DAY;
    const double year = 2 * std::numbers::pi * static_cast<double>(minute % MINUTES_PER_YEAR) / MINUTES_PER_YEAR;
    return 9.0 - 8.0 * std::cos(year) - 4.0 * std::cos(day);
}

// Writes the devices and their minutes straight into the minute table, as the imports leave them.
std::int64_t fill_store(MeasurementDatabase& database, int rooms, int years)
{
    const std::int64_t minutes = years * MINUTES_PER_YEAR;
    SqliteConnection connection = database.connect();
    connection.execute("PRAGMA synchronous=OFF");
    connection.execute("BEGIN");
    SqliteStatement device = connection.prepare(
        "INSERT INTO devices (device_key, ble_address, ble_name, display_name, model, identity_source, first_minute, "
        "last_minute) VALUES (?1, ?1, ?2, ?3, 'H5075', 'bench', ?4, ?5)");
    SqliteStatement minute = connection.prepare(
        "INSERT INTO minute_measurements (device_key, minute_epoch, temperature_c, humidity_percent, battery_percent, "
        "rssi_dbm, variant_count, source_mask) VALUES (?1, ?2, ?3, ?4, 90, -70, 1, 2)");
    std::mt19937_64 random(20260815);
    std::normal_distribution<double> noise(0.0, 0.04);
    std::int64_t airings = 0;
    for (int index = 0; index <= rooms; ++index) {
        const bool outdoor = index == rooms;
        char key[32];
        std::snprintf(key, sizeof key, "A4:C1:38:00:02:%02X", index + 1);
        const std::string name = outdoor ? "Außen" : "Raum " + std::to_string(index + 1);
        device.reset();
        device.bind(1, key)
            .bind(2, std::string("GVH5075_") + key)
            .bind(3, name)
            .bind(4, FIRST_MINUTE)
            .bind(5, FIRST_MINUTE + minutes - 1);
        device.run();
        // A few airings a week: the next one 1 to 4 days later, at a random minute.
        std::uniform_int_distribution<std::int64_t> next_airing(MINUTES_PER_DAY, 4 * MINUTES_PER_DAY);
        std::int64_t airing_at = next_airing(random);
        std::int64_t aired_at = -100'000;
        const double phase = 0.3 * index;
        for (std::int64_t offset = 0; offset < minutes; ++offset) {
            const std::int64_t at = FIRST_MINUTE + offset;
            if (offset == airing_at) {
                aired_at = offset;
                airing_at += next_airing(random);
                airings += outdoor ? 0 : 1;
            }
            if ((offset * 2654435761 + index) % 211 == 7) {
                continue; // out of range
            }
            double temperature = 0.0;
            double humidity = 0.0;
            const double day = 2 * std::numbers::pi * static_cast<double>(at % MINUTES_PER_DAY) / MINUTES_PER_DAY;
            if (outdoor) {
                temperature = outdoor_temperature(at) + noise(random);
                humidity = 78.0 + 10.0 * std::cos(day) + 10 * noise(random);
            } else {
                temperature = 21.0 + 0.8 * std::sin(day + phase) + noise(random);
                humidity = 48.0 + 4.0 * std::sin(day + phase + 1.0) + 5 * noise(random);
                // Window open for 8 minutes: the room falls towards the outside, then recovers.
                const std::int64_t since = offset - aired_at;
                if (since >= 0 && since < 240) {
                    const double depth = since < 8 ? static_cast<double>(since) / 8.0 : std::exp(-(since - 8) / 40.0);
                    temperature -= depth * std::max(1.0, 0.3 * (temperature - outdoor_temperature(at)));
                    humidity -= depth * 9.0;
                }
            }
            minute.reset();
            minute.bind(1, key)
                .bind(2, at)
                .bind(3, std::round(temperature * 10) / 10)
                .bind(4, std::clamp(std::round(humidity * 10) / 10, 0.0, 100.0));
            minute.run();
        }
    }
    connection.execute("COMMIT");
    connection.execute("ANALYZE");
    return airings;
}

// Wall time of the bare sqlite3 shell over every minute value of every device in device and time
// order, walking the same index as the analysis: `printing` prints each value (to /dev/null),
// otherwise the shell only sums them, which leaves out its text formatting.
double shell_seconds(const std::filesystem::path& database, bool printing)
{
    const std::filesystem::path script = database.parent_path() / "lesen.sql";
    const std::string ordered = "SELECT device_key, minute_epoch, temperature_c, humidity_percent FROM "
                                "minute_measurements INDEXED BY sqlite_autoindex_minute_measurements_1 "
                                "ORDER BY device_key, minute_epoch";
    std::ofstream(script) << (printing ? ".output /dev/null\n" + ordered
                                       : "SELECT COUNT(*), SUM(temperature_c), SUM(humidity_percent) FROM (" + ordered
                + ")") << ";\n";
    const std::string command = "sqlite3 -readonly '" + database.string() + "' < '" + script.string() + "' > /dev/null";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::cerr << "sqlite3 fehlgeschlagen\n";
        std::exit(1);
    }
    return seconds_since(start);
}

void print(const char* name, const std::string& figure, const std::string& goal)
{
    std::printf("%-58s %24s   Ziel: %s\n", name, figure.c_str(), goal.c_str());
}

std::string fixed(double value, int decimals, const char* unit)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

// The live detector: 1,000,000 readings of 50 sensors, one per sensor and minute, a step now
// and then; the cost per reading over the first and the last 100,000.
void live_benchmark()
{
    constexpr int SENSORS = 50;
    constexpr int READINGS = 1'000'000;
    constexpr int WINDOW = 100'000;
    std::vector<JournalRow> rows;
    rows.reserve(READINGS);
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    for (int sensor = 0; sensor < SENSORS; ++sensor) {
        char address[32];
        std::snprintf(address, sizeof address, "A4:C1:38:00:03:%02X", sensor);
        addresses.emplace_back(address);
        names.push_back(sensor == 7 ? "Garage" : "Raum " + std::to_string(sensor));
    }
    std::mt19937_64 random(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    const std::int64_t first_second = FIRST_MINUTE * 60;
    for (int index = 0; index < READINGS; ++index) {
        const int sensor = index % SENSORS;
        const std::int64_t minute = index / SENSORS;
        // Every sensor falls by 2 °C for an hour once every ten hours, each at its own time.
        const bool aired = (minute + sensor * 11) % 600 < 60;
        const std::string stamp
            = timestamp_text_with_offset(Timestamp(std::chrono::seconds(first_second + minute * 60 + sensor)), 3600);
        nlohmann::ordered_json object {{"timestamp", stamp}, {"address", addresses[sensor]},
            {"temperature_c", std::round((21.0 + noise(random) - (aired ? 2.0 : 0.0)) * 10) / 10},
            {"relative_humidity_percent", std::round((50.0 + 5 * noise(random)) * 10) / 10}};
        rows.push_back(JournalRow::from_json(object));
    }
    LiveVentilationDetector detector;
    std::int64_t events = 0;
    std::vector<double> window_ns;
    auto window_start = Clock::now();
    for (int index = 0; index < READINGS; ++index) {
        if (detector.accept(rows[static_cast<std::size_t>(index)], names[static_cast<std::size_t>(index % SENSORS)])) {
            ++events;
        }
        if ((index + 1) % WINDOW == 0) {
            window_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - window_start).count() / WINDOW);
            window_start = Clock::now();
        }
    }
    if (events == 0) {
        std::cerr << "Der Live-Erkenner hat keine Lüftung gefunden; die Messung taugt nicht.\n";
        std::exit(1);
    }
    double total = 0;
    for (const double ns : window_ns) {
        total += ns;
    }
    std::printf("\nLive-Erkenner: %d Messwerte von %d Sensoren, %lld Hinweise\n", READINGS, SENSORS,
        static_cast<long long>(events));
    print("  je Messwert, Mittel", fixed(total / static_cast<double>(window_ns.size()), 0, "ns"), "—");
    print("  je Messwert, erste 100.000", fixed(window_ns.front(), 0, "ns"), "—");
    print("  je Messwert, letzte 100.000", fixed(window_ns.back(), 0, "ns"),
        "≤ 1,5 × erste (" + fixed(window_ns.back() / window_ns.front(), 2, "×") + ")");
}

} // namespace

int main(int argc, char** argv)
{
    const int rooms = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int years = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    QTemporaryDir folder;
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / "bench.sqlite3";
    MeasurementDatabase database(path);

    const auto filling = Clock::now();
    const std::int64_t airings = fill_store(database, rooms, years);
    const DatabaseSummary totals = database.summary();
    std::printf(
        "Speicher: %d Räume und „Außen“ × %d Jahre, %lld Minuten, %lld gelüftet, %.2f GB, erzeugt in %.0f s\n\n", rooms,
        years, static_cast<long long>(totals.minutes), static_cast<long long>(airings),
        static_cast<double>(totals.bytes) / 1e9, seconds_since(filling));

    // The shell first and last, so the file's pages are equally warm for both.
    const double shell_first = shell_seconds(path, false);
    const double printing_first = shell_seconds(path, true);
    const bool peak_reset = reset_peak_memory();
    const long rss_before = status_kb("VmRSS");
    VentilationSummary runs[2];
    double analysis = 1e300;
    for (VentilationSummary& run : runs) {
        const auto start = Clock::now();
        run = detect_ventilation_events(database);
        analysis = std::min(analysis, seconds_since(start));
    }
    const long peak = status_kb("VmHWM");
    const double shell = std::min(shell_first, shell_seconds(path, false));
    const double printing = std::min(printing_first, shell_seconds(path, true));
    if (runs[0].events == 0 || runs[0].events != runs[1].events || runs[0].confidence != runs[1].confidence) {
        std::cerr << "Die Analyse fand keine oder wechselnde Ereignisse: " << runs[0].events << " / " << runs[1].events
                  << '\n';
        return 1;
    }
    std::printf("Ereignisse: %s\n\n", ventilation_summary_json(runs[0], -1).c_str());
    print("Lüftungsanalyse, ganzer Speicher (beste von 2)", fixed(analysis, 2, "s"),
        "≤ 2 × Shell (" + fixed(analysis / shell, 2, "×") + ")");
    print("  Shell: dieselben Werte nach Gerät und Zeit lesen, summieren", fixed(shell, 2, "s"), "Basislinie");
    print("  Shell: dieselben Werte ausgeben (nach /dev/null)", fixed(printing, 2, "s"),
        "— (" + fixed(analysis / printing, 2, "×") + ")");
    const double one_device_mb = static_cast<double>(totals.minutes) / (rooms + 1) * 24 / 1e6;
    print("Speicherspitze während der Analyse (VmHWM)", fixed(static_cast<double>(peak) / 1024, 1, "MiB"),
        "Zuwachs ≤ Minuten eines Geräts (" + fixed(static_cast<double>(peak - rss_before) / 1024, 1, "MiB") + ")");
    print("  davon vor der Analyse belegt (VmRSS)", fixed(static_cast<double>(rss_before) / 1024, 1, "MiB"),
        peak_reset ? "Spitze ab hier neu gezählt" : "Spitze nicht rücksetzbar: gilt für den ganzen Lauf");
    print("  Minuten eines Geräts als 24-Byte-Werte", fixed(one_device_mb, 1, "MB"), "Vergleichsgröße");

    live_benchmark();
    return 0;
}
