// The settings window driven through its widgets: what "Speichern" stores and refuses, the
// searches, checks and tests of the exchange with stand-ins for the network, a result that
// arrives after the window closed, and, with the real program behind it, a new database file
// and the restart of the receiver whose port changed.

#include "ui/settings_dialog.h"

#include "common/background_tasks.h"
#include "mock/scripted_ble_scanner.h"
#include "shell/hygrowart_app.h"
#include "support/event_loop_wait.h"
#include "support/scoped_environment.h"
#include "ui/desktop_view.h"
#include "ui/ui_errors.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

constexpr const char* OWN_ADDRESS = "192.168.1.5";

// A file that cannot be opened gives the marker "(fehlt)", so a comparison of contents before and
// after can tell a missing file from an empty one.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(fehlt)");
}

nlohmann::ordered_json found_entry(const char* name, const char* ip, const char* role, bool sends)
{
    nlohmann::ordered_json entry;
    entry["computer_name"] = name;
    entry["role"] = role;
    entry["sender_enabled"] = sends;
    entry["ip_address"] = ip;
    entry["central_url"] = std::string("http://") + ip + ":8765";
    return entry;
}

// A search that answers only when the test lets it.
struct HeldSearch {
    // Guards the two flags below and also the lists searches, probes and mqtt_tests in the
    // fixture, which background jobs fill while the test thread reads them.
    std::mutex mutex;
    std::condition_variable changed;
    // Stays true once set, so later searches pass straight through until a test resets it.
    bool released = false;
    bool started = false;

