/*
 * Thin wrappers over the POSIX socket calls that keep no state and report failure, where they
 * report it, through the return value. A listener made non-blocking here can be polled and then
 * accepted from without the accept hanging if the client has already gone.
 */
#include "platform/socket_calls.h"

#include <fcntl.h>
#include <unistd.h>

namespace hygrowart {

void close_socket(NativeSocket sock)
{
    ::close(sock);
}

void make_exclusive_listener(NativeSocket sock)
{
    // SO_REUSEADDR only: unlike SO_REUSEPORT, it lets no second socket listen on the port.
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

int poll_socket(NativeSocket sock, short events, int milliseconds)
{
    pollfd entry {sock, events, 0};
    // A positive result can also mean POLLERR, POLLHUP or POLLNVAL, which poll reports unasked; a
    // signal gives -1, with no retry.
    return ::poll(&entry, 1, milliseconds);
}

int poll_sockets(std::vector<SocketPoll>& entries, int milliseconds)
{
    std::vector<pollfd> native;
    native.reserve(entries.size());
    for (const SocketPoll& entry : entries) {
        native.push_back({entry.sock, entry.events, 0});
    }
    const int ready = ::poll(native.data(), native.size(), milliseconds);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        // Overwritten even after a time-out or error, so a reused entry never keeps the last
        // round's events.
        entries[index].revents = ready > 0 ? native[index].revents : short(0);
    }
    return ready;
}

bool set_socket_non_blocking(NativeSocket sock)
{
    // F_SETFL replaces all status flags, so the current ones are read first and kept.
    const int flags = ::fcntl(sock, F_GETFL, 0);
    return flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<NativeSocket> accept_connection(NativeSocket listener, sockaddr_storage& client)
{
    socklen_t length = sizeof client;
    // A connection does not inherit O_NONBLOCK here; close-on-exec keeps it from child processes.
    const int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
    // Every failure ends here, not just an empty queue.
    if (sock < 0) {
        return std::nullopt;
    }
    return sock;
}

} // namespace hygrowart
