#pragma once

// The registry of time-bound sensor identities ("devices.json"): which identity a reading
// belongs to (address plus moment), what that identity is called at a moment, and the user's
// renames, name corrections, group links and their undoing. Identities are immutable values
// shared with callers, so a query hands out a copy without copying the object; a change
// replaces the stored value and rewrites the file whole.

#include "identities/journal_row.h"
#include "identities/timestamp_text.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace hygrowart {

// "Now" for the registry; an empty function stands for the system clock.
using Clock = std::function<Timestamp()>;

// Every error of the registry carries a German text the calling dialog shows as it is.
class DeviceRegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An identity or name event that does not exist.
class RegistryNotFoundError : public DeviceRegistryError {
public:
    using DeviceRegistryError::DeviceRegistryError;
};

// A request the registry refuses (blank name, overlapping periods, …); nothing was changed.
class RegistryValueError : public DeviceRegistryError {
public:
    using DeviceRegistryError::DeviceRegistryError;
};

// "devices.json" could not be written; the change stays in memory.
class RegistryFileError : public DeviceRegistryError {
public:
    using DeviceRegistryError::DeviceRegistryError;
};

// A moment as callers pass it: nothing, an instant, a date-time with its own offset, or a
// timestamp text. Nothing and unreadable texts mean "now" where a moment is needed.
class Moment {
public:
    Moment() = default;
    Moment(std::nullopt_t) { }
    Moment(Timestamp instant) : _value(ParsedTimestamp {instant, std::nullopt}) { }
    Moment(std::optional<Timestamp> instant)
    {
        if (instant) {
            _value = ParsedTimestamp {*instant, std::nullopt};
        }
    }
    Moment(const ParsedTimestamp& date_time) : _value(date_time) { }
    Moment(std::string_view text) : _value(std::string(text)) { }
    Moment(const char* text) : Moment(std::string_view(text)) { }
    Moment(const std::string& text) : Moment(std::string_view(text)) { }

    bool has_value() const { return !std::holds_alternative<std::monostate>(_value); }
    const ParsedTimestamp* date_time() const { return std::get_if<ParsedTimestamp>(&_value); }
    const std::string* text() const { return std::get_if<std::string>(&_value); }

private:
    std::variant<std::monostate, ParsedTimestamp, std::string> _value;
};

// The timestamp text the registry stores: whole seconds and a numeric offset. A date-time or a
// readable text keeps its own offset; an instant, an unreadable or empty text and nothing are
// written with the local offset (the last three as the current time).
std::string _timestamp(const Moment& value, const Clock& clock = {});

// The instant a moment denotes; nothing and unreadable texts give the current time, so an
// identity or row without a readable timestamp counts as "now".
Timestamp _datetime(const Moment& value, const Clock& clock = {});

struct NameEvent {
    std::string from; // timestamp text from which the name holds
    std::string name;
};

// One identity: a period of use of one address. The accessors read the stored object the way
// every operation reads it (upper-cased address, truthy flags, object name events only).
class DeviceIdentity {
public:
    // The stored object, keys in file order, keys the program does not know included.
    const nlohmann::ordered_json& json() const { return _data->object; }

    const std::string& id() const { return _data->id; }
    const std::string& address() const { return _data->address; } // upper-case
    const std::string& ble_name() const { return _data->ble_name; }
    const std::string& valid_from() const { return _data->valid_from; }
    const std::string& valid_to() const { return _data->valid_to; } // empty while open
    bool is_open() const { return _data->open; }
    bool archived() const { return _data->archived; }
    const std::string& group_id() const { return _data->group_id; } // empty outside a group
    const std::string& group_name() const { return _data->group_name; }
    bool in_group() const { return !_data->group_id.empty(); }
    bool auto_merge_disabled() const { return _data->auto_merge_disabled; }
    const std::string& history_source() const { return _data->history_source; }
    const std::vector<NameEvent>& name_events() const { return _data->name_events; }

private:
    friend class DeviceRegistry;

