#include "sensors/ble/qt_ble_scanner.h"

#include <QBluetoothDeviceDiscoveryAgent>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

using namespace hygrowart;
using namespace std::chrono;

// Runs the real QtBluetooth scan on a worker thread, as the scan worker does. Whatever radio
// this machine has (here usually none, or no Bluetooth service), the scan must end within its
// window plus a few seconds, either with advertisements or with a German error text.
TEST(QtBleScanner, EndsWithinItsWindowOnAWorkerThread)
{
    const double window_seconds = 3.0;
    std::promise<std::string> outcome;
    auto finished = outcome.get_future();
    std::thread scanning([&] {
        QtBleScanner scanner;
        try {
            int heard = 0;
            scanner.scan(window_seconds,
                [&](const BleAdvertisement& advertisement) {
                    EXPECT_FALSE(advertisement.address.empty());
                    ++heard;
                },
                {});
            outcome.set_value("ok");
        } catch (const BleError& error) {
            outcome.set_value(std::string("Fehler: ") + error.what());
        }
    });
    const auto status = finished.wait_for(duration<double>(window_seconds + 5.0));
    ASSERT_EQ(status, std::future_status::ready) << "the scan hung";
    scanning.join();
    const std::string result = finished.get();
    if (result != "ok") {
        // A failure is reported in German, never as an empty or English text.
        EXPECT_GT(result.size(), std::string("Fehler: ").size());
        EXPECT_EQ(result.find("Error"), std::string::npos) << result;
    }
    RecordProperty("outcome", result);
}

// A QtBluetooth without a backend for the system (the Windows build from Debian's packages has
// only Qt's dummy backend) can never find an adapter: the user learns that this build cannot
// scan at all rather than to look for a missing adapter.
TEST(QtBleScanner, SaysWhyAScanCannotStart)
{
    struct Case {
        bool discovers_le;
        bool adapter;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {false, false, std::string(NO_BLUETOOTH_BACKEND)},
        {false, true, std::string(NO_BLUETOOTH_BACKEND)},
        {true, false, "Kein Bluetooth-Adapter gefunden. Ist Bluetooth vorhanden und der Bluetooth-Dienst gestartet?"},
        {true, true, std::nullopt},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(bluetooth_unavailable_text(entry.discovers_le, entry.adapter), entry.text)
            << entry.discovers_le << entry.adapter;
    }
    EXPECT_EQ(std::string(NO_BLUETOOTH_BACKEND).find("Kein Bluetooth-Adapter"), std::string::npos);
}

// This build's verdict: BlueZ on Linux and WinRT on Windows discover LE, so only a missing
// adapter can stop a scan there; Qt's dummy backend (the Windows cross build from Debian's
// packages) offers no discovery, and the scan stops with its own text.
TEST(QtBleScanner, TheBuildsBackendDecidesWhetherAScanCanStart)
{
    const std::optional<std::string> here = bluetooth_unavailable_here();
    if (QBluetoothDeviceDiscoveryAgent::supportedDiscoveryMethods() == QBluetoothDeviceDiscoveryAgent::NoMethod) {
        ASSERT_TRUE(here.has_value());
        EXPECT_EQ(*here, NO_BLUETOOTH_BACKEND);
        RecordProperty("backend", "dummy");
    } else if (here) {
        EXPECT_NE(*here, NO_BLUETOOTH_BACKEND);
    }
}
