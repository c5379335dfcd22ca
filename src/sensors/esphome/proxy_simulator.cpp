/*
 * Plays the proxy's end of the native API over TCP and sends invented readings of simulated
 * sensors. ProxySimulator::start launches a thread that listens and serves one client after
 * another, each through a Session that runs the handshake, then the message loop, then closes. The
 * stop flag and the session counter are atomics shared with the sessions, and stop() sets the flag
 * and joins the thread. Readings depend only on the sensor index and the seconds since listening
 * began, so a client that reconnects finds the curves continued.
 */
#include "sensors/esphome/proxy_simulator.h"

#include "sensors/esphome/api_stream.h"
#include "sensors/esphome/noise.h"
#include "sensors/govee_protocol.h"

#include <QTcpServer>

#include <cmath>
#include <cstdio>

namespace hygrowart::esphome {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes text_bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

// The leading 0x01 marks a failure where the successful handshake reply carries 0x00; the text
// runs to the end of the frame without a terminator.
Bytes error_frame(std::string_view text)
{
    Bytes body {0x01};
    body.insert(body.end(), text.begin(), text.end());
    return noise_frame(body);
}

class Session {
public:
    // Options, stop flag and counter are kept by reference and must outlive the session. run()
    // meets this by creating and finishing each session within one statement.
    Session(const SimulatorOptions& options, std::unique_ptr<QTcpSocket> socket, const std::atomic<bool>& stop,
        std::atomic<int>& sessions, Clock::time_point epoch)
        : _options(options), _stream(std::move(socket)), _stop(stop), _sessions(sessions), _epoch(epoch)
    {
    }

    void serve()
    {
        try {
            if (handshake()) {
                message_loop();
            } else {
                linger();
            }
        } catch (const std::exception&) {
            // A client that broke the protocol or went away: the next one may come.
        }
        _stream.close();
    }

    // After an error frame: read and drop what the client still sends until it closes, so the
    // close is an orderly one and the error frame is not lost to a reset.
    void linger()
    {
        // The limit keeps a client that never closes from holding up the next one. A client that
        // does close ends the wait earlier through StreamClosed, which serve() catches.
        const auto until = Clock::now() + 1s;
        while (Clock::now() < until && !_stop) {
            _stream.read_more(100ms);
        }
    }

private:
    // Waits for the first byte, which tells a plaintext client from an encrypted one.
    bool first_byte(std::uint8_t& indicator)
    {
        // Waits in short slices so that a stop request is noticed. The byte is only looked at and
        // stays in the buffer, because the frame parser expects it as the start of the frame.
        while (_stream.buffer().empty()) {
            if (_stop) {
                return false;
            }
            _stream.read_more(100ms);
        }
        indicator = _stream.buffer().pending()[0];
        return true;
    }

