// The central's HTTP receiver on cpp-httplib. The library parses requests and writes replies;
// this file decides every answer and guards the server the way one on a LAN must be guarded:
// every connection has a read time-out per receive and a deadline for the whole request, at most
// MAX_ACTIVE_CONNECTIONS are served at once and at most MAX_WAITING_CONNECTIONS wait (more are
// closed at once), and one request is served per connection.

#include "exchange/peer_sync.h"

#include "exchange/peer_sync_internal.h"
#include "platform/socket_calls.h"

#include <httplib.h>

#include <QLoggingCategory>
#include <QString>
#include <QStringDecoder>
#include <QSysInfo>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcPeerSync, "Hygrowart.PeerSync")

namespace hygrowart {

namespace {

constexpr const char* HEALTH_PATH = "/api/v1/health";
constexpr const char* MEASUREMENTS_PATH = "/api/v1/measurements";
constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

constexpr std::size_t MAX_ACTIVE_CONNECTIONS = 32;
constexpr std::size_t MAX_WAITING_CONNECTIONS = 256;
// A client that sends nothing for this long is cut off ...
constexpr std::chrono::seconds READ_TIMEOUT(5);
constexpr std::chrono::seconds WRITE_TIMEOUT(5);
// ... and so is one whose request (line, headers and a body of up to 1 MB) takes longer than
// this, however it trickles: a LAN moves a megabyte in well under a second.
constexpr std::chrono::seconds REQUEST_DEADLINE(20);

PeerReply reply(int status, nlohmann::ordered_json body)
{
    return {status, std::move(body)};
}

nlohmann::ordered_json failure(std::string_view error = {})
{
    nlohmann::ordered_json body;
    body["ok"] = false;
    if (!error.empty()) {
        body["error"] = std::string(error);
    }
    return body;
}

std::string_view strip_ascii_blanks(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// An integer as a person or a client library writes one ("1234", " +12 "); anything else counts
// as 0, which the size check refuses.
long long content_length_value(std::optional<std::string_view> header)
{
    if (!header) {
        return 0;
    }
    std::string_view text = strip_ascii_blanks(*header);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Leading zeros change no value, however many there are.
    while (text.size() > 1 && text.front() == '0') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) {
        return text.size() > 18 && text.find_first_not_of("0123456789") == std::string_view::npos && !negative
            ? static_cast<long long>(MAX_BODY_BYTES) + 1
            : 0;
    }
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

std::string local_computer_name()
{
    const QString configured = qEnvironmentVariable("COMPUTERNAME").trimmed();
    if (!configured.isEmpty()) {
        return configured.toStdString();
    }
    const QString host = QSysInfo::machineHostName().trimmed();
    return host.isEmpty() ? std::string("Windows-PC") : host.toStdString();
}

nlohmann::ordered_json exchange_row(const JournalRow& row, const std::string& installation_id)
{
    nlohmann::ordered_json object = row.to_json();
    object["measurement_id"] = row.measurement_id_hex();
    object["visited_installations"] = nlohmann::ordered_json::array({installation_id});
    return object;
}

std::string utf8_prefix(std::string_view text, std::size_t characters)
{
    std::size_t position = 0;
    std::size_t count = 0;
    while (position < text.size() && count < characters) {
        const auto lead = static_cast<unsigned char>(text[position]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        position = std::min(text.size(), position + length);
        ++count;
    }
    return std::string(text.substr(0, position));
}

std::string json_value_text(const nlohmann::ordered_json& value)
{
    return value.is_string() ? value.get<std::string>() : row_json_text(value);
}

bool peer_token_matches(std::string_view authorization, std::string_view token)
{
    if (authorization.starts_with("Bearer ")) {
        authorization.remove_prefix(7);
    }
    const std::string_view supplied = strip_ascii_blanks(authorization);
    if (token.empty()) {
        return false;
    }
    // Every byte is looked at whatever the first difference, so the time taken does not tell
    // an attacker how much of a guess was right.
    unsigned difference = supplied.size() == token.size() ? 0U : 1U;
    unsigned non_ascii = 0;
    for (std::size_t index = 0; index < supplied.size(); ++index) {
        const auto byte = static_cast<unsigned char>(supplied[index]);
        non_ascii |= byte & 0x80U;
        difference |= byte ^ static_cast<unsigned char>(token[index % token.size()]);
    }
    return (difference | non_ascii) == 0;
}

std::optional<PeerReply> peer_request_precheck(std::string_view method, std::string_view target,
    std::string_view authorization, std::optional<std::string_view> content_length, std::string_view token)
{
    if (method == "GET") {
        if (target != HEALTH_PATH) {
            return reply(404, failure());
        }
        if (!peer_token_matches(authorization, token)) {
            return reply(401, failure("unauthorized"));
        }
        nlohmann::ordered_json body;
        body["ok"] = true;
        body["service"] = "Hygrowart PC-Zentrale";
        return reply(200, std::move(body));
    }
    if (method == "POST") {
        if (target != MEASUREMENTS_PATH) {
            return reply(404, failure());
        }
        if (!peer_token_matches(authorization, token)) {
            return reply(401, failure("unauthorized"));
        }
        const long long length = content_length_value(content_length);
        if (length <= 0 || length > static_cast<long long>(MAX_BODY_BYTES)) {
            return reply(413, failure("invalid size"));
        }
        return std::nullopt;
    }
    return reply(501, failure("unsupported method"));
}

PeerReply evaluate_measurement_body(std::string_view body, std::string_view client_address, ReceivedBatch& batch)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works when its result is taken.
    const QString decoded = decoder.decode(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
    if (decoder.hasError()) {
        return reply(400, failure("invalid UTF-8"));
    }
    if (!json_nesting_within(body)) {
        return reply(400, failure("nesting too deep"));
    }
    nlohmann::ordered_json payload;
    try {
        payload = nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        return reply(400, failure(error.what()));
    }
    if (!payload.is_object()) {
        return reply(400, failure("invalid rows"));
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    if (const auto found = payload.find("rows"); found != payload.end()) {
        rows = std::move(*found);
    }
    if (!rows.is_array() || rows.size() > static_cast<std::size_t>(MAX_ROWS_PER_BATCH)
        || std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row.is_object(); })) {
        return reply(400, failure("invalid rows"));
    }
    const auto node = payload.find("node");
    batch.node = node == payload.end() || node->is_null() ? std::string(client_address)
                                                          : utf8_prefix(json_value_text(*node), 100);
    batch.rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    nlohmann::ordered_json answer;
    answer["ok"] = true;
    answer["accepted"] = batch.rows.size();
    return reply(202, std::move(answer));
}

// --- The server.

namespace {

void address_text(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// A connection whose reads and writes give up after their time-out or at the request's deadline.
class DeadlineStream final : public httplib::Stream {
public:
    explicit DeadlineStream(socket_t sock) : _sock(sock), _deadline(std::chrono::steady_clock::now() + REQUEST_DEADLINE)
    {
    }

    bool is_readable() const override { return wait(POLLIN, READ_TIMEOUT); }
    bool is_writable() const override { return wait(POLLOUT, WRITE_TIMEOUT); }

    ssize_t read(char* pointer, size_t size) override
    {
        if (!wait(POLLIN, READ_TIMEOUT)) {
            return -1;
        }
        return static_cast<ssize_t>(recv(_sock, pointer, static_cast<int>(std::min<size_t>(size, 65536)), 0));
    }

    ssize_t write(const char* pointer, size_t size) override
    {
        if (!wait(POLLOUT, WRITE_TIMEOUT)) {
            return -1;
        }
        return static_cast<ssize_t>(send(_sock, pointer, static_cast<int>(std::min<size_t>(size, 65536)), SEND_FLAGS));
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        SocketLength length = sizeof address;
        if (getpeername(_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            address_text(address, ip, port);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        SocketLength length = sizeof address;
        if (getsockname(_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            address_text(address, ip, port);
        }
    }

    socket_t socket() const override { return _sock; }

private:
    bool wait(short events, std::chrono::milliseconds timeout) const
    {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - std::chrono::steady_clock::now());
        const auto limit = std::min(timeout, left);
        return limit.count() > 0 && poll_socket(_sock, events, static_cast<int>(limit.count())) > 0;
    }

    socket_t _sock;
    std::chrono::steady_clock::time_point _deadline;
};

// Set while the accepting thread closes a connection beyond the waiting limit.
thread_local bool t_refuse_connection = false;

// A fixed set of serving threads with a bounded line of waiting connections.
class ConnectionPool final : public httplib::TaskQueue {
public:
    ConnectionPool()
    {
        for (std::size_t index = 0; index < MAX_ACTIVE_CONNECTIONS; ++index) {
            _threads.emplace_back([this] { work(); });
        }
    }

    void enqueue(std::function<void()> task) override
    {
        {
            std::unique_lock lock(_mutex);
            if (_tasks.size() < MAX_WAITING_CONNECTIONS) {
                _tasks.push_back(std::move(task));
                _changed.notify_one();
                return;
            }
        }
        // The task only closes the socket in this case, so the accepting thread can run it.
        t_refuse_connection = true;
        task();
        t_refuse_connection = false;
    }

    void shutdown() override
    {
        {
            const std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        for (std::thread& thread : _threads) {
            thread.join();
        }
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [this] { return _stopping || !_tasks.empty(); });
                if (_tasks.empty()) {
                    return;
                }
                task = std::move(_tasks.front());
                _tasks.pop_front();
            }
            task();
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::function<void()>> _tasks;
    std::vector<std::thread> _threads;
    bool _stopping = false;
};

} // namespace

class PeerReceiver::Server final : public httplib::Server {
public:
    Server(PeerReceiver::ConfigProvider config_provider, PeerReceiver::RowsCallback rows_callback)
        : _config_provider(std::move(config_provider)), _rows_callback(std::move(rows_callback))
    {
        new_task_queue = [] { return new ConnectionPool; };
        // The library's default shares the port (SO_REUSEPORT): a second receiver would take part
        // of the senders' batches and never learn that its port was not its own.
        set_socket_options([](socket_t sock) { make_exclusive_listener(sock); });
        set_default_headers({{"Server", "HygrowartPeer/1"}});
        set_payload_max_length(MAX_BODY_BYTES);
        set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            if (const auto answer = precheck(request)) {
                write(response, *answer);
                return HandlerResponse::Handled;
            }
            return HandlerResponse::Unhandled;
        });
        // Refused before the client sends its body, when it asks first.
        set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
            if (const auto answer = precheck(request)) {
                write(response, *answer);
                return answer->status;
            }
            return 100;
        });
        Post(MEASUREMENTS_PATH, [this](const httplib::Request& request, httplib::Response& response) {
            ReceivedBatch batch;
            const PeerReply answer = evaluate_measurement_body(request.body, request.remote_addr, batch);
            if (answer.status == 202) {
                _rows_callback(std::move(batch.rows), std::move(batch.node));
            }
            write(response, answer);
        });
        set_error_handler([](const httplib::Request&, httplib::Response& response) {
            if (response.body.empty()) {
                response.set_content(row_json_text(failure()), JSON_CONTENT_TYPE);
            }
        });
        set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string text = "unknown";
            try {
                std::rethrow_exception(std::move(error));
            } catch (const std::exception& caught) {
                text = caught.what();
            } catch (...) {
            }
            qCWarning(lcPeerSync).noquote() << "PC-Empfang: Fehler bei einer Anfrage:" << QString::fromStdString(text);
            response.status = 500;
            response.set_content(row_json_text(failure()), JSON_CONTENT_TYPE);
        });
        set_logger([](const httplib::Request& request, const httplib::Response& response) {
            const std::string line = request.method + ' ' + request.target + ' ' + request.version;
            qCInfo(lcPeerSync).noquote() << QStringLiteral("Peer %1 - \"%2\" %3 %4")
                                                .arg(QString::fromStdString(request.remote_addr),
                                                    QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())))
                                                .arg(response.status)
                                                .arg(response.body.size());
        });
    }

    // Cuts off every open connection so that stopping does not wait on a slow client, and
    // closes those still waiting for a serving thread as soon as one takes them.
    void close_connections()
    {
        const std::lock_guard lock(_sockets_mutex);
        _closing = true;
        for (const socket_t sock : _sockets) {
            ::shutdown(sock, SHUTDOWN_BOTH);
        }
    }

