/*
 * Builds compact rows from JSON objects or parsed fields, writes them back as JSON and derives the
 * measurement identifier. from_reading goes through from_json, which tries from_fields first; when
 * that refuses, or a value has an unexpected type, the row keeps its JSON in _written beside the
 * nearest compact values. Methods that reproduce the written form consult _written first, while
 * the numeric accessors read the compact members. Texts, contexts and written forms sit in three
 * process-wide pools, each with its own mutex, and rows hold plain pointers into them.
 */
#include "identities/journal_row.h"

#include "common/ascii_text.h"

#include "common/canonical_json.h"
#include "common/sha256.h"
#include "identities/timestamp_text.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace hygrowart {

// Four interned texts that many rows share through one pointer. Since each text has a single
// address, comparing the pointers in key() decides whether the texts are equal. The order given by
// operator< follows addresses, so it serves uniqueness in the set and is not alphabetical.
struct JournalRowContext {
    const std::string* name;
    const std::string* source;
    const std::string* session_id;
    const std::string* proxy_host;

    auto key() const { return std::tie(name, source, session_id, proxy_host); }
    bool operator<(const JournalRowContext& other) const { return key() < other.key(); }
};

namespace {

// Interned values are never freed, so rows may point at them from any thread for the whole run.
struct TextPool {
    std::mutex mutex;
    // A node-based set is required: rehashing moves the buckets but not the strings, so pointers
    // already held by rows stay valid as the pool grows.
    std::unordered_set<std::string> texts;
};

TextPool& text_pool()
{
    // Created on first use and deliberately never deleted, so references stay valid even while
    // other statics are destroyed at exit.
    static auto* const pool = new TextPool;
    return *pool;
}

struct ContextPool {
    std::mutex mutex;
    std::set<JournalRowContext> contexts;
};

// A thread's memory of recently interned values: pointers into a pool, one slot per hash. Only
// pointers, because a thread_local with a destructor is unsafe with MinGW's GCC 12, whose
// emulated TLS frees a thread's storage before the destructors run.
template <typename Value> using RecentlyInterned = std::array<const Value*, 256>;

// Pointers share their low bits (alignment): the multiplication carries every bit into the top
// byte, which picks the slot.
std::uint64_t mix_pointer(std::uint64_t hash, const void* pointer)
{
    return (hash ^ reinterpret_cast<std::uintptr_t>(pointer)) * 0x9E3779B97F4A7C15ULL;
}

const std::string& empty_text()
{
    return intern_text("");
}

// Written forms of unusual rows, shared by equal rows so a reload does not grow the pool.
struct WrittenPool {
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<const nlohmann::ordered_json>> by_text;
};

WrittenPool& written_pool()
{
    static auto* const pool = new WrittenPool;
    return *pool;
}

// Returns the one stored copy of an object, found by its dumped text. Rows compare _written as a
// pointer, so two equal unusual rows are equal only because both get the same address here. The
// dump is made before the lock is taken, which keeps the locked part short.
const nlohmann::ordered_json* intern_written(const nlohmann::ordered_json& object)
{
    // The replace handler matters: with the default handler, dump throws on invalid UTF-8, and one
    // bad received text would then stop the row from being built.
    std::string text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    WrittenPool& pool = written_pool();
    const std::lock_guard lock(pool.mutex);
    auto& slot = pool.by_text[std::move(text)];
    if (!slot) {
        slot = std::make_unique<const nlohmann::ordered_json>(object);
    }
    return slot.get();
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1; // upper-case digits are not the program's own form
}

// Reads "00 03 41 c5 64 00" (at most eight bytes) in exactly the form hex_byte_text writes.
bool parse_own_hex(std::string_view text, std::array<std::uint8_t, 8>& bytes, std::uint8_t& size)
{
    // On failure, size and bytes may hold the pairs read before the bad character, so a caller
    // that needs all or nothing must check the result.
    size = 0;
    if (text.empty()) {
        return true;
    }
    // Each byte takes two digits and a space, except that the last has no space. "00 03 41" has 8
    // characters: 9 is divisible by 3 and gives 3 bytes. Eight bytes make 23 characters, the
    // longest text accepted. This check also guarantees that position + 1 stays inside the text in
    // the loop.
    if ((text.size() + 1) % 3 != 0 || (text.size() + 1) / 3 > bytes.size()) {
        return false;
    }
    for (std::size_t position = 0; position < text.size(); position += 3) {
        const int high = hex_digit(text[position]);
        const int low = hex_digit(text[position + 1]);
        if (high < 0 || low < 0 || (position + 2 < text.size() && text[position + 2] != ' ')) {
            return false;
        }
        bytes[size++] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::string upper_case_text(std::string_view text)
{
    // Plain ASCII avoids the conversion to UTF-16 and back; other text needs Qt, because its
    // letters span several bytes.
    const bool ascii
        = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper().toStdString();
    }
    return ascii_upper(text);
}

// Finds a text without copying it: the view points into the object, which must outlive it. Missing
// and null both give no value and are not unusual. A value of another type sets the flag, which is
// never cleared here, so one flag can collect the outcome of many calls.
std::optional<std::string_view> text_of(const nlohmann::ordered_json& object, const char* key, bool& unusual)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        unusual = true;
        return std::nullopt;
    }
    return std::string_view(found->get_ref<const std::string&>());
}

