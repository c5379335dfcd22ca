/*
 * Runs one client connection to an ESPHome Native API proxy, from name lookup and TCP connect
 * through an optional Noise handshake to the hello exchange, subscriptions and goodbye. After
 * connect(), the caller subscribes and then calls poll() again and again; messages are read only
 * while poll() or a wait for a reply runs, and both pass what they read to dispatch(), which
 * answers pings and calls the handlers. The times of the last sent and last received message are
 * shared state that poll() uses for keep-alive. A lost stream or an orderly goodbye makes poll()
 * return false, while protocol errors and long silence surface as ApiError with a German text.
 */
#include "sensors/esphome/api_client.h"

#include "common/stop_callback.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTimer>

#include <string_view>

namespace hygrowart::esphome {

namespace {

using namespace std::chrono_literals;

// Announced in the hello request only; which proxy versions are accepted is decided separately in
// connect().
constexpr std::uint32_t API_VERSION_MAJOR = 1;
constexpr std::uint32_t API_VERSION_MINOR = 10;

// The length is passed explicitly, so the bytes need no terminator and a zero byte does not cut
// the text short.
std::string text_of(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

ApiClient::ApiClient(ApiClientOptions options) : _options(std::move(options)) { }

// Closes without a goodbye to the proxy, which only disconnect() sends. The stream is null when no
// connect ever succeeded.
ApiClient::~ApiClient()
{
    if (_stream) {
        _stream->close();
    }
}

// Tries one address until the shared deadline. The result is read from the socket's state after
// the wait, not from which signal ended it, because connected, error, timer and stop all merely
// quit the loop.
ApiClient::ConnectOutcome ApiClient::connect_within(
    QTcpSocket& socket, const QHostAddress& address, std::chrono::steady_clock::time_point deadline)
{
    // Qt names the descriptor only once connected, so the connect waits in a local event loop
    // that a stop can quit. The loop exists first: the socket then watches its connect there.
    QEventLoop loop;
    QObject::connect(&socket, &QAbstractSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder of 0.4 ms truncates to 0 and a passed deadline turns negative; both become 1 ms,
    // so the timer always gets a positive interval.
    limit.start(std::max(left, 1ms));
    socket.connectToHost(address, static_cast<quint16>(_options.port));
    // When the connect has already ended here, its signal is past and quitting a loop that does
    // not run yet has no effect; entering the loop would then wait for the time limit.
    if (socket.state() == QAbstractSocket::ConnectingState || socket.state() == QAbstractSocket::HostLookupState) {
        // The quit is queued because a stop may come from another thread, or before exec() has
        // begun; the posted call stays pending until the loop runs.
        const StopCallback quit_on_stop(
            _options.stop, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        loop.exec();
    }
    if (socket.state() == QAbstractSocket::ConnectedState) {
        return ConnectOutcome::connected;
    }
    if (socket.state() != QAbstractSocket::UnconnectedState) {
        // The time is up (or a stop came) while the connect still waits for its answer.
        socket.abort();
        return ConnectOutcome::no_answer;
    }
    return ConnectOutcome::failed;
}

// Leaves _stream untouched on every failure; it is set only once a socket is connected and no stop
// has been requested.
void ApiClient::open_socket()
{
    // The name is looked up before the socket exists, so that the socket of the connect itself
    // is one a stop can shut down.
    const QString host = QString::fromStdString(_options.host);
    QList<QHostAddress> addresses;
    if (const QHostAddress literal(host); !literal.isNull()) {
        addresses.push_back(literal);
    } else {
        // This lookup blocks, and a stop that comes meanwhile takes effect only after it returns.
        // Literal addresses skip it.
        const QHostInfo info = QHostInfo::fromName(host);
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            throw ApiError(
                "Der Name " + _options.host + " lässt sich nicht auflösen (" + info.errorString().toStdString() + ")");
        }
        addresses = info.addresses();
    }
    // One deadline covers all addresses together: with a timeout of 10 s, a first address refused
    // after 4 s leaves 6 s for the second, and one that stays silent uses up everything.
    const auto deadline = std::chrono::steady_clock::now() + _options.connect_timeout;
    std::unique_ptr<QTcpSocket> socket;
    ConnectOutcome outcome = ConnectOutcome::failed;
    // Moves on only after a failure with time left. The socket of the last attempt is kept, so the
    // error reported further down is that of the last address tried.
    for (const QHostAddress& address : addresses) {
        socket = std::make_unique<QTcpSocket>();
        // The proxy sits in the local network: never through a proxy the system may name.
        socket->setProxy(QNetworkProxy::NoProxy);
        outcome = connect_within(*socket, address, deadline);
        if (outcome == ConnectOutcome::connected || _options.stop.stop_requested()
            || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    // Must come before the outcome is judged: a stop during the wait also yields no_answer and
    // would otherwise be reported as a timeout. A connect that succeeded just before the stop is
    // dropped too.
    if (_options.stop.stop_requested()) {
        socket->abort();
        throw ApiError("Verbindungsaufbau abgebrochen");
    }
    if (outcome == ConnectOutcome::no_answer) {
        throw ApiError("Keine Antwort beim Verbindungsaufbau (Zeitüberschreitung)");
    }
    if (outcome != ConnectOutcome::connected) {
        const QString detail = socket->errorString();
        switch (socket->error()) {
        case QAbstractSocket::ConnectionRefusedError:
            throw ApiError("Verbindung zu Port " + std::to_string(_options.port)
                + " abgelehnt – läuft dort die ESPHome Native API?");
        // Here the system itself gave up on the connect, before the deadline of this client; the
        // user sees the same text for both.
        case QAbstractSocket::SocketTimeoutError:
            throw ApiError("Keine Antwort beim Verbindungsaufbau (Zeitüberschreitung)");
        default:
            throw ApiError("Verbindung fehlgeschlagen: " + detail.toStdString());
        }
    }
    // Switches off the collecting of small packets (TCP_NODELAY), so short messages such as pings
    // leave at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // From now on a stop shuts the socket down, which ends every wait for the proxy.
    _interrupt_on_stop.emplace(_options.stop, socket->socketDescriptor());
    // The descriptor had to be read before this move, which leaves `socket` empty.
    _stream = std::make_unique<ApiStream>(std::move(socket));
    _closed = false;
    // Both times start at the connect, so that poll() measures silence and the ping interval from
    // here.
    _last_sent = _last_received = std::chrono::steady_clock::now();
}

// Always throws, which receive() relies on, as it returns nothing after this call. A first byte
// that belongs to the other mode means that the key setting does not match the proxy, so the text
// names the field to change.
void ApiClient::fail_on_frame(const FrameError& error)
{
    if (!_stream->encrypted() && error.indicator == NOISE_INDICATOR) {
        throw ApiError("Der Proxy verlangt Verschlüsselung – bitte seinen Noise-Schlüssel eintragen");
    }
    if (_stream->encrypted() && error.indicator == PLAINTEXT_INDICATOR) {
        throw ApiError("Der Proxy ist unverschlüsselt – bitte das Feld Noise-Schlüssel leeren");
    }
    throw ApiError(std::string("Ungültige Daten vom Proxy: ") + error.what());
}

// Sends an empty hello frame and the first handshake message in one write, then expects two frames
// in order: the proxy's hello, starting with 0x01 for the chosen protocol, and the handshake
// reply, starting with 0x00 for success. Only after that does the stream get its transport keys.
void ApiClient::noise_handshake()
{
    const auto psk = decode_noise_psk(_options.noise_psk);
    if (!psk) {
        throw ApiError("Der Noise-Schlüssel ist ungültig: erwartet wird Base64-Text von 32 Bytes");
    }
    NoiseHandshake handshake(true, *psk, noise_prologue({}));
    // The leading 0x00 is the status byte of the handshake frame, the counterpart of the one
    // checked in the reply.
    Bytes first {0x00};
    const Bytes message = handshake.write_message();
    first.insert(first.end(), message.begin(), message.end());
    Bytes out = noise_frame({});
    const Bytes handshake_frame = noise_frame(first);
    out.insert(out.end(), handshake_frame.begin(), handshake_frame.end());
    _stream->write_raw(out);

    const auto unencrypted = [] {
        return ApiError("Der Proxy ist unverschlüsselt oder lehnt die verschlüsselte Verbindung ab – bitte das "
                        "Feld Noise-Schlüssel leeren, wenn der Proxy keinen Schlüssel hat");
    };
    std::optional<Bytes> server_hello;
    try {
        server_hello = _stream->receive_noise_frame(_options.response_timeout);
    } catch (const FrameError& error) {
        if (error.indicator == PLAINTEXT_INDICATOR) {
            throw unencrypted();
        }
        throw ApiError(std::string("Ungültige Daten vom Proxy: ") + error.what());
    } catch (const StreamClosed&) {
        // A close at this early point is read as a proxy without encryption; after its hello has
        // arrived, a close is reported as a broken handshake instead.
        throw unencrypted();
    }
    if (!server_hello) {
        throw ApiError("Der Proxy beantwortet den Verbindungsaufbau nicht");
    }
    if (server_hello->empty() || (*server_hello)[0] != 0x01) {
        throw ApiError("Der Proxy bietet kein bekanntes Verschlüsselungsprotokoll an");
    }

    std::optional<Bytes> reply;
    try {
        reply = _stream->receive_noise_frame(_options.response_timeout);
    } catch (const StreamClosed&) {
        throw ApiError("Der Proxy hat die Verbindung während des Noise-Handshakes getrennt");
    } catch (const FrameError& error) {
        throw ApiError(std::string("Ungültige Daten vom Proxy: ") + error.what());
    }
    // Excludes the empty frame too, so that reading the status byte and skipping it below stay
    // within the data.
    if (!reply || reply->empty()) {
        throw ApiError("Der Proxy beantwortet den Noise-Handshake nicht");
    }
    if ((*reply)[0] != 0x00) {
        // After a status other than 0x00, the rest of the frame is the proxy's reason as plain
        // text; a frame of one byte gives an empty reason.
        const std::string text = text_of(std::span(*reply).subspan(1));
        if (text == "Handshake MAC failure") {
            throw ApiError("Falscher Noise-Schlüssel: der Proxy lehnt ihn ab (Handshake MAC failure)");
        }
        throw ApiError("Der Proxy meldet einen Handshake-Fehler: " + text);
    }
    try {
        // Has to precede split(): the transport keys depend on the proxy's part of the handshake.
        handshake.read_message(std::span(*reply).subspan(1));
    } catch (const NoiseError& error) {
        throw ApiError(std::string("Noise-Handshake fehlgeschlagen: ") + error.what());
    }
    _stream->set_transport(handshake.split());
}

// Both requests go out without a wait between them, and only the hello reply is awaited. The
// connect response is handled by dispatch() whenever it arrives, so a refused password may surface
// as an ApiError later, for example in device_info() or poll().
void ApiClient::connect()
{
    open_socket();
    if (!QString::fromStdString(_options.noise_psk).trimmed().isEmpty()) {
        noise_handshake();
    }
    send(MessageType::hello_request, encode(HelloRequest {_options.client_info, API_VERSION_MAJOR, API_VERSION_MINOR}));
    send(MessageType::connect_request, encode(ConnectRequest {}));

    const ApiMessage hello = await_reply(MessageType::hello_response,
        "Der Proxy hat die Verbindung bei der Anmeldung getrennt", "Der Proxy beantwortet die Anmeldung nicht");
    _hello = decode_hello_response(hello.payload);
    // Major versions up to 2 pass; a proxy that reports 3.0 is rejected.
    if (_hello.api_version_major > 2) {
        throw ApiError("Der Proxy spricht eine nicht unterstützte API-Version "
            + std::to_string(_hello.api_version_major) + "." + std::to_string(_hello.api_version_minor));
    }
}

// The deadline is fixed at the start, so a steady flow of other messages cannot prolong the wait.
// The awaited message is returned without going through dispatch(). `lost_text` is used when the
// stream closes or the proxy says goodbye, `silent_text` when the time runs out.
ApiMessage ApiClient::await_reply(MessageType reply_type, const char* lost_text, const char* silent_text)
{
    // Messages that come first (pings, logs, advertisements) are handled on the way.
    const auto deadline = std::chrono::steady_clock::now() + _options.response_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::optional<ApiMessage> message;
        try {
            message = receive(std::max(left, 1ms));
        } catch (const StreamClosed&) {
            throw ApiError(lost_text);
        }
        if (!message) {
            break;
        }
        if (message->type == static_cast<std::uint16_t>(reply_type)) {
            return std::move(*message);
        }
        if (!dispatch(*message)) {
            throw ApiError(lost_text);
        }
    }
    throw ApiError(silent_text);
}

void ApiClient::send(MessageType type, std::span<const std::uint8_t> payload)
{
    _stream->send(type, payload);
    // Reached only when the send did not throw. Every message counts, so ordinary traffic
    // postpones the next ping in poll().
    _last_sent = std::chrono::steady_clock::now();
}

// Turns frame and decryption errors into ApiError but lets StreamClosed through, because its
// meaning depends on the caller: await_reply() throws its own text, poll() returns false.
std::optional<ApiMessage> ApiClient::receive(std::chrono::milliseconds timeout)
{
    try {
        auto message = _stream->receive(timeout);
        // Only a real message counts as a sign of life; a wait that ends empty leaves the silence
        // running.
        if (message) {
            _last_received = std::chrono::steady_clock::now();
        }
        return message;
    } catch (const FrameError& error) {
        fail_on_frame(error);
    } catch (const NoiseError& error) {
        throw ApiError(std::string("Verschlüsselte Nachricht des Proxys ist ungültig: ") + error.what());
    }
}

DeviceInfoResponse ApiClient::device_info()
{
    send(MessageType::device_info_request);
    const ApiMessage reply = await_reply(MessageType::device_info_response,
        "Verbindung beim Abfragen der Geräteinformationen verloren", "Der Proxy liefert keine Geräteinformationen");
    try {
        return decode_device_info_response(reply.payload);
    } catch (const ApiDecodeError& error) {
        throw ApiError(std::string("Ungültige Geräteinformationen vom Proxy: ") + error.what());
    }
}

// The handler runs inside dispatch(), on the thread that is in poll() or waiting for a reply, and
// subscribing alone delivers nothing. A second call replaces the handler.
void ApiClient::subscribe_raw(RawHandler handler)
{
    _raw_handler = std::move(handler);
    send(MessageType::subscribe_ble_advertisements, encode(SubscribeAdvertisementsRequest {SUBSCRIBE_RAW}));
}

// Flags of 0 leave out the raw flag, so the proxy sends advertisements it has already parsed, one
// per message.
void ApiClient::subscribe_parsed(ParsedHandler handler)
{
    _parsed_handler = std::move(handler);
    send(MessageType::subscribe_ble_advertisements, encode(SubscribeAdvertisementsRequest {0}));
}

void ApiClient::unsubscribe()
{
    // Cleared even without a connection; advertisements still on their way then meet an empty
    // handler in dispatch() and are dropped undecoded.
    _raw_handler = nullptr;
    _parsed_handler = nullptr;
    if (is_connected() && !_options.stop.stop_requested()) {
        send(MessageType::unsubscribe_ble_advertisements);
    }
}

// Returns false only when the proxy has said goodbye and the stream is closed; message types not
// handled here return true, and bad content throws.
bool ApiClient::dispatch(const ApiMessage& message)
{
    try {
        switch (static_cast<MessageType>(message.type)) {
        case MessageType::ping_request:
            send(MessageType::ping_response);
            break;
        case MessageType::disconnect_request:
            // The answer must go out before the stream is closed.
            send(MessageType::disconnect_response);
            _stream->close();
            _closed = true;
            return false;
        case MessageType::connect_response:
            if (decode_connect_response(message.payload).invalid_password) {
                throw ApiError("Der Proxy verlangt ein API-Passwort; Hygrowart unterstützt nur Noise-Schlüssel");
            }
            break;
        case MessageType::ble_raw_advertisements:
            if (_raw_handler) {
                _raw_handler(decode_raw_advertisements(message.payload));
            }
            break;
        case MessageType::ble_advertisement:
            if (_parsed_handler) {
                _parsed_handler(decode_parsed_advertisement(message.payload));
            }
            break;
        default:
            break; // pings answered, time requests and everything else we do not use
        }
    } catch (const ApiDecodeError& error) {
        throw ApiError(std::string("Ungültige Nachricht vom Proxy: ") + error.what());
    }
    return true;
}

// Returns true when `timeout` has passed with the connection still up, false when it is gone.
// Silence and ping are checked once per pass, so a quiet poll of 5 s looks at them only at its
// start and end. A timeout of 0 makes these checks but reads nothing.
bool ApiClient::poll(std::chrono::milliseconds timeout)
{
    if (!is_connected()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
        while (true) {
            const auto now = std::chrono::steady_clock::now();
            // With a ping interval of 20 s and a limit of 60 s, a mute proxy is pinged after 20 s
            // and 40 s and given up at 60 s. Any answer to a ping resets this through receive(),
            // although dispatch() ignores its content.
            if (now - _last_received >= _options.silence_limit) {
                throw ApiError("Der Proxy schweigt seit "
                    + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(_options.silence_limit).count())
                    + " s – Verbindung gilt als verloren");
            }
            if (now - _last_sent >= _options.ping_interval) {
                send(MessageType::ping_request);
            }
            if (now >= deadline) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            const auto message = receive(left);
            if (message && !dispatch(*message)) {
                return false;
            }
        }
    } catch (const StreamClosed&) {
        _closed = true;
        return false;
    }
}

// Can also be called before a connect or after the connection has ended; it then just closes what
// exists and marks the client closed.
void ApiClient::disconnect()
{
    if (!is_connected() || _options.stop.stop_requested()) {
        // Stopped: the socket is shut down already, and nobody waits for a goodbye.
        if (_stream) {
            _stream->close();
        }
        _closed = true;
        return;
    }
    try {
        send(MessageType::disconnect_request);
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Reads from the stream directly, past dispatch(), so late advertisements no longer
            // reach a handler. The deadline is checked between waits of 200 ms: one begun at 0.9 s
            // may last until about 1.1 s.
            const auto message = _stream->receive(200ms);
            if (message && message->type == static_cast<std::uint16_t>(MessageType::disconnect_response)) {
                break;
            }
        }
    } catch (const std::exception&) {
        // Closing anyway; the proxy may already be gone.
    }
    _stream->close();
    _closed = true;
}

} // namespace hygrowart::esphome
