// Our native-API client against the proxy simulator: the log-in both ways, keep-alive, the
// proxy's disconnect, a clean disconnect, and the German error of every way a connection fails.

#include "mock/mute_host.h"
#include "sensors/esphome/api_client.h"
#include "sensors/esphome/proxy_simulator.h"
#include "support/stop_bound.h"
#include "support/unresolvable_host.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace hygrowart::esphome;
using hygrowart::testing::MuteHost;
using namespace std::chrono_literals;

namespace {

const std::string KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string OTHER_KEY = "HwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::unique_ptr<ProxySimulator> running_simulator(SimulatorOptions options)
{
    options.port = 0;
    options.interval = 50ms;
    auto simulator = std::make_unique<ProxySimulator>(options);
    simulator->start();
    return simulator;
}

ApiClientOptions client_for(const ProxySimulator& simulator, std::string psk = {})
{
    ApiClientOptions options;
    options.host = "127.0.0.1";
    options.port = simulator.port();
    options.noise_psk = std::move(psk);
    options.response_timeout = 3s;
    return options;
}

std::string connect_error(const ApiClientOptions& options)
{
    ApiClient client(options);
    try {
        client.connect();
    } catch (const ApiError& error) {
        return error.what();
    }
    return "(verbunden)";
}

} // namespace

TEST(ApiClient, LogsInReadsTheFeaturesAndReceivesAdvertisementsBothWays)
{
    for (const bool encrypted : {false, true}) {
        SimulatorOptions options;
        options.noise_psk = encrypted ? KEY : "";
        auto simulator = running_simulator(options);
        ApiClient client(client_for(*simulator, encrypted ? KEY : ""));
        client.connect();
        EXPECT_EQ(client.hello().name, "hygrowart-proxy-sim");
        EXPECT_NE(proxy_feature_flags(client.device_info()) & FEATURE_RAW_ADVERTISEMENTS, 0U);
        int messages = 0;
        std::size_t advertisements = 0;
        client.subscribe_raw([&](const RawAdvertisements& message) {
            ++messages;
            advertisements += message.advertisements.size();
        });
        for (int round = 0; round < 40 && messages < 3; ++round) {
            ASSERT_TRUE(client.poll(50ms));
        }
        EXPECT_GE(messages, 3) << encrypted;
        EXPECT_EQ(advertisements, static_cast<std::size_t>(messages) * 3);
        client.unsubscribe();
        client.disconnect();
        EXPECT_FALSE(client.is_connected());
        EXPECT_EQ(simulator->sessions(), 1);
    }
}

TEST(ApiClient, EveryFailureHasAGermanReason)
{
    SimulatorOptions plain_options;
    auto plain = running_simulator(plain_options);
    SimulatorOptions noise_options;
    noise_options.noise_psk = KEY;
    auto encrypted = running_simulator(noise_options);
    SimulatorOptions refusing_options = noise_options;
    refusing_options.refuse_key = true;
    auto refusing = running_simulator(refusing_options);
    auto demanding = running_simulator(noise_options);

    // A port nobody listens on: bound by a socket that never listens, so no one else can take
    // it while the test runs and every connect to it is refused.
    QTcpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0));
    ApiClientOptions closed_port = client_for(*plain);
    closed_port.port = holder.localPort();
    ApiClientOptions unknown_host = client_for(*plain);
    unknown_host.host = hygrowart::testing::UNRESOLVABLE_HOST;

    struct Case {
        const char* what;
        ApiClientOptions options;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"wrong key", client_for(*encrypted, OTHER_KEY), "Falscher Noise-Schlüssel"},
        {"wrong key (refused on request)", client_for(*refusing, KEY), "Handshake MAC failure"},
        {"key not Base64 of 32 bytes", client_for(*encrypted, "geheim"), "Base64-Text von 32 Bytes"},
        {"encryption required", client_for(*demanding), "verlangt Verschlüsselung"},
        {"proxy unencrypted", client_for(*plain, KEY), "unverschlüsselt"},
        {"refused connection", closed_port, "abgelehnt"},
        {"unresolvable host", unknown_host, "lässt sich nicht auflösen"},
    };
    for (const Case& test : cases) {
        const std::string error = connect_error(test.options);
        EXPECT_NE(error.find(test.expected), std::string::npos) << test.what << ": " << error;
    }
}

