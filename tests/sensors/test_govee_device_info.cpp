/*
 * Checks the reading of a sensor's device information over GATT and the conversion of the raw
 * bytes into text. The first tests cover the value, PnP and time stamp functions on their own. The
 * fixture tests run complete reads against a simulated central, whose first sensor is given a
 * behaviour before each read. They separate two kinds of trouble: a single characteristic that
 * fails is noted in its entry and the record still comes, while a failed scan or connection or a
 * stop ends the whole read with an error. The last test takes a record through JSON and back.
 */
#include "sensors/govee_device_info.h"

#include "common/ascii_text.h"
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

// A string literal passed here ends at its first zero byte, so the cases that contain zeros are
// built with bytes() instead.
GattBytes text_bytes(std::string_view text)
{
    return GattBytes(text.begin(), text.end());
}

// 2026-08-18 14:03:12.25 in Berlin (summer time, UTC+2).
const Timestamp SUMMER_AFTERNOON = sys_days {2026y / August / 18} + 12h + 3min + 12s + 250ms;

// These strings serve as keys for the values and refusals set in the simulation and for looking up
// entries in the record, so both sides have to use the same spelling of a UUID.
const std::string MODEL_UUID = bluetooth_base_uuid(0x2a24);
const std::string SERIAL_UUID = bluetooth_base_uuid(0x2a25);
const std::string FIRMWARE_UUID = bluetooth_base_uuid(0x2a26);
const std::string MANUFACTURER_UUID = bluetooth_base_uuid(0x2a29);
const std::string PNP_UUID = bluetooth_base_uuid(0x2a50);

// Returns a pointer into `information`, valid only as long as that record lives and its list is
// not changed, or nullptr when the characteristic is not listed.
const ReadableCharacteristic* entry_for(const DeviceInformation& information, const std::string& uuid)
{
    const auto found
        = std::find_if(information.readable_characteristics.begin(), information.readable_characteristics.end(),
            [&](const ReadableCharacteristic& characteristic) { return characteristic.uuid == uuid; });
    return found == information.readable_characteristics.end() ? nullptr : &*found;
}

// Holds two simulated sensors, though the tests read the first. Waiting times such as 11 s or 29 s
// run on the simulation's virtual clock.
class DeviceInfoReadTest : public ::testing::Test {
protected:
    // The simulation and read() are given the same fixed instant, so `read_at` can be compared as
    // an exact text.
    DeviceInfoReadTest() : _central(2, SimulatedTime::virtual_clock, [] { return SUMMER_AFTERNOON; }) { }

    const std::string& address() const { return _central.sensors().at(0).address; }

    DeviceInformation read(std::string_view requested, const std::stop_token& stop = {})
    {
        return read_device_information(_central, requested, 10.0, stop, [] { return SUMMER_AFTERNOON; });
    }

    // The text of the error a read ends with, and whether it was the scan's time-out.
    std::pair<std::string, bool> failure(std::string_view requested, const std::stop_token& stop = {})
    {
        // Handlers are tried from top to bottom, so the time-out comes before the general error;
        // otherwise the flag could not tell them apart if the general handler matched both.
        try {
            read(requested, stop);
        } catch (const DeviceInfoTimeoutError& error) {
            return {error.what(), true};
        } catch (const DeviceInfoError& error) {
            return {error.what(), false};
        }
        // Reached only when the read succeeded. The empty text returned then matches none of the
        // expected ones.
        ADD_FAILURE() << "the read did not fail";
        return {};
    }

    ScopedTimeZone _berlin {"Europe/Berlin"};
    SimulatedGattCentral _central;
};

} // namespace

