// The checks the settings dialog runs: the connection test to a central, the binding test of
// the receiver's address and port, this computer's own addresses and the central URL they give.

#include "exchange/peer_sync.h"
#include "platform/socket_interrupter.h"

#include "exchange/peer_sync_http.h"
#include "exchange/peer_sync_internal.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>

namespace hygrowart {

namespace {

// Answers four questions for the settings dialog without changing any state: whether a central
// accepts the password, whether an address and port can be bound, which IPv4 addresses this
// computer has, and what central URL an address gives. The calls share nothing and block their
// caller while they look up names or wait for the network. probe_peer goes through its tests in a
// fixed order, URL, look-up, address class, password, request, and the first failure decides the
// kind and German text returned. Its address test is is_private_peer_address, so no request leaves
// before each resolved address has passed it.
ProbeResult result(bool ok, const char* kind, std::string message)
{
    return {ok, kind, std::move(message)};
}

bool in_v4(quint32 address, quint32 network, int prefix)
{
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    return (address & mask) == (network & mask);
}

bool private_v4(quint32 address)
{
    return in_v4(address, 0x0A000000, 8) // 10.0.0.0/8
        || in_v4(address, 0x64400000, 10) // 100.64.0.0/10, carrier-grade NAT and VPNs
        || in_v4(address, 0x7F000000, 8) // loopback
        || in_v4(address, 0xA9FE0000, 16) // link-local
        || in_v4(address, 0xAC100000, 12) // 172.16.0.0/12
        || in_v4(address, 0xC0A80000, 16); // 192.168.0.0/16
}

} // namespace

bool is_private_peer_address(std::string_view text)
{
    QString candidate = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // A zone index (fe80::1%eth0) does not change the class of the address.
    candidate = candidate.section(u'%', 0, 0);
    const QHostAddress address(candidate);
    if (address.isNull()) {
        return false;
    }
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        return private_v4(address.toIPv4Address());
    }
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) {
        return private_v4(v4);
    }
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    const bool loopback = address.isLoopback();
    // fe80::/10: the first byte is FE and the top two bits of the second are 10, so fe80 to febf
    // match and fec0 does not.
    const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
    // fc00::/7: masking the lowest bit lets both FC and FD through as first byte.
    const bool unique_local = (bytes[0] & 0xFE) == 0xFC;
    return loopback || link_local || unique_local;
}

std::string central_url_for(const std::string& address, int port)
{
    return "http://" + address + ":" + std::to_string(port);
}

ProbeResult probe_peer(
    const std::string& central_url, const std::string& token, double timeout_seconds, std::stop_token stop)
{
    // A shorter wait is raised to one second, so 0.2 becomes 1.0 and a zero or negative value
    // cannot make the request fail at once.
    timeout_seconds = std::max(1.0, timeout_seconds);
    std::string url = QString::fromStdString(central_url).trimmed().toStdString();
    while (url.ends_with('/')) {
        url.pop_back();
    }
    const auto split = split_http_url(url);
    if (!split || split->host.empty() || !split->rest.empty()) {
        return result(false, "url", "Die zentrale URL muss wie http://192.168.178.20:8765 aufgebaut sein.");
    }
    const char* unresolved = "Der Rechnername der Zentrale konnte nicht aufgelöst werden.";
    if (split->port < 0) {
        return result(false, "network", unresolved);
    }
    // An address needs no look-up (QHostInfo would ask the name server for its name).
    const QString host = QString::fromStdString(split->host);
    QList<QHostAddress> addresses;
    if (const QHostAddress literal(host); !literal.isNull()) {
        addresses.append(literal);
    } else {
        const QHostInfo info = QHostInfo::fromName(host);
        if (info.error() != QHostInfo::NoError) {
            return result(false, "network", unresolved);
        }
        addresses = info.addresses();
    }
    // One address outside the private ranges is enough to refuse the host, because an https
    // connection goes by name and may use whichever address it gets. The empty list is tested
    // separately, as all_of is true for it.
    const bool all_private = !addresses.isEmpty() && std::all_of(addresses.begin(), addresses.end(), [](const auto& a) {
        return is_private_peer_address(a.toString().toStdString());
    });
    if (!all_private) {
        return result(false, "safety", "Der Kennworttest ist nur zu privaten LAN-/VPN-Adressen erlaubt.");
    }
    // Trimming serves only this test for a blank password; the header below carries the token
    // exactly as given.
    if (QString::fromStdString(token).trimmed().isEmpty()) {
        return result(false, "password", "Das gemeinsame Kennwort fehlt.");
    }

    // Plain HTTP connects to the address just checked, so a second lookup cannot lead the
    // password elsewhere; TLS needs the name for its certificate check.
    const std::string connect_host = split->scheme == "http" ? addresses.front().toString().toStdString() : split->host;
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000.0));
    // The client is made with the stop token, so a stop request can end the call while Get is
    // waiting.
    const auto request = make_stoppable_http_client(*split, connect_host, timeout, stop);
    // The Host header names what the user typed even when the connection goes to the resolved
    // address. An IPv6 host needs brackets to keep its colons apart from the port: fe80::1 with
    // port 8765 becomes [fe80::1]:8765.
    std::string host_header = split->host.find(':') != std::string::npos ? "[" + split->host + "]" : split->host;
    if (split->has_port) {
        host_header += ":" + std::to_string(split->port);
    }
    const httplib::Headers headers
        = {{"Authorization", "Bearer " + token}, {"User-Agent", "Hygrowart-Peer-Test/1"}, {"Host", host_header}};
    const httplib::Result reply = request->client->Get("/api/v1/health", headers);
    // An empty result means no HTTP answer came at all; `reply->` may be used only after this
    // test.
    if (!reply) {
        return result(false, "network", "Zentrale nicht erreichbar: " + http_error_text(reply.error()));
    }
    const int status = reply->status;
    // 401 and 404 get messages of their own because they tell a wrong password from a computer
    // that runs something else on this port.
    if (status >= 400) {
        if (status == 401) {
            return result(false, "password", "Zentrale erreichbar, aber das gemeinsame Kennwort stimmt nicht.");
        }
        if (status == 404) {
            return result(
                false, "service", "Rechner erreichbar, aber dort antwortet keine passende Hygrowart-Zentrale.");
        }
        return result(false, "http", "Zentrale antwortet mit HTTP " + std::to_string(status) + ".");
    }
    // Whatever answers at the address the user typed: nothing deeper than our own replies is read.
    if (!json_nesting_within(reply->body)) {
        return result(false, "response", "Unerwartete Antwort der Zentrale: HTTP " + std::to_string(status) + ".");
    }
    // With exceptions turned off, broken JSON comes back as a discarded value, which must be
    // tested before any other use.
    const auto body = nlohmann::ordered_json::parse(reply->body, nullptr, false);
    if (body.is_discarded()) {
        return result(false, "network", "Zentrale nicht erreichbar: Antwort ist kein JSON");
    }
    // The type is tested before get<bool>, which throws for anything but a boolean. {"ok": true}
    // with status 200 succeeds; {"ok": 1} falls through to the unexpected answer.
    if (status == 200 && body.is_object() && body.contains("ok") && body["ok"].is_boolean() && body["ok"].get<bool>()) {
        return result(true, "success", "Zentrale erreichbar; Kennwort stimmt.");
    }
    return result(false, "response", "Unerwartete Antwort der Zentrale: HTTP " + std::to_string(status) + ".");
}

