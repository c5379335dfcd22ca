/*
 * Plays both ends of a GATT link in memory: the central finds and connects to sensors, and each
 * connection answers reads, writes and history requests the way its behaviour settings say. A
 * valid request written to the control characteristic is turned at once into a queue of timed
 * events. Nothing runs in the background, so queued events reach the caller's handlers only while
 * it is inside a connection call that lets time pass. The central and its connections share one
 * State, which holds the clock, the pairings and the transcript, while each connection works on
 * its own copy of the behaviour it was opened with.
 */
#include "sensors/ble/simulated_gatt_peripheral.h"

#include "common/stop_wait.h"

#include "common/ascii_text.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace hygrowart {

namespace {

using std::chrono::milliseconds;

// 20 days of 1440 minutes; a request that reaches further back is cut to this.
constexpr int MAXIMUM_REQUEST_MINUTES = 28800;
// Six records of 3 bytes plus the 2-byte minute number in front fill the 20 bytes of a packet
// exactly, so this and PACKET_BYTES can only change together.
constexpr int RECORDS_PER_NOTIFICATION = 6;
constexpr std::size_t PACKET_BYTES = 20;
// On the real clock only the data stream keeps its pace; every other step takes at most this.
constexpr milliseconds LONGEST_REAL_STEP {300};

std::string_view mode_text(GattWriteMode mode)
{
    return mode == GattWriteMode::with_response ? "with_response" : "without_response";
}

// Covers bytes 0 to 18 and leaves out the last one, where the checksum itself sits. The packet
// must hold at least 19 bytes; take_command() therefore checks the size before it calls this.
std::uint8_t xor_of_first_19(std::span<const std::uint8_t> packet)
{
    std::uint8_t checksum = 0;
    for (std::size_t index = 0; index + 1 < PACKET_BYTES; ++index) {
        checksum ^= packet[index];
    }
    return checksum;
}

// Pads with zeros, which do not change an XOR, and then fills the last byte: {0xaa, 0x01} becomes
// aa 01, seventeen zeros and ab. Content beyond 19 bytes would be cut off or overwritten.
GattBytes with_checksum(GattBytes packet)
{
    packet.resize(PACKET_BYTES, 0);
    packet[PACKET_BYTES - 1] = xor_of_first_19(packet);
    return packet;
}

GattBytes text_bytes(std::string_view text)
{
    return GattBytes(text.begin(), text.end());
}

struct ServedCharacteristic {
    GattCharacteristic characteristic;
    GattBytes value; // for readable ones
};

// The services an H5075 offers, with the values of the readable characteristics.
std::vector<std::pair<std::string, std::vector<ServedCharacteristic>>> h5075_services(
    const SimulatedSensor& sensor, const SimulatedGattBehaviour& behaviour)
{
    // Builds a read-only characteristic from the 16-bit numbers of its service and itself, so a
    // write or a subscription to one of these is refused.
    const auto sig = [](std::uint16_t service, std::uint16_t id, std::string description, GattBytes value) {
        return ServedCharacteristic {
            {bluetooth_base_uuid(service), bluetooth_base_uuid(id), std::move(description), GATT_READ},
            std::move(value)};
    };
    // The address without its colons, as hexadecimal digits; it serves as the serial number and is
    // the source of the system ID below.
    std::string serial;
    for (const char c : sensor.address) {
        if (c != ':') {
            serial.push_back(c);
        }
    }
    // Two digits make one byte, so a six-byte address fills the first six places and the last two
    // stay zero. The loop is bounded by both lengths, so a shorter or longer address cannot run
    // past either.
    GattBytes system_id(8, 0);
    for (std::size_t index = 0; index < serial.size() / 2 && index < system_id.size(); ++index) {
        system_id[index] = static_cast<std::uint8_t>(std::stoi(serial.substr(index * 2, 2), nullptr, 16));
    }

    std::vector<std::pair<std::string, std::vector<ServedCharacteristic>>> services;
    services.emplace_back(bluetooth_base_uuid(0x1800),
        std::vector {sig(0x1800, 0x2a00, "Device Name", text_bytes(sensor.name)),
            sig(0x1800, 0x2a01, "Appearance", {0x00, 0x00})});
    services.emplace_back(bluetooth_base_uuid(0x180a),
        std::vector {sig(0x180a, 0x2a23, "System ID", system_id),
            sig(0x180a, 0x2a24, "Model Number String", text_bytes("H5075")),
            sig(0x180a, 0x2a25, "Serial Number String", text_bytes(serial)),
            sig(0x180a, 0x2a26, "Firmware Revision String", text_bytes("1.04.06")),
            sig(0x180a, 0x2a27, "Hardware Revision String", text_bytes("1.00.01")),
            sig(0x180a, 0x2a29, "Manufacturer Name String", text_bytes("Govee")),
            sig(0x180a, 0x2a50, "PnP ID", {0x01, 0x88, 0xec, 0x01, 0x00, 0x10, 0x00})});

    const std::string vendor(H5075_VENDOR_SERVICE_UUID);
    std::vector<ServedCharacteristic> vendor_characteristics;
    vendor_characteristics.push_back({{vendor, std::string(H5075_KEY_CHARACTERISTIC_UUID), "",
                                          GATT_READ | GATT_WRITE | GATT_WRITE_WITHOUT_RESPONSE | GATT_NOTIFY},
        with_checksum({0xaa, 0x01})});
    vendor_characteristics.push_back({{vendor, std::string(H5075_CONTROL_CHARACTERISTIC_UUID), "",
                                          GATT_WRITE | GATT_WRITE_WITHOUT_RESPONSE | GATT_NOTIFY},
        {}});
    // Without it the service still lists the key and control characteristics, so a client notices
    // the gap only when it looks for this one.
    if (!behaviour.lacks_data_characteristic) {
        vendor_characteristics.push_back({{vendor, std::string(H5075_DATA_CHARACTERISTIC_UUID), "", GATT_NOTIFY}, {}});
    }
    services.emplace_back(vendor, std::move(vendor_characteristics));
    return services;
}

} // namespace

