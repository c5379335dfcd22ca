// Starts the real executables as a user would, each test in folders of its own, and checks what
// they print, return and write.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "database/sqlite_connection.h"
#include "support/bluetooth_adapter.h"
#include "support/program_environment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

using hygrowart::testing::has_bluetooth_adapter;

namespace {

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class ExecutableTest : public ::testing::Test {
protected:
    ExecutableTest() { _environment = hygrowart::testing::program_environment(_folder, data_folder()); }

    QString data_folder() const { return _folder.filePath(QStringLiteral("daten")); }
    QString control_folder() const { return _folder.filePath(QStringLiteral("lokal/BrackwaldSoftware/Hygrowart")); }

    Finished run(const char* program, const QStringList& arguments, int timeout_ms = 30000)
    {
        QProcess process;
        process.setProcessEnvironment(_environment);
        process.start(QString::fromUtf8(program), arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
        const bool finished = process.waitForFinished(timeout_ms);
        EXPECT_TRUE(finished) << program << " did not finish";
        if (!finished) {
            process.kill();
            process.waitForFinished();
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << program << " crashed";
        return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
    }

    // Starts the program and waits until it has written its start to the log.
    std::unique_ptr<QProcess> start_program(const QStringList& arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(_environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QString::fromUtf8(HYGROWART_EXECUTABLE), arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        EXPECT_TRUE(wait_until([&] { return log_text().contains(QStringLiteral("App gestartet")); }))
            << "the program did not start";
        return process;
    }

    QString log_text() const { return file_text(QStringLiteral("hygrowart.log")); }

    QString file_text(const QString& name) const
    {
        QFile file(QDir(data_folder()).filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) {
                return true;
            }
            QThread::msleep(50);
        }
        return condition();
    }

    QProcessEnvironment _environment;

private:
    QTemporaryDir _folder;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

#ifdef __linux__
// Counts the times another process opens a file for reading and closes it again.
class ReadWatch {
public:
    explicit ReadWatch(const QString& path) : _descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(_descriptor, 0);
        EXPECT_GE(inotify_add_watch(_descriptor, QFile::encodeName(path).constData(), IN_CLOSE_NOWRITE), 0);
    }
    ~ReadWatch() { ::close(_descriptor); }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    int reads()
    {
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(_descriptor, buffer, sizeof buffer)) > 0) {
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                _reads += (event->mask & IN_CLOSE_NOWRITE) != 0 ? 1 : 0;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return _reads;
    }

private:
    int _descriptor;
    int _reads = 0;
};
#endif

} // namespace

TEST_F(ExecutableTest, AnswersVersionHelpAndWrongOptions)
{
    const Finished version = run(HYGROWART_EXECUTABLE, {QStringLiteral("--version")});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "Hygrowart 2026.08.18.5\n");

    const Finished help = run(HYGROWART_EXECUTABLE, {QStringLiteral("--help")});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(contains(help.out, "Windows-Tray-App für Govee-H5075-Temperatur- und Feuchtelogger."));
    EXPECT_TRUE(contains(help.out, "--quit, --exit, --stop"));

    const Finished wrong = run(HYGROWART_EXECUTABLE, {QStringLiteral("--zeigen")});
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_TRUE(contains(wrong.err, "hygrowart: Fehler: unbekanntes Argument: --zeigen"));
}

TEST_F(ExecutableTest, QuitWithoutARunningInstanceSaysSo)
{
    const Finished quit = run(HYGROWART_EXECUTABLE, {QStringLiteral("--exit")});
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_EQ(quit.out, "Hygrowart: Keine laufende Instanz gefunden.\n");
    EXPECT_FALSE(QFile::exists(QDir(control_folder()).filePath(QStringLiteral("control.json"))));
}

