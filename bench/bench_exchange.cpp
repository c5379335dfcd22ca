// Load on the central's HTTP receiver: a real PeerReceiver on loopback with a password, and many
// forwarders at once posting full batches of 500 rows in the forwarder's wire format (one
// connection per post, the forwarder's headers and time-outs) for a while. Every row carries a
// measurement identifier of its own, so what the receiver hands on shows rows lost or doubled.
// Prints batches and rows sent, rows received, lost and doubled, every answer that was not 202
// (by status or client error), the throughput and the time a post takes.
//
//   hygrowart-bench-exchange [SECONDS] [SENDERS]      (default 30 s, 50 senders)

#include "exchange/peer_sync.h"
#include "identities/journal_row.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace hygrowart;
using Clock = std::chrono::steady_clock;

namespace {

const std::string TOKEN = "bench-0123456789abcdefghijklmnopq";
constexpr std::chrono::seconds POST_TIMEOUT(8);

// One sender's rows: its own sensor address and one reading a second, so every row of the run
// has a measurement identifier of its own.
class RowSource {
public:
    explicit RowSource(int sender) : _sender(sender)
    {
        char address[18];
        std::snprintf(address, sizeof address, "A4:C1:38:%02X:%02X:%02X", sender >> 8 & 0xFF, sender & 0xFF, 0x50);
        _address = address;
    }

