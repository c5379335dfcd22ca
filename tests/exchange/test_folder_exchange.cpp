// Two installations exchanging batches through a temporary shared folder: names, batch files,
// acknowledgements, the processed state across restarts and a share that goes offline.

#include "exchange/folder_exchange.h"

#include "support/scoped_umask.h"
#include "support/stop_bound.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace hygrowart;

namespace {

// Plays sender and importer with two exchange objects that share one temporary folder but keep
// separate state files. Submitted rows wait in the sender until an export pass writes them as one
// JSON batch below the share; an import pass finds the batch and hands it to a callback, and
// marking it processed records its identifier and, where enabled, puts an acknowledgement beside
// it. The sender's next export pass then deletes both files. Most tests call these passes
// directly, which keeps them on the test's own thread; two start the background worker and wait
// for its status texts. The parsing and naming functions are tested without any folder.
nlohmann::ordered_json row(int index)
{
    // Only the temperature depends on the index: row(1) has 21.0 and row(2) has 22.0, so comparing
    // rows also shows their order.
    return {{"timestamp", "2026-08-18T14:03:12+02:00"}, {"address", "A4:C1:38:00:00:01"}, {"name", "GVH5075_0001"},
        {"temperature_c", 20.0 + index}, {"relative_humidity_percent", 50.0}, {"source", "advertisement"}};
}

void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and a following import pass sees it whole.
    std::ofstream(path, std::ios::binary) << text;
}

// The root has to exist, since the directory iterator throws otherwise. Directories are left out,
// so an empty result can still mean that node folders remain. Sorting makes the result independent
// of the order the file system delivers.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& root)
{
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// One call of the hand-over callback. The path is kept because mark_processed() needs it, and
// because tests derive the name of the acknowledgement from it.
struct Handed {
    ExchangeRows rows;
    std::string node;
    std::string batch_id;
    std::filesystem::path path;
};

// One installation: its settings, its state file and what it hands to the program.
struct Installation {
    // Installations built on the same folder meet in its "share" directory, while the state file
    // is named after the computer. Two of them in one folder therefore need different names, and
    // the folder has to outlive both.
    Installation(const QTemporaryDir& folder, std::string name, std::string id)
        : state_path(std::filesystem::path(folder.path().toStdString()) / (name + "-state.json"))
    {
        config.root = (std::filesystem::path(folder.path().toStdString()) / "share").string();
        // The initialiser list has already used name for the state path, so it can be moved from
        // here.
        config.computer_name = std::move(name);
        config.installation_id = std::move(id);
        config.export_enabled = true;
        config.import_enabled = true;
        reopen();
    }

    // Acts as a program restart: the new exchange object knows of earlier imports only through the
    // file at state_path. The callbacks hold this, so an Installation has to stay where it was
    // built.
    void reopen()
    {
        exchange = std::make_unique<FolderExchange>(
            [this] {
                // The copy is made while the lock is held, so a test can change the config as long
                // as it takes the same lock.
                const std::lock_guard lock(mutex);
                return config;
            },
            [this](ExchangeRows rows, std::string node, std::string batch_id, std::filesystem::path path) {
                // Filled without the lock. That holds because the tests that start the worker have
                // only the installation's own batches on the share, and those are not handed back;
                // a worker that imports foreign batches would need the lock here.
                handed.push_back({std::move(rows), std::move(node), std::move(batch_id), std::move(path)});
            },
            [this](const std::string& text) {
                const std::lock_guard lock(mutex);
                statuses.push_back(text);
            },
            state_path);
    }

    // Waits until the worker has reported a status that starts with `prefix`.
    bool wait_for_status(const std::string& prefix)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Statuses pile up and are never removed, so one that arrived before this call counts too.
        // After 20 seconds the result is false, which lets the test fail instead of hang.
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The inner block frees the lock before the sleep; otherwise the worker could
                // hardly get its status in.
                const std::lock_guard lock(mutex);
                if (std::any_of(statuses.begin(), statuses.end(),
                        [&](const std::string& text) { return text.starts_with(prefix); })) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // What the program does with every handed batch: take the rows, then mark it processed.
    int import_and_mark()
    {
        const std::size_t before = handed.size();
        const int found = exchange->import_once(config);
        for (std::size_t index = before; index < handed.size(); ++index) {
            exchange->mark_processed(handed[index].batch_id, handed[index].path);
        }
        exchange->store_processed(); // as the worker does once per pass
        return found;
    }

    std::filesystem::path node_directory() const
    {
        // Built with the function that also names the export folder, so it points at this
        // installation's own files on the share.
        return std::filesystem::path(config.root) / node_directory_name(config.computer_name, config.installation_id);
    }

    std::mutex mutex; // the worker reads the config and adds statuses while a test looks
    FolderExchangeConfig config;
    std::filesystem::path state_path;
    std::vector<Handed> handed;
    std::vector<std::string> statuses;
    // Last, so that its worker stops before what its callbacks write to goes away.
    std::unique_ptr<FolderExchange> exchange;
};

} // namespace

