// The application's GATT jobs against the simulated H5075: a download of the sensor's memory lands
// in the journal and in the store, a second one only adds receipts, a quit keeps what arrived;
// device-information reads are recorded, one at a time, and the periodic tick picks due sensors.

#include "sensors/ble/simulated_gatt_peripheral.h"
#include "shell/app_fixture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <thread>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

// What a download reported, for the test to look at later. The optionals distinguish a report that
// never came from one with the count 0.
struct ReportLog {
    std::vector<std::string> progress;
    std::optional<int> written;
    std::optional<int> failed_attempts;
    std::optional<std::string> failure;
    // Success and failure both end a download. After a quit in the middle neither is set, and a
    // test relies on that.
    bool ended() const { return written.has_value() || failure.has_value(); }
};

// The callbacks hold a reference to the log, so the log has to stay alive until the download has
// ended or the application has quit. Of the failed attempts just their number is kept.
HistoryDownloadReport recording_report(ReportLog& log)
{
    HistoryDownloadReport report;
    report.progress = [&log](const std::string& text) { log.progress.push_back(text); };
    report.done = [&log](int written, const std::vector<std::string>& errors) {
        log.written = written;
        log.failed_attempts = static_cast<int>(errors.size());
    };
    report.failed = [&log](const std::string& error) { log.failure = error; };
    return report;
}

// Puts the simulated radio in the place of the application's own. A test sets the time mode and
// the behaviour first, then makes and starts the application, and drives its queue by hand with
// pump_until, since no event loop does it here.
class SensorMemoryJobsTest : public IntakeTest {
protected:
    SensorMemoryJobsTest()
    {
        // The function reads time_mode and behaviour at the moment it is called, not in the
        // constructor. Values that a test body sets before the radio is needed therefore take
        // effect.
        gatt_central = [this]() -> std::unique_ptr<GattCentral> {
            auto central = std::make_unique<SimulatedGattCentral>(2, time_mode);
            // The behaviour is applied to the sensor under test alone; without one the simulation
            // keeps its defaults.
            if (behaviour) {
                central->set_behaviour(address, *behaviour);
            }
            return central;
        };
    }

    // Runs the queue until `condition` holds; false after a minute.
    static bool pump_until(HygrowartApp& app, const std::function<bool()>& condition)
    {
        // A steady clock, so that a change of the system time can neither cut the wait short nor
        // prolong it.
        const auto deadline = steady_clock::now() + 60s;
        // The condition is tested before the first poll, so a state that already holds returns at
        // once without touching the queue.
        while (!condition()) {
            if (steady_clock::now() > deadline) {
                return false;
            }
            // The pause leaves time to the background work; polling without it would keep one core
            // busy for the whole wait.
            std::this_thread::sleep_for(5ms);
            app.poll_queue();
        }
        return true;
    }

    int journal_lines_of(std::string_view source) const
    {
        // The search runs on the written text, not on parsed JSON, and expects no blank after the
        // colon. A journal written with other spacing would count as 0. The closing quote keeps a
        // longer source name with the same beginning from matching.
        const QString needle
            = QStringLiteral("\"source\":\"%1\"").arg(QString::fromUtf8(source.data(), qsizetype(source.size())));
        int count = 0;
        for (const QString& line : journal_lines()) {
            count += line.contains(needle) ? 1 : 0;
        }
        return count;
    }

    // Receipts per transport source in the store.
    static std::map<std::string, std::int64_t> receipts(const MeasurementDatabase& database)
    {
        std::map<std::string, std::int64_t> counted;
        SqliteConnection connection = database.connect(true);
        // Sums the receipts instead of counting rows: a measurement received twice may remain one
        // row whose counter has risen.
        SqliteStatement statement = connection.prepare(
            "SELECT source_ref, SUM(receipt_count) FROM measurement_transport_sources GROUP BY source_ref");
        while (statement.step()) {
            counted[statement.column_text(0)] = statement.column_int64(1);
        }
        return counted;
    }

    // Both downloads of a test must see the sensor's memory in the same minute, or the second one
    // would rightly bring one minute more.
    static void wait_for_fresh_minute()
    {
        const auto now = system_clock::now();
        // At second 50 this sleeps 11 seconds, until second 1 of the next minute; at second 30 it
        // returns at once. At least about 15 seconds of the minute are left for the two downloads.
        if (now - floor<minutes>(now) > 45s) {
            std::this_thread::sleep_until(ceil<minutes>(now) + 1s);
        }
    }

