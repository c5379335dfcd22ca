#pragma once

// The program's road into the measurement database: where the file lives, the replay of the
// journal at every start, and one long-lived writer that stores the accepted batches in the
// order they were accepted, so the main thread never waits for the disk.

#include "common/worker_thread.h"
#include "database/measurement_database.h"
#include "identities/device_registry.h"
#include "identities/history_store.h"
#include "identities/journal_row.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hygrowart {

inline constexpr std::string_view JOURNAL_MIGRATION_SOURCE_REF = "JSONL-Migration";

// The setting `database_path` when it is not blank ("~" is the home folder), else
// "govee-measurements.sqlite3" in the data folder.
std::filesystem::path measurement_database_path(const std::string& database_path_setting, const QString& data_folder);

// The registry's smartphone name periods from the store.
std::vector<DatabaseNamePeriod> registry_name_periods(const MeasurementDatabase& database);

// Hands every journal row of a live road (local scan, proxy, other installations) and of a
// sensor's memory to the store once more, each under the name its identity had at the row's
// moment. The store keeps one variant per value pair, so this only counts one more receipt per
// row; it adds whatever a write that never finished had left out. Returns the number of rows handed over.
std::size_t migrate_journal(
    MeasurementDatabase& database, std::span<const JournalRow> rows, const DeviceRegistry& registry);

// The journal's name in the store's remembered position.
std::string journal_name(const HistoryStore& journal);

// Where a batch just appended to the journal moves the store's position, once it is stored.
JournalAdvance journal_advance(const HistoryStore& journal, const JournalSpan& span);

// Takes in, on a thread of its own, the journal lines the store does not hold yet: those after
// the position it remembers, up to `end` (the journal's size at the start; later lines reach the
// store as live batches). When the remembered line is no longer there (the journal was cut
// shorter, replaced or edited) or the store remembers none (new, or made before it kept one),
// the whole journal is read once. The store takes it in one transaction with its new position,
// so views see all of it or none, and live batches written meanwhile wait for it. Ends early
// (storing nothing; the next start reads the same lines) when the object is destroyed.
class JournalMigration {
public:
    struct Outcome {
        std::size_t rows = 0; // handed over
        std::uint64_t from = 0; // the byte the reading began at
        std::uint64_t to = 0; // the byte after the last line taken in
        std::size_t damaged_lines = 0; // skipped
        double seconds = 0.0;
        std::string error; // German; empty when it worked
    };

    JournalMigration(std::shared_ptr<MeasurementDatabase> database, const HistoryStore& journal, std::uint64_t end,
        const DeviceRegistry& registry, std::function<void(const Outcome&)> on_done);
    ~JournalMigration();
    JournalMigration(const JournalMigration&) = delete;
    JournalMigration& operator=(const JournalMigration&) = delete;

    // True when the replay has ended (done, failed or given up); false after the time-out.
    bool wait(std::chrono::milliseconds timeout);

private:
    void run(const std::stop_token& stop);

    std::shared_ptr<MeasurementDatabase> _database;
    const HistoryStore& _journal;
    std::uint64_t _end;
    const DeviceRegistry& _registry;
    std::function<void(const Outcome&)> _on_done;
    // Last: its thread ends before anything it uses.
    WorkerThread _thread;
};

// "{source}:{proxy host}" with a host, else the source.
std::string transport_source_ref(std::string_view source, std::string_view proxy_host);

// Stores the accepted batches one after another on a thread of its own, in the order they were
// handed over. A batch waits while the store is busy (the start's journal replay holds it for
// its whole transaction). A failed write is only logged, since its rows are in the journal and
// reach the store at the next start.
class DatabaseWriter {
public:
    explicit DatabaseWriter(std::shared_ptr<MeasurementDatabase> database);
    // stop().
    ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    // Queues a batch and returns at once. False, and nothing queued, once stop() has begun: the
    // rows then reach the store from the journal at the next start. With `advance` (the batch's
    // new rows were just journalled) the store's journal position moves past them as they are
    // stored.
    bool write(
        std::vector<JournalRow> rows, std::string source_ref, std::optional<JournalAdvance> advance = std::nullopt);

    // True when every batch handed over has been written (or has failed); false after the time-out.
    bool wait_idle(std::chrono::milliseconds timeout);

    // Writes every batch handed over before, then ends the writer's thread and returns.
    void stop();

private:
    struct Batch {
        std::vector<JournalRow> rows;
        std::string source_ref;
        std::optional<JournalAdvance> advance;
    };
    void run(const std::stop_token& stop);

    std::shared_ptr<MeasurementDatabase> _database;
    std::mutex _mutex;
    std::condition_variable_any _changed;
    std::deque<Batch> _queue;
    bool _writing = false;
    bool _stopping = false;
    // Last: its thread ends before the queue it takes from.
    WorkerThread _thread;
};

} // namespace hygrowart
