// The MQTT publisher under the load of many sensors: what it costs the intake, and whether every
// reading reaches a real broker. A real Mosquitto on loopback, a real client subscribed to the
// state topics, and two real intakes (journal and device list in a temporary folder) fed the
// same batches: one as the program runs without MQTT, one that hands its accepted readings to
// the publisher. Both are timed batch by batch, interleaved, so a busy machine hits both alike.
//
// The rate: an H5075 advertises about every two seconds, and an ESPHome proxy passes each one
// on; ten times that is a reading per sensor every 0.2 s. So every 0.2 s of wall time one batch
// of one reading per sensor, their timestamps two seconds of simulated time apart.
//
//   hygrowart-bench-mqtt [SECONDS] [SENSORS]      (default 20 s, 50 sensors)
//
// Prints the batches, the intake's time for the first batch (fifty new sensors) and per later
// batch with and without the publisher (median, 99th percentile, maximum), the time of the
// publish call alone, readings published, arrived, lost
// and doubled, and how long the broker took to have them all after the last batch. Exits with 1
// when a reading was lost.

#include "exchange/mqtt_messages.h"
#include "exchange/mqtt_publisher.h"
#include "identities/device_registry.h"
#include "identities/history_store.h"
#include "shell/reading_intake.h"
#include "support/mqtt_broker.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace hygrowart;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto BATCH_INTERVAL = std::chrono::milliseconds(200);

std::vector<H5075Reading> batch_of(int sensors, int index)
{
    static const Timestamp start = std::chrono::sys_days {std::chrono::year {2026} / 1 / 1};
    std::vector<H5075Reading> readings;
    for (int sensor = 0; sensor < sensors; ++sensor) {
        H5075Reading reading;
        reading.timestamp = start + std::chrono::seconds(2 * index);
        char address[18];
        std::snprintf(address, sizeof address, "A4:C1:38:00:%02X:%02X", sensor >> 8 & 0xFF, sensor & 0xFF);
        reading.address = address;
        reading.name = "GVH5075_" + std::to_string(sensor);
        reading.temperature_c = 20.0 + (index % 50) / 10.0;
        reading.relative_humidity_percent = 50.0 + (sensor % 30) / 10.0;
        reading.battery_percent = 87;
        reading.rssi_dbm = -60 - sensor % 20;
        reading.manufacturer_data_hex = "00 03 16 0e 57 00";
        readings.push_back(reading);
    }
    return readings;
}

struct Figures {
    double median_us = 0;
    double p99_us = 0;
    double max_us = 0;
};

Figures figures(std::vector<double> times)
{
    if (times.empty()) {
        return {};
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)], times.back()};
}

void print(const char* what, const Figures& f)
{
    std::printf("%-44s median %9.1f µs   p99 %9.1f µs   max %9.1f µs\n", what, f.median_us, f.p99_us, f.max_us);
}

double micros(SteadyClock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("Hygrowart.*.info=false"));
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int sensors = argc > 2 ? std::atoi(argv[2]) : 50;
    const int batches = std::max(2, static_cast<int>(std::chrono::seconds(seconds) / BATCH_INTERVAL));

    QTemporaryDir folder;
    const std::filesystem::path root = folder.path().toStdString();
    hygrowart::testing::MosquittoBroker broker(root / "broker");
    if (!broker.start()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return 1;
    }
    hygrowart::testing::MqttRecorder recorder(broker.port(), {}, "hygrowart/+/state");
    recorder.wait_subscribed();

    HistoryStore plain_journal(root / "plain" / "journal.jsonl");
    DeviceRegistry plain_registry(root / "plain" / "devices.json");
    ReadingIntake plain(plain_journal, plain_registry, "bench-plain", {});

    MqttConfig config;
    config.enabled = true;
    config.host = "127.0.0.1";
    config.port = broker.port();
    config.client_id = "hygrowart-bench";
    MqttPublisher publisher([&] { return config; }, {}, root / "mqtt-outbox");
    publisher.start();

    // The program's road: the intake hands each batch's accepted readings to the publisher.
    HistoryStore mqtt_journal(root / "mqtt" / "journal.jsonl");
    DeviceRegistry mqtt_registry(root / "mqtt" / "devices.json");
    ReadingIntake::Sinks sinks;
    long long published = 0;
    double publish_micros = 0.0;
    sinks.accepted_batch = [&](const std::vector<JournalRow>& rows, const MqttPublisher::DisplayNames& names) {
        const auto publish_start = SteadyClock::now();
        published += static_cast<long long>(rows.size());
        publisher.publish(rows, names);
        publish_micros = micros(SteadyClock::now() - publish_start);
    };
    ReadingIntake with_mqtt(mqtt_journal, mqtt_registry, "bench-mqtt", sinks);

    std::vector<double> plain_times;
    std::vector<double> mqtt_times;
    std::vector<double> publish_times;
    auto next = SteadyClock::now();
    for (int index = 0; index < batches; ++index) {
        std::this_thread::sleep_until(next);
        next += BATCH_INTERVAL;
        const std::vector<H5075Reading> readings = batch_of(sensors, index);

        const auto run_plain = [&] {
            const auto start = SteadyClock::now();
            plain.accept(readings, SOURCE_ESPHOME_PROXY, "proxy.local");
            plain_times.push_back(micros(SteadyClock::now() - start));
        };
        const auto run_with_mqtt = [&] {
            const auto start = SteadyClock::now();
            publish_micros = 0.0;
            with_mqtt.accept(readings, SOURCE_ESPHOME_PROXY, "proxy.local");
            mqtt_times.push_back(micros(SteadyClock::now() - start));
            publish_times.push_back(publish_micros);
        };
        // Taking turns at going first, so neither gets the caches warmed by the other.
        if (index % 2 == 0) {
            run_plain();
            run_with_mqtt();
        } else {
            run_with_mqtt();
            run_plain();
        }
    }
    const auto last_batch = SteadyClock::now();
    const bool complete
        = recorder.wait_for([&](const auto& messages) { return static_cast<long long>(messages.size()) >= published; },
            std::chrono::seconds(120));
    const double drain_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - last_batch).count();
    publisher.stop();

    std::set<std::string> distinct;
    for (const auto& message : recorder.messages()) {
        distinct.insert(message.topic + " " + nlohmann::json::parse(message.payload)["timestamp"].get<std::string>());
    }
    const long long arrived = static_cast<long long>(recorder.messages().size());
    const long long lost = published - static_cast<long long>(distinct.size());
    const long long doubled = arrived - static_cast<long long>(distinct.size());

    std::printf("%d sensors, %d batches of one reading per sensor, one batch every %lld ms (10x the real rate)\n",
        sensors, batches, static_cast<long long>(BATCH_INTERVAL.count()));
    std::printf("first batch (every sensor new to the device list): without MQTT %.1f µs, with publish() %.1f µs\n",
        plain_times.front(), mqtt_times.front());
    // The rest: the steady state.
    const auto after_first
        = [](const std::vector<double>& times) { return std::vector<double>(times.begin() + 1, times.end()); };
    print("intake per batch, without MQTT", figures(after_first(plain_times)));
    print("intake per batch, with publish()", figures(after_first(mqtt_times)));
    print("publish() alone", figures(after_first(publish_times)));
    std::printf("readings published %lld, arrived %lld, lost %lld, doubled %lld\n", published, arrived, lost, doubled);
    std::printf("all at the broker: %s, %.0f ms after the last batch\n", complete ? "yes" : "NO (gave up)", drain_ms);
    return lost == 0 && complete ? 0 : 1;
}
