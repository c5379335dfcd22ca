// Any datagram into the LAN discovery: the responder's reply to a request and the search's
// acceptance of a reply. The first byte chooses whether the rest is the whole datagram or is
// spliced into one field of an otherwise valid request or reply, so that the accepting paths are
// reached as often as the refusing ones.

#include "exchange/peer_sync.h"

#include "fuzz_checks.h"

#include <array>
#include <cstdint>

namespace {

using namespace hygrowart;
using fuzz::require;

const std::string SOURCE = "192.168.178.20";
// The spliced replies carry this same id, so that a search asking with it can get past the
// comparison of ids.
const std::string REQUEST_ID = "0123456789abcdef01234567";
// The spliced replies use ids other than this one, such as its first eight characters alone, so
// that they do not count as the own installation.
const std::string OWN_ID = "5d1c7f7e-3a0b-4c55-9a8e-1f2d3c4b5a69";
// Differs from the 8766 in the splice with a fixed port, so a port taken from the reply can be
// told from the fallback.
constexpr int SEARCH_PORT = 8765;

// Two opposite setups: a receiver whose name is too long, and a sender whose id is too long, on
// the lowest port. The name has 9 + 120 = 129 characters, and its two-byte letters make a cut by
// bytes differ from a cut by characters.
const std::array<PeerDiscoveryConfig, 2>& configs()
{
    std::string long_name = "Zentrale ";
    for (int index = 0; index < 120; ++index) {
        long_name += "ö";
    }
    static const std::array<PeerDiscoveryConfig, 2> all = {
        PeerDiscoveryConfig {8765, long_name, OWN_ID, true, false},
        PeerDiscoveryConfig {1, "Küche", std::string(130, 'a'), false, true},
    };
    return all;
}

// Index 0 takes the bytes as they are.
const fuzz::Splice SPLICES[] = {
    {"", ""},
    {R"({"protocol":"hygrowart-discovery-v1","kind":"computer","request_id":)", "}"},
    {R"({"protocol":"hygrowart-discovery-v1","kind":)", R"(,"request_id":"ab"})"},
    {R"({"protocol":"hygrowart-discovery-v1","kind":"computer","request_id":"0123456789abcdef01234567",)"
     R"("computer_name":"Büro","installation_id":)",
        R"(,"tcp_port":8766})"},
    {R"({"protocol":"hygrowart-discovery-v1","kind":"computer","request_id":"0123456789abcdef01234567",)"
     R"("computer_name":"Büro","installation_id":"5d1c7f7e","tcp_port":)",
        "}"},
    {R"({"protocol":"hygrowart-discovery-v1","kind":"computer","request_id":"0123456789abcdef01234567",)"
     R"("installation_id":")",
        R"("})"},
    {R"({"protocol":"hygrowart-discovery-v1","kind":"computer","request_id":"0123456789abcdef01234567",)", "}"},
};

