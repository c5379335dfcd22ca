// The peer exchange over real loopback sockets: the receiver's answers to good, bad, slow and
// oversized requests, the forwarder with its outbox, the connection test and the discovery.

#include "exchange/peer_sync.h"
#include "exchange/peer_sync_gate.h"

#include "mock/mute_host.h"
#include "support/loopback_search.h"
#include "support/stop_bound.h"

#include <httplib.h>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

using namespace hygrowart;
using hygrowart::testing::loopback_search_targets;
using namespace std::chrono_literals;

namespace {

// Shared by the receivers and senders of these tests. It holds plain ASCII because a non-ASCII
// password never matches, and it must be longer than six characters, since one case below rewrites
// the character at index 5.
const std::string TOKEN = "geheim-0123456789abcdefghijklmnop";

// The index shows only in the temperature, 20.0 plus the index, so row(2) carries 22.0. That lets
// a test recognise a row after its trip through the wire or the outbox. Two calls with the same
// index give equal rows.
nlohmann::ordered_json row(int index)
{
    return {{"timestamp", "2026-08-18T14:03:12+02:00"}, {"address", "A4:C1:38:00:00:01"}, {"name", "GVH5075_0001"},
        {"temperature_c", 20.0 + index}, {"relative_humidity_percent", 50.0}, {"battery_percent", 90},
        {"rssi_dbm", -60}, {"manufacturer_data_hex", "00 03 49 ba 57 00"}, {"source", "advertisement"}};
}

// Builds the JSON a sender would post. The default node holds an umlaut, so ordinary requests also
// carry a character of two bytes in UTF-8 through the exchange.
std::string body_with_rows(int count, const std::string& node = "Büro-PC")
{
    nlohmann::ordered_json body;
    body["node"] = node;
    // Set before the loop so that a count of 0 still gives "rows": []. Without it the key would be
    // missing in that case, which the receiver treats as a different kind of body.
    body["rows"] = nlohmann::ordered_json::array();
    for (int index = 0; index < count; ++index) {
        body["rows"].push_back(row(index));
    }
    return body.dump();
}

// Polls on the calling thread, with 20 ms between two looks. Many conditions passed in lock the
// fixture's mutex themselves, so the caller must not hold it while waiting.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a time-out of zero checks exactly once.
    return condition();
}

// Sends raw bytes and returns everything the server answers until it closes.
std::string raw_exchange(int port, const std::string& request, int timeout_ms = 5000)
{
    // The socket is driven by its blocking waitFor calls, so no event loop is needed. The time-out
    // applies to connecting, writing and reading in turn, so a call can last up to about three
    // times as long as it says.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(timeout_ms)) {
        return "no connection";
    }
    socket.write(request.data(), static_cast<qint64>(request.size()));
    socket.waitForBytesWritten(timeout_ms);
    QByteArray reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The end of an answer is recognised by the server closing the connection, not by its
    // Content-Length. If the server kept the connection open, the call would last until the
    // deadline and then return what had come so far.
    while (socket.state() == QAbstractSocket::ConnectedState && std::chrono::steady_clock::now() < deadline) {
        // Waits in slices of 100 ms so that the deadline and the state of the connection are
        // looked at again even when nothing arrives.
        if (socket.waitForReadyRead(100)) {
            reply += socket.readAll();
        }
    }
    // Data that came in together with the close is still in the socket's buffer after the loop has
    // ended; without this read the tail of an answer could be lost.
    reply += socket.readAll();
    return reply.toStdString();
}

// Arrays inside arrays, `depth` levels.
std::string nested(std::size_t depth)
{
    // nested(3) gives "[[[]]]": the innermost array is empty and counts as a level of its own.
    return std::string(depth, '[') + std::string(depth, ']');
}

// "HTTP/1.1 " is 9 characters long, so the three digits after it are the status: "HTTP/1.1 202
// Accepted" gives 202. An empty reply or the text "no connection" gives -1, which equals no
// expected status and so fails the comparison.
int status_of(const std::string& reply)
{
    return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : -1;
}

// Everything after the first blank line is the body, hence the 4 for its "\r\n\r\n". A reply
// without a blank line gives a null value; a body that is not JSON makes the parser throw, which
// fails the test.
nlohmann::ordered_json body_of(const std::string& reply)
{
    const auto start = reply.find("\r\n\r\n");
    return start == std::string::npos ? nlohmann::ordered_json()
                                      : nlohmann::ordered_json::parse(reply.substr(start + 4));
}

// A complete, well-formed request by default. Tests replace the password or the target to spoil
// one thing at a time, so that a refusal can be put down to that one thing.
std::string post(const std::string& body, const std::string& authorization = "Bearer " + TOKEN,
    const std::string& target = "/api/v1/measurements")
{
    // Content-Length counts bytes, as body.size() does. Counting characters would come out too
    // small for a node such as "Büro-PC", whose umlaut takes two bytes.
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + authorization
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Lets the system choose a port by listening on port 0, then gives it up again: the server is
// closed when the function returns. The number is therefore only a likely free port, and the
// caller has to cope with somebody else taking it first.
int free_tcp_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A loopback port bound by a socket that never listens: nobody else can take it while the
// holder lives, and every connect to it is refused.
class RefusingPort {
public:
    RefusingPort()
    {
        EXPECT_TRUE(_socket.bind(QHostAddress::LocalHost, 0));
        // Copied here because port() is still asked after release(), when the socket no longer
        // holds the port. The forwarder test starts its central on exactly that number.
        _port = _socket.localPort();
    }
    int port() const { return _port; }
    // Frees the port for a server of the test.
    void release() { _socket.abort(); }

private:
    QTcpSocket _socket;
    int _port = 0;
};

// How long the receiver waits for each read before it cuts a stalled client off.
constexpr auto RECEIVER_READ_TIMEOUT = 5s;

// Whether the server has neither answered on the connection nor closed it.
bool still_waiting(QTcpSocket& socket)
{
    // Without an event loop the socket learns of new data or of a close only inside a waitFor
    // call. This one waits for nothing but brings state and buffer up to date; the line below
    // would otherwise judge an old state.
    socket.waitForReadyRead(0);
    return socket.state() == QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0;
}

// A central running on a free loopback port, recording what it hands to the program.
class ReceiverFixture : public ::testing::Test {
protected:
    // Port 0 lets the system choose, and port() then tells which one it was. A test may call this
    // again: the previous receiver is destroyed by the assignment, before the new one starts.
    // Recorded batches and statuses stay, so such tests look at the last status.
    void start_receiver(bool enabled = true, int port = 0, std::string token = TOKEN)
    {
        _config = {enabled, "127.0.0.1", port, std::move(token)};
        // The callbacks lock because they do not run on the test's thread: that one is blocked in
        // raw_exchange() while the receiver hands the batch on. The configuration is returned as a
        // copy, made under the lock.
        _receiver = std::make_unique<PeerReceiver>(
            [this] {
                const std::lock_guard lock(_mutex);
                return _config;
            },
            [this](ExchangeRows rows, std::string node) {
                const std::lock_guard lock(_mutex);
                _batches.emplace_back(std::move(rows), std::move(node));
            },
            [this](const std::string& text) {
                const std::lock_guard lock(_mutex);
                _statuses.push_back(text);
            });
        _receiver->start();
    }

    // Call it only while the receiver listens. After a failed start or a stop listening_address()
    // is empty and there is nothing to take the port from, so a test that needs the number later
    // keeps it before stopping.
    int port() const { return _receiver->listening_address()->second; }

    // Returns a copy, so the test can go through the batches without holding the lock and without
    // the receiver changing them underneath.
    std::vector<std::pair<ExchangeRows, std::string>> batches()
    {
        const std::lock_guard lock(_mutex);
        return _batches;
    }

    std::vector<std::string> statuses()
    {
        const std::lock_guard lock(_mutex);
        return _statuses;
    }

    // Also guards the configuration and the statuses of the forwarder in the derived fixture. It
    // is not recursive: batches(), statuses() and the callbacks take it, so none of them may run
    // on a thread that already holds it.
    std::mutex _mutex;
    PeerReceiverConfig _config;
    std::vector<std::pair<ExchangeRows, std::string>> _batches;
    std::vector<std::string> _statuses;
    // After what its callbacks write to, so that it stops first.
    std::unique_ptr<PeerReceiver> _receiver;
};

} // namespace

