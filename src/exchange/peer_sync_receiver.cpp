// The central's HTTP receiver on cpp-httplib. The library parses requests and writes replies;
// this file decides every answer and guards the server the way one on a LAN must be guarded:
// the gate (peer_sync_gate) reads every request head itself within its size, line and time
// limits and holds only a few connections per client address; a complete head goes on to a
// serving thread, where every read has a time-out, the whole request a deadline, and one request
// is served per connection. A batch is acknowledged only once the program has journalled it.

#include "exchange/peer_sync.h"

#include "common/stop_wait.h"

#include "exchange/peer_sync_gate.h"
#include "exchange/peer_sync_internal.h"
#include "platform/socket_calls.h"

#include <httplib.h>

#include <QLoggingCategory>
#include <QString>
#include <QStringDecoder>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

// Receives measurement batches over HTTP and hands their rows to a callback. PeerReceiver::start
// binds the port and lets the library accept connections on its own thread; ConnectionPool queues
// them, and a pool thread serves each one in process_and_close_socket through a DeadlineStream.
// The library asks precheck before the body is read, then the POST handler passes the body to
// evaluate_measurement_body and, if it is accepted, the rows to the callback. Open sockets are
// recorded under _sockets_mutex so that stopping can cut them off. Stopping follows a fixed order:
// accept loop, open connections, thread, server object.
Q_LOGGING_CATEGORY(lcPeerSync, "Hygrowart.PeerSync")

namespace hygrowart {

namespace {

constexpr const char* HEALTH_PATH = "/api/v1/health";
constexpr const char* MEASUREMENTS_PATH = "/api/v1/measurements";
constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// A served connection whose client sends nothing for this long is cut off ...
constexpr std::chrono::seconds READ_TIMEOUT(5);
// Applies to each wait for the socket to take more data, so a client that reads slowly but
// steadily is limited by the request deadline instead.
constexpr std::chrono::seconds WRITE_TIMEOUT(5);
// ... and so is one whose request (a body of up to 1 MB after the head) takes longer than this,
// however it trickles.
constexpr std::chrono::seconds REQUEST_DEADLINE(20);

PeerReply reply(int status, nlohmann::ordered_json body)
{
    return {status, std::move(body)};
}

// Without an error text the body is just {"ok": false}, with no "error" member.
nlohmann::ordered_json failure(std::string_view error = {})
{
    nlohmann::ordered_json body;
    body["ok"] = false;
    if (!error.empty()) {
        body["error"] = std::string(error);
    }
    return body;
}

// Returns a view into the caller's text, so the result is valid only as long as that text.
// Emptiness is tested before front() and back(), which are undefined on an empty view.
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
    // A missing header counts as 0, so a POST without Content-Length is refused with 413.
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
    // Up to 18 digits fit into long long without overflow. A longer run of digits returns one more
    // than the allowed maximum, so it is refused as too large, while a longer negative number or
    // other text gives 0. A sign alone leaves an empty text and also gives 0.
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
        // Builds the number digit by digit: "123" goes 1, 12, 123. A minus sign is applied at the
        // end, and the size check refuses the negative result.
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

// Tries the COMPUTERNAME environment variable, then the system's host name, then a fixed text, so
// the result is never empty.
std::string local_computer_name()
{
    const QString configured = qEnvironmentVariable("COMPUTERNAME").trimmed();
    if (!configured.isEmpty()) {
        return configured.toStdString();
    }
    const QString host = QSysInfo::machineHostName().trimmed();
    return host.isEmpty() ? std::string("Windows-PC") : host.toStdString();
}

// Adds the two members an exchanged row carries beyond its own JSON. The list of visited
// installations starts with just the given one.
nlohmann::ordered_json exchange_row(const JournalRow& row, const std::string& installation_id)
{
    nlohmann::ordered_json object = row.to_json();
    object["measurement_id"] = row.measurement_id_hex();
    object["visited_installations"] = nlohmann::ordered_json::array({installation_id});
    return object;
}

// Walks by lead byte without checking the bytes that follow. For "Büro" and 2 characters it takes
// one byte for B and two for ü, so three bytes are returned.
std::string utf8_prefix(std::string_view text, std::size_t characters)
{
    std::size_t position = 0;
    std::size_t count = 0;
    while (position < text.size() && count < characters) {
        const auto lead = static_cast<unsigned char>(text[position]);
        // A stray continuation byte (0x80 to 0xBF) counts as one character of one byte, so the
        // loop advances on malformed text too.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Keeps the position inside the text when the last character is cut off.
        position = std::min(text.size(), position + length);
        ++count;
    }
    return std::string(text.substr(0, position));
}

std::string json_value_text(const nlohmann::ordered_json& value)
{
    return value.is_string() ? value.get<std::string>() : row_json_text(value);
}

// The "Bearer " prefix is optional, and blanks around the supplied value are ignored. The
// configured token is compared as it stands, so one with blanks at either end matches nothing.
bool peer_token_matches(std::string_view authorization, std::string_view token)
{
    if (authorization.starts_with("Bearer ")) {
        authorization.remove_prefix(7);
    }
    const std::string_view supplied = strip_ascii_blanks(authorization);
    // An empty token matches nothing, so without a configured token each request is refused. The
    // test must also stay ahead of the loop, which takes an index modulo token.size().
    if (token.empty()) {
        return false;
    }
    // Every byte is looked at whatever the first difference, so the time taken does not tell
    // an attacker how much of a guess was right.
    unsigned difference = supplied.size() == token.size() ? 0U : 1U;
    // Collects the top bit of each supplied byte. A value with a byte outside ASCII is refused
    // even when it equals the token.
    unsigned non_ascii = 0;
    for (std::size_t index = 0; index < supplied.size(); ++index) {
        const auto byte = static_cast<unsigned char>(supplied[index]);
        non_ascii |= byte & 0x80U;
        // The modulo keeps the index valid when the supplied text is longer than the token.
        // Repeating the token cannot produce a match, because unequal lengths have already set
        // difference to 1.
        difference |= byte ^ static_cast<unsigned char>(token[index % token.size()]);
    }
    return (difference | non_ascii) == 0;
}

std::optional<PeerReply> peer_request_precheck(std::string_view method, std::string_view target,
    std::string_view authorization, std::optional<std::string_view> content_length, std::string_view token,
    std::optional<std::string_view> transfer_encoding)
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
        // A body in chunks has no size known before it is read; its Content-Length, if any,
        // does not count (RFC 9112, 6.3).
        const long long length = transfer_encoding ? 0 : content_length_value(content_length);
        if (length <= 0 || length > static_cast<long long>(MAX_BODY_BYTES)) {
            return reply(413, failure("invalid size"));
        }
        return std::nullopt;
    }
    return reply(501, failure("unsupported method"));
}

