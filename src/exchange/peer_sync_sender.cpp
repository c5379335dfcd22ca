// The forwarder: posts every batch of this computer's live readings to the central on a thread
// of its own. A batch the central did not take (it was down or unreachable) is kept in the
// outbox in the data folder and sent again once the central answers, so a restart of the
// central leaves no hole in its history; the central drops repeats by measurement identifier.

#include "exchange/peer_sync.h"

#include "common/stop_wait.h"

#include "exchange/outbox_files.h"
#include "exchange/peer_sync_http.h"
#include "exchange/peer_sync_internal.h"
#include "platform/atomic_file.h"
#include "platform/socket_interrupter.h"

#include <httplib.h>

#include <QString>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>

namespace hygrowart {

// --- The outbox.

PeerOutbox::PeerOutbox(std::filesystem::path folder, std::size_t max_batches)
    : _folder(std::move(folder)), _max_batches(std::max<std::size_t>(1, max_batches))
{
    // Numbering goes on after the highest number already on disk, so batches stored after a
    // restart still sort behind those left from the last run. With 7 as the last file's number,
    // the next one stored gets 8; an empty folder keeps the initial value of _next_number. The
    // unchecked dereference relies on outbox_files listing only names that outbox_file_number can
    // read.
    const auto existing = files();
    if (!existing.empty()) {
        _next_number = *outbox_file_number(existing.back()) + 1;
    }
}

std::vector<std::filesystem::path> PeerOutbox::files()
{
    // Lists the folder afresh on each call. The list must run from oldest to newest: the
    // constructor takes the last entry as the highest number, store() drops from the front and
    // oldest() starts there.
    return outbox_files(_folder);
}

std::size_t PeerOutbox::store(const ExchangeRows& rows)
{
    std::filesystem::create_directories(_folder);
    // The number is used up before anything is written. If the write throws, a gap stays in the
    // numbering, which does no harm because only the order counts.
    const std::string name = outbox_file_stem(_next_number++);
    const std::filesystem::path target = _folder / (name + OUTBOX_FILE_SUFFIX);
    nlohmann::ordered_json content;
    content["rows"] = rows;
    write_file_atomically(target, _folder / (name + ".tmp"), row_json_text(content) + "\n");
    std::size_t dropped = 0;
    auto kept = files();
    // Drops from the front until _max_batches files are left. With 12 files and a limit of 10 the
    // difference runs 12, 11, 10, so two files go and the loop ends. As the limit is at least 1,
    // index stays below kept.size() and the unsigned subtraction cannot wrap.
    for (std::size_t index = 0; kept.size() - index > _max_batches; ++index) {
        std::error_code error;
        std::filesystem::remove(kept[index], error);
        ++dropped;
    }
    return dropped;
}

std::optional<std::pair<std::filesystem::path, ExchangeRows>> PeerOutbox::oldest()
{
    // Returns the first file that parses, together with its path. The file stays on disk until the
    // caller passes that path to remove(), so a crash between delivery and removal means a second
    // sending and not a loss.
    for (const std::filesystem::path& file : files()) {
        std::ifstream stream(file, std::ios::binary);
        std::stringstream text;
        text << stream.rdbuf();
        // With exceptions off, broken JSON gives a discarded value, for which is_object() is
        // false, so it takes the same way out as a file of the wrong shape.
        const auto content = nlohmann::ordered_json::parse(text.str(), nullptr, false);
        if (stream && content.is_object() && content.contains("rows") && content["rows"].is_array()) {
            ExchangeRows rows;
            for (const auto& row : content["rows"]) {
                // Entries that are not objects are left out one by one; the rest of the batch is
                // still sent.
                if (row.is_object()) {
                    rows.push_back(row);
                }
            }
            return std::make_pair(file, std::move(rows));
        }
        // Damaged (a disk that filled up): it can never be sent.
        remove(file);
    }
    return std::nullopt;
}

void PeerOutbox::remove(const std::filesystem::path& file)
{
    std::error_code error;
    std::filesystem::remove(file, error);
}

std::size_t PeerOutbox::size()
{
    return files().size();
}

// --- HTTP helpers shared with the connection test.

std::string http_error_text(httplib::Error error)
{
    // These texts end up in the status line by way of PostOutcome::error, hence the German. The
    // three TLS errors share one text, and an error without a case of its own shows the library's
    // name for it.
    switch (error) {
    case httplib::Error::Connection:
        return "Verbindung fehlgeschlagen";
    case httplib::Error::ConnectionTimeout:
        return "Zeitüberschreitung beim Verbinden";
    case httplib::Error::Read:
        return "keine Antwort (Zeitüberschreitung oder Verbindung getrennt)";
    case httplib::Error::Write:
        return "Senden fehlgeschlagen";
    case httplib::Error::Canceled:
        return "abgebrochen";
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
        return "TLS-Verbindung fehlgeschlagen";
    default:
        return "HTTP-Fehler " + httplib::to_string(error);
    }
}

std::optional<SplitUrl> split_http_url(std::string_view url)
{
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    SplitUrl split;
    for (const char c : url.substr(0, separator)) {
        split.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (split.scheme != "http" && split.scheme != "https") {
        return std::nullopt;
    }
    std::string_view rest = url.substr(separator + 3);
    // The authority ends at the first '/', '?' or '#'. When none is there, find_first_of returns
    // npos and min() turns that into the full length, which leaves split.rest empty.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    split.rest = std::string(rest.substr(end));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    // An IPv6 address has colons of its own, so it must stand in brackets for the port to be
    // found. "[::1]:8080" gives host "::1" and port text "8080"; after the closing bracket only a
    // colon or nothing is accepted.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        split.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) {
                return std::nullopt;
            }
            port_text = after.substr(1);
            split.has_port = true;
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        split.host = std::string(authority.substr(0, colon));
        port_text = authority.substr(colon + 1);
        split.has_port = true;
    } else {
        split.host = std::string(authority);
    }
    split.port = split.scheme == "https" ? 443 : 80;
    if (split.has_port && !port_text.empty()) {
        int port = -1;
        const auto [pointer, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole text has to be a number from 0 to 65535. "80x" stops before the end and
        // "99999" is out of range, so both give -1 and not nullopt; callers have to check the port
        // themselves, as post_batch does.
        split.port
            = error == std::errc() && pointer == port_text.data() + port_text.size() && port >= 0 && port <= 65535
            ? port
            : -1;
    }
    return split;
}

std::unique_ptr<httplib::ClientImpl> make_http_client(const SplitUrl& url, const std::string& connect_host)
{
    std::unique_ptr<httplib::ClientImpl> client;
    if (url.scheme == "https") {
        client = std::make_unique<httplib::SSLClient>(connect_host, url.port);
    } else {
        client = std::make_unique<httplib::ClientImpl>(connect_host, url.port);
    }
    // Each request gets a connection of its own, which is closed afterwards.
    client->set_keep_alive(false);
    return client;
}

std::unique_ptr<StoppableHttpClient> make_stoppable_http_client(
    const SplitUrl& url, const std::string& connect_host, std::chrono::milliseconds timeout, std::stop_token stop)
{
    auto made = std::make_unique<StoppableHttpClient>();
    made->client = make_http_client(url, connect_host);
    made->client->set_connection_timeout(timeout);
    made->client->set_read_timeout(timeout);
    made->client->set_write_timeout(timeout);
    // The library runs this callback on a new socket before connecting, so a stop can cut off the
    // connection attempt as well as a running transfer. If several addresses are tried, emplace()
    // replaces the interrupter of the previous socket. The captured pointer stays valid after the
    // return because the object lives on the heap and only its unique_ptr moves.
    made->client->set_socket_options([interrupt = &made->interrupt_on_stop, stop = std::move(stop)](socket_t sock) {
        interrupt->emplace(stop, static_cast<std::intptr_t>(sock));
    });
    return made;
}

// --- The forwarder.

struct PeerSender::Shared {
    // Called by submit() on the caller's thread and by the sender thread, without the mutex held,
    // so it has to cope with both at once. The same goes for status_callback.
    ConfigProvider config_provider;
    StatusCallback status_callback;
    // Empty when no folder was given; batches that fail are then dropped. It has no lock: the
    // sender thread uses it while running, and stop() touches it only after stopping that thread.
    std::optional<PeerOutbox> outbox;
    std::chrono::milliseconds retry_interval;
    std::chrono::milliseconds request_timeout;