    // Virtual time lets a long transfer finish quickly. The tests that quit in the middle of one
    // switch to real time, as there would otherwise be no middle to hit.
    SimulatedTime time_mode = SimulatedTime::virtual_clock;
    std::optional<SimulatedGattBehaviour> behaviour;
    // The second of the two simulated sensors. The first serves as the other sensor when a
    // parallel read must be refused.
    const std::string address = simulated_sensors(2)[1].address;
};

} // namespace

TEST_F(SensorMemoryJobsTest, ADownloadLandsInTheJournalAndTheStoreAndASecondOneOnlyAddsReceipts)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    // Called once before the first download, so it has to leave room for the second one and for
    // the database writes between them.
    wait_for_fresh_minute();

    ReportLog first;
    // 1440 minutes are one day, with one record per minute, hence the same number in the journal,
    // variant and minute counts below.
    app->download_device_history(address, 1440, recording_report(first));
    ASSERT_TRUE(pump_until(*app, [&] { return first.ended(); }));
    // The message is dereferenced only if the assertion fails, and then it has a value.
    ASSERT_FALSE(first.failure) << *first.failure;
    EXPECT_EQ(first.written, 1440);
    EXPECT_EQ(first.failed_attempts, 0);
    // Searched among all progress texts, so further messages before or after it do not break the
    // test.
    EXPECT_NE(std::find(first.progress.begin(), first.progress.end(),
                  "Versuch: Benachrichtigung über UUID, bestätigtes Schreiben"),
        first.progress.end());
    EXPECT_EQ(journal_lines_of(SOURCE_DEVICE_HISTORY), 1440);
    // The newest downloaded row is the sensor's newest row, and it has an identity.
    ASSERT_TRUE(app->latest().contains(address));
    EXPECT_EQ(app->latest().at(address).effective_source(), SOURCE_DEVICE_HISTORY);
    ASSERT_TRUE(app->registry().active_for_address(address));
    EXPECT_GE(view.refreshes, 1);

    // The end of the download does not mean that the store is written. Without this wait the
    // summary could be taken too early and show fewer than 1440 rows.
    ASSERT_TRUE(app->wait_for_database_writes(60s));
    const DatabaseSummary after_first = app->database()->summary();
    EXPECT_EQ(after_first.variants, 1440);
    EXPECT_EQ(after_first.minutes, 1440);
    EXPECT_EQ(after_first.live, 1440);
    EXPECT_EQ(receipts(*app->database())["device_history"], 1440);
    {
        // The memory names only the model; the store does not take it for the sensor's name.
        SqliteConnection connection = app->database()->connect(true);
        // COALESCE turns a missing name into an empty text, so the check accepts both forms. The
        // device is then displayed by its address.
        SqliteStatement statement = connection.prepare("SELECT COALESCE(ble_name, ''), display_name FROM devices");
        ASSERT_TRUE(statement.step());
        EXPECT_EQ(statement.column_text(0), "");
        EXPECT_EQ(statement.column_text(1), address);
    }

    // A log of its own, because the first one has already ended and would satisfy the wait
    // immediately.
    ReportLog second;
    app->download_device_history(address, 1440, recording_report(second));
    ASSERT_TRUE(pump_until(*app, [&] { return second.ended(); }));
    ASSERT_FALSE(second.failure) << *second.failure;
    ASSERT_TRUE(app->wait_for_database_writes(60s));
    const DatabaseSummary after_second = app->database()->summary();
    // The same minutes with the same values add no variant and no minute. Only the receipts grow,
    // from 1440 to 1440 + 1440 = 2880.
    EXPECT_EQ(after_second.variants, 1440);
    EXPECT_EQ(after_second.minutes, 1440);
    EXPECT_EQ(receipts(*app->database())["device_history"], 2880);
    app->quit_app();
}