    nlohmann::ordered_json batch_body(int rows)
    {
        nlohmann::ordered_json body;
        body["node"] = "Nebenrechner-" + std::to_string(_sender);
        body["rows"] = nlohmann::ordered_json::array();
        for (int index = 0; index < rows; ++index) {
            H5075Reading reading;
            reading.timestamp = START + std::chrono::seconds(_next++);
            reading.address = _address;
            reading.name = "GVH5075_" + std::to_string(_sender);
            reading.temperature_c = 20.0 + (_next % 50) / 10.0;
            reading.relative_humidity_percent = 50.0 + (_next % 30) / 10.0;
            reading.battery_percent = 87;
            reading.rssi_dbm = -60;
            reading.manufacturer_data_hex = "00 03 16 0e 57 00";
            body["rows"].push_back(exchange_row(
                JournalRow::from_reading(reading, "advertisement", "6f1c2d3e-4b5a-4978-8c6d-5e4f3a2b1c0d", ""),
                "0c9a8b7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d"));
        }
        return body;
    }

private:
    static constexpr Timestamp START = std::chrono::sys_days {std::chrono::year {2026} / 1 / 1};
    int _sender;
    std::string _address;
    long long _next = 0;
};

struct SenderTally {
    long long batches = 0;
    long long rows = 0;
    std::map<std::string, long long> errors; // "HTTP 503", "Verbindung fehlgeschlagen", ...
    std::vector<double> latencies_ms;
    std::vector<std::uint64_t> sent_ids; // of every row posted, whatever the answer
};

// The first 16 hexadecimal digits of a measurement identifier: unique enough for a run.
std::uint64_t id_key(const nlohmann::ordered_json& row)
{
    return std::stoull(row.at("measurement_id").get<std::string>().substr(0, 16), nullptr, 16);
}

void run_sender(int index, int port, Clock::time_point end, SenderTally& tally)
{
    RowSource source(index);
    while (Clock::now() < end) {
        const nlohmann::ordered_json body = source.batch_body(MAX_ROWS_PER_BATCH);
        const std::string text = row_json_text(body);
        for (const auto& row : body["rows"]) {
            tally.sent_ids.push_back(id_key(row));
        }
        // As the forwarder posts: a fresh connection per batch, its headers and time-outs. Each
        // sender is a computer of its own, with its own address (127.0.1.x), since the receiver
        // holds only a few connections per address before it has seen their password.
        httplib::Client client("127.0.0.1", port);
        client.set_socket_options([index](socket_t sock) {
            sockaddr_in own {};
            own.sin_family = AF_INET;
            own.sin_addr.s_addr = htonl((127U << 24) | (1U << 8) | static_cast<unsigned>(1 + index % 250));
            bind(sock, reinterpret_cast<sockaddr*>(&own), sizeof own);
        });
        client.set_keep_alive(false);
        client.set_connection_timeout(POST_TIMEOUT);
        client.set_read_timeout(POST_TIMEOUT);
        client.set_write_timeout(POST_TIMEOUT);
        const httplib::Headers headers = {{"Authorization", "Bearer " + TOKEN}, {"User-Agent", "Hygrowart-Peer/1"}};
        const auto started = Clock::now();
        const httplib::Result result = client.Post("/api/v1/measurements", headers, text, "application/json");
        tally.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        ++tally.batches;
        tally.rows += MAX_ROWS_PER_BATCH;
        if (!result) {
            ++tally.errors[httplib::to_string(result.error())];
        } else if (result->status != 202) {
            ++tally.errors["HTTP " + std::to_string(result->status)];
        }
    }
}

double percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty()) {
        return 0.0;
    }
    const auto position = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(position, sorted.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int senders = argc > 2 ? std::atoi(argv[2]) : 50;
    if (seconds <= 0 || senders <= 0) {
        std::fprintf(stderr, "Aufruf: hygrowart-bench-exchange [SEKUNDEN] [SENDER]\n");
        return 2;
    }

    // The receiver's line per request goes to the program log; here it would only fill the screen.
    QLoggingCategory::setFilterRules(QStringLiteral("Hygrowart.PeerSync.info=false"));

    std::mutex received_mutex;
    std::unordered_map<std::uint64_t, int> received; // measurement identifier -> times handed on
    long long received_rows = 0;
    PeerReceiver receiver(
        [] {
            return PeerReceiverConfig {true, "127.0.0.1", 0, TOKEN};
        },
        [&](ExchangeRows rows, std::string) {
            const std::lock_guard lock(received_mutex);
            for (const auto& row : rows) {
                ++received[id_key(row)];
            }
            received_rows += static_cast<long long>(rows.size());
        },
        [](const std::string& text) { std::printf("%s\n", text.c_str()); });
    receiver.start();
    const auto address = receiver.listening_address();
    if (!address) {
        std::fprintf(stderr, "Der Empfänger läuft nicht.\n");
        return 1;
    }

    std::printf("%d senders, batches of %d rows, %d s\n", senders, MAX_ROWS_PER_BATCH, seconds);
    std::vector<SenderTally> tallies(static_cast<std::size_t>(senders));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (int index = 0; index < senders; ++index) {
        threads.emplace_back(
            run_sender, index, address->second, end, std::ref(tallies[static_cast<std::size_t>(index)]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    receiver.stop();

    long long batches = 0;
    long long sent_rows = 0;
    std::map<std::string, long long> errors;
    std::vector<double> latencies;
    for (const SenderTally& tally : tallies) {
        batches += tally.batches;
        sent_rows += tally.rows;
        for (const auto& [error, count] : tally.errors) {
            errors[error] += count;
        }
        latencies.insert(latencies.end(), tally.latencies_ms.begin(), tally.latencies_ms.end());
    }
    std::sort(latencies.begin(), latencies.end());
    std::unordered_map<std::uint64_t, int> sent;
    for (const SenderTally& tally : tallies) {
        for (const std::uint64_t id : tally.sent_ids) {
            ++sent[id];
        }
    }
    long long lost = 0;
    for (const auto& [id, count] : sent) {
        lost += received.contains(id) ? 0 : 1;
    }
    long long doubled = 0;
    long long foreign = 0;
    for (const auto& [id, count] : received) {
        doubled += count - 1;
        foreign += sent.contains(id) ? 0 : 1;
    }
    const long long distinct = static_cast<long long>(received.size());
    long long failed_rows = 0;
    for (const auto& [error, count] : errors) {
        failed_rows += count * MAX_ROWS_PER_BATCH;
    }
    if (static_cast<long long>(sent.size()) != sent_rows || foreign != 0) {
        std::fprintf(stderr, "Fehler der Messung: %lld Zeilen gesendet, %zu verschiedene Kennungen, %lld unbekannte\n",
            sent_rows, sent.size(), foreign);
        return 1;
    }

    std::printf("batches sent          %lld\n", batches);
    std::printf("rows sent             %lld\n", sent_rows);
    std::printf("rows received         %lld (%lld distinct)\n", received_rows, distinct);
    std::printf("rows lost             %lld (rows in refused or failed posts: %lld)\n", lost, failed_rows);
    std::printf("rows doubled          %lld\n", doubled);
    std::printf("errors                %s\n", errors.empty() ? "none" : "");
    for (const auto& [error, count] : errors) {
        std::printf("  %-20s %lld\n", error.c_str(), count);
    }
    std::printf("elapsed               %.1f s\n", elapsed);
    std::printf("throughput            %.0f rows/s received\n", static_cast<double>(distinct) / elapsed);
    std::printf("post latency          median %.1f ms, 95th percentile %.1f ms, max %.1f ms\n",
        percentile(latencies, 0.5), percentile(latencies, 0.95), latencies.empty() ? 0.0 : latencies.back());
    return errors.empty() && doubled == 0 && lost == 0 ? 0 : 1;
}
