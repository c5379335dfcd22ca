#pragma once

// Every accepted live reading, of any road, published to an MQTT broker the household already
// runs, where Home Assistant finds the sensors by itself (MqttPublisher), and the connection
// test of the settings dialog (MqttPublisher::test_connection). Built on libmosquitto, the
// client library of the Mosquitto project that Debian maintains beside the broker.
//
// On connect the publisher sends the retained availability "online" (the broker sends the
// retained last will "offline" when the connection breaks), then the retained discovery configs
// of every sensor it knows, then the readings in the order they came, with QoS 1. Readings first
// go to a persistent outbox in the data folder and leave it only once the broker acknowledged
// them, so a broker outage or a restart of the program loses none; after a broken connection
// the unacknowledged batch is sent again (at least once, as QoS 1 promises).
//
// A reading goes out as a state only when it is newer than the last one published for its
// sensor, so a late batch of another computer never puts an older value over a newer one (a
// reading dated more than a few minutes ahead, from a wrong clock, holds back no other). The
// newest acknowledged reading of each sensor is kept beside the outbox ("latest-states.json"),
// so this holds across reconnects and restarts of the program alike. States are not retained:
// when Home Assistant says "online" on {discovery prefix}/status after its own restart, the
// publisher sends the discovery configs again and, shortly after, the last state of each sensor
// heard within the expiry (MqttConfig::expire_after_seconds); a sensor that fell silent stays
// unavailable instead of coming back with an old value.

#include "common/worker_thread.h"
#include "identities/journal_row.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace hygrowart {

struct MqttConfig {
    bool enabled = false;
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string username; // empty: connect without credentials
    std::string password;
    std::string topic_prefix = "hygrowart";
    std::string discovery_prefix = "homeassistant";
    // The client identifier at the broker; empty gives a random one. Two clients with one
    // identifier push each other off the broker, so each installation needs its own.
    std::string client_id;
    // Seconds without a reading after which Home Assistant shows a sensor's entities as
    // unavailable (mqtt_expire_after_seconds); 0: never.
    int expire_after_seconds = 0;
};

struct MqttTiming {
    // The first wait after a failed or broken connection; each further failure doubles it, up
    // to twelve times the first.
    std::chrono::milliseconds retry_interval = std::chrono::seconds(5);
    // How long a connection may take up to the broker's answer (CONNACK).
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    // From Home Assistant's "online" to the states sent again: time for it to subscribe the state
    // topics of configs it did not know.
    std::chrono::milliseconds replay_delay = std::chrono::seconds(2);
};

struct MqttTestResult {
    bool ok = false;
    std::string message; // German, for the settings dialog
};

class MqttPublisher {
public:
    using ConfigProvider = std::function<MqttConfig()>;
    using StatusCallback = std::function<void(const std::string& text)>;
    // The current display name of each sensor, by address as the rows write it.
    using DisplayNames = std::map<std::string, std::string>;

    static constexpr std::size_t MAX_QUEUED_BATCHES = 500;

    using Timing = MqttTiming;

    // `outbox_folder` keeps the readings not yet acknowledged, across restarts. The status
    // callback gets German texts beginning with "MQTT: ", on the worker thread.
    MqttPublisher(ConfigProvider config_provider, StatusCallback status_callback,
        const std::filesystem::path& outbox_folder, Timing timing = {});
    // Stops and joins.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Reads the configuration and connects when it is enabled; "MQTT: aus" when not.
    void start();
    // Ends the thread and waits for it: waits and connection attempts are cut short (only a
    // host-name lookup in progress runs to its end). Readings still queued go to the outbox.
    void stop();
    // stop(), then start(): after the settings changed.
    void restart();

    // Queues a batch of accepted readings and returns at once; main thread. Dropped unless the
    // last start() found MQTT enabled. The worker moves queued batches to the outbox within a
    // tenth of a second; should it be held up (a slow host-name lookup) until
    // MAX_QUEUED_BATCHES wait, further batches are dropped with a status text. A sensor new to
    // the publisher, or one whose display name changed, gets its discovery configs (again).
    // Rows without an address are passed over.
    void publish(std::vector<JournalRow> rows, const DisplayNames& display_names);
    // A sensor's display name changed: its discovery configs are published again.
    void device_named(const std::string& address, const std::string& display_name);

    // Connects, waits for the broker's answer and disconnects, without a last will and with a
    // random client identifier, so the running publisher is not disturbed. A stop request ends
    // it early ("MQTT: abgebrochen").
    static MqttTestResult test_connection(const MqttConfig& config, const std::stop_token& stop = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    struct Shared;

private:
    std::unique_ptr<Shared> _shared;
    // Last: its thread ends before the state it uses.
    WorkerThread _thread;
};

} // namespace hygrowart
