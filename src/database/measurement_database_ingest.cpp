// The measurement database's device upsert, live ingest, minute refresh and per-source index.

#include "database/measurement_database.h"

#include "database/hour_rollups.h"
#include "database/measurement_database_staging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace hygrowart {

namespace {

// Each SET expression reads the row as it was before the update, so the display_name case sees the
// old identity_source even though that column changes in the same statement. A name is replaced by
// 'ios-backup', or by a source other than 'email-label' while the stored identity is empty or
// 'email-label': a device known from 'email-label' takes the name of its first 'live' upsert and
// keeps it on the next. ?7 fills both ends of the span, and the NULL branches are needed because
// SQLite's two-argument MIN and MAX return NULL when either side is NULL.
constexpr std::string_view UPSERT_DEVICE_SQL = R"sql(
INSERT INTO devices (device_key, ble_address, ble_name, display_name, model, identity_source, first_minute, last_minute)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)
ON CONFLICT (device_key) DO UPDATE SET
    ble_address = CASE WHEN excluded.ble_address <> '' THEN excluded.ble_address ELSE devices.ble_address END,
    ble_name = CASE WHEN excluded.ble_name <> '' THEN excluded.ble_name ELSE devices.ble_name END,
    display_name = CASE
        WHEN excluded.identity_source = 'ios-backup' THEN excluded.display_name
        WHEN COALESCE(devices.identity_source, '') IN ('', 'email-label')
            AND excluded.identity_source <> 'email-label' THEN excluded.display_name
        ELSE devices.display_name END,
    model = CASE WHEN excluded.model <> '' THEN excluded.model ELSE devices.model END,
    identity_source = CASE WHEN excluded.identity_source <> '' THEN excluded.identity_source
        ELSE devices.identity_source END,
    first_minute = CASE WHEN devices.first_minute IS NULL THEN excluded.first_minute
        WHEN excluded.first_minute IS NULL THEN devices.first_minute
        ELSE MIN(devices.first_minute, excluded.first_minute) END,
    last_minute = CASE WHEN devices.last_minute IS NULL THEN excluded.last_minute
        WHEN excluded.last_minute IS NULL THEN devices.last_minute
        ELSE MAX(devices.last_minute, excluded.last_minute) END
)sql";

// Sources merge by OR; a known battery value stays, a new signal strength wins; the first import
// and first reference never change.
constexpr std::string_view INSERT_VARIANT_SQL = R"sql(
INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth,
    rssi_tenth, source_mask, first_import_id, first_source_ref)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT (device_key, minute_epoch, temperature_milli, humidity_milli) DO UPDATE SET
    source_mask = measurement_variants.source_mask | excluded.source_mask,
    battery_tenth = COALESCE(measurement_variants.battery_tenth, excluded.battery_tenth),
    rssi_tenth = COALESCE(excluded.rssi_tenth, measurement_variants.rssi_tenth)
)sql";

// One receipt per staged row: rows of the same variant and path add up.
constexpr std::string_view RECORD_TRANSPORTS_SQL = R"sql(
INSERT INTO measurement_transport_sources (variant_id, source_ref, first_received_at, last_received_at, receipt_count)
SELECT v.id, b.first_source_ref, ?1, ?1, COUNT(*)
FROM import_batch AS b
CROSS JOIN measurement_variants AS v ON v.device_key = b.device_key AND v.minute_epoch = b.minute_epoch
    AND v.temperature_milli = b.temperature_milli AND v.humidity_milli = b.humidity_milli
GROUP BY v.id, b.first_source_ref
ON CONFLICT (variant_id, source_ref) DO UPDATE SET
    last_received_at = excluded.last_received_at,
    receipt_count = measurement_transport_sources.receipt_count + excluded.receipt_count
)sql";

// Minutes of the batch in which the device had no live variant yet, per device: what the live
// row count of the per-source index grows by.
constexpr std::string_view COUNT_NEW_LIVE_MINUTES_SQL = R"sql(
SELECT b.device_key, COUNT(*) FROM (SELECT DISTINCT device_key, minute_epoch FROM import_batch) AS b
WHERE NOT EXISTS (
    SELECT 1 FROM measurement_variants AS v
    WHERE v.device_key = b.device_key AND v.minute_epoch = b.minute_epoch AND (v.source_mask & 1) <> 0)
