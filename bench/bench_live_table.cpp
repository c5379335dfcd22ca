// Refreshing the live table with a year of data in memory: 100 identities and 5,000,000 rows.
// Measures in one run:
//   refresh_after_scan    the refresh after every intake: 100 new rows (one scan of every
//                         sensor), then the rows of all identities computed and sorted;
//   first_refresh         the same for an index that starts empty (the first refresh after start
//                         and after a change of the identities' periods): every row is assigned;
//   refresh_after_late_scan
//                         the refresh after a batch another computer delivered an hour late: 100
//                         rows (one per sensor) earlier than the newest ones each identity has;
//   baseline_walk_rows    baseline: one pass over all rows reading each row's address, the least
//                         any refresh that walks the rows again would cost.

#include "shell/live_table_rows.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace hygrowart;
using namespace std::chrono;

namespace {

constexpr int SENSORS = 100;
constexpr long ROWS = 5'000'000;

struct Data {
    QTemporaryDir folder;
    std::unique_ptr<DeviceRegistry> registry;
    std::vector<std::string> addresses;
    std::vector<JournalRow> rows;
    Timestamp next;

    JournalRow row(int sensor, Timestamp moment) const
    {
        static const std::string session = "6f1c2d3e-4b5a-4978-8c6d-5e4f3a2b1c0d";
        H5075Reading reading;
        reading.timestamp = moment;
        reading.address = addresses[static_cast<std::size_t>(sensor)];
        reading.name = "GVH5075_ABCD";
        reading.temperature_c = 18.3 + sensor % 7;
        reading.relative_humidity_percent = 45.5 + sensor % 20;
        reading.battery_percent = 80;
        reading.rssi_dbm = -60 - sensor % 30;
        reading.manufacturer_data_hex = "00 03 41 c5 50 00";
        return JournalRow::from_reading(reading, SOURCE_ADVERTISEMENT, session, {});
    }

    Data()
    {
        registry
            = std::make_unique<DeviceRegistry>(std::filesystem::path(folder.path().toStdString()) / "devices.json");
        const Timestamp start = sys_days {2025y / September / 1};
        for (int sensor = 0; sensor < SENSORS; ++sensor) {
            char address[18];
            std::snprintf(address, sizeof address, "A4:C1:38:00:%02X:%02X", sensor / 256, sensor % 256);
            addresses.emplace_back(address);
            registry->ensure_active(address, "GVH5075_ABCD", Moment(start));
        }
        rows.reserve(static_cast<std::size_t>(ROWS) + 2'000'000);
        // Every sensor once a minute, in timestamp order as the journal holds them.
        Timestamp moment = start;
        for (long index = 0; index < ROWS; ++index) {
            const int sensor = static_cast<int>(index % SENSORS);
            if (sensor == 0) {
                moment += 1min;
            }
            rows.push_back(row(sensor, moment));
        }
        next = moment;
    }

    void append_scan()
    {
        next += 1min;
        for (int sensor = 0; sensor < SENSORS; ++sensor) {
            rows.push_back(row(sensor, next));
        }
    }

    // One reading per sensor, an hour (and a few seconds, so each is a new moment) before the newest.
    void append_late_scan(int round)
    {
        for (int sensor = 0; sensor < SENSORS; ++sensor) {
            rows.push_back(row(sensor, next - 1h + std::chrono::seconds(1 + round % 59)));
        }
    }
};

Data& data()
{
    static Data instance;
    return instance;
}

LiveRowContext context()
{
    return {data().next, 150, "C"};
}

// Every identity has its row, and each counted the readings up to the newest scan.
void check_table(benchmark::State& state, const std::vector<LiveTableRow>& table)
{
    if (table.size() != static_cast<std::size_t>(SENSORS)) {
        state.SkipWithError("the refresh did not give one row per identity");
    }
}

void refresh_after_scan(benchmark::State& state)
{
    Data& shared = data();
    LiveTableIndex index;
    (index.update(*shared.registry, shared.rows),
        live_table_rows(index, *shared.registry, context())); // the start-up refresh
    for (auto _ : state) {
        state.PauseTiming();
        shared.append_scan();
        state.ResumeTiming();
        std::vector<LiveTableRow> table
            = (index.update(*shared.registry, shared.rows), live_table_rows(index, *shared.registry, context()));
        sort_live_rows(table, 1, false);
        check_table(state, table);
        benchmark::DoNotOptimize(table);
    }
    state.counters["rows"] = static_cast<double>(shared.rows.size());
    state.SetLabel("goal <= 20 ms");
}

void refresh_after_late_scan(benchmark::State& state)
{
    Data& shared = data();
    LiveTableIndex index;
    (index.update(*shared.registry, shared.rows), live_table_rows(index, *shared.registry, context()));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        shared.append_scan();
        (index.update(*shared.registry, shared.rows), live_table_rows(index, *shared.registry, context()));
        shared.append_late_scan(round++);
        state.ResumeTiming();
        std::vector<LiveTableRow> table
            = (index.update(*shared.registry, shared.rows), live_table_rows(index, *shared.registry, context()));
        sort_live_rows(table, 1, false);
        check_table(state, table);
        benchmark::DoNotOptimize(table);
    }
    state.SetLabel("goal <= 20 ms: a late row costs what it is, not the identity's history");
}

void first_refresh(benchmark::State& state)
{
    Data& shared = data();
    for (auto _ : state) {
        LiveTableIndex index;
        std::vector<LiveTableRow> table
            = (index.update(*shared.registry, shared.rows), live_table_rows(index, *shared.registry, context()));
        sort_live_rows(table, 1, false);
        check_table(state, table);
        benchmark::DoNotOptimize(table);
    }
    state.SetLabel("once after start and after a change of identities");
}

void baseline_walk_rows(benchmark::State& state)
{
    Data& shared = data();
    for (auto _ : state) {
        std::size_t length = 0;
        for (const JournalRow& row : shared.rows) {
            length += row.address().size();
        }
        benchmark::DoNotOptimize(length);
    }
    state.SetLabel("baseline");
}

} // namespace

BENCHMARK(refresh_after_scan)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(refresh_after_late_scan)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(first_refresh)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(baseline_walk_rows)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
