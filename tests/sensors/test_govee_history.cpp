/*
 * Checks the reading of a sensor's stored measurements at two levels. Packet building, decoding,
 * removal of duplicates and time limits are called directly with fixed bytes and numbers. Whole
 * downloads then run through HistoryDownloadTest, where a simulated central plays the sensor, and
 * the results are read from the returned rows, the progress texts and the central's transcript.
 * SUMMER_AFTERNOON is the reference moment for most expected timestamps, and Berlin time is set
 * wherever timestamp texts are compared, so the offsets do not depend on the machine.
 */
#include "sensors/govee_history.h"

#include "sensors/ble/simulated_gatt_peripheral.h"
#include "support/byte_list.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace hygrowart;
using hygrowart::testing::ScopedTimeZone;
using namespace std::chrono;

using hygrowart::testing::bytes;

namespace {

// 2026-08-18 14:03:12 in Berlin (summer time, UTC+2).
const Timestamp SUMMER_AFTERNOON = sys_days {2026y / August / 18} + 12h + 3min + 12s;

// Compares whole strings, so a text with a number in it must be spelled out in full; a changed
// space or ellipsis counts as missing.
bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

TEST(HistoryPackets, RequestsAreTwentyBytesWithClampedMinutesAndXorChecksum)
{
    // 1440 is 0x05a0, high byte first; the end defaults to 0 and fills the next two bytes. The
    // last byte is the XOR of the 19 before it: 0x33 ^ 0x01 ^ 0x05 ^ 0xa0 = 0x97.
    EXPECT_EQ(history_request_packet(1440),
        bytes({0x33, 0x01, 0x05, 0xa0, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x97}));
    // 40000 minutes are more than the sensor holds: clamped to 28800 = 0x7080.
    const GattBytes clamped = history_request_packet(40000);
    EXPECT_EQ(GattBytes(clamped.begin(), clamped.begin() + 6), bytes({0x33, 0x01, 0x70, 0x80, 0x00, 0x00}));
    // The end bytes and the padding are zero and leave the XOR unchanged, so these four bytes are
    // enough to compute it.
    EXPECT_EQ(clamped[19], 0x33 ^ 0x01 ^ 0x70 ^ 0x80);
    // An end above the start is clamped to the start; a negative start to 0.
    const GattBytes end_clamped = history_request_packet(60, 90);
    EXPECT_EQ(GattBytes(end_clamped.begin(), end_clamped.begin() + 6), bytes({0x33, 0x01, 0x00, 0x3c, 0x00, 0x3c}));
    // Start and end are both 0x003c here, so the two 0x3c bytes cancel each other and only the
    // command prefix remains in the checksum.
    EXPECT_EQ(end_clamped[19], 0x33 ^ 0x01);
    EXPECT_EQ(history_request_packet(-5), command_packet(bytes({0x33, 0x01}), bytes({0, 0, 0, 0})));

    const GattBytes keep_alive = command_packet(bytes({0xaa, 0x01}), {});
    ASSERT_EQ(keep_alive.size(), 20U);
    // With no contents the packet is still padded to 20 bytes, and the checksum stays in the last
    // one: 0xaa ^ 0x01 = 0xab.
    EXPECT_EQ(keep_alive[19], 0xab);
    // Contents that do not fit are followed by their checksum instead of being cut.
    const GattBytes long_packet = command_packet(GattBytes(15, 0x01), GattBytes(6, 0x00));
    // 15 + 6 = 21 bytes exceed the 19 that leave room for a checksum, so the packet grows to 22.
    // Fifteen times 0x01 is an odd count and gives 0x01; the zeros add nothing.
    ASSERT_EQ(long_packet.size(), 22U);
    EXPECT_EQ(long_packet.back(), 0x01);
}

// The expected timestamps are also the expected row count: an empty list means that the payload
// must yield no rows.
struct NotificationCase {
    const char* name;
    GattBytes payload;
    std::vector<const char*> timestamps; // Berlin time, the reference being SUMMER_AFTERNOON
};

TEST(HistoryDecoding, RecordsAreStampedBackFromTheReferenceAndEmptyOrBrokenSlotsSkipped)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    // A payload starts with two bytes, high byte first, saying how many minutes back its first
    // record lies; records of three bytes follow, each one minute later. With 5 and a reference of
    // 14:03:12 they fall on 13:58:12, 13:59:12 and 14:00:12. The distance stops at 0, so no row
    // lies after the reference. A skipped slot still uses up its minute: after the implausible
    // record the next one is stamped 13:59:12, not 13:58:12.
    const std::vector<NotificationCase> cases = {
        {"three records, then empty slots",
            bytes({0x00, 0x05, 0x03, 0x4d, 0xb2, 0x03, 0x0f, 0xc9, 0x81, 0xc2, 0x89, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
                0xff, 0x12, 0x34}),
            {"2026-08-18T13:58:12+02:00", "2026-08-18T13:59:12+02:00", "2026-08-18T14:00:12+02:00"}},
        {"minutes back below six: the rest is the reference moment itself",
            bytes({0x00, 0x02, 0x03, 0x4d, 0xb2, 0x03, 0x4d, 0xb2, 0x03, 0x4d, 0xb2, 0x03, 0x4d, 0xb2, 0x03, 0x4d, 0xb2,
                0x03, 0x4d, 0xb2}),
            {"2026-08-18T14:01:12+02:00", "2026-08-18T14:02:12+02:00", "2026-08-18T14:03:12+02:00",
                "2026-08-18T14:03:12+02:00", "2026-08-18T14:03:12+02:00", "2026-08-18T14:03:12+02:00"}},
        {"four bytes are too short", bytes({0x00, 0x05, 0x03, 0x4d}), {}},
        {"eleven bytes hold three records", bytes({0x00, 0x05, 0x03, 0x4d, 0xb2, 0x03, 0x4d, 0xb2, 0x03, 0x4d, 0xb2}),
            {"2026-08-18T13:58:12+02:00", "2026-08-18T13:59:12+02:00", "2026-08-18T14:00:12+02:00"}},
        {"a cut record is dropped", bytes({0x00, 0x05, 0x03, 0x4d, 0xb2, 0x03, 0x4d}), {"2026-08-18T13:58:12+02:00"}},
        // 0x0f6950 = 1,010,000: 101.0 °C, beyond what the sensor can measure.
        {"an implausible record is skipped", bytes({0x00, 0x05, 0x0f, 0x69, 0x50, 0x03, 0x4d, 0xb2}),
            {"2026-08-18T13:59:12+02:00"}},
    };
    for (const NotificationCase& example : cases) {
        const std::vector<JournalRow> rows
            = decode_history_notification(example.payload, "a4:c1:38:12:34:56", SUMMER_AFTERNOON);
        std::vector<std::string> timestamps;
        for (const JournalRow& row : rows) {
            timestamps.push_back(row.timestamp_text());
        }
        // The expected literals are turned into strings first so that text is compared and not
        // pointers. The case name tells which payload failed, since the loop goes on after a
        // mismatch.
        EXPECT_EQ(timestamps, std::vector<std::string>(example.timestamps.begin(), example.timestamps.end()))
            << example.name;
    }
}