// Fills batch only when the answer is 202; on each refusal it is left untouched. A batch is taken
// whole or not at all, so a single row that is not an object refuses all of them.
PeerReply evaluate_measurement_body(std::string_view body, std::string_view client_address, ReceivedBatch& batch)
{
    // Decoding serves only to check the encoding; the parser below reads the original bytes. The
    // whole body is present, so Stateless makes a character cut off at the end an error instead of
    // the start of more input.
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
    // A payload without "rows" keeps this empty array and is accepted with 0 rows. A "rows" member
    // that is null replaces it and is refused as not being an array.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    if (const auto found = payload.find("rows"); found != payload.end()) {
        rows = std::move(*found);
    }
    if (!rows.is_array() || rows.size() > static_cast<std::size_t>(MAX_ROWS_PER_BATCH)
        || std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row.is_object(); })) {
        return reply(400, failure("invalid rows"));
    }
    const auto node = payload.find("node");
    // A missing or null node falls back to the client's address. A node that is not a string is
    // used as its JSON text, so 7 becomes "7", and the result is cut to 100 characters.
    batch.node = node == payload.end() || node->is_null() ? std::string(client_address)
                                                          : utf8_prefix(json_value_text(*node), 100);
    // Moves the rows out of the JSON array, so from here on their number is read from batch.rows.
    batch.rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    nlohmann::ordered_json answer;
    answer["ok"] = true;
    answer["accepted"] = batch.rows.size();
    return reply(202, std::move(answer));
}

// --- The program's answer to a batch.

struct PeerBatchReply::Handle {
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::shared_ptr<Waiter> waiter;

    void answer(Answer answer) const
    {
        {
            const std::lock_guard lock(waiter->_mutex);
            if (waiter->_answer) {
                return;
            }
            waiter->_answer = std::move(answer);
        }
        waiter->_changed.notify_all();
    }

    // The last copy of an unanswered reply went: the batch was dropped on its way.
    ~Handle() { answer({false, "Die Zentrale hat den Stapel verworfen, ohne ihn zu übernehmen."}); }
};

std::pair<PeerBatchReply, std::shared_ptr<PeerBatchReply::Waiter>> PeerBatchReply::make()
{
    auto waiter = std::make_shared<Waiter>();
    PeerBatchReply reply;
    reply._handle = std::make_shared<Handle>();
    reply._handle->waiter = waiter;
    return {std::move(reply), std::move(waiter)};
}

void PeerBatchReply::journalled() const
{
    if (_handle) {
        _handle->answer({true, {}});
    }
}

