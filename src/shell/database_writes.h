#pragma once

// The program's road into the measurement database: where the file lives, the replay of the
// journal at every start, and the write of each accepted batch on a short-lived thread of its
// own so the main thread never waits for the disk.

#include "database/measurement_database.h"
#include "identities/device_registry.h"
#include "identities/journal_row.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace hygrowart {

inline constexpr std::string_view JOURNAL_MIGRATION_SOURCE_REF = "JSONL-Migration";

// The setting `database_path` when it is not blank ("~" is the home folder), else
// "govee-measurements.sqlite3" in the data folder.
std::filesystem::path measurement_database_path(const std::string& database_path_setting, const QString& data_folder);

// The registry's smartphone name periods from the store.
std::vector<DatabaseNamePeriod> registry_name_periods(const MeasurementDatabase& database);

// Hands every journal row of a live road (local scan, proxy, other installations) to the store
// once more, each under the name its identity had at the row's moment. The store keeps one
// variant per value pair, so this only counts one more receipt per row; it adds whatever a
// write that never finished had left out. Returns the number of rows handed over.
std::size_t migrate_journal(
    MeasurementDatabase& database, std::span<const JournalRow> rows, const DeviceRegistry& registry);

// The same replay on a thread of its own, so a journal of years never holds up the start. It reads
// the first `count` rows of `rows` in pieces under `rows_lock`, which whoever appends to `rows`
// holds while appending; the store takes the whole replay in one transaction, so views see it
// all or not at all, and live batches written meanwhile wait for it. Ends early (storing nothing;
// the next start replays again) when the object is destroyed.
class JournalMigration {
public:
    struct Outcome {
        std::size_t rows = 0; // handed over
        double seconds = 0.0;
        std::string error; // German; empty when it worked
    };

    JournalMigration(std::shared_ptr<MeasurementDatabase> database, const std::vector<JournalRow>& rows,
        std::size_t count, std::mutex& rows_lock, const DeviceRegistry& registry,
        std::function<void(const Outcome&)> on_done);
    ~JournalMigration();
    JournalMigration(const JournalMigration&) = delete;
    JournalMigration& operator=(const JournalMigration&) = delete;

    // True when the replay has ended (done, failed or given up); false after the time-out.
    bool wait(std::chrono::milliseconds timeout);

private:
    void run();

    std::shared_ptr<MeasurementDatabase> _database;
    const std::vector<JournalRow>& _rows;
    std::size_t _count;
    std::mutex& _rows_lock;
    const DeviceRegistry& _registry;
    std::function<void(const Outcome&)> _on_done;
    std::atomic<bool> _stop {false};
    std::mutex _state_mutex;
    std::condition_variable _ended_changed;
    bool _ended = false;
    std::thread _thread;
};

// "{source}:{proxy host}" with a host, else the source.
std::string transport_source_ref(std::string_view source, std::string_view proxy_host);

// Writes batches on their own threads. The store serialises them; a failed write is only logged,
// since its rows are in the journal and reach the store at the next start.
class DatabaseWriter {
public:
    explicit DatabaseWriter(std::shared_ptr<MeasurementDatabase> database);
    // Waits a short while for running writes, then leaves them to end with the process.
    ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    void write(std::vector<JournalRow> rows, std::string source_ref);

    // True when no write is running any more; false after the time-out.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<MeasurementDatabase> _database;
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

} // namespace hygrowart
