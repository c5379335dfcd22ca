/*
 * Stores journal rows in an SQLite file and answers queries by address and time range from it.
 * Writers, catch_up() and add(), hold one lock and commit the rows, the day summaries and the
 * journal position in a single transaction, so the remembered position never runs ahead of the
 * rows. Queries open a read-only connection of their own, turn the address into its text id, and
 * return nothing for an address they do not find. The columns pass through columns_of() on the way
 * in and row_from() on the way out, and the two must stay in step.
 */
#include "database/journal_index.h"

#include "common/ascii_text.h"
#include "database/database_normalization.h"
#include "identities/timestamp_text.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

namespace hygrowart {

namespace {

// The rows hold numbers and the ids of the few texts rows repeat; a row whose values the numbers
// cannot give back exactly (a timestamp with fractions, a text without offset) keeps its JSON.
constexpr std::string_view SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS texts (
    id INTEGER PRIMARY KEY,
    text TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS addresses (
    address_id INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS rows (
    address_id INTEGER NOT NULL,
    moment_us INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    live INTEGER NOT NULL,
    utc_offset_minutes INTEGER NOT NULL,
    name_id INTEGER NOT NULL,
    source_id INTEGER NOT NULL,
    session_id INTEGER NOT NULL,
    host_id INTEGER NOT NULL,
    temperature_c REAL,
    humidity_percent REAL,
    battery_percent INTEGER,
    rssi_dbm INTEGER,
    payload_hex TEXT NOT NULL,
    written TEXT,
    PRIMARY KEY (address_id, moment_us, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sighting_days (
    address_id INTEGER NOT NULL,
    day INTEGER NOT NULL,
    count INTEGER NOT NULL,
    first_us INTEGER NOT NULL,
    first_session_id INTEGER NOT NULL,
    last_us INTEGER NOT NULL,
    last_session_id INTEGER NOT NULL,
    last_gap_seconds REAL,
    max_gap_seconds REAL,
    PRIMARY KEY (address_id, day)
) WITHOUT ROWID;
)sql";

// The metadata entry with the next unused `seq`. The number goes on across batches, so among equal
// moments a row written later sorts after one written earlier.
constexpr std::string_view NEXT_SEQ_KEY = "next_seq";
// The length of a day in `sighting_days`: a moment of 1,000,000,000,000 µs divided by
// 86,400,000,000 and rounded down falls on day 11. The stored day numbers depend on it, so another
// value would not fit an index already written.
constexpr std::int64_t DAY_US = std::int64_t {86'400} * 1'000'000;

// row_from() reads these columns by position: 0 is `address_id`, 7 is `temperature_c`, 11 is
// `payload_hex` and 12 is `written`. A column added or moved here needs the same change there.
constexpr std::string_view ROW_COLUMNS
    = "address_id, moment_us, utc_offset_minutes, name_id, source_id, session_id, host_id, temperature_c, "
      "humidity_percent, battery_percent, rssi_dbm, payload_hex, written";

// The cast drops anything finer than a microsecond, so two moments that differ by less get the
// same key and only `seq` orders them.
std::int64_t micros(Timestamp moment)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(moment.time_since_epoch()).count();
}

Timestamp from_micros(std::int64_t value)
{
    return Timestamp {std::chrono::duration_cast<Timestamp::duration>(std::chrono::microseconds(value))};
}

// Rounds toward minus infinity, where plain division rounds toward zero. With a divisor of
// 86,400,000,000 the moment -1 gives quotient 0 and a remainder, so the result is day -1; plain
// division would put it on day 0 with the moments after the epoch. An exact multiple is left as it
// is. The divisor must not be 0.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// An open range ends at the greatest 64-bit value, so the queries can keep one form with
// `moment_us < ?3`. It is no moment to calculate with: adding to it or multiplying it overflows.
std::int64_t range_end_us(const MomentRange& range)
{
    return range.to ? micros(*range.to) : std::numeric_limits<std::int64_t>::max();
}

// The texts of one connection: looked up once, then by id.
class TextTable {
public:
    explicit TextTable(SqliteConnection& connection) : _connection(connection) { }

    // The id of a text, which is added when the table lacks it, so this needs a connection that
    // can write. INSERT OR IGNORE does nothing for a text already there, and the SELECT then finds
    // the row either way; the insert alone would not tell the id of an existing text.
    std::int64_t id_of(const std::string& text)
    {
        const auto found = _ids.find(text);
        if (found != _ids.end()) {
            return found->second;
        }
        // Prepared at the first miss and then reused, so a table that only reads texts by id never
        // prepares them.
        if (!_insert) {
            _insert.emplace(_connection.prepare("INSERT OR IGNORE INTO texts (text) VALUES (?1)"));
            _select.emplace(_connection.prepare("SELECT id FROM texts WHERE text = ?1"));
        }
        _insert->reset();
        _insert->bind(1, text).run();
        _select->reset();
        _select->bind(1, text);
        _select->step();
        const std::int64_t id = _select->column_int64(0);
        _ids.emplace(text, id);
        return id;
    }

    // The reference stays valid as long as the table lives, because an unordered_map does not move
    // its elements when it grows. An id without a text gives an empty string, which is remembered
    // like any other.
    const std::string& text_of(std::int64_t id)
    {
        const auto found = _texts.find(id);
        if (found != _texts.end()) {
            return found->second;
        }
        if (!_by_id) {
            _by_id.emplace(_connection.prepare("SELECT text FROM texts WHERE id = ?1"));
        }
        _by_id->reset();
        _by_id->bind(1, id);
        std::string text = _by_id->step() ? _by_id->column_text(0) : std::string();
        return _texts.emplace(id, std::move(text)).first->second;
    }

    // Looks a text up without adding it, which is what the read-only queries need. The result is
    // not remembered, since a query asks for its address just once.
    std::optional<std::int64_t> find(const std::string& text)
    {
        SqliteStatement query = _connection.prepare("SELECT id FROM texts WHERE text = ?1");
        query.bind(1, text);
        if (!query.step()) {
            return std::nullopt;
        }
        return query.column_int64(0);
    }

private:
    SqliteConnection& _connection;
    std::optional<SqliteStatement> _insert;
    std::optional<SqliteStatement> _select;
    std::optional<SqliteStatement> _by_id;
    std::unordered_map<std::string, std::int64_t> _ids;
    std::unordered_map<std::int64_t, std::string> _texts;
};

// A row back from the columns of ROW_COLUMNS.
JournalRow row_from(SqliteStatement& query, TextTable& texts)
{
    // A row kept as JSON comes back from that text alone and its other columns are ignored. The
    // parser is told not to throw: text that is no JSON gives a discarded value, which is no
    // object, and the row is then built from an empty object.
    if (!query.is_null(12)) {
        const auto object = nlohmann::ordered_json::parse(query.column_text(12), nullptr, false);
        return JournalRow::from_json(object.is_object() ? object : nlohmann::ordered_json::object());
    }
    const std::string payload = query.column_text(11);
    JournalRowFields fields;
    // Rows kept as numbers have whole seconds (others keep their JSON).
    fields.epoch_seconds = floor_div(query.column_int64(1), 1'000'000);
    fields.utc_offset_minutes = static_cast<int>(query.column_int64(2));
    fields.address = texts.text_of(query.column_int64(0));
    fields.name = texts.text_of(query.column_int64(3));
    if (!query.is_null(7)) {
        fields.temperature_c = query.column_double(7);
    }
    if (!query.is_null(8)) {
        fields.relative_humidity_percent = query.column_double(8);
    }
    fields.battery_percent = query.column_optional_int64(9);
    fields.rssi_dbm = query.column_optional_int64(10);
    fields.manufacturer_data_hex = payload;
    // Every row has an id in these columns, so a missing source, session or host is stored as the
    // id of the empty text and becomes absent again here. The view points into the text table,
    // whose elements stay in place while the later lookups add more.
    const auto optional_text = [&](int column) -> std::optional<std::string_view> {
        const std::string& text = texts.text_of(query.column_int64(column));
        return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
    };
    fields.source = optional_text(4);
    fields.session_id = optional_text(5);
    fields.proxy_host = optional_text(6);
    // Fields that from_fields() refuses give an empty row, so one bad row does not end the whole
    // query.
    return JournalRow::from_fields(fields).value_or(JournalRow());
}

// The fields the columns keep of a row; the row's JSON when they cannot give it back.
struct RowColumns {
    std::int64_t moment_us = 0;
    int utc_offset_minutes = 0;
    // Set when the row is kept as JSON; its presence alone decides how row_from() reads the row.
    std::optional<std::string> written;
};

// Decides how a row is stored. It builds the row a second time from its single fields and compares
// the two; if the timestamp cannot be parsed, the fields are refused or the rows differ in
// anything, the JSON is kept beside the columns. The moment is stored in both cases, so ranges and
// sorting work alike for both kinds.
std::optional<RowColumns> columns_of(const JournalRow& row)
{
    const std::optional<Timestamp> instant = row.instant();
    if (!instant) {
        return std::nullopt; // without a moment a row belongs to no range
    }
    RowColumns columns;
    columns.moment_us = micros(*instant);
    const std::string timestamp = row.timestamp_text();
    std::int64_t seconds = 0;
    int offset_minutes = 0;
    bool exact = parse_own_timestamp(timestamp, seconds, offset_minutes);
    columns.utc_offset_minutes = offset_minutes;
    if (exact) {
        // The row as the columns give it back must be the row itself.
        JournalRowFields fields;
        fields.timestamp = timestamp;
        fields.address = row.address();
        fields.name = row.name();
        fields.temperature_c = row.temperature_c();
        fields.relative_humidity_percent = row.relative_humidity_percent();
        if (row.battery_percent()) {
            fields.battery_percent = *row.battery_percent();
        }
        if (row.rssi_dbm()) {
            fields.rssi_dbm = *row.rssi_dbm();
        }
        const std::string payload = row.manufacturer_data_hex();
        fields.manufacturer_data_hex = payload;
        // Empty texts are left out of the fields because row_from() also gives them back as
        // absent; the comparison has to go the same way.
        if (!row.source().empty()) {
            fields.source = row.source();
        }
        if (!row.session_id().empty()) {
            fields.session_id = row.session_id();
        }
        if (!row.proxy_host().empty()) {
            fields.proxy_host = row.proxy_host();
        }
        const std::optional<JournalRow> again = JournalRow::from_fields(fields);
        exact = again && *again == row;
    }
    if (!exact) {
        columns.written = row.to_json().dump();
    }
    return columns;
}

// Reads the columns by position from `count` to `max_gap_seconds`. The SELECT in write_rows() and
// the one in sightings() must both keep that order. A NULL gap leaves the member at its default.
SightingSpan span_of_day(SqliteStatement& query, TextTable& texts)
{
    SightingSpan span;
    span.statistics.count = query.column_int64(0);
    span.statistics.first_seen = from_micros(query.column_int64(1));
    span.first_session_id = texts.text_of(query.column_int64(2));
    span.last_moment = from_micros(query.column_int64(3));
    span.last_session_id = texts.text_of(query.column_int64(4));
    if (!query.is_null(5)) {
        span.statistics.last_gap_seconds = query.column_double(5);
    }
    if (!query.is_null(6)) {
        span.statistics.max_gap_seconds = query.column_double(6);
    }
    return span;
}

// The live sightings of the address between two moments (microseconds, end excluded), from the rows.
SightingSpan span_from_rows(
    SqliteConnection& connection, TextTable& texts, std::int64_t address_id, std::int64_t from_us, std::int64_t to_us)
{
    // Sorted by moment and then `seq`, the same order in which write_rows() adds the sightings of
    // a batch, so a day counted again agrees with one carried on batch by batch.
    SqliteStatement query = connection.prepare(
        "SELECT moment_us, session_id FROM rows WHERE address_id = ?1 AND moment_us >= ?2 AND moment_us < ?3 "
        "AND live = 1 ORDER BY moment_us, seq");
    query.bind(1, address_id).bind(2, from_us).bind(3, to_us);
    SightingSpan span;
    while (query.step()) {
        span.add(from_micros(query.column_int64(0)), texts.text_of(query.column_int64(1)));
    }
    return span;
}

// A new or cleared index has no entry yet and numbers its rows from 0.
std::int64_t read_next_seq(SqliteConnection& connection)
{
    const std::optional<std::string> value = read_metadata(connection, NEXT_SEQ_KEY);
    return value ? std::stoll(*value) : 0;
}

} // namespace

// The name does not depend on the journal's own, so two journals in one folder lead to the same
// index file. catch_up() compares the remembered journal name and starts anew when it is another
// one.
std::filesystem::path journal_index_path(const std::filesystem::path& journal_path)
{
    return journal_path.parent_path() / "readings-index.sqlite3";
}

JournalIndex::JournalIndex(std::filesystem::path path) : _path(std::move(path))
{
    try {
        create_schema();
    } catch (const DatabaseError& error) {
        // Only these two codes mean that the file itself is unusable. Any other error, such as a
        // locked file or a missing folder, is passed on, so that an intact index is not deleted
        // for it.
        if (error.sqlite_code() != SQLITE_NOTADB && error.sqlite_code() != SQLITE_CORRUPT) {
            throw;
        }
        // Made from the journal alone, so a damaged index is only made again.
        std::error_code ignored;
        // The connection of the failed attempt is already closed here, as leaving create_schema()
        // destroyed it; Windows would not delete an open file. If the removal fails, the second
        // create_schema() meets the same file and reports the error.
        std::filesystem::remove(_path, ignored);
        create_schema();
    }
}

// Each caller gets a connection of its own, which closes when it goes out of scope. A read-only
// one does not create the file and relies on the constructor having made it. When another
// connection holds the file locked, SQLite retries for up to 30 seconds before it reports an
// error.
SqliteConnection JournalIndex::connect(bool read_only) const
{
    SqliteConnection connection(sqlite_path(_path),
        SqliteConnection::Options {.read_only = read_only, .create = !read_only, .busy_timeout_ms = 30'000});
    if (!read_only) {
        connection.execute("PRAGMA synchronous=NORMAL");
    }
    connection.execute("PRAGMA temp_store=MEMORY");
    return connection;
}

// Runs at each opening; IF NOT EXISTS leaves the tables of an existing index untouched. It is also
// the first access to the file, so damage can show here and the constructor can react to it.
void JournalIndex::create_schema()
{
    const std::lock_guard lock(_write_lock);
    SqliteConnection connection = connect();
    SqliteTransaction transaction(connection);
    connection.execute(SCHEMA_SQL);
    transaction.commit();
}

// Runs inside the caller's transaction, so the old content disappears only together with the
// commit of the first new piece. Text ids are given out again afterwards, so no TextTable filled
// before this may be used after it; write_rows() makes a new one at each call.
void JournalIndex::clear(SqliteConnection& connection) const
{
    connection.execute("DELETE FROM rows; DELETE FROM sighting_days; DELETE FROM addresses; DELETE FROM texts; "
                       "DELETE FROM metadata;");
}

// Adds a batch within the caller's transaction, first the rows and then the summaries of the days
// they touch. That order matters, because a day counted again reads the new rows back from the
// table. It does not check whether a row is already indexed: the callers make sure through the
// journal position that each line comes once.
void JournalIndex::write_rows(SqliteConnection& connection, std::span<const JournalRow> rows) const
{
    if (rows.empty()) {
        return;
    }
    TextTable texts(connection);
    std::int64_t seq = read_next_seq(connection);
    SqliteStatement insert = connection.prepare(
        "INSERT INTO rows (address_id, moment_us, seq, live, utc_offset_minutes, name_id, source_id, session_id, "
        "host_id, temperature_c, humidity_percent, battery_percent, rssi_dbm, payload_hex, written) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    SqliteStatement address_insert = connection.prepare("INSERT OR IGNORE INTO addresses (address_id) VALUES (?1)");
    // The live sightings of the batch per address and day, in journal order.
    struct Sighting {
        std::int64_t moment_us;
        std::int64_t session;
    };
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Sighting>> days;
    // Rows of one address often follow each other, so the insert is skipped while the address
    // stays the same. The start value matches no id, since SQLite numbers these texts from 1.
    std::int64_t last_address = -1;
    for (const JournalRow& row : rows) {
        const std::optional<RowColumns> columns = columns_of(row);
        if (!columns) {
            continue;
        }
        // The address is stored in upper case and the queries convert theirs the same way; without
        // both, a lookup in another case would find nothing.
        const std::int64_t address = texts.id_of(ascii_upper(row.address()));
        const std::int64_t session = texts.id_of(row.session_id());
        const bool live = is_live_sighting(row);
        // The number is taken only for rows that have a moment, so skipped rows leave no holes in
        // `seq`. The payload is left empty when the JSON is kept, as that already contains it and
        // the column does not allow NULL.
        insert.reset();
        insert.bind(1, address)
            .bind(2, columns->moment_us)
            .bind(3, seq++)
            .bind(4, live ? 1 : 0)
            .bind(5, columns->utc_offset_minutes)
            .bind(6, texts.id_of(row.name()))
            .bind(7, texts.id_of(row.source()))
            .bind(8, session)
            .bind(9, texts.id_of(row.proxy_host()))
            .bind(10, row.temperature_c())
            .bind(11, row.relative_humidity_percent())
            .bind(12, row.battery_percent() ? std::optional<std::int64_t>(*row.battery_percent()) : std::nullopt)
            .bind(13, row.rssi_dbm() ? std::optional<std::int64_t>(*row.rssi_dbm()) : std::nullopt)
            .bind(14, columns->written ? std::string() : row.manufacturer_data_hex());
        if (columns->written) {
            insert.bind(15, *columns->written);
        } else {
            insert.bind_null(15);
        }
        insert.run();
        if (address != last_address) {
            address_insert.reset();
            address_insert.bind(1, address).run();
            last_address = address;
        }
        if (live) {
            days[{address, floor_div(columns->moment_us, DAY_US)}].push_back({columns->moment_us, session});
        }
    }
    write_metadata(connection, NEXT_SEQ_KEY, std::to_string(seq));

    // Each day the batch touched: its new sightings joined after the kept summary when they all
    // come after it (the usual case), else the day counted again from its rows.
    SqliteStatement read_day = connection.prepare(
        "SELECT count, first_us, first_session_id, last_us, last_session_id, last_gap_seconds, max_gap_seconds "
        "FROM sighting_days WHERE address_id = ?1 AND day = ?2");
    SqliteStatement write_day = connection.prepare(
        "INSERT OR REPLACE INTO sighting_days (address_id, day, count, first_us, first_session_id, last_us, "
        "last_session_id, last_gap_seconds, max_gap_seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (auto& [key, sightings] : days) {
        const auto [address, day] = key;
        // Moments can go backwards within a batch, but the span is built in time order. The stable
        // sort keeps equal moments in journal order, which is also their order by `seq`.
        std::stable_sort(sightings.begin(), sightings.end(),
            [](const Sighting& a, const Sighting& b) { return a.moment_us < b.moment_us; });
        read_day.reset();
        read_day.bind(1, address).bind(2, day);
        SightingSpan span;
        if (read_day.step()) {
            span = span_of_day(read_day, texts);
        }
        // With a kept summary that ends at 12:00, a first new sighting at 11:30 has the day
        // counted again, while one at exactly 12:00 is still joined on, since its `seq` is higher.
        // The recount already contains the batch, so nothing may be added to it afterwards.
        if (span.statistics.count > 0 && sightings.front().moment_us < micros(span.last_moment)) {
            span = span_from_rows(connection, texts, address, day * DAY_US, (day + 1) * DAY_US);
        } else {
            for (const Sighting& sighting : sightings) {
                span.add(from_micros(sighting.moment_us), texts.text_of(sighting.session));
            }
        }
        write_day.reset();
        // Each entry of `days` has at least one sighting, so the span is not empty here and has a
        // first moment to store.
        write_day.bind(1, address)
            .bind(2, day)
            .bind(3, span.statistics.count)
            .bind(4, micros(*span.statistics.first_seen))
            .bind(5, texts.id_of(span.first_session_id))
            .bind(6, micros(span.last_moment))
            .bind(7, texts.id_of(span.last_session_id))
            .bind(8, span.statistics.last_gap_seconds)
            .bind(9, span.statistics.max_gap_seconds)
            .run();
    }
}

JournalIndex::CatchUp JournalIndex::catch_up(
    const HistoryStore& journal, std::uint64_t end, const std::stop_token& stop)
{
    const std::lock_guard lock(_write_lock);
    const std::string name = utf8_path_text(journal.path());
    CatchUp outcome;
    SqliteConnection connection = connect();
    std::optional<JournalPosition> stored = read_journal_position(connection);
    JournalPosition from {name, 0, {}};
    // Reading goes on from the remembered position only if it belongs to this journal, does not
    // lie beyond `end`, and the journal still has the remembered line there. If one of these
    // fails, for example after the journal was shortened or replaced, the index is built again
    // from byte 0.
    if (stored && stored->journal == name && stored->offset <= end
        && journal.holds_line_at(stored->offset, stored->last_line_sha256)) {
        from = *stored;
    } else {
        outcome.anew = true;
    }
    outcome.from = from.offset;
    outcome.to = from.offset;
    // An index that starts anew goes on even when `end` is 0, because its old rows still have to
    // be removed.
    if (!outcome.anew && from.offset == end) {
        return outcome;
    }
    JournalPieceReader reader(journal.path(), from.offset, end);
    reader.set_last_line_sha256(from.last_line_sha256);
    bool first = true;
    std::vector<JournalRow> piece;
    while (true) {
        if (stop.stop_requested()) {
            throw OperationCancelled("Das Indizieren des Journals wurde abgebrochen.");
        }
        const bool more = reader.next(piece);
        // The first pass goes through to the commit even when the reader has nothing to give. That
        // way a rebuild from an empty journal still clears the old content and records the new
        // position.
        if (!more && !first) {
            break;
        }
        SqliteTransaction transaction(connection);
        if (first && outcome.anew) {
            clear(connection);
        }
        write_rows(connection, piece);
        // Committed together with the rows it covers. Written separately, an interruption between
        // the two would index lines twice or leave them out.
        write_journal_position(connection, {name, reader.position(), reader.last_line_sha256()});
        transaction.commit();
        outcome.rows += piece.size();
        first = false;
        if (!more) {
            break;
        }
    }
    outcome.to = reader.position();
    outcome.damaged_lines = reader.damaged_lines();
    return outcome;
}

void JournalIndex::add(std::span<const JournalRow> rows, const JournalAdvance& advance)
{
    const std::lock_guard lock(_write_lock);
    SqliteConnection connection = connect();
    SqliteTransaction transaction(connection);
    // Read under the lock and within the transaction, so no catch-up can move the position between
    // this check and the write below.
    const std::optional<JournalPosition> current = read_journal_position(connection);
    // Lines after a gap wait for the next start, which indexes them from the journal with the
    // gap; indexed now, they would be indexed twice.
    if (!advance_follows(current, advance)) {
        return;
    }
    write_rows(connection, rows);
    write_journal_position(connection, advance.to);
    transaction.commit();
}

std::optional<JournalPosition> JournalIndex::position() const
{
    SqliteConnection connection = connect(true);
    return read_journal_position(connection);
}

std::int64_t JournalIndex::row_count() const
{
    SqliteConnection connection = connect(true);
    SqliteStatement query = connection.prepare("SELECT COUNT(*) FROM rows");
    query.step();
    return query.column_int64(0);
}

// Hands over the rows one at a time as the query yields them. The row exists only during the call,
// so `take` must copy what it wants to keep. The query stays open until the last row, so a slow
// `take` also keeps its read transaction open that long.
void JournalIndex::for_each_row(std::string_view address, const MomentRange& range, bool live_only,
    const std::function<void(const JournalRow&)>& take) const
{
    SqliteConnection connection = connect(true);
    TextTable texts(connection);
    const std::optional<std::int64_t> address_id = texts.find(ascii_upper(address));
    if (!address_id) {
        return;
    }
    SqliteStatement query = connection.prepare("SELECT " + std::string(ROW_COLUMNS)
        + " FROM rows WHERE address_id = ?1 AND moment_us >= ?2 AND moment_us < ?3" + (live_only ? " AND live = 1" : "")
        + " ORDER BY moment_us, seq");
    query.bind(1, *address_id).bind(2, micros(range.from)).bind(3, range_end_us(range));
    while (query.step()) {
        take(row_from(query, texts));
    }
}

std::vector<JournalRow> JournalIndex::rows(std::string_view address, const MomentRange& range, bool live_only) const
{
    std::vector<JournalRow> result;
    for_each_row(address, range, live_only, [&result](const JournalRow& row) { result.push_back(row); });
    return result;
}

// Uses the same conditions as rows() and page_rows(), so the number fits their lists as long as
// nothing is written in between; each call reads through its own connection.
std::int64_t JournalIndex::count(std::string_view address, const MomentRange& range, bool live_only) const
{
    SqliteConnection connection = connect(true);
    TextTable texts(connection);
    const std::optional<std::int64_t> address_id = texts.find(ascii_upper(address));
    if (!address_id) {
        return 0;
    }
    SqliteStatement query
        = connection.prepare(std::string("SELECT COUNT(*) FROM rows WHERE address_id = ?1 AND moment_us >= ?2 "
                                         "AND moment_us < ?3")
            + (live_only ? " AND live = 1" : ""));
    query.bind(1, *address_id).bind(2, micros(range.from)).bind(3, range_end_us(range));
    query.step();
    return query.column_int64(0);
}

std::vector<JournalRow> JournalIndex::page_rows(
    std::string_view address, const MomentRange& range, bool live_only, std::int64_t offset, std::int64_t limit) const
{
    std::vector<JournalRow> result;
    SqliteConnection connection = connect(true);
    TextTable texts(connection);
    const std::optional<std::int64_t> address_id = texts.find(ascii_upper(address));
    if (!address_id) {
        return result;
    }
    SqliteStatement query = connection.prepare("SELECT " + std::string(ROW_COLUMNS)
        + " FROM rows WHERE address_id = ?1 AND moment_us >= ?2 AND moment_us < ?3" + (live_only ? " AND live = 1" : "")
        + " ORDER BY moment_us, seq LIMIT ?4 OFFSET ?5");
    // An offset of 200 with a limit of 100 gives the rows 200 to 299, counted from 0. SQLite walks
    // over the skipped rows, so later pages take longer. The order is complete because `seq`
    // separates equal moments; otherwise a row could appear on two pages or on none.
    query.bind(1, *address_id).bind(2, micros(range.from)).bind(3, range_end_us(range)).bind(4, limit).bind(5, offset);
    while (query.step()) {
        result.push_back(row_from(query, texts));
    }
    return result;
}

IndexedSightings JournalIndex::sightings(std::string_view address, const MomentRange& range) const
{
    IndexedSightings result;
    SqliteConnection connection = connect(true);
    TextTable texts(connection);
    const std::optional<std::int64_t> address_id = texts.find(ascii_upper(address));
    if (!address_id) {
        return result;
    }
    const std::int64_t from_us = micros(range.from);
    const std::int64_t to_us = range_end_us(range);
    // An empty or reversed range ends here, before the split into days below, which expects the
    // start to lie before the end.
    if (from_us >= to_us) {
        return result;
    }
    // Whole days from their summaries: from the first day that begins at or after `from` to the
    // last that ends at or before `to`; the cut days before and after from their rows.
    const std::int64_t first_whole = floor_div(from_us + DAY_US - 1, DAY_US);
    // From day 10 at 06:00 to day 13 at 18:00, the first whole day is 11 and the whole days end
    // before 13: days 11 and 12 come from summaries, the rest of day 10 and the start of day 13
    // from rows. A start exactly at the beginning of day 10 makes 10 the first whole day. Days are
    // counted from the clock's epoch, not from local midnight.
    const std::int64_t after_whole = range.to ? floor_div(to_us, DAY_US) : std::numeric_limits<std::int64_t>::max();
    // No whole day fits in, as from day 10 at 06:00 to day 11 at 18:00, where both numbers are 11.
    // One query over the rows then covers the range; split up, its parts would have to meet at the
    // day's edge.
    if (first_whole >= after_whole) {
        result.span = span_from_rows(connection, texts, *address_id, from_us, to_us);
    } else {
        result.span = span_from_rows(connection, texts, *address_id, from_us, first_whole * DAY_US);
        SqliteStatement days = connection.prepare(
            "SELECT count, first_us, first_session_id, last_us, last_session_id, last_gap_seconds, max_gap_seconds "
            "FROM sighting_days WHERE address_id = ?1 AND day >= ?2 AND day < ?3 ORDER BY day");
        days.bind(1, *address_id).bind(2, first_whole).bind(3, after_whole);
        while (days.step()) {
            result.span.append(span_of_day(days, texts));
        }
        // An open range has no cut day at its end. The check also keeps the placeholder in
        // `after_whole` out of the multiplication, which would overflow.
        if (range.to) {
            result.span.append(span_from_rows(connection, texts, *address_id, after_whole * DAY_US, to_us));
        }
    }
    // The span holds only counts, moments and sessions, so the newest row is fetched by itself. Of
    // several rows at the last moment, the highest `seq` picks the one journalled last.
    SqliteStatement newest = connection.prepare("SELECT " + std::string(ROW_COLUMNS)
        + " FROM rows WHERE address_id = ?1 AND moment_us >= ?2 AND moment_us < ?3 AND live = 1"
          " ORDER BY moment_us DESC, seq DESC LIMIT 1");
    newest.bind(1, *address_id).bind(2, from_us).bind(3, to_us);
    if (newest.step()) {
        result.newest = row_from(newest, texts);
    }
    return result;
}

std::vector<std::string> JournalIndex::live_addresses() const
{
    std::vector<std::string> result;
    SqliteConnection connection = connect(true);
    // A day gets a summary only when it has a live sighting, so this table answers the question
    // without a look at the far larger `rows`.
    SqliteStatement query = connection.prepare("SELECT DISTINCT t.text FROM sighting_days AS d "
                                               "JOIN texts AS t ON t.id = d.address_id ORDER BY t.text");
    while (query.step()) {
        result.push_back(query.column_text(0));
    }
    return result;
}

std::vector<IndexedAddress> JournalIndex::addresses() const
{
    std::vector<IndexedAddress> result;
    SqliteConnection connection = connect(true);
    TextTable texts(connection);
    // A small table of its own, so the addresses need not be gathered from all rows. They come in
    // the order of their ids, not alphabetically.
    SqliteStatement list = connection.prepare("SELECT address_id FROM addresses ORDER BY address_id");
    SqliteStatement oldest = connection.prepare(
        "SELECT " + std::string(ROW_COLUMNS) + " FROM rows WHERE address_id = ?1 ORDER BY moment_us, seq LIMIT 1");
    SqliteStatement newest = connection.prepare("SELECT " + std::string(ROW_COLUMNS)
        + " FROM rows WHERE address_id = ?1 ORDER BY moment_us DESC, seq DESC LIMIT 1");
    while (list.step()) {
        const std::int64_t address_id = list.column_int64(0);
        oldest.reset();
        oldest.bind(1, address_id);
        newest.reset();
        newest.bind(1, address_id);
        if (oldest.step() && newest.step()) {
            result.push_back({texts.text_of(address_id), row_from(oldest, texts), row_from(newest, texts)});
        }
    }
    return result;
}

// With `live_only`, an address that has rows but no live sighting gives nothing, the same as an
// unknown address. Each query takes one end of the primary key's order; the filter lets it pass
// over rows until the first live one.
std::optional<std::pair<Timestamp, Timestamp>> JournalIndex::moment_span(std::string_view address, bool live_only) const
{
    SqliteConnection connection = connect(true);
    TextTable texts(connection);
    const std::optional<std::int64_t> address_id = texts.find(ascii_upper(address));
    if (!address_id) {
        return std::nullopt;
    }
    const std::string filter = live_only ? " AND live = 1" : "";
    SqliteStatement first = connection.prepare(
        "SELECT moment_us FROM rows WHERE address_id = ?1" + filter + " ORDER BY moment_us LIMIT 1");
    SqliteStatement last = connection.prepare(
        "SELECT moment_us FROM rows WHERE address_id = ?1" + filter + " ORDER BY moment_us DESC LIMIT 1");
    first.bind(1, *address_id);
    last.bind(1, *address_id);
    if (!first.step() || !last.step()) {
        return std::nullopt;
    }
    return std::pair {from_micros(first.column_int64(0)), from_micros(last.column_int64(0))};
}

} // namespace hygrowart