std::optional<double> double_of(const nlohmann::ordered_json& object, const char* key, bool& unusual)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    // A non-number yields no value, while a whole number below still yields one: 21 gives 21.0 and
    // sets the flag, because the compact form would write it back as 21.0.
    if (!found->is_number()) {
        unusual = true;
        return std::nullopt;
    }
    unusual = unusual || !found->is_number_float(); // a whole number keeps its written form
    return found->get<double>();
}

std::optional<std::int64_t> integer_of(const nlohmann::ordered_json& object, const char* key, bool& unusual)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_number_integer()) {
        // A fractional type is unusual even when its value is whole: 87.0 reads as 87, but writing
        // 87 would change the text.
        unusual = true;
        if (found->is_number()) {
            return static_cast<std::int64_t>(found->get<double>()); // cut toward zero
        }
        return std::nullopt;
    }
    return found->get<std::int64_t>();
}

// The keys an unusual row keeps, in the same order in which to_json writes a compact row. Since
// from_json copies them in this order, two objects that differ only in key order or in unknown
// keys share one interned form.
constexpr const char* KNOWN_KEYS[] = {"timestamp", "address", "name", "temperature_c", "relative_humidity_percent",
    "battery_percent", "rssi_dbm", "manufacturer_data_hex", "source", "session_id", "proxy_host"};

// Changes a value only for rows kept as written, since from_fields refuses numbers outside this
// range beforehand. For example, 40000 becomes 32767 for the typed accessor, while the written
// form still holds 40000.
std::int16_t clamp_to_int16(std::int64_t value)
{
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, INT16_MIN, INT16_MAX));
}

} // namespace

// Looks in the thread's own table first and takes the pool's lock only on a miss. Different texts
// can fall on the same slot, so the stored string is compared before it is used. A newcomer simply
// replaces the slot's pointer; the replaced string stays in the pool, so nothing is lost but the
// shortcut.
const std::string& intern_text(std::string_view text)
{
    // Rows repeat a handful of texts millions of times; a per-thread memory of the recent ones
    // spares the shared lock on the journal's hot path.
    thread_local RecentlyInterned<std::string> recent {};
    const std::string*& slot = recent[std::hash<std::string_view> {}(text) % recent.size()];
    if (slot != nullptr && *slot == text) {
        return *slot;
    }
    TextPool& pool = text_pool();
    {
        const std::lock_guard lock(pool.mutex);
        slot = &*pool.texts.emplace(text).first;
    }
    return *slot;
}

namespace {

// Declared ahead because the default constructor below already needs it.
const JournalRowContext* intern_context(
    std::string_view name, std::string_view source, std::string_view session_id, std::string_view proxy_host);

} // namespace

// Even an empty row points at real interned texts, so accessors can dereference _address and
// _context without a null check. The empty context is looked up once and then reused for each new
// row.
JournalRow::JournalRow() : _address(&empty_text())
{
    static const JournalRowContext* const empty_context = intern_context("", "", "", "");
    _context = empty_context;
}

