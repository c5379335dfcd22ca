#include "platform/socket_calls.h"

namespace hygrowart {

void close_socket(NativeSocket sock)
{
    closesocket(sock);
}

void make_exclusive_listener(NativeSocket sock)
{
    // On Windows SO_REUSEADDR would let another socket take the port; SO_EXCLUSIVEADDRUSE refuses it.
    const BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

int poll_socket(NativeSocket sock, short events, int milliseconds)
{
    WSAPOLLFD entry {sock, events, 0};
    return WSAPoll(&entry, 1, milliseconds);
}

int poll_sockets(std::vector<SocketPoll>& entries, int milliseconds)
{
    std::vector<WSAPOLLFD> native;
    native.reserve(entries.size());
    for (const SocketPoll& entry : entries) {
        native.push_back({entry.sock, entry.events, 0});
    }
    const int ready = WSAPoll(native.data(), static_cast<ULONG>(native.size()), milliseconds);
    for (std::size_t index = 0; index < entries.size(); ++index) {
        entries[index].revents = ready > 0 ? native[index].revents : short(0);
    }
    return ready;
}

bool set_socket_non_blocking(NativeSocket sock)
{
    u_long yes = 1;
    return ioctlsocket(sock, FIONBIO, &yes) == 0;
}

std::optional<NativeSocket> accept_connection(NativeSocket listener, sockaddr_storage& client)
{
    int length = sizeof client;
    const SOCKET sock = ::accept(listener, reinterpret_cast<sockaddr*>(&client), &length);
    if (sock == INVALID_SOCKET) {
        return std::nullopt;
    }
    // Winsock hands the listening socket's non-blocking mode on; the connection's reads wait.
    u_long no = 0;
    ioctlsocket(sock, FIONBIO, &no);
    // Programs this one starts (the firewall set-up) get no handle on it.
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
    return sock;
}

} // namespace hygrowart
