#pragma once

// GATT over QtBluetooth (BlueZ on Linux, WinRT on Windows). Every call runs a local event loop on
// the calling thread, so the controller, its services and the notification handlers all live on
// that one thread; it needs a QCoreApplication but need not be the application's main thread.
// Without an adapter every call fails with a German BleError or GattError.

#include "sensors/ble/gatt_client.h"

namespace hygrowart {

class QtGattCentral final : public GattCentral {
public:
    GattTime now() const override;
    bool pause(std::chrono::milliseconds duration, const std::stop_token& stop) override;
    std::vector<BleAdvertisement> discover(double scan_seconds, const GattWait& wait) override;
    std::unique_ptr<GattConnection> connect(const std::string& address, const GattWait& wait) override;
};

} // namespace hygrowart