namespace {

const JournalRowContext* intern_context(
    std::string_view name, std::string_view source, std::string_view session_id, std::string_view proxy_host)
{
    static auto* const pool = new ContextPool;
    // The texts are interned first, so that both the hash and the comparison below can work on
    // addresses alone.
    const JournalRowContext wanted {
        &intern_text(name), &intern_text(source), &intern_text(session_id), &intern_text(proxy_host)};
    thread_local RecentlyInterned<JournalRowContext> recent {};
    const std::uint64_t hash = mix_pointer(
        mix_pointer(mix_pointer(mix_pointer(0, wanted.name), wanted.source), wanted.session_id), wanted.proxy_host);
    static_assert(std::tuple_size_v<RecentlyInterned<JournalRowContext>> == 256);
    // The shift leaves the top 8 bits, a number from 0 to 255, which fits the 256 slots exactly.
    // The assertion above ties the two together: changing the table's size means changing the
    // shift as well.
    const JournalRowContext*& slot = recent[hash >> 56];
    if (slot != nullptr && slot->key() == wanted.key()) {
        return slot;
    }
    {
        const std::lock_guard lock(pool->mutex);
        // Set nodes do not move on later insertions, so this address can be kept in rows and in
        // the thread's table. If another thread inserted the same context first, insert returns
        // that existing node.
        slot = &*pool->contexts.insert(wanted).first;
    }
    return slot;
}

} // namespace

// Goes through JSON so that a reading is judged by the same rules as a journal line, and a value
// the compact form cannot hold is kept as written here too.
JournalRow JournalRow::from_reading(
    const H5075Reading& reading, std::string_view source, std::string_view session_id, std::string_view proxy_host)
{
    nlohmann::ordered_json row = to_dict(reading);
    row["source"] = source;
    if (!session_id.empty()) {
        row["session_id"] = session_id;
    }
    if (!proxy_host.empty()) {
        row["proxy_host"] = proxy_host;
    }
    return from_json(row);
}

// Builds a row only when the compact members can carry its values; otherwise it returns nothing
// and the half-filled row is discarded. The two timestamp numbers win over the text when both are
// given, and a row with neither is still accepted, just without HAS_TIMESTAMP.
std::optional<JournalRow> JournalRow::from_fields(const JournalRowFields& fields)
{
    JournalRow row;
    if (fields.epoch_seconds) {
        row._epoch_seconds = *fields.epoch_seconds;
        row._utc_offset_minutes = static_cast<std::int16_t>(fields.utc_offset_minutes);
        row._flags |= HAS_TIMESTAMP;
    } else if (fields.timestamp) {
        int offset_minutes = 0;
        // Only a text that writes back identically may be dropped and rebuilt from the numbers.
        if (!parse_own_timestamp(*fields.timestamp, row._epoch_seconds, offset_minutes)) {
            return std::nullopt;
        }
        row._utc_offset_minutes = static_cast<std::int16_t>(offset_minutes);
        row._flags |= HAS_TIMESTAMP;
    }
    // The compact form cannot tell a missing payload from an empty one, so a missing one is
    // refused here and kept as written by from_json. An empty text is accepted as zero bytes.
    if (!fields.manufacturer_data_hex
        || !parse_own_hex(*fields.manufacturer_data_hex, row._payload, row._payload_size)) {
        return std::nullopt;
    }
    // Refusing instead of clamping keeps the true number: take_values would silently store 32767
    // for 40000.
    for (const auto& value : {fields.battery_percent, fields.rssi_dbm}) {
        if (value && (*value < INT16_MIN || *value > INT16_MAX)) {
            return std::nullopt;
        }
    }
    row.take_values(fields);
    return row;
}