// Held through a shared_ptr by the central and every connection, so a connection can still use the
// clock and the transcript after the central is gone. Pairings are kept here and not in the
// connection, which is why they survive a reconnect.
struct SimulatedGattCentral::State {
    SimulatedTime time_mode;
    // Separate from now(): moving virtual_now does not move this clock. It decides which minutes
    // the sensors' memory and advertisements show, while now() decides when things happen.
    WallClock wall_clock;
    std::vector<SimulatedSensor> sensors;
    std::map<std::string, SimulatedGattBehaviour> behaviours; // by upper-case address
    std::map<std::string, bool> paired;
    bool discovery_hangs = false;
    GattTime virtual_now = GattTime {} + std::chrono::hours(1);
    std::vector<std::string> transcript;
    std::mutex sleep_mutex;
    std::condition_variable_any sleep_condition;

    GattTime now() const { return time_mode == SimulatedTime::virtual_clock ? virtual_now : GattClock::now(); }

    // How long a step that a real radio needs `typical` for takes here.
    milliseconds step(milliseconds typical) const
    {
        // A connection typically takes 1500 ms: the virtual clock moves by all of it, the real one
        // waits 300 ms. A step of 40 ms is the same on both.
        return time_mode == SimulatedTime::virtual_clock ? typical : std::min(typical, LONGEST_REAL_STEP);
    }

    // Lets the clock reach `moment`; false when stop came first.
    bool advance_to(GattTime moment, const std::stop_token& stop)
    {
        // The maximum keeps the clock from running backwards when an event is handled late, for
        // example after pause() has already passed its moment.
        if (time_mode == SimulatedTime::virtual_clock) {
            virtual_now = std::max(virtual_now, moment);
            return !stop.stop_requested();
        }
        // The predicate stays false, so only the moment itself or a stop request ends this wait.
        std::unique_lock lock(sleep_mutex);
        wait_until_or_stop(sleep_condition, lock, stop, moment, [] { return false; });
        return !stop.stop_requested();
    }