TEST_F(ExecutableTest, FirstStartWritesItsFilesAndASecondStartHandsOverAndQuits)
{
    auto program = start_program({QStringLiteral("--show")});

    // The files of a first start and their forms.
    const QString id = file_text(QStringLiteral(".installation"));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n$"))
            .match(id)
            .hasMatch())
        << id.toStdString();
    EXPECT_EQ(file_text(QStringLiteral("installation-id.txt")), id);
    const auto settings = nlohmann::ordered_json::parse(file_text(QStringLiteral("settings.json")).toStdString());
    EXPECT_EQ(settings.begin().key(), "scan_interval_seconds");
    EXPECT_EQ(settings["window_geometry"], "1080x620");
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO App gestartet "
                                          "version=2026\\.08\\.18\\.5 installation_id=")
                + id.trimmed() + u'$',
            QRegularExpression::MultilineOption)
            .match(log_text())
            .hasMatch())
        << log_text().toStdString();
    // The first scan runs at the start. Without a Bluetooth adapter it fails and is logged as an
    // error; with one, a scan that hears nothing leaves no trace to wait for.
    if (has_bluetooth_adapter()) {
        std::cout << "[   NOTE   ] this machine has a Bluetooth adapter: the first scan's outcome is not checked\n";
    } else {
        EXPECT_TRUE(wait_until([&] { return log_text().contains(QStringLiteral(" ERROR BLE-Scan fehlgeschlagen:")); }));
    }

    // A second start finds the first, hands "show" over and ends at once.
    const Finished second = run(HYGROWART_EXECUTABLE, {QStringLiteral("--autostart")});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "");
    // The first instance takes the request within a poll or two.
    EXPECT_TRUE(wait_until(
        [&] { return !QFile::exists(QDir(control_folder()).filePath(QStringLiteral("control.json"))); }, 5000));
    EXPECT_EQ(program->state(), QProcess::Running);

    const Finished quit = run(HYGROWART_EXECUTABLE, {QStringLiteral("--quit")});
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_EQ(quit.out, "Hygrowart: Beenden wurde angefordert.\n");
    EXPECT_TRUE(program->waitForFinished(10000));
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program->exitCode(), 0);
}

TEST_F(ExecutableTest, AQuitInTheControlFileEndsTheProgramAndSavesTheGeometry)
{
    // A stored geometry is restored at the start and saved again on quitting (one that fits the
    // offscreen screen of 800 × 600, which a window is kept within).
    QDir().mkpath(data_folder());
    QFile settings_file(QDir(data_folder()).filePath(QStringLiteral("settings.json")));
    ASSERT_TRUE(settings_file.open(QIODevice::WriteOnly));
    settings_file.write(R"({"window_geometry": "780x500+4+30", "eigener_schluessel": [1, 2]})");
    settings_file.close();

    auto program = start_program({QStringLiteral("--show")});
    // A half-written request waits; once complete it is carried out.
    QFile control(QDir(control_folder()).filePath(QStringLiteral("control.json")));
    ASSERT_TRUE(control.open(QIODevice::WriteOnly));
    control.write(R"({"action": "qu)");
    control.close();
#ifdef __linux__
    // Read at two polls: the first poll's verdict is made before the second one reads.
    ReadWatch watch(control.fileName());
    EXPECT_TRUE(wait_until([&] { return watch.reads() >= 2; }));
#else
    QThread::msleep(1500); // three polls
#endif
    EXPECT_EQ(program->state(), QProcess::Running);
    EXPECT_TRUE(control.exists());
    ASSERT_TRUE(control.open(QIODevice::WriteOnly | QIODevice::Truncate));
    control.write(R"({"action": "quit", "pid": 1, "time": "2026-08-18T14:03:12"})"
                  "\n");
    control.close();

    EXPECT_TRUE(program->waitForFinished(10000));
    EXPECT_EQ(program->exitCode(), 0);
    EXPECT_FALSE(control.exists());
    const auto saved = nlohmann::ordered_json::parse(file_text(QStringLiteral("settings.json")).toStdString());
    EXPECT_EQ(saved["window_geometry"], "780x500+4+30");
    EXPECT_EQ(saved["eigener_schluessel"], nlohmann::ordered_json::array({1, 2})); // unknown keys survive
}

