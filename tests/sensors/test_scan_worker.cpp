#include "sensors/scan_worker.h"

#include "mock/scripted_ble_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

const std::vector<std::uint8_t> KITCHEN_PAYLOAD = {0x00, 0x03, 0x41, 0xc5, 0x64, 0x00};

// Collects the posted messages and lets a test wait for a number of them.
class Inbox {
public:
    void post(ScanMessage message)
    {
        {
            const std::lock_guard lock(_mutex);
            _messages.push_back(std::move(message));
            _posted_at.push_back(steady_clock::now());
        }
        _changed.notify_all();
    }
    bool wait_for_count(std::size_t count, milliseconds timeout = 5s)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _messages.size() >= count; });
    }
    std::vector<ScanMessage> messages()
    {
        const std::lock_guard lock(_mutex);
        return _messages;
    }
    // When each message arrived, on the monotonic clock.
    std::vector<steady_clock::time_point> posted_at()
    {
        const std::lock_guard lock(_mutex);
        return _posted_at;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<ScanMessage> _messages;
    std::vector<steady_clock::time_point> _posted_at;
};

// A pause the tests shorten to, long enough that a scan which did not wait for it stands out.
constexpr milliseconds SHORT_PAUSE = 300ms;

// Records the pauses the loop asks for and lets it wait only a moment instead.
class PauseRecorder {
public:
    ScanWorker::PauseFilter filter()
    {
        return [this](milliseconds interval) {
            const std::lock_guard lock(_mutex);
            _pauses.push_back(interval);
            return 5ms;
        };
    }
    std::vector<milliseconds> pauses()
    {
        const std::lock_guard lock(_mutex);
        return _pauses;
    }

private:
    std::mutex _mutex;
    std::vector<milliseconds> _pauses;
};

ScanWorker::TimingProvider timing(double interval, double duration)
{
    return [=] { return ScanTiming {interval, duration}; };
}

} // namespace

TEST(ScanTiming, BoundsAreApplied)
{
    const std::vector<std::pair<double, long long>> intervals
        = {{5, 10}, {10, 10}, {59.9, 59}, {60, 60}, {3600, 3600}, {-4, 10}, {std::nan(""), 60}};
    for (const auto& [setting, seconds] : intervals) {
        EXPECT_EQ(effective_scan_interval(setting).count(), seconds) << setting;
    }
    const std::vector<std::pair<double, double>> durations
        = {{1, 3.0}, {3, 3.0}, {8, 8.0}, {12.5, 12.5}, {30, 30.0}, {45, 30.0}, {std::nan(""), 8.0}};
    for (const auto& [setting, seconds] : durations) {
        EXPECT_DOUBLE_EQ(effective_scan_duration(setting), seconds) << setting;
    }
}

TEST(ScanWorkerLoop, ScansAtOnceThenPausesWithTheBoundedSettings)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    scanner->add_window({{h5075_advertisement("a4:c1:38:00:00:01", "GVH5075_0001", KITCHEN_PAYLOAD)}, std::nullopt});
    Inbox inbox;
    PauseRecorder pauses;
    ScanWorker worker(
        scanner, timing(5, 1), [&](ScanMessage m) { inbox.post(std::move(m)); }, pauses.filter());
    worker.start();
    ASSERT_TRUE(inbox.wait_for_count(3));
    worker.stop();

    const auto messages = inbox.messages();
    ASSERT_EQ(messages[0].readings.size(), 1U);
    EXPECT_EQ(messages[0].readings[0].address, "A4:C1:38:00:00:01");
    EXPECT_FALSE(messages[0].error.has_value());
    EXPECT_TRUE(messages[1].readings.empty()); // an empty window still posts its message

    const auto recorded_pauses = pauses.pauses();
    ASSERT_GE(recorded_pauses.size(), 2U);
    for (const milliseconds pause : recorded_pauses) {
        EXPECT_EQ(pause, 10s);
    }
    for (const double seconds : scanner->requested_seconds()) {
        EXPECT_DOUBLE_EQ(seconds, 3.0);
    }
}