    // The flag changes under the lock, so a search between checking it and going to sleep cannot
    // miss the wake-up. Search and test wait on the same condition variable for different flags,
    // hence notify_all and a predicate on each wait.
    void release()
    {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class SettingsDialogTest : public ::testing::Test {
protected:
    SettingsDialogTest()
    {
        // Redirected before the settings are created, so that whatever looks up the configuration
        // folder lands in the temporary one and not in that of the user running the tests.
        _environment.set("XDG_CONFIG_HOME", _folder.filePath(QStringLiteral("config")));
        settings_file = _folder.filePath(QStringLiteral("settings.json"));
        settings = std::make_unique<AppSettings>(settings_file, nullptr);
        settings->load();
        // Saving once gives the tests that compare the file's bytes before and after a refused
        // save a real file to start from.
        settings->save();
        set_unexpected_error_handler([this](const QString& text) { unexpected_errors.push_back(text); });
    }
    ~SettingsDialogTest() override
    {
        tasks.stop();
        // The handler captures this, so it must not outlive the fixture.
        set_unexpected_error_handler({});
    }

    // The functions capture this and read the fixture's fields when called, not when built. A test
    // can therefore change an answer while the dialog is open, but the fixture has to outlive the
    // dialog.
    SettingsDialogServices services()
    {
        SettingsDialogServices result;
        result.settings = settings.get();
        result.installation_id = "11111111-2222-4333-8444-555555555555";
        result.open_database_path = [this] { return open_database; };
        result.database_path_for
            = [this](const std::string& setting) { return measurement_database_path(setting, _folder.path()); };
        result.use_database = [this](const std::filesystem::path& path) { databases_used.push_back(path); };
        result.apply_saved = [this](const SettingsRecord& before) { applied_before.push_back(before); };
        result.lan_addresses = [] { return std::vector<std::string> {OWN_ADDRESS}; };
        result.receiver_address = [this] { return receiver_address; };
        // Runs on a background thread. It records the request as "kind seconds port own-id", for
        // example "central 3 8766 11111111-…", reports that it has started and then sleeps until
        // released; the wait gives up the mutex while it sleeps, so the test can still take it.
        result.search
            = [this](const std::string& kind, double seconds, int port, const std::string& own, std::stop_token) {
                  {
                      std::unique_lock lock(held.mutex);
                      searches.push_back(kind + " " + std::to_string(static_cast<int>(seconds)) + " "
                          + std::to_string(port) + " " + own);
                      held.started = true;
                      held.changed.notify_all();
                      held.changed.wait(lock, [this] { return held.released; });
                  }
                  // The error and the results are read after the lock is gone, so a test sets them
                  // before the click that starts the search. A set error wins over any results and
                  // reaches the dialog as an exception.
                  if (search_error) {
                      throw std::runtime_error(*search_error);
                  }
                  return search_results;
              };
        // Records "url token timeout"; std::to_string writes a double with six decimals, which is
        // why the tests expect "4.000000".
        result.probe = [this](const std::string& url, const std::string& token, double timeout, std::stop_token) {
            const std::lock_guard lock(held.mutex);
            probes.push_back(url + " " + token + " " + std::to_string(timeout));
            return ProbeResult {true, "success", "Zentrale erreichbar; Kennwort stimmt."};
        };
        // Needs no lock: the dialog calls it within the click, and the test looks at bindings
        // directly afterwards.
        result.test_binding = [this](const std::string& host, int port) {
            bindings.push_back(host + ":" + std::to_string(port));
            return BindingTestResult {true, host + ":" + std::to_string(port) + " ist frei."};
        };
        // Answers with a refusal, so the test can see that the broker's own text reaches the
        // status label. The recorded line shows host, port, TLS and login as they were passed in,
        // without saving first.
        result.test_mqtt = [this](const MqttConfig& config, std::stop_token) {
            const std::lock_guard lock(held.mutex);
            mqtt_tests.push_back(config.host + ":" + std::to_string(config.port) + (config.tls ? " TLS " : " ")
                + config.username + "/" + config.password);
            return MqttTestResult {false, "MQTT: Anmeldung abgelehnt (Benutzername oder Passwort falsch)"};
        };
        result.configure_firewall = [](const QString& script, bool central, std::stop_token stop) {
            return configure_firewall(script, central, std::move(stop));
        };
        result.firewall_script = _folder.filePath(QStringLiteral("tools/configure_govee_firewall.ps1"));
        result.autostart_enabled = [] { return false; };
        result.write_autostart = [this](bool enabled) {
            autostart_writes.push_back(enabled);
            return autostart_works;
        };
        result.open_folder = [this](const QString& folder) { opened_folders.push_back(folder); };
        // Jobs run on real worker threads, so tests have to wait for their effects with wait_until
        // rather than look right after the click.
        result.run_in_background
            = [this](std::string name, WorkerThread::Body body) { tasks.run(std::move(name), std::move(body)); };
        // The call is queued to the event loop with qApp as its context, not the dialog.
        // Destroying the dialog therefore does not cancel it, and the dialog itself has to ignore
        // a result that comes too late.
        result.post_to_main = [](std::function<void()> function) {
            QMetaObject::invokeMethod(qApp, std::move(function), Qt::QueuedConnection);
        };
        return result;
    }

    // Replaces the modal windows, which would otherwise stop the test until someone answered them,
    // with functions that note the text and return at once.
    UserPrompts prompts()
    {
        UserPrompts result;
        result.warn = [this](QWidget*, const QString&, const QString& text) { warnings.push_back(text); };
        result.inform = [this](QWidget*, const QString& title, const QString& text) {
            informations.push_back(title + u'|' + text);
        };
        result.show_error
            = [this](QWidget*, const QString& title, const QString& text) { errors.push_back(title + u'|' + text); };
        // Notes "title|label|value|low|high", so the suggested number and the permitted range can
        // be checked along with the text. An empty number_answer plays the cancelled question.
        result.ask_number = [this](QWidget*, const QString& title, const QString& label, int value, int low,
                                int high) -> std::optional<int> {
            number_questions.push_back(
                QStringLiteral("%1|%2|%3|%4|%5").arg(title, label).arg(value).arg(low).arg(high));
            return number_answer;
        };
        result.choose_folder = [](QWidget*, const QString&, const QString&) { return std::optional<QString>(); };
        result.choose_save_file = [](QWidget*, const QString&, const QString&, const QString&, const QString&) {
            return std::optional<QString>();
        };
        return result;
    }

    // Values meant to appear in the form have to be set in settings before this call. A second
    // call builds a fresh window and then destroys the previous one, which the search test uses
    // for its two rounds.
    SettingsDialog& open()
    {
        dialog = std::make_unique<SettingsDialog>(services(), prompts());
        dialog->show();
        return *dialog;
    }

    // Finds a widget by type and object name, so renaming an object in the dialog breaks the tests
    // here. A name that is not found is reported with that name before the null pointer is
    // returned.
    template <typename Widget> Widget* field(const char* name)
    {
        auto* widget = dialog->findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // QPushButton::click does nothing on a disabled button. A test that clicks the same button
    // again first waits until the running job has freed it.
    void click(const char* button) { field<QPushButton>(button)->click(); }
    std::size_t probe_count()
    {
        const std::lock_guard lock(held.mutex);
        return probes.size();
    }

    // Declared first because open_database below is initialised from its path, and so that the
    // folder is removed after the members that use it are gone.
    QTemporaryDir _folder;
    ScopedEnvironment _environment;
    QString settings_file;
    std::unique_ptr<AppSettings> settings;
    BackgroundTasks tasks;
    std::unique_ptr<SettingsDialog> dialog;

    std::filesystem::path open_database
        = std::filesystem::path(_folder.path().toStdString()) / "govee-measurements.sqlite3";
    // Empty means that no receiver is running; otherwise it is the host and port on which this
    // program already listens.
    std::optional<std::pair<std::string, int>> receiver_address;
    std::vector<nlohmann::ordered_json> search_results;
    std::optional<std::string> search_error;
    HeldSearch held;
    std::optional<int> number_answer;
    bool autostart_works = true;

    std::vector<std::filesystem::path> databases_used;
    // Gets one entry for each time saved settings are applied, holding the values from before the
    // save; its size therefore also shows whether a save went through.
    std::vector<SettingsRecord> applied_before;
    std::vector<std::string> searches;
    std::vector<std::string> probes;
    std::vector<std::string> bindings;
    std::vector<std::string> mqtt_tests;
    std::vector<bool> autostart_writes;
    std::vector<QString> opened_folders;
    std::vector<QString> warnings;
    std::vector<QString> informations;
    std::vector<QString> errors;
    std::vector<QString> number_questions;
    // Filled by the handler set in the constructor, for errors that the dialog reports that way
    // and not through its prompts.
    std::vector<QString> unexpected_errors;
};

// Fills the form with values inside and outside the limits and with stray blanks, then reads the
// file back. An interval of 5, a duration of 60 and a reachable time of 3 come out as 10, 30.0 and
// 15.
TEST_F(SettingsDialogTest, SavingStoresEveryFieldWithItsBoundsAndAppliesOnce)
{
    settings->set(settings::peer_central_url, "http://10.0.0.7:8765");
    open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Einstellungen"));
    EXPECT_EQ(field<QLineEdit>("central_url")->text(), QStringLiteral("http://10.0.0.7:8765"));
    EXPECT_EQ(field<QLineEdit>("database_path")->text(),
        QDir::toNativeSeparators(QString::fromStdString(open_database.string())));

    field<QSpinBox>("scan_interval")->setValue(5);
    field<QSpinBox>("scan_duration")->setValue(60);
    field<QSpinBox>("reachable")->setValue(3);
    // Opened with its default; 0 switches the refilling off.
    EXPECT_EQ(field<QSpinBox>("memory_gap")->value(), 30);
    EXPECT_TRUE(field<QSpinBox>("memory_gap")->toolTip().contains(QStringLiteral("0 schaltet das Nachladen aus")));
    field<QSpinBox>("memory_gap")->setValue(0);
    field<QCheckBox>("autostart")->setChecked(true);
    field<QCheckBox>("start_hidden")->setChecked(false);
    field<QCheckBox>("proxy_enabled")->setChecked(true);
    field<QLineEdit>("proxy_host")->setText(QStringLiteral("  esp-proxy.local "));
    field<QSpinBox>("proxy_port")->setValue(6054);
    field<QLineEdit>("proxy_noise_psk")->setText(QStringLiteral(" AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= "));
    field<QCheckBox>("receiver_enabled")->setChecked(true);
    field<QLineEdit>("receiver_bind")->setText(QStringLiteral("  "));
    field<QSpinBox>("receiver_port")->setValue(9876);
    field<QLineEdit>("peer_token")->setText(QStringLiteral("  Gemeinsam-2026  "));
    field<QSpinBox>("search_seconds")->setValue(12);
    field<QCheckBox>("folder_import")->setChecked(true);
    field<QLineEdit>("folder_path")->setText(QStringLiteral(" /mnt/austausch "));
    field<QSpinBox>("folder_export_interval")->setValue(15);
    field<QSpinBox>("folder_import_interval")->setValue(1440);
    field<QCheckBox>("write_acknowledgements")->setChecked(true);
    // Saving happens within the click, so the results can be checked without waiting.
    click("save");

    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(unexpected_errors.empty());
    EXPECT_FALSE(dialog->isVisible());
    ASSERT_EQ(applied_before.size(), 1u);
    // The record handed to apply_saved still says 8765 while the file already says 9876; that
    // difference lets the receiver of the record see that the port changed.
    EXPECT_EQ(read_setting(applied_before[0], settings::peer_receiver_port), 8765); // the value before saving
    EXPECT_EQ(autostart_writes, std::vector<bool> {true});
    EXPECT_TRUE(databases_used.empty()); // the same file as before

    // A second object reads the file afresh, which shows that the values reached the disk and not
    // merely the settings held in memory.
    AppSettings stored(settings_file, nullptr);
    stored.load();
    EXPECT_EQ(stored.get(settings::scan_interval_seconds), 10);
    EXPECT_EQ(stored.get(settings::scan_duration_seconds), 30.0);
    EXPECT_EQ(stored.get(settings::reachable_seconds), 15);
    EXPECT_EQ(stored.get(settings::memory_gap_minutes), 0);
    EXPECT_TRUE(stored.get(settings::autostart));
    EXPECT_FALSE(stored.get(settings::start_hidden));
    EXPECT_TRUE(stored.get(settings::esphome_proxy_enabled));
    EXPECT_EQ(stored.get(settings::esphome_proxy_host), "esp-proxy.local");
    EXPECT_EQ(stored.get(settings::esphome_proxy_port), 6054);
    EXPECT_EQ(stored.get(settings::esphome_proxy_noise_psk), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_TRUE(stored.get(settings::peer_receiver_enabled));
    EXPECT_EQ(stored.get(settings::peer_receiver_bind), "0.0.0.0");
    EXPECT_EQ(stored.get(settings::peer_receiver_port), 9876);
    EXPECT_EQ(stored.get(settings::peer_token), "Gemeinsam-2026");
    EXPECT_EQ(stored.get(settings::peer_search_seconds), 12);
    EXPECT_TRUE(stored.get(settings::folder_import_enabled));
    EXPECT_FALSE(stored.get(settings::folder_export_enabled));
    EXPECT_EQ(stored.get(settings::folder_exchange_path), "/mnt/austausch");
    EXPECT_EQ(stored.get(settings::folder_export_interval_minutes), 15);
    EXPECT_EQ(stored.get(settings::folder_import_interval_minutes), 1440);
    EXPECT_TRUE(stored.get(settings::folder_write_acknowledgements));
    // The database path is stored in full although the file did not change and use_database was
    // not called.
    EXPECT_EQ(stored.get(settings::database_path), open_database.string());
}

// A refused save shows one warning and stops there, so each click reveals the next problem. Five
// clicks give five warnings, and the window stays open with settings, autostart and file
// untouched.
TEST_F(SettingsDialogTest, WarningsComeInTheirOrderAndNothingIsSavedUntilTheFormIsComplete)
{
    const QByteArray before = file_bytes(settings_file);
    open();
    field<QCheckBox>("sender_enabled")->setChecked(true);
    // Blanks do not count as a URL. The password is empty as well at the first click, so the first
    // warning also shows that the URL is checked before the password.
    field<QLineEdit>("central_url")->setText(QStringLiteral("   "));
    field<QLineEdit>("peer_token")->setText(QString());
    click("save");
    field<QLineEdit>("central_url")->setText(QStringLiteral("http://192.168.1.20:8765"));
    click("save");
    // The umlaut and the ß are outside ASCII, which the shared password must not be.
    field<QLineEdit>("peer_token")->setText(QStringLiteral("Grüße"));
    click("save");
    // The password is still "Grüße" here, yet the next warning concerns the proxy. The missing
    // proxy host is therefore checked before the ASCII rule, and swapping these checks would break
    // the expected list.
    field<QCheckBox>("proxy_enabled")->setChecked(true);
    click("save");
    field<QLineEdit>("proxy_host")->setText(QStringLiteral("10.0.0.3"));
    field<QLineEdit>("peer_token")->setText(QStringLiteral("Gruesse"));
    field<QCheckBox>("folder_export")->setChecked(true);
    click("save");

    EXPECT_EQ(warnings,
        (std::vector<QString> {QStringLiteral("Bitte die URL der zentralen Hygrowart-App angeben."),
            QStringLiteral("Für den PC-Datenaustausch ist ein gemeinsames Kennwort erforderlich."),
            QStringLiteral("Das gemeinsame Kennwort darf nur ASCII-Zeichen enthalten: Buchstaben ohne Umlaute, "
                           "Ziffern und Satzzeichen. Bitte ein anderes Kennwort wählen."),
            QStringLiteral("Bitte einen ESPHome-Proxy-Host angeben oder den Proxy deaktivieren."),
            QStringLiteral("Bitte einen gemeinsamen Netzordner auswählen oder den Ordneraustausch deaktivieren.")}));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(applied_before.empty());
    EXPECT_TRUE(autostart_writes.empty());
    EXPECT_EQ(file_bytes(settings_file), before);
}

TEST_F(SettingsDialogTest, TheMqttGroupTestsTheBrokerRefusesABadPrefixAndStoresItsFields)
{
    open();
    auto* status = field<QLabel>("mqtt_status");
    // Without a host the answer comes at once and no job starts; mqtt_tests holding a single entry
    // further down confirms that.
    click("mqtt_test"); // no broker yet
    EXPECT_EQ(status->text(), QStringLiteral("MQTT: Bitte zuerst den Broker eintragen."));
    field<QLineEdit>("mqtt_host")->setText(QStringLiteral(" broker.local "));
    field<QSpinBox>("mqtt_port")->setValue(8883);
    field<QCheckBox>("mqtt_tls")->setChecked(true);
    field<QLineEdit>("mqtt_username")->setText(QStringLiteral("haus"));
    field<QLineEdit>("mqtt_password")->setText(QStringLiteral("geheim"));
    click("mqtt_test");
    // The result comes back through the event loop, which does not run between the click and this
    // line, so the button is still locked however fast the job was.
    EXPECT_FALSE(field<QPushButton>("mqtt_test")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return field<QPushButton>("mqtt_test")->isEnabled(); }));
    EXPECT_EQ(status->text(), QStringLiteral("MQTT: Anmeldung abgelehnt (Benutzername oder Passwort falsch)"));
    {
        const std::lock_guard lock(held.mutex);
        EXPECT_EQ(mqtt_tests, (std::vector<std::string> {"broker.local:8883 TLS haus/geheim"}));
    }

    field<QCheckBox>("mqtt_enabled")->setChecked(true);
    // "#" is a wildcard in MQTT topics and cannot stand in a prefix that is published to. The save
    // is refused and the window stays open, so the same form can be corrected and saved below.
    field<QLineEdit>("mqtt_topic_prefix")->setText(QStringLiteral("keller/#"));
    click("save");
    EXPECT_EQ(warnings,
        (std::vector<QString> {
            QStringLiteral("MQTT-Themenpräfix: Das Themenpräfix darf die Platzhalter „+“ und „#“ nicht enthalten.")}));
    EXPECT_TRUE(applied_before.empty());

    field<QLineEdit>("mqtt_topic_prefix")->setText(QStringLiteral("keller"));
    click("save");
    ASSERT_EQ(applied_before.size(), 1U);
    EXPECT_TRUE(settings->get(settings::mqtt_enabled));
    EXPECT_EQ(settings->get(settings::mqtt_host), "broker.local");
    EXPECT_EQ(settings->get(settings::mqtt_port), 8883);
    EXPECT_TRUE(settings->get(settings::mqtt_tls));
    EXPECT_EQ(settings->get(settings::mqtt_username), "haus");
    EXPECT_EQ(settings->get(settings::mqtt_password), "geheim");
    EXPECT_EQ(settings->get(settings::mqtt_topic_prefix), "keller");
    // Not touched in the form, so the default has to survive the save.
    EXPECT_EQ(settings->get(settings::mqtt_discovery_prefix), "homeassistant");
}

TEST_F(SettingsDialogTest, TextInANumberFieldIsReportedAndNothingIsSaved)
{
    const QByteArray before = file_bytes(settings_file);
    open();
    // Letters cannot get in through setValue, so the text goes directly into the line edit inside
    // the spin box.
    auto* editor = field<QSpinBox>("reachable")->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("zwölf"));
    click("save");
    // The bad text arrives at the unexpected-error handler, not at the warning prompt. The message
    // names the field's label and quotes the text, and the save ends before anything is written.
    ASSERT_EQ(unexpected_errors.size(), 1u);
    EXPECT_EQ(
        unexpected_errors[0], QStringLiteral("„Als erreichbar anzeigen (Sekunden)“: „zwölf“ ist keine ganze Zahl."));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(applied_before.empty());
    EXPECT_EQ(file_bytes(settings_file), before);
}

// A failed autostart write does not undo the save: the interval of 90 is in the file and the
// settings are applied once, with a warning beside them.
TEST_F(SettingsDialogTest, AnAutostartThatCannotBeWrittenIsAWarningAndTheRestIsSaved)
{
    autostart_works = false;
    open();
    field<QCheckBox>("autostart")->setChecked(true);
    field<QSpinBox>("scan_interval")->setValue(90);
    click("save");
    EXPECT_EQ(warnings,
        std::vector<QString> {QStringLiteral("Die Autostart-Einstellung konnte nicht in Windows gespeichert werden.")});
    AppSettings stored(settings_file, nullptr);
    stored.load();
    EXPECT_EQ(stored.get(settings::scan_interval_seconds), 90);
    EXPECT_EQ(applied_before.size(), 1u);
}

TEST_F(SettingsDialogTest, ACentralSearchWithTwoResultsAsksForOneAndThenTestsTheConnection)
{
    search_results = {found_entry("BUERO", "192.168.1.20", "Zentrale", false),
        found_entry("KELLER", "192.168.1.30", "Zentrale", false)};
    // Released in advance, so neither round's search blocks.
    held.release();
    for (const std::optional<int> answer : {std::optional<int>(), std::optional<int>(2)}) {
        SCOPED_TRACE(answer ? "chosen 2" : "cancelled");
        // Cleared for each round, because the checks below look at entry 0 and expect exactly one.
        probes.clear();
        number_questions.clear();
        number_answer = answer;
        open();
        field<QLineEdit>("peer_token")->setText(QStringLiteral("pw"));
        field<QSpinBox>("search_seconds")->setValue(3);
        field<QSpinBox>("receiver_port")->setValue(8766);
        click("search_central");
        // Status and locked buttons are set within the click, before any result can be delivered.
        // Both search buttons are locked, so a second search cannot start beside the first.
        EXPECT_EQ(dialog->peer_status(), QStringLiteral("Zentralrechner werden 3 Sekunden gesucht …"));
        EXPECT_FALSE(field<QPushButton>("search_central")->isEnabled());
        EXPECT_FALSE(field<QPushButton>("search_computers")->isEnabled());
        ASSERT_TRUE(wait_until([&] { return probe_count() == 1; }));
        // The probe is counted on the worker thread before its result is shown, so the count alone
        // does not mean that the status text is there yet.
        ASSERT_TRUE(wait_until([&] { return dialog->peer_status().startsWith(QStringLiteral("Test ")); }));

        ASSERT_EQ(number_questions.size(), 1u);
        EXPECT_EQ(number_questions[0],
            QStringLiteral("Zentralrechner wählen|Mehrere Zentralen wurden gefunden:\n\n"
                           "1: BUERO – http://192.168.1.20:8765\n2: KELLER – http://192.168.1.30:8765\n\n"
                           "Nummer auswählen:|1|1|2"));
        const std::string chosen = answer ? "http://192.168.1.30:8765" : "http://192.168.1.20:8765";
        EXPECT_EQ(field<QLineEdit>("central_url")->text().toStdString(), chosen);
        EXPECT_TRUE(field<QCheckBox>("sender_enabled")->isChecked());
        // The probe gets the password from the form, although nothing has been saved.
        EXPECT_EQ(probes[0], chosen + " pw 4.000000");
        EXPECT_EQ(dialog->peer_status().toStdString(), "Test " + chosen + ": Zentrale erreichbar; Kennwort stimmt.");
        EXPECT_TRUE(field<QPushButton>("search_central")->isEnabled());
    }
    // The search uses the receiver port from the form, 8766, while the URL taken over is the one
    // the found computer gave, with 8765.
    EXPECT_EQ(searches.back(), "central 3 8766 11111111-2222-4333-8444-555555555555");
}

TEST_F(SettingsDialogTest, SearchOutcomesWithoutAChoice)
{
    held.release();
    open();
    // Clicks and then lets the event loop run until the search button is free again, which marks
    // the end of either kind of search.
    const auto search_and_wait = [&](const char* button) {
        click(button);
        return wait_until([&] { return field<QPushButton>("search_central")->isEnabled(); });
    };

    search_results = {found_entry("BUERO", "192.168.1.20", "Zentrale", false)};
    ASSERT_TRUE(search_and_wait("search_central"));
    EXPECT_TRUE(number_questions.empty());
    // A single central is taken without a question and then probed. The search button may be free
    // before that probe has run, so it is waited for separately.
    ASSERT_TRUE(wait_until([&] { return probe_count() == 1; }));

    search_results = {found_entry("BUERO", "192.168.1.20", "Zentrale", false),
        found_entry("LAPTOP", "192.168.1.31", "Nebenrechner", true)};
    ASSERT_TRUE(search_and_wait("search_computers"));
    EXPECT_EQ(dialog->peer_status(), QStringLiteral("2 andere Rechner gefunden."));
    // The list is a separate window below the dialog, found by its object name; its rows keep the
    // order of the results, and sender_enabled appears as "Ja" or "Nein".
    auto* window = dialog->findChild<QDialog*>(QStringLiteral("found_computers"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Gefundene Hygrowart-Rechner"));
    const QAbstractItemModel* model = window->findChild<QTableView*>()->model();
    ASSERT_EQ(model->rowCount(), 2);
    QStringList headings;
    for (int column = 0; column < model->columnCount(); ++column) {
        headings << model->headerData(column, Qt::Horizontal).toString();
    }
    EXPECT_EQ(headings,
        (QStringList {QStringLiteral("Computer"), QStringLiteral("IP-Adresse"), QStringLiteral("Rolle"),
            QStringLiteral("Sendet an Zentrale")}));
    EXPECT_EQ(model->index(1, 0).data().toString(), QStringLiteral("LAPTOP"));
    EXPECT_EQ(model->index(1, 2).data().toString(), QStringLiteral("Nebenrechner"));
    EXPECT_EQ(model->index(0, 3).data().toString(), QStringLiteral("Nein"));
    EXPECT_EQ(model->index(1, 3).data().toString(), QStringLiteral("Ja"));

    search_results.clear();
    ASSERT_TRUE(search_and_wait("search_computers"));
    EXPECT_EQ(dialog->peer_status(),
        QStringLiteral("Kein Rechner gefunden. Beide Apps müssen laufen; Windows-Firewall "
                       "und WLAN-Gastnetz dürfen UDP 8765 nicht sperren."));

    search_error = "Das Netzwerk ist nicht erreichbar";
    ASSERT_TRUE(search_and_wait("search_central"));
    EXPECT_EQ(dialog->peer_status(), QStringLiteral("Netzwerksuche fehlgeschlagen: Das Netzwerk ist nicht erreichbar"));
    EXPECT_EQ(probe_count(), 1u); // only after the one central found
}

// Covers two lifetimes: a closed dialog that still exists because the fixture owns it, and one
// that deletes itself on closing. In both the search has to be under way when the window closes
// and may answer only afterwards.
TEST_F(SettingsDialogTest, AResultThatArrivesAfterTheWindowClosedIsDropped)
{
    search_results = {found_entry("BUERO", "192.168.1.20", "Zentrale", false)};
    open();
    const QString old_url = field<QLineEdit>("central_url")->text();
    click("search_central");
    {
        std::unique_lock lock(held.mutex);
        held.changed.wait(lock, [this] { return held.started; });
    }
    dialog->close();
    held.release();
    ASSERT_TRUE(wait_until([&] { return tasks.running() == 0; }));
    // The job has posted; let the queue run before looking.
    QApplication::processEvents();
    QApplication::processEvents();
    // The dialog object still exists after closing and can be inspected: the status is still the
    // one set by the click, with the default of 5 seconds, and the late result started no probe.
    EXPECT_EQ(dialog->peer_status(), QStringLiteral("Zentralrechner werden 5 Sekunden gesucht …"));
    EXPECT_EQ(field<QLineEdit>("central_url")->text(), old_url);
    EXPECT_EQ(probe_count(), 0u);

    // A window that deletes itself on closing: the late result finds nothing to touch.
    held.released = false;
    // Both flags are reset without the lock, which is possible because no job is running at this
    // point.
    held.started = false;
    auto* own = show_settings_dialog(nullptr, services(), prompts());
    // QPointer becomes null by itself when the dialog is deleted, so the test can watch for the
    // deletion without touching a dead object.
    QPointer<SettingsDialog> watched(own);
    own->findChild<QPushButton*>(QStringLiteral("search_central"))->click();
    {
        std::unique_lock lock(held.mutex);
        held.changed.wait(lock, [this] { return held.started; });
    }
    own->close();
    // The deletion is awaited before the search is released, so the late result really meets a
    // dialog that no longer exists.
    ASSERT_TRUE(wait_until([&] { return watched.isNull(); }));
    held.release();
    ASSERT_TRUE(wait_until([&] { return tasks.running() == 0; }));
    QApplication::processEvents();
    EXPECT_EQ(probe_count(), 0u);
}

TEST_F(SettingsDialogTest, TheAddressCheckTrustsTheRunningCentralAndOtherwiseTriesToBind)
{
    receiver_address = std::make_pair(std::string("0.0.0.0"), 8765);
    open();
    field<QLineEdit>("receiver_bind")->setText(QStringLiteral("192.168.1.5"));
    click("check_binding");
    EXPECT_EQ(dialog->peer_status(),
        QStringLiteral("In Ordnung: 192.168.1.5:8765 wird bereits von dieser "
                       "Hygrowart-Zentrale verwendet. Andere Rechner tragen "
                       "http://192.168.1.5:8765 ein."));
    EXPECT_TRUE(bindings.empty());

    field<QSpinBox>("receiver_port")->setValue(8766);
    field<QLineEdit>("receiver_bind")->setText(QString());
    click("check_binding");
    EXPECT_EQ(bindings, std::vector<std::string> {"0.0.0.0:8766"});
    EXPECT_EQ(dialog->peer_status(),
        QStringLiteral("0.0.0.0:8766 ist frei. Vorgeschlagene zentrale URL: http://192.168.1.5:8766."));
}

TEST_F(SettingsDialogTest, TheConnectionTestOfACentralTestsItselfAndWithoutURLSaysSo)
{
    open();
    field<QLineEdit>("central_url")->setText(QString());
    click("test_connection");
    EXPECT_EQ(dialog->peer_status(),
        QStringLiteral("Keine zentrale URL vorhanden. Zuerst ‚Zentralrechner suchen‘ verwenden."));
    EXPECT_EQ(probe_count(), 0u);

    field<QLineEdit>("central_url")->setText(QStringLiteral("http://10.0.0.99:8765"));
    field<QCheckBox>("receiver_enabled")->setChecked(true);
    field<QLineEdit>("peer_token")->setText(QStringLiteral(" geheim "));
    click("test_connection");
    EXPECT_EQ(
        dialog->peer_status(), QStringLiteral("Private LAN-Verbindung zu http://192.168.1.5:8765 wird geprüft …"));
    EXPECT_FALSE(field<QPushButton>("test_connection")->isEnabled());
    ASSERT_TRUE(wait_until([&] { return field<QPushButton>("test_connection")->isEnabled(); }));
    EXPECT_EQ(probes, std::vector<std::string> {"http://192.168.1.5:8765 geheim 4.000000"});
    EXPECT_EQ(
        dialog->peer_status(), QStringLiteral("Test http://192.168.1.5:8765: Zentrale erreichbar; Kennwort stimmt."));
}

TEST_F(SettingsDialogTest, TheFirewallButtonReportsThatItWorksOnlyOnWindows)
{
    open();
    click("firewall");
    EXPECT_EQ(dialog->peer_status(), QStringLiteral("Windows-Administratorabfrage für LAN-Suche wird geöffnet …"));
    // The refusal comes from a background job. It appears both as an error window and in the
    // status line, and no success message may accompany it.
    ASSERT_TRUE(wait_until([&] { return !errors.empty(); }));
    EXPECT_EQ(errors,
        std::vector<QString> {
            QStringLiteral("Windows-Firewall|Die Firewall-Einrichtung ist nur unter Windows verfügbar.")});
    EXPECT_EQ(dialog->peer_status(), QStringLiteral("Die Firewall-Einrichtung ist nur unter Windows verfügbar."));
    EXPECT_TRUE(informations.empty());
}

// Each secret goes from masked to shown and back, since unticking has to hide it again. The text
// itself must stay the same through this.
TEST_F(SettingsDialogTest, SecretsAreMaskedUntilShown)
{
    settings->set(settings::peer_token, "Zentrale-Kennwort");
    open();
    for (const auto& [secret, toggle] :
        {std::pair {"peer_token", "show_token"}, {"proxy_noise_psk", "show_proxy_key"}}) {
        auto* input = field<QLineEdit>(secret);
        EXPECT_EQ(input->echoMode(), QLineEdit::Password) << secret;
        field<QCheckBox>(toggle)->setChecked(true);
        EXPECT_EQ(input->echoMode(), QLineEdit::Normal) << secret;
        field<QCheckBox>(toggle)->setChecked(false);
        EXPECT_EQ(input->echoMode(), QLineEdit::Password) << secret;
    }
    EXPECT_EQ(field<QLineEdit>("peer_token")->text(), QStringLiteral("Zentrale-Kennwort"));
}

TEST_F(SettingsDialogTest, FolderButtonsOfTheDatabase)
{
    open();
    // None of these nested folders exists yet. The button has to create them from the path in the
    // field, before any save, and then open the folder without the file name.
    const QString target = _folder.filePath(QStringLiteral("neu/unter/ordner/messwerte.sqlite3"));
    field<QLineEdit>("database_path")->setText(QDir::toNativeSeparators(target));
    click("open_database_folder");
    EXPECT_TRUE(QDir(_folder.filePath(QStringLiteral("neu/unter/ordner"))).exists());
    EXPECT_EQ(opened_folders, std::vector<QString> {_folder.filePath(QStringLiteral("neu/unter/ordner"))});

    click("save");
    ASSERT_EQ(databases_used.size(), 1u);
    EXPECT_EQ(QString::fromStdString(databases_used[0].string()), target);
}

// With the program behind the window.
class SettingsDialogAppTest : public ::testing::Test {
protected:
    SettingsDialogAppTest() { _environment.use_program_folders(_folder.path()); }

    // A scripted scanner takes the place of Bluetooth, and both data folders lie in the temporary
    // one. The journal is awaited so that a test begins with an app that is ready.
    std::unique_ptr<HygrowartApp> make_app()
    {
        AppEnvironment environment;
        environment.data_folder = _folder.filePath(QStringLiteral("daten"));
        environment.control_folder = _folder.filePath(QStringLiteral("lokal"));
        environment.scanner = std::make_shared<ScriptedBleScanner>();
        auto app = std::make_unique<HygrowartApp>(std::move(environment));
        EXPECT_TRUE(app->wait_for_journal(std::chrono::seconds(30)));
        return app;
    }

    // Port 0 lets the system pick a free port. The server closes on return, which leaves that port
    // for the receiver to bind.
    static int unused_port()
    {
        QTcpServer server;
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        return server.serverPort();
    }

    QTemporaryDir _folder;
    ScopedEnvironment _environment;
};

// Puts one reading into the first database, switches file and port through the dialog, and checks
// at the end by digest that the old file was left alone.
TEST_F(SettingsDialogAppTest, ANewDatabaseFileStartsEmptyTheOldStaysAndAChangedPortMovesTheReceiver)
{
    auto app = make_app();
    const int first_port = unused_port();
    // The receiver settings have to be in place before start(), which brings the receiver up on
    // first_port. The loopback address keeps it on this machine.
    app->settings().set(settings::peer_receiver_enabled, true);
    app->settings().set(settings::peer_receiver_bind, "127.0.0.1");
    app->settings().set(settings::peer_receiver_port, first_port);
    app->settings().save();
    DesktopView desktop(*app);
    app->start(&desktop);
    ASSERT_TRUE(wait_until([&] { return app->peer_receiver_address().has_value(); }));
    EXPECT_EQ(app->peer_receiver_address()->second, first_port);

    const std::filesystem::path old_database = app->database()->path();
    const QString old_file = QString::fromStdU16String(old_database.u16string());
    // The migration, and further down the database writes, are awaited so that the digest is taken
    // of a file that nothing is still changing.
    ASSERT_TRUE(app->wait_for_journal_migration(20s));
    const std::vector<std::uint8_t> payload = {0x00, 0x03, 0x41, 0xc5, 87, 0x00};
    ASSERT_EQ(app->accept_readings({decode_h5075_manufacturer_data(
                                       payload, "A4:C1:38:00:00:01", "GVH5075_0001", system_clock::now(), -60)},
                  SOURCE_ADVERTISEMENT),
        1);
    ASSERT_TRUE(app->wait_for_database_writes(20s));
    ASSERT_EQ(app->database()->summary().minutes, 1);
    const QByteArray old_digest = QCryptographicHash::hash(file_bytes(old_file), QCryptographicHash::Sha256);
    // Marks all sections as current, so that the stale sections found after saving can only come
    // from the change of database.
    for (const char* section : ANALYSIS_SECTIONS) {
        app->mark_fresh(section);
    }

    SettingsDialogServices services = SettingsDialogServices::of(*app);
    // The rest of the services are the program's own. An empty address list makes the opening
    // status independent of the network of the computer running the test.
    services.lan_addresses = [] { return std::vector<std::string> {}; };
    UserPrompts prompts;
    std::vector<QString> warnings;
    // Collects the text so that a refused save shows its reason in the failure message of the
    // assertion below.
    prompts.warn = [&](QWidget*, const QString&, const QString& text) { warnings.push_back(text); };
    SettingsDialog dialog(services, prompts);
    dialog.show();
    EXPECT_EQ(dialog.peer_status(), QStringLiteral("Keine verwendbare eigene LAN-Adresse automatisch ermittelt."));
    const QString new_file = _folder.filePath(QStringLiteral("anderswo/zweite.sqlite3"));
    ASSERT_TRUE(QDir().mkpath(_folder.filePath(QStringLiteral("anderswo"))));
    dialog.findChild<QLineEdit*>(QStringLiteral("database_path"))->setText(new_file);
    // The first receiver still holds first_port, so the system has to hand out a different one and
    // the move can be observed.
    const int second_port = unused_port();
    dialog.findChild<QSpinBox*>(QStringLiteral("receiver_port"))->setValue(second_port);
    dialog.findChild<QPushButton*>(QStringLiteral("save"))->click();
    ASSERT_TRUE(warnings.empty()) << warnings.front().toStdString();

    EXPECT_EQ(app->database()->path(), std::filesystem::path(new_file.toStdU16String()));
    EXPECT_TRUE(QFile::exists(new_file));
    // Nothing is carried over: the minute stored in the old file does not appear in the new one.
    EXPECT_EQ(app->database()->summary().minutes, 0);
    EXPECT_TRUE(app->is_stale("database"));
    EXPECT_TRUE(app->is_stale("smartphone"));
    // The receiver moves in its own time, and until then the address may be missing or still the
    // old one. It is fetched once per round, so that the test for a value and the port check look
    // at the same answer.
    ASSERT_TRUE(wait_until([&] {
        const auto address = app->peer_receiver_address();
        return address && address->second == second_port;
    }));
    EXPECT_EQ(app->settings().get(settings::database_path), new_file.toStdString());

    // Quitting and destroying the app ends its use of the files before the last digest, so a write
    // to the old database during shutdown would be noticed as well.
    app->quit_app();
    app.reset();
    EXPECT_EQ(QCryptographicHash::hash(file_bytes(old_file), QCryptographicHash::Sha256), old_digest);
}

} // namespace
