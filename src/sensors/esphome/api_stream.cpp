/*
 * Carries messages over a blocking socket, plaintext until `_transport` is set and encrypted from
 * then on. Sending frames the message and pushes it out before returning. Receiving alternates
 * between looking for a whole frame in `_buffer` and reading more from the socket until the
 * deadline. A time-out gives an empty result, whereas a connection that has ended throws
 * StreamClosed once its last bytes are used up.
 */
#include "sensors/esphome/api_stream.h"

namespace hygrowart::esphome {

namespace {

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline)
{
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never negative, because Qt takes a wait of -1 as one without a limit.
    return std::max(left, std::chrono::milliseconds(0));
}

} // namespace

ApiStream::ApiStream(std::unique_ptr<QTcpSocket> socket) : _socket(std::move(socket)) { }

void ApiStream::write_raw(std::span<const std::uint8_t> bytes)
{
    // A connection that has ended takes nothing more; the next read reports the end.
    if (_socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    _socket->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    // Blocking use without an event loop: push the bytes out now.
    while (_socket->bytesToWrite() > 0 && _socket->state() == QAbstractSocket::ConnectedState) {
        // The limit holds for each wait, not for the whole message, so a slow peer that keeps
        // accepting bytes is not cut off.
        if (!_socket->waitForBytesWritten(5000)) {
            break;
        }
    }
}

void ApiStream::send(MessageType type, std::span<const std::uint8_t> payload)
{
    const auto id = static_cast<std::uint16_t>(type);
    if (_transport) {
        const Bytes plain = noise_message_plaintext(id, payload);
        write_raw(noise_frame(_transport->send.encrypt({}, plain)));
    } else {
        write_raw(plaintext_frame(id, payload));
    }
}

// True when bytes were added to the buffer, false when the time ran out.
bool ApiStream::read_more(std::chrono::milliseconds timeout)
{
    if (_socket->bytesAvailable() == 0) {
        if (_socket->state() != QAbstractSocket::ConnectedState) {
            throw StreamClosed();
        }
        if (!_socket->waitForReadyRead(static_cast<int>(timeout.count()))) {
            if (_socket->state() != QAbstractSocket::ConnectedState
                || _socket->error() != QAbstractSocket::SocketTimeoutError) {
                // The peer may send its last bytes and close at once; these are read first, and
                // the following call reports the end.
                if (_socket->bytesAvailable() == 0) {
                    throw StreamClosed();
                }
            } else {
                return false;
            }
        }
    }
    const QByteArray bytes = _socket->readAll();
    _buffer.append(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
    return !bytes.isEmpty();
}

std::optional<ApiMessage> ApiStream::buffered_message()
{
    if (!_transport) {
        return _buffer.next_plaintext();
    }
    const auto body = _buffer.next_noise();
    if (!body) {
        return std::nullopt;
    }
    // Noise numbers its messages implicitly, so each body must be decrypted once and in order of
    // arrival.
    return parse_noise_message(_transport->receive.decrypt({}, *body));
}

std::optional<ApiMessage> ApiStream::receive(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The buffer comes first: one read can bring several frames, and waiting would delay those
        // already here.
        if (auto message = buffered_message()) {
            return message;
        }
        // The clock is checked too, because the wait is rounded down to whole milliseconds and can
        // end slightly early.
        if (!read_more(remaining(deadline)) && std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

// Returns the body as it came, without decryption, whether or not `_transport` is set.
std::optional<Bytes> ApiStream::receive_noise_frame(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto body = _buffer.next_noise()) {
            return body;
        }
        if (!read_more(remaining(deadline)) && std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

void ApiStream::close()
{
    if (_socket->state() == QAbstractSocket::ConnectedState) {
        _socket->flush();
        _socket->disconnectFromHost();
        if (_socket->state() != QAbstractSocket::UnconnectedState) {
            _socket->waitForDisconnected(1000);
        }
    }
    // Discards whatever is left after the wait of at most one second, so the socket ends up
    // unconnected in every case.
    _socket->abort();
}

// Both ends mix these bytes into the handshake, which fails if they differ at all. An empty body
// gives the twelve characters of the tag and two zero bytes.
Bytes noise_prologue(std::span<const std::uint8_t> client_hello_body)
{
    const std::string_view tag = "NoiseAPIInit";
    Bytes prologue(tag.begin(), tag.end());
    prologue.push_back(static_cast<std::uint8_t>(client_hello_body.size() >> 8));
    prologue.push_back(static_cast<std::uint8_t>(client_hello_body.size()));
    prologue.insert(prologue.end(), client_hello_body.begin(), client_hello_body.end());
    return prologue;
}

} // namespace hygrowart::esphome
