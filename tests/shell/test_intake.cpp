// The intake of readings through the application object: repeats, the journal, the newest row
// per sensor, new sensors and their identities, the scan messages and the start-up state.

#include "shell/hygrowart_app.h"

#include "exchange/folder_exchange.h"

#include "shell/app_fixture.h"
#include "support/loopback_search.h"

#include <httplib.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <thread>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

const Timestamp NOON = sys_days {2026y / August / 18} + 12h; // 14:00 in Berlin

// Runs a raw payload through the real decoder, so the tests work with what it makes of the bytes.
// Bytes 1 to 3 hold 0x0341c5 = 213445, which is 21.3 °C and 44.5 % in the packing that reading_of
// writes out. Temperature and humidity are the same in every call, so readings differ by address,
// moment, battery and name.
H5075Reading reading(
    const char* address, Timestamp moment, std::uint8_t battery = 87, const char* name = "GVH5075_0001")
{
    const std::vector<std::uint8_t> payload = {0x00, 0x03, 0x41, 0xc5, battery, 0x00};
    return decode_h5075_manufacturer_data(payload, address, name, moment, -60);
}

// A reading of the given temperature (at least 0 °C) and humidity, as the sensor encodes them.
H5075Reading reading_of(const char* address, Timestamp moment, double temperature_c, double humidity_percent)
{
    // Temperature in ten-thousandths and humidity in tenths of a percent share one integer: 22.0
    // °C and 50.0 % give 220000 + 500 = 220500 = 0x035d54, stored high byte first. The humidity
    // must stay below 100 %, because 1000 would carry into the temperature digits. lround keeps a
    // floating-point remainder from costing a unit, as a plain cast would cut it off.
    const auto packed = static_cast<std::uint32_t>(std::lround(temperature_c * 10'000 + humidity_percent * 10));
    const std::vector<std::uint8_t> payload = {0x00, static_cast<std::uint8_t>(packed >> 16),
        static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed), 90, 0x00};
    return decode_h5075_manufacturer_data(payload, address, "GVH5075_0001", moment, -60);
}

// Holds a UDP port on every address the way no socket that merely shares addresses can bind it
// too (the responder asks to share): without SO_REUSEADDR on Unix, exclusively on Windows.
class ExclusiveUdpPort {
public:
    explicit ExclusiveUdpPort(int port)
    {
#ifdef _WIN32
        _socket.bind(QHostAddress::AnyIPv4, static_cast<quint16>(port), QAbstractSocket::DontShareAddress);
#else
        _descriptor = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (_descriptor >= 0 && ::bind(_descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            release();
        }
#endif
    }
    ~ExclusiveUdpPort()
    {
        release();
    }
    ExclusiveUdpPort(const ExclusiveUdpPort&) = delete;
    ExclusiveUdpPort& operator=(const ExclusiveUdpPort&) = delete;

#ifdef _WIN32
    bool bound() const
    {
        return _socket.state() == QAbstractSocket::BoundState;
    }
    void release()
    {
        _socket.close();
    }

private:
    QUdpSocket _socket;
#else
    bool bound() const
    {
        return _descriptor >= 0;
    }
    void release()
    {
        if (_descriptor >= 0) {
            ::close(_descriptor);
            _descriptor = -1;
        }
    }

private:
    int _descriptor = -1;
#endif
};

} // namespace

// The second reading differs from the first in name and signal strength only and is dropped, so
// neither is part of what identifies a measurement. The third is a minute later and counts, which
// makes two accepted out of three.
TEST_F(IntakeTest, TheSameMeasurementTwiceInOneBatchIsJournaledOnce)
{
    auto app = make_app();
    const H5075Reading first = reading("a4:c1:38:00:00:01", NOON);
    H5075Reading same_from_elsewhere = first;
    same_from_elsewhere.name = "Govee";
    same_from_elsewhere.rssi_dbm.reset();
    EXPECT_EQ(app->accept_readings({first, same_from_elsewhere, reading("A4:C1:38:00:00:01", NOON + 60s, 86)},
                  SOURCE_ESPHOME_PROXY, "proxy.local"),
        2);

    const QStringList lines = journal_lines();
    ASSERT_EQ(lines.size(), 2);
    // Comparing the start and the end of the line also fixes the order of its keys. The time is
    // local, and the address is in upper case although the reading was built with a lower-case
    // one.
    EXPECT_TRUE(lines[0].startsWith(
        QStringLiteral("{\"timestamp\":\"2026-08-18T14:00:00+02:00\",\"address\":\"A4:C1:38:00:00:01\"")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("\"source\":\"esphome_proxy\",\"session_id\":\"")
        + QString::fromStdString(app->session_id()) + QStringLiteral("\",\"proxy_host\":\"proxy.local\"}")))
        << lines[0].toStdString();
    ASSERT_EQ(app->all_rows().size(), 2U);
    EXPECT_EQ(app->latest().at("A4:C1:38:00:00:01").battery_percent(), 86);
    EXPECT_EQ(app->latest().at("A4:C1:38:00:00:01").proxy_host(), "proxy.local");
}

TEST_F(IntakeTest, AfterARestartJournaledMeasurementsAreRepeats)
{
    const H5075Reading earlier = reading("A4:C1:38:00:00:01", NOON);
    std::string first_session;
    {
        auto app = make_app();
        first_session = app->session_id();
        EXPECT_EQ(app->accept_readings({earlier}, SOURCE_ADVERTISEMENT), 1);
    }
    auto app = make_app();
    EXPECT_NE(app->session_id(), first_session);
    EXPECT_TRUE(app->all_rows().empty()); // this run's rows only; the journal's are in its index
    EXPECT_EQ(app->journal_index().row_count(), 1);
    EXPECT_EQ(app->latest().size(), 1U);
    // The same measurement from another road, now with whole seconds in another zone's text form,
    // is still the same measurement.
    EXPECT_EQ(app->accept_readings({earlier}, SOURCE_PEER_PC, "Buero-PC"), 0);
    EXPECT_EQ(app->accept_readings({earlier, reading("A4:C1:38:00:00:01", NOON + 60s)}, SOURCE_ADVERTISEMENT), 1);
    EXPECT_EQ(journal_lines().size(), 2);
    EXPECT_EQ(app->all_rows().size(), 1U);
    ASSERT_TRUE(app->wait_for_journal(30s));
    EXPECT_EQ(app->journal_index().row_count(), 2);
}

TEST_F(IntakeTest, TheStartDoesNotWaitForTheJournalAndKnowsItsRecentMeasurementsAtOnce)
{
    const H5075Reading earlier = reading("A4:C1:38:00:00:01", NOON);
    {
        auto app = make_app();
        EXPECT_EQ(app->accept_readings(
                      {earlier, reading("A4:C1:38:00:00:01", NOON + 60s, 86), reading("A4:C1:38:00:00:02", NOON + 30s)},
                      SOURCE_ADVERTISEMENT),
            3);
    }
    // The journal's rows are still being read while the first batches arrive.
    auto app = make_app(false);
    EXPECT_EQ(app->accept_readings({earlier}, SOURCE_PEER_PC, "Buero-PC"), 0);
    EXPECT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON + 120s, 85)}, SOURCE_ADVERTISEMENT), 1);
    ASSERT_TRUE(app->wait_for_journal(30s));

    // The index holds the journal's rows and what arrived since the start; the newest row of an
    // address heard before comes from it, that of one heard since the start from this run.
    EXPECT_EQ(app->all_rows().size(), 1U);
    EXPECT_EQ(app->journal_index().row_count(), 4);
    EXPECT_EQ(app->latest().at("A4:C1:38:00:00:01").battery_percent(), 85);
    EXPECT_EQ(app->latest().at("A4:C1:38:00:00:02").timestamp_text(), "2026-08-18T14:00:30+02:00");
    EXPECT_EQ(journal_lines().size(), 4);
    // The live table counts the earlier sightings from the index and this run's from memory.
    const auto entries = app->live_table_index().entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0]->sightings.statistics().count, 3);
    EXPECT_EQ(entries[0]->newest.timestamp_text(), "2026-08-18T14:02:00+02:00");
    EXPECT_EQ(entries[1]->sightings.statistics().count, 1);
}

