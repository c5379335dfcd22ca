// The MQTT publisher's worker. It drives libmosquitto itself (mosquitto_loop with short
// time-outs on its own thread) instead of the library's thread, so that every wait sees a stop
// request within a tenth of a second and the thread is always joined. Each connection gets a
// fresh client handle: after a broken connection the library holds nothing to send again, the
// outbox alone decides what goes out, and in what order.

#include "exchange/mqtt_publisher.h"

#include "common/stop_wait.h"

#include "common/ascii_text.h"
#include "exchange/mqtt_messages.h"
#include "exchange/mqtt_outbox.h"
#include "platform/atomic_file.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QString>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

namespace hygrowart {

namespace {

constexpr int KEEPALIVE_SECONDS = 30;
constexpr int LOOP_TIMEOUT_MS = 100;
constexpr int QOS = 1;
constexpr unsigned int MAX_INFLIGHT = 100;
constexpr auto CLOSING_TIME = std::chrono::milliseconds(500);
constexpr const char* PUBLISHED_FILE_NAME = "latest-states.json";
constexpr auto MAX_AHEAD = std::chrono::minutes(10);

void initialise_library()
{
    static std::once_flag once;
    // Never cleaned up: other threads may still hold handles while the process ends.
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string host_and_port(const MqttConfig& config)
{
    // Trimmed as in open_connection, so the text names the host that is really used: " broker "
    // with port 1883 gives "broker:1883".
    return QString::fromStdString(config.host).trimmed().toStdString() + ":" + std::to_string(config.port);
}

// What became of a message handed to the library.
enum class Sent {
    ok,
    // The library will never send it (a topic or payload it takes for invalid): it is set aside
    // and the next one goes on, over the same connection.
    refused,
    lost, // the connection is gone
};

Sent sent_of(int result)
{
    switch (result) {
    case MOSQ_ERR_SUCCESS:
        return Sent::ok;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
        return Sent::refused;
    default:
        return Sent::lost;
    }
}

// One connection to the broker on its own client handle.
struct Connection {
    mosquitto* handle = nullptr;
    bool answered = false; // CONNACK arrived
    int answer_code = -1;
    bool lost = false;
    std::set<int> unacknowledged; // message identifiers without PUBACK
    std::string last_error; // the library's last error log line (OpenSSL's reason for TLS)
    std::string home_assistant_status_topic; // subscribed when not empty
    bool home_assistant_online = false; // Home Assistant said "online" since this was last cleared

    Connection() = default;
    // The handle keeps the address of this object as its user data. A copy would destroy the
    // handle twice, and the callbacks would still write to the first object.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (handle) {
            mosquitto_destroy(handle);
        }
    }

    // `refusal` receives the library's reason when it refuses the message.
    Sent send(const MqttMessage& message, std::string* refusal = nullptr)
    {
        if (message.payload.size() > MQTT_MAX_PAYLOAD) {
            if (refusal) {
                *refusal = mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE);
            }
            return Sent::refused;
        }
        int id = 0;
        const int result = mosquitto_publish(handle, &id, message.topic.c_str(),
            static_cast<int>(message.payload.size()), message.payload.data(), QOS, message.retain);
        const Sent sent = sent_of(result);
        if (sent == Sent::ok) {
            unacknowledged.insert(id);
        } else if (sent == Sent::refused && refusal) {
            *refusal = mosquitto_strerror(result);
        }
        return sent;
    }
};

struct Opened {
    std::unique_ptr<Connection> connection; // null when it failed
    std::string status; // German; empty for "unreachable" and for a stop
};

std::string tls_failure(const Connection& connection, int result)
{
    // The log line is preferred because it tells more than the general text for the result code.
    const std::string reason = connection.last_error.empty() ? mosquitto_strerror(result) : connection.last_error;
    return "MQTT: TLS-Verbindung fehlgeschlagen: " + reason;
}

