// The real program refills the hours it was off from the simulated sensors' memory by itself:
// a journal and store whose last minute is three hours old, a start with simulated sensors, and
// each sensor's missing minutes arrive exactly, while the scan goes on; a second start finds
// nothing to refill. HYGROWART_MEMORY_GAP_PAUSE_SECONDS shortens the pause between downloads.

#include "database/sqlite_connection.h"
#include "identities/journal_row.h"
#include "sensors/ble/simulated_ble_scanner.h"
#include "support/program_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

using namespace std::chrono;

namespace {

// Sets how many sensors the program simulates and how many the test seeds through
// simulated_sensors(), so the two sets match. It is also the expected number of refill messages in
// the log.
constexpr int SENSORS = 3;
// Goes into settings.json and into the largest gap allowed between two scans further down, so
// changing it here moves both together.
constexpr int SCAN_INTERVAL_SECONDS = 10;

// Fixture that runs the real executable in a temporary data folder and watches it only from
// outside, through its log, its journal and its SQLite store. A test writes the files first, then
// calls start(), polls with wait_until() and ends with quit(). The log and journal carry over from
// one start to the next, so the helpers and checks compare counts rather than look for a first
// occurrence.
class MemoryRefillTest : public ::testing::Test {
protected:
    MemoryRefillTest()
    {
        // Assigned in the body because _folder is declared last and is therefore constructed after
        // _environment; an initializer here would read the folder's path too early.
        _environment = hygrowart::testing::program_environment(_folder.path(), data_folder());
        _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QString::number(SENSORS));
        _environment.insert(QStringLiteral("HYGROWART_MEMORY_GAP_PAUSE_SECONDS"), QStringLiteral("1"));
        QDir().mkpath(data_folder());
    }

    ~MemoryRefillTest() override
    {
        // Reached with a process only when a test stopped before quit(). The kill has to happen
        // here, because the temporary folder is removed when the members are destroyed right after
        // this body.
        if (_program) {
            _program->kill();
            _program->waitForFinished();
        }
    }

    QString data_folder() const { return _folder.filePath(QStringLiteral("daten")); }