TEST_F(SensorMemoryJobsTest, QuittingDuringADownloadJournalsTheRecordsThatArrived)
{
    // Has to be set before the application asks for its radio, like the behaviour below.
    time_mode = SimulatedTime::real_time;
    SimulatedGattBehaviour slow;
    slow.records_per_second = 60.0; // 1440 records would take 24 s
    behaviour = slow;
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    ReportLog log;
    app->download_device_history(address, 1440, recording_report(log));
    // Waiting for the sensor's confirmation keeps the time for connecting out of the following
    // second. Otherwise a slow start could leave no record to find.
    ASSERT_TRUE(pump_until(*app, [&] {
        return std::find(log.progress.begin(), log.progress.end(), "Gerät hat den Beginn der Übertragung bestätigt.")
            != log.progress.end();
    }));
    // At 60 records per second roughly 60 arrive. The bounds below are far wider, so a slow
    // machine does not upset them.
    std::this_thread::sleep_for(1s); // some records on the way
    app->quit_app();
    // Read directly after quit_app without another poll: the records must be in the journal by the
    // time it returns.
    const int journalled = journal_lines_of(SOURCE_DEVICE_HISTORY);
    EXPECT_GT(journalled, 0);
    EXPECT_LT(journalled, 1440);
    // The windows are gone at quit: no box is asked for any more.
    EXPECT_FALSE(log.ended());
}

TEST_F(SensorMemoryJobsTest, FailuresReachTheReportInGerman)
{
    // A sensor that does not advertise stands for one out of reach. The second case downloads
    // everything and fails at the very end, when writing.
    struct Case {
        const char* name;
        bool advertising;
        bool journal_refuses;
        const char* expected; // regular expression
    };
    const std::vector<Case> cases = {
        {"not heard", false, false, "^Gerät A4:C1:38:[0-9A-F:]+ sendet zurzeit nicht oder ist nicht in Reichweite\\.$"},
        {"journal refuses", true, true,
            "^1440 Datensätze aus dem Gerätespeicher konnten nicht ins Journal geschrieben werden: .*"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Replaced on each pass before the application is made, so nothing of the previous case
        // remains. Fields not named here keep their defaults.
        behaviour = SimulatedGattBehaviour {.advertising = each.advertising};
        auto app = make_app();
        RecordingView view;
        app->start(&view);
        if (each.journal_refuses) {
            // A folder where the journal should be: every append fails, as on a full disk.
            const QString journal = QDir(data_folder()).filePath(QStringLiteral("readings.jsonl"));
            // The file has to go first, since a folder cannot be created under a name that a file
            // already has.
            QFile::remove(journal);
            ASSERT_TRUE(QDir().mkdir(journal));
        }
        ReportLog log;
        app->download_device_history(address, 1440, recording_report(log));
        ASSERT_TRUE(pump_until(*app, [&] { return log.ended(); }));
        ASSERT_TRUE(log.failure);
        // The expressions carry their own anchors, because hasMatch is content with a part of the
        // text. The second has no end anchor: the reason after the colon is left open.
        EXPECT_TRUE(
            QRegularExpression(QString::fromUtf8(each.expected)).match(QString::fromStdString(*log.failure)).hasMatch())
            << *log.failure;
        app->quit_app();
        // Clears away the folder that took the journal's place, so that another pass starts from
        // an empty data folder. The application has quit by then and no longer uses it.
        QDir(data_folder()).removeRecursively();
    }
}

TEST_F(SensorMemoryJobsTest, DeviceInformationIsReadOneAtATimeAndRecorded)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    // Filled by the callback, which refers to it, so it is declared before the read starts.
    std::optional<DeviceInformationOutcome> outcome;
    ASSERT_TRUE(
        app->start_device_information_read(address, [&](const DeviceInformationOutcome& done) { outcome = done; }));
    // The flag is set as soon as the start returns, before any poll. That is what makes the
    // refusal on the next line dependable.
    EXPECT_TRUE(app->device_information_read_in_flight());
    // Another sensor is refused too: the limit holds for the application, not per address.
    EXPECT_FALSE(app->start_device_information_read(simulated_sensors(2)[0].address));
    ASSERT_TRUE(pump_until(*app, [&] { return outcome.has_value(); }));
    EXPECT_FALSE(app->device_information_read_in_flight());
    ASSERT_FALSE(outcome->error) << *outcome->error;
    ASSERT_TRUE(outcome->result);
    EXPECT_EQ(outcome->result->standard_fields.at("Modellnummer"), "H5075");

    DeviceInformationDatabase& store = app->device_information_store();
    // Both sides are compared as paths. The UTF-16 conversion keeps a folder name with special
    // characters intact on every platform.
    EXPECT_EQ(store.path().parent_path(), std::filesystem::path(data_folder().toStdU16String()));
    const std::vector<DeviceInformationAttempt> attempts = store.attempts(address);
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_TRUE(attempts[0].success);
    const std::optional<DeviceInformationSchedule> plan = store.schedule(address);
    ASSERT_TRUE(plan);
    // A successful read sets both times to the same moment. After a failure they would differ.
    EXPECT_EQ(plan->last_attempt_at, plan->last_success_at);
    app->quit_app();
}

