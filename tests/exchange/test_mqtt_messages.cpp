// What goes to the broker, without a broker: the state object of a reading, the discovery
// configs Home Assistant builds its entities from, and the check of a topic prefix.

#include "exchange/mqtt_messages.h"

#include "analysis/measurement_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace hygrowart;
using Json = nlohmann::ordered_json;

namespace {

// Rows come in as journal text, so each test also goes through from_json and its handling of
// missing or ill-typed fields. Malformed JSON throws in Json::parse and fails the test instead of
// yielding an empty row.
JournalRow row_from(const std::string& text)
{
    return JournalRow::from_json(Json::parse(text));
}

} // namespace

TEST(MqttState, TheObjectCarriesTheReadingItsDerivedValuesAndNullWhereOneIsMissing)
{
    const JournalRow full = row_from(R"({"timestamp": "2026-08-18T14:03:12+02:00", "address": "A4:C1:38:0A:0B:0C",
        "name": "GVH5075_0B0C", "temperature_c": 21.4, "relative_humidity_percent": 55.2, "battery_percent": 87,
        "rssi_dbm": -71, "manufacturer_data_hex": "00 03 45 c8 57 00", "source": "esphome_proxy"})");
    const Json state = Json::parse(mqtt_state_payload(full));
    // The expected values come from the same inputs as the row, 21.4 °C and 55.2 %. Both are
    // present, so the optionals dereferenced below hold a value.
    const DerivedValues derived = calculated_values(21.4, 55.2);
    // These are the exact keys in their exact order. Json is ordered_json, so items() walks the
    // object in the order it was written, and an extra, missing or moved key fails the comparison.
    const std::vector<std::string> keys = {"temperature_c", "relative_humidity_percent", "dew_point_c",
        "absolute_humidity_g_m3", "battery_percent", "rssi_dbm", "timestamp", "source"};
    std::vector<std::string> actual;
    for (const auto& [key, _] : state.items()) {
        actual.push_back(key);
    }
    EXPECT_EQ(actual, keys);
    EXPECT_EQ(state["temperature_c"], 21.4);
    EXPECT_EQ(state["relative_humidity_percent"], 55.2);
    // The payload carries two decimals: times 100, rounded, divided by 100, so 12.046 would become
    // 12.05. A change of the precision has to be made here as well.
    EXPECT_DOUBLE_EQ(state["dew_point_c"].get<double>(), std::round(*derived.dew_point_c * 100) / 100);
    EXPECT_DOUBLE_EQ(
        state["absolute_humidity_g_m3"].get<double>(), std::round(*derived.absolute_humidity_g_m3 * 100) / 100);
    // The comparison above takes its expectation from calculated_values and would not notice an
    // error there that also reached the payload. This fixed figure is independent of it.
    EXPECT_NEAR(state["dew_point_c"].get<double>(), 12.0, 0.5); // a plausible dew point, not a slipped unit
    EXPECT_EQ(state["battery_percent"], 87);
    EXPECT_EQ(state["rssi_dbm"], -71);
    EXPECT_EQ(state["timestamp"], "2026-08-18T14:03:12+02:00");
    EXPECT_EQ(state["source"], "esphome_proxy");

    // null_keys is the complete list for a row: the loop below requires null for the keys in it
    // and a value for the other ones.
    struct Case {
        const char* what;
        const char* row;
        std::vector<std::string> null_keys;
        const char* source;
    };
    // Dew point and absolute humidity need both temperature and humidity, so losing either input
    // turns both to null. A temperature given as text counts as missing and leaves the rest of the
    // row usable. The first and third rows name no source and are reported as "advertisement".
    const std::vector<Case> cases = {
        {"no humidity", R"({"address": "A4:C1:38:0A:0B:0C", "timestamp": "2026-08-18T14:03:12+02:00",
            "temperature_c": 21.4, "battery_percent": 87, "rssi_dbm": -71})",
            {"relative_humidity_percent", "dew_point_c", "absolute_humidity_g_m3"}, "advertisement"},
        {"no RSSI, battery or time", R"({"address": "A4:C1:38:0A:0B:0C", "temperature_c": 21.4,
            "relative_humidity_percent": 55.2, "rssi_dbm": null, "source": "peer_pc"})",
            {"battery_percent", "rssi_dbm", "timestamp"}, "peer_pc"},
        {"temperature as text", R"({"address": "A4:C1:38:0A:0B:0C", "timestamp": "2026-08-18T14:03:12+02:00",
                 "battery_percent": 87, "rssi_dbm": -71, "temperature_c": "warm",
            "relative_humidity_percent": 55.2})",
            {"temperature_c", "dew_point_c", "absolute_humidity_g_m3"}, "advertisement"},
    };
    for (const Case& c : cases) {
        const Json sparse = Json::parse(mqtt_state_payload(row_from(c.row)));
        for (const std::string& key : keys) {
            const bool expect_null = std::find(c.null_keys.begin(), c.null_keys.end(), key) != c.null_keys.end();
            // at() throws for an absent key, so a missing value has to be sent as an explicit
            // null; leaving the key out would fail here.
            EXPECT_EQ(sparse.at(key).is_null(), expect_null) << c.what << ": " << key;
        }
        EXPECT_EQ(sparse["source"], c.source) << c.what;
    }
}

