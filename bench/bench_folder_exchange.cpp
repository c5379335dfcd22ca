// A shared folder with many empty batches (an exporter that wrote a batch at every pass while it
// heard nothing, for weeks): what one import pass costs the worker, and what taking the batches
// costs the main thread, which marks each one processed. The baseline in the same run is the
// earlier way, which saved the processed-state file (and forced it to the disk) once per batch.
// Then how long a stop takes while a pass is under way and a 500 MB file lies in the share, and
// the peak memory that pass needs.
//
//   hygrowart-bench-folder [BATCHES]      (default 20,000)

#include "exchange/folder_exchange.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace hygrowart;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Handed {
    std::string batch_id;
    std::filesystem::path path;
};

} // namespace

int main(int argc, char** argv)
{
    const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20'000;
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir folder;
    const std::filesystem::path base(folder.path().toStdString());
    const std::filesystem::path node = base / "share" / "Nebenrechner-11111111-4b7";
    std::filesystem::create_directories(node);
    for (int index = 0; index < batches; ++index) {
        char name[64];
        std::snprintf(name, sizeof name, "20261201T%06d+0100-%08d.json", index % 240000, index);
        std::ofstream(node / name) << R"({"protocol": "govee-folder-exchange-v1", "batch_id": "leer-)" << index
                                   << R"(", "computer_name": "Nebenrechner", "rows": []})" << '\n';
    }

    FolderExchangeConfig config;
    config.root = (base / "share").string();
    config.import_enabled = true;
    config.computer_name = "Zentrale";
    config.installation_id = "99999999-4b7d-4e8a-9c3d-112233445566";
    std::vector<Handed> handed;
    FolderExchange exchange([&] { return config; },
        [&](ExchangeRows, std::string, std::string batch_id, std::filesystem::path path) {
            handed.push_back({std::move(batch_id), std::move(path)});
        },
        [](const std::string&) {}, base / "folder-exchange-state.json");

    auto start = Clock::now();
    const int found = exchange.import_once(config);
    const double import_seconds = seconds_since(start);

    start = Clock::now();
    for (const Handed& batch : handed) {
        exchange.mark_processed(batch.batch_id, batch.path);
    }
    const double mark_seconds = seconds_since(start);
    start = Clock::now();
    exchange.store_processed();
    const double store_seconds = seconds_since(start);

    start = Clock::now();
    const int again = exchange.import_once(config);
    const double second_import_seconds = seconds_since(start);

    // The earlier way: the state file written whole and synced after every batch.
    FolderExchange earlier([&] { return config; }, [](ExchangeRows, std::string, std::string, std::filesystem::path) {},
        [](const std::string&) {}, base / "earlier-state.json");
    start = Clock::now();
    for (const Handed& batch : handed) {
        earlier.mark_processed(batch.batch_id, batch.path);
        earlier.store_processed();
    }
    const double earlier_seconds = seconds_since(start);

    const auto line = [](const std::string& label, const std::string& value) {
        std::printf("%-48s %s\n", label.c_str(), value.c_str());
    };
    const auto timed = [](double seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", seconds);
        return std::string(text);
    };
    line("batches in the share", std::to_string(batches));
    line("import pass (worker), found " + std::to_string(found), timed(import_seconds));
    line("next pass, all known (worker), found " + std::to_string(again), timed(second_import_seconds));
    line("main thread: mark every batch processed", timed(mark_seconds));
    line("worker: save the state once for all", timed(store_seconds));
    line("baseline: state saved per batch (earlier)", timed(earlier_seconds));
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.5f x", mark_seconds / earlier_seconds);
    line("main thread now / baseline", ratio);

    // Quitting while a pass is under way over a share that also holds a 500 MB file (sparse: it
    // takes no disk, but reads as 500 MB of zeros), each batch taking the intake a millisecond.
    const std::filesystem::path huge = node / "20261201T000000+0100-riesig.json";
    std::ofstream(huge) << "{";
    std::filesystem::resize_file(huge, 500ULL * 1024 * 1024);
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const long peak_before = usage.ru_maxrss;
    std::atomic<int> taken {0};
    FolderExchange quitting([&] { return config; },
        [&](ExchangeRows, std::string, std::string, std::filesystem::path) {
            ++taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [](const std::string&) {}, base / "quitting-state.json");
    quitting.start();
    while (taken < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    start = Clock::now();
    quitting.stop();
    const double stop_seconds = seconds_since(start);
    ::getrusage(RUSAGE_SELF, &usage);
    line("stop during a pass, 500 MB file in the share", timed(stop_seconds));
    line("batches taken before the stop", std::to_string(taken.load()));
    line("peak resident memory before / after the pass",
        std::to_string(peak_before / 1024) + " MiB / " + std::to_string(usage.ru_maxrss / 1024) + " MiB");
    return found == batches && again == 0 ? 0 : 1;
}
