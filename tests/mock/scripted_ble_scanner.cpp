/*
 * Stands in for a Bluetooth scanner and plays back windows queued beforehand. Each scan takes the
 * next window, hands its advertisements to the callback, counts itself, and then returns, throws
 * the window's error, or waits while the scanner is held. One mutex guards the queue, the hold
 * flag and the counters, and one condition variable serves both the held scan and tests waiting
 * for scans to start.
 */
#include "mock/scripted_ble_scanner.h"

#include "common/stop_wait.h"

#include "sensors/govee_protocol.h"

namespace hygrowart::testing {

void ScriptedBleScanner::add_window(ScriptedWindow window)
{
    const std::lock_guard lock(_mutex);
    _windows.push_back(std::move(window));
}

void ScriptedBleScanner::hold()
{
    const std::lock_guard lock(_mutex);
    _held = true;
}

// Notifies after the lock is given up, so a woken scan does not run straight into it.
void ScriptedBleScanner::release()
{
    {
        const std::lock_guard lock(_mutex);
        _held = false;
    }
    _changed.notify_all();
}

void ScriptedBleScanner::scan(
    double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop)
{
    // With an empty queue this stays a window without advertisements or error.
    ScriptedWindow window;
    {
        const std::lock_guard lock(_mutex);
        if (!_windows.empty()) {
            window = std::move(_windows.front());
            _windows.pop_front();
        }
    }
    // Runs without the lock, so the callback may call this scanner.
    for (const BleAdvertisement& advertisement : window.advertisements) {
        on_advertisement(advertisement);
    }
    {
        std::unique_lock lock(_mutex);
        // Counted after the advertisements, so whoever sees the scan as started knows they were
        // delivered. The length is recorded, not waited for.
        _requested_seconds.push_back(seconds);
        _changed.notify_all();
        if (!wait_or_stop(_changed, lock, stop, [this] { return !_held; })) {
            ++_stopped;
            return; // a stopped window ends without its error
        }
    }
    if (window.error) {
        throw BleError(*window.error);
    }
}

std::size_t ScriptedBleScanner::scans_stopped() const
{
    const std::lock_guard lock(_mutex);
    return _stopped;
}

std::vector<double> ScriptedBleScanner::requested_seconds() const
{
    const std::lock_guard lock(_mutex);
    return _requested_seconds;
}

std::size_t ScriptedBleScanner::scans_started() const
{
    const std::lock_guard lock(_mutex);
    return _requested_seconds.size();
}

// Returns the condition's final state, so it is true for more scans than asked and false after the
// timeout.
bool ScriptedBleScanner::wait_for_scans_started(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _requested_seconds.size() >= count; });
}

BleAdvertisement h5075_advertisement(
    std::string address, std::string name, std::vector<std::uint8_t> payload, std::optional<int> rssi_dbm)
{
    BleAdvertisement advertisement;
    advertisement.address = std::move(address);
    advertisement.device_name = std::move(name);
    advertisement.manufacturer_data[GOVEE_COMPANY_ID] = std::move(payload);
    advertisement.rssi_dbm = rssi_dbm;
    return advertisement;
}

} // namespace hygrowart::testing