TEST(ReadableValue, PrintableTextStaysTextEverythingElseBecomesHexadecimal)
{
    struct Case {
        const char* name;
        GattBytes value;
        std::string expected;
    };
    // Trailing zeros are dropped first, and the rest is shown as text if it is not empty, is valid
    // UTF-8 and holds only printable characters. Otherwise the complete value is shown in
    // hexadecimal, dropped zeros included: 01 00 stays "01 00". An empty value gives "leer". One
    // unprintable character turns the whole value into hexadecimal, as with "1.04\n06".
    const std::vector<Case> cases = {
        {"trailing zero bytes are dropped", bytes({'H', '5', '0', '7', '5', 0, 0}), "H5075"},
        {"binary bytes", bytes({0x01, 0x02}), "01 02"},
        {"only zeros: the complete value", bytes({0x00, 0x00}), "00 00"},
        {"nothing", {}, "leer"},
        {"a line feed is a control character", text_bytes("1.04\n06"), "31 2e 30 34 0a 30 36"},
        {"a tab too", text_bytes("a\tb"), "61 09 62"},
        {"a zero inside the text", bytes({'A', 0, 'B'}), "41 00 42"},
        {"the hexadecimal form keeps the trailing zeros", bytes({0x01, 0x00}), "01 00"},
        {"blanks are printable", text_bytes("Govee Home"), "Govee Home"},
        {"German text in UTF-8", text_bytes("Gerät Süd"), "Gerät Süd"},
        {"a four-byte character", text_bytes("\xf0\x9f\x8c\xa1"), "\xf0\x9f\x8c\xa1"},
        {"invalid UTF-8: a lone continuation byte", bytes({'a', 0x80, 'b'}), "61 80 62"},
        {"invalid UTF-8: a cut sequence", bytes({'a', 0xc3}), "61 c3"},
        {"invalid UTF-8: an overlong slash", bytes({0xc0, 0xaf}), "c0 af"},
        {"invalid UTF-8: an encoded surrogate", bytes({0xed, 0xa0, 0x80}), "ed a0 80"},
        {"a C1 control character", bytes({0xc2, 0x85}), "c2 85"},
        {"a zero-width format character", text_bytes("a\xe2\x80\x8b"), "61 e2 80 8b"},
        {"a line separator", text_bytes("a\xe2\x80\xa8"), "61 e2 80 a8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readable_value(c.value), c.expected) << c.name;
    }
}

TEST(PnpId, SevenBytesSplitLittleEndianAnyOtherLengthGivesNothing)
{
    // Byte 0 is the source in decimal, followed by three 16-bit numbers with the low byte first:
    // 88 ec becomes 0xEC88, 01 00 becomes 0x0001 and 10 00 becomes 0x0010.
    EXPECT_EQ(decode_pnp_id(bytes({0x01, 0x88, 0xec, 0x01, 0x00, 0x10, 0x00})),
        (std::map<std::string, std::string> {{"PnP-ID-Quelle", "1"}, {"PnP-Hersteller-ID", "0xEC88"},
            {"PnP-Produkt-ID", "0x0001"}, {"PnP-Produktversion", "0x0010"}}));
    // High bytes must be treated as unsigned: ff gives 255, and ab cd gives 0xCDAB. Four digits
    // are written, with upper-case letters.
    EXPECT_EQ(decode_pnp_id(bytes({0xff, 0xab, 0xcd, 0x00, 0xff, 0x34, 0x12})),
        (std::map<std::string, std::string> {{"PnP-ID-Quelle", "255"}, {"PnP-Hersteller-ID", "0xCDAB"},
            {"PnP-Produkt-ID", "0xFF00"}, {"PnP-Produktversion", "0x1234"}}));
    // Six, eight and no bytes. Nothing is decoded from the part that is there.
    for (const GattBytes& wrong : {bytes({0x01, 0x88, 0xec, 0x01, 0x00, 0x10}),
             bytes({0x01, 0x88, 0xec, 0x01, 0x00, 0x10, 0x00, 0x00}), GattBytes {}}) {
        EXPECT_TRUE(decode_pnp_id(wrong).empty()) << wrong.size() << " bytes";
    }
}

TEST(LocalIsoTimestampWithMicroseconds, AlwaysSixFractionalDigitsAndTheLocalOffset)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    // 12:03:12.25 UTC is shown two hours later in summer. In winter, 23:30 UTC on 5 January is
    // 00:30 on the 6th, so the date changes as well, and the fraction is written even when it is
    // zero.
    EXPECT_EQ(local_iso_timestamp_with_microseconds(SUMMER_AFTERNOON), "2026-08-18T14:03:12.250000+02:00");
    EXPECT_EQ(local_iso_timestamp_with_microseconds(sys_days {2026y / January / 5} + 23h + 30min),
        "2026-01-06T00:30:00.000000+01:00");
}

