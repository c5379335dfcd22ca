/*
 * Keeps one connection to the configured proxy alive and turns its advertisements into throttled
 * H5075 readings. run() loops on the worker thread: it publishes a fresh stop source, reads the
 * settings and then either waits or hands over to run_connection(), which subscribes and polls
 * until the connection ends. Raw and parsed advertisements take separate decoders that meet in
 * decode_payload(), and their results pass through the sampler to the readings callback. restart()
 * comes in from other threads, so the stop source it shares with run() is guarded by
 * _connection_mutex.
 */
#include "sensors/esphome_proxy.h"

#include "common/ascii_text.h"
#include "common/stop_callback.h"
#include "sensors/esphome/api_client.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cstdio>

Q_LOGGING_CATEGORY(lcProxy, "Hygrowart.ESPHomeProxy")

namespace hygrowart {

namespace {

using namespace std::chrono_literals;

// Structure types that decode_raw_advertisement() looks at; structures of other types are passed
// over.
constexpr std::uint8_t AD_SHORT_NAME = 0x08;
constexpr std::uint8_t AD_COMPLETE_NAME = 0x09;
constexpr std::uint8_t AD_MANUFACTURER = 0xFF;

// Used on host and key, so a setting of blanks alone counts as empty.
std::string trimmed(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

// UTF-8 with U+FFFD for broken sequences, NULs cut from both ends.
std::string name_text(std::span<const std::uint8_t> bytes)
{
    QString name = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    // Only the ends are cut, a NUL inside the name stays. A name made of NULs alone becomes empty,
    // and decode_payload() then uses the fallback name.
    qsizetype start = 0;
    qsizetype end = name.size();
    while (start < end && name[start] == QChar(u'\0')) {
        ++start;
    }
    while (end > start && name[end - 1] == QChar(u'\0')) {
        --end;
    }
    return name.mid(start, end - start).toStdString();
}

// Builds a name from the last four address digits: "A4:C1:38:12:34:56" gives "GVH5075_3456". With
// fewer than four digits, what is there is used whole.
std::string fallback_name(const std::string& address)
{
    std::string digits;
    for (const char c : address) {
        if (c != ':') {
            digits.push_back(c);
        }
    }
    return "GVH5075_" + digits.substr(digits.size() >= 4 ? digits.size() - 4 : 0);
}

// Common end of both decoders. A payload that cannot be decoded is logged and becomes nullopt
// instead of an exception, so one bad packet does not end the connection. Without `now` the
// reading gets the current system time.
std::optional<H5075Reading> decode_payload(std::span<const std::uint8_t> payload, const std::string& address,
    const std::string& name, int rssi, std::optional<Timestamp> now, const char* what)
{
    try {
        // Any device nearby can name itself: the name loses its control characters.
        const std::string clean_name = without_control_characters(name);
        return decode_h5075_manufacturer_data(payload, address,
            clean_name.empty() ? fallback_name(address) : clean_name, now.value_or(std::chrono::system_clock::now()),
            rssi);
    } catch (const std::exception& error) {
        qCDebug(lcProxy).noquote()
            << QStringLiteral("%1 von %2:").arg(QString::fromUtf8(what), QString::fromStdString(address))
            << error.what();
        return std::nullopt;
    }
}

// Steady clock, so setting the system time neither blocks nor opens the sampler's throttle. Only
// differences between two of these values mean anything.
double monotonic_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string bluetooth_address(std::uint64_t number)
{
    // Six pairs and five colons make 17 characters, plus the terminating NUL. The highest of the
    // six bytes comes first: 0xA4C138123456 gives "A4:C1:38:12:34:56".
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((number >> 40) & 0xff),
        static_cast<unsigned>((number >> 32) & 0xff), static_cast<unsigned>((number >> 24) & 0xff),
        static_cast<unsigned>((number >> 16) & 0xff), static_cast<unsigned>((number >> 8) & 0xff),
        static_cast<unsigned>(number & 0xff));
    return text;
}

// Each structure is a length byte, a type byte and data, and the length counts the type but not
// itself. For 03 09 48 35 the length is 3, the type 09, the data 48 35, and the next structure
// starts at offset 4.
std::vector<AdvertisingField> advertising_fields(std::span<const std::uint8_t> data)
{
    std::vector<AdvertisingField> fields;
    std::size_t position = 0;
    while (position < data.size()) {
        const std::size_t length = data[position++];
        if (length == 0) {
            continue; // padding
        }
        // Compared with the bytes that remain, after the length byte was consumed. Structures read
        // before a truncated one are still returned.
        if (length > data.size() - position) {
            break;
        }
        // A length of 1 is valid and gives a field with a type and empty data.
        fields.push_back({data[position],
            std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(position + 1),
                data.begin() + static_cast<std::ptrdiff_t>(position + length))});
        position += length;
    }
    return fields;
}

std::optional<H5075Reading> decode_raw_advertisement(
    const esphome::RawAdvertisement& advertisement, std::optional<Timestamp> now)
{
    std::string name;
    std::optional<std::vector<std::uint8_t>> payload;
    for (const AdvertisingField& field : advertising_fields(advertisement.data)) {
        // Both name types write the same variable, so the later one in the packet wins. The
        // company identifier is stored low byte first: 88 EC is read as 0xEC88.
        if (field.type == AD_SHORT_NAME || field.type == AD_COMPLETE_NAME) {
            name = name_text(field.data);
        } else if (field.type == AD_MANUFACTURER && field.data.size() >= 2
            && (field.data[0] | (field.data[1] << 8)) == GOVEE_COMPANY_ID) {
            // The identifier is cut off because decode_payload() expects the bytes after it, as
            // the parsed advertisement's map delivers them.
            payload = std::vector<std::uint8_t>(field.data.begin() + 2, field.data.end());
        }
    }
    // Other Bluetooth devices end here without a log entry; only Govee data that fails to decode
    // is logged.
    if (!payload) {
        return std::nullopt;
    }
    return decode_payload(*payload, bluetooth_address(advertisement.address), name, advertisement.rssi, now,
        "Unbrauchbares Govee-Rohpaket");
}

std::optional<H5075Reading> decode_advertisement(
    const esphome::ParsedAdvertisement& advertisement, std::optional<Timestamp> now)
{
    // The proxy has already split the data here, so the company identifier is the map's key and
    // not part of the payload.
    const auto found = advertisement.manufacturer_data.find(GOVEE_COMPANY_ID);
    if (found == advertisement.manufacturer_data.end()) {
        return std::nullopt;
    }
    return decode_payload(found->second, bluetooth_address(advertisement.address), advertisement.name,
        advertisement.rssi, now, "Unbrauchbares Govee-Paket");
}

std::vector<H5075Reading> ReadingSampler::sample(
    const std::vector<std::optional<H5075Reading>>& readings, double now_seconds, int interval_seconds)
{
    // An interval of zero or less counts as one second.
    const double interval = std::max(1, interval_seconds);
    std::vector<H5075Reading> kept;
    for (const auto& reading : readings) {
        if (!reading) {
            continue;
        }
        // Upper case makes differently written forms of one address share a single throttle entry.
        const std::string key = ascii_upper(reading->address);
        const auto last = _last_emitted.find(key);
        if (last != _last_emitted.end() && now_seconds - last->second < interval) {
            continue;
        }
        // Only a reading that is passed on moves the time, dropped ones do not extend the wait.
        // With an interval of 60 and a reading kept at second 100, one at 130 is dropped and one
        // at 160 is kept. Of two readings of a sensor in one batch the first is kept.
        _last_emitted[key] = now_seconds;
        kept.push_back(*reading);
    }
    return kept;
}

ESPHomeProxyWorker::ESPHomeProxyWorker(ConfigProvider config_provider, ReadingsCallback readings_callback,
    StatusCallback status_callback, ProxyTiming timing)
    : _config_provider(std::move(config_provider)),
      _readings_callback(std::move(readings_callback)),
      _status_callback(std::move(status_callback)),
      _timing(timing)
{
}

ESPHomeProxyWorker::~ESPHomeProxyWorker()
{
    stop();
}

void ESPHomeProxyWorker::start()
{
    _thread.start("GoveeESPHomeProxy", [this](const std::stop_token& stop) { run(stop); });
}

// The connection needs no call of its own: the worker's stop token triggers the callback in run(),
// which ends it.
void ESPHomeProxyWorker::stop()
{
    _thread.stop();
}

void ESPHomeProxyWorker::restart()
{
    {
        // run() replaces the stop source on every pass, hence the lock. Callbacks registered on
        // its token run inside request_stop(), on this thread with the mutex held, so they must
        // not call restart().
        const std::lock_guard lock(_connection_mutex);
        _connection_stop.request_stop();
    }
    // Needed besides the stop request: it cuts short the pause between connections and the wait
    // while disabled, when there is no connection to end.
    _thread.wake();
}

bool ESPHomeProxyWorker::wait_finished(std::chrono::milliseconds timeout)
{
    return _thread.wait_finished(timeout);
}

void ESPHomeProxyWorker::run(const std::stop_token& stop)
{
    while (!stop.stop_requested()) {
        // Published before the settings are read: a restart that comes later ends this connection,
        // one that came before finds its settings here already.
        std::stop_source connection;
        {
            const std::lock_guard lock(_connection_mutex);
            // Copies of a stop source share one state, so a request made through the member is
            // seen by the local copy and by every token taken from it.
            _connection_stop = connection;
        }
        ProxyConfig config;
        try {
            config = _config_provider();
        } catch (const std::exception& error) {
            qCCritical(lcProxy).noquote() << "ESPHome-Proxy: Einstellungen nicht lesbar:" << error.what();
            // Unreadable settings are treated like a disabled proxy: the loop waits and then asks
            // the provider again.
            config.enabled = false;
        }
        if (!config.enabled || trimmed(config.host).empty()) {
            _status_callback("ESPHome-Proxy: deaktiviert");
            if (!_thread.wait(_timing.disabled_wait)) {
                break;
            }
            continue;
        }
        {
            // Ending the worker ends its connection.
            const StopCallback end_with_worker(stop, [connection]() mutable { connection.request_stop(); });
            try {
                // Also returns normally when the proxy closed the connection; the wait below then
                // applies the retry pause as after an error.
                run_connection(config, connection.get_token());
            } catch (const std::exception& error) {
                // A connection we ended ourselves did not fail.
                if (!connection.stop_requested()) {
                    qCCritical(lcProxy).noquote() << QStringLiteral("ESPHome-Proxy-Verbindung zu %1 fehlgeschlagen:")
                                                         .arg(QString::fromStdString(config.host))
                                                  << error.what();
                    _status_callback("ESPHome-Proxy " + config.host + ": " + error.what());
                }
            }
        }
        // After a restart at once (the wait only uses up its wake), else after the pause.
        if (!_thread.wait(connection.stop_requested() ? std::chrono::milliseconds(0) : _timing.retry_pause)) {
            break;
        }
    }
}

void ESPHomeProxyWorker::run_connection(const ProxyConfig& config, const std::stop_token& connection_stop)
{
    const std::string host = trimmed(config.host);
    esphome::ApiClientOptions options;
    options.host = host;
    // Settings outside the valid range are moved to its edge: 0 becomes 1 and 70000 becomes 65535.
    options.port = std::clamp(config.port, 1, 65535);
    options.noise_psk = trimmed(config.noise_psk);
    options.connect_timeout = _timing.connect_timeout;
    options.response_timeout = _timing.response_timeout;
    options.ping_interval = _timing.ping_interval;
    options.silence_limit = _timing.silence_limit;
    options.stop = connection_stop;
    esphome::ApiClient client(options);
    _status_callback("ESPHome-Proxy " + host + ": Verbindung wird aufgebaut …");

    // Tells the handler below whether there is a subscription to cancel.
    bool subscribed = false;
    try {
        client.connect();
        // Must follow connect(), since the flags come from the device information. They decide
        // which of the two subscriptions is made.
        const std::uint32_t features = esphome::proxy_feature_flags(client.device_info());
        const bool raw = (features & esphome::FEATURE_RAW_ADVERTISEMENTS) != 0;
        const std::string mode = raw ? "Rohdaten" : "kompatibel";

        auto last_advertisement = std::chrono::steady_clock::now();
        const auto hand_on = [&](const std::vector<std::optional<H5075Reading>>& decoded) {
            // Counts every delivery, even when nothing in it decodes to a reading: advertisements
            // of other devices also prove that the proxy is forwarding.
            last_advertisement = std::chrono::steady_clock::now();
            auto kept = _sampler.sample(decoded, monotonic_seconds(), config.sample_interval_seconds);
            if (!kept.empty()) {
                _readings_callback(std::move(kept), host);
            }
        };
        if (raw) {
            client.subscribe_raw([&](const esphome::RawAdvertisements& message) {
                std::vector<std::optional<H5075Reading>> decoded;
                for (const auto& advertisement : message.advertisements) {
                    decoded.push_back(decode_raw_advertisement(advertisement));
                }
                hand_on(decoded);
            });
        } else {
            client.subscribe_parsed([&](const esphome::ParsedAdvertisement& advertisement) {
                hand_on({decode_advertisement(advertisement)});
            });
        }
        subscribed = true;
        const std::string connected = "ESPHome-Proxy " + host + ": verbunden (" + mode + ")";
        _status_callback(connected);
        qCInfo(lcProxy).noquote() << QString::fromStdString(connected);

        bool quiet_reported = false;
        while (!connection_stop.stop_requested()) {
            // False means the connection is over. The log entry is left out when we ended it
            // ourselves.
            if (!client.poll(_timing.check_interval)) {
                if (!connection_stop.stop_requested()) {
                    qCInfo(lcProxy).noquote()
                        << QString::fromStdString("ESPHome-Proxy " + host + ": Verbindung beendet");
                }
                break;
            }
            const auto quiet_for = std::chrono::steady_clock::now() - last_advertisement;
            // Reported once per quiet spell. With the default of 60 s the warning appears at the
            // first check after that time, and the plain connected text returns once
            // advertisements arrive again.
            if (!quiet_reported && quiet_for >= _timing.quiet_notice) {
                quiet_reported = true;
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet_for).count();
                const std::string text = connected + ", aber seit " + std::to_string(seconds)
                    + " s kommen keine Bluetooth-Werbepakete an. Vermutlich hat ein anderer Client (etwa Home "
                      "Assistant) das einzige Werbepaket-Abonnement des Proxys belegt.";
                _status_callback(text);
                qCWarning(lcProxy).noquote() << QString::fromStdString(text);
            } else if (quiet_reported && quiet_for < _timing.quiet_notice) {
                quiet_reported = false;
                _status_callback(connected);
            }
        }
    } catch (...) {
        // Errors while unsubscribing are swallowed here so that the rethrow below passes on the
        // original exception, which run() shows as status.
        if (subscribed) {
            try {
                client.unsubscribe();
            } catch (const std::exception& error) {
                qCDebug(lcProxy).noquote() << "ESPHome-Proxy-Abmeldung fehlgeschlagen:" << error.what();
            }
        }
        client.disconnect();
        throw;
    }
    // Reached after a stop and after the proxy closed the connection. In either case the request
    // may fail, which is only worth a debug line.
    try {
        client.unsubscribe();
    } catch (const std::exception& error) {
        qCDebug(lcProxy).noquote() << "ESPHome-Proxy-Abmeldung fehlgeschlagen:" << error.what();
    }
    client.disconnect();
}

} // namespace hygrowart
