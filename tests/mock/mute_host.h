#pragma once

// Hosts on loopback that never answer, for the tests of stopping a worker in the middle of a
// network wait: one takes every TCP connection and reads what it is sent but never says a
// word; the other lets no connect complete (its accept queue is full, so the kernel drops the
// SYN of every further client).

#include "common/worker_thread.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hygrowart::testing {

class MuteHost {
public:
    enum class Kind { takes_connections, drops_connects };

    explicit MuteHost(Kind kind);
    ~MuteHost();
    MuteHost(const MuteHost&) = delete;
    MuteHost& operator=(const MuteHost&) = delete;

    int port() const { return _port; }
    // takes_connections: a client has connected and sent `text` (empty: anything or nothing).
    // drops_connects: a connect to this host is waiting for its answer (SYN sent).
    bool wait_for_client(std::chrono::milliseconds timeout, const std::string& text = {});

private:
    bool connect_waiting() const;

    // Sockets as integers wide enough for a Winsock SOCKET (platform/socket_calls.h has the type).
    Kind _kind;
    std::intptr_t _listener = -1;
    int _port = 0;
    std::vector<std::intptr_t> _fillers;
    std::vector<int> _filler_ports;
    std::mutex _mutex;
    std::vector<std::intptr_t> _connections;
    std::string _received;
    WorkerThread _thread;
};

} // namespace hygrowart::testing
