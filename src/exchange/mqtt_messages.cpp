// Topics and payloads for the broker. Home Assistant reads the discovery configs and builds one
// device per sensor with six entities; their values come from the state object by template.

#include "exchange/mqtt_messages.h"

#include "analysis/measurement_math.h"
#include "common/ascii_text.h"
#include "sensors/govee_protocol.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>

namespace hygrowart {

namespace {

// One row of the table from which mqtt_discovery_messages builds one config each. The state_key
// must be a key that mqtt_state_payload writes, because the entity's template looks its value up
// by that name; a change on one side alone leaves the entity without a value.
struct Quantity {
    std::string_view key; // the last part of the unique identifier
    std::string_view name; // the entity's name in Home Assistant
    std::string_view state_key; // the key in the state object
    std::string_view unit;
    std::string_view device_class; // empty: none
    bool diagnostic; // about the sensor itself, not the room: Home Assistant lists it apart
};

// Home Assistant knows an absolute-humidity device class only in recent versions; an older one
// refuses a whole config whose class it does not know, so that quantity goes without a class.
// clang-format off
constexpr std::array<Quantity, 6> QUANTITIES = {{
    {"temperature",       "Temperatur",       "temperature_c",             "°C",   "temperature",     false},
    {"humidity",          "Luftfeuchte",      "relative_humidity_percent", "%",    "humidity",        false},
    {"dew_point",         "Taupunkt",         "dew_point_c",               "°C",   "temperature",     false},
    {"absolute_humidity", "Absolute Feuchte", "absolute_humidity_g_m3",    "g/m³", "",                false},
    {"battery",           "Batterie",         "battery_percent",           "%",    "battery",         true},
    {"rssi",              "Signalstärke",     "rssi_dbm",                  "dBm",  "signal_strength", true},
}};
// clang-format on

nlohmann::ordered_json optional_number(const std::optional<double>& value)
{
    // JSON has no notation for NaN or infinity, so both become null like a missing value, and the
    // key stays in the object.
    return value && std::isfinite(*value) ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_number(const std::optional<int>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::optional<double> rounded_to_hundredths(const std::optional<double>& value)
{
    if (!value || !std::isfinite(*value)) {
        return std::nullopt;
    }
    // 12.3456 becomes 1234.56, then 1235, then 12.35; halves round away from zero.
    return std::round(*value * 100.0) / 100.0;
}

// Drops every slash at the end, so "home//" gives "home" and the "/" a caller appends leaves no
// empty topic level. Leading slashes stay.
std::string trimmed_slashes(std::string_view text)
{
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

} // namespace

std::optional<std::string> mqtt_device_key(std::string_view address)
{
    const std::optional<std::string> normalised = sensor_address(address);
    if (!normalised) {
        return std::nullopt;
    }
    std::string key;
    // Six pairs of two digits, once the five colons are left out.
    key.reserve(12);
    for (const char c : *normalised) {
        if (c != ':') {
            key += c;
        }
    }
    return key;
}

std::optional<std::string> mqtt_state_topic(std::string_view topic_prefix, std::string_view address)
{
    const std::optional<std::string> key = mqtt_device_key(address);
    if (!key) {
        return std::nullopt;
    }
    return trimmed_slashes(topic_prefix) + "/" + *key + "/state";
}

std::string mqtt_status_topic(std::string_view topic_prefix)
{
    return trimmed_slashes(topic_prefix) + "/status";
}

std::string mqtt_home_assistant_status_topic(std::string_view discovery_prefix)
{
    return trimmed_slashes(discovery_prefix) + "/status";
}

int mqtt_expire_after_seconds(int scan_interval_seconds)
{
    // An interval of 60 gives 180 and is raised to 900, while 600 gives 1800. A negative interval
    // counts as 0 and so gives 900.
    return std::max(MQTT_MINIMUM_EXPIRE_AFTER_SECONDS, 3 * std::max(scan_interval_seconds, 0));
}

std::string mqtt_state_payload(const JournalRow& row)
{
    // Calculated from the measured values as they stand; only the results are rounded, so no
    // rounding error enters the formulas.
    const DerivedValues derived = calculated_values(row.temperature_c(), row.relative_humidity_percent());
    nlohmann::ordered_json state;
    state["temperature_c"] = optional_number(row.temperature_c());
    state["relative_humidity_percent"] = optional_number(row.relative_humidity_percent());
    state["dew_point_c"] = optional_number(rounded_to_hundredths(derived.dew_point_c));
    state["absolute_humidity_g_m3"] = optional_number(rounded_to_hundredths(derived.absolute_humidity_g_m3));
    state["battery_percent"] = optional_number(row.battery_percent());
    state["rssi_dbm"] = optional_number(row.rssi_dbm());
    state["timestamp"] = row.has_timestamp() ? nlohmann::ordered_json(row.timestamp_text()) : nullptr;
    state["source"] = std::string(row.effective_source());
    return row_json_text(state);
}

std::optional<MqttMessage> mqtt_state_message(std::string_view topic_prefix, const JournalRow& row)
{
    std::optional<std::string> topic = mqtt_state_topic(topic_prefix, row.address());
    if (!topic) {
        return std::nullopt;
    }
    // Not retained, so a subscriber that connects later waits for the next reading instead of
    // getting an old one as if it were new.
    return MqttMessage {std::move(*topic), mqtt_state_payload(row), false};
}

std::vector<MqttMessage> mqtt_discovery_messages(std::string_view discovery_prefix, std::string_view topic_prefix,
    std::string_view address, std::string_view display_name, int expire_after_seconds)
{
    const std::optional<std::string> normalised = sensor_address(address);
    if (!normalised) {
        return {};
    }
    // Both dereferences rely on sensor_address accepting its own normalised output. If that ever
    // changed, they would read an empty optional.
    const std::string device_key = *mqtt_device_key(*normalised);
    const std::string state_topic = *mqtt_state_topic(topic_prefix, *normalised);
    nlohmann::ordered_json device;
    // Home Assistant groups entities with the same identifier into one device. It is built from
    // the address and not from the display name, so a renamed sensor remains the same device.
    device["identifiers"] = nlohmann::ordered_json::array({"hygrowart_" + device_key});
    device["name"] = display_name.empty() ? *normalised : std::string(display_name);
    device["manufacturer"] = "Govee";
    device["model"] = "H5075";
    // A list of pairs. The explicit array() calls matter: the JSON library turns a braced list of
    // pairs that begin with a string into an object.
    device["connections"] = nlohmann::ordered_json::array({nlohmann::ordered_json::array({"mac", *normalised})});

    std::vector<MqttMessage> messages;
    messages.reserve(QUANTITIES.size());
    for (const Quantity& quantity : QUANTITIES) {
        // For example "hygrowart_A4C138123456_dew_point". It serves as unique identifier and as
        // part of the config topic, so another format would create new entities while the broker
        // still holds the old retained configs.
        const std::string object_id = "hygrowart_" + device_key + "_" + std::string(quantity.key);
        nlohmann::ordered_json config;
        config["name"] = quantity.name;
        config["unique_id"] = object_id;
        config["state_topic"] = state_topic;
        config["value_template"] = "{{ value_json." + std::string(quantity.state_key) + " }}";
        config["unit_of_measurement"] = quantity.unit;
        // Left out altogether when there is none, since an empty text is not a class Home
        // Assistant knows.
        if (!quantity.device_class.empty()) {
            config["device_class"] = quantity.device_class;
        }
        config["state_class"] = "measurement";
        if (quantity.diagnostic) {
            config["entity_category"] = "diagnostic";
        }
        if (expire_after_seconds > 0) {
            config["expire_after"] = expire_after_seconds;
        }
        // One topic shared by all sensors: "offline" there makes every entity unavailable at once,
        // whereas expire_after acts on a single silent sensor.
        config["availability_topic"] = mqtt_status_topic(topic_prefix);
        config["payload_available"] = MQTT_ONLINE;
        config["payload_not_available"] = MQTT_OFFLINE;
        config["device"] = device;
        // Retained, so Home Assistant finds the configs on the broker after its own restart.
        messages.push_back(
            {trimmed_slashes(discovery_prefix) + "/sensor/" + object_id + "/config", row_json_text(config), true});
    }
    return messages;
}

// Checks in a fixed order and returns the first failure. Emptiness comes first because front() and
// back() further down need at least one character.
std::optional<std::string> mqtt_topic_prefix_error(std::string_view prefix)
{
    if (prefix.empty()) {
        return "Das Themenpräfix darf nicht leer sein.";
    }
    const QByteArray bytes(prefix.data(), static_cast<qsizetype>(prefix.size()));
    const QString text = QString::fromUtf8(bytes);
    // fromUtf8 puts U+FFFD in place of invalid bytes, so such text does not convert back to the
    // same bytes: a lone 0xFF returns as three bytes.
    if (text.toUtf8() != bytes) {
        return "Das Themenpräfix enthält ungültige Zeichen (kein UTF-8).";
    }
    for (const QChar c : text) {
        if (c == u'+' || c == u'#') {
            return "Das Themenpräfix darf die Platzhalter „+“ und „#“ nicht enthalten.";
        }
        // Also catches tabs, line breaks and the no-break space, which therefore get this message
        // and not the one for control characters.
        if (c.isSpace()) {
            return "Das Themenpräfix darf keine Leerzeichen enthalten.";
        }
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control) {
            return "Das Themenpräfix darf keine Steuerzeichen enthalten.";
        }
    }
    // Goes by whole code points, because a QString holds those above U+FFFF as two surrogates that
    // the loop over QChar sees separately.
    for (const char32_t code : text.toUcs4()) {
        // Non-characters are U+FDD0 to U+FDEF and the last two code points of each plane. The mask
        // ignores the plane and the lowest bit: 0x1FFFF and 0x1FFFE both give 0xFFFE.
        if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) {
            return "Das Themenpräfix enthält ungültige Zeichen (Unicode-Nichtzeichen).";
        }
    }
    if (prefix.front() == '$') {
        return "Das Themenpräfix darf nicht mit „$“ beginnen (solche Themen gehören dem Broker).";
    }
    if (prefix.front() == '/' || prefix.back() == '/') {
        return "Das Themenpräfix darf nicht mit „/“ beginnen oder enden.";
    }
    return std::nullopt;
}

} // namespace hygrowart