// Connects and waits for the broker's answer. `between_rounds` runs while waiting.
Opened open_connection(const MqttConfig& config, bool with_last_will, std::chrono::milliseconds timeout,
    const std::stop_token& stop, const std::function<void()>& between_rounds)
{
    initialise_library();
    auto connection = std::make_unique<Connection>();
    const bool random_id = config.client_id.empty() || !with_last_will;
    connection->handle = mosquitto_new(random_id ? nullptr : config.client_id.c_str(), true, connection.get());
    if (!connection->handle) {
        return {nullptr, "MQTT: Verbindung nicht möglich (zu wenig Speicher)"};
    }
    mosquitto* handle = connection->handle;
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(handle, MAX_INFLIGHT);
    mosquitto_connect_callback_set(handle, [](mosquitto*, void* self, int code) {
        auto* c = static_cast<Connection*>(self);
        c->answered = true;
        c->answer_code = code;
    });
    mosquitto_disconnect_callback_set(
        handle, [](mosquitto*, void* self, int) { static_cast<Connection*>(self)->lost = true; });
    mosquitto_publish_callback_set(
        handle, [](mosquitto*, void* self, int id) { static_cast<Connection*>(self)->unacknowledged.erase(id); });
    mosquitto_message_callback_set(handle, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* c = static_cast<Connection*>(self);
        if (message->topic && c->home_assistant_status_topic == message->topic
            && std::string_view(static_cast<const char*>(message->payload),
                   static_cast<std::size_t>(std::max(message->payloadlen, 0)))
                == MQTT_ONLINE) {
            c->home_assistant_online = true;
        }
    });
    mosquitto_log_callback_set(handle, [](mosquitto*, void* self, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && text) {
            static_cast<Connection*>(self)->last_error = text;
        }
    });
    if (!config.username.empty()) {
        mosquitto_username_pw_set(
            handle, config.username.c_str(), config.password.empty() ? nullptr : config.password.c_str());
    }
    if (with_last_will) {
        const std::string status_topic = mqtt_status_topic(config.topic_prefix);
        mosquitto_will_set(
            handle, status_topic.c_str(), static_cast<int>(MQTT_OFFLINE.size()), MQTT_OFFLINE.data(), QOS, true);
    }
    if (config.tls) {
        mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }

    const std::string host = QString::fromStdString(config.host).trimmed().toStdString();
    const int started = mosquitto_connect_async(handle, host.c_str(), config.port, KEEPALIVE_SECONDS);
    if (started == MOSQ_ERR_EAI) {
        return {nullptr, "MQTT: Host " + host + " nicht gefunden"};
    }
    if (started == MOSQ_ERR_TLS) {
        return {nullptr, tls_failure(*connection, started)};
    }
    if (started != MOSQ_ERR_SUCCESS) {
        return {nullptr, {}};
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!connection->answered) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
            return {nullptr, {}};
        }
        if (between_rounds) {
            between_rounds();
        }
        const int result = mosquitto_loop(handle, LOOP_TIMEOUT_MS, 1);
        if (connection->answered) {
            break;
        }
        if (result == MOSQ_ERR_TLS) {
            return {nullptr, tls_failure(*connection, result)};
        }
        if (result != MOSQ_ERR_SUCCESS) {
            return {nullptr,
                config.tls && !connection->last_error.empty() ? tls_failure(*connection, result) : std::string()};
        }
    }
    if (connection->answer_code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD
        || connection->answer_code == CONNACK_REFUSED_NOT_AUTHORIZED) {
        return {nullptr, "MQTT: Anmeldung abgelehnt (Benutzername oder Passwort falsch)"};
    }
    if (connection->answer_code != 0) {
        return {nullptr,
            std::string("MQTT: Verbindung abgelehnt (") + mosquitto_connack_string(connection->answer_code) + ")"};
    }
    return {std::move(connection), {}};
}