    // Null for an unknown address. The pointer leads into the sensors vector, which is filled once
    // in the central's constructor. Only the given address is converted to upper case, so the
    // stored ones must already be so.
    const SimulatedSensor* sensor(const std::string& address) const
    {
        const std::string wanted = ascii_upper(address);
        const auto found = std::find_if(
            sensors.begin(), sensors.end(), [&](const SimulatedSensor& sensor) { return sensor.address == wanted; });
        return found == sensors.end() ? nullptr : &*found;
    }

    // Returns a copy, and the defaults for an address without an entry. The copy is what shields
    // an open connection from a later set_behaviour().
    SimulatedGattBehaviour behaviour(const std::string& address) const
    {
        const auto found = behaviours.find(ascii_upper(address));
        return found == behaviours.end() ? SimulatedGattBehaviour {} : found->second;
    }
};

namespace {

using State = SimulatedGattCentral::State;

const char* const CONNECTION_LOST = "Die Verbindung zum Gerät ist abgebrochen.";

// The sensor and the client's view of it in one object. Each operation first checks that the
// characteristic exists and permits it, then lets the step's time pass in spend(), and only then
// takes effect; an operation that times out or is stopped thus leaves no transcript line and no
// change of its own.
class SimulatedGattConnection final : public GattConnection {
public:
    SimulatedGattConnection(std::shared_ptr<State> state, SimulatedSensor sensor, SimulatedGattBehaviour behaviour)
        : _state(std::move(state)), _sensor(std::move(sensor)), _behaviour(std::move(behaviour))
    {
        for (auto& [service_uuid, served] : h5075_services(_sensor, _behaviour)) {
            GattService service {service_uuid, {}};
            for (ServedCharacteristic& characteristic : served) {
                // The UUID is compared exactly as served, hence the lower-case keys. Three
                // outcomes: no entry keeps the normal value, an entry without a value leaves the
                // characteristic out altogether, and an entry with one replaces what read()
                // returns.
                const auto changed = _behaviour.served_values.find(characteristic.characteristic.uuid);
                if (changed != _behaviour.served_values.end()) {
                    if (!changed->second) {
                        continue;
                    }
                    characteristic.value = *changed->second;
                }
                service.characteristics.push_back(characteristic.characteristic);
                _values[characteristic.characteristic.uuid] = std::move(characteristic.value);
            }
            _services.push_back(std::move(service));
        }
    }

    // Closes the link if the owner has not done so, so the transcript also gets its "disconnect"
    // line when a connection is merely dropped.
    ~SimulatedGattConnection() override { disconnect(); }

    const std::vector<GattService>& services() const override { return _services; }

    void request_pairing(const GattWait& wait) override
    {
        // The transcript line comes before the refusal is checked, so a refused pairing is
        // recorded too.
        spend(milliseconds(600), wait);
        _state->transcript.emplace_back("pair");
        if (_behaviour.refuses_pairing) {
            throw GattError("Das Gerät hat die Kopplung abgelehnt.");
        }
        _state->paired[_sensor.address] = true;
    }

    void enable_notifications(
        const GattCharacteristic& characteristic, GattNotificationHandler handler, const GattWait& wait) override
    {
        // The permissions are checked on the connection's own characteristic, not on the
        // properties in the caller's copy.
        const GattCharacteristic& served = served_characteristic(characteristic);
        if (!served.has(GATT_NOTIFY) && !served.has(GATT_INDICATE)) {
            throw GattError("Das Merkmal sendet keine Benachrichtigungen.");
        }
        spend(milliseconds(40), wait);
        _state->transcript.push_back("enable " + served.uuid);
        // Set after the step, so a notification that falls due during these 40 ms still goes to
        // the previous handler, or nowhere if there was none. A second call replaces the handler.
        _handlers[served.uuid] = std::move(handler);
    }

    void disable_notifications(const GattCharacteristic& characteristic, const GattWait& wait) override
    {
        const GattCharacteristic& served = served_characteristic(characteristic);
        // Notifications that fall due during this step still reach the handler; it is removed only
        // afterwards.
        spend(milliseconds(40), wait);
        _state->transcript.push_back("disable " + served.uuid);
        _handlers.erase(served.uuid);
    }

