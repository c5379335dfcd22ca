// The central under attack: the real program as the central on loopback, hostile clients from 75
// loopback addresses (four each, the most an address may hold without the password) that trickle
// a byte every 4 s, stall after the request line or stream header lines without end, each
// reconnecting as soon as the central closes it, while one forwarder posts a batch every second.
// Prints the posts taken (every one must be, and journalled), their latency before and during the
// attack, the central's resident memory before, at its peak and after, the answer one second after
// the attack and how long the program takes to quit with the hostile connections open.
//
//   hygrowart-bench-receiver-attack [SECONDS] [HOSTILE]      (default 60 s, 300 connections)
//
// Linux only: it starts the program as a child and reads its memory from /proc.

#include "exchange/peer_sync.h"
#include "identities/journal_row.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace hygrowart;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string TOKEN = "bench-0123456789abcdefghijklmnopq";

fs::path own_folder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

int free_port()
{
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

// The program's environment: every folder inside `root`, offscreen, no session bus, no update
// service.
void set_program_environment(const fs::path& root)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HYGROWART_DATA_DIR", (root / "daten").c_str(), 1);
    setenv("LOCALAPPDATA", (root / "lokal").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("HYGROWART_UPDATE_URL", "http://127.0.0.1:1/version.json", 1);
    setenv("COMPUTERNAME", "Zentrale-PC", 1);
}

pid_t start_program(const std::vector<std::string>& arguments, const fs::path& output)
{
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Resident memory of a process in MiB: now (VmRSS) and its peak so far (VmHWM).
std::pair<double, double> resident_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    double now = 0;
    double peak = 0;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        double kib = 0;
        fields >> key >> kib;
        if (key == "VmRSS:") {
            now = kib / 1024.0;
        } else if (key == "VmHWM:") {
            peak = kib / 1024.0;
        }
    }
    return {now, peak};
}

// One forwarder post as the program makes it; the status, or -1 when no answer came.
struct PostResult {
    int status = -1;
    double milliseconds = 0;
};

PostResult post_batch(int port, int batch, int rows)
{
    nlohmann::ordered_json body;
    body["node"] = "Werkstatt-PC";
    body["rows"] = nlohmann::ordered_json::array();
    for (int index = 0; index < rows; ++index) {
        H5075Reading reading;
        reading.timestamp = std::chrono::sys_days {std::chrono::year {2026} / 1 / 1} + std::chrono::minutes(batch)
            + std::chrono::seconds(index);
        reading.address = "A4:C1:38:00:00:" + std::string(index < 10 ? "0" : "") + std::to_string(index);
        reading.name = "GVH5075_" + std::to_string(index);
        reading.temperature_c = 20.0 + index / 10.0;
        reading.relative_humidity_percent = 50.0;
        reading.battery_percent = 87;
        reading.rssi_dbm = -60;
        reading.manufacturer_data_hex = "00 03 16 0e 57 00";
        body["rows"].push_back(
            exchange_row(JournalRow::from_reading(reading, "advertisement", "6f1c2d3e-4b5a-4978-8c6d-5e4f3a2b1c0d", ""),
                "0c9a8b7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d"));
    }
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_connection_timeout(std::chrono::seconds(8));
    client.set_read_timeout(std::chrono::seconds(8));
    client.set_write_timeout(std::chrono::seconds(8));
    const httplib::Headers headers = {{"Authorization", "Bearer " + TOKEN}, {"User-Agent", "Hygrowart-Peer/1"}};
    const auto started = Clock::now();
    const auto result = client.Post("/api/v1/measurements", headers, row_json_text(body), "application/json");
    return {result ? result->status : -1, std::chrono::duration<double, std::milli>(Clock::now() - started).count()};
}

// --- The hostile clients, all driven by one thread.

enum class Kind { trickles, stalls, floods };

struct Hostile {
    Kind kind;
    std::string source;
    int sock = -1;
    Clock::time_point next_byte {};
    std::size_t sent = 0;
};

class Attack {
public:
    Attack(int port, int count) : _port(port)
    {
        for (int index = 0; index < count; ++index) {
            const auto kind = static_cast<Kind>(index % 3);
            _clients.push_back({kind, "127.0.1." + std::to_string(1 + index / 4)});
        }
    }

    ~Attack() { stop(); }

    void start()
    {
        _running = true;
        _thread = std::thread([this] { run(); });
    }

    void stop()
    {
        _running = false;
        if (_thread.joinable()) {
            _thread.join();
        }
        for (Hostile& client : _clients) {
            if (client.sock >= 0) {
                close(client.sock);
                client.sock = -1;
            }
        }
    }

