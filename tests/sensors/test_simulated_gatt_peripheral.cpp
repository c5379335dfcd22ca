// The simulated sensor is checked against the transfer as the sensor sends it, byte by byte,
// without the program's history client: a test of the client against it proves nothing if the
// stand-in is wrong.

#include "sensors/ble/simulated_gatt_peripheral.h"
#include "support/byte_list.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace hygrowart;
using namespace std::chrono;

using hygrowart::testing::bytes;

namespace {

// The fixed time the simulated central is given. The 12 seconds past the minute matter, because
// the records lie on whole minutes and the expected values must be floored to 12:03.
const Timestamp MOMENT = sys_days {2026y / August / 18} + 12h + 3min + 12s;

// Builds the 20-byte history request. Start and end are minutes back from now, high byte first,
// and the last byte is a checksum.
GattBytes request(int start, int end, bool valid_checksum = true)
{
    GattBytes packet(20, 0);
    packet[0] = 0x33;
    packet[1] = 0x01;
    packet[2] = static_cast<std::uint8_t>(start >> 8);
    packet[3] = static_cast<std::uint8_t>(start);
    packet[4] = static_cast<std::uint8_t>(end >> 8);
    packet[5] = static_cast<std::uint8_t>(end);
    // Byte 19 starts at zero and becomes the XOR of the 19 bytes before it. For request(8, 0) that
    // is 0x33 ^ 0x01 ^ 0x08 = 0x3a.
    for (int index = 0; index < 19; ++index) {
        packet[19] ^= packet[index];
    }
    // Flipping one bit is enough to make the checksum wrong while the rest of the request stays
    // valid.
    if (!valid_checksum) {
        packet[19] ^= 0x01;
    }
    return packet;
}

// One notification, in order of arrival, with the characteristic it came from.
struct Received {
    std::string characteristic; // "control" or "data"
    GattBytes value;
};

class SimulatedPeripheralTest : public ::testing::Test {
protected:
    // On the virtual clock a wait of many seconds takes no real time, and the fixed moment makes
    // the records repeatable.
    SimulatedPeripheralTest() : _central(3, SimulatedTime::virtual_clock, [] { return MOMENT; }) { }

    // Connects to the first sensor and subscribes to both characteristics. The callbacks keep a
    // reference to the caller's vector, so it must be declared before the connection and outlive
    // it.
    std::unique_ptr<GattConnection> connect_and_listen(std::vector<Received>& received)
    {
        auto connection = _central.connect(_central.sensors().at(0).address, wait(30s));
        for (const auto& [uuid, name] : {std::pair {H5075_CONTROL_CHARACTERISTIC_UUID, "control"},
                 std::pair {H5075_DATA_CHARACTERISTIC_UUID, "data"}}) {
            const auto characteristic = connection->find_characteristic(uuid);
            EXPECT_TRUE(characteristic.has_value());
            connection->enable_notifications(
                *characteristic,
                [&received, name = std::string(name)](std::span<const std::uint8_t> value) {
                    // The span is copied into a vector, because the test looks at the bytes after
                    // the callback has returned.
                    received.push_back({name, GattBytes(value.begin(), value.end())});
                },
                wait(5s));
        }
        return connection;
    }

    // The limit counts on the central's own clock, so each step asks for a new one.
    GattWait wait(milliseconds duration) { return gatt_wait(_central, duration, {}); }

    // Computes the expected record from the sensor's value at that whole minute: with MOMENT at
    // 12:03:12, 8 minutes back is 11:55. The three bytes after the first of the advertisement
    // payload are the record.
    std::string record_hex(int minutes_back) const
    {
        const SimulatedSensor& sensor = _central.sensors().at(0);
        const SimulatedValues values = simulated_values(sensor, floor<minutes>(MOMENT) - minutes(minutes_back));
        const GattBytes payload
            = encode_h5075_manufacturer_data(values.temperature_c, values.humidity_percent, sensor.battery_percent);
        return hex_byte_text(std::span(payload).subspan(1, 3));
    }

    SimulatedGattCentral _central;
};

} // namespace

TEST_F(SimulatedPeripheralTest, AnswersTheRequestWithStartMarkerRecordsAndEndMarker)
{
    std::vector<Received> received;
    auto connection = connect_and_listen(received);
    const auto control = connection->find_characteristic(H5075_CONTROL_CHARACTERISTIC_UUID);
    connection->write(*control, request(8, 0), GattWriteMode::with_response, wait(5s));
    const GattTime before = _central.now();
    // A condition that is never met drives the virtual clock through the full ten seconds, which
    // gives the peripheral time to send its whole answer.
    EXPECT_EQ(connection->wait_until([] { return false; }, wait(10s)), GattWaitEnd::deadline);
    EXPECT_EQ(_central.now() - before, 10s) << "the virtual clock reaches the deadline";

    ASSERT_EQ(received.size(), 4U);
    EXPECT_EQ(received[0].characteristic, "control");
    EXPECT_EQ(received[0].value, request(8, 0));
    // Eight minutes: one notification from 8 back with six records, one from 2 back with two and
    // four empty slots.
    EXPECT_EQ(received[1].characteristic, "data");
    EXPECT_EQ(hex_byte_text(received[1].value),
        "00 08 " + record_hex(8) + " " + record_hex(7) + " " + record_hex(6) + " " + record_hex(5) + " " + record_hex(4)
            + " " + record_hex(3));
    // Two bytes for the start minute plus six slots of three bytes make 20. Two records leave four
    // slots, hence twelve ff bytes.
    EXPECT_EQ(hex_byte_text(received[2].value),
        "00 02 " + record_hex(2) + " " + record_hex(1) + " ff ff ff ff ff ff ff ff ff ff ff ff");
    EXPECT_EQ(received[3].characteristic, "control");
    // The last byte is again the XOR of those before it: 0xee ^ 0x01 ^ 0x02 = 0xed.
    EXPECT_EQ(received[3].value, bytes({0xee, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xed}));
}

