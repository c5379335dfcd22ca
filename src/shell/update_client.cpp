/*
 * Asks the update service for its JSON manifest and turns the answer into a saved state and a
 * German status text. check_for_update() drives this: it loads the state, has fetch_manifest()
 * make the request unless a recent attempt forbids it, merges the outcome and saves. The request
 * helpers hand problems back as values, so a failed request ends as a text in the state. The state
 * file carries what one check leaves for the next, and one mutex serialises its writing.
 * version_key() settles what counts as newer, both for the check and for the status text.
 */
#include "shell/update_client.h"

#include "exchange/peer_sync_http.h"
#include "identities/timestamp_text.h"
#include "platform/atomic_file.h"
#include "shell/app_info.h"
#include "shell/app_settings.h"

#include <QDir>
#include <QFileInfo>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace hygrowart {

namespace {

// Two checks may finish at the same moment; they share the temporary file name.
std::mutex state_file_mutex;

// Percent-encoding of everything but letters, digits and -._~; a blank becomes %20, which every
// server reads, where some leave a + as it is.
std::string form_encoded(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        // Unsigned because isalnum() is undefined for negative values and the table index must
        // stay within 0 to 15: the UTF-8 bytes of "ü" become %C3%BC.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4U];
            encoded += HEX[byte & 0x0FU];
        }
    }
    return encoded;
}

// A member read as text: a text as it is, a number as it is written; nothing for anything else.
std::optional<std::string> text_member(const UpdateState& state, const char* key)
{
    const auto member = state.find(key);
    if (member == state.end()) {
        return std::nullopt;
    }
    if (member->is_string()) {
        return member->get<std::string>();
    }
    if (member->is_number()) {
        return member->dump();
    }
    return std::nullopt;
}

// `manifest` is set exactly when the request succeeded, and `version` then holds its version text;
// otherwise `error` holds the reason to show.
struct Fetched {
    std::optional<nlohmann::ordered_json> manifest;
    std::string version;
    std::string error;
};

Fetched failure(std::string error)
{
    return {std::nullopt, {}, std::move(error)};
}

