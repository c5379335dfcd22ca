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

} // namespace hygrowart