TEST(HistoryDecoding, RowsCarryTheRecordsValuesAndNoBatteryOrSignal)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    // The 24 bits of a record hold temperature and humidity together. 0x034db2 = 216498: the
    // thousands, 216, are tenths of a degree (21.6 °C), the remainder, 498, tenths of a percent
    // (49.8 %). The top bit is the sign of the temperature: 0x81c289 without it is 115337, hence
    // -11.5 °C and 33.7 %.
    const GattBytes payload
        = bytes({0x00, 0x05, 0x03, 0x4d, 0xb2, 0x03, 0x0f, 0xc9, 0x81, 0xc2, 0x89, 0xff, 0xff, 0xff});
    const std::vector<JournalRow> rows = decode_history_notification(payload, "a4:c1:38:12:34:56", SUMMER_AFTERNOON);
    ASSERT_EQ(rows.size(), 3U);
    // Comparing the dumped text pins the order of the keys and the nulls as well as the values.
    // The address was passed in lower case and must come out in upper case, and the hex field
    // holds just the record's own three bytes.
    EXPECT_EQ(rows[0].to_json().dump(),
        R"({"timestamp":"2026-08-18T13:58:12+02:00","address":"A4:C1:38:12:34:56","name":"H5075",)"
        R"("temperature_c":21.6,"relative_humidity_percent":49.8,"battery_percent":null,"rssi_dbm":null,)"
        R"("manufacturer_data_hex":"03 4d b2","source":"device_history"})");
    // 0x030fc9 = 200649 must give 20.0: the remainder belongs to the humidity and is cut off.
    // Dividing by 10000 and rounding to one decimal would give 20.1.
    EXPECT_EQ(rows[1].temperature_c(), 20.0);
    EXPECT_EQ(rows[1].relative_humidity_percent(), 64.9);
    EXPECT_EQ(rows[2].temperature_c(), -11.5);
    EXPECT_EQ(rows[2].relative_humidity_percent(), 33.7);
    EXPECT_EQ(rows[2].manufacturer_data_hex(), "81 c2 89");
}

