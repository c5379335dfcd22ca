/*
 * Carries each accepted socket through a fixed path on one polling thread: its bytes collect in
 * `reading` until `scan_request_head` finds the end of the head, then it waits in one of two
 * queues for a serving thread, comes back through `served`, and is drained in `lingering` before
 * it is closed. `round` drives this path and is the unit `run` repeats until the stop. Only the
 * two queues and `served` are shared between threads, under `mutex`; the other lists and counters
 * belong to the polling thread and need no lock. On shutdown the serving threads are joined before
 * the remaining sockets are closed.
 */
#include "exchange/peer_sync_gate.h"

#include "common/stop_wait.h"

#include "exchange/peer_sync_internal.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace hygrowart {

namespace {

// Open connections whose head is still coming; beyond this the oldest of them makes room.
constexpr std::size_t MAX_READING_CONNECTIONS = 512;
// Complete heads waiting for a serving thread, for each of the two lines; beyond this a new one
// is closed.
constexpr std::size_t MAX_WAITING_HEADS = 256;
// Connections that are closing; beyond this a closing one is closed at once.
constexpr std::size_t MAX_LINGERING_CONNECTIONS = 512;
// After its reply a connection is read and thrown away for this long, or up to this much.
constexpr std::chrono::milliseconds LINGER_TIME(500);
constexpr std::size_t LINGER_BYTES = 2'000'000;
// The longest a round sleeps in its poll. Nothing wakes the poll when a serving thread hands a
// socket back or a stop is requested, so both can go unnoticed for about this long.
constexpr std::chrono::milliseconds POLL_INTERVAL(50);
constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL(10);
// Also bounds the buffer of a connection: a head still incomplete holds at most 8192 bytes, so one
// more read brings it to 12288 at most before the scan decides.
constexpr std::size_t READ_CHUNK = 4096;

// Folds only A to Z, whatever the locale. The sizes are compared first because `std::equal` would
// otherwise read past the end of a shorter `right`.
bool ascii_equal_ignoring_case(std::string_view left, std::string_view right)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return left.size() == right.size()
        && std::equal(left.begin(), left.end(), right.begin(), [&](char a, char b) { return lower(a) == lower(b); });
}

bool space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

// The key for counting connections per client. The port is left out, so all connections from one
// IP address share a count; a family other than IPv4 or IPv6 gives an empty text.
std::string address_text(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    }
    return text;
}

// Written out by hand because an oversized head never reaches the HTTP library. It is built once,
// on first use, and Content-Length is taken from the body, here 40 bytes.
const std::string& too_large_reply()
{
    static const std::string reply = [] {
        const std::string body = R"({"ok":false,"error":"headers too large"})";
        return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: "
            + std::to_string(body.size())
            + "\r\nContent-Type: application/json; charset=utf-8\r\nServer: HygrowartPeer/1\r\n\r\n" + body;
    }();
    return reply;
}

} // namespace

// Starts from the first byte on every call and keeps no state between calls, so the caller passes
// everything received so far. Example: "GET / HTTP/1.1\r\nA: b\r\n\r\n" has lines ending at 16, 22
// and 24, which gives `complete` with a length of 24; any bytes after that are left for the body.
HeadScan scan_request_head(std::string_view bytes)
{
    HeadScan scan;
    std::optional<std::string> authorization;
    std::size_t position = 0;
    std::size_t header_lines = 0;
    bool request_line = true;
    for (;;) {
        const std::size_t end = bytes.find('\n', position);
        if (end == std::string_view::npos) {
            // No further line end has arrived. Without this check a single endless line would stay
            // `incomplete` and its buffer would keep growing.
            if (bytes.size() > MAX_HEAD_BYTES) {
                scan.state = HeadScan::State::too_large;
            }
            return scan;
        }
        std::string_view line = bytes.substr(position, end + 1 - position);
        position = end + 1;
        // Compares the end of the line, not the size of the buffer, so a short head followed by
        // many body bytes still counts as complete.
        if (position > MAX_HEAD_BYTES) {
            scan.state = HeadScan::State::too_large;
            return scan;
        }
        if (request_line) {
            request_line = false;
            continue;
        }
        // A bare "\n" is not the closing blank line. It falls through to the count below, so a
        // flood of such lines also reaches the limit.
        const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
        if (crlf && line.size() == 2) {
            scan.state = HeadScan::State::complete;
            scan.length = position;
            scan.authorization = std::move(authorization);
            return scan;
        }
        // The request line and the closing blank line are not counted: 100 header lines pass, the
        // 101st makes the head too large.
        if (++header_lines > MAX_HEADER_LINES) {
            scan.state = HeadScan::State::too_large;
            return scan;
        }
        if (!crlf) {
            continue; // the library skips a line without "\r\n"; so does the gate
        }
        line.remove_suffix(2);
        while (!line.empty() && space_or_tab(line.back())) {
            line.remove_suffix(1);
        }
        const std::size_t colon = line.find(':');
        // The name must reach right up to the colon; "Authorization :" with a blank before the
        // colon does not match.
        if (colon == std::string_view::npos || !ascii_equal_ignoring_case(line.substr(0, colon), "Authorization")) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && space_or_tab(value.front())) {
            value.remove_prefix(1);
        }
        // The first value is kept and a later one only sets the flag, even when both are equal.
        // What a repeated header means is left to whoever reads the scan.
        if (authorization) {
            scan.repeated_authorization = true;
        } else {
            // Copied, because `line` points into the caller's buffer and the scan outlives that
            // view.
            authorization = std::string(value);
        }
    }
}

