// Decoding advertisements and writing rows: the per-reading work every road into the program
// pays. Each figure comes with a baseline measured in the same run.

#include "sensors/govee_live_reader.h"
#include "sensors/govee_protocol.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>

using namespace hygrowart;

namespace {

const std::vector<std::uint8_t> PAYLOAD = {0x00, 0x03, 0x41, 0xc5, 0x64, 0x00};
const Timestamp MOMENT = std::chrono::sys_days {std::chrono::year {2026} / 8 / 18} + std::chrono::hours {12};

H5075Reading sample()
{
    return decode_h5075_manufacturer_data(PAYLOAD, "a4:c1:38:12:34:56", "GVH5075_3A2B", MOMENT, -67);
}

void decode_payload(benchmark::State& state)
{
    // The payload is 21.3 °C and 44.5 %: a decoder that drops its work cannot pass for fast.
    const H5075Reading reading = sample();
    if (std::abs(reading.temperature_c - 21.3) > 0.05 || std::abs(reading.relative_humidity_percent - 44.5) > 0.05) {
        state.SkipWithError("the payload did not decode to 21.3 °C and 44.5 %");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample());
    }
}
BENCHMARK(decode_payload);

void advertisement_to_reading(benchmark::State& state)
{
    BleAdvertisement advertisement;
    advertisement.address = "a4:c1:38:12:34:56";
    advertisement.device_name = "GVH5075_3A2B";
    advertisement.manufacturer_data[GOVEE_COMPANY_ID] = PAYLOAD;
    advertisement.rssi_dbm = -67;
    std::ostringstream diagnostics;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reading_from_advertisement(advertisement, MOMENT, diagnostics));
    }
    if (!reading_from_advertisement(advertisement, MOMENT, diagnostics)) {
        state.SkipWithError("the advertisement gave no reading");
    }
}
BENCHMARK(advertisement_to_reading);

void local_timestamp_text(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(local_iso_timestamp(MOMENT));
    }
}
BENCHMARK(local_timestamp_text);

void row_to_journal_line(benchmark::State& state)
{
    const H5075Reading reading = sample();
    for (auto _ : state) {
        benchmark::DoNotOptimize(row_json_text(to_dict(reading)));
    }
}
BENCHMARK(row_to_journal_line);

// Baseline: the same line from a ready-made object whose timestamp is already text, i.e. what
// the JSON library alone costs.
void baseline_json_dump_of_prepared_row(benchmark::State& state)
{
    const nlohmann::ordered_json row = to_dict(sample());
    for (auto _ : state) {
        benchmark::DoNotOptimize(row.dump());
    }
    if (row.dump() != row_json_text(to_dict(sample()))) {
        // Not the same text: the comparison with row_to_journal_line would be unfair.
        state.SetLabel("baseline (a differently formatted line)");
    } else {
        state.SetLabel("baseline");
    }
}
BENCHMARK(baseline_json_dump_of_prepared_row);

} // namespace

BENCHMARK_MAIN();
