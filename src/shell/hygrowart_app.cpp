#include "shell/hygrowart_app.h"

#include "common/ascii_text.h"
#include "common/number_text.h"
#include "exchange/mqtt_messages.h"

#include "shell/app_info.h"
#include "shell/control_file.h"
#include "shell/received_rows.h"
#include "shell/settings_form.h"
#include "shell/status_texts.h"
#include "shell/table_layout.h"
#include "shell/update_client.h"
#include "shell/ventilation_texts.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <chrono>

Q_LOGGING_CATEGORY(lcApp, "Hygrowart")

namespace hygrowart {

namespace {

constexpr int QUEUE_POLL_MILLISECONDS = 150;
constexpr int CONTROL_POLL_MILLISECONDS = 500;
// The journal's last 16 MiB (about 55,000 lines, four days of ten sensors heard once a minute)
// give the identifiers a repeat is recognised by at the start: a batch is delivered again when
// its sender missed the answer (minutes later) or a shared-folder batch is read again; a batch
// that arrives days late is new, not a repeat. The intake keeps more arrivals after (131,072).
constexpr std::uint64_t RECENT_JOURNAL_BYTES = std::uint64_t {16} << 20;
// This run's rows stay in memory until the journal's index counts them for the live table, at
// least this many (four and a half days of ten sensors heard once a minute), at most about three times as many.
constexpr std::size_t RUN_ROWS_KEPT = std::size_t {1} << 16;

// Reads the old address-to-name setting tolerantly: anything but an object gives an empty map, and
// an entry whose value is not a string is skipped. Keys are put in upper case, so "a4:c1" and
// "A4:C1" fall on one entry and the later one wins.
std::map<std::string, std::string> legacy_device_names(const SettingsRecord& names)
{
    std::map<std::string, std::string> result;
    if (names.is_object()) {
        for (const auto& item : names.items()) {
            if (item.value().is_string()) {
                result[ascii_upper(item.key())] = item.value().get<std::string>();
            }
        }
    }
    return result;
}

// The hourly summaries of a store from before them, built on a thread of their own; every step
// is its own transaction, so a quit ends it at once and the next start goes on from there.
void build_hour_rollups_in_background(BackgroundTasks& tasks, std::shared_ptr<MeasurementDatabase> database)
{
    tasks.run("HourRollups", [database = std::move(database)](const std::stop_token& stop) {
        if (database->hour_rollups_built()) {
            return;
        }
        database->build_hour_rollups([&stop] { return !stop.stop_requested(); },
            [](const std::string& text) { qCInfo(lcApp).noquote() << QString::fromStdString(text); });
    });
}

} // namespace

// 24 random bytes give exactly 32 characters of Base64 (24 × 8 / 6), so there is no padding to
// omit. The URL alphabet uses "-" and "_" in place of "+" and "/".
std::string generate_peer_token()
{
    QByteArray bytes(24, '\0');
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

HygrowartApp::HygrowartApp(AppEnvironment environment, QObject* parent)
    : QObject(parent), _environment(std::move(environment))
{
    const QDir data_folder(_environment.data_folder);
    if (!data_folder.exists() && !QDir().mkpath(_environment.data_folder)) {
        throw std::runtime_error(
            "Der Datenordner " + _environment.data_folder.toStdString() + " kann nicht angelegt werden.");
    }

    // 1. Settings; 2. this run's identifier; 3. the installation identifier.
    _settings = std::make_unique<AppSettings>(
        data_folder.filePath(QStringLiteral("settings.json")), _environment.secret_protection);
    _settings->load();
    _session_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    _installation_id = get_installation_id();

    // 4. The stores. A measurement database that cannot be opened stops the start with its
    // German reason, before anything was written to it.
    _history = std::make_unique<HistoryStore>(data_folder.filePath(QStringLiteral("readings.jsonl")).toStdString());
    _journal_index = std::make_unique<JournalIndex>(journal_index_path(_history->path()));
    _database = std::make_shared<MeasurementDatabase>(
        measurement_database_path(_settings->get(settings::database_path), _environment.data_folder));
    _database_writer = std::make_unique<DatabaseWriter>(_database);
    _registry = std::make_unique<DeviceRegistry>(data_folder.filePath(QStringLiteral("devices.json")).toStdString());

    // 5. The journal as it is now: what the store may still have to take in (step 9) and what the
    // views show once it is read (step 11). The intake starts with the identifiers of the lines
    // journalled last, so a batch delivered again is recognised from the first one on.
    const std::uint64_t journal_end = _history->size();
    RecentJournal recent = _history->recent_rows(journal_end, RECENT_JOURNAL_BYTES);
    ReadingIntake::Sinks sinks;
    sinks.store = [this](std::vector<JournalRow> rows, std::string source_ref, std::optional<JournalSpan> journalled) {
        _database_writer->write(std::move(rows), std::move(source_ref),
            journalled ? std::optional(journal_advance(*_history, *journalled)) : std::nullopt);
    };
    sinks.journalled = [this](const std::vector<JournalRow>& rows, const JournalSpan& lines) {
        _index_writer->add(rows, journal_advance(*_history, lines));
    };
    sinks.forward
        = [this](const std::vector<JournalRow>& rows, std::string_view source) { forward_rows(rows, source); };
    sinks.new_device = [this](const JournalRow& row) { notify_new_device(row); };
    sinks.accepted
        = [this](const JournalRow& row, const std::string& display_name) { watch_ventilation(row, display_name); };
    sinks.accepted_batch
        = [this](const std::vector<JournalRow>& rows, const std::map<std::string, std::string>& names) {
              _mqtt_publisher->publish(rows, names);
          };
    _intake = std::make_unique<ReadingIntake>(*_history, *_registry, _session_id, std::move(sinks));
    _intake->take_recent_measurement_keys(recent.keys);

    // 6. Identities for every address heard before, before the first batch can make one from its
    // own moment: those the journal's index kept at the last run, those of the journal's last
    // lines (all of them once the index has caught up) and those the store knows.
    seed_identities(recent.rows);
    recent = {};
    _registry->seed_database_history(registry_name_periods(*_database));

    // 8. The shared password of all installations, made once.
    // A token the keyring holds but will not give out now (locked) is kept, not replaced.
    if (QString::fromStdString(_settings->get(settings::peer_token)).trimmed().isEmpty()
        && !_settings->is_secret_unreadable(settings::peer_token)) {
        _settings->set(settings::peer_token, generate_peer_token());
        _settings->save();
    }

    // 9. The journal lines the database has not taken in yet, on a thread of its own (one
    // transaction, so views see all of it or none); live batches written meanwhile wait for it.
    _journal_migration = std::make_unique<JournalMigration>(
        _database, *_history, journal_end, *_registry, [](const JournalMigration::Outcome& outcome) {
            if (outcome.error.empty()) {
                qCInfo(lcApp).noquote() << QStringLiteral("Journal-Migration: %1 Zeilen in %2 s (Byte %3 bis %4)")
                                               .arg(outcome.rows)
                                               .arg(outcome.seconds, 0, 'f', 1)
                                               .arg(outcome.from)
                                               .arg(outcome.to);
            } else {
                qCCritical(lcApp).noquote()
                    << "Journal-Migration fehlgeschlagen:" << QString::fromStdString(outcome.error);
            }
        });

    // 10. Every analysis view starts stale.
    mark_all_stale();
    build_hour_rollups_in_background(_background_tasks, _database);

    // 11. The journal's index, brought up to the journal's end on a thread of its own; the views
    // read the years before this run from it, and the window does not wait for it.
    _index_writer = std::make_unique<JournalIndexWriter>(
        *_journal_index, *_history, journal_end, [this](const JournalIndexWriter::CatchUpOutcome& outcome) {
            deliver_index_result([this, outcome] { index_caught_up(outcome); });
        });
    _row_source = std::make_shared<IndexRowSource>(*_journal_index, *_registry, *_index_writer);

    // 12. The workers, each reading its settings afresh through a provider.
    AppSettings* settings = _settings.get();
    _scan_worker = std::make_unique<ScanWorker>(
        _environment.scanner, [settings] { return settings->scan_timing(); },
        _callbacks.guard([this](ScanMessage message) { _ui_queue.put(std::move(message)); }));
    _proxy_worker = std::make_unique<ESPHomeProxyWorker>([this] { return proxy_config(); },
        _callbacks.guard([this](std::vector<H5075Reading> readings, std::string host) {
            _ui_queue.put(ProxyReadingsMessage {std::move(readings), std::move(host)});
        }),
        _callbacks.guard([this](std::string text) { _ui_queue.put(ProxyStatusMessage {std::move(text)}); }));
    create_exchange_workers();
}

void HygrowartApp::create_exchange_workers()
{
    AppSettings* settings = _settings.get();
    const std::string installation_id = _installation_id;
    const auto peer_status = _callbacks.guard([this](const std::string& text) {
        _ui_queue.put(ExchangeStatusMessage {StatusLine::peer, text});
    });
    _peer_receiver = std::make_unique<PeerReceiver>(
        [settings] {
            return PeerReceiverConfig {settings->get(settings::peer_receiver_enabled),
                settings->get(settings::peer_receiver_bind), settings->get(settings::peer_receiver_port),
                settings->get(settings::peer_token)};
        },
        PeerReceiver::AnsweredRowsCallback(
            _callbacks.guard([this](ExchangeRows rows, std::string node, PeerBatchReply reply) {
                _ui_queue.put(PeerRowsMessage {std::move(rows), std::move(node), std::move(reply)});
            })),
        peer_status);
    // Batches the central missed wait in the data folder until it answers again.
    _peer_sender = std::make_unique<PeerSender>(
        [settings] {
            return PeerSenderConfig {settings->get(settings::peer_sender_enabled),
                settings->get(settings::peer_central_url), settings->get(settings::peer_token), local_computer_name()};
        },
        peer_status, QDir(_environment.data_folder).filePath(QStringLiteral("peer-outbox")).toStdU16String());
    _peer_discovery = std::make_unique<PeerDiscovery>([settings, installation_id] {
        return PeerDiscoveryConfig {settings->get(settings::peer_receiver_port), local_computer_name(), installation_id,
            settings->get(settings::peer_receiver_enabled), settings->get(settings::peer_sender_enabled)};
    });
    _folder_exchange = std::make_unique<FolderExchange>(
        [settings, installation_id] {
            return FolderExchangeConfig {settings->get(settings::folder_exchange_path),
                settings->get(settings::folder_export_enabled), settings->get(settings::folder_import_enabled),
                settings->get(settings::folder_export_interval_minutes),
                settings->get(settings::folder_import_interval_minutes),
                settings->get(settings::folder_write_acknowledgements), local_computer_name(), installation_id};
        },
        _callbacks.guard([this](ExchangeRows rows, std::string node, std::string batch_id, std::filesystem::path path) {
            _ui_queue.put(FolderRowsMessage {std::move(rows), std::move(node), std::move(batch_id), std::move(path)});
        }),
        _callbacks.guard([this](const std::string& text) {
            _ui_queue.put(ExchangeStatusMessage {StatusLine::folder, text});
        }),
        QDir(_environment.data_folder).filePath(QStringLiteral("folder-exchange-state.json")).toStdU16String());
    // Readings the broker has not acknowledged wait in the data folder, also across restarts.
    _mqtt_publisher = std::make_unique<MqttPublisher>([this] { return mqtt_config(); },
        _callbacks.guard([this](const std::string& text) {
            _ui_queue.put(ExchangeStatusMessage {StatusLine::mqtt, text});
        }),
        QDir(_environment.data_folder).filePath(QStringLiteral("mqtt-outbox")).toStdU16String());
}

// Leaves _mqtt_publisher running. Both callers stop it only after take_remaining_readings, because
// the intake still publishes those last readings.
void HygrowartApp::stop_exchange_workers()
{
    _peer_sender->stop();
    _peer_receiver->stop();
    _peer_discovery->stop();
    _folder_exchange->stop();
}

HygrowartApp::~HygrowartApp()
{
    // From here on no worker posts into this object; then each worker ends and is joined, in the
    // order of quit_app (which usually did so already).
    _callbacks.close();
    _background_tasks.stop();
    _index_writer->stop();
    _scan_worker->stop();
    _proxy_worker->stop();
    stop_exchange_workers();
    // Readings still queued go to the journal (and the writer) as at quit; no window is left.
    _view = nullptr;
    _shutting_down = true;
    take_remaining_readings();
    _mqtt_publisher->stop();
    // The replay first: batches wait for its transaction. Then every accepted batch is stored.
    _journal_migration.reset();
    for (const auto& writer : _retired_database_writers) {
        writer->stop();
    }
    _database_writer->stop();
}

bool HygrowartApp::wait_for_journal(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Twice: the earlier sightings are asked for once the registry knows every address.
    for (int round = 0; round < 2; ++round) {
        live_table_index();
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!_index_writer->wait_idle(std::max(left, std::chrono::milliseconds(0)))) {
            return false;
        }
        take_index_results();
    }
    return true;
}

void HygrowartApp::deliver_index_result(std::function<void()> result)
{
    // From the index's thread; nothing reaches an application that is going away.
    _callbacks.guard([this, &result] {
        {
            const std::lock_guard lock(_index_results_lock);
            _index_results.push_back(std::move(result));
        }
        _ui_queue.put(UiCallback {[this] { take_index_results(); }});
    })();
}

void HygrowartApp::take_index_results()
{
    std::deque<std::function<void()>> results;
    {
        const std::lock_guard lock(_index_results_lock);
        results.swap(_index_results);
    }
    for (const std::function<void()>& result : results) {
        result();
    }
}

void HygrowartApp::index_caught_up(const JournalIndexWriter::CatchUpOutcome& outcome)
{
    if (!outcome.error.empty()) {
        // The readings are in the journal; the views show what arrives from now on.
        qCCritical(lcApp).noquote() << "Journal-Index nicht aufgebaut:" << QString::fromStdString(outcome.error);
        return;
    }
    if (outcome.catch_up.damaged_lines > 0) {
        qCWarning(lcApp).noquote() << QStringLiteral(
            "Das Messwert-Journal enthält %1 unlesbare Zeilen; sie wurden übersprungen.")
                                          .arg(outcome.catch_up.damaged_lines);
    }
    qCInfo(lcApp).noquote() << QStringLiteral("Journal-Index: %1 Zeilen in %2 s (Byte %3 bis %4%5)")
                                   .arg(outcome.catch_up.rows)
                                   .arg(outcome.seconds, 0, 'f', 1)
                                   .arg(outcome.catch_up.from)
                                   .arg(outcome.catch_up.to)
                                   .arg(outcome.catch_up.anew ? QStringLiteral(", neu aufgebaut") : QString());
    seed_identities({});
    mark_all_stale();
    if (_view != nullptr) {
        _view->show_journal_rows();
    }
}

std::vector<std::string> HygrowartApp::live_addresses() const
{
    std::set<std::string> addresses;
    try {
        for (std::string& address : _journal_index->live_addresses()) {
            addresses.insert(std::move(address));
        }
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << "Journal-Index nicht lesbar:" << error.what();
    }
    for (const JournalRow& row : all_rows()) {
        if (is_live_sighting(row) && !row.address().empty()) {
            addresses.insert(ascii_upper(row.address()));
        }
    }
    return {addresses.begin(), addresses.end()};
}

void HygrowartApp::seed_identities(const std::vector<JournalRow>& recent_rows)
{
    // Identities for every address heard before that has none yet, from its oldest row on, and
    // the newest row of every address not heard in this run yet.
    std::vector<JournalRow> seeds(recent_rows.begin(), recent_rows.end());
    std::vector<JournalRow> newest;
    try {
        for (IndexedAddress& address : _journal_index->addresses()) {
            seeds.push_back(std::move(address.oldest));
            seeds.push_back(address.newest);
            newest.push_back(std::move(address.newest));
        }
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << "Journal-Index nicht lesbar:" << error.what();
    }
    sort_by_instant(seeds);
    _registry->seed(seeds, legacy_device_names(_settings->get(settings::device_names)));
    for (const auto& [address, row] : latest_by_address(recent_rows)) {
        newest.push_back(row);
    }
    _intake->take_earlier_newest(newest);
}

LiveTableIndex& HygrowartApp::live_table_index()
{
    _live_table.update(*_registry, all_rows());
    if (const std::optional<std::string> signature = _live_table.wanted_earlier()) {
        request_earlier_sightings(*signature);
    } else if (!_earlier_sightings_pending
        && all_rows().size() >= _live_table.rows_counted_earlier() + 2 * RUN_ROWS_KEPT) {
        // A long run: the index counts what memory holds beyond a bound, and memory lets it go.
        request_earlier_sightings(_live_table.signature());
    }
    return _live_table;
}

void HygrowartApp::request_earlier_sightings(const std::string& signature)
{
    // What the index holds once the batches handed to it so far are in is exactly the journal
    // up to this run's rows counted so far; the rows after them are counted from memory.
    struct Request {
        std::string identity_id;
        std::string address;
        MomentRange range;
    };
    std::vector<Request> requests;
    for (const DeviceIdentity& identity : _registry->identities(true)) {
        const auto [from, to] = _registry->period_bounds(identity);
        requests.push_back({identity.id(), identity.address(), {from, to}});
    }
    const std::size_t rows_before = all_rows().size();
    _earlier_sightings_pending = true;
    _index_writer->ask([this, requests = std::move(requests), signature, rows_before](const JournalIndex& index) {
        std::map<std::string, LiveTableIndex::Earlier> earlier;
        for (const Request& request : requests) {
            IndexedSightings sightings = index.sightings(request.address, request.range);
            earlier[request.identity_id] = {std::move(sightings.span), std::move(sightings.newest)};
        }
        deliver_index_result([this, signature, earlier = std::move(earlier), rows_before]() mutable {
            _earlier_sightings_pending = false;
            _live_table.set_earlier(signature, std::move(earlier), rows_before);
            // What the index now counts for the live table need not stay in memory any more.
            const std::size_t counted = _live_table.rows_counted_earlier();
            if (counted >= RUN_ROWS_KEPT) {
                _intake->drop_oldest_rows(counted);
                _live_table.rows_dropped(counted);
            }
            _live_table_refresh_due = true;
        });
    });
}

void HygrowartApp::start(AppView* view)
{
    _view = view;
    // 17. The workers; 18. the main-thread polls.
    _scan_worker->start();
    _proxy_worker->start();
    _peer_receiver->start();
    _peer_sender->start();
    _peer_discovery->start();
    _folder_exchange->start();
    _mqtt_publisher->start();
    schedule_queue_poll();
    QTimer::singleShot(CONTROL_POLL_MILLISECONDS, this, [this] { poll_control_file(); });
    schedule_device_information_tick(std::chrono::seconds(5));
    schedule_memory_gap_tick(std::chrono::seconds(1));
    // Where the shipped files were found: the answer to a header without icon or headings that
    // never wrap.
    const auto found = [](const QString& path) {
        return !path.isEmpty() && QFileInfo::exists(path) ? QDir::toNativeSeparators(path)
                                                          : QStringLiteral("nicht gefunden");
    };
    qCInfo(lcApp).noquote() << QStringLiteral("Programmdateien: Symbol=%1 Trennmuster=%2")
                                   .arg(found(resource_path(QStringLiteral("assets/hygrowart_icon.png"))),
                                       found(find_german_hyphenation_patterns()));
    qCInfo(lcApp).noquote() << QStringLiteral("App gestartet version=%1 installation_id=%2")
                                   .arg(QString::fromUtf8(APP_VERSION), QString::fromStdString(_installation_id));
    start_background_update_check();
}

void HygrowartApp::start_background_update_check()
{
    if (!background_update_check_wanted()) {
        return;
    }
    // At most one request a day; the outcome only goes to the state file and the log.
    _background_tasks.run(
        "GoveeUpdateCheck", [](std::stop_token stop) {
            // An error ends here in the log. report_unexpected_error would touch the view, which
            // belongs to the main thread.
            try {
                const UpdateCheck check = program_update_check();
                const UpdateState state = check_for_update(false, check, stop);
                // A check cut short by quitting leaves no line in the log. Line breaks in the
                // status text become spaces, so that the result stays one log line.
                if (!stop.stop_requested()) {
                    qCInfo(lcApp).noquote()
                        << QStringLiteral("Update-Prüfung: %1")
                               .arg(update_status_text(state, check.state_file, check.version).replace(u'\n', u' '));
                }
            } catch (const std::exception& error) {
                qCCritical(lcApp).noquote()
                    << QStringLiteral("Update-Prüfung fehlgeschlagen: %1").arg(QString::fromUtf8(error.what()));
            }
        });
}

// Keeps at most one poll pending: a call while the timer is still running does nothing, and none
// is set up during shutdown. The timer belongs to this object, so Qt drops it if the app is
// destroyed first.
void HygrowartApp::schedule_queue_poll()
{
    if (_queue_poll_scheduled || _shutting_down) {
        return;
    }
    _queue_poll_scheduled = true;
    QTimer::singleShot(QUEUE_POLL_MILLISECONDS, this, [this] {
        // Cleared before poll_queue, which schedules the next poll as its first step. With the
        // flag still set that call would return at once and the polling would end.
        _queue_poll_scheduled = false;
        poll_queue();
    });
}

void HygrowartApp::poll_queue()
{
    // The next poll is due in 150 ms whatever the handlers below do: one that opens a modal
    // window keeps the event loop running inside it, and the queue keeps draining there.
    schedule_queue_poll();
    for (AppMessage& message : _ui_queue.take_all()) {
        _taken_messages.push_back(std::move(message));
    }
    // Taken one at a time from the member list: a handler that opens a modal window runs this
    // poll again from the window's event loop, which then goes on with the next messages.
    while (!_taken_messages.empty()) {
        AppMessage message = std::move(_taken_messages.front());
        _taken_messages.pop_front();
        dispatch(message);
    }
    // Once for every batch this poll took.
    if (_live_table_refresh_due && _view != nullptr) {
        _live_table_refresh_due = false;
        _view->refresh_live_table();
    }
}

// Keeps one failing message from holding up those behind it. The overload is chosen by the type
// held in the variant, so a new message type without a matching handle does not compile.
void HygrowartApp::dispatch(AppMessage& message)
{
    try {
        std::visit([this](auto& payload) { handle(payload); }, message);
    } catch (const std::exception& error) {
        report_unexpected_error(error);
    }
}

void HygrowartApp::take_remaining_readings()
{
    for (AppMessage& message : _ui_queue.take_all()) {
        _taken_messages.push_back(std::move(message));
    }
    // Windows and commands are of no use any more; what this computer read (scan, proxy, a
    // sensor's memory) still goes to the journal, since it is nowhere else. Batches of other
    // installations stay where they came from: the sender keeps one the central did not answer
    // (the receiver, stopped, refused it), the share one not marked as taken; so thousands of
    // them in the queue never hold up the end.
    while (!_taken_messages.empty()) {
        AppMessage message = std::move(_taken_messages.front());
        _taken_messages.pop_front();
        if (std::holds_alternative<ScanMessage>(message) || std::holds_alternative<ProxyReadingsMessage>(message)
            || std::holds_alternative<HistoryDownloadedMessage>(message)) {
            dispatch(message);
        }
    }
}

void HygrowartApp::poll_control_file()
{
    try {
        if (const auto request = take_control_request(_environment.control_folder)) {
            if (request->action == QStringLiteral("quit")) {
                quit_app();
                return;
            }
            if (_view != nullptr) {
                // Any request other than quit brings the window up, even one whose action is not
                // known here. Reading a device's memory comes on top of that and needs an address.
                _view->show_window();
                if (request->action == QStringLiteral("read_device_memory") && !request->address.empty()) {
                    _view->read_device_memory(
                        DeviceInformationDatabase::normalize_address(request->address), request->minutes);
                }
            }
        }
    } catch (const std::exception& error) {
        report_unexpected_error(error);
    }
    // Armed after the work, unlike the queue poll, so no second request is read while one is being
    // handled. An error above is reported and does not end the polling; quitting does.
    if (!_shutting_down) {
        QTimer::singleShot(CONTROL_POLL_MILLISECONDS, this, [this] { poll_control_file(); });
    }
}

void HygrowartApp::handle(ScanMessage& message)
{
    const IntakeOutcome outcome = _intake->accept(message.readings, SOURCE_ADVERTISEMENT);
    mark_all_stale();
    note_radio_sightings(message.readings);
    if (_view == nullptr) {
        return;
    }
    if (!report_intake_error(StatusLine::scan, outcome)) {
        _view->set_status_line(
            StatusLine::scan, scan_status_text(message.readings.size(), outcome.accepted, message.error));
    }
    _live_table_refresh_due = true;
}

// True means that the status line is taken: the caller must then leave out its usual text, which
// would overwrite the error. The answer is the same without a view.
bool HygrowartApp::report_intake_error(StatusLine line, const IntakeOutcome& outcome)
{
    if (outcome.error.empty()) {
        return false;
    }
    if (_view != nullptr) {
        _view->set_status_line(line, intake_error_text(outcome.error));
    }
    return true;
}

// Commands that open a window do nothing without a view; scan_now and quit work either way.
void HygrowartApp::handle(TrayCommand command)
{
    switch (command) {
    case TrayCommand::show:
        if (_view != nullptr) {
            _view->show_window();
        }
        break;
    case TrayCommand::scan_now:
        request_scan();
        break;
    case TrayCommand::quit:
        quit_app();
        break;
    case TrayCommand::settings:
        if (_view != nullptr) {
            _view->show_settings();
        }
        break;
    case TrayCommand::update:
        if (_view != nullptr) {
            _view->show_update_center();
        }
        break;
    case TrayCommand::help:
    case TrayCommand::info:
    case TrayCommand::log:
        break; // their windows join with the desktop layer
    }
}

void HygrowartApp::handle(UiCallback& callback)
{
    // Calling an empty std::function would throw std::bad_function_call, so an empty one is passed
    // over.
    if (callback.function) {
        callback.function();
    }
}

void HygrowartApp::handle(ExchangeStatusMessage& message)
{
    if (_view != nullptr) {
        _view->set_status_line(message.line, QString::fromStdString(message.text));
    }
}

void HygrowartApp::handle(PeerRowsMessage& message)
{
    const std::vector<H5075Reading> readings
        = readings_from_received_rows(nlohmann::ordered_json(std::move(message.rows)));
    const IntakeOutcome outcome = _intake->accept(readings, SOURCE_PEER_PC, message.node);
    // Journalled, or repeats of journalled rows: the sender may let go of the batch.
    if (outcome.accepted > 0 || outcome.error.empty()) {
        message.reply.journalled();
    } else {
        message.reply.refused(outcome.error);
    }
    mark_all_stale();
    if (_view != nullptr) {
        if (!report_intake_error(StatusLine::peer, outcome)) {
            _view->set_status_line(StatusLine::peer,
                received_status_text("PC-Zentrale", static_cast<int>(readings.size()), outcome.accepted, message.node,
                    outcome.device_names));
        }
        _live_table_refresh_due = true;
    }
}

void HygrowartApp::handle(FolderRowsMessage& message)
{
    const std::vector<H5075Reading> readings
        = readings_from_received_rows(nlohmann::ordered_json(std::move(message.rows)));
    const IntakeOutcome outcome = _intake->accept(readings, SOURCE_PEER_PC, "Netzordner:" + message.node);
    mark_all_stale();
    // Only with the rows journalled is the batch done; a batch the journal refused is read again
    // at the next pass.
    if (outcome.accepted > 0 || outcome.error.empty()) {
        _folder_exchange->mark_processed(message.batch_id, message.batch_path);
    }
    if (_view != nullptr) {
        if (!report_intake_error(StatusLine::folder, outcome)) {
            _view->set_status_line(StatusLine::folder,
                received_status_text("Netzordner", static_cast<int>(readings.size()), outcome.accepted, message.node,
                    outcome.device_names));
        }
        // Many batches of a share arrive at once; the table is drawn once for all of them.
        _live_table_refresh_due = true;
    }
}

void HygrowartApp::forward_rows(const std::vector<JournalRow>& rows, std::string_view source)
{
    // Rows from other installations never travel on.
    if (rows.empty() || source == SOURCE_PEER_PC) {
        return;
    }
    ExchangeRows outgoing;
    outgoing.reserve(rows.size());
    for (const JournalRow& row : rows) {
        outgoing.push_back(exchange_row(row, _installation_id));
    }
    _peer_sender->submit(outgoing);
    // Also while folder export is off: the first batch once it is on carries them (the folder
    // exchange keeps a bounded number meanwhile).
    if (source == SOURCE_ADVERTISEMENT || source == SOURCE_ESPHOME_PROXY) {
        _folder_exchange->submit(outgoing);
    }
}

ProxyConfig HygrowartApp::proxy_config() const
{
    ProxyConfig config;
    config.enabled = _settings->get(settings::esphome_proxy_enabled);
    config.host = _settings->get(settings::esphome_proxy_host);
    config.port = _settings->get(settings::esphome_proxy_port);
    config.noise_psk = _settings->get(settings::esphome_proxy_noise_psk);
    // The interval of the Bluetooth scan also serves as the proxy's sample interval, so a change
    // to that one setting concerns both roads.
    config.sample_interval_seconds = _settings->get(settings::scan_interval_seconds);
    return config;
}

MqttConfig HygrowartApp::mqtt_config() const
{
    MqttConfig config;
    config.enabled = _settings->get(settings::mqtt_enabled);
    config.host = _settings->get(settings::mqtt_host);
    config.port = _settings->get(settings::mqtt_port);
    config.tls = _settings->get(settings::mqtt_tls);
    config.username = _settings->get(settings::mqtt_username);
    config.password = _settings->get(settings::mqtt_password);
    config.topic_prefix = _settings->get(settings::mqtt_topic_prefix);
    config.discovery_prefix = _settings->get(settings::mqtt_discovery_prefix);
    // One identifier per installation: two clients with the same one push each other off.
    config.client_id = "hygrowart-" + _installation_id;
    config.expire_after_seconds = mqtt_expire_after_seconds(_settings->get(settings::scan_interval_seconds));
    return config;
}

// The returned function may be called from another thread; what it is given runs on the main
// thread at one of the next polls. Work still queued at shutdown is dropped, since
// take_remaining_readings passes on readings and downloaded rows only.
std::function<void(std::function<void()>)> HygrowartApp::main_thread_poster()
{
    return _callbacks.guard(
        [this](std::function<void()> function) { _ui_queue.put(UiCallback {std::move(function)}); });
}

void HygrowartApp::apply_saved_settings(const SettingsRecord& before)
{
    if (_shutting_down) {
        return;
    }
    request_scan();
    WorkerRestarts restarts = workers_to_restart(before, _settings->snapshot());
    // A receiver or responder that could not bind its port (another program held it) tries again
    // with every save, changed or not.
    restarts.receiver = restarts.receiver
        || (_settings->get(settings::peer_receiver_enabled) && !_peer_receiver->listening_address());
    restarts.discovery = restarts.discovery || !_peer_discovery->running();
    if (restarts.proxy) {
        _proxy_worker->restart();
    }
    if (restarts.receiver) {
        _peer_receiver->restart();
    }
    if (restarts.discovery) {
        _peer_discovery->restart();
    }
    if (restarts.folder) {
        _folder_exchange->restart();
    }
    if (restarts.mqtt) {
        _mqtt_publisher->restart();
    }
    const auto said = [](bool restarted) { return restarted ? QStringLiteral("ja") : QStringLiteral("nein"); };
    qCInfo(lcApp).noquote() << QStringLiteral("Einstellungen gespeichert; neu gestartet: Proxy=%1 Zentrale=%2 "
                                              "LAN-Suche=%3 Netzordner=%4 MQTT=%5")
                                   .arg(said(restarts.proxy), said(restarts.receiver), said(restarts.discovery),
                                       said(restarts.folder), said(restarts.mqtt));
}

void HygrowartApp::use_database(const std::filesystem::path& path)
{
    auto database = std::make_shared<MeasurementDatabase>(path);
    // The old writer goes on storing what it holds into the old file; it ends with the program.
    _retired_database_writers.push_back(std::move(_database_writer));
    _database = std::move(database);
    _database_writer = std::make_unique<DatabaseWriter>(_database);
    build_hour_rollups_in_background(_background_tasks, _database);
    mark_all_stale();
    qCInfo(lcApp).noquote() << "Messwertdatenbank gewechselt:" << QString::fromStdU16String(path.u16string());
}

void HygrowartApp::restart_proxy()
{
    _proxy_worker->restart();
}

void HygrowartApp::handle(ProxyReadingsMessage& message)
{
    const IntakeOutcome outcome = _intake->accept(message.readings, SOURCE_ESPHOME_PROXY, message.host);
    mark_all_stale();
    if (_view == nullptr) {
        return;
    }
    if (!report_intake_error(StatusLine::proxy, outcome)) {
        _view->set_status_line(StatusLine::proxy, proxy_status_text(message.host, outcome.accepted));
    }
    _live_table_refresh_due = true;
}

void HygrowartApp::handle(ProxyStatusMessage& message)
{
    if (_view != nullptr) {
        _view->set_status_line(StatusLine::proxy, QString::fromStdString(message.text));
    }
}

// Returns without waiting for the scan. Its result arrives later as a ScanMessage, whose handler
// replaces this text.
void HygrowartApp::request_scan()
{
    if (_view != nullptr) {
        _view->set_status_line(StatusLine::scan, QStringLiteral("Sofortiger BLE-Scan angefordert …"));
    }
    _scan_worker->scan_now();
}

// Takes readings in without a message and leaves the view alone, so showing the result is up to
// the caller. It returns the number of accepted rows; a vector passed as accepted_names has its
// content replaced by the device names, and null means that they are not wanted.
int HygrowartApp::accept_readings(const std::vector<H5075Reading>& readings, std::string_view source,
    std::string_view proxy_host, std::vector<std::string>* accepted_names)
{
    IntakeOutcome outcome = _intake->accept(readings, source, proxy_host);
    if (accepted_names != nullptr) {
        *accepted_names = std::move(outcome.device_names);
    }
    mark_all_stale();
    return outcome.accepted;
}

void HygrowartApp::notify_new_device(const JournalRow& row)
{
    if (_view == nullptr) {
        return;
    }
    const auto identity = _registry->active_for_address(row.address());
    const std::string name = identity ? _registry->display_name(*identity) : row.address();
    const std::string model = !row.name().empty()   ? row.name()
        : identity && !identity->ble_name().empty() ? identity->ble_name()
                                                    : std::string("Govee");
    // Halves round to even (44.5 → 44), as the other installations' texts do.
    const auto number = [](std::optional<double> value, int decimals) {
        if (!value) {
            return QStringLiteral("–");
        }
        return QString::fromStdString(fixed_decimals(*value, decimals));
    };
    const auto battery = row.battery_percent();
    const QString text = QStringLiteral("%1 (%2)\n%3 °C · %4 % · Batterie %5 %")
                             .arg(QString::fromStdString(name), QString::fromStdString(model),
                                 number(row.temperature_c(), 1), number(row.relative_humidity_percent(), 0),
                                 battery ? QString::number(*battery) : QStringLiteral("–"));
    if (!_view->show_tray_notice(QStringLiteral("Neues Govee-Gerät erkannt"), text)) {
        qCInfo(lcApp).noquote() << "Tray-Benachrichtigung wird von diesem System nicht unterstützt:" << text;
    }
}

void HygrowartApp::watch_ventilation(const JournalRow& row, const std::string& display_name)
{
    // Called before the view is checked, so the watch receives every row this sink gets, with or
    // without a view. A device without a display name goes by its address.
    const std::optional<LiveVentilationEvent> event
        = _live_ventilation.accept(row, display_name.empty() ? std::string_view(row.address()) : display_name);
    if (!event || _view == nullptr) {
        return;
    }
    const QString detail = QString::fromStdString(ventilation_notice_detail(*event));
    if (!_view->show_tray_notice(QString::fromUtf8(VENTILATION_NOTICE_TITLE), detail)) {
        qCInfo(lcApp).noquote() << "Lüftungs-Trayhinweis wird nicht unterstützt:" << detail;
    }
    // Follows whether or not the tray notice could be shown; the two do not replace each other.
    _view->show_ventilation_notice(*event);
}

// Only marks the sections and computes nothing, so it is cheap enough for the handlers to call
// even when a message brought no new row.
void HygrowartApp::mark_all_stale()
{
    for (const char* section : ANALYSIS_SECTIONS) {
        _analysis_dirty.insert(section);
    }
}

// An empty geometry, as the view without windows returns it, leaves the stored one untouched. The
// settings are saved in any case.
void HygrowartApp::save_geometry()
{
    if (_view != nullptr && !_view->window_geometry().isEmpty()) {
        _settings->set(settings::window_geometry, _view->window_geometry().toStdString());
    }
    _settings->save();
}

void HygrowartApp::quit_app()
{
    if (_shutting_down) {
        return;
    }
    _shutting_down = true;
    try {
        save_geometry();
    } catch (const std::exception& error) {
        qCWarning(lcApp).noquote() << "Fenstergröße konnte beim Beenden nicht gespeichert werden:" << error.what();
    }
    _background_tasks.stop();
    _index_writer->stop();
    _scan_worker->stop();
    _proxy_worker->stop();
    stop_exchange_workers();
    // What the workers delivered before they stopped is journalled, not dropped with the queue.
    take_remaining_readings();
    // Last, so that it keeps those readings too in its outbox.
    _mqtt_publisher->stop();
    if (_view != nullptr) {
        AppView* view = _view;
        _view = nullptr;
        QTimer::singleShot(50, this, [view] { view->close_for_quit(); });
    }
}

// Logs first, so the error is on record even without a view. It belongs on the main thread because
// it calls the view directly.
void HygrowartApp::report_unexpected_error(const std::exception& error)
{
    qCCritical(lcApp).noquote() << "Unerwarteter Fehler:" << error.what();
    if (_view != nullptr) {
        _view->show_unexpected_error(QString::fromUtf8(error.what()));
    }
}

} // namespace hygrowart