private:
    std::optional<PeerReply> precheck(const httplib::Request& request) const
    {
        const PeerReceiverConfig config = _config_provider();
        std::optional<std::string> length;
        if (request.has_header("Content-Length")) {
            length = request.get_header_value("Content-Length");
        }
        return peer_request_precheck(
            request.method, request.target, request.get_header_value("Authorization"), length, config.token);
    }

    static void write(httplib::Response& response, const PeerReply& answer)
    {
        response.status = answer.status;
        response.set_content(row_json_text(answer.body), JSON_CONTENT_TYPE);
    }

    bool process_and_close_socket(socket_t sock) override
    {
        if (t_refuse_connection) {
            close_socket(sock);
            return false;
        }
        {
            const std::lock_guard lock(_sockets_mutex);
            if (_closing) {
                close_socket(sock);
                return false;
            }
            _sockets.insert(sock);
        }
        bool done = false;
        try {
            DeadlineStream stream(sock);
            bool closed = false;
            done = process_request(stream, true, closed, nullptr);
        } catch (const std::exception& error) {
            qCWarning(lcPeerSync).noquote() << "PC-Empfang: Verbindung abgebrochen:" << error.what();
        }
        // A reply sent before the body was read (401, 413, …) must reach a client that is still
        // sending: stop writing, take what it still sends for a moment, then close.
        ::shutdown(sock, SHUTDOWN_WRITE);
        char sink[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        std::size_t drained = 0;
        while (drained < 2 * MAX_BODY_BYTES && std::chrono::steady_clock::now() < until
            && poll_socket(sock, POLLIN, 100) > 0) {
            const auto got = recv(sock, sink, sizeof sink, 0);
            if (got <= 0) {
                break;
            }
            drained += static_cast<std::size_t>(got);
        }
        {
            const std::lock_guard lock(_sockets_mutex);
            _sockets.erase(sock);
        }
        close_socket(sock);
        return done;
    }

    PeerReceiver::ConfigProvider _config_provider;
    PeerReceiver::RowsCallback _rows_callback;
    std::mutex _sockets_mutex;
    std::set<socket_t> _sockets;
    bool _closing = false;
};