void PeerBatchReply::refused(std::string reason) const
{
    if (_handle) {
        _handle->answer({false, std::move(reason)});
    }
}

PeerBatchReply::Answer PeerBatchReply::Waiter::wait(std::chrono::milliseconds timeout, const std::stop_token& stop)
{
    std::unique_lock lock(_mutex);
    if (wait_for_or_stop(_changed, lock, stop, timeout, [this] { return _answer.has_value(); })) {
        return *_answer;
    }
    if (stop.stop_requested()) {
        return {false, "Die Zentrale wird beendet; der Stapel wurde nicht übernommen."};
    }
    return {false, "Die Zentrale hat den Stapel nicht rechtzeitig übernommen."};
}

// --- The server.

namespace {

// A served connection reads the head the gate already holds first, then the socket. However
// the library reads, it gets no more than a body's worth beyond that, and nothing after the
// request's deadline (a LAN moves a megabyte in well under a second) or once the receiver stops.
// Writes are left to finish: the replies are a few hundred bytes.
class GatedStream final : public httplib::Stream {
public:
    GatedStream(const GatedConnection& connection, std::stop_token stop)
        : _sock(connection.sock),
          _address(connection.address),
          _received(connection.received),
          _left(MAX_BODY_BYTES + MAX_HEAD_BYTES),
          _deadline(std::chrono::steady_clock::now() + REQUEST_DEADLINE),
          _stop(std::move(stop))
    {
    }

    bool is_readable() const override { return _position < _received.size() || wait(POLLIN, READ_TIMEOUT); }
    bool is_writable() const override { return wait(POLLOUT, WRITE_TIMEOUT); }

    ssize_t read(char* pointer, size_t size) override
    {
        if (_position < _received.size()) {
            const std::size_t count = std::min(size, _received.size() - _position);
            std::memcpy(pointer, _received.data() + _position, count);
            _position += count;
            return static_cast<ssize_t>(count);
        }
        if (_left == 0 || !wait(POLLIN, READ_TIMEOUT)) {
            return -1;
        }
        const auto got = recv(_sock, pointer, static_cast<int>(std::min<size_t>({size, 65536, _left})), 0);
        if (got > 0) {
            _left -= static_cast<std::size_t>(got);
        }
        return static_cast<ssize_t>(got);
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
        ip = _address;
        port = 0;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        SocketLength length = sizeof address;
        ip.clear();
        port = 0;
        if (getsockname(_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            ip = text;
            port = ntohs(v4.sin_port);
        }
    }

    socket_t socket() const override { return _sock; }

private:
    // Waits in short steps, so that a stop ends a read soon.
    bool wait(short events, std::chrono::milliseconds timeout) const
    {
        const auto until = std::min(std::chrono::steady_clock::now() + timeout, _deadline);
        for (;;) {
            if (events == POLLIN && _stop.stop_requested()) {
                return false;
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            const int ready = poll_socket(_sock, events, static_cast<int>(std::min(left, WAIT_STEP).count()));
            if (ready != 0) {
                return ready > 0;
            }
        }
    }

    static constexpr std::chrono::milliseconds WAIT_STEP {100};

    socket_t _sock;
    std::string _address;
    const std::string& _received;
    std::size_t _position = 0;
    std::size_t _left;
    std::chrono::steady_clock::time_point _deadline;
    std::stop_token _stop;
};

// The head of the request this thread serves: the library hands its handlers header values
// decoded and cut at a NUL byte, so the password is checked against the bytes as sent.
thread_local const HeadScan* t_head = nullptr;

std::string_view sent_authorization(const HeadScan& head)
{
    // Two values are no value: whichever one a check took, the other would pass unseen.
    return head.authorization && !head.repeated_authorization ? std::string_view(*head.authorization)
                                                              : std::string_view();
}

} // namespace

class PeerReceiver::Server final : public httplib::Server {
public:
    Server(PeerReceiver::ConfigProvider config_provider, PeerReceiver::AnsweredRowsCallback rows_callback,
        std::chrono::milliseconds answer_timeout)
        : _config_provider(std::move(config_provider)),
          _rows_callback(std::move(rows_callback)),
          _answer_timeout(answer_timeout)
    {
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
            if (answer.status != 202) {
                write(response, answer);
                return;
            }
            write(response, hand_over(std::move(batch), answer));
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

    // Serves until `stop`: the gate takes the connections, the library answers each request.
    void serve(const std::stop_token& stop)
    {
        _stop = stop;
        // The library listens with a backlog of 5; connections that arrive together must not
        // be turned away before the gate sees them (Windows keeps its first value).
        ::listen(svr_sock_, 128);
        ConnectionGate gate(
            svr_sock_,
            [this](GatedConnection& connection, const std::stop_token& stop) { serve_connection(connection, stop); },
            [this](const HeadScan& head) {
                return peer_token_matches(sent_authorization(head), _config_provider().token);
            });
        gate.run(stop);
    }

    void close_listener()
    {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            close_socket(sock);
        }
    }

private:
    void serve_connection(GatedConnection& connection, const std::stop_token& stop)
    {
        GatedStream stream(connection, stop);
        t_head = &connection.head;
        bool closed = false;
        process_request(stream, true, closed, nullptr);
        t_head = nullptr;
    }