    bool handshake()
    {
        std::uint8_t indicator = 0;
        if (!first_byte(indicator)) {
            return false;
        }
        // start() refuses a key that is neither blank nor decodable, so an absent key here means a
        // plaintext session.
        const auto psk = decode_noise_psk(_options.noise_psk);
        if (!psk) {
            if (indicator != PLAINTEXT_INDICATOR) {
                // Sent without length or type. A plaintext parser would take the letter B (0x42)
                // for a length of 66 and wait for more, so the client has to look at the pending
                // bytes to find the text.
                Bytes reply {PLAINTEXT_INDICATOR};
                const Bytes text = text_bytes("Bad indicator byte");
                reply.insert(reply.end(), text.begin(), text.end());
                _stream.write_raw(reply);
                return false;
            }
            return true;
        }
        if (indicator != NOISE_INDICATOR) {
            _stream.write_raw(error_frame("Bad indicator byte"));
            return false;
        }
        // The body is needed again below: the prologue is derived from it, and both sides must use
        // the same prologue or the handshake fails to authenticate.
        const auto hello = _stream.receive_noise_frame(5s);
        if (!hello) {
            return false;
        }
        // Name and MAC address each end with a zero byte, which lets the client tell where one
        // stops and the next begins.
        Bytes server_hello {0x01};
        const Bytes name = text_bytes(_options.node_name);
        server_hello.insert(server_hello.end(), name.begin(), name.end());
        server_hello.push_back(0);
        const Bytes mac = text_bytes("A1B2C3D4E5F6");
        server_hello.insert(server_hello.end(), mac.begin(), mac.end());
        server_hello.push_back(0);
        _stream.write_raw(noise_frame(server_hello));

        const auto message = _stream.receive_noise_frame(5s);
        // A time-out gets the same answer as a malformed message. The test for an empty body has
        // to come before the first byte is read.
        if (!message || message->empty() || (*message)[0] != 0x00) {
            _stream.write_raw(error_frame("Bad handshake error byte"));
            return false;
        }
        NoiseHandshake responder(false, *psk, noise_prologue(*hello));
        try {
            // Thrown inside the try block so that the client receives the very frame that a real
            // key mismatch produces.
            if (_options.refuse_key) {
                throw NoiseError("refused on request");
            }
            // Skips the status byte; what remains must be exactly the 48 bytes of a handshake
            // message.
            responder.read_message(std::span(*message).subspan(1));
        } catch (const NoiseError&) {
            _stream.write_raw(error_frame("Handshake MAC failure"));
            return false;
        }
        Bytes reply {0x00};
        const Bytes second = responder.write_message();
        reply.insert(reply.end(), second.begin(), second.end());
        _stream.write_raw(noise_frame(reply));
        // Comes last because the handshake reply itself still travels unencrypted; split() needs
        // both handshake messages to have gone through.
        _stream.set_transport(responder.split());
        return true;
    }

    void send_advertisements()
    {
        const double seconds = std::chrono::duration<double>(Clock::now() - _epoch).count();
        if (_options.raw) {
            // Raw mode packs all sensors into one message, while the older form below sends one
            // message per sensor. A raw entry has no name field, so the name travels inside the
            // advertising data.
            RawAdvertisements message;
            for (int index = 0; index < _options.sensors; ++index) {
                const SimulatedSensor sensor = simulated_sensor(index, seconds);
                message.advertisements.push_back({sensor.address, sensor.rssi, 0, raw_advertising_data(sensor)});
            }
            _stream.send(MessageType::ble_raw_advertisements, encode(message));
            return;
        }
        for (int index = 0; index < _options.sensors; ++index) {
            const SimulatedSensor sensor = simulated_sensor(index, seconds);
            ParsedAdvertisement message;
            message.address = sensor.address;
            message.name = sensor.name;
            message.rssi = sensor.rssi;
            message.manufacturer_data[GOVEE_COMPANY_ID] = sensor.payload;
            _stream.send(MessageType::ble_advertisement, encode(message));
        }
    }