TEST(HistoryDecoding, TheHourTheClocksGoBackKeepsBothItsMinutes)
{
    // 2026-10-25 03:01 CET is 02:01 UTC; 65 minutes earlier it was 02:56 summer time, and 5
    // minutes earlier 02:56 winter time. Both rows stay: their texts differ in the offset.
    const ScopedTimeZone berlin("Europe/Berlin");
    const Timestamp after_change = sys_days {2026y / October / 25} + 2h + 1min;
    // 0x41 is 65 minutes, which leads to 00:56 UTC, before the change at 01:00 UTC; the 5 minutes
    // of the other payload lead to 01:56 UTC, after it. Subtracting in local time instead of UTC
    // would get one of the two offsets wrong.
    const GattBytes early = bytes({0x00, 0x41, 0x03, 0x4d, 0xb2});
    const GattBytes late = bytes({0x00, 0x05, 0x03, 0x0f, 0xc9});
    // at(0) throws on an empty result, so a decoder that returns no row fails the test instead of
    // reading past the end.
    EXPECT_EQ(decode_history_notification(early, "A4:C1:38:12:34:56", after_change).at(0).timestamp_text(),
        "2026-10-25T02:56:00+02:00");
    EXPECT_EQ(decode_history_notification(late, "A4:C1:38:12:34:56", after_change).at(0).timestamp_text(),
        "2026-10-25T02:56:00+01:00");
}

TEST(HistoryDecoding, TheSameMinuteTwiceLeavesTheLaterReceivedRow)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    // The first notification covers 3 and 2 minutes back, the second 2 and 1, so they overlap at
    // 14:01:12. Their values differ (21.6 and 20.0 °C), which shows whose row survived.
    std::vector<JournalRow> received = decode_history_notification(
        bytes({0x00, 0x03, 0x03, 0x4d, 0xb2, 0x03, 0x4d, 0xb2}), "A4:C1:38:12:34:56", SUMMER_AFTERNOON);
    const std::vector<JournalRow> again = decode_history_notification(
        bytes({0x00, 0x02, 0x03, 0x0f, 0xc9, 0x03, 0x0f, 0xc9}), "A4:C1:38:12:34:56", SUMMER_AFTERNOON);
    // The order of appending is the order of reception, and unique_history_rows decides by it
    // which duplicate to keep. Inserting the second batch in front would make the older value win.
    received.insert(received.end(), again.begin(), again.end());
    const std::vector<JournalRow> rows = unique_history_rows(received);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].timestamp_text(), "2026-08-18T14:00:12+02:00");
    EXPECT_EQ(rows[0].temperature_c(), 21.6);
    EXPECT_EQ(rows[1].timestamp_text(), "2026-08-18T14:01:12+02:00");
    EXPECT_EQ(rows[1].temperature_c(), 20.0) << "the later notification wins";
    EXPECT_EQ(rows[2].timestamp_text(), "2026-08-18T14:02:12+02:00");
}