// The rule is tested as a plain function, without a socket. "Bearer abcd" against "abc" shows that
// a matching beginning is not enough, and "Bearer abd" that an equal length is not enough either.
TEST(PeerSyncRules, AuthorisationFollowsTheBearerRule)
{
    struct Case {
        std::string authorization;
        std::string token;
        bool matches;
    };
    const Case cases[] = {
        {"Bearer abc", "abc", true}, {"Bearer   abc  ", "abc", true}, // blanks around the token are stripped
        {"abc", "abc", true}, // the prefix is optional
        {"bearer abc", "abc", false}, // but only as written
        {"Bearer abd", "abc", false}, {"Bearer abcd", "abc", false},
        {"Bearer ", "", false}, // an empty configured token matches nothing
        {"", "", false}, {"Bearer äbc", "äbc", false}, // non-ASCII never matches
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(peer_token_matches(entry.authorization, entry.token), entry.matches) << entry.authorization;
    }
}

TEST(PeerSyncRules, RequestsAreCheckedInOrderBeforeTheBody)
{
    struct Case {
        std::string method;
        std::string target;
        std::string authorization;
        // No value stands for a request without a Content-Length header, which differs from a
        // header with an unreadable value, though both end in 413.
        std::optional<std::string> length;
        int status; // 0: goes on to the body
        std::string error;
    };
    const std::string good = "Bearer " + TOKEN;
    // The expected answers give the order away. An unknown path without a password gets 404 and
    // not 401, so the path comes before the password; a wrong password with a huge size gets 401
    // and not 413, so the password comes before the size. The limit is 1000000 bytes inclusive.
    // Blanks, a plus sign and leading zeros do not change a number, and one with 23 digits, too
    // large for 64 bits, is refused rather than wrapped round.
    const Case cases[] = {
        {"GET", "/", "", std::nullopt, 404, ""},
        {"GET", "/api/v1/health", "", std::nullopt, 401, "unauthorized"},
        {"GET", "/api/v1/health?x=1", good, std::nullopt, 404, ""},
        {"GET", "/api/v1/health", good, std::nullopt, 200, ""},
        {"POST", "/api/v1/measurements?x", good, "10", 404, ""},
        {"POST", "/api/v1/measurements", "Bearer falsch", "999999999", 401, "unauthorized"},
        {"POST", "/api/v1/measurements", good, std::nullopt, 413, "invalid size"},
        {"POST", "/api/v1/measurements", good, "0", 413, "invalid size"},
        {"POST", "/api/v1/measurements", good, "zehn", 413, "invalid size"},
        {"POST", "/api/v1/measurements", good, "-5", 413, "invalid size"},
        {"POST", "/api/v1/measurements", good, "1000001", 413, "invalid size"},
        {"POST", "/api/v1/measurements", good, "99999999999999999999999", 413, "invalid size"},
        {"POST", "/api/v1/measurements", good, "1000000", 0, ""},
        {"POST", "/api/v1/measurements", good, " +0000000000000000000000005 ", 0, ""},
        {"POST", "/api/v1/measurements", good, "00000000000000000000001000001", 413, "invalid size"},
        {"PUT", "/api/v1/measurements", good, "10", 501, "unsupported method"},
    };
    for (const Case& entry : cases) {
        // The views point into the strings of the entry, which outlives the call. A missing length
        // is passed on as missing and not as an empty text.
        const auto reply = peer_request_precheck(entry.method, entry.target, entry.authorization,
            entry.length ? std::optional<std::string_view>(*entry.length) : std::nullopt, TOKEN);
        SCOPED_TRACE(entry.method + " " + entry.target + " " + entry.length.value_or("-"));
        // No reply means that nothing speaks against the request so far and the body may be read.
        // The fields checked below do not exist then.
        if (entry.status == 0) {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, entry.status);
        EXPECT_EQ(reply->body["ok"], entry.status == 200);
        if (!entry.error.empty()) {
            EXPECT_EQ(reply->body["error"], entry.error);
        }
        if (entry.status == 200) {
            EXPECT_EQ(reply->body["service"], "Hygrowart PC-Zentrale");
        }
    }
}

