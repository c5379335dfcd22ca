/*
 * Sends invented climate values through the encoder for H5075 manufacturer data and back through
 * the decoder, so the two must agree on rounding, sign and upper limit. A second test follows
 * twelve simulated sensors over one day and checks that their decoded values stay in range and
 * drift slowly. The last test reads the number of sensors from an environment variable. The tests
 * share no state.
 */
#include "sensors/ble/simulated_ble_scanner.h"

#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <set>

namespace hygrowart {
namespace {

TEST(SimulatedSensors, EncodedValuesDecodeBackToTheirTenths)
{
    struct Case {
        double temperature;
        double humidity;
        int battery;
        double decoded_temperature;
        double decoded_humidity;
    };
    // Values come back rounded to tenths, not cut off: 48.26 is read as 48.3 and 21.34 as 21.3.
    const Case cases[] = {
        {21.34, 48.26, 87, 21.3, 48.3},
        {-0.44, 99.0, 5, -0.4, 99.0}, // a negative value below one degree keeps its sign
        {-12.5, 0.0, 100, -12.5, 0.0}, {0.0, 100.0, 0, 0.0, 99.9}, // the sensor's three digits end at 99.9
    };
    for (const Case& c : cases) {
        const auto payload = encode_h5075_manufacturer_data(c.temperature, c.humidity, c.battery);
        const H5075Reading reading = decode_h5075_manufacturer_data(payload, "a4:c1:38:00:00:01", "x", {}, {});
        EXPECT_DOUBLE_EQ(reading.temperature_c, c.decoded_temperature) << c.temperature;
        EXPECT_DOUBLE_EQ(reading.relative_humidity_percent, c.decoded_humidity) << c.humidity;
        EXPECT_EQ(reading.battery_percent, c.battery);
    }
}

TEST(SimulatedSensors, AreStableDistinctAndPlausibleOverADay)
{
    const auto sensors = simulated_sensors(12);
    ASSERT_EQ(sensors.size(), 12U);
    std::set<std::string> addresses;
    for (const SimulatedSensor& sensor : sensors) {
        addresses.insert(sensor.address);
        const Timestamp start = std::chrono::system_clock::time_point {std::chrono::hours(24 * 20000)};
        // NaN stands for "no earlier value", so the first sample of each sensor is not compared
        // with anything.
        double previous = std::numeric_limits<double>::quiet_NaN();
        // Steps of 7 minutes give 206 samples, at minutes 0 to 1435.
        for (int minute = 0; minute < 24 * 60; minute += 7) {
            const BleAdvertisement advertisement
                = simulated_advertisement(sensor, start + std::chrono::minutes(minute));
            const H5075Reading reading = decode_h5075_manufacturer_data(
                advertisement.manufacturer_data.at(GOVEE_COMPANY_ID), advertisement.address, sensor.name, {}, {});
            EXPECT_GT(reading.temperature_c, 0.0);
            EXPECT_LT(reading.temperature_c, 30.0);
            EXPECT_GE(reading.relative_humidity_percent, 5.0);
            if (!std::isnan(previous)) {
                EXPECT_LT(std::abs(reading.temperature_c - previous), 0.5) << "values move slowly";
            }
            previous = reading.temperature_c;
        }
    }
    EXPECT_EQ(addresses.size(), sensors.size());
    // A sensor depends on its index alone, not on how many are asked for: the third of 3 equals
    // the third of 12.
    EXPECT_EQ(simulated_sensors(3)[2].address, sensors[2].address);
    EXPECT_EQ(sensors[0].name.substr(0, 8), "GVH5075_");
}

TEST(SimulatedSensors, CountComesFromTheEnvironmentWithinBounds)
{
    testing::ScopedEnvironment environment;
    environment.unset("HYGROWART_SIMULATED_SENSORS");
    EXPECT_EQ(simulated_sensor_count_from_environment(), std::nullopt);
    // Zero and text that is no number count as unset, while 500 is capped at 50.
    for (const auto& [text, expected] : std::vector<std::pair<QString, std::optional<int>>> {{QStringLiteral("4"), 4},
             {QStringLiteral("0"), std::nullopt}, {QStringLiteral("viele"), std::nullopt},
             {QStringLiteral("500"), 50}}) {
        environment.set("HYGROWART_SIMULATED_SENSORS", text);
        EXPECT_EQ(simulated_sensor_count_from_environment(), expected) << text.toStdString();
    }
}

} // namespace
} // namespace hygrowart