TEST(HistoryTimings, TheLimitGrowsWithTheRequestSoTwentyDaysFitAtAThirdOfThePublishedPace)
{
    // Up to 1800 minutes the expected finish wait rises by one second per 30 minutes: from 60 to
    // 1440 minutes, 1380 / 30 = 46 s are added to 17 s. Beyond that it rises far more slowly, 84 s
    // for the remaining 27000 minutes. The attempt limit lies 20 s above the wait for 1440 and
    // 28800 minutes, and further above it for the short request.
    EXPECT_EQ(history_finish_wait(60), 17s);
    EXPECT_EQ(history_attempt_limit(60), 50s);
    EXPECT_EQ(history_finish_wait(1440), 63s);
    EXPECT_EQ(history_attempt_limit(1440), 83s);
    EXPECT_EQ(history_finish_wait(1800), 75s);
    EXPECT_EQ(history_finish_wait(28800), 159s);
    EXPECT_EQ(history_attempt_limit(28800), 179s);
    // 28,800 records at 700/3 records a second take about 123 s.
    EXPECT_GT(history_finish_wait(28800), seconds(28800 * 3 / 700));
}

// Downloads from the simulated sensors on the virtual clock: nothing waits in real time.
class HistoryDownloadTest : public ::testing::Test {
protected:
    // Both the central and, in download(), the reader get the same fixed moment as their wall
    // clock. If they differed, the simulated memory and the row timestamps would refer to
    // different minutes.
    HistoryDownloadTest()
        : _central(2, SimulatedTime::virtual_clock, [] { return SUMMER_AFTERNOON; }), _sensor(_central.sensors().at(0))
    {
    }

    // The default stop token has no source behind it and so can never be stopped. Progress texts
    // are appended, not replaced, so a test that makes several downloads clears them in between if
    // it counts or compares them.
    HistoryDownload download(int minutes, const std::stop_token& stop = {})
    {
        return download_history(
            _central, _sensor.address, minutes, [this](const std::string& text) { progress.push_back(text); }, stop,
            [] { return SUMMER_AFTERNOON; });
    }

    // The text of the error a download that yields nothing ends with.
    std::string failure(int minutes)
    {
        // Other exception types pass through and fail the test by themselves. If the download
        // succeeds unexpectedly, the failure is recorded and an empty string returned, so the
        // caller's comparison fails too but the test runs on.
        try {
            download(minutes);
        } catch (const HistoryDownloadError& error) {
            return error.what();
        }
        ADD_FAILURE() << "the download succeeded";
        return {};
    }

    // The whole structure is handed over, and fields not named in a designated initialiser hold
    // their defaults. A test therefore names all the deviations it wants together in one call.
    void behave(const SimulatedGattBehaviour& behaviour) { _central.set_behaviour(_sensor.address, behaviour); }

    // The three bytes the sensor keeps for the minute `minutes_back` minutes before the current one.
    std::string remembered_hex(int minutes_back) const
    {
        // The sensor's values belong to whole minutes, so the seconds are dropped first: 60
        // minutes back is looked up at 13:03:00, while the matching row is stamped 13:03:12.
        const SimulatedValues values
            = simulated_values(_sensor, floor<minutes>(SUMMER_AFTERNOON) - minutes(minutes_back));
        const GattBytes payload
            = encode_h5075_manufacturer_data(values.temperature_c, values.humidity_percent, _sensor.battery_percent);
        // Bytes 1 to 3 of the encoded payload are in the same form as a history record, so they
        // can be compared directly with a row's manufacturer_data_hex(). The battery level is
        // needed just to call the encoder.
        return hex_byte_text(std::span(payload).subspan(1, 3));
    }

    // Members are built in the order of their declaration, so the time zone is in force before the
    // central exists and until after it is destroyed. _sensor must stay below _central, because
    // the constructor reads it from there.
    const ScopedTimeZone _berlin {"Europe/Berlin"};
    SimulatedGattCentral _central;
    SimulatedSensor _sensor;
    std::vector<std::string> progress;
};