JournalRow JournalRow::from_json(const nlohmann::ordered_json& object)
{
    // An array, number or other non-object gives an empty row rather than an exception.
    if (!object.is_object()) {
        return JournalRow();
    }
    bool unusual = false;
    JournalRowFields fields;
    fields.timestamp = text_of(object, "timestamp", unusual);
    fields.address = text_of(object, "address", unusual);
    fields.name = text_of(object, "name", unusual);
    fields.temperature_c = double_of(object, "temperature_c", unusual);
    fields.relative_humidity_percent = double_of(object, "relative_humidity_percent", unusual);
    fields.battery_percent = integer_of(object, "battery_percent", unusual);
    fields.rssi_dbm = integer_of(object, "rssi_dbm", unusual);
    fields.manufacturer_data_hex = text_of(object, "manufacturer_data_hex", unusual);
    fields.source = text_of(object, "source", unusual);
    fields.session_id = text_of(object, "session_id", unusual);
    fields.proxy_host = text_of(object, "proxy_host", unusual);
    // The flag covers wrong types, while from_fields covers values of the right type that do not
    // fit. Either way the fields already read are used again below.
    if (!unusual) {
        if (auto row = from_fields(fields)) {
            return *row;
        }
    }

    // Keep the written form of the known keys, and the nearest compact values for the typed
    // accessors.
    JournalRow row;
    nlohmann::ordered_json written = nlohmann::ordered_json::object();
    for (const char* key : KNOWN_KEYS) {
        if (const auto found = object.find(key); found != object.end()) {
            written[key] = *found;
        }
    }
    row._written = intern_written(written);
    if (fields.timestamp) {
        if (const auto parsed = parse_timestamp(*fields.timestamp)) {
            // Floor goes to the earlier second, also before 1970: half a second before the epoch
            // becomes -1, where a plain cast would give 0. The fraction is not lost, since
            // instant() reads the written text again.
            row._epoch_seconds = std::chrono::floor<std::chrono::seconds>(parsed->instant).time_since_epoch().count();
            row._utc_offset_minutes = static_cast<std::int16_t>(effective_offset_seconds(*parsed) / 60);
            row._flags |= HAS_TIMESTAMP;
        }
    }
    if (fields.manufacturer_data_hex) {
        // The result can be ignored: manufacturer_data_hex() and the identity text of such a row
        // take the payload from _written.
        parse_own_hex(*fields.manufacturer_data_hex, row._payload, row._payload_size);
    }
    row.take_values(fields);
    return row;
}

// Shared last step of from_fields and from_json. It sets the presence flags for the numbers, while
// the timestamp and payload are the caller's task. Absent texts become empty ones, so the
// difference between missing and empty survives only in _written.
void JournalRow::take_values(const JournalRowFields& fields)
{
    if (fields.temperature_c) {
        _temperature_c = *fields.temperature_c;
        _flags |= HAS_TEMPERATURE;
    }
    if (fields.relative_humidity_percent) {
        _relative_humidity_percent = *fields.relative_humidity_percent;
        _flags |= HAS_HUMIDITY;
    }
    if (fields.battery_percent) {
        _battery_percent = clamp_to_int16(*fields.battery_percent);
        _flags |= HAS_BATTERY;
    }
    if (fields.rssi_dbm) {
        _rssi_dbm = clamp_to_int16(*fields.rssi_dbm);
        _flags |= HAS_RSSI;
    }
    _address = &intern_text(fields.address.value_or(""));
    _context = intern_context(fields.name.value_or(""), fields.source.value_or(""), fields.session_id.value_or(""),
        fields.proxy_host.value_or(""));
}

// For a row kept as written, any non-null value counts, even one that cannot be parsed. Such a row
// has a timestamp here but no instant().
bool JournalRow::has_timestamp() const
{
    if (_written != nullptr) {
        const auto found = _written->find("timestamp");
        return found != _written->end() && !found->is_null();
    }
    return (_flags & HAS_TIMESTAMP) != 0;
}

bool JournalRow::timestamp_text_less(const JournalRow& other) const
{
    const bool compact = _written == nullptr && other._written == nullptr;
    // One row kept as written is enough to need real texts on both sides, because its spelling may
    // not follow the order of the numbers.
    if (!compact) {
        return timestamp_text() < other.timestamp_text();
    }
    const bool mine = (_flags & HAS_TIMESTAMP) != 0;
    const bool theirs = (other._flags & HAS_TIMESTAMP) != 0;
    // Two rows without a timestamp are equal, neither less than the other, which sorting requires.
    if (!mine || !theirs) {
        return !mine && theirs;
    }
    // The text is the local clock reading, then the offset's sign ('+' before '-'), then its
    // digits: the same order as these numbers.
    const auto key = [](const JournalRow& row) {
        return std::tuple(row._epoch_seconds + row._utc_offset_minutes * 60LL, row._utc_offset_minutes < 0,
            std::abs(row._utc_offset_minutes));
    };
    return key(*this) < key(other);
}

