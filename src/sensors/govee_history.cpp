/*
 * Downloads the records stored in an H5075 over GATT. download_history() finds the device by a
 * scan and then tries the entries of HISTORY_METHODS in order, each as a HistoryAttempt with a
 * connection of its own, until one brings rows. Within an attempt the notification callbacks set
 * the marker flags and append decoded rows, while collect() waits on those flags. The waits of its
 * steps are capped by one deadline for the whole attempt, and rows received before a limit, a stop
 * or a lost connection are kept. Rows with equal timestamps are merged at the end.
 */
#include "sensors/govee_history.h"

#include <charconv>

#include "common/ascii_text.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace hygrowart {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 19 bytes of content and one checksum byte.
constexpr std::size_t PACKET_BYTES = 20;
// Two bytes for the minute count and one complete record of three bytes.
constexpr std::size_t MINIMUM_NOTIFICATION_BYTES = 5;
// A full notification is thus 2 + 6 * 3 = 20 bytes long.
constexpr int RECORDS_PER_NOTIFICATION = 6;
constexpr std::size_t RECORD_BYTES = 3;
// Tested against the first byte of a record only.
constexpr std::uint8_t EMPTY_SLOT = 0xFF;
// The records carry no name, so every history row gets this one.
constexpr std::string_view HISTORY_NAME = "H5075";

constexpr double DISCOVERY_SECONDS = 12.0;
// The 12 s of the scan and 5 s for it to end.
constexpr milliseconds DISCOVERY_LIMIT {17000};
constexpr milliseconds CONNECT_TIMEOUT {30000};
constexpr milliseconds PAIRING_TIMEOUT {30000};
constexpr milliseconds GATT_STEP_TIMEOUT {10000};
constexpr milliseconds SETTLE_BEFORE_REQUEST {800};
constexpr milliseconds START_MARKER_WAIT {8000};
// Gives time between two methods; a stop request cuts it short and ends the download.
constexpr milliseconds PAUSE_AFTER_FAILURE {1000};
// Switching notifications off and disconnecting still happen after a limit has struck.
constexpr milliseconds CLEANUP_STEP_TIMEOUT {5000};
// Received records are reported in steps of a day of minutes.
constexpr std::size_t PROGRESS_RECORD_STEP = 1440;

const char* const STOPPED_TEXT = "Das Lesen des Gerätespeichers wurde abgebrochen.";

// Whole seconds, fractions are cut off: 50,900 ms gives "50".
std::string seconds_text(milliseconds duration)
{
    return std::to_string(std::chrono::duration_cast<seconds>(duration).count());
}

bool starts_with(std::span<const std::uint8_t> value, std::uint8_t first, std::uint8_t second)
{
    return value.size() >= 2 && value[0] == first && value[1] == second;
}

// How an attempt ended when it did not fail outright.
enum class AttemptEnd { complete, limit, connection_lost, stopped };

// `end` stays at `complete` unless something else is recorded, so it does not prove that the end
// marker arrived.
struct AttemptResult {
    std::vector<JournalRow> rows; // in the order received
    AttemptEnd end = AttemptEnd::complete;
};

// An attempt that failed with a text for the user (the method's error).
class AttemptFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One connection with one method: connect, switch notifications on, send the request, collect.
class HistoryAttempt {
public:
    // Method, progress, stop token and clock are kept as references and must outlive the attempt;
    // the addresses are owned.
    HistoryAttempt(GattCentral& central, const HistoryMethod& method, std::string device_address,
        std::string row_address, int minutes, const HistoryProgress& progress, const std::stop_token& stop,
        const Clock& wall_clock)
        : _central(central),
          _method(method),
          _device_address(std::move(device_address)),
          _row_address(std::move(row_address)),
          _minutes(minutes),
          _progress(progress),
          _stop(stop),
          _wall_clock(wall_clock)
    {
    }

