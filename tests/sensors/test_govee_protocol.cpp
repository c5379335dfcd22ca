/*
 * Checks the decoding of H5075 manufacturer data and the text forms made from a reading. Byte
 * tables go through decode_h5075_manufacturer_data, and the results are compared field by field,
 * or by exception text where decoding must fail. Readings then pass through to_dict and
 * row_json_text, whose output is compared as exact text. Tests that expect a local time set the
 * process's zone with a ScopedTimeZone first, because the same moment reads differently in each
 * zone.
 */
#include "sensors/govee_protocol.h"

#include "support/byte_list.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace hygrowart;
using hygrowart::testing::ScopedTimeZone;
using namespace std::chrono;

using hygrowart::testing::bytes;

namespace {

// 2026-08-18 14:03:12.987 in Berlin (summer time, UTC+2).
const Timestamp SUMMER_AFTERNOON = sys_days {2026y / August / 18} + 12h + 3min + 12s + 987ms;

// A reading with every optional argument given. The address is passed in lower case on purpose, so
// that tests can see it come back in upper case.
H5075Reading sample_reading()
{
    return decode_h5075_manufacturer_data(
        bytes({0x00, 0x03, 0x41, 0xc5, 0x64, 0x00}), "a4:c1:38:12:34:56", "GVH5075_3A2B", SUMMER_AFTERNOON, -67);
}

} // namespace

struct DecodeCase {
    std::vector<std::uint8_t> payload;
    double temperature_c;
    double humidity_percent;
    int battery_percent;
    // Serves both as the expected hexadecimal copy and as the trace label that names the failing
    // row.
    const char* hex;
};

TEST(GoveeProtocol, DecodesPublishedVectors)
{
    // Bytes 1 to 3 form one big-endian number whose top bit is the sign of the temperature.
    // 0x0341c5 is 213445: the thousands, 213, give 21.3 °C and the remainder, 445, gives 44.5 %.
    // In 0x80cd97 the sign bit is set and the rest is 52631, hence -5.2 °C and 63.1 %. Byte 4 is
    // the battery level.
    const std::vector<DecodeCase> cases = {
        {bytes({0x00, 0x03, 0x41, 0xc5, 0x64, 0x00}), 21.3, 44.5, 100, "00 03 41 c5 64 00"},
        {bytes({0x00, 0x80, 0xcd, 0x97, 0x39}), -5.2, 63.1, 57, "00 80 cd 97 39"},
        {bytes({0x00, 0x03, 0x4d, 0xb2, 0x64, 0x00}), 21.6, 49.8, 100, "00 03 4d b2 64 00"},
        {bytes({0x00, 0x03, 0x0f, 0xc9, 0x35, 0x00}), 20.0, 64.9, 53, "00 03 0f c9 35 00"},
        {bytes({0x00, 0x81, 0xc2, 0x89, 0x64, 0x00}), -11.5, 33.7, 100, "00 81 c2 89 64 00"},
        // The edges of plausibility: exactly 100.0 °C either way, humidity 99.9, battery 0.
        {bytes({0x00, 0x0f, 0x46, 0x27, 0x00}), 100.0, 99.9, 0, "00 0f 46 27 00"},
        {bytes({0x00, 0x8f, 0x46, 0x27, 0x64}), -100.0, 99.9, 100, "00 8f 46 27 64"},
        // Bytes 0 and 5+ are not interpreted but kept in the hexadecimal copy.
        {bytes({0xff, 0x03, 0x41, 0xc5, 0x64, 0xab, 0xcd}), 21.3, 44.5, 100, "ff 03 41 c5 64 ab cd"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.hex);
        const H5075Reading reading = decode_h5075_manufacturer_data(c.payload, "A4:C1:38:12:34:56", "GVH5075_3A2B");
        EXPECT_DOUBLE_EQ(reading.temperature_c, c.temperature_c);
        EXPECT_DOUBLE_EQ(reading.relative_humidity_percent, c.humidity_percent);
        EXPECT_EQ(reading.battery_percent, c.battery_percent);
        EXPECT_EQ(reading.manufacturer_data_hex, c.hex);
    }
}

