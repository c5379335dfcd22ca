#pragma once

// The program's road into the measurement database: where the file lives, the replay of the
// journal at every start, and the write of each accepted batch on a short-lived thread of its
// own so the main thread never waits for the disk.

#include "database/measurement_database.h"
#include "identities/device_registry.h"
#include "identities/journal_row.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Hands every journal row of a live road (local scan, proxy, other installations) to the store
// once more, each under the name its identity had at the row's moment. The store keeps one
// variant per value pair, so this only counts one more receipt per row; it adds whatever a
// write that never finished had left out. Returns the number of rows handed over.
std::size_t migrate_journal(
    MeasurementDatabase& database, std::span<const JournalRow> rows, const DeviceRegistry& registry);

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