    // Throws AttemptFailure, GattError (also GattTimeoutError for the connection's own time-out).
    AttemptResult run()
    {
        // One reference for the whole attempt, in whole seconds. A record sent twice therefore
        // gets the same timestamp both times, which unique_history_rows() relies on.
        _reference = std::chrono::floor<seconds>(_wall_clock());
        _progress("Verbinde (" + std::string(_method.key) + ") …");
        // Set before connecting, so the time for that counts towards the limit, and step_wait()
        // needs it from the first step on.
        _deadline = _central.now() + history_attempt_limit(_minutes);
        try {
            _connection = _central.connect(_device_address, step_wait(CONNECT_TIMEOUT));
            collect();
        } catch (const GattStoppedError&) {
            // A stop is a normal end here: rows received so far go back to the caller.
            _result.end = AttemptEnd::stopped;
        } catch (const GattTimeoutError&) {
            // A time-out has two meanings. Before the deadline a single step took too long and the
            // attempt has failed; at the deadline the attempt's limit struck and its rows are
            // kept.
            if (!limit_reached()) {
                clean_up();
                throw;
            }
            _result.end = AttemptEnd::limit;
        } catch (...) {
            clean_up();
            throw;
        }
        // Comes before the result is moved out, because the callbacks write into it until
        // notifications are off or the connection is closed.
        clean_up();
        if (_result.end == AttemptEnd::connection_lost && _result.rows.empty()) {
            throw AttemptFailure("Die Verbindung zum Gerät brach während der Übertragung ab.");
        }
        // Empties the member, so an attempt object is good for one run.
        return std::move(_result);
    }

private:
    void collect()
    {
        // The methods are told apart by their position in HISTORY_METHODS: the first looks the
        // characteristics up by UUID text, the second writes without response, the third pairs
        // first. Reordering the table changes what each entry does.
        const bool pair_first = _method.key == HISTORY_METHODS[2].key;
        if (pair_first) {
            _progress("Fordere Windows-Kopplung an …");
            try {
                _connection->request_pairing(step_wait(PAIRING_TIMEOUT));
            } catch (const GattStoppedError&) {
                // Passed on so that a stop is not taken for a refused pairing.
                throw;
            } catch (const GattError& error) {
                // Once the attempt's deadline has passed, any pairing error is turned into a
                // time-out, which run() then records as the limit. Before it, the attempt goes on
                // without pairing.
                if (limit_reached()) {
                    throw GattTimeoutError(error.what());
                }
                _progress("Kopplung nicht erforderlich oder abgelehnt: " + std::string(error.what()));
            }
        }

        auto command = _connection->find_characteristic(UUID_COMMAND);
        auto data = _connection->find_characteristic(UUID_DATA);
        if (!command || !data) {
            throw AttemptFailure("Govee-GATT-Merkmale wurden nicht gefunden.");
        }
        if (_method.key == HISTORY_METHODS[0].key) {
            // This method names the characteristics by their UUID text when switching notifications on.
            command = _connection->find_characteristic(std::string(UUID_COMMAND));
            data = _connection->find_characteristic(std::string(UUID_DATA));
        }
        // Both notifications are switched on before the request is written, otherwise the start
        // marker or the first records could be missed.
        _connection->enable_notifications(
            *command, [this](std::span<const std::uint8_t> value) { take_control(value); },
            step_wait(GATT_STEP_TIMEOUT));
        // Entered only after switching on succeeded, so clean_up() switches off just what is on.
        _enabled.push_back(*command);
        _connection->enable_notifications(
            *data, [this](std::span<const std::uint8_t> value) { take_data(value); }, step_wait(GATT_STEP_TIMEOUT));
        _enabled.push_back(*data);

        // The sensor gets a moment to settle after its notifications were switched on.
        wait_for([] { return false; }, SETTLE_BEFORE_REQUEST);
        // The wait's condition never holds, so its return value says nothing; only this mark tells
        // a broken connection from a pause that simply ran out. With no rows yet, run() turns it
        // into a failure.
        if (_result.end == AttemptEnd::connection_lost) {
            return;
        }
        const GattBytes request = history_request_packet(_minutes);
        _progress("Sende Speicheranforderung: " + hex_byte_text(request));
        const GattWriteMode mode
            = _method.key == HISTORY_METHODS[1].key ? GattWriteMode::without_response : GattWriteMode::with_response;
        // The sensor's answer comes through the two callbacks, not through this call.
        _connection->write(*command, request, mode, step_wait(GATT_STEP_TIMEOUT));

        // Without a start marker the attempt ends here, but rows that arrived anyway are kept.
        if (!wait_for_marker([this] { return _started; }, START_MARKER_WAIT)) {
            return;
        }
        _progress("Gerät hat den Beginn der Übertragung bestätigt.");
        // The return value is not needed: if the end marker is missing, the rows received until
        // then are the result.
        wait_for_marker([this] { return _finished; }, history_finish_wait(_minutes));
    }