TEST_F(SensorMemoryJobsTest, TheTickReadsADueSensorOnlyWhileItIsHeard)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    // A failure two days ago planned the next attempt for yesterday: the sensor is due.
    DeviceInformationDatabase& store = app->device_information_store();
    // Written straight into the store with a past date, which spares the test a wait until a read
    // is due.
    store.record_failure(address, "Zeitüberschreitung", local_moment(system_clock::now() - 48h));

    app->device_information_tick(); // never heard: stays due
    EXPECT_FALSE(app->device_information_read_in_flight());

    H5075Reading heard = decode_h5075_manufacturer_data(std::vector<std::uint8_t> {0x00, 0x03, 0x41, 0xc5, 0x64, 0x00},
        address, "GVH5075_0002", system_clock::now(), -60);
    // Being heard comes from an accepted advertisement with the current time, and from here on the
    // same tick may start a read.
    ASSERT_EQ(app->accept_readings({heard}, SOURCE_ADVERTISEMENT), 1);
    app->device_information_tick();
    ASSERT_TRUE(app->device_information_read_in_flight());
    // The tick takes no callback, so the end of the read can be seen only by its flag.
    ASSERT_TRUE(pump_until(*app, [&] { return !app->device_information_read_in_flight(); }));
    const std::vector<DeviceInformationAttempt> attempts = store.attempts(address);
    // The failure entered by hand and the read just made. The success is at index 0, so the list
    // begins with the newest attempt.
    ASSERT_EQ(attempts.size(), 2U);
    EXPECT_TRUE(attempts[0].success);
    // A success clears the error of the failure before it.
    EXPECT_EQ(store.schedule(address)->last_error, "");
    app->quit_app();
}

// The memory names only the model: the sensor keeps the name it advertises in the device list.
TEST_F(SensorMemoryJobsTest, ADownloadKeepsTheAdvertisedNameOfTheSensor)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    const std::vector<std::uint8_t> payload = {0x00, 0x03, 0x41, 0xc5, 87, 0x00};
    // The name ends in the last four hex digits of the address: for A4:C1:38:12:34:56 positions 12
    // and 15 give 34 and 56, thus GVH5075_3456.
    const std::string advertised = "GVH5075_" + address.substr(12, 2) + address.substr(15, 2);
    // Dated two days back, so all 60 downloaded minutes are newer. If the newest row simply
    // decided the name, the advertised one would be lost here.
    ASSERT_EQ(app->accept_readings(
                  {decode_h5075_manufacturer_data(payload, address, advertised, system_clock::now() - 48h, -60)},
                  SOURCE_ADVERTISEMENT),
        1);
    ASSERT_EQ(app->registry().active_for_address(address)->ble_name(), advertised);

    ReportLog log;
    app->download_device_history(address, 60, recording_report(log));
    ASSERT_TRUE(pump_until(*app, [&] { return log.ended(); }));
    ASSERT_FALSE(log.failure) << *log.failure;
    EXPECT_EQ(journal_lines_of(SOURCE_DEVICE_HISTORY), 60);
    EXPECT_EQ(app->registry().active_for_address(address)->ble_name(), advertised);
    // A second registry read from the same file shows that the name was also kept on disk, not
    // just in memory.
    EXPECT_EQ(DeviceRegistry(app->registry().path()).active_for_address(address)->ble_name(), advertised);
    app->quit_app();
}

