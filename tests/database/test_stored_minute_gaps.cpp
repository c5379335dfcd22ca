// The holes of a sensor in the store: minutes of every road close a hole, the time before the
// first stored minute is none, a hole that began before the window is cut there.

#include "database/stored_minute_gaps.h"
#include "identities/journal_row.h"
#include "support/measurement_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;
using namespace hygrowart::testing;

namespace {

// Each check writes one row per minute into a fresh database file, asks stored_minute_gaps for the
// holes before NOON and compares them as offsets from NOON. The row helpers build and store the
// minutes, and relative turns the answer back into small negative numbers, so a case reads as
// minutes before noon.
const std::string ADDRESS = "A4:C1:38:5E:10:2B";
// 2026-03-05 12:00 UTC.
constexpr std::int64_t NOON = 29545200;

JournalRow row_at(std::int64_t minute, std::string_view source, const std::string& address = ADDRESS)
{
    // The 17 seconds put the moment inside its minute, so the expected spans hold only if seconds
    // do not shift a row into another minute.
    const Timestamp moment = Timestamp(std::chrono::minutes(minute) + std::chrono::seconds(17));
    H5075Reading reading;
    reading.timestamp = moment;
    reading.address = address;
    reading.name = "GVH5075_102B";
    // Varies from 20.0 to 20.6 in steps of 0.1, so neighbouring minutes differ; at NOON itself the
    // remainder is 6, giving 20.6.
    reading.temperature_c = 20.0 + static_cast<double>(minute % 7) / 10.0;
    reading.relative_humidity_percent = 50.0;
    reading.battery_percent = 90;
    return JournalRow::from_reading(reading, source, "sitzung", {});
}

// Minutes `first` to `last` (included, relative to NOON) of the sensor from `source`.
void store_minutes(MeasurementDatabase& database, std::int64_t first, std::int64_t last, std::string_view source,
    const std::string& address = ADDRESS)
{
    std::vector<JournalRow> rows;
    // Both ends count: -240 to -180 stores 61 rows.
    for (std::int64_t minute = first; minute <= last; ++minute) {
        rows.push_back(row_at(NOON + minute, source, address));
    }
    database.add_live_rows(rows);
}

// Keeps the order of the gaps, so comparing the result also checks that they come oldest first.
// Both ends of a span lie inside the hole.
std::vector<std::pair<std::int64_t, std::int64_t>> relative(const std::vector<StoredGap>& gaps)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const StoredGap& gap : gaps) {
        spans.emplace_back(gap.first_minute - NOON, gap.last_minute - NOON);
    }
    return spans;
}

} // namespace

TEST(StoredMinuteGaps, HolesLongerThanTheThresholdBetweenStoredMinutesOfEveryRoad)
{
    using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* name;
        std::function<void(MeasurementDatabase&)> fill;
        std::int64_t from; // relative to NOON
        Spans expected;
    };
    const std::vector<Case> cases = {
        {"scanned until three hours ago, heard again now",
            [](MeasurementDatabase& database) { store_minutes(database, -240, -180, SOURCE_ADVERTISEMENT); }, -1000,
            {{-179, -1}}},
        {"a peer filled the hole",
            [](MeasurementDatabase& database) {
                store_minutes(database, -240, -180, SOURCE_ADVERTISEMENT);
                // Starts right after -180 and ends at the last minute before NOON, so no minute is
                // left open.
                store_minutes(database, -179, -1, SOURCE_PEER_PC);
            },
            -1000, {}},
        {"the shared folder filled part of it",
            [](MeasurementDatabase& database) {
                store_minutes(database, -240, -180, SOURCE_ADVERTISEMENT);
                // Splits the hole in two: -179 to -101 is 79 minutes and -59 to -1 is 59, both
                // above the threshold of 30.
                store_minutes(database, -100, -60, SOURCE_PEER_PC);
            },
            -1000, {{-179, -101}, {-59, -1}}},
        {"holes of exactly the threshold are no holes",
            [](MeasurementDatabase& database) {
                store_minutes(database, -240, -200, SOURCE_ADVERTISEMENT);
                // Leaves -199 to -170 and -30 to -1 open, 30 minutes each, which equals the
                // threshold and is not reported.
                store_minutes(database, -169, -31, SOURCE_ADVERTISEMENT);
            },
            -1000, {}},
        {"one minute more is",
            [](MeasurementDatabase& database) {
                store_minutes(database, -240, -200, SOURCE_ADVERTISEMENT);
                // One minute shorter at each end than the case before: -199 to -169 and -31 to -1
                // are 31 minutes each.
                store_minutes(database, -168, -32, SOURCE_ADVERTISEMENT);
            },
            -1000, {{-199, -169}, {-31, -1}}},
        {"a hole that began before the window is cut there",
            [](MeasurementDatabase& database) { store_minutes(database, -5000, -4990, SOURCE_ADVERTISEMENT); }, -1000,
            {{-1000, -1}}},
        {"the time before the first stored minute is no hole",
            [](MeasurementDatabase& database) { store_minutes(database, -50, -40, SOURCE_ADVERTISEMENT); }, -1000,
            {{-39, -1}}},
        {"another sensor's minutes do not close a hole",
            [](MeasurementDatabase& database) {
                store_minutes(database, -240, -180, SOURCE_ADVERTISEMENT);
                // The same minutes as in the peer case, but under another address, so the hole
                // must stay.
                store_minutes(database, -179, -1, SOURCE_ADVERTISEMENT, "A4:C1:38:5E:11:11");
            },
            -1000, {{-179, -1}}},
        {"never stored", [](MeasurementDatabase&) {}, -1000, {}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Declared before the database, so the database is destroyed first and its file is closed
        // when the folder is removed.
        QTemporaryDir folder;
        MeasurementDatabase database(folder.filePath(QStringLiteral("m.sqlite3")).toStdString());
        each.fill(database);
        // The window runs from each.from up to NOON, whose own minute is not part of a hole: an
        // open end is reported as -1. With rows ending at -4990 the hole begins at -4989, but the
        // window starts at -1000, hence {-1000, -1}.
        EXPECT_EQ(relative(stored_minute_gaps(database, ADDRESS, NOON + each.from, NOON, 30)), each.expected);
    }
}

TEST(StoredMinuteGaps, MinutesOfAnImportUnderTheAddressCloseAHoleAndLowerCaseAddressesAreFound)
{
    QTemporaryDir folder;
    MeasurementDatabase database(folder.filePath(QStringLiteral("m.sqlite3")).toStdString());
    store_minutes(database, -240, -180, SOURCE_ADVERTISEMENT);
    // Proves that the hole exists before the import; otherwise the empty result at the end would
    // show nothing.
    ASSERT_EQ(relative(stored_minute_gaps(database, "a4:c1:38:5e:10:2b", NOON - 1000, NOON, 30)),
        (std::vector<std::pair<std::int64_t, std::int64_t>> {{-179, -1}}));
    std::vector<StoredValue> phone;
    for (std::int64_t minute = -179; minute < 0; ++minute) {
        phone.push_back({NOON + minute, 20500, 50000});
    }
    // Name and source differ from the scanned rows; only the address ties these 179 minutes to the
    // sensor.
    store_values(database, ADDRESS, "Küche", SOURCE_SMARTPHONE, phone, "ios_backup");
    EXPECT_TRUE(stored_minute_gaps(database, ADDRESS, NOON - 1000, NOON, 30).empty());
}
