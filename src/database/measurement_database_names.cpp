// The measurement database's name reconciliation, name periods, measured addresses and totals.

#include "database/hour_rollups.h"
#include "database/import_work.h"
#include "database/measurement_database.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace hygrowart {

namespace {

// Copies of a name-keyed device's variants onto the address-keyed device: equal value pairs
// merge their sources and only fill in a battery or signal value the stored variant lacks.
constexpr std::string_view COPY_VARIANTS_SQL = R"sql(
INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth,
    rssi_tenth, source_mask, first_import_id, first_source_ref)
SELECT ?2, minute_epoch, temperature_milli, humidity_milli, battery_tenth, rssi_tenth, source_mask,
    first_import_id, first_source_ref
FROM measurement_variants WHERE device_key = ?1 ORDER BY id
ON CONFLICT (device_key, minute_epoch, temperature_milli, humidity_milli) DO UPDATE SET
    source_mask = measurement_variants.source_mask | excluded.source_mask,
    battery_tenth = COALESCE(measurement_variants.battery_tenth, excluded.battery_tenth),
    rssi_tenth = COALESCE(measurement_variants.rssi_tenth, excluded.rssi_tenth)
)sql";

// Each minute becomes the plain average of its variants: 21500 and 21700 thousandths give 21.6 °C.
// AVG skips NULL, so a variant without a battery or signal value does not pull the average down,
// and a minute where none has one stays NULL. SQLite has no bitwise OR aggregate, so the three MAX
// terms pick out one bit each and are joined: variants with masks 1 and 2 give 1 | 2 | 0 = 3.
constexpr std::string_view REBUILD_DEVICE_MINUTES_SQL = R"sql(
INSERT INTO minute_measurements (device_key, minute_epoch, temperature_c, humidity_percent, battery_percent,
    rssi_dbm, variant_count, source_mask)
SELECT device_key, minute_epoch, AVG(temperature_milli) / 1000.0, AVG(humidity_milli) / 1000.0,
    AVG(battery_tenth) / 10.0, AVG(rssi_tenth) / 10.0, COUNT(*),
    MAX(source_mask & 1) | MAX(source_mask & 2) | MAX(source_mask & 4)
FROM measurement_variants WHERE device_key = ?1
GROUP BY device_key, minute_epoch
)sql";

// Meant for COUNT queries without GROUP BY: they yield exactly one row even on an empty table, so
// the result of step() needs no check.
std::int64_t count_rows(SqliteConnection& connection, std::string_view sql)
{
    SqliteStatement statement = connection.prepare(sql);
    statement.step();
    const std::int64_t count = statement.column_int64(0);
    statement.reset();
    return count;
}

} // namespace

// Maps normalised names to device keys. Where two devices share a name, try_emplace keeps the one
// with the lower rowid; within a device the display name is entered before the BLE name. Names
// that normalise to nothing are left out, or unrelated nameless devices would meet under one empty
// entry.
std::map<std::string, std::string> MeasurementDatabase::_known_name_map(SqliteConnection& connection)
{
    std::map<std::string, std::string> names;
    SqliteStatement devices
        = connection.prepare("SELECT device_key, display_name, ble_name FROM devices ORDER BY rowid");
    while (devices.step()) {
        const std::string key = devices.column_text(0);
        for (const int column : {1, 2}) {
            const std::string name = normalize_name(devices.column_text(column));
            if (!name.empty()) {
                names.try_emplace(name, key);
            }
        }
    }
    return names;
}