TEST_F(ExecutableTest, ADataFolderThatCannotBeMadeStopsTheStartWithAGermanMessage)
{
    // A plain file stands where the data folder should be.
    QFile blocker(_environment.value(QStringLiteral("HYGROWART_DATA_DIR")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("keine Ablage");
    blocker.close();
    const Finished start = run(HYGROWART_EXECUTABLE, {QStringLiteral("--show")});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_TRUE(contains(start.err, "Hygrowart kann nicht starten:")) << start.err;
    QFile unchanged(_environment.value(QStringLiteral("HYGROWART_DATA_DIR")));
    ASSERT_TRUE(unchanged.open(QIODevice::ReadOnly));
    EXPECT_EQ(unchanged.readAll(), "keine Ablage");
}

TEST_F(ExecutableTest, ReaderRefusesANonPositiveWindowBeforeScanning)
{
    const Finished zero = run(HYGROWART_READER_EXECUTABLE, {QStringLiteral("--seconds"), QStringLiteral("0")});
    EXPECT_EQ(zero.exit_code, 2);
    EXPECT_TRUE(contains(zero.err, "--seconds muss größer als 0 sein")) << zero.err;
}

TEST_F(ExecutableTest, ReaderScanEndsWithAnOutcomeAUserUnderstands)
{
    // On a machine without a radio the scan fails in German with status 1; with a radio it
    // returns 0 or 2. Either way it ends soon after its three-second window.
    const Finished scan = run(HYGROWART_READER_EXECUTABLE, {QStringLiteral("--seconds"), QStringLiteral("3")}, 15000);
    if (scan.exit_code == 1) {
        // One German line, without the Bluetooth stack's English chatter around it.
        EXPECT_TRUE(scan.err.starts_with("BLE-Scan fehlgeschlagen: ")) << scan.err;
        EXPECT_EQ(std::count(scan.err.begin(), scan.err.end(), '\n'), 1) << scan.err;
    } else {
        EXPECT_TRUE(scan.exit_code == 0 || scan.exit_code == 2) << scan.exit_code;
        EXPECT_FALSE(scan.out.empty());
    }
}

TEST_F(ExecutableTest, ReaderDownloadsTheMemoryOfASimulatedSensor)
{
    _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("2"));
    // The simulated sensors' addresses, as a user would find them: with a scan.
    const Finished scan = run(HYGROWART_READER_EXECUTABLE, {QStringLiteral("--json"), QStringLiteral("--seconds=1")});
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
    const auto heard = nlohmann::json::parse(scan.out);
    ASSERT_EQ(heard.size(), 2U);
    const std::string address = heard[1]["address"];

    const Finished download = run(HYGROWART_READER_EXECUTABLE,
        {QStringLiteral("--history"), QString::fromStdString(address), QStringLiteral("--minutes"),
            QStringLiteral("1440"), QStringLiteral("--json")},
        60000);
    ASSERT_EQ(download.exit_code, 0) << download.err;
    const auto rows = nlohmann::json::parse(download.out);
    ASSERT_EQ(rows.size(), 1440U);
    std::set<std::string> timestamps;
    for (const auto& row : rows) {
        EXPECT_EQ(row["source"], "device_history");
        EXPECT_EQ(row["address"], address);
        EXPECT_TRUE(row["battery_percent"].is_null());
        timestamps.insert(row["timestamp"].get<std::string>());
    }
    EXPECT_EQ(timestamps.size(), 1440U);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
        [](const auto& left, const auto& right) { return left["timestamp"] < right["timestamp"]; }));
    // The progress goes to standard error, line by line, ending with the count.
    EXPECT_TRUE(contains(download.err, "Versuch: Benachrichtigung über UUID, bestätigtes Schreiben\n")) << download.err;
    EXPECT_TRUE(contains(download.err, "Gerät hat den Beginn der Übertragung bestätigt.\n")) << download.err;
    EXPECT_TRUE(contains(download.err, "1440 Datensätze aus dem Gerätespeicher gelesen. Fehlversuche davor: 0\n"))
        << download.err;

    const Finished table = run(HYGROWART_READER_EXECUTABLE,
        {QStringLiteral("--history"), QString::fromStdString(address), QStringLiteral("--minutes"),
            QStringLiteral("5")});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("Zeit                 Gerät")) << table.out;
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 6);

    // A sensor that is not among them fails in German; a wrong command line is refused.
    const Finished absent
        = run(HYGROWART_READER_EXECUTABLE, {QStringLiteral("--history"), QStringLiteral("A4:C1:38:00:00:99")});
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_TRUE(contains(absent.err,
        "Gerätespeicher konnte nicht gelesen werden: Gerät A4:C1:38:00:00:99 sendet zurzeit nicht oder ist nicht in "
        "Reichweite.\n"))
        << absent.err;
    EXPECT_EQ(absent.out, "");
    const Finished wrong = run(HYGROWART_READER_EXECUTABLE,
        {QStringLiteral("--history"), QString::fromStdString(address), QStringLiteral("--minutes"),
            QStringLiteral("0")});
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_TRUE(contains(wrong.err, "--minutes muss eine ganze Zahl von 1 bis 28800 sein: 0")) << wrong.err;
}

