// Any request into the central receiver's decisions: the bytes as a measurement body (whole or
// spliced into a valid batch) and, split at line breaks, as method, path, Authorization and
// Content-Length of a request head. Every answer must carry a status the receiver may give and a
// body a client can read; an accepted batch holds only row objects, at most 500, and its node.

#include "exchange/peer_sync.h"

#include "fuzz_checks.h"

#include <charconv>
#include <cstdint>

namespace {

using namespace hygrowart;
using fuzz::require;

const std::string TOKEN = "geheim-0123456789abcdefghijklmnop";
const std::string CLIENT = "192.168.1.7";

// Text put before and after the input: nothing at all, the frame around `rows`, the value of
// `node`, and one temperature. The last three let arbitrary bytes reach checks that lie behind a
// valid frame.
const fuzz::Splice SPLICES[] = {
    {"", ""},
    {R"({"node":"Büro","rows":[)", "]}"},
    {R"({"node":)", R"(,"rows":[{"timestamp":"2026-08-18T14:03:12+02:00","address":"A4:C1:38:00:00:01"}]})"},
    {R"({"rows":[{"timestamp":"2026-08-18T14:03:12+02:00","temperature_c":)", "}]}"},
};

void check_answer_readable(const PeerReply& reply)
{
    // What the server writes: the body as compact JSON.
    const auto read = fuzz::parse_or_discard(row_json_text(reply.body));
    // `read` is const, so indexing a missing key is undefined; the object and key tests have to
    // come before `read["ok"]`.
    require(read.is_object() && read.contains("ok") && read["ok"].is_boolean(), "the reply is an object with ok");
    require(read["ok"] == (reply.status == 200 || reply.status == 202), "ok tells success");
    if (!read["ok"].get<bool>() && reply.status != 404) {
        require(read.contains("error") && read["error"].is_string() && !read["error"].get<std::string>().empty(),
            "a refusal says why");
    }
}

// Works out from the same bytes whether the batch is valid and compares that with the receiver's
// answer in both directions: a refusal must hand nothing on, an acceptance must hand on the same
// rows.
void check_body(std::string_view body)
{
    ReceivedBatch batch;
    const PeerReply reply = evaluate_measurement_body(body, CLIENT, batch);
    require(reply.status == 202 || reply.status == 400, "a body is accepted or refused as bad");
    check_answer_readable(reply);

    const auto payload = fuzz::parse_or_discard(body);
    bool valid = payload.is_object() && fuzz::nesting_depth(body) <= 64;
    // A body without `rows` counts as an empty batch; `"rows": null` does not, since null is no
    // array.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    if (valid && payload.contains("rows")) {
        rows = payload["rows"];
    }
    valid = valid && rows.is_array() && rows.size() <= static_cast<std::size_t>(MAX_ROWS_PER_BATCH);
    for (const auto& row : rows) {
        valid = valid && row.is_object();
    }
    if (reply.status == 400) {
        require(batch.rows.empty() && batch.node.empty(), "a refused batch hands nothing on");
        // A body that is valid here may still be refused for its nesting, but only where
        // must_take_nesting is false.
        require(!valid || !fuzz::must_take_nesting(body), "every valid batch is accepted");
        return;
    }
    require(valid, "only an object whose rows are at most 500 objects is accepted");
    require(reply.body["accepted"] == batch.rows.size(), "accepted counts the rows");
    require(ExchangeRows(rows.begin(), rows.end()) == batch.rows, "the rows are handed on as sent");
    const bool named = payload.contains("node") && !payload["node"].is_null();
    require(fuzz::code_points(batch.node) <= 100, "the node is cut to 100 characters");
    // Missing and null both fall back to the client. A node of another type, such as a number, is
    // held only to the length limit above.
    if (!named) {
        require(batch.node == CLIENT, "a batch without node is the client's");
    } else if (payload["node"].is_string()) {
        require(batch.node == fuzz::first_code_points(payload["node"].get<std::string>(), 100), "the node as sent");
    }
}

std::string_view strip(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// The next line of the input, or the rest.
std::string_view take_line(std::string_view& rest)
{
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read again; this
    // way further calls return empty lines.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

// One byte picks the shape of the request: 0xC1 is 193, 193 % 6 = 1 gives POST, bit 0x40 puts the
// password in front and bit 0x80 supplies a Content-Length. The expected answer is then worked out
// separately from the same parts.
void check_head(std::uint8_t selector, std::string_view input)
{
    static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", ""};
    const std::string_view method = methods[selector % std::size(methods)];
    std::string_view rest = input;
    const std::string_view target = take_line(rest);
    std::string authorization(take_line(rest));
    if (selector & 0x40U) {
        authorization = "Bearer " + TOKEN + authorization; // mostly authorised, with any tail
    }
    const bool has_length = (selector & 0x80U) != 0;
    const std::string_view length = take_line(rest);

    const auto reply = peer_request_precheck(
        method, target, authorization, has_length ? std::optional(length) : std::nullopt, TOKEN);

    std::string_view supplied = authorization;
    if (supplied.starts_with("Bearer ")) {
        supplied.remove_prefix(7);
    }
    // The prefix is optional and outer whitespace is ignored, so a bare password or one with a
    // trailing space counts as authorised, one with an extra letter does not.
    const bool authorised = strip(supplied) == TOKEN;
    std::string_view digits = strip(length);
    // from_chars reads a minus but no plus, so "+12" needs the sign taken off. An empty text,
    // "12x" or a number too large fails through `error` or `end`, -5 through the lower bound.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool length_ok = has_length && error == std::errc() && end == digits.data() + digits.size() && value >= 1
        && value <= static_cast<long long>(MAX_BODY_BYTES);
    const bool post = method == "POST" && target == "/api/v1/measurements" && authorised;
    require(!reply == (post && length_ok), "on to the body exactly with an authorised post of 1 to 1,000,000 bytes");
    if (!reply) {
        return;
    }
    const int status = reply->status;
    require(status == 200 || status == 401 || status == 404 || status == 413 || status == 501, "a head's status");
    require((status == 200) == (method == "GET" && target == "/api/v1/health" && authorised), "health only authorised");
    // A missing or unreadable length must give 413 too, the same as one out of range.
    require((status == 413) == (post && !length_ok), "the size is checked after path and password");
    if (status == 501) {
        require(method != "GET" && method != "POST", "only other methods are not implemented");
    }
    check_answer_readable(*reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // data[0] needs a byte, and size - 1 would wrap round for an empty input.
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    check_body(fuzz::spliced(data, size, SPLICES));
    check_head(data[0], rest);
    return 0;
}