// With the device list lost, a reading at the start does not make its sensor begin now: the
// journal's last lines give it its identity from its oldest row, before the first batch.
TEST_F(IntakeTest, ALostDeviceListGetsItsIdentitiesFromTheJournalBeforeTheFirstBatch)
{
    {
        auto app = make_app();
        EXPECT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON), reading("A4:C1:38:00:00:01", NOON + 60s)},
                      SOURCE_ADVERTISEMENT),
            2);
    }
    for (const char* name : {"devices.json", "readings-index.sqlite3", "govee-measurements.sqlite3"}) {
        ASSERT_TRUE(QFile::remove(QDir(data_folder()).filePath(QString::fromUtf8(name)))) << name;
    }
    auto app = make_app(false);
    EXPECT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON + 120s)}, SOURCE_ADVERTISEMENT), 1);
    const auto identity = app->registry().active_for_address("A4:C1:38:00:00:01");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->valid_from(), "2026-08-18T14:00:00+02:00");
    ASSERT_TRUE(app->wait_for_journal(30s));
    const auto entries = app->live_table_index().entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]->sightings.statistics().count, 3);
}

// The forwarders get what is new here; a repeat among new readings is not sent on again.
TEST_F(IntakeTest, OnlyReadingsNewHereAreForwarded)
{
    QTemporaryDir folder;
    HistoryStore journal(folder.filePath(QStringLiteral("readings.jsonl")).toStdString());
    DeviceRegistry registry(folder.filePath(QStringLiteral("devices.json")).toStdString());
    std::vector<std::vector<std::string>> forwarded;
    ReadingIntake::Sinks sinks;
    sinks.forward = [&](const std::vector<JournalRow>& rows, std::string_view) {
        forwarded.emplace_back();
        for (const JournalRow& row : rows) {
            forwarded.back().push_back(row.timestamp_text());
        }
    };
    ReadingIntake intake(journal, registry, "sitzung", std::move(sinks));
    const H5075Reading first = reading("A4:C1:38:00:00:01", NOON);
    EXPECT_EQ(intake.accept({first}, SOURCE_ADVERTISEMENT).accepted, 1);
    EXPECT_EQ(intake.accept({first, reading("A4:C1:38:00:00:01", NOON + 60s)}, SOURCE_ADVERTISEMENT).accepted, 1);
    EXPECT_EQ(intake.accept({first}, SOURCE_ADVERTISEMENT).accepted, 0);
    EXPECT_EQ(forwarded,
        (std::vector<std::vector<std::string>> {{"2026-08-18T14:00:00+02:00"}, {"2026-08-18T14:01:00+02:00"}}));
}

