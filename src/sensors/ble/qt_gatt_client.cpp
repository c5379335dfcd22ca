/*
 * Turns QtBluetooth's signals into blocking GATT calls: a call starts an operation, then spins a
 * local event loop until a signal has changed the state it waits for. The signal handlers update
 * fields of the connection, pass notifications on and call wake(), which quits the innermost loop
 * once its condition holds. run_event_loop() reports why it ended, and its callers turn a stop, a
 * passed deadline or a failure into an exception or a GattWaitEnd. QtGattCentral scans through
 * QtBleScanner with a watchdog thread beside it, and hands out a connection only after open() has
 * connected, discovered the services and listed their characteristics.
 */
#include "sensors/ble/qt_gatt_client.h"

#include "common/stop_wait.h"

#include "common/ascii_text.h"
#include "common/stop_callback.h"
#include "sensors/ble/qt_ble_scanner.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace hygrowart {

namespace {

using Controller = QLowEnergyController;
using Service = QLowEnergyService;

const char* const NO_ADAPTER
    = "Kein Bluetooth-Adapter gefunden. Ist Bluetooth vorhanden und der Bluetooth-Dienst gestartet?";
const char* const CONNECTION_LOST = "Die Verbindung zum Gerät ist abgebrochen.";

// Called before a scan or connection creates any Qt object of its own, so that a missing
// application, backend or adapter is reported by name. The application object comes first because
// Qt's event loops need one.
void require_radio()
{
    if (QCoreApplication::instance() == nullptr) {
        throw BleError("Bluetooth ist nicht verfügbar: Das Programm ist nicht vollständig gestartet.");
    }
    if (const std::optional<std::string> unavailable = bluetooth_unavailable_here()) {
        throw BleError(*unavailable);
    }
}

std::string controller_error_text(Controller::Error error)
{
    switch (error) {
    case Controller::UnknownRemoteDeviceError:
        return "Das Gerät ist dem Bluetooth-Dienst nicht bekannt.";
    case Controller::NetworkError:
    case Controller::ConnectionError:
        return "Die Verbindung zum Gerät ist fehlgeschlagen.";
    case Controller::InvalidBluetoothAdapterError:
        return NO_ADAPTER;
    case Controller::RemoteHostClosedError:
        return "Das Gerät hat die Verbindung beendet.";
    case Controller::AuthorizationError:
        return "Das Gerät verweigert den Zugriff ohne Kopplung.";
    case Controller::MissingPermissionsError:
        return "Dem Programm fehlt die Berechtigung, Bluetooth zu verwenden.";
    // Advertising belongs to the peripheral role, while this code only acts as a central. Values
    // that leave the switch, listed or not, share the last text, so the result is never empty.
    case Controller::AdvertisingError:
    case Controller::NoError:
    case Controller::UnknownError:
        break;
    }
    return "Unbekannter Bluetooth-Fehler.";
}

std::string service_error_text(Service::ServiceError error)
{
    switch (error) {
    case Service::CharacteristicWriteError:
        return "Das Gerät hat das Schreiben abgelehnt.";
    // The client characteristic configuration is the only descriptor written here, so a refused
    // descriptor write can be put down to the notifications.
    case Service::DescriptorWriteError:
        return "Das Gerät hat das Einschalten der Benachrichtigungen abgelehnt.";
    case Service::CharacteristicReadError:
    case Service::DescriptorReadError:
        return "Das Gerät hat das Lesen abgelehnt.";
    case Service::OperationError:
        return "Der GATT-Dienst ist nicht bereit.";
    case Service::NoError:
    case Service::UnknownError:
        break;
    }
    return "Unbekannter GATT-Fehler.";
}

// The one spelling used for map keys and comparisons: all 128 bits, lower case, no braces. The
// short UUID 0x180F becomes "0000180f-0000-1000-8000-00805f9b34fb", so a caller's service UUID
// must be written out in full to match.
std::string uuid_text(const QBluetoothUuid& uuid)
{
    return ascii_lower(uuid.toString(QUuid::WithoutBraces).toStdString());
}

// Translates Qt's flags one by one into the GATT_ bits; a characteristic that can be read and
// notify gives GATT_READ | GATT_NOTIFY. Flags without a counterpart here, such as broadcast, are
// dropped.
unsigned properties_of(const QLowEnergyCharacteristic& characteristic)
{
    const auto flags = characteristic.properties();
    unsigned properties = 0;
    properties |= flags.testFlag(QLowEnergyCharacteristic::Read) ? GATT_READ : 0U;
    properties |= flags.testFlag(QLowEnergyCharacteristic::Write) ? GATT_WRITE : 0U;
    properties |= flags.testFlag(QLowEnergyCharacteristic::WriteNoResponse) ? GATT_WRITE_WITHOUT_RESPONSE : 0U;
    properties |= flags.testFlag(QLowEnergyCharacteristic::Notify) ? GATT_NOTIFY : 0U;
    properties |= flags.testFlag(QLowEnergyCharacteristic::Indicate) ? GATT_INDICATE : 0U;
    return properties;
}

// The wait in progress on a connection: whoever changes what its condition looks at calls
// wake(), which ends the loop once the condition holds.
struct ActiveWait {
    // Both pointers refer to objects that live only as long as the current wait, and both are null
    // while nothing waits.
    QEventLoop* loop = nullptr;
    const std::function<bool()>* done = nullptr;

