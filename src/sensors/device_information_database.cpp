/*
 * Keeps a SQLite log of attempts to read device information from sensors, and one planned next
 * attempt per address. A caller asks due_addresses() which sensors are due, which also plans a
 * first attempt for new ones, and reports each outcome through record_success() or
 * record_failure(), which log it and draw the next moment. Moments are drawn at random within a
 * local calendar day and stored as text with their UTC offset. Each operation takes the lock and
 * opens its own connection, and the writing ones put their changes into one transaction.
 */
#include "sensors/device_information_database.h"

#include "identities/timestamp_text.h"
#include "platform/local_time.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

namespace hygrowart {

namespace {

using std::chrono::seconds;

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// Calendar days, not spans of 24 hours: the next attempt falls at a random time on the local day
// this many days ahead.
constexpr int DAYS_AFTER_SUCCESS = 7;
constexpr int DAYS_AFTER_FAILURE = 1;
constexpr int READ_ONLY_OPEN_TIMEOUT_MS = 30000;

// Runs at every start; IF NOT EXISTS leaves existing tables as they are, so a column added here
// does not reach a database that already has the table. The attempts table gains a row per
// attempt, while the schedule holds one row per address.
constexpr std::string_view SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_information_attempts (
    id INTEGER PRIMARY KEY,
    address TEXT NOT NULL,
    attempted_at TEXT NOT NULL,
    success INTEGER NOT NULL,
    ble_name TEXT NOT NULL DEFAULT '',
    error TEXT NOT NULL DEFAULT '',
    payload_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_device_information_attempts_address_time
    ON device_information_attempts (address, attempted_at);
CREATE TABLE IF NOT EXISTS device_information_schedule (
    address TEXT PRIMARY KEY,
    next_attempt_at TEXT NOT NULL,
    last_attempt_at TEXT,
    last_success_at TEXT,
    last_error TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
)sql";

// Rounds towards minus infinity, where C++ division rounds towards zero: -1 / 86400 gives 0, this
// gives -1. Moments before 1970 thus fall on the right day.
std::int64_t floor_divide(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Keeps NULL apart from an empty text, so "never happened" stays distinguishable.
std::optional<std::string> optional_text(const SqliteStatement& statement, int column)
{
    if (statement.is_null(column)) {
        return std::nullopt;
    }
    return statement.column_text(column);
}

// The planned moment of a schedule row; one that cannot be read is due at once, so the next
// attempt writes a readable plan over it instead of the sensor never being read again.
LocalMoment planned_moment(const std::string& text, const LocalMoment& now)
{
    return parse_moment(text).value_or(now);
}

} // namespace

// --- Moments ---

LocalMoment local_moment(Timestamp instant)
{
    // The offset is looked up for this very instant, so summer and winter moments each get their
    // own. The instant itself keeps its fraction of a second.
    const std::int64_t whole = std::chrono::floor<seconds>(instant).time_since_epoch().count();
    return {instant, local_time_fields(whole).utc_offset_seconds};
}

std::string moment_text(const LocalMoment& moment)
{
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the fraction between 0 and 999999 also before 1970.
    // Anything finer than a microsecond is lost in the text.
    const auto micros = floor<microseconds>(moment.instant);
    const auto whole = floor<seconds>(micros);
    std::string text = timestamp_text_with_offset(whole, moment.utc_offset_seconds);
    const auto fraction = (micros - whole).count();
    // A whole second is written without a fraction; a quarter second more puts ".250000" between
    // the seconds and the offset.
    if (fraction != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%06d", static_cast<int>(fraction)); // 1 … 999999
        text.insert(text.size() - 6, digits); // before the offset, +02:00
    }
    return text;
}

std::optional<LocalMoment> parse_moment(std::string_view text)
{
    const std::optional<ParsedTimestamp> parsed = parse_timestamp(text);
    if (!parsed) {
        return std::nullopt;
    }
    return LocalMoment {parsed->instant, effective_offset_seconds(*parsed)};
}

std::int64_t secure_randbelow(std::int64_t n)
{
    // Zero and negative limits have to be caught here: converted to an unsigned number, a negative
    // one would become a huge range.
    if (n <= 1) {
        return 0;
    }
    return static_cast<std::int64_t>(QRandomGenerator::system()->bounded(static_cast<quint64>(n)));
}

// Draws a second of the local day that lies `days_ahead` after the day of `moment`. The result
// keeps the offset of `moment`, even if the local offset is a different one on the target day.
LocalMoment random_time_on(const LocalMoment& moment, int days_ahead, const RandBelow& randbelow)
{
    const std::int64_t offset = moment.utc_offset_seconds;
    const std::int64_t local_seconds = std::chrono::floor<seconds>(moment.instant).time_since_epoch().count() + offset;
    // The offset is added before dividing, so days change at local midnight. 23:00 UTC on 1
    // January 1970 at +02:00 is 82800 + 7200 = 90000 local seconds, which is day 1 and not day 0.
    const std::int64_t day = floor_divide(local_seconds, SECONDS_PER_DAY) + days_ahead;
    // The random source can be supplied from outside; the clamp keeps the result on the intended
    // day whatever it returns.
    const std::int64_t drawn = std::clamp<std::int64_t>(randbelow(SECONDS_PER_DAY), 0, SECONDS_PER_DAY - 1);
    // Back to UTC: day 1 at +02:00 with 0 drawn is 86400 - 7200 = 79200, or 22:00 UTC, which is
    // local midnight.
    const std::int64_t epoch_seconds = day * SECONDS_PER_DAY - offset + drawn;
    return {Timestamp(seconds(epoch_seconds)), moment.utc_offset_seconds};
}

// Always later than `now`: a draw for today counts only if it is still ahead, otherwise a second
// draw picks a time tomorrow. At 18:00 about three of four draws have already passed.
LocalMoment first_due_time(const LocalMoment& now, const RandBelow& randbelow)
{
    const LocalMoment today = random_time_on(now, 0, randbelow);
    if (today.instant > now.instant) {
        return today;
    }
    return random_time_on(now, 1, randbelow);
}

// --- The store ---

DeviceInformationDatabase::DeviceInformationDatabase(
    std::filesystem::path path, RandBelow randbelow, MomentClock clock, std::chrono::milliseconds busy_timeout)
    : _path(std::move(path)),
      _randbelow(randbelow ? std::move(randbelow) : RandBelow(secure_randbelow)),
      _clock(std::move(clock)),
      _busy_timeout_ms(static_cast<int>(busy_timeout.count()))
{
    // A bare file name has no parent folder to create. The error code only reports real failures;
    // a folder that already exists is not one.
    if (_path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(_path.parent_path(), error);
        if (error) {
            throw DatabaseError("Der Ordner der Geräteinformations-Datenbank „" + sqlite_path(_path.parent_path())
                + "“ kann nicht angelegt werden.");
        }
    }
    // Last in the constructor because it opens the database through the members set above; an
    // object that was constructed thus has its tables.
    _create_schema();
}

// Opens a fresh connection for one operation. A read-only one does not create a missing file, and
// it waits at most 30 seconds while opening, or less if the configured timeout is shorter.
SqliteConnection DeviceInformationDatabase::connect(bool read_only) const
{
    SqliteConnection connection(sqlite_path(_path),
        SqliteConnection::Options {.read_only = read_only,
            .create = !read_only,
            .busy_timeout_ms = read_only ? std::min(READ_ONLY_OPEN_TIMEOUT_MS, _busy_timeout_ms) : _busy_timeout_ms});
    // Puts the full configured timeout in force for the statements that follow, also where opening
    // used the shorter one.
    connection.execute("PRAGMA busy_timeout=" + std::to_string(_busy_timeout_ms));
    // Readers leave before the journal mode is touched; that setting is left to the writers.
    if (read_only) {
        return connection;
    }
    use_rollback_journal(connection, WAL_REFUSED);
    // SQLite keeps this setting per connection and not in the file, so it has to be given at every
    // opening.
    connection.execute("PRAGMA synchronous=NORMAL");
    return connection;
}

// The form in which addresses are stored and looked up: " a4:c1 " becomes "A4:C1". Every query has
// to go through it, or the same sensor would get a second row. Only ASCII letters are changed,
// independent of the locale, and a text of blanks becomes empty.
std::string DeviceInformationDatabase::normalize_address(std::string_view address)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!address.empty() && blank(address.front())) {
        address.remove_prefix(1);
    }
    while (!address.empty() && blank(address.back())) {
        address.remove_suffix(1);
    }
    std::string upper(address);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

void DeviceInformationDatabase::_create_schema()
{
    const std::lock_guard guard(_lock);
    SqliteConnection connection = connect();
    // Tables and version number are committed together. The version is written at every start.
    SqliteTransaction transaction(connection);
    connection.execute(SCHEMA_SQL);
    write_metadata(connection, "schema_version", std::to_string(SCHEMA_VERSION));
    transaction.commit();
}

LocalMoment DeviceInformationDatabase::_now() const
{
    return _clock ? _clock() : local_moment(std::chrono::system_clock::now());
}

namespace {

// The address's planned moment, planning the first one when it has none; inside the caller's
// transaction.
LocalMoment ensure_in(
    SqliteConnection& connection, const std::string& address, const LocalMoment& now, const RandBelow& randbelow)
{
    SqliteStatement lookup
        = connection.prepare("SELECT next_attempt_at FROM device_information_schedule WHERE address = ?1");
    lookup.bind(1, address);
    // An existing plan is returned as it stands, not drawn again, so asking repeatedly does not
    // push the attempt into the future.
    if (lookup.step()) {
        return planned_moment(lookup.column_text(0), now);
    }
    const LocalMoment first = first_due_time(now, randbelow);
    // Leaves the last attempt and last success NULL and the error at its empty default, as nothing
    // has been tried yet.
    connection.prepare("INSERT INTO device_information_schedule (address, next_attempt_at) VALUES (?1, ?2)")
        .bind(1, address)
        .bind(2, moment_text(first))
        .run();
    return first;
}

} // namespace

LocalMoment DeviceInformationDatabase::ensure_device(std::string_view address, std::optional<LocalMoment> now)
{
    // The argument of value_or() is evaluated in any case, so the clock is called even when `now`
    // is given.
    const LocalMoment moment = now.value_or(_now());
    const std::lock_guard guard(_lock);
    SqliteConnection connection = connect();
    SqliteTransaction transaction(connection);
    const LocalMoment planned = ensure_in(connection, normalize_address(address), moment, _randbelow);
    transaction.commit();
    return planned;
}

std::vector<std::string> DeviceInformationDatabase::due_addresses(
    const std::vector<std::string>& addresses, std::optional<LocalMoment> now)
{
    const LocalMoment moment = now.value_or(_now());
    // Normalizing before inserting merges different spellings of one address, and empty ones are
    // dropped, so each sensor appears at most once in the result.
    std::set<std::string> unique;
    for (const std::string& address : addresses) {
        std::string normalized = normalize_address(address);
        if (!normalized.empty()) {
            unique.insert(std::move(normalized));
        }
    }
    std::vector<std::pair<Timestamp, std::string>> due;
    {
        const std::lock_guard guard(_lock);
        SqliteConnection connection = connect();
        // One transaction for all addresses, since ensure_in() may insert a first plan for each of
        // them.
        SqliteTransaction transaction(connection);
        for (const std::string& address : unique) {
            const LocalMoment planned = ensure_in(connection, address, moment, _randbelow);
            // A plan at exactly this moment is due. An address planned just now is not, because
            // its first moment lies later; one with an unreadable plan counts as planned for now
            // and is.
            if (planned.instant <= moment.instant) {
                due.emplace_back(planned.instant, address);
            }
        }
        transaction.commit();
    }
    // Orders by planned moment, the longest overdue first, and by address among equal moments.
    std::sort(due.begin(), due.end());
    std::vector<std::string> result;
    result.reserve(due.size());
    for (auto& [planned, address] : due) {
        result.push_back(std::move(address));
    }
    return result;
}

LocalMoment DeviceInformationDatabase::record_success(
    std::string_view address, const nlohmann::json& payload, std::optional<LocalMoment> attempted_at)
{
    return _record(address, true, &payload, {}, attempted_at);
}

LocalMoment DeviceInformationDatabase::record_failure(
    std::string_view address, std::string_view error, std::optional<LocalMoment> attempted_at)
{
    return _record(address, false, nullptr, error, attempted_at);
}

// The common path of both outcomes: adds a row to the log and replaces the plan of the address.
// `payload` is null for a failure, and `error` is stored only for one.
LocalMoment DeviceInformationDatabase::_record(std::string_view address, bool success, const nlohmann::json* payload,
    std::string_view error, std::optional<LocalMoment> attempted_at)
{
    const std::string normalized = normalize_address(address);
    const LocalMoment attempted = attempted_at.value_or(_now());
    // Counted from the day of the attempt and not from the old plan, so a late attempt moves the
    // whole rhythm along.
    const LocalMoment next = random_time_on(attempted, success ? DAYS_AFTER_SUCCESS : DAYS_AFTER_FAILURE, _randbelow);
    const std::string attempted_text = moment_text(attempted);
    std::string ble_name;
    std::optional<std::string> payload_text;
    if (payload != nullptr) {
        // The name is copied out of the payload into its own column; if it is absent or not a
        // text, the column stays empty.
        if (const auto name = payload->find("ble_name"); name != payload->end() && name->is_string()) {
            ble_name = name->get<std::string>();
        }
        // Keys sorted (the object type keeps them so), non-ASCII as it is; bytes that are not
        // UTF-8 cannot be stored as JSON text and become U+FFFD.
        payload_text = payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    const std::lock_guard guard(_lock);
    SqliteConnection connection = connect();
    SqliteTransaction transaction(connection);
    SqliteStatement insert = connection.prepare(
        "INSERT INTO device_information_attempts (address, attempted_at, success, ble_name, error, payload_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, normalized).bind(2, attempted_text).bind(3, success ? 1 : 0).bind(4, ble_name);
    insert.bind(5, success ? std::string_view {} : error);
    if (payload_text) {
        insert.bind(6, *payload_text);
    } else {
        insert.bind_null(6);
    }
    insert.run();
    // Inserts or updates, so recording also works for an address that was never planned. COALESCE
    // keeps the earlier success when a failure passes NULL for it, whereas the error is
    // overwritten each time and a success clears it.
    SqliteStatement plan = connection.prepare(
        "INSERT INTO device_information_schedule (address, next_attempt_at, last_attempt_at, last_success_at, "
        "last_error) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (address) DO UPDATE SET next_attempt_at = excluded.next_attempt_at, "
        "last_attempt_at = excluded.last_attempt_at, "
        "last_success_at = COALESCE(excluded.last_success_at, device_information_schedule.last_success_at), "
        "last_error = excluded.last_error");
    plan.bind(1, normalized).bind(2, moment_text(next)).bind(3, attempted_text);
    if (success) {
        plan.bind(4, attempted_text);
    } else {
        plan.bind_null(4);
    }
    plan.bind(5, success ? std::string_view {} : error);
    plan.run();
    // The log entry and the new plan share this commit, so they become visible to other
    // connections together.
    transaction.commit();
    return next;
}

// Only looks: an address without a row gives nothing and, unlike in ensure_device(), is not
// planned. The moments are returned as the stored texts, unparsed.
std::optional<DeviceInformationSchedule> DeviceInformationDatabase::schedule(std::string_view address) const
{
    const std::lock_guard guard(_lock);
    SqliteConnection connection = connect(true);
    SqliteStatement statement
        = connection.prepare("SELECT address, next_attempt_at, last_attempt_at, last_success_at, last_error "
                             "FROM device_information_schedule WHERE address = ?1");
    statement.bind(1, normalize_address(address));
    if (!statement.step()) {
        return std::nullopt;
    }
    return DeviceInformationSchedule {statement.column_text(statement.column_index("address")),
        statement.column_text(statement.column_index("next_attempt_at")),
        optional_text(statement, statement.column_index("last_attempt_at")),
        optional_text(statement, statement.column_index("last_success_at")),
        statement.column_text(statement.column_index("last_error"))};
}

std::vector<DeviceInformationAttempt> DeviceInformationDatabase::attempts(std::string_view address) const
{
    // The block below ends the connection and the lock before the sorting, which needs neither.
    std::vector<DeviceInformationAttempt> result;
    {
        const std::lock_guard guard(_lock);
        SqliteConnection connection = connect(true);
        SqliteStatement statement
            = connection.prepare("SELECT id, address, attempted_at, success, ble_name, error, payload_json "
                                 "FROM device_information_attempts WHERE address = ?1 ORDER BY id");
        statement.bind(1, normalize_address(address));
        while (statement.step()) {
            DeviceInformationAttempt attempt;
            attempt.id = statement.column_int64(statement.column_index("id"));
            attempt.address = statement.column_text(statement.column_index("address"));
            attempt.attempted_at = statement.column_text(statement.column_index("attempted_at"));
            attempt.success = statement.column_int64(statement.column_index("success")) != 0;
            attempt.ble_name = statement.column_text(statement.column_index("ble_name"));
            attempt.error = statement.column_text(statement.column_index("error"));
            if (const auto text = optional_text(statement, statement.column_index("payload_json"))) {
                // Parses without exceptions. A stored payload that is not valid JSON leaves the
                // field unset, and the attempt itself is still listed.
                nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
                if (!parsed.is_discarded()) {
                    attempt.payload = std::move(parsed);
                }
            }
            result.push_back(std::move(attempt));
        }
    }
    // Newest first by the moment itself (texts in different offsets do not sort as text); the
    // later row first among equal or unreadable moments.
    const auto key = [](const DeviceInformationAttempt& attempt) {
        const std::optional<LocalMoment> moment = parse_moment(attempt.attempted_at);
        // Compared from left to right, and the sort is descending, so readable moments come before
        // unreadable ones, then the later instant, then the higher id. 09:00+00:00 ranks as newer
        // than 10:00+02:00, which is 08:00 UTC, although its text is smaller.
        return std::tuple(moment.has_value(), moment ? moment->instant : Timestamp {}, attempt.id);
    };
    std::stable_sort(
        result.begin(), result.end(), [&](const DeviceInformationAttempt& left, const DeviceInformationAttempt& right) {
            return key(left) > key(right);
        });
    return result;
}

// Relies on the order of attempts(): the first success found is the newest by its moment, not the
// last one inserted. All attempts of the address are loaded for this.
std::optional<DeviceInformationAttempt> DeviceInformationDatabase::latest_success(std::string_view address) const
{
    for (DeviceInformationAttempt& attempt : attempts(address)) {
        if (attempt.success) {
            // Moving out is fine because the list is a temporary that belongs to this loop alone.
            return std::move(attempt);
        }
    }
    return std::nullopt;
}

} // namespace hygrowart