    QString file_text(const QString& name) const
    {
        QFile file(QDir(data_folder()).filePath(name));
        // A file that does not exist yet reads as empty text, so polling can begin before the
        // program has created its log or journal.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    void write_file(const QString& name, const QByteArray& content) const
    {
        QFile file(QDir(data_folder()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    static bool wait_until(const std::function<bool()>& condition, seconds timeout)
    {
        // The deadline limits the polling, not the condition itself: a slow condition can carry
        // the wait past the timeout.
        const auto deadline = steady_clock::now() + timeout;
        while (steady_clock::now() < deadline) {
            if (condition()) {
                return true;
            }
            QThread::msleep(200);
        }
        // One last look, so that a condition which came true during the final sleep still counts.
        return condition();
    }

    void start()
    {
        // Counted before the launch because the log may already hold earlier starts: with one
        // entry there, the wait below ends only at the second. Without a log the count is 0.
        const qsizetype starts = file_text(QStringLiteral("hygrowart.log")).count(QStringLiteral("App gestartet"));
        _program = std::make_unique<QProcess>();
        _program->setProcessEnvironment(_environment);
        _program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _program->start(QString::fromUtf8(HYGROWART_EXECUTABLE), {});
        ASSERT_TRUE(_program->waitForStarted(10000));
        ASSERT_TRUE(wait_until(
            [&] { return file_text(QStringLiteral("hygrowart.log")).count(QStringLiteral("App gestartet")) > starts; },
            30s));
    }

    void quit()
    {
        // A second, short-lived process passes on the request, with the same environment as the
        // running program. Both must end, and the exit code is read only after the program has
        // finished.
        QProcess asked;
        asked.setProcessEnvironment(_environment);
        asked.start(QString::fromUtf8(HYGROWART_EXECUTABLE), {QStringLiteral("--quit")});
        ASSERT_TRUE(asked.waitForFinished(30000));
        ASSERT_TRUE(_program->waitForFinished(30000));
        EXPECT_EQ(_program->exitCode(), 0);
        // Leaves the destructor nothing to kill and lets the test call start() again.
        _program.reset();
    }

    // Per sensor, the minutes the store has with a receipt of the sensor's memory.
    std::map<std::string, std::set<std::int64_t>> memory_minutes() const
    {
        std::map<std::string, std::set<std::int64_t>> minutes;
        const QString path = QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3"));
        // The refill is polled from the moment the program starts, when the store may not exist
        // yet; an empty map then simply means "not yet".
        if (!QFile::exists(path)) {
            return minutes;
        }
        hygrowart::SqliteConnection connection(path.toStdString(), {.read_only = true});
        hygrowart::SqliteStatement query = connection.prepare(
            "SELECT DISTINCT v.device_key, v.minute_epoch FROM measurement_variants v JOIN "
            "measurement_transport_sources t ON t.variant_id = v.id WHERE t.source_ref = 'device_history'");
        while (query.step()) {
            minutes[query.column_text(0)].insert(query.column_int64(1));
        }
        return minutes;
    }

    // Per sensor, every minute the store has.
    std::map<std::string, std::set<std::int64_t>> stored_minutes() const
    {
        std::map<std::string, std::set<std::int64_t>> minutes;
        const QString path = QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3"));
        // Has no check for a missing file, unlike memory_minutes(), so call it only once the store
        // is known to exist.
        hygrowart::SqliteConnection connection(path.toStdString(), {.read_only = true});
        hygrowart::SqliteStatement query
            = connection.prepare("SELECT device_key, minute_epoch FROM minute_measurements");
        while (query.step()) {
            minutes[query.column_text(0)].insert(query.column_int64(1));
        }
        return minutes;
    }

    // Per sensor, the moments of the journal's scanned rows.
    std::map<std::string, std::vector<system_clock::time_point>> scanned_moments() const
    {
        std::map<std::string, std::vector<system_clock::time_point>> moments;
        for (const QString& line : file_text(QStringLiteral("readings.jsonl")).split(u'\n', Qt::SkipEmptyParts)) {
            // The program may be writing while this reads, so the last line can be incomplete.
            // With exceptions switched off, parse() returns a discarded value for it, which is not
            // an object and is skipped below.
            const auto object = nlohmann::ordered_json::parse(line.toStdString(), nullptr, false);
            if (!object.is_object() || object.value("source", "") != "advertisement") {
                continue;
            }
            const hygrowart::JournalRow row = hygrowart::JournalRow::from_json(object);
            if (const auto instant = row.instant()) {
                moments[row.address()].push_back(*instant);
            }
        }
        return moments;
    }

    QProcessEnvironment _environment;
    std::unique_ptr<QProcess> _program;

private:
    QTemporaryDir _folder;
};

} // namespace

TEST_F(MemoryRefillTest, TheHoursTheProgramWasOffComeBackFromTheSensorsMemoryAndOnlyOnce)
{
    // An hour of scanned minutes per sensor, the last of them three hours ago.
    const auto now_minute = floor<minutes>(system_clock::now());
    const std::int64_t last_minute = (now_minute - 180min).time_since_epoch() / 1min;
    QByteArray journal;
    const std::vector<hygrowart::SimulatedSensor> sensors = hygrowart::simulated_sensors(SENSORS);
    // Both ends are included: 60 minutes for each of 3 sensors give 180 journal rows.
    for (std::int64_t minute = last_minute - 59; minute <= last_minute; ++minute) {
        for (const hygrowart::SimulatedSensor& sensor : sensors) {
            // Twenty seconds into the minute, so the row falls clearly within the minute it stands
            // for.
            const auto moment = system_clock::time_point(minutes(minute) + 20s);
            hygrowart::BleAdvertisement advertisement = hygrowart::simulated_advertisement(sensor, moment);
            const std::vector<std::uint8_t>& data = advertisement.manufacturer_data.at(hygrowart::GOVEE_COMPANY_ID);
            const hygrowart::H5075Reading reading = hygrowart::decode_h5075_manufacturer_data(
                data, sensor.address, sensor.name, moment, advertisement.rssi_dbm);
            journal += QByteArray::fromStdString(
                hygrowart::JournalRow::from_reading(reading, hygrowart::SOURCE_ADVERTISEMENT, "frueher", {})
                    .to_json()
                    .dump()
                + "\n");
        }
    }
    write_file(QStringLiteral("readings.jsonl"), journal);
    write_file(QStringLiteral("settings.json"),
        QByteArray::fromStdString(nlohmann::ordered_json {{"scan_interval_seconds", SCAN_INTERVAL_SECONDS}}.dump()));

    // Taken before the launch, so this run's scans are at or after it while the seeded rows lie
    // about three hours before it.
    const auto started = system_clock::now();
    start();
    const QString refilled = QStringLiteral(" fehlende Minuten von ");
    ASSERT_TRUE(wait_until(
        [&] {
            // A sensor enters this map with its very first downloaded minute, so the map alone
            // would not show that its download is complete; the log lines are awaited as well.
            const auto downloaded = memory_minutes();
            return downloaded.size() == static_cast<std::size_t>(SENSORS)
                && file_text(QStringLiteral("hygrowart.log")).count(QStringLiteral("neu übernommen")) == SENSORS;
        },
        180s))
        << file_text(QStringLiteral("hygrowart.log")).toStdString();
    const auto refilled_at = system_clock::now();
    // Two more scans after the last download: the scan keeps its turns.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto moments = scanned_moments();
            // all_of() is true for an empty map, so the size has to be checked too.
            return moments.size() == static_cast<std::size_t>(SENSORS)
                && std::all_of(moments.begin(), moments.end(), [&](const auto& entry) {
                       return std::count_if(entry.second.begin(), entry.second.end(),
                                  [&](system_clock::time_point moment) { return moment >= refilled_at; })
                           >= 2;
                   });
        },
        60s));