// A measurement delivered again after more arrivals than the intake recognises is journalled
// once more, but the store keeps one reading of it with a receipt more.
TEST_F(IntakeTest, ARepeatOlderThanTheRecentArrivalsIsOneReadingInTheStore)
{
    QTemporaryDir folder;
    HistoryStore journal(folder.filePath(QStringLiteral("readings.jsonl")).toStdString());
    DeviceRegistry registry(folder.filePath(QStringLiteral("devices.json")).toStdString());
    MeasurementDatabase database(folder.filePath(QStringLiteral("m.sqlite3")).toStdString());
    ReadingIntake::Sinks sinks;
    sinks.store = [&](std::vector<JournalRow> rows, std::string source_ref, std::optional<JournalSpan>) {
        database.add_live_rows(rows, source_ref);
    };
    ReadingIntake intake(journal, registry, "sitzung", std::move(sinks), 2);

    const H5075Reading first = reading("A4:C1:38:00:00:01", NOON);
    EXPECT_EQ(intake.accept({first}, SOURCE_PEER_PC, "Buero-PC").accepted, 1);
    EXPECT_EQ(intake.accept({first}, SOURCE_PEER_PC, "Buero-PC").accepted, 0); // recent: recognised
    for (int minute = 1; minute <= 4; ++minute) {
        EXPECT_EQ(
            intake.accept({reading("A4:C1:38:00:00:01", NOON + minutes(minute))}, SOURCE_ADVERTISEMENT).accepted, 1);
    }
    EXPECT_EQ(intake.accept({first}, SOURCE_PEER_PC, "Buero-PC").accepted, 1);

    EXPECT_EQ(journal.load().size(), 6U);
    EXPECT_EQ(database.summary().variants, 5);
    SqliteConnection connection = database.connect(true);
    SqliteStatement receipts(connection,
        "SELECT t.receipt_count FROM measurement_transport_sources AS t "
        "JOIN measurement_variants AS v ON v.id = t.variant_id WHERE v.minute_epoch = ?1");
    receipts.bind(1, std::chrono::duration_cast<minutes>(NOON.time_since_epoch()).count());
    ASSERT_TRUE(receipts.step());
    EXPECT_EQ(receipts.column_int64(0), 3); // every delivery, the recognised one too
}

TEST_F(IntakeTest, NewSensorsGetAnIdentityAndOneNotice)
{
    auto app = make_app();
    // An address known only from restored history is not new.
    const std::vector<DatabaseNamePeriod> history
        = {{"A4:C1:38:00:00:09", "GVH5075_0009", "Keller", 29'000'000, 29'000'100}};
    // Seeding has to come before the first reading, because an address already in the registry is
    // what keeps the notice for it from appearing.
    ASSERT_EQ(app->registry().seed_database_history(history), 1);

    RecordingView view;
    app->start(&view);
    std::vector<std::string> names;
    // All three readings are accepted, since a known address affects only the notice. The names
    // list has one entry for each sensor and not for each reading, and the restored sensor appears
    // under its historical name.
    EXPECT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON, 87, "GVH5075_0001"),
                                       reading("A4:C1:38:00:00:01", NOON + 60s, 86, "GVH5075_0001"),
                                       reading("A4:C1:38:00:00:09", NOON, 87, "GVH5075_0009")},
                  SOURCE_ADVERTISEMENT, {}, &names),
        3);
    // There is one notice although the new sensor sent two readings, and it is built from the
    // first: it shows 87 %, not the 86 % of a minute later. The humidity of 44.5 % shows as 44.
    ASSERT_EQ(view.notices.size(), 1U);
    EXPECT_EQ(view.notices[0].toStdString(),
        "Neues Govee-Gerät erkannt|GVH5075_0001 (GVH5075_0001)\n21.3 °C · 44 % · Batterie 87 %");
    EXPECT_EQ(names, (std::vector<std::string> {"GVH5075_0001", "Keller"}));

    const auto identity = app->registry().active_for_address("a4:c1:38:00:00:01");
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->ble_name(), "GVH5075_0001");
    // The identity begins at the reading's own time and not at the time of intake, so the reading
    // that created it lies inside its period.
    EXPECT_EQ(identity->valid_from(), "2026-08-18T14:00:00+02:00");
    // The restored address got an open identity named like its history.
    const auto cellar = app->registry().active_for_address("A4:C1:38:00:00:09");
    ASSERT_TRUE(cellar.has_value());
    EXPECT_EQ(app->registry().display_name(*cellar), "Keller");
    app->quit_app();
}

