// The MQTT publisher against a real Mosquitto broker on loopback, watched by a real client:
// what arrives under which topic with which retain flag, a broker that is down at the start or
// restarts in the middle, refused credentials, renamed sensors, stopping while the broker does
// not answer, late readings that are older than the state shown, and Home Assistant restarting.

#include "exchange/mqtt_publisher.h"

#include "exchange/mqtt_messages.h"
#include "exchange/mqtt_outbox.h"
#include "mock/mute_host.h"
#include "support/mqtt_broker.h"
#include "support/scoped_environment.h"
#include "support/unresolvable_host.h"

#include <QTemporaryDir>

#include "platform/socket_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

using namespace hygrowart;
using namespace std::chrono_literals;
using hygrowart::testing::MosquittoBroker;
using hygrowart::testing::MqttRecorder;
using hygrowart::testing::UNRESOLVABLE_HOST;
using Json = nlohmann::ordered_json;
using Message = MqttRecorder::Message;

namespace {

std::string address_of(int sensor)
{
    char text[32];
    std::snprintf(text, sizeof text, "A4:C1:38:00:%02X:%02X", sensor / 256, sensor % 256);
    return text;
}

// Reading `index` of a sensor; its timestamp tells the readings of one sensor apart.
JournalRow reading(int sensor, int index)
{
    H5075Reading value;
    value.timestamp = Timestamp(std::chrono::seconds(1'786'000'000 + index));
    value.address = address_of(sensor);
    value.name = "GVH5075_" + std::to_string(sensor);
    value.temperature_c = 20.0 + 0.1 * (index % 50);
    value.relative_humidity_percent = 50.0;
    value.battery_percent = 90;
    value.rssi_dbm = -60 - sensor % 30;
    value.manufacturer_data_hex = "00 03 49 ba 57 00";
    return JournalRow::from_reading(value, SOURCE_ADVERTISEMENT, "", "");
}

std::vector<JournalRow> batch(int sensors, int index)
{
    std::vector<JournalRow> rows;
    for (int sensor = 0; sensor < sensors; ++sensor) {
        rows.push_back(reading(sensor, index));
    }
    return rows;
}

// The readings that arrived, as "topic timestamp", in order of arrival.
std::vector<std::string> states(const std::vector<Message>& messages)
{
    std::vector<std::string> found;
    for (const Message& message : messages) {
        if (message.topic.ends_with("/state")) {
            found.push_back(message.topic + " " + Json::parse(message.payload)["timestamp"].get<std::string>());
        }
    }
    return found;
}

std::string state_key(const JournalRow& row)
{
    return mqtt_state_topic("hygrowart", row.address()).value() + " " + row.timestamp_text();
}

// Every reading arrived, and the first arrival of each sensor's readings keeps their order;
// a reading may come twice after a broken connection (QoS 1 is at least once).
::testing::AssertionResult all_arrived_in_order(
    const std::vector<std::string>& arrived, const std::vector<std::string>& published)
{
    std::vector<std::string> first_arrivals;
    std::set<std::string> seen;
    for (const std::string& key : arrived) {
        if (seen.insert(key).second) {
            first_arrivals.push_back(key);
        }
    }
    // One sensor's readings share the topic; their order is what must hold.
    std::map<std::string, std::vector<std::string>> by_topic_arrived;
    std::map<std::string, std::vector<std::string>> by_topic_published;
    for (const std::string& key : first_arrivals) {
        by_topic_arrived[key.substr(0, key.find(' '))].push_back(key);
    }
    for (const std::string& key : published) {
        by_topic_published[key.substr(0, key.find(' '))].push_back(key);
    }
    if (by_topic_arrived != by_topic_published) {
        return ::testing::AssertionFailure() << first_arrivals.size() << " distinct readings arrived of "
                                             << published.size() << " published (or out of order)";
    }
    return ::testing::AssertionSuccess();
}

class StatusLog {
public:
    MqttPublisher::StatusCallback callback()
    {
        return [this](const std::string& text) {
            const std::lock_guard lock(_mutex);
            _texts.push_back(text);
            _changed.notify_all();
        };
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(
            lock, timeout, [&] { return std::find(_texts.begin(), _texts.end(), text) != _texts.end(); });
    }
    bool wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] {
            return std::any_of(
                _texts.begin(), _texts.end(), [&](const std::string& t) { return t.starts_with(prefix); });
        });
    }
    std::vector<std::string> texts()
    {
        const std::lock_guard lock(_mutex);
        return _texts;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _texts;
};

// A broker that lets one client in (CONNACK) and then takes every message without ever
// acknowledging one, until it is closed: what a broker looks like that dies with readings in
// flight.
class SwallowingBroker {
public:
    explicit SwallowingBroker(int port)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _listening = ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(_listener, 1) == 0;
        _thread = std::thread([this] { serve(); });
    }
    ~SwallowingBroker() { close(); }

    bool listening() const { return _listening; }

    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _received.find(text) != std::string::npos; });
    }

    // Drops the client and stops listening.
    void close()
    {
        if (!_thread.joinable()) {
            return;
        }
        // Linux wakes a waiting accept when its socket is shut down, Windows when it is closed.
#ifdef _WIN32
        hygrowart::close_socket(_listener);
#else
        ::shutdown(_listener, hygrowart::SHUTDOWN_BOTH);
#endif
        {
            const std::lock_guard lock(_mutex);
            if (_client != NO_SOCKET) {
                ::shutdown(_client, hygrowart::SHUTDOWN_BOTH);
            }
        }
        _thread.join();
#ifndef _WIN32
        hygrowart::close_socket(_listener);
#endif
    }