TEST(PeerSyncRules, BodiesAreValidatedAndTheNodeIsTakenOrDefaulted)
{
    struct Case {
        std::string body;
        int status;
        std::string error; // empty: not checked
    };
    // 500 rows are the most a body may hold. For the nesting, the value of "x" starts below the
    // three levels of body, rows and row: nested(61) reaches level 3 + 61 = 64 and is accepted,
    // nested(62) reaches 65 and is refused. The broken JSON has no expected text, only the status
    // and the check further down that some text is there.
    const Case cases[] = {
        {body_with_rows(500), 202, ""},
        {body_with_rows(501), 400, "invalid rows"},
        {R"({"rows": [1, {}]})", 400, "invalid rows"},
        {R"([{"rows": []}])", 400, "invalid rows"},
        {R"({"rows": {}})", 400, "invalid rows"},
        {R"({"node": "x"})", 202, ""}, // no rows: an empty batch
        {"{\"rows\": [", 400, ""},
        {"{\"node\": \"\xff\"}", 400, "invalid UTF-8"},
        // Nesting: the body is the first level, each row the third; brackets in texts do not count.
        {R"({"node": "[[[", "rows": [{"x": )" + nested(61) + "}]}", 202, ""},
        {R"({"rows": [{"x": )" + nested(62) + "}]}", 400, "nesting too deep"},
        // Deep enough to overflow the stack of the thread that turns the node into text.
        {R"({"node": )" + nested(300'000) + "}", 400, "nesting too deep"},
    };
    for (const Case& entry : cases) {
        ReceivedBatch batch;
        const PeerReply reply = evaluate_measurement_body(entry.body, "192.168.1.7", batch);
        EXPECT_EQ(reply.status, entry.status) << entry.body.substr(0, 40);
        if (!entry.error.empty()) {
            EXPECT_EQ(reply.body["error"], entry.error);
        }
        if (entry.status == 400) {
            EXPECT_EQ(reply.body["ok"], false);
            EXPECT_TRUE(reply.body["error"].is_string());
        }
    }
    // A fresh batch, because the function fills the one it is given. The count in the answer and
    // the rows in the batch are checked separately: the sender sees the first, the program the
    // second.
    ReceivedBatch batch;
    EXPECT_EQ(evaluate_measurement_body(body_with_rows(500), "192.168.1.7", batch).body["accepted"], 500);
    EXPECT_EQ(batch.rows.size(), 500U);
    EXPECT_EQ(batch.node, "Büro-PC");

    // Without a node in the body, the address the request came from takes its place.
    ReceivedBatch anonymous;
    evaluate_measurement_body(R"({"rows": [{"a": 1}]})", "192.168.1.7", anonymous);
    EXPECT_EQ(anonymous.node, "192.168.1.7");
    // The name is 149 letters and one umlaut, 150 characters in all, and is cut to the first 100.
    ReceivedBatch long_name;
    evaluate_measurement_body(R"({"node": ")" + std::string(149, 'x') + "ä\"}", "192.168.1.7", long_name);
    EXPECT_EQ(long_name.node, std::string(100, 'x'));
    // A node that is not a text is turned into one instead of being refused: the number 42 becomes
    // "42".
    ReceivedBatch number_node;
    evaluate_measurement_body(R"({"node": 42})", "192.168.1.7", number_node);
    EXPECT_EQ(number_node.node, "42");
}

TEST_F(ReceiverFixture, AnswersOverTheWireAndHandsAcceptedBatchesOnOnce)
{
    start_receiver();
    ASSERT_TRUE(_receiver->listening_address());
    EXPECT_EQ(statuses().back(), "PC-Zentrale: empfängt auf 127.0.0.1:" + std::to_string(port()));

    const std::string accepted = raw_exchange(port(), post(body_with_rows(3)));
    EXPECT_EQ(status_of(accepted), 202) << accepted;
    EXPECT_NE(accepted.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
    EXPECT_NE(accepted.find("Server: HygrowartPeer/1"), std::string::npos);
    // Objects of this JSON type compare as sequences, so the order of the keys in the answer is
    // checked along with the values.
    EXPECT_EQ(body_of(accepted), nlohmann::ordered_json({{"ok", true}, {"accepted", 3}}));

    // Refused requests never reach the program.
    EXPECT_EQ(status_of(raw_exchange(port(), post(body_with_rows(2), "Bearer falsch"))), 401);
    EXPECT_EQ(status_of(raw_exchange(port(), post(R"({"rows": [3]})"))), 400);
    EXPECT_EQ(status_of(raw_exchange(port(), post("{}", "Bearer " + TOKEN, "/api/v1/measurements?a=b"))), 404);
    EXPECT_EQ(status_of(raw_exchange(port(), "PUT /api/v1/measurements HTTP/1.1\r\nHost: x\r\n\r\n")), 501);
    // Not even a request line. It still gets a proper answer with status 400 instead of a silent
    // close.
    EXPECT_EQ(status_of(raw_exchange(port(), "kaputt\r\n\r\n")), 400);
    const std::string health
        = raw_exchange(port(), "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN + "\r\n\r\n");
    EXPECT_EQ(body_of(health), nlohmann::ordered_json({{"ok", true}, {"service", "Hygrowart PC-Zentrale"}}));

    // Seven requests were sent and only the first was an acceptable batch. The third row has index
    // 2 and so 20.0 + 2 = 22.0 degrees.
    const auto received = batches();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].first.size(), 3U);
    EXPECT_EQ(received[0].second, "Büro-PC");
    EXPECT_EQ(received[0].first[2]["temperature_c"], 22.0);

    // Read before the stop, because port() needs a listening receiver. The connect afterwards has
    // to fail: a stopped receiver must not leave its port open.
    const int stopped_port = port();
    _receiver->stop();
    EXPECT_FALSE(_receiver->listening_address());
    EXPECT_EQ(raw_exchange(stopped_port, "GET / HTTP/1.1\r\n\r\n", 1000), "no connection");
}

TEST_F(ReceiverFixture, OversizedSlowAndBrokenRequestsDoNotHoldUpOthers)
{
    start_receiver();
    // Declared too large: refused at once, before a single body byte is sent. A receiver that
    // waited for the body would answer only once its read time-out cut the client off.
    const auto before = std::chrono::steady_clock::now();
    // The 20 seconds given here are longer than the receiver's read time-out. A late answer would
    // therefore still arrive and fail the comparison of times below, instead of being mistaken for
    // no answer.
    const std::string oversized = raw_exchange(port(),
        "POST /api/v1/measurements HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN
            + "\r\nContent-Length: 1000001\r\n\r\n",
        20000);
    EXPECT_EQ(status_of(oversized), 413) << oversized;
    EXPECT_EQ(body_of(oversized)["error"], "invalid size");
    EXPECT_LT(std::chrono::steady_clock::now() - before, RECEIVER_READ_TIMEOUT);

    // A client that asks first is refused before sending its body.
    const std::string asked = raw_exchange(port(),
        "POST /api/v1/measurements HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer falsch\r\nExpect: 100-continue"
        "\r\nContent-Length: 500\r\n\r\n");
    EXPECT_EQ(status_of(asked), 401) << asked;

    // Clients that stall in the headers and in the body while others are served. Each comes from
    // an address of its own: the receiver takes only a few unfinished heads per address at once,
    // and counts a connection from its acceptance until its head is read.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    // Even indexes stop in the middle of the request line, odd ones in the body: the head made by
    // post() takes 158 of the 200 bytes, which leaves 42 bytes of a body that is more than a
    // thousand long.
    for (int index = 0; index < 6; ++index) {
        auto socket = std::make_unique<QTcpSocket>();
        ASSERT_TRUE(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + index)), 0));
        socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port()));
        ASSERT_TRUE(socket->waitForConnected(2000));
        const std::string partial = index % 2 == 0 ? "POST /api/v1/meas" : post(body_with_rows(5)).substr(0, 200);
        socket->write(partial.data(), static_cast<qint64>(partial.size()));
        socket->waitForBytesWritten(1000);
        // Keeps the socket alive, as its destructor would close the connection and nothing would
        // be stalled any more.
        stalled.push_back(std::move(socket));
    }
    for (int index = 0; index < 5; ++index) {
        EXPECT_EQ(status_of(raw_exchange(port(), post(body_with_rows(1)))), 202);
    }
    // Served while the stalled ones still wait: no answer went out only after they were cut off.
    for (const auto& socket : stalled) {
        EXPECT_TRUE(still_waiting(*socket));
    }
    // The stalled ones are cut off after the read time-out, well before the whole request's
    // deadline of 20 s.
    EXPECT_TRUE(stalled.front()->waitForDisconnected(15000));
    EXPECT_FALSE(still_waiting(*stalled.front()));
    // Exactly the five complete requests. The stalled bodies had a valid head and password, but a
    // body cut off half-way must not become a batch.
    EXPECT_EQ(batches().size(), 5U);
}

TEST_F(ReceiverFixture, ReportsADisabledReceiverAndATakenPort)
{
    // A disabled receiver reports once and opens no port, so the whole list of statuses is
    // compared and not only the last one.
    start_receiver(false);
    EXPECT_EQ(statuses(), std::vector<std::string> {"PC-Zentrale: Empfang deaktiviert"});
    EXPECT_FALSE(_receiver->listening_address());

    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    start_receiver(true, holder.serverPort());
    EXPECT_FALSE(_receiver->listening_address());
    // Only the beginning is compared; the reason in the brackets is left open.
    const std::string expected = "PC-Zentrale: Port " + std::to_string(holder.serverPort()) + " nicht verfügbar (";
    EXPECT_TRUE(statuses().back().starts_with(expected)) << statuses().back();

    // A second receiver (another instance) on the port of a running one takes no share of it.
    start_receiver(true, 0);
    ASSERT_TRUE(_receiver->listening_address());
    const int taken = port();
    std::vector<std::string> second_statuses;
    PeerReceiver second(
        [&] {
            return PeerReceiverConfig {true, "127.0.0.1", taken, TOKEN};
        },
        [](ExchangeRows, std::string) {}, [&](const std::string& text) { second_statuses.push_back(text); });
    second.start();
    EXPECT_FALSE(second.listening_address());
    ASSERT_FALSE(second_statuses.empty());
    EXPECT_TRUE(second_statuses.back().starts_with("PC-Zentrale: Port " + std::to_string(taken) + " nicht verfügbar ("))
        << second_statuses.back();
    // The port a stopped receiver left can be bound again at once.
    _receiver->stop();
    PeerReceiver again(
        [&] {
            return PeerReceiverConfig {true, "127.0.0.1", taken, TOKEN};
        },
        [](ExchangeRows, std::string) {}, [](const std::string&) {});
    again.start();
    EXPECT_TRUE(again.listening_address());
    again.stop();
}

// --- Hostile clients.