TEST_F(ExecutableTest, SimulatedSensorsAreJournalledLikeHeardOnes)
{
    _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("3"));
    auto program = start_program({});
    const auto journal_addresses = [&] {
        std::set<std::string> addresses;
        for (const QString& line : file_text(QStringLiteral("readings.jsonl")).split(u'\n', Qt::SkipEmptyParts)) {
            const auto row = nlohmann::json::parse(line.toStdString(), nullptr, false);
            if (!row.is_object()) {
                continue; // the program is writing this line right now
            }
            EXPECT_EQ(row["source"], "advertisement");
            EXPECT_GE(row["temperature_c"].get<double>(), -10.0);
            EXPECT_LE(row["relative_humidity_percent"].get<double>(), 100.0);
            addresses.insert(row["address"].get<std::string>());
        }
        return addresses;
    };
    EXPECT_TRUE(wait_until([&] { return journal_addresses().size() == 3; }));
    EXPECT_FALSE(log_text().contains(QStringLiteral("BLE-Scan fehlgeschlagen")));

    EXPECT_EQ(run(HYGROWART_EXECUTABLE, {QStringLiteral("--quit")}).exit_code, 0);
    EXPECT_TRUE(program->waitForFinished(10000));
    EXPECT_EQ(program->exitCode(), 0);
}