TEST(FolderExchangeNames, ComponentsAreMadeSafe)
{
    // A run of other characters becomes a single underscore, then underscores, dots and blanks at
    // both ends go: "__Küche__" gives "K_che". If nothing is left, as with "äöü" or "._._.", the
    // fixed name "Windows-PC" takes its place.
    const std::pair<std::string, std::string> cases[] = {
        {"Büro PC", "B_ro_PC"},
        {"  Werkstatt-1.a  ", "Werkstatt-1.a"},
        {"", "Windows-PC"},
        {"äöü", "Windows-PC"},
        {"._._.", "Windows-PC"},
        {"__Küche__", "K_che"},
        {"a//b\\\\c", "a_b_c"},
    };
    for (const auto& [name, safe] : cases) {
        EXPECT_EQ(safe_name_component(name), safe) << name;
    }
    // Only the first 12 characters of the installation identifier are appended, here
    // "3f2a9c1e-4b7".
    EXPECT_EQ(node_directory_name("Büro PC", "3f2a9c1e-4b7d-4e8a-9c3d-112233445566"), "B_ro_PC-3f2a9c1e-4b7");
    EXPECT_EQ(node_directory_name("", "3f2a9c1e-4b7d-4e8a-9c3d-112233445566"), "Windows-PC-3f2a9c1e-4b7");
}

TEST(FolderExchangeFiles, OnlyCompleteBatchesOfTheProtocolAreTaken)
{
    const std::string good = R"({"protocol": "govee-folder-exchange-v1", "batch_id": "b1", "computer_name": "Flur",)"
                             R"( "rows": [1, {"a": 1}, "x", {"b": 2}]})";
    const auto batch = parse_batch_file(good, "Ordner");
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->batch_id, "b1");
    EXPECT_EQ(batch->node, "Flur");
    // Of the four entries only the two objects count; the number and the text are dropped without
    // refusing the batch.
    EXPECT_EQ(batch->rows.size(), 2U);

    const auto unnamed = parse_batch_file(
        R"({"protocol": "govee-folder-exchange-v1", "batch_id": 7, "computer_name": "", "rows": []})", "Ordner");
    ASSERT_TRUE(unnamed);
    // An empty computer name falls back to the second argument, and a numeric identifier is turned
    // into text.
    EXPECT_EQ(unnamed->node, "Ordner");
    EXPECT_EQ(unnamed->batch_id, "7");

    // Refused in turn: a list at the top, another protocol version, a missing identifier, rows
    // that are no list, a file cut off in the middle and a byte that is not UTF-8.
    for (const std::string& bad : {std::string(R"([{"protocol": "govee-folder-exchange-v1"}])"),
             std::string(R"({"protocol": "govee-folder-exchange-v2", "batch_id": "b", "rows": []})"),
             std::string(R"({"protocol": "govee-folder-exchange-v1", "rows": []})"),
             std::string(R"({"protocol": "govee-folder-exchange-v1", "batch_id": "b", "rows": {}})"),
             std::string(R"({"protocol": "govee-folder-exchange-v1", "batch_id": "b", "rows": [)"),
             std::string("\xff")}) {
        EXPECT_FALSE(parse_batch_file(bad, "Ordner")) << bad;
    }
    EXPECT_EQ(read_processed_state(R"({"processed_batch_ids": ["b", "a"]})"), (std::set<std::string> {"a", "b"}));
    EXPECT_TRUE(read_processed_state("kaputt").empty());
    EXPECT_TRUE(read_processed_state(R"({"andere": []})").empty());
}

