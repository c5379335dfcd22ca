/*
 * Carries the settings between their stored form and the plain values of a dialog. The path is a
 * round: settings_form_from fills a form, settings_form_warning looks for a reason not to save,
 * store_settings_form writes the values trimmed and bounded, and workers_to_restart compares the
 * records from before and after. Storing does not run the check itself, so a caller has to ask for
 * the warning first. The functions share no state; everything travels in the form, the changes and
 * the two records.
 */
#include "shell/settings_form.h"

#include "exchange/mqtt_messages.h"

#include <QDir>

#include <algorithm>
#include <cmath>

namespace hygrowart {

namespace {

// Trimming goes through QString, so it takes away Unicode white space at both ends, not only ASCII
// blanks; white space inside the text stays.
std::string trimmed(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

// Agrees with trimmed(): a text is blank exactly when it would be stored empty, so the warnings
// judge what a save would write.
bool blank(const std::string& text)
{
    return QString::fromStdString(text).trimmed().isEmpty();
}

} // namespace

// Texts are copied as stored, without trimming or bounds; those are applied on the way back.
// `peer_token_locked` is not set here and keeps its default of false.
SettingsForm settings_form_from(const AppSettings& settings, bool autostart_enabled, const std::string& open_database)
{
    SettingsForm form;
    form.scan_interval_seconds = settings.get(settings::scan_interval_seconds);
    // The setting is a floating-point number, the form holds whole seconds: a stored 7.5 shows as
    // 8, and saving the form then stores 8.
    form.scan_duration_seconds = static_cast<int>(std::lround(settings.get(settings::scan_duration_seconds)));
    form.reachable_seconds = settings.get(settings::reachable_seconds);
    form.memory_gap_minutes = settings.get(settings::memory_gap_minutes);
    form.autostart = autostart_enabled;
    form.start_hidden = settings.get(settings::start_hidden);
    form.proxy_enabled = settings.get(settings::esphome_proxy_enabled);
    form.proxy_host = settings.get(settings::esphome_proxy_host);
    form.proxy_port = settings.get(settings::esphome_proxy_port);
    form.proxy_noise_psk = settings.get(settings::esphome_proxy_noise_psk);
    form.receiver_enabled = settings.get(settings::peer_receiver_enabled);
    form.receiver_bind = settings.get(settings::peer_receiver_bind);
    form.receiver_port = settings.get(settings::peer_receiver_port);
    form.sender_enabled = settings.get(settings::peer_sender_enabled);
    form.central_url = settings.get(settings::peer_central_url);
    form.peer_token = settings.get(settings::peer_token);
    form.search_seconds = settings.get(settings::peer_search_seconds);
    form.folder_export_enabled = settings.get(settings::folder_export_enabled);
    form.folder_import_enabled = settings.get(settings::folder_import_enabled);
    form.folder_path = settings.get(settings::folder_exchange_path);
    form.folder_export_interval_minutes = settings.get(settings::folder_export_interval_minutes);
    form.folder_import_interval_minutes = settings.get(settings::folder_import_interval_minutes);
    form.folder_write_acknowledgements = settings.get(settings::folder_write_acknowledgements);
    // Taken from the argument, not from the database_path setting, as the two can differ.
    form.database_path = open_database;
    form.mqtt_enabled = settings.get(settings::mqtt_enabled);
    form.mqtt_host = settings.get(settings::mqtt_host);
    form.mqtt_port = settings.get(settings::mqtt_port);
    form.mqtt_tls = settings.get(settings::mqtt_tls);
    form.mqtt_username = settings.get(settings::mqtt_username);
    form.mqtt_password = settings.get(settings::mqtt_password);
    form.mqtt_topic_prefix = settings.get(settings::mqtt_topic_prefix);
    form.mqtt_discovery_prefix = settings.get(settings::mqtt_discovery_prefix);
    return form;
}

// The checks run from top to bottom and the first hit returns, so their order decides which
// message appears when several fields are wrong. Host, URL and folder are demanded only while the
// feature that needs them is switched on.
std::optional<QString> settings_form_warning(const SettingsForm& form)
{
    if (form.proxy_enabled && blank(form.proxy_host)) {
        return QStringLiteral("Bitte einen ESPHome-Proxy-Host angeben oder den Proxy deaktivieren.");
    }
    if (form.sender_enabled && blank(form.central_url)) {
        return QStringLiteral("Bitte die URL der zentralen Hygrowart-App angeben.");
    }
    // Sending and receiving share the one password, so either of them alone already demands it.
    if ((form.sender_enabled || form.receiver_enabled) && blank(form.peer_token) && !form.peer_token_locked) {
        return QStringLiteral("Für den PC-Datenaustausch ist ein gemeinsames Kennwort erforderlich.");
    }
    // The password travels in an HTTP header, which carries ASCII only; the other side would
    // never match a password with umlauts.
    const std::string token = trimmed(form.peer_token);
    // The cast makes the bytes of UTF-8 letters compare as large numbers even where char is
    // signed: "ü" is 0xC3 0xBC, both above 0x7e. Control characters and DEL (0x7f) are refused
    // too, while a blank inside the password passes. An empty password has no characters to
    // refuse, and the check applies even with the exchange switched off.
    if (std::any_of(
            token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7e || c < 0x20; })) {
        return QStringLiteral("Das gemeinsame Kennwort darf nur ASCII-Zeichen enthalten: Buchstaben ohne Umlaute, "
                              "Ziffern und Satzzeichen. Bitte ein anderes Kennwort wählen.");
    }
    if ((form.folder_export_enabled || form.folder_import_enabled) && blank(form.folder_path)) {
        return QStringLiteral("Bitte einen gemeinsamen Netzordner auswählen oder den Ordneraustausch deaktivieren.");
    }
    if (form.mqtt_enabled && blank(form.mqtt_host)) {
        return QStringLiteral("Bitte den MQTT-Broker (Hostname oder IP-Adresse) angeben oder MQTT deaktivieren.");
    }
    // Checked also while MQTT is off: a prefix that is stored is one that can be used.
    for (const auto& [label, prefix] : {std::pair {"Themenpräfix", &form.mqtt_topic_prefix},
             std::pair {"Discovery-Präfix", &form.mqtt_discovery_prefix}}) {
        // Trimmed as in store_settings_form, so the text checked is the text that would be stored.
        if (const std::optional<std::string> error = mqtt_topic_prefix_error(trimmed(*prefix))) {
            // Both arguments go into one arg() call, which replaces them in a single pass; a "%1"
            // inside the error text is therefore left alone.
            return QStringLiteral("MQTT-%1: %2").arg(QString::fromUtf8(label), QString::fromStdString(*error));
        }
    }
    return std::nullopt;
}

// Only the "~" is cut off and the separator stays: with the home folder /home/u, "~/data/h.db"
// becomes /home/u/data/h.db. A form such as "~name/x" is not expanded.
std::string expand_home_folder(const std::string& path)
{
    if (path == "~") {
        return QDir::homePath().toStdString();
    }
    if (path.starts_with("~/") || path.starts_with("~\\")) {
        return QDir::homePath().toStdString() + path.substr(1);
    }
    return path;
}

// The bounds are applied here whatever the widgets allow, so a form filled by other means is
// stored within them too. Values out of range are moved to the nearest bound without a message: a
// port of 0 is stored as 1, one of 70000 as 65535.
void store_settings_form(SettingsChanges& changes, const SettingsForm& form)
{
    changes.set(settings::scan_interval_seconds, std::max(form.scan_interval_seconds, MINIMUM_SCAN_INTERVAL_SECONDS));
    // std::clamp needs all three arguments of one type, hence the cast to double.
    changes.set(settings::scan_duration_seconds,
        std::clamp(static_cast<double>(form.scan_duration_seconds), MINIMUM_SCAN_DURATION_SECONDS,
            MAXIMUM_SCAN_DURATION_SECONDS));
    changes.set(settings::reachable_seconds, std::max(form.reachable_seconds, 15));
    changes.set(
        settings::memory_gap_minutes, std::clamp(form.memory_gap_minutes, FORM_GAP_MINUTES_LOW, FORM_MINUTES_HIGH));
    changes.set(settings::autostart, form.autostart);
    changes.set(settings::start_hidden, form.start_hidden);
    changes.set(settings::esphome_proxy_enabled, form.proxy_enabled);
    changes.set(settings::esphome_proxy_host, trimmed(form.proxy_host));
    changes.set(settings::esphome_proxy_port, std::clamp(form.proxy_port, FORM_PORT_LOW, FORM_PORT_HIGH));
    changes.set(settings::esphome_proxy_noise_psk, trimmed(form.proxy_noise_psk));
    changes.set(settings::peer_receiver_enabled, form.receiver_enabled);
    const std::string bind = trimmed(form.receiver_bind);
    changes.set(settings::peer_receiver_bind, bind.empty() ? std::string("0.0.0.0") : bind);
    changes.set(settings::peer_receiver_port, std::clamp(form.receiver_port, FORM_PORT_LOW, FORM_PORT_HIGH));
    changes.set(settings::peer_sender_enabled, form.sender_enabled);
    changes.set(settings::peer_central_url, trimmed(form.central_url));
    changes.set(settings::peer_token, trimmed(form.peer_token));
    changes.set(settings::peer_search_seconds,
        std::clamp(form.search_seconds, FORM_SEARCH_SECONDS_LOW, FORM_SEARCH_SECONDS_HIGH));
    changes.set(settings::folder_export_enabled, form.folder_export_enabled);
    changes.set(settings::folder_import_enabled, form.folder_import_enabled);
    changes.set(settings::folder_exchange_path, trimmed(form.folder_path));
    changes.set(settings::folder_export_interval_minutes,
        std::clamp(form.folder_export_interval_minutes, FORM_MINUTES_LOW, FORM_MINUTES_HIGH));
    changes.set(settings::folder_import_interval_minutes,
        std::clamp(form.folder_import_interval_minutes, FORM_MINUTES_LOW, FORM_MINUTES_HIGH));
    changes.set(settings::folder_write_acknowledgements, form.folder_write_acknowledgements);
    // Trimmed before expanding, since a "~" is recognised only as the very first character.
    changes.set(settings::database_path, expand_home_folder(trimmed(form.database_path)));
    changes.set(settings::mqtt_enabled, form.mqtt_enabled);
    changes.set(settings::mqtt_host, trimmed(form.mqtt_host));
    changes.set(settings::mqtt_port, std::clamp(form.mqtt_port, FORM_PORT_LOW, FORM_PORT_HIGH));
    changes.set(settings::mqtt_tls, form.mqtt_tls);
    changes.set(settings::mqtt_username, trimmed(form.mqtt_username));
    // A password is taken as typed: blanks may belong to it.
    changes.set(settings::mqtt_password, form.mqtt_password);
    changes.set(settings::mqtt_topic_prefix, trimmed(form.mqtt_topic_prefix));
    changes.set(settings::mqtt_discovery_prefix, trimmed(form.mqtt_discovery_prefix));
}

namespace {

// Each setting is compared in its own type, and the fold over || stops at the first difference.
// The result is false when none differs.
template <typename... Settings>
bool any_differs(const SettingsRecord& before, const SettingsRecord& after, const Settings&... each)
{
    return ((read_setting(before, each) != read_setting(after, each)) || ...);
}

} // namespace

// A worker is restarted only for the settings listed for it, so a new setting that a worker reads
// has to be added to its list. One setting may concern several: a changed peer_receiver_port marks
// receiver and discovery, a changed scan interval marks proxy and MQTT. Settings in none of the
// lists, such as reachable_seconds or peer_central_url, mark nothing.
WorkerRestarts workers_to_restart(const SettingsRecord& before, const SettingsRecord& after)
{
    using namespace settings;
    WorkerRestarts restarts;
    restarts.proxy = any_differs(before, after, esphome_proxy_enabled, esphome_proxy_host, esphome_proxy_port,
        esphome_proxy_noise_psk, scan_interval_seconds);
    restarts.receiver
        = any_differs(before, after, peer_receiver_enabled, peer_receiver_bind, peer_receiver_port, peer_token);
    // The password and the bind address are left out here, so changing either restarts the
    // receiver but not the discovery.
    restarts.discovery = any_differs(before, after, peer_receiver_port, peer_receiver_enabled, peer_sender_enabled);
    restarts.folder = any_differs(before, after, folder_exchange_path, folder_export_enabled, folder_import_enabled,
        folder_export_interval_minutes, folder_import_interval_minutes, folder_write_acknowledgements);
    // The scan interval sets how soon Home Assistant gives up on a silent sensor (its configs).
    restarts.mqtt = any_differs(before, after, mqtt_enabled, mqtt_host, mqtt_port, mqtt_tls, mqtt_username,
        mqtt_password, mqtt_topic_prefix, mqtt_discovery_prefix, scan_interval_seconds);
    return restarts;
}

} // namespace hygrowart
