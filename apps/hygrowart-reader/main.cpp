// hygrowart-reader: one Bluetooth scan for H5075 sensors, or the download of one sensor's memory,
// printed as a table or as JSON.

#include "platform/console.h"
#include "sensors/ble/qt_ble_scanner.h"
#include "sensors/ble/qt_gatt_client.h"
#include "sensors/ble/simulated_ble_scanner.h"
#include "sensors/ble/simulated_gatt_peripheral.h"
#include "sensors/govee_live_reader.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <iostream>
#include <memory>

int main(int argc, char** argv)
{
    hygrowart::use_utf8_console();
    const QCoreApplication application(argc, argv);
    // The tool reports failures itself, in German; the Bluetooth stack's own English warnings
    // would only bury that line. QT_LOGGING_RULES brings them back for diagnosis.
    QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false"));
    std::unique_ptr<hygrowart::BleScanner> scanner;
    std::unique_ptr<hygrowart::GattCentral> central;
    if (const std::optional<int> simulated = hygrowart::simulated_sensor_count_from_environment()) {
        // Demonstrations and tests without a radio; the memory streams at a real sensor's pace.
        scanner = std::make_unique<hygrowart::SimulatedBleScanner>(*simulated);
        central = std::make_unique<hygrowart::SimulatedGattCentral>(*simulated, hygrowart::SimulatedTime::real_time);
    } else {
        scanner = std::make_unique<hygrowart::QtBleScanner>();
        central = std::make_unique<hygrowart::QtGattCentral>();
    }
    return hygrowart::run_reader_tool(
        hygrowart::command_line_arguments(argc, argv), *scanner, *central, std::cout, std::cerr);
}
