// Decoding a full download of a sensor's memory: 20 days of minutes, 28,800 records in 4,800
// notifications as the sensor streams them. The transfer itself takes about 40 s at the sensor's
// published pace; the goal is that decoding adds at most 1 s on top. Measures in one run:
//   baseline  unpacking the 24-bit records of every notification into numbers, nothing more;
//   decode    the program's decoding into journal rows, then one row per minute, sorted;
//   download  the whole download from the simulated sensor on its virtual clock (no waiting),
//             with connection, markers, decoding and sorting;
//   store     what the program does with the rows then: decoding, appending them to a journal and
//             writing them into a new measurement database as the sensor's minutes.
// Each case checks that all 28,800 records came out.
//
//   hygrowart-bench-history [ROUNDS]      (default 5; the best and the median round are printed)

#include "database/measurement_database.h"
#include "identities/history_store.h"
#include "sensors/ble/simulated_gatt_peripheral.h"
#include "sensors/govee_history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace hygrowart;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int MINUTES = MAXIMUM_HISTORY_MINUTES;
constexpr double GOAL_MILLISECONDS = 1000.0;

// The notifications a sensor sends for the full request, taken from the simulated sensor.
std::vector<GattBytes> full_transfer(const Timestamp moment)
{
    SimulatedGattCentral central(1, SimulatedTime::virtual_clock, [moment] { return moment; });
    const std::string address = central.sensors().front().address;
    auto connection = central.connect(address, gatt_wait(central, std::chrono::seconds(30), {}));
    std::vector<GattBytes> notifications;
    bool finished = false;
    connection->enable_notifications(
        *connection->find_characteristic(UUID_DATA),
        [&](std::span<const std::uint8_t> value) { notifications.emplace_back(value.begin(), value.end()); },
        gatt_wait(central, std::chrono::seconds(5), {}));
    connection->enable_notifications(
        *connection->find_characteristic(UUID_COMMAND),
        [&](std::span<const std::uint8_t> value) { finished = finished || (value.size() > 1 && value[0] == 0xee); },
        gatt_wait(central, std::chrono::seconds(5), {}));
    connection->write(*connection->find_characteristic(UUID_COMMAND), history_request_packet(MINUTES),
        GattWriteMode::with_response, gatt_wait(central, std::chrono::seconds(5), {}));
    connection->wait_until([&] { return finished; }, gatt_wait(central, std::chrono::minutes(5), {}));
    return notifications;
}

struct Figures {
    double best = 0.0;
    double median = 0.0;
};

// Runs `round` the given number of times; `round` returns how many records it produced.
Figures measure(int rounds, const char* name, const std::function<std::size_t()>& round)
{
    std::vector<double> milliseconds;
    for (int index = 0; index < rounds; ++index) {
        const auto start = SteadyClock::now();
        const std::size_t records = round();
        milliseconds.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        if (records != static_cast<std::size_t>(MINUTES)) {
            std::fprintf(stderr, "%s: %zu statt %d Datensätzen\n", name, records, MINUTES);
            std::exit(1);
        }
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    return {milliseconds.front(), milliseconds[milliseconds.size() / 2]};
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Timestamp moment = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::vector<GattBytes> notifications = full_transfer(moment);
    std::printf("%zu notifications for %d minutes, %d rounds\n", notifications.size(), MINUTES, rounds);

    const Figures baseline = measure(rounds, "baseline", [&] {
        std::size_t records = 0;
        long long checksum = 0;
        for (const GattBytes& value : notifications) {
            for (std::size_t offset = 2; offset + 3 <= value.size(); offset += 3) {
                if (value[offset] != 0xff) {
                    checksum += (value[offset] << 16) | (value[offset + 1] << 8) | value[offset + 2];
                    ++records;
                }
            }
        }
        return checksum > 0 ? records : 0;
    });

    std::size_t last_rows = 0;
    const Figures decode = measure(rounds, "decode", [&] {
        std::vector<JournalRow> received;
        received.reserve(MINUTES);
        for (const GattBytes& value : notifications) {
            const std::vector<JournalRow> rows = decode_history_notification(value, "A4:C1:38:5E:10:00", moment);
            received.insert(received.end(), rows.begin(), rows.end());
        }
        last_rows = unique_history_rows(received).size();
        return last_rows;
    });

    const Figures download = measure(rounds, "download", [&] {
        SimulatedGattCentral central(1, SimulatedTime::virtual_clock, [moment] { return moment; });
        const HistoryDownload result = download_history(
            central, central.sensors().front().address, MINUTES, [](const std::string&) {}, {},
            [moment] { return moment; });
        return result.errors.empty() ? result.rows.size() : 0;
    });

    const std::filesystem::path folder
        = std::filesystem::temp_directory_path() / ("hygrowart-bench-history-" + std::to_string(::getpid()));
    int store_round = 0;
    const Figures store = measure(rounds, "store", [&] {
        const std::filesystem::path round_folder = folder / std::to_string(store_round++);
        std::filesystem::create_directories(round_folder);
        std::vector<JournalRow> received;
        received.reserve(MINUTES);
        for (const GattBytes& value : notifications) {
            const std::vector<JournalRow> rows = decode_history_notification(value, "A4:C1:38:5E:10:00", moment);
            received.insert(received.end(), rows.begin(), rows.end());
        }
        const std::vector<JournalRow> rows = unique_history_rows(received);
        std::vector<nlohmann::ordered_json> lines;
        lines.reserve(rows.size());
        for (const JournalRow& row : rows) {
            lines.push_back(row.to_json());
        }
        HistoryStore journal(round_folder / "readings.jsonl");
        const std::size_t journalled = journal.append_imported(lines);
        MeasurementDatabase database(round_folder / "govee-measurements.sqlite3");
        database.add_live_rows(rows, "device_history");
        const DatabaseSummary summary = database.summary();
        return journalled == rows.size() && summary.variants == static_cast<std::int64_t>(rows.size()) ? rows.size()
                                                                                                       : 0;
    });
    std::filesystem::remove_all(folder);

    std::printf(
        "baseline  unpack the records          best %8.3f ms  median %8.3f ms\n", baseline.best, baseline.median);
    std::printf("decode    rows, one per minute        best %8.3f ms  median %8.3f ms  (goal <= %.0f ms) %s\n",
        decode.best, decode.median, GOAL_MILLISECONDS, decode.median <= GOAL_MILLISECONDS ? "met" : "MISSED");
    std::printf(
        "download  simulated, virtual clock    best %8.3f ms  median %8.3f ms\n", download.best, download.median);
    std::printf("store     decode, journal, database  best %8.3f ms  median %8.3f ms  (goal <= %.0f ms) %s\n",
        store.best, store.median, GOAL_MILLISECONDS, store.median <= GOAL_MILLISECONDS ? "met" : "MISSED");
    std::printf("transfer at the published pace (700 records/s): %.1f s; decoding and storing add %.1f %%\n",
        MINUTES / 700.0, store.median / (MINUTES / 700.0 * 1000.0) * 100.0);
    return decode.median <= GOAL_MILLISECONDS && store.median <= GOAL_MILLISECONDS ? 0 : 1;
}