TEST(ScanWorkerLoop, SettingsAreReadAfreshEveryCycle)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    Inbox inbox;
    PauseRecorder pauses;
    std::atomic<double> interval = 20;
    std::atomic<double> duration = 4;
    ScanWorker worker(
        scanner,
        [&] {
            return ScanTiming {interval.load(), duration.load()};
        },
        [&](ScanMessage m) {
            inbox.post(std::move(m));
            interval = 45;
            duration = 45;
        },
        pauses.filter());
    worker.start();
    ASSERT_TRUE(inbox.wait_for_count(2));
    worker.stop();
    EXPECT_EQ(scanner->requested_seconds().at(0), 4.0);
    EXPECT_EQ(scanner->requested_seconds().at(1), 30.0);
    EXPECT_EQ(pauses.pauses().at(0), 45s);
}

TEST(ScanWorkerLoop, AFailedScanPostsItsErrorAndTheLoopGoesOn)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    scanner->add_window(
        {{h5075_advertisement("A4:C1:38:00:00:01", "GVH5075_0001", KITCHEN_PAYLOAD)}, "Bluetooth ist ausgeschaltet."});
    scanner->add_window({{h5075_advertisement("A4:C1:38:00:00:01", "GVH5075_0001", KITCHEN_PAYLOAD)}, std::nullopt});
    Inbox inbox;
    PauseRecorder pauses;
    ScanWorker worker(
        scanner, timing(60, 8), [&](ScanMessage m) { inbox.post(std::move(m)); }, pauses.filter());
    worker.start();
    ASSERT_TRUE(inbox.wait_for_count(2));
    worker.stop();

    const auto messages = inbox.messages();
    EXPECT_TRUE(messages[0].readings.empty()); // readings heard before the failure are not handed on
    EXPECT_EQ(messages[0].error, "Bluetooth ist ausgeschaltet.");
    EXPECT_EQ(messages[1].readings.size(), 1U);
    EXPECT_FALSE(messages[1].error.has_value());
}

TEST(ScanWorkerLoop, TwoWakeRequestsDuringOnePauseCauseOneScan)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    Inbox inbox;
    // The loop enters its ten-minute pause only once both requests have come.
    std::promise<void> pausing;
    std::promise<void> both_requested;
    std::shared_future<void> requested = both_requested.get_future().share();
    // The pause after the requested scan is cut short; the scan after it must wait it out,
    // which a second request left over would not let it do.
    std::atomic<int> pauses = 0;
    std::atomic<std::size_t> scans_before_second_pause = 0;
    std::atomic<steady_clock::time_point> second_pause {};
    ScanWorker worker(
        scanner, timing(600, 3), [&](ScanMessage m) { inbox.post(std::move(m)); },
        [&](milliseconds interval) {
            const int pause = pauses++;
            if (pause == 0) {
                pausing.set_value();
                requested.wait();
            } else if (pause == 1) {
                scans_before_second_pause = scanner->scans_started();
                second_pause = steady_clock::now();
                return SHORT_PAUSE;
            }
            return interval;
        });
    worker.start();
    ASSERT_EQ(pausing.get_future().wait_for(5s), std::future_status::ready);
    worker.scan_now();
    worker.scan_now();
    both_requested.set_value();
    ASSERT_TRUE(inbox.wait_for_count(3, 20s));
    EXPECT_EQ(scans_before_second_pause, 2U);
    EXPECT_GE(inbox.posted_at()[2] - second_pause.load(), SHORT_PAUSE);
    worker.stop();
}

TEST(ScanWorkerLoop, AWakeRequestDuringAScanCausesAnotherScanRightAfter)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    scanner->hold();
    Inbox inbox;
    // The ten-minute pause after the first scan ends at once for the request; the one after
    // the second is cut short, and the scan after it must wait it out: the request was used up.
    std::atomic<int> pauses = 0;
    std::atomic<std::size_t> scans_before_second_pause = 0;
    std::atomic<steady_clock::time_point> second_pause {};
    ScanWorker worker(
        scanner, timing(600, 3), [&](ScanMessage m) { inbox.post(std::move(m)); },
        [&](milliseconds interval) {
            if (pauses++ == 1) {
                scans_before_second_pause = scanner->scans_started();
                second_pause = steady_clock::now();
                return SHORT_PAUSE;
            }
            return interval;
        });
    worker.start();
    ASSERT_TRUE(scanner->wait_for_scans_started(1, 5s));
    worker.scan_now();
    scanner->release();
    ASSERT_TRUE(inbox.wait_for_count(3, 20s));
    EXPECT_EQ(scans_before_second_pause, 2U);
    EXPECT_GE(inbox.posted_at()[2] - second_pause.load(), SHORT_PAUSE);
    worker.stop();
}

