// The measurement database's device upsert, live ingest, minute refresh and per-source index.

#include "database/measurement_database.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace hygrowart {

namespace {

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

// The upsert above with the variant's id, so the receipt needs no second look-up.
constexpr std::string_view INSERT_VARIANT_RETURNING_ID_SQL_SUFFIX = " RETURNING id";

constexpr std::string_view RECORD_TRANSPORT_SQL = R"sql(
INSERT INTO measurement_transport_sources (variant_id, source_ref, first_received_at, last_received_at, receipt_count)
VALUES (?1, ?2, ?3, ?3, 1)
ON CONFLICT (variant_id, source_ref) DO UPDATE SET
    last_received_at = excluded.last_received_at,
    receipt_count = measurement_transport_sources.receipt_count + 1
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

constexpr std::string_view DELETE_MINUTE_SQL
    = "DELETE FROM minute_measurements WHERE device_key = ?1 AND minute_epoch = ?2";

constexpr std::string_view SOURCE_SPAN_SQL = R"sql(
SELECT COUNT(DISTINCT minute_epoch), MIN(minute_epoch), MAX(minute_epoch)
FROM measurement_variants
WHERE device_key = ?1 AND source_mask IN (?2, ?3, ?4, ?5)
)sql";

constexpr std::string_view WRITE_SOURCE_STATS_SQL = R"sql(
INSERT OR REPLACE INTO device_source_stats (device_key, source_mask, minute_count, first_minute, last_minute,
    refreshed_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
)sql";

constexpr std::string_view DELETE_SOURCE_STATS_SQL
    = "DELETE FROM device_source_stats WHERE device_key = ?1 AND source_mask = ?2";

constexpr std::string_view TRANSPORT_SOURCES_SQL = R"sql(
SELECT t.source_ref AS source_ref, SUM(t.receipt_count) AS receipt_count,
    MIN(t.first_received_at) AS first_received_at, MAX(t.last_received_at) AS last_received_at
FROM measurement_transport_sources AS t
JOIN measurement_variants AS v ON v.id = t.variant_id
WHERE v.device_key = ?1 AND v.minute_epoch = ?2
GROUP BY t.source_ref
ORDER BY t.source_ref
)sql";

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
    std::optional<std::int64_t> battery_tenth;
    std::optional<std::int64_t> rssi_tenth;
};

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

} // namespace

std::string_view MeasurementDatabase::_insert_sql()
{
    return INSERT_VARIANT_SQL;
}

std::string MeasurementDatabase::upsert_device(SqliteConnection& connection, const DeviceUpsert& device) const
{
    const std::string address = normalize_address(device.address);
    const std::string key = _device_key(address, device.display_name);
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
        [rows](std::size_t index) { return std::pair<const JournalRow&, std::string_view>(rows[index], {}); },
        source_ref);
}

std::int64_t MeasurementDatabase::add_live_rows(std::span<const LiveRow> rows, std::string_view source_ref)
{
    return _add_live_rows(
        rows.size(),
        [rows](std::size_t index) {
            return std::pair<const JournalRow&, std::string_view>(rows[index].row, rows[index].logical_name);
        },
        source_ref);
}

template <typename RowAt>
std::int64_t MeasurementDatabase::_add_live_rows(std::size_t count, const RowAt& row_at, std::string_view source_ref)
{
    if (count == 0) {
        return 0;
    }
    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect();
    const std::int64_t changes_before = connection.total_changes();
    SqliteTransaction transaction(connection);

    // Prepared once per batch and reused for every row.
    SqliteStatement upsert_device_statement = connection.prepare(UPSERT_DEVICE_SQL);
    SqliteStatement variant_statement
        = connection.prepare(std::string(INSERT_VARIANT_SQL) + std::string(INSERT_VARIANT_RETURNING_ID_SQL_SUFFIX));
    SqliteStatement transport_statement = connection.prepare(RECORD_TRANSPORT_SQL);
    const std::string now = _now_text();

    std::set<std::pair<std::string, std::int64_t>> touched;
    std::set<std::string> touched_devices;
    for (std::size_t index = 0; index < count; ++index) {
        const auto [row, logical_name] = row_at(index);
        const std::optional<ScaledValues> values = scaled_values(row);
        if (!values) {
            continue;
        }

        const std::string address = normalize_address(row.address());
        const std::string_view display_name = first_non_empty({logical_name, row.name(), row.address(), "Govee"});
        const std::string key = _device_key(address, display_name);
        upsert_device_statement.bind(1, key)
            .bind(2, address)
            .bind(3, row.name())
            .bind(4, display_name)
            .bind(5, "H5075")
            .bind(6, "live")
            .bind(7, values->minute_epoch);
        upsert_device_statement.run();

        const std::string_view transport = first_non_empty({source_ref, row.source(), "live"});
        variant_statement.bind(1, key)
            .bind(2, values->minute_epoch)
            .bind(3, values->temperature_milli)
            .bind(4, values->humidity_milli)
            .bind(5, values->battery_tenth)
            .bind(6, values->rssi_tenth)
            .bind(7, SOURCE_LIVE)
            .bind_null(8)
            .bind(9, transport);
        if (!variant_statement.step()) {
            throw DatabaseError("Die Messvariante wurde nicht gespeichert.");
        }
        const std::int64_t variant_id = variant_statement.column_int64(0);
        variant_statement.run(); // finishes the statement so the upsert takes effect fully

        transport_statement.bind(1, variant_id).bind(2, transport).bind(3, now);
        transport_statement.run();

        touched.emplace(key, values->minute_epoch);
        touched_devices.insert(key);
    }

    for (const auto& [key, minute] : touched) {
        _refresh_minute(connection, key, minute);
    }
    const std::vector<std::string> devices(touched_devices.begin(), touched_devices.end());
    _refresh_device_source_stats(connection, SOURCE_LIVE, devices);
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
}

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
    for (int mask_index = 0; mask_index < 4; ++mask_index) {
        span.bind(mask_index + 2, masks[static_cast<std::size_t>(mask_index)]);
    }

    const std::size_t count = keys.size();
    std::size_t index = 0;
    for (const std::string& key : keys) {
        ++index;
        if (progress && (index == 1 || index % 5 == 0 || index == count)) {
            progress("Quellenindex " + std::to_string(index) + "/" + std::to_string(count) + ": " + key);
        }
        span.bind(1, key);
        span.step();
        const std::int64_t minutes = span.column_int64(0);
        const std::optional<std::int64_t> first = span.column_optional_int64(1);
        const std::optional<std::int64_t> last = span.column_optional_int64(2);
        span.reset();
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

std::vector<TransportSource> MeasurementDatabase::transport_sources(
    std::string_view device_key, std::int64_t minute_epoch) const
{
    SqliteConnection connection = connect(true);
    SqliteStatement statement = connection.prepare(TRANSPORT_SOURCES_SQL);
    statement.bind(1, device_key).bind(2, minute_epoch);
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
