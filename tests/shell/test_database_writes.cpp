#include "shell/database_writes.h"

#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace hygrowart {
namespace {

using namespace std::chrono_literals;

std::vector<H5075Reading> minute_readings(std::size_t count, const std::string& address, std::size_t first = 0)
{
    std::vector<H5075Reading> readings;
    for (std::size_t index = first; index < first + count; ++index) {
        H5075Reading reading;
        reading.timestamp = Timestamp {std::chrono::minutes(28'000'000 + index)};
        reading.address = address;
        reading.name = "GVH5075_0001";
        reading.temperature_c = 20.0 + static_cast<double>(index % 50) / 10.0;
        reading.relative_humidity_percent = 45.0;
        reading.battery_percent = 90;
        readings.push_back(reading);
    }
    return readings;
}

std::vector<JournalRow> minute_rows(std::size_t count, const std::string& address, std::string_view source)
{
    std::vector<JournalRow> rows;
    for (const H5075Reading& reading : minute_readings(count, address)) {
        rows.push_back(JournalRow::from_reading(reading, source, "sitzung", {}));
    }
    return rows;
}

class JournalMigrationTest : public ::testing::Test {
protected:
    std::int64_t variants() const { return _database->summary().variants; }
    // Receipts the replays counted, over all variants.
    std::int64_t replay_receipts() const
    {
        SqliteConnection connection = _database->connect(true);
        SqliteStatement query(connection,
            "SELECT COALESCE(SUM(receipt_count), 0) FROM measurement_transport_sources WHERE source_ref = "
            "'JSONL-Migration'");
        query.step();
        return query.column_int64(0);
    }

    void append(std::size_t count, const std::string& address, std::size_t first = 0)
    {
        _journal.append_readings(minute_readings(count, address, first), SOURCE_ADVERTISEMENT, "sitzung");
    }

    // One replay up to the journal's present end, to its outcome.
    JournalMigration::Outcome replay(std::optional<std::uint64_t> end = std::nullopt)
    {
        JournalMigration::Outcome outcome;
        int done_calls = 0;
        JournalMigration migration(
            _database, _journal, end.value_or(_journal.size()), _registry, [&](const auto& result) {
                outcome = result;
                ++done_calls;
            });
        EXPECT_TRUE(migration.wait(60s));
        EXPECT_EQ(done_calls, 1);
        EXPECT_EQ(outcome.error, "");
        return outcome;
    }

    testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    std::shared_ptr<MeasurementDatabase> _database
        = std::make_shared<MeasurementDatabase>(_folder.filePath(QStringLiteral("m.sqlite3")).toStdString());
    HistoryStore _journal {_folder.filePath(QStringLiteral("readings.jsonl")).toStdString()};
    DeviceRegistry _registry {_folder.filePath(QStringLiteral("devices.json")).toStdString()};
};

// The first start after an upgrade reads the whole journal; every later one only what was
// appended while the program was off, and nothing of what is appended while it reads.
TEST_F(JournalMigrationTest, EachStartTakesInOnlyTheLinesTheStoreDoesNotHold)
{
    append(3000, "A4:C1:38:00:00:01");
    // Rows read back from a sensor's memory fill the store's gaps like live rows.
    std::vector<nlohmann::ordered_json> memory_lines;
    for (const JournalRow& row : minute_rows(10, "A4:C1:38:00:00:02", SOURCE_DEVICE_HISTORY)) {
        memory_lines.push_back(row.to_json());
    }
    _journal.append_imported(memory_lines);

    const std::uint64_t first_end = _journal.size();
    JournalMigration::Outcome outcome = replay();
    EXPECT_EQ(outcome.rows, 3010U);
    EXPECT_EQ(outcome.from, 0U);
    EXPECT_EQ(outcome.to, first_end);
    EXPECT_EQ(variants(), 3010);
    EXPECT_EQ(_database->summary().devices, 2);
    ASSERT_TRUE(_database->journal_position());
    EXPECT_EQ(_database->journal_position()->offset, first_end);

    // A start with nothing new reads nothing and counts no receipt.
    outcome = replay();
    EXPECT_EQ(outcome.rows, 0U);
    EXPECT_EQ(outcome.from, first_end);
    EXPECT_EQ(replay_receipts(), 3010);

    // Lines appended while the program was off; and lines appended after the start's end, which
    // reach the store as live batches, are not read.
    append(500, "A4:C1:38:00:00:03");
    const std::uint64_t second_end = _journal.size();
    append(2000, "A4:C1:38:00:00:04");
    outcome = replay(second_end);
    EXPECT_EQ(outcome.rows, 500U);
    EXPECT_EQ(outcome.from, first_end);
    EXPECT_EQ(outcome.to, second_end);
    EXPECT_EQ(variants(), 3510);
    EXPECT_EQ(replay_receipts(), 3510);
}

// A journal cut shorter, replaced or edited while the program was off no longer holds the line
// the store remembers: it is taken in whole once, and nothing is doubled.
TEST_F(JournalMigrationTest, AJournalCutReplacedOrEditedIsTakenInWholeOnce)
{
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
        std::size_t rows_after; // rows the damaged journal holds
    };
    const auto rewrite = [](const std::filesystem::path& path, const std::function<void(std::string&)>& change) {
        std::string text;
        {
            std::ifstream file(path, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(file), {});
        }
        change(text);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    const std::vector<Case> cases = {
        {"cut shorter", [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 0); }, 0},
        {"deleted", [](const std::filesystem::path& path) { std::filesystem::remove(path); }, 0},
        {"its last line edited",
            [&](const std::filesystem::path& path) {
                rewrite(path, [](std::string& text) { text[text.rfind("\"temperature_c\":") + 16] = '1'; });
            },
            40},
        {"replaced by a restored copy with the same size",
            [&](const std::filesystem::path& path) {
                rewrite(path, [](std::string& text) {
                    const std::size_t second_line = text.find('\n') + 1;
                    std::rotate(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(second_line), text.end());
                });
            },
            40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _database = std::make_shared<MeasurementDatabase>(
            _folder.filePath(QStringLiteral("%1.sqlite3").arg(QString::fromUtf8(c.what))).toStdString());
        std::filesystem::remove(_journal.path());
        append(40, "A4:C1:38:00:00:01");
        EXPECT_EQ(replay().rows, 40U);
        const std::int64_t variants_before = variants();

        c.damage(_journal.path());
        JournalMigration::Outcome outcome = replay();
        EXPECT_EQ(outcome.from, 0U);
        EXPECT_EQ(outcome.rows, c.rows_after);
        EXPECT_EQ(outcome.to, _journal.size());
        // The store keeps its history; an edited value is one new variant, never a double.
        EXPECT_EQ(variants(), variants_before + (std::string_view(c.what).starts_with("its last") ? 1 : 0));
        // Once taken in, the damaged journal is the new base.
        EXPECT_EQ(replay().rows, 0U);
    }
}

// A line the program was writing when it was killed has no line feed yet: it is left for the
// next start, and the line that ends there stays the remembered one.
TEST_F(JournalMigrationTest, ALineWithoutItsLineFeedWaits)
{
    append(5, "A4:C1:38:00:00:01");
    const std::uint64_t whole = _journal.size();
    {
        std::ofstream(_journal.path(), std::ios::binary | std::ios::app) << R"({"timestamp":"2026-08-18T14:0)";
    }
    const JournalMigration::Outcome outcome = replay();
    EXPECT_EQ(outcome.rows, 5U);
    EXPECT_EQ(outcome.to, whole);
    EXPECT_TRUE(_journal.holds_line_at(whole, _database->journal_position()->last_line_sha256));
}