bool JournalRow::instant_less(const JournalRow& other) const
{
    const bool mine = (_flags & HAS_TIMESTAMP) != 0;
    const bool theirs = (other._flags & HAS_TIMESTAMP) != 0;
    if (!mine || !theirs) {
        return !mine && theirs;
    }
    // Two compact rows hold whole seconds, so comparing the integers is exact and needs no
    // parsing.
    if (_written == nullptr && other._written == nullptr) {
        return _epoch_seconds < other._epoch_seconds;
    }
    // Rows kept as written may carry fractions of a second.
    return *instant() < *other.instant();
}

std::string JournalRow::timestamp_text() const
{
    if (_written != nullptr) {
        const auto found = _written->find("timestamp");
        if (found == _written->end() || found->is_null()) {
            return {};
        }
        // A timestamp that is not a string, such as a bare number, is returned as its JSON text.
        return found->is_string() ? found->get<std::string>() : found->dump();
    }
    if ((_flags & HAS_TIMESTAMP) == 0) {
        return {};
    }
    return timestamp_text_with_offset(Timestamp {std::chrono::seconds(_epoch_seconds)}, _utc_offset_minutes * 60);
}

std::optional<Timestamp> JournalRow::instant() const
{
    // For a row kept as written, from_json sets this flag only after parse_timestamp has accepted
    // the same text, which is why the result below is dereferenced unchecked.
    if ((_flags & HAS_TIMESTAMP) == 0) {
        return std::nullopt;
    }
    if (_written != nullptr) {
        // Keeps the fractions of a second that the compact form drops.
        return parse_timestamp(timestamp_text())->instant;
    }
    return Timestamp {std::chrono::seconds(_epoch_seconds)};
}

const std::string& JournalRow::address() const
{
    return *_address;
}

const std::string& JournalRow::name() const
{
    return *_context->name;
}

std::optional<double> JournalRow::temperature_c() const
{
    return (_flags & HAS_TEMPERATURE) ? std::optional(_temperature_c) : std::nullopt;
}

std::optional<double> JournalRow::relative_humidity_percent() const
{
    return (_flags & HAS_HUMIDITY) ? std::optional(_relative_humidity_percent) : std::nullopt;
}

std::optional<int> JournalRow::battery_percent() const
{
    return (_flags & HAS_BATTERY) ? std::optional<int>(_battery_percent) : std::nullopt;
}

std::optional<int> JournalRow::rssi_dbm() const
{
    return (_flags & HAS_RSSI) ? std::optional<int>(_rssi_dbm) : std::nullopt;
}

std::string JournalRow::manufacturer_data_hex() const
{
    if (_written != nullptr) {
        const auto found = _written->find("manufacturer_data_hex");
        return found != _written->end() && found->is_string() ? found->get<std::string>() : std::string();
    }
    return hex_byte_text(std::span(_payload.data(), _payload_size));
}

const std::string& JournalRow::source() const
{
    return *_context->source;
}

std::string_view JournalRow::effective_source() const
{
    return _context->source->empty() ? SOURCE_ADVERTISEMENT : std::string_view(*_context->source);
}

const std::string& JournalRow::session_id() const
{
    return *_context->session_id;
}

const std::string& JournalRow::proxy_host() const
{
    return *_context->proxy_host;
}

std::string JournalRow::measurement_identity_text() const
{
    std::string text;
    append_measurement_identity_text(text);
    return text;
}