// --- The gate.

struct ConnectionGate::State {
    NativeSocket listener;
    Serve serve;
    Trusted trusted;

    // Shared with the serving threads.
    std::mutex mutex;
    std::condition_variable_any changed;
    // A socket in either queue belongs to the gate until a serving thread takes it out; those left
    // at the stop are closed by `close_all`.
    std::deque<GatedConnection> trusted_heads;
    std::deque<GatedConnection> other_heads;
    // Back to the gate to be closed, with whether the connection counts for its address.
    struct Served {
        NativeSocket sock;
        std::string address;
    };
    std::vector<Served> served;

    // The gate's thread only.
    struct Reading {
        NativeSocket sock;
        std::string address;
        std::string received;
        // Set once on accepting and not extended by arriving bytes, so a client cannot prolong its
        // stay by sending slowly.
        std::chrono::steady_clock::time_point deadline;
    };
    struct Lingering {
        NativeSocket sock;
        std::string address;
        std::chrono::steady_clock::time_point deadline;
        std::size_t drained = 0;
    };
    // In order of acceptance: new connections go to the back and `round` keeps the order, so the
    // front is the oldest.
    std::vector<Reading> reading;
    std::vector<Lingering> lingering;
    // Connections per client address whose head is still coming.
    std::map<std::string, std::size_t> per_address;

    struct Refusals {
        std::size_t per_address = 0;
        std::size_t too_large = 0;
        std::size_t too_slow = 0;
        // Counts both readers evicted to make room and complete heads that found their queue full.
        std::size_t crowded = 0;
    } refusals;
    std::chrono::steady_clock::time_point refusals_logged = std::chrono::steady_clock::now();

    // Must run exactly once for each connection that was counted on accepting. An entry is erased
    // at zero, so the map does not grow with every address ever seen.
    void uncount(const std::string& address)
    {
        if (const auto found = per_address.find(address); found != per_address.end() && --found->second == 0) {
            per_address.erase(found);
        }
    }

    // Closes a connection still reading its head.
    void release(NativeSocket sock, const std::string& address)
    {
        close_socket(sock);
        uncount(address);
    }

    // Answered: the connection is closed after a moment, at once when too many are closing.
    void linger(NativeSocket sock, std::string address)
    {
        if (lingering.size() >= MAX_LINGERING_CONNECTIONS) {
            close_socket(sock);
            return;
        }
        // Closing a TCP socket with unread input can reset the connection and destroy a reply
        // still on its way, hence the delay for draining.
        lingering.push_back({sock, std::move(address), std::chrono::steady_clock::now() + LINGER_TIME});
    }

    // Stops when no connection is waiting or after 64; the rest stay in the listener's backlog
    // until the next round. This relies on the listener being non-blocking, otherwise the last
    // accept would hold up the whole gate.
    void accept_waiting()
    {
        // A bounded number per round, so that a stream of new connections cannot starve the
        // ones already open.
        for (int round = 0; round < 64; ++round) {
            sockaddr_storage client {};
            const auto sock = accept_connection(listener, client);
            if (!sock) {
                return;
            }
            std::string address = address_text(client);
            std::size_t& open = per_address[address];
            // With four heads outstanding, a fifth connection from the same address is closed.
            // Connections being served or lingering were already uncounted and do not matter here.
            if (open >= MAX_CONNECTIONS_PER_ADDRESS) {
                close_socket(*sock);
                ++refusals.per_address;
                continue;
            }
            // Has to come before the eviction: if the evicted connection has the same address, its
            // `uncount` could otherwise erase the entry that `open` refers to.
            ++open;
            if (reading.size() >= MAX_READING_CONNECTIONS) {
                release(reading.front().sock, reading.front().address);
                reading.erase(reading.begin());
                ++refusals.crowded;
            }
            reading.push_back({*sock, std::move(address), {}, std::chrono::steady_clock::now() + HEAD_DEADLINE});
        }
    }

