#pragma once

// The socket calls, types and flags that differ between Winsock and POSIX, for code that serves
// connections a library has accepted (the peer receiver). Brings in the system's socket headers.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <vector>

namespace hygrowart {

#ifdef _WIN32
using NativeSocket = SOCKET;
using SocketLength = int;
inline constexpr int SHUTDOWN_WRITE = SD_SEND;
inline constexpr int SHUTDOWN_BOTH = SD_BOTH;
inline constexpr int SEND_FLAGS = 0;
#else
using NativeSocket = int;
using SocketLength = socklen_t;
inline constexpr int SHUTDOWN_WRITE = SHUT_WR;
inline constexpr int SHUTDOWN_BOTH = SHUT_RDWR;
// A peer that has gone away makes send() fail instead of ending the process.
inline constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif

void close_socket(NativeSocket sock);
// Makes a listening socket the only one on its port: a second program that binds the same port
// fails instead of taking a share of the connections. A port the last run left in TIME_WAIT can
// still be bound again at once.
void make_exclusive_listener(NativeSocket sock);
// Waits up to `milliseconds` for one of `events` (POLLIN, POLLOUT): > 0 when the socket is ready,
// 0 after the time-out, < 0 on an error.
int poll_socket(NativeSocket sock, short events, int milliseconds);

struct SocketPoll {
    NativeSocket sock;
    short events = 0;
    short revents = 0; // set by poll_sockets
};
// poll_socket for many sockets at once: sets each entry's `revents` and returns how many are
// ready, 0 after the time-out, < 0 on an error.
int poll_sockets(std::vector<SocketPoll>& entries, int milliseconds);
// Makes a listening socket's accept return at once when no connection waits.
bool set_socket_non_blocking(NativeSocket sock);
// One connection waiting on a non-blocking listening socket, as a blocking socket, with the
// client's address; nothing when none waits.
std::optional<NativeSocket> accept_connection(NativeSocket listener, sockaddr_storage& client);

} // namespace hygrowart