    long long connections() const { return _connections; }
    long long header_bytes() const { return _flood_bytes; }
    std::size_t open_now() const { return _open; }

private:
    bool connect_client(Hostile& client)
    {
        client.sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, client.source.c_str(), &from.sin_addr);
        bind(client.sock, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client.sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(client.sock);
            client.sock = -1;
            return false;
        }
        fcntl(client.sock, F_SETFL, fcntl(client.sock, F_GETFL) | O_NONBLOCK);
        ++_connections;
        client.sent = 0;
        client.next_byte = Clock::now();
        const std::string opening = "POST /api/v1/measurements HTTP/1.1\r\n";
        if (client.kind == Kind::stalls || client.kind == Kind::floods) {
            send(client.sock, opening.data(), opening.size(), MSG_NOSIGNAL);
        }
        return true;
    }

    void run()
    {
        static const std::string request = "POST /api/v1/measurements HTTP/1.1\r\nHost: zentrale\r\n";
        std::string lines;
        while (lines.size() < 65536) {
            lines += "a:b\r\n";
        }
        char sink[65536];
        while (_running) {
            std::vector<pollfd> entries;
            std::size_t open = 0;
            for (Hostile& client : _clients) {
                if (client.sock < 0) {
                    connect_client(client);
                }
                short events = POLLIN;
                if (client.kind == Kind::floods) {
                    events |= POLLOUT;
                }
                entries.push_back({client.sock, events, 0});
                open += client.sock >= 0 ? 1 : 0;
            }
            _open = open;
            poll(entries.data(), entries.size(), 100);
            const auto now = Clock::now();
            for (std::size_t index = 0; index < _clients.size(); ++index) {
                Hostile& client = _clients[index];
                if (client.sock < 0) {
                    continue;
                }
                bool lost = (entries[index].revents & (POLLERR | POLLHUP)) != 0;
                if ((entries[index].revents & POLLIN) != 0) {
                    lost = recv(client.sock, sink, sizeof sink, 0) <= 0 || lost;
                }
                if (!lost && client.kind == Kind::floods && (entries[index].revents & POLLOUT) != 0) {
                    const auto written = send(client.sock, lines.data(), lines.size(), MSG_NOSIGNAL);
                    lost = written < 0 && errno != EAGAIN;
                    _flood_bytes += written > 0 ? written : 0;
                }
                if (!lost && client.kind == Kind::trickles && now >= client.next_byte) {
                    const char byte = request[client.sent++ % request.size()];
                    lost = send(client.sock, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
                    client.next_byte = now + std::chrono::seconds(4);
                }
                if (lost) {
                    close(client.sock);
                    client.sock = -1;
                }
            }
        }
    }

    int _port;
    std::vector<Hostile> _clients;
    std::thread _thread;
    std::atomic<bool> _running = false;
    std::atomic<long long> _connections = 0;
    std::atomic<long long> _flood_bytes = 0;
    std::atomic<std::size_t> _open = 0;
};

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::size_t journal_lines(const fs::path& journal)
{
    std::ifstream file(journal);
    std::size_t count = 0;
    std::string line;
    while (std::getline(file, line)) {
        count += line.empty() ? 0 : 1;
    }
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int hostile = argc > 2 ? std::atoi(argv[2]) : 300;
    if (seconds <= 0 || hostile <= 0 || hostile > 1000) {
        std::fprintf(stderr, "Aufruf: hygrowart-bench-receiver-attack [SEKUNDEN] [FEINDLICHE VERBINDUNGEN ≤ 1000]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const fs::path root = fs::temp_directory_path() / ("hygrowart-bench-attack-" + std::to_string(getpid()));
    fs::create_directories(root / "daten");
    const int port = free_port();
    {
        nlohmann::ordered_json settings = {{"peer_receiver_enabled", true}, {"peer_receiver_bind", "127.0.0.1"},
            {"peer_receiver_port", port}, {"peer_token", TOKEN}};
        std::ofstream(root / "daten" / "settings.json") << settings.dump(2);
    }
    set_program_environment(root);
    const std::string program = (own_folder() / "hygrowart").string();
    const pid_t central = start_program({program}, root / "central.out");
    const auto up_by = Clock::now() + std::chrono::seconds(30);
    while (!probe_peer(central_url_for("127.0.0.1", port), TOKEN, 1.0).ok) {
        if (Clock::now() > up_by) {
            std::fprintf(stderr, "Die Zentrale antwortet nicht auf Port %d.\n", port);
            kill(central, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    int batch = 0;
    int accepted = 0;
    int rows_accepted = 0;
    constexpr int ROWS = 10;
    std::vector<double> quiet_latency;
    for (int index = 0; index < 10; ++index) {
        const PostResult result = post_batch(port, batch++, ROWS);
        quiet_latency.push_back(result.milliseconds);
        accepted += result.status == 202 ? 1 : 0;
        rows_accepted += result.status == 202 ? ROWS : 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [quiet_rss, quiet_peak] = resident_mib(central);
    std::printf("central on port %d, %d hostile connections from %d addresses for %d s\n", port, hostile,
        (hostile + 3) / 4, seconds);
    std::printf("baseline, no attack   10 posts: %d taken, median %.1f ms; resident %.1f MiB (peak %.1f MiB)\n",
        accepted, median(quiet_latency), quiet_rss, quiet_peak);

    Attack attack(port, hostile);
    attack.start();
    std::atomic<bool> sampling = true;
    double attack_peak_rss = 0;
    std::thread sampler([&] {
        while (sampling) {
            attack_peak_rss = std::max(attack_peak_rss, resident_mib(central).first);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int attack_posts = 0;
    int attack_taken = 0;
    std::vector<double> attack_latency;
    std::vector<int> refused_statuses;
    std::size_t least_open = static_cast<std::size_t>(hostile);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto next = Clock::now() + std::chrono::seconds(1);
        least_open = std::min(least_open, attack.open_now());
        const PostResult result = post_batch(port, batch++, ROWS);
        ++attack_posts;
        attack_latency.push_back(result.milliseconds);
        if (result.status == 202) {
            ++attack_taken;
            rows_accepted += ROWS;
        } else {
            refused_statuses.push_back(result.status);
        }
        std::this_thread::sleep_until(next);
    }
    const long long attack_connections = attack.connections();
    const long long flood_bytes = attack.header_bytes();
    attack.stop();
    sampling = false;
    sampler.join();
    const auto [during_rss, peak_rss] = resident_mib(central);

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const PostResult after = post_batch(port, batch++, ROWS);
    rows_accepted += after.status == 202 ? ROWS : 0;
    const auto [after_rss, after_peak] = resident_mib(central);

    std::sort(attack_latency.begin(), attack_latency.end());
    std::printf("during the attack     %d of %d posts taken (202), latency median %.1f ms, max %.1f ms\n", attack_taken,
        attack_posts, median(attack_latency), attack_latency.empty() ? 0.0 : attack_latency.back());
    for (const int status : refused_statuses) {
        std::printf("  refused post: %d\n", status);
    }
    std::printf("hostile side          %lld connections opened, %.1f MiB of header lines sent, at least %zu open "
                "at each post\n",
        attack_connections, static_cast<double>(flood_bytes) / 1048576.0, least_open);
    std::printf("central memory        peak resident %.1f MiB during the attack (VmHWM %.1f MiB; baseline %.1f "
                "MiB), %.1f MiB a second after\n",
        attack_peak_rss, peak_rss, quiet_rss, after_rss);
    (void)during_rss;
    (void)after_peak;
    std::printf("1 s after the attack  status %d in %.1f ms\n", after.status, after.milliseconds);

    // Quitting with the hostile connections open again.
    Attack again(port, hostile);
    again.start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::size_t open_at_quit = again.open_now();
    const auto asked = Clock::now();
    const pid_t quitter = start_program({program, "--quit"}, root / "quit.out");
    int status = 0;
    waitpid(quitter, &status, 0);
    bool ended = false;
    while (Clock::now() - asked < std::chrono::seconds(20)) {
        if (waitpid(central, &status, WNOHANG) == central) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double quit_seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    again.stop();
    if (!ended) {
        kill(central, SIGKILL);
        waitpid(central, &status, 0);
    }
    std::printf("quit                  %s after %.2f s (\"--quit\" included) with %zu hostile connections open\n",
        ended ? "ended" : "DID NOT END", quit_seconds, open_at_quit);
    const std::size_t journalled = journal_lines(root / "daten" / "readings.jsonl");
    std::printf("journal               %zu rows, %d acknowledged\n", journalled, rows_accepted);
    fs::remove_all(root);

    const bool good = attack_taken == attack_posts && after.status == 202 && attack_peak_rss < 200.0 && ended
        && quit_seconds < 3.0 && journalled == static_cast<std::size_t>(rows_accepted);
    std::printf("%s\n", good ? "goal met" : "GOAL MISSED");
    return good ? 0 : 1;
}