    // Guards queue and nothing else. It is not held during a request, a file write or a callback.
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<ExchangeRows> queue;
};

namespace {

struct PostOutcome {
    // When both flags are false the batch may be tried again later, and error says what went
    // wrong.
    bool delivered = false;
    bool permanent_refusal = false; // the central will never take this batch as it is
    std::string error;
};

bool usable(const PeerSenderConfig& config)
{
    // submit() looks at enabled alone, so a batch can be queued while the URL or the token is
    // still missing; run_sender then discards it by this test.
    return config.enabled && !QString::fromStdString(config.central_url).trimmed().isEmpty() && !config.token.empty();
}

PostOutcome post_batch(
    PeerSender::Shared& shared, const PeerSenderConfig& config, const ExchangeRows& rows, const std::stop_token& stop)
{
    std::string url = QString::fromStdString(config.central_url).trimmed().toStdString();
    while (url.ends_with('/')) {
        url.pop_back();
    }
    const auto split = split_http_url(url);
    if (!split || split->host.empty() || split->port <= 0) {
        return {false, false, "ungültige URL: " + url};
    }
    const std::string path = split->rest.substr(0, split->rest.find_first_of("?#")) + "/api/v1/measurements";
    nlohmann::ordered_json body;
    body["node"] = config.computer_name;
    body["rows"] = rows;

    const auto request = make_stoppable_http_client(*split, split->host, shared.request_timeout, stop);
    const httplib::Headers headers = {{"Authorization", "Bearer " + config.token}, {"User-Agent", "Hygrowart-Peer/1"}};
    const httplib::Result result = request->client->Post(path, headers, row_json_text(body), "application/json");
    if (!result) {
        return {false, false, http_error_text(result.error())};
    }
    if (result->status == 200 || result->status == 202) {
        return {true, false, {}};
    }
    std::string error = "HTTP " + std::to_string(result->status);
    // A central that could not keep the batch (503) says why, in German.
    if (result->status == 503 && json_nesting_within(result->body)) {
        const auto answer = nlohmann::ordered_json::parse(result->body, nullptr, false);
        if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
            error += ": " + utf8_prefix(answer["error"].get<std::string>(), 200);
        }
    }
    // Only 400 and 413 speak against the batch itself. Other statuses, such as 401 or 500, can
    // change with the settings or the state of the central, so the batch stays worth sending.
    return {false, result->status == 400 || result->status == 413, error};
}

void keep(PeerSender::Shared& shared, const ExchangeRows& rows)
{
    if (!shared.outbox) {
        return;
    }
    // A std::exception from storing ends here, so one failed write does not keep keep_queued from
    // trying the next batch, and none escapes through stop(), which the destructor calls.
    try {
        if (shared.outbox->store(rows) > 0) {
            shared.status_callback("PC-Weiterleitung: Zwischenspeicher voll; älteste nicht gesendete Punkte "
                                   "verworfen, lokale Daten bleiben gespeichert");
        }
    } catch (const std::exception& error) {
        qCWarning(lcPeerSync).noquote() << "PC-Weiterleitung: Zwischenspeichern fehlgeschlagen:" << error.what();
    }
}

// What is still queued goes to the outbox rather than being lost.
void keep_queued(PeerSender::Shared& shared)
{
    std::deque<ExchangeRows> left;
    {
        const std::lock_guard lock(shared.mutex);
        // Takes the whole queue in one step so that the file writes below run without the lock and
        // do not hold up submit().
        left.swap(shared.queue);
    }
    for (const ExchangeRows& rows : left) {
        keep(shared, rows);
    }
}

// Sends kept batches, oldest first, until one fails.
void send_kept(PeerSender::Shared& shared, const PeerSenderConfig& config, const std::stop_token& stop)
{
    if (!shared.outbox) {
        return;
    }
    std::size_t sent = 0;
    // Each round reads the oldest file again, so only one kept batch is in memory at a time. Any
    // failure that is not a permanent refusal ends the loop, as the next batch would most likely
    // meet the same fate.
    while (!stop.stop_requested()) {
        auto entry = shared.outbox->oldest();
        if (!entry) {
            break;
        }
        const PostOutcome outcome = post_batch(shared, config, entry->second, stop);
        // A permanently refused batch is removed too, otherwise it would stay the oldest and block
        // those behind it. It does not count as sent: 5 points delivered, 3 refused and 4
        // delivered report 9.
        if (outcome.delivered || outcome.permanent_refusal) {
            shared.outbox->remove(entry->first);
            sent += outcome.delivered ? entry->second.size() : 0;
            continue;
        }
        break;
    }
    if (sent > 0) {
        shared.status_callback(
            "PC-Weiterleitung: " + std::to_string(sent) + " zwischengespeicherte Punkt(e) nachgesendet");
    }
}

void run_sender(PeerSender::Shared& shared, const std::stop_token& stop)
{
    while (!stop.stop_requested()) {
        std::optional<ExchangeRows> batch;
        {
            std::unique_lock lock(shared.mutex);
            const auto ready = [&] { return !shared.queue.empty(); };
            // With an outbox the wait ends after retry_interval even if nothing was queued; batch
            // then stays empty and the round is used for kept batches. Without an outbox there is
            // nothing to retry, so it waits for a new batch or the stop.
            const bool queued = shared.outbox
                ? wait_for_or_stop(shared.changed, lock, stop, shared.retry_interval, ready)
                : wait_or_stop(shared.changed, lock, stop, ready);
            // Checked before the batch is taken, so that on a stop it is still in the queue, where
            // keep_queued finds it.
            if (stop.stop_requested()) {
                break;
            }
            if (queued) {
                batch = std::move(shared.queue.front());
                shared.queue.pop_front();
            }
        }
        try {
            // Read anew in each round, so changed settings apply from the next batch on without
            // restarting the thread.
            const PeerSenderConfig config = shared.config_provider();
            if (!usable(config)) {
                continue; // forwarding is off: the batch goes, what was kept waits
            }
            if (!batch) {
                send_kept(shared, config, stop);
                continue;
            }
            const PostOutcome outcome = post_batch(shared, config, *batch, stop);
            if (outcome.delivered) {
                shared.status_callback("PC-Weiterleitung: " + std::to_string(batch->size()) + " Punkt(e) gesendet");
                // The central has just answered, so kept batches follow at once and need not wait
                // for a quiet interval. Older points therefore reach the central after newer ones.
                send_kept(shared, config, stop);
            } else if (stop.stop_requested()) {
                keep(shared, *batch); // cut off by the stop, not refused by the central
            } else {
                qCWarning(lcPeerSync).noquote()
                    << "PC-Weiterleitung fehlgeschlagen:" << QString::fromStdString(outcome.error);
                shared.status_callback("PC-Weiterleitung: nicht erreichbar (" + outcome.error + ")");
                if (!outcome.permanent_refusal) {
                    keep(shared, *batch);
                }
            }
        } catch (const std::exception& error) {
            qCWarning(lcPeerSync).noquote() << "PC-Weiterleitung fehlgeschlagen:" << error.what();
            shared.status_callback(std::string("PC-Weiterleitung: nicht erreichbar (") + error.what() + ")");
        }
    }
    keep_queued(shared);
}

} // namespace

