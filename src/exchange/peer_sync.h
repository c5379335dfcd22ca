#pragma once

// Readings from computer to computer over the LAN: the central's HTTP receiver (PeerReceiver),
// the forwarder that posts this computer's live readings to a central (PeerSender), the UDP
// discovery of other installations (PeerDiscovery) and the checks the settings dialog runs
// (probe_peer, test_tcp_binding, local_ipv4_addresses, central_url_for). Logs to the channel
// "Hygrowart.PeerSync"; the shared password never reaches the log.

#include "common/worker_thread.h"
#include "identities/journal_row.h"

#include <QHostAddress>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hygrowart {

using ExchangeRows = std::vector<nlohmann::ordered_json>;
using StatusCallback = std::function<void(const std::string& text)>;

struct PeerReceiverConfig {
    bool enabled = false;
    std::string bind_host = "0.0.0.0";
    int port = 8765;
    std::string token;
};

struct PeerSenderConfig {
    bool enabled = false;
    std::string central_url;
    std::string token;
    std::string computer_name;
};

struct PeerDiscoveryConfig {
    int port = 8765;
    std::string computer_name = "Windows-PC";
    std::string installation_id;
    bool receiver_enabled = false;
    bool sender_enabled = false;
};

struct ProbeResult {
    bool ok = false;
    std::string kind; // url, network, safety, password, success, response, service, http
    std::string message;
};

struct BindingTestResult {
    bool ok = false;
    std::string message;
};

inline constexpr int MAX_ROWS_PER_BATCH = 500;
inline constexpr std::size_t MAX_BODY_BYTES = 1'000'000;

// The name this computer goes by towards other installations: COMPUTERNAME, else the host
// name, else "Windows-PC".
std::string local_computer_name();

// A row as it travels to other installations: the journal keys plus measurement_id and
// visited_installations (this installation only).
nlohmann::ordered_json exchange_row(const JournalRow& row, const std::string& installation_id);

// --- The receiver's decisions, free of any socket.

struct PeerReply {
    int status = 200;
    nlohmann::ordered_json body;
};

// Whether an Authorization value carries `token`: one leading "Bearer " removed, blanks around
// stripped, compared in constant time. An empty token matches nothing; non-ASCII never matches.
bool peer_token_matches(std::string_view authorization, std::string_view token);

// The answer to a request before any body byte is read, or nothing when a POST may go on to
// its body. `content_length` and `transfer_encoding` are the headers' texts, absent when
// missing; a body in chunks is refused as one of no declared size.
std::optional<PeerReply> peer_request_precheck(std::string_view method, std::string_view target,
    std::string_view authorization, std::optional<std::string_view> content_length, std::string_view token,
    std::optional<std::string_view> transfer_encoding = std::nullopt);

struct ReceivedBatch {
    ExchangeRows rows;
    std::string node;
};

// The answer to a measurement body; `batch` gets the rows and node when the answer is 202.
PeerReply evaluate_measurement_body(std::string_view body, std::string_view client_address, ReceivedBatch& batch);

// --- The central's receiver.

// The program's answer to one batch the receiver handed over, which the sender waits for: the
// rows are journalled, or not and why (German). Copies share one answer and the first counts.
// When the last copy goes unanswered (the batch was dropped), the receiver learns it at once.
class PeerBatchReply {
public:
    struct Answer {
        bool journalled = false;
        std::string reason; // German, when not journalled
    };
    class Waiter;

    // Answers nothing: for a batch that came no other way.
    PeerBatchReply() = default;
    // A reply and the receiver's side of it.
    static std::pair<PeerBatchReply, std::shared_ptr<Waiter>> make();

    void journalled() const;
    void refused(std::string reason) const;

private:
    struct Handle;
    std::shared_ptr<Handle> _handle;
};

// The receiver's side of a PeerBatchReply.
class PeerBatchReply::Waiter {
public:
    // The answer, or a refusal with its reason once `timeout` has passed or `stop` is requested.
    Answer wait(std::chrono::milliseconds timeout, const std::stop_token& stop);

private:
    friend class PeerBatchReply;
    std::mutex _mutex;
    std::condition_variable_any _changed;
    std::optional<Answer> _answer;
};

class PeerReceiver {
public:
    using ConfigProvider = std::function<PeerReceiverConfig()>;
    // A batch counts as taken when the callback returns.
    using RowsCallback = std::function<void(ExchangeRows rows, std::string node)>;
    // The sender hears 202 only once the program answers `reply` with journalled(), else 503.
    using AnsweredRowsCallback = std::function<void(ExchangeRows rows, std::string node, PeerBatchReply reply)>;
    static constexpr std::chrono::seconds DEFAULT_ANSWER_TIMEOUT {10};

    PeerReceiver(ConfigProvider config_provider, RowsCallback rows_callback, StatusCallback status_callback);
    // `answer_timeout` bounds the wait of a request for the program's answer.
    PeerReceiver(ConfigProvider config_provider, AnsweredRowsCallback rows_callback, StatusCallback status_callback,
        std::chrono::milliseconds answer_timeout = DEFAULT_ANSWER_TIMEOUT);
    ~PeerReceiver();
    PeerReceiver(const PeerReceiver&) = delete;
    PeerReceiver& operator=(const PeerReceiver&) = delete;