TEST_F(HistoryDownloadTest, TheFirstMethodDeliversEveryRequestedMinuteInOrder)
{
    const HistoryDownload result = download(60);
    EXPECT_TRUE(result.errors.empty());
    // An assertion that ends the test, because front() and back() below must not be called on an
    // empty vector.
    ASSERT_EQ(result.rows.size(), 60U);
    // Sixty minutes means 60 back to 1 back; the current minute is not part of it, so the last row
    // is 14:02:12 and not 14:03:12. Comparing the bytes at both ends shows that values and
    // timestamps have not shifted against each other.
    EXPECT_EQ(result.rows.front().timestamp_text(), "2026-08-18T13:03:12+02:00");
    EXPECT_EQ(result.rows.front().manufacturer_data_hex(), remembered_hex(60));
    EXPECT_EQ(result.rows.back().timestamp_text(), "2026-08-18T14:02:12+02:00");
    EXPECT_EQ(result.rows.back().manufacturer_data_hex(), remembered_hex(1));
    for (const JournalRow& row : result.rows) {
        EXPECT_EQ(row.source(), "device_history");
        EXPECT_EQ(row.address(), _sensor.address);
        EXPECT_FALSE(row.battery_percent().has_value());
    }

    // The complete list is compared, so an additional text would fail as well. In the request, 60
    // minutes are 0x003c and the checksum is 0x33 ^ 0x01 ^ 0x3c = 0x0e.
    const std::vector<std::string> expected_progress = {"Suche nach " + _sensor.address + " …",
        "Versuch: Benachrichtigung über UUID, bestätigtes Schreiben", "Verbinde (uuid_notify) …",
        "Sende Speicheranforderung: 33 01 00 3c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0e",
        "Gerät hat den Beginn der Übertragung bestätigt."};
    EXPECT_EQ(progress, expected_progress);

    const std::string command(UUID_COMMAND);
    const std::string data(UUID_DATA);
    // Both notifications have to be on before the request is written, or the start marker and the
    // first records could arrive with nobody listening. They are switched off in reverse order
    // before the connection ends.
    const std::vector<std::string> expected_transcript
        = {"connect " + _sensor.address, "enable " + command, "enable " + data,
            "write " + command + " with_response 33 01 00 3c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0e",
            "disable " + data, "disable " + command, "disconnect"};
    EXPECT_EQ(_central.transcript(), expected_transcript);
}

struct MethodOrderCase {
    const char* name;
    SimulatedGattBehaviour behaviour;
    std::string succeeding_key; // empty: every method fails
    // One "method: reason" entry per failed method, in the order tried. It is compared with the
    // result's errors if a later method succeeds, and with the lines of the exception text if none
    // does.
    std::vector<std::string> errors;
};