// Builds the address, runs one GET and examines the answer, returning each problem it detects
// through failure(). An answer counts only as a JSON object whose version text_member() can read.
Fetched fetch_manifest(const UpdateCheck& check, const std::stop_token& stop)
{
    const auto split = split_http_url(check.manifest_url);
    if (!split || split->host.empty() || split->port <= 0) {
        return failure("ungültige Adresse des Update-Servers: " + check.manifest_url);
    }
    // A fragment is not part of an HTTP request, so it is cut off. An address without a path gets
    // the root: a rest of "?a=1" becomes "/?a=1", and the parameters then follow after "&".
    std::string path = split->rest.substr(0, split->rest.find('#'));
    if (path.empty() || path.front() == '?') {
        path.insert(0, "/");
    }
    path += path.find('?') == std::string::npos ? '?' : '&';
    path += "installation_id=" + form_encoded(check.installation_id) + "&version=" + form_encoded(check.version)
        + "&platform=" + form_encoded(check.platform);

    // Quitting need not wait for the time-out.
    const auto request = make_stoppable_http_client(*split, split->host, check.timeout, stop);
    httplib::ClientImpl* const client = request->client.get();
    if (split->scheme == "https") {
        client->enable_server_certificate_verification(true);
        if (!check.ca_file.empty()) {
            client->set_ca_cert_path(check.ca_file);
        }
    }

    int status = 0;
    std::string body;
    bool too_large = false;
    const httplib::Headers headers = {{"User-Agent", "Hygrowart/" + check.version}};
    // The first callback gets the status before body data arrives; the second collects the body
    // and ends the transfer by returning false.
    const httplib::Result result = client->Get(
        path, headers,
        [&](const httplib::Response& response) {
            status = response.status;
            return true;
        },
        [&](const char* data, std::size_t length) {
            if (status < 200 || status > 299) {
                return false; // an error page is not read
            }
            // Tested before appending, so `body` cannot outgrow the limit whatever length the
            // server announces; exactly 1 MiB still passes.
            if (body.size() + length > UPDATE_MANIFEST_MAX_BYTES) {
                too_large = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
    // Status and size come before `result`: a transfer ended by the callback makes `result` an
    // error too, and its text would hide the real reason. A status of 0 means no response arrived,
    // which is left to the check of `result`.
    if (status != 0 && (status < 200 || status > 299)) {
        return failure("HTTP " + std::to_string(status));
    }
    if (too_large) {
        return failure("Die Antwort des Update-Servers ist zu groß (mehr als 1 MiB).");
    }
    if (!result) {
        return failure(stop.stop_requested() ? std::string("abgebrochen") : http_error_text(result.error()));
    }
    // With exceptions switched off, malformed text gives a discarded value.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(body, nullptr, false);
    if (manifest.is_discarded()) {
        return failure("Die Antwort des Update-Servers ist kein gültiges JSON.");
    }
    if (!manifest.is_object()) {
        return failure("Die Antwort des Update-Servers ist kein JSON-Objekt.");
    }
    std::optional<std::string> version = text_member(manifest, "version");
    if (!version) {
        return failure("Die Antwort des Update-Servers nennt keine Version.");
    }
    return {std::move(manifest), std::move(*version), {}};
}

// Counts failed attempts as well as successful ones. An attempt exactly 24 hours old no longer
// blocks, nor does one lying in the future, as after the clock was set back; otherwise checks
// could stay blocked until a day after that time.
bool attempted_within_a_day(const UpdateState& state, std::chrono::system_clock::time_point now)
{
    const std::optional<std::string> text = text_member(state, "last_attempt");
    if (!text) {
        return false;
    }
    const std::optional<ParsedTimestamp> last = parse_timestamp(*text);
    if (!last) {
        return false; // an unreadable time never blocks a check
    }
    const auto age = now - last->instant;
    return age >= std::chrono::system_clock::duration::zero() && age < UPDATE_CHECK_INTERVAL;
}

} // namespace

std::string update_manifest_url()
{
    const QString override_url = qEnvironmentVariable("HYGROWART_UPDATE_URL").trimmed();
    return override_url.isEmpty() ? std::string(UPDATE_MANIFEST_URL) : override_url.toStdString();
}

bool background_update_check_wanted()
{
    if (!qEnvironmentVariable("HYGROWART_UPDATE_URL").trimmed().isEmpty()) {
        return true;
    }
    // Every installation carries the firewall script among its files (beside the program on
    // Windows, in share/hygrowart on Linux); no build tree has it there.
    return QFileInfo::exists(resource_path(QStringLiteral("tools/configure_govee_firewall.ps1")));
}

// `ca_file`, `timeout` and `now` keep their defaults from UpdateCheck.
UpdateCheck program_update_check()
{
    UpdateCheck check;
    // Handed over as UTF-16, which the path converts to the platform's own encoding, so umlauts in
    // folder names survive on Windows.
    check.state_file
        = std::filesystem::path(QDir(app_data_dir()).filePath(QStringLiteral("update-state.json")).toStdU16String());
    check.manifest_url = update_manifest_url();
    check.installation_id = get_installation_id();
    check.version = APP_VERSION;
#ifdef _WIN32
    check.platform = "windows";
#else
    check.platform = "linux";
#endif
    return check;
}

// Cuts at each dot and always yields at least one number: "1.10.x" gives {1, 10, 0}, and an empty
// text gives {0}.
std::vector<long long> version_key(std::string_view version)
{
    std::vector<long long> key;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        std::string_view part
            = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())) != 0) {
            part.remove_prefix(1);
        }
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())) != 0) {
            part.remove_suffix(1);
        }
        bool negative = false;
        // from_chars() accepts no plus sign, so the sign is taken off here and applied when the
        // number is stored.
        if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
            negative = part.front() == '-';
            part.remove_prefix(1);
        }
        long long number = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        // The whole part must be digits: "0-beta" stops at the "-" and counts as 0, as does a
        // number too large for long long.
        const bool whole = !part.empty() && error == std::errc() && end == part.data() + part.size();
        key.push_back(whole ? (negative ? -number : number) : 0);
        if (dot == std::string_view::npos) {
            return key;
        }
        start = dot + 1;
    }
}

// Vectors compare number by number, so 1.10 is newer than 1.9, and 1.2.0 newer than 1.2.
bool is_newer_version(std::string_view candidate, std::string_view installed)
{
    return version_key(installed) < version_key(candidate);
}

