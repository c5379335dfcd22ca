#pragma once

// The application object: builds the program's stores, the intake and the workers in their fixed
// order, and runs the event queue and the control-file poll on the main thread.

#include "analysis/live_ventilation.h"
#include "common/background_tasks.h"
#include "common/receiver_guard.h"
#include "exchange/folder_exchange.h"
#include "exchange/mqtt_publisher.h"
#include "exchange/peer_sync.h"
#include "identities/device_registry.h"
#include "identities/history_store.h"
#include "sensors/ble/ble_scanner.h"
#include "sensors/ble/gatt_client.h"
#include "sensors/device_information_scheduler.h"
#include "sensors/esphome_proxy.h"
#include "sensors/govee_history.h"
#include "sensors/memory_gap_planner.h"
#include "sensors/scan_worker.h"
#include "shell/app_settings.h"
#include "shell/app_view.h"
#include "shell/database_writes.h"
#include "shell/event_queue.h"
#include "shell/journal_index_writer.h"
#include "shell/live_table_rows.h"
#include "shell/reading_intake.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace hygrowart {

// Commands of the tray menu, which runs on a thread of its own.
enum class TrayCommand { show, scan_now, settings, help, info, update, log, quit };

// A function a background thread wants run on the main thread.
struct UiCallback {
    std::function<void()> function;
};

// Readings of the ESPHome proxy, already thinned to one per sensor and interval.
struct ProxyReadingsMessage {
    std::vector<H5075Reading> readings;
    std::string host;
};
// A new text for the proxy status line.
struct ProxyStatusMessage {
    std::string text;
};

// Batches other installations sent over HTTP or left in the shared folder, and the exchange's
// status lines. A batch over HTTP waits for `reply`: its sender keeps it until it is journalled.
struct PeerRowsMessage {
    ExchangeRows rows;
    std::string node;
    PeerBatchReply reply = {};
};
struct FolderRowsMessage {
    ExchangeRows rows;
    std::string node;
    std::string batch_id;
    std::filesystem::path batch_path;
};
struct ExchangeStatusMessage {
    StatusLine line;
    std::string text;
};

// What a download from a sensor's memory tells its window, on the main thread.
struct HistoryDownloadReport {
    std::function<void(const std::string& text)> progress;
    // The rows new to the program (now journalled) and the texts of the methods that failed before.
    std::function<void(int written, const std::vector<std::string>& errors)> done;
    std::function<void(const std::string& error)> failed;
    // Only the rows of these minutes go to the intake (a download that refills a hole).
    std::optional<MinuteSpan> only_minutes;
    // Always, also once quitting has begun: the rows new to the program, or why there are none
    // (German; empty on success).
    std::function<void(int written, const std::string& error)> ended;
};

// The end of a download: its rows, or why there are none.
struct HistoryDownloadedMessage {
    std::string address;
    std::optional<HistoryDownload> download;
    std::string error;
    std::shared_ptr<HistoryDownloadReport> report;
    bool by_user = true;
};

using DeviceInformationCallback = std::function<void(const DeviceInformationOutcome& outcome)>;

// The end of a device-information read, recorded or not.
struct DeviceInformationDoneMessage {
    DeviceInformationOutcome outcome;
    DeviceInformationCallback callback;
};

using AppMessage = std::variant<ScanMessage, TrayCommand, UiCallback, ProxyReadingsMessage, ProxyStatusMessage,
    PeerRowsMessage, FolderRowsMessage, ExchangeStatusMessage, HistoryDownloadedMessage, DeviceInformationDoneMessage>;

// The views that are rebuilt only when shown after new data arrived.
inline constexpr const char* ANALYSIS_SECTIONS[]
    = {"history", "charts", "all_metrics", "correlations", "smartphone", "email", "database", "ventilation"};

struct AppEnvironment {
    QString data_folder;
    QString control_folder;
    bool start_hidden = true;
    std::shared_ptr<BleScanner> scanner;
    // Makes the radio for one GATT job, on the job's own thread; QtBluetooth when not set.
    std::function<std::unique_ptr<GattCentral>()> gatt_central;
    std::shared_ptr<SecretProtection> secret_protection;
};

// 24 random bytes from the system's secure source as URL-safe Base64 without padding.
std::string generate_peer_token();

// A QObject only so that its timers end with it.
class HygrowartApp : public QObject {
public:
    // Loads the settings, the installation identifier, the journal's recent identifiers and the
    // registry, starts reading the journal's rows and creates the workers; throws
    // std::runtime_error with a German text when the data folder or the journal cannot be used.
    explicit HygrowartApp(AppEnvironment environment, QObject* parent = nullptr);
    ~HygrowartApp() override;

    // Starts the workers and the main-thread polls; `view` stays valid until quit_app.
    void start(AppView* view);
    void quit_app();
    void request_scan();
    bool shutting_down() const { return _shutting_down; }

    // The intake: returns the number of readings accepted as new. Main thread only.
    int accept_readings(const std::vector<H5075Reading>& readings, std::string_view source,
        std::string_view proxy_host = {}, std::vector<std::string>* accepted_names = nullptr);
    ReadingIntake& intake() { return *_intake; }