private:
    void serve()
    {
        const hygrowart::NativeSocket client = ::accept(_listener, nullptr, nullptr);
        if (client == NO_SOCKET) {
            return;
        }
        {
            const std::lock_guard lock(_mutex);
            _client = client;
        }
        char buffer[65536];
        bool answered = false;
        for (;;) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            if (!answered) {
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                answered = ::send(client, reinterpret_cast<const char*>(connack), sizeof connack, hygrowart::SEND_FLAGS)
                    == sizeof connack;
            }
            const std::lock_guard lock(_mutex);
            _received.append(buffer, static_cast<std::size_t>(got));
            _changed.notify_all();
        }
        const std::lock_guard lock(_mutex);
        hygrowart::close_socket(client);
        _client = NO_SOCKET;
    }

    static constexpr auto NO_SOCKET = static_cast<hygrowart::NativeSocket>(-1);
    hygrowart::NativeSocket _listener = NO_SOCKET;
    bool _listening = false;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _changed;
    hygrowart::NativeSocket _client = NO_SOCKET;
    std::string _received;
};

// A reading of a sensor taken `age` ago.
JournalRow reading_taken(int sensor, std::chrono::seconds age)
{
    H5075Reading value;
    value.timestamp = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - age);
    value.address = address_of(sensor);
    value.name = "GVH5075_" + std::to_string(sensor);
    value.temperature_c = 21.0;
    value.relative_humidity_percent = 48.0;
    value.battery_percent = 80;
    value.rssi_dbm = -70;
    value.manufacturer_data_hex = "00 03 3c 60 50 00";
    return JournalRow::from_reading(value, SOURCE_ADVERTISEMENT, "", "");
}

// Publishes one message with QoS 1 as another client would (Home Assistant announcing itself);
// true once the broker has acknowledged it.
bool publish_as_other_client(int port, const std::string& topic, const std::string& payload)
{
    mosquitto_lib_init();
    bool acknowledged = false;
    mosquitto* handle = mosquitto_new(nullptr, true, &acknowledged);
    if (!handle) {
        return false;
    }
    mosquitto_publish_callback_set(handle, [](mosquitto*, void* done, int) { *static_cast<bool*>(done) = true; });
    if (mosquitto_connect(handle, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS
        && mosquitto_publish(handle, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false)
            == MOSQ_ERR_SUCCESS) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!acknowledged && std::chrono::steady_clock::now() < deadline
            && mosquitto_loop(handle, 100, 1) == MOSQ_ERR_SUCCESS) { }
        mosquitto_disconnect(handle);
    }
    mosquitto_destroy(handle);
    return acknowledged;
}

MqttConfig broker_config(int port)
{
    MqttConfig config;
    config.enabled = true;
    config.host = "127.0.0.1";
    config.port = port;
    config.client_id = "hygrowart-test";
    return config;
}

const MqttPublisher::Timing QUICK_RETRY {100ms, 10s};

class MqttPublisherTest : public ::testing::Test {
protected:
    std::filesystem::path path(const char* name) const
    {
        return std::filesystem::path(_folder.path().toStdString()) / name;
    }

    QTemporaryDir _folder;
};

} // namespace

