// The real program against the real proxy simulator on loopback: configured through
// settings.json, it journals the proxy's readings with their host, plaintext and with Noise,
// logs a wrong key and retries after the pause, and reconnects when the proxy comes back. And
// it quits at once while the proxy and the central it forwards to never answer.

#include "mock/mute_host.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "support/program_environment.h"
#include "support/stop_bound.h"
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <set>

namespace {

const QString KEY = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

class ProxyEndToEndTest : public ::testing::Test {
protected:
    ProxyEndToEndTest()
    {
        _environment = hygrowart::testing::program_environment(_folder, data_folder());
        QDir().mkpath(data_folder());
    }

    ~ProxyEndToEndTest() override
    {
        if (_program && _program->state() != QProcess::NotRunning) {
            QProcess quit;
            quit.setProcessEnvironment(_environment);
            quit.start(QString::fromUtf8(HYGROWART_EXECUTABLE), {QStringLiteral("--quit")});
            quit.waitForFinished(10000);
            if (!_program->waitForFinished(10000)) {
                _program->kill();
                _program->waitForFinished();
            }
            EXPECT_EQ(_program->exitCode(), 0);
        }
        stop_simulator();
    }

    QString data_folder() const { return _folder.filePath(QStringLiteral("daten")); }

    void set_environment(const QString& name, const QString& value) { _environment.insert(name, value); }

    // Runs `hygrowart --quit` to its end, as a user's second start would.
    void request_quit()
    {
        QProcess quit;
        quit.setProcessEnvironment(_environment);
        quit.start(QString::fromUtf8(HYGROWART_EXECUTABLE), {QStringLiteral("--quit")});
        EXPECT_TRUE(quit.waitForFinished(10000));
    }

    // Starts the simulator and returns its port (0: let it choose).
    int start_simulator(QStringList arguments, int port = 0)
    {
        _simulator = std::make_unique<QProcess>();
        arguments << QStringLiteral("--port") << QString::number(port) << QStringLiteral("--interval")
                  << QStringLiteral("1");
        _simulator->start(QString::fromUtf8(HYGROWART_PROXY_SIM_EXECUTABLE), arguments);
        EXPECT_TRUE(_simulator->waitForStarted(10000));
        QString line;
        while (!line.contains(u'\n') && _simulator->waitForReadyRead(10000)) {
            line += QString::fromUtf8(_simulator->readAllStandardOutput());
        }
        const auto match = QRegularExpression(QStringLiteral("lauscht auf 127\\.0\\.0\\.1:(\\d+)")).match(line);
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        return match.captured(1).toInt();
    }

    // What the simulator printed since the last call, waiting up to `wait_ms` for it.
    QString simulator_output(int wait_ms)
    {
        _simulator->waitForReadyRead(wait_ms);
        return QString::fromUtf8(_simulator->readAllStandardOutput());
    }

    void stop_simulator()
    {
        if (_simulator) {
            _simulator->terminate();
            if (!_simulator->waitForFinished(5000)) {
                _simulator->kill();
                _simulator->waitForFinished();
            }
            _simulator.reset();
        }
    }