TEST_F(HistoryDownloadTest, MethodsAreTriedInOrderUntilOneDeliversAndTheFailuresAreCollected)
{
    const std::string first = "Benachrichtigung über UUID, bestätigtes Schreiben";
    const std::string second = "Merkmalsobjekte, Schreiben ohne Antwort";
    const std::string third = "Windows-Kopplung vor Benachrichtigung";
    const std::string no_notification = "Windows lieferte keine GATT-Benachrichtigung.";
    std::vector<MethodOrderCase> cases;
    // Each case lets one method more fail than the one before, up to the first that none can
    // serve; the remaining cases vary the reason for total failure.
    cases.push_back({"works at once", {}, "uuid_notify", {}});
    cases.push_back({"answers writes without response only", {.ignores_write_with_response = true},
        "write_without_response", {first + ": " + no_notification}});
    cases.push_back({"answers once paired", {.answers_only_when_paired = true}, "pair_then_notify",
        {first + ": " + no_notification, second + ": " + no_notification}});
    cases.push_back({"silent", {.silent = true}, "",
        {first + ": " + no_notification, second + ": " + no_notification, third + ": " + no_notification}});
    const std::string refused = "Das Gerät hat die Verbindung abgelehnt.";
    cases.push_back({"refuses connections", {.refuses_connection = true}, "",
        {first + ": " + refused, second + ": " + refused, third + ": " + refused}});
    const std::string missing = "Govee-GATT-Merkmale wurden nicht gefunden.";
    cases.push_back({"lacks the data characteristic", {.lacks_data_characteristic = true}, "",
        {first + ": " + missing, second + ": " + missing, third + ": " + missing}});
    // The transfer ends properly here but brings nothing. That counts as a failure of the method,
    // so the next one is still tried.
    cases.push_back({"memory empty: end marker without records", {.memory_minutes = 0}, "",
        {first + ": keine Datensätze", second + ": keine Datensätze", third + ": keine Datensätze"}});

    for (const MethodOrderCase& example : cases) {
        SCOPED_TRACE(example.name);
        progress.clear();
        behave(example.behaviour);
        if (example.succeeding_key.empty()) {
            // When everything fails, the exception text is this headline followed by one line per
            // method, without a line break at the end.
            std::string expected = "Alle GATT-Verfahren blieben ohne Daten.";
            for (const std::string& error : example.errors) {
                expected += "\n" + error;
            }
            EXPECT_EQ(failure(60), expected);
            continue;
        }
        const HistoryDownload result = download(60);
        EXPECT_EQ(result.rows.size(), 60U);
        EXPECT_EQ(result.errors, example.errors);
        const auto connecting = std::count_if(
            progress.begin(), progress.end(), [](const std::string& text) { return text.starts_with("Verbinde ("); });
        // Every method opens a connection of its own, and none follows the one that delivered: two
        // failures mean three connections.
        EXPECT_EQ(static_cast<std::size_t>(connecting), example.errors.size() + 1);
        EXPECT_TRUE(contains(progress, "Verbinde (" + example.succeeding_key + ") …"));
        // A method that failed with an error is reported as such before the next is tried.
        for (const std::string& error : example.errors) {
            if (!error.ends_with("keine Datensätze")) {
                // The progress text carries the reason without the method's name, so everything up
                // to and including the first ": " is cut off; the 2 is the length of that
                // separator.
                EXPECT_TRUE(contains(progress, "Nicht erfolgreich: " + error.substr(error.find(": ") + 2)));
            }
        }
    }
}

TEST_F(HistoryDownloadTest, TheLastMethodWritesWithResponseAfterAskingToPair)
{
    behave({.answers_only_when_paired = true});
    download(6);
    const std::vector<std::string> transcript = _central.transcript();
    const auto pairing = std::find(transcript.begin(), transcript.end(), "pair");
    // Without this, a missing "pair" entry would make the searches below run over the wrong range:
    // the first over nothing, the second over the whole transcript.
    ASSERT_NE(pairing, transcript.end());
    EXPECT_TRUE(std::find_if(pairing, transcript.end(), [](const std::string& line) {
        return line.find(" with_response 33 01") != std::string::npos;
    }) != transcript.end());
    EXPECT_TRUE(contains(progress, "Fordere Windows-Kopplung an …"));
    // The second method wrote without response.
    EXPECT_TRUE(std::find_if(transcript.begin(), pairing, [](const std::string& line) {
        return line.find(" without_response 33 01") != std::string::npos;
    }) != pairing);
}

TEST_F(HistoryDownloadTest, ARefusedPairingIsOnlyReportedInTheProgress)
{
    behave({.refuses_pairing = true, .answers_only_when_paired = true});
    // The refusal does not end the attempt: the third method goes on and fails only because no
    // notification comes, and that is the reason the error names.
    const std::string text = failure(60);
    EXPECT_TRUE(text.ends_with("Windows-Kopplung vor Benachrichtigung: Windows lieferte keine GATT-Benachrichtigung."))
        << text;
    EXPECT_TRUE(
        contains(progress, "Kopplung nicht erforderlich oder abgelehnt: Das Gerät hat die Kopplung abgelehnt."));
}

TEST_F(HistoryDownloadTest, ASensorThatIsNotHeardIsReportedWithoutTryingAnyMethod)
{
    behave({.advertising = false});
    try {
        // The address is unknown to the simulation. The error quotes it as it was passed in, in
        // lower case, and has no headline about methods because none was started.
        download_history(_central, "a4:c1:38:00:00:00", 60, [](const std::string&) {});
        ADD_FAILURE() << "found a sensor that does not exist";
    } catch (const HistoryDownloadError& error) {
        EXPECT_STREQ(error.what(), "Gerät a4:c1:38:00:00:00 sendet zurzeit nicht oder ist nicht in Reichweite.");
    }
    EXPECT_EQ(failure(60), "Gerät " + _sensor.address + " sendet zurzeit nicht oder ist nicht in Reichweite.");
    // Discovery comes before any connection, so a sensor that is not found leaves no trace in the
    // transcript.
    EXPECT_TRUE(_central.transcript().empty());

    _central.set_discovery_hangs(true);
    // A scan that never answers must be told apart from one that ends without hearing the sensor,
    // hence the different text.
    EXPECT_EQ(failure(60), "Der Windows-BLE-Scan hat nicht rechtzeitig geantwortet.");
}

