// The proxy receiver: advertising data, addresses, the two decoders, the sampling across
// reconnects, and the worker against the in-process proxy simulator (states, status texts,
// restart with new settings, the silent proxy).

#include "mock/mute_host.h"
#include "sensors/esphome/proxy_simulator.h"
#include "sensors/esphome_proxy.h"
#include "support/stop_bound.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>
#include <thread>

using namespace hygrowart;
using namespace hygrowart::esphome;
using namespace std::chrono_literals;

namespace {

// Fixed time handed to the decoders, which take the time as an argument, so a test can compare the
// reading's timestamp for equality.
const Timestamp NOON = std::chrono::sys_days {std::chrono::year {2026} / 8 / 18} + std::chrono::hours(12);

// A view made from a string literal leaves out the closing NUL, so "GVH5075_1A2B" gives exactly 12
// bytes. The length bytes written by hand below rely on that.
Bytes bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Appends the parts in the order given and adds no lengths or separators. Each part must already
// be a complete field, or a deliberately broken one.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Advertising fields are a length byte, a type byte and data. The length counts the type and the
// data but not itself: 0x02 here covers type 0x01 and the one byte 0x06.
const Bytes FLAGS = {0x02, 0x01, 0x06};
// Type 0x09 is the complete local name. The length 0x0d is 13: the type byte plus 12 characters,
// so a different name needs a different length.
const Bytes NAME_FIELD = concat({{0x0d, 0x09}, bytes_of("GVH5075_1A2B")});
const Bytes GOVEE_FIELD = {0x09, 0xff, 0x88, 0xec, 0x00, 0x03, 0x41, 0xc5, 0x64, 0x00};

// The default address ends in 34:56, which the tests with a nameless sensor expect to find again
// in the substitute name.
RawAdvertisement raw(Bytes data, std::uint64_t address = 0xA4C138123456ULL, int rssi = -71)
{
    return {address, rssi, 0, std::move(data)};
}

} // namespace

TEST(ProxyDecoding, TheWorkedRawExample)
{
    const auto reading = decode_raw_advertisement(raw(concat({FLAGS, NAME_FIELD, GOVEE_FIELD})), NOON);
    // Must be an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->name, "GVH5075_1A2B");
    EXPECT_EQ(reading->address, "A4:C1:38:12:34:56");
    EXPECT_DOUBLE_EQ(reading->temperature_c, 21.3);
    EXPECT_DOUBLE_EQ(reading->relative_humidity_percent, 44.5);
    EXPECT_EQ(reading->battery_percent, 100);
    EXPECT_EQ(reading->rssi_dbm, -71);
    EXPECT_EQ(reading->timestamp, NOON);
    // The hex text starts after the company id: 88 ec is not part of it.
    EXPECT_EQ(reading->manufacturer_data_hex, "00 03 41 c5 64 00");
}