namespace {

// A post whose head, filled up with an extra header, is exactly `head_bytes` long.
std::string post_with_head_of(std::size_t head_bytes, const std::string& body)
{
    // Adds one header line to an ordinary post and makes it as long as the missing bytes. For a
    // plain head of 157 bytes and a wanted 8192, the empty filler line takes 10 and the filler
    // 8025. The wanted size must be at least the plain head plus 10, or the unsigned subtraction
    // wraps round to a huge number.
    const std::string plain = post(body);
    const std::size_t plain_head = plain.find("\r\n\r\n") + 4;
    const std::size_t filler = head_bytes - plain_head - std::string("X-Fill: \r\n").size();
    return "POST /api/v1/measurements HTTP/1.1\r\nX-Fill: " + std::string(filler, 'f') + "\r\n"
        + plain.substr(plain.find("\r\n") + 2);
}

// A post with `lines` header lines in all.
std::string post_with_header_lines(std::size_t lines, const std::string& body)
{
    // post() already brings four header lines, so counting starts at 4: for 100 lines in all, 96
    // fillers from X-4 to X-99 are added. The request line is not counted, and fewer than 4 cannot
    // be asked for.
    std::string fillers;
    for (std::size_t index = 4; index < lines; ++index) {
        fillers += "X-" + std::to_string(index) + ": a\r\n";
    }
    return "POST /api/v1/measurements HTTP/1.1\r\n" + fillers + post(body).substr(post(body).find("\r\n") + 2);
}

// The given headers must each end with a line break; the function adds only the blank line after
// them. Neither a password nor a Content-Length is put in, so a case can leave them out, repeat
// them or make them contradict the body.
std::string post_with_raw_headers(const std::string& headers, const std::string& body)
{
    return "POST /api/v1/measurements HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

// One chunk with the whole body, then the empty chunk that ends it. The size is written in
// hexadecimal, so a body of 26 bytes begins with "1a".
std::string chunked(const std::string& body)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

std::string percent_escaped(char c)
{
    char text[4];
    // The cast keeps a character above 127 from being widened as a negative number, which would
    // print more than two digits. The four bytes are the percent sign, two digits and the
    // terminator; 'm' gives "%6D".
    std::snprintf(text, sizeof text, "%%%02X", static_cast<unsigned char>(c));
    return text;
}

// A connection from `source`, one of the loopback addresses beside 127.0.0.1.
std::unique_ptr<QTcpSocket> connect_from(const QString& source, int port)
{
    // Binding before connecting fixes the address the receiver sees, and with it the share of
    // connections this client is counted against. The checks are EXPECT and not ASSERT because a
    // function with a return value cannot use the latter.
    auto socket = std::make_unique<QTcpSocket>();
    EXPECT_TRUE(socket->bind(QHostAddress(source), 0)) << source.toStdString();
    socket->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    EXPECT_TRUE(socket->waitForConnected(5000)) << source.toStdString();
    return socket;
}

// Hands the bytes to the system without waiting for the other side. The results are ignored: the
// server may have closed the connection in the meantime, and callers look at the state of the
// socket for that.
void send_now(QTcpSocket& socket, const std::string& bytes)
{
    socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
    socket.waitForBytesWritten(0);
}

// The state comes first because waitForDisconnected() returns false on a socket that is already
// disconnected, which would report a closed connection as open.
bool closed_by_server(QTcpSocket& socket, int timeout_ms)
{
    return socket.state() != QAbstractSocket::ConnectedState || socket.waitForDisconnected(timeout_ms);
}

} // namespace

TEST_F(ReceiverFixture, HeadsOverTheLimitsAndTricksWithThePasswordOrTheSizeAreRefused)
{
    start_receiver();
    const std::string one_row = body_with_rows(1);
    const std::string good = "Authorization: Bearer " + TOKEN + "\r\nContent-Type: application/json\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string error; // empty: not checked
    };
    // Both limits are tried at the last allowed value and one above it. The NUL byte is added as a
    // string of length one, since a literal would end at it and the request would hold the plain
    // password followed by an x. The case with two passwords has the wrong one first and the right
    // one second, and must still be refused.
    const Case cases[] = {
        {"head of 8192 bytes", post_with_head_of(MAX_HEAD_BYTES, one_row), 202, ""},
        {"head of 8193 bytes", post_with_head_of(MAX_HEAD_BYTES + 1, one_row), 431, "headers too large"},
        {"100 header lines", post_with_header_lines(MAX_HEADER_LINES, one_row), 202, ""},
        {"101 header lines", post_with_header_lines(MAX_HEADER_LINES + 1, one_row), 431, "headers too large"},
        // Short lines as fast as the client can write them, a megabyte of them, never a blank one.
        {"header lines streamed",
            "POST /api/v1/measurements HTTP/1.1\r\n" +
                [] {
                    std::string lines;
                    // Each line has 5 bytes, so 200,000 of them are sent. As no blank line
                    // follows, the head never ends by itself, and an answer can come only from a
                    // limit that is checked while reading.
                    while (lines.size() < 1'000'000) {
                        lines += "a:b\r\n";
                    }
                    return lines;
                }(),
            431, "headers too large"},
        {"one header line of 9000 bytes", "GET /api/v1/health HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n",
            431, ""},
        // The whole value is the password or it is wrong.
        {"password, then a NUL byte",
            post_with_raw_headers("Authorization: Bearer " + TOKEN + std::string(1, '\0')
                    + "x\r\nContent-Length: " + std::to_string(one_row.size()) + "\r\n",
                one_row),
            401, "unauthorized"},
        {"password written with a percent escape",
            post_with_raw_headers("Authorization: Bearer " + TOKEN.substr(0, 5) + percent_escaped(TOKEN[5])
                    + TOKEN.substr(6) + "\r\nContent-Length: " + std::to_string(one_row.size()) + "\r\n",
                one_row),
            401, "unauthorized"},
        {"wrong password beside the right one",
            post_with_raw_headers("Authorization: Bearer falsch\r\n" + good
                    + "Content-Length: " + std::to_string(one_row.size()) + "\r\n",
                one_row),
            401, "unauthorized"},
        // A body in chunks is refused whatever Content-Length says, before it is read.
        {"chunked with a small Content-Length",
            post_with_raw_headers(
                good + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked(body_with_rows(2))),
            413, "invalid size"},
        {"chunked", post_with_raw_headers(good + "Transfer-Encoding: chunked\r\n", chunked(one_row)), 413,
            "invalid size"},
    };
    std::size_t accepted = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string answer = raw_exchange(port(), entry.request, 10000);
        EXPECT_EQ(status_of(answer), entry.status) << answer.substr(0, 300);
        // Checked for refusals too: an error answer has to be JSON just like an accepted one.
        EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
        EXPECT_EQ(body_of(answer)["ok"], entry.status == 202);
        if (!entry.error.empty()) {
            EXPECT_EQ(body_of(answer)["error"], entry.error);
        }
        // Counts the expected acceptances and compares them with the batches after every request,
        // so a batch let through by mistake is reported at the case that caused it.
        accepted += entry.status == 202 ? 1 : 0;
        EXPECT_EQ(batches().size(), accepted);
        // Takes over the real count, so that one wrong case does not make all the following ones
        // fail as well.
        accepted = batches().size();
    }
}

// 300 clients from 75 addresses trickle their heads, a few more crowd one address: a sender
// still gets its batch through at once, the tricklers are cut off at the head's deadline although
// each sends a byte every second, and a stop does not wait for any of them.
TEST_F(ReceiverFixture, SlowAndCrowdingClientsLeaveRoomForASenderAndAStop)
{
    start_receiver();
    std::vector<std::unique_ptr<QTcpSocket>> trickling;
    // 75 addresses with 4 connections each give the 300 clients. Every address stays just within
    // its share, so the limit per address turns none of them away and they weigh on the receiver
    // as a whole.
    for (int address = 1; address <= 75; ++address) {
        for (std::size_t index = 0; index < MAX_CONNECTIONS_PER_ADDRESS; ++index) {
            trickling.push_back(connect_from(QStringLiteral("127.0.1.%1").arg(address), port()));
            // The first letter of a request line. The loop further down adds an "O" at a time, so
            // the head grows but never comes to an end.
            send_now(*trickling.back(), "P");
        }
    }
    // One address more than its share: the ones beyond it are closed at once, without a word.
    std::vector<std::unique_ptr<QTcpSocket>> crowding;
    for (std::size_t index = 0; index < MAX_CONNECTIONS_PER_ADDRESS + 3; ++index) {
        crowding.push_back(connect_from(QStringLiteral("127.0.2.1"), port()));
    }
    std::size_t closed_at_once = 0;
    for (const auto& socket : crowding) {
        // The connect itself succeeds even for those beyond the share, so only the close
        // afterwards tells them apart. Those within the share stay open and use up the 300 ms.
        if (closed_by_server(*socket, 300)) {
            ++closed_at_once;
            EXPECT_EQ(socket->readAll().size(), 0);
        }
    }
    EXPECT_EQ(closed_at_once, 3U);

    // Taken after the last trickler has connected. Each of them began earlier, so its deadline has
    // passed before this moment plus HEAD_DEADLINE; the 5 s on top are room for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(status_of(raw_exchange(port(), post(body_with_rows(2)))), 202);
    EXPECT_EQ(batches().size(), 1U);

    // A byte a second, well within any read time-out, until the head's deadline passes.
    const auto cut_off_by = started + HEAD_DEADLINE + 5s;
    // Starts at the full number so that the loop runs at least once. Each pass then counts anew
    // how many connections are left.
    std::size_t open = trickling.size();
    while (open > 0 && std::chrono::steady_clock::now() < cut_off_by) {
        open = 0;
        for (const auto& socket : trickling) {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                send_now(*socket, "O");
                // Lets the socket notice a close that has arrived, so that the next line counts it
                // as closed in this pass and not in a later one.
                socket->waitForReadyRead(0);
                open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
            }
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(open, 0U) << "of " << trickling.size() << " trickling clients still connected";

    // Again 300 hostile connections, and the receiver stops at once with all of them open.
    trickling.clear();
    // A new range of addresses, so that connections of the first round cannot use up the shares of
    // these.
    for (int address = 1; address <= 75; ++address) {
        for (std::size_t index = 0; index < MAX_CONNECTIONS_PER_ADDRESS; ++index) {
            trickling.push_back(connect_from(QStringLiteral("127.0.3.%1").arg(address), port()));
            // Half of them send a request line and stall in the headers, the other half send lines
            // that are no request at all. Both kinds leave the head without its closing blank
            // line.
            send_now(*trickling.back(), index % 2 == 0 ? "POST / HTTP/1.1\r\n" : "a:b\r\na:b\r\n");
        }
    }
    // Shows that the receiver still serves with the new crowd connected, so that the stop below is
    // measured on a working receiver.
    EXPECT_EQ(status_of(raw_exchange(port(), post(body_with_rows(1)))), 202);
    const auto asked = std::chrono::steady_clock::now();
    _receiver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, hygrowart::testing::STOP_BOUND);
    for (const auto& socket : trickling) {
        // Stopping must also close the connections and not just leave them: each client sees its
        // own come to an end.
        EXPECT_TRUE(closed_by_server(*socket, 2000));
    }
}