TEST(GoveeProtocol, SignBitWithSmallMagnitudeGivesNegativeZero)
{
    const H5075Reading reading
        = decode_h5075_manufacturer_data(bytes({0x00, 0x80, 0x01, 0x90, 0x64}), "A4:C1:38:12:34:56", "GVH5075_3A2B");
    // Negative zero compares equal to 0.0, so this line alone would accept a lost sign; the
    // signbit check tells the two apart.
    EXPECT_EQ(reading.temperature_c, 0.0);
    EXPECT_TRUE(std::signbit(reading.temperature_c));
    EXPECT_DOUBLE_EQ(reading.relative_humidity_percent, 40.0);
    EXPECT_NE(row_json_text(to_dict(reading)).find("\"temperature_c\":-0.0,"), std::string::npos);
}

TEST(GoveeProtocol, RefusesShortOrImplausiblePayloadsWithExactTexts)
{
    // Five bytes are the minimum, so four fail on length. 0x0f4628 is 1001000, one more than the
    // accepted 1000999, and tips the temperature from 100.0 to 100.1.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {bytes({0x00, 0x03, 0x41, 0xc5}), "H5075 payload too short: 4 bytes"},
        {bytes({}), "H5075 payload too short: 0 bytes"},
        {bytes({0x00, 0x7f, 0xff, 0xff, 0x64}), "Implausible temperature in H5075 payload: 838.8"},
        {bytes({0x00, 0xff, 0xff, 0xff, 0x64}), "Implausible temperature in H5075 payload: -838.8"},
        {bytes({0x00, 0x0f, 0x46, 0x28, 0x64}), "Implausible temperature in H5075 payload: 100.1"},
        // Temperature is checked before the battery.
        {bytes({0x00, 0x7f, 0xff, 0xff, 0xff}), "Implausible temperature in H5075 payload: 838.8"},
        {bytes({0x00, 0x03, 0x41, 0xc5, 0x65}), "Implausible battery level in H5075 payload: 101"},
        {bytes({0x00, 0x03, 0x41, 0xc5, 0xff}), "Implausible battery level in H5075 payload: 255"},
    };
    for (const auto& [payload, message] : cases) {
        SCOPED_TRACE(message);
        // Caught by hand because the message is compared too. ADD_FAILURE does not end the test,
        // so the remaining rows still run.
        try {
            decode_h5075_manufacturer_data(payload, "A4:C1:38:12:34:56", "GVH5075_3A2B");
            ADD_FAILURE() << "decoded although it should not";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(GoveeProtocol, UpperCasesTheAddressAndKeepsNameAndSignal)
{
    const H5075Reading reading = sample_reading();
    EXPECT_EQ(reading.address, "A4:C1:38:12:34:56");
    EXPECT_EQ(reading.name, "GVH5075_3A2B");
    EXPECT_EQ(reading.rssi_dbm, -67);
    EXPECT_EQ(reading.timestamp, SUMMER_AFTERNOON);

    // Signal and timestamp are left out here to exercise their defaults.
    const H5075Reading without_signal
        = decode_h5075_manufacturer_data(bytes({0x00, 0x03, 0x41, 0xc5, 0x64}), "a4:c1:38:12:34:56", "Küche");
    EXPECT_FALSE(without_signal.rssi_dbm.has_value());
    EXPECT_EQ(without_signal.name, "Küche");
    // Without a timestamp the reading carries the moment of decoding.
    EXPECT_LT(abs(system_clock::now() - without_signal.timestamp), 5s);
}

TEST(GoveeProtocol, RowFormHasTheKeysInOrderAndTheExactNumberForms)
{
    // Must be in place before the row is built: 12:03:12.987 UTC becomes 14:03:12+02:00 only under
    // Berlin's summer time.
    const ScopedTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(row_json_text(to_dict(sample_reading())),
        R"({"timestamp":"2026-08-18T14:03:12+02:00","address":"A4:C1:38:12:34:56","name":"GVH5075_3A2B",)"
        R"("temperature_c":21.3,"relative_humidity_percent":44.5,"battery_percent":100,"rssi_dbm":-67,)"
        R"("manufacturer_data_hex":"00 03 41 c5 64 00"})");

    // Whole values keep their decimal point, a missing signal is null, names stay unescaped.
    const H5075Reading whole = decode_h5075_manufacturer_data(
        bytes({0x00, 0x03, 0x0f, 0xc9, 0x35, 0x00}), "A4:C1:38:00:00:01", "Küche H5075", SUMMER_AFTERNOON);
    const std::string text = row_json_text(to_dict(whole));
    EXPECT_NE(text.find(R"("name":"Küche H5075","temperature_c":20.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("rssi_dbm":null,)"), std::string::npos) << text;
}

TEST(GoveeProtocol, TimestampTextIsLocalWithNumericOffsetAndWholeSeconds)
{
    // One millisecond before a full minute: rounding instead of cutting would move the Berlin text
    // to midnight of the next day.
    const Timestamp winter_evening = sys_days {2026y / January / 5} + 22h + 59min + 59s + 999ms;
    struct Case {
        const char* zone;
        Timestamp moment;
        const char* text;
    };
    // The half-hour zones check the offset's minutes on both sides of UTC: 12:03 plus 5:30 is
    // 17:33, and 22:59 minus 3:30 is 19:29.
    const std::vector<Case> cases = {
        {"Europe/Berlin", SUMMER_AFTERNOON, "2026-08-18T14:03:12+02:00"},
        {"Europe/Berlin", winter_evening, "2026-01-05T23:59:59+01:00"},
        {"UTC", SUMMER_AFTERNOON, "2026-08-18T12:03:12+00:00"},
        {"Asia/Kolkata", SUMMER_AFTERNOON, "2026-08-18T17:33:12+05:30"},
        {"America/St_Johns", winter_evening, "2026-01-05T19:29:59-03:30"},
        {"America/New_York", SUMMER_AFTERNOON, "2026-08-18T08:03:12-04:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // The Berlin rows stand first, so they are checked before a skip can come into play.
        if (std::string_view(c.zone) != "Europe/Berlin") {
            HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE();
        }
        const ScopedTimeZone zone(c.zone);
        EXPECT_EQ(local_iso_timestamp(c.moment), c.text);
    }
}

TEST(GoveeProtocol, TimestampTextAcrossTheAutumnClockChange)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    // 2026-10-25: 03:00 summer time becomes 02:00 winter time; 02:30 happens twice.
    const Timestamp first = sys_days {2026y / October / 25} + 0h + 30min;
    // An hour later in UTC, yet the same wall-clock time: 00:30 plus two hours and 01:30 plus one
    // hour are both 02:30. Only the offset distinguishes them.
    const Timestamp second = first + 1h;
    EXPECT_EQ(local_iso_timestamp(first), "2026-10-25T02:30:00+02:00");
    EXPECT_EQ(local_iso_timestamp(second), "2026-10-25T02:30:00+01:00");
}

TEST(GoveeProtocol, RowJsonTextSurvivesNamesThatAreNotUtf8)
{
    // The name is replaced after decoding, so only the JSON step meets the invalid bytes. Each of
    // the two becomes its own replacement character, U+FFFD, written ef bf bd in UTF-8.
    H5075Reading reading = sample_reading();
    reading.name = std::string("GVH5075_\xff\xfe", 10);
    std::string text;
    ASSERT_NO_THROW(text = row_json_text(to_dict(reading), 2));
    EXPECT_NE(text.find("\"name\": \"GVH5075_\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << text;
}
