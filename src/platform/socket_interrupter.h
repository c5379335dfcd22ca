#pragma once

// Breaking a blocking socket call from another thread. A network library owns its socket and
// closes it when it likes, so another thread must not keep the bare number: once closed, the
// number may already name an unrelated socket. SocketInterrupter therefore holds a second
// handle on the same socket; shutting that down ends a connect in progress, makes a waiting read
// see the end of the stream and a write fail, in whichever thread they wait.

#include "common/stop_callback.h"

#include <cstdint>
#include <stop_token>

namespace hygrowart {

class SocketInterrupter {
public:
    // A second handle on `native_socket` (a descriptor; a SOCKET on Windows). An invalid socket,
    // or one that cannot be duplicated, gives an interrupter that does nothing.
    explicit SocketInterrupter(std::intptr_t native_socket);
    ~SocketInterrupter();
    SocketInterrupter(const SocketInterrupter&) = delete;
    SocketInterrupter& operator=(const SocketInterrupter&) = delete;

    // Shuts the socket down in both directions. Any thread, any number of times.
    void interrupt() const noexcept;

private:
    std::intptr_t _handle;
};

// While it lives, a stop request on `stop` interrupts the socket; at once when stop was
// requested before. Its end waits for an interrupt that is running on another thread.
class InterruptOnStop {
public:
    InterruptOnStop(const std::stop_token& stop, std::intptr_t native_socket)
        : _socket(native_socket), _on_stop(stop, Interrupt {&_socket})
    {
    }

private:
    struct Interrupt {
        const SocketInterrupter* socket;
        void operator()() const noexcept { socket->interrupt(); }
    };
    SocketInterrupter _socket;
    StopCallback<Interrupt> _on_stop;
};

} // namespace hygrowart