GROUP BY b.device_key
)sql";

// Minutes whose row can change: a new value pair, a known pair without the live bit, or a known
// pair that gains a battery value or a different signal strength.
constexpr std::string_view TOUCH_LIVE_MINUTES_SQL = R"sql(
INSERT OR IGNORE INTO import_touched (device_key, minute_epoch)
SELECT DISTINCT b.device_key, b.minute_epoch FROM import_batch AS b
WHERE NOT EXISTS (
    SELECT 1 FROM measurement_variants AS v
    WHERE v.device_key = b.device_key AND v.minute_epoch = b.minute_epoch
        AND v.temperature_milli = b.temperature_milli AND v.humidity_milli = b.humidity_milli
        AND (v.source_mask & b.source_mask) = b.source_mask
        AND (b.rssi_tenth IS NULL OR v.rssi_tenth = b.rssi_tenth)
        AND (b.battery_tenth IS NULL OR v.battery_tenth IS NOT NULL))
)sql";

// Only updates and creates no row, so a change count of zero tells the caller that the device has
// no live index row yet. COALESCE lets a row with an empty span take the new minutes, since the
// scalar MIN and MAX would otherwise give NULL.
constexpr std::string_view ADVANCE_LIVE_STATS_SQL = R"sql(
UPDATE device_source_stats SET minute_count = minute_count + ?2,
    first_minute = MIN(COALESCE(first_minute, ?3), ?3), last_minute = MAX(COALESCE(last_minute, ?4), ?4),
    refreshed_at = ?5
WHERE device_key = ?1 AND source_mask = 1
)sql";

// The same step for a source chosen by ?6. It is compared for equality, because an index row
// stands for one source bit and not for a combined mask.
constexpr std::string_view ADVANCE_SOURCE_STATS_SQL = R"sql(
UPDATE device_source_stats SET minute_count = minute_count + ?2,
    first_minute = MIN(COALESCE(first_minute, ?3), ?3), last_minute = MAX(COALESCE(last_minute, ?4), ?4),
    refreshed_at = ?5
WHERE device_key = ?1 AND source_mask = ?6
)sql";

// Each variant weighs once, whatever its receipt count; AVG skips unknown battery and RSSI values.
constexpr std::string_view REFRESH_MINUTE_SQL = R"sql(
INSERT OR REPLACE INTO minute_measurements (device_key, minute_epoch, temperature_c, humidity_percent,
    battery_percent, rssi_dbm, variant_count, source_mask)
SELECT device_key, minute_epoch, AVG(temperature_milli) / 1000.0, AVG(humidity_milli) / 1000.0,
    AVG(battery_tenth) / 10.0, AVG(rssi_tenth) / 10.0, COUNT(*),
    MAX(source_mask & 1) | MAX(source_mask & 2) | MAX(source_mask & 4)
FROM measurement_variants
WHERE device_key = ?1 AND minute_epoch = ?2
GROUP BY device_key, minute_epoch
)sql";

// The grouped select of REFRESH_MINUTE_SQL yields no row for a minute without variants, so its
// INSERT OR REPLACE cannot clear an old mean. This statement does that.
constexpr std::string_view DELETE_MINUTE_SQL
    = "DELETE FROM minute_measurements WHERE device_key = ?1 AND minute_epoch = ?2";

// DISTINCT makes a minute with two value pairs count once. Without GROUP BY the query returns one
// row even when nothing matches: a count of 0 and NULL for both ends.
constexpr std::string_view SOURCE_SPAN_SQL = R"sql(
SELECT COUNT(DISTINCT minute_epoch), MIN(minute_epoch), MAX(minute_epoch)
FROM measurement_variants
WHERE device_key = ?1 AND source_mask IN (?2, ?3, ?4, ?5)
)sql";

