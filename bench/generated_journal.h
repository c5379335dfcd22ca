/*
 * Simulates a random walk of temperature and humidity for each sensor and writes every step as one
 * JSON line. Each reading is packed into manufacturer bytes and passed through
 * decode_h5075_manufacturer_data and to_dict, so the rows take the shape the program's own
 * functions give them. The sensors take turns by line index, and the text gathers in a batch
 * before it reaches the file.
 */
#pragma once

// A realistic reading journal for the benchmarks: ten sensors heard once a minute, values
// drifting slowly, every line in the program's own form (about 300 bytes).

#include "identities/timestamp_text.h"
#include "sensors/govee_protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace hygrowart::bench {

// Writes `lines` lines, the first at minute `first_line / 10` after 2025-09-01, appended to the
// file when `append` is set. A journal and its later days come from calls with following ranges.
inline void write_journal(const std::filesystem::path& path, long lines, long first_line = 0, bool append = false)
{
    std::ofstream file(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    // The seed depends on first_line alone, so a repeated call draws the same series and a call
    // for later days a different one.
    std::mt19937 random(static_cast<std::uint32_t>(5075 + first_line));
    std::normal_distribution<double> step(0.0, 0.05);
    const Timestamp start = std::chrono::sys_days {std::chrono::year {2025} / 9 / 1};
    const std::string session = "6f1c2d3e-4b5a-4978-8c6d-5e4f3a2b1c0d";
    std::array<double, 10> temperatures {};
    std::array<double, 10> humidities {};
    for (std::size_t sensor = 0; sensor < 10; ++sensor) {
        temperatures[sensor] = 18.0 + static_cast<double>(sensor);
        humidities[sensor] = 45.0 + static_cast<double>(sensor);
    }
    std::string batch;
    for (long index = first_line; index < first_line + lines; ++index) {
        const auto sensor = static_cast<std::size_t>(index % 10);
        temperatures[sensor] = std::clamp(temperatures[sensor] + step(random), 5.0, 35.0);
        humidities[sensor] = std::clamp(humidities[sensor] + step(random) * 4, 20.0, 90.0);
        const int tenths = static_cast<int>(std::lround(temperatures[sensor] * 10));
        const int humidity_tenths = static_cast<int>(std::lround(humidities[sensor] * 10));
        // Temperature sits above the last three decimal digits: 21.4 and 48.6 give 214 * 1000 +
        // 486 = 214486, the bytes 03 45 D6. The clamps hold humidity to 900 and the sum to 350900,
        // so neither runs into the other or into bit 23.
        const std::uint32_t packed
            = static_cast<std::uint32_t>(std::abs(tenths) * 1000 + humidity_tenths) | (tenths < 0 ? 0x800000U : 0U);
        const std::vector<std::uint8_t> payload = {0x00, static_cast<std::uint8_t>(packed >> 16),
            static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed), 87, 0x00};
        char address[18];
        std::snprintf(address, sizeof address, "A4:C1:38:%02X:%02X:%02X", static_cast<unsigned>(0x10 + sensor), 0x20,
            static_cast<unsigned>(0x30 + sensor));
        char name[16];
        std::snprintf(name, sizeof name, "GVH5075_%02X%02X", static_cast<unsigned>(0x30 + sensor), 0x20);
        const H5075Reading reading = decode_h5075_manufacturer_data(payload, address, name,
            start + std::chrono::minutes(index / 10) + std::chrono::seconds(sensor * 3),
            -55 - static_cast<int>(sensor));
        nlohmann::ordered_json row = to_dict(reading);
        row["source"] = "advertisement";
        row["session_id"] = session;
        batch += row_json_text(row);
        batch += '\n';
        // Flushes past 1 MiB; the write after the loop takes the remainder.
        if (batch.size() > (1 << 20)) {
            file << batch;
            batch.clear();
        }
    }
    file << batch;
}

} // namespace hygrowart::bench
