// The application's GATT jobs: reading a sensor's memory and its device information. Each runs
// on a background job of its own, waits for the radio like the scan does, and reports through the
// event queue; the rows go through the intake on the main thread.

#include "sensors/ble/qt_gatt_client.h"
#include "shell/database_writes.h"
#include "shell/hygrowart_app.h"
#include "shell/live_table_rows.h"

#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcSensorMemory, "Hygrowart")

namespace hygrowart {

namespace {

constexpr auto DEVICE_INFORMATION_TICK = std::chrono::seconds(30);
constexpr const char* DEVICE_INFORMATION_FILE = "govee-device-information.sqlite3";

// The radio for one GATT job, and the radio lock held for as long as the job uses it.
struct RadioTurn {
    std::unique_lock<std::mutex> lock;
    std::unique_ptr<GattCentral> central;
};

// Waits for the radio like the scan does; throws GattStoppedError when stopped first.
RadioTurn take_gatt_radio(std::mutex& radio_lock, const AppEnvironment& environment, const std::stop_token& stop)
{
    RadioTurn turn {std::unique_lock(radio_lock, std::defer_lock), nullptr};
    if (!take_radio(turn.lock, stop)) {
        throw GattStoppedError();
    }
    turn.central = environment.gatt_central ? environment.gatt_central() : std::make_unique<QtGattCentral>();
    return turn;
}

} // namespace

void HygrowartApp::download_device_history(const std::string& address, int minutes, HistoryDownloadReport report)
{
    auto shared_report = std::make_shared<HistoryDownloadReport>(std::move(report));
    const auto post = _callbacks.guard([this](AppMessage message) { _ui_queue.put(std::move(message)); });
    const auto progress = _callbacks.guard([this, shared_report](const std::string& text) {
        _ui_queue.put(UiCallback {[shared_report, text] {
            if (shared_report->progress) {
                shared_report->progress(text);
            }
        }});
    });
    std::mutex& radio_lock = _scan_worker->ble_lock();
    const AppEnvironment& environment = _environment;
    const bool started
        = _background_tasks.run("GoveeHistoryImport", [=, &radio_lock, &environment](std::stop_token stop) {
              HistoryDownloadedMessage message {address, std::nullopt, {}, shared_report};
              try {
                  const RadioTurn radio = take_gatt_radio(radio_lock, environment, stop);
                  message.download = download_history(*radio.central, address, minutes, progress, stop);
              } catch (const std::exception& error) {
                  message.error = error.what();
                  qCWarning(lcSensorMemory).noquote()
                      << "Gerätespeicher konnte nicht gelesen werden:" << QString::fromUtf8(error.what());
              }
              post(std::move(message));
          });
    if (!started && shared_report->failed) {
        shared_report->failed("Das Programm wird beendet; der Gerätespeicher wird nicht mehr gelesen.");
    }
}

void HygrowartApp::handle(HistoryDownloadedMessage& message)
{
    const std::shared_ptr<HistoryDownloadReport>& report = message.report;
    // Once quitting has begun no box is shown any more; the rows are still journalled.
    const bool windows_open = _view != nullptr && !_shutting_down;
    if (!message.download) {
        if (windows_open && report->failed) {
            report->failed(message.error);
        }
        return;
    }
    const std::vector<JournalRow>& rows = message.download->rows;
    const IntakeOutcome outcome = _intake->accept_downloaded(rows);
    mark_all_stale();
    const bool journal_refused = !outcome.error.empty() && outcome.accepted == 0;
    if (journal_refused) {
        qCWarning(lcSensorMemory).noquote()
            << "Gerätespeicher konnte nicht gelesen werden:" << QString::fromStdString(outcome.error);
    } else {
        if (!outcome.error.empty()) {
            qCWarning(lcSensorMemory).noquote() << QString::fromStdString(outcome.error);
        }
        qCInfo(lcSensorMemory).noquote() << QStringLiteral(
            "Gerätespeicher %1: %2 Datensätze gelesen, %3 neu übernommen")
                                                .arg(QString::fromStdString(message.address))
                                                .arg(rows.size())
                                                .arg(outcome.accepted);
    }
    if (!windows_open) {
        return;
    }
    _view->refresh_live_table();
    if (journal_refused) {
        if (report->failed) {
            report->failed(outcome.error);
        }
    } else if (report->done) {
        report->done(outcome.accepted, message.download->errors);
    }
}

DeviceInformationDatabase& HygrowartApp::device_information_store()
{
    const std::filesystem::path path
        = measurement_database_path(_settings->get(settings::database_path), _environment.data_folder).parent_path()
        / DEVICE_INFORMATION_FILE;
    if (!_device_information || _device_information->path() != path) {
        _device_information = std::make_shared<DeviceInformationDatabase>(path);
    }
    return *_device_information;
}

bool HygrowartApp::reachable(const std::string& address) const
{
    const auto newest = latest().find(DeviceInformationDatabase::normalize_address(address));
    return newest != latest().end()
        && is_reachable(newest->second, std::chrono::system_clock::now(), _settings->get(settings::reachable_seconds));
}

bool HygrowartApp::start_device_information_read(const std::string& address, const DeviceInformationCallback& callback)
{
    if (_shutting_down) {
        return false;
    }
    device_information_store(); // made on this thread, so a store that cannot be opened says so here
    const std::shared_ptr<DeviceInformationDatabase> store = _device_information;
    if (!_device_information_read.try_start(address)) {
        return false;
    }
    const std::string upper_address = *_device_information_read.address();
    const auto post = _callbacks.guard([this](AppMessage message) { _ui_queue.put(std::move(message)); });
    std::mutex& radio_lock = _scan_worker->ble_lock();
    const AppEnvironment& environment = _environment;
    const bool started = _background_tasks.run("GoveeDeviceInfo", [=, &radio_lock, &environment](std::stop_token stop) {
        const LocalMoment attempted = local_moment(std::chrono::system_clock::now());
        const DeviceInformationReader read = [&](const std::string& sensor) {
            const RadioTurn radio = take_gatt_radio(radio_lock, environment, stop);
            return read_device_information(*radio.central, sensor, DEFAULT_DEVICE_INFO_SCAN_SECONDS, stop);
        };
        const DeviceInformationLog log = [](const std::string& text, const std::string& details) {
            qCWarning(lcSensorMemory).noquote() << QString::fromStdString(text) << QString::fromStdString(details);
        };
        post(DeviceInformationDoneMessage {
            read_and_record_device_information(upper_address, read, *store, attempted, log, stop), callback});
    });
    if (!started) {
        _device_information_read.finish();
    }
    return started;
}

void HygrowartApp::handle(DeviceInformationDoneMessage& message)
{
    _device_information_read.finish();
    const DeviceInformationOutcome& outcome = message.outcome;
    const QString address = QString::fromStdString(outcome.address);
    const QString next = outcome.next_attempt ? QString::fromStdString(format_time(outcome.next_attempt->instant))
                                              : QStringLiteral("–");
    if (outcome.error) {
        qCWarning(lcSensorMemory).noquote()
            << QStringLiteral("Geräteinformationen %1 fehlgeschlagen; nächster Versuch %2: %3")
                   .arg(address, next, QString::fromStdString(*outcome.error));
    } else {
        qCInfo(lcSensorMemory).noquote()
            << QStringLiteral("Geräteinformationen %1 gespeichert; nächster Versuch %2").arg(address, next);
    }
    if (message.callback && _view != nullptr && !_shutting_down) {
        message.callback(outcome);
    }
}

void HygrowartApp::device_information_tick()
{
    try {
        std::vector<KnownSensor> known;
        for (const auto& [address, row] : latest()) {
            known.push_back({address, row.instant()});
        }
        const std::optional<std::string> due
            = device_information_to_read(_device_information_read, device_information_store(), known,
                local_moment(std::chrono::system_clock::now()), _settings->get(settings::reachable_seconds));
        if (due) {
            start_device_information_read(*due);
        }
    } catch (const std::exception& error) {
        qCWarning(lcSensorMemory).noquote() << "Zeitplanung der Geräteinformationen fehlgeschlagen:" << error.what();
    }
}

void HygrowartApp::schedule_device_information_tick(std::chrono::milliseconds delay)
{
    QTimer::singleShot(delay, this, [this] {
        if (_shutting_down) {
            return;
        }
        device_information_tick();
        schedule_device_information_tick(DEVICE_INFORMATION_TICK);
    });
}

} // namespace hygrowart