PeerReceiver::PeerReceiver(ConfigProvider config_provider, RowsCallback rows_callback, StatusCallback status_callback)
    : _config_provider(std::move(config_provider)),
      _rows_callback(std::move(rows_callback)),
      _status_callback(std::move(status_callback))
{
}

PeerReceiver::~PeerReceiver()
{
    stop();
}

void PeerReceiver::start()
{
    const std::lock_guard lock(_mutex);
    if (_server) {
        return;
    }
    const PeerReceiverConfig config = _config_provider();
    if (!config.enabled) {
        _status_callback("PC-Zentrale: Empfang deaktiviert");
        return;
    }
    auto server = std::make_unique<Server>(_config_provider, _rows_callback);
    errno = 0;
    int port = config.port;
    bool bound = false;
    if (port == 0) {
        port = server->bind_to_any_port(config.bind_host);
        bound = port > 0;
    } else {
        bound = server->bind_to_port(config.bind_host, port);
    }
    if (!bound) {
        const std::string error = errno != 0 ? std::strerror(errno) : "Adresse ungültig oder nicht verfügbar";
        qCWarning(lcPeerSync).noquote() << "PC-Empfangsserver konnte nicht starten:" << QString::fromStdString(error);
        _status_callback("PC-Zentrale: Port " + std::to_string(config.port) + " nicht verfügbar (" + error + ")");
        return;
    }
    _server = std::move(server);
    _address = std::make_pair(config.bind_host, port);
    _thread.start("HygrowartPeerReceiver", [server = _server.get()](const std::stop_token&) {
        // Ended by stop() through the server itself, which closes the listening socket.
        server->listen_after_bind();
    });
    // stop() only ends a server that already listens.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!_server->is_running() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _status_callback("PC-Zentrale: empfängt auf " + config.bind_host + ":" + std::to_string(port));
}

void PeerReceiver::stop()
{
    const std::lock_guard lock(_mutex);
    if (!_server) {
        return;
    }
    _server->stop();
    _server->close_connections();
    _thread.stop();
    _server.reset();
    _address.reset();
}

void PeerReceiver::restart()
{
    stop();
    start();
}

std::optional<std::pair<std::string, int>> PeerReceiver::listening_address() const
{
    const std::lock_guard lock(_mutex);
    return _address;
}

} // namespace hygrowart
