/*
 * Opens a loopback listener and then behaves in one of two ways. With drops_connects the
 * constructor jams the accept queue with its own sockets, starts no thread, and clients are found
 * by reading the kernel's socket table. Otherwise a worker thread accepts and reads, and
 * wait_for_client looks at what it has gathered in _connections and _received, which both sides
 * touch under _mutex.
 */
#include "mock/mute_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hygrowart::testing {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

MuteHost::MuteHost(Kind kind) : _kind(kind)
{
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free port, and getsockname then overwrites address
    // with the real one. A backlog of 0 keeps the queue so short that a few fillers jam it.
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(_listener, kind == Kind::drops_connects ? 0 : 16) != 0
        || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("mute host: no listening socket");
    }
    _port = ntohs(address.sin_port);
    if (kind == Kind::drops_connects) {
        // Nobody accepts: a few connects fill the queue, and the kernel drops every later SYN.
        for (int index = 0; index < 4; ++index) {
            // Non-blocking, because a filler that finds the queue full would otherwise hang the
            // constructor in connect.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const sockaddr_in target = loopback(_port);
            ::connect(filler, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            sockaddr_in local {};
            socklen_t local_length = sizeof local;
            ::getsockname(filler, reinterpret_cast<sockaddr*>(&local), &local_length);
            // The local port is already assigned although the handshake may be unfinished.
            // connect_waiting needs it to tell fillers from real clients.
            _fillers.push_back(filler);
            _filler_ports.push_back(ntohs(local.sin_port));
        }
        return;
    }
    _thread.start("mute-host", [this](const std::stop_token& stop) {
        std::vector<pollfd> watched;
        while (!stop.stop_requested()) {
            // Rebuilt each round so that new connections are included. Index 0 stays the listener
            // and connections start at 1.
            watched.assign(1, pollfd {_listener, POLLIN, 0});
            {
                const std::lock_guard lock(_mutex);
                for (const int connection : _connections) {
                    watched.push_back({connection, POLLIN, 0});
                }
            }
            // The lock is not held here, so a waiting test can look in meanwhile. The 20 ms limit
            // bounds how long a stop request goes unnoticed on a quiet host.
            if (::poll(watched.data(), watched.size(), 20) <= 0) {
                continue;
            }
            if (watched[0].revents & POLLIN) {
                const int connection = ::accept(_listener, nullptr, nullptr);
                const std::lock_guard lock(_mutex);
                _connections.push_back(connection);
            }
            // Walks the snapshot, so a connection accepted just above is first read in the next
            // round.
            for (std::size_t index = 1; index < watched.size(); ++index) {
                if (watched[index].revents & POLLIN) {
                    char buffer[4096];
                    const auto got = ::recv(watched[index].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0) {
                        const std::lock_guard lock(_mutex);
                        // Bytes of all connections go into one buffer in the order they are read.
                        _received.append(buffer, static_cast<std::size_t>(got));
                    }
                }
            }
        }
    });
}

MuteHost::~MuteHost()
{
    // Must come first: the thread uses these descriptors and appends to _connections, which is
    // read below without the lock.
    _thread.stop();
    for (const int connection : _connections) {
        ::close(connection);
    }
    for (const int filler : _fillers) {
        ::close(filler);
    }
    ::close(_listener);
}

bool MuteHost::connect_waiting() const
{
    // A client socket in SYN_SENT (state 02) towards this port that is not one of the fillers.
    char port_text[8];
    // The table writes ports as four upper-case hex digits after the address, so port 8080 is
    // matched as ":1F90".
    std::snprintf(port_text, sizeof port_text, ":%04X", _port);
    const auto filler = [this](const std::string& local) {
        for (const int port : _filler_ports) {
            char own[8];
            std::snprintf(own, sizeof own, ":%04X", port);
            if (local.ends_with(own)) {
                return true;
            }
        }
        return false;
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the line of column headings.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (remote.ends_with(port_text) && state == "02" && !filler(local)) {
            return true;
        }
    }
    return false;
}

bool MuteHost::wait_for_client(std::chrono::milliseconds timeout, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool arrived = false;
        if (_kind == Kind::drops_connects) {
            arrived = connect_waiting();
        } else {
            const std::lock_guard lock(_mutex);
            // The search covers everything received so far, so a text split over several reads is
            // found. An empty text matches at position 0, which leaves the connection as the only
            // condition.
            arrived = !_connections.empty() && _received.find(text) != std::string::npos;
        }
        if (arrived) {
            return true;
        }
        // Checked after the condition, so even a zero time-out looks once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace hygrowart::testing