TEST_F(IntakeTest, ScanMessagesSetTheStatusLineAndMarkEverythingStale)
{
    scanner->add_window(
        {{h5075_advertisement("A4:C1:38:00:00:01", "GVH5075_0001", {0x00, 0x03, 0x41, 0xc5, 0x64, 0x00}),
             h5075_advertisement("A4:C1:38:00:00:02", "GVH5075_0002", {0x00, 0x80, 0xcd, 0x97, 0x39})},
            std::nullopt});
    auto app = make_app();
    RecordingView view;
    // Each section is marked fresh first, so a stale mark found later must have been set after
    // this point.
    for (const char* section : ANALYSIS_SECTIONS) {
        app->mark_fresh(section);
    }
    app->start(&view); // the first scan runs at once
    ASSERT_TRUE(scanner->wait_for_scans_started(1, 5s));
    // The scan's message reaches the queue a moment after the scan started.
    const auto deadline = steady_clock::now() + 10s;
    // This test runs no event loop, so it calls poll_queue by hand until the message arrives. The
    // deadline turns a lost message into a failed match below instead of a hang.
    while (
        !view.status[StatusLine::scan].startsWith(QStringLiteral("Letzter Scan")) && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        app->poll_queue();
    }
    const QRegularExpression done(
        QStringLiteral("^Letzter Scan \\d\\d:\\d\\d:\\d\\d (MEZ|MESZ): 2 Govee H5075 erreichbar, 2 neue Punkte$"));
    EXPECT_TRUE(done.match(view.status[StatusLine::scan]).hasMatch()) << view.status[StatusLine::scan].toStdString();
    EXPECT_TRUE(app->is_stale("charts"));
    EXPECT_EQ(view.refreshes, 1);

    // A failed scan reports its error and still marks the views stale.
    app->mark_fresh("charts");
    // A message put straight into the queue needs no scanner run. The filled error field selects
    // the failure text, and the list of readings stays empty.
    app->ui_queue().put(ScanMessage {{}, "Bluetooth ist ausgeschaltet."});
    app->poll_queue();
    const QRegularExpression failed(
        QStringLiteral("^BLE-Fehler um \\d\\d:\\d\\d:\\d\\d (MEZ|MESZ): Bluetooth ist ausgeschaltet\\.$"));
    EXPECT_TRUE(failed.match(view.status[StatusLine::scan]).hasMatch()) << view.status[StatusLine::scan].toStdString();
    EXPECT_TRUE(app->is_stale("charts"));

    // The status changes inside the call itself; no poll is needed to see it.
    app->request_scan();
    EXPECT_EQ(view.status[StatusLine::scan], QStringLiteral("Sofortiger BLE-Scan angefordert …"));
    app->quit_app();
}

// The first app is gone before the second one starts, so an equal token must have been stored in
// between. The last check compares two freshly made tokens, because a generator that returned a
// constant would pass all the others.
TEST_F(IntakeTest, FirstStartMakesAPeerTokenThatLaterStartsKeep)
{
    std::string token;
    {
        auto app = make_app();
        token = app->settings().get(settings::peer_token);
    }
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{32}$")).match(QString::fromStdString(token)).hasMatch())
        << token;
    auto app = make_app();
    EXPECT_EQ(app->settings().get(settings::peer_token), token);
    EXPECT_NE(generate_peer_token(), generate_peer_token());
}

TEST_F(IntakeTest, QuitSavesTheGeometryAndStopsPolling)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    app->quit_app();
    app->quit_app(); // a second request changes nothing
    EXPECT_TRUE(app->shutting_down());
    EXPECT_EQ(app->settings().get(settings::window_geometry), "900x500+10+20");
    // The file is read as text, because the settings object could return the value from memory
    // even if it had never been written.
    QFile settings(QDir(data_folder()).filePath(QStringLiteral("settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("\"window_geometry\": \"900x500+10+20\""));
}

TEST_F(IntakeTest, TheDatabaseLearnsEveryDeliveryAndARestartReadsNothingItHolds)
{
    const H5075Reading first = reading("A4:C1:38:00:00:01", NOON);
    {
        auto app = make_app();
        app->registry().rename(app->registry().ensure_active("A4:C1:38:00:00:01").id(), "Keller", false, NOON - 60s);
        // The repeat reaches the database too, as a second receipt of the same path.
        app->accept_readings(
            {first, first, reading("A4:C1:38:00:00:01", NOON + 60s)}, SOURCE_ESPHOME_PROXY, "proxy.local");
        app->accept_readings({first}, SOURCE_ADVERTISEMENT);
        ASSERT_TRUE(app->wait_for_database_writes(10s));
        const auto sources = app->database()->transport_sources("A4:C1:38:00:00:01", minute_epoch_of(NOON));
        ASSERT_EQ(sources.size(), 2U);
        EXPECT_EQ(sources[0].source_ref, "advertisement");
        EXPECT_EQ(sources[0].receipt_count, 1);
        EXPECT_EQ(sources[1].source_ref, "esphome_proxy:proxy.local");
        EXPECT_EQ(sources[1].receipt_count, 2);
    }
    // The store took in every journalled batch as it was written: restarts read nothing again and
    // count no further receipt.
    for (int restart = 0; restart < 2; ++restart) {
        auto app = make_app();
        ASSERT_TRUE(app->wait_for_journal_migration(10s));
        const auto sources = app->database()->transport_sources("A4:C1:38:00:00:01", minute_epoch_of(NOON));
        ASSERT_EQ(sources.size(), 2U);
        EXPECT_EQ(sources[0].source_ref, "advertisement");
        EXPECT_EQ(sources[1].receipt_count, 2);
        const DatabaseSummary totals = app->database()->summary();
        EXPECT_EQ(totals.variants, 2);
        EXPECT_EQ(totals.devices, 1);
    }
    // A lost database is filled again from the journal, under the identity's name of the time.
    ASSERT_TRUE(QFile::remove(QDir(data_folder()).filePath(QStringLiteral("govee-measurements.sqlite3"))));
    auto app = make_app();
    ASSERT_TRUE(app->wait_for_journal_migration(10s));
    EXPECT_EQ(app->database()->summary().variants, 2);
    SqliteConnection connection = app->database()->connect(true);
    EXPECT_EQ(connection.query_text("SELECT display_name FROM devices"), "Keller");
}

