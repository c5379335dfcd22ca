// Two real program instances on one machine, each with folders of its own: a central and a
// forwarder fed by simulated sensors over HTTP, a collector without a window that also feeds an
// MQTT broker, and the exchange through a shared folder.

#include "database/database_normalization.h"
#include "database/measurement_database.h"
#include "exchange/peer_sync.h"
#include "identities/timestamp_text.h"
#include "support/loopback_search.h"
#include "support/mqtt_broker.h"
#include "support/program_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>

namespace {

bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        QThread::msleep(100);
    }
    return condition();
}

// The measurement of a row: what must arrive once, whatever the road.
std::string measurement(const nlohmann::json& row)
{
    return row["address"].get<std::string>() + " " + row["timestamp"].get<std::string>() + " "
        + row["temperature_c"].dump() + " " + row["relative_humidity_percent"].dump();
}

// One installation: its own data and control folders, computer name and settings.
class Instance {
public:
    Instance(const QString& folder, const QString& computer_name, const nlohmann::ordered_json& settings)
        : _folder(folder)
    {
        QDir().mkpath(data_folder());
        write_settings(settings);
        // The installation identifier is also kept in the user's configuration folder, which
        // lies inside `folder`: two installations have their own, as two computers have.
        _environment = hygrowart::testing::program_environment(folder, data_folder());
        _environment.insert(QStringLiteral("COMPUTERNAME"), computer_name);
    }

    ~Instance() { quit(); }

    void set(const QString& key, const QString& value) { _environment.insert(key, value); }

