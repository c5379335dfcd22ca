// The application's GATT jobs: reading a sensor's memory and its device information. Each runs
// on a background job of its own, waits for the radio like the scan does, and reports through the
// event queue; the rows go through the intake on the main thread. Holes in the store that the own
// radio could have filled are refilled from the sensors' memory the same way, as the memory gap
// planner decides.

#include "database/stored_minute_gaps.h"
#include "identities/timestamp_text.h"
#include "sensors/ble/qt_gatt_client.h"
#include "shell/database_writes.h"
#include "shell/hygrowart_app.h"
#include "shell/live_table_rows.h"
#include "shell/status_texts.h"

#include <QLoggingCategory>
#include <QTimer>

// Long radio and store work runs here in background jobs, and each result comes back to the main
// thread as a queued message. User downloads and automatic refills share run_history_download; its
// job posts one message, and the matching handler passes the rows to the intake and informs the
// report. A refill starts in memory_gap_tick, which looks up holes on a job, lets the planner
// choose in memory_gaps_found, and goes on through start_gap_download. The planner, the
// user-download counter and the device-information marker have no locks here, so jobs leave them
// to main-thread code.
Q_LOGGING_CATEGORY(lcSensorMemory, "Hygrowart")

namespace hygrowart {

namespace {

// The pause between two rounds, counted from the end of a round because the timer is re-armed only
// then.
constexpr auto DEVICE_INFORMATION_TICK = std::chrono::seconds(30);
constexpr const char* DEVICE_INFORMATION_FILE = "govee-device-information.sqlite3";
constexpr auto MEMORY_GAP_TICK = std::chrono::seconds(5);
constexpr const char* MEMORY_GAP_PAUSE_VARIABLE = "HYGROWART_MEMORY_GAP_PAUSE_SECONDS";

// The radio for one GATT job, and the radio lock held for as long as the job uses it.
struct RadioTurn {
    // Members are destroyed in reverse order, so the central goes first and the lock is released
    // only afterwards. Swapping the two would free the radio for the scan while this job's central
    // still exists.
    std::unique_lock<std::mutex> lock;
    std::unique_ptr<GattCentral> central;
};

// Waits for the radio like the scan does; throws GattStoppedError when stopped first.
RadioTurn take_gatt_radio(std::mutex& radio_lock, const AppEnvironment& environment, const std::stop_token& stop)
{
    // Deferred, because locking in the constructor would block without looking at the stop token;
    // take_radio does the waiting instead.
    RadioTurn turn {std::unique_lock(radio_lock, std::defer_lock), nullptr};
    if (!take_radio(turn.lock, stop)) {
        throw GattStoppedError();
    }
    // Made only once the lock is held, and on the thread of the calling job.
    turn.central = environment.gatt_central ? environment.gatt_central() : std::make_unique<QtGattCentral>();
    return turn;
}

} // namespace

void HygrowartApp::download_device_history(const std::string& address, int minutes, HistoryDownloadReport report)
{
    // The report becomes shared because the progress callback, the job and the final message all
    // hold it after this call has returned.
    run_history_download(address, minutes, std::make_shared<HistoryDownloadReport>(std::move(report)), true);
}

// Starts the job and returns at once; the result arrives later in
// handle(HistoryDownloadedMessage&). Call it on the main thread, as it changes the plain counter
// _downloads_by_user and may call the report directly.
void HygrowartApp::run_history_download(
    const std::string& address, int minutes, const std::shared_ptr<HistoryDownloadReport>& report, bool by_user)
{
    const auto post = _callbacks.guard([this](AppMessage message) { _ui_queue.put(std::move(message)); });
    // Called on the job's thread, so it only queues a function with its own copy of the text;
    // report->progress itself then runs on the main thread.
    const auto progress = _callbacks.guard([this, report](const std::string& text) {
        _ui_queue.put(UiCallback {[report, text] {
            if (report->progress) {
                report->progress(text);
            }
        }});
    });
    // The job captures this lock and the environment explicitly by reference. A plain [=] would
    // copy the objects they refer to, which a mutex does not allow, so both must outlive the job.
    std::mutex& radio_lock = _scan_worker->ble_lock();
    const AppEnvironment& environment = _environment;
    const bool started
        = _background_tasks.run("GoveeHistoryImport", [=, &radio_lock, &environment](std::stop_token stop) {
              // The same message serves success and failure: either `download` gets a value or it
              // stays empty and `error` holds the text. It is posted in both cases, so the handler
              // can settle the counter and the report.
              HistoryDownloadedMessage message {address, std::nullopt, {}, report, by_user};
              try {
                  // Lives only inside the try block, so the radio is free again before the message
                  // is posted, and also when the download throws.
                  const RadioTurn radio = take_gatt_radio(radio_lock, environment, stop);
                  message.download = download_history(*radio.central, address, minutes, progress, stop);
              } catch (const std::exception& error) {
                  message.error = error.what();
                  // A refill logs its failures itself, once per series.
                  if (by_user) {
                      qCWarning(lcSensorMemory).noquote()
                          << "Gerätespeicher konnte nicht gelesen werden:" << QString::fromUtf8(error.what());
                  }
              }
              post(std::move(message));
          });
    // The job may have posted its message by now, but the handler runs on this same thread and so
    // cannot lower the counter before it is raised here.
    if (started) {
        _downloads_by_user += by_user ? 1 : 0;
        return;
    }
    // The job was refused, so no message will follow. The report is told right here, within the
    // caller's own call, and the counter stays as it was.
    const std::string stopping = "Das Programm wird beendet; der Gerätespeicher wird nicht mehr gelesen.";
    if (report->failed) {
        report->failed(stopping);
    }
    if (report->ended) {
        report->ended(0, stopping);
    }
}

// Settles a download on the main thread: counter first, then the rows, then the report. On each
// path `ended` is called before the window's `failed` or `done`, and it does not depend on a
// window being open.
void HygrowartApp::handle(HistoryDownloadedMessage& message)
{
    // Refills were never counted, so only a user's download is taken off again.
    if (message.by_user) {
        _downloads_by_user = std::max(0, _downloads_by_user - 1);
    }
    const std::shared_ptr<HistoryDownloadReport>& report = message.report;
    // Once quitting has begun no box is shown any more; the rows are still journalled.
    const bool windows_open = _view != nullptr && !_shutting_down;
    if (!message.download) {
        if (report->ended) {
            report->ended(0, message.error);
        }
        if (windows_open && report->failed) {
            report->failed(message.error);
        }
        return;
    }
    std::vector<JournalRow>& rows = message.download->rows;
    if (const std::optional<MinuteSpan>& span = report->only_minutes) {
        // Drops rows without a readable time and rows outside the hole. Times are floored to whole
        // minutes since the epoch to match the span: a row 119 seconds after the epoch belongs to
        // minute 1, not 2.
        std::erase_if(rows, [&span](const JournalRow& row) {
            const std::optional<Timestamp> instant = row.instant();
            return !instant
                || !span->contains(std::chrono::floor<std::chrono::minutes>(*instant).time_since_epoch().count());
        });
    }
    const IntakeOutcome outcome = _intake->accept_downloaded(rows);
    mark_all_stale();
    // An error counts as a refusal only when nothing was accepted. With 120 rows accepted and an
    // error text, the text is logged and the report still hears of success with 120; with 0
    // accepted, it hears of a failure.
    const bool journal_refused = !outcome.error.empty() && outcome.accepted == 0;
    if (journal_refused) {
        qCWarning(lcSensorMemory).noquote()
            << "Gerätespeicher konnte nicht gelesen werden:" << QString::fromStdString(outcome.error);
    } else {
        if (!outcome.error.empty()) {
            qCWarning(lcSensorMemory).noquote() << QString::fromStdString(outcome.error);
        }
        // The second number is taken after the filter above, so for a refill it counts the rows
        // inside the hole, not everything the sensor sent.
        qCInfo(lcSensorMemory).noquote() << QStringLiteral(
            "Gerätespeicher %1: %2 Datensätze gelesen, %3 neu übernommen")
                                                .arg(QString::fromStdString(message.address))
                                                .arg(rows.size())
                                                .arg(outcome.accepted);
    }
    if (report->ended) {
        report->ended(outcome.accepted, journal_refused ? outcome.error : std::string());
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

// Built afresh from the settings on each call, so memory_gap_tick picks up a changed threshold in
// its next round.
MemoryGapRules HygrowartApp::memory_gap_rules() const
{
    MemoryGapRules rules;
    rules.threshold_minutes = _settings->get(settings::memory_gap_minutes);
    rules.memory_minutes = MAXIMUM_HISTORY_MINUTES;
    bool set = false;
    const int pause = qEnvironmentVariableIntValue(MEMORY_GAP_PAUSE_VARIABLE, &set);
    // An unset or non-numeric variable leaves `set` false, and a negative number is ignored; both
    // keep the default pause. Zero is accepted and means no pause.
    if (set && pause >= 0) {
        rules.pause_between_downloads = std::chrono::seconds(pause);
    }
    return rules;
}

MemoryGapPlan HygrowartApp::memory_gap_plan(const std::string& address) const
{
    return _memory_gaps.plan_for(address, std::chrono::system_clock::now());
}

// Turns the planner's state into one menu line. A planned refill after two failures reads
// "Automatisches Nachladen: geplant ab … (nach 2 Fehlversuchen)".
QString HygrowartApp::memory_gap_note(const std::string& address) const
{
    const MemoryGapPlan plan = memory_gap_plan(address);
    QString text;
    switch (plan.state) {
    case MemoryGapPlan::State::off:
        text = QStringLiteral("ausgeschaltet");
        break;
    case MemoryGapPlan::State::none:
        text = QStringLiteral("keines geplant");
        break;
    case MemoryGapPlan::State::looking:
    case MemoryGapPlan::State::downloading:
        text = QStringLiteral("läuft gerade");
        break;
    case MemoryGapPlan::State::planned:
        text = QStringLiteral("geplant ab %1").arg(QString::fromStdString(format_time(plan.at)));
        break;
    }
    // Added whatever the state is, as long as the plan carries failures; the singular needs a
    // wording of its own.
    if (plan.failures > 0) {
        text += plan.failures == 1 ? QStringLiteral(" (nach 1 Fehlversuch)")
                                   : QStringLiteral(" (nach %1 Fehlversuchen)").arg(plan.failures);
    }
    return QStringLiteral("Automatisches Nachladen: ") + text;
}

// Tells the planner which sensors the own radio has just heard. An address without an active
// identity in the registry is passed on as archived.
void HygrowartApp::note_radio_sightings(const std::vector<H5075Reading>& readings)
{
    for (const H5075Reading& reading : readings) {
        const bool archived = !_registry->active_for_address(reading.address).has_value();
        _memory_gaps.heard(reading.address, reading.timestamp, SightingRoad::local_radio, archived);
    }
    if (!readings.empty()) {
        // Runs a round at once, so a sensor just heard need not wait for the next timer tick.
        memory_gap_tick();
    }
}

QString HygrowartApp::sensor_label(const std::string& address) const
{
    if (const std::optional<DeviceIdentity> identity = _registry->active_for_address(address)) {
        const std::string name = _registry->display_name(*identity);
        // An identity may have an empty display name; the address is shown then, so the label does
        // not come out blank.
        if (!name.empty()) {
            return QString::fromStdString(name);
        }
    }
    return QString::fromStdString(address);
}

// Starts at most one lookup per call and returns without waiting for it. Timer and scans may call
// it as often as they like, since a busy planner ends the round early.
void HygrowartApp::memory_gap_tick()
{
    if (_shutting_down) {
        return;
    }
    // Set before the early return below, so plans shown in the menu follow changed settings even
    // while a lookup or the journal replay is still running.
    _memory_gaps.set_rules(memory_gap_rules());
    // Until the journal is replayed into the store, the store lacks minutes the journal has.
    if (_memory_gaps.busy() || !_journal_migration->wait(std::chrono::milliseconds(0))) {
        // The zero time-out above only asks whether the replay is over and does not block the main
        // thread; a later round asks again.
        return;
    }
    std::optional<GapLookup> lookup
        = _memory_gaps.next_lookup(std::chrono::system_clock::now(), _downloads_by_user > 0);
    if (!lookup) {
        return;
    }
    // Minutes before the sensor's present use belong to an earlier identity: left alone.
    if (const std::optional<DeviceIdentity> identity = _registry->active_for_address(lookup->address)) {
        if (const std::optional<ParsedTimestamp> from = parse_timestamp(identity->valid_from())) {
            // The start can only move forward. With a lookup from minute 1000, an identity valid
            // from minute 1500 makes it 1500, while one valid from minute 200 leaves it at 1000. A
            // start time that cannot be parsed changes nothing.
            lookup->from_minute = std::max(lookup->from_minute,
                std::chrono::floor<std::chrono::minutes>(from->instant).time_since_epoch().count());
        }
    }
    // The job gets its own share of the store, so it stays open for the query even if use_database
    // replaces _database meanwhile.
    const std::shared_ptr<MeasurementDatabase> database = _database;
    const auto deliver
        = _callbacks.guard([this](std::function<void()> result) { _ui_queue.put(UiCallback {std::move(result)}); });
    const GapLookup job = *lookup;
    // The job itself reads only its copies; `this` is used solely in the function handed to
    // `deliver`, which runs on the main thread.
    const bool started = _background_tasks.run("GoveeMemoryGaps", [this, database, deliver, job](std::stop_token) {
        std::optional<std::vector<MinuteSpan>> gaps;
        std::string error;
        try {
            // An empty list means the store has no holes, while no value means the lookup failed.
            // The catch block therefore resets it, which also discards a partly filled list.
            gaps.emplace();
            for (const StoredGap& gap :
                stored_minute_gaps(*database, job.address, job.from_minute, job.until_minute, job.threshold_minutes)) {
                gaps->push_back({gap.first_minute, gap.last_minute});
            }
        } catch (const std::exception& failure) {
            gaps.reset();
            error = failure.what();
        }
        deliver([this, address = job.address, gaps = std::move(gaps), error]() mutable {
            if (!gaps) {
                qCWarning(lcSensorMemory).noquote()
                    << QStringLiteral("Lücken von %1 konnten nicht ermittelt werden: %2")
                           .arg(QString::fromStdString(address), QString::fromStdString(error));
                // The planner handed this lookup out and must hear how it ended; a successful one
                // is reported through gaps_found instead.
                _memory_gaps.lookup_failed(address, std::chrono::system_clock::now());
                return;
            }
            memory_gaps_found(address, std::move(*gaps));
        });
    });
    // `deliver` will never be called when the job was refused, so the failure is reported here.
    if (!started) {
        _memory_gaps.lookup_failed(job.address, std::chrono::system_clock::now());
    }
}

// Second half of a round, back on the main thread. The planner may decide that none of the holes
// is to be fetched now, and then no download starts.
void HygrowartApp::memory_gaps_found(const std::string& address, std::vector<MinuteSpan> gaps)
{
    if (_shutting_down) {
        return;
    }
    const std::optional<PlannedDownload> planned
        = _memory_gaps.gaps_found(address, std::move(gaps), std::chrono::system_clock::now());
    if (planned) {
        start_gap_download(*planned);
    }
}

// Two lengths matter here: the span is the hole itself, while request_minutes is how far back from
// now the sensor is asked. A 30-minute hole from several hours ago needs a much longer request,
// and only_minutes then cuts the surplus rows away.
void HygrowartApp::start_gap_download(const PlannedDownload& planned)
{
    const QString label = sensor_label(planned.address);
    const QString missing = QString::number(planned.span.count());
    qCInfo(lcSensorMemory).noquote() << QStringLiteral("Gerätespeicher %1: %2 fehlende Minuten von %3 bis %4 werden "
                                                       "nachgeladen (Anforderung %5 Minuten)")
                                            .arg(label, missing,
                                                QString::fromStdString(
                                                    format_time(Timestamp(std::chrono::minutes(planned.span.first)))),
                                                QString::fromStdString(
                                                    format_time(Timestamp(std::chrono::minutes(planned.span.last)))))
                                            .arg(planned.request_minutes);
    if (_view != nullptr) {
        _view->set_status_line(StatusLine::scan,
            QStringLiteral("Gerätespeicher %1: %2 fehlende Minuten werden nachgeladen …").arg(label, missing));
    }
    // Only `ended` is set. The handler skips the empty progress, done and failed functions, so a
    // refill shows itself in the status line and the log alone.
    auto report = std::make_shared<HistoryDownloadReport>();
    report->only_minutes = planned.span;
    // Runs long after this method has returned, or immediately if the job is refused, so it holds
    // copies of the plan and the label.
    report->ended = [this, planned, label](int written, const std::string& error) {
        const auto now = std::chrono::system_clock::now();
        const bool failed = !error.empty();
        // Must come before any early return, also while quitting, because this is where the
        // planner learns that its download is over. Its result limits the warning to the first
        // failure of a series.
        const bool first_failure = _memory_gaps.download_finished(planned.address, !failed, now);
        // A download cut short by quitting is no failure of the sensor's to tell about.
        if (failed && first_failure && !_shutting_down) {
            // Asked after download_finished, so the logged time already takes this failure into
            // account.
            const MemoryGapPlan next = _memory_gaps.plan_for(planned.address, now);
            qCWarning(lcSensorMemory).noquote()
                << QStringLiteral("Gerätespeicher %1 konnte nicht nachgeladen werden; weitere Versuche später (%2): %3")
                       .arg(label, QString::fromStdString(format_time(next.at)), QString::fromStdString(error));
        }
        if (_view == nullptr || _shutting_down) {
            return;
        }
        // Fewer rows than the hole has minutes is still a success, as only an error text makes a
        // failure: 45 new rows for a hole of 60 minutes are shown as "45 von 60".
        _view->set_status_line(StatusLine::scan,
            failed ? QStringLiteral("Gerätespeicher %1: Nachladen um %2 fehlgeschlagen, neuer Versuch später.")
                         .arg(label, status_time())
                   : QStringLiteral("Gerätespeicher %1: %2 von %3 fehlenden Minuten um %4 nachgeladen.")
                         .arg(label)
                         .arg(written)
                         .arg(planned.span.count())
                         .arg(status_time()));
    };
    run_history_download(planned.address, planned.request_minutes, report, false);
}

// A chain of single shots: each round arms the next one when it is done, so timer rounds do not
// pile up, and the chain ends once quitting has begun.
void HygrowartApp::schedule_memory_gap_tick(std::chrono::milliseconds delay)
{
    QTimer::singleShot(delay, this, [this] {
        if (_shutting_down) {
            return;
        }
        // An exception must not leave a timer handler into Qt's event loop. Catching it here also
        // makes sure the next round is still scheduled.
        try {
            memory_gap_tick();
        } catch (const std::exception& error) {
            qCWarning(lcSensorMemory).noquote() << "Zeitplanung des Gerätespeichers fehlgeschlagen:" << error.what();
        }
        schedule_memory_gap_tick(MEMORY_GAP_TICK);
    });
}

DeviceInformationDatabase& HygrowartApp::device_information_store()
{
    const std::filesystem::path path
        = measurement_database_path(_settings->get(settings::database_path), _environment.data_folder).parent_path()
        / DEVICE_INFORMATION_FILE;
    if (!_device_information || _device_information->path() != path) {
        // Gives up only the application's share of the previous store; a read still running holds
        // its own and can finish recording there.
        _device_information = std::make_shared<DeviceInformationDatabase>(path);
    }
    return *_device_information;
}

// A sensor without any row counts as not reachable.
bool HygrowartApp::reachable(const std::string& address) const
{
    const auto newest = latest().find(DeviceInformationDatabase::normalize_address(address));
    return newest != latest().end()
        && is_reachable(newest->second, std::chrono::system_clock::now(), _settings->get(settings::reachable_seconds));
}

// Returns false when quitting, when another read holds the marker, or when the job is refused;
// `callback` is not called in these cases. Can throw if the store cannot be opened.
bool HygrowartApp::start_device_information_read(const std::string& address, const DeviceInformationCallback& callback)
{
    if (_shutting_down) {
        return false;
    }
    device_information_store(); // made on this thread, so a store that cannot be opened says so here
    const std::shared_ptr<DeviceInformationDatabase> store = _device_information;
    // Taken only after the store is open: if opening throws, the marker is still free and later
    // reads are not blocked.
    if (!_device_information_read.try_start(address)) {
        return false;
    }
    // Copied out of the marker here, so the job does not touch the marker from its own thread.
    const std::string upper_address = *_device_information_read.address();
    const auto post = _callbacks.guard([this](AppMessage message) { _ui_queue.put(std::move(message)); });
    std::mutex& radio_lock = _scan_worker->ble_lock();
    const AppEnvironment& environment = _environment;
    const bool started = _background_tasks.run("GoveeDeviceInfo", [=, &radio_lock, &environment](std::stop_token stop) {
        // Taken before the wait for the radio, so the recorded attempt is dated to the start of
        // the job, not to the moment the scan made way.
        const LocalMoment attempted = local_moment(std::chrono::system_clock::now());
        // Holds the radio only while the sensor is read; it is released on return, before the
        // result is recorded.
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
    // No message will arrive to clear the marker, so it is cleared here; otherwise no further read
    // could start.
    if (!started) {
        _device_information_read.finish();
    }
    return started;
}

void HygrowartApp::handle(DeviceInformationDoneMessage& message)
{
    // Cleared before the callback runs, so the callback may start the next read itself.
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
    // The outcome is logged in any case, but a window hears of it only while the view exists and
    // the program is not quitting.
    if (message.callback && _view != nullptr && !_shutting_down) {
        message.callback(outcome);
    }
}

void HygrowartApp::device_information_tick()
{
    try {
        std::vector<KnownSensor> known;
        for (const auto& [address, row] : latest()) {
            // The time is optional: a row whose timestamp cannot be read is passed on without one.
            known.push_back({address, row.instant()});
        }
        const std::optional<std::string> due
            = device_information_to_read(_device_information_read, device_information_store(), known,
                local_moment(std::chrono::system_clock::now()), _settings->get(settings::reachable_seconds));
        if (due) {
            // The result can be ignored: if the read does not start, a later round looks again for
            // the sensor that is due.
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
        // Needs no try block here, since the tick catches and logs its own exceptions and the next
        // line is still reached.
        device_information_tick();
        schedule_device_information_tick(DEVICE_INFORMATION_TICK);
    });
}

} // namespace hygrowart
