#include "sensors/scan_worker.h"

#include "platform/thread_name.h"
#include "sensors/govee_live_reader.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <iostream>

Q_LOGGING_CATEGORY(lcScan, "Hygrowart")

namespace hygrowart {

namespace {

constexpr double DEFAULT_INTERVAL_SECONDS = 60;
constexpr double DEFAULT_DURATION_SECONDS = 8;
// How long the destructor waits for a scan in progress before abandoning the thread.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);

} // namespace

struct ScanWorker::Shared {
    std::shared_ptr<BleScanner> scanner;
    TimingProvider timing;
    Poster post;
    Waiter wait;
    EventFlag stop_event;
    EventFlag wake_event;
    EventFlag finished;
    std::mutex ble_lock;
};

std::chrono::seconds effective_scan_interval(double scan_interval_seconds)
{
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

ScanWorker::ScanWorker(std::shared_ptr<BleScanner> scanner, TimingProvider timing, Poster post, Waiter wait)
    : _shared(std::make_shared<Shared>())
{
    _shared->scanner = std::move(scanner);
    _shared->timing = std::move(timing);
    _shared->post = std::move(post);
    _shared->wait = wait ? std::move(wait) : [](const EventFlag& wake_event, std::chrono::milliseconds interval) {
        wake_event.wait_for(interval);
    };
}

ScanWorker::~ScanWorker()
{
    stop();
    if (!_thread.joinable()) {
        return;
    }
    // Like a daemon thread, a scan still running at exit is abandoned rather than awaited; the
    // shared state it uses stays alive with it.
    if (_shared->finished.wait_for(SHUTDOWN_GRACE)) {
        _thread.join();
    } else {
        _thread.detach();
    }
}

void ScanWorker::start()
{
    if (!_thread.joinable()) {
        _thread = std::thread(&ScanWorker::run, _shared);
    }
}

void ScanWorker::stop()
{
    _shared->stop_event.set();
    _shared->wake_event.set();
}

bool ScanWorker::wait_finished(std::chrono::milliseconds timeout)
{
    return _shared->finished.wait_for(timeout);
}

void ScanWorker::scan_now()
{
    _shared->wake_event.set();
}

std::mutex& ScanWorker::ble_lock()
{
    return _shared->ble_lock;
}

EventFlag& ScanWorker::stop_event()
{
    return _shared->stop_event;
}

EventFlag& ScanWorker::wake_event()
{
    return _shared->wake_event;
}

void ScanWorker::run(const std::shared_ptr<Shared>& shared)
{
    set_current_thread_name("GoveeBleScanner");
    bool first = true;
    while (!shared->stop_event.is_set()) {
        try {
            if (!first) {
                const auto interval = effective_scan_interval(shared->timing().scan_interval_seconds);
                shared->wait(shared->wake_event, interval);
                shared->wake_event.clear();
                if (shared->stop_event.is_set()) {
                    break;
                }
            }
            first = false;
            shared->post(scan_once(*shared));
        } catch (const std::exception& error) {
            // Nothing may end the loop but stop: a failing provider or poster costs one cycle.
            qCCritical(lcScan).noquote() << "Scan-Schleife: unerwarteter Fehler:" << error.what();
        }
    }
    shared->finished.set();
}

ScanMessage ScanWorker::scan_once(Shared& shared)
{
    const double duration = effective_scan_duration(shared.timing().scan_duration_seconds);
    ScanMessage message;
    try {
        const std::lock_guard lock(shared.ble_lock);
        message.readings = scan_h5075(*shared.scanner, duration, std::cout);
    } catch (const std::exception& error) {
        qCCritical(lcScan).noquote() << "BLE-Scan fehlgeschlagen:" << error.what();
        message.readings.clear();
        message.error = error.what();
    }
    return message;
}

} // namespace hygrowart
