#pragma once

// HTTP client helpers shared by the forwarder and the connection test.

#include "platform/socket_interrupter.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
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

// A client whose socket a stop request shuts down from the stopping thread, so a connect that
// waits for its answer and a server that stalls mid-request both end at once.
struct StoppableHttpClient {
    // Declared before the client, so it ends after the client has closed its own handle.
    std::optional<InterruptOnStop> interrupt_on_stop;
    std::unique_ptr<httplib::ClientImpl> client;
};

// make_http_client with `timeout` for connecting, reading and writing, stopped by `stop`.
std::unique_ptr<StoppableHttpClient> make_stoppable_http_client(
    const SplitUrl& url, const std::string& connect_host, std::chrono::milliseconds timeout, std::stop_token stop);

// A German text for a failed request.
std::string http_error_text(httplib::Error error);

} // namespace hygrowart
