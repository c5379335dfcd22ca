#pragma once

// A stand-in radio with simulated H5075 sensors that can be connected to over GATT: each keeps
// about 20 days of minute values (the same values its advertisements carry), streams them when
// asked with the history request, and serves the device-information characteristics. On request
// a sensor misbehaves the ways real ones and real radios do, so the download can be tried without
// a sensor and its failure paths tested.
//
// Time is the stand-in's own: on the virtual clock every wait passes at once, so a transfer of
// 20 days takes no real time in a test; on the real clock the data stream keeps its pace (other
// steps are kept short), for demonstrations. The sensor side is written from the device's point
// of view on purpose and shares no code with the program's history client.

#include "sensors/ble/gatt_client.h"
#include "sensors/ble/simulated_ble_scanner.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hygrowart {

// The vendor service of the H5075 and its three characteristics.
inline constexpr std::string_view H5075_VENDOR_SERVICE_UUID = "494e5445-4c4c-495f-524f-434b535f4857";
inline constexpr std::string_view H5075_KEY_CHARACTERISTIC_UUID = "494e5445-4c4c-495f-524f-434b535f2011";
inline constexpr std::string_view H5075_CONTROL_CHARACTERISTIC_UUID = "494e5445-4c4c-495f-524f-434b535f2012";
inline constexpr std::string_view H5075_DATA_CHARACTERISTIC_UUID = "494e5445-4c4c-495f-524f-434b535f2013";

// How one simulated sensor behaves; the defaults are a sensor that works.
struct SimulatedGattBehaviour {
    bool advertising = true; // false: discovery does not hear it and connecting times out
    bool refuses_connection = false;
    bool refuses_pairing = false;
    bool answers_only_when_paired = false; // ignores the request until it has been paired
    bool ignores_write_with_response = false; // confirms such a write of the request, then stays silent
    bool lacks_data_characteristic = false;
    bool silent = false; // takes the request and never answers it
    bool sends_start_marker = true;
    bool sends_end_marker = true;
    bool end_marker_first = false; // the end marker comes at once, before the start marker
    std::optional<int> drop_after_notifications {}; // the connection breaks after this many data notifications
    std::optional<int> stall_after_notifications {}; // the stream stops after this many, without end marker
    double records_per_second = 700.0; // the published pace of a real sensor
    int memory_minutes = 28800; // older minutes are empty slots (0xFF)
    std::chrono::milliseconds step_delay {0}; // a sluggish sensor: each GATT step takes this much longer
    // Readable values that differ from a well-behaved sensor's, by lower-case characteristic UUID:
    // a value replaces the served one, an absent value removes the characteristic.
    std::map<std::string, std::optional<GattBytes>> served_values {};
    std::vector<std::string> refused_reads {}; // reading these characteristics fails
    std::optional<int> drop_after_reads {}; // the connection breaks at this read (counting from 0)
};

enum class SimulatedTime { virtual_clock, real_time };

class SimulatedGattCentral final : public GattCentral {
public:
    using WallClock = std::function<Timestamp()>;

    // The first `sensor_count` simulated sensors of the scanner. `wall_clock` is the sensors'
    // idea of the current time, which their memory and advertisements follow.
    explicit SimulatedGattCentral(int sensor_count, SimulatedTime time = SimulatedTime::virtual_clock,
        WallClock wall_clock = std::chrono::system_clock::now);
    ~SimulatedGattCentral() override;
    SimulatedGattCentral(const SimulatedGattCentral&) = delete;
    SimulatedGattCentral& operator=(const SimulatedGattCentral&) = delete;

    const std::vector<SimulatedSensor>& sensors() const;
    // Changes how the sensor with this address behaves from the next connection on.
    void set_behaviour(const std::string& address, const SimulatedGattBehaviour& behaviour);
    // Makes every later discovery scan hang past its deadline.
    void set_discovery_hangs(bool hangs);

    // What the sensors saw, one line per event, in order: "connect A4:…", "pair", "enable
    // 494e…2013", "write 494e…2012 with_response 33 01 …", "disable …", "disconnect".
    std::vector<std::string> transcript() const;

    GattTime now() const override;
    bool pause(std::chrono::milliseconds duration, const std::stop_token& stop) override;
    std::vector<BleAdvertisement> discover(double scan_seconds, const GattWait& wait) override;
    std::unique_ptr<GattConnection> connect(const std::string& address, const GattWait& wait) override;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace hygrowart
