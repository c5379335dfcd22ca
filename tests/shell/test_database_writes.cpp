#include "shell/database_writes.h"

#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace hygrowart {
namespace {

using namespace std::chrono_literals;

std::vector<JournalRow> minute_rows(std::size_t count, const std::string& address, std::string_view source)
{
    std::vector<JournalRow> rows;
    for (std::size_t index = 0; index < count; ++index) {
        H5075Reading reading;
        reading.timestamp = Timestamp {std::chrono::minutes(28'000'000 + index)};
        reading.address = address;
        reading.name = "GVH5075_0001";
        reading.temperature_c = 20.0 + static_cast<double>(index % 50) / 10.0;
        reading.relative_humidity_percent = 45.0;
        reading.battery_percent = 90;
        rows.push_back(JournalRow::from_reading(reading, source, "sitzung", {}));
    }
    return rows;
}

class JournalMigrationTest : public ::testing::Test {
protected:
    std::int64_t variants() const { return _database->summary().variants; }

    testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    std::shared_ptr<MeasurementDatabase> _database
        = std::make_shared<MeasurementDatabase>(_folder.filePath(QStringLiteral("m.sqlite3")).toStdString());
    DeviceRegistry _registry {_folder.filePath(QStringLiteral("devices.json")).toStdString()};
    std::mutex _rows_lock;
};

TEST_F(JournalMigrationTest, ReplaysTheRowsOfTheStartWhileNewRowsAreAppended)
{
    std::vector<JournalRow> rows = minute_rows(3000, "A4:C1:38:00:00:01", SOURCE_ADVERTISEMENT);
    // Rows read back from a sensor's memory fill the store's gaps like live rows.
    const std::vector<JournalRow> memory_rows = minute_rows(10, "A4:C1:38:00:00:02", SOURCE_DEVICE_HISTORY);
    rows.insert(rows.end(), memory_rows.begin(), memory_rows.end());
    rows.reserve(rows.size() + 1); // the first append below moves the rows
    const std::size_t at_start = rows.size();

    std::atomic<int> done_calls = 0;
    JournalMigration::Outcome outcome;
    JournalMigration migration(_database, rows, at_start, _rows_lock, _registry, [&](const auto& result) {
        outcome = result;
        ++done_calls;
    });
    for (const JournalRow& later : minute_rows(2000, "A4:C1:38:00:00:03", SOURCE_ADVERTISEMENT)) {
        const std::lock_guard lock(_rows_lock);
        rows.push_back(later);
    }
    ASSERT_TRUE(migration.wait(60s));
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.rows, 3010U);
    EXPECT_EQ(variants(), 3010);
    EXPECT_EQ(_database->summary().devices, 2);
}

TEST_F(JournalMigrationTest, GivingUpStoresNothingAndReportsNothing)
{
    const std::vector<JournalRow> rows = minute_rows(IMPORT_BATCH_ROWS * 2, "A4:C1:38:00:00:01", SOURCE_ADVERTISEMENT);
    std::atomic<int> done_calls = 0;
    {
        JournalMigration migration(
            _database, rows, rows.size(), _rows_lock, _registry, [&](const auto&) { ++done_calls; });
    } // destroyed at once: it stops at the next staged set
    EXPECT_EQ(done_calls, 0);
    EXPECT_EQ(variants(), 0);
}

class DatabaseWriterTest : public JournalMigrationTest {
protected:
    // The transport that delivered each minute's variant first, by minute.
    std::vector<std::string> first_deliveries() const
    {
        SqliteConnection connection = _database->connect(true);
        SqliteStatement query(connection, "SELECT first_source_ref FROM measurement_variants ORDER BY minute_epoch");
        std::vector<std::string> references;
        while (query.step()) {
            references.push_back(query.column_text(0));
        }
        return references;
    }
};

// One writer stores the batches in the order they were handed over, also when they queued up
// behind a busy store (an import holds its lock), and stop() returns only once every batch
// handed over before it is stored. Each batch also carries the next batch's minute, so the
// first delivery of every minute tells whether its batch came after the one before.
TEST_F(DatabaseWriterTest, StoresBatchesInTheirOrderAndAllOfThemBeforeItStops)
{
    constexpr std::size_t BATCHES = 20;
    const std::vector<JournalRow> minutes = minute_rows(BATCHES + 1, "A4:C1:38:00:00:01", SOURCE_ADVERTISEMENT);
    const auto reference
        = [](std::size_t index) { return "Stapel-" + std::string(index < 10 ? "0" : "") + std::to_string(index); };

    DatabaseWriter writer(_database);
    std::promise<void> locked;
    std::promise<void> release;
    std::thread import_holding_the_store([&, release_signal = release.get_future()] {
        const std::lock_guard hold(_database->lock());
        locked.set_value();
        release_signal.wait();
    });
    locked.get_future().wait();
    for (std::size_t index = 0; index < BATCHES; ++index) {
        EXPECT_TRUE(writer.write({minutes[index], minutes[index + 1]}, reference(index)));
    }
    std::thread quitting([&] { writer.stop(); });
    // stop() has begun once the writer refuses what comes after it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (writer.write({}, "Probe") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(writer.write({}, "Probe"));
    EXPECT_EQ(variants(), 0); // nothing stored yet: every batch is still in the writer's hands
    release.set_value();
    quitting.join();
    import_holding_the_store.join();

    std::vector<std::string> expected = {reference(0)};
    for (std::size_t index = 0; index < BATCHES; ++index) {
        expected.push_back(reference(index));
    }
    EXPECT_EQ(first_deliveries(), expected);

    // A batch after the end is refused, not lost silently: its rows wait in the journal.
    EXPECT_FALSE(writer.write(minute_rows(1, "A4:C1:38:00:00:02", SOURCE_ADVERTISEMENT), "spät"));
    EXPECT_EQ(variants(), static_cast<std::int64_t>(BATCHES + 1));
}

TEST(DatabaseWrites, PathsAndReferences)
{
    EXPECT_EQ(measurement_database_path("", QStringLiteral("/daten")),
        std::filesystem::path("/daten/govee-measurements.sqlite3"));
    EXPECT_EQ(measurement_database_path("  /mnt/nas/m.sqlite3 ", QStringLiteral("/daten")),
        std::filesystem::path("/mnt/nas/m.sqlite3"));
    EXPECT_EQ(measurement_database_path("~/m.sqlite3", QStringLiteral("/daten")),
        std::filesystem::path(QDir::homePath().toStdString() + "/m.sqlite3"));
    EXPECT_EQ(transport_source_ref("esphome_proxy", "proxy.local"), "esphome_proxy:proxy.local");
    EXPECT_EQ(transport_source_ref("peer_pc", "Netzordner:Buero"), "peer_pc:Netzordner:Buero");
    EXPECT_EQ(transport_source_ref("advertisement", ""), "advertisement");
}

} // namespace
} // namespace hygrowart