TEST_F(HistoryDownloadTest, ALowerCaseRequestFindsTheSensorAndRowsCarryTheUpperCaseAddress)
{
    std::string lower = _sensor.address;
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // No clock is passed here, so the timestamps are not those of SUMMER_AFTERNOON; only the
    // number of rows and the address are checked.
    const HistoryDownload result = download_history(_central, lower, 12, [](const std::string&) {});
    ASSERT_EQ(result.rows.size(), 12U);
    EXPECT_EQ(result.rows.front().address(), _sensor.address);
}

TEST_F(HistoryDownloadTest, MarkersMissingOrOutOfOrderStillYieldTheData)
{
    // Without a start marker the records that came are returned after the start wait.
    behave({.sends_start_marker = false});
    HistoryDownload result = download(60);
    EXPECT_EQ(result.rows.size(), 60U);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_FALSE(contains(progress, "Gerät hat den Beginn der Übertragung bestätigt."));

    // An end marker before the start marker does not end the transfer before it began.
    progress.clear();
    behave({.end_marker_first = true});
    result = download(60);
    EXPECT_EQ(result.rows.size(), 60U);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(contains(progress, "Gerät hat den Beginn der Übertragung bestätigt."));
}

TEST_F(HistoryDownloadTest, AConnectionLostOrAStreamStoppedMidwayKeepsTheRecordsReceivedBeforeIt)
{
    behave({.drop_after_notifications = 100});
    const HistoryDownload result = download(1440);
    // A notification carries six records, so 100 of them make 600 rows. The errors stay empty
    // because a partial transfer counts as a success, and no further method is tried.
    ASSERT_EQ(result.rows.size(), 600U);
    EXPECT_TRUE(result.errors.empty());
    // The oldest minutes come first: 1440 … 841 minutes back.
    EXPECT_EQ(result.rows.front().timestamp_text(), "2026-08-17T14:03:12+02:00");
    EXPECT_EQ(result.rows.back().manufacturer_data_hex(), remembered_hex(841));
    EXPECT_TRUE(contains(progress,
        "Die Verbindung brach während der Übertragung ab; 600 bis dahin empfangene Datensätze werden übernommen."));

    // A sensor that stops sending in the middle: what came is kept once the end marker is overdue.
    progress.clear();
    behave({.stall_after_notifications = 5});
    const HistoryDownload stalled = download(60);
    // Five notifications of six records. The connection holds in this case, so it is the wait for
    // the end marker that finishes the attempt.
    EXPECT_EQ(stalled.rows.size(), 30U);
    EXPECT_TRUE(stalled.errors.empty());
    EXPECT_EQ(stalled.rows.front().manufacturer_data_hex(), remembered_hex(60));

    // Lost before the first record, every method fails.
    behave({.drop_after_notifications = 0});
    const std::string text = failure(60);
    EXPECT_TRUE(text.ends_with("Windows-Kopplung vor Benachrichtigung: Die Verbindung zum Gerät brach während der "
                               "Übertragung ab."))
        << text;
}