    void write_settings(const nlohmann::ordered_json& settings)
    {
        QFile file(QDir(data_folder()).filePath(QStringLiteral("settings.json")));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QByteArray::fromStdString(settings.dump(2)));
    }

    void start(const QStringList& arguments = {})
    {
        _process = std::make_unique<QProcess>();
        _process->setProcessEnvironment(_environment);
        _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qsizetype starts = text(QStringLiteral("hygrowart.log")).count(QStringLiteral("App gestartet"));
        _process->start(QString::fromUtf8(HYGROWART_EXECUTABLE), arguments);
        ASSERT_TRUE(_process->waitForStarted(10000));
        ASSERT_TRUE(wait_until(
            [&] { return text(QStringLiteral("hygrowart.log")).count(QStringLiteral("App gestartet")) > starts; }));
    }

    void quit()
    {
        if (!_process || _process->state() == QProcess::NotRunning) {
            return;
        }
        QProcess stopper;
        stopper.setProcessEnvironment(_environment);
        stopper.start(QString::fromUtf8(HYGROWART_EXECUTABLE), {QStringLiteral("--quit")});
        stopper.waitForFinished(10000);
        EXPECT_TRUE(_process->waitForFinished(20000));
        EXPECT_EQ(_process->exitCode(), 0);
    }

    QString data_folder() const { return _folder + QStringLiteral("/daten"); }

    QString text(const QString& name) const
    {
        QFile file(QDir(data_folder()).filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The journal's complete rows; the program may be writing the last line right now.
    std::vector<nlohmann::json> journal() const
    {
        std::vector<nlohmann::json> rows;
        for (const QString& line : text(QStringLiteral("readings.jsonl")).split(u'\n', Qt::SkipEmptyParts)) {
            auto row = nlohmann::json::parse(line.toStdString(), nullptr, false);
            if (row.is_object()) {
                rows.push_back(std::move(row));
            }
        }
        return rows;
    }

    // Per sensor and minute of the journal: how many of its rows the journal holds, and how
    // many deliveries the database counted for it by the road the rows came (the replays of the
    // journal at each start not counted). Only while the program is not running.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> rows_and_deliveries() const
    {
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
        std::map<std::string, std::pair<std::string, std::int64_t>> minutes;
        for (const auto& row : journal()) {
            const auto moment = hygrowart::parse_timestamp(row["timestamp"].get<std::string>());
            if (!moment) {
                ADD_FAILURE() << "timestamp " << row["timestamp"];
                continue;
            }
            const std::int64_t minute = hygrowart::minute_epoch_of(moment->instant);
            const std::string key = row["address"].get<std::string>() + " " + std::to_string(minute);
            minutes[key] = {row["address"].get<std::string>(), minute};
            ++counts[key].first;
        }
        const hygrowart::MeasurementDatabase database(
            QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3")).toStdString());
        for (const auto& [key, where] : minutes) {
            for (const auto& source : database.transport_sources(where.first, where.second)) {
                if (source.source_ref != "JSONL-Migration") {
                    counts[key].second += source.receipt_count;
                }
            }
        }
        return counts;
    }

    nlohmann::json database_summary() const
    {
        QProcess cli;
        cli.start(QString::fromUtf8(HYGROWART_CLI),
            {QStringLiteral("summary"), QStringLiteral("--database"),
                QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3"))});
        EXPECT_TRUE(cli.waitForFinished(30000));
        return nlohmann::json::parse(cli.readAllStandardOutput().toStdString(), nullptr, false);
    }

    std::string installation_id() const { return text(QStringLiteral(".installation")).trimmed().toStdString(); }

private:
    QString _folder;
    QProcessEnvironment _environment;
    std::unique_ptr<QProcess> _process;
};

std::map<std::string, int> measurement_counts(const std::vector<nlohmann::json>& rows)
{
    std::map<std::string, int> counts;
    for (const auto& row : rows) {
        ++counts[measurement(row)];
    }
    return counts;
}

int free_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

nlohmann::ordered_json central_settings(int port, const std::string& token)
{
    return {{"peer_receiver_enabled", true}, {"peer_receiver_bind", "127.0.0.1"}, {"peer_receiver_port", port},
        {"peer_token", token}};
}

// Starts the central in `folder` and returns the port it answers on (0 when none could be found).
// The program takes no port 0: a port found free is handed over, and should another program take
// it before the central listens there, the central starts again on another.
int start_central(Instance& central, const std::string& token)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = free_port();
        central.write_settings(central_settings(port, token));
        central.start();
        if (wait_until(
                [&] { return hygrowart::probe_peer(hygrowart::central_url_for("127.0.0.1", port), token, 2.0).ok; },
                20000)) {
            return port;
        }
        EXPECT_TRUE(central.text(QStringLiteral("hygrowart.log"))
                        .contains(QStringLiteral("PC-Empfangsserver konnte nicht starten")))
            << "the central does not answer on its port";
        central.quit();
    }
    return 0;
}

} // namespace

TEST(ExchangeEndToEnd, AForwarderDeliversEveryReadingToTheCentralOnce)
{
    QTemporaryDir folder;
    const std::string token = "gemeinsames-kennwort-0123456789ab";
    Instance central(folder.filePath(QStringLiteral("zentrale")), QStringLiteral("Zentrale-PC"), {});
    const int port = start_central(central, token);
    ASSERT_NE(port, 0) << "no free port for the central";
    // Only the discovery, over UDP with a shared port, uses the forwarder's port.
    const int forwarder_port = free_port();
    Instance forwarder(folder.filePath(QStringLiteral("werkstatt")), QStringLiteral("Werkstatt-PC"),
        {{"peer_sender_enabled", true}, {"peer_central_url", hygrowart::central_url_for("127.0.0.1", port)},
            {"peer_receiver_port", forwarder_port}, {"peer_token", token}, {"scan_interval_seconds", 10}});
    forwarder.set(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("3"));
    forwarder.start();

    // Two scans of three sensors arrive at the central, each reading once. The forwarder goes on
    // scanning: both journals are compared as read at one moment, the central's after the
    // forwarder's, so it may hold more but never less of what the forwarder had.
    std::vector<nlohmann::json> sent;
    std::vector<nlohmann::json> received;
    ASSERT_TRUE(wait_until(
        [&] {
            sent = forwarder.journal();
            received = central.journal();
            return sent.size() >= 6 && measurement_counts(received) == measurement_counts(sent);
        },
        60000))
        << received.size() << " of " << sent.size();
    for (const auto& row : received) {
        EXPECT_EQ(row["source"], "peer_pc");
        EXPECT_EQ(row["proxy_host"], "Werkstatt-PC");
    }
    for (const auto& [key, count] : measurement_counts(received)) {
        EXPECT_EQ(count, 1) << key;
    }
    EXPECT_TRUE(central.text(QStringLiteral("hygrowart.log"))
                    .contains(QStringLiteral("POST /api/v1/measurements HTTP/1.1\" 202")));
    EXPECT_FALSE(central.text(QStringLiteral("hygrowart.log")).contains(QString::fromStdString(token)));
    EXPECT_FALSE(forwarder.text(QStringLiteral("hygrowart.log")).contains(QString::fromStdString(token)));

    // A "computer" search from the central finds the forwarder; the central never lists itself.
    // The three searches run side by side, as searches from three computers would.
    const auto search = [](std::string kind, int on_port, std::string own_id) {
        return std::async(std::launch::async, [kind = std::move(kind), on_port, own_id = std::move(own_id)] {
            return hygrowart::PeerDiscovery::search(
                kind, 1.5, on_port, own_id, hygrowart::testing::loopback_search_targets());
        });
    };
    auto computers_search = search("computer", forwarder_port, central.installation_id());
    auto central_as_computer_search = search("computer", port, central.installation_id());
    auto centrals_search = search("central", port, forwarder.installation_id());
    const auto computers = computers_search.get();
    const auto central_as_computer = central_as_computer_search.get();
    const auto centrals = centrals_search.get();
    ASSERT_EQ(computers.size(), 1U);
    EXPECT_EQ(computers[0]["computer_name"], "Werkstatt-PC");
    EXPECT_EQ(computers[0]["role"], "Sender");
    EXPECT_EQ(computers[0]["installation_id"], forwarder.installation_id());
    EXPECT_EQ(computers[0]["central_url"], hygrowart::central_url_for("127.0.0.1", forwarder_port));
    EXPECT_TRUE(central_as_computer.empty());
    ASSERT_EQ(centrals.size(), 1U);
    EXPECT_EQ(centrals[0]["computer_name"], "Zentrale-PC");

    // Once the forwarder has ended, the central has everything the forwarder journalled.
    forwarder.quit();
    EXPECT_TRUE(
        wait_until([&] { return measurement_counts(central.journal()) == measurement_counts(forwarder.journal()); }));
    central.quit();

    // The central's database holds what the forwarder's holds: the same sensors, minutes and readings.
    const auto central_store = central.database_summary();
    EXPECT_GT(central_store.value("variants", 0), 0);
    for (const char* key : {"devices", "variants", "minutes", "live"}) {
        EXPECT_EQ(central_store[key], forwarder.database_summary()[key]) << key;
    }
}

TEST(ExchangeEndToEnd, TwoInstallationsExchangeThroughASharedFolderAndKeepTheirState)
{
    QTemporaryDir folder;
    const std::string share = folder.filePath(QStringLiteral("freigabe")).toStdString();
    Instance exporter(folder.filePath(QStringLiteral("werkstatt")), QStringLiteral("Werkstatt-PC"),
        {{"folder_exchange_path", share}, {"folder_export_enabled", true}, {"scan_interval_seconds", 600}});
    exporter.set(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("3"));
    Instance importer(folder.filePath(QStringLiteral("zentrale")), QStringLiteral("Zentrale-PC"),
        {{"folder_exchange_path", share}, {"folder_import_enabled", true}});

    // The exporter's last export on quitting writes its readings as one batch.
    exporter.start();
    ASSERT_TRUE(wait_until([&] { return exporter.journal().size() == 3; }));
    exporter.quit();
    const auto batches = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(share)) {
            if (entry.is_regular_file()) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    ASSERT_EQ(batches().size(), 1U);

    // Without acknowledgements: imported once, also across a restart of the importer. A second
    // batch waits for the restarted importer: once it has taken that one, its pass has gone
    // over the first batch as well.
    importer.start();
    ASSERT_TRUE(wait_until([&] { return importer.journal().size() == 3; }));
    importer.quit();
    exporter.start();
    ASSERT_TRUE(wait_until([&] { return exporter.journal().size() == 6; }));
    exporter.quit();
    ASSERT_EQ(batches().size(), 2U);
    importer.start();
    ASSERT_TRUE(wait_until([&] { return importer.journal().size() == 6; }));
    importer.quit();
    EXPECT_EQ(importer.journal().size(), 6U);
    EXPECT_EQ(measurement_counts(importer.journal()), measurement_counts(exporter.journal()));
    for (const auto& row : importer.journal()) {
        EXPECT_EQ(row["proxy_host"], "Netzordner:Werkstatt-PC");
    }
    // A batch taken again would be no new line in the journal, only another delivery.
    for (const auto& [minute, counts] : importer.rows_and_deliveries()) {
        EXPECT_EQ(counts.second, counts.first) << minute;
    }
    const auto state = nlohmann::json::parse(importer.text(QStringLiteral("folder-exchange-state.json")).toStdString());
    EXPECT_EQ(state["processed_batch_ids"].size(), 2U);
    EXPECT_EQ(batches().size(), 2U);

    // With acknowledgements: the importer acknowledges and the exporter's next start deletes.
    nlohmann::ordered_json with_ack
        = {{"folder_exchange_path", share}, {"folder_import_enabled", true}, {"folder_write_acknowledgements", true}};
    Instance acknowledging(folder.filePath(QStringLiteral("dritter")), QStringLiteral("Flur-PC"), with_ack);
    acknowledging.start();
    ASSERT_TRUE(wait_until([&] { return acknowledging.journal().size() == 6; }));
    ASSERT_TRUE(wait_until([&] { return batches().size() == 4; })); // the batches and their ".ack"
    acknowledging.quit();
    exporter.start();
    EXPECT_TRUE(wait_until([&] {
        const auto left = batches();
        return std::none_of(left.begin(), left.end(), [](const auto& path) { return path.extension() == ".ack"; });
    }));
    exporter.quit();
}

TEST(ExchangeEndToEnd, AHeadlessCollectorFeedsTheCentralAndTheBrokerAndSaysGoodbye)
{
    QTemporaryDir folder;
    hygrowart::testing::MosquittoBroker broker(folder.filePath(QStringLiteral("broker")).toStdString());
    ASSERT_TRUE(broker.start());
    hygrowart::testing::MqttRecorder recorder(broker.port());
    ASSERT_TRUE(recorder.wait_subscribed());
    const std::string token = "gemeinsames-kennwort-0123456789ab";
    Instance central(folder.filePath(QStringLiteral("zentrale")), QStringLiteral("Zentrale-PC"), {});
    const int port = start_central(central, token);
    ASSERT_NE(port, 0) << "no free port for the central";

    Instance collector(folder.filePath(QStringLiteral("keller")), QStringLiteral("Keller-Pi"),
        {{"peer_sender_enabled", true}, {"peer_central_url", hygrowart::central_url_for("127.0.0.1", port)},
            {"peer_receiver_port", free_port()}, {"peer_token", token}, {"scan_interval_seconds", 10},
            {"mqtt_enabled", true}, {"mqtt_host", "127.0.0.1"}, {"mqtt_port", broker.port()},
            {"mqtt_topic_prefix", "keller"}});
    collector.set(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("3"));
    collector.start({QStringLiteral("--headless")});

    // Every reading the collector journals reaches the central and, as a state, the broker; each
    // sensor's six discovery configs are retained.
    using Messages = std::vector<hygrowart::testing::MqttRecorder::Message>;
    const auto states = [](const Messages& messages) {
        std::map<std::string, int> counted;
        for (const auto& message : messages) {
            if (message.topic.ends_with("/state")) {
                ++counted[message.topic];
            }
        }
        return counted;
    };
    // A subscriber that is there already gets a retained message as an ordinary one; a later one
    // gets it from the broker's store, marked retained.
    const auto configs = [](const Messages& messages, bool retained) {
        return std::count_if(messages.begin(), messages.end(), [&](const auto& message) {
            return message.topic.starts_with("homeassistant/sensor/hygrowart_") && message.topic.ends_with("/config")
                && message.retain == retained;
        });
    };
    ASSERT_TRUE(recorder.wait_for([&](const Messages& messages) {
        return states(messages).size() == 3 && configs(messages, false) >= 18;
    })) << collector.text(QStringLiteral("hygrowart.log")).toStdString();
    ASSERT_TRUE(
        wait_until([&] { return measurement_counts(central.journal()).size() >= 3 && !collector.journal().empty(); }));
    const Messages seen = recorder.messages();
    const auto first_state
        = std::find_if(seen.begin(), seen.end(), [](const auto& message) { return message.topic.ends_with("/state"); });
    ASSERT_NE(first_state, seen.end());
    EXPECT_TRUE(first_state->topic.starts_with("keller/A4C138"));
    const auto payload = nlohmann::json::parse(first_state->payload);
    EXPECT_EQ(payload["source"], "advertisement");
    EXPECT_TRUE(payload["dew_point_c"].is_number());
    EXPECT_TRUE(payload["battery_percent"].is_number());
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
        [](const auto& message) { return message.topic == "keller/status" && message.payload == "online"; }));
    EXPECT_TRUE(collector.text(QStringLiteral("hygrowart.log")).contains(QStringLiteral("MQTT: verbunden")))
        << collector.text(QStringLiteral("hygrowart.log")).toStdString();
    hygrowart::testing::MqttRecorder later(broker.port());
    EXPECT_TRUE(later.wait_for([&](const Messages& messages) {
        return configs(messages, true) == 18 && std::any_of(messages.begin(), messages.end(), [](const auto& message) {
            return message.topic == "keller/status" && message.payload == "online" && message.retain;
        });
    }));

    // "--quit" ends it cleanly: the broker hears it is gone.
    collector.quit();
    EXPECT_TRUE(recorder.wait_for([](const Messages& messages) {
        return !messages.empty() && messages.back().topic == "keller/status" && messages.back().payload == "offline";
    }));
    EXPECT_TRUE(
        collector.text(QStringLiteral("hygrowart.log")).contains(QStringLiteral("Hygrowart sammelt ohne Fenster")));
}
