// Loading the reading journal at start-up: a household with ten sensors heard once a minute writes
// five million lines a year, and the program reads them all at every start. Generates a journal
// of realistic lines, then measures in one run:
//   baseline  reading the file's lines without parsing them;
//   load      the start-up load: rows, measurement identifiers, the newest row per sensor;
// and the resident memory the loaded rows and identifiers hold per row.
//
//   hygrowart-bench-journal [LINES] [FILE]      (default 1000000 lines in a temporary file)

#include "identities/history_store.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

using namespace hygrowart;
using Clock = std::chrono::steady_clock;

namespace {

long resident_kilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Ten sensors, one reading a minute each, over as many minutes as needed; values drift slowly.
void write_journal(const std::filesystem::path& path, long lines)
{
    std::ofstream file(path, std::ios::binary);
    std::mt19937 random(5075);
    std::normal_distribution<double> step(0.0, 0.05);
    const Timestamp start = std::chrono::sys_days {std::chrono::year {2025} / 9 / 1};
    const std::string session = "6f1c2d3e-4b5a-4978-8c6d-5e4f3a2b1c0d";
    double temperatures[10];
    double humidities[10];
    for (int sensor = 0; sensor < 10; ++sensor) {
        temperatures[sensor] = 18.0 + sensor;
        humidities[sensor] = 45.0 + sensor;
    }
    std::string batch;
    for (long index = 0; index < lines; ++index) {
        const int sensor = static_cast<int>(index % 10);
        temperatures[sensor] += step(random);
        humidities[sensor] = std::clamp(humidities[sensor] + step(random) * 4, 20.0, 90.0);
        const int tenths = static_cast<int>(std::lround(temperatures[sensor] * 10));
        const int humidity_tenths = static_cast<int>(std::lround(humidities[sensor] * 10));
        const std::uint32_t packed
            = static_cast<std::uint32_t>(std::abs(tenths) * 1000 + humidity_tenths) | (tenths < 0 ? 0x800000U : 0U);
        const std::vector<std::uint8_t> payload = {0x00, static_cast<std::uint8_t>(packed >> 16),
            static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed), 87, 0x00};
        char address[18];
        std::snprintf(address, sizeof address, "A4:C1:38:%02X:%02X:%02X", 0x10 + sensor, 0x20, 0x30 + sensor);
        char name[16];
        std::snprintf(name, sizeof name, "GVH5075_%02X%02X", 0x30 + sensor, 0x20);
        const H5075Reading reading = decode_h5075_manufacturer_data(payload, address, name,
            start + std::chrono::minutes(index / 10) + std::chrono::seconds(sensor * 3), -55 - sensor);
        nlohmann::ordered_json row = to_dict(reading);
        row["source"] = "advertisement";
        row["session_id"] = session;
        batch += row_json_text(row);
        batch += '\n';
        if (batch.size() > (1 << 20)) {
            file << batch;
            batch.clear();
        }
    }
    file << batch;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::stol(argv[1]) : 1000000;
    QTemporaryDir folder;
    const std::filesystem::path path = argc > 2 ? std::filesystem::path(argv[2])
                                                : std::filesystem::path(folder.path().toStdString()) / "readings.jsonl";
    if (!std::filesystem::exists(path)) {
        std::cout << "writing " << lines << " journal lines to " << path << " …\n";
        write_journal(path, lines);
    }
    std::cout << "journal: " << std::filesystem::file_size(path) / (1 << 20) << " MiB\n";

    // Baseline: the lines read, nothing parsed.
    auto started = Clock::now();
    std::ifstream file(path, std::ios::binary);
    std::string line;
    long counted = 0;
    std::size_t bytes = 0;
    while (std::getline(file, line)) {
        ++counted;
        bytes += line.size();
    }
    const double baseline = seconds_since(started);

    const long resident_before = resident_kilobytes();
    started = Clock::now();
    HistoryStore store(path);
    LoadedJournal journal = store.load_with_measurement_ids();
    const auto latest = latest_by_address(journal.rows);
    const double load = seconds_since(started);
    const long resident_after = resident_kilobytes();

    const double rows = static_cast<double>(journal.rows.size());
    std::printf("baseline  read %ld lines (%zu bytes) without parsing: %.3f s\n", counted, bytes, baseline);
    std::printf("load      %zu rows, %zu identifiers, %zu sensors:        %.3f s  (%.1f x baseline)\n",
        journal.rows.size(), journal.measurement_ids.size(), latest.size(), load, load / baseline);
    const double bytes_per_row = (resident_after - resident_before) * 1024.0 / rows;
    std::printf(
        "memory    %.1f bytes resident per row (rows and identifier set)   goal: <= 120 bytes\n", bytes_per_row);
    std::printf("goal: load <= 1.0 s for 1,000,000 lines\n");
    // Every line became a row with its identifier, and every sensor has a newest row.
    if (static_cast<long>(journal.rows.size()) != counted || journal.measurement_ids.size() != journal.rows.size()
        || latest.empty() || journal.damaged_lines != 0) {
        std::fprintf(stderr, "the load did not take every line: %zu rows, %zu identifiers of %ld lines\n",
            journal.rows.size(), journal.measurement_ids.size(), counted);
        return 1;
    }
    return 0;
}