    struct Data {
        nlohmann::ordered_json object;
        std::string id;
        std::string address;
        std::string ble_name;
        std::string valid_from;
        std::string valid_to;
        std::string group_id;
        std::string group_name;
        std::string history_source;
        std::vector<NameEvent> name_events;
        // The parsed period ends, kept so that row lookups never parse a text; absent when the
        // text is unreadable, which counts as "now".
        std::optional<Timestamp> from_instant;
        std::optional<Timestamp> to_instant;
        bool open = true;
        bool archived = false;
        bool auto_merge_disabled = false;
    };

    explicit DeviceIdentity(std::shared_ptr<const Data> data) : _data(std::move(data)) { }
    static std::shared_ptr<const Data> make_data(nlohmann::ordered_json object);

    std::shared_ptr<const Data> _data;
};

// A name period of the measurement database (its smartphone-import history).
struct DatabaseNamePeriod {
    std::string address;
    std::string ble_name;
    std::string name;
    std::optional<std::int64_t> first_minute; // minutes since 1970-01-01 00:00 UTC
    std::optional<std::int64_t> last_minute; // the last minute with data, inclusive
};

// One period as the device manager lists it.
struct PeriodRecord {
    std::string identity_id;
    int index = 0;
    std::string start;
    std::string end; // empty while open
    std::string name;
    std::string ble_name;
    std::string address;
    std::string group;
    bool archived = false;
};

// One overview line per displayed name.
struct CompactedRecord {
    std::string name;
    std::vector<std::string> starts;
    std::vector<std::string> ends; // empty text for an open end
    std::set<std::string> ble_names;
    std::set<std::string> addresses;
    bool active = false;
    int periods = 0;
};

struct NamePeriodMerge {
    std::string identity_id;
    std::string group_name;
    int members = 0; // name periods merged into one
};

struct GroupMerge {
    std::string group_id;
    std::string group_name;
    int members = 0; // identities now in the group
};

// Groups period records by their displayed name (case-folded), sorted by that name.
std::vector<CompactedRecord> compact_period_records(std::span<const PeriodRecord> records);

class DeviceRegistry {
public:
    // Writes the changes made while it is open once, when it is closed (finish(), or its end):
    // an intake batch with a hundred new sensors writes "devices.json" once, not a hundred times.
    class SaveOnce {
    public:
        explicit SaveOnce(DeviceRegistry& registry);
        // finish(), its error only logged.
        ~SaveOnce();
        SaveOnce(const SaveOnce&) = delete;
        SaveOnce& operator=(const SaveOnce&) = delete;
        // Writes what changed; throws RegistryFileError when the file cannot be written (the
        // changes stay in memory and are written with the next change).
        void finish();

    private:
        DeviceRegistry* _registry;
    };

    // Creates the parent folder if missing and loads the file. A damaged file is kept beside
    // under "devices.json.beschaedigt-{date}-{time}" with a warning in the log, and the registry
    // starts empty; a file that cannot be read at all throws RegistryFileError.
    explicit DeviceRegistry(std::filesystem::path path, Clock clock = {});

    const std::filesystem::path& path() const { return _path; }

    // Queries. Identities are returned as values that later changes do not touch.

    // Sorted by valid_from text, then id.
    std::vector<DeviceIdentity> identities(bool include_archived = true) const;
    std::optional<DeviceIdentity> by_id(std::string_view identity_id) const;
    std::optional<DeviceIdentity> active_for_address(std::string_view address) const;
    // The identity of the address whose period holds the moment; later-added ones win.
    std::optional<DeviceIdentity> identity_for(std::string_view address, const Moment& when = {}) const;
    // The name to show for the identity at the moment, or its newest name without one.
    std::string display_name(const DeviceIdentity& identity, const Moment& when = {}) const;
    bool contains(const DeviceIdentity& identity, const JournalRow& row) const;
    // The moments contains() holds for a row with a readable timestamp: from the period's start
    // on, before its end when it is closed (an unreadable end or start counts as now).
    std::pair<Timestamp, std::optional<Timestamp>> period_bounds(const DeviceIdentity& identity) const;
    std::vector<JournalRow> rows_for(const DeviceIdentity& identity, std::span<const JournalRow> rows) const;