TEST(ScanWorkerLoop, StopCutsARunningScanShortAndPostsWhatItHeard)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    scanner->add_window({{h5075_advertisement("A4:C1:38:00:00:01", "GVH5075_0001", KITCHEN_PAYLOAD)}, std::nullopt});
    scanner->hold(); // the window stays open until it is stopped
    Inbox inbox;
    ScanWorker worker(scanner, timing(600, 30), [&](ScanMessage m) { inbox.post(std::move(m)); });
    worker.start();
    ASSERT_TRUE(scanner->wait_for_scans_started(1, 5s));
    worker.stop(); // returns once the loop has ended
    EXPECT_TRUE(worker.wait_finished(0ms));
    EXPECT_EQ(scanner->scans_stopped(), 1U);
    const auto messages = inbox.messages();
    ASSERT_EQ(messages.size(), 1U);
    ASSERT_EQ(messages[0].readings.size(), 1U); // heard before the stop, so handed on
    EXPECT_FALSE(messages[0].error.has_value());
    EXPECT_EQ(scanner->scans_started(), 1U);
}

TEST(ScanWorkerLoop, StopGivesUpWaitingForTheRadioLock)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    Inbox inbox;
    std::promise<void> settings_read; // the loop reads them right before it takes the radio
    ScanWorker worker(
        scanner,
        [&] {
            settings_read.set_value();
            return ScanTiming {600, 3};
        },
        [&](ScanMessage m) { inbox.post(std::move(m)); });
    std::unique_lock radio(worker.ble_lock()); // a history download that takes its time
    worker.start();
    ASSERT_EQ(settings_read.get_future().wait_for(5s), std::future_status::ready);
    worker.stop(); // must not wait for the download
    EXPECT_TRUE(worker.wait_finished(0ms));
    EXPECT_EQ(scanner->scans_started(), 0U);
    EXPECT_TRUE(inbox.messages().empty());
}

TEST(ScanWorkerLoop, StopDuringThePauseEndsTheLoopAtOnce)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    Inbox inbox;
    ScanWorker worker(scanner, timing(600, 3), [&](ScanMessage m) { inbox.post(std::move(m)); });
    worker.start();
    ASSERT_TRUE(inbox.wait_for_count(1));
    worker.stop(); // returns once the loop has ended, not after the ten-minute pause
    EXPECT_TRUE(worker.wait_finished(0ms));
    EXPECT_EQ(scanner->scans_started(), 1U);
}

TEST(ScanWorkerLoop, ScansWaitForTheRadioLock)
{
    auto scanner = std::make_shared<ScriptedBleScanner>();
    Inbox inbox;
    std::atomic<int> settings_reads = 0; // the loop reads them right before it takes the radio
    ScanWorker worker(
        scanner,
        [&] {
            ++settings_reads;
            return ScanTiming {600, 3};
        },
        [&](ScanMessage m) { inbox.post(std::move(m)); });
    std::unique_lock radio(worker.ble_lock()); // a history download holds the adapter
    worker.start();
    const auto deadline = steady_clock::now() + 5s;
    while (settings_reads == 0 && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(settings_reads, 0);
    std::this_thread::sleep_for(200ms); // the download goes on a while
    EXPECT_EQ(scanner->scans_started(), 0U);
    const auto released = steady_clock::now();
    radio.unlock();
    ASSERT_TRUE(inbox.wait_for_count(1));
    EXPECT_GE(inbox.posted_at()[0], released); // the scan ran only after the download
    worker.stop();
}
