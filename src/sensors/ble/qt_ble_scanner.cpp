#include "sensors/ble/qt_ble_scanner.h"

#include "common/stop_callback.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <limits>

Q_LOGGING_CATEGORY(lcBluetooth, "Hygrowart.Bluetooth")

namespace hygrowart {

namespace {

using Agent = QBluetoothDeviceDiscoveryAgent;

std::string german_error_text(Agent::Error error)
{
    switch (error) {
    case Agent::PoweredOffError:
        return "Bluetooth ist ausgeschaltet.";
    case Agent::InvalidBluetoothAdapterError:
        return "Kein Bluetooth-Adapter gefunden.";
    case Agent::InputOutputError:
        return "Der Bluetooth-Adapter meldet einen Ein-/Ausgabefehler.";
    case Agent::UnsupportedPlatformError:
        return "Bluetooth wird auf diesem System nicht unterstützt.";
    case Agent::UnsupportedDiscoveryMethod:
        return "Der Bluetooth-Adapter unterstützt keine Bluetooth-LE-Suche.";
    case Agent::LocationServiceTurnedOffError:
        return "Der Standortdienst ist ausgeschaltet; ohne ihn ist keine Bluetooth-Suche möglich.";
    case Agent::MissingPermissionsError:
        return "Dem Programm fehlt die Berechtigung, Bluetooth zu verwenden.";
    case Agent::NoError:
    case Agent::UnknownError:
        break;
    }
    return "Unbekannter Bluetooth-Fehler.";
}

std::optional<std::string> non_empty(const QString& text)
{
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text.toStdString();
}

BleAdvertisement advertisement_from(const QBluetoothDeviceInfo& info)
{
    BleAdvertisement advertisement;
    advertisement.address = info.address().toString().toStdString();
    // Qt merges the advertised local name into the device's name and does not expose it apart.
    advertisement.device_name = non_empty(info.name());
    for (const quint16 company : info.manufacturerIds()) {
        const QByteArray data = info.manufacturerData(company);
        advertisement.manufacturer_data[company] = std::vector<std::uint8_t>(data.begin(), data.end());
    }
    // Qt reports 0 when the platform gave no signal strength; no real LE reception is that strong.
    if (info.rssi() != 0) {
        advertisement.rssi_dbm = info.rssi();
    }
    return advertisement;
}

} // namespace

std::optional<std::string> bluetooth_unavailable_text(bool backend_discovers_le, bool adapter_present)
{
    if (!backend_discovers_le) {
        return NO_BLUETOOTH_BACKEND;
    }
    // Without an adapter (or without the system's Bluetooth service) the discovery agent only
    // reports a vague input/output error; saying what is missing helps the user more.
    if (!adapter_present) {
        return "Kein Bluetooth-Adapter gefunden. Ist Bluetooth vorhanden und der Bluetooth-Dienst gestartet?";
    }
    return std::nullopt;
}

std::optional<std::string> bluetooth_unavailable_here()
{
    return bluetooth_unavailable_text(Agent::supportedDiscoveryMethods().testFlag(Agent::LowEnergyMethod),
        !QBluetoothLocalDevice::allDevices().isEmpty());
}

void QtBleScanner::scan(double seconds, const AdvertisementCallback& on_advertisement, const std::stop_token& stop)
{
    if (QCoreApplication::instance() == nullptr) {
        throw BleError("Bluetooth ist nicht verfügbar: Das Programm ist nicht vollständig gestartet.");
    }

    if (const std::optional<std::string> unavailable = bluetooth_unavailable_here()) {
        throw BleError(*unavailable);
    }

    QEventLoop loop;
    Agent agent;
    // The H5075 sends its measurement in the scan response, which only an active scan requests.
    // Qt scans actively; the window is ended by our own timer, not by the platform's time-out.
    agent.setLowEnergyDiscoveryTimeout(0);

    std::optional<std::string> failure;
    std::exception_ptr callback_error;

    auto deliver = [&](const QBluetoothDeviceInfo& info) {
        if (callback_error || !(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) {
            return;
        }
        try {
            on_advertisement(advertisement_from(info));
        } catch (...) {
            // An exception must not unwind through Qt's signal machinery: end the scan and rethrow below.
            callback_error = std::current_exception();
            loop.quit();
        }
    };
    QObject::connect(&agent, &Agent::deviceDiscovered, &loop, deliver);
    // Already-known devices report new advertisements as updates, not as new discoveries.
    QObject::connect(&agent, &Agent::deviceUpdated, &loop,
        [&](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields fields) {
            if (fields.testFlag(QBluetoothDeviceInfo::Field::ManufacturerData)
                || fields.testFlag(QBluetoothDeviceInfo::Field::RSSI)) {
                deliver(info);
            }
        });
    QObject::connect(&agent, &Agent::errorOccurred, &loop, [&](Agent::Error error) {
        qCWarning(lcBluetooth).noquote() << "Bluetooth-Suche meldet:" << agent.errorString();
        failure = german_error_text(error);
        loop.quit();
    });
    QObject::connect(&agent, &Agent::finished, &loop, &QEventLoop::quit);

    QTimer window;
    window.setSingleShot(true);
    window.setTimerType(Qt::PreciseTimer);
    QObject::connect(&window, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A window beyond what a timer can hold is cut to about 24 days; nobody scans longer.
    const double window_milliseconds = std::clamp(seconds * 1000.0, 0.0, double {std::numeric_limits<int>::max()});
    window.start(static_cast<int>(window_milliseconds));

    agent.start(Agent::LowEnergyMethod);
    if (!failure && agent.error() != Agent::NoError) {
        qCWarning(lcBluetooth).noquote() << "Bluetooth-Suche meldet:" << agent.errorString();
        failure = german_error_text(agent.error());
    }
    if (!failure) {
        // A stop from another thread reaches the loop as a queued call on the loop's own thread;
        // one that came before exec() is taken as soon as the loop runs.
        const StopCallback quit_on_stop(
            stop, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        loop.exec();
    }
    if (agent.isActive()) {
        agent.stop();
    }

    if (callback_error) {
        std::rethrow_exception(callback_error);
    }
    if (failure) {
        throw BleError(*failure);
    }
}

} // namespace hygrowart
