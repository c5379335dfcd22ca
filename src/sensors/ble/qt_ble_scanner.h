#pragma once

// Bluetooth LE scanning through QtBluetooth (BlueZ on Linux, WinRT on Windows).

#include "sensors/ble/ble_scanner.h"

namespace hygrowart {

class QtBleScanner final : public BleScanner {
public:
    // Runs an active LE discovery inside a local event loop on the calling thread. Needs a
    // QCoreApplication; the thread itself may be any thread. A stop quits the loop.
    void scan(double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop) override;
};

} // namespace hygrowart