TEST_F(HistoryDownloadTest, TheAttemptsLimitKeepsTheRecordsReceivedOrFailsWithoutAny)
{
    // A sluggish sensor with a slow stream: the limit of 83 s strikes in the middle of the stream.
    behave({.records_per_second = 10, .step_delay = 9s});
    const HistoryDownload partial = download(1440);
    EXPECT_TRUE(partial.errors.empty());
    EXPECT_GT(partial.rows.size(), 0U);
    EXPECT_LT(partial.rows.size(), 1440U);
    EXPECT_EQ(partial.rows.front().manufacturer_data_hex(), remembered_hex(1440));
    const std::string kept = "Zeitlimit nach 83 Sekunden; " + std::to_string(partial.rows.size())
        + " bis dahin empfangene Datensätze werden übernommen.";
    EXPECT_TRUE(contains(progress, kept));

    // A silent sensor so sluggish that the limit strikes before the start wait is over, or (after
    // pairing) before the request is sent: every method times out.
    progress.clear();
    behave({.silent = true, .step_delay = 9950ms}); // each step just inside its own 10-s time-out
    const std::string limit = "Zeitlimit nach 50 Sekunden";
    EXPECT_EQ(failure(60),
        "Alle GATT-Verfahren blieben ohne Daten.\nBenachrichtigung über UUID, bestätigtes Schreiben: " + limit
            + "\nMerkmalsobjekte, Schreiben ohne Antwort: " + limit
            + "\nWindows-Kopplung vor Benachrichtigung: " + limit);
    EXPECT_TRUE(contains(progress, "Nicht erfolgreich: " + limit));
    // The notifications are still switched off and the connection ended after the limit.
    EXPECT_EQ(_central.transcript().back(), "disconnect");
}

TEST_F(HistoryDownloadTest, TwentyDaysAtThePublishedPaceFinishWithinTheLimit)
{
    const HistoryDownload result = download(MAXIMUM_HISTORY_MINUTES);
    EXPECT_TRUE(result.errors.empty());
    ASSERT_EQ(result.rows.size(), 28800U);
    EXPECT_EQ(result.rows.front().timestamp_text(), "2026-07-29T14:03:12+02:00");
    EXPECT_EQ(result.rows.front().manufacturer_data_hex(), remembered_hex(28800));
    EXPECT_TRUE(contains(progress, "28800 Datensätze empfangen …"));
    // An attempt cut off by its limit also returns rows and no errors, so the absence of errors
    // alone would not show that the transfer ended by itself.
    EXPECT_TRUE(std::none_of(
        progress.begin(), progress.end(), [](const std::string& text) { return text.starts_with("Zeitlimit"); }));
}

TEST_F(HistoryDownloadTest, AStopKeepsWhatArrivedOrEndsWithoutTryingFurther)
{
    std::stop_source stop;
    std::vector<std::string> texts;
    // Builds a progress callback that requests the stop at one exact text, which places the stop
    // at a known point of the download. The trigger is copied because the callback outlives this
    // call's parameter; the stop source and the texts are shared by reference.
    const auto stop_at = [&](const std::string& trigger) {
        return [&, trigger](const std::string& text) {
            texts.push_back(text);
            if (text == trigger) {
                stop.request_stop();
            }
        };
    };
    const HistoryDownload partial = download_history(_central, _sensor.address, 2880,
        stop_at("1440 Datensätze empfangen …"), stop.get_token(), [] { return SUMMER_AFTERNOON; });
    // The stop comes while 1440 records are being reported, so at least those are kept. Some more
    // may still arrive before it takes effect, but not the whole request.
    EXPECT_GE(partial.rows.size(), 1440U);
    EXPECT_LT(partial.rows.size(), 2880U);
    EXPECT_EQ(_central.transcript().back(), "disconnect");

    // A stop once requested cannot be withdrawn, so the second download needs a new source. The
    // callbacks refer to the variable and so act on the new source; the token has to be fetched
    // after this assignment.
    stop = std::stop_source();
    texts.clear();
    try {
        download_history(_central, _sensor.address, 60,
            stop_at("Versuch: Benachrichtigung über UUID, bestätigtes "
                    "Schreiben"),
            stop.get_token(), [] { return SUMMER_AFTERNOON; });
        ADD_FAILURE() << "a stopped download succeeded";
    } catch (const HistoryDownloadError& error) {
        EXPECT_STREQ(error.what(), "Das Lesen des Gerätespeichers wurde abgebrochen.");
    }
    // With no records to keep, the stop ends in an error of its own instead of moving on to the
    // second method.
    EXPECT_FALSE(contains(texts, "Versuch: Merkmalsobjekte, Schreiben ohne Antwort"));
}