    void write(const GattCharacteristic& characteristic, std::span<const std::uint8_t> value, GattWriteMode mode,
        const GattWait& wait) override
    {
        const GattCharacteristic& served = served_characteristic(characteristic);
        if (!served.has(mode == GattWriteMode::with_response ? GATT_WRITE : GATT_WRITE_WITHOUT_RESPONSE)) {
            throw GattError("Das Merkmal erlaubt diese Art des Schreibens nicht.");
        }
        spend(milliseconds(mode == GattWriteMode::with_response ? 40 : 5), wait);
        _state->transcript.push_back(
            "write " + served.uuid + " " + std::string(mode_text(mode)) + " " + hex_byte_text(value));
        // Writes to other characteristics are only recorded. The command is taken after the step
        // has passed, so the answer is timed from the end of the write and cannot arrive while the
        // write is still going on.
        if (served.uuid == H5075_CONTROL_CHARACTERISTIC_UUID) {
            take_command(value, mode);
        }
    }

    GattBytes read(const GattCharacteristic& characteristic, const GattWait& wait) override
    {
        const GattCharacteristic& served = served_characteristic(characteristic);
        if (!served.has(GATT_READ)) {
            throw GattError("Das Merkmal kann nicht gelesen werden.");
        }
        spend(milliseconds(30), wait);
        // Counts from the first read on: 0 breaks the first one, 2 lets two pass and breaks the
        // third. Refused reads count as well, since the refusal is checked later. The empty event
        // takes the same path as a planned break, so the transcript and the queue end up the same.
        if (_behaviour.drop_after_reads && _reads++ == *_behaviour.drop_after_reads) {
            deliver(Event {});
            throw GattError(CONNECTION_LOST);
        }
        const auto& refused = _behaviour.refused_reads;
        if (std::find(refused.begin(), refused.end(), served.uuid) != refused.end()) {
            throw GattError("Das Gerät hat das Lesen verweigert.");
        }
        // The constructor adds each characteristic and its value together, so at() finds an entry
        // for whatever served_characteristic() returned.
        return _values.at(served.uuid);
    }

    // Unlike the other operations, this reports a stop, a lost connection or the deadline through
    // its result instead of throwing.
    GattWaitEnd wait_until(const std::function<bool()>& condition, const GattWait& wait) override
    {
        return run_until(wait.deadline, wait.stop, &condition);
    }

    bool connected() const override { return _connected; }

    void disconnect() override
    {
        // Does nothing on a second call or after the connection was lost, so the transcript shows
        // either "connection lost" or "disconnect" for one connection, not both.
        if (_connected) {
            _connected = false;
            _events.clear();
            _state->transcript.emplace_back("disconnect");
        }
    }

private:
    struct Event {
        std::string characteristic_uuid; // empty: the connection breaks
        GattBytes value;
    };

    // Finds the connection's own entry for a UUID in any case. The reference stays valid for the
    // life of the connection, because _services does not change after the constructor.
    const GattCharacteristic& served_characteristic(const GattCharacteristic& characteristic) const
    {
        if (!_connected) {
            throw GattError(CONNECTION_LOST);
        }
        for (const GattService& service : _services) {
            for (const GattCharacteristic& served : service.characteristics) {
                if (served.uuid == ascii_lower(characteristic.uuid)) {
                    return served;
                }
            }
        }
        throw GattError("Das Gerät hat kein Merkmal " + characteristic.uuid + ".");
    }

    // A step of the radio that takes `typical`: what the sensor sends meanwhile is delivered.
    void spend(milliseconds typical, const GattWait& wait)
    {
        if (!_connected) {
            throw GattError(CONNECTION_LOST);
        }
        // The delay of a sluggish sensor is added after the cap on real steps, so it is waited in
        // full on the real clock too.
        const GattTime done = _state->now() + _state->step(typical) + _behaviour.step_delay;
        // Time runs no further than the caller's deadline. A step of 600 ms with 500 ms left uses
        // up the 500 ms, delivers what falls due in them, and then ends in the timeout below.
        switch (run_until(std::min(done, wait.deadline), wait.stop, nullptr)) {
        case GattWaitEnd::stopped:
            throw GattStoppedError();
        case GattWaitEnd::disconnected:
            throw GattError(CONNECTION_LOST);
        // No condition is passed, so condition_met cannot occur here; it is listed to keep the
        // switch complete.
        case GattWaitEnd::condition_met:
        case GattWaitEnd::deadline:
            break;
        }
        if (done > wait.deadline) {
            throw GattTimeoutError("Das Gerät hat nicht rechtzeitig geantwortet.");
        }
    }