    EventQueue<AppMessage>& ui_queue() { return _ui_queue; }
    AppSettings& settings() { return *_settings; }
    DeviceRegistry& registry() { return *_registry; }
    const HistoryStore& history() const { return *_history; }
    const std::vector<JournalRow>& all_rows() const { return _intake->all_rows(); }
    // The measurement database; shared with the threads that write and query it.
    const std::shared_ptr<MeasurementDatabase>& database() const { return _database; }
    // Waits for the batches still being written to the database; false after the time-out.
    bool wait_for_database_writes(std::chrono::milliseconds timeout) { return _database_writer->wait_idle(timeout); }
    // Waits until the journal's index has caught up with the journal and holds every batch handed
    // over, and gives what it found (identities, the live table's earlier sightings) to the views
    // at once; false after the time-out. The event queue does the same without waiting.
    bool wait_for_journal(std::chrono::milliseconds timeout);
    // The live table's identities, newest rows and sightings, brought up to date. Main thread only.
    LiveTableIndex& live_table_index();
    // The journal's index: a sensor's rows of every run. Views read it on the main thread.
    const JournalIndex& journal_index() const { return *_journal_index; }
    // The addresses with live sightings, this run's and those of the journal's index. Main thread only.
    std::vector<std::string> live_addresses() const;
    // The rows of each identity for the views, from the journal's index.
    const std::shared_ptr<const IdentityRowSource>& row_source() const { return _row_source; }
    // Waits for the start's replay of the journal into the database; false after the time-out.
    bool wait_for_journal_migration(std::chrono::milliseconds timeout) { return _journal_migration->wait(timeout); }
    const std::map<std::string, JournalRow>& latest() const { return _intake->latest(); }
    const std::string& session_id() const { return _session_id; }
    const std::string& installation_id() const { return _installation_id; }
    bool is_stale(const std::string& section) const { return _analysis_dirty.contains(section); }
    void mark_fresh(const std::string& section) { _analysis_dirty.erase(section); }
    void mark_stale(const std::string& section) { _analysis_dirty.insert(section); }
    // Every analysis view is rebuilt the next time it is shown.
    void mark_all_stale();
    const QString& data_folder() const { return _environment.data_folder; }
    bool start_hidden() const { return _environment.start_hidden; }

    // Jobs the windows start (searches, connection tests, update checks); stopped at quit.
    BackgroundTasks& background_tasks() { return _background_tasks; }
    // Hands a function to the main thread through the event queue; any thread. Does nothing once
    // the application is being destroyed.
    std::function<void(std::function<void()>)> main_thread_poster();
    // After the settings were saved: an immediate scan, and a restart of each worker whose
    // settings differ from `before`. Main thread.
    void apply_saved_settings(const SettingsRecord& before);
    // From now on live readings go to the store at `path`, created when missing; the one open so
    // far keeps what it has and gets every batch handed to it before. Throws std::runtime_error
    // with a German text when the file cannot be opened; the open store stays then. Main thread.
    void use_database(const std::filesystem::path& path);

    // Reads the last `minutes` of the sensor's memory on a thread of its own under the radio lock
    // and hands the rows to the intake; `report` hears of the progress and the end. Main thread.
    void download_device_history(const std::string& address, int minutes, HistoryDownloadReport report);
    // The device-information store next to the measurement database. Throws DatabaseError.
    DeviceInformationDatabase& device_information_store();
    // Starts reading the sensor's device information on a thread of its own under the radio lock;
    // false when a read is in flight already. `callback` hears of the outcome once it is recorded.
    // Main thread.
    bool start_device_information_read(const std::string& address, const DeviceInformationCallback& callback = {});
    bool device_information_read_in_flight() const { return _device_information_read.in_flight(); }
    // Whether the sensor's newest row is at most `reachable_seconds` old.
    bool reachable(const std::string& address) const;
    // One round of the device-information plan: reads the sensor due longest, if it is heard.
    void device_information_tick();

    // The rules of refilling the store's holes from the sensors' memory, from the settings.
    // HYGROWART_MEMORY_GAP_PAUSE_SECONDS shortens the pause between two downloads, for
    // demonstrations and end-to-end tests.
    MemoryGapRules memory_gap_rules() const;
    // What is planned for the sensor's memory. Main thread.
    MemoryGapPlan memory_gap_plan(const std::string& address) const;
    // The same for the device table's menu, as "Automatisches Nachladen: …".
    QString memory_gap_note(const std::string& address) const;
    // One round of the refilling: looks up the holes of the sensor due next, if any may be
    // downloaded now. Main thread; the timer and every scan call it.
    void memory_gap_tick();

    // Where this program's HTTP receiver listens, when it does.
    std::optional<std::pair<std::string, int>> peer_receiver_address() const
    {
        return _peer_receiver->listening_address();
    }

    // The proxy receiver's configuration from the current settings.
    ProxyConfig proxy_config() const;
    // The MQTT publisher's configuration from the current settings.
    MqttConfig mqtt_config() const;
    // Reconnects the proxy receiver at once with the current settings (after saving them).
    void restart_proxy();

