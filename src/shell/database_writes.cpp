/*
 * Carries accepted measurements and journal lines into the measurement database without holding up
 * the caller. At the start, JournalMigration reads the journal from the store's remembered
 * position, or from byte 0 when that position no longer fits, and hands its pieces to the database
 * on its own thread. Batches arriving while the program runs pass through DatabaseWriter's queue,
 * which one thread empties from the front. Both write to the database object they share, and a
 * batch can carry the journal position it reaches, which ties the two paths together.
 */
#include "shell/database_writes.h"

#include "common/stop_wait.h"

#include <QDir>
#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDatabaseWrites, "Hygrowart")

namespace hygrowart {

namespace {

// The live roads, and the sensors' memory, which fills the gaps of the live roads.
bool is_stored_road(std::string_view source)
{
    // The namer below gives no name to a row of another source, which leaves it out of the replay
    // and out of the count.
    return source == SOURCE_ADVERTISEMENT || source == SOURCE_ESPHOME_PROXY || source == SOURCE_PEER_PC
        || source == SOURCE_DEVICE_HISTORY;
}

} // namespace

std::filesystem::path measurement_database_path(const std::string& database_path_setting, const QString& data_folder)
{
    QString setting = QString::fromStdString(database_path_setting).trimmed();
    if (setting.isEmpty()) {
        return QDir(data_folder).filePath(QStringLiteral("govee-measurements.sqlite3")).toStdU16String();
    }
    // Only a bare "~" or one followed by a separator is expanded, so "~backup/x" stays as it is.
    // mid(1) drops just the tilde and keeps the separator: with the home folder /home/u,
    // "~/db/x.sqlite3" becomes "/home/u/db/x.sqlite3".
    if (setting == u'~' || setting.startsWith(QStringLiteral("~/")) || setting.startsWith(QStringLiteral("~\\"))) {
        setting = QDir::homePath() + setting.mid(1);
    }
    return setting.toStdU16String();
}

std::vector<DatabaseNamePeriod> registry_name_periods(const MeasurementDatabase& database)
{
    std::vector<DatabaseNamePeriod> periods;
    for (const DatabaseNamePeriodRecord& record : database.database_name_periods()) {
        // A period without a BLE name gets an empty string, since the target field is a plain
        // text.
        periods.push_back({record.address, record.ble_name.value_or(std::string()), record.name, record.first_minute,
            record.last_minute});
    }
    return periods;
}

namespace {

// Picks the rows of the stored roads and names each after its identity at the row's moment.
LiveRowNamer migration_namer(const DeviceRegistry& registry, std::size_t& handed_over)
{
    // The result has three cases: nothing for a row to leave out, an empty name for a row whose
    // address has no identity at that moment, else the display name. Registry and counter are
    // captured by reference, so both must outlive the returned function.
    return [&registry, &handed_over](const JournalRow& row) -> std::optional<std::string_view> {
        if (!is_stored_road(row.effective_source())) {
            return std::nullopt;
        }
        // Counted before the identity is looked up, so rows without a name are included.
        ++handed_over;
        const std::optional<Timestamp> instant = row.instant();
        // A row whose time does not yield an instant is looked up by its timestamp text instead.
        const Moment when = instant ? Moment(*instant) : Moment(std::string_view(row.timestamp_text()));
        const std::optional<DeviceIdentity> identity = registry.identity_for(row.address(), when);
        if (!identity) {
            return std::string_view();
        }
        // The function returns only a view, so the name is interned; a view into the temporary
        // string would dangle as soon as the lambda returns.
        return std::string_view(intern_text(registry.display_name(*identity, when)));
    };
}

} // namespace

std::size_t migrate_journal(
    MeasurementDatabase& database, std::span<const JournalRow> rows, const DeviceRegistry& registry)
{
    // The namer raises this while add_live_rows runs, so it holds the result only after that call.
    std::size_t handed_over = 0;
    database.add_live_rows(rows, migration_namer(registry, handed_over), JOURNAL_MIGRATION_SOURCE_REF);
    return handed_over;
}

std::string journal_name(const HistoryStore& journal)
{
    return utf8_path_text(journal.path());
}

JournalAdvance journal_advance(const HistoryStore& journal, const JournalSpan& span)
{
    return {span.from, {journal_name(journal), span.to, span.last_line_sha256}};
}

JournalMigration::JournalMigration(std::shared_ptr<MeasurementDatabase> database, const HistoryStore& journal,
    std::uint64_t end, const DeviceRegistry& registry, std::function<void(const Outcome&)> on_done)
    : _database(std::move(database)), _journal(journal), _end(end), _registry(registry), _on_done(std::move(on_done))
{
    // Started in the constructor's body, when every member run() reads is set. The journal and the
    // registry are held by reference and must outlive this object; `on_done` is called on the
    // replay's thread, not the caller's.
    _thread.start("journal-replay", [this](const std::stop_token& stop) { run(stop); });
}

JournalMigration::~JournalMigration()
{
    _thread.stop();
}

void JournalMigration::run(const std::stop_token& stop)
{
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome;
    try {
        const std::string name = journal_name(_journal);
        JournalPosition from {name, 0, {}};
        const std::optional<JournalPosition> stored = _database->journal_position();
        // The remembered position counts only if it names this journal, does not lie past `_end`
        // and its line is still there with the same hash. With `_end` at 5000, a stored offset of
        // 6000 fails the second test, and reading begins at 0.
        if (stored && stored->journal == name && stored->offset <= _end
            && _journal.holds_line_at(stored->offset, stored->last_line_sha256)) {
            from = *stored;
        }
        // Both ends start out equal, so a skipped or failed replay reports an empty range; `to`
        // moves only after the store call has returned.
        outcome.from = from.offset;
        outcome.to = from.offset;
        // Nothing new since the store last read the journal: nothing to write either.
        if (!(stored && *stored == from && from.offset == _end)) {
            JournalPieceReader reader(_journal.path(), from.offset, _end);
            // The reader begins with the hash of the line before its first byte, so the position
            // it reports has a matching hash even if no further line is read.
            reader.set_last_line_sha256(from.last_line_sha256);
            // Journal lines are fetched piece by piece, so the whole file need not be in memory.
            // The new position is passed as a function because the reader knows it only once the
            // pieces are read. `outcome.rows` grows during the call and can be above zero beside
            // an error.
            _database->add_journal_pieces([&reader](std::vector<JournalRow>& piece) { return reader.next(piece); },
                migration_namer(_registry, outcome.rows), JOURNAL_MIGRATION_SOURCE_REF,
                [&stop] { return !stop.stop_requested(); },
                [&] {
                    return JournalAdvance {std::nullopt, {name, reader.position(), reader.last_line_sha256()}};
                });
            outcome.to = reader.position();
            outcome.damaged_lines = reader.damaged_lines();
        }
    } catch (const OperationCancelled&) {
        outcome.error = "abgebrochen";
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Once a stop is requested the owner is being destroyed, so it gets no outcome, not even
    // "abgebrochen".
    if (!stop.stop_requested() && _on_done) {
        _on_done(outcome);
    }
}

bool JournalMigration::wait(std::chrono::milliseconds timeout)
{
    return _thread.wait_finished(timeout);
}

std::string transport_source_ref(std::string_view source, std::string_view proxy_host)
{
    std::string reference(source);
    if (!proxy_host.empty()) {
        reference += ':';
        reference += proxy_host;
    }
    return reference;
}

DatabaseWriter::DatabaseWriter(std::shared_ptr<MeasurementDatabase> database) : _database(std::move(database))
{
    // Without a database no thread runs, and write() accepts batches without queueing them.
    if (_database) {
        _thread.start("db-write", [this](const std::stop_token& stop) { run(stop); });
    }
}

DatabaseWriter::~DatabaseWriter()
{
    stop();
}

bool DatabaseWriter::write(std::vector<JournalRow> rows, std::string source_ref, std::optional<JournalAdvance> advance)
{
    {
        const std::lock_guard lock(_mutex);
        // Checked under the same lock that guards the queue, so no batch can slip in after stop()
        // has set the flag.
        if (_stopping) {
            if (!rows.empty()) {
                qCWarning(lcDatabaseWrites).noquote()
                    << QStringLiteral("%1 Messwerte nach dem Ende des Datenbank-Schreibers nicht gespeichert (sie "
                                      "stehen im Journal)")
                           .arg(rows.size());
            }
            return false;
        }
        if (rows.empty() || !_database) {
            return true;
        }
        _queue.push_back({std::move(rows), std::move(source_ref), std::move(advance)});
    }
    // The writer's thread and callers of wait_idle() wait on the same variable; waking just one
    // could reach the wrong waiter.
    _changed.notify_all();
    return true;
}

bool DatabaseWriter::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_mutex);
    // An empty queue is not enough: the last batch leaves it before it is written, and `_writing`
    // covers that time.
    return _changed.wait_for(lock, timeout, [this] { return _queue.empty() && !_writing; });
}

