// Airing detection over the store: one streamed pass per device, clustering, the outdoor and
// simultaneity checks, the classification, one replacing write and the CSV copy. A run holds a
// ring of the last minutes of one device and the candidates, never a device's whole history.

#include "analysis/ventilation_detection.h"

#include "common/number_text.h"
#include "platform/local_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <system_error>

namespace hygrowart {

namespace {

// A step of this size within ten minutes is a signal of 1.
constexpr double TEMPERATURE_UNIT_C = 0.8;
constexpr double HUMIDITY_UNIT_PERCENT = 6.0;
constexpr double ABSOLUTE_HUMIDITY_UNIT_G_M3 = 0.7;

// Has to stay below RecentMinutes::SLOTS; otherwise the ring would overwrite the earlier minute
// before its comparison is done.
constexpr std::int64_t STEP_MINUTES = 10;
// A candidate starting more than this after the previous one opens a new group.
constexpr std::int64_t CLUSTER_GAP_MINUTES = 30;
// Rows between two questions whether to go on, inside one device.
constexpr std::int64_t ROWS_PER_CHECK = 1 << 16;

constexpr double DIRECTION_LIMIT = 0.25;

// Only the name goes through normalize_name, so a keyword has to be written as that function would
// leave it. It matches anywhere in the name, also inside a longer word.
constexpr std::array<std::string_view, 14> OUTDOOR_KEYWORDS = {"aussen", "außen", "auto", "garage", "schuppen", "dach",
    "skyll", "sternwarte", "kabost", "kabwest", "kühl", "kuehl", "kühlschrank", "kuehlschrank"};
constexpr std::array<std::string_view, 3> WET_ROOM_KEYWORDS = {"bad", "dusche", "sauna"};

// The order has to match the fields returned by ventilation_csv_fields; the two lists are tied by
// position alone.
constexpr std::array<std::string_view, 12> CSV_HEADER
    = {"Beginn", "Ende", "Gerät", "Richtung", "Vertrauen", "Punktwert", "ΔT °C", "ΔrF %-Pkt.", "Δabsolute Feuchte g/m³",
        "Außenabgleich", "gleichzeitige Geräte", "Begründung"};

struct Signals {
    double temperature;
    double humidity;
    double absolute_humidity;
};

Signals signals_of(const VentilationStep& step)
{
    return {std::abs(step.delta_temperature_c) / TEMPERATURE_UNIT_C,
        std::abs(step.delta_humidity_percent) / HUMIDITY_UNIT_PERCENT,
        std::abs(step.delta_absolute_humidity_g_m3) / ABSOLUTE_HUMIDITY_UNIT_G_M3};
}

bool contains_keyword(std::string_view name, std::span<const std::string_view> keywords)
{
    const std::string normalized = normalize_name(name);
    return std::any_of(keywords.begin(), keywords.end(),
        [&](std::string_view keyword) { return normalized.find(keyword) != std::string::npos; });
}

std::string decimal_text(double value, int decimals, bool sign = false)
{
    return fixed_decimals(value, decimals, sign);
}

// Filled in stages: collect_candidates sets the measured values, score and direction,
// add_outdoor_support and count_simultaneous the two counts, classify the confidence and
// explanation. The start and end values are kept so that the outdoor comparison needs no second
// read of the room's minutes.
struct Candidate {
    std::size_t device = 0; // index in the device list
    std::int64_t start_minute = 0;
    std::int64_t end_minute = 0;
    double delta_temperature_c = 0.0;
    double delta_humidity_percent = 0.0;
    double delta_absolute_humidity_g_m3 = 0.0;
    double score = 0.0;
    std::int64_t outdoor_support = 0;
    std::int64_t simultaneous_devices = 1;
    std::string confidence = "Hinweis";
    std::string direction = "Luftwechsel";
    std::string explanation;
    double start_temperature_c = 0.0;
    double end_temperature_c = 0.0;
    double start_absolute_humidity_g_m3 = 0.0;
    double end_absolute_humidity_g_m3 = 0.0;
};

struct Device {
    std::string key;
    std::string display_name;
    bool outdoor_like = false;
    bool wet_room = false;
};

// One minute of the outdoor reference.
struct OutdoorMinute {
    std::int64_t minute;
    double temperature_c;
    double absolute_humidity_g_m3;
};

// The minutes of the last ten: slot minute % 16 holds the newest minute with that remainder, so
// the minute exactly ten before is found in one look, and minutes eleven or nine before never
// stand in for it.
class RecentMinutes {
public:
    struct Value {
        std::int64_t minute = NONE;
        double temperature_c = 0.0;
        double humidity_percent = 0.0;
        double absolute_humidity_g_m3 = 0.0;
    };

