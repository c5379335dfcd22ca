/*
 * Wraps SQLite's handles in owners that release them on destruction and turn failed result codes
 * into exceptions. A connection opens the file, and statements are prepared on its handle, take
 * bound values, step through rows and hand out columns. A failed prepare, bind or step goes back
 * to the connection's fail, which picks the German text for the code. Statements and transactions
 * hold a plain pointer or reference to the SqliteConnection object, so it must neither move nor
 * die while they are in use. The free functions build on these classes to check tables, set the
 * journal mode and keep the metadata table.
 */
#include "database/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include <cstdio>
#include <utility>

namespace hygrowart {

namespace {

std::string in_quotes(std::string_view path)
{
    return "„" + std::string(path) + "“";
}

// "file:{path}?mode=ro&immutable=1" with every character that a URI gives a meaning ("%", "?",
// "#") escaped, so no file name can add or change a parameter. An absolute path gets the empty
// authority ("file:///home/…", "file:///C:/…"), so a path starting with two slashes is no host.
std::string immutable_uri(std::string_view path)
{
    std::string uri = "file:";
#ifdef _WIN32
    const bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
#else
    const bool rooted = !path.empty() && path.front() == '/';
#endif
    if (rooted) {
        uri += "//";
    } else if (path.size() >= 2 && path[1] == ':') {
        uri += "///";
    }
    for (const char c : path) {
#ifdef _WIN32
        if (c == '\\') {
            uri += '/';
            continue;
        }
#endif
        // "%" has to be escaped as well, or a file really named "a%3Fb" would be read as "a?b". As
        // examples, "?" becomes "%3F" and "#" becomes "%23".
        if (c == '%' || c == '?' || c == '#') {
            // Room for the percent sign, two hex digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    // These parameters count only when the file is opened with SQLITE_OPEN_URI. With immutable=1
    // SQLite takes for granted that nobody changes the file, so it has to stay as it is while the
    // connection is open.
    return uri + "?mode=ro&immutable=1";
}

// Turns off what a crafted schema could use against the reader: double-quoted names that fall
// back to text when no such column exists, and functions with side effects in views or triggers.
void guard_untrusted_schema(sqlite3* db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Switched on where the three above are switched off: it blocks SQL that could damage the file
    // itself, such as edits to the schema table through writable_schema.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

} // namespace

// Doubling an inner quote keeps it from ending the identifier: the name a"b becomes "a""b".
std::string quoted_identifier(std::string_view name)
{
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

// --- SqliteConnection ---

SqliteConnection::SqliteConnection(const std::string& path, const Options& options) : _path(path)
{
    int flags = SQLITE_OPEN_NOMUTEX; // never shared between threads
    // outside_file wins over the other options, so read_only and create have no effect beside it.
    // Without create, a writing connection to a missing file fails instead of making an empty
    // database.
    if (options.outside_file) {
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
    } else if (options.read_only) {
        flags |= SQLITE_OPEN_READONLY;
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) {
            flags |= SQLITE_OPEN_CREATE;
        }
    }
    const std::string name = options.outside_file ? immutable_uri(path) : path;
    const int result = sqlite3_open_v2(name.c_str(), &_db, flags, nullptr);
    if (result != SQLITE_OK) {
        // SQLite hands out a handle even when opening fails; it carries the message.
        try {
            // The destructor does not run for an object whose constructor throws, so the handle is
            // closed here by hand. That happens after fail has read the message from it.
            fail(result, "Öffnen");
        } catch (...) {
            close();
            throw;
        }
    }
    // Codes now carry detail in their upper bits, which is why fail masks them before it compares.
    sqlite3_extended_result_codes(_db, 1);
    sqlite3_busy_timeout(_db, options.busy_timeout_ms);
    // Opening has not read the schema yet, so the guards and the limit are in force before the
    // first statement can touch it. A value above 1 << 20 = 1,048,576 bytes then ends in
    // SQLITE_TOOBIG, for which fail has its own text.
    if (options.outside_file) {
        guard_untrusted_schema(_db);
        sqlite3_limit(_db, SQLITE_LIMIT_LENGTH, OUTSIDE_FILE_MAX_VALUE_BYTES);
    }
}

SqliteConnection::~SqliteConnection()
{
    close();
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : _db(std::exchange(other._db, nullptr)), _path(std::move(other._path)), _stop_watch(std::move(other._stop_watch))
{
}

// The old handle is closed before _stop_watch is replaced, because that handle's callbacks point
// into the old StopWatch.
SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept
{
    if (this != &other) {
        close();
        _db = std::exchange(other._db, nullptr);
        _path = std::move(other._path);
        _stop_watch = std::move(other._stop_watch);
    }
    return *this;
}

// Can be called again, as the handle is cleared. sqlite3_close_v2 accepts statements that are
// still open and frees the connection once the last of them is finalised, so the order of
// destruction does not leak the handle.
void SqliteConnection::close() noexcept
{
    if (_db != nullptr) {
        // Closing with an open transaction rolls it back; statements are finalised by their owners.
        sqlite3_close_v2(_db);
        _db = nullptr;
    }
}

// Runs the statements in order and stops at the first that fails. What ran before it stays in
// effect unless the caller has opened a transaction, as _create_schema does.
void SqliteConnection::execute(std::string_view sql)
{
    // sqlite3_exec needs a terminated text.
    const std::string text(sql);
    const int result = sqlite3_exec(_db, text.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        fail(result, "Ausführen");
    }
}

// A NULL in the first column also gives empty text, so the caller cannot tell it from a missing
// row.
std::string SqliteConnection::query_text(std::string_view sql)
{
    SqliteStatement statement(*this, sql);
    if (!statement.step()) {
        return {};
    }
    return statement.column_text(0);
}

std::int64_t SqliteConnection::total_changes() const
{
    return sqlite3_total_changes64(_db);
}

std::int64_t SqliteConnection::changes() const
{
    return sqlite3_changes64(_db);
}

bool SqliteConnection::in_transaction() const
{
    return sqlite3_get_autocommit(_db) == 0;
}

// A token that can never be stopped leaves the busy time-out as it was. Otherwise two callbacks
// share one StopWatch: the busy handler covers waiting for a lock, the progress handler covers
// running statements. Setting a busy time-out afterwards would remove the first of them.
void SqliteConnection::give_up_on(std::stop_token stop, int busy_timeout_ms)
{
    if (!stop.stop_possible()) {
        return;
    }
    _stop_watch = std::make_unique<StopWatch>(StopWatch {std::move(stop), busy_timeout_ms});
    constexpr int SLICE_MS = 10;
    sqlite3_busy_handler(
        _db,
        [](void* context, int attempts) -> int {
            const auto* watch = static_cast<const StopWatch*>(context);
            // SQLite passes how often it has already called for this lock, so attempts times the
            // slice approximates the time waited: with 60,000 ms the wait ends at attempt 6,000.
            // The product is taken in 64 bits so that it cannot overflow. Returning 0 gives up, 1
            // tries the lock again.
            if (watch->stop.stop_requested()
                || static_cast<std::int64_t>(attempts) * SLICE_MS >= watch->busy_timeout_ms) {
                return 0;
            }
            sqlite3_sleep(SLICE_MS);
            return 1;
        },
        _stop_watch.get());
    // Every few thousand virtual-machine steps: a long scan ends within milliseconds of a stop.
    sqlite3_progress_handler(
        _db, 4096,
        [](void* context) -> int { return static_cast<const StopWatch*>(context)->stop.stop_requested() ? 1 : 0; },
        _stop_watch.get());
}

// Reads the message first, before another SQLite call on this handle can replace it. Without a
// handle, which happens when SQLite could not allocate one, the general text for the code is used.
// `action` is a German noun that completes "beim …" and shows up only in the default case, which
// also takes SQLITE_INTERRUPT from a stopped read.
void SqliteConnection::fail(int result, std::string_view action) const
{
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517 = 2 * 256 + 5 and so becomes
    // 5, SQLITE_BUSY. Callers compare sqlite_code() with such primary codes.
    const int primary = result & 0xff;
    const std::string detail = _db != nullptr ? sqlite3_errmsg(_db) : sqlite3_errstr(result);
    switch (primary) {
    case SQLITE_NOTADB:
        throw DatabaseError("Die Datei " + in_quotes(_path) + " ist keine SQLite-Datenbank.", primary);
    case SQLITE_READONLY:
        throw DatabaseError(
            "Die Datenbank " + in_quotes(_path) + " ist schreibgeschützt und kann nicht geändert werden.", primary);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        throw DatabaseError("Die Datenbank " + in_quotes(_path)
                + " ist durch einen anderen Zugriff gesperrt und wurde in der Wartezeit nicht frei.",
            primary);
    case SQLITE_CANTOPEN:
        throw DatabaseError("Die Datenbank " + in_quotes(_path) + " kann nicht geöffnet werden.", primary);
    case SQLITE_CORRUPT:
        throw DatabaseError("Die Datenbank " + in_quotes(_path) + " ist beschädigt.", primary);
    case SQLITE_TOOBIG:
        throw DatabaseError(
            "Die Datei " + in_quotes(_path) + " enthält einen Wert, der zu groß ist, und wird nicht gelesen.", primary);
    case SQLITE_FULL:
        throw DatabaseError(
            "Der Datenträger ist voll; die Datenbank " + in_quotes(_path) + " kann nicht geschrieben werden.", primary);
    default:
        throw DatabaseError(
            "Datenbankfehler beim " + std::string(action) + " von " + in_quotes(_path) + ": " + detail, primary);
    }
}

namespace {

bool is_wal(std::string mode)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    return mode == "wal";
}

} // namespace

void require_stored_table(SqliteConnection& connection, std::string_view table)
{
    const std::string where = " in " + in_quotes(connection.path());
    SqliteStatement kind
        = connection.prepare("SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE");
    kind.bind(1, table);
    if (!kind.step()) {
        return; // reading it fails with SQLite's own "no such table"
    }
    // SQLite also reports "view", "virtual" and "shadow" here, and each of them is refused. The
    // lookup ignores case, as SQLite does for table names, and stays within the main file.
    if (kind.column_text(0) != "table") {
        throw DatabaseError(
            "Die Tabelle " + in_quotes(table) + where + " ist keine gespeicherte Tabelle und wird nicht gelesen.");
    }
    // `hidden`: 0 for a column stored as it is; a hidden column of a virtual table, or a
    // generated one, is computed.
    SqliteStatement computed
        = connection.prepare("SELECT COUNT(*) FROM pragma_table_xinfo(?1, 'main') WHERE hidden <> 0");
    // table_xinfo is used because table_info leaves out hidden and generated columns, the very
    // ones counted here.
    computed.bind(1, table);
    if (computed.step() && computed.column_int64(0) != 0) {
        throw DatabaseError(
            "Die Tabelle " + in_quotes(table) + where + " hat berechnete Spalten und wird nicht gelesen.");
    }
}

// u8string gives UTF-8 on each platform, while string() on Windows would use the system's code
// page. The bytes are copied over because C++20 makes char8_t a type of its own.
std::string sqlite_path(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void use_rollback_journal(SqliteConnection& connection, std::string_view refusal)
{
    std::string mode;
    try {
        mode = connection.query_text("PRAGMA journal_mode=DELETE");
    } catch (const DatabaseError& error) {
        // Leaving write-ahead logging needs the file to itself; while another connection keeps it
        // in that mode, SQLite refuses at once instead of reporting the old mode.
        if (error.sqlite_code() != SQLITE_BUSY && error.sqlite_code() != SQLITE_LOCKED) {
            throw;
        }
        // A busy error alone does not prove write-ahead logging, since an ordinary lock gives the
        // same code. Only when the file really reports "wal" does the refusal text apply;
        // otherwise the first error goes on to the caller.
        if (!is_wal(connection.query_text("PRAGMA journal_mode"))) {
            throw;
        }
        mode = "wal";
    }
    if (is_wal(mode)) {
        throw DatabaseError(std::string(refusal));
    }
}

// --- SqliteStatement ---

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql) : _connection(&connection)
{
    // The length is passed along, so the text needs no terminator. SQLite compiles just the first
    // statement in it, and as no tail pointer is asked for, anything after that is ignored. On
    // failure SQLite leaves _statement null, so throwing from the constructor leaks nothing.
    const int result = sqlite3_prepare_v3(
        connection.handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &_statement, nullptr);
    if (result != SQLITE_OK) {
        connection.fail(result, "Vorbereiten");
    }
}

SqliteStatement::~SqliteStatement()
{
    if (_statement != nullptr) {
        sqlite3_finalize(_statement);
    }
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : _connection(std::exchange(other._connection, nullptr)), _statement(std::exchange(other._statement, nullptr))
{
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept
{
    if (this != &other) {
        if (_statement != nullptr) {
            sqlite3_finalize(_statement);
        }
        _connection = std::exchange(other._connection, nullptr);
        _statement = std::exchange(other._statement, nullptr);
    }
    return *this;
}

// Fails for an index the SQL has no parameter for, and for a statement that has been stepped but
// not reset.
void SqliteStatement::check_bind(int result)
{
    if (result != SQLITE_OK) {
        _connection->fail(result, "Binden");
    }
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value)
{
    check_bind(sqlite3_bind_int64(_statement, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value)
{
    check_bind(sqlite3_bind_double(_statement, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view value)
{
    // An empty view may point nowhere, which SQLite would store as NULL instead of empty text.
    const char* text = value.data() != nullptr ? value.data() : "";
    // The size counts bytes, so a view into a longer text works. SQLITE_TRANSIENT makes SQLite
    // copy them at once, so the caller's text may go away right after the call.
    check_bind(sqlite3_bind_text64(_statement, index, text, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index)
{
    check_bind(sqlite3_bind_null(_statement, index));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::optional<std::int64_t> value)
{
    // An empty optional is stored as NULL and not as 0, so a missing battery or signal value stays
    // apart from a measured zero.
    return value ? bind(index, *value) : bind_null(index);
}

SqliteStatement& SqliteStatement::bind(int index, std::optional<double> value)
{
    return value ? bind(index, *value) : bind_null(index);
}

bool SqliteStatement::step()
{
    const int result = sqlite3_step(_statement);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    // The error text is read before the reset, which keeps the statement usable.
    try {
        // fail never returns, so this path always leaves through the catch block and the function
        // needs no return value here.
        _connection->fail(result, "Ausführen");
    } catch (...) {
        sqlite3_reset(_statement);
        throw;
    }
}

void SqliteStatement::run()
{
    while (step()) { }
    // Without this reset the next bind would be refused. It lets fill_batch prepare its insert
    // once and then bind and run it for each row.
    sqlite3_reset(_statement);
}

void SqliteStatement::reset()
{
    sqlite3_reset(_statement);
}

int SqliteStatement::column_count() const
{
    return sqlite3_column_count(_statement);
}

// Compares names exactly, including case, and takes the leftmost match when two columns share a
// name. It works before the first step, as the columns are known once the statement is prepared.
int SqliteStatement::column_index(std::string_view name) const
{
    const int count = column_count();
    for (int column = 0; column < count; ++column) {
        if (name == sqlite3_column_name(_statement, column)) {
            return column;
        }
    }
    throw DatabaseError("Die Abfrage liefert keine Spalte " + in_quotes(name) + ".");
}

bool SqliteStatement::is_null(int column) const
{
    return sqlite3_column_type(_statement, column) == SQLITE_NULL;
}

ValueType SqliteStatement::column_type(int column) const
{
    switch (sqlite3_column_type(_statement, column)) {
    case SQLITE_INTEGER:
        return ValueType::integer;
    case SQLITE_FLOAT:
        return ValueType::real;
    case SQLITE_TEXT:
        return ValueType::text;
    case SQLITE_BLOB:
        return ValueType::blob;
    default:
        return ValueType::null;
    }
}

// SQLite converts instead of failing: NULL gives 0 and the text "12ab" gives 12. Where that
// matters, check column_type or is_null first.
std::int64_t SqliteStatement::column_int64(int column) const
{
    return sqlite3_column_int64(_statement, column);
}

double SqliteStatement::column_double(int column) const
{
    return sqlite3_column_double(_statement, column);
}

std::string SqliteStatement::column_text(int column) const
{
    const auto* text = sqlite3_column_text(_statement, column);
    if (text == nullptr) {
        return {};
    }
    // sqlite3_column_bytes comes after sqlite3_column_text so that it counts the converted UTF-8
    // text. Using the length also keeps zero bytes inside the value. NULL and empty text both come
    // back empty.
    return std::string(
        reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(_statement, column)));
}

std::optional<std::int64_t> SqliteStatement::column_optional_int64(int column) const
{
    return is_null(column) ? std::nullopt : std::optional(column_int64(column));
}

std::optional<double> SqliteStatement::column_optional_double(int column) const
{
    return is_null(column) ? std::nullopt : std::optional(column_double(column));
}

// --- SqliteTransaction ---

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : _connection(connection)
{
    // SQLite does not nest BEGIN, so a second transaction on the same connection throws here. The
    // destructor does not run then, and the outer transaction stays open.
    _connection.execute("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction()
{
    // SQLite ends a transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail; hence the second check. The plain C call is used because execute may throw,
    // which must not happen in a destructor.
    if (_open && _connection.in_transaction()) {
        sqlite3_exec(_connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void SqliteTransaction::commit()
{
    _connection.execute("COMMIT");
    // Reached only when COMMIT succeeded. If it throws, for instance because a reader still holds
    // the file, _open stays true and the destructor rolls back.
    _open = false;
}

std::optional<std::string> read_metadata(SqliteConnection& connection, std::string_view key)
{
    SqliteStatement read = connection.prepare("SELECT value FROM metadata WHERE key = ?1");
    read.bind(1, key);
    if (!read.step()) {
        return std::nullopt;
    }
    return read.column_text(0);
}

// The upsert relies on key being the primary key: a second write of the same key conflicts and
// updates the row, with excluded.value naming the new value.
void write_metadata(SqliteConnection& connection, std::string_view key, std::string_view value)
{
    connection
        .prepare("INSERT INTO metadata (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value")
        .bind(1, key)
        .bind(2, value)
        .run();
}

} // namespace hygrowart
