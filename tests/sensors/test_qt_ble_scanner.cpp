#include "sensors/ble/qt_ble_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