TEST_F(DeviceInfoReadTest, ReadsEveryReadableCharacteristicAndFillsTheStandardFields)
{
    // Requested in lower case, found ignoring case.
    const DeviceInformation information = read(ascii_lower(address()));

    EXPECT_EQ(information.read_at, "2026-08-18T14:03:12.250000+02:00");
    EXPECT_EQ(information.address, address());
    EXPECT_EQ(information.ble_name, _central.sensors().at(0).name);
    ASSERT_TRUE(information.rssi_dbm.has_value());
    // The strength heard in the scan may differ from the sensor's nominal one by up to 2 dBm.
    EXPECT_NEAR(*information.rssi_dbm, _central.sensors().at(0).rssi_dbm, 2);
    ASSERT_EQ(information.manufacturer_data.count("0xEC88"), 1U);
    // Two digits per byte with a blank between them: 6 * 3 - 1 = 17 characters, without a blank at
    // the end.
    EXPECT_EQ(information.manufacturer_data.at("0xEC88").size(), 6U * 3 - 1); // six bytes as "xx xx …"

    // The serial number is the sensor's address without its colons: the pairs start at positions
    // 0, 3, 6, 9, 12 and 15. The PnP value appears once as raw bytes and again as its four decoded
    // parts.
    const std::map<std::string, std::string> expected_fields = {
        {"Modellnummer", "H5075"},
        {"Seriennummer",
            address().substr(0, 2) + address().substr(3, 2) + address().substr(6, 2) + address().substr(9, 2)
                + address().substr(12, 2) + address().substr(15, 2)},
        {"Firmware-Version", "1.04.06"},
        {"Hardware-Version", "1.00.01"},
        {"Hersteller", "Govee"},
        {"PnP-ID", "01 88 ec 01 00 10 00"},
        {"PnP-ID-Quelle", "1"},
        {"PnP-Hersteller-ID", "0xEC88"},
        {"PnP-Produkt-ID", "0x0001"},
        {"PnP-Produktversion", "0x0010"},
    };
    for (const auto& [label, value] : expected_fields) {
        // Asserted first because at() throws on a missing label, which would hide the name of the
        // label.
        ASSERT_EQ(information.standard_fields.count(label), 1U) << label;
        EXPECT_EQ(information.standard_fields.at(label), value) << label;
    }
    // The system identifier holds binary bytes; the sensor offers no software version.
    EXPECT_EQ(information.standard_fields.at("System-ID").substr(0, 8), "a4 c1 38");
    EXPECT_EQ(information.standard_fields.count("Software-Version"), 0U);
    // The ten expected fields plus the System-ID checked above, so an unexpected extra field fails
    // here.
    EXPECT_EQ(information.standard_fields.size(), expected_fields.size() + 1);

    EXPECT_EQ(information.service_uuids,
        (std::vector<std::string> {
            bluetooth_base_uuid(0x1800), bluetooth_base_uuid(0x180a), std::string(H5075_VENDOR_SERVICE_UUID)}));
    // Two of the generic access service, seven of the device information, the vendor's readable key;
    // the command (write and notify) and data (notify) characteristics are neither read nor listed.
    EXPECT_EQ(information.readable_characteristics.size(), 10U);
    EXPECT_EQ(entry_for(information, std::string(H5075_CONTROL_CHARACTERISTIC_UUID)), nullptr);
    EXPECT_EQ(entry_for(information, std::string(H5075_DATA_CHARACTERISTIC_UUID)), nullptr);
    const ReadableCharacteristic* model = entry_for(information, MODEL_UUID);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(*model, (ReadableCharacteristic {MODEL_UUID, "Model Number String", "H5075", std::nullopt}));
    const ReadableCharacteristic* appearance = entry_for(information, bluetooth_base_uuid(0x2a01));
    ASSERT_NE(appearance, nullptr);
    // Nothing remains once the zeros are dropped, so the complete value is shown in hexadecimal.
    EXPECT_EQ(appearance->value, "00 00");

    // Read only: nothing was written and the connection was closed.
    const std::vector<std::string> transcript = _central.transcript();
    // The transcript would also list writes, so these two entries show that the connection was
    // opened once and closed again.
    EXPECT_EQ(transcript, (std::vector<std::string> {"connect " + address(), "disconnect"}));
}

