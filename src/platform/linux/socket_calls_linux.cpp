/*
 * Passes both calls straight to POSIX close and poll, returning poll's result unchanged.
 */
#include "platform/socket_calls.h"

#include <unistd.h>

namespace hygrowart {

void close_socket(NativeSocket sock)
{
    ::close(sock);
}

int poll_socket(NativeSocket sock, short events, int milliseconds)
{
    pollfd entry {sock, events, 0};
    return ::poll(&entry, 1, milliseconds);
}

} // namespace hygrowart