TEST_F(MqttPublisherTest, DiscoveryAvailabilityAndStatesArriveWithTheirTopicsRetainFlagsAndPayloads)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    MqttRecorder live(broker.port());
    ASSERT_TRUE(live.wait_subscribed());
    StatusLog status;
    MqttPublisher publisher([&] { return broker_config(broker.port()); }, status.callback(), path("outbox"));
    publisher.start();
    ASSERT_TRUE(status.wait_for("MQTT: verbunden mit 127.0.0.1:" + std::to_string(broker.port())));

    // Fifty sensors at once, three readings each.
    std::vector<std::string> published;
    for (int index = 0; index < 3; ++index) {
        std::vector<JournalRow> rows = batch(50, index);
        for (const JournalRow& row : rows) {
            published.push_back(state_key(row));
        }
        publisher.publish(std::move(rows), {{address_of(7), "Kinderzimmer \"Nord\" 🌡"}});
    }
    ASSERT_TRUE(live.wait_for([&](const auto& messages) { return states(messages).size() >= published.size(); }));
    EXPECT_TRUE(all_arrived_in_order(states(live.messages()), published));

    const std::vector<Message> messages = live.messages();
    const auto first_state = std::find_if(
        messages.begin(), messages.end(), [](const Message& m) { return m.topic == "hygrowart/A4C138000007/state"; });
    ASSERT_NE(first_state, messages.end());
    const Json state = Json::parse(first_state->payload);
    EXPECT_EQ(state["temperature_c"], 20.0);
    EXPECT_EQ(state["relative_humidity_percent"], 50.0);
    EXPECT_TRUE(state["dew_point_c"].is_number());
    EXPECT_TRUE(state["absolute_humidity_g_m3"].is_number());
    EXPECT_EQ(state["battery_percent"], 90);
    EXPECT_EQ(state["rssi_dbm"], -67);
    EXPECT_EQ(state["timestamp"], reading(7, 0).timestamp_text());
    EXPECT_EQ(state["source"], "advertisement");
    // The sensor's configs went out before its first reading.
    const auto config = std::find_if(messages.begin(), messages.end(),
        [](const Message& m) { return m.topic == "homeassistant/sensor/hygrowart_A4C138000007_temperature/config"; });
    EXPECT_LT(config - messages.begin(), first_state - messages.begin());

    // A client that comes later gets what is retained: availability and the 300 configs, no
    // readings.
    MqttRecorder late(broker.port());
    ASSERT_TRUE(late.wait_for([](const auto& messages) { return messages.size() >= 301; }));
    const std::vector<Message> retained = late.messages();
    EXPECT_TRUE(std::all_of(retained.begin(), retained.end(), [](const Message& m) { return m.retain; }));
    EXPECT_TRUE(states(retained).empty());
    std::map<std::string, std::string> by_topic;
    for (const Message& m : retained) {
        by_topic[m.topic] = m.payload;
    }
    EXPECT_EQ(by_topic["hygrowart/status"], "online");
    EXPECT_EQ(by_topic.size(), 301U);
    const Json named = Json::parse(by_topic["homeassistant/sensor/hygrowart_A4C138000007_humidity/config"]);
    EXPECT_EQ(named["device"]["name"], "Kinderzimmer \"Nord\" 🌡");
    const Json unnamed = Json::parse(by_topic["homeassistant/sensor/hygrowart_A4C138000008_rssi/config"]);
    EXPECT_EQ(unnamed["device"]["name"], "GVH5075_8");
    EXPECT_EQ(unnamed["device_class"], "signal_strength");

    // Stopping says "offline" in its place. It comes after every reading, and without a broken
    // connection no reading came twice.
    publisher.stop();
    const auto offline = [](const auto& messages) {
        return std::any_of(messages.begin(), messages.end(),
            [](const Message& m) { return m.topic == "hygrowart/status" && m.payload == "offline"; });
    };
    ASSERT_TRUE(late.wait_for(offline));
    ASSERT_TRUE(live.wait_for(offline));
    EXPECT_EQ(states(live.messages()).size(), published.size());
}

// A row whose address is no sensor address gets no topic; its batch is set aside once the rest
// of it is acknowledged, and every later reading still goes out over the same connection: from
// the outbox an earlier run left as well as from the intake.
TEST_F(MqttPublisherTest, AReadingWithoutATopicIsSetAsideAndTheStreamGoesOn)
{
    const auto foreign = [](const std::string& address) {
        JournalRow row = reading(99, 0);
        return JournalRow::from_json([&] {
            auto json = row.to_json();
            json["address"] = address;
            return json;
        }());
    };
    std::vector<std::string> published;
    {
        MqttOutbox earlier(path("outbox"));
        earlier.store({reading(1, 0), foreign("#"), reading(2, 0)});
        earlier.store({reading(1, 1)});
        for (const JournalRow& row : {reading(1, 0), reading(2, 0), reading(1, 1)}) {
            published.push_back(state_key(row));
        }
    }
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    MqttRecorder live(broker.port());
    ASSERT_TRUE(live.wait_subscribed());
    StatusLog status;
    MqttPublisher publisher(
        [&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
    publisher.start();
    ASSERT_TRUE(status.wait_for("MQTT: verbunden mit 127.0.0.1:" + std::to_string(broker.port())));
    for (const std::vector<JournalRow>& rows : std::vector<std::vector<JournalRow>> {
             {foreign("A4:C1:38:00:00:+"), reading(1, 2)}, {foreign("haus/#"), foreign("")}, {reading(2, 3)}}) {
        for (const JournalRow& row : rows) {
            if (mqtt_state_topic("hygrowart", row.address())) {
                published.push_back(state_key(row));
            }
        }
        publisher.publish(rows, {});
        std::this_thread::sleep_for(200ms); // each its own batch in the outbox
    }
    ASSERT_TRUE(live.wait_for([&](const auto& messages) { return states(messages).size() >= published.size(); }));
    EXPECT_TRUE(all_arrived_in_order(states(live.messages()), published));
    publisher.stop();
    ASSERT_TRUE(live.wait_for([](const auto& messages) {
        return std::any_of(messages.begin(), messages.end(),
            [](const Message& m) { return m.topic == "hygrowart/status" && m.payload == "offline"; });
    }));

    // One connection all along: "online" once, then the goodbye.
    std::vector<std::string> availability;
    for (const Message& m : live.messages()) {
        if (m.topic == "hygrowart/status") {
            availability.push_back(m.payload);
        }
        EXPECT_EQ(m.topic.find('#'), std::string::npos) << m.topic;
        EXPECT_EQ(m.topic.find('+'), std::string::npos) << m.topic;
    }
    EXPECT_EQ(availability, (std::vector<std::string> {"online", "offline"}));
    const std::vector<std::string> texts = status.texts();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(),
        [](const std::string& t) { return t.find("nicht erreichbar") != std::string::npos; }));
    // Nothing waits any more; the batches that held the rows without a topic are kept aside.
    EXPECT_EQ(MqttOutbox(path("outbox")).size(), 0U);
    std::set<std::string> rejected;
    for (const auto& entry : std::filesystem::directory_iterator(path("outbox") / MqttOutbox::REJECTED_FOLDER)) {
        rejected.insert(entry.path().filename().string());
    }
    EXPECT_EQ(rejected.size(), 3U);
    EXPECT_TRUE(rejected.contains("00000000000000000000.json"));
}

