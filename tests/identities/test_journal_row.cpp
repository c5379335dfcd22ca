/*
 * Pins down how a JournalRow is read from JSON or a decoded reading, written back, and reduced to
 * a measurement identity. The identity is a canonical JSON text of six fields, hashed with
 * SHA-256, so one changed character in the text changes the identifier. That is why number
 * formatting, escaping and key order are tested down to the byte against reference values from
 * Python. The remaining tests check that rows survive the round trip unchanged, whether or not
 * their values fit the compact storage.
 */
#include "identities/journal_row.h"

#include "common/canonical_json.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

// A row in the program's own form, with values that agree with the payload: 0x0349ba = 215482
// gives 21.5 and 48.2, 0x57 gives 87.
const json SPEC_ROW = {{"timestamp", "2026-08-18T14:03:12+02:00"}, {"address", "A4:C1:38:12:34:56"},
    {"name", "GVH5075_3A2B"}, {"temperature_c", 21.5}, {"relative_humidity_percent", 48.2}, {"battery_percent", 87},
    {"rssi_dbm", -67}, {"manufacturer_data_hex", "00 03 49 ba 57 00"}, {"source", "advertisement"},
    {"session_id", "9d1c2f4e-5b6a-4c3d-8e7f-0a1b2c3d4e5f"}};

} // namespace

// Reference texts and digests computed independently with Python's json.dumps(sort_keys=True,
// separators=(",", ":"), ensure_ascii=True) and hashlib.sha256.
TEST(MeasurementIdentity, MatchesIndependentlyComputedDigests)
{
    struct Case {
        json row;
        const char* text;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {SPEC_ROW,
            R"({"address":"A4:C1:38:12:34:56","battery_percent":87,"manufacturer_data_hex":"00 03 49 ba 57 00",)"
            R"("relative_humidity_percent":48.2,"temperature_c":21.5,"timestamp":"2026-08-18T14:03:12+02:00"})",
            "3577adaa391e71ebf35acbb6595e9797137b64c7bc032f6958cbf4f09fe37ee6"},
        {{{"timestamp", "2026-01-05T23:59:59+01:00"}, {"address", "a4:c1:38:ab:cd:ef"}, {"temperature_c", -0.0},
             {"relative_humidity_percent", 40.0}, {"battery_percent", 100},
             {"manufacturer_data_hex", "00 80 01 90 64"}},
            R"({"address":"A4:C1:38:AB:CD:EF","battery_percent":100,"manufacturer_data_hex":"00 80 01 90 64",)"
            R"("relative_humidity_percent":40.0,"temperature_c":-0.0,"timestamp":"2026-01-05T23:59:59+01:00"})",
            "3400cf86c0eeef64aa7fc092618c7772ba5e80af5339992793bef5cf5b440d2b"},
        // Values that are not in the program's own form enter as they were written.
        {{{"timestamp", "2026-08-18T14:03:12.500000+02:00"},
             {"address",
                 "k\xc3\xbc"
                 "che\x7f"},
             {"temperature_c", 21}, {"relative_humidity_percent", 1e-05}, {"battery_percent", nullptr},
             {"manufacturer_data_hex", "0e 4d 07"}},
            R"({"address":"K\u00dcCHE\u007f","battery_percent":null,"manufacturer_data_hex":"0e 4d 07",)"
            R"("relative_humidity_percent":1e-05,"temperature_c":21,"timestamp":"2026-08-18T14:03:12.500000+02:00"})",
            "26b0bb6aab7f909bd4c49eb1f904eccd03833e3b46b562e984b585d2f492634d"},
        {{{"address", "A4:C1:38:12:34:56"}, {"name", "x"}},
            R"({"address":"A4:C1:38:12:34:56","battery_percent":null,"manufacturer_data_hex":"",)"
            R"("relative_humidity_percent":null,"temperature_c":null,"timestamp":""})",
            "02be58e3e732bf2ddff3adfe9b04ab89ddda6344adbfb097a20c4672f9ee171f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JournalRow row = JournalRow::from_json(c.row);
        EXPECT_EQ(row.measurement_identity_text(), c.text);
        EXPECT_EQ(row.measurement_id_hex(), c.digest);
    }
}

TEST(MeasurementIdentity, IsTheSameOnEveryRoadAndIgnoresTransportKeys)
{
    const hygrowart::testing::ScopedTimeZone berlin("Europe/Berlin");
    const auto moment = std::chrono::sys_days {std::chrono::year {2026} / 8 / 18} + std::chrono::hours {12}
        + std::chrono::minutes {3} + std::chrono::seconds {12};
    // 0x030fc9 is 200649: 200 gives 20.0 °C and 649 gives 64.9 %; 0x35 is 53 % battery.
    const std::vector<std::uint8_t> payload = {0x00, 0x03, 0x0f, 0xc9, 0x35, 0x00}; // 20.0 °C, a whole number
    const H5075Reading reading
        = decode_h5075_manufacturer_data(payload, "a4:c1:38:12:34:56", "GVH5075_3A2B", moment, -60);

    const JournalRow scanned = JournalRow::from_reading(reading, "advertisement", "run-1", "");
    const JournalRow proxied = JournalRow::from_reading(reading, "esphome_proxy", "run-2", "proxy.local");
    // Simulates a peer that renamed the sensor, dropped the signal strength and added a key of its
    // own. None of these may change the identifier, or the same measurement would count as two.
    json received = scanned.to_json();
    received["name"] = "Govee";
    received["rssi_dbm"] = nullptr;
    received["visited_installations"] = json::array({"other"});
    const JournalRow from_peer = JournalRow::from_json(received);

    EXPECT_EQ(scanned.measurement_id(), proxied.measurement_id());
    EXPECT_EQ(scanned.measurement_id(), from_peer.measurement_id());
    // A whole-number temperature must keep its ".0"; writing 20 instead would give a different
    // digest from installations that write 20.0.
    EXPECT_NE(scanned.measurement_identity_text().find("\"temperature_c\":20.0,"), std::string::npos);
    EXPECT_EQ(proxied.proxy_host(), "proxy.local");
}

// The input lists "b" before "a" in an ordered object, so the sorted result comes from
// canonical_json_text itself. The surrogate pair follows from 0x1F600 - 0x10000 = 0xF600: the
// upper ten bits, 0x3D, give d83d and the lower ten, 0x200, give de00.
TEST(CanonicalJson, EscapesLikeTheOtherInstallations)
{
    // U+1F600 becomes a surrogate pair; bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ(canonical_json_text(json::object({{"b", "\xf0\x9f\x98\x80"}, {"a", "\"\\\n\x01"}})),
        R"({"a":"\"\\\n\u0001","b":"\ud83d\ude00"})");
    EXPECT_EQ(canonical_json_text(json("\xff")), R"("\ufffd")");
    // Integers and doubles stay distinct: 1.0 keeps its decimal, 100 gets none.
    EXPECT_EQ(canonical_json_text(json::array({1.0, 100, -3, 0.1, 1e16})), "[1.0,100,-3,0.1,1e+16]");
    // Doubles as other installations write them (reference: Python's repr).
    const std::vector<std::pair<double, const char*>> doubles
        = {{21.5, "21.5"}, {40.0, "40.0"}, {-0.0, "-0.0"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
            {1e15, "1000000000000000.0"}, {123456789012345678.0, "1.2345678901234568e+17"}, {1e-07, "1e-07"},
            {5e-324, "5e-324"}, {1.7976931348623157e+308, "1.7976931348623157e+308"}, {100000.0, "100000.0"},
            {-12.25, "-12.25"}, {0.00012345, "0.00012345"}, {9999999999999998.0, "9999999999999998.0"}};
    // The table brackets both switches to exponent form: 0.0001 is written out but 1e-05 is not,
    // and 9999999999999998.0 is written out but 1e+16 is not. Exponents carry a sign and at least
    // two digits.
    for (const auto& [value, text] : doubles) {
        std::string written;
        append_canonical_double(written, value);
        EXPECT_EQ(written, text);
    }
}

