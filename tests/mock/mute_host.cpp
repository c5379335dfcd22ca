/*
 * Runs a loopback host that leaves its clients waiting, in one of two ways. To take connections, a
 * worker thread polls the listener and the accepted sockets and collects what arrives, without
 * ever sending. To drop connects, no thread runs: the constructor fills a tiny accept queue with
 * its own sockets, and later clients hang in SYN_SENT. Tests call wait_for_client to learn that a
 * client is stuck; it looks at the collected data under the mutex, or at the system's TCP table.
 * The destructor stops the worker before it closes the sockets.
 */
#include "mock/mute_host.h"

#include "platform/socket_calls.h"

#ifdef _WIN32
#include <iphlpapi.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace hygrowart::testing {

namespace {

#ifdef _WIN32
// Winsock counts its users; the host is one for as long as it lives.
struct SocketLibrary {
    SocketLibrary()
    {
        WSADATA data {};
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
#endif

// The header keeps sockets as plain integers, so each use of a system call converts back through
// here.
NativeSocket handle_of(std::intptr_t value)
{
    return static_cast<NativeSocket>(value);
}

// Port and address go in network byte order. Port 0 asks the system for a free port when binding.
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
#ifdef _WIN32
    // A function static is set up once per process, by the first host built, and before the first
    // socket call below.
    static const SocketLibrary library;
#endif
    const NativeSocket listener = ::socket(AF_INET, SOCK_STREAM, 0);
    _listener = static_cast<std::intptr_t>(listener);
    sockaddr_in address = loopback(0);
    SocketLength length = sizeof address;
    // The order matters: getsockname can name the chosen port only after bind. The backlog of 0
    // keeps the queue as short as the system allows, so that a few fillers are enough; a host that
    // accepts gets room for 16.
    if (listener == static_cast<NativeSocket>(-1)
        || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, kind == Kind::drops_connects ? 0 : 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("mute host: no listening socket");
    }
    _port = ntohs(address.sin_port);
    if (kind == Kind::drops_connects) {
        // Nobody accepts: a few connects fill the queue, and the kernel drops every later SYN.
        for (int index = 0; index < 4; ++index) {
            const NativeSocket filler = ::socket(AF_INET, SOCK_STREAM, 0);
            // Must come before connect: a filler whose SYN is dropped would otherwise block the
            // constructor.
            set_socket_non_blocking(filler);
            const sockaddr_in target = loopback(_port);
            ::connect(filler, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            // The system picks the filler's own port during connect. It is noted because a filler
            // may hang in SYN_SENT itself and must not be taken for a client.
            sockaddr_in local {};
            SocketLength local_length = sizeof local;
            ::getsockname(filler, reinterpret_cast<sockaddr*>(&local), &local_length);
            _fillers.push_back(static_cast<std::intptr_t>(filler));
            _filler_ports.push_back(ntohs(local.sin_port));
        }
        return;
    }
    _thread.start("mute-host", [this](const std::stop_token& stop) {
        std::vector<SocketPoll> watched;
        while (!stop.stop_requested()) {
            // Built anew in each pass, with the listener at index 0 and the connections from index
            // 1.
            watched.assign(1, SocketPoll {handle_of(_listener), POLLIN, 0});
            {
                // The lock covers the copying only. Held during the poll, it would keep
                // wait_for_client waiting.
                const std::lock_guard lock(_mutex);
                for (const std::intptr_t connection : _connections) {
                    watched.push_back({handle_of(connection), POLLIN, 0});
                }
            }
            // The wait ends after 20 ms even when nothing happens, so that a stop request is
            // noticed soon.
            if (poll_sockets(watched, 20) <= 0) {
                continue;
            }
            if (watched[0].revents & POLLIN) {
                // The new connection is not in the watched list yet; its data is read from the
                // next pass on.
                const NativeSocket connection = ::accept(handle_of(_listener), nullptr, nullptr);
                const std::lock_guard lock(_mutex);
                _connections.push_back(static_cast<std::intptr_t>(connection));
            }
            for (std::size_t index = 1; index < watched.size(); ++index) {
                if (watched[index].revents & POLLIN) {
                    char buffer[4096];
                    // Ready to read: recv does not wait.
                    const auto got = ::recv(watched[index].sock, buffer, sizeof buffer, 0);
                    // Data from all connections goes into one string in the order it is read. A
                    // closed or failed connection gives 0 or less and adds nothing; its socket
                    // stays in the list until the destructor.
                    if (got > 0) {
                        const std::lock_guard lock(_mutex);
                        _received.append(buffer, static_cast<std::size_t>(got));
                    }
                }
            }
        }
    });
}

// The worker uses the listener and the connections, so it has to end first. After that, the list
// can be read here without the lock.
MuteHost::~MuteHost()
{
    _thread.stop();
    for (const std::intptr_t connection : _connections) {
        close_socket(handle_of(connection));
    }
    for (const std::intptr_t filler : _fillers) {
        close_socket(handle_of(filler));
    }
    close_socket(handle_of(_listener));
}

#ifdef _WIN32
bool MuteHost::connect_waiting() const
{
    // A client connection in SYN_SENT towards this port that is not one of the fillers.
    ULONG size = 0;
    // The first call only asks for the size needed. The table can grow before the second call, so
    // there is room for 16 more rows.
    GetTcpTable(nullptr, &size, FALSE);
    std::vector<unsigned char> buffer(size + 16 * sizeof(MIB_TCPROW));
    size = static_cast<ULONG>(buffer.size());
    auto* table = reinterpret_cast<MIB_TCPTABLE*>(buffer.data());
    // A failed query counts as no client yet; wait_for_client asks again until its deadline.
    if (GetTcpTable(table, &size, FALSE) != NO_ERROR) {
        return false;
    }
    for (DWORD index = 0; index < table->dwNumEntries; ++index) {
        const MIB_TCPROW& row = table->table[index];
        const int remote = ntohs(static_cast<std::uint16_t>(row.dwRemotePort));
        const int local = ntohs(static_cast<std::uint16_t>(row.dwLocalPort));
        if (row.dwState == MIB_TCP_STATE_SYN_SENT && remote == _port
            && std::find(_filler_ports.begin(), _filler_ports.end(), local) == _filler_ports.end()) {
            return true;
        }
    }
    return false;
}
#else
bool MuteHost::connect_waiting() const
{
    // A client socket in SYN_SENT (state 02) towards this port that is not one of the fillers.
    char port_text[8];
    // The kernel's table writes ports as four capital hex digits after a colon, so port 8080 is
    // looked for as ":1F90" at the end of the address.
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
    // The first line holds the column titles.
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
#endif

// Checks first and looks at the clock afterwards, so even a timeout of zero gets one full check.
// The text is compared only for a host that takes connections, and it may have arrived in several
// parts.
bool MuteHost::wait_for_client(std::chrono::milliseconds timeout, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool arrived = false;
        if (_kind == Kind::drops_connects) {
            arrived = connect_waiting();
        } else {
            // The lock ends with this branch, so the worker can add data during the sleep below.
            const std::lock_guard lock(_mutex);
            arrived = !_connections.empty() && _received.find(text) != std::string::npos;
        }
        if (arrived) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace hygrowart::testing