// The library refuses a topic longer than MQTT allows (65,535 bytes). With a prefix that leaves
// room for the availability topic but not for the state topics, each reading is refused, its
// batch set aside, and the publisher stays connected and takes the next batch.
TEST_F(MqttPublisherTest, AMessageTheLibraryRefusesIsSetAsideWithoutAReconnect)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    MqttConfig config = broker_config(broker.port());
    config.topic_prefix = std::string(65'520, 'h');
    ASSERT_FALSE(mqtt_topic_prefix_error(config.topic_prefix));
    MqttRecorder watcher(broker.port(), {}, config.topic_prefix + "/status");
    ASSERT_TRUE(watcher.wait_subscribed());
    StatusLog status;
    MqttPublisher publisher([&] { return config; }, status.callback(), path("outbox"), QUICK_RETRY);
    publisher.start();
    ASSERT_TRUE(status.wait_for("MQTT: verbunden mit 127.0.0.1:" + std::to_string(broker.port())));
    const std::filesystem::path rejected = path("outbox") / MqttOutbox::REJECTED_FOLDER;
    const auto rejected_count = [&] {
        std::error_code error;
        std::size_t count = 0;
        for (std::filesystem::directory_iterator entry(rejected, error), end; !error && entry != end;
             entry.increment(error)) {
            ++count;
        }
        return count;
    };
    for (int index = 0; index < 3; ++index) {
        publisher.publish(batch(2, index), {});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rejected_count() < static_cast<std::size_t>(index + 1) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(rejected_count(), static_cast<std::size_t>(index + 1));
    }
    publisher.stop();
    EXPECT_EQ(MqttOutbox(path("outbox")).size(), 0U);
    ASSERT_TRUE(watcher.wait_for([](const auto& messages) { return messages.size() >= 2; }));
    std::vector<std::string> availability;
    for (const Message& m : watcher.messages()) {
        availability.push_back(m.payload);
    }
    EXPECT_EQ(availability, (std::vector<std::string> {"online", "offline"}));
}

TEST_F(MqttPublisherTest, ARenamedSensorGetsItsConfigsAgainUnderTheNewName)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    MqttRecorder live(broker.port(), {}, "homeassistant/#");
    ASSERT_TRUE(live.wait_subscribed());
    StatusLog status;
    MqttPublisher publisher([&] { return broker_config(broker.port()); }, status.callback(), path("outbox"));
    publisher.start();
    const auto configs_named = [&](const std::string& name) {
        return live.wait_for([&](const auto& messages) {
            return std::count_if(messages.begin(), messages.end(), [&](const Message& m) {
                return Json::parse(m.payload)["device"]["name"] == name;
            }) >= 6;
        });
    };
    publisher.publish({reading(1, 0)}, {{address_of(1), "Bad"}});
    ASSERT_TRUE(configs_named("Bad"));
    // Renamed in the device manager.
    publisher.device_named(address_of(1), "Bad \"oben\" – Ä");
    ASSERT_TRUE(configs_named("Bad \"oben\" – Ä"));
    // A batch whose display name differs from the last one known.
    publisher.publish({reading(1, 1)}, {{address_of(1), "Gäste-WC"}});
    ASSERT_TRUE(configs_named("Gäste-WC"));
    // The same name again sends nothing new: the next rename's configs follow right after the
    // last ones.
    publisher.publish({reading(1, 2)}, {{address_of(1), "Gäste-WC"}});
    publisher.device_named(address_of(1), "Flur");
    ASSERT_TRUE(configs_named("Flur"));
    EXPECT_EQ(live.messages().size(), 24U);
}

