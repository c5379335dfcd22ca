// Loading the reading journal at start-up: a household with ten sensors heard once a minute writes
// five million lines a year, and the program reads them all at every start. Generates a journal
// of realistic lines, then measures in one run:
//   baseline  reading the file's lines without parsing them;
//   load      the start-up load: rows, measurement identifiers, the newest row per sensor;
// and the resident memory the loaded rows and identifiers hold per row.
//
//   hygrowart-bench-journal [LINES] [FILE]      (default 1000000 lines in a temporary file)

#include "generated_journal.h"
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
        bench::write_journal(path, lines);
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