TEST_F(DeviceInfoReadTest, MissingStrangeAndRefusedCharacteristicsAreRecordedNotFailures)
{
    // Two different kinds of absence are set up: a value of std::nullopt removes the
    // characteristic from the sensor, while a refused read leaves it listed but unreadable. The
    // first leaves no entry, the second an entry with an error.
    SimulatedGattBehaviour behaviour;
    behaviour.served_values[SERIAL_UUID] = std::nullopt; // not offered at all
    behaviour.served_values[FIRMWARE_UUID] = text_bytes("1.04\n06");
    behaviour.served_values[MANUFACTURER_UUID] = bytes({'G', 0xf6, 'v', 'e', 'e'}); // Latin-1, not UTF-8
    behaviour.served_values[PNP_UUID] = bytes({0x01, 0x88, 0xec, 0x01, 0x00, 0x10}); // one byte short
    behaviour.refused_reads = {MODEL_UUID};
    _central.set_behaviour(address(), behaviour);

    const DeviceInformation information = read(address());

    EXPECT_EQ(information.standard_fields.count("Seriennummer"), 0U);
    EXPECT_EQ(entry_for(information, SERIAL_UUID), nullptr);
    EXPECT_EQ(information.standard_fields.at("Firmware-Version"), "31 2e 30 34 0a 30 36");
    EXPECT_EQ(information.standard_fields.at("Hersteller"), "47 f6 76 65 65");
    // With six bytes the raw value is still shown, but the four parts decoded from it are missing,
    // since decoding needs exactly seven.
    EXPECT_EQ(information.standard_fields.at("PnP-ID"), "01 88 ec 01 00 10");
    for (const char* part : {"PnP-ID-Quelle", "PnP-Hersteller-ID", "PnP-Produkt-ID", "PnP-Produktversion"}) {
        EXPECT_EQ(information.standard_fields.count(part), 0U) << part;
    }
    const ReadableCharacteristic* model = entry_for(information, MODEL_UUID);
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->value.has_value());
    EXPECT_EQ(model->error, "Das Gerät hat das Lesen verweigert.");
    // Standard fields are filled from values that were read; a refused characteristic gives none,
    // not even an empty one.
    EXPECT_EQ(information.standard_fields.count("Modellnummer"), 0U);
    // The read went on after the refusal: the characteristics behind it are there.
    EXPECT_NE(entry_for(information, PNP_UUID), nullptr);
    // Ten as in the undisturbed read, less the serial number that is not offered. The refused
    // model number still counts.
    EXPECT_EQ(information.readable_characteristics.size(), 9U);
}

TEST_F(DeviceInfoReadTest, ASluggishSensorsReadsRunOutOneByOneAndTheRecordStillComes)
{
    SimulatedGattBehaviour behaviour;
    // The delay is still short enough for the connection to be made, so only the reads run out.
    behaviour.step_delay = 11s; // each read needs longer than its 10 s
    _central.set_behaviour(address(), behaviour);

    const DeviceInformation information = read(address());

    ASSERT_EQ(information.readable_characteristics.size(), 10U);
    for (const ReadableCharacteristic& characteristic : information.readable_characteristics) {
        EXPECT_EQ(characteristic.error, "Das Gerät hat nicht rechtzeitig geantwortet.") << characteristic.uuid;
    }
    // All entries carry an error, so no value is left to fill a field, yet the record itself is
    // returned.
    EXPECT_TRUE(information.standard_fields.empty());
}

