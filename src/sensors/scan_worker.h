#pragma once

// The long-lived background scan: one scan window at the configured interval, the newest
// reading of every sensor handed on as one `scan` message. Owns the radio lock that every other
// use of the Bluetooth adapter (history download, device information) takes as well.

#include "common/event_flag.h"
#include "sensors/ble/ble_scanner.h"
#include "sensors/govee_protocol.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

class ScanWorker {
public:
    using TimingProvider = std::function<ScanTiming()>;
    using Poster = std::function<void(ScanMessage)>;
    // How the loop waits between scans; tests replace it to observe the pause without waiting it out.
    using Waiter = std::function<void(const EventFlag& wake_event, std::chrono::milliseconds interval)>;

    ScanWorker(std::shared_ptr<BleScanner> scanner, TimingProvider timing, Poster post, Waiter wait = {});
    ~ScanWorker();
    ScanWorker(const ScanWorker&) = delete;
    ScanWorker& operator=(const ScanWorker&) = delete;

    void start();
    // Asks the loop to end after the current scan; returns at once.
    void stop();
    // Waits until the loop has ended after stop(); false when it still runs after `timeout`.
    bool wait_finished(std::chrono::milliseconds timeout);
    // Cuts the current pause short: the next scan starts at once.
    void scan_now();

    // Held by whoever uses the Bluetooth adapter, for the whole of that use; never re-entrant.
    std::mutex& ble_lock();
    EventFlag& stop_event();
    EventFlag& wake_event();

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);
    static ScanMessage scan_once(Shared& shared);

    std::shared_ptr<Shared> _shared;
    std::thread _thread;
};

} // namespace hygrowart
