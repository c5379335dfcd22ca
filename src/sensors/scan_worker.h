#pragma once

// The long-lived background scan: one scan window at the configured interval, the newest
// reading of every sensor handed on as one `scan` message. Owns the radio lock that every other
// use of the Bluetooth adapter (history download, device information) takes as well.

#include "common/worker_thread.h"
#include "sensors/ble/ble_scanner.h"
#include "sensors/govee_protocol.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hygrowart {

// The `scan` message: the readings of one window (possibly none) and the error that ended it.
struct ScanMessage {
    std::vector<H5075Reading> readings;
    std::optional<std::string> error;
};

// The scan settings; the worker applies its bounds to them whoever provides them.
struct ScanTiming {
    double scan_interval_seconds = 60;
    double scan_duration_seconds = 8;
};

// The bounds of the two; the settings table reads the settings with the same.
inline constexpr int MINIMUM_SCAN_INTERVAL_SECONDS = 10;
// An absurdly large setting is kept below what the clock arithmetic can add.
inline constexpr int MAXIMUM_SCAN_INTERVAL_SECONDS = 1'000'000'000;
inline constexpr double MINIMUM_SCAN_DURATION_SECONDS = 3;
inline constexpr double MAXIMUM_SCAN_DURATION_SECONDS = 30;

// Pause between two scans: whole seconds, at least 10.
std::chrono::seconds effective_scan_interval(double scan_interval_seconds);
// Length of one window: 3.0 … 30.0 seconds.
double effective_scan_duration(double scan_duration_seconds);

// Locks `radio` (a deferred lock on the radio lock), trying again every 100 ms; false, and not
// locked, when `stop` came first. Every user of the radio waits for it this way, so a stop is
// never held up by another user's long turn.
bool take_radio(std::unique_lock<std::mutex>& radio, const std::stop_token& stop);

class ScanWorker {
public:
    using TimingProvider = std::function<ScanTiming()>;
    using Poster = std::function<void(ScanMessage)>;
    // The pause the loop takes for a due interval; tests shorten it to observe the pause without
    // waiting it out. A wake or a stop ends the pause early either way.
    using PauseFilter = std::function<std::chrono::milliseconds(std::chrono::milliseconds interval)>;

    ScanWorker(std::shared_ptr<BleScanner> scanner, TimingProvider timing, Poster post, PauseFilter pause_filter = {});
    // Stops and joins.
    ~ScanWorker();
    ScanWorker(const ScanWorker&) = delete;
    ScanWorker& operator=(const ScanWorker&) = delete;

    void start();
    // Ends the loop and waits for it: a pause ends at once, a running scan window is cut short
    // and posts what it heard so far, and a wait for the radio lock is given up.
    void stop();
    // Waits until the loop has ended; false when it still runs after `timeout`.
    bool wait_finished(std::chrono::milliseconds timeout);
    // Cuts the current pause short: the next scan starts at once.
    void scan_now();

    // Held by whoever uses the Bluetooth adapter, for the whole of that use; never re-entrant.
    std::mutex& ble_lock();

private:
    void run(const std::stop_token& stop);
    ScanMessage scan_once(double duration, std::unique_lock<std::mutex>& radio, const std::stop_token& stop);

    std::shared_ptr<BleScanner> _scanner;
    TimingProvider _timing;
    Poster _post;
    PauseFilter _pause_filter;
    std::mutex _ble_lock;
    // Last: its thread ends before anything it uses.
    WorkerThread _thread;
};

} // namespace hygrowart
