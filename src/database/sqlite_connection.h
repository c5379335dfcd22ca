#pragma once

// A thin RAII layer over the SQLite 3 C interface: one connection, its prepared statements and
// its transactions. Failures become DatabaseError with a German text; values from outside are
// always bound as parameters, never written into SQL text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace hygrowart {

// An error of a store, with a text a user may read.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message, int sqlite_code = 0)
        : std::runtime_error(message), _sqlite_code(sqlite_code)
    {
    }
    // The primary SQLite result code (SQLITE_BUSY, SQLITE_NOTADB, …); 0 for errors of the program.
    int sqlite_code() const { return _sqlite_code; }

private:
    int _sqlite_code;
};

class SqliteConnection;

// The longest text or blob a connection to a file from outside makes: the values read from a
// phone backup are numbers, addresses and file names, and a crafted schema cannot make one of a
// few hundred megabytes (a generated column, an expression) that a sort would then hold per row.
inline constexpr int OUTSIDE_FILE_MAX_VALUE_BYTES = 1 << 20;

// The storage class of a value, as SQLite reports it per value (not per column).
enum class ValueType { integer, real, text, blob, null };

// A name for SQL text: in double quotes with inner quotes doubled, whatever characters it holds.
// Names read from a file from outside (tables of a phone backup) only ever enter SQL this way.
std::string quoted_identifier(std::string_view name);

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(SqliteConnection& connection, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters count from 1, as in SQL ("?1").
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::string_view value); // copied by SQLite
    SqliteStatement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    SqliteStatement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    SqliteStatement& bind_null(int index);
    SqliteStatement& bind(int index, std::optional<std::int64_t> value);
    SqliteStatement& bind(int index, std::optional<double> value);

    // Steps once: true while a row is available.
    bool step();
    // Steps to the end, for statements that return no rows.
    void run();
    // Makes the statement ready to run again; keeps the bound values until they are bound anew.
    void reset();

    int column_count() const;
    // The index of a result column by name; fails with a German text when there is none.
    int column_index(std::string_view name) const;
    bool is_null(int column) const;
    ValueType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::optional<std::int64_t> column_optional_int64(int column) const;
    std::optional<double> column_optional_double(int column) const;

private:
    void check_bind(int result);

    SqliteConnection* _connection = nullptr;
    sqlite3_stmt* _statement = nullptr;
};

class SqliteConnection {
public:
    struct Options {
        bool read_only = false;
        bool create = false; // create the file when missing (read-write only)
        int busy_timeout_ms = 60'000;
        // A file from outside (a phone backup): opened read-only as immutable through a URI, so
        // nothing is ever written, locked or rolled back in it, with SQLite's guards for
        // untrusted schemas on and no value longer than OUTSIDE_FILE_MAX_VALUE_BYTES. Implies
        // `read_only`.
        bool outside_file = false;
    };

    // Opens the file; nothing is read from it until the first statement runs.
    SqliteConnection(const std::string& path, const Options& options);
    ~SqliteConnection();
    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs one or more statements without parameters (schema, pragmas, transaction control).
    void execute(std::string_view sql);
    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(*this, sql); }
    // The first column of the first row of a statement without parameters; empty text when none.
    std::string query_text(std::string_view sql);

    // SQLite's running count of rows changed on this connection.
    std::int64_t total_changes() const;
    // Rows changed by the last finished statement.
    std::int64_t changes() const;
    bool in_transaction() const;
    const std::string& path() const { return _path; }
    sqlite3* handle() const { return _db; }

    // Turns a failed result code into a DatabaseError with a German text.
    [[noreturn]] void fail(int result, std::string_view action) const;

    // For reads a worker may give up: once `stop` is requested, a wait for another writer ends
    // (SQLITE_BUSY) and a running statement is interrupted (SQLITE_INTERRUPT), so the worker is
    // not held for the busy time-out or a long scan. Replaces the busy time-out by the same wait
    // in short slices. Never for writes: what a writer holds must be saved, not cut off.
    void give_up_on(std::stop_token stop, int busy_timeout_ms);

private:
    struct StopWatch {
        std::stop_token stop;
        int busy_timeout_ms = 0;
    };

    void close() noexcept;

    sqlite3* _db = nullptr;
    std::string _path;
    // On the heap, so SQLite's handlers keep their context when the connection moves.
    std::unique_ptr<StopWatch> _stop_watch;
};

// Refuses, with a German text, a table of a file from outside that is no stored table (a view, a
// virtual table) or has columns that are not stored as they are (generated, hidden): what such a
// table hands out is computed while it is read, so its rows could cost any time or memory. A
// table that does not exist passes: reading it fails with SQLite's own message.
void require_stored_table(SqliteConnection& connection, std::string_view table);

// The program's stores each keep a table "metadata" (key TEXT PRIMARY KEY, value TEXT): the
// value of a key, nothing when it has none, and setting one (replacing what was there).
std::optional<std::string> read_metadata(SqliteConnection& connection, std::string_view key);
void write_metadata(SqliteConnection& connection, std::string_view key, std::string_view value);

// A file name as SQLite takes it on every platform: UTF-8.
std::string sqlite_path(const std::filesystem::path& path);

// Puts the file into the rollback journal ("PRAGMA journal_mode=DELETE"). Throws a DatabaseError
// with `refusal` when the file stays in write-ahead logging, also when another connection keeps
// it there and SQLite refuses to leave that mode.
void use_rollback_journal(SqliteConnection& connection, std::string_view refusal);

// BEGIN IMMEDIATE on construction, so a writer queues on the busy time-out at the start instead
// of failing when it upgrades a read lock; rolled back on destruction unless committed.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteConnection& connection);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    void commit();

private:
    SqliteConnection& _connection;
    bool _open = true;
};

} // namespace hygrowart