    // A marker that does not come ends the attempt with the records received so far; without
    // any, the attempt has failed.
    bool wait_for_marker(const std::function<bool()>& condition, milliseconds duration)
    {
        if (wait_for(condition, duration)) {
            return true;
        }
        // A lost connection is left to run(), which reports it with a text of its own.
        if (_result.rows.empty() && _result.end != AttemptEnd::connection_lost) {
            throw AttemptFailure("Windows lieferte keine GATT-Benachrichtigung.");
        }
        return false;
    }

    // Waits at most `duration`, and never past the attempt's limit, for `condition`. False when
    // it did not come in time or the connection broke (then marked in the result); throws on a
    // stop and when the attempt's limit strikes.
    bool wait_for(const std::function<bool()>& condition, milliseconds duration)
    {
        // The deadline passed here is the earlier of the step's and the attempt's.
        switch (_connection->wait_until(condition, step_wait(duration))) {
        case GattWaitEnd::condition_met:
            return true;
        case GattWaitEnd::stopped:
            throw GattStoppedError();
        case GattWaitEnd::disconnected:
            _result.end = AttemptEnd::connection_lost;
            return false;
        case GattWaitEnd::deadline:
            break;
        }
        // Tells which of the two deadlines struck: the attempt's limit ends everything through
        // run(), while the step's own end is an ordinary false.
        if (limit_reached()) {
            throw GattTimeoutError("Zeitlimit");
        }
        return false;
    }

    void take_control(std::span<const std::uint8_t> value)
    {
        // The start marker has the same first two bytes as the request packet.
        if (starts_with(value, 0x33, 0x01)) {
            _started = true;
        } else if (starts_with(value, 0xEE, 0x01) && _started) {
            // An end marker before the start belongs to no transfer of ours and is not taken.
            _finished = true;
        }
    }

    // Does not look at _started, so records that come before the start marker count as well.
    void take_data(std::span<const std::uint8_t> value)
    {
        const std::size_t before = _result.rows.size();
        std::vector<JournalRow> rows = decode_history_notification(value, _row_address, _reference);
        _result.rows.insert(_result.rows.end(), rows.begin(), rows.end());
        // The integer quotient changes when a multiple of 1440 is reached or crossed: from 1438 to
        // 1444 rows it goes from 0 to 1 and one message is sent.
        if (_result.rows.size() / PROGRESS_RECORD_STEP != before / PROGRESS_RECORD_STEP) {
            _progress(std::to_string(_result.rows.size()) + " Datensätze empfangen …");
        }
    }

    // Notifications off (data first), then disconnect; errors here change nothing.
    void clean_up()
    {
        // Connecting failed, so there is nothing to undo.
        if (!_connection) {
            return;
        }
        for (auto characteristic = _enabled.rbegin(); characteristic != _enabled.rend(); ++characteristic) {
            // Once the link is gone there is nothing left to switch off; disconnect() and reset()
            // still follow.
            if (!_connection->connected()) {
                break;
            }
            try {
                // Gets a fresh time limit and a token that never stops, because step_wait() would
                // fail at once after the attempt's limit or a stop request.
                _connection->disable_notifications(
                    *characteristic, gatt_wait(_central, CLEANUP_STEP_TIMEOUT, std::stop_token {}));
            } catch (const GattError&) {
            }
        }
        _connection->disconnect();
        _connection.reset();
    }

    // Never later than the attempt's deadline: with 4 s left, a step allowed 10 s gets only 4.
    GattWait step_wait(milliseconds timeout) const { return {std::min(_central.now() + timeout, _deadline), _stop}; }
    bool limit_reached() const { return _central.now() >= _deadline; }

    GattCentral& _central;
    const HistoryMethod& _method;
    std::string _device_address;
    std::string _row_address;
    int _minutes;
    const HistoryProgress& _progress;
    const std::stop_token& _stop;
    const Clock& _wall_clock;