PeerSender::PeerSender(ConfigProvider config_provider, StatusCallback status_callback,
    std::filesystem::path outbox_folder, std::chrono::milliseconds retry_interval,
    std::chrono::milliseconds request_timeout)
    : _shared(std::make_unique<Shared>())
{
    _shared->config_provider = std::move(config_provider);
    _shared->status_callback = std::move(status_callback);
    if (!outbox_folder.empty()) {
        _shared->outbox.emplace(std::move(outbox_folder));
    }
    _shared->retry_interval = retry_interval;
    _shared->request_timeout = request_timeout;
}

PeerSender::~PeerSender()
{
    // The thread works on a plain pointer to _shared, so it has to be stopped before the members
    // are destroyed.
    stop();
}

void PeerSender::start()
{
    _thread.start(
        "HygrowartPeerSender", [shared = _shared.get()](const std::stop_token& stop) { run_sender(*shared, stop); });
}

void PeerSender::stop()
{
    _thread.stop();
    // Also what was queued while the thread never ran.
    keep_queued(*_shared);
}

void PeerSender::submit(const ExchangeRows& rows)
{
    // Runs on the caller's thread and does no network or file work itself: it copies the rows into
    // the queue and wakes the sender.
    if (rows.empty() || !_shared->config_provider().enabled) {
        return;
    }
    {
        const std::lock_guard lock(_shared->mutex);
        // When the queue is full the new batch is turned away and the waiting ones stay, the
        // reverse of the outbox, which gives up its oldest.
        if (_shared->queue.size() < MAX_QUEUED_BATCHES) {
            _shared->queue.push_back(rows);
            _shared->changed.notify_one();
            return;
        }
    }
    // Reached only when the queue was full, and after the lock is released, so the callback cannot
    // block the sender thread on the mutex.
    _shared->status_callback("PC-Weiterleitung: Warteschlange voll; lokale Daten bleiben gespeichert");
}

} // namespace hygrowart