TEST_F(JournalMigrationTest, GivingUpStoresNothingAndReportsNothing)
{
    append(IMPORT_BATCH_ROWS * 2, "A4:C1:38:00:00:01");
    std::atomic<int> done_calls = 0;
    {
        JournalMigration migration(_database, _journal, _journal.size(), _registry, [&](const auto&) { ++done_calls; });
    } // destroyed at once: it stops at the next piece
    EXPECT_EQ(done_calls, 0);
    EXPECT_EQ(variants(), 0);
    EXPECT_FALSE(_database->journal_position());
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

// Each journalled batch moves the store's position once it is stored, as long as the batches
// follow each other; after one the writer never heard of (its write was lost), the position stays
// where the store's rows end, and the next start takes in the rest.
TEST_F(DatabaseWriterTest, ThePositionFollowsTheJournalledBatchesWhileTheyFollowEachOther)
{
    append(3, "A4:C1:38:00:00:01");
    replay();
    DatabaseWriter writer(_database);
    const auto journalled = [&](std::size_t first) {
        const std::vector<H5075Reading> readings = minute_readings(2, "A4:C1:38:00:00:01", first);
        JournalSpan span;
        _journal.append_readings(readings, SOURCE_ADVERTISEMENT, "sitzung", {}, &span);
        std::vector<JournalRow> rows;
        for (const H5075Reading& reading : readings) {
            rows.push_back(JournalRow::from_reading(reading, SOURCE_ADVERTISEMENT, "sitzung", {}));
        }
        return std::pair {rows, span};
    };
    const auto [rows, span] = journalled(10);
    EXPECT_TRUE(writer.write(rows, "advertisement", journal_advance(_journal, span)));
    ASSERT_TRUE(writer.wait_idle(10s));
    ASSERT_TRUE(_database->journal_position());
    EXPECT_EQ(_database->journal_position()->offset, _journal.size());

    journalled(20); // never handed to the writer
    const auto [later_rows, later_span] = journalled(30);
    EXPECT_TRUE(writer.write(later_rows, "advertisement", journal_advance(_journal, later_span)));
    ASSERT_TRUE(writer.wait_idle(10s));
    EXPECT_EQ(variants(), 7);
    EXPECT_EQ(_database->journal_position()->offset, span.to);
    const JournalMigration::Outcome outcome = replay();
    EXPECT_EQ(outcome.from, span.to);
    EXPECT_EQ(outcome.rows, 4U);
    EXPECT_EQ(variants(), 9);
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
