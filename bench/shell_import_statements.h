#pragma once

// The store's import statements as the sqlite3 shell baselines run them: the staging tables of a
// batch and the refresh of the minutes it touched. The store keeps its own text to itself; these
// mirror it and must change with it.

namespace hygrowart::bench {

constexpr const char* SHELL_STAGING = R"sql(
CREATE TEMP TABLE import_batch (device_key TEXT NOT NULL, minute_epoch INTEGER NOT NULL,
    temperature_milli INTEGER NOT NULL, humidity_milli INTEGER NOT NULL, battery_tenth INTEGER, rssi_tenth INTEGER,
    source_mask INTEGER NOT NULL, first_import_id INTEGER, first_source_ref TEXT NOT NULL);
CREATE TEMP TABLE import_touched (device_key TEXT NOT NULL, minute_epoch INTEGER NOT NULL,
    PRIMARY KEY (device_key, minute_epoch)) WITHOUT ROWID;
)sql";

constexpr const char* SHELL_REFRESH_TOUCHED = R"sql(
INSERT OR REPLACE INTO minute_measurements (device_key, minute_epoch, temperature_c, humidity_percent,
    battery_percent, rssi_dbm, variant_count, source_mask)
SELECT v.device_key, v.minute_epoch, AVG(v.temperature_milli) / 1000.0, AVG(v.humidity_milli) / 1000.0,
    AVG(v.battery_tenth) / 10.0, AVG(v.rssi_tenth) / 10.0, COUNT(*),
    MAX(v.source_mask & 1) | MAX(v.source_mask & 2) | MAX(v.source_mask & 4)
FROM import_touched AS t CROSS JOIN measurement_variants AS v
    ON v.device_key = t.device_key AND v.minute_epoch = t.minute_epoch
GROUP BY v.device_key, v.minute_epoch;
DELETE FROM import_touched;
)sql";

} // namespace hygrowart::bench