    // Delivers the due notifications in order until `target`, the condition, a break or a stop.
    GattWaitEnd run_until(GattTime target, const std::stop_token& stop, const std::function<bool()>* condition)
    {
        const auto met = [&] { return condition != nullptr && (*condition)(); };
        // Checked before anything else, so a condition that already holds wins even over a stop
        // request or a lost connection, and costs no time.
        if (met()) {
            return GattWaitEnd::condition_met;
        }
        // Looks at the front of the queue anew each round, because a handler may write another
        // request, which adds events, or disconnect, which clears them. An event exactly at the
        // target is still delivered.
        while (_connected && !_events.empty() && _events.begin()->first <= target) {
            if (!_state->advance_to(_events.begin()->first, stop)) {
                return GattWaitEnd::stopped;
            }
            // Taken out of the queue before the delivery: a handler that disconnects empties the
            // queue, and an event still in it would be destroyed while in use.
            const Event event = std::move(_events.begin()->second);
            _events.erase(_events.begin());
            deliver(event);
            // Tested after each event, so the later ones stay queued for the next call.
            if (met()) {
                return GattWaitEnd::condition_met;
            }
        }
        // Comes before the clock moves on, so a break is reported at the moment it happens and not
        // at the target.
        if (!_connected) {
            return GattWaitEnd::disconnected;
        }
        if (!_state->advance_to(target, stop)) {
            return GattWaitEnd::stopped;
        }
        return met() ? GattWaitEnd::condition_met : GattWaitEnd::deadline;
    }

    // Carries out one event: an empty UUID ends the connection and discards whatever is still
    // planned. A notification without a handler is lost, not kept for a later subscriber.
    void deliver(const Event& event)
    {
        if (event.characteristic_uuid.empty()) {
            _state->transcript.emplace_back("connection lost");
            _connected = false;
            _events.clear();
            return;
        }
        const auto handler = _handlers.find(event.characteristic_uuid);
        if (handler != _handlers.end()) {
            const GattNotificationHandler call = handler->second; // it may switch itself off
            call(event.value);
        }
    }

    void take_command(std::span<const std::uint8_t> packet, GattWriteMode mode)
    {
        // A request is 20 bytes starting with 33 01 and ending in its checksum: 33 01 70 80 and
        // fifteen zeros need c2 at the end. The size is tested first because the other tests index
        // into the packet.
        if (packet.size() != PACKET_BYTES || packet[PACKET_BYTES - 1] != xor_of_first_19(packet) || packet[0] != 0x33
            || packet[1] != 0x01) {
            return; // the sensor ignores what it does not understand
        }
        // Each behaviour that suppresses the answer does so silently: the write itself has already
        // succeeded, so the client can tell only by waiting. An address that was never paired
        // reads as false.
        const bool answers = !_behaviour.silent
            && !(_behaviour.ignores_write_with_response && mode == GattWriteMode::with_response)
            && !(_behaviour.answers_only_when_paired && !_state->paired[_sensor.address]);
        if (!answers) {
            return;
        }
        // Both limits are minutes back from now, high byte first: 70 80 is 28800. The end is held
        // at or below the start, so a reversed range becomes an empty one instead of a negative
        // count.
        const int start = std::min((packet[2] << 8) | packet[3], MAXIMUM_REQUEST_MINUTES);
        const int end = std::min((packet[4] << 8) | packet[5], start);
        schedule_transfer(GattBytes(packet.begin(), packet.end()), start, end);
    }