// Says goodbye the way the sensors' entities should show it: "offline", then DISCONNECT (which
// the broker takes as "no last will"). Bounded, since it runs while stopping.
void close_connection(Connection& connection, const MqttConfig& config)
{
    // The result is not needed: if sending fails, the loop below ends by an error or at the
    // deadline.
    connection.send({mqtt_status_topic(config.topic_prefix), std::string(MQTT_OFFLINE), true});
    mosquitto_disconnect(connection.handle);
    const auto deadline = std::chrono::steady_clock::now() + CLOSING_TIME;
    // The disconnect callback sets "lost" once the DISCONNECT is out, which normally ends this
    // well before the deadline.
    while (!connection.lost && std::chrono::steady_clock::now() < deadline) {
        if (mosquitto_loop(connection.handle, 10, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
}

// Whether `row` is newer than the reading last published for its sensor. A reading without a
// readable moment never is: it cannot be placed before or after the one shown. One shown that
// lies further ahead than MAX_AHEAD (a computer whose clock is wrong) holds back no other.
bool newer_than(const JournalRow& row, const std::map<std::string, JournalRow>& latest, const std::string& address)
{
    const std::optional<Timestamp> moment = row.instant();
    if (!moment) {
        return false;
    }
    const auto last = latest.find(address);
    if (last == latest.end()) {
        return true;
    }
    const std::optional<Timestamp> shown = last->second.instant();
    return !shown || *moment > *shown || *shown > std::chrono::system_clock::now() + MAX_AHEAD;
}

bool usable(const MqttConfig& config)
{
    // A host of blanks only counts as no host.
    return config.enabled && !QString::fromStdString(config.host).trimmed().isEmpty();
}

} // namespace

struct MqttPublisher::Shared {
    ConfigProvider config_provider;
    StatusCallback status_callback;
    Timing timing;
    MqttOutbox outbox; // the worker's; stop() uses it after the join

    struct Device {
        std::string display_name;
        bool seen = false; // a reading of it was published: it has discovery configs
    };

    std::mutex mutex;
    std::condition_variable_any changed;
    bool accepting = false;
    std::deque<std::vector<JournalRow>> queue;
    std::map<std::string, Device> devices;
    std::set<std::string> discovery_due;
    std::string last_status;
    std::set<std::string> refused_topics; // the worker's: each refusal is logged once
    // The worker's: per sensor address, the newest reading whose state the broker acknowledged,
    // as kept in `published_file` for the next start.
    std::map<std::string, JournalRow> published;
    std::filesystem::path published_file;
    bool published_save_failed = false; // logged once

    // The first refusal of a topic goes to the log; a topic refused at every connection does not
    // fill it.
    void log_refusal(const std::string& topic, const std::string& reason)
    {
        if (refused_topics.size() < 1000 && refused_topics.insert(topic).second) {
            qCWarning(lcMqtt).noquote() << "MQTT: Nachricht von der Client-Bibliothek abgelehnt, übergangen:"
                                        << QString::fromStdString(topic) << QString::fromStdString(reason);
        }
    }

    Shared(ConfigProvider provider, StatusCallback callback, const std::filesystem::path& folder, Timing timing_)
        : config_provider(std::move(provider)),
          status_callback(std::move(callback)),
          timing(timing_),
          outbox(folder),
          published_file(folder / PUBLISHED_FILE_NAME)
    {
        load_published();
    }

    // A missing or damaged file forgets nothing worse than the order guard of one reading per
    // sensor.
    void load_published()
    {
        std::ifstream stream(published_file, std::ios::binary);
        if (!stream.is_open()) {
            return;
        }
        std::stringstream text;
        text << stream.rdbuf();
        const auto content = nlohmann::ordered_json::parse(text.str(), nullptr, false);
        if (!content.is_object() || !content.contains("rows") || !content["rows"].is_array()) {
            qCWarning(lcMqtt).noquote() << "MQTT: beschädigte Datei übergangen:"
                                        << QString::fromStdString(published_file.string());
            return;
        }
        for (const auto& object : content["rows"]) {
            if (!object.is_object()) {
                continue;
            }
            JournalRow row = JournalRow::from_json(object);
            if (const auto address = sensor_address(row.address()); address && row.instant()) {
                published.insert_or_assign(*address, std::move(row));
            }
        }
    }

    void save_published()
    {
        nlohmann::ordered_json content;
        content["rows"] = nlohmann::ordered_json::array();
        for (const auto& [address, row] : published) {
            content["rows"].push_back(row.to_json());
        }
        try {
            std::filesystem::create_directories(published_file.parent_path());
            write_file_atomically(published_file, std::filesystem::path(published_file).replace_extension(".tmp"),
                row_json_text(content) + "\n");
            published_save_failed = false;
        } catch (const std::exception& error) {
            if (!std::exchange(published_save_failed, true)) {
                qCWarning(lcMqtt).noquote()
                    << "MQTT: zuletzt veröffentlichte Messwerte nicht gespeichert:" << error.what();
            }
        }
    }

    void status(const std::string& text)
    {
        {
            // Must be entered without holding the mutex, which is not recursive. The callback runs
            // after the lock is released, so it may call back into the publisher without a
            // deadlock.
            const std::lock_guard lock(mutex);
            if (text == last_status) {
                return;
            }
            last_status = text;
        }
        if (status_callback) {
            status_callback(text);
        }
    }

    // Moves what publish() queued into the outbox, as one batch.
    void keep_queued()
    {
        std::deque<std::vector<JournalRow>> taken;
        {
            const std::lock_guard lock(mutex);
            // Swapping keeps the lock short; the file is written without it, so a slow disk does
            // not hold up publish().
            taken.swap(queue);
        }
        if (taken.empty()) {
            return;
        }
        std::vector<JournalRow> rows;
        for (std::vector<JournalRow>& batch : taken) {
            // Two queued batches of 3 and 2 rows become one file of 5, in the order they were
            // queued.
            rows.insert(rows.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        }
        try {
            if (outbox.store(rows) > 0) {
                status("MQTT: Zwischenspeicher voll; älteste nicht gesendete Messwerte verworfen, lokale Daten "
                       "bleiben gespeichert");
            }
        } catch (const std::exception& error) {
            // The exception ends here, so a full disk does not end the worker thread.
            qCWarning(lcMqtt).noquote() << "MQTT: Zwischenspeichern fehlgeschlagen:" << error.what();
            status(std::string("MQTT: Zwischenspeichern fehlgeschlagen: ") + error.what());
        }
    }

    // Waits until `deadline` or a stop, keeping queued readings on the way.
    void idle_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop)
    {
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(mutex);
                wait_until_or_stop(changed, lock, stop, deadline, [&] { return !queue.empty(); });
            }
            keep_queued();
            if (std::chrono::steady_clock::now() >= deadline) {
                return;
            }
        }
    }

    // Until restart() brings a configuration that can be used.
    void idle_until_stopped(const std::stop_token& stop)
    {
        while (!stop.stop_requested()) {
            // The hour has no meaning of its own, since the loop starts over. New settings arrive
            // because restart() ends this worker and starts another.
            idle_until(std::chrono::steady_clock::now() + std::chrono::hours(1), stop);
        }
    }

    // A sensor first met in the outbox (from an earlier run) gets its configs before its readings.
    void learn_devices(const std::vector<JournalRow>& rows)
    {
        const std::lock_guard lock(mutex);
        for (const JournalRow& row : rows) {
            const std::optional<std::string> address = sensor_address(row.address());
            if (!address) {
                continue; // it gets no topic, and so no configs
            }
            Device& device = devices[*address];
            if (!device.seen) {
                device.seen = true;
                if (device.display_name.empty()) {
                    device.display_name = row.name().empty() ? *address : row.name();
                }
                discovery_due.insert(*address);
            }
        }
    }

    bool send_due_discovery(Connection& connection, const MqttConfig& config)
    {
        std::vector<std::pair<std::string, std::string>> due;
        {
            const std::lock_guard lock(mutex);
            for (const std::string& address : discovery_due) {
                due.emplace_back(address, devices[address].display_name);
            }
            discovery_due.clear();
        }
        for (const auto& [address, name] : due) {
            for (const MqttMessage& message : mqtt_discovery_messages(
                     config.discovery_prefix, config.topic_prefix, address, name, config.expire_after_seconds)) {
                std::string refusal;
                const Sent sent = connection.send(message, &refusal);
                if (sent == Sent::lost) {
                    const std::lock_guard lock(mutex);
                    discovery_due.insert(address);
                    return false;
                }
                if (sent == Sent::refused) {
                    log_refusal(message.topic, refusal);
                }
            }
        }
        return true;
    }

    // Sends the last state of each sensor heard within the expiry again; false when the
    // connection is gone.
    static bool replay_states(Connection& connection, const MqttConfig& config,
        const std::map<std::string, JournalRow>& latest, std::chrono::system_clock::time_point now)
    {
        for (const auto& [address, row] : latest) {
            const std::optional<Timestamp> moment = row.instant();
            if (config.expire_after_seconds > 0
                && (!moment || now - *moment >= std::chrono::seconds(config.expire_after_seconds))) {
                continue;
            }
            if (const std::optional<MqttMessage> message = mqtt_state_message(config.topic_prefix, row)) {
                if (connection.send(*message) == Sent::lost) {
                    return false;
                }
            }
        }
        return true;
    }

    // One connection from its start to its end; returns the German reason when it could not be
    // opened for a reason other than an unreachable broker, and whether it was open.
    std::pair<bool, std::string> run_connection(const MqttConfig& config, const std::stop_token& stop)
    {
        Opened opened = open_connection(config, true, timing.connect_timeout, stop, [this] { keep_queued(); });
        if (!opened.connection) {
            return {false, opened.status};
        }
        Connection& connection = *opened.connection;
        status("MQTT: verbunden mit " + host_and_port(config));
        qCInfo(lcMqtt).noquote() << "MQTT: verbunden mit" << QString::fromStdString(host_and_port(config));
        {
            const std::lock_guard lock(mutex);
            for (const auto& [address, device] : devices) {
                if (device.seen) {
                    discovery_due.insert(address);
                }
            }
        }
        const MqttMessage online {mqtt_status_topic(config.topic_prefix), std::string(MQTT_ONLINE), true};
        std::string refusal;
        const Sent announced = connection.send(online, &refusal);
        if (announced == Sent::lost) {
            return {true, {}};
        }
        if (announced == Sent::refused) {
            log_refusal(online.topic, refusal);
        }
        connection.home_assistant_status_topic = mqtt_home_assistant_status_topic(config.discovery_prefix);
        const int subscribed
            = mosquitto_subscribe(connection.handle, nullptr, connection.home_assistant_status_topic.c_str(), QOS);
        if (sent_of(subscribed) == Sent::lost) {
            return {true, {}};
        }
        if (subscribed != MOSQ_ERR_SUCCESS) {
            log_refusal(connection.home_assistant_status_topic, mosquitto_strerror(subscribed));
        }

        // Per sensor the newest reading sent over this connection; it becomes `published` once
        // the broker has acknowledged everything sent.
        std::map<std::string, JournalRow> latest = published;
        std::optional<std::chrono::steady_clock::time_point> replay_at;
        std::optional<MqttOutbox::Batch> in_flight;
        // Readings of the batch in flight that can never be sent, and the first reason.
        std::size_t refused = 0;
        std::string refused_reason;
        while (!stop.stop_requested()) {
            keep_queued();
            if (std::exchange(connection.home_assistant_online, false)) {
                // Home Assistant (re)started: its configs now, its states once it has had time to
                // subscribe to the topics of configs it did not know.
                const std::lock_guard lock(mutex);
                for (const auto& [address, device] : devices) {
                    if (device.seen) {
                        discovery_due.insert(address);
                    }
                }
                replay_at = std::chrono::steady_clock::now() + timing.replay_delay;
            }
            if (!send_due_discovery(connection, config)) {
                return {true, {}};
            }
            if (replay_at && std::chrono::steady_clock::now() >= *replay_at) {
                replay_at.reset();
                if (!replay_states(connection, config, latest, std::chrono::system_clock::now())) {
                    return {true, {}};
                }
            }
            if (!in_flight) {
                in_flight = outbox.oldest();
                if (in_flight) {
                    learn_devices(in_flight->rows);
                    if (!send_due_discovery(connection, config)) {
                        return {true, {}};
                    }
                    refused = 0;
                    refused_reason.clear();
                    for (const JournalRow& row : in_flight->rows) {
                        const std::optional<std::string> address = sensor_address(row.address());
                        if (address && !newer_than(row, latest, *address)) {
                            continue; // the sensor's state shows a newer reading already
                        }
                        const std::optional<MqttMessage> message = mqtt_state_message(config.topic_prefix, row);
                        std::string reason = "keine Sensoradresse: „" + row.address() + "“";
                        const Sent sent = message ? connection.send(*message, &reason) : Sent::refused;
                        if (sent == Sent::lost) {
                            return {true, {}};
                        }
                        if (sent == Sent::refused && refused++ == 0) {
                            refused_reason = reason;
                        }
                        if (sent == Sent::ok && address) {
                            latest.insert_or_assign(*address, row);
                        }
                    }
                }
            } else if (connection.unacknowledged.empty()) {
                // Everything of the batch that can be sent reached the broker.
                if (latest != published) {
                    published = latest;
                    save_published();
                }
                if (refused == 0) {
                    outbox.remove(in_flight->file);
                } else {
                    const std::filesystem::path kept = outbox.set_aside(in_flight->file);
                    const std::string line = "MQTT: " + std::to_string(refused) + " von "
                        + std::to_string(in_flight->rows.size()) + " Messwerten eines Stapels nicht sendbar ("
                        + refused_reason
                        + "); Stapel beiseitegelegt: " + (kept.empty() ? std::string("(entfernt)") : kept.string());
                    qCWarning(lcMqtt).noquote() << QString::fromStdString(line);
                }
                in_flight.reset();
                continue;
            }
            const int result = mosquitto_loop(connection.handle, LOOP_TIMEOUT_MS, 1);
            if (result != MOSQ_ERR_SUCCESS || connection.lost) {
                qCWarning(lcMqtt).noquote() << "MQTT: Verbindung verloren:" << mosquitto_strerror(result);
                return {true, {}};
            }
        }
        close_connection(connection, config);
        return {true, {}};
    }

    void run(const std::stop_token& stop)
    {
        const MqttConfig config = config_provider();
        if (!usable(config)) {
            status("MQTT: aus");
            idle_until_stopped(stop);
            return;
        }
        // An invalid prefix stays invalid on a retry, so the worker idles, still storing queued
        // readings, until a restart.
        for (const std::string& prefix : {config.topic_prefix, config.discovery_prefix}) {
            if (const auto error = mqtt_topic_prefix_error(prefix)) {
                status("MQTT: " + *error);
                idle_until_stopped(stop);
                return;
            }
        }
        // At least one millisecond, since doubling zero would stay zero and the loop would retry
        // without a pause.
        const auto first_wait = std::max(timing.retry_interval, std::chrono::milliseconds(1));
        auto wait = first_wait;
        while (!stop.stop_requested()) {
            const auto [was_open, reason] = run_connection(config, stop);
            if (stop.stop_requested()) {
                break;
            }
            // A connection that was open proves the broker reachable, so the waits start over from
            // the shortest.
            if (was_open) {
                wait = first_wait;
            }
            // Rounded up for display: 1500 ms is shown as 2 s, and less than a second as 1 s.
            const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
            status(reason.empty() ? "MQTT: Broker nicht erreichbar, neuer Versuch in " + std::to_string(seconds) + " s"
                                  : reason);
            idle_until(std::chrono::steady_clock::now() + wait, stop);
            // Doubles up to twelve times the first wait: 5 s is followed by 10, 20, 40 and then 60
            // s for each further attempt.
            wait = std::min(wait * 2, first_wait * 12);
        }
    }
};

