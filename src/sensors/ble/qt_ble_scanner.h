#pragma once

// Bluetooth LE scanning through QtBluetooth (BlueZ on Linux, WinRT on Windows).

#include "sensors/ble/ble_scanner.h"

#include <optional>
#include <string>

namespace hygrowart {

// Shown when the Qt this program was built with has no Bluetooth backend for the system (the
// Windows build made on Debian has only Qt's dummy backend): no adapter could ever be found.
inline constexpr const char* NO_BLUETOOTH_BACKEND
    = "Diese Ausgabe von Hygrowart kann nicht selbst über Bluetooth suchen: Ihr fehlt die Bluetooth-Anbindung "
      "für dieses Betriebssystem. Messwerte kommen über einen ESPHome-Proxy.";

// Why a Bluetooth LE scan or connection cannot even start, or nothing when it can: the backend
// offers no LE discovery at all, or the computer has no adapter.
std::optional<std::string> bluetooth_unavailable_text(bool backend_discovers_le, bool adapter_present);

// The same verdict for this computer and this build's QtBluetooth.
std::optional<std::string> bluetooth_unavailable_here();

class QtBleScanner final : public BleScanner {
public:
    // Runs an active LE discovery inside a local event loop on the calling thread. Needs a
    // QCoreApplication; the thread itself may be any thread. A stop quits the loop.
    void scan(double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop) override;
};

} // namespace hygrowart