void DatabaseWriter::stop()
{
    {
        const std::lock_guard lock(_mutex);
        // Set before the thread is told to stop, so the queue can only shrink while the thread
        // empties it.
        _stopping = true;
    }
    // The thread ends only with an empty queue.
    _thread.stop();
}

void DatabaseWriter::run(const std::stop_token& stop)
{
    for (;;) {
        Batch batch;
        {
            std::unique_lock lock(_mutex);
            wait_or_stop(_changed, lock, stop, [this] { return !_queue.empty(); });
            if (_queue.empty()) {
                return; // stopped, and everything handed over is written
            }
            // Taking the batch and setting `_writing` happen under one lock, so wait_idle() never
            // sees an idle moment between them. The write itself runs without the lock, so write()
            // need not wait for the disk.
            batch = std::move(_queue.front());
            _queue.pop_front();
            _writing = true;
        }
        try {
            if (batch.advance) {
                _database->add_live_rows(batch.rows, batch.source_ref, *batch.advance);
            } else {
                _database->add_live_rows(batch.rows, batch.source_ref);
            }
        } catch (const std::exception& error) {
            // Only a batch with a journal position is known to be in the journal: one the journal
            // refused has none (nor has a batch of repeats, whose rows are there from before).
            qCWarning(lcDatabaseWrites).noquote()
                << QStringLiteral("%1 Messwerte konnten nicht in die Datenbank geschrieben werden%2:")
                       .arg(batch.rows.size())
                       .arg(batch.advance ? QStringLiteral(" (sie stehen im Journal)") : QString())
                << QString::fromUtf8(error.what());
        }
        {
            const std::lock_guard lock(_mutex);
            // Reached after a failed write too, since the exception is caught above; otherwise
            // wait_idle() would run into its time-out and later batches would stay unwritten.
            _writing = false;
        }
        _changed.notify_all();
    }
}

} // namespace hygrowart
