#pragma once

// What this program publishes to an MQTT broker, free of any connection: the topic and JSON
// payload of a reading, the Home Assistant discovery configs of a sensor, the availability
// topic, and the check of a topic prefix the settings dialog runs before storing one.

#include "identities/journal_row.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retain = false;

    bool operator==(const MqttMessage&) const = default;
};

inline constexpr std::string_view MQTT_ONLINE = "online";
inline constexpr std::string_view MQTT_OFFLINE = "offline";

// The address as it stands in topics and identifiers: colons left out, upper case
// ("a4:c1:38:12:34:56" gives "A4C138123456"). Nothing for text that is no sensor address: a
// topic is built only from six hexadecimal pairs, never from "#", "+" or "/".
std::optional<std::string> mqtt_device_key(std::string_view address);

// {prefix}/{device key}/state, or nothing for an address that is none.
std::optional<std::string> mqtt_state_topic(std::string_view topic_prefix, std::string_view address);
// {prefix}/status: "online" or "offline", retained; the broker sends "offline" as the last will.
std::string mqtt_status_topic(std::string_view topic_prefix);
// {discovery prefix}/status, where Home Assistant says "online" when it has (re)started.
std::string mqtt_home_assistant_status_topic(std::string_view discovery_prefix);

// After how many seconds without a reading Home Assistant shows a sensor's entities as
// unavailable: three scan intervals, but at least MQTT_MINIMUM_EXPIRE_AFTER_SECONDS, so that
// sensors heard through the shared folder, whose readings come in batches every few minutes, do
// not drop out between two batches.
inline constexpr int MQTT_MINIMUM_EXPIRE_AFTER_SECONDS = 900;
int mqtt_expire_after_seconds(int scan_interval_seconds);

// One JSON object per reading: temperature_c, relative_humidity_percent, dew_point_c,
// absolute_humidity_g_m3, battery_percent, rssi_dbm, timestamp, source; null where a value is
// missing. The derived values are rounded to two decimals.
std::string mqtt_state_payload(const JournalRow& row);
// Nothing when the row's address is no sensor address.
std::optional<MqttMessage> mqtt_state_message(std::string_view topic_prefix, const JournalRow& row);

// The retained discovery configs of one sensor, one per quantity (temperature, humidity,
// dew_point, absolute_humidity, battery, rssi), under
// {discovery prefix}/sensor/hygrowart_{device key}_{quantity}/config. Battery and signal
// strength are diagnostic entities. With `expire_after_seconds` above 0 an entity whose sensor
// sent nothing for that long becomes unavailable. None for an address that is no sensor address.
std::vector<MqttMessage> mqtt_discovery_messages(std::string_view discovery_prefix, std::string_view topic_prefix,
    std::string_view address, std::string_view display_name, int expire_after_seconds = 0);

// Why a topic prefix cannot be used, in German, or nothing when it can: it must not be empty,
// hold "+", "#", blanks or other white space, control characters or NUL, Unicode non-characters
// (the client library refuses those in a topic), begin with "$" (the broker's own topics), begin
// or end with "/" or be anything but UTF-8.
std::optional<std::string> mqtt_topic_prefix_error(std::string_view prefix);

} // namespace hygrowart