TEST_F(SimulatedPeripheralTest, IgnoresARequestWithAWrongChecksumAndNotificationsItWasNotAskedFor)
{
    std::vector<Received> received;
    auto connection = connect_and_listen(received);
    const auto control = connection->find_characteristic(H5075_CONTROL_CHARACTERISTIC_UUID);
    connection->write(*control, request(60, 0, false), GattWriteMode::with_response, wait(5s));
    connection->wait_until([] { return false; }, wait(10s));
    // A bad checksum gets no answer at all, not even the request echoed on the control
    // characteristic.
    EXPECT_TRUE(received.empty());

    // With data notifications switched off only the markers arrive.
    connection->disable_notifications(*connection->find_characteristic(H5075_DATA_CHARACTERISTIC_UUID), wait(5s));
    connection->write(*control, request(60, 0), GattWriteMode::without_response, wait(5s));
    // The two messages are the echoed request and the end marker, so the end marker is at index 1.
    EXPECT_EQ(connection->wait_until([&] { return received.size() == 2; }, wait(10s)), GattWaitEnd::condition_met);
    EXPECT_EQ(received.at(1).value.at(0), 0xee);
}

TEST_F(SimulatedPeripheralTest, ServesTheDeviceInformationAndRefusesWhatACharacteristicCannotDo)
{
    auto connection = _central.connect(_central.sensors().at(0).address, wait(30s));
    std::vector<std::string> services;
    for (const GattService& service : connection->services()) {
        services.push_back(service.uuid);
    }
    EXPECT_EQ(services,
        (std::vector<std::string> {"00001800-0000-1000-8000-00805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fb",
            std::string(H5075_VENDOR_SERVICE_UUID)}));
    // The upper-case UUID has to find the characteristic too, so the lookup must ignore case.
    const auto model = connection->find_characteristic("00002A24-0000-1000-8000-00805F9B34FB");
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(connection->read(*model, wait(5s)), bytes({'H', '5', '0', '7', '5'}));
    EXPECT_EQ(connection->read(*connection->find_characteristic(bluetooth_base_uuid(0x2a50)), wait(5s)),
        bytes({0x01, 0x88, 0xec, 0x01, 0x00, 0x10, 0x00}));
    const auto name = connection->read(*connection->find_characteristic(bluetooth_base_uuid(0x2a00)), wait(5s));
    EXPECT_EQ(std::string(name.begin(), name.end()), _central.sensors().at(0).name);

    const auto control = connection->find_characteristic(H5075_CONTROL_CHARACTERISTIC_UUID);
    // The control characteristic lacks the read flag, and reading it anyway must raise an error
    // instead of returning an empty value.
    EXPECT_FALSE(control->has(GATT_READ));
    EXPECT_THROW(connection->read(*control, wait(5s)), GattError);
    EXPECT_THROW(connection->enable_notifications(
                     *model, [](auto) {}, wait(5s)),
        GattError);

    connection->disconnect();
    EXPECT_FALSE(connection->connected());
    // The characteristic was found while connected, but using it after the disconnect has to fail.
    EXPECT_THROW(connection->read(*model, wait(5s)), GattError);
}

TEST_F(SimulatedPeripheralTest, DiscoveryHearsTheAdvertisingSensorsOnly)
{
    SimulatedGattBehaviour hidden;
    hidden.advertising = false;
    _central.set_behaviour(_central.sensors().at(1).address, hidden);
    const GattTime before = _central.now();
    const std::vector<BleAdvertisement> heard = _central.discover(12.0, wait(17s));
    // Discovery lasts for the scan duration of 12 seconds, not until its limit of 17.
    EXPECT_EQ(_central.now() - before, 12s);
    ASSERT_EQ(heard.size(), 2U);
    EXPECT_EQ(heard[0].address, _central.sensors().at(0).address);
    EXPECT_EQ(heard[1].address, _central.sensors().at(2).address);
    // A limit shorter than the scan duration is an error, not a shorter list. Connecting to a
    // silent sensor likewise runs into its limit.
    EXPECT_THROW(_central.discover(12.0, wait(5s)), GattTimeoutError);
    EXPECT_THROW(_central.connect(_central.sensors().at(1).address, wait(30s)), GattTimeoutError);
}

TEST(SimulatedPeripheralRealTime, AStopCutsAWaitOnTheRealClockShort)
{
    SimulatedGattCentral central(1, SimulatedTime::real_time);
    std::stop_source stop;
    // If the stop were ignored, the future from std::async would also block in its destructor
    // until the ten minutes are over.
    auto waited = std::async(std::launch::async, [&] { return central.pause(minutes(10), stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(waited.wait_for(seconds(30)), std::future_status::ready) << "the pause ignored the stop";
    // False says that the pause was cut short. The stop may come before the pause has begun and
    // must still end it.
    EXPECT_FALSE(waited.get());
}
