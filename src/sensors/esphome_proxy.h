#pragma once

// The ESPHome Bluetooth proxy receiver: one persistent native-API connection to the configured
// proxy, its advertisements decoded into H5075 readings, thinned to one reading per sensor and
// sampling interval, and handed to the application with status texts for the proxy line.

#include "common/worker_thread.h"
#include "sensors/esphome/api_messages.h"
#include "sensors/govee_protocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace hygrowart {

struct ProxyConfig {
    bool enabled = false;
    std::string host;
    int port = 6053;
    // Blank: unencrypted.
    std::string noise_psk;
    int sample_interval_seconds = 60;
};

// "A4:C1:38:12:34:56" from the lower 48 bits of the native API's address number.
std::string bluetooth_address(std::uint64_t number);

struct AdvertisingField {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const AdvertisingField&) const = default;
};

// The AD structures of raw advertising data; a structure that runs past the end ends the walk.
std::vector<AdvertisingField> advertising_fields(std::span<const std::uint8_t> data);

// A reading from a raw advertisement with Govee manufacturer data, else nothing. `now` fixes
// the reading's time for tests.
std::optional<H5075Reading> decode_raw_advertisement(
    const esphome::RawAdvertisement& advertisement, std::optional<Timestamp> now = std::nullopt);
// The same for a parsed advertisement of an older proxy.
std::optional<H5075Reading> decode_advertisement(
    const esphome::ParsedAdvertisement& advertisement, std::optional<Timestamp> now = std::nullopt);

// Passes on at most one reading per sensor and interval; lives as long as the worker, so the
// throttle carries over reconnects.
class ReadingSampler {
public:
    // `now_seconds` is a monotonic clock value.
    std::vector<H5075Reading> sample(
        const std::vector<std::optional<H5075Reading>>& readings, double now_seconds, int interval_seconds);

private:
    std::map<std::string, double> _last_emitted;
};

// The worker's waits, shortened by tests.
struct ProxyTiming {
    std::chrono::milliseconds retry_pause {5000};
    std::chrono::milliseconds disabled_wait {30000};
    std::chrono::milliseconds check_interval {500};
    std::chrono::milliseconds connect_timeout {10000};
    // How long the log-in and the device information may take.
    std::chrono::milliseconds response_timeout {10000};
    // Connected without a single advertisement for this long: the status line says why.
    std::chrono::milliseconds quiet_notice {60000};
    std::chrono::milliseconds ping_interval {20000};
    std::chrono::milliseconds silence_limit {90000};
};

class ESPHomeProxyWorker {
public:
    using ConfigProvider = std::function<ProxyConfig()>;
    using ReadingsCallback = std::function<void(std::vector<H5075Reading> readings, std::string host)>;
    using StatusCallback = std::function<void(std::string text)>;

    ESPHomeProxyWorker(ConfigProvider config_provider, ReadingsCallback readings_callback,
        StatusCallback status_callback, ProxyTiming timing = {});
    // Stops and joins.
    ~ESPHomeProxyWorker();
    ESPHomeProxyWorker(const ESPHomeProxyWorker&) = delete;
    ESPHomeProxyWorker& operator=(const ESPHomeProxyWorker&) = delete;

    void start();
    // Ends the worker and waits for it: the connection's socket is shut down at once, also while
    // it connects or waits for a proxy that does not answer.
    void stop();
    // Ends the current connection, also one still being made, and starts a new one at once with
    // fresh configuration.
    void restart();
    bool wait_finished(std::chrono::milliseconds timeout);

private:
    void run(const std::stop_token& stop);
    void run_connection(const ProxyConfig& config, const std::stop_token& connection_stop);

    ConfigProvider _config_provider;
    ReadingsCallback _readings_callback;
    StatusCallback _status_callback;
    ProxyTiming _timing;
    ReadingSampler _sampler; // touched only by the worker thread
    std::mutex _connection_mutex;
    std::stop_source _connection_stop; // the current connection's; restart() and stop() end it
    // Last: its thread ends before anything it uses.
    WorkerThread _thread;
};

} // namespace hygrowart
