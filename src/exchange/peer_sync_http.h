#pragma once

// HTTP client helpers shared by the forwarder and the connection test.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hygrowart {

struct SplitUrl {
    std::string scheme; // "http" or "https", lower case
    std::string host; // without brackets
    int port = 80; // the scheme's port when none is written; -1 when the written one is no port
    bool has_port = false;
    std::string rest; // path, query and fragment as written
};

// An http or https URL taken apart; nothing for any other scheme or a broken bracket.
std::optional<SplitUrl> split_http_url(std::string_view url);

// A client for the URL's scheme and port that connects to `connect_host`.
std::unique_ptr<httplib::ClientImpl> make_http_client(const SplitUrl& url, const std::string& connect_host);

// A German text for a failed request.
std::string http_error_text(httplib::Error error);

} // namespace hygrowart