std::string update_time_text(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(time);
    // Rounding down keeps the fraction from going negative for times before 1970.
    const auto seconds = floor<std::chrono::seconds>(micros);
    const auto fraction = (micros - seconds).count();
    std::string text = timestamp_text_with_offset(seconds, 0);
    if (fraction != 0) {
        char digits[24];
        std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
        // The fraction goes before the six characters of "+00:00": a quarter second past 18:21:41
        // ends as "18:21:41.250000+00:00".
        text.insert(text.size() - 6, digits);
    }
    return text;
}

UpdateState load_update_state(const std::filesystem::path& state_file)
{
    std::ifstream input(state_file, std::ios::binary);
    if (!input) {
        return UpdateState::object();
    }
    std::ostringstream text;
    text << input.rdbuf();
    // A damaged or empty file parses to a discarded value, which is no object, so the next check
    // starts from an empty state.
    UpdateState state = UpdateState::parse(text.str(), nullptr, false);
    return state.is_object() ? state : UpdateState::object();
}

void save_update_state(const std::filesystem::path& state_file, const UpdateState& state)
{
    const std::lock_guard lock(state_file_mutex);
    std::filesystem::path temporary = state_file;
    // Only the file name changes, so the temporary file stays in the same folder, where a rename
    // can replace the target.
    temporary.replace_filename("update-state.tmp");
    write_file_atomically(state_file, temporary, state.dump(2) + "\n");
}

UpdateState check_for_update(bool force, const UpdateCheck& check, const std::stop_token& stop)
{
    UpdateState state = load_update_state(check.state_file);
    const auto now = check.now();
    if (!force && attempted_within_a_day(state, now)) {
        return state;
    }
    const std::string now_text = update_time_text(now);
    // Set before the request, so a failure also uses up the day's background check.
    state["last_attempt"] = now_text;

    Fetched fetched = fetch_manifest(check, stop);
    if (!fetched.manifest) {
        // The other members stay, so a version found earlier and its deadline outlive a failed
        // check.
        state["last_error"] = fetched.error;
    } else {
        state["last_success"] = now_text;
        state["latest_version"] = fetched.version;
        state["manifest"] = std::move(*fetched.manifest);
        state["last_error"] = "";
        if (is_newer_version(fetched.version, check.version)) {
            // The period starts once per version: 1.3 first seen on 1 March is due on 30 May
            // however often it is found again, while finding 1.4 starts a new period.
            if (text_member(state, "seen_version") != fetched.version) {
                state["seen_version"] = fetched.version;
                state["first_seen"] = now_text;
                state["mandatory_after"] = update_time_text(now + UPDATE_MANDATORY_AFTER);
            }
        } else {
            // Once the installed version has caught up, the old period must go, or its deadline
            // would linger in the state.
            state.erase("first_seen");
            state.erase("mandatory_after");
            state.erase("seen_version");
        }
    }
    save_update_state(check.state_file, state);
    return state;
}

QString update_status_text(const UpdateState& state, const std::filesystem::path& state_file, std::string_view version)
{
    const UpdateState known = state.is_object() && !state.empty() ? state : load_update_state(state_file);
    const auto text
        = [&](const char* key) { return QString::fromStdString(text_member(known, key).value_or(std::string())); };
    const std::optional<std::string> latest = text_member(known, "latest_version");
    // Compared with the `version` passed in, so a state saved before the program was updated no
    // longer announces that update.
    if (latest && is_newer_version(*latest, version)) {
        const std::optional<std::string> deadline = text_member(known, "mandatory_after");
        // Both values go into one arg() call, so a "%1" or "%2" inside the server's version text
        // is not replaced in turn.
        return QStringLiteral("Neue Version %1 verfügbar. Erforderlich ab: %2")
            .arg(QString::fromStdString(*latest),
                deadline ? QString::fromStdString(*deadline) : QStringLiteral("90 Tage nach Erkennung"));
    }
    // A later failure does not remove last_success, so the date shown stays that of the last good
    // check.
    if (known.contains("last_success")) {
        return QStringLiteral("Kein neueres Update. Letzte erfolgreiche Prüfung: %1").arg(text("last_success"));
    }
    if (!text("last_error").isEmpty()) {
        return QStringLiteral("Update-Server nicht erreichbar: %1\nDie 90-Tage-Frist wurde nicht gestartet.")
            .arg(text("last_error"));
    }
    return QStringLiteral("Noch keine Update-Prüfung durchgeführt.");
}

} // namespace hygrowart
