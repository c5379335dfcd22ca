// hygrowart-reader: one Bluetooth scan for H5075 sensors, printed as a table or as JSON.

#include "platform/console.h"
#include "sensors/ble/qt_ble_scanner.h"
#include "sensors/govee_live_reader.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <iostream>

int main(int argc, char** argv)
{
    hygrowart::use_utf8_console();
    const QCoreApplication application(argc, argv);
    // The tool reports failures itself, in German; the Bluetooth stack's own English warnings
    // would only bury that line. QT_LOGGING_RULES brings them back for diagnosis.
    QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false"));
    hygrowart::QtBleScanner scanner;
    return hygrowart::run_reader_tool(hygrowart::command_line_arguments(argc, argv), scanner, std::cout, std::cerr);
}
