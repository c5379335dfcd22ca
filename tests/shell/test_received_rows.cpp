/*
 * Checks how JSON rows sent by another installation become sensor readings. A complete sample row
 * is altered one field at a time and converted, which shows the fields that have a fallback and
 * those whose loss drops the row. A second test converts a whole array and turns a resulting
 * reading into a journal row, whose identity text must not depend on the sender's zone or extra
 * fields. Both tests fix the local zone first, because timestamps are written in local time.
 */
#include "shell/received_rows.h"

#include "identities/journal_row.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

// Builds a new object per call, so a change made by one case cannot leak into the next. The
// address is in lower case on purpose: the complete case expects it back in capitals.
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
    struct Case {
        const char* label;
        std::function<void(json&)> change;
        // True if a reading must come back, false if the row must be dropped.
        bool kept;
        // Null for dropped rows, which leave no reading to look at.
        std::function<void(const H5075Reading&)> check;
    };
    const std::vector<Case> cases = {
        {"complete row", [](json&) {}, true,
            [](const H5075Reading& r) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json row = full_row();
        c.change(row);
        const auto reading = reading_from_received_row(row);
        // ASSERT ends the whole test at the first mismatch, so later cases do not run; the trace
        // label names the one that failed.
        ASSERT_EQ(reading.has_value(), c.kept);
        if (reading && c.check) {
            c.check(*reading);
        }
    }
}

TEST(ReceivedRows, KeepTheMeasurementIdentifierOfTheSendingRoad)
{
    const hygrowart::testing::ScopedTimeZone berlin("Europe/Berlin");
    // Another installation in another zone sent this measurement; here it is written in local
    // time with whole seconds, and a whole-number temperature stays 21.0.
    json row = full_row();
    row["timestamp"] = "2026-08-18T12:03:12.400+00:00";
    // Four elements go in and two readings come out: the nested array and the string are skipped
    // without spoiling their neighbours, and the repeated row is not merged.
    const auto readings = readings_from_received_rows(json::array({row, json::array(), "kein Objekt", row}));
    ASSERT_EQ(readings.size(), 2U);
    const JournalRow received = JournalRow::from_reading(readings[0], "peer_pc", "hier", "Buero-PC");
    // 12:03:12.400 UTC becomes 14:03:12+02:00 in Berlin summer time, with the fraction dropped.
    // Name, signal strength, session and the sender's own measurement_id are absent from this
    // text, as are the three labels passed to from_reading.
    EXPECT_EQ(received.measurement_identity_text(),
        R"({"address":"A4:C1:38:12:34:56","battery_percent":87,"manufacturer_data_hex":"00 03 49 ba 57 00",)"
        R"("relative_humidity_percent":48.2,"temperature_c":21.0,"timestamp":"2026-08-18T14:03:12+02:00"})");
    // An object in place of the array gives an empty list.
    EXPECT_TRUE(readings_from_received_rows(json::object()).empty());
}