TEST_F(ExecutableTest, TheProgramReadsASensorsMemoryIntoTheJournalAndTheStoreAndASecondReadAddsNoVariant)
{
    _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("2"));
    const Finished scan = run(HYGROWART_READER_EXECUTABLE, {QStringLiteral("--json"), QStringLiteral("--seconds=1")});
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
    const std::string address = nlohmann::json::parse(scan.out)[1]["address"];
    const QString database = QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3"));
    const auto summary = [&] {
        const Finished printed
            = run(HYGROWART_CLI_EXECUTABLE, {QStringLiteral("summary"), QStringLiteral("--database"), database});
        EXPECT_EQ(printed.exit_code, 0) << printed.err;
        return nlohmann::json::parse(printed.out, nullptr, false);
    };
    // Variants with a receipt of the memory, and those receipts.
    const auto memory_receipts = [&] {
        hygrowart::SqliteConnection connection(database.toStdString(), {.read_only = true});
        hygrowart::SqliteStatement query
            = connection.prepare("SELECT COUNT(*), COALESCE(SUM(receipt_count), 0) FROM measurement_transport_sources "
                                 "WHERE source_ref = 'device_history'");
        EXPECT_TRUE(query.step());
        return std::pair {query.column_int64(0), query.column_int64(1)};
    };
    // Six hours: enough minutes to overlap the live scan, read at a real sensor's pace in seconds.
    constexpr int MINUTES = 360;
    const auto read_memory = [&](int round) {
        const Finished asked = run(HYGROWART_EXECUTABLE,
            {QStringLiteral("--read-device-memory"), QString::fromStdString(address), QStringLiteral("--minutes"),
                QString::number(MINUTES)});
        EXPECT_EQ(asked.exit_code, 0) << asked.out;
        EXPECT_TRUE(contains(asked.out, "Lesen des Gerätespeichers wurde angefordert")) << asked.out;
        const QString done = QStringLiteral("Gerätespeicher %1: %2 Datensätze gelesen, %2 neu übernommen")
                                 .arg(QString::fromStdString(address))
                                 .arg(MINUTES);
        EXPECT_TRUE(wait_until([&] { return log_text().count(done) == round; }, 90000)) << log_text().toStdString();
        EXPECT_TRUE(wait_until([&] { return memory_receipts().second == MINUTES * round; }, 30000));
    };

    // What each read delivered, from the journal: its minutes ("2026-03-05T14:07:31+01:00" without
    // the seconds: the store keeps minutes) with their values, in the order of the reads.
    const auto minutes_of_reads = [&] {
        std::vector<std::map<std::string, std::string>> reads;
        std::size_t count = 0;
        for (const QString& line : file_text(QStringLiteral("readings.jsonl")).split(u'\n', Qt::SkipEmptyParts)) {
            const auto row = nlohmann::json::parse(line.toStdString(), nullptr, false);
            if (row.is_object() && row.value("source", "") == "device_history") {
                if (count++ % MINUTES == 0) {
                    reads.emplace_back();
                }
                const std::string timestamp = row.value("timestamp", "");
                reads.back()[timestamp.size() > 19 ? timestamp.substr(0, 16) + timestamp.substr(19) : timestamp]
                    = row["temperature_c"].dump() + " " + row["relative_humidity_percent"].dump();
            }
        }
        return reads;
    };

    auto program = start_program({});
    read_memory(1);
    ASSERT_EQ(minutes_of_reads().size(), 1U);
    EXPECT_EQ(minutes_of_reads().front().size(), static_cast<std::size_t>(MINUTES));
    EXPECT_GE(summary()["live"].get<int>(), MINUTES);
    EXPECT_EQ(memory_receipts().first, MINUTES);

    // The sensor counts its records back from its own clock: a read in the next minute than the one
    // before rightly gives other minutes, or each record the minute after. So the reads go on until
    // one gives the same minutes with the same values as the read before it, as a second read
    // within the same minute does.
    nlohmann::json before;
    std::pair<long long, long long> receipts_before;
    bool same_minutes = false;
    for (int round = 2; round <= 4 && !same_minutes; ++round) {
        before = summary();
        receipts_before = memory_receipts();
        read_memory(round);
        const auto reads = minutes_of_reads();
        ASSERT_EQ(reads.size(), static_cast<std::size_t>(round));
        same_minutes = reads[reads.size() - 1] == reads[reads.size() - 2];
    }
    ASSERT_TRUE(same_minutes) << "no two reads in a row gave the same minutes and values";
    const auto after = summary();
    EXPECT_EQ(memory_receipts().first, receipts_before.first); // the same variants, one receipt more each
    // Whatever the scan added meanwhile: no minute got a second variant.
    EXPECT_EQ(after["variants"].get<int>() - before["variants"].get<int>(),
        after["minutes"].get<int>() - before["minutes"].get<int>());
    EXPECT_EQ(run(HYGROWART_EXECUTABLE, {QStringLiteral("--quit")}).exit_code, 0);
    EXPECT_TRUE(program->waitForFinished(15000));
    EXPECT_EQ(program->exitCode(), 0);
}