    // One round of each main-thread poll; the timers call these. The queue's poll may run again
    // inside a handler that opens a modal window: it goes on with the same messages in order.
    void poll_queue();
    void poll_control_file();

private:
    // The daily look for a newer version, as a background job (installed program or HYGROWART_UPDATE_URL).
    void start_background_update_check();
    void schedule_queue_poll();
    void dispatch(AppMessage& message);
    // Takes the readings still waiting in the queue, once the workers have stopped.
    void take_remaining_readings();
    // Sets the road's status line to a failed intake's text, or leaves it when nothing failed.
    bool report_intake_error(StatusLine line, const IntakeOutcome& outcome);
    void handle(ScanMessage& message);
    void handle(TrayCommand command);
    void handle(UiCallback& callback);
    void handle(ProxyReadingsMessage& message);
    void handle(ProxyStatusMessage& message);
    void handle(PeerRowsMessage& message);
    void handle(FolderRowsMessage& message);
    void handle(ExchangeStatusMessage& message);
    void handle(HistoryDownloadedMessage& message);
    void handle(DeviceInformationDoneMessage& message);
    // Results of the index's thread, run on the main thread in the order they came.
    void deliver_index_result(std::function<void()> result);
    void take_index_results();
    void index_caught_up(const JournalIndexWriter::CatchUpOutcome& outcome);
    void seed_identities(const std::vector<JournalRow>& recent_rows);
    void request_earlier_sightings(const std::string& signature);
    void schedule_device_information_tick(std::chrono::milliseconds delay);
    void run_history_download(
        const std::string& address, int minutes, const std::shared_ptr<HistoryDownloadReport>& report, bool by_user);
    void note_radio_sightings(const std::vector<H5075Reading>& readings);
    void memory_gaps_found(const std::string& address, std::vector<MinuteSpan> gaps);
    void start_gap_download(const PlannedDownload& planned);
    void schedule_memory_gap_tick(std::chrono::milliseconds delay);
    // The sensor's name for the status line: its identity's name, else its address.
    QString sensor_label(const std::string& address) const;
    void create_exchange_workers();
    void stop_exchange_workers();
    // Hands a batch the intake took to the forwarders, as the batch's road allows.
    void forward_rows(const std::vector<JournalRow>& rows, std::string_view source);
    void report_unexpected_error(const std::exception& error);
    void notify_new_device(const JournalRow& row);
    // Feeds the live airing detector and shows its notice.
    void watch_ventilation(const JournalRow& row, const std::string& display_name);
    void save_geometry();

    AppEnvironment _environment;
    std::unique_ptr<AppSettings> _settings;
    std::string _session_id;
    std::string _installation_id;
    std::unique_ptr<HistoryStore> _history;
    std::unique_ptr<DeviceRegistry> _registry;
    std::shared_ptr<MeasurementDatabase> _database;
    std::unique_ptr<DatabaseWriter> _database_writer;
    // Writers of stores the settings replaced; each still stores what it was handed.
    std::vector<std::unique_ptr<DatabaseWriter>> _retired_database_writers;
    std::unique_ptr<ReadingIntake> _intake;
    LiveVentilationDetector _live_ventilation {3.0};
    EventQueue<AppMessage> _ui_queue;
    // Taken from the queue and not yet handled; a poll inside a modal window goes on with these.
    std::deque<AppMessage> _taken_messages;
    bool _queue_poll_scheduled = false;
    bool _live_table_refresh_due = false;
    // Every worker callback posts through it; closed first when the application ends.
    ReceiverGuard _callbacks;
    std::set<std::string> _analysis_dirty;
    std::unique_ptr<ScanWorker> _scan_worker;
    std::unique_ptr<ESPHomeProxyWorker> _proxy_worker;
    std::unique_ptr<PeerReceiver> _peer_receiver;
    std::unique_ptr<PeerSender> _peer_sender;
    std::unique_ptr<PeerDiscovery> _peer_discovery;
    std::unique_ptr<FolderExchange> _folder_exchange;
    std::unique_ptr<MqttPublisher> _mqtt_publisher;
    std::shared_ptr<DeviceInformationDatabase> _device_information;
    DeviceInformationReadMarker _device_information_read;
    MemoryGapPlanner _memory_gaps;
    int _downloads_by_user = 0; // started and not yet ended
    BackgroundTasks _background_tasks;
    AppView* _view = nullptr;
    bool _shutting_down = false;
    std::unique_ptr<JournalIndex> _journal_index;
    LiveTableIndex _live_table;
    bool _earlier_sightings_pending = false;
    std::mutex _index_results_lock;
    std::deque<std::function<void()>> _index_results;
    // Last, so they end before the rows, registry, index and database they read.
    std::unique_ptr<JournalIndexWriter> _index_writer;
    std::shared_ptr<const IdentityRowSource> _row_source;
    std::unique_ptr<JournalMigration> _journal_migration;
};

} // namespace hygrowart