// Looks a key up without inserting it. A missing key, or a value that is no object, gives null;
// the pointer is valid only as long as the object it points into.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Works out from the datagram alone whether a reply is due, compares that with what the responder
// did, then feeds the reply to the search.
void check_reply(std::string_view datagram, const PeerDiscoveryConfig& config)
{
    const std::optional<std::string> reply = discovery_reply(datagram, config);

    const auto request = fuzz::parse_or_discard(datagram);
    const auto* protocol = request.is_object() ? member(request, "protocol") : nullptr;
    const auto* kind = request.is_object() ? member(request, "kind") : nullptr;
    const bool ours = protocol != nullptr && protocol->is_string() && *protocol == DISCOVERY_PROTOCOL
        && fuzz::nesting_depth(datagram) <= 64;
    // A missing kind or one that is not text becomes empty text, which matches neither known kind.
    const std::string kind_text = kind != nullptr && kind->is_string() ? kind->get<std::string>() : std::string();
    const bool answerable = ours && (kind_text == "computer" || (kind_text == "central" && config.receiver_enabled));
    // Two one-sided checks instead of an equality: a request holding a zero byte may be answered
    // or refused, and neither check then fails.
    require(!reply || answerable, "a reply only to requests of the protocol, a known kind and the role");
    require(reply.has_value() || !answerable || !fuzz::must_take_nesting(datagram), "a reply to every such request");
    if (!reply) {
        return;
    }
    require(reply->size() < 4096, "the reply fits the search's receive buffer");
    const auto answer = fuzz::parse_or_discard(*reply);
    require(answer.is_object(), "the reply is a JSON object");
    static const char* const keys[] = {"protocol", "kind", "request_id", "computer_name", "installation_id",
        "receiver_enabled", "sender_enabled", "role", "tcp_port"};
    // Must come before the loop, which indexes the key list by position and would run past its end
    // on a tenth field. Once the names are checked too, the lookups below cannot miss.
    require(answer.size() == std::size(keys), "the reply has exactly its nine fields");
    std::size_t index = 0;
    for (const auto& [key, value] : answer.items()) {
        require(key == keys[index++], "the reply's fields in their order");
    }
    require(answer["protocol"] == DISCOVERY_PROTOCOL, "the reply names the protocol");
    require(answer["kind"] == kind_text, "the reply repeats the request's kind");

    const auto& id = answer["request_id"];
    require(id.is_string() && fuzz::code_points(id.get<std::string>()) <= 80, "the request id is cut to 80");
    // An id that is neither absent nor text, such as a number, only has to meet the length limit
    // above.
    const auto* asked = member(request, "request_id");
    if (asked == nullptr) {
        require(id.get<std::string>().empty(), "a request without id gets an empty one");
    } else if (asked->is_string()) {
        require(id.get<std::string>() == fuzz::first_code_points(asked->get<std::string>(), 80),
            "the request id is the request's first 80 characters");
    }
    // The first configuration's 129 characters must come back as 100: the nine of the prefix and
    // 91 of the repeated letter.
    require(answer["computer_name"] == fuzz::first_code_points(config.computer_name, 100), "the name cut to 100");
    require(answer["installation_id"] == fuzz::first_code_points(config.installation_id, 100), "the id cut to 100");
    require(answer["receiver_enabled"] == config.receiver_enabled && answer["sender_enabled"] == config.sender_enabled,
        "the roles as configured");
    // Receiving takes precedence over sending when both are enabled.
    const char* role = config.receiver_enabled ? "Zentrale" : config.sender_enabled ? "Sender" : "Hygrowart";
    require(answer["role"] == role, "the role name");
    require(answer["tcp_port"].is_number_integer() && answer["tcp_port"] == config.port, "the configured port");

    // The search that sent this request takes the reply.
    const auto entry = accept_discovery_reply(*reply, SOURCE, kind_text, id.get<std::string>(), 9999, "");
    require(entry.has_value(), "a search takes the reply to its own request");
    require((*entry)["central_url"] == "http://" + SOURCE + ":" + std::to_string(config.port),
        "the central URL of a reply uses its port");
}

// States only what must hold for an accepted reply; a refusal passes unchecked.
void check_accepted(std::string_view datagram, const std::string& kind)
{
    const auto entry = accept_discovery_reply(datagram, SOURCE, kind, REQUEST_ID, SEARCH_PORT, OWN_ID);
    if (!entry) {
        return;
    }
    require(entry->is_object(), "an entry is an object");
    require((*entry)["protocol"] == DISCOVERY_PROTOCOL, "an entry of the protocol");
    require((*entry)["kind"] == kind && (*entry)["request_id"] == REQUEST_ID, "an entry answers this search");
    if (const auto* installation = member(*entry, "installation_id")) {
        require(!(installation->is_string() && *installation == OWN_ID), "the own installation is never listed");
    }
    require((*entry)["ip_address"] == SOURCE, "the entry's address is the datagram's source");

    const auto& url = (*entry)["central_url"];
    require(url.is_string(), "the central URL is text");
    const std::string text = url.get<std::string>();
    const std::string prefix = "http://" + SOURCE + ":";
    require(text.starts_with(prefix), "the central URL names the source address");
    const std::string port = text.substr(prefix.size());
    // Digits only and at most five of them, so the conversion below can neither throw nor
    // overflow. 65536 still passes here and is stopped by the range check.
    require(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos
            && port.front() != '0',
        "the central URL ends in a port number");
    const int number = std::stoi(port);
    require(number >= 1 && number <= 65535, "the central URL's port is a TCP port");
    // Reads the port again from the raw datagram, independently of the entry. A port of another
    // type, such as text, leaves only the range check above.
    const auto reply = fuzz::parse_or_discard(datagram);
    const auto* announced = member(reply, "tcp_port");
    if (announced == nullptr) {
        require(number == SEARCH_PORT, "a reply without port gives the search port");
    } else if (announced->is_number_integer()) {
        require(*announced == number, "the announced port is taken");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The splice is picked by the first byte, so there must be one.
    if (size == 0) {
        return 0;
    }
    const std::string datagram = fuzz::spliced(data, size, SPLICES);

    // The same bytes serve first as a request to both configurations, then as a reply to a search
    // of either kind.
    for (const PeerDiscoveryConfig& config : configs()) {
        check_reply(datagram, config);
    }
    check_accepted(datagram, "computer");
    check_accepted(datagram, "central");
    return 0;
}