    void write_settings(
        int port, const QString& key, nlohmann::ordered_json settings = nlohmann::ordered_json::object())
    {
        settings["scan_interval_seconds"] = 10;
        settings["esphome_proxy_enabled"] = true;
        settings["esphome_proxy_host"] = "127.0.0.1";
        settings["esphome_proxy_port"] = port;
        settings["esphome_proxy_noise_psk"] = key.toStdString();
        QFile file(QDir(data_folder()).filePath(QStringLiteral("settings.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(settings.dump(2)));
    }

    void start_program()
    {
        _program = std::make_unique<QProcess>();
        _program->setProcessEnvironment(_environment);
        _program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _program->start(QString::fromUtf8(HYGROWART_EXECUTABLE), {});
        ASSERT_TRUE(_program->waitForStarted(10000));
    }

    QString file_text(const QString& name) const
    {
        QFile file(QDir(data_folder()).filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    std::vector<nlohmann::json> proxy_rows() const
    {
        std::vector<nlohmann::json> rows;
        for (const QString& line : file_text(QStringLiteral("readings.jsonl")).split(u'\n', Qt::SkipEmptyParts)) {
            const auto row = nlohmann::json::parse(line.toStdString(), nullptr, false);
            if (row.is_object() && row.value("source", "") == "esphome_proxy") {
                rows.push_back(row);
            }
        }
        return rows;
    }

    static bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000)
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

    int log_count(const QString& part) const
    {
        return static_cast<int>(file_text(QStringLiteral("hygrowart.log")).count(part));
    }

    std::unique_ptr<QProcess> _program;

private:
    QTemporaryDir _folder;
    QProcessEnvironment _environment;
    std::unique_ptr<QProcess> _simulator;
};

} // namespace

TEST_F(ProxyEndToEndTest, PlaintextReadingsAreJournaledAndAReturningProxyIsReconnected)
{
    const int port = start_simulator({QStringLiteral("--sensors"), QStringLiteral("2")});
    write_settings(port, QString());
    start_program();
    ASSERT_TRUE(wait_until([&] { return proxy_rows().size() >= 2; }))
        << file_text(QStringLiteral("hygrowart.log")).toStdString();
    for (const auto& row : proxy_rows()) {
        EXPECT_EQ(row["proxy_host"], "127.0.0.1");
        EXPECT_TRUE(row["name"].get<std::string>().starts_with("GVH5075_"));
    }
    EXPECT_EQ(log_count(QStringLiteral("ESPHome-Proxy 127.0.0.1: verbunden (Rohdaten)")), 1);

    // The proxy goes away and comes back on the same port, now hearing a third sensor.
    stop_simulator();
    start_simulator({QStringLiteral("--sensors"), QStringLiteral("3")}, port);
    EXPECT_TRUE(
        wait_until([&] { return log_count(QStringLiteral("ESPHome-Proxy 127.0.0.1: verbunden (Rohdaten)")) >= 2; }));
    // A sensor not heard before is journalled at once, without waiting out the sampling interval
    // of the other two: readings flow through the new connection.
    const auto addresses = [&] {
        std::set<std::string> seen;
        for (const auto& row : proxy_rows()) {
            seen.insert(row["address"].get<std::string>());
        }
        return seen.size();
    };
    EXPECT_TRUE(wait_until([&] { return addresses() == 3; }))
        << file_text(QStringLiteral("hygrowart.log")).toStdString();
}

TEST_F(ProxyEndToEndTest, NoiseReadingsAreJournaled)
{
    const int port = start_simulator({QStringLiteral("--noise-psk"), KEY, QStringLiteral("--parsed")});
    write_settings(port, QStringLiteral("  ") + KEY);
    start_program();
    ASSERT_TRUE(wait_until([&] { return proxy_rows().size() >= 3; }))
        << file_text(QStringLiteral("hygrowart.log")).toStdString();
    EXPECT_EQ(proxy_rows().front()["proxy_host"], "127.0.0.1");
    EXPECT_EQ(log_count(QStringLiteral("verbunden (kompatibel)")), 1);
    EXPECT_FALSE(file_text(QStringLiteral("hygrowart.log")).contains(KEY)); // the key is never logged
}

TEST_F(ProxyEndToEndTest, AWrongKeyIsLoggedAndRetriedAfterFiveSeconds)
{
    const int port = start_simulator({QStringLiteral("--noise-psk"), KEY});
    write_settings(port, QStringLiteral("HwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
    start_program();
    // The simulator tells each connection it takes; the program comes back five seconds after
    // each failed one.
    std::vector<std::chrono::steady_clock::time_point> taken;
    QString output;
    ASSERT_TRUE(wait_until(
        [&] {
            output += simulator_output(20);
            while (output.contains(u'\n')) {
                const qsizetype end = output.indexOf(u'\n');
                if (output.left(end).contains(QStringLiteral(" angenommen"))) {
                    taken.push_back(std::chrono::steady_clock::now());
                }
                output.remove(0, end + 1);
            }
            return taken.size() >= 3;
        },
        40000))
        << file_text(QStringLiteral("hygrowart.log")).toStdString();
    for (std::size_t index = 1; index < taken.size(); ++index) {
        const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(taken[index] - taken[index - 1]);
        EXPECT_GE(pause.count(), 4800) << index;
        EXPECT_LT(pause.count(), 9000) << index;
    }
    // The failure is in the log with its reason once; its repeats within a minute are not.
    const QString failure = QStringLiteral(" ERROR ESPHome-Proxy-Verbindung zu 127.0.0.1 fehlgeschlagen: ");
    EXPECT_EQ(log_count(failure), 1) << file_text(QStringLiteral("hygrowart.log")).toStdString();
    EXPECT_EQ(log_count(QStringLiteral("Handshake MAC failure")), 1);
    EXPECT_TRUE(proxy_rows().empty());
}

// Beenden while the proxy took the connection and never answers the log-in, and the central
// took the forwarded batch and stalls: the program still ends within three seconds of the
// quit request (the control file is looked at twice a second), ending every worker on its way.
TEST_F(ProxyEndToEndTest, QuittingWhileTheProxyAndTheCentralNeverAnswerEndsWithinThreeSeconds)
{
    using hygrowart::testing::MuteHost;
    MuteHost proxy(MuteHost::Kind::takes_connections);
    MuteHost central(MuteHost::Kind::takes_connections);
    nlohmann::ordered_json forwarding;
    forwarding["peer_sender_enabled"] = true;
    forwarding["peer_central_url"] = "http://127.0.0.1:" + std::to_string(central.port());
    write_settings(proxy.port(), QString(), forwarding);
    set_environment(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("2")); // rows to forward
    // The sanitizer build's leak check scans the whole heap once the process ends, which takes
    // seconds of its own; the time asked for here is the program's.
    const QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
    set_environment(QStringLiteral("ASAN_OPTIONS"),
        sanitizer.isEmpty() ? QStringLiteral("detect_leaks=0") : sanitizer + QStringLiteral(":detect_leaks=0"));
    start_program();
    ASSERT_TRUE(proxy.wait_for_client(std::chrono::seconds(30), "Hygrowart")) // the log-in is waiting
        << file_text(QStringLiteral("hygrowart.log")).toStdString();
    ASSERT_TRUE(central.wait_for_client(std::chrono::seconds(30), "/api/v1/measurements")) // so is the batch
        << file_text(QStringLiteral("hygrowart.log")).toStdString();

    // The sanitizer build runs slower and gets more time, but less than the 8 s a forwarded
    // request may take and the 10 s the log-in may: a quit that waited for either still fails.
    const auto quit_bound = hygrowart::testing::SANITIZED_BUILD ? std::chrono::seconds(7) : std::chrono::seconds(3);
    request_quit();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(_program->waitForFinished(30000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, quit_bound);
    EXPECT_EQ(_program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(_program->exitCode(), 0);
}
