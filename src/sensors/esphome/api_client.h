#pragma once

// Our client of the ESPHome native API, blocking, for one worker thread: connect and log in
// (plaintext or Noise), read the device information, subscribe to Bluetooth LE advertisements,
// keep the connection alive and close it cleanly. Every failure is an ApiError with a German
// text that the status line can show as it is.

#include "platform/socket_interrupter.h"
#include "sensors/esphome/api_stream.h"

#include <QHostAddress>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace hygrowart::esphome {

class ApiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ApiClientOptions {
    std::string host;
    int port = 6053;
    std::string client_info = "Hygrowart";
    // Blank: an unencrypted connection.
    std::string noise_psk;
    std::chrono::milliseconds connect_timeout {10000};
    std::chrono::milliseconds response_timeout {10000};
    // Ping when we sent nothing for this long; give up when the proxy was silent for the other.
    std::chrono::milliseconds ping_interval {20000};
    std::chrono::milliseconds silence_limit {90000};
    // A stop request shuts the connection's socket down from the requesting thread: a connect or
    // a wait for the proxy in progress ends at once (with ApiError, or poll() returning false),
    // and the client no longer talks to the proxy.
    std::stop_token stop;
};

class ApiClient {
public:
    using RawHandler = std::function<void(const RawAdvertisements&)>;
    using ParsedHandler = std::function<void(const ParsedAdvertisement&)>;

    explicit ApiClient(ApiClientOptions options);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // TCP connection (the name is looked up first; only the connect can be stopped), handshake
    // when encrypted, HelloRequest and ConnectRequest sent together; waits only for the
    // HelloResponse, since current firmware no longer answers ConnectRequest.
    void connect();
    const HelloResponse& hello() const { return _hello; }
    DeviceInfoResponse device_info();
    void subscribe_raw(RawHandler handler);
    void subscribe_parsed(ParsedHandler handler);
    void unsubscribe();
    // Handles what arrives within `timeout` (advertisements, pings, the proxy's disconnect) and
    // pings when idle. False once the proxy has ended the connection; throws ApiError when it
    // stayed silent past the limit or sent what is not the protocol.
    bool poll(std::chrono::milliseconds timeout);
    // DisconnectRequest, a short wait for the answer, then the socket closes. Never throws.
    void disconnect();
    bool is_connected() const { return _stream != nullptr && !_closed; }

private:
    enum class ConnectOutcome { connected, failed, no_answer };
    ConnectOutcome connect_within(
        QTcpSocket& socket, const QHostAddress& address, std::chrono::steady_clock::time_point deadline);
    void open_socket();
    void noise_handshake();
    void send(MessageType type, std::span<const std::uint8_t> payload = {});
    // Handles one message; returns false when it ended the connection.
    bool dispatch(const ApiMessage& message);
    std::optional<ApiMessage> receive(std::chrono::milliseconds timeout);
    // The next message of `reply_type` within the response time-out; `lost_text` when the
    // connection ends first, `silent_text` when nothing comes.
    ApiMessage await_reply(MessageType reply_type, const char* lost_text, const char* silent_text);
    [[noreturn]] void fail_on_frame(const FrameError& error);

    ApiClientOptions _options;
    std::unique_ptr<ApiStream> _stream;
    std::optional<InterruptOnStop> _interrupt_on_stop;
    HelloResponse _hello;
    RawHandler _raw_handler;
    ParsedHandler _parsed_handler;
    std::chrono::steady_clock::time_point _last_sent;
    std::chrono::steady_clock::time_point _last_received;
    bool _closed = false;
};

} // namespace hygrowart::esphome