TEST_F(MqttPublisherTest, ReadingsWaitForABrokerThatIsDownAndOutliveARestartOfTheProgram)
{
    MosquittoBroker broker(path("broker"));
    // The watching client's subscription is known to the broker before the scenario begins, so
    // it misses nothing however quickly the publisher is back once the broker is.
    std::optional<MqttRecorder> live;
    ASSERT_TRUE(broker.start());
    live.emplace(broker.port(), "hygrowart-test-recorder");
    ASSERT_TRUE(live->wait_subscribed());
    broker.stop();

    std::vector<std::string> published;
    StatusLog status;
    const std::string unreachable = "MQTT: Broker nicht erreichbar, neuer Versuch in 1 s";
    {
        // The first run ends before the broker is ever up.
        MqttPublisher first(
            [&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
        first.start();
        ASSERT_TRUE(status.wait_for(unreachable));
        for (int index = 0; index < 4; ++index) {
            std::vector<JournalRow> rows = batch(5, index);
            for (const JournalRow& row : rows) {
                published.push_back(state_key(row));
            }
            first.publish(std::move(rows), {});
        }
    }
    EXPECT_GT(MqttOutbox(path("outbox")).size(), 0U);

    MqttPublisher second([&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
    second.start();
    for (int index = 4; index < 8; ++index) {
        std::vector<JournalRow> rows = batch(5, index);
        for (const JournalRow& row : rows) {
            published.push_back(state_key(row));
        }
        second.publish(std::move(rows), {});
    }
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(live->wait_for([&](const auto& messages) { return states(messages).size() >= published.size(); }));
    EXPECT_TRUE(all_arrived_in_order(states(live->messages()), published));
    // Sensors known only from the outbox of the first run got their configs, too. (They may come
    // twice: as published, and as retained when the client subscribes again after its return.)
    std::set<std::string> config_topics;
    for (const Message& m : live->messages()) {
        if (m.topic.ends_with("/config")) {
            config_topics.insert(m.topic);
        }
    }
    EXPECT_EQ(config_topics.size(), 30U);
    second.stop();
    EXPECT_EQ(MqttOutbox(path("outbox")).size(), 0U); // all acknowledged
}

TEST_F(MqttPublisherTest, ABrokerRestartInTheMiddleOfTheStreamLosesNoReading)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    // Remembered by the broker, so it also gets what arrives before it is back itself.
    MqttRecorder live(broker.port(), "hygrowart-test-recorder", "hygrowart/+/state");
    ASSERT_TRUE(live.wait_subscribed());
    StatusLog status;
    MqttPublisher publisher(
        [&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
    publisher.start();

    std::vector<std::string> published;
    const auto publish_batch = [&](int index) {
        std::vector<JournalRow> rows = batch(10, index);
        for (const JournalRow& row : rows) {
            published.push_back(state_key(row));
        }
        publisher.publish(std::move(rows), {});
    };
    for (int index = 0; index < 10; ++index) {
        publish_batch(index);
    }
    // Some have arrived, maybe not all: the broker goes down in the middle of the stream.
    ASSERT_TRUE(live.wait_for([](const auto& messages) { return states(messages).size() >= 20; }));
    broker.stop();
    for (int index = 10; index < 20; ++index) {
        publish_batch(index);
    }
    ASSERT_TRUE(status.wait_for_prefix("MQTT: Broker nicht erreichbar, neuer Versuch in"));
    ASSERT_TRUE(broker.start());
    for (int index = 20; index < 30; ++index) {
        publish_batch(index);
    }
    ASSERT_TRUE(live.wait_for([&](const auto& messages) {
        return static_cast<bool>(all_arrived_in_order(states(messages), published));
    })) << all_arrived_in_order(states(live.messages()), published);
}

TEST_F(MqttPublisherTest, ReadingsABrokerTookWithoutAcknowledgingAreSentAgain)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    // The watching client leaves its subscription with the broker and comes back at the end,
    // so the swallowing broker has the publisher as its only client.
    std::optional<MqttRecorder> live;
    live.emplace(broker.port(), "hygrowart-test-recorder", "hygrowart/+/state");
    ASSERT_TRUE(live->wait_subscribed());
    live.reset();
    broker.stop();

    // On the broker's port for now: a broker that takes the readings and dies before it
    // acknowledges any.
    std::optional<SwallowingBroker> swallowing;
    swallowing.emplace(broker.port());
    ASSERT_TRUE(swallowing->listening());
    StatusLog status;
    MqttPublisher publisher(
        [&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
    publisher.start();
    std::vector<std::string> published;
    for (int index = 0; index < 3; ++index) {
        std::vector<JournalRow> rows = batch(5, index);
        for (const JournalRow& row : rows) {
            published.push_back(state_key(row));
        }
        publisher.publish(std::move(rows), {});
    }
    // The first batch went out whole (the next waits for its acknowledgements, which never come).
    ASSERT_TRUE(swallowing->wait_for(reading(4, 0).timestamp_text()));
    swallowing.reset();

    ASSERT_TRUE(broker.start());
    live.emplace(broker.port(), "hygrowart-test-recorder", "hygrowart/+/state");
    ASSERT_TRUE(live->wait_for([&](const auto& messages) {
        return static_cast<bool>(all_arrived_in_order(states(messages), published));
    })) << all_arrived_in_order(states(live->messages()), published);
}

TEST_F(MqttPublisherTest, ALostConnectionShowsOfflineByTheLastWillAndOnlineAgainAfterTheReconnect)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    MqttRecorder watcher(broker.port(), {}, "hygrowart/status");
    ASSERT_TRUE(watcher.wait_subscribed());
    StatusLog status;
    MqttPublisher publisher(
        [&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
    publisher.start();
    const auto payloads = [&] {
        std::vector<std::string> seen;
        for (const Message& m : watcher.messages()) {
            seen.push_back(m.payload);
        }
        return seen;
    };
    ASSERT_TRUE(watcher.wait_for([](const auto& messages) { return messages.size() >= 1; }));
    EXPECT_EQ(payloads(), std::vector<std::string> {"online"});

    // Another client under the publisher's identifier pushes it off the broker without a
    // goodbye: the broker speaks its last will.
    {
        MqttRecorder intruder(broker.port(), "hygrowart-test", "nothing/in/particular");
        ASSERT_TRUE(watcher.wait_for([](const auto& messages) { return messages.size() >= 2; }));
    }
    ASSERT_TRUE(watcher.wait_for([](const auto& messages) {
        return !messages.empty() && messages.back().payload == "online" && messages.size() >= 3;
    }));
    const std::vector<std::string> seen = payloads();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
        (std::vector<std::string> {"online", "offline", "online"}));
}

TEST_F(MqttPublisherTest, RefusedCredentialsShowTheGermanStatusAndTheRightOnesConnect)
{
    MosquittoBroker broker(path("broker"), MosquittoBroker::Account {"haus", "richtig-Passwort"});
    ASSERT_TRUE(broker.start());
    StatusLog status;
    MqttConfig config = broker_config(broker.port());
    config.username = "haus";
    config.password = "falsch";
    std::mutex mutex;
    MqttPublisher publisher(
        [&] {
            const std::lock_guard lock(mutex);
            return config;
        },
        status.callback(), path("outbox"), QUICK_RETRY);
    publisher.start();
    ASSERT_TRUE(status.wait_for("MQTT: Anmeldung abgelehnt (Benutzername oder Passwort falsch)"));

    {
        const std::lock_guard lock(mutex);
        config.password = "richtig-Passwort";
    }
    publisher.restart();
    ASSERT_TRUE(status.wait_for("MQTT: verbunden mit 127.0.0.1:" + std::to_string(broker.port())));
}

TEST_F(MqttPublisherTest, TheConnectionTestNamesWhatWentWrong)
{
    MosquittoBroker broker(path("broker"), MosquittoBroker::Account {"haus", "richtig-Passwort"});
    ASSERT_TRUE(broker.start());
    const std::string port = std::to_string(broker.port());
    struct Case {
        std::string host;
        int port;
        std::string password;
        bool ok;
        std::string message; // with TLS: how the text begins
        bool tls = false;
    };
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int closed_port = closed.serverPort();
    closed.close();
    const std::vector<Case> cases = {
        {"127.0.0.1", broker.port(), "richtig-Passwort", true, "MQTT: verbunden mit 127.0.0.1:" + port},
        {" 127.0.0.1 ", broker.port(), "falsch", false,
            "MQTT: Anmeldung abgelehnt (Benutzername oder Passwort falsch)"},
        {"127.0.0.1", closed_port, "", false,
            "MQTT: Broker 127.0.0.1:" + std::to_string(closed_port) + " nicht erreichbar"},
        {UNRESOLVABLE_HOST, 1883, "", false, "MQTT: Host " + UNRESOLVABLE_HOST + " nicht gefunden"},
        {"", 1883, "", false, "MQTT: kein Host angegeben"},
        // The broker speaks plain MQTT: the TLS handshake cannot succeed.
        {"127.0.0.1", broker.port(), "richtig-Passwort", false, "MQTT: TLS-Verbindung fehlgeschlagen: ", true},
    };
    for (const Case& c : cases) {
        MqttConfig config = broker_config(c.port);
        config.host = c.host;
        config.username = "haus";
        config.password = c.password;
        config.tls = c.tls;
        const MqttTestResult result = MqttPublisher::test_connection(config, {}, 10s);
        EXPECT_EQ(result.ok, c.ok) << c.host << " " << c.password;
        if (c.tls) {
            // Followed by the reason OpenSSL gives.
            EXPECT_TRUE(result.message.starts_with(c.message)) << result.message;
            EXPECT_GT(result.message.size(), c.message.size()) << result.message;
        } else {
            EXPECT_EQ(result.message, c.message);
        }
    }
}

TEST_F(MqttPublisherTest, TlsReachesABrokerWhoseCertificateTheSystemTrustsAndRefusesAnyOther)
{
    // A certificate authority of the test's own, and the broker's certificate for localhost.
    const std::filesystem::path folder = path("tls");
    std::filesystem::create_directories(folder);
    const auto file = [&](const char* name) { return (folder / name).string(); };
    std::ofstream(file("names.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    ASSERT_TRUE(hygrowart::testing::run_program(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=Hygrowart Test CA"}));
    ASSERT_TRUE(
        hygrowart::testing::run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", file("broker.key"), "-out", file("broker.csr"), "-subj", "/CN=localhost"}));
    ASSERT_TRUE(hygrowart::testing::run_program(
        {"openssl", "x509", "-req", "-in", file("broker.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
            "-CAcreateserial", "-out", file("broker.pem"), "-days", "2", "-extfile", file("names.cnf")}));
    MosquittoBroker broker(path("broker"), std::nullopt, MosquittoBroker::Tls {file("broker.pem"), file("broker.key")});
    ASSERT_TRUE(broker.start());
    MqttConfig config = broker_config(broker.tls_port());
    config.host = "localhost";
    config.tls = true;
    const std::string verbunden = "MQTT: verbunden mit localhost:" + std::to_string(broker.tls_port());

    // The system's store does not know the test's authority.
    const MqttTestResult untrusted = MqttPublisher::test_connection(config, {}, 10s);
    EXPECT_FALSE(untrusted.ok);
    EXPECT_TRUE(untrusted.message.starts_with("MQTT: TLS-Verbindung fehlgeschlagen: ")) << untrusted.message;

    // OpenSSL takes the system's store from SSL_CERT_FILE when it is set.
    hygrowart::testing::ScopedEnvironment environment;
    environment.set("SSL_CERT_FILE", QString::fromStdString(file("ca.pem")));
    const MqttTestResult trusted = MqttPublisher::test_connection(config, {}, 10s);
    EXPECT_TRUE(trusted.ok) << trusted.message;
    EXPECT_EQ(trusted.message, verbunden);

    // The publisher's readings go over TLS; the watching client takes the plain listener.
    MqttRecorder live(broker.port(), {}, "hygrowart/+/state");
    ASSERT_TRUE(live.wait_subscribed());
    StatusLog status;
    MqttPublisher publisher([&] { return config; }, status.callback(), path("outbox"));
    publisher.start();
    ASSERT_TRUE(status.wait_for(verbunden));
    publisher.publish(batch(2, 0), {});
    ASSERT_TRUE(live.wait_for([](const auto& messages) { return states(messages).size() >= 2; }));
}

TEST_F(MqttPublisherTest, StopCutsShortTheWaitForABrokerThatDoesNotAnswerAndKeepsTheReadings)
{
    // Waits of an hour: a stop that did not cut them short would hang the test, not pass it.
    const MqttPublisher::Timing patient {1h, 1h};
    using hygrowart::testing::MuteHost;
    for (const auto kind : {MuteHost::Kind::takes_connections, MuteHost::Kind::drops_connects}) {
        const char* what = kind == MuteHost::Kind::takes_connections ? "silent broker" : "no connect";
        MuteHost host(kind);
        QTemporaryDir outbox;
        StatusLog status;
        MqttPublisher publisher(
            [&] { return broker_config(host.port()); }, status.callback(), outbox.path().toStdString(), patient);
        publisher.start();
        publisher.publish(batch(3, 0), {});
        // The publisher sits in the broker's silence: its CONNECT was sent, or its SYN.
        ASSERT_TRUE(host.wait_for_client(20s, kind == MuteHost::Kind::takes_connections ? "MQTT" : "")) << what;
        publisher.publish(batch(3, 1), {});
        publisher.stop();

        std::vector<JournalRow> kept;
        MqttOutbox reopened(outbox.path().toStdString());
        while (auto kept_batch = reopened.oldest()) {
            kept.insert(kept.end(), kept_batch->rows.begin(), kept_batch->rows.end());
            reopened.remove(kept_batch->file);
        }
        std::vector<JournalRow> expected = batch(3, 0);
        for (JournalRow& row : batch(3, 1)) {
            expected.push_back(row);
        }
        EXPECT_EQ(kept, expected) << what;

        // The connection test ends the same way when its stop is requested.
        MuteHost tested(kind);
        std::stop_source stop;
        MqttTestResult result;
        std::thread test(
            [&] { result = MqttPublisher::test_connection(broker_config(tested.port()), stop.get_token(), 1h); });
        const bool waiting = tested.wait_for_client(20s, kind == MuteHost::Kind::takes_connections ? "MQTT" : "");
        stop.request_stop();
        test.join();
        EXPECT_TRUE(waiting) << what;
        EXPECT_EQ(result.message, "MQTT: abgebrochen") << what;
    }
}

TEST_F(MqttPublisherTest, SwitchedOffItSaysSoAndTakesNoReadings)
{
    StatusLog status;
    MqttConfig config = broker_config(1883);
    config.enabled = false;
    MqttPublisher publisher([&] { return config; }, status.callback(), path("outbox"));
    publisher.start();
    ASSERT_TRUE(status.wait_for("MQTT: aus"));
    publisher.publish(batch(2, 0), {});
    publisher.stop();
    EXPECT_EQ(MqttOutbox(path("outbox")).size(), 0U);

    // A prefix the settings dialog would refuse keeps it from connecting at all.
    config.enabled = true;
    config.topic_prefix = "haus/#";
    publisher.start();
    ASSERT_TRUE(status.wait_for("MQTT: Das Themenpräfix darf die Platzhalter „+“ und „#“ nicht enthalten."));
}

// A late batch (another computer's) must not put an older value over a newer one, per sensor,
// whether the publisher reconnected in between or the program was restarted.
TEST_F(MqttPublisherTest, AnOlderReadingNeverReplacesANewerOneAlsoAfterAReconnectAndARestart)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    MqttRecorder live(broker.port(), {}, "hygrowart/#");
    ASSERT_TRUE(live.wait_subscribed());
    const auto arrived = [&](const JournalRow& last) {
        return live.wait_for([&](const auto& messages) {
            const std::vector<std::string> seen = states(messages);
            return std::find(seen.begin(), seen.end(), state_key(last)) != seen.end();
        });
    };
    const auto announced = [](const std::vector<Message>& messages, const char* payload) {
        return std::count_if(messages.begin(), messages.end(),
            [&](const Message& m) { return m.topic == "hygrowart/status" && m.payload == payload; });
    };
    // Acknowledged, so nothing of it comes again after a reconnect (QoS 1 is at least once).
    const auto all_acknowledged = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (MqttOutbox(path("outbox")).size() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return MqttOutbox(path("outbox")).size() == 0;
    };
    StatusLog status;
    std::optional<MqttPublisher> publisher;
    publisher.emplace([&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
    publisher->start();

    publisher->publish({reading(0, 5), reading(1, 1)}, {});
    // Older for sensor 0, the same again for sensor 0, newer for sensor 1; in one batch the
    // newer reading of sensor 0 comes before its older one.
    publisher->publish({reading(0, 3), reading(0, 5), reading(1, 2)}, {});
    publisher->publish({reading(0, 7), reading(0, 6)}, {});
    // A reading of a day ahead (a computer whose clock is wrong) does not silence the sensor.
    const JournalRow ahead = reading_taken(3, -24h);
    const JournalRow now = reading_taken(3, 0s);
    publisher->publish({ahead}, {});
    publisher->publish({now, reading(0, 6)}, {});
    ASSERT_TRUE(arrived(now));
    ASSERT_TRUE(all_acknowledged());

    // Pushed off the broker by a client with its identifier, it connects again.
    {
        MqttRecorder intruder(broker.port(), "hygrowart-test", "nothing/in/particular");
        ASSERT_TRUE(live.wait_for([&](const auto& messages) { return announced(messages, "offline") >= 1; }));
    }
    ASSERT_TRUE(live.wait_for([&](const auto& messages) {
        return announced(messages, "online") >= 2 && messages.back().topic == "hygrowart/status"
            && messages.back().payload == "online";
    }));
    publisher->publish({reading(0, 4), reading(1, 3)}, {});
    ASSERT_TRUE(arrived(reading(1, 3)));
    ASSERT_TRUE(all_acknowledged());

    // A restart of the program remembers the newest reading of each sensor.
    publisher.reset();
    publisher.emplace([&] { return broker_config(broker.port()); }, status.callback(), path("outbox"), QUICK_RETRY);
    publisher->start();
    publisher->publish({reading(0, 2), reading(1, 0), reading(2, 0)}, {});
    ASSERT_TRUE(arrived(reading(2, 0)));
    publisher->stop();

    EXPECT_EQ(states(live.messages()),
        (std::vector<std::string> {state_key(reading(0, 5)), state_key(reading(1, 1)), state_key(reading(1, 2)),
            state_key(reading(0, 7)), state_key(ahead), state_key(now), state_key(reading(1, 3)),
            state_key(reading(2, 0))}));
}

// Home Assistant announcing itself after its restart gets every config again and, a moment
// later, the last state of each sensor heard within the expiry; a silent sensor stays
// unavailable. Its goodbye ("offline") asks for nothing.
TEST_F(MqttPublisherTest, HomeAssistantComingOnlineGetsTheConfigsAndTheFreshStatesAgain)
{
    MosquittoBroker broker(path("broker"));
    ASSERT_TRUE(broker.start());
    MqttRecorder live(broker.port());
    ASSERT_TRUE(live.wait_subscribed());
    MqttConfig config = broker_config(broker.port());
    config.expire_after_seconds = 900;
    MqttPublisher::Timing timing = QUICK_RETRY;
    timing.replay_delay = 100ms;
    StatusLog status;
    MqttPublisher publisher([&] { return config; }, status.callback(), path("outbox"), timing);
    publisher.start();
    const JournalRow fresh = reading_taken(0, 120s);
    const JournalRow silent = reading_taken(1, 3600s);
    publisher.publish({reading_taken(0, 300s), fresh, silent}, {});
    ASSERT_TRUE(live.wait_for([&](const auto& messages) { return states(messages).size() == 3; }));
    const std::size_t before = live.messages().size();
    const auto since_announcement = [&](const std::vector<Message>& messages, const std::string& suffix) {
        return std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(),
            [&](const Message& m) { return m.topic.ends_with(suffix); });
    };

    ASSERT_TRUE(publish_as_other_client(broker.port(), "homeassistant/status", "offline"));
    ASSERT_TRUE(publish_as_other_client(broker.port(), "homeassistant/status", "online"));
    ASSERT_TRUE(live.wait_for([&](const auto& messages) { return since_announcement(messages, "/state") >= 1; }));
    // What the publisher sends after the replay comes after it: by then nothing more is replayed.
    const JournalRow later = reading_taken(2, 0s);
    publisher.publish({later}, {});
    ASSERT_TRUE(live.wait_for([&](const auto& messages) { return since_announcement(messages, "/state") >= 2; }));
    publisher.stop();

    const std::vector<Message> messages = live.messages();
    const auto announcement = std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(),
        [](const Message& m) { return m.topic == "homeassistant/status" && m.payload == "online"; });
    ASSERT_NE(announcement, messages.end());
    std::vector<std::string> replayed;
    std::vector<Message> configs_before_states;
    for (auto m = announcement; m != messages.end(); ++m) {
        if (m->topic.ends_with("/state")) {
            replayed.push_back(m->topic + " " + Json::parse(m->payload)["timestamp"].get<std::string>());
        } else if (m->topic.ends_with("/config") && replayed.empty()) {
            configs_before_states.push_back(*m);
        }
    }
    EXPECT_EQ(replayed, (std::vector<std::string> {state_key(fresh), state_key(later)}))
        << "the silent sensor's state came back, or the fresh one did not";
    // Both known sensors' configs once more, with their expiry, before the first state.
    std::set<std::string> config_topics;
    for (const Message& m : configs_before_states) {
        config_topics.insert(m.topic);
        EXPECT_EQ(Json::parse(m.payload)["expire_after"], 900) << m.topic;
    }
    EXPECT_EQ(configs_before_states.size(), 12U);
    EXPECT_EQ(config_topics.size(), 12U);
    EXPECT_TRUE(config_topics.contains("homeassistant/sensor/hygrowart_A4C138000001_battery/config"));
}
