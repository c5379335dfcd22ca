#pragma once

// A Bluetooth scanner that plays back prepared scan windows: the advertisements of each window
// in order, or the error that ends it. Records every requested window length and can hold a
// scan open after its advertisements until the test releases it or the scan is stopped.

#include "sensors/ble/ble_scanner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hygrowart::testing {

struct ScriptedWindow {
    std::vector<BleAdvertisement> advertisements;
    std::optional<std::string> error; // thrown as BleError after the advertisements
};

class ScriptedBleScanner : public BleScanner {
public:
    void add_window(ScriptedWindow window);
    // While held, every scan waits after its advertisements until release() or a stop.
    void hold();
    void release();

    void scan(double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop) override;
    // Scans that ended because they were stopped while held.
    std::size_t scans_stopped() const;

    std::vector<double> requested_seconds() const;
    std::size_t scans_started() const;
    // Waits until at least `count` scans have started; false after the time-out.
    bool wait_for_scans_started(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable_any _changed;
    std::deque<ScriptedWindow> _windows;
    std::vector<double> _requested_seconds;
    bool _held = false;
    std::size_t _stopped = 0;
};

BleAdvertisement h5075_advertisement(
    std::string address, std::string name, std::vector<std::uint8_t> payload, std::optional<int> rssi_dbm = -60);

} // namespace hygrowart::testing