// The program answers each batch: journalled gives 202, anything else 503 with its reason, so
// the sender keeps the batch. A stop ends a wait at once.
TEST(PeerReceiverAnswers, OnlyJournalledBatchesAreAcknowledged)
{
    // What the program does with the reply object it is handed: confirm, refuse with a reason, let
    // it go without a word, or keep it and stay silent.
    enum class Program { journals, refuses, drops, never_answers };
    struct Case {
        Program program;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {Program::journals, 202, ""},
        {Program::refuses, 503, "2 Messwerte konnten nicht ins Journal geschrieben werden: Datenträger voll"},
        {Program::drops, 503, "Die Zentrale hat den Stapel verworfen, ohne ihn zu übernehmen."},
        {Program::never_answers, 503, "Die Zentrale hat den Stapel nicht rechtzeitig übernommen."},
    };
    for (const Case& entry : cases) {
        std::mutex mutex;
        // Keeps the reply of the silent program alive. If it were destroyed, the receiver would
        // take the batch for dropped and answer with the other text. It is declared before the
        // receiver and so outlives it.
        std::vector<PeerBatchReply> unanswered;
        PeerReceiver receiver(
            [] {
                return PeerReceiverConfig {true, "127.0.0.1", 0, TOKEN};
            },
            PeerReceiver::AnsweredRowsCallback([&](ExchangeRows rows, std::string, PeerBatchReply reply) {
                EXPECT_EQ(rows.size(), 2U);
                switch (entry.program) {
                case Program::journals:
                    reply.journalled();
                    break;
                case Program::refuses:
                    reply.refused("2 Messwerte konnten nicht ins Journal geschrieben werden: Datenträger voll");
                    break;
                // Nothing is called here: the reply is destroyed when the callback returns, and
                // that alone has to give the sender an answer instead of leaving it waiting.
                case Program::drops:
                    break;
                case Program::never_answers: {
                    const std::lock_guard lock(mutex);
                    unanswered.push_back(std::move(reply));
                    break;
                }
                }
            }),
            [](const std::string&) {}, 1s);
        receiver.start();
        const std::string answer = raw_exchange(receiver.listening_address()->second, post(body_with_rows(2)), 10000);
        SCOPED_TRACE(entry.error);
        EXPECT_EQ(status_of(answer), entry.status) << answer;
        EXPECT_EQ(body_of(answer)["ok"], entry.status == 202);
        if (entry.status == 202) {
            EXPECT_EQ(body_of(answer)["accepted"], 2);
        } else {
            EXPECT_EQ(body_of(answer)["error"], entry.error);
        }
    }

    // Waiting for a program that takes its time, the receiver is stopped: the wait ends at once.
    std::promise<void> handed_over;
    std::vector<PeerBatchReply> held;
    // The wait for the program may last 60 s here, so an answer that comes quickly can only be due
    // to the stop.
    PeerReceiver receiver(
        [] {
            return PeerReceiverConfig {true, "127.0.0.1", 0, TOKEN};
        },
        PeerReceiver::AnsweredRowsCallback([&](ExchangeRows, std::string, PeerBatchReply reply) {
            // Held on to without an answer. Letting it go would end the wait as a dropped batch
            // before the stop is even asked for.
            held.push_back(std::move(reply));
            handed_over.set_value();
        }),
        [](const std::string&) {}, 60s);
    receiver.start();
    // On a thread of its own, because raw_exchange() blocks until the answer is there, while this
    // thread has to stop the receiver in the meantime. The port is copied into the lambda before
    // the stop makes the address unavailable.
    auto answer = std::async(std::launch::async,
        [port = receiver.listening_address()->second] { return raw_exchange(port, post(body_with_rows(2)), 30000); });
    // Without this the stop could come before the request had arrived, and the test would pass
    // without any wait having been cut short.
    handed_over.get_future().wait();
    const auto asked = std::chrono::steady_clock::now();
    receiver.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, hygrowart::testing::STOP_BOUND);
    // The client is not simply cut off: it still gets a 503 with a reason, which tells a forwarder
    // to keep its batch.
    const std::string reply = answer.get();
    EXPECT_EQ(status_of(reply), 503) << reply;
    EXPECT_EQ(body_of(reply)["error"], "Die Zentrale wird beendet; der Stapel wurde nicht übernommen.");
}

// --- The forwarder.

class SenderFixture : public ReceiverFixture {
protected:
    // Only builds the forwarder; the test starts it, so that it can also submit to one that is not
    // running. Tests that wait for a batch to be sent again pass a short retry time, since the
    // default of 30 s is longer than wait_until() waits.
    void make_sender(const std::string& url, std::chrono::milliseconds retry = 30s)
    {
        _sender_config = {true, url, TOKEN, "Werkstatt"};
        _sender = std::make_unique<PeerSender>(
            [this] {
                const std::lock_guard lock(_mutex);
                return _sender_config;
            },
            [this](const std::string& text) {
                const std::lock_guard lock(_mutex);
                _sender_statuses.push_back(text);
            },
            _outbox.path().toStdString(), retry);
    }

    // Searches everything reported so far and not just the last status. A text once seen stays
    // seen, so waiting for the same text a second time proves nothing.
    bool status_seen(const std::string& prefix)
    {
        const std::lock_guard lock(_mutex);
        return std::any_of(_sender_statuses.begin(), _sender_statuses.end(),
            [&](const std::string& text) { return text.starts_with(prefix); });
    }

    std::size_t received_rows()
    {
        std::size_t count = 0;
        for (const auto& batch : batches()) {
            count += batch.first.size();
        }
        return count;
    }

    // Read through the callback under the mutex, so a test may change the address or switch the
    // forwarder off while it runs, as long as it holds the lock to do so.
    PeerSenderConfig _sender_config;
    std::vector<std::string> _sender_statuses;
    QTemporaryDir _outbox;
    // Last, so that its thread is joined before the statuses and the outbox it writes to go away.
    std::unique_ptr<PeerSender> _sender;
};

TEST_F(SenderFixture, PostsEachBatchWithItsNodeAlsoToAUrlWithATrailingSlash)
{
    start_receiver();
    // The receiver accepts only the exact path. A forwarder that simply appended its path to this
    // address would ask for one with two slashes and get 404.
    make_sender("http://127.0.0.1:" + std::to_string(port()) + "/");
    _sender->start();
    _sender->submit({row(1), row(2), row(3)});
    _sender->submit({}); // ignored
    ASSERT_TRUE(wait_until([&] { return status_seen("PC-Weiterleitung: 3 Punkt(e) gesendet"); }));
    const auto received = batches();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].second, "Werkstatt");
    EXPECT_EQ(received[0].first[0], row(1));
}

TEST_F(SenderFixture, AnUnusableUrlFailsEachBatchWhileTheForwarderGoesOn)
{
    make_sender("192.168.1.20:8765");
    _sender->start();
    _sender->submit({row(1)});
    ASSERT_TRUE(wait_until([&] { return status_seen("PC-Weiterleitung: nicht erreichbar (ungültige URL"); }));
    start_receiver();
    const std::string url = central_url_for("127.0.0.1", port());
    {
        const std::lock_guard lock(_mutex);
        // The forwarder is not restarted. The batch submitted next has to go to the new address,
        // so the configuration must be read again after the start.
        _sender_config.central_url = url;
    }
    _sender->submit({row(2)});
    EXPECT_TRUE(wait_until([&] { return status_seen("PC-Weiterleitung: 1 Punkt(e) gesendet"); }));
}