namespace {

// What the simulated sensor `index` of the fixture's radio advertises at `moment`, as scanned.
H5075Reading simulated_reading(int index, Timestamp moment)
{
    // The index is not checked; with two simulated sensors it must be 0 or 1.
    const SimulatedSensor sensor = simulated_sensors(2)[static_cast<std::size_t>(index)];
    const BleAdvertisement advertisement = simulated_advertisement(sensor, moment);
    return decode_h5075_manufacturer_data(advertisement.manufacturer_data.at(GOVEE_COMPANY_ID), sensor.address,
        sensor.name, moment, advertisement.rssi_dbm);
}

// Whole minutes since the epoch, rounded down: 00:02:59 after it gives 2, as does 00:02:00. Two
// moments can thus be compared by minute without regard to their seconds.
std::int64_t minute_of(Timestamp moment)
{
    return floor<minutes>(moment).time_since_epoch() / 1min;
}

} // namespace

TEST_F(SensorMemoryJobsTest, QuittingDuringARefillEndsAtOnceAndJournalsTheMissingMinutesThatArrived)
{
    time_mode = SimulatedTime::real_time;
    SimulatedGattBehaviour slow;
    slow.records_per_second = 60.0; // the 600 missing minutes would take ten seconds
    behaviour = slow;
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    // The readings below are to meet a finished migration, so that the hole found later comes from
    // them alone.
    ASSERT_TRUE(app->wait_for_journal_migration(30s));

    // The store's last minutes of the sensor are ten hours old.
    const Timestamp now = system_clock::now();
    // Between this minute and the current one lie exactly 600: with the current minute at 1000 the
    // last stored one is 399, and 400 to 999 are missing.
    const std::int64_t last_stored = minute_of(now) - 601;
    std::vector<H5075Reading> earlier;
    // Ten consecutive minutes, oldest first, each at its half so that no rounding moves a reading
    // to a neighbouring minute.
    for (int back = 9; back >= 0; --back) {
        earlier.push_back(simulated_reading(1, Timestamp(minutes(last_stored - back) + 30s)));
    }
    ASSERT_EQ(app->accept_readings(earlier, SOURCE_ADVERTISEMENT), 10);
    // The hole is measured against the store, so the ten minutes must have arrived there before
    // the sensor is heard again.
    ASSERT_TRUE(app->wait_for_database_writes(30s));
    EXPECT_EQ(app->memory_gap_note(address), QStringLiteral("Automatisches Nachladen: keines geplant"));

    // The scan hears it again.
    app->ui_queue().put(ScanMessage {{simulated_reading(1, now)}, std::nullopt});
    const QString announced = QStringLiteral("Gerätespeicher GVH5075_%1: 600 fehlende Minuten werden nachgeladen …")
                                  .arg(QString::fromStdString(address.substr(12, 2) + address.substr(15, 2)));
    ASSERT_TRUE(pump_until(*app, [&] { return view.status[StatusLine::scan] == announced; }))
        << view.status[StatusLine::scan].toStdString();
    EXPECT_EQ(app->memory_gap_note(address), QStringLiteral("Automatisches Nachladen: läuft gerade"));
    // About 150 of the 600 minutes at 60 per second. The bounds of 30 and 600 at the end leave
    // room for a slow connection.
    std::this_thread::sleep_for(2500ms); // the sensor has sent a part of the minutes

    // The rest of the transfer would take more than seven seconds, so a quit that waited for it
    // would exceed the three allowed.
    const auto quitting = steady_clock::now();
    app->quit_app();
    EXPECT_LT(steady_clock::now() - quitting, 3s);
    // What arrived is journalled, and only minutes of the hole.
    int journalled = 0;
    for (const QString& line : journal_lines()) {
        const JournalRow row = JournalRow::from_json(nlohmann::ordered_json::parse(line.toStdString()));
        // The journal also holds the eleven advertised readings, which lie outside the hole by
        // design.
        if (row.source() != SOURCE_DEVICE_HISTORY) {
            continue;
        }
        ++journalled;
        const std::int64_t minute = minute_of(*row.instant());
        // Both bounds are strict: the last stored minute and the current one, which the scan
        // supplied, must not be fetched again.
        EXPECT_GT(minute, last_stored);
        EXPECT_LT(minute, minute_of(now));
    }
    EXPECT_GT(journalled, 30);
    EXPECT_LT(journalled, 600);
    // No box at quitting, and no failure was counted.
    EXPECT_TRUE(view.errors.empty());
}
