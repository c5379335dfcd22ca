/*
 * Maps closing and polling one socket onto Winsock; callers get WSAPoll's result, not the returned
 * event bits.
 */
#include "platform/socket_calls.h"

namespace hygrowart {

void close_socket(NativeSocket sock)
{
    closesocket(sock);
}

int poll_socket(NativeSocket sock, short events, int milliseconds)
{
    WSAPOLLFD entry {sock, events, 0};
    return WSAPoll(&entry, 1, milliseconds);
}

} // namespace hygrowart