    void schedule_transfer(const GattBytes& request, int start, int end)
    {
        // The sensor's memory holds whole minutes; minute m back is m minutes before the current one.
        const Timestamp current_minute = std::chrono::floor<std::chrono::minutes>(_state->wall_clock());
        // Rounds up: minutes 20 down to 1 are 20 records, (20 + 5) / 6 = 4 notifications. An empty
        // range gives 5 / 6 = 0, and only the markers are sent.
        const int notifications = (start - end + RECORDS_PER_NOTIFICATION - 1) / RECORDS_PER_NOTIFICATION;
        // At 700 records per second this is 6 / 700 s, about 8.6 ms. The floor of 0.001 keeps a
        // pace of zero or less from dividing by zero or running backwards. The interval does not
        // go through step(), so the stream has the same pace on both clocks.
        const auto interval = std::chrono::duration_cast<GattClock::duration>(
            std::chrono::duration<double>(RECORDS_PER_NOTIFICATION / std::max(_behaviour.records_per_second, 0.001)));
        const std::string control(H5075_CONTROL_CHARACTERISTIC_UUID);
        // Carries the number of data notifications, high byte first: the full 28800 minutes make
        // 4800 of them, so the packet starts ee 01 12 c0. The count is the planned one, even if a
        // break or a stall cuts the stream short.
        const GattBytes end_marker = with_checksum({0xee, 0x01, static_cast<std::uint8_t>(notifications >> 8),
            static_cast<std::uint8_t>(notifications & 0xff)});

        GattTime moment = _state->now() + _state->step(milliseconds(60));
        // Shares its moment with the start marker and must be queued before it, since equal
        // moments are delivered in the order of insertion.
        if (_behaviour.end_marker_first && _behaviour.sends_end_marker) {
            _events.emplace(moment, Event {control, end_marker});
        }
        if (_behaviour.sends_start_marker) {
            // The start marker is the request itself, sent back byte for byte.
            _events.emplace(moment, Event {control, request});
        }
        for (int index = 0; index < notifications; ++index) {
            moment += interval;
            // With a limit of 3, the notifications 0 to 2 are sent and the break follows one
            // interval later. A limit at or above the number of notifications never takes effect,
            // and the transfer ends normally.
            if (_behaviour.drop_after_notifications && index == *_behaviour.drop_after_notifications) {
                _events.emplace(moment, Event {});
                return;
            }
            if (_behaviour.stall_after_notifications && index == *_behaviour.stall_after_notifications) {
                return;
            }
            // The first two bytes name the minute of the first slot, and each further slot is one
            // minute closer to now. A request from 20 to 0 yields the starts 20, 14, 8 and 2.
            const int minutes_back = start - index * RECORDS_PER_NOTIFICATION;
            GattBytes notification(PACKET_BYTES, 0xff);
            notification[0] = static_cast<std::uint8_t>(minutes_back >> 8);
            notification[1] = static_cast<std::uint8_t>(minutes_back & 0xff);
            for (int slot = 0; slot < RECORDS_PER_NOTIFICATION; ++slot) {
                const int minute = minutes_back - slot;
                // The start minute is included, the end minute is not. In the last notification of
                // a request from 20 to 0, the slots for the minutes 2 and 1 are filled and the
                // other four keep 0xff, as do minutes older than the memory.
                if (minute <= end || minute > _behaviour.memory_minutes) {
                    continue;
                }
                const SimulatedValues values = simulated_values(_sensor, current_minute - std::chrono::minutes(minute));
                const GattBytes payload = encode_h5075_manufacturer_data(
                    values.temperature_c, values.humidity_percent, _sensor.battery_percent);
                // Only bytes 1 to 3 of the payload go into a record. Slot 0 begins at byte 2 after
                // the minute number, slot 5 at byte 17, and ends with the packet.
                std::copy(
                    payload.begin() + 1, payload.begin() + 4, notification.begin() + 2 + std::ptrdiff_t {3} * slot);
            }
            _events.emplace(moment, Event {std::string(H5075_DATA_CHARACTERISTIC_UUID), std::move(notification)});
        }
        if (_behaviour.sends_end_marker && !_behaviour.end_marker_first) {
            _events.emplace(moment + _state->step(milliseconds(40)), Event {control, end_marker});
        }
    }

