#pragma once

// One native-API connection's byte stream over a blocking QTcpSocket, shared by our client and
// by the proxy simulator: reading with a time limit, whole frames out, messages in and out in
// plaintext or through the Noise transport once a handshake has finished.

#include "sensors/esphome/api_frame.h"
#include "sensors/esphome/noise.h"

#include <QTcpSocket>

#include <chrono>
#include <memory>
#include <optional>

namespace hygrowart::esphome {

// The peer closed the connection (or it broke) while we waited for it.
class StreamClosed : public std::runtime_error {
public:
    StreamClosed() : std::runtime_error("connection closed by peer") { }
};

class ApiStream {
public:
    explicit ApiStream(std::unique_ptr<QTcpSocket> socket);

    QTcpSocket& socket() { return *_socket; }
    FrameBuffer& buffer() { return _buffer; }
    bool encrypted() const { return _transport.has_value(); }
    void set_transport(NoiseTransport transport) { _transport = std::move(transport); }

    void write_raw(std::span<const std::uint8_t> bytes);
    void send(MessageType type, std::span<const std::uint8_t> payload = {});
    // Waits up to `timeout` for more bytes; false when none came. Throws StreamClosed.
    bool read_more(std::chrono::milliseconds timeout);
    // A whole frame already buffered (Noise: the frame body), or nothing.
    std::optional<Bytes> buffered_noise_frame() { return _buffer.next_noise(); }
    // The next message, waiting at most `timeout` for it; nothing when it did not come in time.
    // Throws StreamClosed, FrameError or NoiseError (a frame that fails authentication).
    std::optional<ApiMessage> receive(std::chrono::milliseconds timeout);
    // A whole Noise frame body, waiting at most `timeout`.
    std::optional<Bytes> receive_noise_frame(std::chrono::milliseconds timeout);
    void close();

private:
    std::optional<ApiMessage> buffered_message();

    std::unique_ptr<QTcpSocket> _socket;
    FrameBuffer _buffer;
    std::optional<NoiseTransport> _transport;
};

// The Noise prologue for a client hello frame body (empty for every current client).
Bytes noise_prologue(std::span<const std::uint8_t> client_hello_body);

} // namespace hygrowart::esphome
