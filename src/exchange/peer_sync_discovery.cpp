// LAN discovery: every installation answers UDP requests with its name, role and port; a search
// broadcasts requests for a few seconds and collects the answers. Nothing here carries the
// password or readings.

#include "exchange/peer_sync.h"

#include "exchange/peer_sync_internal.h"

#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QString>
#include <QUdpSocket>

#include <chrono>
#include <cmath>
#include <map>

namespace hygrowart {

namespace {

// Runs both ends of a JSON exchange over UDP. The responder lives on the object's worker thread
// and passes each datagram to discovery_reply, while search works in its caller's thread with a
// socket of its own and passes each answer to accept_discovery_reply. Those two functions touch no
// socket and decide alone what is answered or accepted. A random request id, echoed by the
// responder, ties answers to one search. The config provider is called on the worker thread, so it
// must be callable from there. Bytes of a datagram beyond this size are lost.
constexpr qint64 DATAGRAM_BUFFER = 4096;

// Both directions read datagrams through here: nesting is bounded before the parser runs, broken
// JSON yields nothing instead of an exception, and only an object is let through, so callers can
// use find without a type test.
std::optional<nlohmann::ordered_json> json_object(std::string_view datagram)
{
    if (!json_nesting_within(datagram)) {
        return std::nullopt;
    }
    auto value = nlohmann::ordered_json::parse(datagram, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return std::nullopt;
    }
    return value;
}

bool text_member_equals(const nlohmann::ordered_json& object, const char* key, std::string_view expected)
{
    const auto found = object.find(key);
    // The string test comes first because get<std::string> throws for other types; a missing
    // member simply counts as unequal.
    return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

// A port as a reply may carry it: a whole number, a number with a fraction cut off, or digits.
std::optional<long long> integer_of(const nlohmann::ordered_json& value)
{
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Converting a double outside the range of long long is undefined, so infinities, NaN and
        // huge values are turned away first. 8765.9 becomes 8765.
        if (std::isfinite(number) && std::abs(number) < 1e15) {
            return static_cast<long long>(std::trunc(number));
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        bool ok = false;
        // The whole text must be a number: " 8765 " gives 8765, "8765.0" gives nothing.
        const long long number = text.toLongLong(&ok);
        return ok ? std::optional(number) : std::nullopt;
    }
    return std::nullopt;
}

// Twelve random bytes written as two hex digits each, 24 characters in all; the byte 0xA7 becomes
// "a7".
std::string new_request_id()
{
    std::uint8_t bytes[12];
    QRandomGenerator::system()->generate(std::begin(bytes), std::end(bytes));
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}

} // namespace

std::optional<std::string> discovery_reply(std::string_view datagram, const PeerDiscoveryConfig& config)
{
    const auto request = json_object(datagram);
    if (!request || !text_member_equals(*request, "protocol", DISCOVERY_PROTOCOL)) {
        return std::nullopt;
    }
    const bool central = text_member_equals(*request, "kind", "central");
    const bool computer = text_member_equals(*request, "kind", "computer");
    // A search for centrals is answered only by an installation whose receiver is enabled; a
    // search for computers is answered by each one.
    if (!(central || computer) || (central && !config.receiver_enabled)) {
        return std::nullopt;
    }
    const auto request_id = request->find("request_id");
    nlohmann::ordered_json reply;
    reply["protocol"] = DISCOVERY_PROTOCOL;
    reply["kind"] = central ? "central" : "computer";
    // The id goes back as it came, since the searcher compares it exactly. The cut at 80 bounds
    // what a stranger can have echoed and leaves the 24 digits of new_request_id whole.
    reply["request_id"] = request_id == request->end() ? std::string() : utf8_prefix(json_value_text(*request_id), 80);
    reply["computer_name"] = utf8_prefix(config.computer_name, 100);
    reply["installation_id"] = utf8_prefix(config.installation_id, 100);
    reply["receiver_enabled"] = config.receiver_enabled;
    reply["sender_enabled"] = config.sender_enabled;
    // An installation that both receives and sends calls itself "Zentrale", because the receiver
    // is tested first.
    reply["role"] = config.receiver_enabled ? "Zentrale" : config.sender_enabled ? "Sender" : "Hygrowart";
    reply["tcp_port"] = config.port;
    return row_json_text(reply);
}

std::optional<nlohmann::ordered_json> accept_discovery_reply(std::string_view datagram, std::string_view source_address,
    std::string_view kind, std::string_view request_id, int search_port, std::string_view own_installation_id)
{
    auto reply = json_object(datagram);
    // All three must match: the id drops late answers to an earlier search, and the kind drops an
    // answer to the other sort of question.
    if (!reply || !text_member_equals(*reply, "protocol", DISCOVERY_PROTOCOL)
        || !text_member_equals(*reply, "request_id", request_id) || !text_member_equals(*reply, "kind", kind)) {
        return std::nullopt;
    }
    // A reply without tcp_port is taken to use the port the search was sent to; one with an
    // unusable port is rejected altogether.
    long long port = search_port;
    if (const auto found = reply->find("tcp_port"); found != reply->end()) {
        const auto converted = integer_of(*found);
        // A port no receiver can listen on would only make a central URL nobody can reach.
        if (!converted || *converted < 1 || *converted > 65535) {
            return std::nullopt;
        }
        port = *converted;
    }
    const auto installation = reply->find("installation_id");
    // The search also goes to this computer, so its own responder answers and has to be left out.
    // With an empty own id nothing is filtered.
    if (!own_installation_id.empty() && installation != reply->end()
        && json_value_text(*installation) == own_installation_id) {
        return std::nullopt;
    }
    (*reply)["ip_address"] = std::string(source_address);
    (*reply)["central_url"] = "http://" + std::string(source_address) + ":" + std::to_string(port);
    // The two fields set above replace any the reply brought along, so the address is the one the
    // datagram came from and not one the reply claims.
    return reply;
}

// --- The responder.

namespace {

void respond(const PeerDiscovery::ConfigProvider& config_provider, const std::stop_token& stop)
{
    // The port is read once, before binding, which is why a changed port needs restart(). The
    // other settings are fetched anew for each datagram and take effect at once.
    const int port = config_provider().port;
    QUdpSocket socket;
    // The LAN answers directly: no proxy, and no look-up of the system's proxy settings (libproxy,
    // which is not safe to ask from two threads at once).
    socket.setProxy(QNetworkProxy::NoProxy);
    // Sharing the address lets several installations on one computer bind the same discovery port.
    if (!socket.bind(QHostAddress::AnyIPv4, static_cast<quint16>(port),
            QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        qCWarning(lcPeerSync).noquote()
            << QStringLiteral("UDP-LAN-Erkennung auf Port %1 konnte nicht starten:").arg(port) << socket.errorString();
        return;
    }
    while (!stop.stop_requested()) {
        // The stop is looked at twice a second.
        if (!socket.waitForReadyRead(500)) {
            continue;
        }
        // The stop is tested here as well, otherwise a steady stream of datagrams could hold up
        // the join in stop().
        while (socket.hasPendingDatagrams() && !stop.stop_requested()) {
            const QNetworkDatagram datagram = socket.receiveDatagram(DATAGRAM_BUFFER);
            // An exception from one datagram is caught inside the loop, so the responder goes on
            // with the next.
            try {
                const QByteArray data = datagram.data();
                const auto reply = discovery_reply(
                    std::string_view(data.constData(), static_cast<std::size_t>(data.size())), config_provider());
                if (reply) {
                    // The answer goes to the sender's own port, not the discovery port, because
                    // search listens on a port the system picked.
                    socket.writeDatagram(QByteArray::fromStdString(*reply), datagram.senderAddress(),
                        static_cast<quint16>(datagram.senderPort()));
                }
            } catch (const std::exception& error) {
                if (!stop.stop_requested()) {
                    qCDebug(lcPeerSync).noquote() << "Ungültige LAN-Suchanfrage ignoriert:" << error.what();
                }
            }
        }
    }
}

} // namespace

PeerDiscovery::PeerDiscovery(ConfigProvider config_provider) : _config_provider(std::move(config_provider)) { }

// The thread must be joined before the members go, as it uses _config_provider through `this`.
PeerDiscovery::~PeerDiscovery()
{
    stop();
}

void PeerDiscovery::start()
{
    // A responder that ended by itself (its port could not be bound) is joined first.
    if (_thread.started() && _thread.wait_finished(std::chrono::milliseconds(0))) {
        _thread.stop();
    }
    _thread.start("HygrowartDiscovery", [this](const std::stop_token& stop) { respond(_config_provider, stop); });
}

void PeerDiscovery::stop()
{
    // The responder sees the stop within its half-second receive time-out.
    _thread.stop();
}

void PeerDiscovery::restart()
{
    stop();
    start();
}

bool PeerDiscovery::running()
{
    // A thread that was started but has already ended, as after a failed bind, does not count as
    // running.
    return _thread.started() && !_thread.wait_finished(std::chrono::milliseconds(0));
}

std::vector<QHostAddress> lan_search_targets()
{
    return {QHostAddress(QHostAddress::Broadcast), QHostAddress(QHostAddress::LocalHost)};
}

// Blocks its caller for the whole search time unless stopped, so it does not belong on a thread
// that must stay responsive.
std::vector<nlohmann::ordered_json> PeerDiscovery::search(const std::string& kind, double seconds, int port,
    const std::string& own_installation_id, const std::vector<QHostAddress>& targets, std::stop_token stop)
{
    if (kind != "central" && kind != "computer") {
        throw std::runtime_error("Unbekannte Suchart");
    }
    // NaN and infinity become 1 before the clamp, since NaN would pass through it and spoil the
    // end time. 0.2 becomes 1 and 60 becomes 30.
    seconds = std::clamp(std::isfinite(seconds) ? seconds : 1.0, 1.0, 30.0);
    const std::string request_id = new_request_id();
    nlohmann::ordered_json request;
    request["protocol"] = DISCOVERY_PROTOCOL;
    request["kind"] = kind;
    request["request_id"] = request_id;
    const QByteArray request_bytes = QByteArray::fromStdString(row_json_text(request));

    QUdpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    // Port 0 asks for any free port, so a search does not compete with the responder for the
    // discovery port.
    if (!socket.bind(QHostAddress::AnyIPv4, 0)) {
        throw std::runtime_error(socket.errorString().toStdString());
    }
    std::map<std::string, nlohmann::ordered_json> found;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    auto next_send = start;
    while (std::chrono::steady_clock::now() < end && !stop.stop_requested()) {
        // The first request goes out at once. Counting on from the planned time and not from now
        // keeps the rhythm: a search of 3 seconds sends at about 0, 1 and 2. Repeating makes up
        // for datagrams lost on the way.
        if (std::chrono::steady_clock::now() >= next_send) {
            for (const QHostAddress& target : targets) {
                socket.writeDatagram(request_bytes, target, static_cast<quint16>(port));
            }
            next_send += std::chrono::seconds(1);
        }
        // The short wait lets the loop look at the stop, the end time and the next sending at
        // least every quarter second while nothing arrives.
        if (!socket.waitForReadyRead(250)) {
            continue;
        }
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram(DATAGRAM_BUFFER);
            const QByteArray data = datagram.data();
            QHostAddress sender = datagram.senderAddress();
            bool mapped = false;
            const quint32 v4 = sender.toIPv4Address(&mapped);
            const std::string ip = mapped ? QHostAddress(v4).toString().toStdString() : sender.toString().toStdString();
            auto entry
                = accept_discovery_reply(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), ip,
                    kind, request_id, port, own_installation_id);
            if (!entry) {
                continue;
            }
            const auto installation = entry->find("installation_id");
            std::string key = installation == entry->end() ? std::string() : json_value_text(*installation);
            if (installation == entry->end() || installation->is_null() || key.empty()) {
                const auto name = entry->find("computer_name");
                key = ip + ":" + (name == entry->end() ? std::string() : json_value_text(*name));
            }
            // One installation answers each repeated request, perhaps from more than one address.
            // Assigning by key keeps a single entry for it, the latest.
            found[key] = std::move(*entry);
        }
    }
    std::vector<nlohmann::ordered_json> result;
    result.reserve(found.size());
    for (auto& [key, entry] : found) {
        result.push_back(std::move(entry));
    }
    const auto name_of = [](const nlohmann::ordered_json& entry) {
        const auto name = entry.find("computer_name");
        // Case folding sorts "pc-2" and "PC-2" as equal names; a missing name sorts as empty text.
        return QString::fromStdString(name == entry.end() ? std::string() : json_value_text(*name)).toCaseFolded();
    };
    std::stable_sort(result.begin(), result.end(), [&](const auto& left, const auto& right) {
        const QString a = name_of(left);
        const QString b = name_of(right);
        if (a != b) {
            return a < b;
        }
        return left["ip_address"].template get<std::string>() < right["ip_address"].template get<std::string>();
    });
    return result;
}

} // namespace hygrowart
