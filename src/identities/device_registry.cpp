/*
 * Keeps the list of device identities, where an identity is one period of a radio address together
 * with the names it carried, as JSON objects in a single file. The constructor reads the file;
 * after that, queries answer from _identities and from _by_address, which maps an upper-case
 * address to positions in that list. A change runs under _lock: it copies the stored JSON, hands
 * it to _append or _replace, and calls _save, which rewrites the whole file. SaveOnce scopes merge
 * several saves into one, and UndoUnsaved scopes bring the old contents back when a write fails.
 * Data objects are never altered in place, so a DeviceIdentity already handed out keeps its
 * values.
 */
#include "identities/device_registry.h"

#include "identities/device_registry_internal.h"
#include "platform/atomic_file.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

Q_LOGGING_CATEGORY(lcRegistry, "Hygrowart.Devices")

namespace hygrowart {

using json = nlohmann::ordered_json;
using namespace registry_detail;

namespace registry_detail {

// A value of another type counts as missing text: a number or null in the file reads as "" instead
// of making get throw.
std::string text_of(const json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string text_at(const json& object, std::string_view key)
{
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(std::string(key));
    return found == object.end() ? std::string() : text_of(*found);
}

// Decides by type whether a value counts as set: null, false, 0, 0.0, "", [] and {} do not. The
// string "false" does, because only its length is looked at.
bool truthy(const json& value)
{
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
        return value.get<double>() != 0.0;
    case json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
        return !value.empty();
    case json::value_t::binary:
        return !value.get_binary().empty();
    case json::value_t::null:
    case json::value_t::discarded:
        break;
    }
    return false;
}

bool truthy_at(const json& object, std::string_view key)
{
    if (!object.is_object()) {
        return false;
    }
    const auto found = object.find(std::string(key));
    return found != object.end() && truthy(*found);
}

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
// pass the comparison with 0x80.
bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

QString qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The range from '\t' to '\r' is 9 to 13, which with the blank is the ASCII part of what
// QString::trimmed removes, so both branches of trimmed agree.
bool is_blank_ascii(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

// Gives the form in which addresses are stored and looked up: "a4:c1" becomes "A4:C1". Plain ASCII
// is handled byte by byte, independent of the locale; anything else goes through Qt's Unicode
// conversion.
std::string upper_address(std::string_view address)
{
    if (!is_ascii(address)) {
        return qt_text(address).toUpper().toStdString();
    }
    std::string result(address);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

// True means that upper_address would return the same text, so a caller can skip the copy.
// Non-ASCII text yields false even if it is upper case already, which costs a conversion but no
// correctness. Empty text yields true.
bool is_upper_address(std::string_view address)
{
    return std::all_of(address.begin(), address.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x80 && !(c >= 'a' && c <= 'z'); });
}

std::string trimmed(std::string_view text)
{
    if (!is_ascii(text)) {
        return qt_text(text).trimmed().toStdString();
    }
    while (!text.empty() && is_blank_ascii(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank_ascii(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string case_folded(std::string_view text)
{
    return qt_text(text).toCaseFolded().toStdString();
}

// Turns a moment into timestamp text with an offset. A date-time is used first, then text that can
// be parsed; an empty or unreadable text and a missing value become the current time, so this does
// not report bad input to the caller.
std::string timestamp_with(const Moment& value, LazyNow& now)
{
    if (const ParsedTimestamp* date_time = value.date_time()) {
        return timestamp_text_with_offset(date_time->instant, effective_offset_seconds(*date_time));
    }
    if (const std::string* text = value.text(); text && !text->empty()) {
        if (const auto parsed = parse_timestamp(*text)) {
            return timestamp_text_with_offset(parsed->instant, effective_offset_seconds(*parsed));
        }
    }
    const ParsedTimestamp current {now(), std::nullopt};
    return timestamp_text_with_offset(current.instant, effective_offset_seconds(current));
}

// The counterpart of timestamp_with for comparisons, with the same fallback to the current time,
// but yielding the instant instead of text.
Timestamp datetime_with(const Moment& value, LazyNow& now)
{
    if (const ParsedTimestamp* date_time = value.date_time()) {
        return date_time->instant;
    }
    if (const std::string* text = value.text()) {
        if (const auto parsed = parse_timestamp(*text)) {
            return parsed->instant;
        }
    }
    return now();
}

} // namespace registry_detail

namespace {

// u8string gives UTF-8 on every platform, whereas string() would use the native narrow encoding on
// Windows and could garble or refuse umlauts in the message. The copy only changes char8_t into
// char.
std::string path_text(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string not_found_text(std::string_view identity_id)
{
    return "Gerät nicht gefunden: " + std::string(identity_id);
}

// The readings of one address that has no identity yet: the oldest and the newest row in
// timestamp-text order (ties: first and last in row order, as a stable sort would give).
struct SeedCandidate {
    // Both point into the rows passed to seed and hold only as long as that call runs.
    const JournalRow* oldest = nullptr;
    const JournalRow* newest = nullptr;
};

// Minutes far enough from 1970 that their instant no longer fits the clock's nanoseconds
// (beyond about 1678 … 2262) can only come from a damaged database.
constexpr std::int64_t LARGEST_MINUTE = 150'000'000;

// 150,000,000 minutes are 9.0e9 seconds, just under the 9.22e9 seconds that 64-bit nanoseconds can
// hold. The margin also covers the one minute that seed_database_history adds to the last minute.
bool representable_minute(std::int64_t minute)
{
    return minute >= -LARGEST_MINUTE && minute <= LARGEST_MINUTE;
}

} // namespace

std::string _timestamp(const Moment& value, const Clock& clock)
{
    LazyNow now(clock);
    return timestamp_with(value, now);
}

Timestamp _datetime(const Moment& value, const Clock& clock)
{
    LazyNow now(clock);
    return datetime_with(value, now);
}

// Reads the fields used by queries out of the JSON once and keeps the object itself beside them.
// Since _write_file writes that object, keys this code does not know survive a load and a save.
std::shared_ptr<const DeviceIdentity::Data> DeviceIdentity::make_data(nlohmann::ordered_json object)
{
    auto data = std::make_shared<Data>();
    data->id = text_at(object, "id");
    data->address = upper_address(text_at(object, "address"));
    data->ble_name = text_at(object, "ble_name");
    data->valid_from = text_at(object, "valid_from");
    // Unreadable text leaves from_instant empty; the text stays in valid_from, and the users of
    // the period decide what stands in for the instant.
    if (const auto parsed = parse_timestamp(data->valid_from)) {
        data->from_instant = parsed->instant;
    }
    // A missing, null or empty valid_to means the period is still running. Any other set value
    // closes it, even one that cannot be parsed; to_instant then stays empty.
    data->open = !truthy_at(object, "valid_to");
    if (!data->open) {
        data->valid_to = text_at(object, "valid_to");
        if (const auto parsed = parse_timestamp(data->valid_to)) {
            data->to_instant = parsed->instant;
        }
    }
    data->archived = truthy_at(object, "archived");
    data->group_id = text_at(object, "group_id");
    data->group_name = text_at(object, "group_name");
    data->auto_merge_disabled = truthy_at(object, "auto_merge_disabled");
    data->history_source = text_at(object, "history_source");
    if (const auto events = object.find("name_events"); events != object.end() && events->is_array()) {
        for (const nlohmann::ordered_json& event : *events) {
            // Entries that are not objects are passed over here but remain in the stored JSON.
            if (event.is_object()) {
                data->name_events.push_back({text_at(event, "from"), text_at(event, "name")});
            }
        }
    }
    // Has to come last: the fields above are read from object, which is empty or unspecified after
    // the move.
    data->object = std::move(object);
    return data;
}

// Makes sure the folder exists, so that a first save can create the file, and then loads. An
// exception from either step means there is no registry object at all.
DeviceRegistry::DeviceRegistry(std::filesystem::path path, Clock clock)
    : _path(std::move(path)), _clock(std::move(clock))
{
    if (const auto folder = _path.parent_path(); !folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            throw RegistryFileError("Der Ordner der Geräteliste konnte nicht angelegt werden: " + path_text(folder)
                + " (" + error.message() + ")");
        }
    }
    _load();
}

// Fills the empty registry from the file. A missing file is a normal first start; content that
// does not parse or has no "devices" array is set aside by _keep_damaged_file, and the registry
// starts empty.
void DeviceRegistry::_load()
{
    std::error_code status_error;
    const auto status = std::filesystem::status(_path, status_error);
    // Checked ahead of status_error, because a library may report a missing file through the error
    // code as well, and that must not count as a read failure.
    if (status.type() == std::filesystem::file_type::not_found) {
        return;
    }
    std::ifstream file(_path, std::ios::binary);
    std::string text;
    if (!status_error && std::filesystem::is_regular_file(status) && file) {
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // A file that cannot be read is not an empty list: saving over it would destroy every name.
    if (status_error || !std::filesystem::is_regular_file(status) || file.bad()) {
        throw RegistryFileError("Die Geräteliste " + path_text(_path) + " kann nicht gelesen werden.");
    }
    // Closed before a damaged file is moved aside: Windows cannot remove a file that is open.
    file.close();
    // The parser refuses text that is not UTF-8 as well as malformed JSON.
    json document = json::parse(text, nullptr, false);
    // The order of the tests matters: "devices" is looked up only once the document is known to be
    // an object that contains it, as operator[] would otherwise insert the key or throw.
    const bool usable = !document.is_discarded() && document.is_object() && document.contains("devices")
        && document["devices"].is_array();
    if (usable) {
        try {
            for (json& element : document["devices"]) {
                // Other elements are dropped, and the next save no longer contains them, since it
                // writes only what is in _identities.
                if (element.is_object()) {
                    _append(std::move(element));
                }
            }
            return;
        } catch (const std::exception&) {
            // The loop may have appended some devices before it failed. Both containers are
            // emptied together because _by_address holds positions in _identities.
            _identities.clear();
            _by_address.clear();
        }
    }
    // Damaged: the file stays as it is under a name of its own, and the registry starts empty to
    // be seeded from the journal and the database.
    const std::filesystem::path kept = _keep_damaged_file();
    qCWarning(lcRegistry).noquote() << QStringLiteral(
        "Die Geräteliste %1 ist beschädigt und wurde unverändert als %2 aufbewahrt; die Geräte werden aus dem "
        "Journal und der Datenbank neu angelegt, Umbenennungen und Zusammenführungen fehlen.")
                                           .arg(QString::fromStdString(path_text(_path)),
                                               QString::fromStdString(path_text(kept)));
}

// Puts the damaged file under the first free name, made of the file name, ".beschaedigt-", the
// local time and from the second attempt on "-2", "-3" and so forth. It returns that name or
// throws; going on without a kept file would let the next save overwrite the only copy.
std::filesystem::path DeviceRegistry::_keep_damaged_file()
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int attempt = 1;; ++attempt) {
        std::filesystem::path kept = _path;
        kept += ".beschaedigt-" + stamp.toStdString() + (attempt > 1 ? "-" + std::to_string(attempt) : std::string());
        std::error_code error;
        // An existence check that fails counts as a taken name, so the next number is tried. The
        // limit of 1000 ends the loop when the check keeps failing.
        if (std::filesystem::exists(kept, error) || error) {
            if (attempt < 1000) {
                continue;
            }
        } else {
            // A hard link never replaces an existing file, unlike a rename.
            std::filesystem::create_hard_link(_path, kept, error);
            if (!error) {
                // The content is already reachable under the new name, so a failure to remove the
                // old one is ignored.
                std::filesystem::remove(_path, error);
                return kept;
            }
            // Covers file systems without hard links. The option none also refuses to overwrite;
            // here the original stays in place until a save replaces it.
            if (std::filesystem::copy_file(_path, kept, std::filesystem::copy_options::none, error) && !error) {
                return kept;
            }
        }
        throw RegistryFileError("Die beschädigte Geräteliste " + path_text(_path)
            + " konnte nicht beiseitegelegt werden; sie bleibt unverändert, und Hygrowart startet nicht.");
    }
}

// Opens a scope in which _save only notes that a write is due. The lock is held just for the
// counter, not for the whole scope, so saves that other threads ask for meanwhile are put off too.
DeviceRegistry::SaveOnce::SaveOnce(DeviceRegistry& registry) : _registry(&registry)
{
    const std::lock_guard guard(_registry->_lock);
    ++_registry->_saves_deferred;
}

// An exception leaving a destructor would end the program, so a failed write is only logged here.
// A caller that has to know about it calls finish itself.
DeviceRegistry::SaveOnce::~SaveOnce()
{
    try {
        finish();
    } catch (const std::exception& error) {
        qCWarning(lcRegistry).noquote() << error.what();
    }
}

void DeviceRegistry::SaveOnce::finish()
{
    if (_registry == nullptr) {
        return;
    }
    // Emptying the pointer first makes a second finish, and the destructor after an explicit one,
    // do nothing, so the counter is lowered once per scope even if the write throws.
    DeviceRegistry* registry = std::exchange(_registry, nullptr);
    const std::lock_guard guard(registry->_lock);
    // With nested or parallel scopes only the last one to end writes, and only if a save was asked
    // for. After 2 scopes and 5 saves the file is written once.
    if (--registry->_saves_deferred == 0 && registry->_save_pending) {
        registry->_save_pending = false;
        try {
            registry->_write_file();
        } catch (...) {
            registry->_save_pending = true; // written with the next change
            throw;
        }
    }
}

// Holds _lock for its whole life, so no other thread can change the list between the copy and a
// possible undo. The methods that use it lock again on the same thread, which _lock has to permit.
DeviceRegistry::UndoUnsaved::UndoUnsaved(DeviceRegistry& registry) : _registry(registry), _guard(registry._lock)
{
    ++_registry._undo_scopes;
}

// The copy is dropped with the outermost scope; an inner one must leave it for the scopes around
// it.
DeviceRegistry::UndoUnsaved::~UndoUnsaved()
{
    if (--_registry._undo_scopes == 0) {
        _registry._before_change.reset();
    }
}

// Writes the current contents or, inside a SaveOnce scope, leaves that to finish. Call it after
// the last _append or _replace of an operation, so that a half-made change does not reach the
// file.
void DeviceRegistry::_save()
{
    if (_saves_deferred > 0) {
        _save_pending = true;
        return;
    }
    _save_pending = false;
    try {
        _write_file();
    } catch (...) {
        _save_pending = true; // written with the next save
        // Outside an undo scope there is no copy: the change then stays in memory and goes out
        // with the next successful write. List and lookup are put back together, as the positions
        // must match.
        if (_before_change) {
            // Undone, a repeated request is a change again and is written then.
            _identities = std::move(_before_change->identities);
            _by_address = std::move(_before_change->by_address);
            _before_change.reset();
        }
        throw;
    }
    // What is now in the file is the new starting point, so a later failure in the same scope
    // undoes only the changes made after this write.
    _before_change.reset();
}

// Copies the contents ahead of the first change in an undo scope; later changes keep that first
// copy. The identities are shared pointers, so the data behind them is not duplicated. While saves
// are deferred nothing is copied, because finish does not undo.
void DeviceRegistry::_remember_before_change()
{
    if (_undo_scopes > 0 && _saves_deferred == 0 && !_before_change) {
        _before_change = Contents {_identities, _by_address};
    }
}

void DeviceRegistry::_write_file() const
{
    json document = json::object();
    document["schema_version"] = 1;
    json devices = json::array();
    for (const auto& data : _identities) {
        devices.push_back(data->object);
    }
    document["devices"] = std::move(devices);
    // With the handler replace, bytes that are not UTF-8 become U+FFFD; the default would throw,
    // and one odd name would block every save. The false keeps umlauts readable instead of
    // escaping them.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

    std::filesystem::path temporary = _path;
    // "devices.json" gives "devices.tmp" in the same folder, so two registries whose paths differ
    // only in the extension would share it.
    temporary.replace_extension(".tmp");
    try {
        write_file_atomically(_path, temporary, text);
    } catch (const std::system_error& error) {
        throw RegistryFileError("Die Geräteliste konnte nicht gespeichert werden: " + path_text(_path) + " ("
            + error.code().message() + ")");
    }
}

// Adds an identity at the end without saving. Positions of an address are therefore in order of
// insertion, which the searches from the back rely on to prefer the latest one.
void DeviceRegistry::_append(json object)
{
    _remember_before_change();
    auto data = DeviceIdentity::make_data(std::move(object));
    // The size before push_back is the position the new entry is about to get, so this line has to
    // precede the next.
    _by_address[data->address].push_back(_identities.size());
    _identities.push_back(std::move(data));
}

void DeviceRegistry::_replace(std::size_t index, json object)
{
    _remember_before_change();
    auto data = DeviceIdentity::make_data(std::move(object));
    // A copy, not a reference: the assignment below can release the old Data and its address with
    // it.
    const std::string previous_address = _identities[index]->address;
    _identities[index] = std::move(data);
    if (_identities[index]->address != previous_address) {
        // No operation changes an address; rebuilding keeps the lookup right should one ever do.
        _by_address.clear();
        for (std::size_t position = 0; position < _identities.size(); ++position) {
            _by_address[_identities[position]->address].push_back(position);
        }
    }
}

// A linear search; should two entries share an id, the first one is used.
std::optional<std::size_t> DeviceRegistry::_index_of(std::string_view identity_id) const
{
    for (std::size_t index = 0; index < _identities.size(); ++index) {
        if (_identities[index]->id == identity_id) {
            return index;
        }
    }
    return std::nullopt;
}

// Returns null for an unknown address; a list that is returned has at least one position. The
// pointer leads into _by_address, so it may be used only under the lock and until that map is
// rebuilt or replaced.
const std::vector<std::size_t>* DeviceRegistry::_positions_of(std::string_view address) const
{
    const auto found = is_upper_address(address) ? _by_address.find(address) : _by_address.find(upper_address(address));
    return found == _by_address.end() ? nullptr : &found->second;
}

// Builds the JSON of an open, unarchived identity with a fresh id and one name event that starts
// with the period. It neither stores nor saves anything; callers add groups or an end before they
// pass it to _append.
json DeviceRegistry::_new_identity(
    std::string_view address, std::string_view ble_name, std::string_view name, std::string_view valid_from)
{
    json identity = json::object();
    identity["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    identity["address"] = upper_address(address);
    identity["ble_name"] = std::string(ble_name);
    identity["valid_from"] = std::string(valid_from);
    identity["valid_to"] = nullptr;
    identity["archived"] = false;
    json event = json::object();
    event["from"] = std::string(valid_from);
    event["name"] = std::string(name);
    identity["name_events"] = json::array({std::move(event)});
    return identity;
}

// Finds the first or last name by the text of the start times, sorting pointers so that the stored
// order stays untouched. With equal times the stored order decides; without events the result is
// empty.
std::string DeviceRegistry::_period_name(const DeviceIdentity& identity, bool first)
{
    std::vector<const NameEvent*> events;
    for (const NameEvent& event : identity.name_events()) {
        events.push_back(&event);
    }
    if (events.empty()) {
        return {};
    }
    std::stable_sort(
        events.begin(), events.end(), [](const NameEvent* a, const NameEvent* b) { return a->from < b->from; });
    return trimmed(first ? events.front()->name : events.back()->name);
}

// Queries ------------------------------------------------------------------------------------

std::vector<DeviceIdentity> DeviceRegistry::identities(bool include_archived) const
{
    std::lock_guard guard(_lock);
    std::vector<DeviceIdentity> result;
    result.reserve(_identities.size());
    for (const auto& data : _identities) {
        if (include_archived || !data->archived) {
            result.push_back(DeviceIdentity(data));
        }
    }
    // Sorted by the text of valid_from and then by id, so that identities starting at the same
    // time keep a fixed order between calls.
    std::stable_sort(result.begin(), result.end(), [](const DeviceIdentity& a, const DeviceIdentity& b) {
        return std::tie(a.valid_from(), a.id()) < std::tie(b.valid_from(), b.id());
    });
    return result;
}

std::optional<DeviceIdentity> DeviceRegistry::by_id(std::string_view identity_id) const
{
    std::lock_guard guard(_lock);
    if (const auto index = _index_of(identity_id)) {
        return DeviceIdentity(_identities[*index]);
    }
    return std::nullopt;
}

std::optional<DeviceIdentity> DeviceRegistry::active_for_address(std::string_view address) const
{
    std::lock_guard guard(_lock);
    if (const auto* positions = _positions_of(address)) {
        // From the back, so that the identity added last wins if several of an address are open.
        for (auto position = positions->rbegin(); position != positions->rend(); ++position) {
            if (_identities[*position]->open) {
                return DeviceIdentity(_identities[*position]);
            }
        }
    }
    return std::nullopt;
}

std::optional<DeviceIdentity> DeviceRegistry::identity_for(std::string_view address, const Moment& when) const
{
    std::lock_guard guard(_lock);
    const auto* positions = _positions_of(address);
    if (!positions) {
        return std::nullopt;
    }
    LazyNow now(_clock);
    const Timestamp instant = datetime_with(when, now);
    // Where periods overlap or meet, the identity added last wins. After a rename into a new
    // device that is the successor, whose start equals the predecessor's end.
    for (auto position = positions->rbegin(); position != positions->rend(); ++position) {
        const auto& data = *_identities[*position];
        if (period_holds(data.from_instant, data.open, data.to_instant, instant, now)) {
            return DeviceIdentity(_identities[*position]);
        }
    }
    return std::nullopt;
}

// Identities are immutable values, so the pure queries below need not take the lock.
std::string DeviceRegistry::display_name(const DeviceIdentity& identity, const Moment& when) const
{
    // A group name takes precedence over the identity's own names, unless it consists of blanks
    // only.
    if (identity.in_group()) {
        if (std::string group = trimmed(identity.group_name()); !group.empty()) {
            return group;
        }
    }
    const auto fallback = [&identity]() {
        if (!identity.ble_name().empty()) {
            return identity.ble_name();
        }
        return identity.address().empty() ? std::string(DEFAULT_BLE_NAME) : identity.address();
    };
    const auto& events = identity.name_events();
    if (events.empty()) {
        return fallback();
    }
    // The last stored event is the answer when no moment is given, and also when the moment lies
    // before the start of every event.
    const NameEvent* chosen = &events.back();
    if (when.has_value()) {
        LazyNow now(_clock);
        const std::string stamp = timestamp_with(when, now);
        // Takes the latest stored event that had begun by then: with events from 10:00 and 12:00
        // on the same day, 11:00 gives the first and 12:00 the second.
        for (auto event = events.rbegin(); event != events.rend(); ++event) {
            if (event->from <= stamp) {
                chosen = &*event;
                break;
            }
        }
    }
    return chosen->name.empty() ? fallback() : chosen->name;
}

bool DeviceRegistry::contains(const DeviceIdentity& identity, const JournalRow& row) const
{
    const std::string& address = row.address();
    // Converts the row's address only if needed, as this runs for each row in rows_for.
    if (is_upper_address(address) ? address != identity.address() : upper_address(address) != identity.address()) {
        return false;
    }
    LazyNow now(_clock);
    const auto instant = row.instant();
    const auto& data = *identity._data;
    // A row whose timestamp cannot be read is tested as if it had been taken now.
    return period_holds(data.from_instant, data.open, data.to_instant, instant ? *instant : now(), now);
}

std::pair<Timestamp, std::optional<Timestamp>> DeviceRegistry::period_bounds(const DeviceIdentity& identity) const
{
    LazyNow now(_clock);
    const auto& data = *identity._data;
    // Unreadable bounds are replaced by the current time; an open period has no end at all, which
    // is different from one ending now.
    const Timestamp from = data.from_instant ? *data.from_instant : now();
    if (data.open) {
        return {from, std::nullopt};
    }
    return {from, data.to_instant ? *data.to_instant : now()};
}

std::vector<JournalRow> DeviceRegistry::rows_for(const DeviceIdentity& identity, std::span<const JournalRow> rows) const
{
    std::vector<JournalRow> result;
    for (const JournalRow& row : rows) {
        if (contains(identity, row)) {
            result.push_back(row);
        }
    }
    return result;
}

// Changes ------------------------------------------------------------------------------------

void DeviceRegistry::seed(std::span<const JournalRow> rows, const std::map<std::string, std::string>& legacy_names)
{
    // Creates one identity per address that has none yet, going through the rows once. An address
    // with any identity, even an archived one, is skipped, so repeated calls add nothing for it.
    std::lock_guard guard(_lock);
    std::vector<std::string> order;
    std::unordered_map<std::string, SeedCandidate, TextHash, std::equal_to<>> candidates;
    std::string upper;
    for (const JournalRow& row : rows) {
        const std::string& address = row.address();
        if (address.empty()) {
            continue;
        }
        std::string_view key = address;
        if (!is_upper_address(address)) {
            // The buffer outside the loop spares an allocation per row. key may point into it and
            // is valid for this row only, which is why the map and order get copies.
            upper = upper_address(address);
            key = upper;
        }
        if (_by_address.find(key) != _by_address.end()) {
            continue;
        }
        auto candidate = candidates.find(key);
        if (candidate == candidates.end()) {
            candidate = candidates.emplace(std::string(key), SeedCandidate {}).first;
            order.emplace_back(key);
        }
        SeedCandidate& seen = candidate->second;
        // The oldest readable moment: a row whose timestamp cannot be read would make the
        // identity begin now and leave every earlier reading without one.
        const bool readable = row.instant().has_value();
        const bool oldest_readable = seen.oldest != nullptr && seen.oldest->instant().has_value();
        // A readable row replaces an unreadable one, and among readable rows only a strictly
        // earlier one does, so the first of equals stays.
        if (!seen.oldest || (readable && (!oldest_readable || row.instant_less(*seen.oldest)))) {
            seen.oldest = &row;
        }
        // The negated comparison lets an equal row replace the previous one, so the last of equals
        // is kept.
        if (!seen.newest || !row.timestamp_text_less(*seen.newest)) {
            seen.newest = &row;
        }
    }
    if (order.empty()) {
        return;
    }
    LazyNow now(_clock);
    for (const std::string& address : order) {
        const SeedCandidate& seen = candidates.at(address);
        const std::string ble_name = !seen.newest->name().empty() ? seen.newest->name()
            : !seen.oldest->name().empty()                        ? seen.oldest->name()
                                                                  : std::string(DEFAULT_BLE_NAME);
        // The lookup uses the upper-case address, so legacy_names must have its keys in that form
        // to be found. A legacy name replaces only the shown name; ble_name still comes from the
        // rows.
        const auto legacy = legacy_names.find(address);
        const std::string& name = legacy != legacy_names.end() && !legacy->second.empty() ? legacy->second : ble_name;
        _append(_new_identity(address, ble_name, name, timestamp_with(Moment(seen.oldest->timestamp_text()), now)));
    }
    _save();
}

// Restores devices known only from the database as closed, archived identities that lie before or
// between the existing periods of their address. Returns how many were added; rows that do not
// qualify are skipped silently.
int DeviceRegistry::seed_database_history(std::span<const DatabaseNamePeriod> rows)
{
    std::lock_guard guard(_lock);
    LazyNow now(_clock);
    int added = 0;
    for (const DatabaseNamePeriod& row : rows) {
        const std::string address = upper_address(row.address);
        // The source is picked before trimming: a name of blanks only does not fall back to
        // ble_name but makes the row unusable.
        const std::string name = trimmed(!row.name.empty() ? row.name : !row.ble_name.empty() ? row.ble_name : address);
        if (address.empty() || name.empty() || !row.first_minute || !row.last_minute
            || !representable_minute(*row.first_minute) || !representable_minute(*row.last_minute)) {
            continue;
        }
        const Timestamp start {std::chrono::minutes(*row.first_minute)};
        // The last minute itself belongs to the period, so the end is one minute later: first 100
        // and last 109 give 100 to 110, ten minutes.
        Timestamp end {std::chrono::minutes(*row.last_minute + 1)};
        const auto* positions = _positions_of(address);
        if (positions) {
            const auto restored
                = [this](std::size_t position) { return _identities[position]->history_source == "database"; };
            // An address gets at most one restored identity. This makes a repeated call harmless
            // and also covers a second row of the same address in this call, as _append has
            // already updated the lookup.
            if (std::any_of(positions->begin(), positions->end(), restored)) {
                continue;
            }
            for (const std::size_t position : *positions) {
                const auto& data = *_identities[position];
                const Timestamp from = data.from_instant ? *data.from_instant : now();
                // Cuts the end where the next known identity begins: a row from 100 to 200 with an
                // identity starting at 150 becomes 100 to 150. Identities starting at or before
                // the row do not shorten it.
                if (from > start) {
                    end = std::min(end, from);
                }
            }
        }
        if (end <= start) {
            continue;
        }
        if (positions) {
            const auto covers = [&](std::size_t position) {
                const auto& data = *_identities[position];
                return period_holds(data.from_instant, data.open, data.to_instant, start, now);
            };
            // If the first minute already belongs to an identity, a second one would claim the
            // same readings.
            if (std::any_of(positions->begin(), positions->end(), covers)) {
                continue;
            }
        }
        json identity = _new_identity(address, row.ble_name.empty() ? DEFAULT_BLE_NAME : std::string_view(row.ble_name),
            name, timestamp_with(Moment(start), now));
        identity["valid_to"] = timestamp_with(Moment(end), now);
        identity["archived"] = true;
        // The mark that the check for restored identities looks for on the next call.
        identity["history_source"] = "database";
        _append(std::move(identity));
        ++added;
    }
    if (added > 0) {
        _save();
    }
    return added;
}

// Returns the open identity of the address, or begins a new one if all earlier ones are closed or
// none exists. A new BLE name is stored on the open identity, while the names given by the user
// stay as they are.
DeviceIdentity DeviceRegistry::ensure_active(std::string_view address, std::string_view ble_name, const Moment& when)
{
    std::lock_guard guard(_lock);
    const auto* positions = _positions_of(address);
    if (positions) {
        for (auto position = positions->rbegin(); position != positions->rend(); ++position) {
            const auto& data = *_identities[*position];
            if (!data.open) {
                continue;
            }
            if (!ble_name.empty() && ble_name != data.ble_name) {
                // Changes a copy, because the stored Data is shared with identities already handed
                // out.
                json changed = data.object;
                changed["ble_name"] = std::string(ble_name);
                _replace(*position, std::move(changed));
                _save();
            }
            // Looked up again by position, since _replace may have put a new object there and data
            // would refer to the old one.
            return DeviceIdentity(_identities[*position]);
        }
    }

    LazyNow now(_clock);
    const std::string stamp = timestamp_with(when, now);
    const std::string upper = upper_address(address);
    std::optional<DeviceIdentity> previous;
    if (positions) {
        // The identity added last serves as the model for the new one, which takes over its shown
        // name and group and, if none is passed, its BLE name.
        previous = DeviceIdentity(_identities[positions->back()]);
    }
    std::string new_ble_name(ble_name);
    if (new_ble_name.empty()) {
        new_ble_name = previous && !previous->ble_name().empty() ? previous->ble_name() : std::string(DEFAULT_BLE_NAME);
    }
    const std::string name = previous ? display_name(*previous) : !ble_name.empty() ? std::string(ble_name) : upper;
    json identity = _new_identity(upper, new_ble_name, name, stamp);
    if (previous && previous->in_group()) {
        identity["group_id"] = previous->group_id();
        identity["group_name"] = previous->group_name();
    }
    _append(std::move(identity));
    _save();
    return DeviceIdentity(_identities.back());
}

// With reuse_history the identity gets a further name event and keeps its readings, even if it is
// archived. Otherwise it is closed and archived at the moment given, and a new identity of the
// same address begins there; unlike in ensure_active, the successor does not inherit the group.
DeviceIdentity DeviceRegistry::rename(
    std::string_view identity_id, std::string_view new_name, bool reuse_history, const Moment& when)
{
    // Should the write fail, closing the old identity and adding the new one are undone together,
    // and the exception still reaches the caller.
    const UndoUnsaved undo(*this);
    std::lock_guard guard(_lock);
    LazyNow now(_clock);
    const std::string stamp = timestamp_with(when, now);
    const auto index = _index_of(identity_id);
    if (!index) {
        throw RegistryNotFoundError(not_found_text(identity_id));
    }
    const auto& data = *_identities[*index];
    if (reuse_history) {
        json changed = data.object;
        json& events = changed["name_events"];
        // operator[] creates a null entry if the key is missing, so this covers both a missing
        // list and one of the wrong type.
        if (!events.is_array()) {
            events = json::array();
        }
        json event = json::object();
        event["from"] = stamp;
        event["name"] = std::string(new_name);
        events.push_back(std::move(event));
        _replace(*index, std::move(changed));
        _save();
        return DeviceIdentity(_identities[*index]);
    }
    if (!data.open) {
        throw RegistryValueError("Nur ein aktives Gerät kann als neues Gerät angelegt werden.");
    }
    json closed = data.object;
    closed["valid_to"] = stamp;
    closed["archived"] = true;
    // Built before _replace, which can release the object that data refers to.
    json successor = _new_identity(
        data.address, data.ble_name.empty() ? DEFAULT_BLE_NAME : std::string_view(data.ble_name), new_name, stamp);
    _replace(*index, std::move(closed));
    _append(std::move(successor));
    // A single save after both steps, so that the file does not hold a closed device without its
    // successor.
    _save();
    return DeviceIdentity(_identities.back());
}

// Corrects the name of an existing event without moving its start. The event is found by comparing
// its stored start text with the text timestamp_with makes of valid_from, so the same instant
// written differently does not match.
DeviceIdentity DeviceRegistry::edit_name_event(
    std::string_view identity_id, const Moment& valid_from, std::string_view new_name)
{
    const UndoUnsaved undo(*this);
    std::lock_guard guard(_lock);
    LazyNow now(_clock);
    const std::string stamp = timestamp_with(valid_from, now);
    const std::string name = trimmed(new_name);
    if (name.empty()) {
        throw RegistryValueError("Der Gerätename darf nicht leer sein.");
    }
    const auto index = _index_of(identity_id);
    if (!index) {
        throw RegistryNotFoundError(not_found_text(identity_id));
    }
    json changed = _identities[*index]->object;
    const auto events = changed.find("name_events");
    if (events != changed.end() && events->is_array()) {
        for (json& event : *events) {
            if (!event.is_object() || text_at(event, "from") != stamp) {
                continue;
            }
            // Nothing changes, so the file is not rewritten.
            if (text_at(event, "name") == name) {
                return DeviceIdentity(_identities[*index]);
            }
            event["name"] = name;
            // event lies inside changed and must not be touched after this move.
            _replace(*index, std::move(changed));
            _save();
            return DeviceIdentity(_identities[*index]);
        }
    }
    throw RegistryNotFoundError("Namenszeitpunkt nicht gefunden: " + stamp);
}

} // namespace hygrowart
