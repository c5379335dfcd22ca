/*
 * Stands in for a radio by inventing sensors whose readings follow smooth curves over time.
 * simulated_sensors() derives fixed traits from the index, simulated_values() computes a climate
 * for a moment, and simulated_advertisement() packs it into manufacturer data. SimulatedBleScanner
 * builds its sensors once and reports each of them once per scan. Apart from the clock and the
 * environment variable nothing varies, so the same sensor and moment give the same advertisement.
 */
#include "sensors/ble/simulated_ble_scanner.h"

#include "common/stop_wait.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>

namespace hygrowart {

namespace {

// Also keeps the addresses distinct: 0x10 + index runs from 0x10 to 0x41 and never leaves its
// byte.
constexpr int MAXIMUM_SENSORS = 50;
constexpr double SECONDS_PER_DAY = 86400.0;

// A cheap, stable pseudo-random number in [0, 1) for an index and a salt.
double unit_hash(std::uint32_t index, std::uint32_t salt)
{
    // Unsigned arithmetic wraps on overflow, so the result is the same on every run.
    std::uint32_t value = index * 2654435761U ^ (salt * 40503U + 0x9e3779b9U);
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    // Dividing by 2^32 keeps the result below 1, so a product such as 256 * hash, cut to an
    // integer, stays within 0 to 255.
    return static_cast<double>(value) / 4294967296.0;
}

} // namespace

// Each trait uses its own salt, so traits of one sensor do not move together. A count of -3 gives
// no sensors, 80 gives 50.
std::vector<SimulatedSensor> simulated_sensors(int count)
{
    std::vector<SimulatedSensor> sensors;
    const int clamped = std::clamp(count, 0, MAXIMUM_SENSORS);
    for (int index = 0; index < clamped; ++index) {
        const auto seed = static_cast<std::uint32_t>(index);
        SimulatedSensor sensor;
        const int high = 0x10 + index;
        const int low = static_cast<int>(unit_hash(seed, 1) * 256.0);
        char address[32];
        std::snprintf(address, sizeof address, "A4:C1:38:5E:%02X:%02X", high & 0xFF, low & 0xFF);
        sensor.address = address;
        char name[32];
        std::snprintf(name, sizeof name, "GVH5075_%02X%02X", high & 0xFF, low & 0xFF);
        sensor.name = name;
        // The first sensor is a living room, then cooler and damper rooms, one outdoors.
        sensor.mean_temperature_c = index == 3 ? 8.0 : 21.5 - 2.0 * unit_hash(seed, 2) - 0.8 * (index % 3);
        sensor.mean_humidity_percent = index == 3 ? 78.0 : 45.0 + 15.0 * unit_hash(seed, 3);
        // Shifts the curves so that the sensors do not all peak at the same time.
        sensor.phase = 2.0 * std::numbers::pi * unit_hash(seed, 4);
        // The factor stays below 45, which gives 55 to 99 percent; the signal strength below runs
        // likewise from -52 to -86 dBm.
        sensor.battery_percent = 55 + static_cast<int>(45.0 * unit_hash(seed, 5));
        sensor.rssi_dbm = -52 - static_cast<int>(35.0 * unit_hash(seed, 6));
        sensors.push_back(std::move(sensor));
    }
    return sensors;
}

// Packs both values into one number: 21.5 °C and 45.3 % become 215 * 1000 + 453 = 215453, or
// 0x03499D, sent high byte first.
std::vector<std::uint8_t> encode_h5075_manufacturer_data(double temperature_c, double humidity_percent, int battery)
{
    const auto tenths_temperature = static_cast<std::int64_t>(std::lround(std::abs(temperature_c) * 10.0));
    // Capped at 999 so that 100 % cannot carry into the temperature digits.
    const auto tenths_humidity = std::clamp<std::int64_t>(std::lround(humidity_percent * 10.0), 0, 999);
    std::uint32_t raw = static_cast<std::uint32_t>(tenths_temperature * 1000 + tenths_humidity) & 0x7FFFFFU;
    // The magnitude fills the lower 23 bits and the top bit carries the sign.
    if (temperature_c < 0.0) {
        raw |= 0x800000U;
    }
    return {0x00, static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 8),
        static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(std::clamp(battery, 0, 100)), 0x00};
}

SimulatedValues simulated_values(const SimulatedSensor& sensor, Timestamp moment)
{
    const double seconds = std::chrono::duration<double>(moment.time_since_epoch()).count();
    const double day_angle = 2.0 * std::numbers::pi * seconds / SECONDS_PER_DAY + sensor.phase;
    // A second wave of 5.3 days keeps one day from repeating the last. Together the waves move the
    // temperature by at most 2.5 °C around its mean.
    const double slow_angle = 2.0 * std::numbers::pi * seconds / (SECONDS_PER_DAY * 5.3) + 2.0 * sensor.phase;
    SimulatedValues values;
    values.temperature_c = sensor.mean_temperature_c + 1.6 * std::sin(day_angle) + 0.9 * std::sin(slow_angle);
    // Warmer air holds the same water at a lower relative humidity.
    values.humidity_percent
        = std::clamp(sensor.mean_humidity_percent - 2.5 * std::sin(day_angle) + 4.0 * std::cos(slow_angle), 5.0, 99.0);
    return values;
}

BleAdvertisement simulated_advertisement(const SimulatedSensor& sensor, Timestamp moment)
{
    const double seconds = std::chrono::duration<double>(moment.time_since_epoch()).count();
    const SimulatedValues values = simulated_values(sensor, moment);
    BleAdvertisement advertisement;
    advertisement.address = sensor.address;
    advertisement.device_name = sensor.name;
    advertisement.manufacturer_data[GOVEE_COMPANY_ID]
        = encode_h5075_manufacturer_data(values.temperature_c, values.humidity_percent, sensor.battery_percent);
    // Gives -2 to 2 dBm, changing each second: at 12.7 s the remainder is 2.7, cut to 2, so the
    // jitter is 0.
    const auto jitter = static_cast<int>(std::fmod(std::abs(seconds), 5.0)) - 2;
    advertisement.rssi_dbm = sensor.rssi_dbm + jitter;
    return advertisement;
}

// No value means no simulation: the variable is unset, not a number or below 1. A value of 80 is
// cut to 50.
std::optional<int> simulated_sensor_count_from_environment()
{
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("HYGROWART_SIMULATED_SENSORS", &ok);
    if (!ok || count < 1) {
        return std::nullopt;
    }
    return std::min(count, MAXIMUM_SENSORS);
}

SimulatedBleScanner::SimulatedBleScanner(int sensor_count) : _sensors(simulated_sensors(sensor_count)) { }

void SimulatedBleScanner::scan(
    double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop)
{
    const Timestamp now = std::chrono::system_clock::now();
    for (const SimulatedSensor& sensor : _sensors) {
        on_advertisement(simulated_advertisement(sensor, now));
    }
    // The requested window is shortened to at most 0.3 s, since everything has been delivered by
    // now; a negative one becomes 0. A stop ends the pause early.
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 0.3)));
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    wait_for_or_stop(stopped, lock, stop, pause, [] { return false; });
}

} // namespace hygrowart
