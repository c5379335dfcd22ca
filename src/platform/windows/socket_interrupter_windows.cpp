#include "platform/socket_interrupter.h"

#include <winsock2.h>

#include <windows.h>

namespace hygrowart {

namespace {

std::intptr_t duplicate(std::intptr_t native_socket)
{
    const auto socket = static_cast<SOCKET>(native_socket);
    if (socket == INVALID_SOCKET) {
        return static_cast<std::intptr_t>(INVALID_SOCKET);
    }
    // A second descriptor of the same socket: closing it leaves the original open, shutting it
    // down shuts the shared socket down.
    WSAPROTOCOL_INFOW info {};
    if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &info) != 0) {
        return static_cast<std::intptr_t>(INVALID_SOCKET);
    }
    return static_cast<std::intptr_t>(
        WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED));
}

} // namespace

SocketInterrupter::SocketInterrupter(std::intptr_t native_socket) : _handle(duplicate(native_socket)) { }

SocketInterrupter::~SocketInterrupter()
{
    if (static_cast<SOCKET>(_handle) != INVALID_SOCKET) {
        closesocket(static_cast<SOCKET>(_handle));
    }
}

void SocketInterrupter::interrupt() const noexcept
{
    if (static_cast<SOCKET>(_handle) != INVALID_SOCKET) {
        shutdown(static_cast<SOCKET>(_handle), SD_BOTH);
    }
}

} // namespace hygrowart