    std::shared_ptr<State> _state;
    SimulatedSensor _sensor;
    SimulatedGattBehaviour _behaviour;
    std::vector<GattService> _services;
    std::map<std::string, GattBytes> _values;
    std::map<std::string, GattNotificationHandler> _handlers;
    std::multimap<GattTime, Event> _events; // equal moments keep the order they were planned in
    int _reads = 0;
    bool _connected = true;
};

} // namespace

SimulatedGattCentral::SimulatedGattCentral(int sensor_count, SimulatedTime time, WallClock wall_clock)
    : _state(std::make_shared<State>())
{
    _state->time_mode = time;
    _state->wall_clock = std::move(wall_clock);
    _state->sensors = simulated_sensors(sensor_count);
}

SimulatedGattCentral::~SimulatedGattCentral() = default;

const std::vector<SimulatedSensor>& SimulatedGattCentral::sensors() const
{
    return _state->sensors;
}

// Connections already open keep the behaviour they started with. discover() looks it up at every
// scan, so a change of `advertising` shows in the next one.
void SimulatedGattCentral::set_behaviour(const std::string& address, const SimulatedGattBehaviour& behaviour)
{
    _state->behaviours[ascii_upper(address)] = behaviour;
}

void SimulatedGattCentral::set_discovery_hangs(bool hangs)
{
    _state->discovery_hangs = hangs;
}

std::vector<std::string> SimulatedGattCentral::transcript() const
{
    return _state->transcript;
}

GattTime SimulatedGattCentral::now() const
{
    return _state->now();
}

// Only moves the clock. Notifications that fall due meanwhile stay queued and are delivered by the
// next call on their connection that lets time pass.
bool SimulatedGattCentral::pause(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    return _state->advance_to(_state->now() + duration, stop);
}

std::vector<BleAdvertisement> SimulatedGattCentral::discover(double scan_seconds, const GattWait& wait)
{
    const auto window = std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(scan_seconds));
    const GattTime end = _state->now() + _state->step(window);
    // A scan that cannot finish in time uses up the whole wait before it fails, so the caller's
    // clock stands at the deadline as after a real timeout.
    if (_state->discovery_hangs || end > wait.deadline) {
        if (!_state->advance_to(wait.deadline, wait.stop)) {
            throw GattStoppedError();
        }
        throw GattTimeoutError("Die Bluetooth-Suche hat nicht rechtzeitig geendet.");
    }
    if (!_state->advance_to(end, wait.stop)) {
        throw GattStoppedError();
    }
    std::vector<BleAdvertisement> heard;
    // Read once after the scan, so all advertisements of one scan describe the same moment.
    const Timestamp moment = _state->wall_clock();
    for (const SimulatedSensor& sensor : _state->sensors) {
        if (_state->behaviour(sensor.address).advertising) {
            heard.push_back(simulated_advertisement(sensor, moment));
        }
    }
    return heard;
}

std::unique_ptr<GattConnection> SimulatedGattCentral::connect(const std::string& address, const GattWait& wait)
{
    // Recorded before anything can fail, so unsuccessful attempts show up in the transcript as
    // well.
    _state->transcript.push_back("connect " + ascii_upper(address));
    const SimulatedSensor* sensor = _state->sensor(address);
    const SimulatedGattBehaviour behaviour = _state->behaviour(address);
    const GattTime connected_at = _state->now() + _state->step(milliseconds(1500)) + behaviour.step_delay;
    // An unknown address, a sensor that does not advertise and one that is too slow look the same
    // to the caller: the wait runs to its deadline and ends in a timeout.
    if (sensor == nullptr || !behaviour.advertising || connected_at > wait.deadline) {
        if (!_state->advance_to(wait.deadline, wait.stop)) {
            throw GattStoppedError();
        }
        throw GattTimeoutError("Das Gerät hat sich innerhalb der Wartezeit nicht gemeldet.");
    }
    if (!_state->advance_to(connected_at, wait.stop)) {
        throw GattStoppedError();
    }
    // A refusal comes only after the normal connection time, and so differs from the timeout above
    // in both its moment and its error type.
    if (behaviour.refuses_connection) {
        throw GattError("Das Gerät hat die Verbindung abgelehnt.");
    }
    return std::make_unique<SimulatedGattConnection>(_state, *sensor, behaviour);
}

} // namespace hygrowart