// A refused batch must not be remembered as seen. Otherwise its second delivery would count as a
// repeat, and the readings would never reach the journal.
TEST_F(IntakeTest, ABatchTheJournalRefusesIsTakenAgainWhenDeliveredAgain)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    const std::vector<H5075Reading> batch
        = {reading("A4:C1:38:00:00:01", NOON), reading("A4:C1:38:00:00:02", NOON, 86, "GVH5075_0002")};
    // A folder where the journal should be: every append fails, as on a full or locked disk.
    const QString journal = QDir(data_folder()).filePath(QStringLiteral("readings.jsonl"));
    // The folder takes the journal's place only after make_app, because a start with an unreadable
    // journal throws.
    QFile::remove(journal);
    ASSERT_TRUE(QDir().mkdir(journal));
    app->ui_queue().put(ScanMessage {batch, std::nullopt});
    app->poll_queue();
    const QRegularExpression failed(QStringLiteral("^Fehler um \\d\\d:\\d\\d:\\d\\d (MEZ|MESZ): 2 Messwerte konnten "
                                                   "nicht ins Journal geschrieben werden: Das Messwert-Journal "
                                                   ".*readings\\.jsonl konnte nicht geschrieben werden\\.$"));
    EXPECT_TRUE(failed.match(view.status[StatusLine::scan]).hasMatch()) << view.status[StatusLine::scan].toStdString();
    // Rows, latest values and notices stay empty, so the app shows nothing that the journal does
    // not hold.
    EXPECT_TRUE(app->all_rows().empty());
    EXPECT_TRUE(app->latest().empty());
    EXPECT_TRUE(view.notices.empty());

    // Delivered again once the journal can be written: new, not a repeat.
    ASSERT_TRUE(QDir().rmdir(journal));
    app->ui_queue().put(ScanMessage {batch, std::nullopt});
    app->poll_queue();
    EXPECT_TRUE(view.status[StatusLine::scan].endsWith(QStringLiteral("2 Govee H5075 erreichbar, 2 neue Punkte")))
        << view.status[StatusLine::scan].toStdString();
    EXPECT_EQ(journal_lines().size(), 2);
    EXPECT_EQ(app->all_rows().size(), 2U);
    EXPECT_EQ(view.notices.size(), 2U);
    // The database kept the batch the journal refused; the second delivery is one more receipt.
    ASSERT_TRUE(app->wait_for_database_writes(10s));
    const auto sources = app->database()->transport_sources("A4:C1:38:00:00:01", minute_epoch_of(NOON));
    ASSERT_EQ(sources.size(), 1U);
    EXPECT_EQ(sources[0].receipt_count, 2);
    app->quit_app();
}

// A batch another installation posts is acknowledged only once it is journalled: with the journal
// refusing it, the sender hears 503 with the reason and keeps it; sent again, it is taken.
TEST_F(IntakeTest, APostedBatchTheJournalRefusesIsAnswered503AndTakenWhenSentAgain)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const int port = probe.serverPort();
    probe.close();
    const std::string token = "kennwort-0123456789abcdefghijklm";
    QDir().mkpath(data_folder());
    QFile settings(QDir(data_folder()).filePath(QStringLiteral("settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QByteArray::fromStdString(nlohmann::ordered_json {{"peer_receiver_enabled", true},
        {"peer_receiver_bind", "127.0.0.1"}, {"peer_receiver_port", port},
        {"peer_token", token}}.dump()));
    settings.close();
    auto app = make_app();
    RecordingView view;
    app->start(&view);

    const std::string body = R"({"node": "Werkstatt-PC", "rows": [{"timestamp": "2026-08-18T14:00:00+02:00",
        "address": "A4:C1:38:00:00:07", "temperature_c": 21.5, "relative_humidity_percent": 44.0}]})";
    // Posts on a thread of its own while the main thread runs the event queue, as the program does.
    const auto post = [&] {
        auto reply = std::async(std::launch::async, [&] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(std::chrono::seconds(30));
            const auto result
                = client.Post("/api/v1/measurements", {{"Authorization", "Bearer " + token}}, body, "application/json");
            return result ? std::make_pair(result->status, result->body) : std::make_pair(-1, std::string());
        });
        while (reply.wait_for(20ms) != std::future_status::ready) {
            app->poll_queue();
        }
        return reply.get();
    };

    const QString journal = QDir(data_folder()).filePath(QStringLiteral("readings.jsonl"));
    QFile::remove(journal);
    ASSERT_TRUE(QDir().mkdir(journal));
    const auto refused = post();
    EXPECT_EQ(refused.first, 503) << refused.second;
    const auto answer = nlohmann::ordered_json::parse(refused.second, nullptr, false);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
        "1 Messwerte konnten nicht ins Journal geschrieben werden: Das Messwert-Journal "))
        << answer["error"];

    ASSERT_TRUE(QDir().rmdir(journal));
    const auto taken = post();
    EXPECT_EQ(taken.first, 202) << taken.second;
    EXPECT_EQ(nlohmann::ordered_json::parse(taken.second, nullptr, false)["accepted"], 1);
    EXPECT_EQ(journal_lines().size(), 1);
    // Sent once more (the sender did not hear the answer): a repeat, and still acknowledged.
    EXPECT_EQ(post().first, 202);
    EXPECT_EQ(journal_lines().size(), 1);
    app->quit_app();
}

