#pragma once

// The small face of the Bluetooth LE radio that talking to one sensor over GATT needs: a
// discovery scan, a connection with its services, pairing, notifications, writes and reads. The
// QtBluetooth implementation is the product; the simulated H5075 peripheral answers the same
// calls without a radio.
//
// Everything runs on the calling thread: notification handlers are called from inside the
// blocking calls (wait_until above all), never from another thread, so a handler may touch the
// caller's data without a lock. Every blocking call ends at its deadline or at once when its stop
// token is requested. Time is the radio's own (`GattCentral::now`), so a simulated radio can let
// a minute pass without anybody waiting for it.

#include "sensors/ble/ble_scanner.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

using GattClock = std::chrono::steady_clock;
using GattTime = GattClock::time_point;
using GattBytes = std::vector<std::uint8_t>;

// A connection or GATT operation that failed; the text is German and fit for a progress line.
class GattError : public BleError {
public:
    using BleError::BleError;
};

// A blocking call that reached its deadline before the radio answered.
class GattTimeoutError : public GattError {
public:
    using GattError::GattError;
};

// A blocking call cut short by its stop token.
class GattStoppedError : public GattError {
public:
    GattStoppedError() : GattError("Der Vorgang wurde abgebrochen.") { }
};

// The deadline and the stop of one blocking call.
struct GattWait {
    GattTime deadline;
    std::stop_token stop;
};

// Characteristic properties, as bits.
enum GattProperty : unsigned {
    GATT_READ = 1U,
    GATT_WRITE = 2U,
    GATT_WRITE_WITHOUT_RESPONSE = 4U,
    GATT_NOTIFY = 8U,
    GATT_INDICATE = 16U,
};

struct GattCharacteristic {
    std::string service_uuid; // lower-case 128-bit text, as 0000180a-0000-1000-8000-00805f9b34fb
    std::string uuid; // the same form
    std::string description; // the platform's name for it, often empty
    unsigned properties = 0; // GattProperty bits

    bool has(GattProperty property) const { return (properties & property) != 0; }
};

struct GattService {
    std::string uuid; // lower-case 128-bit text
    std::vector<GattCharacteristic> characteristics;
};

enum class GattWriteMode { with_response, without_response };

// Why wait_until returned.
enum class GattWaitEnd { condition_met, deadline, disconnected, stopped };

using GattNotificationHandler = std::function<void(std::span<const std::uint8_t> value)>;

// An open connection to one device, with its services already discovered. Destroying it
// disconnects.
class GattConnection {
public:
    virtual ~GattConnection() = default;

    // Every service of the device with its characteristics, in the platform's order.
    virtual const std::vector<GattService>& services() const = 0;
    // The first characteristic with this UUID among all services (compared ignoring case).
    std::optional<GattCharacteristic> find_characteristic(std::string_view uuid) const;

    // Asks the operating system to pair with the device without demanding encryption or
    // authentication. Throws GattError when the pairing is refused or fails.
    virtual void request_pairing(const GattWait& wait) = 0;
    // Switches notifications of `characteristic` on; `handler` gets the value of each one.
    virtual void enable_notifications(
        const GattCharacteristic& characteristic, GattNotificationHandler handler, const GattWait& wait)
        = 0;
    virtual void disable_notifications(const GattCharacteristic& characteristic, const GattWait& wait) = 0;
    // With response: returns once the device confirmed the write.
    virtual void write(const GattCharacteristic& characteristic, std::span<const std::uint8_t> value,
        GattWriteMode mode, const GattWait& wait)
        = 0;
    virtual GattBytes read(const GattCharacteristic& characteristic, const GattWait& wait) = 0;

    // Lets the connection work (notifications arrive) until `condition` holds, the deadline
    // passes, the device is gone or stop is requested. `condition` is checked at the start and
    // after every notification.
    virtual GattWaitEnd wait_until(const std::function<bool()>& condition, const GattWait& wait) = 0;
    virtual bool connected() const = 0;
    // Ends the connection; harmless when it has already ended.
    virtual void disconnect() = 0;
};

// The radio: finding devices and connecting to them.
class GattCentral {
public:
    virtual ~GattCentral() = default;

    // The radio's clock, which every GattWait deadline refers to.
    virtual GattTime now() const = 0;
    // Lets `duration` pass on the radio's clock; false when stop was requested first.
    virtual bool pause(std::chrono::milliseconds duration, const std::stop_token& stop) = 0;

    // A discovery scan of `scan_seconds`; returns the newest advertisement of every device
    // heard, one per address. Throws GattTimeoutError when the scan has not ended by the
    // deadline, BleError when the radio fails, GattStoppedError on a stop.
    virtual std::vector<BleAdvertisement> discover(double scan_seconds, const GattWait& wait) = 0;
    // Connects to a device (preferably one found by discover) and discovers its services.
    // Throws GattTimeoutError at the deadline, GattError when the connection fails.
    virtual std::unique_ptr<GattConnection> connect(const std::string& address, const GattWait& wait) = 0;
};

// A deadline `duration` after the radio's now, stopped by `stop`.
GattWait gatt_wait(const GattCentral& central, std::chrono::milliseconds duration, std::stop_token stop);

// The 128-bit lower-case UUID text of a 16-bit identifier of the Bluetooth base UUID (0x2a24 ->
// 00002a24-0000-1000-8000-00805f9b34fb).
std::string bluetooth_base_uuid(std::uint16_t short_uuid);

} // namespace hygrowart