    // The stored minute is compared because minutes 16 apart share a slot: 90 and 106 both map to
    // slot 10, and asking for 90 after 106 was stored gives null. The pointer leads into the ring,
    // and what it shows changes with the next put into that slot.
    const Value* at(std::int64_t minute) const
    {
        const Value& slot = _slots[slot_of(minute)];
        return slot.minute == minute ? &slot : nullptr;
    }
    void put(const Value& value) { _slots[slot_of(value.minute)] = value; }

private:
    static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min();
    static constexpr std::size_t SLOTS = 16; // more than the ten-minute step, a power of two
    // The mask equals a modulo only because SLOTS is a power of two. After the unsigned conversion
    // a minute before 1970 also lands in 0 to 15, such as -1 in slot 15.
    static std::size_t slot_of(std::int64_t minute) { return static_cast<std::size_t>(minute) & (SLOTS - 1); }

    std::array<Value, SLOTS> _slots {};
};

// Collects a device's candidates in minute order and keeps the best of each chain.
class CandidateClusters {
public:
    explicit CandidateClusters(std::vector<Candidate>& kept) : _kept(kept) { }

    // The gap is measured from the previous candidate, not from the first or the best, so a chain
    // can run on for long. Starts at 100, 125, 150 and 185 form two groups: 150 is within 30
    // minutes of 125, while 185 is 35 after 150. Candidates have to arrive in ascending start
    // order.
    void add(Candidate candidate)
    {
        if (_best && candidate.start_minute - _previous_start > CLUSTER_GAP_MINUTES) {
            close();
        }
        // Remembered for each candidate, also one that loses on score, since weaker ones still
        // carry the chain on. It is read before the move below.
        _previous_start = candidate.start_minute;
        if (!_best || candidate.score > _best->score) {
            _best = std::move(candidate);
        }
    }
    // Hands the best candidate over and empties the slot, so a second call adds nothing. The last
    // chain of a device has no successor to close it and needs this call after the final row.
    void close()
    {
        if (_best) {
            _kept.push_back(std::move(*_best));
            _best.reset();
        }
    }

private:
    std::vector<Candidate>& _kept;
    std::optional<Candidate> _best;
    std::int64_t _previous_start = 0;
};

// An empty function means run to the end. The message promises unchanged events, which holds only
// while each call comes before store_events.
void check_keep_going(const KeepGoing& keep_going)
{
    if (keep_going && !keep_going()) {
        throw OperationCancelled("Die Lüftungsanalyse wurde abgebrochen; die gespeicherten Hinweise sind unverändert.");
    }
}

std::vector<Device> measured_devices(SqliteConnection& connection)
{
    // Devices without a single minute are left out, so the progress count covers only devices with
    // data. The key breaks ties between equal names and makes the order, and with it the choice of
    // the reference, repeatable.
    SqliteStatement statement
        = connection.prepare("SELECT d.device_key, d.display_name FROM devices d WHERE EXISTS "
                             "(SELECT 1 FROM minute_measurements m WHERE m.device_key = d.device_key) "
                             "ORDER BY d.display_name COLLATE NOCASE, d.device_key");
    std::vector<Device> devices;
    while (statement.step()) {
        Device device {statement.column_text(0), statement.column_text(1)};
        device.outdoor_like = _is_outdoor_like(device.display_name);
        device.wet_room = _is_wet_room(device.display_name);
        devices.push_back(std::move(device));
    }
    return devices;
}

// Streams one device's minutes in time order.
void collect_candidates(SqliteStatement& minutes, const Device& device, std::size_t device_index,
    std::vector<Candidate>& candidates, const KeepGoing& keep_going)
{
    // The statement is shared by the devices, and SQLite takes new bindings only after a reset.
    minutes.reset();
    minutes.bind(1, device.key);
    RecentMinutes recent;
    CandidateClusters clusters(candidates);
    std::int64_t rows = 0;
    while (minutes.step()) {
        // Counted before the skips below, so a long stretch of incomplete minutes can still be
        // cancelled. 65536 rows are about 45 days at one row per minute.
        if (++rows % ROWS_PER_CHECK == 0) {
            check_keep_going(keep_going);
        }
        // A minute lacking either value is not put into the ring, so it can serve neither as the
        // end nor as the start of a step.
        if (minutes.is_null(1) || minutes.is_null(2)) {
            continue;
        }
        RecentMinutes::Value now {minutes.column_int64(0), minutes.column_double(1), minutes.column_double(2), 0.0};
        now.absolute_humidity_g_m3 = absolute_humidity(now.temperature_c, now.humidity_percent);
        // Looked up before the put. The pointer stays good afterwards because minutes ten apart
        // never share one of the 16 slots, so storing the current minute cannot overwrite the
        // earlier one.
        const RecentMinutes::Value* before = recent.at(now.minute - STEP_MINUTES);
        recent.put(now);
        if (before == nullptr) {
            continue;
        }
        const VentilationStep step {now.temperature_c - before->temperature_c,
            now.humidity_percent - before->humidity_percent,
            now.absolute_humidity_g_m3 - before->absolute_humidity_g_m3};
        if (!is_ventilation_step(step)) {
            continue;
        }
        Candidate candidate;
        candidate.device = device_index;
        // Each candidate spans exactly ten minutes. A kept event is the strongest such step of its
        // chain and does not cover the chain's full length.
        candidate.start_minute = before->minute;
        candidate.end_minute = now.minute;
        candidate.delta_temperature_c = step.delta_temperature_c;
        candidate.delta_humidity_percent = step.delta_humidity_percent;
        candidate.delta_absolute_humidity_g_m3 = step.delta_absolute_humidity_g_m3;
        candidate.score = ventilation_score(step);
        candidate.direction = _direction(step.delta_temperature_c, step.delta_absolute_humidity_g_m3);
        candidate.start_temperature_c = before->temperature_c;
        candidate.end_temperature_c = now.temperature_c;
        candidate.start_absolute_humidity_g_m3 = before->absolute_humidity_g_m3;
        candidate.end_absolute_humidity_g_m3 = now.absolute_humidity_g_m3;
        clusters.add(std::move(candidate));
    }
    clusters.close();
}

// Devices with a candidate in the same ten-minute bucket or a neighbouring one.
void count_simultaneous(std::vector<Candidate>& candidates)
{
    // Filled completely before the second loop counts, as a candidate has to see devices that come
    // later in the list too. Sets count a device once, however many candidates it has in a bucket.
    std::map<std::int64_t, std::set<std::size_t>> devices_by_bucket;
    const auto bucket_of = [](std::int64_t minute) {
        // Rounded down also before 1970, so every bucket is ten minutes long.
        return minute >= 0 ? minute / 10 : -((-minute + 9) / 10);
    };
    for (const Candidate& candidate : candidates) {
        devices_by_bucket[bucket_of(candidate.start_minute)].insert(candidate.device);
    }
    for (Candidate& candidate : candidates) {
        const std::int64_t bucket = bucket_of(candidate.start_minute);
        // The count includes the candidate's own device, so it is at least 1. A start at minute
        // 109 is in bucket 10 and meets starts from 90 to 119.
        std::set<std::size_t> devices {candidate.device};
        for (std::int64_t near = bucket - 1; near <= bucket + 1; ++near) {
            if (const auto found = devices_by_bucket.find(near); found != devices_by_bucket.end()) {
                devices.insert(found->second.begin(), found->second.end());
            }
        }
        candidate.simultaneous_devices = static_cast<std::int64_t>(devices.size());
    }
}

// The outdoor reference's values at the start and end minutes of the other devices' candidates,
// in minute order: loaded once, and only where a comparison needs them, so a run never holds a
// whole device's minutes.
std::vector<OutdoorMinute> outdoor_values(SqliteConnection& connection, const std::vector<Candidate>& candidates,
    const Device& reference, std::size_t reference_index, const KeepGoing& keep_going)
{
    std::vector<std::int64_t> wanted;
    for (const Candidate& candidate : candidates) {
        if (candidate.device != reference_index) {
            wanted.push_back(candidate.start_minute);
            wanted.push_back(candidate.end_minute);
        }
    }
    // Ascending order carries over to the result, where outdoor_at searches by bisection. Removing
    // duplicates saves repeated lookups when several rooms changed in the same minute.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    SqliteStatement lookup = connection.prepare("SELECT temperature_c, humidity_percent FROM minute_measurements "
                                                "WHERE device_key = ?1 AND minute_epoch = ?2");
    // The key is bound once, since a reset leaves an SQLite statement's bindings in place; only
    // the minute changes.
    lookup.bind(1, reference.key);
    std::vector<OutdoorMinute> values;
    std::int64_t looked_up = 0;
    for (const std::int64_t minute : wanted) {
        if (++looked_up % ROWS_PER_CHECK == 0) {
            check_keep_going(keep_going);
        }
        lookup.reset();
        lookup.bind(2, minute);
        if (lookup.step() && !lookup.is_null(0) && !lookup.is_null(1)) {
            const double temperature = lookup.column_double(0);
            values.push_back({minute, temperature, absolute_humidity(temperature, lookup.column_double(1))});
        }
    }
    return values;
}

const OutdoorMinute* outdoor_at(const std::vector<OutdoorMinute>& outdoor, std::int64_t minute)
{
    const auto found = std::lower_bound(outdoor.begin(), outdoor.end(), minute,
        [](const OutdoorMinute& value, std::int64_t wanted) { return value.minute < wanted; });
    return found != outdoor.end() && found->minute == minute ? &*found : nullptr;
}

// Whether the room moved more than `margin` towards the outdoor value.
bool moved_towards(double room_start, double room_end, double outdoor_start, double outdoor_end, double margin)
{
    // Compares the distance to the outdoor value at the end with the one at the start, each
    // against the outdoor value of its own minute. A room going from 21 to 19 °C with 5 °C outside
    // closes in from 16 to 14, and 14 + 0.15 < 16 holds.
    return std::abs(room_end - outdoor_end) + margin < std::abs(room_start - outdoor_start);
}

void add_outdoor_support(
    std::vector<Candidate>& candidates, const std::vector<OutdoorMinute>& outdoor, std::optional<std::size_t> reference)
{
    // Without a reference the support stays 0 for each candidate, and classify can then give no
    // more than "Hinweis" to an indoor device.
    if (!reference) {
        return;
    }
    for (Candidate& candidate : candidates) {
        if (candidate.device == *reference) {
            continue;
        }
        const OutdoorMinute* start = outdoor_at(outdoor, candidate.start_minute);
        const OutdoorMinute* end = outdoor_at(outdoor, candidate.end_minute);
        if (start == nullptr || end == nullptr) {
            continue;
        }
        // One point each for temperature and absolute humidity, so the sum is 0, 1 or 2. The same
        // margin of 0.15 serves as °C and as g/m³.
        candidate.outdoor_support = (moved_towards(candidate.start_temperature_c, candidate.end_temperature_c,
                                         start->temperature_c, end->temperature_c, 0.15)
                                            ? 1
                                            : 0)
            + (moved_towards(candidate.start_absolute_humidity_g_m3, candidate.end_absolute_humidity_g_m3,
                   start->absolute_humidity_g_m3, end->absolute_humidity_g_m3, 0.15)
                    ? 1
                    : 0);
    }
}

// Needs the outdoor support and the device count to be final. The limits are tried from strict to
// loose: a score of 5.0 with support 2 and 3 devices is "hoch", the same with 5 devices only
// "mittel", and with 7 "Hinweis".
void classify(Candidate& candidate, const Device& device)
{
    // Comes first, so an outdoor place is never rated as an airing, however strong its step.
    // event_rows filters on this exact word.
    if (device.outdoor_like) {
        candidate.confidence = "Umgebung";
    } else if (candidate.score >= 4.5 && candidate.outdoor_support >= 2 && candidate.simultaneous_devices <= 4) {
        candidate.confidence = "hoch";
    } else if (candidate.score >= 3.0 && candidate.outdoor_support >= 1 && candidate.simultaneous_devices <= 6) {
        candidate.confidence = "mittel";
    } else {
        candidate.confidence = "Hinweis";
    }
    if (device.wet_room && candidate.confidence == "hoch") {
        candidate.confidence = "mittel";
    }
    std::string text = "ΔT " + decimal_text(candidate.delta_temperature_c, 2, true) + " °C; ΔrF "
        + decimal_text(candidate.delta_humidity_percent, 1, true) + " %-Pkt.; Δabs. Feuchte "
        + decimal_text(candidate.delta_absolute_humidity_g_m3, 2, true) + " g/m³";
    if (candidate.outdoor_support > 0) {
        text += "; " + std::to_string(candidate.outdoor_support) + " Außenabgleich(e) passen";
    }
    if (candidate.simultaneous_devices > 4) {
        text += "; gleichzeitig bei " + std::to_string(candidate.simultaneous_devices)
            + " Geräten; Wetter/Heizung möglich";
    }
    if (device.outdoor_like) {
        text += "; Standort wirkt nicht wie ein Innenraum; kein Fensterbeleg";
    }
    if (device.wet_room) {
        text += "; Duschen/Sauna kann denselben Feuchteschub erzeugen; Vertrauen begrenzt";
    }
    candidate.explanation = std::move(text);
}

// Deletes and inserts in one transaction, so other connections see either the former set of events
// or the complete new one. Rows of other detector versions are left alone.
void store_events(SqliteConnection& connection, const std::vector<Candidate>& candidates,
    const std::vector<Device>& devices, std::chrono::milliseconds lock_wait)
{
    connection.execute("PRAGMA busy_timeout=" + std::to_string(lock_wait.count()));
    SqliteTransaction transaction(connection);
    connection.prepare("DELETE FROM ventilation_events WHERE detector_version = ?1")
        .bind(1, VENTILATION_DETECTOR_VERSION)
        .run();
    SqliteStatement insert = connection.prepare(
        "INSERT INTO ventilation_events (detector_version, device_key, start_minute, end_minute, direction, "
        "confidence, score, delta_temperature_c, delta_humidity_percent, delta_absolute_humidity_g_m3, "
        "outdoor_support, simultaneous_devices, explanation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, ?13)");
    for (const Candidate& candidate : candidates) {
        insert.reset();
        insert.bind(1, VENTILATION_DETECTOR_VERSION)
            .bind(2, devices[candidate.device].key)
            .bind(3, candidate.start_minute)
            .bind(4, candidate.end_minute)
            .bind(5, candidate.direction)
            .bind(6, candidate.confidence)
            .bind(7, candidate.score)
            .bind(8, candidate.delta_temperature_c)
            .bind(9, candidate.delta_humidity_percent)
            .bind(10, candidate.delta_absolute_humidity_g_m3)
            .bind(11, candidate.outdoor_support)
            .bind(12, candidate.simultaneous_devices)
            .bind(13, candidate.explanation)
            .run();
    }
    transaction.commit();
}

// Local ISO 8601 date and time to the minute with the offset, such as 2026-03-01T14:05+01:00.
std::string local_minute_text(std::int64_t minute_epoch)
{
    const LocalTimeFields local = local_time_fields(minute_epoch * 60);
    // The sign is printed apart from the digits, so hours and minutes are taken from the
    // magnitude: -12600 s gives 210 minutes and the text -03:30.
    const int offset_minutes = std::abs(local.utc_offset_seconds) / 60;
    std::array<char, 96> text {};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d%c%02d:%02d", local.year, local.month, local.day,
        local.hour, local.minute, local.utc_offset_seconds < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
    return text.data();
}

// Quotes a field only if it holds the separator, a quote or a line break, and doubles the quotes
// inside: a;"b" becomes "a;""b""".
std::string csv_field(std::string_view value)
{
    if (value.find_first_of(";\"\r\n") == std::string_view::npos) {
        return std::string(value);
    }
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string csv_line(std::span<const std::string> fields, std::string_view line_end = "\r\n")
{
    std::string line;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        line += (index > 0 ? ";" : "") + csv_field(fields[index]);
    }
    return line.append(line_end);
}

std::string csv_text(const std::vector<Candidate>& candidates, const std::vector<Device>& devices)
{
    std::vector<const Candidate*> newest_first;
    newest_first.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
        newest_first.push_back(&candidate);
    }
    std::sort(newest_first.begin(), newest_first.end(), [&](const Candidate* left, const Candidate* right) {
        if (left->start_minute != right->start_minute) {
            return left->start_minute > right->start_minute;
        }
        return devices[left->device].display_name > devices[right->device].display_name;
    });
    // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding; without it they
    // may garble umlauts and the Δ sign.
    std::string text = "\xEF\xBB\xBF";
    text += csv_line(std::vector<std::string>(CSV_HEADER.begin(), CSV_HEADER.end()));
    for (const Candidate* event : newest_first) {
        VentilationEventRow row;
        row.start_minute = event->start_minute;
        row.end_minute = event->end_minute;
        row.display_name = devices[event->device].display_name;
        row.direction = event->direction;
        row.confidence = event->confidence;
        row.score = event->score;
        row.delta_temperature_c = event->delta_temperature_c;
        row.delta_humidity_percent = event->delta_humidity_percent;
        row.delta_absolute_humidity_g_m3 = event->delta_absolute_humidity_g_m3;
        row.outdoor_support = event->outdoor_support;
        row.simultaneous_devices = event->simultaneous_devices;
        row.explanation = event->explanation;
        text += csv_line(ventilation_csv_fields(row));
    }
    return text;
}