// A receiver and a LAN responder whose port another program held at the start listen after the
// next "Speichern", even when no setting changed.
TEST_F(IntakeTest, SavingStartsAReceiverAndResponderThatCouldNotBindAgain)
{
    QTcpServer tcp_holder;
    ASSERT_TRUE(tcp_holder.listen(QHostAddress::LocalHost, 0));
    const int port = tcp_holder.serverPort();
    ExclusiveUdpPort udp_holder(port);
    ASSERT_TRUE(udp_holder.bound());
    QDir().mkpath(data_folder());
    QFile settings(QDir(data_folder()).filePath(QStringLiteral("settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QByteArray::fromStdString(nlohmann::ordered_json {{"peer_receiver_enabled", true},
        {"peer_receiver_bind", "127.0.0.1"}, {"peer_receiver_port", port},
        {"peer_token",
            "kennwort-0123456789abcdefghijklm"}}.dump()));
    settings.close();
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    const auto answers = [&] {
        auto reply = std::async(std::launch::async, [&] {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(std::chrono::seconds(2));
            const auto result = client.Get("/api/v1/status");
            return result ? result->status : -1;
        });
        while (reply.wait_for(20ms) != std::future_status::ready) {
            app->poll_queue();
        }
        return reply.get() > 0;
    };
    const auto responds
        = [&] { return !PeerDiscovery::search("central", 1.0, port, "id-anderer", loopback_search_targets()).empty(); };
    // The responder binds on its own thread as it starts; it has long tried when a second passed.
    const auto tried = steady_clock::now() + 1s;
    while (steady_clock::now() < tried) {
        app->poll_queue();
        std::this_thread::sleep_for(20ms);
    }
    tcp_holder.close();
    udp_holder.release();
    EXPECT_FALSE(answers());
    EXPECT_FALSE(responds());

    app->apply_saved_settings(app->settings().snapshot());
    EXPECT_TRUE(answers());
    EXPECT_TRUE(responds());
    app->quit_app();
}

TEST_F(IntakeTest, ADeviceListThatCannotBeSavedKeepsTheReadingsJournalled)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    // The app has to be running before the list is replaced, since it refuses to start when the
    // device list cannot be read. From here on a save finds a folder under the file's name and
    // fails.
    const QString devices = QDir(data_folder()).filePath(QStringLiteral("devices.json"));
    QFile::remove(devices);
    ASSERT_TRUE(QDir().mkdir(devices));
    app->ui_queue().put(PeerRowsMessage {
        {nlohmann::ordered_json {{"timestamp", "2026-08-18T14:00:00+02:00"}, {"address", "A4:C1:38:00:00:05"},
            {"temperature_c", 21.5}, {"relative_humidity_percent", 44.0}}},
        "Buero-PC"});
    app->poll_queue();
    // The failure shows in the status line of the road the row came by, here the peer line. The
    // row is in the journal and among the latest values all the same, so a failed save of the list
    // costs no measurement.
    EXPECT_TRUE(
        view.status[StatusLine::peer].contains(QStringLiteral("Die Geräteliste konnte nicht gespeichert werden")))
        << view.status[StatusLine::peer].toStdString();
    EXPECT_EQ(journal_lines().size(), 1);
    EXPECT_EQ(app->latest().size(), 1U);
    // Delivered again, it is a repeat: it is in the journal.
    EXPECT_EQ(app->accept_readings({reading("A4:C1:38:00:00:06", NOON)}, SOURCE_ADVERTISEMENT), 1);
    app->quit_app();
}

// The callback runs inside a poll of the queue and stays there while its own event loop spins. The
// reading is journalled in time only if polling goes on within that nested loop; an app that
// paused its polling until the callback returned would fail here.
TEST_F(IntakeTest, ReadingsReachTheJournalWhileAModalWindowIsOpen)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    bool journalled_while_open = false;
    bool window_closed = false;
    // What a modal box opened from the queue does ("Hilfe" from the tray): an event loop of its
    // own until the user closes it.
    app->ui_queue().put(UiCallback {[&] {
        // Queued from inside the callback, so no poll before the box opened can have taken it.
        app->ui_queue().put(ScanMessage {{reading("A4:C1:38:00:00:01", NOON)}, std::nullopt});
        QEventLoop box;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, &box, [&] {
            if (journal_lines().size() == 1) {
                journalled_while_open = true;
                box.quit();
            }
        });
        look.start(20);
        // After 5 s the box closes anyway and journalled_while_open stays false. The outer limit
        // of 20 s is longer, so the box normally reaches its own limit first and the test can tell
        // the two failures apart.
        QTimer::singleShot(5000, &box, &QEventLoop::quit);
        box.exec();
        window_closed = true;
    }});
    QEventLoop main_loop;
    QTimer until_closed;
    QObject::connect(&until_closed, &QTimer::timeout, &main_loop, [&] {
        if (window_closed) {
            main_loop.quit();
        }
    });
    until_closed.start(20);
    QTimer::singleShot(20000, &main_loop, &QEventLoop::quit);
    main_loop.exec();
    // Separates a callback that never ran or never returned from a reading that was not
    // journalled.
    ASSERT_TRUE(window_closed);
    EXPECT_TRUE(journalled_while_open);
    app->quit_app();
}