TEST(ProxyDecoding, RawDataEdgeCases)
{
    struct Case {
        const char* what;
        Bytes data;
        std::optional<std::string> name; // absent: no reading
    };
    // Read low byte first, ec 88 gives 0x88EC and so a different company. The rest equals
    // GOVEE_FIELD, so the byte order alone decides this case.
    const Bytes big_endian_company = {0x09, 0xff, 0xec, 0x88, 0x00, 0x03, 0x41, 0xc5, 0x64, 0x00};
    // The lengths are chosen by hand. {0x09, 0x09, 'X'} announces nine bytes where two are left;
    // {0x30, 0x01} announces 48 and so swallows the manufacturer field behind it. In the shortened
    // name 0x06 covers type 0x08 and five bytes, of which 'K' and 'z' remain. The implausible
    // payload 0x7fffff is 8388607, which would be about 838.8 °C.
    const std::vector<Case> cases = {
        {"company bytes in big-endian order", concat({FLAGS, NAME_FIELD, big_endian_company}), std::nullopt},
        {"a field running past the end stops the walk; earlier fields count",
            concat({NAME_FIELD, GOVEE_FIELD, {0x09, 0x09, 'X'}}), "GVH5075_1A2B"},
        {"the overlong field hides a later one", concat({NAME_FIELD, {0x30, 0x01}, GOVEE_FIELD}), std::nullopt},
        {"zero length bytes are padding", concat({{0x00}, NAME_FIELD, {0x00, 0x00}, GOVEE_FIELD, {0x00}}),
            "GVH5075_1A2B"},
        {"without a name the address names the sensor", concat({FLAGS, GOVEE_FIELD}), "GVH5075_3456"},
        {"a shortened name counts; NULs go, also one inside (a control character)",
            concat({{0x06, 0x08, 0x00, 'K', 0x00, 'z', 0x00}, GOVEE_FIELD}), "Kz"},
        {"a later name replaces an earlier one", concat({NAME_FIELD, {0x03, 0x09, 'A', 'B'}, GOVEE_FIELD}), "AB"},
        {"broken UTF-8 becomes the replacement character", concat({{0x03, 0x09, 'A', 0xff}, GOVEE_FIELD}),
            "A\xef\xbf\xbd"},
        {"a manufacturer field shorter than a company id", concat({NAME_FIELD, {0x02, 0xff, 0x88}}), std::nullopt},
        {"a short Govee payload is dropped", concat({NAME_FIELD, {0x05, 0xff, 0x88, 0xec, 0x00, 0x03}}), std::nullopt},
        {"an implausible Govee payload is dropped",
            concat({NAME_FIELD, {0x09, 0xff, 0x88, 0xec, 0x00, 0x7f, 0xff, 0xff, 0x64, 0x00}}), std::nullopt},
        {"nothing at all", {}, std::nullopt},
    };
    for (const Case& test : cases) {
        const auto reading = decode_raw_advertisement(raw(test.data), NOON);
        // Compares presence first and the name only if both sides have one. A case that fails here
        // therefore neither dereferences an empty optional nor keeps the remaining cases from
        // running.
        EXPECT_EQ(reading.has_value(), test.name.has_value()) << test.what;
        if (reading && test.name) {
            EXPECT_EQ(reading->name, *test.name) << test.what;
        }
    }
}