    void message_loop()
    {
        const auto connected = Clock::now();
        bool subscribed = false;
        auto next_send = Clock::now();
        while (!_stop) {
            // Ends the connection without a disconnect request, unlike the stop path after the
            // loop.
            if (_options.drop_after && Clock::now() - connected >= *_options.drop_after) {
                _stream.socket().abort(); // dropped, as a proxy that reboots
                return;
            }
            if (subscribed && !_options.silent && Clock::now() >= next_send) {
                send_advertisements();
                // Counted from the end of sending, so a slow client does not cause a burst of
                // overdue batches.
                next_send = Clock::now() + _options.interval;
            }
            // The short wait bounds how late a stop, a drop or the next batch is noticed while the
            // client is quiet.
            const auto message = _stream.receive(50ms);
            if (!message) {
                continue;
            }
            switch (static_cast<MessageType>(message->type)) {
            // The content is decoded only so that a broken payload throws, which ends the session
            // in serve().
            case MessageType::hello_request: {
                (void)decode_hello_request(message->payload);
                // Counts clients that got as far as a hello, whereas _connections counts every
                // accepted socket.
                ++_sessions;
                _stream.send(MessageType::hello_response,
                    encode(HelloResponse {1, 10, "Hygrowart-Proxy-Simulator", _options.node_name}));
                break;
            }
            case MessageType::connect_request:
                break; // current firmware without a password does not answer
            case MessageType::device_info_request: {
                DeviceInfoResponse info;
                info.name = _options.node_name;
                info.mac_address = "A1:B2:C3:D4:E5:F6";
                info.esphome_version = "2026.1.0-sim";
                info.model = "hygrowart-proxy-sim";
                // A raw proxy announces itself through the feature flags; the old kind leaves them
                // at 0 and gives only the legacy version, from which the client has to derive
                // them.
                if (_options.raw) {
                    info.bluetooth_proxy_feature_flags = FEATURE_RAW_ADVERTISEMENTS | 1;
                } else {
                    info.legacy_bluetooth_proxy_version = 1; // an old proxy: passive scan only
                }
                _stream.send(MessageType::device_info_response, encode(info));
                break;
            }
            case MessageType::subscribe_ble_advertisements:
                subscribed = true;
                // The first batch goes out on the next pass instead of one interval later.
                next_send = Clock::now();
                break;
            case MessageType::unsubscribe_ble_advertisements:
                subscribed = false;
                break;
            case MessageType::ping_request:
                // Answered in silent mode too, which holds back advertisements only.
                _stream.send(MessageType::ping_response);
                break;
            case MessageType::disconnect_request:
                _stream.send(MessageType::disconnect_response);
                return;
            default:
                break;
            }
        }
        // Stopping: say goodbye as a proxy does before it restarts.
        _stream.send(MessageType::disconnect_request);
    }

    const SimulatorOptions& _options;
    ApiStream _stream;
    const std::atomic<bool>& _stop;
    std::atomic<int>& _sessions;
    Clock::time_point _epoch;
};

} // namespace

SimulatedSensor simulated_sensor(int index, double seconds)
{
    SimulatedSensor sensor;
    // Index 0 gives A4C138011A2B and index 1 gives A4C138021B2C. The last two bytes also form the
    // name, so the first sensor is GVH5075_1A2B.
    sensor.address = 0xA4C138000000ULL + (static_cast<std::uint64_t>(index + 1) << 16)
        + static_cast<std::uint64_t>(0x1A2B + index * 0x0101);
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%04X", static_cast<unsigned>(sensor.address & 0xffff));
    sensor.name = std::string("GVH5075_") + suffix;
    // Shifts each sensor's curves so that they do not rise and fall together.
    const double phase = index * 1.3;
    const double temperature = 20.5 + 0.8 * index + 1.5 * std::sin(seconds / 900.0 + phase);
    // The upper limit matters for the packing below: humidity has three decimal digits, and 100.0
    // % would be 1000 tenths and spill into the temperature.
    const double humidity = std::clamp(48.0 - 2.0 * index + 6.0 * std::sin(seconds / 1300.0 + phase), 0.0, 99.9);
    const int battery = std::max(5, 100 - 9 * index);
    sensor.rssi = -58 - 6 * index + static_cast<int>(std::lround(3.0 * std::sin(seconds / 7.0 + phase)));
    const long tenths_temperature = std::lround(std::abs(temperature) * 10.0);
    const long tenths_humidity = std::lround(humidity * 10.0);
    // Both readings share one decimal number: 20.5 degrees and 48.0 % give 205 * 1000 + 480 =
    // 205480, sent as 0x03 0x22 0xA8.
    auto value = static_cast<std::uint32_t>(tenths_temperature * 1000 + tenths_humidity);
    if (temperature < 0) {
        // The sign is a separate top bit of the 24-bit value, which is why the magnitude was taken
        // with abs.
        value |= 0x800000;
    }
    sensor.payload = {0x00, static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(battery), 0x00};
    return sensor;
}

