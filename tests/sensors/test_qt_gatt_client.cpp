#include "sensors/ble/qt_gatt_client.h"

#include "sensors/govee_history.h"
#include "support/bluetooth_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

using namespace hygrowart;
using hygrowart::testing::has_bluetooth_adapter;
using namespace std::chrono;

namespace {

struct Outcomes {
    std::string discovery;
    std::string connection;
    std::string download;
    std::vector<std::string> progress;
};

template <typename Call> std::string failure_of(Call call)
{
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "ok";
}

} // namespace

// Runs the real QtBluetooth calls on a worker thread, as the download does. Without a radio each
// one fails at once with the German text that says what is missing; with one they must still end.
TEST(QtGattCentral, EveryCallEndsAndWithoutAnAdapterSaysSoInGerman)
{
    std::promise<Outcomes> promise;
    auto finished = promise.get_future();
    std::thread worker([&] {
        QtGattCentral central;
        Outcomes outcomes;
        outcomes.discovery = failure_of([&] { central.discover(2.0, gatt_wait(central, 7s, {})); });
        outcomes.connection = failure_of([&] { central.connect("A4:C1:38:00:00:01", gatt_wait(central, 5s, {})); });
        outcomes.download = failure_of([&] {
            download_history(
                central, "A4:C1:38:00:00:01", 60, [&](const std::string& text) { outcomes.progress.push_back(text); });
        });
        promise.set_value(outcomes);
    });
    const bool ended = finished.wait_for(seconds(60)) == std::future_status::ready;
    ASSERT_TRUE(ended) << "a Bluetooth call hung";
    worker.join();
    const Outcomes outcomes = finished.get();
    RecordProperty("discovery", outcomes.discovery);
    if (!has_bluetooth_adapter()) {
        const std::string no_adapter
            = "Kein Bluetooth-Adapter gefunden. Ist Bluetooth vorhanden und der Bluetooth-Dienst gestartet?";
        EXPECT_EQ(outcomes.discovery, no_adapter);
        EXPECT_EQ(outcomes.connection, no_adapter);
        EXPECT_EQ(outcomes.download, no_adapter);
        EXPECT_EQ(outcomes.progress, std::vector<std::string> {"Suche nach A4:C1:38:00:00:01 …"});
    } else {
        // No such sensor is in reach: the connection and the download fail, in German.
        EXPECT_NE(outcomes.connection, "ok");
        EXPECT_EQ(outcomes.connection.find("Error"), std::string::npos) << outcomes.connection;
        EXPECT_NE(outcomes.download, "ok");
    }
}