    // Reads what a client sent; false when the connection left the reading ones.
    bool read_head(Reading& connection)
    {
        char chunk[READ_CHUNK];
        const auto got = recv(connection.sock, chunk, static_cast<int>(sizeof chunk), 0);
        // Zero means the client closed its side, a negative value that the read failed. In both
        // cases no full head came, so the connection is dropped without a reply.
        if (got <= 0) {
            release(connection.sock, connection.address);
            return false;
        }
        connection.received.append(chunk, static_cast<std::size_t>(got));
        HeadScan head = scan_request_head(connection.received);
        if (head.state == HeadScan::State::incomplete) {
            return true;
        }
        // The head is in: the connection no longer holds one of its address's places.
        uncount(connection.address);
        if (head.state == HeadScan::State::too_large) {
            ++refusals.too_large;
            const std::string& reply = too_large_reply();
            // Asks without waiting, since this thread serves all other connections too. If the
            // socket cannot take data now, the client gets no reply.
            if (poll_socket(connection.sock, POLLOUT, 0) > 0) {
                send(connection.sock, reply.data(), static_cast<int>(reply.size()), SEND_FLAGS);
            }
            ::shutdown(connection.sock, SHUTDOWN_WRITE);
            linger(connection.sock, std::move(connection.address));
            return false;
        }
        // Runs on the gate's thread, outside the lock, so a slow check delays every connection. It
        // must come before `head` is moved into `gated`.
        const bool first = trusted(head);
        GatedConnection gated {
            connection.sock, std::move(connection.address), std::move(connection.received), std::move(head)};
        {
            const std::lock_guard lock(mutex);
            auto& line = first ? trusted_heads : other_heads;
            if (line.size() < MAX_WAITING_HEADS) {
                line.push_back(std::move(gated));
                changed.notify_one();
                return false;
            }
        }
        // The queue was full, so `gated` was not moved from and its socket is still valid. It is
        // closed without a reply, after the lock has been released.
        ++refusals.crowded;
        close_socket(gated.sock);
        return false;
    }

    // False when the connection is done with.
    bool drain(Lingering& connection)
    {
        // One read per round; the bytes are only counted. The connection is finished when the
        // client closes, the read fails or the total reaches LINGER_BYTES.
        char chunk[READ_CHUNK];
        const auto got = recv(connection.sock, chunk, static_cast<int>(sizeof chunk), 0);
        if (got <= 0) {
            return false;
        }
        connection.drained += static_cast<std::size_t>(got);
        return connection.drained < LINGER_BYTES;
    }

    void log_refusals(bool now)
    {
        const auto time = std::chrono::steady_clock::now();
        if (!now && time - refusals_logged < REFUSAL_LOG_INTERVAL) {
            return;
        }
        // Reset even when there is nothing to report, so a refusal soon after a quiet check is
        // logged only when the next interval has passed.
        refusals_logged = time;
        if (refusals.per_address + refusals.too_large + refusals.too_slow + refusals.crowded == 0) {
            return;
        }
        qCInfo(lcPeerSync).noquote() << QStringLiteral(
            "PC-Zentrale: Verbindungen abgewiesen: %1 über der Grenze je Adresse, %2 mit zu großem Anfragekopf "
            "(431), %3 mit zu langsamem Anfragekopf, %4 wegen Überlast")
                                            .arg(refusals.per_address)
                                            .arg(refusals.too_large)
                                            .arg(refusals.too_slow)
                                            .arg(refusals.crowded);
        refusals = {};
    }

    // The loop of each serving thread. The lock covers only taking a head and handing the socket
    // back; `serve` runs without it, so a slow request blocks neither the gate nor the other
    // threads.
    void serve_heads(const std::stop_token& stop)
    {
        for (;;) {
            GatedConnection connection;
            {
                std::unique_lock lock(mutex);
                wait_or_stop(changed, lock, stop, [this] { return !trusted_heads.empty() || !other_heads.empty(); });
                if (stop.stop_requested()) {
                    return; // the gate closes what still waits
                }
                // Strict priority: while a trusted head is waiting, no other one is taken.
                auto& line = trusted_heads.empty() ? other_heads : trusted_heads;
                connection = std::move(line.front());
                line.pop_front();
            }
            try {
                serve(connection, stop);
            } catch (const std::exception& error) {
                // Execution continues below, so the socket of a failed request also goes back to
                // the gate and is closed there.
                qCWarning(lcPeerSync).noquote() << "PC-Empfang: Verbindung abgebrochen:" << error.what();
            }
            ::shutdown(connection.sock, SHUTDOWN_WRITE);
            const std::lock_guard lock(mutex);
            served.push_back({connection.sock, std::move(connection.address)});
        }
    }