TEST_F(SenderFixture, BatchesTheCentralMissedAreKeptAndSentOnceItAnswers)
{
    // Holds the port while the central is "down", so that every attempt is refused at once and no
    // other program can answer in its place.
    RefusingPort central;
    make_sender(central_url_for("127.0.0.1", central.port()), 200ms);
    _sender->start();
    _sender->submit({row(1), row(2)});
    _sender->submit({row(3)});
    ASSERT_TRUE(wait_until([&] { return status_seen("PC-Weiterleitung: nicht erreichbar ("); }));
    // A second outbox object on the same folder, used to look at what the forwarder has stored.
    // Its size counts batches and not rows: 2 here, for 3 rows.
    PeerOutbox outbox(_outbox.path().toStdString());
    ASSERT_TRUE(wait_until([&] { return outbox.size() == 2; }));

    // The central comes up: the kept batches arrive, each once, without any new batch. Should
    // another program take the port in the moment it is free, the central takes another one
    // and the forwarder is told.
    central.release();
    start_receiver(true, central.port());
    if (!_receiver->listening_address()) {
        start_receiver(true, 0);
        const std::lock_guard lock(_mutex);
        _sender_config.central_url = central_url_for("127.0.0.1", port());
    }
    ASSERT_TRUE(wait_until([&] { return received_rows() == 3; }));
    EXPECT_TRUE(
        wait_until([&] { return status_seen("PC-Weiterleitung: 3 zwischengespeicherte Punkt(e) nachgesendet"); }));
    EXPECT_EQ(outbox.size(), 0U);
    // Two more batches, one after the other: once the second is through, the forwarder has
    // looked at its outbox again after the first, and nothing it sent before came again.
    _sender->submit({row(4)});
    ASSERT_TRUE(wait_until([&] { return received_rows() == 4; }));
    _sender->submit({row(5)});
    // Waits for at least 5 and then compares exactly. A batch sent twice would give 6 or more and
    // fail the next line instead of letting the wait run out.
    ASSERT_TRUE(wait_until([&] { return received_rows() >= 5; }));
    EXPECT_EQ(received_rows(), 5U);
    EXPECT_EQ(outbox.size(), 0U);
}

// A central whose journal refuses the batch answers 503: the forwarder keeps the batch and sends
// it again until the central has journalled it.
TEST_F(SenderFixture, ABatchTheCentralCouldNotJournalStaysInTheOutboxUntilItIsTaken)
{
    // Atomic because the test switches it while the central's callback reads it on another thread.
    std::atomic<bool> journal_full = true;
    std::vector<ExchangeRows> journalled;
    PeerReceiver central(
        [] {
            return PeerReceiverConfig {true, "127.0.0.1", 0, TOKEN};
        },
        PeerReceiver::AnsweredRowsCallback([&](ExchangeRows rows, std::string, PeerBatchReply reply) {
            if (journal_full) {
                reply.refused("2 Messwerte konnten nicht ins Journal geschrieben werden: Datenträger voll");
                return;
            }
            const std::lock_guard lock(_mutex);
            journalled.push_back(std::move(rows));
            reply.journalled();
        }),
        [](const std::string&) {});
    central.start();
    make_sender(central_url_for("127.0.0.1", central.listening_address()->second), 200ms);
    _sender->start();
    _sender->submit({row(1), row(2)});
    // The whole text is expected, so the reason the central gives in its 503 has to reach the user
    // of the sending computer unchanged.
    ASSERT_TRUE(wait_until([&] {
        return status_seen("PC-Weiterleitung: nicht erreichbar (HTTP 503: 2 Messwerte konnten nicht ins Journal "
                           "geschrieben werden: Datenträger voll)");
    }));
    PeerOutbox outbox(_outbox.path().toStdString());
    ASSERT_TRUE(wait_until([&] { return outbox.size() == 1; }));

    journal_full = false;
    // The batch leaves the outbox only when the central has confirmed it; no new batch is
    // submitted to set this off.
    ASSERT_TRUE(wait_until([&] { return outbox.size() == 0; }));
    // Stopped before the result is read, so no repeat can arrive after the comparison. The lock is
    // taken only afterwards, since the forwarder's callbacks need it too and the stop could
    // otherwise wait for them for ever. The stop also comes before the central and the list go out
    // of scope.
    _sender->stop();
    const std::lock_guard lock(_mutex);
    ASSERT_EQ(journalled.size(), 1U);
    EXPECT_EQ(journalled[0], (ExchangeRows {row(1), row(2)}));
}

TEST_F(SenderFixture, AFullQueueDropsWithItsStatusAndStoppingKeepsWhatWaited)
{
    make_sender("http://127.0.0.1:9"); // never started: nothing leaves the queue
    // A disabled forwarder queues nothing: its batch takes no room from the ones that follow.
    {
        // The lock ends with this block, before submit() is called: submit() itself asks for the
        // configuration, and the callback takes the same mutex.
        const std::lock_guard lock(_mutex);
        _sender_config.enabled = false;
    }
    _sender->submit({row(0)});
    {
        const std::lock_guard lock(_mutex);
        _sender_config.enabled = true;
    }
    // Fills the queue to the last place without a complaint. If the batch submitted while disabled
    // had been queued, the last of these would already find it full.
    for (std::size_t index = 0; index < PeerSender::MAX_QUEUED_BATCHES; ++index) {
        _sender->submit({row(static_cast<int>(index))});
    }
    EXPECT_FALSE(status_seen("PC-Weiterleitung: Warteschlange voll"));
    _sender->submit({row(1)});
    EXPECT_TRUE(status_seen("PC-Weiterleitung: Warteschlange voll; lokale Daten bleiben gespeichert"));

    // The stop is asked for before the start, so the started thread finds it waiting. The outbox
    // must then hold exactly what the queue could take; the one batch too many was dropped and is
    // not among them.
    _sender->stop();
    _sender->start();
    _sender.reset(); // joins; the queued batches went to the outbox
    PeerOutbox outbox(_outbox.path().toStdString());
    EXPECT_EQ(outbox.size(), PeerSender::MAX_QUEUED_BATCHES);
}

// Quitting while the central does not answer: its host lets the connect wait, or the central
// took the request and stalls. With time-outs of a minute, stop() still returns within the
// bound, the cut-off batch waits in the outbox for the next start, and no failure is reported.
TEST(PeerSenderStop, CutsOffARequestTheCentralLeavesHangingAndKeepsItsBatch)
{
    using hygrowart::testing::MuteHost;
    for (const auto kind : {MuteHost::Kind::drops_connects, MuteHost::Kind::takes_connections}) {
        // Added to each message so that a failure tells which of the two ways of hanging it
        // belongs to.
        const char* what = kind == MuteHost::Kind::drops_connects ? "connect" : "request";
        MuteHost central(kind);
        QTemporaryDir outbox_folder;
        std::mutex mutex;
        std::vector<std::string> statuses;
        PeerSender sender(
            [&] {
                return PeerSenderConfig {true, central_url_for("127.0.0.1", central.port()), TOKEN, "Werkstatt"};
            },
            [&](const std::string& text) {
                const std::lock_guard lock(mutex);
                statuses.push_back(text);
            },
            outbox_folder.path().toStdString(), 60s, 60s);
        sender.start();
        sender.submit({row(1), row(2)});
        // The central has the whole request, headers and body, and says nothing.
        ASSERT_TRUE(central.wait_for_client(10s, kind == MuteHost::Kind::drops_connects ? "" : "\"Werkstatt\""))
            << what;

        const auto asked = std::chrono::steady_clock::now();
        sender.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, hygrowart::testing::STOP_BOUND) << what;
        PeerOutbox outbox(outbox_folder.path().toStdString());
        // The cut-off batch is compared row by row: the stop must neither lose it nor store a part
        // of it.
        const auto kept = outbox.oldest();
        ASSERT_TRUE(kept) << what;
        EXPECT_EQ(kept->second, (ExchangeRows {row(1), row(2)})) << what;
        const std::lock_guard lock(mutex);
        // The text after the check is built only when the check fails, so front() is called only
        // on a list that is not empty.
        EXPECT_TRUE(statuses.empty()) << what << ": " << statuses.front();
    }
}

