#pragma once

// The reading journal "readings.jsonl": every live reading the program accepted and every record
// downloaded from a sensor's memory, one compact JSON object per line, append-only, never
// rewritten. Reading it is built for millions of lines.

#include "identities/journal_row.h"
#include "identities/measurement_id_set.h"
#include "identities/timestamp_text.h"
#include "sensors/govee_protocol.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace hygrowart {

// The journal as start-up needs it: the rows in journal order and the identifiers of every
// row with a timestamp.
struct LoadedJournal {
    std::vector<JournalRow> rows;
    MeasurementIdSet measurement_ids;
    // Lines that were no readable row and were skipped (a line cut off by a crash, say).
    std::size_t damaged_lines = 0;
};

// The journal's last lines as a start reads them at once.
struct RecentJournal {
    std::vector<JournalRow> rows;
    std::vector<MeasurementIdSet::Key> keys;
};

// Where one append landed in the journal: its lines fill the bytes from `from` to `to`, and the
// last of them has the digest `last_line_sha256` (SHA-256 of the line without its line feed).
struct JournalSpan {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string last_line_sha256;
};

class HistoryStore {
public:
    // Creates the parent folder when it is missing. The journal is read in blocks of
    // `read_block_bytes`; only tests choose another size.
    explicit HistoryStore(std::filesystem::path path, std::size_t read_block_bytes = std::size_t {16} << 20);

    const std::filesystem::path& path() const { return _path; }

    // Appends the readings' rows with `source`, `session_id` (when not empty) and the keys of
    // `extra` (replacing keys of the same name) in one write. Returns the number of lines.
    // File-system errors are thrown as std::runtime_error with a German text; the journal is
    // then as it was before the call.
    // `span`, when given, learns where the lines landed.
    std::size_t append_readings(const std::vector<H5075Reading>& readings,
        std::string_view source = SOURCE_ADVERTISEMENT, std::string_view session_id = {},
        const std::map<std::string, std::string>& extra = {}, JournalSpan* span = nullptr);
    // Appends rows as they are, adding source "device_history" to rows without one.
    std::size_t append_imported(const std::vector<nlohmann::ordered_json>& rows, JournalSpan* span = nullptr);
    // Appends each row's journal line (JournalRow::to_json()), the road of the intake: a reading
    // becomes its row once and is written from it.
    std::size_t append_rows(std::span<const JournalRow> rows, JournalSpan* span = nullptr);

    // The journal's size in bytes (0 when it is missing).
    std::uint64_t size() const;
    // Whether the line that ends at `offset` (its line feed the byte before) has that digest;
    // offset 0 holds with an empty digest. False for a journal cut shorter, replaced or edited.
    bool holds_line_at(std::uint64_t offset, std::string_view line_sha256) const;

    // Every readable line in the order of its moment (stable); only rows of `address` when it is
    // given (compared upper-cased). Damaged lines are skipped. A journal that exists but cannot
    // be read to its end throws std::runtime_error with a German text; a missing one is empty.
    std::vector<JournalRow> load(std::string_view address = {}) const;
    // Like load(), and the measurement identifiers of the rows, computed on both cores.
    LoadedJournal load_with_measurement_ids() const;
    // The rows on the whole lines in the last `window_bytes` before `end`, in file order, and the
    // measurement identifiers of those with a timestamp: what the intake recognises as delivered
    // before and the registry knows at once, at a cost that does not grow with the journal.
    RecentJournal recent_rows(std::uint64_t end, std::uint64_t window_bytes) const;
    // The row that comes last in load order for each upper-case address.
    std::map<std::string, JournalRow> latest_by_address() const;

private:
    std::size_t append_lines(const std::string& lines, std::size_t count, JournalSpan* span);

    std::filesystem::path _path;
    std::size_t _read_block_bytes;
    mutable std::recursive_mutex _mutex;
};

// Reads the whole lines of a journal between two byte offsets in pieces, in file order, for a
// replay that must not hold years of rows at once. A line not yet ended by its line feed at `to`
// is left for later.
class JournalPieceReader {
public:
    JournalPieceReader(std::filesystem::path path, std::uint64_t from, std::uint64_t to,
        std::size_t piece_bytes = std::size_t {4} << 20);

    // The readable rows of the next piece (damaged lines skipped and counted); false at the end.
    // A file that cannot be read throws std::runtime_error with a German text.
    bool next(std::vector<JournalRow>& rows);
    // After the last whole line read so far, and that line's digest (as given at the start until
    // a line was read).
    std::uint64_t position() const { return _position; }
    const std::string& last_line_sha256() const { return _last_line_sha256; }
    std::size_t damaged_lines() const { return _damaged_lines; }
    // Starts the digest at `from` with the line that ends there.
    void set_last_line_sha256(std::string digest) { _last_line_sha256 = std::move(digest); }

private:
    std::filesystem::path _path;
    std::uint64_t _position;
    std::uint64_t _to;
    std::size_t _piece_bytes;
    std::string _last_line_sha256;
    std::size_t _damaged_lines = 0;
};

// The readable rows of journal text, in file order (unsorted); damaged lines are skipped.
std::vector<JournalRow> parse_journal_text(std::string_view text);

// Sorts rows by their moment, rows without one first, equal moments in their given order. A
// journal written in time order is only checked, not sorted.
void sort_by_instant(std::vector<JournalRow>& rows);
// The newest row of each upper-case address among rows in load order; empty addresses left out.
std::map<std::string, JournalRow> latest_by_address(const std::vector<JournalRow>& rows);

} // namespace hygrowart