TEST(MqttTopics, UseTheAddressWithoutColonsInUpperCase)
{
    const JournalRow row = row_from(R"({"address": "a4:c1:38:0a:0b:0c", "temperature_c": 20.5})");
    const std::optional<MqttMessage> message = mqtt_state_message("haus/keller", row);
    // Asserted, not merely expected, because the next lines dereference the optional.
    ASSERT_TRUE(message);
    EXPECT_EQ(message->topic, "haus/keller/A4C1380A0B0C/state");
    // A broker hands a retained message to every later subscriber, so a retained state could pass
    // off an old reading as a new one. The discovery configs, in contrast, are retained.
    EXPECT_FALSE(message->retain);
    EXPECT_EQ(mqtt_status_topic("hygrowart"), "hygrowart/status");
    EXPECT_EQ(mqtt_device_key("A4:C1:38:0A:0B:0C"), "A4C1380A0B0C");
    const auto configs = mqtt_discovery_messages("homeassistant", "hygrowart", "a4:c1:38:0a:0b:0c", "");
    ASSERT_FALSE(configs.empty());
    // The two spellings differ on purpose: topics and keys drop the colons, while the device
    // connection keeps them. Both are in upper case even though the address came in lower case.
    EXPECT_EQ(
        Json::parse(configs[0].payload)["device"]["connections"], Json::parse(R"([["mac", "A4:C1:38:0A:0B:0C"]])"));
}

// A topic is built from six hexadecimal pairs only: a wildcard, a level separator or any other
// text where an address belongs would make a topic the broker refuses, or one that names others.
TEST(MqttTopics, TextThatIsNoSensorAddressGetsNoTopic)
{
    // Several entries are near misses. "+C" is something a lenient number parser would read as 12,
    // and the two bytes of "ä" fill the place of a pair, so the total length is still 17. The form
    // without colons is the device key that the code itself produces, yet it is not accepted as an
    // address.
    const std::vector<std::string> not_addresses = {"#", "+", "", "A4:C1:38:0A:0B:0C/#", "A4:C1:38:0A:0B",
        "A4:C1:38:0A:0B:0G", "A4-C1-38-0A-0B-0C", "A4C1380A0B0C", " A4:C1:38:0A:0B:0C", "A4:C1:38:0A:0B:0C\n",
        "A4:C1:38:0A:0B:+C", "\xc3\xa4:C1:38:0A:0B:0C"};
    for (const std::string& address : not_addresses) {
        // The object is built directly, not parsed from text, so the line feed needs no escaping.
        // A valid temperature is included so that the address is the only thing wrong with the
        // row.
        const JournalRow row = JournalRow::from_json({{"address", address}, {"temperature_c", 20.5}});
        // Each of the four functions has to refuse by itself, since each can be called without the
        // others. Three return an empty optional, discovery an empty list.
        EXPECT_FALSE(mqtt_state_message("hygrowart", row)) << address;
        EXPECT_FALSE(mqtt_state_topic("hygrowart", address)) << address;
        EXPECT_FALSE(mqtt_device_key(address)) << address;
        EXPECT_TRUE(mqtt_discovery_messages("homeassistant", "hygrowart", address, "Keller").empty()) << address;
    }
}