MqttPublisher::MqttPublisher(ConfigProvider config_provider, StatusCallback status_callback,
    const std::filesystem::path& outbox_folder, Timing timing)
    : _shared(std::make_unique<Shared>(std::move(config_provider), std::move(status_callback), outbox_folder, timing))
{
}

MqttPublisher::~MqttPublisher()
{
    // The worker uses Shared through a plain pointer, so it must have ended before that object is
    // destroyed.
    stop();
}

void MqttPublisher::start()
{
    const bool enabled = _shared->config_provider().enabled;
    {
        const std::lock_guard lock(_shared->mutex);
        _shared->accepting = enabled;
        // Forgotten so that the first status after a restart is reported even when its text is the
        // same as before.
        _shared->last_status.clear();
    }
    _thread.start("HygrowartMqtt", [shared = _shared.get()](const std::stop_token& stop) {
        shared->run(stop);
        // Catches rows queued after the last round of run(), before the thread ends.
        shared->keep_queued();
    });
}

void MqttPublisher::stop()
{
    // The join comes first: only then may this thread touch the outbox, which until then belongs
    // to the worker.
    _thread.stop();
    // Also what was queued while the thread never ran.
    _shared->keep_queued();
}

void MqttPublisher::restart()
{
    stop();
    start();
}