// Readings of this computer's radio taken while folder export is off reach the share in the
// first batch once export is switched on; those of another computer never do.
TEST_F(IntakeTest, ReadingsTakenWhileFolderExportIsOffGoIntoTheFirstBatchOnceItIsOn)
{
    const std::filesystem::path share = std::filesystem::path(data_folder().toStdU16String()).parent_path() / "share";
    auto app = make_app();
    app->settings().set(settings::folder_exchange_path, share.string());
    app->settings().save();
    RecordingView view;
    app->start(&view);
    ASSERT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON)}, SOURCE_ADVERTISEMENT), 1);
    ASSERT_EQ(app->accept_readings({reading("A4:C1:38:00:00:02", NOON)}, SOURCE_ESPHOME_PROXY, "proxy.local"), 1);
    ASSERT_EQ(app->accept_readings({reading("A4:C1:38:00:00:03", NOON)}, SOURCE_PEER_PC, "Buero-PC"), 1);

    const SettingsRecord before = app->settings().snapshot();
    app->settings().set(settings::folder_export_enabled, true);
    app->settings().save();
    app->apply_saved_settings(before);
    const auto batches = [&] {
        std::vector<std::filesystem::path> found;
        if (std::filesystem::exists(share)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(share)) {
                if (entry.path().extension() == ".json") {
                    found.push_back(entry.path());
                }
            }
        }
        return found;
    };
    const auto deadline = steady_clock::now() + 20s;
    while (batches().empty() && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    const auto written = batches();
    ASSERT_EQ(written.size(), 1U);
    const auto batch = nlohmann::ordered_json::parse(std::ifstream(written[0]));
    std::vector<std::string> addresses;
    for (const auto& row : batch["rows"]) {
        addresses.push_back(row["address"].get<std::string>());
        EXPECT_EQ(row["timestamp"], "2026-08-18T14:00:00+02:00");
    }
    EXPECT_EQ(addresses, (std::vector<std::string> {"A4:C1:38:00:00:01", "A4:C1:38:00:00:02"}));
    // A first batch of as many rows as wait at most is still one the other installations read.
    const auto bytes_per_row = std::filesystem::file_size(written[0]) / addresses.size();
    EXPECT_LT(bytes_per_row * MAX_ROWS_WAITING_FOR_EXPORT, MAX_BATCH_FILE_BYTES) << bytes_per_row;
    app->quit_app();
}

TEST_F(IntakeTest, ReadingsStillQueuedAtQuitAreJournalled)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    app->ui_queue().put(ScanMessage {{reading("A4:C1:38:00:00:01", NOON)}, std::nullopt});
    app->ui_queue().put(TrayCommand::show);
    app->ui_queue().put(ProxyReadingsMessage {{reading("A4:C1:38:00:00:02", NOON)}, "proxy.local"});
    // Another installation's batches stay with their sender and in the share: not journalled now,
    // the sender told no, the share's batch left to be read again.
    const ExchangeRows received = {nlohmann::ordered_json {{"timestamp", "2026-08-18T14:00:00+02:00"},
        {"address", "A4:C1:38:00:00:05"}, {"temperature_c", 21.5}, {"relative_humidity_percent", 44.0}}};
    auto [reply, waiter] = PeerBatchReply::make();
    app->ui_queue().put(PeerRowsMessage {received, "Buero-PC", std::move(reply)});
    app->ui_queue().put(FolderRowsMessage {received, "Keller-PC", "stapel-1", {}});
    app->quit_app(); // "Beenden" from the menu, before the next poll
    EXPECT_EQ(journal_lines().size(), 2);
    EXPECT_EQ(view.shows, 0); // commands are not carried out any more
    EXPECT_FALSE(waiter->wait(0ms, {}).journalled);
}

TEST_F(IntakeTest, ADamagedDeviceListIsKeptAsItWasAndTheRegistryStartsFromTheJournal)
{
    {
        auto app = make_app();
        ASSERT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON)}, SOURCE_ADVERTISEMENT), 1);
    }
    const QDir folder(data_folder());
    // The JSON breaks off in the middle of a string, so it cannot be parsed as a shorter but
    // complete list.
    const QByteArray damaged = "{\"schema_version\": 1, \"devices\": [{\"id\": \"d1\", \"address\": \"A4:C1:38:00:0";
    {
        QFile file(folder.filePath(QStringLiteral("devices.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
    }
    const auto kept_files
        = [&] { return folder.entryList({QStringLiteral("devices.json.beschaedigt-*")}, QDir::Files); };
    {
        auto app = make_app();
        const QStringList kept = kept_files();
        ASSERT_EQ(kept.size(), 1) << kept.join(u',').toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^devices\\.json\\.beschaedigt-\\d{8}-\\d{6}$"))
                        .match(kept[0])
                        .hasMatch())
            << kept[0].toStdString();
        QFile file(folder.filePath(kept[0]));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The kept file must match byte for byte; a copy written from parsed data would have lost
        // the broken tail.
        EXPECT_EQ(file.readAll(), damaged);
        // Seeded from the journal, and written anew.
        EXPECT_TRUE(app->registry().active_for_address("A4:C1:38:00:00:01").has_value());
    }
    auto app = make_app();
    EXPECT_TRUE(app->registry().active_for_address("A4:C1:38:00:00:01").has_value());
    // The second start wrote a list that can be read, so the third start sets nothing aside and
    // the number of kept files stays at one.
    EXPECT_EQ(kept_files().size(), 1);
}

TEST_F(IntakeTest, StoresThatCannotBeReadStopTheStartAndStayUntouched)
{
    struct Case {
        const char* file;
        const char* message_start;
    };
    for (const Case& unreadable :
        {Case {"readings.jsonl", "Das Messwert-Journal "}, Case {"devices.json", "Die Geräteliste "}}) {
        SCOPED_TRACE(unreadable.file);
        const QString path = QDir(data_folder()).filePath(QString::fromUtf8(unreadable.file));
        // A folder cannot be read as a file, and the inner folder shows afterwards whether the
        // start removed or replaced anything.
        ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inhalt")));
        try {
            make_app();
            ADD_FAILURE() << "the start went on";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            // rfind with position 0 can match only at the very beginning, so this checks how the
            // text starts.
            EXPECT_EQ(text.rfind(unreadable.message_start, 0), 0U) << text;
            EXPECT_NE(text.find("kann nicht gelesen werden."), std::string::npos) << text;
        }
        EXPECT_TRUE(QDir(path + QStringLiteral("/inhalt")).exists());
        // Removed before the next case, so that each store is tested as the only unreadable one.
        ASSERT_TRUE(QDir(path).removeRecursively());
    }
}

TEST_F(IntakeTest, AfterALineCutOffByACrashTheNextReadingStartsALineOfItsOwn)
{
    {
        auto app = make_app();
        ASSERT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON)}, SOURCE_ADVERTISEMENT), 1);
    }
    {
        QFile file(QDir(data_folder()).filePath(QStringLiteral("readings.jsonl")));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("{\"timestamp\":\"2026-08-18T14:01:00+02:00\",\"address\":\"A4:C1:3");
    }
    {
        auto app = make_app();
        ASSERT_EQ(app->journal_index().row_count(), 1);
        ASSERT_EQ(app->accept_readings({reading("A4:C1:38:00:00:01", NOON + 120s)}, SOURCE_ADVERTISEMENT), 1);
        // The cut line before the new one is read as damaged, the new one indexed once.
        ASSERT_TRUE(app->wait_for_journal(30s));
        EXPECT_EQ(app->journal_index().row_count(), 2);
    }
    auto app = make_app();
    EXPECT_EQ(app->journal_index().row_count(), 2);
    EXPECT_EQ(journal_lines().size(), 3);
}