    // The moment from which the records' minutes are counted back.
    Timestamp _reference;
    GattTime _deadline;
    std::unique_ptr<GattConnection> _connection;
    // In the order they were switched on; clean_up() goes through it backwards.
    std::vector<GattCharacteristic> _enabled;
    // This flag and the next are set by take_control() and read by the conditions collect() waits
    // on.
    bool _started = false;
    bool _finished = false;
    AttemptResult _result;
};

// The discovered device that is the requested one.
std::string find_device(GattCentral& central, const std::string& address, const std::stop_token& stop)
{
    std::vector<BleAdvertisement> heard;
    try {
        // Other errors of the scan are not translated and reach the caller of download_history()
        // as they are.
        heard = central.discover(DISCOVERY_SECONDS, gatt_wait(central, DISCOVERY_LIMIT, stop));
    } catch (const GattStoppedError&) {
        throw HistoryDownloadError(STOPPED_TEXT);
    } catch (const GattTimeoutError&) {
        throw HistoryDownloadError("Der Windows-BLE-Scan hat nicht rechtzeitig geantwortet.");
    }
    for (const BleAdvertisement& advertisement : heard) {
        // Compared without regard to case, but returned as the platform wrote it, since this text
        // is used for connecting.
        if (ascii_upper(advertisement.address) == ascii_upper(address)) {
            return advertisement.address;
        }
    }
    throw HistoryDownloadError("Gerät " + address + " sendet zurzeit nicht oder ist nicht in Reichweite.");
}

} // namespace

// Joins prefix and parameters, pads with zeros to 19 bytes and appends the XOR of them all. For 33
// 01 05 A0 00 00 the checksum is 33 ^ 01 ^ 05 ^ A0 = 97, as zeros do not change it.
GattBytes command_packet(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> params)
{
    GattBytes packet(prefix.begin(), prefix.end());
    packet.insert(packet.end(), params.begin(), params.end());
    // Longer content is not cut, so prefix and parameters may have at most 19 bytes together for a
    // packet of 20.
    if (packet.size() < PACKET_BYTES - 1) {
        packet.resize(PACKET_BYTES - 1, 0);
    }
    std::uint8_t checksum = 0;
    for (const std::uint8_t byte : packet) {
        checksum ^= byte;
    }
    packet.push_back(checksum);
    return packet;
}

GattBytes history_request_packet(int start_minutes, int end_minutes)
{
    // Both values are minutes back from now, so the start is the larger one. An end beyond the
    // start is pulled to it: start 100 and end 500 request 100 to 100.
    const int start = std::clamp(start_minutes, 0, MAXIMUM_HISTORY_MINUTES);
    const int end = std::clamp(end_minutes, 0, start);
    static constexpr std::uint8_t PREFIX[] = {0x33, 0x01};
    // High byte first: 1440 becomes 05 A0.
    const std::uint8_t params[] = {static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start & 0xFF),
        static_cast<std::uint8_t>(end >> 8), static_cast<std::uint8_t>(end & 0xFF)};
    return command_packet(PREFIX, params);
}

std::optional<int> parse_history_minutes(std::string_view text)
{
    int minutes = 0;
    const char* end = text.data() + text.size();
    // from_chars skips no blanks and takes no plus sign, so " 60" and "+60" are refused. Empty
    // text and numbers too large for int set the error, and "60 min" fails because `stop` is not
    // at the end.
    const auto [stop, error] = std::from_chars(text.data(), end, minutes);
    if (error != std::errc() || stop != end || minutes < 1 || minutes > MAXIMUM_HISTORY_MINUTES) {
        return std::nullopt;
    }
    return minutes;
}