// A chain of structures, each with a length, a type and its data, where the length counts the type
// byte. A 12-character name thus has length 13, the 6-byte payload with its two identifier bytes
// has 9, and the total of 27 bytes fits the 31 of a legacy advertisement.
Bytes raw_advertising_data(const SimulatedSensor& sensor)
{
    Bytes data {0x02, 0x01, 0x06};
    data.push_back(static_cast<std::uint8_t>(sensor.name.size() + 1));
    data.push_back(0x09);
    data.insert(data.end(), sensor.name.begin(), sensor.name.end());
    data.push_back(static_cast<std::uint8_t>(sensor.payload.size() + 3));
    data.push_back(0xFF);
    // Bluetooth puts the company identifier low byte first, unlike the reading in the payload,
    // which is high byte first.
    data.push_back(static_cast<std::uint8_t>(GOVEE_COMPANY_ID & 0xff));
    data.push_back(static_cast<std::uint8_t>(GOVEE_COMPANY_ID >> 8));
    data.insert(data.end(), sensor.payload.begin(), sensor.payload.end());
    return data;
}

ProxySimulator::ProxySimulator(SimulatorOptions options) : _options(std::move(options)) { }

ProxySimulator::~ProxySimulator()
{
    stop();
}

// Returns only when the port is bound, or throws with the reason. The thread reports through the
// promise, where an empty string means success.
void ProxySimulator::start()
{
    if (!QString::fromStdString(_options.noise_psk).trimmed().isEmpty() && !decode_noise_psk(_options.noise_psk)) {
        throw std::runtime_error("Der Noise-Schlüssel ist kein Base64-Text von 32 Bytes");
    }
    // Shared, because start() may return while the thread is still inside set_value.
    auto ready = std::make_shared<std::promise<std::string>>();
    auto bound = ready->get_future();
    // Has to precede the new thread; after an earlier stop() its loop would otherwise end at once.
    _stop = false;
    _thread = std::thread(&ProxySimulator::run, this, ready);
    const std::string error = bound.get();
    if (!error.empty()) {
        // run() returns after reporting an error, so this join is short, and it leaves nothing for
        // stop() to join.
        _thread.join();
        throw std::runtime_error(error);
    }
}

// May be called repeatedly or without a start. The loops check the flag every 50 or 100 ms, but a
// handshake waiting for a frame first runs into its 5 s limit.
void ProxySimulator::stop()
{
    _stop = true;
    if (_thread.joinable()) {
        _thread.join();
    }
}

void ProxySimulator::run(const std::shared_ptr<std::promise<std::string>>& ready)
{
    // Created on this thread because Qt sockets belong to the thread that made them; the blocking
    // waits need no event loop.
    QTcpServer server;
    if (!server.listen(QHostAddress(_options.address), _options.port)) {
        ready->set_value("Adresse " + _options.address.toStdString() + ":" + std::to_string(_options.port)
            + " lässt sich nicht belegen: " + server.errorString().toStdString());
        return;
    }
    // Read back because port 0 lets the system choose. It is stored before the promise is
    // fulfilled, so the port is known once start() returns.
    _port = server.serverPort();
    ready->set_value({});
    const auto epoch = Clock::now();
    while (!_stop) {
        if (!server.waitForNewConnection(100)) {
            continue;
        }
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        if (!socket) {
            continue;
        }
        // The server is the socket's Qt parent and would delete it as well; detaching leaves the
        // unique_ptr as sole owner.
        socket->setParent(nullptr);
        ++_connections;
        // Blocks until this client is done; others wait in the server's queue meanwhile.
        Session(_options, std::move(socket), _stop, _sessions, epoch).serve();
    }
}

} // namespace hygrowart::esphome
