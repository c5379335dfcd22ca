#include "platform/socket_calls.h"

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
    return ::poll(&entry, 1, milliseconds);
}

} // namespace hygrowart