TEST(PeerOutboxTest, KeepsTheNewestBatchesWithinItsBoundInOrder)
{
    QTemporaryDir folder;
    PeerOutbox outbox(folder.path().toStdString(), 3);
    std::size_t dropped = 0;
    for (int index = 0; index < 5; ++index) {
        // store() returns how many old batches had to go. With room for 3 the five calls return 0,
        // 0, 0, 1 and 1, and rows 2, 3 and 4 remain.
        dropped += outbox.store({row(index)});
    }
    EXPECT_EQ(dropped, 2U);
    EXPECT_EQ(outbox.size(), 3U);
    // A new outbox on the same folder continues the numbering and keeps the order.
    PeerOutbox reopened(folder.path().toStdString(), 3);
    // The sixth batch pushes out row 2, which leaves rows 3, 4 and 5, that is 23, 24 and 25
    // degrees. Had the numbering begun again, the new batch would sort before the older ones.
    reopened.store({row(5)});
    std::vector<double> order;
    while (auto entry = reopened.oldest()) {
        order.push_back(entry->second.front()["temperature_c"].get<double>());
        // oldest() leaves the entry where it is. Without removing it the loop would get the same
        // batch again and never end.
        reopened.remove(entry->first);
    }
    EXPECT_EQ(order, (std::vector<double> {23.0, 24.0, 25.0}));
}

// --- The connection test.

TEST(PeerProbe, RefusesBadUrlsPublicAddressesAndMissingPasswordsWithoutSending)
{
    struct Case {
        std::string url;
        std::string token;
        std::string kind;
        std::string message;
    };
    // Each kind stands for the check that stopped the test: the form of the address, the resolving
    // of its host, the rule against public addresses, the password. A password of blanks counts as
    // missing, while blanks and a slash around the address are accepted, so the last case gets as
    // far as the password.
    const Case cases[] = {
        {"192.168.1.20:8765", TOKEN, "url", "Die zentrale URL muss wie http://192.168.178.20:8765 aufgebaut sein."},
        {"ftp://192.168.1.20:8765", TOKEN, "url", ""},
        {"http://192.168.1.20:8765/api", TOKEN, "url", ""},
        {"http://:8765", TOKEN, "url", ""},
        {"http://192.168.1.20:99999", TOKEN, "network", "Der Rechnername der Zentrale konnte nicht aufgelöst werden."},
        {"http://8.8.8.8:8765", TOKEN, "safety", "Der Kennworttest ist nur zu privaten LAN-/VPN-Adressen erlaubt."},
        {"https://[2001:db8::1]:8765", TOKEN, "safety", ""},
        {"  http://127.0.0.1:9/  ", "  ", "password", "Das gemeinsame Kennwort fehlt."},
    };
    for (const Case& entry : cases) {
        const ProbeResult result = probe_peer(entry.url, entry.token, 1.0);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.kind, entry.kind) << entry.url;
        if (!entry.message.empty()) {
            EXPECT_EQ(result.message, entry.message);
        }
    }
    for (const char* address : {"10.1.2.3", "172.31.0.1", "192.168.0.1", "127.0.0.1", "169.254.1.1", "100.64.0.1",
             "::1", "fe80::1%eth0", "fd00::1", "::ffff:192.168.1.1"}) {
        EXPECT_TRUE(is_private_peer_address(address)) << address;
    }
    for (const char* address : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "::ffff:8.8.8.8", "kein.host", ""}) {
        EXPECT_FALSE(is_private_peer_address(address)) << address;
    }
}

TEST_F(ReceiverFixture, ProbeTellsEachAnswerOfTheCentralApart)
{
    start_receiver();
    const std::string url = central_url_for("127.0.0.1", port());
    const ProbeResult good = probe_peer(url, TOKEN);
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.kind, "success");
    EXPECT_EQ(good.message, "Zentrale erreichbar; Kennwort stimmt.");
    const ProbeResult wrong = probe_peer(url + "/", "falsch");
    EXPECT_EQ(wrong.kind, "password");
    EXPECT_EQ(wrong.message, "Zentrale erreichbar, aber das gemeinsame Kennwort stimmt nicht.");

    // Other servers on the port.
    httplib::Server other;
    // The handler reads status and body from the environment for each request, so the loop below
    // can change the answer without a new server. The check of the User-Agent shows that the probe
    // names itself.
    other.Get("/api/v1/health", [](const httplib::Request& request, httplib::Response& response) {
        const std::string mode = request.get_header_value("User-Agent");
        response.status = std::stoi(std::getenv("PEER_TEST_STATUS") ? std::getenv("PEER_TEST_STATUS") : "200");
        response.set_content(std::getenv("PEER_TEST_BODY") ? std::getenv("PEER_TEST_BODY") : "{}", "application/json");
        EXPECT_EQ(mode, "Hygrowart-Peer-Test/1");
    });
    // Bound here and not in the thread, so that the port number is known before the first probe is
    // made.
    const int other_port = other.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { other.listen_after_bind(); });
    struct Case {
        const char* status;
        const char* body;
        std::string kind;
        std::string message;
    };
    // Only status 200 with "ok" as a real true counts as a central: the text "true" and a 201 are
    // both unexpected. A page that is not JSON is reported like a central that cannot be reached.
    const Case cases[] = {
        {"200", R"({"ok": "true"})", "response", "Unerwartete Antwort der Zentrale: HTTP 200."},
        {"201", R"({"ok": true})", "response", "Unerwartete Antwort der Zentrale: HTTP 201."},
        {"404", "{}", "service", "Rechner erreichbar, aber dort antwortet keine passende Hygrowart-Zentrale."},
        {"500", "{}", "http", "Zentrale antwortet mit HTTP 500."},
        {"200", "<html>", "network", ""},
    };
    for (const Case& entry : cases) {
        qputenv("PEER_TEST_STATUS", entry.status);
        qputenv("PEER_TEST_BODY", entry.body);
        const ProbeResult result = probe_peer(central_url_for("127.0.0.1", other_port), TOKEN);
        EXPECT_EQ(result.kind, entry.kind) << entry.status << entry.body;
        if (!entry.message.empty()) {
            EXPECT_EQ(result.message, entry.message);
        } else {
            EXPECT_TRUE(result.message.starts_with("Zentrale nicht erreichbar: ")) << result.message;
        }
    }
    // listen_after_bind() returns only after the stop, so the order cannot be turned round. The
    // thread must be joined before it goes out of scope, or the program is terminated.
    other.stop();
    serving.join();
    // The variables belong to the whole process and would otherwise remain set for the tests that
    // run later.
    qunsetenv("PEER_TEST_STATUS");
    qunsetenv("PEER_TEST_BODY");
    const RefusingPort nobody;
    const ProbeResult down = probe_peer(central_url_for("127.0.0.1", nobody.port()), TOKEN, 1.0);
    EXPECT_EQ(down.kind, "network");
    EXPECT_TRUE(down.message.starts_with("Zentrale nicht erreichbar: ")) << down.message;
}

TEST(PeerChecks, BindingTestAndCentralUrl)
{
    // A port found free may be taken by another program before the test binds it: then another.
    int port = 0;
    BindingTestResult free;
    for (int attempt = 0; attempt < 5 && !free.ok; ++attempt) {
        port = free_tcp_port();
        free = test_tcp_binding("127.0.0.1", port);
    }
    EXPECT_TRUE(free.ok);
    EXPECT_EQ(free.message, "127.0.0.1:" + std::to_string(port) + " ist frei.");
    // Now the port is really held, by a listening socket, and the same check as before must give
    // the opposite result.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), static_cast<quint16>(port)));
    const BindingTestResult taken = test_tcp_binding("127.0.0.1", port);
    EXPECT_FALSE(taken.ok);
    EXPECT_TRUE(
        taken.message.starts_with("127.0.0.1:" + std::to_string(port) + " ist bereits belegt oder nicht verfügbar ("))
        << taken.message;

    EXPECT_EQ(central_url_for("192.168.1.20", 8765), "http://192.168.1.20:8765");
}