TEST_F(DeviceInfoReadTest, FailuresEndWithTheirGermanTexts)
{
    const std::string connection_failed = "GATT-Verbindung oder Lesezugriff fehlgeschlagen: ";
    struct Case {
        const char* name;
        SimulatedGattBehaviour behaviour;
        // Hanging is a property of the central's scan and not of one sensor, so it stands beside
        // the behaviour.
        bool discovery_hangs;
        std::string expected;
        bool timeout;
    };
    SimulatedGattBehaviour silent;
    silent.advertising = false;
    SimulatedGattBehaviour refusing;
    refusing.refuses_connection = true;
    SimulatedGattBehaviour dropping;
    // A connection lost after three reads ends the whole read, unlike a refused characteristic,
    // and the values read so far are not returned.
    dropping.drop_after_reads = 3;
    SimulatedGattBehaviour slow_to_connect;
    slow_to_connect.step_delay = 29s; // the connection needs 1.5 s more than its 30 s
    const std::vector<Case> cases = {
        {"not advertising", silent, false, "Das Gerät sendet zurzeit nicht oder ist nicht in Reichweite.", false},
        {"heard but refusing the connection", refusing, false,
            connection_failed + "Das Gerät hat die Verbindung abgelehnt.", false},
        {"the connection breaks between reads", dropping, false,
            connection_failed + "Die Verbindung zum Gerät ist abgebrochen.", false},
        {"the connection is not made in time", slow_to_connect, false,
            connection_failed + "Das Gerät hat sich innerhalb der Wartezeit nicht gemeldet.", false},
        {"the scan does not end", {}, true, "Die Bluetooth-Suche hat nicht innerhalb von 15 Sekunden geendet.", true},
    };
    // Both settings are set anew for each case, so nothing from the case before remains in force.
    // Only the hanging scan is expected to raise the time-out type; a connection that takes too
    // long counts as a general error.
    for (const Case& c : cases) {
        _central.set_behaviour(address(), c.behaviour);
        _central.set_discovery_hangs(c.discovery_hangs);
        EXPECT_EQ(failure(address()), std::pair(c.expected, c.timeout)) << c.name;
    }
    // An address nobody has, while the sensors are heard.
    _central.set_behaviour(address(), {});
    _central.set_discovery_hangs(false);
    EXPECT_EQ(failure("A4:C1:38:00:00:00"),
        std::pair(std::string("Das Gerät sendet zurzeit nicht oder ist nicht in Reichweite."), false));

    std::stop_source stop;
    // The stop is requested before the read begins, so the read has to notice it although the
    // sensor would answer.
    stop.request_stop();
    EXPECT_EQ(failure(address(), stop.get_token()),
        std::pair(std::string("Das Lesen der Geräteinformationen wurde abgebrochen."), false));
}

TEST_F(DeviceInfoReadTest, TheStoredFormRoundTripsAndToleratesDamage)
{
    SimulatedGattBehaviour behaviour;
    // One refusal puts an entry with an error and no value into the record, so the round trip
    // covers both kinds of entry.
    behaviour.refused_reads = {MODEL_UUID};
    _central.set_behaviour(address(), behaviour);
    const DeviceInformation information = read(address());

    const nlohmann::json json = device_information_json(information);
    const std::string text = json.dump();
    // Keys are written sorted; a value entry carries "value", a refused one "error".
    EXPECT_EQ(text.rfind("{\"address\":", 0), 0U) << text.substr(0, 40);
    EXPECT_TRUE(json.at("readable_characteristics").at(0).contains("value"));
    // Goes through the text and not just the JSON object, since text is what gets stored.
    EXPECT_EQ(device_information_from_json(nlohmann::json::parse(text)), information);

    // Each part is damaged in its own way and judged on its own. Scalars of the wrong type fall
    // back to empty, a map loses only its bad entry, a list drops the element that is no object,
    // and a text in place of a list gives an empty list.
    const nlohmann::json damaged = nlohmann::json::parse(R"({"address": 5, "ble_name": "X", "rssi_dbm": "laut",
        "standard_fields": {"Modellnummer": "H5075", "kaputt": 3}, "readable_characteristics": [7, {"uuid": "u"}],
        "service_uuids": "nicht-liste"})");
    const DeviceInformation tolerated = device_information_from_json(damaged);
    EXPECT_EQ(tolerated.address, "");
    EXPECT_EQ(tolerated.ble_name, "X");
    EXPECT_FALSE(tolerated.rssi_dbm.has_value());
    EXPECT_EQ(tolerated.standard_fields, (std::map<std::string, std::string> {{"Modellnummer", "H5075"}}));
    ASSERT_EQ(tolerated.readable_characteristics.size(), 1U);
    // An entry holding only a UUID is kept; it needs neither a value nor an error.
    EXPECT_EQ(tolerated.readable_characteristics[0].uuid, "u");
    EXPECT_TRUE(tolerated.service_uuids.empty());
    // JSON that is not an object at all gives an empty record instead of an exception.
    EXPECT_EQ(device_information_from_json(nlohmann::json::array()), DeviceInformation {});
}
