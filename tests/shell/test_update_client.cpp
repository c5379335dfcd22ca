// The update check against update services on loopback that the tests start themselves: plain
// HTTP and HTTPS with a certificate made for the test. What the service is asked, the state file
// across successes and failures, the daily limit and the status texts.

#include "shell/update_client.h"

#include <QTemporaryDir>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

using namespace hygrowart;
using namespace std::chrono_literals;

namespace {

// The expected status texts and the User-Agent depend on this value: manifests count as newer only
// if they compare above it.
const std::string INSTALLED = "2026.08.18.5";

// 2026-12-15T10:00:00Z and later moments of the injected clock.
std::chrono::system_clock::time_point moment(std::chrono::system_clock::duration after = {})
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797328800)) + after;
}

std::string file_text(const std::filesystem::path& path)
{
    // Binary mode leaves line ends untouched, so the state file can be compared byte for byte.
    std::ifstream input(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// A self-signed certificate for 127.0.0.1, written as PEM files into `folder`.
struct TestCertificate {
    std::string certificate_file;
    std::string key_file;
};

TestCertificate make_certificate(const std::filesystem::path& folder)
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    // X.509 versions count from zero, so 2 means version 3, the one that may carry extensions such
    // as the alternative names below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // The validity runs from an hour ago to a day ahead by the real clock. The injected clock of
    // the update check has no influence on it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the certificate is signed with its own key, so it
    // can serve as its own trust anchor when passed as ca_file.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is given as both issuer and subject of the extension, as befits a
    // self-signed one.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // The client connects to an IP address, so the address must be listed as an IP entry; a DNS
    // entry would not match it.
    X509_EXTENSION* alt_name
        = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(certificate, alt_name, -1);
    // X509_add_ext stores a copy, so the extension is still owned here.
    X509_EXTENSION_free(alt_name);
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(certificate, key, EVP_sha256());

    TestCertificate files {(folder / "service.crt").string(), (folder / "service.key").string()};
    FILE* out = std::fopen(files.certificate_file.c_str(), "wb");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(files.key_file.c_str(), "wb");
    // No cipher and no passphrase: the key is written unencrypted, so the server can load it
    // without asking.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return files;
}

// An update service on loopback that answers with whatever the test sets and counts its requests.
class UpdateService {
public:
    // Passing in an SSLServer turns the same service into an HTTPS one; the handlers do not
    // change.
    explicit UpdateService(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : _server(std::move(server))
    {
        _server->Get("/updates/version.json", [this](const httplib::Request& request, httplib::Response& response) {
            // Handlers run on the server's own threads while the test thread reads and sets the
            // same members. The answer also runs under this lock, so answer() and the getters wait
            // until a sleeping answer has finished.
            const std::lock_guard lock(_mutex);
            ++_requests;
            _last_query = request.params;
            _last_user_agent = request.get_header_value("User-Agent");
            _answer(response);
        });
        // This path redirects to itself without end and leaves the request count alone.
        // set_redirect sends status 302 unless told otherwise, the code the failure test expects.
        _server->Get(
            "/loop", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/loop"); });
        // The system picks a free port, so services can run side by side. The port is bound before
        // the thread starts, so url() is valid once the constructor returns.
        _port = _server->bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server is stopped, hence a thread of its own.
        _thread = std::thread([this] { _server->listen_after_bind(); });
        // A stop before the accept loop runs would be lost.
        while (!_server->is_running()) {
            std::this_thread::yield();
        }
    }
    ~UpdateService()
    {
        // Stopping makes listen_after_bind() return, which lets join() finish. The join is
        // required, since destroying a std::thread that is still joinable ends the program.
        _server->stop();
        _thread.join();
    }

    void answer(std::function<void(httplib::Response&)> answer)
    {
        const std::lock_guard lock(_mutex);
        // The new answer applies from the next request on, so a test can change the service
        // between two checks.
        _answer = std::move(answer);
    }
    void answer_json(const std::string& body, int status = 200)
    {
        answer([body, status](httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
        });
    }
    std::string url(const std::string& scheme = "http", const std::string& path = "/updates/version.json") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(_port) + path;
    }
    int requests()
    {
        const std::lock_guard lock(_mutex);
        return _requests;
    }
    std::multimap<std::string, std::string> last_query()
    {
        const std::lock_guard lock(_mutex);
        return _last_query;
    }
    std::string last_user_agent()
    {
        const std::lock_guard lock(_mutex);
        return _last_user_agent;
    }

private:
    std::unique_ptr<httplib::Server> _server;
    int _port = 0;
    std::thread _thread;
    std::mutex _mutex;
    int _requests = 0;
    std::multimap<std::string, std::string> _last_query;
    std::string _last_user_agent;
    // Until a test sets an answer, the manifest path replies with 404.
    std::function<void(httplib::Response&)> _answer = [](httplib::Response& response) { response.status = 404; };
};

// Each test gets a fresh folder, service and clock, so no state file exists at first and the
// request count starts at zero.
class UpdateCheckTest : public ::testing::Test {
protected:
    UpdateCheckTest()
    {
        _check.state_file = std::filesystem::path(_folder.path().toStdString()) / "update-state.json";
        _check.manifest_url = _service.url();
        _check.installation_id = "5f0c3c8e-1d2a-4b6e-9a0f-3c2d1e0f9a8b";
        _check.version = INSTALLED;
        _check.platform = "linux";
        _check.timeout = 2s;
        // The clock reads _now at each call, so a test moves time by assigning to _now.
        _check.now = [this] { return _now; };
    }

    // Checks are forced by default so that several can follow each other at the same moment; false
    // applies the daily limit.
    UpdateState check(bool force = true) { return check_for_update(force, _check); }
    std::string status(const UpdateState& state)
    {
        // An empty state makes the text come from the state file, so the path matters even when a
        // state is passed.
        return update_status_text(state, _check.state_file, INSTALLED).toStdString();
    }

    QTemporaryDir _folder;
    UpdateService _service;
    UpdateCheck _check;
    std::chrono::system_clock::time_point _now = moment();
};

TEST(UpdateVersions, ComparePartByPartAsNumbers)
{
    struct Case {
        const char* candidate;
        const char* installed;
        bool newer;
    };
    // The texts become lists of numbers that compare from left to right. "2026.x.1" turns into
    // 2026, 0, 1 and equals "2026.0.1", so it is not newer; "2026.-1" loses to "2026.0" because -1
    // is below 0.
    const Case cases[] = {
        {"2026.08.18.5.1", "2026.08.18.5", true}, {"2026.08.18", "2026.08.18.5", false},
        {"2026.8.18.0", "2026.8.18", true}, // a longer key with the shorter as prefix is newer
        {"2026.8.18", "2026.8.18.0", false}, {"2026.08.18.5", "2026.8.18.5", false}, // leading zeros change nothing
        {"2026.10.1", "2026.9.30", true}, // numbers, not texts
        {"2026.x.1", "2026.0.1", false}, // a part that is no number counts as 0
        {" 2027 . +1", "2027.0", true}, {"2026.-1", "2026.0", false},
        {"2026.-1", "2026", true}, // the longer key wins whatever its last part
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_newer_version(c.candidate, c.installed), c.newer) << c.candidate << " / " << c.installed;
    }
    // Blanks around a part and a leading plus are accepted, and a minus keeps its meaning. The
    // empty text still gives one part, 0.
    EXPECT_EQ(version_key(" 2026 . +8 .x.-3"), (std::vector<long long> {2026, 8, 0, -3}));
    EXPECT_EQ(version_key(""), (std::vector<long long> {0}));
}

TEST(UpdateVersions, TimesAreUtcWithMicrosecondsOnlyWhenThereAreAny)
{
    EXPECT_EQ(update_time_text(moment()), "2026-12-15T10:00:00+00:00");
    EXPECT_EQ(update_time_text(moment(123456us)), "2026-12-15T10:00:00.123456+00:00");
    // The fraction is padded to six digits; without the leading zeros 5 microseconds would read as
    // half a second.
    EXPECT_EQ(update_time_text(moment(5us)), "2026-12-15T10:00:00.000005+00:00");
}

TEST_F(UpdateCheckTest, NewerVersionStartsThePeriodOnlyOnceAndALaterOneRestartsIt)
{
    _service.answer_json(R"({"version": "2026.09.01.1", "download": "https://example.invalid/x.exe"})");
    UpdateState state = check();
    EXPECT_EQ(state["latest_version"], "2026.09.01.1");
    EXPECT_EQ(state["last_success"], "2026-12-15T10:00:00+00:00");
    EXPECT_EQ(state["last_error"], "");
    EXPECT_EQ(state["seen_version"], "2026.09.01.1");
    EXPECT_EQ(state["first_seen"], "2026-12-15T10:00:00+00:00");
    // The period is 90 days: 16 to the end of December, 31 in January, 28 in February and 15 in
    // March.
    EXPECT_EQ(state["mandatory_after"], "2027-03-15T10:00:00+00:00");
    EXPECT_EQ(state["manifest"]["download"], "https://example.invalid/x.exe");
    EXPECT_EQ(status(state), "Neue Version 2026.09.01.1 verfügbar. Erforderlich ab: 2027-03-15T10:00:00+00:00");
    // The file holds exactly what was returned, two blanks deep, non-ASCII as itself.
    EXPECT_EQ(file_text(_check.state_file), state.dump(2) + "\n");

    // The same version ten days later keeps the running period.
    _now = moment(240h + 1500ms);
    state = check();
    EXPECT_EQ(state["last_success"], "2026-12-25T10:00:01.500000+00:00");
    EXPECT_EQ(state["first_seen"], "2026-12-15T10:00:00+00:00");
    EXPECT_EQ(state["mandatory_after"], "2027-03-15T10:00:00+00:00");

    // A still newer one starts a new period.
    _service.answer_json(R"({"version": 2027})");
    state = check();
    EXPECT_EQ(state["latest_version"], "2027");
    EXPECT_EQ(state["seen_version"], "2027");
    EXPECT_EQ(state["first_seen"], "2026-12-25T10:00:01.500000+00:00");
    EXPECT_EQ(state["mandatory_after"], "2027-03-25T10:00:01.500000+00:00");

    // The installed version (or an older one) ends any period.
    for (const std::string body : {R"({"version": "2026.08.18.5"})", R"({"version": "2026.08.18"})"}) {
        _service.answer_json(body);
        state = check();
        EXPECT_FALSE(state.contains("seen_version")) << body;
        EXPECT_FALSE(state.contains("first_seen"));
        EXPECT_FALSE(state.contains("mandatory_after"));
        EXPECT_EQ(status(state), "Kein neueres Update. Letzte erfolgreiche Prüfung: 2026-12-25T10:00:01.500000+00:00");
    }
    EXPECT_EQ(_service.requests(), 5);
}

TEST_F(UpdateCheckTest, RequestNamesInstallationVersionPlatformAndProgram)
{
    // The blank, the ampersand and the umlaut must be percent-encoded: a bare & would end the
    // value and begin another parameter.
    _check.installation_id = "id mit Blank&ä";
    _service.answer_json(R"({"version": "1"})");
    check();
    const auto query = _service.last_query();
    // Comparing the whole map also shows that no further parameter is sent.
    EXPECT_EQ(query,
        (std::multimap<std::string, std::string> {
            {"installation_id", "id mit Blank&ä"}, {"version", INSTALLED}, {"platform", "linux"}}));
    EXPECT_EQ(_service.last_user_agent(), "Hygrowart/2026.08.18.5");

    // An address that has a query of its own keeps it.
    _check.manifest_url = _service.url() + "?channel=beta";
    check();
    EXPECT_EQ(_service.last_query().count("channel"), 1U);
    EXPECT_EQ(_service.last_query().count("installation_id"), 1U);
}

TEST_F(UpdateCheckTest, AutomaticChecksAskAtMostOnceADay)
{
    _service.answer_json(R"({"version": "2026.08.18.5"})");
    const UpdateState first = check(false);
    _now = moment(23h + 59min);
    const UpdateState second = check(false);
    EXPECT_EQ(_service.requests(), 1);
    EXPECT_EQ(second, first);
    // A skipped check leaves last_attempt alone. If it moved the time, a program that checks often
    // would push the next request ahead of itself forever.
    EXPECT_EQ(second["last_attempt"], "2026-12-15T10:00:00+00:00");

    // A forced check always asks; a day after the last attempt the automatic one asks again.
    check(true);
    EXPECT_EQ(_service.requests(), 2);
    _now = moment(47h + 58min);
    check(false);
    EXPECT_EQ(_service.requests(), 2);
    _now = moment(47h + 59min);
    check(false);
    EXPECT_EQ(_service.requests(), 3);

    // A last attempt that cannot be read, or one in the future of a clock set back, blocks nothing.
    for (const std::string attempt : {"gestern", "2026-12-15T25:00:00+00:00", "2027-01-01T00:00:00+00:00"}) {
        UpdateState state = load_update_state(_check.state_file);
        state["last_attempt"] = attempt;
        save_update_state(_check.state_file, state);
        check(false);
    }
    EXPECT_EQ(_service.requests(), 6);
}

TEST_F(UpdateCheckTest, EveryFailureIsRecordedAndKeepsTheLastSuccess)
{
    _service.answer_json(R"({"version": "2026.09.01"})");
    // This success provides the values that the failures below must leave unchanged.
    check();
    const std::string redirect_loop = _service.url("http", "/loop");
    const std::string closed_port = "http://127.0.0.1:1/version.json";

    struct Case {
        std::function<void()> arrange;
        std::string error;
    };
    // Each entry arranges one failure and names the error text it must leave. Several bodies carry
    // a version above the stored one, so a check that used them would show in latest_version: a
    // 500 reply is refused although its JSON is good.
    const std::vector<Case> cases = {
        {[&] { _service.answer_json("{}", 404); }, "HTTP 404"},
        {[&] { _service.answer_json(R"({"version": "9"})", 500); }, "HTTP 500"},
        {[&] { _service.answer_json("<html>Wartung</html>"); },
            "Die Antwort des Update-Servers ist kein gültiges JSON."},
        {[&] { _service.answer_json(R"(["2027"])"); }, "Die Antwort des Update-Servers ist kein JSON-Objekt."},
        {[&] { _service.answer_json(R"({"latest": "2027"})"); }, "Die Antwort des Update-Servers nennt keine Version."},
        {[&] { _service.answer_json(R"({"version": true})"); }, "Die Antwort des Update-Servers nennt keine Version."},
        {[&] { _service.answer_json(R"({"version": null})"); }, "Die Antwort des Update-Servers nennt keine Version."},
        {[&] { _service.answer_json("{\"version\": \"\xff\"}"); },
            "Die Antwort des Update-Servers ist kein gültiges JSON."},
        {[&] {
             // The body is valid JSON of about 50 MiB, so only its size can be the reason for
             // refusing it.
             _service.answer_json(
                 "{\"version\": \"2027\", \"padding\": \"" + std::string(50 * 1024 * 1024, 'x') + "\"}");
         },
            "Die Antwort des Update-Servers ist zu groß (mehr als 1 MiB)."},
        {[&] { _check.manifest_url = redirect_loop; }, "HTTP 302"},
        {[&] { _check.manifest_url = closed_port; }, "Verbindung fehlgeschlagen"},
        {[&] { _check.manifest_url = "ftp://127.0.0.1/version.json"; },
            "ungültige Adresse des Update-Servers: ftp://127.0.0.1/version.json"},
        {[&] {
             // The client gives up after 300 ms while the answer sleeps for 1500 ms. The sleeping
             // answer holds the service's lock, so an entry after this one that calls answer()
             // would first have to wait for it.
             _check.timeout = 300ms;
             _service.answer([](httplib::Response& response) {
                 std::this_thread::sleep_for(1500ms);
                 response.set_content(R"({"version": "2027"})", "application/json");
             });
         },
            "keine Antwort (Zeitüberschreitung oder Verbindung getrennt)"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // Address and timeout are reset before arrange() runs, because some entries change them
        // and would otherwise affect the next one.
        _check.manifest_url = _service.url();
        _check.timeout = 2s;
        // Each round is an hour later than the one before, so last_attempt must move while
        // last_success and first_seen stay. The state file is carried from round to round.
        _now = moment(std::chrono::hours(index + 1));
        cases[index].arrange();
        const UpdateState state = check();
        EXPECT_EQ(state["last_error"], cases[index].error) << index;
        EXPECT_EQ(state["last_attempt"], update_time_text(_now));
        EXPECT_EQ(state["latest_version"], "2026.09.01");
        EXPECT_EQ(state["last_success"], "2026-12-15T10:00:00+00:00");
        EXPECT_EQ(state["first_seen"], "2026-12-15T10:00:00+00:00");
        // A known newer version takes precedence over the error, so the status text keeps naming
        // the deadline.
        EXPECT_EQ(status(state), "Neue Version 2026.09.01 verfügbar. Erforderlich ab: 2027-03-15T10:00:00+00:00");
    }
}

TEST_F(UpdateCheckTest, UnreachableFromTheStartSaysThePeriodDidNotStart)
{
    _check.manifest_url = "http://127.0.0.1:1/version.json";
    // With no state file there is no last attempt, so even an unforced check asks at once.
    const UpdateState state = check(false);
    EXPECT_FALSE(state.contains("seen_version"));
    EXPECT_FALSE(state.contains("last_success"));
    EXPECT_EQ(status(state),
        "Update-Server nicht erreichbar: Verbindung fehlgeschlagen\nDie 90-Tage-Frist wurde nicht gestartet.");
    // The window reads the file when it has no state of its own.
    EXPECT_EQ(status(UpdateState::object()), status(state));
}

TEST_F(UpdateCheckTest, StatusTextFollowsTheFirstRuleThatApplies)
{
    using State = UpdateState;
    struct Case {
        State state;
        std::string text;
    };
    // A newer version comes first, then a recorded success, then an error. Without mandatory_after
    // the text names the 90 days instead of a date. An empty last_error counts as no error, and an
    // attempt alone does not count as a check.
    const Case cases[] = {
        {State {{"latest_version", "2027.1"}, {"mandatory_after", "2027-04-01T00:00:00+00:00"},
             {"last_success", "2027-01-01T00:00:00+00:00"}},
            "Neue Version 2027.1 verfügbar. Erforderlich ab: 2027-04-01T00:00:00+00:00"},
        {State {{"latest_version", "2027.1"}},
            "Neue Version 2027.1 verfügbar. Erforderlich ab: 90 Tage nach Erkennung"},
        {State {{"latest_version", "2026.08.18.5"}, {"last_success", "2026-12-01T08:00:00+00:00"},
             {"last_error", "HTTP 500"}},
            "Kein neueres Update. Letzte erfolgreiche Prüfung: 2026-12-01T08:00:00+00:00"},
        {State {{"last_error", "HTTP 500"}},
            "Update-Server nicht erreichbar: HTTP 500\nDie 90-Tage-Frist wurde nicht gestartet."},
        {State {{"last_error", ""}, {"last_attempt", "2026-12-01T08:00:00+00:00"}},
            "Noch keine Update-Prüfung durchgeführt."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status(c.state), c.text) << c.state.dump();
    }
    // No state and no file.
    EXPECT_EQ(status(State::object()), "Noch keine Update-Prüfung durchgeführt.");
}

TEST_F(UpdateCheckTest, DamagedStateFileReadsAsEmpty)
{
    _service.answer_json(R"({"version": "2026.08.18.5"})");
    // The first text lacks its closing brace but names the current moment as last attempt. Were it
    // read in part, the daily limit would stop the unforced check below and the count of 4 would
    // not be reached.
    for (const std::string damaged : {"{\"last_attempt\": \"2026-12-15T10:00:00+00:00\"", "[1, 2]", "\"text\"", ""}) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read back.
        std::ofstream(_check.state_file, std::ios::binary) << damaged;
        EXPECT_EQ(load_update_state(_check.state_file), UpdateState::object()) << damaged;
        EXPECT_EQ(status(UpdateState::object()), "Noch keine Update-Prüfung durchgeführt.");
        // The damaged file blocks no check and is replaced by a whole one.
        const UpdateState state = check(false);
        EXPECT_EQ(state["last_success"], "2026-12-15T10:00:00+00:00");
        EXPECT_EQ(UpdateState::parse(file_text(_check.state_file)), state);
    }
    EXPECT_EQ(_service.requests(), 4);
    // No temporary file may stay behind next to the state file after saving.
    EXPECT_FALSE(std::filesystem::exists(_check.state_file.parent_path() / "update-state.tmp"));
}

TEST(UpdateCheckTls, VerifiesTheServiceCertificate)
{
    QTemporaryDir folder;
    const std::filesystem::path path(folder.path().toStdString());
    const TestCertificate certificate = make_certificate(path);
    UpdateService service(
        std::make_unique<httplib::SSLServer>(certificate.certificate_file.c_str(), certificate.key_file.c_str()));
    service.answer_json(R"({"version": "2026.09.01"})");

    UpdateCheck check;
    check.state_file = path / "update-state.json";
    check.manifest_url = service.url("https");
    check.installation_id = "id";
    check.version = INSTALLED;
    check.platform = "linux";
    check.now = [] { return moment(); };

    // Not signed by anyone the system trusts: refused before anything is read.
    UpdateState state = check_for_update(true, check);
    EXPECT_EQ(state["last_error"], "TLS-Verbindung fehlgeschlagen");
    EXPECT_FALSE(state.contains("latest_version"));
    // The handshake fails before any HTTP request is sent, so the handler never runs.
    EXPECT_EQ(service.requests(), 0);

    // Trusted, it is an ordinary success.
    check.ca_file = certificate.certificate_file;
    state = check_for_update(true, check);
    EXPECT_EQ(state["last_error"], "");
    EXPECT_EQ(state["latest_version"], "2026.09.01");
    EXPECT_EQ(service.requests(), 1);
}

TEST(UpdateCheckProgram, EnvironmentChoosesTheServiceAndWhetherTheDailyCheckRuns)
{
    // The tests run from the build tree: without an address of its own no check runs there.
    qunsetenv("HYGROWART_UPDATE_URL");
    EXPECT_EQ(update_manifest_url(), UPDATE_MANIFEST_URL);
    EXPECT_TRUE(std::string(UPDATE_MANIFEST_URL).find(".example/") != std::string::npos);
    EXPECT_FALSE(background_update_check_wanted());
    // Blanks around the address are cut off. Setting an address also turns on the daily check,
    // which is off in the build tree otherwise.
    qputenv("HYGROWART_UPDATE_URL", "  http://127.0.0.1:8080/v.json ");
    EXPECT_EQ(update_manifest_url(), "http://127.0.0.1:8080/v.json");
    EXPECT_TRUE(background_update_check_wanted());
    // A value of blanks only counts as not set.
    qputenv("HYGROWART_UPDATE_URL", " ");
    EXPECT_EQ(update_manifest_url(), UPDATE_MANIFEST_URL);
    // The environment belongs to the whole process, so the variable is removed again for tests
    // that run later.
    qunsetenv("HYGROWART_UPDATE_URL");
}

} // namespace