void MqttPublisher::publish(std::vector<JournalRow> rows, const DisplayNames& display_names)
{
    std::erase_if(rows, [](const JournalRow& row) { return row.address().empty(); });
    if (rows.empty()) {
        return;
    }
    {
        const std::lock_guard lock(_shared->mutex);
        if (!_shared->accepting) {
            return;
        }
        if (_shared->queue.size() < MAX_QUEUED_BATCHES) {
            for (const JournalRow& row : rows) {
                // A row without a sensor address still goes to the outbox, which sets it aside
                // when its batch is sent; it gets no configs.
                const std::optional<std::string> address = sensor_address(row.address());
                if (!address) {
                    continue;
                }
                const auto named = display_names.find(row.address());
                const std::string& name = named != display_names.end() ? named->second
                    : row.name().empty()                               ? *address
                                                                       : row.name();
                Shared::Device& device = _shared->devices[*address];
                if (!device.seen || device.display_name != name) {
                    device.seen = true;
                    device.display_name = name;
                    _shared->discovery_due.insert(*address);
                }
            }
            _shared->queue.push_back(std::move(rows));
            _shared->changed.notify_one();
            return;
        }
    }
    _shared->status("MQTT: Warteschlange voll; lokale Daten bleiben gespeichert");
}

void MqttPublisher::device_named(const std::string& address, const std::string& display_name)
{
    const std::optional<std::string> normalised = sensor_address(address);
    if (!normalised) {
        return;
    }
    const std::lock_guard lock(_shared->mutex);
    Shared::Device& device = _shared->devices[*normalised];
    if (device.display_name == display_name) {
        return;
    }
    device.display_name = display_name;
    if (device.seen) {
        _shared->discovery_due.insert(*normalised);
        _shared->changed.notify_one();
    }
}

MqttTestResult MqttPublisher::test_connection(
    const MqttConfig& config, const std::stop_token& stop, std::chrono::milliseconds timeout)
{
    if (QString::fromStdString(config.host).trimmed().isEmpty()) {
        return {false, "MQTT: kein Host angegeben"};
    }
    // Runs on the caller's thread with a handle of its own and without a last will, so the test
    // does not change the status topic the sensors depend on.
    Opened opened = open_connection(config, false, timeout, stop, {});
    if (!opened.connection) {
        // An empty status stands for both a stop and an unreachable broker, so the stop token
        // decides which of the two is reported.
        if (stop.stop_requested()) {
            return {false, "MQTT: abgebrochen"};
        }
        return {false,
            opened.status.empty() ? "MQTT: Broker " + host_and_port(config) + " nicht erreichbar" : opened.status};
    }
    mosquitto_disconnect(opened.connection->handle);
    // One short round gives the library a chance to send the DISCONNECT before the handle is
    // destroyed.
    mosquitto_loop(opened.connection->handle, 10, 1);
    return {true, "MQTT: verbunden mit " + host_and_port(config)};
}

} // namespace hygrowart