// Moves the data of devices keyed by "NAME:" plus a normalised name onto the device that has an
// address and the same display name. Everything runs in one transaction: first all variants are
// copied and the old rows deleted, then the derived tables of the receiving devices are built
// again from the merged variants. The returned aliases pair each removed key with the key that
// took its place.
NameMergeResult MeasurementDatabase::reconcile_named_devices(const ProgressCallback& progress)
{
    const std::lock_guard lock(_lock);
    SqliteConnection connection = connect();
    // Part of an import: a stop leaves every name-keyed device as it was.
    stop_import_statements(connection);
    SqliteTransaction transaction(connection);

    struct AddressDevice {
        std::string key;
        std::string display_name;
    };
    // The list is read to its end before anything is changed, because the loop below deletes from
    // the same devices table and must not do so under a running cursor.
    std::vector<AddressDevice> address_devices;
    {
        SqliteStatement list = connection.prepare(
            "SELECT device_key, display_name FROM devices WHERE ble_address IS NOT NULL AND ble_address <> '' "
            "ORDER BY rowid");
        while (list.step()) {
            address_devices.push_back({list.column_text(0), list.column_text(1)});
        }
    }

    SqliteStatement exists = connection.prepare("SELECT 1 FROM devices WHERE device_key = ?1");
    SqliteStatement copy = connection.prepare(COPY_VARIANTS_SQL);
    NameMergeResult result;
    for (const AddressDevice& device : address_devices) {
        const std::string name_key = "NAME:" + normalize_name(device.display_name);
        // A device already stored under this key would be copied onto itself and then deleted by
        // the statements below.
        if (name_key == device.key) {
            continue;
        }
        exists.bind(1, name_key);
        const bool found = exists.step();
        // The statement is used again for the next device, and SQLite refuses new bindings on a
        // stepped statement until it is reset.
        exists.reset();
        if (!found) {
            // This also settles duplicate display names: the address device with the lowest rowid
            // takes the data, and since the name-keyed row is then gone, a later device of the
            // same name finds nothing to merge.
            continue;
        }
        if (progress) {
            progress("Identitäten verbinden: " + device.display_name + " -> " + device.key);
        }
        // The copy has to come before the deletes, as the variants of the old key are its only
        // input. The devices row goes last, after the rows that refer to its key.
        copy.bind(1, name_key).bind(2, device.key);
        copy.run();
        for (const std::string_view sql : {
                 "DELETE FROM measurement_variants WHERE device_key = ?1",
                 "DELETE FROM minute_measurements WHERE device_key = ?1",
                 "DELETE FROM ventilation_events WHERE device_key = ?1",
                 "DELETE FROM device_source_stats WHERE device_key = ?1",
                 "DELETE FROM hour_rollups WHERE device_key = ?1",
                 "DELETE FROM devices WHERE device_key = ?1",
             }) {
            SqliteStatement remove = connection.prepare(sql);
            remove.bind(1, name_key);
            remove.run();
        }
        result.aliases.emplace_back(name_key, device.key);
    }

    std::vector<std::string> merged_into;
    // Only the variants were moved, so the minute rows of the receiving device are stale and are
    // replaced as a whole. An address device enters the aliases at most once, so no key is rebuilt
    // twice.
    for (const auto& [name_key, device_key] : result.aliases) {
        SqliteStatement clear = connection.prepare("DELETE FROM minute_measurements WHERE device_key = ?1");
        clear.bind(1, device_key);
        clear.run();
        SqliteStatement rebuild = connection.prepare(REBUILD_DEVICE_MINUTES_SQL);
        rebuild.bind(1, device_key);
        rebuild.run();
        rollups::refresh_device(connection, device_key);
        _recompute_device_span(connection, device_key);
        merged_into.push_back(device_key);
    }
    // The moved data counts for its sources at once, so the per-source index never understates a
    // merged device (and the live ingest, which only adds to that index, stays exact).
    for (const int bit : {SOURCE_LIVE, SOURCE_SMARTPHONE, SOURCE_EMAIL}) {
        _refresh_device_source_stats(connection, bit, merged_into);
    }
    transaction.commit();
    result.merged = static_cast<std::int64_t>(result.aliases.size());
    return result;
}