TEST_F(IntakeTest, AnAiringStepOfAnyRoadRaisesOneNoticeAndTheCoolDownHoldsTheNext)
{
    auto app = make_app();
    RecordingView view;
    app->start(&view);
    // Eleven minutes of a steady room, then ten minutes later 1.5 °C colder: one airing.
    for (int minute = 0; minute <= 10; ++minute) {
        // Minutes 0 to 9 read 22.0 °C and minute 10 reads 20.5 °C. The source alternates from
        // minute to minute, yet the readings form one series for the sensor and give a single
        // event.
        const double temperature = minute < 10 ? 22.0 : 20.5;
        ASSERT_EQ(app->accept_readings(
                      {reading_of("A4:C1:38:00:00:01", NOON + std::chrono::minutes(minute), temperature, 50.0)},
                      minute % 2 == 0 ? SOURCE_ADVERTISEMENT : SOURCE_ESPHOME_PROXY, {}),
            1);
    }
    ASSERT_EQ(view.airings.size(), 1U);
    const LiveVentilationEvent& airing = view.airings[0];
    EXPECT_EQ(airing.address, "A4:C1:38:00:00:01");
    EXPECT_EQ(airing.name, "GVH5075_0001");
    EXPECT_EQ(airing.detected_at, NOON + 10min);
    // The start is the noon reading ten minutes before the detection, not the last warm reading at
    // minute 9.
    EXPECT_EQ(airing.start_at, NOON);
    // 1.5 °C colder at the same relative humidity holds 0.8 g/m³ less water: drier as well.
    EXPECT_EQ(airing.direction, "kälter, trockener");
    ASSERT_EQ(view.notices.size(), 2U); // the new device, then the airing
    EXPECT_EQ(view.notices[1].toStdString(),
        "Mögliche Fensteröffnung erkannt|GVH5075_0001: kälter, trockener\nTemperatur -1.5 °C · relative Feuchte +0 "
        "%-Pkt. · absolute Feuchte -0.8 g/m³");

    // The same step again an hour later, from another computer: within the cool-down.
    for (int minute = 60; minute <= 70; ++minute) {
        const double temperature = minute < 70 ? 22.0 : 20.5;
        app->accept_readings({reading_of("A4:C1:38:00:00:01", NOON + std::chrono::minutes(minute), temperature, 50.0)},
            SOURCE_PEER_PC, {});
    }
    EXPECT_EQ(view.airings.size(), 1U);
    // A repeat of a reading already taken is no new reading and feeds nothing.
    EXPECT_EQ(app->accept_readings({reading_of("A4:C1:38:00:00:01", NOON + 70min, 20.5, 50.0)}, SOURCE_PEER_PC, {}), 0);

    // A sensor its owner named as outdoors never raises a notice.
    app->accept_readings({reading_of("A4:C1:38:00:00:02", NOON, 22.0, 50.0)}, SOURCE_ADVERTISEMENT, {});
    const auto garden = app->registry().active_for_address("A4:C1:38:00:00:02");
    ASSERT_TRUE(garden.has_value());
    // The identity exists only because the reading above was accepted, and its new name applies
    // from five minutes past noon. The reading that follows is 7 °C colder, far more than the 1.5
    // °C that raised a notice for the first sensor, so the name Garage is what holds it back.
    app->registry().rename(garden->id(), "Garage", false, Moment(NOON + 5min));
    app->accept_readings({reading_of("A4:C1:38:00:00:02", NOON + 10min, 15.0, 80.0)}, SOURCE_ADVERTISEMENT, {});
    EXPECT_EQ(view.airings.size(), 1U);
    app->quit_app();
}