    // Changes. Each saves before it returns when it changed something, and only then. A
    // refused request changes nothing. When the save fails (RegistryFileError), what a person
    // asked for (renames, name edits, merges, unmerging) is undone, so the window shows what the
    // file holds and repeating the request writes it again; what the program does by itself
    // (seeding, a newly heard sensor) stays and is written with the next save.

    // One identity per address that has none yet; legacy_names maps upper-case addresses to
    // the names the program used before identities existed.
    void seed(std::span<const JournalRow> rows, const std::map<std::string, std::string>& legacy_names = {});
    // Restores at most one archived identity per address from the database's name periods;
    // returns how many were added.
    int seed_database_history(std::span<const DatabaseNamePeriod> rows);
    DeviceIdentity ensure_active(std::string_view address, std::string_view ble_name = {}, const Moment& when = {});
    DeviceIdentity rename(
        std::string_view identity_id, std::string_view new_name, bool reuse_history, const Moment& when = {});
    DeviceIdentity edit_name_event(std::string_view identity_id, const Moment& valid_from, std::string_view new_name);
    NamePeriodMerge merge_name_periods(
        std::string_view identity_id, const std::vector<Moment>& starts, std::string_view new_name);
    GroupMerge merge_time_related(const std::vector<std::string>& identity_ids, std::string_view group_name);
    int auto_merge_adjacent_same_name(const std::optional<std::set<std::string>>& addresses = std::nullopt);
    int unmerge(const std::vector<std::string>& identity_ids);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view> {}(text); }
    };
    static nlohmann::ordered_json _new_identity(
        std::string_view address, std::string_view ble_name, std::string_view name, std::string_view valid_from);
    static std::string _period_name(const DeviceIdentity& identity, bool first);

    void _load();
    // Moves a damaged file aside under a name not yet taken and returns that name.
    std::filesystem::path _keep_damaged_file();
    // Makes the changes of a person's request undone when their save fails (outside a SaveOnce).
    class UndoUnsaved {
    public:
        explicit UndoUnsaved(DeviceRegistry& registry);
        ~UndoUnsaved();
        UndoUnsaved(const UndoUnsaved&) = delete;
        UndoUnsaved& operator=(const UndoUnsaved&) = delete;

    private:
        DeviceRegistry& _registry;
        std::lock_guard<std::recursive_mutex> _guard;
    };

    // Writes the file, or, while a SaveOnce is open, marks it to be written.
    void _save();
    // Keeps the contents before the first change of an undoable request.
    void _remember_before_change();
    void _write_file() const;
    void _append(nlohmann::ordered_json object);
    void _replace(std::size_t index, nlohmann::ordered_json object);
    std::optional<std::size_t> _index_of(std::string_view identity_id) const;
    // Positions in registry order of the identities of an address (any case); null if none.
    const std::vector<std::size_t>* _positions_of(std::string_view address) const;

    std::filesystem::path _path;
    Clock _clock;
    mutable std::recursive_mutex _lock;
    // While a SaveOnce is open, changes are written when it closes, not one by one.
    mutable int _saves_deferred = 0;
    mutable bool _save_pending = false;
    struct Contents {
        std::vector<std::shared_ptr<const DeviceIdentity::Data>> identities;
        std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> by_address;
    };
    // Open UndoUnsaved scopes, and the contents before the first change made in them.
    int _undo_scopes = 0;
    std::optional<Contents> _before_change;
    std::vector<std::shared_ptr<const DeviceIdentity::Data>> _identities;
    std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> _by_address;
};

} // namespace hygrowart