    void wake() const
    {
        // Doing nothing without a loop loses no event: run_event_loop() looks at the condition
        // itself before it starts one.
        if (loop != nullptr && (*done)()) {
            loop->quit();
        }
    }
};

// `done` says only that the condition held. The conditions passed in often include a failure or a
// lost connection, so the caller still has to find out which part came true.
enum class LoopEnd { done, deadline, stopped };

// Runs local event loops until `done` holds, the deadline passes or stop is requested.
LoopEnd run_event_loop(const std::function<bool()>& done, const GattWait& wait, ActiveWait& active)
{
    // A loop may end for a reason that does not settle the wait, such as a timer cut short, so
    // everything is checked again each round. The order matters: a condition that already holds
    // wins over a stop, and a stop over the deadline.
    for (;;) {
        if (done()) {
            return LoopEnd::done;
        }
        if (wait.stop.stop_requested()) {
            return LoopEnd::stopped;
        }
        // Rounded up, so that a remainder of 0.4 ms still waits 1 ms; rounded down it would be 0
        // and count as a missed deadline too early.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(wait.deadline - GattClock::now());
        if (remaining.count() <= 0) {
            return LoopEnd::deadline;
        }
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // The timer takes an int of milliseconds, about 24.8 days. A longer wait is cut to that
        // and carried on by the next round.
        timer.start(static_cast<int>(std::min<long long>(remaining.count(), std::numeric_limits<int>::max())));
        // Waits can nest: a notification handler runs inside a loop and may itself start a write.
        // The outer wait is kept here and put back afterwards, as wake() only serves the innermost
        // one.
        const ActiveWait outer = active;
        active = {&loop, &done};
        {
            // A stop from another thread reaches the loop as a queued call on the loop's own thread.
            const StopCallback quit_on_stop(
                wait.stop, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
            // The stop callback exists only within this block, so it is gone before the loop it
            // refers to is destroyed.
            loop.exec();
        }
        active = outer;
    }
}

class QtGattConnection final : public GattConnection {
public:
    explicit QtGattConnection(const std::string& address) : _address(QString::fromStdString(address)) { }

    // The signal handlers capture `this`, so the services and the controller are destroyed here,
    // while the fields they touch still exist. The services go before the controller that created
    // them.
    ~QtGattConnection() override
    {
        disconnect();
        _services_by_uuid.clear();
        _controller.reset();
    }

    // Meant to run once per object, straight after construction. The deadline is a point in time
    // shared by all steps: if 10 s remain and connecting takes 4 s, discovery has 6 s left. If a
    // step throws, connect() drops the object and its destructor closes the link.
    void open(const GattWait& wait)
    {
        // Only the address is known, so the name and device class stay blank; the LE configuration
        // marks the device as a Low Energy one.
        QBluetoothDeviceInfo info(_address, QString(), 0);
        info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
        _controller.reset(Controller::createCentral(info));
        QObject::connect(_controller.get(), &Controller::connected, [this] {
            _connected = true;
            wake();
        });
        QObject::connect(_controller.get(), &Controller::disconnected, [this] {
            _connected = false;
            wake();
        });
        QObject::connect(_controller.get(), &Controller::errorOccurred, [this](Controller::Error error) {
            _failure = controller_error_text(error);
            wake();
        });
        QObject::connect(_controller.get(), &Controller::discoveryFinished, [this] {
            _discovered = true;
            wake();
        });

        _controller->connectToDevice();
        await([this] { return _connected; }, wait, "Die Verbindung zum Gerät kam nicht rechtzeitig zustande.");
        _controller->discoverServices();
        await([this] { return _discovered; }, wait, "Die Dienste des Geräts wurden nicht rechtzeitig gemeldet.");

        for (const QBluetoothUuid& service_uuid : _controller->services()) {
            std::unique_ptr<Service> service(_controller->createServiceObject(service_uuid));
            if (!service) {
                continue;
            }
            // Connected before discovery starts, so that no state change is missed.
            watch(*service);
            // Finds characteristics and descriptors without reading their values, which keeps
            // connecting short; read() fetches a value when it is wanted.
            service->discoverDetails(Service::SkipValueDiscovery);
            _services_by_uuid.emplace_back(uuid_text(service_uuid), std::move(service));
        }
        // The services are explored side by side and awaited together. A service counts as
        // finished in whatever state it leaves discovery, and a device without services passes at
        // once, because all_of is true for an empty list.
        await(
            [this] {
                return std::all_of(_services_by_uuid.begin(), _services_by_uuid.end(),
                    [](const auto& entry) { return entry.second->state() != Service::RemoteServiceDiscovering; });
            },
            wait, "Die Merkmale des Geräts wurden nicht rechtzeitig gemeldet.");
        for (const auto& [service_uuid, service] : _services_by_uuid) {
            GattService listed {service_uuid, {}};
            for (const QLowEnergyCharacteristic& characteristic : service->characteristics()) {
                listed.characteristics.push_back({service_uuid, uuid_text(characteristic.uuid()),
                    characteristic.name().toStdString(), properties_of(characteristic)});
            }
            _services.push_back(std::move(listed));
        }
    }

    const std::vector<GattService>& services() const override { return _services; }

    // Returns at once when the device is already paired. Otherwise it waits for the local
    // adapter's answer, for which the link must stay up.
    void request_pairing(const GattWait& wait) override
    {
        QBluetoothLocalDevice local;
        if (local.pairingStatus(_address) != QBluetoothLocalDevice::Unpaired) {
            return;
        }
        bool finished = false;
        std::optional<std::string> failure;
        QObject::connect(&local, &QBluetoothLocalDevice::pairingFinished,
            [&](const QBluetoothAddress& address, QBluetoothLocalDevice::Pairing) {
                // The adapter reports pairings of other devices too, so only this address counts.
                if (address == _address) {
                    finished = true;
                    wake();
                }
            });
        QObject::connect(&local, &QBluetoothLocalDevice::errorOccurred, [&](QBluetoothLocalDevice::Error error) {
            failure = error == QBluetoothLocalDevice::MissingPermissionsError
                ? "Dem Programm fehlt die Berechtigung zum Koppeln."
                : "Die Kopplung ist fehlgeschlagen.";
            wake();
        });
        local.requestPairing(_address, QBluetoothLocalDevice::Paired);
        switch (run_event_loop([&] { return finished || failure || !_connected; }, wait, _active)) {
        case LoopEnd::stopped:
            throw GattStoppedError();
        case LoopEnd::deadline:
            throw GattTimeoutError("Die Kopplung wurde nicht rechtzeitig abgeschlossen.");
        case LoopEnd::done:
            break;
        }
        // Checked before the connection, so that a refused pairing which also drops the link is
        // reported as a failed pairing.
        if (failure) {
            throw GattError(*failure);
        }
        // Even a finished pairing is an error when the link is gone, as the caller could not go on
        // using it.
        if (!_connected) {
            throw GattError(CONNECTION_LOST);
        }
    }

    void enable_notifications(
        const GattCharacteristic& characteristic, GattNotificationHandler handler, const GattWait& wait) override
    {
        // The handler is stored only after the device has confirmed; when this throws, none is
        // left behind.
        set_notifications(characteristic, wait, true);
        _handlers[ascii_lower(characteristic.uuid)] = std::move(handler);
    }

    void disable_notifications(const GattCharacteristic& characteristic, const GattWait& wait) override
    {
        // Removed before the write, so that notifications still arriving meanwhile no longer reach
        // the handler, even if the write fails.
        _handlers.erase(ascii_lower(characteristic.uuid));
        set_notifications(characteristic, wait, false);
    }

    void write(const GattCharacteristic& characteristic, std::span<const std::uint8_t> value, GattWriteMode mode,
        const GattWait& wait) override
    {
        auto [service, found] = resolve(characteristic);
        // Copies the bytes, so the caller's buffer need not outlive the call.
        const QByteArray bytes(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
        if (mode == GattWriteMode::without_response) {
            // The platform confirms nothing for such a write.
            service->writeCharacteristic(found, bytes, Service::WriteWithoutResponse);
            return;
        }
        // Taken before the operation starts, so that its completion always shows as a difference,
        // however early it arrives.
        const int before = _completed_operations;
        service->writeCharacteristic(found, bytes, Service::WriteWithResponse);
        await_operation(before, wait, "Das Gerät hat das Schreiben nicht rechtzeitig bestätigt.");
    }

    GattBytes read(const GattCharacteristic& characteristic, const GattWait& wait) override
    {
        auto [service, found] = resolve(characteristic);
        const int before = _completed_operations;
        service->readCharacteristic(found);
        await_operation(before, wait, "Das Gerät hat den Wert nicht rechtzeitig geliefert.");
        return _last_read;
    }

    // The condition is evaluated at the start, at each wake() and once more at the end, so it
    // should be cheap and free of side effects. A connection already lost on entry is reported
    // without asking it.
    GattWaitEnd wait_until(const std::function<bool()>& condition, const GattWait& wait) override
    {
        if (!_connected) {
            return GattWaitEnd::disconnected;
        }
        switch (run_event_loop([&] { return condition() || !_connected; }, wait, _active)) {
        case LoopEnd::stopped:
            return GattWaitEnd::stopped;
        case LoopEnd::deadline:
            return GattWaitEnd::deadline;
        case LoopEnd::done:
            break;
        }
        // When the condition and a disconnection come together, the condition wins: data that
        // arrived just before the link broke still counts.
        return condition() ? GattWaitEnd::condition_met : GattWaitEnd::disconnected;
    }

    bool connected() const override { return _connected; }

    void disconnect() override
    {
        // Covers a connection that was never opened and a second call, for instance by the
        // destructor after an explicit disconnect().
        if (!_controller || _controller->state() == Controller::UnconnectedState) {
            _connected = false;
            return;
        }
        _controller->disconnectFromDevice();
        // Gives the stack a moment to close the link properly; the object goes away either way.
        const GattWait wait {GattClock::now() + std::chrono::seconds(3), {}};
        // The wait carries an empty stop token, so a stop that ended the caller's work does not
        // cut the closing short. The result is ignored: after three seconds the connection counts
        // as closed anyway.
        run_event_loop([this] { return _controller->state() == Controller::UnconnectedState; }, wait, _active);
        _connected = false;
    }

private:
    void watch(Service& service)
    {
        QObject::connect(&service, &Service::stateChanged, [this](Service::ServiceState) { wake(); });
        QObject::connect(&service, &Service::characteristicChanged,
            [this](const QLowEnergyCharacteristic& characteristic, const QByteArray& value) {
                const auto handler = _handlers.find(uuid_text(characteristic.uuid()));
                if (handler != _handlers.end()) {
                    const GattNotificationHandler call = handler->second; // it may switch itself off
                    // The span points into Qt's buffer and is valid only during the call, so a
                    // handler must copy what it wants to keep. It runs before wake(), which lets a
                    // wait_until() condition see what it has just stored.
                    call(std::span(reinterpret_cast<const std::uint8_t*>(value.constData()),
                        static_cast<std::size_t>(value.size())));
                }
                wake();
            });
        QObject::connect(
            &service, &Service::characteristicWritten, [this](const QLowEnergyCharacteristic&, const QByteArray&) {
                ++_completed_operations;
                wake();
            });
        QObject::connect(&service, &Service::descriptorWritten, [this](const QLowEnergyDescriptor&, const QByteArray&) {
            ++_completed_operations;
            wake();
        });
        QObject::connect(
            &service, &Service::characteristicRead, [this](const QLowEnergyCharacteristic&, const QByteArray& value) {
                // Stored before the count goes up, because read() returns this field as soon as it
                // sees the count change.
                _last_read.assign(value.begin(), value.end());
                ++_completed_operations;
                wake();
            });
        QObject::connect(&service, &Service::errorOccurred, [this](Service::ServiceError error) {
            _operation_failure = service_error_text(error);
            wake();
        });
    }

    // Lets the current wait look at its condition again.
    void wake() const { _active.wake(); }

    // Waits for a step of connecting; throws when it fails, breaks off or takes too long.
    void await(const std::function<bool()>& done, const GattWait& wait, const char* too_late)
    {
        _failure.reset();
        const LoopEnd end = run_event_loop([&] { return done() || _failure.has_value(); }, wait, _active);
        if (end == LoopEnd::stopped) {
            throw GattStoppedError();
        }
        if (end == LoopEnd::deadline) {
            throw GattTimeoutError(too_late);
        }
        if (_failure) {
            throw GattError(*_failure);
        }
    }

    // Waits until the count differs from `before`, an error is reported or the link breaks. The
    // count does not tell which operation completed, so operations must run one after another.
    void await_operation(int before, const GattWait& wait, const char* too_late)
    {
        _operation_failure.reset();
        const LoopEnd end = run_event_loop(
            [&] { return _completed_operations != before || _operation_failure || !_connected; }, wait, _active);
        if (end == LoopEnd::stopped) {
            throw GattStoppedError();
        }
        if (end == LoopEnd::deadline) {
            throw GattTimeoutError(too_late);
        }
        if (_operation_failure) {
            throw GattError(*_operation_failure);
        }
        // No error and no completion leaves the lost connection as the only reason the wait ended.
        // An operation confirmed just before the link broke still succeeds.
        if (_completed_operations == before) {
            throw GattError(CONNECTION_LOST);
        }
    }

    // Returns a service pointer still owned by _services_by_uuid, valid as long as the connection
    // object. The search goes on past a matching service that lacks the characteristic, and throws
    // when none has it.
    std::pair<Service*, QLowEnergyCharacteristic> resolve(const GattCharacteristic& characteristic) const
    {
        if (!_connected) {
            throw GattError(CONNECTION_LOST);
        }
        const std::string service_uuid = ascii_lower(characteristic.service_uuid);
        for (const auto& [uuid, service] : _services_by_uuid) {
            if (uuid == service_uuid) {
                const QLowEnergyCharacteristic found
                    = service->characteristic(QBluetoothUuid(QString::fromStdString(characteristic.uuid)));
                if (found.isValid()) {
                    return {service.get(), found};
                }
            }
        }
        throw GattError("Das Gerät hat kein Merkmal " + characteristic.uuid + ".");
    }

    void set_notifications(const GattCharacteristic& characteristic, const GattWait& wait, bool on)
    {
        auto [service, found] = resolve(characteristic);
        const QLowEnergyDescriptor configuration = found.clientCharacteristicConfiguration();
        if (!configuration.isValid()) {
            throw GattError("Das Merkmal sendet keine Benachrichtigungen.");
        }
        // Notifications are preferred when a characteristic offers both kinds; indications are
        // used when it lacks the notify flag. Switching off writes the same value for either.
        const QByteArray value = !on ? QLowEnergyCharacteristic::CCCDDisable
            : found.properties().testFlag(QLowEnergyCharacteristic::Notify)
            ? QLowEnergyCharacteristic::CCCDEnableNotification
            : QLowEnergyCharacteristic::CCCDEnableIndication;
        const int before = _completed_operations;
        service->writeDescriptor(configuration, value);
        await_operation(before, wait, "Das Gerät hat die Benachrichtigungen nicht rechtzeitig umgeschaltet.");
    }

    QBluetoothAddress _address;
    std::unique_ptr<Controller> _controller;
    std::vector<std::pair<std::string, std::unique_ptr<Service>>> _services_by_uuid;
    std::vector<GattService> _services;
    // Keyed by the characteristic's UUID alone, without its service; enabling the same UUID again
    // replaces the handler.
    std::map<std::string, GattNotificationHandler> _handlers;
    ActiveWait _active;
    bool _discovered = false;
    bool _connected = false;
    std::optional<std::string> _failure; // of the controller, while connecting
    std::optional<std::string> _operation_failure; // of a service operation
    // Goes up with every confirmed write, descriptor write and read; only a change matters, not
    // the value.
    int _completed_operations = 0;
    GattBytes _last_read;
};

} // namespace

GattTime QtGattCentral::now() const
{
    return GattClock::now();
}

// Returns true after the full duration and false when a stop was requested. The condition is
// constantly false, so nothing else can end the wait.
bool QtGattCentral::pause(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    wait_for_or_stop(woken, lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

std::vector<BleAdvertisement> QtGattCentral::discover(double scan_seconds, const GattWait& wait)
{
    require_radio();
    // The scan ends by its own window; a watchdog ends it at the deadline should the platform hang.
    std::stop_source scan_stop;
    // Two sources end the scan through scan_stop: the caller's stop and the watchdog. Keeping them
    // apart is what allows the right exception to be chosen below.
    const StopCallback forward_stop(wait.stop, [&scan_stop] { scan_stop.request_stop(); });
    std::atomic<bool> timed_out = false;
    std::jthread watchdog([&](const std::stop_token& finished) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        const auto remaining = wait.deadline - GattClock::now();
        // The wait ends at the deadline or when the scan is over; only the first may count as a
        // time-out, hence the second look at `finished`.
        if (!wait_for_or_stop(woken, lock, finished, remaining, [] { return false; }) && !finished.stop_requested()) {
            timed_out = true;
            scan_stop.request_stop();
        }
    });

    std::vector<BleAdvertisement> heard;
    std::map<std::string, std::size_t> index_by_address;
    QtBleScanner scanner;
    scanner.scan(
        scan_seconds,
        [&](const BleAdvertisement& advertisement) {
            // Upper case makes two spellings of one address the same device. heard.size() is the
            // slot the next push_back fills, so the first device gets 0 and the second 1; later
            // advertisements overwrite their slot and the order of first hearing stays.
            const std::string address = ascii_upper(advertisement.address);
            const auto [found, inserted] = index_by_address.try_emplace(address, heard.size());
            if (inserted) {
                heard.push_back(advertisement);
            } else {
                heard[found->second] = advertisement;
            }
        },
        scan_stop.get_token());
    // Wakes the watchdog so that a 10 s scan with a 30 s deadline returns after 10 s; joining
    // fixes timed_out before it is read. If scan() throws, the jthread's destructor does both.
    watchdog.request_stop();
    watchdog.join();
    if (wait.stop.stop_requested()) {
        throw GattStoppedError();
    }
    if (timed_out) {
        throw GattTimeoutError("Die Bluetooth-Suche hat nicht rechtzeitig geendet.");
    }
    return heard;
}

std::unique_ptr<GattConnection> QtGattCentral::connect(const std::string& address, const GattWait& wait)
{
    try {
        require_radio();
    } catch (const BleError& error) {
        // Callers of connect() thus have to handle only the GATT error type for a missing radio.
        throw GattError(error.what());
    }
    auto connection = std::make_unique<QtGattConnection>(address);
    connection->open(wait);
    return connection;
}

} // namespace hygrowart