TEST(MqttDiscovery, SixRetainedConfigsDescribeTheQuantitiesOfOneDevice)
{
    const auto messages = mqtt_discovery_messages("homeassistant", "hygrowart", "A4:C1:38:0A:0B:0C", "Keller", 900);
    // state_key is the link between the two kinds of message: it must be a key of the state
    // object, because the value template reads it from there. An empty device_class means that the
    // key must be absent from the config.
    struct Expected {
        std::string quantity;
        std::string unit;
        std::optional<std::string> device_class;
        std::string state_key;
        bool diagnostic;
    };
    const std::vector<Expected> expected = {
        {"temperature", "°C", "temperature", "temperature_c", false},
        {"humidity", "%", "humidity", "relative_humidity_percent", false},
        {"dew_point", "°C", "temperature", "dew_point_c", false},
        {"absolute_humidity", "g/m³", std::nullopt, "absolute_humidity_g_m3", false},
        {"battery", "%", "battery", "battery_percent", true},
        {"rssi", "dBm", "signal_strength", "rssi_dbm", true},
    };
    // The loop below pairs messages and expectations by index, so the order counts, and a shorter
    // list would be read past its end without this assertion.
    ASSERT_EQ(messages.size(), expected.size());
    std::set<std::string> unique_ids;
    for (std::size_t index = 0; index < expected.size(); ++index) {
        const Expected& e = expected[index];
        const MqttMessage& message = messages[index];
        // For the third entry this gives
        // homeassistant/sensor/hygrowart_A4C1380A0B0C_dew_point/config.
        EXPECT_EQ(message.topic, "homeassistant/sensor/hygrowart_A4C1380A0B0C_" + e.quantity + "/config");
        // Retained, so that a Home Assistant started after these were sent still receives the
        // configs from the broker.
        EXPECT_TRUE(message.retain) << e.quantity;
        const Json config = Json::parse(message.payload);
        EXPECT_EQ(config["unique_id"], "hygrowart_A4C1380A0B0C_" + e.quantity);
        unique_ids.insert(config["unique_id"].get<std::string>());
        // All six entities listen on the same topic; only the value template tells them apart.
        EXPECT_EQ(config["state_topic"], "hygrowart/A4C1380A0B0C/state") << e.quantity;
        EXPECT_EQ(config["value_template"], "{{ value_json." + e.state_key + " }}") << e.quantity;
        EXPECT_EQ(config["unit_of_measurement"], e.unit) << e.quantity;
        if (e.device_class) {
            EXPECT_EQ(config["device_class"], *e.device_class) << e.quantity;
        } else {
            EXPECT_FALSE(config.contains("device_class")) << e.quantity;
        }
        EXPECT_EQ(config["state_class"], "measurement") << e.quantity;
        if (e.diagnostic) {
            EXPECT_EQ(config["entity_category"], "diagnostic") << e.quantity;
        } else {
            EXPECT_FALSE(config.contains("entity_category")) << e.quantity;
        }
        EXPECT_EQ(config["expire_after"], 900) << e.quantity;
        EXPECT_EQ(config["availability_topic"], "hygrowart/status") << e.quantity;
        EXPECT_EQ(config["payload_available"], "online");
        EXPECT_EQ(config["payload_not_available"], "offline");
        EXPECT_EQ(config["device"]["name"], "Keller");
        EXPECT_EQ(config["device"]["model"], "H5075");
        // Home Assistant groups entities by this identifier, so it is the same in all six configs
        // and, unlike unique_id, carries no quantity.
        EXPECT_EQ(config["device"]["identifiers"], Json::array({"hygrowart_A4C1380A0B0C"}));
        EXPECT_EQ(config["device"]["connections"], Json::parse(R"([["mac", "A4:C1:38:0A:0B:0C"]])"));
    }
    EXPECT_EQ(unique_ids.size(), expected.size());
}

// A sensor falls silent: after three scan intervals its entities become unavailable, but never
// before the shared folder's batches of a few minutes could have come.
TEST(MqttDiscovery, EntitiesExpireAfterThreeScanIntervalsAndNoSoonerThanAQuarterOfAnHour)
{
    // clang-format off
    const std::vector<std::pair<int, int>> cases = {
        {10, 900}, {60, 900}, {300, 900}, {301, 903}, {600, 1800}, {3600, 10800}, {0, 900},
    };
    // clang-format on
    for (const auto& [scan_interval, expire_after] : cases) {
        // Three intervals with a floor of 900 seconds: 300 gives exactly 900, 301 is the first to
        // exceed it with 903, and 0 falls back to the floor.
        EXPECT_EQ(mqtt_expire_after_seconds(scan_interval), expire_after) << scan_interval;
    }
    // Without an expiry (a caller that gives none) the configs carry no such key.
    for (const MqttMessage& message : mqtt_discovery_messages("homeassistant", "hygrowart", "A4:C1:38:0A:0B:0C", "")) {
        EXPECT_FALSE(Json::parse(message.payload).contains("expire_after")) << message.topic;
    }
}

