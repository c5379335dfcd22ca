#pragma once

// A small ESPHome native-API server of our own that plays a Bluetooth proxy with simulated
// H5075 sensors: for the end-to-end tests, for demonstrations and for users without a proxy at
// hand. It serves one client at a time, plaintext or with Noise, raw or parsed advertisements,
// and misbehaves on request so every failure path of the receiver can be exercised.

#include "sensors/esphome/api_messages.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace hygrowart::esphome {

struct SimulatorOptions {
    QString address = QStringLiteral("127.0.0.1");
    // 0 picks a free port; port() tells which.
    std::uint16_t port = 6053;
    int sensors = 3;
    // Raw advertisements (current firmware) or parsed ones (older firmware).
    bool raw = true;
    // Base64 key: the server then speaks Noise only. Blank: plaintext only.
    std::string noise_psk;
    std::chrono::milliseconds interval {2000};
    // Misbehaviour.
    bool refuse_key = false; // answers every handshake with "Handshake MAC failure"
    bool silent = false; // accepts the subscription but sends no advertisement
    std::optional<std::chrono::milliseconds> drop_after; // closes each connection after this long
    std::string node_name = "hygrowart-proxy-sim";
};

// One simulated sensor at a moment: plausible, slowly varying values.
struct SimulatedSensor {
    std::uint64_t address = 0;
    std::string name;
    int rssi = 0;
    Bytes payload; // the manufacturer data after the company identifier
};

SimulatedSensor simulated_sensor(int index, double seconds);
// Flags, complete local name and Govee manufacturer data as AD structures.
Bytes raw_advertising_data(const SimulatedSensor& sensor);

class ProxySimulator {
public:
    explicit ProxySimulator(SimulatorOptions options);
    ~ProxySimulator();
    ProxySimulator(const ProxySimulator&) = delete;
    ProxySimulator& operator=(const ProxySimulator&) = delete;

    // Listens and serves on a thread of its own; throws std::runtime_error with a German text
    // when the address cannot be bound or the key is not valid.
    void start();
    void stop();
    std::uint16_t port() const { return _port; }
    // Connections that completed the hello, for tests.
    int sessions() const { return _sessions; }
    // Connections taken at all (also those whose handshake failed).
    int connections() const { return _connections; }

private:
    void run(const std::shared_ptr<std::promise<std::string>>& ready);

    SimulatorOptions _options;
    std::atomic<bool> _stop {false};
    std::atomic<int> _sessions {0};
    std::atomic<int> _connections {0};
    std::uint16_t _port = 0;
    std::thread _thread;
};

} // namespace hygrowart::esphome
