#pragma once

// A stand-in radio that hears a few made-up H5075 sensors: for demonstrations, screenshots and
// end-to-end tests on machines without Bluetooth. Each sensor's values drift slowly and smoothly
// with the wall clock (a daily swing plus a slower wave), so a chart of them looks like a room.
// The program uses it when HYGROWART_SIMULATED_SENSORS names a count of sensors.

#include "sensors/ble/ble_scanner.h"
#include "sensors/govee_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hygrowart {

struct SimulatedSensor {
    std::string address; // A4:C1:38:xx:xx:xx, stable per index
    std::string name; // GVH5075_XXXX, the last two address bytes as the real sensor names itself
    double mean_temperature_c = 20.0;
    double mean_humidity_percent = 50.0;
    double phase = 0.0; // radians, so the sensors do not move in lockstep
    int battery_percent = 100;
    int rssi_dbm = -60;
};

// The first `count` simulated sensors; the same index always yields the same sensor.
std::vector<SimulatedSensor> simulated_sensors(int count);

struct SimulatedValues {
    double temperature_c = 0.0;
    double humidity_percent = 0.0;
};

// What `sensor` measures at `moment`: the one value model behind its advertisements and its memory.
SimulatedValues simulated_values(const SimulatedSensor& sensor, Timestamp moment);

// The advertisement `sensor` sends at `moment`.
BleAdvertisement simulated_advertisement(const SimulatedSensor& sensor, Timestamp moment);

// The manufacturer data an H5075 sends for these values (rounded to its 0.1 steps).
std::vector<std::uint8_t> encode_h5075_manufacturer_data(double temperature_c, double humidity_percent, int battery);

// The count HYGROWART_SIMULATED_SENSORS asks for: 1 to 50, nothing when unset or not a number.
std::optional<int> simulated_sensor_count_from_environment();

class SimulatedBleScanner final : public BleScanner {
public:
    explicit SimulatedBleScanner(int sensor_count);

    // Reports every sensor once and returns after a short pause rather than the whole window.
    void scan(double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop) override;

private:
    std::vector<SimulatedSensor> _sensors;
};

} // namespace hygrowart