// Written beside the target and renamed over it, so the copy is whole or the old one stays.
void write_csv(const std::filesystem::path& path, const std::string& text)
{
    const std::u8string name = path.u8string();
    const std::string shown(name.begin(), name.end());
    const auto failed = [&] {
        return std::runtime_error(
            "Die Lüftungshinweise sind gespeichert, aber die CSV-Datei „" + shown + "“ kann nicht geschrieben werden.");
    };
    // The file system calls below report through an error code instead of throwing, so that each
    // failure ends in the one message that also says the events are already stored.
    std::error_code error;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) {
            throw failed();
        }
    }
    std::filesystem::path partial = path;
    partial += ".teil";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the check, because buffered text may be written only then and a full disk
        // may show up no earlier.
        out.close();
        if (!out) {
            std::filesystem::remove(partial, error);
            throw failed();
        }
    }
    std::filesystem::rename(partial, path, error);
    if (error) {
        std::filesystem::remove(partial, error);
        throw failed();
    }
}

VentilationSummary summary_of(const std::vector<Candidate>& candidates, const std::vector<Device>& devices)
{
    VentilationSummary summary;
    summary.detector_version = std::string(VENTILATION_DETECTOR_VERSION);
    summary.events = static_cast<std::int64_t>(candidates.size());
    // Keyed by display name, so devices of the same name are merged into one entry and count as
    // one.
    std::map<std::string, std::int64_t> by_name;
    for (const Candidate& candidate : candidates) {
        const auto known = std::find_if(summary.confidence.begin(), summary.confidence.end(),
            [&](const auto& entry) { return entry.first == candidate.confidence; });
        if (known == summary.confidence.end()) {
            summary.confidence.emplace_back(candidate.confidence, 1);
        } else {
            ++known->second;
        }
        ++by_name[devices[candidate.device].display_name];
    }
    summary.devices = static_cast<std::int64_t>(by_name.size());
    summary.by_device.assign(by_name.begin(), by_name.end());
    // The map delivers the names in byte order; the stable sort regroups them by normalized name
    // and keeps byte order among equals.
    std::stable_sort(summary.by_device.begin(), summary.by_device.end(),
        [](const auto& left, const auto& right) { return normalize_name(left.first) < normalize_name(right.first); });
    return summary;
}

} // namespace

