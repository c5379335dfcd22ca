/*
 * Finds the holes by walking the stored minutes in ascending order and comparing each with the one
 * before it. The last minute stored before the range seeds the walk, so a hole already open at its
 * start is noticed. The range's end is fed in last as if stored, which closes a trailing hole. An
 * address without a device row yields no gaps.
 */
#include "database/stored_minute_gaps.h"

#include "database/database_normalization.h"

#include <algorithm>
#include <optional>

namespace hygrowart {

namespace {

// The device rows of an address: its own key, and any other device the address was given to.
constexpr std::string_view DEVICE_KEYS_SQL = "SELECT device_key FROM devices WHERE device_key = ?1 OR ble_address = ?1";

constexpr std::string_view LAST_BEFORE_SQL = R"sql(
SELECT MAX(minute_epoch) FROM minute_measurements
WHERE device_key IN (SELECT device_key FROM devices WHERE device_key = ?1 OR ble_address = ?1)
    AND minute_epoch < ?2
)sql";

constexpr std::string_view MINUTES_SQL = R"sql(
SELECT DISTINCT minute_epoch FROM minute_measurements
WHERE device_key IN (SELECT device_key FROM devices WHERE device_key = ?1 OR ble_address = ?1)
    AND minute_epoch >= ?2 AND minute_epoch < ?3
ORDER BY minute_epoch
)sql";

} // namespace

std::vector<StoredGap> stored_minute_gaps(const MeasurementDatabase& database, std::string_view address,
    std::int64_t from_minute, std::int64_t until_minute, int longer_than)
{
    std::vector<StoredGap> gaps;
    if (until_minute <= from_minute) {
        return gaps;
    }
    const std::string key = normalize_address(address);
    SqliteConnection connection = database.connect(true);
    {
        SqliteStatement keys = connection.prepare(DEVICE_KEYS_SQL);
        keys.bind(1, key);
        if (!keys.step()) {
            return gaps; // never stored: nothing before the sighting is missing
        }
    }
    std::optional<std::int64_t> previous;
    {
        SqliteStatement last = connection.prepare(LAST_BEFORE_SQL);
        last.bind(1, key).bind(2, from_minute);
        // MAX over no rows still returns one row, holding NULL; previous then stays empty and the
        // first stored minute opens no gap.
        if (last.step() && !last.is_null(0)) {
            previous = last.column_int64(0);
        }
    }
    const auto reach = [&](std::int64_t minute) {
        // With 10 and 15 stored and longer_than 3, 15 - 10 - 1 = 4 gives the gap 11 to 14. The
        // length is tested before the cut at from_minute.
        if (previous && minute - *previous - 1 > longer_than) {
            gaps.push_back({std::max(*previous + 1, from_minute), minute - 1});
        }
        previous = minute;
    };
    SqliteStatement minutes = connection.prepare(MINUTES_SQL);
    minutes.bind(1, key).bind(2, from_minute).bind(3, until_minute);
    while (minutes.step()) {
        reach(minutes.column_int64(0));
    }
    reach(until_minute);
    return gaps;
}

} // namespace hygrowart