std::vector<JournalRow> decode_history_notification(
    std::span<const std::uint8_t> payload, std::string_view address, Timestamp base_time)
{
    std::vector<JournalRow> rows;
    if (payload.size() < MINIMUM_NOTIFICATION_BYTES) {
        return rows;
    }
    // Age of the first record in minutes, high byte first; each further slot is one minute
    // younger. With 05 A0 the first record is 1440 minutes old and the third 1438.
    const int minutes_back = (payload[0] << 8) | payload[1];
    const std::string upper_address = ascii_upper(address);
    for (int index = 0; index < RECORDS_PER_NOTIFICATION; ++index) {
        const std::size_t offset = 2 + RECORD_BYTES * static_cast<std::size_t>(index);
        // Skips the slot but not its minute, so records after an empty one keep their right time.
        // A record cut off at the end of the payload is left out as well.
        if (offset + RECORD_BYTES > payload.size() || payload[offset] == EMPTY_SLOT) {
            continue;
        }
        const std::span<const std::uint8_t> record = payload.subspan(offset, RECORD_BYTES);
        // Puts the three record bytes where the advertisement decoder expects them. The zeros
        // around them are filler, which is why battery and signal strength are not taken over into
        // the row.
        const std::uint8_t wrapped[] = {0x00, record[0], record[1], record[2], 0x00};
        // Held at the base time so that no record lies in the future: with 3 minutes back, slot 5
        // would otherwise be 2 minutes ahead.
        const Timestamp moment = base_time - std::chrono::minutes(std::max(0, minutes_back - index));
        H5075Reading reading;
        try {
            reading = decode_h5075_manufacturer_data(wrapped, upper_address, HISTORY_NAME, moment);
        } catch (const H5075DecodeError&) {
            continue; // an implausible record is skipped, as a broken advertisement would be
        }
        const std::string timestamp = local_iso_timestamp(reading.timestamp);
        const std::string hex = hex_byte_text(record);
        JournalRowFields fields;
        fields.timestamp = timestamp;
        fields.address = reading.address;
        fields.name = reading.name;
        fields.temperature_c = reading.temperature_c;
        fields.relative_humidity_percent = reading.relative_humidity_percent;
        fields.manufacturer_data_hex = hex;
        fields.source = SOURCE_DEVICE_HISTORY;
        // If the row cannot be built from the fields directly, it is built from JSON below with
        // the same history source.
        if (std::optional<JournalRow> row = JournalRow::from_fields(fields)) {
            rows.push_back(std::move(*row));
            continue;
        }
        nlohmann::ordered_json json = to_dict(reading);
        // Overwrites what the reading holds from the filler bytes and defaults: a stored record
        // knows neither battery nor signal strength.
        json["battery_percent"] = nullptr;
        json["rssi_dbm"] = nullptr;
        json["manufacturer_data_hex"] = hex;
        json["source"] = SOURCE_DEVICE_HISTORY;
        rows.push_back(JournalRow::from_json(json));
    }
    return rows;
}

std::vector<JournalRow> unique_history_rows(const std::vector<JournalRow>& received)
{
    // Points into `received`, which stays unchanged while the map is in use, so rows are copied
    // only once.
    std::map<std::string, const JournalRow*> by_timestamp;
    for (const JournalRow& row : received) {
        // Of several rows with one timestamp the last received wins.
        by_timestamp.insert_or_assign(row.timestamp_text(), &row);
    }
    std::vector<JournalRow> rows;
    rows.reserve(by_timestamp.size());
    // The map's order leaves the rows sorted by timestamp text, whatever order they arrived in.
    for (const auto& [timestamp, row] : by_timestamp) {
        rows.push_back(*row);
    }
    return rows;
}

std::chrono::milliseconds history_finish_wait(int minutes)
{
    // Up to 1800 minutes the wait of 15 s plus a second per 30 records (at most 75 s); beyond,
    // 15 s plus a second per 200 records, so 20 days (28,800 records, 40 s at the published
    // pace) still arrive at less than a third of that pace.
    const int bounded = std::clamp(minutes, 0, MAXIMUM_HISTORY_MINUTES);
    // Grows to its cap of 75 s at 1800 minutes: 1440 minutes give 15 + 48 = 63 s.
    const double short_request = std::min(75.0, 15.0 + bounded / 30.0);
    // Overtakes the cap only above 12,000 minutes, where it also reaches 75 s; from 1800 up to
    // there the wait stays at 75 s. 28,800 minutes give 15 + 144 = 159 s.
    const double long_request = 15.0 + bounded / 200.0;
    return milliseconds(static_cast<long long>(std::max(short_request, long_request) * 1000.0));
}