TEST(ProxyDecoding, AdvertisingFieldsAndAddresses)
{
    // Walk: 02 01 06 gives type 0x01 with one data byte, 00 is skipped as padding, 02 ff 88 gives
    // type 0xff with one data byte.
    EXPECT_EQ(advertising_fields(Bytes {0x02, 0x01, 0x06, 0x00, 0x02, 0xff, 0x88}),
        (std::vector<AdvertisingField> {{0x01, {0x06}}, {0xff, {0x88}}}));
    // Length 1 covers the type alone, so this is a valid field with empty data, unlike length 0,
    // which yields no field.
    EXPECT_EQ(advertising_fields(Bytes {0x01, 0x09}), (std::vector<AdvertisingField> {{0x09, {}}}));
    // Five bytes are announced and two are left: the cut-off field is left out entirely instead of
    // being returned in part.
    EXPECT_TRUE(advertising_fields(Bytes {0x05, 0x09, 'a'}).empty());

    EXPECT_EQ(bluetooth_address(0xA4C138123456ULL), "A4:C1:38:12:34:56");
    EXPECT_EQ(bluetooth_address(0xFFFF'A4C138123456ULL), "A4:C1:38:12:34:56"); // bits above 48 ignored
    // Leading zero bytes are written out, so the text has six pairs for small numbers too.
    EXPECT_EQ(bluetooth_address(0x0000000000ABULL), "00:00:00:00:00:AB");
}

TEST(ProxyDecoding, ParsedAdvertisementsOfOlderProxies)
{
    ParsedAdvertisement advertisement;
    advertisement.address = 0xA4C138123456ULL;
    advertisement.rssi = -80;
    // Manufacturer data of another company alone gives no reading. The entry stays in the map for
    // the rest of the test, so the decoder also has to pick the right one of two.
    advertisement.manufacturer_data[0x004C] = {1, 2, 3};
    EXPECT_FALSE(decode_advertisement(advertisement, NOON));
    // The map key carries the company id, so the payload starts directly with the six sensor bytes
    // and not with 88 ec as in the raw field.
    advertisement.manufacturer_data[GOVEE_COMPANY_ID] = {0x00, 0x03, 0x41, 0xc5, 0x64, 0x00};
    auto reading = decode_advertisement(advertisement, NOON);
    ASSERT_TRUE(reading);
    // With no name set, the substitute is built from the last four hex digits of the address.
    EXPECT_EQ(reading->name, "GVH5075_3456");
    EXPECT_EQ(reading->rssi_dbm, -80);
    advertisement.name = "Küche";
    EXPECT_EQ(decode_advertisement(advertisement, NOON)->name, "Küche");
    // Only the control characters ESC and BEL are dropped. The printable rest of the escape
    // sequence, "[2J", stays in the name.
    advertisement.name = "K\x1b[2Jüche\a";
    EXPECT_EQ(decode_advertisement(advertisement, NOON)->name, "K[2Jüche");
    // Nothing is left of this name once the control characters are gone, so it has to be treated
    // like a missing one.
    advertisement.name = "\x1b\a";
    EXPECT_EQ(decode_advertisement(advertisement, NOON)->name, "GVH5075_3456");
    advertisement.manufacturer_data[GOVEE_COMPANY_ID] = {0x00, 0x03};
    EXPECT_FALSE(decode_advertisement(advertisement, NOON));
}

TEST(ProxySampling, OnePerSensorAndInterval)
{
    // Builds a valid reading for the given address. The sampler is given its time separately as a
    // number of seconds, so the constant timestamp in the reading does not matter and the test
    // needs no real waiting.
    const auto at = [](const char* address) {
        return std::optional(decode_h5075_manufacturer_data(Bytes {0, 3, 0x41, 0xc5, 100, 0}, address, "x", NOON));
    };
    ReadingSampler sampler;
    int passed_a = 0;
    int passed_b = 0;
    // Sensor A every 2 s for 180 s, sensor B every 2 s from 1 s on; interval 60 s.
    for (int second = 0; second < 180; second += 2) {
        // Each call brings both sensors and, between them, an empty entry that the sampler has to
        // skip. Sensor A is written in lower case here.
        const auto kept
            = sampler.sample({at("a4:c1:38:00:00:01"), std::nullopt, at("A4:C1:38:00:00:02")}, 1000.0 + second, 60);
        // The comparison uses the upper-case address. If the lower-case spelling came through
        // unchanged, sensor A's readings would be counted for B and both totals would be wrong.
        for (const auto& reading : kept) {
            (reading.address == "A4:C1:38:00:00:01" ? passed_a : passed_b) += 1;
        }
    }
    // The calls end at second 178, just before a fourth reading would be due at 180.
    EXPECT_EQ(passed_a, 3); // 0, 60, 120 s
    EXPECT_EQ(passed_b, 3);
    // An interval below 1 counts as 1 s.
    ReadingSampler fast;
    // The same sensor twice in one call passes once: the first entry already starts the interval
    // for the second.
    EXPECT_EQ(fast.sample({at("A"), at("A")}, 5.0, 0).size(), 1U);
    EXPECT_EQ(fast.sample({at("A")}, 5.5, 0).size(), 0U);
    // Exactly one interval after the reading kept at 5.0, so the limit itself counts as due. The
    // one turned away at 5.5 did not push it back.
    EXPECT_EQ(fast.sample({at("A")}, 6.0, 0).size(), 1U);
}

namespace {

// Collects what the worker reports.
class Recorder {
public:
    // Called by the worker while the test thread reads. The time is taken before the lock, so
    // waiting for the mutex does not shift it, and the readings of one batch share it. The whole
    // batch goes in under one lock, so a reader sees all of it or nothing.
    void readings(std::vector<H5075Reading> batch, std::string host)
    {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard lock(_mutex);
        for (auto& reading : batch) {
            // Has to come before the move in the next statement, which may leave the reading
            // without its address.
            _handed_at[reading.address].push_back(now);
            _readings.push_back(std::move(reading));
        }
        // One entry per batch, not per reading, so positions in _hosts and _readings do not
        // correspond.
        _hosts.push_back(std::move(host));
    }
    void status(std::string text)
    {
        const std::lock_guard lock(_mutex);
        _status.push_back(std::move(text));
    }
    // Returns a copy, so callers can loop over the texts without the lock while the worker adds
    // more.
    std::vector<std::string> statuses() const
    {
        const std::lock_guard lock(_mutex);
        return _status;
    }
    std::vector<H5075Reading> all_readings() const
    {
        const std::lock_guard lock(_mutex);
        return _readings;
    }
    std::vector<std::string> hosts() const
    {
        const std::lock_guard lock(_mutex);
        return _hosts;
    }
    // When the worker handed on each reading of a sensor, on the monotonic clock.
    std::vector<std::chrono::steady_clock::time_point> handed_at(const std::string& address) const
    {
        const std::lock_guard lock(_mutex);
        const auto found = _handed_at.find(address);
        // Uses find() because operator[] would insert an entry and is not available in a const
        // method. A sensor not heard yet gives an empty list, whose size 0 the waiting methods can
        // compare.
        return found == _handed_at.end() ? std::vector<std::chrono::steady_clock::time_point> {} : found->second;
    }
    // Polls, taking the lock anew in each handed_at() call so that the worker can record in
    // between. The last look after the loop still counts a reading that arrived right at the
    // deadline.
    bool wait_for_readings_of(const std::string& address, std::size_t count, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (handed_at(address).size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return handed_at(address).size() >= count;
    }
    // Searches everything reported so far, so a text from before the call satisfies it at once. To
    // wait for a text to be repeated, use wait_for_status_count().
    bool wait_for_status(const std::string& part, std::chrono::milliseconds timeout = 10s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& text : statuses()) {
                if (text.find(part) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool wait_for_status_count(const std::string& part, int count, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count_status(part) < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return count_status(part) >= count;
    }
    // Counts over the recorder's whole life, across restarts and across several workers reporting
    // to it. A status containing the part twice counts once.
    int count_status(const std::string& part) const
    {
        int count = 0;
        for (const std::string& text : statuses()) {
            count += text.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

private:
    // Guards the four containers below and is mutable for the const getters. It is not recursive:
    // count_status() and the wait methods go through the locking getters and must not hold it
    // themselves.
    mutable std::mutex _mutex;
    std::vector<H5075Reading> _readings;
    std::vector<std::string> _hosts;
    std::vector<std::string> _status;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> _handed_at;
};

const std::string KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Short pauses so that retries and notices come within a test's patience. Tests that must show
// that something does not wait for a time-out raise single values in their copy.
ProxyTiming fast_timing()
{
    ProxyTiming timing;
    timing.retry_pause = 300ms;
    timing.disabled_wait = 300ms;
    timing.check_interval = 50ms;
    // Must stay below the 1500 ms after which the silent proxy drops its connection, or the notice
    // would never be due in that test.
    timing.quiet_notice = 800ms;
    return timing;
}

SimulatorOptions simulator_options()
{
    SimulatorOptions options;
    // Port 0 lets the system choose a free port. Read the real one with port() after start(), as
    // config_for() does.
    options.port = 0;
    options.interval = 100ms;
    return options;
}

class ProxyWorkerTest : public ::testing::Test {
protected:
    void start_worker(ProxyTiming timing = fast_timing())
    {
        // The worker asks for its settings through the first callback and gets a copy made under
        // the lock, so configure() may run at the same time. All three callbacks capture the
        // fixture, which therefore has to outlive the worker's activity.
        _worker = std::make_unique<ESPHomeProxyWorker>(
            [this] {
                const std::lock_guard lock(_config_mutex);
                return _config;
            },
            [this](std::vector<H5075Reading> batch, std::string host) { recorder.readings(std::move(batch), host); },
            [this](std::string text) { recorder.status(std::move(text)); }, timing);
        _worker->start();
    }
    // Only stores the settings. A test that wants a running worker to use them at once calls
    // restart() afterwards, in that order.
    void configure(ProxyConfig config)
    {
        const std::lock_guard lock(_config_mutex);
        _config = std::move(config);
    }
    static ProxyConfig config_for(const ProxySimulator& simulator, std::string psk = {}, int sample_interval = 1)
    {
        // The blanks around the host are deliberate: the tests expect status texts and reported
        // hosts to show it trimmed.
        return {true, " 127.0.0.1 ", simulator.port(), std::move(psk), sample_interval};
    }
    // Stops the worker while everything its callbacks use still exists. This cannot be left to the
    // destructor alone: _config and its mutex are declared after _worker and so are destroyed
    // before it.
    void TearDown() override
    {
        // Empty if a test ended before start_worker().
        if (_worker) {
            _worker->stop();
            EXPECT_TRUE(_worker->wait_finished(3s));
        }
    }

    Recorder recorder;
    std::unique_ptr<ESPHomeProxyWorker> _worker;

private:
    std::mutex _config_mutex;
    ProxyConfig _config;
};

} // namespace

TEST_F(ProxyWorkerTest, RawAdvertisementsInPlaintextBecomeReadingsOfTheTrimmedHost)
{
    SimulatorOptions options = simulator_options();
    options.sensors = 2;
    ProxySimulator simulator(options);
    simulator.start();
    configure(config_for(simulator, "   ")); // a blank key means unencrypted
    start_worker();
    ASSERT_TRUE(recorder.wait_for_status("ESPHome-Proxy 127.0.0.1: verbunden (Rohdaten)"));
    // Sampling at 1 s while the proxy sends each sensor ten times a second: three readings of a
    // sensor take two seconds of its advertisements, some twenty of them.
    const std::array<std::string, 2> sensors
        = {bluetooth_address(simulated_sensor(0, 0).address), bluetooth_address(simulated_sensor(1, 0).address)};
    for (const std::string& sensor : sensors) {
        // Waiting for both sensors also guarantees that the lists read below are not empty.
        ASSERT_TRUE(recorder.wait_for_readings_of(sensor, 3, 20s)) << sensor;
    }
    const auto readings = recorder.all_readings();
    EXPECT_EQ(recorder.hosts().front(), "127.0.0.1");
    // Expects the first sensor's reading first, so the order within a proxy message is kept on its
    // way through the worker.
    EXPECT_EQ(readings[0].address, sensors[0]);
    EXPECT_EQ(readings[0].name, simulated_sensor(0, 0).name);
    EXPECT_EQ(recorder.statuses().front(), "ESPHome-Proxy 127.0.0.1: Verbindung wird aufgebaut …");
    // Readings of one sensor at least a second apart: over the span from its first to its last,
    // at most one more than the whole seconds in it. Half a second allows for the moment between
    // the sampler's clock reading and the hand-over.
    for (const std::string& sensor : sensors) {
        const auto handed = recorder.handed_at(sensor);
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(handed.back() - handed.front());
        // The division of durations rounds down. Three readings over 2100 ms: (2100 + 500) / 1000
        // gives 2, plus 1 allows 3. A fourth within the same span would fail.
        EXPECT_LE(static_cast<long long>(handed.size()), (span + 500ms) / 1s + 1)
            << sensor << ": " << handed.size() << " readings in " << span.count() << " ms";
    }
}

// The sampler lives with the worker: a reading passed on just before a reconnect keeps its
// sensor quiet for the interval also on the new connection, while a sensor first heard there
// is passed on at once.
TEST_F(ProxyWorkerTest, TheSamplingIntervalHoldsAcrossAReconnect)
{
    SimulatorOptions one_sensor = simulator_options();
    one_sensor.sensors = 1;
    ProxySimulator first(one_sensor);
    first.start();
    // The interval of 60 s is much longer than the waits in this test, so a second kitchen reading
    // can only mean that the sampler forgot the first.
    configure(config_for(first, {}, 60));
    start_worker();
    const std::string kitchen = bluetooth_address(simulated_sensor(0, 0).address);
    const std::string cellar = bluetooth_address(simulated_sensor(1, 0).address);
    ASSERT_TRUE(recorder.wait_for_readings_of(kitchen, 1, 10s));

    // The second proxy sends both sensors in every message: the one that brings the new sensor
    // brings the known one too.
    SimulatorOptions two_sensors = simulator_options();
    two_sensors.sensors = 2;
    ProxySimulator second(two_sensors);
    second.start();
    // The new port must be in place before restart(), or the worker could connect to the first
    // proxy again.
    configure(config_for(second, {}, 60));
    _worker->restart();
    ASSERT_TRUE(recorder.wait_for_readings_of(cellar, 1, 10s));
    EXPECT_GE(second.sessions(), 1);
    // Not checked too early: the recorder takes in a batch under one lock, so a kitchen reading
    // handed on together with the cellar's would be visible by now.
    EXPECT_EQ(recorder.handed_at(kitchen).size(), 1U);
    // One log-in per proxy. Without it, the single kitchen reading could also come from a worker
    // that never reconnected.
    EXPECT_EQ(recorder.count_status("verbunden (Rohdaten)"), 2);
}

TEST_F(ProxyWorkerTest, NoiseWithParsedAdvertisementsAndAWrongKeyThatIsRetried)
{
    SimulatorOptions options = simulator_options();
    // Makes the proxy send parsed advertisements, which the worker reports as "kompatibel" instead
    // of "Rohdaten".
    options.raw = false;
    options.noise_psk = KEY;
    ProxySimulator simulator(options);
    simulator.start();
    // Has the same form as KEY, so it gets as far as the handshake and is refused there.
    configure(config_for(simulator, "BBECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
    start_worker();
    ASSERT_TRUE(recorder.wait_for_status("Handshake MAC failure"));
    // Retried after the pause, failing again.
    const auto first = std::chrono::steady_clock::now();
    // No restart() here: the second failure has to come from the worker's own retry, 300 ms after
    // the first.
    while (recorder.count_status("Handshake MAC failure") < 2 && std::chrono::steady_clock::now() - first < 5s) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(recorder.count_status("Handshake MAC failure"), 2);
    EXPECT_TRUE(recorder.all_readings().empty());

    // The blanks around the key have to be trimmed like those around the host, or this log-in
    // would fail too.
    configure(config_for(simulator, " " + KEY + " "));
    _worker->restart();
    ASSERT_TRUE(recorder.wait_for_status("ESPHome-Proxy 127.0.0.1: verbunden (kompatibel)"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder.all_readings().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(recorder.all_readings().empty());
}

TEST_F(ProxyWorkerTest, DisabledOrWithoutHostItSaysSoAndARestartConnectsAtOnce)
{
    ProxySimulator simulator(simulator_options());
    simulator.start();
    // Without a host: every look at the settings says so again, and nothing is tried.
    ProxyConfig without_host = config_for(simulator);
    // A host of blanks counts as none, although the settings are still enabled.
    without_host.host = "  ";
    configure(without_host);
    start_worker();
    // Three reports mean at least two further looks at the settings, 300 ms apart.
    ASSERT_TRUE(recorder.wait_for_status_count("ESPHome-Proxy: deaktiviert", 3, 10s));
    for (const std::string& text : recorder.statuses()) {
        EXPECT_EQ(text, "ESPHome-Proxy: deaktiviert");
    }
    EXPECT_EQ(simulator.sessions(), 0);
    // Ends the first worker before start_worker() replaces it, so that two workers do not report
    // to the same recorder.
    _worker->stop();

    // Disabled, with the next look at the settings a minute away: a restart does not wait for it.
    ProxyConfig disabled = config_for(simulator);
    disabled.enabled = false;
    configure(disabled);
    ProxyTiming patient = fast_timing();
    patient.disabled_wait = 60s;
    start_worker(patient);
    // The recorder still holds the first worker's texts, so the count goes on from at least three.
    ASSERT_TRUE(recorder.wait_for_status_count("ESPHome-Proxy: deaktiviert", 4, 10s));
    configure(config_for(simulator));
    _worker->restart();
    // The 20 s allowed are well below the 60 s of disabled_wait, so only the restart can explain a
    // connection in time.
    EXPECT_TRUE(recorder.wait_for_status("verbunden (Rohdaten)", 20s));
}

TEST_F(ProxyWorkerTest, ASilentProxyIsExplainedAndADroppedConnectionComesBack)
{
    SimulatorOptions options = simulator_options();
    options.silent = true;
    // Leaves time for the notice after 800 ms and then forces the reconnect.
    options.drop_after = 1500ms;
    ProxySimulator simulator(options);
    simulator.start();
    configure(config_for(simulator));
    start_worker();
    ASSERT_TRUE(recorder.wait_for_status("keine Bluetooth-Werbepakete"));
    EXPECT_TRUE(recorder.wait_for_status("anderer Client"));
    // The proxy drops the connection: no error, a new attempt after the pause.
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    // The second attempt is due after roughly 1.5 s of connection and 300 ms of pause. The same
    // deadline also limits the wait for the second log-in below.
    while (recorder.count_status("Verbindung wird aufgebaut") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(recorder.count_status("Verbindung wird aufgebaut"), 2);
    // A connection closed by the proxy must not be reported as a failure, neither at the drop nor
    // on the new attempt.
    for (const std::string& text : recorder.statuses()) {
        EXPECT_EQ(text.find("fehlgeschlagen"), std::string::npos) << text;
    }
    // The second attempt logs in a moment after it announced itself.
    while (simulator.sessions() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(simulator.sessions(), 2);
}

// Quitting while the proxy host does not answer, neither to the connect nor to the log-in: with
// time-outs of a minute, stop() still ends the worker within the bound and no failure is
// reported. A restart in the same state connects anew at once instead of waiting them out.
TEST(ProxyWorkerStop, NeitherStopNorRestartWaitsForAHostThatNeverAnswers)
{
    using hygrowart::testing::MuteHost;
    ProxyTiming patient = fast_timing();
    patient.connect_timeout = 60s;
    patient.response_timeout = 60s;
    patient.silence_limit = 120s;
    for (const auto kind : {MuteHost::Kind::drops_connects, MuteHost::Kind::takes_connections}) {
        const char* what = kind == MuteHost::Kind::drops_connects ? "connect" : "log-in";
        const std::string marker = kind == MuteHost::Kind::drops_connects ? "" : "Hygrowart";
        // Host and recorder are declared before the worker because its callbacks refer to them:
        // destruction runs in reverse, so the worker goes first.
        MuteHost host(kind);
        Recorder recorder;
        ESPHomeProxyWorker worker(
            [&] {
                return ProxyConfig {true, "127.0.0.1", host.port(), "", 60};
            },
            [&](std::vector<H5075Reading> batch, std::string from) { recorder.readings(std::move(batch), from); },
            [&](std::string text) { recorder.status(std::move(text)); }, patient);
        worker.start();
        // Makes sure the worker really is stuck in the wait under test. Otherwise the restart
        // might hit it before it had begun to connect and prove nothing.
        ASSERT_TRUE(host.wait_for_client(10s, marker)) << what;

        worker.restart();
        // The second announcement has to come within the bound, while the first attempt on its own
        // would hold on for up to a minute.
        EXPECT_TRUE(recorder.wait_for_status_count("Verbindung wird aufgebaut", 2, hygrowart::testing::STOP_BOUND))
            << what;

        const auto asked = std::chrono::steady_clock::now();
        worker.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, hygrowart::testing::STOP_BOUND) << what;
        // A wait of zero only looks: the worker must already have finished when stop() returns.
        EXPECT_TRUE(worker.wait_finished(0ms)) << what;
        // Anything but the announcement, such as an error from an attempt that was cut short,
        // fails here.
        for (const std::string& text : recorder.statuses()) {
            EXPECT_EQ(text, "ESPHome-Proxy 127.0.0.1: Verbindung wird aufgebaut …") << what;
        }
    }
}
