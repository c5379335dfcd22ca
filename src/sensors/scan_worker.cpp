/*
 * Runs the repeating Bluetooth scan on its own thread and hands each window's result to the
 * poster. Each round pauses, takes the radio lock, scans, releases the lock and posts, with the
 * first round skipping the pause. Timing is asked for anew in every round and forced into bounds,
 * so changed settings apply without a restart. A failed scan becomes a message with an error,
 * while other exceptions are logged and the loop goes on.
 */
#include "sensors/scan_worker.h"

#include "common/stop_wait.h"

#include "sensors/govee_live_reader.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <iostream>

Q_LOGGING_CATEGORY(lcScan, "Hygrowart")

namespace hygrowart {

namespace {

constexpr double DEFAULT_INTERVAL_SECONDS = 60;
constexpr double DEFAULT_DURATION_SECONDS = 8;
// A history download may hold the radio for minutes; the loop looks at its stop flag this often
// while it waits for the lock.
constexpr auto RADIO_LOCK_STEP = std::chrono::milliseconds(100);

} // namespace

std::chrono::seconds effective_scan_interval(double scan_interval_seconds)
{
    // NaN would pass through the clamp and make the integer conversion undefined, so a non-finite
    // setting becomes 60 before it. Otherwise 75.9 gives 75 and 4 is raised to 10.
    const double whole
        = std::isfinite(scan_interval_seconds) ? std::trunc(scan_interval_seconds) : DEFAULT_INTERVAL_SECONDS;
    return std::chrono::seconds(static_cast<long long>(
        std::clamp(whole, double {MINIMUM_SCAN_INTERVAL_SECONDS}, double {MAXIMUM_SCAN_INTERVAL_SECONDS})));
}

double effective_scan_duration(double scan_duration_seconds)
{
    const double duration = std::isfinite(scan_duration_seconds) ? scan_duration_seconds : DEFAULT_DURATION_SECONDS;
    return std::clamp(duration, MINIMUM_SCAN_DURATION_SECONDS, MAXIMUM_SCAN_DURATION_SECONDS);
}

ScanWorker::ScanWorker(
    std::shared_ptr<BleScanner> scanner, TimingProvider timing, Poster post, PauseFilter pause_filter)
    : _scanner(std::move(scanner)),
      _timing(std::move(timing)),
      _post(std::move(post)),
      _pause_filter(std::move(pause_filter))
{
}

ScanWorker::~ScanWorker()
{
    stop();
}

void ScanWorker::start()
{
    _thread.start("GoveeBleScanner", [this](const std::stop_token& stop) { run(stop); });
}

void ScanWorker::stop()
{
    _thread.stop();
}

bool ScanWorker::wait_finished(std::chrono::milliseconds timeout)
{
    return _thread.wait_finished(timeout);
}

void ScanWorker::scan_now()
{
    _thread.wake();
}

std::mutex& ScanWorker::ble_lock()
{
    return _ble_lock;
}

bool take_radio(std::unique_lock<std::mutex>& radio, const std::stop_token& stop)
{
    // A pause that only a stop ends early; a wake is left for the pause after the scan.
    std::mutex pause_mutex;
    std::condition_variable_any stopped;
    std::unique_lock pause(pause_mutex);
    // A blocking lock could not be interrupted by a stop, hence the repeated tries. A free radio
    // is taken at once, without looking at the stop flag.
    while (!radio.try_lock()) {
        if (wait_for_or_stop(stopped, pause, stop, RADIO_LOCK_STEP, [] { return false; }) || stop.stop_requested()) {
            return false;
        }
    }
    return true;
}

void ScanWorker::run(const std::stop_token& stop)
{
    bool first = true;
    while (!stop.stop_requested()) {
        try {
            if (!first) {
                std::chrono::milliseconds pause = effective_scan_interval(_timing().scan_interval_seconds);
                if (_pause_filter) {
                    pause = _pause_filter(pause);
                }
                if (!_thread.wait(pause)) {
                    break;
                }
            }
            // Cleared before the scan and the post, so a poster that throws is still followed by a
            // pause.
            first = false;
            const double duration = effective_scan_duration(_timing().scan_duration_seconds);
            // Declared inside the try block, so an exception that leaves the round also releases
            // the radio.
            std::unique_lock radio(_ble_lock, std::defer_lock);
            if (!take_radio(radio, stop)) {
                return;
            }
            ScanMessage message = scan_once(duration, radio, stop);
            _post(std::move(message));
        } catch (const std::exception& error) {
            // Nothing may end the loop but stop: a failing provider or poster costs one cycle.
            qCCritical(lcScan).noquote() << "Scan-Schleife: unerwarteter Fehler:" << error.what();
        }
    }
}

// Expects `radio` to be locked and returns with it unlocked, whether the scan worked or failed. A
// stop during the window is no error: the readings heard until then are returned and still posted.
ScanMessage ScanWorker::scan_once(double duration, std::unique_lock<std::mutex>& radio, const std::stop_token& stop)
{
    ScanMessage message;
    try {
        message.readings = scan_h5075(*_scanner, duration, std::cout, std::chrono::system_clock::now, stop);
    } catch (const std::exception& error) {
        // Caught here rather than in the loop, so that a radio failure reaches the receiver as a
        // message instead of only the log.
        qCCritical(lcScan).noquote() << "BLE-Scan fehlgeschlagen:" << error.what();
        message.readings.clear();
        message.error = error.what();
    }
    // Never held while posting.
    radio.unlock();
    return message;
}

} // namespace hygrowart
