// The settings dialog's rules without its widgets: the bounds values are stored with, the order
// of the warnings that stop a save, and which workers a change concerns.

#include "shell/settings_form.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;

namespace {

// Gives each test its own settings file in a temporary folder, so neither the user's settings nor
// another test's can play a part.
class SettingsFormTest : public ::testing::Test {
protected:
    SettingsFormTest() : settings(_folder.filePath(QStringLiteral("settings.json")), nullptr) { settings.load(); }

    // Takes the same road as a save: the form is written into a set of changes within one update.
    // Tests read the result back from the settings, not from the form.
    void store(const SettingsForm& form)
    {
        settings.update([&form](SettingsChanges& changes) { store_settings_form(changes, form); });
    }

    // Has to be declared before the settings, whose constructor needs its path. Members are also
    // destroyed in reverse, so the folder outlasts the object that writes into it.
    QTemporaryDir _folder;
    AppSettings settings;
};

// The first form lies outside the bounds on purpose, on either side, and is corrected silently
// rather than refused; the second stays within them.
TEST_F(SettingsFormTest, NumbersAreStoredWithinTheirBoundsAndTextsTrimmed)
{
    SettingsForm form;
    // Too small a value is raised to the lower bound, here 5 to 10; too large a one is lowered,
    // like the duration below from 60 to 30.
    form.scan_interval_seconds = 5;
    form.scan_duration_seconds = 60;
    form.reachable_seconds = 3;
    form.memory_gap_minutes = 2000;
    form.proxy_port = 0;
    form.receiver_port = 70000;
    form.search_seconds = 31;
    form.folder_export_interval_minutes = 0;
    form.folder_import_interval_minutes = 2000;
    form.proxy_host = "  proxy.local \t";
    form.proxy_noise_psk = " AAECAwQ= ";
    // Blanks alone leave nothing after trimming, and the receiver then listens on all interfaces,
    // 0.0.0.0.
    form.receiver_bind = "   ";
    form.central_url = " http://192.168.178.20:8765 ";
    form.peer_token = "  geheim-123  ";
    form.folder_path = " /mnt/austausch ";
    // The tilde is replaced by the home folder when the path is stored, which is why the expected
    // path is put together at run time.
    form.database_path = "~/messwerte/govee.sqlite3";
    form.mqtt_port = 0;
    form.mqtt_host = " broker.local ";
    // The blanks around the broker's password may belong to it and are kept, unlike those of the
    // shared password and the proxy key.
    form.mqtt_password = " mit Leerzeichen ";
    form.mqtt_topic_prefix = " keller ";
    store(form);

    // The results show the limits themselves: 10 for the interval, 15 for reachability, 1 to 65535
    // for ports, 1440 minutes for gaps and folder intervals.
    EXPECT_EQ(settings.get(settings::scan_interval_seconds), 10);
    EXPECT_EQ(settings.get(settings::scan_duration_seconds), 30.0);
    EXPECT_EQ(settings.get(settings::reachable_seconds), 15);
    EXPECT_EQ(settings.get(settings::memory_gap_minutes), 1440);
    EXPECT_EQ(settings.get(settings::esphome_proxy_port), 1);
    EXPECT_EQ(settings.get(settings::peer_receiver_port), 65535);
    EXPECT_EQ(settings.get(settings::peer_search_seconds), 30);
    EXPECT_EQ(settings.get(settings::folder_export_interval_minutes), 1);
    EXPECT_EQ(settings.get(settings::folder_import_interval_minutes), 1440);
    EXPECT_EQ(settings.get(settings::esphome_proxy_host), "proxy.local");
    EXPECT_EQ(settings.get(settings::esphome_proxy_noise_psk), "AAECAwQ=");
    EXPECT_EQ(settings.get(settings::peer_receiver_bind), "0.0.0.0");
    EXPECT_EQ(settings.get(settings::peer_central_url), "http://192.168.178.20:8765");
    EXPECT_EQ(settings.get(settings::peer_token), "geheim-123");
    EXPECT_EQ(settings.get(settings::folder_exchange_path), "/mnt/austausch");
    EXPECT_EQ(settings.get(settings::database_path), QDir::homePath().toStdString() + "/messwerte/govee.sqlite3");
    EXPECT_EQ(settings.get(settings::mqtt_port), 1);
    EXPECT_EQ(settings.get(settings::mqtt_host), "broker.local");
    EXPECT_EQ(settings.get(settings::mqtt_password), " mit Leerzeichen "); // as typed
    EXPECT_EQ(settings.get(settings::mqtt_topic_prefix), "keller");

    // Values inside the bounds stay as they are, the low scan window included.
    form.scan_interval_seconds = 3600;
    form.scan_duration_seconds = 3;
    // One above the lower bound of 15, to show that the value is not rounded to a step.
    form.reachable_seconds = 16;
    // Zero is a valid value here and must not be raised to 1 as with the folder intervals.
    form.memory_gap_minutes = 0; // off
    form.receiver_port = 1;
    form.search_seconds = 1;
    // The same form is stored again, so fields not reassigned still hold their earlier raw values
    // and are corrected a second time.
    store(form);
    EXPECT_EQ(settings.get(settings::scan_interval_seconds), 3600);
    EXPECT_EQ(settings.get(settings::scan_duration_seconds), 3.0);
    EXPECT_EQ(settings.get(settings::reachable_seconds), 16);
    EXPECT_EQ(settings.get(settings::memory_gap_minutes), 0);
    EXPECT_EQ(settings.get(settings::peer_receiver_port), 1);
    EXPECT_EQ(settings.get(settings::peer_search_seconds), 1);
}

TEST(SettingsFormWarning, TheFirstFailingCheckNamesWhatIsMissing)
{
    // Named here because several cases expect the same text; the MQTT messages occur once and
    // stand in their cases.
    const QString proxy = QStringLiteral("Bitte einen ESPHome-Proxy-Host angeben oder den Proxy deaktivieren.");
    const QString url = QStringLiteral("Bitte die URL der zentralen Hygrowart-App angeben.");
    const QString password = QStringLiteral("Für den PC-Datenaustausch ist ein gemeinsames Kennwort erforderlich.");
    const QString folder
        = QStringLiteral("Bitte einen gemeinsamen Netzordner auswählen oder den Ordneraustausch deaktivieren.");
    const QString ascii_only = QStringLiteral("Das gemeinsame Kennwort darf nur ASCII-Zeichen enthalten: Buchstaben "
                                              "ohne Umlaute, Ziffern und Satzzeichen. Bitte ein anderes Kennwort "
                                              "wählen.");
    struct Case {
        const char* what;
        std::function<void(SettingsForm&)> change;
        // An empty optional means that nothing stands in the way of saving.
        std::optional<QString> warning;
    };
    // The order of the checks is part of the behaviour: proxy host, then URL, then password, then
    // folder. Cases with several gaps prove it by expecting the first message alone.
    const std::vector<Case> cases = {
        {"defaults", [](SettingsForm&) {}, std::nullopt},
        {"proxy without host, before everything else",
            [](SettingsForm& f) {
                f.proxy_enabled = true;
                // Blanks count as missing, because the check looks at the trimmed text.
                f.proxy_host = "  ";
                // These two switches would cause warnings of their own, for the URL and the
                // folder; the proxy must still come first.
                f.sender_enabled = true;
                f.folder_export_enabled = true;
            },
            proxy},
        {"forwarding without URL and without password: the URL first",
            [](SettingsForm& f) {
                f.sender_enabled = true;
                // The password is missing too, yet the URL is named.
                f.central_url = "\t";
            },
            url},
        {"forwarding with URL, password blank",
            [](SettingsForm& f) {
                f.sender_enabled = true;
                f.central_url = "http://10.0.0.2:8765";
                f.peer_token = " ";
            },
            password},
        {"central without password", [](SettingsForm& f) { f.receiver_enabled = true; }, password},
        {"central whose password the locked keyring keeps",
            [](SettingsForm& f) {
                f.receiver_enabled = true;
                // The password field is empty in this case, but one exists in the keyring that
                // cannot be read at the moment. Demanding a new one would block a save that does
                // not touch it.
                f.peer_token_locked = true;
            },
            std::nullopt},
        {"password with an umlaut",
            [](SettingsForm& f) {
                f.receiver_enabled = true;
                f.peer_token = "Küchenfenster";
            },
            ascii_only},
        {"password with a control character",
            [](SettingsForm& f) {
                // The literal is split because a hex escape takes in all hex digits that follow:
                // in one piece, "c" and "d" would become part of the character's number. No
                // exchange is switched on here, so the characters are checked even while the
                // password is not in use.
                f.peer_token = "ab\x01"
                               "cd";
            },
            ascii_only},
        {"ASCII password with punctuation",
            [](SettingsForm& f) {
                f.receiver_enabled = true;
                // A blank inside the password is allowed, as are all the punctuation marks used
                // here.
                f.peer_token = "a-B_c.9!~ z";
            },
            std::nullopt},
        {"folder import without folder, after the password",
            [](SettingsForm& f) {
                // The missing folder would be reported too, but the password check comes earlier.
                f.folder_import_enabled = true;
                f.receiver_enabled = true;
            },
            password},
        {"folder export without folder", [](SettingsForm& f) { f.folder_export_enabled = true; }, folder},
        {"proxy off with a blank host is fine", [](SettingsForm& f) { f.proxy_host = ""; }, std::nullopt},
        {"MQTT without a broker",
            [](SettingsForm& f) {
                f.mqtt_enabled = true;
                f.mqtt_host = " ";
            },
            QStringLiteral("Bitte den MQTT-Broker (Hostname oder IP-Adresse) angeben oder MQTT deaktivieren.")},
        {"a topic prefix with a wildcard, also while MQTT is off",
            [](SettingsForm& f) { f.mqtt_topic_prefix = "haus/+"; },
            QStringLiteral("MQTT-Themenpräfix: Das Themenpräfix darf die Platzhalter „+“ und „#“ nicht enthalten.")},
        {"a discovery prefix with a blank",
            [](SettingsForm& f) {
                // Switch and broker are filled in so that the check gets as far as the prefix
                // instead of stopping at the missing broker.
                f.mqtt_enabled = true;
                f.mqtt_host = "broker.local";
                f.mqtt_discovery_prefix = "home assistant";
            },
            QStringLiteral("MQTT-Discovery-Präfix: Das Themenpräfix darf keine Leerzeichen enthalten.")},
        {"prefixes with blanks around them are trimmed first",
            [](SettingsForm& f) {
                // The blanks at the edges are removed before the check, while the one inside "home
                // assistant" above is an error.
                f.mqtt_topic_prefix = " keller/hygrowart ";
                f.mqtt_discovery_prefix = "\thomeassistant";
            },
            std::nullopt},
    };
    for (const Case& item : cases) {
        // A fresh form with the defaults for every case, so a change cannot leak into the next
        // one.
        SettingsForm form;
        item.change(form);
        EXPECT_EQ(settings_form_warning(form), item.warning) << item.what;
    }
}

TEST(WorkersToRestart, OnlyTheWorkersWhoseSettingsChanged)
{
    struct Case {
        const char* what;
        std::function<void(SettingsRecord&)> change;
        WorkerRestarts expected;
    };
    // Sets four of the five flags and leaves the one for MQTT at its default, which the comparison
    // at the end checks as well.
    const auto flags = [](bool proxy, bool receiver, bool discovery, bool folder) {
        WorkerRestarts restarts;
        restarts.proxy = proxy;
        restarts.receiver = receiver;
        restarts.discovery = discovery;
        restarts.folder = folder;
        return restarts;
    };
    const auto mqtt_only = [] {
        WorkerRestarts restarts;
        restarts.mqtt = true;
        return restarts;
    };
    // Each case changes one setting and names all workers that depend on it. The receiver's port
    // also concerns discovery, the password does not. The central URL restarts nothing, as it is
    // read anew for each batch.
    const std::vector<Case> cases = {
        {"nothing", [](SettingsRecord&) {}, flags(false, false, false, false)},
        {"reachability only", [](SettingsRecord& r) { write_setting(r, settings::reachable_seconds, 300); },
            flags(false, false, false, false)},
        {"proxy host", [](SettingsRecord& r) { write_setting(r, settings::esphome_proxy_host, "10.0.0.9"); },
            flags(true, false, false, false)},
        {"proxy key", [](SettingsRecord& r) { write_setting(r, settings::esphome_proxy_noise_psk, "neu"); },
            flags(true, false, false, false)},
        {"scan interval (the proxy thins by it, the broker's configs expire by it)",
            [](SettingsRecord& r) { write_setting(r, settings::scan_interval_seconds, 120); },
            [&] {
                // Built in a function called on the spot, because the helper above has no
                // parameter for MQTT and this setting concerns two workers.
                WorkerRestarts restarts = flags(true, false, false, false);
                restarts.mqtt = true;
                return restarts;
            }()},
        {"receiver port", [](SettingsRecord& r) { write_setting(r, settings::peer_receiver_port, 9000); },
            flags(false, true, true, false)},
        {"password", [](SettingsRecord& r) { write_setting(r, settings::peer_token, "anders"); },
            flags(false, true, false, false)},
        {"forwarding on (announced by discovery)",
            [](SettingsRecord& r) { write_setting(r, settings::peer_sender_enabled, true); },
            flags(false, false, true, false)},
        {"central URL (read per batch)",
            [](SettingsRecord& r) { write_setting(r, settings::peer_central_url, "http://10.0.0.2:8765"); },
            flags(false, false, false, false)},
        {"folder interval", [](SettingsRecord& r) { write_setting(r, settings::folder_import_interval_minutes, 9); },
            flags(false, false, false, true)},
        {"acknowledgements", [](SettingsRecord& r) { write_setting(r, settings::folder_write_acknowledgements, true); },
            flags(false, false, false, true)},
        {"MQTT password", [](SettingsRecord& r) { write_setting(r, settings::mqtt_password, "neu"); }, mqtt_only()},
        {"discovery prefix", [](SettingsRecord& r) { write_setting(r, settings::mqtt_discovery_prefix, "ha"); },
            mqtt_only()},
    };
    for (const Case& item : cases) {
        // Starts from the defaults and is compared with the defaults, so the one written setting
        // is the whole difference. A new case needs a value unlike the default, or it would test
        // nothing.
        SettingsRecord after = default_settings();
        item.change(after);
        const WorkerRestarts restarts = workers_to_restart(default_settings(), after);
        // The flags are compared one by one, so a failure names the worker as well as the case. A
        // new worker needs its own line here, or its flag goes unchecked.
        EXPECT_EQ(restarts.proxy, item.expected.proxy) << item.what;
        EXPECT_EQ(restarts.receiver, item.expected.receiver) << item.what;
        EXPECT_EQ(restarts.discovery, item.expected.discovery) << item.what;
        EXPECT_EQ(restarts.folder, item.expected.folder) << item.what;
        EXPECT_EQ(restarts.mqtt, item.expected.mqtt) << item.what;
    }
}

} // namespace