TEST(FolderExchangeFiles, DeeplyNestedBatchesAreSkippedBeforeAnythingRecursesIntoThem)
{
    // The batch object is the first level; brackets inside texts do not count.
    const auto nested = [](std::size_t depth) {
        // Depth 0 is a plain number; depth 3 gives "[[[]]]".
        return depth == 0 ? std::string("1") : std::string(depth, '[') + std::string(depth, ']');
    };
    const auto batch = [&](std::size_t id_depth, std::size_t row_depth) {
        return R"({"protocol": "govee-folder-exchange-v1", "batch_id": )" + nested(id_depth)
            + R"(, "rows": [{"name": "[[{", "x": )" + nested(row_depth) + "}]}";
    };
    // Both parts reach exactly 64 levels, the deepest accepted: the object plus 63 for the
    // identifier, and object, list and row plus 61 for the value. One more on either side, as in
    // the next two lines, makes 65. Were the brackets in "[[{" counted, this batch would be
    // refused too.
    EXPECT_TRUE(parse_batch_file(batch(63, 61), "Ordner"));
    EXPECT_FALSE(parse_batch_file(batch(64, 0), "Ordner"));
    EXPECT_FALSE(parse_batch_file(batch(0, 62), "Ordner"));
    // Deep enough to overflow any thread's stack when the identifier is turned into text.
    EXPECT_FALSE(parse_batch_file(batch(300'000, 0), "Ordner"));
    EXPECT_FALSE(parse_batch_file(batch(0, 300'000), "Ordner"));
    // A damaged state file of the same kind reads as an empty one.
    EXPECT_TRUE(read_processed_state(R"({"processed_batch_ids": [)" + nested(300'000) + R"(, "b"]})").empty());
}

TEST(FolderExchangeTest, BatchesTravelAcknowledgedAndAreDeletedByTheirExporter)
{
    QTemporaryDir folder;
    Installation sender(folder, "Büro PC", "3f2a9c1e-4b7d-4e8a-9c3d-112233445566");
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    central.config.write_acknowledgements = true;

    sender.exchange->submit({row(1), row(2)});
    sender.exchange->submit({});
    EXPECT_EQ(sender.exchange->export_once(sender.config), 2);
    EXPECT_EQ(sender.exchange->export_once(sender.config), 0);
    const auto written = files_below(sender.config.root);
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(written[0].parent_path().filename(), "B_ro_PC-3f2a9c1e-4b7");
    const QString name = QString::fromStdString(written[0].filename().string());
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d{8}T\\d{6}[+-]\\d{4}-[0-9a-f-]{36}\\.json$")).match(name).hasMatch())
        << name.toStdString();
    std::string text;
    {
        // Closed again before the exporter removes the batch, which Windows refuses for an open file.
        std::ifstream stream(written[0]);
        text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    EXPECT_TRUE(text.ends_with("}\n"));
    const auto content = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : content.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> {"protocol", "batch_id", "computer_name", "installation_id", "created_at", "rows"}));
    EXPECT_EQ(content["computer_name"], "Büro PC");
    EXPECT_TRUE(name.contains(QString::fromStdString(content["batch_id"].get<std::string>())));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}[+-]\\d\\d:\\d\\d$"))
            .match(QString::fromStdString(content["created_at"].get<std::string>()))
            .hasMatch());

    // The exporter never takes its own batch back.
    EXPECT_EQ(sender.import_and_mark(), 0);

    EXPECT_EQ(central.import_and_mark(), 1);
    ASSERT_EQ(central.handed.size(), 1U);
    EXPECT_EQ(central.handed[0].node, "Büro PC");
    EXPECT_EQ(central.handed[0].rows, (ExchangeRows {row(1), row(2)}));
    std::filesystem::path acknowledgement = written[0];
    acknowledgement.replace_extension(".ack");
    EXPECT_TRUE(std::filesystem::exists(acknowledgement));
    EXPECT_EQ(central.import_and_mark(), 0); // seen again, skipped by its identifier

    // The exporter's next pass deletes batch and acknowledgement, even without new rows.
    EXPECT_EQ(sender.exchange->export_once(sender.config), 0);
    EXPECT_TRUE(files_below(sender.config.root).empty());
}

TEST(FolderExchangeTest, BatchesAndAcknowledgementsAreOrdinaryFilesOfTheShareTheStateStaysPrivate)
{
    // Another computer, often another user, must read the batch; the exporter reads the
    // acknowledgement. The umask decides as for any file created on the share.
    if (!hygrowart::testing::ScopedUmask::AVAILABLE) {
        GTEST_SKIP() << hygrowart::testing::ScopedUmask::NOT_AVAILABLE;
    }
    const std::pair<mode_t, unsigned> cases[] = {{022, 0644U}, {027, 0640U}, {077, 0600U}, {0, 0666U}};
    for (const auto& [mask, shared_mode] : cases) {
        const hygrowart::testing::ScopedUmask umask(mask);
        QTemporaryDir folder;
        Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
        Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
        central.config.write_acknowledgements = true;
        sender.exchange->submit({row(1)});
        ASSERT_EQ(sender.exchange->export_once(sender.config), 1);
        ASSERT_EQ(central.import_and_mark(), 1);

        const std::filesystem::path batch = central.handed[0].path;
        std::filesystem::path acknowledgement = batch;
        acknowledgement.replace_extension(".ack");
        EXPECT_EQ(hygrowart::testing::permission_bits(batch), shared_mode) << std::oct << mask;
        EXPECT_EQ(hygrowart::testing::permission_bits(acknowledgement), shared_mode) << std::oct << mask;
        EXPECT_EQ(hygrowart::testing::permission_bits(central.state_path), 0600U) << std::oct << mask;
    }
}

TEST(FolderExchangeTest, WithoutAcknowledgementsEachBatchIsImportedOnceAlsoAfterARestart)
{
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    sender.exchange->submit({row(1)});
    sender.exchange->export_once(sender.config);
    // Foreign and damaged files anywhere below the root are passed over.
    write_text(std::filesystem::path(sender.config.root) / "fremd" / "tief" / "liste.json", "[1, 2]");
    write_text(std::filesystem::path(sender.config.root) / "fremd" / "halb.json", R"({"protocol": "govee-fol)");
    write_text(std::filesystem::path(sender.config.root) / "fremd" / "neu.tmp", "{}");

    EXPECT_EQ(central.import_and_mark(), 1);
    // The batch and the three files written above.
    EXPECT_EQ(files_below(sender.config.root).size(), 4U); // nothing acknowledged, nothing deleted
    // Read from disk before the reopening below, so the identifier is known to be stored and not
    // merely held in memory.
    const auto state = nlohmann::ordered_json::parse(std::ifstream(central.state_path));
    EXPECT_EQ(state["processed_batch_ids"], nlohmann::ordered_json::array({central.handed[0].batch_id}));

    central.reopen();
    EXPECT_EQ(central.exchange->processed_batch_ids(), (std::set<std::string> {central.handed[0].batch_id}));
    // The batch still lies on the share; only the identifier loaded from the state file keeps it
    // from being handed over again.
    EXPECT_EQ(central.import_and_mark(), 0);
    sender.exchange->submit({row(2)});
    sender.exchange->export_once(sender.config);
    EXPECT_EQ(central.import_and_mark(), 1);
    EXPECT_EQ(central.handed.size(), 2U);
}

TEST(FolderExchangeTest, AnOfflineShareKeepsEveryRowForOneLaterBatch)
{
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    const std::string reachable = sender.config.root;
    // A plain file where the share should be: nothing can be created below it.
    write_text(std::filesystem::path(folder.path().toStdString()) / "offline", "kein Ordner");
    sender.config.root = (std::filesystem::path(folder.path().toStdString()) / "offline" / "share").string();

    sender.exchange->submit({row(1), row(2)});
    // A failed export throws, and its rows stay queued. The third row joins them, which makes the
    // count of 3 below.
    EXPECT_ANY_THROW(sender.exchange->export_once(sender.config));
    sender.exchange->submit({row(3)});
    EXPECT_ANY_THROW(sender.exchange->export_once(sender.config));
    EXPECT_EQ(sender.exchange->pending_row_count(), 3U);

    // The worker reports it and keeps trying.
    sender.exchange->start();
    ASSERT_TRUE(sender.wait_for_status("Netzordner nicht erreichbar: "));
    {
        // The worker is running by now and reads the config through the callback, so the change
        // needs the lock.
        const std::lock_guard lock(sender.mutex);
        sender.config.root = reachable;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The worker retries in its own time, so the test polls the queue, for at most 20 seconds.
    while (sender.exchange->pending_row_count() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stopped before the checks, so that statuses can be read without the lock.
    sender.exchange->stop();
    ASSERT_FALSE(sender.statuses.empty());
    EXPECT_TRUE(sender.statuses.front().starts_with("Netzordner nicht erreichbar: ")) << sender.statuses.front();
    EXPECT_EQ(sender.statuses.back(), "Netzordner: 3 Punkte atomisch bereitgestellt.");
    const auto written = files_below(reachable);
    ASSERT_EQ(written.size(), 1U);
    // Rows from both submissions end up in one batch, in the order in which they were submitted.
    EXPECT_EQ(
        nlohmann::ordered_json::parse(std::ifstream(written[0]))["rows"], (ExchangeRows {row(1), row(2), row(3)}));
}

// A stop breaks an import pass off between two batch files, so quitting does not wait for a
// share full of batches; what is left is found at the next pass.
TEST(FolderExchangeTest, AStopBreaksAnImportOffBetweenTwoBatchFiles)
{
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    // Each row is exported before the next is submitted, which gives three batch files instead of
    // one with three rows.
    for (int index = 0; index < 3; ++index) {
        sender.exchange->submit({row(index)});
        ASSERT_EQ(sender.exchange->export_once(sender.config), 1);
    }
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    std::stop_source stop;
    std::vector<std::string> taken;
    // A second exchange object on the central's config and state file, because the callback has to
    // request the stop itself. What the callbacks refer to is declared earlier and so outlives it.
    FolderExchange importer([&] { return central.config; },
        [&](ExchangeRows, std::string, std::string batch_id, std::filesystem::path) {
            taken.push_back(batch_id);
            stop.request_stop(); // quitting while the first batch is handed over
        },
        [](const std::string&) {}, central.state_path);
    // The batch being handed over is finished and counted; the pass ends before it takes the
    // second file.
    EXPECT_EQ(importer.import_once(central.config, stop.get_token()), 1);
    ASSERT_EQ(taken.size(), 1U);
    // No acknowledgement is wanted here, so the identifier is enough and the path stays empty.
    importer.mark_processed(taken[0], {});
    // Without a stop token the pass runs to its end: the first batch is skipped by its identifier,
    // the other two are taken.
    EXPECT_EQ(importer.import_once(central.config), 2);
}

// Quitting with nothing to write does not touch the share, whose server may be gone; the
// acknowledged batch goes at the next pass instead.
TEST(FolderExchangeTest, AStopWithNothingPendingLeavesTheShareAlone)
{
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    central.config.write_acknowledgements = true;
    sender.exchange->submit({row(1)});
    ASSERT_EQ(sender.exchange->export_once(sender.config), 1);
    ASSERT_EQ(central.import_and_mark(), 1);
    ASSERT_EQ(files_below(sender.node_directory()).size(), 2U); // the batch and its acknowledgement

    sender.exchange->stop();
    EXPECT_EQ(files_below(sender.node_directory()).size(), 2U);
    // Returns 0 because no rows were written, yet this pass clears the acknowledged batch away.
    EXPECT_EQ(sender.exchange->export_once(sender.config), 0);
    EXPECT_TRUE(files_below(sender.node_directory()).empty());
}

TEST(FolderExchangeTest, StopExportsWhatIsStillPending)
{
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    // Long enough that no regular pass can come between the second submission and the stop.
    sender.config.export_interval_minutes = 60;
    // The first pass exports what waits at the start; the next is an hour away.
    sender.exchange->submit({row(1)});
    sender.exchange->start();
    // Waiting here makes sure that the first row is already out; otherwise both rows could land in
    // one batch.
    ASSERT_TRUE(sender.wait_for_status("Netzordner: 1 Punkte atomisch bereitgestellt."));
    sender.exchange->submit({row(2)});
    sender.exchange->stop();
    const auto written = files_below(sender.config.root);
    ASSERT_EQ(written.size(), 2U);
    // Both files may carry the same second in their names and then sort by their identifiers, so
    // the contents are compared without regard to order.
    std::multiset<std::string> exported;
    for (const auto& batch : written) {
        exported.insert(nlohmann::ordered_json::parse(std::ifstream(batch))["rows"].dump());
    }
    EXPECT_EQ(exported,
        (std::multiset<std::string> {
            nlohmann::ordered_json::array({row(1)}).dump(), nlohmann::ordered_json::array({row(2)}).dump()}));
    EXPECT_EQ(sender.exchange->pending_row_count(), 0U);
}

namespace {

// Every file below `folder` with its content, to show that nothing there was read into a batch,
// written or deleted.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_regular_file()) {
            std::ifstream stream(entry->path(), std::ios::binary);
            files[entry->path().lexically_relative(folder).string()]
                = std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        }
    }
    return files;
}

std::string batch_text(const std::string& batch_id, const std::string& padding = {})
{
    return R"({"protocol": "govee-folder-exchange-v1", "batch_id": ")" + batch_id
        + R"(", "computer_name": "Fremd", "rows": [{"a": 1}]})" + padding + "\n";
}

// Counts the log lines that contain a text while it lives.
class WarningCount {
public:
    WarningCount() { _previous = qInstallMessageHandler(&WarningCount::handle); }
    ~WarningCount() { qInstallMessageHandler(_previous); }
    WarningCount(const WarningCount&) = delete;
    WarningCount& operator=(const WarningCount&) = delete;

    static int containing(const std::string& text)
    {
        const std::lock_guard lock(mutex());
        return static_cast<int>(std::count_if(lines().begin(), lines().end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> instance;
        return instance;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        const std::lock_guard lock(mutex());
        lines().push_back(message.toStdString());
    }

    QtMessageHandler _previous = nullptr;
};

} // namespace

// Rows submitted while export is off wait for it, the newest of them within the bound, and the
// first batch once export is on carries them. With export on, an unreachable share drops none.
TEST(FolderExchangeTest, RowsWaitWhileExportIsOffWithinTheBoundAndGoIntoTheFirstBatch)
{
    const WarningCount warnings;
    const std::string dropping = "Export ist aus; es warten nur die neuesten";
    const int dropped_before = WarningCount::containing(dropping);
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    sender.config.export_enabled = false;
    constexpr int BEYOND = 7;
    const int total = static_cast<int>(MAX_ROWS_WAITING_FOR_EXPORT) + BEYOND;
    ExchangeRows rows;
    for (int index = 0; index < total; ++index) {
        rows.push_back(row(index));
        if (rows.size() == 1000 || index + 1 == total) {
            sender.exchange->submit(rows);
            rows.clear();
        }
    }
    EXPECT_EQ(sender.exchange->pending_row_count(), MAX_ROWS_WAITING_FOR_EXPORT);
    EXPECT_EQ(sender.exchange->export_once(sender.config), 0);
    EXPECT_FALSE(std::filesystem::exists(sender.config.root));
    sender.exchange->submit({row(total)});
    EXPECT_EQ(sender.exchange->pending_row_count(), MAX_ROWS_WAITING_FOR_EXPORT);
    EXPECT_EQ(WarningCount::containing(dropping) - dropped_before, 1); // once, not at every submit

    // Switched on: one batch with the newest rows in the order they came.
    {
        const std::lock_guard lock(sender.mutex);
        sender.config.export_enabled = true;
    }
    sender.exchange->start();
    ASSERT_TRUE(sender.wait_for_status("Netzordner: "));
    sender.exchange->stop();
    EXPECT_EQ(sender.statuses.front(),
        "Netzordner: " + std::to_string(MAX_ROWS_WAITING_FOR_EXPORT) + " Punkte atomisch bereitgestellt.");
    const auto written = files_below(sender.config.root);
    ASSERT_EQ(written.size(), 1U);
    const auto batch = nlohmann::ordered_json::parse(std::ifstream(written[0]));
    ASSERT_EQ(batch["rows"].size(), MAX_ROWS_WAITING_FOR_EXPORT);
    EXPECT_EQ(batch["rows"].front(), row(BEYOND + 1));
    EXPECT_EQ(batch["rows"].back(), row(total));

    // Export on and the share gone: every row stays, beyond the bound too.
    std::filesystem::remove_all(sender.config.root);
    write_text(sender.config.root, "kein Ordner");
    for (int index = 0; index <= total; index += 1000) {
        sender.exchange->submit(ExchangeRows(1000, row(index)));
        EXPECT_ANY_THROW(sender.exchange->export_once(sender.config));
    }
    EXPECT_GT(sender.exchange->pending_row_count(), MAX_ROWS_WAITING_FOR_EXPORT);
    EXPECT_EQ(WarningCount::containing(dropping) - dropped_before, 1);
}

// Whoever may write to the share can put links there. A link is never followed, so nothing
// outside the share is imported, written or deleted, whatever points where.
TEST(FolderExchangeHostileShare, NothingOutsideTheShareIsImportedWrittenOrDeleted)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows: die C++-Bibliothek von MinGW legt keine symbolischen Verknüpfungen an";
#endif
    struct Layout {
        std::string what;
        // Lays out the share and the folder outside it; `sender` is the installation that exports.
        std::function<void(
            Installation& sender, const std::filesystem::path& share, const std::filesystem::path& outside)>
            prepare;
        bool export_rows = false; // the sender has rows to write
        bool reroute_after_import = false; // the batch's folder turns into a link before it is acknowledged
    };
    const auto outside_batch = [](const std::filesystem::path& outside) {
        write_text(outside / "20260818T143005+0200-draussen.json", batch_text("draussen"));
        write_text(outside / "20260818T143005+0200-draussen.ack", "2026-08-18T14:30:05+02:00\n");
    };
    const std::vector<Layout> layouts = {
        {"a batch file that is a link to a batch outside",
            [&](Installation&, const std::filesystem::path& share, const std::filesystem::path& outside) {
                outside_batch(outside);
                std::filesystem::create_directories(share / "Fremd-1");
                std::filesystem::create_symlink(
                    outside / "20260818T143005+0200-draussen.json", share / "Fremd-1" / "link.json");
            }},
        {"a folder that is a link to a folder of batches outside",
            [&](Installation&, const std::filesystem::path& share, const std::filesystem::path& outside) {
                outside_batch(outside);
                std::filesystem::create_directories(share);
                std::filesystem::create_directory_symlink(outside, share / "Fremd-2");
            }},
        {"the own node directory is a link, with rows to write",
            [&](Installation& sender, const std::filesystem::path& share, const std::filesystem::path& outside) {
                outside_batch(outside);
                std::filesystem::create_directories(share);
                std::filesystem::create_directory_symlink(outside, sender.node_directory());
            },
            true},
        {"the own node directory is a link, with nothing to write",
            [&](Installation& sender, const std::filesystem::path& share, const std::filesystem::path& outside) {
                outside_batch(outside);
                std::filesystem::create_directories(share);
                std::filesystem::create_directory_symlink(outside, sender.node_directory());
            }},
        {"a foreign node directory turns into a link before its batch is acknowledged",
            [&](Installation&, const std::filesystem::path& share, const std::filesystem::path& outside) {
                write_text(outside / "20260818T143005+0200-draussen.json", batch_text("draussen"));
                write_text(share / "Fremd-3" / "20260818T143005+0200-draussen.json", batch_text("draussen"));
            },
            false, true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        QTemporaryDir folder;
        const std::filesystem::path base(folder.path().toStdString());
        const std::filesystem::path outside = base / "draussen";
        std::filesystem::create_directories(outside);
        Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
        Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
        central.config.write_acknowledgements = true;
        layout.prepare(sender, sender.config.root, outside);
        const auto before = snapshot(outside);

        if (layout.export_rows) {
            sender.exchange->submit({row(1)});
            EXPECT_ANY_THROW(sender.exchange->export_once(sender.config));
            EXPECT_EQ(sender.exchange->pending_row_count(), 1U); // kept for a share that is usable again
        } else {
            EXPECT_EQ(sender.exchange->export_once(sender.config), 0);
        }
        const int imported = central.exchange->import_once(central.config);
        if (layout.reroute_after_import) {
            EXPECT_EQ(imported, 1);
            const std::filesystem::path node = std::filesystem::path(central.config.root) / "Fremd-3";
            std::filesystem::rename(node, base / "beiseite");
            std::filesystem::create_directory_symlink(outside, node);
        } else {
            EXPECT_EQ(imported, 0);
        }
        for (const Handed& batch : central.handed) {
            central.exchange->mark_processed(batch.batch_id, batch.path);
        }
        central.exchange->store_processed();
        EXPECT_EQ(snapshot(outside), before);
    }
}

// A name that is no valid UTF-8, a pipe, a file far too large for a batch: each is passed over,
// said once in the log (not at every pass), and the batches beside it still arrive.
TEST(FolderExchangeHostileShare, WhatCannotBeABatchIsPassedOverOnceAndTheRestArrives)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows: keine benannten Pipes im Dateisystem (mkfifo), Dateinamen sind immer UTF-16";
#else
    QTemporaryDir folder;
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    const std::filesystem::path share(central.config.root);
    write_text(share / "Fremd" / "a-gut.json", batch_text("gut-1"));
    write_text(share / "\xff\xfe.json", batch_text("kaputter-name"));
    write_text(share / "Fremd" / "\xff" / "b.json", batch_text("kaputter-ordner"));
    ASSERT_EQ(::mkfifo((share / "Fremd" / "b-rohr.json").c_str(), 0600), 0);
    // Over the limit, although a valid batch: white space after the object is still JSON.
    write_text(share / "Fremd" / "c-gross.json", batch_text("zu-gross", std::string(MAX_BATCH_FILE_BYTES, ' ')));
    write_text(share / "Fremd" / "d-knapp.json", batch_text("knapp", std::string(MAX_BATCH_FILE_BYTES - 200, ' ')));
    write_text(share / "Fremd" / "e-gut.json", batch_text("gut-2"));

    const WarningCount log;
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_NO_THROW(central.import_and_mark());
    }
    std::vector<std::string> taken;
    for (const Handed& batch : central.handed) {
        taken.push_back(batch.batch_id);
    }
    EXPECT_EQ(taken, (std::vector<std::string> {"gut-1", "knapp", "gut-2"}));
    EXPECT_EQ(WarningCount::containing("kein gültiges Unicode"), 2);
    EXPECT_EQ(WarningCount::containing("zu groß"), 1);
#endif
}

// A pass under way over a share that holds a 500 MB file (sparse here: it takes no disk) reads
// none of it, so memory stays where it was and quitting is not held up.
TEST(FolderExchangeHostileShare, AHugeFileIsNeitherReadNorHoldsUpTheStop)
{
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    for (int index = 0; index < 20; ++index) {
        sender.exchange->submit({row(index)});
        ASSERT_EQ(sender.exchange->export_once(sender.config), 1);
    }
    const std::filesystem::path share(sender.config.root);
    for (const char* name : {"Fremd/0-riesig.json", "Fremd/9-riesig.json", "z-riesig.json"}) {
        write_text(share / name, "{");
        std::filesystem::resize_file(share / name, 500ULL * 1024 * 1024);
    }
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    const auto peak_kib = [] {
#ifdef _WIN32
        PROCESS_MEMORY_COUNTERS counters {};
        GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
        return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
        rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
#endif
    };
    const long before = peak_kib();
    EXPECT_EQ(central.exchange->import_once(central.config), 20);
    EXPECT_LT(peak_kib() - before, 100L * 1024) << "KiB more at the peak";

    // The worker's pass is under way when the program quits: the intake takes a while per batch.
    std::atomic<int> handed {0};
    FolderExchange importer([&] { return central.config; },
        [&](ExchangeRows, std::string, std::string, std::filesystem::path) {
            ++handed;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        [](const std::string&) {}, std::filesystem::path(folder.path().toStdString()) / "importer-state.json");
    importer.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (handed == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(handed, 0);
    const auto stopping = std::chrono::steady_clock::now();
    importer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, hygrowart::testing::STOP_BOUND);
    EXPECT_LT(handed, 20); // broken off between two batch files
}

// Marking a batch costs the main thread no file operation; the worker saves the state once for
// all batches marked since its last pass.
TEST(FolderExchangeTest, MarkedBatchesAreSavedTogetherByTheWorkersNextPass)
{
    QTemporaryDir folder;
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    central.config.import_enabled = false;
    for (int index = 0; index < 500; ++index) {
        central.exchange->mark_processed("b" + std::to_string(index), {});
    }
    EXPECT_FALSE(std::filesystem::exists(central.state_path));
    central.exchange->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(central.state_path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto state = nlohmann::ordered_json::parse(std::ifstream(central.state_path));
    EXPECT_EQ(state["processed_batch_ids"].size(), 500U);
    // A batch marked after the worker ended (the last messages at quitting) is saved on the way out.
    central.exchange->stop();
    central.exchange->mark_processed("zuletzt", {});
    central.exchange.reset();
    central.reopen();
    EXPECT_TRUE(central.exchange->processed_batch_ids().contains("zuletzt"));
}

// A batch marked while the program quits gets no acknowledgement then (the share is left alone
// on the way out); the next run's pass finds it known but unacknowledged and writes it, so its
// exporter can still delete it.
TEST(FolderExchangeTest, AnAcknowledgementLeftOutAtQuittingIsWrittenByALaterPass)
{
    QTemporaryDir folder;
    Installation sender(folder, "Flur", "11111111-4b7d-4e8a-9c3d-112233445566");
    Installation central(folder, "Zentrale", "99999999-4b7d-4e8a-9c3d-112233445566");
    central.config.write_acknowledgements = true;
    sender.exchange->submit({row(1)});
    ASSERT_EQ(sender.exchange->export_once(sender.config), 1);

    ASSERT_EQ(central.exchange->import_once(central.config), 1);
    central.exchange->stop(); // quitting: the worker is gone, then the last message is taken
    central.exchange->mark_processed(central.handed[0].batch_id, central.handed[0].path);
    central.exchange.reset();
    std::filesystem::path acknowledgement = central.handed[0].path;
    acknowledgement.replace_extension(".ack");
    EXPECT_FALSE(std::filesystem::exists(acknowledgement));

    central.reopen();
    EXPECT_EQ(central.exchange->import_once(central.config), 0); // known from the state file
    EXPECT_TRUE(std::filesystem::exists(acknowledgement));
    EXPECT_EQ(sender.exchange->export_once(sender.config), 0);
    EXPECT_TRUE(files_below(sender.node_directory()).empty());
}