TEST(JournalRow, KeepsOwnFormCompactlyAndWritesItBackUnchanged)
{
    const JournalRow row = JournalRow::from_json(SPEC_ROW);
    EXPECT_EQ(row.to_json(), SPEC_ROW);
    EXPECT_EQ(row.to_json().dump(), SPEC_ROW.dump()); // key order too
    EXPECT_EQ(row.timestamp_text(), "2026-08-18T14:03:12+02:00");
    EXPECT_EQ(row.instant()->time_since_epoch(), std::chrono::seconds(1787054592));
    EXPECT_EQ(row.battery_percent(), 87);
    EXPECT_EQ(row.effective_source(), "advertisement");
    // Compact: numbers inline, texts shared.
    EXPECT_LE(sizeof(JournalRow), 64U);
}

TEST(JournalRow, UnusualValuesAreKeptAsWritten)
{
    struct Case {
        const char* label;
        json row;
    };
    // Each row has one feature that the plain form lacks. An empty payload is written out in the
    // other rows because a missing key and an empty text must remain distinguishable after the
    // round trip.
    const std::vector<Case> cases = {
        {"fractions of a second", {{"timestamp", "2026-08-18T14:03:12.25+02:00"}, {"manufacturer_data_hex", ""}}},
        {"no offset", {{"timestamp", "2026-08-18T14:03:12"}, {"manufacturer_data_hex", ""}}},
        {"Z instead of an offset", {{"timestamp", "2026-08-18T12:03:12Z"}, {"manufacturer_data_hex", ""}}},
        {"upper-case payload", {{"timestamp", "2026-08-18T14:03:12+02:00"}, {"manufacturer_data_hex", "00 03 AB"}}},
        {"long payload",
            {{"timestamp", "2026-08-18T14:03:12+02:00"}, {"manufacturer_data_hex", "00 01 02 03 04 05 06 07 08"}}},
        {"no payload key", {{"timestamp", "2026-08-18T14:03:12+02:00"}}},
        {"battery as a number with decimals", {{"battery_percent", 87.0}, {"manufacturer_data_hex", ""}}},
        {"name that is a number", {{"name", 5075}, {"manufacturer_data_hex", ""}}},
        {"timestamp that is a word", {{"timestamp", "gestern"}, {"manufacturer_data_hex", ""}}},
        {"year one", {{"timestamp", "0001-01-01T00:00:00+00:00"}, {"manufacturer_data_hex", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const JournalRow row = JournalRow::from_json(c.row);
        EXPECT_EQ(row.to_json(), c.row);
        // The battery and name rows have no timestamp, and operator[] on a const JSON object
        // requires the key to exist.
        if (c.row.contains("timestamp")) {
            EXPECT_EQ(row.timestamp_text(), c.row["timestamp"].get<std::string>());
        }
    }
    // The checks from here on pick cases by position: the fractional timestamp must stay first and
    // year one last, so new cases belong in between.
    const JournalRow fractional = JournalRow::from_json(cases[0].row);
    EXPECT_EQ(fractional.instant()->time_since_epoch(), std::chrono::milliseconds(1787054592250));
    // Year one lies outside the clock's range, so there is no instant, yet the text is kept and
    // still counts as a timestamp.
    EXPECT_FALSE(JournalRow::from_json(cases.back().row).instant().has_value());
    EXPECT_TRUE(JournalRow::from_json(cases.back().row).has_timestamp());
}
