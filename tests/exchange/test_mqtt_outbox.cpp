// The folder that keeps readings for the broker: order, the bound, a restart, damaged files.

#include "exchange/mqtt_outbox.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace hygrowart;

namespace {

// Checks the broker outbox against real temporary folders, so that what counts is what lies on
// disk. Each test builds rows with reading(), stores them in batches and takes them back through
// oldest(), which hands out the rows together with the file holding them. That file is then passed
// to remove() or set_aside() to get at the next batch. A restart is played by opening a second
// outbox on the same folder.
JournalRow reading(int index)
{
    return JournalRow::from_json({{"timestamp", "2026-08-18T14:03:12+02:00"}, {"address", "A4:C1:38:00:00:01"},
        {"name", "Keller \"Süd\""}, {"temperature_c", 20.0 + index}, {"relative_humidity_percent", 50.5},
        {"battery_percent", 90}, {"rssi_dbm", -60}, {"source", "advertisement"}});
}

// Reduces rows to numbers that identify them: reading(3) has 23 degrees. A row without a
// temperature becomes -1, which no index used here produces.
std::vector<double> temperatures(const std::vector<JournalRow>& rows)
{
    std::vector<double> values;
    for (const JournalRow& row : rows) {
        values.push_back(row.temperature_c().value_or(-1));
    }
    return values;
}

} // namespace

TEST(MqttOutbox, BatchesComeBackOldestFirstAlsoAfterARestart)
{
    QTemporaryDir folder;
    {
        MqttOutbox outbox(folder.path().toStdString());
        EXPECT_FALSE(outbox.oldest());
        outbox.store({reading(1), reading(2)});
        outbox.store({reading(3)});
    }
    MqttOutbox reopened(folder.path().toStdString());
    // size() counts batches, not rows: three rows were stored in two calls.
    ASSERT_EQ(reopened.size(), 2U);
    reopened.store({reading(4)}); // numbered after what the earlier run left

    std::vector<std::vector<double>> seen;
    // Removing the batch is what moves the loop on; it ends when oldest() comes back empty.
    while (auto batch = reopened.oldest()) {
        seen.push_back(temperatures(batch->rows));
        reopened.remove(batch->file);
    }
    EXPECT_EQ(seen, (std::vector<std::vector<double>> {{21, 22}, {23}, {24}}));
    EXPECT_EQ(reopened.size(), 0U);

    // The rows come back as they were stored, name with quotes and umlaut included.
    reopened.store({reading(5)});
    EXPECT_EQ(reopened.oldest()->rows.front(), reading(5));
}

TEST(MqttOutbox, BeyondTheBoundTheOldestBatchesGo)
{
    QTemporaryDir folder;
    MqttOutbox outbox(folder.path().toStdString(), 3);
    for (int index = 1; index <= 3; ++index) {
        EXPECT_EQ(outbox.store({reading(index)}), 0U);
    }
    // store() returns how many batches it pushed out. With a bound of 3, the fourth drops reading
    // 1 and the fifth drops reading 2, so 23 degrees is the oldest left.
    EXPECT_EQ(outbox.store({reading(4)}), 1U);
    EXPECT_EQ(outbox.store({reading(5)}), 1U);
    EXPECT_EQ(outbox.size(), 3U);
    EXPECT_EQ(MqttOutbox(folder.path().toStdString(), 3).size(), 3U); // gone from the folder, too
    EXPECT_EQ(temperatures(outbox.oldest()->rows), std::vector<double> {23});
}

TEST(MqttOutbox, ADamagedBatchIsPassedOverAndTheNextServed)
{
    QTemporaryDir folder;
    {
        MqttOutbox outbox(folder.path().toStdString());
        outbox.store({reading(1)});
        outbox.store({reading(2)});
    }
    const std::filesystem::path first
        = std::filesystem::path(folder.path().toStdString()) / "00000000000000000000.json";
    ASSERT_TRUE(std::filesystem::exists(first));
    // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
    // before the outbox below opens the folder.
    std::ofstream(first, std::ios::trunc) << "{\"rows\": [{\"addr";

    MqttOutbox outbox(folder.path().toStdString());
    const auto batch = outbox.oldest();
    ASSERT_TRUE(batch);
    EXPECT_EQ(temperatures(batch->rows), std::vector<double> {22});
    EXPECT_FALSE(std::filesystem::exists(first));
}

TEST(MqttOutbox, ASetAsideBatchLeavesForTheRejectedFolderWhichKeepsOnlyTheNewest)
{
    QTemporaryDir folder;
    const std::filesystem::path root(folder.path().toStdString());
    {
        MqttOutbox outbox(root);
        outbox.store({reading(1)});
        outbox.store({reading(2)});
        const auto first = outbox.oldest();
        ASSERT_TRUE(first);
        const std::filesystem::path kept = outbox.set_aside(first->file);
        EXPECT_EQ(kept, root / MqttOutbox::REJECTED_FOLDER / first->file.filename());
        EXPECT_TRUE(std::filesystem::exists(kept));
        EXPECT_FALSE(std::filesystem::exists(first->file));
        EXPECT_EQ(temperatures(outbox.oldest()->rows), std::vector<double> {22});
    }
    // Set aside for good: a restart does not serve it again.
    MqttOutbox reopened(root);
    EXPECT_EQ(reopened.size(), 1U);
    EXPECT_EQ(temperatures(reopened.oldest()->rows), std::vector<double> {22});

    // Batch 1 is still waiting, so these take the numbers from 2 up to 106.
    for (std::size_t index = 0; index < MqttOutbox::MAX_REJECTED_BATCHES + 5; ++index) {
        reopened.store({reading(100 + static_cast<int>(index))});
    }
    // Batch 1 is deleted, not rejected. The loop then sets aside 105 batches on top of batch 0
    // from before, more than the folder may keep.
    reopened.remove(reopened.oldest()->file);
    while (const auto batch = reopened.oldest()) {
        reopened.set_aside(batch->file);
    }
    std::vector<std::string> rejected;
    for (const auto& entry : std::filesystem::directory_iterator(root / MqttOutbox::REJECTED_FOLDER)) {
        rejected.push_back(entry.path().filename().string());
    }
    // Directory iteration has no guaranteed order. The zero-padded names sort as text just as
    // their numbers do, so back() is the highest.
    std::sort(rejected.begin(), rejected.end());
    ASSERT_EQ(rejected.size(), MqttOutbox::MAX_REJECTED_BATCHES);
    // The newest stay: the last batch stored has the highest number.
    EXPECT_EQ(rejected.back(), "00000000000000000106.json");
}