// The 50 s hold up to 450 minutes, whose finishing wait is 30 s. One day gets 20 + 63 = 83 s.
std::chrono::milliseconds history_attempt_limit(int minutes)
{
    // 50 s as long as that leaves 20 s for connecting and setting up before the finishing wait;
    // longer requests get those 20 s on top of their finishing wait.
    return std::max(milliseconds(50000), milliseconds(20000) + history_finish_wait(minutes));
}

// The numbers are computed so that the text follows the formula: currently 50, 83 and 179 seconds.
std::string history_attempt_limits_text()
{
    constexpr int DAY_MINUTES = 1440;
    constexpr int MEMORY_MINUTES = 20 * DAY_MINUTES;
    return "Ein Versuch endet nach spätestens " + seconds_text(history_attempt_limit(1))
        + " Sekunden, bei längeren Abrufen später: für einen Tag nach "
        + seconds_text(history_attempt_limit(DAY_MINUTES)) + " Sekunden, für 20 Tage nach "
        + seconds_text(history_attempt_limit(MEMORY_MINUTES)) + " Sekunden. Was bis dahin ankam, bleibt gespeichert.";
}

HistoryDownload download_history(GattCentral& central, std::string_view address, int minutes,
    const HistoryProgress& progress, const std::stop_token& stop, const Clock& wall_clock)
{
    const std::string requested(address);
    // Rows carry the address in upper case, while connecting uses the spelling found by the scan.
    const std::string row_address = ascii_upper(requested);
    progress("Suche nach " + requested + " …");
    // Done once for all methods; if the device is not heard, no method is tried.
    const std::string device_address = find_device(central, requested, stop);

    const std::string limit_text = "Zeitlimit nach " + seconds_text(history_attempt_limit(minutes)) + " Sekunden";
    HistoryDownload download;
    for (const HistoryMethod& method : HISTORY_METHODS) {
        const std::string label(method.label);
        progress("Versuch: " + label);
        std::optional<std::string> failure;
        AttemptResult result;
        try {
            // A new object for each method, so markers, rows and deadline start afresh.
            result = HistoryAttempt(central, method, device_address, row_address, minutes, progress, stop, wall_clock)
                         .run();
        } catch (const AttemptFailure& error) {
            failure = error.what();
        } catch (const GattError& error) {
            failure = error.what();
        }

        // No exception but no rows either: a stop ends the download, and the limit becomes a
        // failure like any other.
        if (!failure && result.rows.empty()) {
            switch (result.end) {
            case AttemptEnd::stopped:
                throw HistoryDownloadError(STOPPED_TEXT);
            case AttemptEnd::limit:
                failure = limit_text;
                break;
            case AttemptEnd::complete:
            case AttemptEnd::connection_lost:
                // The next method follows at once, without the pause. run() already throws for a
                // lost connection without rows, so that case stands here to complete the switch.
                download.errors.push_back(label + ": keine Datensätze");
                continue;
            }
        }
        if (failure) {
            download.errors.push_back(label + ": " + *failure);
            progress("Nicht erfolgreich: " + *failure);
            // Returns false when a stop is requested during the pause, and no further method is
            // tried.
            if (!central.pause(PAUSE_AFTER_FAILURE, stop)) {
                throw HistoryDownloadError(STOPPED_TEXT);
            }
            continue;
        }

        // From here on there are rows. Whatever ended the attempt, they are returned and the
        // remaining methods are not tried.
        const std::string kept
            = std::to_string(result.rows.size()) + " bis dahin empfangene Datensätze werden übernommen.";
        switch (result.end) {
        case AttemptEnd::limit:
            progress(limit_text + "; " + kept);
            break;
        case AttemptEnd::connection_lost:
            progress("Die Verbindung brach während der Übertragung ab; " + kept);
            break;
        case AttemptEnd::stopped:
            progress("Abgebrochen; " + kept);
            break;
        case AttemptEnd::complete:
            break;
        }
        // Errors of earlier methods stay in `download` beside the rows.
        download.rows = unique_history_rows(result.rows);
        return download;
    }

    // Reached when each method failed or stayed empty; the text lists the reasons, one line per
    // method.
    std::string text = "Alle GATT-Verfahren blieben ohne Daten.";
    for (const std::string& error : download.errors) {
        text += "\n" + error;
    }
    throw HistoryDownloadError(text);
}

} // namespace hygrowart