TEST(ApiClient, KeepAliveAndTheProxysOwnDisconnect)
{
    SimulatorOptions options;
    options.silent = true;
    auto simulator = running_simulator(options);

    // Idle pings keep a silent proxy talking for longer than the silence limit: with twenty
    // pings in each limit, a pause of the test machine must outlast nineteen of them to matter.
    ApiClientOptions pinging = client_for(*simulator);
    pinging.ping_interval = 100ms;
    pinging.silence_limit = 2s;
    {
        ApiClient client(pinging);
        client.connect();
        client.subscribe_raw([](const RawAdvertisements&) {});
        const auto connected = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - connected < 2 * pinging.silence_limit) {
            ASSERT_TRUE(client.poll(100ms));
        }
        client.disconnect();
    }
    // Without pings the silence counts as a lost connection.
    ApiClientOptions quiet = pinging;
    quiet.ping_interval = 60s;
    quiet.silence_limit = 400ms;
    {
        ApiClient client(quiet);
        client.connect();
        try {
            const auto connected = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - connected < 30s) {
                client.poll(100ms);
            }
            FAIL() << "silence went unnoticed";
        } catch (const ApiError& error) {
            EXPECT_NE(std::string(error.what()).find("Verbindung gilt als verloren"), std::string::npos);
        }
    }
    // A proxy that says goodbye ends the connection without an error.
    ApiClient client(client_for(*simulator));
    client.connect();
    simulator->stop();
    bool open = true;
    for (int round = 0; round < 40 && open; ++round) {
        open = client.poll(50ms);
    }
    EXPECT_FALSE(open);
    EXPECT_FALSE(client.is_connected());
    client.disconnect(); // harmless afterwards
}

// A stop from another thread ends the client's wait at once, wherever it waits, and the client
// then closes without waiting for a goodbye. Every time-out is a minute, so only the stop can
// end these waits within the bound.
TEST(ApiClient, AStopEndsEveryWaitAtOnce)
{
    ApiClientOptions patient;
    patient.host = "127.0.0.1";
    patient.connect_timeout = 60s;
    patient.response_timeout = 60s;
    patient.ping_interval = 60s;
    patient.silence_limit = 120s;

    struct Case {
        const char* what;
        std::function<int()> open_host; // the port to use
        std::function<bool()> client_waits; // true once the client is in the wait to cut short
        bool log_in_first; // the wait is poll() on an established connection
    };
    std::unique_ptr<MuteHost> mute;
    std::unique_ptr<ProxySimulator> quiet;
    const std::vector<Case> cases = {
        {"connect without an answer",
            [&] {
                mute = std::make_unique<MuteHost>(MuteHost::Kind::drops_connects);
                return mute->port();
            },
            [&] { return mute->wait_for_client(10s); }, false},
        {"log-in without an answer",
            [&] {
                mute = std::make_unique<MuteHost>(MuteHost::Kind::takes_connections);
                return mute->port();
            },
            [&] { return mute->wait_for_client(10s, "Hygrowart"); }, false},
        {"connected to a proxy that sends nothing",
            [&] {
                SimulatorOptions options;
                options.silent = true;
                quiet = running_simulator(options);
                return static_cast<int>(quiet->port());
            },
            [&] {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (quiet->sessions() < 1 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(10ms);
                }
                return quiet->sessions() == 1;
            },
            true},
    };
    for (const Case& test : cases) {
        ApiClientOptions options = patient;
        options.port = test.open_host();
        std::stop_source stop;
        options.stop = stop.get_token();
        std::promise<std::string> outcome;
        auto finished = outcome.get_future();
        std::thread waiting([&] {
            ApiClient client(options);
            try {
                client.connect();
                if (test.log_in_first) {
                    client.subscribe_raw([](const RawAdvertisements&) {});
                    outcome.set_value(client.poll(60s) ? "poll went on" : "poll ended");
                } else {
                    outcome.set_value("connected");
                }
            } catch (const ApiError& error) {
                outcome.set_value(error.what());
            }
            client.disconnect();
        });
        const bool in_wait = test.client_waits();
        EXPECT_TRUE(in_wait) << test.what;
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        const bool ended = finished.wait_for(hygrowart::testing::STOP_BOUND) == std::future_status::ready;
        waiting.join(); // with the disconnect
        EXPECT_TRUE(ended) << test.what;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, hygrowart::testing::STOP_BOUND) << test.what;
        const std::string result = finished.get();
        EXPECT_NE(result, "connected") << test.what;
        EXPECT_NE(result, "poll went on") << test.what;
        mute.reset();
        quiet.reset();
    }
}