// Tries the binding for real and lets go of it again, so the result describes this moment only. A
// receiver already listening on the same address and port makes the test fail too.
BindingTestResult test_tcp_binding(const std::string& bind_host, int port)
{
    const std::string where = bind_host + ":" + std::to_string(port);
    QHostAddress address(QString::fromStdString(bind_host));
    if (address.isNull()) {
        const QHostInfo info = QHostInfo::fromName(QString::fromStdString(bind_host));
        // A host name is settled by its first IPv4 address; a failed look-up leaves the list empty
        // and the address null, which the next test reports.
        for (const QHostAddress& candidate : info.addresses()) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                address = candidate;
                break;
            }
        }
    }
    if (address.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol) {
        return {false, where + " ist bereits belegt oder nicht verfügbar (keine IPv4-Adresse)."};
    }
    // QTcpServer asks Windows for exclusive use of the address, so any other holder of the port
    // makes this fail.
    QTcpServer server;
    server.setProxy(QNetworkProxy::NoProxy);
    if (!server.listen(address, static_cast<quint16>(port))) {
        return {
            false, where + " ist bereits belegt oder nicht verfügbar (" + server.errorString().toStdString() + ")."};
    }
    server.close();
    return {true, where + " ist frei."};
}

// Puts the address of the default route first and the others of this host name after it, without
// duplicates, so a caller may take the first entry as the likeliest one for the LAN.
std::vector<std::string> local_ipv4_addresses()
{
    std::vector<std::string> found;
    {
        // Connecting a datagram socket sends nothing; it only picks the default route.
        QUdpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(QHostAddress(QStringLiteral("192.0.2.1")), 9);
        // Without a usable route this contributes nothing and the host name's addresses stand
        // alone.
        if (socket.waitForConnected(500) && socket.localAddress().protocol() == QAbstractSocket::IPv4Protocol) {
            found.push_back(socket.localAddress().toString().toStdString());
        }
    }
    const QHostInfo own = QHostInfo::fromName(QHostInfo::localHostName());
    for (const QHostAddress& address : own.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            found.push_back(address.toString().toStdString());
        }
    }
    std::vector<std::string> result;
    for (const std::string& address : found) {
        // Loopback, self-assigned link-local and unset addresses are of no use to another
        // computer. The search in `result` keeps the first occurrence, which preserves the order
        // of discovery.
        if (address.starts_with("127.") || address.starts_with("169.254.") || address == "0.0.0.0"
            || std::find(result.begin(), result.end(), address) != result.end()) {
            continue;
        }
        result.push_back(address);
    }
    return result;
}

} // namespace hygrowart