// Writes an absolute count and span over whatever was there, while the two ADVANCE statements add
// to the stored count. Using both for the same growth would count those minutes twice.
constexpr std::string_view WRITE_SOURCE_STATS_SQL = R"sql(
INSERT OR REPLACE INTO device_source_stats (device_key, source_mask, minute_count, first_minute, last_minute,
    refreshed_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
)sql";

constexpr std::string_view DELETE_SOURCE_STATS_SQL
    = "DELETE FROM device_source_stats WHERE device_key = ?1 AND source_mask = ?2";

// Receipts hang on variants, and one minute can hold several of them, so they are summed per path:
// two variants with 3 and 2 receipts from the same source_ref give one row with 5.
constexpr std::string_view TRANSPORT_SOURCES_SQL = R"sql(
SELECT t.source_ref AS source_ref, SUM(t.receipt_count) AS receipt_count,
    MIN(t.first_received_at) AS first_received_at, MAX(t.last_received_at) AS last_received_at
FROM measurement_transport_sources AS t
JOIN measurement_variants AS v ON v.id = t.variant_id
WHERE v.device_key = ?1 AND v.minute_epoch = ?2
GROUP BY t.source_ref
ORDER BY t.source_ref
)sql";

// Returns a view of one of the given texts, not a copy, so it is valid only as long as that text.
// If all are empty, the result is empty too.
std::string_view first_non_empty(std::initializer_list<std::string_view> texts)
{
    for (const std::string_view text : texts) {
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

// The integer values of a live row, or absent when the row cannot be stored.
struct ScaledValues {
    std::int64_t minute_epoch = 0;
    std::int64_t temperature_milli = 0;
    std::int64_t humidity_milli = 0;
    // Battery and signal strength are optional: a value that is missing or cannot be scaled stays
    // absent here and does not cost the row its place.
    std::optional<std::int64_t> battery_tenth;
    std::optional<std::int64_t> rssi_tenth;
};

// Turns the measured values into integers, so that equal readings compare equal in the variant
// key: 21.5 degrees becomes 21500 and a battery of 87 percent becomes 870. Time, temperature and
// humidity are required, and without one of them there is no result.
std::optional<ScaledValues> scaled_values(const JournalRow& row)
{
    const std::optional<Timestamp> instant = row.instant();
    const std::optional<double> temperature = row.temperature_c();
    const std::optional<double> humidity = row.relative_humidity_percent();
    if (!instant || !temperature || !humidity) {
        return std::nullopt;
    }
    // A non-finite or absurdly large temperature or humidity cannot be stored exactly: the row
    // is skipped rather than stored with a made-up value.
    const auto temperature_milli = scaled_integer(*temperature, 1000.0);
    const auto humidity_milli = scaled_integer(*humidity, 1000.0);
    if (!temperature_milli || !humidity_milli) {
        return std::nullopt;
    }
    ScaledValues values;
    values.minute_epoch = minute_epoch_of(*instant);
    values.temperature_milli = *temperature_milli;
    values.humidity_milli = *humidity_milli;
    if (const auto battery = row.battery_percent()) {
        values.battery_tenth = scaled_integer(*battery, 10.0);
    }
    if (const auto rssi = row.rssi_dbm()) {
        values.rssi_tenth = scaled_integer(*rssi, 10.0);
    }
    return values;
}

// A row of a live batch and the identity's name at its moment (empty: the row's own).
struct LiveRowView {
    const JournalRow* row = nullptr; // null: the row is not stored
    std::string_view logical_name;
};

// The set-based live ingest of one call: rows are staged in batches; the devices of a batch are
// upserted once each with the outcome the rows would have had one by one (first display name,
// last BLE name, earliest and latest minute), then the batch merges in a few set statements. The
// live index rows grow by the minutes that gained their first live variant, so a batch never
// recounts a device's whole history.
class LiveIngest {
public:
    // One time text serves the whole ingest, so the receipts and index rows written by it carry
    // the same moment however many batches it takes.
    LiveIngest(SqliteConnection& connection, std::string now) : _connection(connection), _now(std::move(now)) { }

    // Counts the rows since the last flush, not those of the whole ingest. The caller uses it to
    // decide when a batch is full.
    std::size_t staged() const { return _rows.size(); }

    // Only collects in memory; the database sees the row at the next flush. The device's values
    // are gathered twice: per batch for the upsert, and over the whole ingest for the live index.
    void add(const JournalRow& row, std::string_view logical_name, std::string_view source_ref)
    {
        const std::optional<ScaledValues> values = scaled_values(row);
        // Leaving before anything is recorded means that a row which cannot be stored creates no
        // device and widens no span.
        if (!values) {
            return;
        }
        // A row from a sensor's memory names only the model, never the sensor itself.
        const std::string_view ble_name = row.source() == SOURCE_DEVICE_HISTORY ? std::string_view() : row.name();
        // The name is also an input of the device key, so the order of these fallbacks decides
        // which device a row belongs to. A row from a sensor's memory without a logical name falls
        // through to its address.
        const std::string_view display_name = first_non_empty({logical_name, ble_name, row.address(), "Govee"});
        const std::string& key = device_key_for(row.address(), display_name);

        // The first row of a device in the batch fixes its display name; later rows only change
        // the BLE name and the span.
        auto [device, inserted] = _batch_devices.try_emplace(key);
        if (inserted) {
            device->second.address = _addresses.at(key);
            device->second.display_name = display_name;
            device->second.first_minute = values->minute_epoch;
            device->second.last_minute = values->minute_epoch;
        }
        // A later name replaces an earlier one, but a row without a name does not erase what the
        // batch already knows.
        if (!ble_name.empty()) {
            device->second.ble_name = ble_name;
        }
        device->second.first_minute = std::min(device->second.first_minute, values->minute_epoch);
        device->second.last_minute = std::max(device->second.last_minute, values->minute_epoch);

        // Unlike the batch entry, this one survives flush, so spans and counts add up across
        // batches until update_source_stats reads them.
        DeviceGrowth& growth = _growth[key];
        growth.first_minute = std::min(growth.first_minute, values->minute_epoch);
        growth.last_minute = std::max(growth.last_minute, values->minute_epoch);

        // Live rows belong to no import run, hence the absent import id. The reference falls back
        // from the caller's to the row's own source and then to a fixed text, so it is not empty.
        _rows.push_back(
            {key, values->minute_epoch, values->temperature_milli, values->humidity_milli, values->battery_tenth,
                values->rssi_tenth, SOURCE_LIVE, std::nullopt, first_non_empty({source_ref, row.source(), "live"})});
    }

    // Writes the collected batch. The order matters: counting and touching compare the batch with
    // the variants stored before it, the receipts need the ids of the merged variants, and the
    // minute refresh needs the merged values.
    void flush()
    {
        // Reached when the row total ends exactly on a full batch, or when no row could be stored:
        // the closing flush then has nothing to do.
        if (_rows.empty()) {
            return;
        }
        upsert_devices();
        staging::fill_batch(_connection, _rows.size(), [this](std::size_t index) { return _rows[index]; });

        // Has to run before the merge, after which each of these minutes would have a live variant
        // and the count would be zero. Two value pairs staged for one new minute add 1, not 2.
        SqliteStatement new_minutes = _connection.prepare(COUNT_NEW_LIVE_MINUTES_SQL);
        while (new_minutes.step()) {
            _growth[new_minutes.column_text(0)].new_minutes += new_minutes.column_int64(1);
        }
        // Also compares with the state before the merge. Afterwards the new pairs would look like
        // known ones, no minute would be touched, and the merge below would have nothing to take.
        _connection.execute(TOUCH_LIVE_MINUTES_SQL);
        // A row outside the touched minutes would change nothing: skipping it spares rewriting
        // every variant again when the journal is replayed.
        staging::merge_batch(_connection, staging::MergedRows::of_touched_minutes);
        // Joins the whole batch, not just the touched minutes, so a reading that arrives again
        // unchanged is skipped by the merge but still raises its receipt count. New pairs have an
        // id to join on only after the merge.
        SqliteStatement transports = _connection.prepare(RECORD_TRANSPORTS_SQL);
        transports.bind(1, _now);
        transports.run();
        staging::refresh_touched_minutes(_connection);

        // Only the batch is emptied. The key tables stay so that known devices need no new lookup
        // work, and the growth stays because the index is updated once at the end.
        _rows.clear();
        _batch_devices.clear();
    }

    // Call it after the last flush: rows still waiting would already have widened the spans, but
    // their new minutes would not be counted yet.
    void update_source_stats(const MeasurementDatabase& database)
    {
        SqliteStatement advance = _connection.prepare(ADVANCE_LIVE_STATS_SQL);
        std::vector<std::string> without_index_row;
        // A device that gained no minute is still advanced by 0, which renews its refresh time and
        // may widen its span.
        for (const auto& [key, growth] : _growth) {
            advance.bind(1, key)
                .bind(2, growth.new_minutes)
                .bind(3, growth.first_minute)
                .bind(4, growth.last_minute)
                .bind(5, _now);
            advance.run();
            // Zero changes means there was no row to advance. Such a device is counted afresh from
            // the merged variants, which already include this ingest, so its growth must not be
            // added on top.
            if (_connection.changes() == 0) {
                without_index_row.push_back(key);
            }
        }
        // A device seen live for the first time (or whose index row is missing) is counted once.
        database._refresh_device_source_stats(_connection, SOURCE_LIVE, without_index_row);
    }

private:
    struct BatchDevice {
        // These views do not own their text, which has to stay alive until the flush that writes
        // the batch.
        std::string_view address;
        std::string_view display_name;
        std::string_view ble_name;
        std::int64_t first_minute = 0;
        std::int64_t last_minute = 0;
    };
    struct DeviceGrowth {
        std::int64_t new_minutes = 0;
        // The span starts inverted, so the first row sets both ends without a special case.
        std::int64_t first_minute = std::numeric_limits<std::int64_t>::max();
        std::int64_t last_minute = std::numeric_limits<std::int64_t>::min();
    };

    // The device key of an address and name, worked out once per pair; the returned text lives
    // as long as this ingest.
    const std::string& device_key_for(std::string_view raw_address, std::string_view display_name)
    {
        // The buffer is reused from row to row to save allocations. The separator keeps pairs
        // apart that would otherwise join to the same text, such as "ab" with "c" and "a" with
        // "bc".
        _lookup.assign(raw_address);
        _lookup.push_back('\x1f');
        _lookup.append(display_name);
        const auto found = _keys.find(_lookup);
        if (found != _keys.end()) {
            return *found->second;
        }
        std::string address = normalize_address(raw_address);
        std::string key = _device_key(address, display_name);
        // Different spellings of an address can lead to the same key; the entry made first is then
        // kept and both lookups point to it. The pointer stays valid because a std::map does not
        // move its nodes when it grows.
        const auto [stored_key, unused] = _addresses.try_emplace(std::move(key), std::move(address));
        const std::string* key_text = &stored_key->first;
        _keys.emplace(_lookup, key_text);
        return *key_text;
    }

    void upsert_devices()
    {
        SqliteStatement upsert = _connection.prepare(UPSERT_DEVICE_SQL);
        for (const auto& [key, device] : _batch_devices) {
            // Twice, so the stored span takes in both ends; the second call changes nothing else.
            for (const std::int64_t minute : {device.first_minute, device.last_minute}) {
                // The first call sets the identity to 'live', so the second keeps the display name
                // it finds. With a stored span of 150 to 160 and a batch from 120 to 180, the two
                // calls give 120 to 180.
                upsert.bind(1, key)
                    .bind(2, device.address)
                    .bind(3, device.ble_name)
                    .bind(4, device.display_name)
                    .bind(5, "H5075")
                    .bind(6, "live")
                    .bind(7, minute);
                upsert.run();
            }
        }
    }

    SqliteConnection& _connection;
    std::string _now;
    std::vector<staging::StagedRow> _rows;
    std::string _lookup;
    std::unordered_map<std::string, const std::string*> _keys; // "address\x1fname" -> key
    std::map<std::string, std::string, std::less<>> _addresses; // key -> normalised address
    // The keys are views of the texts held in _addresses, so that map must not lose entries while
    // a batch is open.
    std::map<std::string_view, BatchDevice> _batch_devices;
    std::map<std::string, DeviceGrowth, std::less<>> _growth;
};

} // namespace

// The statement is local to this source file; this hands it to the class's other code, so single
// inserts follow the same merge rules.
std::string_view MeasurementDatabase::_insert_sql()
{
    return INSERT_VARIANT_SQL;
}

// The key comes from the address and the display name as given, before any fallback; an empty name
// is replaced only in the stored row, by the BLE name or the key. No lock or transaction is taken
// here, so both are up to the caller.
std::string MeasurementDatabase::upsert_device(SqliteConnection& connection, const DeviceUpsert& device) const
{
    const std::string address = normalize_address(device.address);
    std::string key = _device_key(address, device.display_name);
    SqliteStatement statement = connection.prepare(UPSERT_DEVICE_SQL);
    statement.bind(1, key)
        .bind(2, address)
        .bind(3, device.ble_name)
        .bind(4, first_non_empty({device.display_name, device.ble_name, key}))
        .bind(5, device.model)
        .bind(6, device.identity_source)
        .bind(7, device.minute_epoch);
    statement.run();
    return key;
}

std::int64_t MeasurementDatabase::add_live_rows(std::span<const JournalRow> rows, std::string_view source_ref)
{
    return _add_live_rows(
        rows.size(),
        [rows](std::size_t index) {
            return LiveRowView {&rows[index], {}};
        },
        source_ref);
}

std::int64_t MeasurementDatabase::add_live_rows(std::span<const LiveRow> rows, std::string_view source_ref)
{
    return _add_live_rows(
        rows.size(),
        [rows](std::size_t index) {
            return LiveRowView {&rows[index].row, rows[index].logical_name};
        },
        source_ref);
}

std::int64_t MeasurementDatabase::add_live_rows(
    std::span<const JournalRow> rows, const LiveRowNamer& namer, std::string_view source_ref)
{
    return _add_live_rows(
        rows.size(),
        [rows, &namer](std::size_t index) {
            // No name at all drops the row, while an empty name keeps it under the name it carries
            // itself.
            const std::optional<std::string_view> name = namer(rows[index]);
            return name ? LiveRowView {&rows[index], *name} : LiveRowView {};
        },
        source_ref);
}

// The journal position is written in the same transaction as the rows, so after a failure neither
// is kept and the rows can be read again. It also moves when there are no rows.
std::int64_t MeasurementDatabase::add_live_rows(
    std::span<const JournalRow> rows, std::string_view source_ref, const JournalAdvance& advance)
{
    return _add_live_rows(
        rows.size(),
        [rows](std::size_t index) {
            return LiveRowView {&rows[index], {}};
        },
        source_ref, [this, &advance](SqliteConnection& connection) { _advance_journal_position(connection, advance); });
}

// Reads and stores piece by piece inside one transaction, so the database lock is held while the
// pieces are fetched. The new journal position is asked for only after the last piece has been
// stored, when the end is known.
std::int64_t MeasurementDatabase::add_journal_pieces(const LiveRowPieces& next_piece, const LiveRowNamer& namer,
    std::string_view source_ref, const KeepGoing& keep_going, const std::function<JournalAdvance()>& advance)
{
    const auto feed = [&](const auto& take) {
        std::vector<JournalRow> piece;
        while (next_piece(piece)) {
            for (const JournalRow& row : piece) {
                if (const std::optional<std::string_view> name = namer(row)) {
                    take(row, *name);
                }
            }
            // Checked here as well as after a full batch, because many small pieces, or pieces
            // whose rows are all left out by the namer, may not fill a batch for a long time.
            if (keep_going && !keep_going()) {
                throw OperationCancelled("Das Speichern wurde abgebrochen."); // rolls back
            }
        }
    };
    return _store_live_rows(feed, source_ref, keep_going,
        [this, &advance](SqliteConnection& connection) { _advance_journal_position(connection, advance()); });
}

template <typename RowAt>
std::int64_t MeasurementDatabase::_add_live_rows(std::size_t count, const RowAt& row_at, std::string_view source_ref,
    const std::function<void(SqliteConnection&)>& before_commit)
{
    // An empty call with nothing to run before the commit needs neither lock nor connection.
    if (count == 0 && !before_commit) {
        return 0;
    }
    const auto feed = [&](const auto& take) {
        for (std::size_t index = 0; index < count; ++index) {
            const LiveRowView view = row_at(index);
            if (view.row != nullptr) {
                take(*view.row, view.logical_name);
            }
        }
    };
    // The empty callback means that this path cannot be cancelled halfway.
    return _store_live_rows(feed, source_ref, {}, before_commit);
}

// The common path of all live ingests: one lock, one connection and one transaction around every
// batch, the index update and the caller's last step. An exception from any of them leaves before
// the commit.
template <typename Feed>
std::int64_t MeasurementDatabase::_store_live_rows(const Feed& feed, std::string_view source_ref,
    const KeepGoing& keep_going, const std::function<void(SqliteConnection&)>& before_commit)
{
    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect();
    // The result is the difference of the connection's change counter, not the number of rows fed
    // in: one reading can change a device, a variant, a receipt and a minute.
    const std::int64_t changes_before = connection.total_changes();
    SqliteTransaction transaction(connection);
    staging::create_tables(connection);
    LiveIngest ingest(connection, _now_text());
    feed([&](const JournalRow& row, std::string_view logical_name) {
        ingest.add(row, logical_name, source_ref);
        // Checked after each single row, so the memory for staged rows stays bounded by the batch
        // size however long the feed is.
        if (ingest.staged() >= IMPORT_BATCH_ROWS) {
            ingest.flush();
            if (keep_going && !keep_going()) {
                throw OperationCancelled("Das Speichern wurde abgebrochen."); // rolls back
            }
        }
    });
    // Stores the last, partly filled batch; the index update that follows depends on its counts.
    ingest.flush();
    ingest.update_source_stats(*this);
    if (before_commit) {
        before_commit(connection);
    }
    transaction.commit();
    return std::max<std::int64_t>(0, connection.total_changes() - changes_before);
}

void MeasurementDatabase::_refresh_minute(
    SqliteConnection& connection, std::string_view device_key, std::int64_t minute_epoch) const
{
    SqliteStatement refresh = connection.prepare(REFRESH_MINUTE_SQL);
    refresh.bind(1, device_key).bind(2, minute_epoch);
    refresh.run();
    if (connection.changes() == 0) {
        // No variant is left in that minute, so neither is its mean.
        SqliteStatement remove = connection.prepare(DELETE_MINUTE_SQL);
        remove.bind(1, device_key).bind(2, minute_epoch);
        remove.run();
    }
    // Reached in both cases, so the hour is also worked out again when its minute has just been
    // removed.
    const std::int64_t hour = rollups::hour_of(minute_epoch);
    rollups::refresh_hours(connection, device_key, hour, hour);
}

// Counts the given devices from their variants instead of adding to the old numbers, which costs a
// read of their history but does not depend on an earlier index row. Empty keys and duplicates are
// dropped, and the result is the number of devices looked at, including those whose row was
// removed.
std::int64_t MeasurementDatabase::_refresh_device_source_stats(SqliteConnection& connection, int source_bit,
    std::span<const std::string> device_keys, const ProgressCallback& progress) const
{
    // Sorted by code point: std::string compares bytes, which for UTF-8 is the same order.
    std::set<std::string> keys;
    for (const std::string& key : device_keys) {
        if (!key.empty()) {
            keys.insert(key);
        }
    }
    if (keys.empty()) {
        return 0;
    }
    const std::array<int, 4> masks = _source_mask_values(source_bit);
    const std::string now = _now_text();
    SqliteStatement span = connection.prepare(SOURCE_SPAN_SQL);
    SqliteStatement write = connection.prepare(WRITE_SOURCE_STATS_SQL);
    SqliteStatement remove = connection.prepare(DELETE_SOURCE_STATS_SQL);
    // Bindings survive a reset, so the masks are set once as ?2 to ?5 and only the device key
    // changes in the loop.
    for (int mask_index = 0; mask_index < 4; ++mask_index) {
        span.bind(mask_index + 2, masks[static_cast<std::size_t>(mask_index)]);
    }

    const std::size_t count = keys.size();
    std::size_t index = 0;
    for (const std::string& key : keys) {
        ++index;
        // With 12 devices this reports 1, 5, 10 and 12, so the first and last show whatever the
        // count.
        if (progress && (index == 1 || index % 5 == 0 || index == count)) {
            progress("Quellenindex " + std::to_string(index) + "/" + std::to_string(count) + ": " + key);
        }
        span.bind(1, key);
        span.step();
        const std::int64_t minutes = span.column_int64(0);
        const std::optional<std::int64_t> first = span.column_optional_int64(1);
        const std::optional<std::int64_t> last = span.column_optional_int64(2);
        // A statement that has been stepped must be reset before it can be bound again for the
        // next device.
        span.reset();
        // A device without minutes of the source gets no row with a zero count; a row left from
        // earlier is removed.
        if (minutes > 0) {
            write.bind(1, key).bind(2, source_bit).bind(3, minutes).bind(4, first).bind(5, last).bind(6, now);
            write.run();
        } else {
            remove.bind(1, key).bind(2, source_bit);
            remove.run();
        }
    }
    return static_cast<std::int64_t>(count);
}

// Adds an import's growth to the index without reading whole histories. new_minutes has to be
// filled before this call, which the minute refresh taking the same growth map does.
void MeasurementDatabase::_advance_device_source_stats(
    SqliteConnection& connection, int source_bit, SourceGrowthByDevice& growth) const
{
    (void)_source_mask_values(source_bit);
    const std::string now = _now_text();
    SqliteStatement advance = connection.prepare(ADVANCE_SOURCE_STATS_SQL);
    std::vector<std::string> without_index_row;
    for (const auto& [key, device] : growth) {
        if (device.first_minute > device.last_minute) {
            continue; // no row of the device was staged
        }
        advance.bind(1, key)
            .bind(2, device.new_minutes)
            .bind(3, device.first_minute)
            .bind(4, device.last_minute)
            .bind(5, now)
            .bind(6, source_bit);
        advance.run();
        if (connection.changes() > 0) {
            continue;
        }
        // had_source was looked up before the device's first batch was merged. If it is false, the
        // 40 new minutes of an import, say, are the whole count and can be written as they stand;
        // if it is true, older minutes exist too and only a recount gives the total.
        if (!device.had_source) {
            // All its minutes of the source came with this import.
            SqliteStatement write = connection.prepare(WRITE_SOURCE_STATS_SQL);
            write.bind(1, key)
                .bind(2, source_bit)
                .bind(3, device.new_minutes)
                .bind(4, device.first_minute)
                .bind(5, device.last_minute)
                .bind(6, now);
            write.run();
        } else {
            without_index_row.push_back(key);
        }
    }
    // A device whose index row is missing although it had data of the source is counted once.
    _refresh_device_source_stats(connection, source_bit, without_index_row);
    // Emptied so that a second call with the same map cannot add the same minutes again.
    growth.clear();
}

// Lists the paths by which the readings of one minute arrived, sorted by reference. A minute
// without receipts gives an empty list.
std::vector<TransportSource> MeasurementDatabase::transport_sources(
    std::string_view device_key, std::int64_t minute_epoch) const
{
    SqliteConnection connection = connect(true);
    SqliteStatement statement = connection.prepare(TRANSPORT_SOURCES_SQL);
    statement.bind(1, device_key).bind(2, minute_epoch);
    // The column positions are looked up by name once before the loop, so the order of the select
    // list can change without breaking the reads.
    const int source_ref = statement.column_index("source_ref");
    const int receipt_count = statement.column_index("receipt_count");
    const int first_received_at = statement.column_index("first_received_at");
    const int last_received_at = statement.column_index("last_received_at");
    std::vector<TransportSource> sources;
    while (statement.step()) {
        sources.push_back({statement.column_text(source_ref), statement.column_int64(receipt_count),
            statement.column_text(first_received_at), statement.column_text(last_received_at)});
    }
    return sources;
}

} // namespace hygrowart