// Appends six keys in alphabetical order. Name, signal strength, source, session and host stay
// out, so the same measurement arriving by another road gets the same identifier. Missing numbers
// enter as null and missing texts as empty text in both branches. Changing a key, its order or a
// number's format changes the digests and breaks the match with identifiers computed earlier.
void JournalRow::append_measurement_identity_text(std::string& text) const
{
    if (_written != nullptr) {
        // Values of unusual rows enter as they were written.
        nlohmann::ordered_json identity;
        // Null is treated like a missing key, just as the compact form does.
        const auto value_or = [&](const char* key, const nlohmann::ordered_json& fallback) {
            const auto found = _written->find(key);
            return found != _written->end() && !found->is_null() ? *found : fallback;
        };
        nlohmann::ordered_json address = value_or("address", "");
        identity["address"]
            = address.is_string() ? nlohmann::ordered_json(upper_case_text(address.get<std::string>())) : address;
        identity["battery_percent"] = value_or("battery_percent", nullptr);
        identity["manufacturer_data_hex"] = value_or("manufacturer_data_hex", "");
        identity["relative_humidity_percent"] = value_or("relative_humidity_percent", nullptr);
        identity["temperature_c"] = value_or("temperature_c", nullptr);
        identity["timestamp"] = value_or("timestamp", "");
        text += canonical_json_text(identity);
        return;
    }
    // The compact form is written straight into the text: this runs for every journal row at
    // every start.
    text += "{\"address\":";
    const bool ascii_address
        = std::all_of(_address->begin(), _address->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii_address) {
        const std::size_t start = text.size() + 1;
        append_canonical_string(text, *_address);
        for (std::size_t index = start; index < text.size(); ++index) {
            if (text[index] >= 'a' && text[index] <= 'z') {
                text[index] = static_cast<char>(text[index] - 'a' + 'A');
            }
        }
    } else {
        append_canonical_string(text, upper_case_text(*_address));
    }
    text += ",\"battery_percent\":";
    if (_flags & HAS_BATTERY) {
        append_canonical_integer(text, _battery_percent);
    } else {
        text += "null";
    }
    text += R"(,"manufacturer_data_hex":")";
    static constexpr char DIGITS[] = "0123456789abcdef";
    // Writes the same form as parse_own_hex reads, without a temporary string: byte 0x41 gives '4'
    // from its upper half and '1' from its lower, with a space before each byte but the first.
    for (std::uint8_t index = 0; index < _payload_size; ++index) {
        if (index > 0) {
            text.push_back(' ');
        }
        text.push_back(DIGITS[_payload[index] >> 4]);
        text.push_back(DIGITS[_payload[index] & 0x0f]);
    }
    text += R"(","relative_humidity_percent":)";
    if (_flags & HAS_HUMIDITY) {
        append_canonical_double(text, _relative_humidity_percent);
    } else {
        text += "null";
    }
    text += ",\"temperature_c\":";
    if (_flags & HAS_TEMPERATURE) {
        append_canonical_double(text, _temperature_c);
    } else {
        text += "null";
    }
    text += R"(,"timestamp":")";
    // Without a timestamp the quotes stay empty, matching the fallback used for rows kept as
    // written.
    if (_flags & HAS_TIMESTAMP) {
        text += timestamp_text_with_offset(Timestamp {std::chrono::seconds(_epoch_seconds)}, _utc_offset_minutes * 60);
    }
    text += "\"}";
}

MeasurementId JournalRow::measurement_id() const
{
    std::string text;
    // Only spares reallocations while appending; a longer text still grows the string as usual.
    text.reserve(192);
    append_measurement_identity_text(text);
    return sha256(text);
}

std::string JournalRow::measurement_id_hex() const
{
    return hex_text(measurement_id());
}

// An unusual row returns its stored object unchanged. A compact row writes absent numbers as null
// but leaves out an absent timestamp, source, session or host, and from_json reads both forms back
// as absent.
nlohmann::ordered_json JournalRow::to_json() const
{
    if (_written != nullptr) {
        return *_written;
    }
    nlohmann::ordered_json row;
    const auto optional_value
        = [](auto value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr); };
    if (_flags & HAS_TIMESTAMP) {
        row["timestamp"] = timestamp_text();
    }
    row["address"] = *_address;
    row["name"] = *_context->name;
    row["temperature_c"] = optional_value(temperature_c());
    row["relative_humidity_percent"] = optional_value(relative_humidity_percent());
    row["battery_percent"] = optional_value(battery_percent());
    row["rssi_dbm"] = optional_value(rssi_dbm());
    row["manufacturer_data_hex"] = manufacturer_data_hex();
    if (!_context->source->empty()) {
        row["source"] = *_context->source;
    }
    if (!_context->session_id->empty()) {
        row["session_id"] = *_context->session_id;
    }
    if (!_context->proxy_host->empty()) {
        row["proxy_host"] = *_context->proxy_host;
    }
    return row;
}

} // namespace hygrowart