    std::optional<PeerReply> precheck(const httplib::Request& request) const
    {
        const PeerReceiverConfig config = _config_provider();
        const auto header = [&](const char* name) {
            return request.has_header(name) ? std::optional<std::string>(request.get_header_value(name)) : std::nullopt;
        };
        const std::optional<std::string> length = header("Content-Length");
        const std::optional<std::string> encoding = header("Transfer-Encoding");
        const std::string_view authorization = t_head != nullptr ? sent_authorization(*t_head) : std::string_view();
        return peer_request_precheck(request.method, request.target, authorization, length, config.token, encoding);
    }

    // Gives the batch to the program and waits for its answer: only rows it journalled are
    // acknowledged, anything else leaves them with the sender, which sends them again.
    PeerReply hand_over(ReceivedBatch batch, const PeerReply& accepted)
    {
        const std::size_t rows = batch.rows.size();
        const std::string node = batch.node;
        auto [reply, waiter] = PeerBatchReply::make();
        _rows_callback(std::move(batch.rows), std::move(batch.node), std::move(reply));
        const PeerBatchReply::Answer answer = waiter->wait(_answer_timeout, _stop);
        if (answer.journalled) {
            return accepted;
        }
        qCWarning(lcPeerSync).noquote() << QStringLiteral(
            "PC-Zentrale: Stapel von %1 mit %2 Zeile(n) nicht übernommen (HTTP 503); die Zeilen stehen nicht "
            "im Journal der Zentrale, der Absender behält sie und sendet sie erneut. Grund: %3")
                                               .arg(QString::fromStdString(node))
                                               .arg(rows)
                                               .arg(QString::fromStdString(answer.reason));
        return reply_for_refusal(answer.reason);
    }

    static PeerReply reply_for_refusal(const std::string& reason) { return reply(503, failure(reason)); }

    static void write(httplib::Response& response, const PeerReply& answer)
    {
        response.status = answer.status;
        response.set_content(row_json_text(answer.body), JSON_CONTENT_TYPE);
    }

    PeerReceiver::ConfigProvider _config_provider;
    PeerReceiver::AnsweredRowsCallback _rows_callback;
    std::chrono::milliseconds _answer_timeout;
    // The gate's; set before it serves.
    std::stop_token _stop;
};

PeerReceiver::PeerReceiver(ConfigProvider config_provider, RowsCallback rows_callback, StatusCallback status_callback)
    : PeerReceiver(std::move(config_provider),
        AnsweredRowsCallback(
            [callback = std::move(rows_callback)](ExchangeRows rows, std::string node, const PeerBatchReply& reply) {
                callback(std::move(rows), std::move(node));
                reply.journalled();
            }),
        std::move(status_callback))
{
}

PeerReceiver::PeerReceiver(ConfigProvider config_provider, AnsweredRowsCallback rows_callback,
    StatusCallback status_callback, std::chrono::milliseconds answer_timeout)
    : _config_provider(std::move(config_provider)),
      _rows_callback(std::move(rows_callback)),
      _status_callback(std::move(status_callback)),
      _answer_timeout(answer_timeout)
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
    auto server = std::make_unique<Server>(_config_provider, _rows_callback, _answer_timeout);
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
    // The socket listens from here on: connections wait in its backlog until the gate takes them.
    _thread.start(
        "HygrowartPeerReceiver", [server = _server.get()](const std::stop_token& stop) { server->serve(stop); });
    _status_callback("PC-Zentrale: empfängt auf " + config.bind_host + ":" + std::to_string(port));
}

void PeerReceiver::stop()
{
    const std::lock_guard lock(_mutex);
    if (!_server) {
        return;
    }
    // Ends the gate: it closes every connection and joins its serving threads, whose waits end
    // with the stop.
    _thread.stop();
    _server->close_listener();
    _server.reset();
    _address.reset();
}

// The lock is released between the two calls, because each takes it for itself.
void PeerReceiver::restart()
{
    stop();
    start();
}

// Holds the address and the real port from a successful bind until stop(); otherwise it is empty.
std::optional<std::pair<std::string, int>> PeerReceiver::listening_address() const
{
    const std::lock_guard lock(_mutex);
    return _address;
}

} // namespace hygrowart