// Asks for two signals of at least 1 or a single one of at least 1.8. A drop of 1.0 °C alone
// (1.25) is not enough, with 7 points less humidity (1.17) it is, and so is 1.5 °C alone (1.88).
bool is_ventilation_step(const VentilationStep& step)
{
    const Signals s = signals_of(step);
    const int reaching_one
        = (s.temperature >= 1.0 ? 1 : 0) + (s.humidity >= 1.0 ? 1 : 0) + (s.absolute_humidity >= 1.0 ? 1 : 0);
    return reaching_one >= 2 || std::max({s.temperature, s.humidity, s.absolute_humidity}) >= 1.8;
}

// Weighted sum of the signals, capped at 10. Steps of 1.6 °C, 12 points and 1.4 g/m³ are signals
// of 2 each and score 2.4 + 1.3 + 2.2 = 5.9.
double ventilation_score(const VentilationStep& step)
{
    const Signals s = signals_of(step);
    return std::min(10.0, 1.2 * s.temperature + 0.65 * s.humidity + 1.1 * s.absolute_humidity);
}

double absolute_humidity(double temperature_c, double relative_humidity_percent)
{
    const double humidity = std::clamp(relative_humidity_percent, 0.0, 100.0);
    // Magnus formula for the saturation vapour pressure in hPa; the next line turns the actual
    // pressure into g/m³ by the gas law. 20 °C at 50 % gives about 23.3 hPa, of which 11.7 is
    // vapour, and so 8.6 g/m³.
    const double saturation = 6.112 * std::exp(17.62 * temperature_c / (243.12 + temperature_c));
    return 216.7 * (humidity / 100.0 * saturation) / (273.15 + temperature_c);
}