TEST_F(ExecutableTest, TheHeadlessCollectorNeedsNoDisplayRefusesASecondStartAndEndsOnQuitOrSigterm)
{
    _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("2"));
    // A window would need this display, which does not exist.
    _environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    _environment.remove(QStringLiteral("DISPLAY"));
    _environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const auto journal_lines = [&] { return file_text(QStringLiteral("readings.jsonl")).count(u'\n'); };

    auto collector = start_program({QStringLiteral("--headless")});
    ASSERT_TRUE(wait_until([&] { return journal_lines() >= 2; })) << log_text().toStdString();
    const Finished second = run(HYGROWART_EXECUTABLE, {QStringLiteral("--headless")});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(contains(second.err, "Hygrowart läuft bereits")) << second.err;
    EXPECT_EQ(run(HYGROWART_EXECUTABLE, {QStringLiteral("--quit")}).exit_code, 0);
    ASSERT_TRUE(collector->waitForFinished(15000));
    EXPECT_EQ(collector->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(collector->exitCode(), 0);
    // The scan's status went to the log, once per change.
    EXPECT_EQ(log_text().count(QStringLiteral("2 Govee H5075 erreichbar, 2 neue Punkte")), 1)
        << log_text().toStdString();

    // SIGTERM, as systemd stops it: a normal end, and the next start replays the journal.
    const qsizetype heard = journal_lines();
    collector = start_program({QStringLiteral("--headless")});
    ASSERT_TRUE(wait_until([&] { return log_text().count(QStringLiteral("Journal-Migration:")) == 2; }));
    collector->terminate();
    ASSERT_TRUE(collector->waitForFinished(15000));
    EXPECT_EQ(collector->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(collector->exitCode(), 0);
    EXPECT_GE(journal_lines(), heard);
    EXPECT_EQ(log_text().count(QStringLiteral("Hygrowart sammelt ohne Fenster")), 2);
}

// The store remembers how far it has taken the journal in: a restart reads nothing it already
// holds (no receipt more per start), and lines appended while the program was off (as an older
// version or a restored copy would leave them) are in the store after the next start.
TEST_F(ExecutableTest, ARestartTakesInOnlyTheJournalLinesAppendedWhileTheProgramWasOff)
{
    _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("2"));
    const auto run_until_quit = [&](const std::function<bool()>& ready) {
        auto program = start_program({});
        EXPECT_TRUE(wait_until(ready)) << log_text().toStdString();
        EXPECT_EQ(run(HYGROWART_EXECUTABLE, {QStringLiteral("--quit")}).exit_code, 0);
        EXPECT_TRUE(program->waitForFinished(15000));
    };
    const QString database = QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3"));
    // Receipts of the start's replay per variant, and the number of variants.
    const auto migration_receipts = [&] {
        hygrowart::SqliteConnection connection(database.toStdString(), {.read_only = true});
        hygrowart::SqliteStatement query = connection.prepare(
            "SELECT v.id, COALESCE(t.receipt_count, 0) FROM measurement_variants AS v LEFT JOIN "
            "measurement_transport_sources AS t ON t.variant_id = v.id AND t.source_ref = 'JSONL-Migration' "
            "ORDER BY v.id");
        std::map<std::int64_t, std::int64_t> receipts;
        while (query.step()) {
            receipts[query.column_int64(0)] = query.column_int64(1);
        }
        return receipts;
    };
    const auto migrations = [&] { return log_text().count(QStringLiteral("Journal-Migration:")); };

    run_until_quit([&] { return file_text(QStringLiteral("readings.jsonl")).count(u'\n') >= 2; });
    _environment.remove(QStringLiteral("HYGROWART_SIMULATED_SENSORS")); // no new readings from here on
    run_until_quit([&] { return migrations() == 2; });
    EXPECT_TRUE(log_text().contains(QStringLiteral("Journal-Migration: 0 Zeilen"))) << log_text().toStdString();
    const auto before = migration_receipts();
    ASSERT_FALSE(before.empty());

    // Three readings of another sensor appended while the program is off.
    {
        QFile journal(QDir(data_folder()).filePath(QStringLiteral("readings.jsonl")));
        ASSERT_TRUE(journal.open(QIODevice::Append));
        for (const char* minute : {"10", "11", "12"}) {
            journal.write(
                QStringLiteral(R"({"timestamp":"2026-08-18T14:%1:00+02:00","address":"A4:C1:38:00:99:01",)"
                               R"("name":"GVH5075_9901","temperature_c":21.5,"relative_humidity_percent":48.0,)"
                               R"("battery_percent":80,"rssi_dbm":-60,"manufacturer_data_hex":"",)"
                               R"("source":"advertisement","session_id":"aelter"})"
                               "\n")
                    .arg(QString::fromUtf8(minute))
                    .toUtf8());
        }
    }
    run_until_quit([&] { return migrations() == 3; });
    EXPECT_TRUE(log_text().contains(QStringLiteral("Journal-Migration: 3 Zeilen"))) << log_text().toStdString();
    const auto after = migration_receipts();
    ASSERT_EQ(after.size(), before.size() + 3);
    for (const auto& [variant, receipts] : before) {
        EXPECT_EQ(after.at(variant), receipts) << "variant " << variant; // no receipt per start
    }
    for (const auto& [variant, receipts] : after) {
        if (!before.contains(variant)) {
            EXPECT_EQ(receipts, 1) << "variant " << variant;
        }
    }
}