    const auto downloaded = memory_minutes();
    const auto stored = stored_minutes();
    for (const hygrowart::SimulatedSensor& sensor : sensors) {
        SCOPED_TRACE(sensor.address);
        ASSERT_TRUE(downloaded.contains(sensor.address));
        const std::set<std::int64_t>& all = stored.at(sensor.address);
        // The first minute the scan brought after the three hours.
        std::optional<std::int64_t> scanned_again;
        // Walks up from the first stored minute after the gap and stops at the first one without a
        // memory receipt, which must therefore have come from the scan.
        for (auto minute = all.upper_bound(last_minute); minute != all.end() && !scanned_again; ++minute) {
            if (!downloaded.at(sensor.address).contains(*minute)) {
                scanned_again = *minute;
            }
        }
        ASSERT_TRUE(scanned_again);
        const std::int64_t first_heard = *scanned_again;
        // Exactly the minutes in between came from the memory, and the store has no hole left.
        std::set<std::int64_t> missing;
        for (std::int64_t minute = last_minute + 1; minute < first_heard; ++minute) {
            missing.insert(minute);
        }
        // With L as the last seeded minute, the program starts in about L+180. If it first hears
        // the sensor in that minute, L+1 to L+179 are missing, which is 179 minutes.
        EXPECT_GE(missing.size(), 178U);
        // Set equality works both ways: it fails on a minute left out and on one downloaded
        // although it was not missing.
        EXPECT_EQ(downloaded.at(sensor.address), missing);
        for (std::int64_t minute = last_minute - 59; minute <= first_heard; ++minute) {
            EXPECT_TRUE(all.contains(minute)) << minute - last_minute;
        }
    }
    // Meanwhile the scan journalled every sensor on its schedule.
    for (const auto& [address, moments] : scanned_moments()) {
        SCOPED_TRACE(address);
        std::vector<system_clock::time_point> this_run;
        std::copy_if(moments.begin(), moments.end(), std::back_inserter(this_run),
            [&](system_clock::time_point moment) { return moment >= started; });
        // Stops here if there are too few scans, since front() and back() below need a non-empty
        // vector.
        ASSERT_GE(this_run.size(), 3U);
        EXPECT_LE(this_run.front() - started, 20s);
        EXPECT_GE(this_run.back(), refilled_at);
        for (std::size_t index = 1; index < this_run.size(); ++index) {
            // 2 * 10 + 5 = 25 seconds: a scan may miss one turn because of a download, but not
            // two.
            EXPECT_LE(this_run[index] - this_run[index - 1], seconds(2 * SCAN_INTERVAL_SECONDS + 5));
        }
    }
    const QString log_after_first = file_text(QStringLiteral("hygrowart.log"));
    EXPECT_EQ(log_after_first.count(refilled), SENSORS);
    EXPECT_FALSE(log_after_first.contains(QStringLiteral("konnte nicht nachgeladen werden")));
    quit();

    // A second start: nothing is missing any more, so nothing is downloaded.
    const qsizetype scans_before = static_cast<qsizetype>(scanned_moments().begin()->second.size());
    start();
    ASSERT_TRUE(wait_until(
        [&] { return static_cast<qsizetype>(scanned_moments().begin()->second.size()) >= scans_before + 3; }, 90s));
    QThread::sleep(6); // a tick of the refilling after the last scan
    // The log still holds the first run's messages, so an unchanged count means the second start
    // added none.
    EXPECT_EQ(file_text(QStringLiteral("hygrowart.log")).count(refilled), SENSORS);
    EXPECT_EQ(memory_minutes(), downloaded);
    quit();
}
