#pragma once

// The door of the central's HTTP receiver. One thread takes every connection and reads its
// request head itself, many at once, before any serving thread is spent on it: a client that
// trickles, stalls or floods header lines costs a few kilobytes and a place in a poll set, and is
// cut off at the head's size, line or time limit. Only a complete head goes on to a serving
// thread, heads that carry the password first. A client address holds only a few connections
// whose head is still coming; more are closed as soon as they are accepted.

#include "platform/socket_calls.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace hygrowart {

inline constexpr std::size_t MAX_HEAD_BYTES = 8192;
inline constexpr std::size_t MAX_HEADER_LINES = 100;
inline constexpr std::chrono::seconds HEAD_DEADLINE(5);
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 4;

// How far the bytes a client sent make up a request head.
struct HeadScan {
    enum class State { incomplete, complete, too_large };
    State state = State::incomplete;
    std::size_t length = 0; // of the complete head, its closing blank line included
    // The Authorization value exactly as sent, blanks around it removed; absent when the head
    // has none. Set when complete.
    std::optional<std::string> authorization;
    bool repeated_authorization = false;
};

// Reads the head as the HTTP library does: lines end with "\n", only lines that end with "\r\n"
// count as header lines, the first such line after the request line that is empty ends it. More
// than MAX_HEAD_BYTES or MAX_HEADER_LINES lines without that end is too large.
HeadScan scan_request_head(std::string_view bytes);

// A connection with a complete head, handed to a serving thread.
struct GatedConnection {
    NativeSocket sock;
    std::string address; // the client's IP address as text
    std::string received; // what arrived so far: the head and perhaps the start of the body
    HeadScan head;
};

class ConnectionGate {
public:
    // Runs on a serving thread with the connection; the gate closes the socket afterwards
    // (after taking for a moment what the client still sends, so that a reply sent before the
    // body was read reaches it). `stop` is the gate's: every wait must end soon after it.
    using Serve = std::function<void(GatedConnection& connection, std::stop_token stop)>;
    // Whether a head carries the password: such connections are served first.
    using Trusted = std::function<bool(const HeadScan& head)>;

    static constexpr std::size_t SERVING_THREADS = 16;

    // `listener` is a bound, listening socket; the gate makes it non-blocking and never closes it.
    ConnectionGate(NativeSocket listener, Serve serve, Trusted trusted);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Takes connections until `stop` is requested; then cuts off every connection, joins the
    // serving threads and returns.
    void run(std::stop_token stop);

    struct State;

private:
    std::unique_ptr<State> _state;
};

} // namespace hygrowart