TEST_F(ExecutableTest, AKillWhileSensorsDeliverLosesNothingAndStoresNothingTwice)
{
    _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("25"));
    const auto journal_lines = [&] { return file_text(QStringLiteral("readings.jsonl")).split(u'\n'); };
    {
        auto program = start_program({});
        // Killed as soon as the first batch is in the journal, while its database write runs.
        ASSERT_TRUE(wait_until([&] { return journal_lines().size() > 20; }, 60000));
        program->kill();
        ASSERT_TRUE(program->waitForFinished(10000));
        EXPECT_EQ(program->exitStatus(), QProcess::CrashExit);
    }
    const qsizetype lines_before_restart = journal_lines().size();
    // The journal keeps whole seconds, and the simulated values of one second are the same: a
    // restart within the second of the last batch would hear it again, as repeats. So the
    // restart waits for the next second.
    qint64 newest = 0;
    for (const QString& line : journal_lines()) {
        const auto row = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (row.is_object()) {
            newest = std::max(newest,
                QDateTime::fromString(QString::fromStdString(row["timestamp"].get<std::string>()), Qt::ISODate)
                    .toSecsSinceEpoch());
        }
    }
    ASSERT_GT(newest, 0);
    ASSERT_TRUE(wait_until([&] { return QDateTime::currentSecsSinceEpoch() > newest; }, 5000));
    {
        auto program = start_program({});
        ASSERT_TRUE(wait_until([&] { return log_text().count(QStringLiteral("Journal-Migration:")) == 1; }, 60000))
            << log_text().toStdString();
        // One more batch after the restart, appended behind whatever the kill left.
        ASSERT_TRUE(wait_until([&] { return journal_lines().size() >= lines_before_restart + 25; }, 60000));
        EXPECT_EQ(run(HYGROWART_EXECUTABLE, {QStringLiteral("--quit")}).exit_code, 0);
        ASSERT_TRUE(program->waitForFinished(15000));
        EXPECT_EQ(program->exitCode(), 0);
    }

    // The journal: at most the line the kill cut off is unreadable; no reading twice.
    int damaged = 0;
    std::set<std::pair<std::string, std::string>> readings;
    std::set<std::pair<std::string, qint64>> minutes;
    int readable = 0;
    for (const QString& line : journal_lines()) {
        if (line.isEmpty()) {
            continue;
        }
        const auto row = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (row.is_discarded()) {
            ++damaged;
            continue;
        }
        ++readable;
        const std::string timestamp = row["timestamp"].get<std::string>();
        readings.emplace(row["address"].get<std::string>(), timestamp);
        const QDateTime moment = QDateTime::fromString(QString::fromStdString(timestamp), Qt::ISODate);
        minutes.emplace(row["address"].get<std::string>(), moment.toSecsSinceEpoch() / 60);
    }
    EXPECT_LE(damaged, 1);
    EXPECT_EQ(readings.size(), static_cast<std::size_t>(readable));

    // The store: whole, and nothing received twice.
    const QString database = QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3"));
    hygrowart::SqliteConnection connection(database.toStdString(), {.read_only = true});
    EXPECT_EQ(connection.query_text("PRAGMA integrity_check"), "ok");
    // Each reading came once from the radio: readings of one minute with the same values share a
    // variant, so the receipts are summed, and a batch the kill kept from the store counts none.
    const std::string receipts = connection.query_text(
        "SELECT COALESCE(SUM(receipt_count), 0) FROM measurement_transport_sources WHERE source_ref = 'advertisement'");
    EXPECT_LE(std::stoi(receipts), readable) << receipts;
    EXPECT_GT(std::stoi(receipts), 0);
    // Every minute of the journal is in the store, once.
    EXPECT_EQ(connection.query_text("SELECT COUNT(*) FROM minute_measurements"), std::to_string(minutes.size()));
}