    // Listens when enabled. Port 0 takes any free port (tests); listening_address names it.
    void start();
    void stop();
    void restart();
    std::optional<std::pair<std::string, int>> listening_address() const;

    class Server;

private:
    ConfigProvider _config_provider;
    AnsweredRowsCallback _rows_callback;
    StatusCallback _status_callback;
    std::chrono::milliseconds _answer_timeout;
    mutable std::mutex _mutex;
    std::unique_ptr<Server> _server;
    WorkerThread _thread;
    std::optional<std::pair<std::string, int>> _address;
};

// --- The forwarder.

// Batches the central did not take, kept in a folder of the data folder until it answers
// again: one file per batch, named by a rising number so the oldest goes first.
class PeerOutbox {
public:
    static constexpr std::size_t DEFAULT_MAX_BATCHES = 5000;

    explicit PeerOutbox(std::filesystem::path folder, std::size_t max_batches = DEFAULT_MAX_BATCHES);

    // Keeps a batch; returns how many of the oldest batches had to go to stay within the bound.
    // Throws std::system_error when the folder cannot be written.
    std::size_t store(const ExchangeRows& rows);
    // The oldest kept batch and its file, or nothing; unreadable files are removed on the way.
    std::optional<std::pair<std::filesystem::path, ExchangeRows>> oldest();
    void remove(const std::filesystem::path& file);
    std::size_t size();

private:
    std::vector<std::filesystem::path> files();

    std::filesystem::path _folder;
    std::size_t _max_batches;
    std::uint64_t _next_number = 0;
};

class PeerSender {
public:
    using ConfigProvider = std::function<PeerSenderConfig()>;
    static constexpr std::size_t MAX_QUEUED_BATCHES = 500;

    // Without an outbox folder a failed batch is dropped; with one it is kept and sent again
    // once the central answers. `request_timeout` bounds the connect, and each send and receive.
    PeerSender(ConfigProvider config_provider, StatusCallback status_callback, std::filesystem::path outbox_folder = {},
        std::chrono::milliseconds retry_interval = std::chrono::seconds(30),
        std::chrono::milliseconds request_timeout = std::chrono::seconds(8));
    // Stops and joins.
    ~PeerSender();
    PeerSender(const PeerSender&) = delete;
    PeerSender& operator=(const PeerSender&) = delete;

    void start();
    // Ends the thread and waits for it: a request in flight is cut off at once (its socket is
    // shut down) and, like every batch still queued, kept in the outbox.
    void stop();
    // Never blocks on the network; main thread.
    void submit(const ExchangeRows& rows);

    struct Shared;

private:
    std::unique_ptr<Shared> _shared;
    // Last: its thread ends before the state it uses.
    WorkerThread _thread;
};

// --- Checks for the settings dialog.

// A stop request cuts the request off (the host-name lookup before it runs to its end).
ProbeResult probe_peer(
    const std::string& central_url, const std::string& token, double timeout_seconds = 4.0, std::stop_token stop = {});
BindingTestResult test_tcp_binding(const std::string& bind_host, int port);
std::vector<std::string> local_ipv4_addresses();
std::string central_url_for(const std::string& address, int port);

// Whether an address is one the password may be sent to: private (LAN or VPN), loopback or
// link-local. Anything that does not parse as an IP address is not.
bool is_private_peer_address(std::string_view address);

// --- LAN discovery over UDP.

inline constexpr const char* DISCOVERY_PROTOCOL = "hygrowart-discovery-v1";

// The reply to one request datagram, or nothing when it deserves none.
std::optional<std::string> discovery_reply(std::string_view datagram, const PeerDiscoveryConfig& config);

// One accepted search reply, with the fields of the reply plus ip_address and central_url.
std::optional<nlohmann::ordered_json> accept_discovery_reply(std::string_view datagram, std::string_view source_address,
    std::string_view kind, std::string_view request_id, int search_port, std::string_view own_installation_id);

// Where the program's LAN search sends its requests: the broadcast address, which reaches every
// installation on the local network, and this computer, whose own responders a broadcast may miss.
std::vector<QHostAddress> lan_search_targets();

class PeerDiscovery {
public:
    using ConfigProvider = std::function<PeerDiscoveryConfig()>;

    explicit PeerDiscovery(ConfigProvider config_provider);
    ~PeerDiscovery();
    PeerDiscovery(const PeerDiscovery&) = delete;
    PeerDiscovery& operator=(const PeerDiscovery&) = delete;

    // Starts the responder unless it runs.
    void start();
    // Ends the responder and waits for it (within half a second).
    void stop();
    // stop(), then start(): a changed port takes effect.
    void restart();
    // Whether the responder listens; false before start() and after its port could not be bound.
    bool running();

    // Sends a request to each of `targets` once a second for `seconds` (1 … 30) and returns the
    // installations that answered, sorted by computer name; throws std::runtime_error for an
    // unknown kind ("Unbekannte Suchart") or a socket that cannot be opened. A stop request ends
    // the search early with what arrived.
    static std::vector<nlohmann::ordered_json> search(const std::string& kind, double seconds, int port,
        const std::string& own_installation_id, const std::vector<QHostAddress>& targets, std::stop_token stop = {});

private:
    ConfigProvider _config_provider;
    WorkerThread _thread;
};

} // namespace hygrowart