    void take_served()
    {
        // The list is swapped out under the lock and handled after it, so serving threads do not
        // wait while sockets are being closed.
        std::vector<Served> done;
        {
            const std::lock_guard lock(mutex);
            done.swap(served);
        }
        for (Served& connection : done) {
            linger(connection.sock, std::move(connection.address));
        }
    }

    // One pass of the gate. Returned sockets are taken in first so that they are part of this
    // poll; then come reading, draining and, last, accepting.
    void round()
    {
        take_served();
        std::vector<SocketPoll> entries;
        entries.reserve(1 + reading.size() + lingering.size());
        // The position in `entries` is the only link back to a connection. With 3 reading and 2
        // lingering, entry 0 is the listener, 1 to 3 are the readers and 4 to 5 the lingering
        // ones.
        entries.push_back({listener, POLLIN, 0});
        for (const Reading& connection : reading) {
            entries.push_back({connection.sock, POLLIN, 0});
        }
        for (const Lingering& connection : lingering) {
            entries.push_back({connection.sock, POLLIN, 0});
        }
        if (poll_sockets(entries, static_cast<int>(POLL_INTERVAL.count())) < 0) {
            // A failing poll may return at once; the pause keeps `run` from spinning.
            std::this_thread::sleep_for(POLL_INTERVAL);
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Hang-ups and errors count as ready too, so that the following `recv` reports them and
        // the connection is removed.
        const auto ready = [](const SocketPoll& entry) { return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0; };

        // Reading a head may add to the lingering ones, after those polled.
        const std::size_t reading_polled = reading.size();
        const std::size_t lingering_polled = lingering.size();
        std::vector<Reading> still_reading;
        still_reading.reserve(reading_polled);
        for (std::size_t index = 0; index < reading_polled; ++index) {
            Reading& connection = reading[index];
            if (ready(entries[1 + index]) && !read_head(connection)) {
                continue;
            }
            // Checked after reading, so a head completed in this very round is still accepted even
            // if its deadline has just passed.
            if (now >= connection.deadline) {
                ++refusals.too_slow;
                release(connection.sock, connection.address);
                continue;
            }
            still_reading.push_back(std::move(connection));
        }
        std::vector<Lingering> still_lingering;
        still_lingering.reserve(lingering.size());
        for (std::size_t index = 0; index < lingering.size(); ++index) {
            Lingering& connection = lingering[index];
            // Added by `read_head` during this round, so it has no poll entry; looking one up
            // would run past the end of `entries`.
            if (index >= lingering_polled) {
                still_lingering.push_back(std::move(connection));
                continue;
            }
            const SocketPoll& entry = entries[1 + reading_polled + index];
            if ((ready(entry) && !drain(connection)) || now >= connection.deadline) {
                close_socket(connection.sock);
                continue;
            }
            still_lingering.push_back(std::move(connection));
        }
        reading = std::move(still_reading);
        lingering = std::move(still_lingering);
        // New ones after the others, so that the eviction of the oldest sees the current list.
        if ((entries.front().revents & POLLIN) != 0) {
            accept_waiting();
        }
        log_refusals(false);
    }

    // Requires that the serving threads have ended: `served` then holds their last sockets, and no
    // thread can take a head from the queues while they are emptied.
    void close_all()
    {
        take_served();
        for (const Reading& connection : reading) {
            release(connection.sock, connection.address);
        }
        for (const Lingering& connection : lingering) {
            close_socket(connection.sock);
        }
        reading.clear();
        lingering.clear();
        const std::lock_guard lock(mutex);
        for (auto* line : {&trusted_heads, &other_heads}) {
            for (const GatedConnection& connection : *line) {
                close_socket(connection.sock);
            }
            line->clear();
        }
    }
};

ConnectionGate::ConnectionGate(NativeSocket listener, Serve serve, Trusted trusted) : _state(std::make_unique<State>())
{
    _state->listener = listener;
    _state->serve = std::move(serve);
    _state->trusted = std::move(trusted);
}

// Defined here because `State` is an incomplete type in the header and `unique_ptr` needs the full
// type to delete it.
ConnectionGate::~ConnectionGate() = default;

void ConnectionGate::run(std::stop_token stop)
{
    State& state = *_state;
    set_socket_non_blocking(state.listener);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < SERVING_THREADS; ++index) {
        // The threads hold a reference to the state, which is valid because they are joined before
        // `run` returns.
        threads.emplace_back([&state, stop] { state.serve_heads(stop); });
    }
    while (!stop.stop_requested()) {
        state.round();
    }
    // The serving threads see the stop in their waits and finish their requests at once.
    state.changed.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    state.close_all();
    // Forced, so that refusals counted since the last interval are not lost at the end.
    state.log_refusals(true);
}

} // namespace hygrowart