// Periods come from the index rows with source mask 2, the smartphone source, so minutes known
// only from other sources do not stretch them. The inner join leaves out devices without such a
// row. A missing first or last minute is reported as 0.
std::vector<DatabaseNamePeriodRecord> MeasurementDatabase::database_name_periods() const
{
    SqliteConnection connection = connect(true);
    SqliteStatement query = connection.prepare(
        "SELECT d.ble_address, d.ble_name, d.display_name, s.first_minute, s.last_minute "
        "FROM devices AS d JOIN device_source_stats AS s ON s.device_key = d.device_key AND s.source_mask = 2 "
        "WHERE d.ble_address IS NOT NULL AND d.ble_address <> '' "
        "ORDER BY s.first_minute, d.display_name COLLATE NOCASE");
    std::vector<DatabaseNamePeriodRecord> periods;
    while (query.step()) {
        DatabaseNamePeriodRecord period;
        period.address = query.column_text(0);
        if (!query.is_null(1)) {
            period.ble_name = query.column_text(1);
        }
        period.name = query.column_text(2);
        period.first_minute = query.column_optional_int64(3).value_or(0);
        period.last_minute = query.column_optional_int64(4).value_or(0);
        periods.push_back(std::move(period));
    }
    return periods;
}

// Addresses are trimmed and put in upper case before DISTINCT, so spellings that differ only in
// case or outer spaces come back once. A device counts as measured when at least one source has a
// positive minute count for it.
std::vector<std::string> MeasurementDatabase::measured_addresses() const
{
    SqliteConnection connection = connect(true);
    SqliteStatement query = connection.prepare(
        "SELECT DISTINCT UPPER(TRIM(d.ble_address)) FROM devices AS d "
        "WHERE d.ble_address IS NOT NULL AND TRIM(d.ble_address) <> '' AND EXISTS ("
        "SELECT 1 FROM device_source_stats AS s WHERE s.device_key = d.device_key AND s.minute_count > 0) "
        "ORDER BY 1");
    std::vector<std::string> addresses;
    while (query.step()) {
        addresses.push_back(query.column_text(0));
    }
    return addresses;
}

// Gathers file facts and row counts for display. The counts are separate queries without a shared
// transaction, so a write between them can show in one and not in another.
DatabaseSummary MeasurementDatabase::summary() const
{
    DatabaseSummary totals;
    const std::u8string path_text = _path.u8string();
    totals.path.assign(path_text.begin(), path_text.end());
    std::error_code error;
    // The error_code overload keeps a missing or unreadable file from throwing; its size is then
    // given as 0.
    const auto size = std::filesystem::file_size(_path, error);
    totals.bytes = error ? 0 : static_cast<std::int64_t>(size);

    SqliteConnection connection = connect(true);
    totals.journal_mode = connection.query_text("PRAGMA journal_mode");
    totals.devices = count_rows(connection, "SELECT COUNT(*) FROM devices");
    totals.variants = count_rows(connection, "SELECT COUNT(*) FROM measurement_variants");
    totals.minutes = count_rows(connection, "SELECT COUNT(*) FROM minute_measurements");
    totals.events = count_rows(connection, "SELECT COUNT(*) FROM ventilation_events");
    // The quick per-source index is used only when each of the three sources has at least one row
    // in it. With rows for masks 1 and 2 alone the count is 2, and all three totals are counted
    // from the minute table instead.
    const bool index_covers_all_sources = count_rows(connection,
                                              "SELECT COUNT(DISTINCT source_mask) FROM device_source_stats "
                                              "WHERE source_mask IN (1, 2, 4)")
        == 3;
    // The order must match the bits 1, 2 and 4 that the loop reaches by doubling. A minute with
    // mask 3 counts for both live and smartphone, so the three totals may add up to more than the
    // number of minutes.
    std::int64_t* const totals_by_bit[] = {&totals.live, &totals.smartphone, &totals.email};
    int bit = 1;
    for (std::int64_t* total : totals_by_bit) {
        *total = index_covers_all_sources
            ? _source_minute_count(connection, bit)
            : count_rows(connection,
                "SELECT COUNT(*) FROM minute_measurements WHERE (source_mask & " + std::to_string(bit) + ") <> 0");
        bit *= 2;
    }
    return totals;
}

} // namespace hygrowart
