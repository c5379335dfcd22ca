/*
 * Checks how rows received from another installation turn into readings, and that the result still
 * yields the sender's measurement identity. A complete row is the common base: the first test
 * changes it in one respect per case and looks at whether a reading comes out and with which
 * values. The second sends a list of rows through the list conversion and on into a journal row,
 * whose identity text is compared character by character. Both run in a fixed time zone, since
 * timestamps are rewritten in local time.
 */
#include "shell/received_rows.h"

#include "identities/journal_row.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

// A row that is accepted as it stands. Its address is in lower case so that the conversion to
// capitals shows, and its session, measurement and visited-installation entries are foreign values
// that the identity text of the last test must not contain.
json full_row()
{
    return {{"timestamp", "2026-08-18T14:03:12+02:00"}, {"address", "a4:c1:38:12:34:56"}, {"name", "Küche"},
        {"temperature_c", 21.0}, {"relative_humidity_percent", 48.2}, {"battery_percent", 87}, {"rssi_dbm", -67},
        {"manufacturer_data_hex", "00 03 49 ba 57 00"}, {"source", "advertisement"}, {"session_id", "fremd"},
        {"measurement_id", "egal"}, {"visited_installations", json::array({"andere"})}};
}

} // namespace

TEST(ReceivedRows, BecomeReadingsWithTheDesignedFallbacks)
{
    const hygrowart::testing::ScopedTimeZone berlin("Europe/Berlin");
    // A case without a check asserts merely whether the row is kept. The function gets a fresh
    // copy of the complete row and alters it in place.
    struct Case {
        const char* label;
        std::function<void(json&)> change;
        bool kept;
        std::function<void(const H5075Reading&)> check;
    };
    // Timestamp, address, temperature and humidity are required, and a row lacking one is dropped.
    // The other fields fall back when missing, but a battery or signal value that is present and
    // out of range drops the whole row. The addresses ending in a line feed and in NUL are 17
    // characters long like a valid one, so a length check alone would let them through. Of the
    // name with control characters, the printable "[2J" remains.
    const std::vector<Case> cases = {
        {"complete row", [](json&) {}, true,
            [](const H5075Reading& r) {
                // The base row has this address in lower case.
                EXPECT_EQ(r.address, "A4:C1:38:12:34:56");
                EXPECT_EQ(r.name, "Küche");
                EXPECT_EQ(r.battery_percent, 87);
                EXPECT_EQ(r.rssi_dbm, -67);
            }},
        {"no name", [](json& row) { row.erase("name"); }, true,
            [](const H5075Reading& r) { EXPECT_EQ(r.name, "Govee"); }},
        {"no battery", [](json& row) { row.erase("battery_percent"); }, true,
            [](const H5075Reading& r) { EXPECT_EQ(r.battery_percent, 0); }},
        {"battery with decimals is cut", [](json& row) { row["battery_percent"] = 86.9; }, true,
            [](const H5075Reading& r) { EXPECT_EQ(r.battery_percent, 86); }},
        {"rssi null", [](json& row) { row["rssi_dbm"] = nullptr; }, true,
            [](const H5075Reading& r) { EXPECT_FALSE(r.rssi_dbm.has_value()); }},
        {"rssi cut toward zero", [](json& row) { row["rssi_dbm"] = -67.8; }, true,
            [](const H5075Reading& r) { EXPECT_EQ(r.rssi_dbm, -67); }},
        {"no payload", [](json& row) { row.erase("manufacturer_data_hex"); }, true,
            [](const H5075Reading& r) { EXPECT_EQ(r.manufacturer_data_hex, ""); }},
        {"temperature as text", [](json& row) { row["temperature_c"] = "21.5"; }, true,
            [](const H5075Reading& r) { EXPECT_EQ(r.temperature_c, 21.5); }},
        {"no temperature", [](json& row) { row.erase("temperature_c"); }, false, nullptr},
        {"no humidity", [](json& row) { row["relative_humidity_percent"] = nullptr; }, false, nullptr},
        {"temperature not a number", [](json& row) { row["temperature_c"] = "warm"; }, false, nullptr},
        {"temperature NaN", [](json& row) { row["temperature_c"] = "nan"; }, false, nullptr},
        {"no address", [](json& row) { row.erase("address"); }, false, nullptr},
        {"timestamp unreadable", [](json& row) { row["timestamp"] = "gestern"; }, false, nullptr},
        {"timestamp a number", [](json& row) { row["timestamp"] = 1787054592; }, false, nullptr},
        // What a hostile or broken installation may send is no reading.
        {"address a topic wildcard", [](json& row) { row["address"] = "#"; }, false, nullptr},
        {"address a path", [](json& row) { row["address"] = "../../../../etc/passwd"; }, false, nullptr},
        {"address with a line feed", [](json& row) { row["address"] = "A4:C1:38:12:34:5\n"; }, false, nullptr},
        {"address with NUL", [](json& row) { row["address"] = std::string("A4:C1:38:12:34:5\0", 17); }, false, nullptr},
        {"address of 10,000 characters", [](json& row) { row["address"] = std::string(10'000, 'B'); }, false, nullptr},
        {"address without colons", [](json& row) { row["address"] = "A4C138123456"; }, false, nullptr},
        {"temperature 1e308", [](json& row) { row["temperature_c"] = 1e308; }, false, nullptr},
        {"temperature below the sensor's range", [](json& row) { row["temperature_c"] = -100.1; }, false, nullptr},
        {"temperature at the range's end", [](json& row) { row["temperature_c"] = 100.0; }, true, nullptr},
        {"humidity above 100 %", [](json& row) { row["relative_humidity_percent"] = 100.5; }, false, nullptr},
        {"battery below zero", [](json& row) { row["battery_percent"] = -5; }, false, nullptr},
        {"battery above 100 %", [](json& row) { row["battery_percent"] = 101; }, false, nullptr},
        {"signal of 99999 dBm", [](json& row) { row["rssi_dbm"] = 99999; }, false, nullptr},
        {"weakest signal", [](json& row) { row["rssi_dbm"] = -127; }, true, nullptr},
        {"name with ESC and BEL", [](json& row) { row["name"] = "K\u001b[2Jüche\u0007"; }, true,
            [](const H5075Reading& r) { EXPECT_EQ(r.name, "K[2Jüche"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json row = full_row();
        c.change(row);
        // An empty optional means the row was dropped.
        const auto reading = reading_from_received_row(row);
        // A mismatch here ends the whole test, so the cases after it are not run; the trace label
        // tells which one it was.
        ASSERT_EQ(reading.has_value(), c.kept);
        // Dropped rows have no reading to dereference, and several kept rows carry an empty
        // function, which would throw if called.
        if (reading && c.check) {
            c.check(*reading);
        }
    }
}

TEST(ReceivedRows, KeepTheMeasurementIdentifierOfTheSendingRoad)
{
    // The expected offset +02:00 is that of Berlin in August; in another zone the identity text
    // would differ.
    const hygrowart::testing::ScopedTimeZone berlin("Europe/Berlin");
    // Another installation in another zone sent this measurement; here it is written in local
    // time with whole seconds, and a whole-number temperature stays 21.0.
    json row = full_row();
    // 12:03:12.400 in UTC is 14:03:12.400 in Berlin, and the fraction is dropped, which gives the
    // 14:03:12+02:00 expected below.
    row["timestamp"] = "2026-08-18T12:03:12.400+00:00";
    // The entries that are no objects stand between two good rows: they are skipped without ending
    // the conversion. The two equal rows both come through, as duplicates are not removed at this
    // step.
    const auto readings = readings_from_received_rows(json::array({row, json::array(), "kein Objekt", row}));
    ASSERT_EQ(readings.size(), 2U);
    // The source and installation names given here are local ones and do not enter the identity
    // text.
    const JournalRow received = JournalRow::from_reading(readings[0], "peer_pc", "hier", "Buero-PC");
    // The text has six keys in alphabetical order. Name, signal strength and source are left out,
    // so two roads that differ in these still arrive at the same identity. Writing 21.0 as 21
    // would already change it.
    EXPECT_EQ(received.measurement_identity_text(),
        R"({"address":"A4:C1:38:12:34:56","battery_percent":87,"manufacturer_data_hex":"00 03 49 ba 57 00",)"
        R"("relative_humidity_percent":48.2,"temperature_c":21.0,"timestamp":"2026-08-18T14:03:12+02:00"})");
    // Anything but a list at the top level gives no readings instead of an exception.
    EXPECT_TRUE(readings_from_received_rows(json::object()).empty());
}
