#pragma once

// The journal's index "readings-index.sqlite3" beside the journal: every journal row with a
// readable moment, keyed by address and moment, and per address and day the summary of its live
// sightings. It is made from the journal alone: each start brings it up to the journal's end,
// reading only the lines after the position it remembers (a journal that no longer holds the
// remembered line is indexed anew, a deleted index is built again), and the intake adds every
// batch it journals. Views ask it for one sensor's rows and the live table for years of
// sightings, so that no view needs the whole journal in memory.

#include "analysis/measurement_series.h"
#include "database/measurement_database.h"
#include "database/sqlite_connection.h"
#include "identities/history_store.h"
#include "identities/journal_row.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// The moments a query covers: from `from` on, before `to` when it is given.
struct MomentRange {
    Timestamp from;
    std::optional<Timestamp> to;
};

// The live sightings of one address within a range, summarised, and the newest of them.
struct IndexedSightings {
    SightingSpan span;
    std::optional<JournalRow> newest;
};

// The oldest and the newest row of one address (upper-case), as the registry's seeding asks.
struct IndexedAddress {
    std::string address;
    JournalRow oldest;
    JournalRow newest;
};

class JournalIndex {
public:
    struct CatchUp {
        std::size_t rows = 0; // indexed
        std::uint64_t from = 0; // the byte the reading began at
        std::uint64_t to = 0; // the byte after the last line indexed
        bool anew = false; // the index was started again from the journal's beginning
        std::size_t damaged_lines = 0;
    };

    // Opens or creates the file. A file that is no index (damaged) is replaced by a new one: it
    // holds nothing the journal does not.
    explicit JournalIndex(std::filesystem::path path);

    const std::filesystem::path& path() const { return _path; }

    // Indexes the lines of `journal` after the remembered position up to `end`, piece by piece,
    // each piece committed with the position after it, so an interrupted run goes on where it
    // stopped. Throws OperationCancelled when `stop` is requested between pieces.
    CatchUp catch_up(const HistoryStore& journal, std::uint64_t end, const std::stop_token& stop);
    // A batch the intake journalled: its rows in journal order and where their lines landed.
    // Taken only when it follows the indexed lines without a gap (catch_up() up to its first
    // line closes one); else it is left for the next catch-up.
    void add(std::span<const JournalRow> rows, const JournalAdvance& advance);

    std::optional<JournalPosition> position() const;
    std::int64_t row_count() const;

    // The rows of the address in the range, in journal order of their moments (equal moments in
    // journal order); only live sightings with `live_only`.
    std::vector<JournalRow> rows(std::string_view address, const MomentRange& range, bool live_only) const;
    // Each of those rows in the same order, without holding them all.
    void for_each_row(std::string_view address, const MomentRange& range, bool live_only,
        const std::function<void(const JournalRow&)>& take) const;
    std::int64_t count(std::string_view address, const MomentRange& range, bool live_only) const;
    // Rows `offset` … `offset + limit - 1` in the order of rows().
    std::vector<JournalRow> page_rows(std::string_view address, const MomentRange& range, bool live_only,
        std::int64_t offset, std::int64_t limit) const;
    // The live sightings of the address in the range: whole days from the kept summaries, the
    // days the range cuts from their rows.
    IndexedSightings sightings(std::string_view address, const MomentRange& range) const;
    // The addresses with at least one live sighting (upper-case, sorted).
    std::vector<std::string> live_addresses() const;
    // Every indexed address with its oldest and newest row.
    std::vector<IndexedAddress> addresses() const;
    // The earliest and latest moment of the address's rows; nothing when it has none.
    std::optional<std::pair<Timestamp, Timestamp>> moment_span(std::string_view address, bool live_only) const;

private:
    SqliteConnection connect(bool read_only = false) const;
    void create_schema();
    void write_rows(SqliteConnection& connection, std::span<const JournalRow> rows) const;
    void clear(SqliteConnection& connection) const;

    std::filesystem::path _path;
    // One writer at a time; readers use connections of their own.
    mutable std::mutex _write_lock;
};

// The index's file beside the journal.
std::filesystem::path journal_index_path(const std::filesystem::path& journal_path);

} // namespace hygrowart
