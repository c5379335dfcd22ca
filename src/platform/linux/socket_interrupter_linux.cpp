#include "platform/socket_interrupter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hygrowart {

SocketInterrupter::SocketInterrupter(std::intptr_t native_socket)
    : _handle(native_socket < 0 ? -1 : ::fcntl(static_cast<int>(native_socket), F_DUPFD_CLOEXEC, 0))
{
}

SocketInterrupter::~SocketInterrupter()
{
    if (_handle >= 0) {
        ::close(static_cast<int>(_handle));
    }
}

void SocketInterrupter::interrupt() const noexcept
{
    // Linux also wakes a connect that is still waiting for the other side's answer.
    if (_handle >= 0) {
        ::shutdown(static_cast<int>(_handle), SHUT_RDWR);
    }
}

} // namespace hygrowart
