/*
 * Builds the German text that shows what is stored about one device: its address, the database
 * file, the times of the query schedule and then each stored query attempt. The text is collected
 * as a list of lines and joined at the end. A successful attempt is unfolded from its JSON
 * payload, where missing or wrongly typed fields mostly turn into a default text or are left out;
 * a failed one shows its error.
 */
#include "shell/device_information_text.h"

#include "shell/live_table_rows.h"

#include <QDir>
#include <QString>

#include <algorithm>
#include <vector>

namespace hygrowart {

namespace {

constexpr int SEPARATOR_LENGTH = 68;

std::string shown_time(const std::optional<std::string>& text)
{
    // A missing time and an empty one look the same to the reader: both become a dash.
    return text && !text->empty() ? format_time_text(*text) : "–";
}

std::string separator_line()
{
    // The line character takes several bytes in UTF-8, so it is appended as a string; the
    // std::string constructor that repeats a single char cannot produce it.
    std::string line;
    for (int index = 0; index < SEPARATOR_LENGTH; ++index) {
        line += "\u2500";
    }
    return line;
}

std::string text_of(const nlohmann::json& value)
{
    // dump() would put quotation marks around a string, so strings are taken out directly. Other
    // values appear as JSON: the number -71 as "-71", a null as "null".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

void add_success_lines(std::vector<std::string>& lines, const DeviceInformationAttempt& attempt)
{
    // An attempt without a payload is treated as an empty object, so the lines below still appear
    // with their defaults.
    const nlohmann::json& payload = attempt.payload ? *attempt.payload : nlohmann::json::object();
    const auto field = [&payload](const char* key) {
        const auto found = payload.find(key);
        // A missing key gives a JSON null, which fails each type test below and so leads to the
        // default. find() is used because operator[] on a constant object must not be given a key
        // that is absent.
        return found != payload.end() ? *found : nlohmann::json();
    };
    const nlohmann::json ble_name = field("ble_name");
    const std::string name = ble_name.is_string() ? ble_name.get<std::string>() : std::string();
    lines.push_back("BLE-Name: " + (name.empty() ? std::string("nicht angegeben") : name));
    const nlohmann::json rssi = field("rssi_dbm");
    lines.push_back("RSSI: " + (rssi.is_number() ? text_of(rssi) : std::string("nicht angegeben")) + " dBm");
    lines.emplace_back("Standardisierte Geräteinformationen:");
    // A JSON object keeps its keys sorted, so the labels come in order.
    const nlohmann::json standard = field("standard_fields");
    if (!standard.is_object() || standard.empty()) {
        lines.emplace_back("  Keine lesbaren standardisierten Versionsfelder angeboten.");
    } else {
        for (const auto& [label, value] : standard.items()) {
            lines.push_back("  " + label + ": " + text_of(value));
        }
    }
    const nlohmann::json services = field("service_uuids");
    // Anything but a list counts as 0 services.
    lines.push_back("GATT-Dienste: " + std::to_string(services.is_array() ? services.size() : 0));
    lines.emplace_back("Lesbare Merkmale:");
    const nlohmann::json characteristics = field("readable_characteristics");
    // The heading is already in place, so without a list it stands with nothing below it.
    if (!characteristics.is_array()) {
        return;
    }
    for (const nlohmann::json& characteristic : characteristics) {
        if (!characteristic.is_object()) {
            continue;
        }
        const std::string uuid = characteristic.value("uuid", std::string());
        const std::string description = characteristic.value("description", std::string());
        // Without a description the UUID takes its place and appears twice: "2a19" gives "  2a19
        // [2a19]: ".
        std::string line = "  " + (description.empty() ? uuid : description) + " [" + uuid + "]: ";
        // The presence of the key decides, not its content: a stored null is shown as "null", and
        // an error beside a value is not shown.
        if (const auto value = characteristic.find("value"); value != characteristic.end()) {
            line += text_of(*value);
        } else {
            const auto error = characteristic.find("error");
            const std::string error_text = error != characteristic.end() ? text_of(*error) : std::string();
            line += "Lesefehler: " + (error_text.empty() ? std::string("unbekannt") : error_text);
        }
        lines.push_back(line);
    }
}

} // namespace

std::string device_information_text(const DeviceInformationDatabase& store, std::string_view address)
{
    // The schedule, the attempts and the shown address all use this one form, so a differently
    // written address finds the same records.
    const std::string normalized = DeviceInformationDatabase::normalize_address(address);
    const std::optional<DeviceInformationSchedule> schedule = store.schedule(normalized);
    std::vector<std::string> lines;
    lines.push_back("Bluetooth-Adresse: " + normalized);
    lines.push_back("Separate Datenbank: "
        + QDir::toNativeSeparators(QString::fromStdU16String(store.path().u16string())).toStdString());
    // With no schedule for the address, this line and the two after it show a dash.
    lines.push_back("Nächster geplanter Versuch: "
        + shown_time(schedule ? std::optional(schedule->next_attempt_at) : std::nullopt));
    lines.push_back("Letzter Versuch: " + shown_time(schedule ? schedule->last_attempt_at : std::nullopt));
    lines.push_back("Letzter Erfolg: " + shown_time(schedule ? schedule->last_success_at : std::nullopt));
    lines.emplace_back();

    const std::vector<DeviceInformationAttempt> attempts = store.attempts(normalized);
    if (attempts.empty()) {
        lines.emplace_back("Noch keine gespeicherten Geräteinformationen. Die App versucht es zum oben angegebenen "
                           "Zeitpunkt, sofern der Logger dann erreichbar ist.");
    } else {
        lines.push_back("Gespeicherte Abfragen: " + std::to_string(attempts.size()));
        const std::string separator = separator_line();
        // Attempts appear in the order the store returns them; nothing is sorted here.
        for (const DeviceInformationAttempt& attempt : attempts) {
            lines.emplace_back();
            lines.push_back(separator);
            lines.push_back(
                format_time_text(attempt.attempted_at) + " – " + (attempt.success ? "Erfolg" : "Fehlversuch"));
            if (attempt.success) {
                add_success_lines(lines, attempt);
            } else {
                lines.push_back("Fehler: " + (attempt.error.empty() ? std::string("unbekannt") : attempt.error));
            }
        }
    }
    std::string text;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        // The line feed goes before every line but the first, so the text does not end with one:
        // three lines get two line feeds. The empty entries added above become blank lines.
        text += (index > 0 ? "\n" : "") + lines[index];
    }
    return text;
}

} // namespace hygrowart