TEST(PeerChecks, LanAddressesAreThisComputersOwnOnce)
{
    const auto addresses = local_ipv4_addresses();
    if (addresses.empty()) {
        GTEST_SKIP() << "this machine has no IPv4 address outside loopback and link-local: nothing to check";
    }
    // The same question asked of Qt, as an independent list to compare with: an address that no
    // interface of this machine has must not be offered.
    QStringList own;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        own.push_back(address.toString());
    }
    for (const std::string& address : addresses) {
        EXPECT_FALSE(address.starts_with("127.") || address.starts_with("169.254.") || address == "0.0.0.0") << address;
        EXPECT_EQ(std::count(addresses.begin(), addresses.end(), address), 1) << address;
        EXPECT_TRUE(own.contains(QString::fromStdString(address))) << address << " is no address of this machine";
    }
}

// --- Discovery.

TEST(PeerDiscoveryRules, RepliesOnlyToRequestsOfTheProtocolAndRole)
{
    // After the port, the name and the id come two switches, receiving and sending. The role in
    // the reply follows from them: a receiver is "Zentrale", a mere sender is "Sender", and with
    // both off it is "Hygrowart".
    const PeerDiscoveryConfig central {8765, "Büro", "id-zentrale", true, false};
    const PeerDiscoveryConfig plain {8765, "Küche", "id-kueche", false, false};
    const std::string computer = R"({"protocol": "hygrowart-discovery-v1", "kind": "computer", "request_id": "ab"})";
    const std::string looking_for_central
        = R"({"protocol": "hygrowart-discovery-v1", "kind": "central", "request_id": "ab"})";

    // Parsed and written out again, which keeps the order of the fields, so the comparison covers
    // their order and completeness as well as their values.
    const auto reply = nlohmann::ordered_json::parse(*discovery_reply(looking_for_central, central));
    EXPECT_EQ(reply.dump(),
        R"({"protocol":"hygrowart-discovery-v1","kind":"central","request_id":"ab",)"
        R"("computer_name":"Büro","installation_id":"id-zentrale","receiver_enabled":true,)"
        R"("sender_enabled":false,"role":"Zentrale","tcp_port":8765})");
    EXPECT_FALSE(discovery_reply(looking_for_central, plain));
    EXPECT_EQ(nlohmann::ordered_json::parse(*discovery_reply(computer, plain))["role"], "Hygrowart");
    const PeerDiscoveryConfig sender {8765, "Flur", "id", false, true};
    EXPECT_EQ(nlohmann::ordered_json::parse(*discovery_reply(computer, sender))["role"], "Sender");

    // Another protocol version, an unknown kind, JSON that is no object, invalid UTF-8, nothing at
    // all, and an id nested so deeply that handling it level by level could overflow the stack.
    // Each is met with silence and not with an error.
    for (const std::string& ignored : {std::string(R"({"protocol": "hygrowart-discovery-v2", "kind": "computer"})"),
             std::string(R"({"protocol": "hygrowart-discovery-v1", "kind": "computer "})"), std::string("[1, 2]"),
             std::string("\xff\xfe"), std::string(),
             R"({"protocol": "hygrowart-discovery-v1", "kind": "computer", "request_id": )" + nested(300'000) + "}"}) {
        EXPECT_FALSE(discovery_reply(ignored, central)) << ignored;
    }
    // The id is sent back to the one who asked, but at most 80 characters of it: 200 go in, 80
    // come out.
    const std::string long_id = R"({"protocol": "hygrowart-discovery-v1", "kind": "computer", "request_id": ")"
        + std::string(200, 'f') + "\"}";
    EXPECT_EQ(nlohmann::ordered_json::parse(*discovery_reply(long_id, plain))["request_id"], std::string(80, 'f'));
}

TEST(PeerDiscoveryRules, SearchAcceptsOnlyMatchingRepliesOfOthers)
{
    nlohmann::ordered_json reply = {{"protocol", "hygrowart-discovery-v1"}, {"kind", "computer"}, {"request_id", "ab"},
        {"computer_name", "Büro"}, {"installation_id", "id-b"}};
    // The reply names no port, so the one passed in, 9999, goes into the URL. The address is the
    // one the reply came from, not something the reply claims.
    const auto without_port = accept_discovery_reply(reply.dump(), "192.168.1.5", "computer", "ab", 9999, "id-a");
    ASSERT_TRUE(without_port);
    EXPECT_EQ((*without_port)["central_url"], "http://192.168.1.5:9999");
    EXPECT_EQ((*without_port)["ip_address"], "192.168.1.5");
    // A port written as text is accepted as long as it is a number, and it takes precedence over
    // the 9999.
    reply["tcp_port"] = "8766";
    EXPECT_EQ((*accept_discovery_reply(reply.dump(), "192.168.1.5", "computer", "ab", 9999, ""))["central_url"],
        "http://192.168.1.5:8766");

    EXPECT_FALSE(accept_discovery_reply(reply.dump(), "192.168.1.5", "computer", "cd", 9999, "")); // late reply
    EXPECT_FALSE(accept_discovery_reply(reply.dump(), "192.168.1.5", "central", "ab", 9999, ""));
    EXPECT_FALSE(accept_discovery_reply(reply.dump(), "192.168.1.5", "computer", "ab", 9999, "id-b")); // itself
    // Only a TCP port gives a central URL.
    for (const nlohmann::ordered_json& port : {nlohmann::ordered_json("acht"), nlohmann::ordered_json(0),
             nlohmann::ordered_json(-8765), nlohmann::ordered_json(65536), nlohmann::ordered_json("99999")}) {
        reply["tcp_port"] = port;
        EXPECT_FALSE(accept_discovery_reply(reply.dump(), "192.168.1.5", "computer", "ab", 9999, "")) << port;
    }
    reply["tcp_port"] = 65535;
    EXPECT_EQ((*accept_discovery_reply(reply.dump(), "192.168.1.5", "computer", "ab", 9999, ""))["central_url"],
        "http://192.168.1.5:65535");
    // A valid port again, so that the nesting alone can be the reason for the refusal that
    // follows.
    reply["tcp_port"] = 8766;
    std::string deep = reply.dump();
    // Inserted just before the closing brace, which keeps the text valid JSON apart from its
    // depth.
    deep.insert(deep.size() - 1, R"(,"x":)" + nested(300'000));
    EXPECT_FALSE(accept_discovery_reply(deep, "192.168.1.5", "computer", "ab", 9999, ""));
}

TEST(PeerDiscoveryTest, SearchFindsARespondingInstallationOnceButNeverItself)
{
    // Lets the system choose a UDP port and frees it again, so that the two installations can use
    // it. A fixed number might be taken by a real one on this computer.
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress::AnyIPv4, 0));
    const int port = probe.localPort();
    probe.close();

    PeerDiscoveryConfig config {port, "Werkstatt", "id-werkstatt", false, true};
    PeerDiscovery responder([&] { return config; });
    responder.start();
    // The searching installation answers on the same port, as two programs on one computer do.
    PeerDiscoveryConfig own_config {port, "Eigener", "id-anderer", true, false};
    PeerDiscovery own([&] { return own_config; });
    own.start();
    // Gives both installations time to open their sockets; a request sent earlier would go
    // unanswered.
    std::this_thread::sleep_for(200ms);

    // The id is that of the searching installation, whose own answer is left out. Both answer to
    // "computer", so exactly the other one remains.
    const auto found = PeerDiscovery::search("computer", 2.0, port, "id-anderer", loopback_search_targets());
    ASSERT_EQ(found.size(), 1U); // two rounds of requests, one entry
    EXPECT_EQ(found[0]["computer_name"], "Werkstatt");
    EXPECT_EQ(found[0]["role"], "Sender");
    EXPECT_EQ(found[0]["central_url"].get<std::string>(),
        "http://" + found[0]["ip_address"].get<std::string>() + ":" + std::to_string(port));
    // Only the own installation is a central here, and it never lists itself.
    EXPECT_TRUE(PeerDiscovery::search("central", 1.0, port, "id-anderer", loopback_search_targets()).empty());
    // The same search under the other id. The result is turned round, which shows that it is the
    // id that decides who is left out and not the order of the start.
    const auto from_the_other_side
        = PeerDiscovery::search("computer", 1.0, port, "id-werkstatt", loopback_search_targets());
    ASSERT_EQ(from_the_other_side.size(), 1U);
    EXPECT_EQ(from_the_other_side[0]["role"], "Zentrale");
    EXPECT_THROW(PeerDiscovery::search("alle", 1.0, port, "", loopback_search_targets()), std::runtime_error);
    responder.stop();
    own.stop();
}