std::string _direction(double delta_temperature_c, double delta_absolute_humidity_g_m3)
{
    const std::string_view temperature = delta_temperature_c <= -DIRECTION_LIMIT ? "kälter"
        : delta_temperature_c >= DIRECTION_LIMIT                                 ? "wärmer"
                                                                                 : "Temperatur stabil";
    const std::string_view moisture = delta_absolute_humidity_g_m3 <= -DIRECTION_LIMIT ? "trockener"
        : delta_absolute_humidity_g_m3 >= DIRECTION_LIMIT                              ? "feuchter"
                                                                                       : "Feuchtegehalt stabil";
    return std::string(temperature) + ", " + std::string(moisture);
}

bool _is_outdoor_like(std::string_view name)
{
    return contains_keyword(name, OUTDOOR_KEYWORDS);
}

bool _is_wet_room(std::string_view name)
{
    return contains_keyword(name, WET_ROOM_KEYWORDS);
}

std::string ventilation_summary_json(const VentilationSummary& summary, int indent)
{
    // Created as an object, so that a run without events gives {} here instead of null. The
    // ordered type keeps the insertion order, which summary_of has chosen.
    nlohmann::ordered_json confidence = nlohmann::ordered_json::object();
    for (const auto& [name, count] : summary.confidence) {
        confidence[name] = count;
    }
    nlohmann::ordered_json by_device = nlohmann::ordered_json::object();
    for (const auto& [name, count] : summary.by_device) {
        by_device[name] = count;
    }
    const nlohmann::ordered_json object {{"detector_version", summary.detector_version}, {"events", summary.events},
        {"devices", summary.devices}, {"confidence", std::move(confidence)}, {"by_device", std::move(by_device)},
        {"csv", summary.csv}};
    // Umlauts stay as UTF-8 and are not escaped. A name with invalid UTF-8 gets replacement
    // characters, where the default handler would throw. A negative indent gives a single line.
    return object.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> ventilation_csv_header()
{
    return {CSV_HEADER.begin(), CSV_HEADER.end()};
}

std::vector<std::string> ventilation_csv_fields(const VentilationEventRow& row)
{
    // A value the row does not hold becomes an empty field, which keeps it apart from a measured
    // 0.
    const auto number
        = [](const std::optional<double>& value) { return value ? decimal_text(*value, 2) : std::string(); };
    return {local_minute_text(row.start_minute), local_minute_text(row.end_minute), row.display_name, row.direction,
        row.confidence, decimal_text(row.score, 2), number(row.delta_temperature_c), number(row.delta_humidity_percent),
        number(row.delta_absolute_humidity_g_m3), std::to_string(row.outdoor_support),
        std::to_string(row.simultaneous_devices), row.explanation};
}

std::string ventilation_csv_line(std::span<const std::string> fields, std::string_view line_end)
{
    return csv_line(fields, line_end);
}

VentilationSummary detect_ventilation_events(const MeasurementDatabase& database, const ProgressCallback& progress,
    const std::optional<std::filesystem::path>& csv_path, const KeepGoing& keep_going)
{
    return detect_ventilation_events(database, progress, csv_path, keep_going, std::chrono::milliseconds(60'000));
}

// Runs in a fixed order: the clusters of all devices first, then the outdoor support and the
// device counts, which need the complete candidate list, then classify, and writing last. The
// candidates live in memory until store_events, so a cancelled run leaves the stored events as
// they were.
VentilationSummary detect_ventilation_events(const MeasurementDatabase& database, const ProgressCallback& progress,
    const std::optional<std::filesystem::path>& csv_path, const KeepGoing& keep_going,
    std::chrono::milliseconds lock_wait)
{
    SqliteConnection connection = database.connect();
    const std::vector<Device> devices = measured_devices(connection);
    std::optional<std::size_t> reference;
    // The first device named exactly "aussen" or "außen" after normalizing is the reference. Other
    // outdoor-like places, such as a garage, are marked but never used for comparison.
    for (std::size_t index = 0; index < devices.size() && !reference; ++index) {
        const std::string name = normalize_name(devices[index].display_name);
        if (name == "aussen" || name == "außen") {
            reference = index;
        }
    }

    std::vector<Candidate> candidates;
    SqliteStatement minutes
        = connection.prepare("SELECT minute_epoch, temperature_c, humidity_percent "
                             "FROM minute_measurements WHERE device_key = ?1 ORDER BY minute_epoch");
    for (std::size_t index = 0; index < devices.size(); ++index) {
        check_keep_going(keep_going);
        if (progress) {
            progress("Lüftungsanalyse " + std::to_string(index + 1) + "/" + std::to_string(devices.size()) + ": "
                + devices[index].display_name + " …");
        }
        collect_candidates(minutes, devices[index], index, candidates, keep_going);
    }
    // Lets go of the scan statement before the write phase; a SELECT left open in SQLite keeps its
    // read transaction alive.
    minutes = SqliteStatement();
    if (reference) {
        add_outdoor_support(
            candidates, outdoor_values(connection, candidates, devices[*reference], *reference, keep_going), reference);
    }
    // The last chance to cancel. After this the run goes through to the stored events.
    check_keep_going(keep_going);
    count_simultaneous(candidates);
    for (Candidate& candidate : candidates) {
        classify(candidate, devices[candidate.device]);
    }
    store_events(connection, candidates, devices, lock_wait);

    VentilationSummary summary = summary_of(candidates, devices);
    // The CSV follows the commit, so a write failure loses the summary but not the events.
    if (csv_path) {
        write_csv(*csv_path, csv_text(candidates, devices));
        summary.csv = utf8_path_text(*csv_path);
    }
    return summary;
}

std::vector<VentilationEventRow> event_rows(const MeasurementDatabase& database, int limit, bool include_environment)
{
    SqliteConnection connection = database.connect(true);
    // LEFT JOIN and COALESCE keep events whose device row is gone and show the device key as the
    // name. The columns are read by position below, so the list and the indexes have to change
    // together.
    SqliteStatement statement = connection.prepare(
        "SELECT e.id, e.detector_version, e.device_key, e.start_minute, e.end_minute, e.direction, e.confidence, "
        "e.score, e.delta_temperature_c, e.delta_humidity_percent, e.delta_absolute_humidity_g_m3, "
        "e.outdoor_support, e.simultaneous_devices, e.explanation, COALESCE(d.display_name, e.device_key), "
        "d.ble_address, d.ble_name FROM ventilation_events e LEFT JOIN devices d ON d.device_key = e.device_key "
        "WHERE e.detector_version = ?1 AND (?2 OR e.confidence <> 'Umgebung') "
        "ORDER BY e.start_minute DESC, COALESCE(d.display_name, e.device_key) DESC, e.id DESC LIMIT ?3");
    // The limit is held between 1 and 50000, as SQLite reads a negative LIMIT as no limit at all.
    statement.bind(1, VENTILATION_DETECTOR_VERSION)
        .bind(2, include_environment ? 1 : 0)
        .bind(3, std::clamp(limit, 1, 50'000));
    std::vector<VentilationEventRow> rows;
    while (statement.step()) {
        VentilationEventRow row;
        row.id = statement.column_int64(0);
        row.detector_version = statement.column_text(1);
        row.device_key = statement.column_text(2);
        row.start_minute = statement.column_int64(3);
        row.end_minute = statement.column_int64(4);
        row.direction = statement.column_text(5);
        row.confidence = statement.column_text(6);
        row.score = statement.column_double(7);
        row.delta_temperature_c = statement.column_optional_double(8);
        row.delta_humidity_percent = statement.column_optional_double(9);
        row.delta_absolute_humidity_g_m3 = statement.column_optional_double(10);
        row.outdoor_support = statement.column_int64(11);
        row.simultaneous_devices = statement.column_int64(12);
        row.explanation = statement.column_text(13);
        row.display_name = statement.column_text(14);
        if (!statement.is_null(15)) {
            row.ble_address = statement.column_text(15);
        }
        if (!statement.is_null(16)) {
            row.ble_name = statement.column_text(16);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace hygrowart
