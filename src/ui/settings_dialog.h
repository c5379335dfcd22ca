#pragma once

// The window "Einstellungen": every setting but the column layout, the temperature unit and the
// device names, with the exchange's network checks. It edits copies of the settings; only
// "Speichern" writes them, after checking them, and then restarts the workers whose settings
// changed. Not modal; several may be open. The checks run as background jobs and report through
// the event queue; a result that arrives after the window closed is dropped.

#include "common/worker_thread.h"
#include "exchange/mqtt_publisher.h"
#include "exchange/peer_sync.h"
#include "exchange/windows_firewall.h"
#include "shell/app_settings.h"
#include "shell/settings_form.h"
#include "ui/user_prompts.h"

#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;

namespace hygrowart {

class HygrowartApp;
class MqttSettingsGroup;

// What the window needs of the program; tests give stand-ins for the network and the system.
struct SettingsDialogServices {
    AppSettings* settings = nullptr;
    std::string installation_id;
    // The store open now, and where a value of the setting database_path puts it.
    std::function<std::filesystem::path()> open_database_path;
    std::function<std::filesystem::path(const std::string& setting)> database_path_for;
    // Switches live readings to another store; throws std::runtime_error with a German text.
    std::function<void(const std::filesystem::path& path)> use_database;
    // After saving: an immediate scan and the restarts (before = the settings before saving).
    std::function<void(const SettingsRecord& before)> apply_saved;

    std::function<std::vector<std::string>()> lan_addresses;
    std::function<std::optional<std::pair<std::string, int>>()> receiver_address;
    std::function<std::vector<nlohmann::ordered_json>(const std::string& kind, double seconds, int port,
        const std::string& own_installation_id, std::stop_token stop)>
        search;
    std::function<ProbeResult(const std::string& url, const std::string& token, double timeout, std::stop_token stop)>
        probe;
    std::function<BindingTestResult(const std::string& host, int port)> test_binding;
    std::function<MqttTestResult(const MqttConfig& config, std::stop_token stop)> test_mqtt;
    std::function<FirewallOutcome(const QString& script_path, bool central_computer, std::stop_token stop)>
        configure_firewall;
    QString firewall_script;
    std::function<bool()> autostart_enabled;
    std::function<bool(bool enabled)> write_autostart;
    std::function<void(const QString& folder)> open_folder;

    // Background jobs and the way back to the main thread.
    std::function<void(std::string name, WorkerThread::Body body)> run_in_background;
    std::function<void(std::function<void()>)> post_to_main;

    // The program's own: its network checks, the system's autostart entry, its jobs and queue.
    static SettingsDialogServices of(HygrowartApp& app);
};

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(SettingsDialogServices services, UserPrompts prompts, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // "Speichern": checks, stores, applies and closes; a failed check leaves the window open and
    // nothing saved. A number field that holds no whole number throws std::runtime_error.
    void save();
    // The exchange group's status line.
    QString peer_status() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* build_content();
    QWidget* build_proxy_group();
    QWidget* build_exchange_group();
    QWidget* build_folder_group();
    QWidget* build_database_group();
    void load(const SettingsForm& form);
    SettingsForm read_form() const;

    void search(const std::string& kind);
    void search_finished(const std::string& kind, std::vector<nlohmann::ordered_json> found, const QString& error);
    void show_found_computers(const std::vector<nlohmann::ordered_json>& found);
    void check_binding();
    void test_connection();
    void set_up_firewall();
    void choose_folder();
    void choose_database();
    void open_database_folder();
    void set_status(const QString& text);
    // Runs `work` as a background job and `done` with its result on the main thread, unless the
    // window has closed by then.
    template <typename Result>
    void in_background(const std::string& name, std::function<Result(std::stop_token)> work,
        std::function<void(SettingsDialog&, Result)> done);

    SettingsDialogServices _services;
    UserPrompts _prompts;
    bool _closed = false;
    std::string _lan_address; // the first own LAN address, empty when none was found
    bool _token_locked = false; // the stored password cannot be read back (locked keyring)

    QScrollArea* _scroll = nullptr;
    QSpinBox* _scan_interval = nullptr;
    QSpinBox* _scan_duration = nullptr;
    QSpinBox* _reachable = nullptr;
    QSpinBox* _memory_gap = nullptr;
    QCheckBox* _autostart = nullptr;
    QCheckBox* _start_hidden = nullptr;
    QCheckBox* _proxy_enabled = nullptr;
    QLineEdit* _proxy_host = nullptr;
    QSpinBox* _proxy_port = nullptr;
    QLineEdit* _proxy_key = nullptr;
    QCheckBox* _receiver_enabled = nullptr;
    QLineEdit* _receiver_bind = nullptr;
    QSpinBox* _receiver_port = nullptr;
    QCheckBox* _sender_enabled = nullptr;
    QLineEdit* _central_url = nullptr;
    QLineEdit* _peer_token = nullptr;
    QSpinBox* _search_seconds = nullptr;
    QPushButton* _search_central = nullptr;
    QPushButton* _search_computers = nullptr;
    QPushButton* _test_connection = nullptr;
    QPushButton* _firewall = nullptr;
    QLabel* _peer_status = nullptr;
    QCheckBox* _folder_export = nullptr;
    QCheckBox* _folder_import = nullptr;
    QLineEdit* _folder_path = nullptr;
    QSpinBox* _export_interval = nullptr;
    QSpinBox* _import_interval = nullptr;
    QCheckBox* _write_acknowledgements = nullptr;
    QLineEdit* _database_path = nullptr;
    MqttSettingsGroup* _mqtt = nullptr;
};

// Opens another settings window beside the main window.
SettingsDialog* show_settings_dialog(QWidget* parent, SettingsDialogServices services, UserPrompts prompts);

} // namespace hygrowart