TEST(MqttDiscovery, TheJsonStaysValidForAnyDisplayName)
{
    // Quotes, backslashes, line feeds and template braces must come back unchanged after parsing.
    // Only bytes that are not UTF-8 are altered, each of the two replaced by its own U+FFFD.
    const std::vector<std::pair<std::string, std::string>> names = {
        {R"(Kinder"zimmer")", R"(Kinder"zimmer")"}, {R"(C:\Keller\Regal)", R"(C:\Keller\Regal)"},
        {"Küche – Fenster 🌡", "Küche – Fenster 🌡"},
        {"zwei\nZeilen\tund {{ value }}", "zwei\nZeilen\tund {{ value }}"},
        {"kaputt \xff\xfe", "kaputt \xEF\xBF\xBD\xEF\xBF\xBD"}, // stray bytes become U+FFFD
    };
    for (const auto& [name, shown] : names) {
        for (const MqttMessage& message :
            mqtt_discovery_messages("homeassistant", "hygrowart", "A4:C1:38:0A:0B:0C", name)) {
            // With exceptions switched off, invalid JSON yields a discarded value, so the
            // assertion below fails with the name in its message.
            const Json config = Json::parse(message.payload, nullptr, false);
            ASSERT_TRUE(config.is_object()) << name;
            EXPECT_EQ(config["device"]["name"], shown) << name;
        }
    }
    // Without a display name the address stands in.
    const Json config
        = Json::parse(mqtt_discovery_messages("homeassistant", "hygrowart", "A4:C1:38:0A:0B:0C", "")[0].payload);
    EXPECT_EQ(config["device"]["name"], "A4:C1:38:0A:0B:0C");
}

TEST(MqttTopicPrefix, OnlyPrefixesThatNameTopicsArePassed)
{
    struct Case {
        std::string prefix;
        std::optional<std::string> error_part; // nothing: accepted
    };
    // The NUL entry needs its explicit length, 4 + 1 + 6 = 11; as a plain literal it would end at
    // "haus" and be accepted. Tab and line feed are reported as white space, not as control
    // characters. U+FDF0 lies just past the non-character block U+FDD0 to U+FDEF and guards its
    // upper edge.
    const std::vector<Case> cases = {
        {"hygrowart", std::nullopt}, {"haus/keller/klima", std::nullopt}, {"Wohnung-2_ÄÖÜ", std::nullopt}, {"", "leer"},
        {"haus/+/klima", "Platzhalter"}, {"haus/#", "Platzhalter"}, {"mein haus", "Leerzeichen"},
        {" hygrowart", "Leerzeichen"}, {"hygrowart\t", "Leerzeichen"},
        {"haus\u00a0keller", "Leerzeichen"}, // a no-break space
        {"haus\nkeller", "Leerzeichen"}, {std::string("haus\0keller", 11), "Steuerzeichen"},
        {"haus\x1b", "Steuerzeichen"}, {"/hygrowart", "„/“"}, {"hygrowart/", "„/“"}, {"$SYS/hygrowart", "„$“"},
        {"haus\xff", "UTF-8"},
        // Unicode non-characters, which the client library refuses in any topic.
        {"haus\xef\xb7\x90", "Nichtzeichen"}, // U+FDD0
        {"haus\xef\xbf\xbe", "Nichtzeichen"}, // U+FFFE
        {"haus\xf0\x9f\xbf\xbf", "Nichtzeichen"}, // U+1FFFF
        {"haus\xef\xb7\xb0", std::nullopt}, // U+FDF0, an ordinary character
    };
    for (const Case& c : cases) {
        const auto error = mqtt_topic_prefix_error(c.prefix);
        if (!c.error_part) {
            EXPECT_FALSE(error) << c.prefix << ": " << error.value_or("");
            // An accepted prefix has no error text, so the checks below, which dereference it,
            // must be skipped.
            continue;
        }
        ASSERT_TRUE(error) << c.prefix;
        // Only a telling part of the message is compared, so its wording may change as long as the
        // reason and the common opening stay.
        EXPECT_NE(error->find(*c.error_part), std::string::npos) << c.prefix << ": " << *error;
        EXPECT_TRUE(error->starts_with("Das Themenpräfix")) << *error;
    }
}
