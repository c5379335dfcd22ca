/*
 * Tests the settings file, the program's folders, the autostart entry, the installation identifier
 * and the keyring client, working in temporary folders. The settings tests share one round trip:
 * write JSON text, load it, read or change typed settings, save, then compare bytes or parsed
 * JSON. Secrets pass through an in-memory keyring that records its calls, and a log capture shows
 * what was reported. Folder and autostart tests set environment variables before they call the
 * code, because the paths follow from those variables. The last tests run a real keyring daemon,
 * which needs its private bus and the connection to it first.
 */
#include "shell/app_settings.h"

#include "platform/atomic_file.h"
#include "platform/autostart.h"
#ifdef _WIN32
#include "platform/windows/registry_value.h"
#else
#include "platform/linux/secret_service.h"
#endif
#include "support/scoped_environment.h"
#include "support/scoped_umask.h"

#include <QCoreApplication>
#ifndef _WIN32
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#endif
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace hygrowart;
using hygrowart::testing::ScopedEnvironment;
using Json = nlohmann::ordered_json;

namespace {

// Collects every log message while it lives.
class LogCapture {
public:
    // The strings are copies, because the handler is given the message and its context just for
    // the duration of one call.
    struct Entry {
        QtMsgType type;
        std::string category;
        std::string text;
    };
    // The pointer is set before the handler is installed, because handle() uses it without a null
    // check and another thread may log at once.
    LogCapture()
    {
        current() = this;
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Undoes the constructor in reverse: the former handler is back before the pointer is cleared,
    // so a message logged in between does not meet a null pointer.
    ~LogCapture()
    {
        qInstallMessageHandler(_previous);
        current() = nullptr;
    }
    // A copy would restore the handler a second time and clear a pointer it does not own.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Returns copies taken under the lock, so a test can walk through the result while other
    // threads go on logging.
    std::vector<Entry> warnings()
    {
        const std::lock_guard lock(_mutex);
        std::vector<Entry> found;
        std::copy_if(_entries.begin(), _entries.end(), std::back_inserter(found),
            [](const Entry& entry) { return entry.type == QtWarningMsg; });
        return found;
    }
    // Searches messages of every level, not just warnings. The secret tests need this to show that
    // a secret's text turns up nowhere in the log.
    bool mentions(const std::string& text)
    {
        const std::lock_guard lock(_mutex);
        return std::any_of(_entries.begin(), _entries.end(),
            [&](const Entry& entry) { return entry.text.find(text) != std::string::npos; });
    }

private:
    // A message handler is a plain function without user data, so it finds its object through this
    // static pointer. Captures must not overlap: a second one would take the pointer over and
    // leave it null at its end.
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    // Runs on whichever thread logs, hence the lock. Messages are stored and not passed on to the
    // previous handler; a null category is stored as empty text.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* capture = current();
        const std::lock_guard lock(capture->_mutex);
        capture->_entries.push_back({type, context.category ? context.category : "", message.toStdString()});
    }
    QtMessageHandler _previous = nullptr;
    std::mutex _mutex;
    std::vector<Entry> _entries;
};

// A file that cannot be opened marks the test as failed but does not stop it; the result is then
// empty. Without text mode the bytes come back unconverted, so line ends are compared as they are.
std::string read_text(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll().toStdString();
}

// Creates missing parent folders first, so a test can name a file such as
// autostart/Hygrowart.desktop straight away. A failed assertion leaves just this helper; the
// calling test runs on.
void write_text(const QString& path, const std::string& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text.data(), static_cast<qint64>(text.size()));
}

// The mask removes the file type from st_mode and keeps the permission and special bits: a regular
// file with 0100600 gives 0600.
unsigned file_mode(const QString& path)
{
    struct stat status { };
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    return status.st_mode & 07777U;
}

// A typed read shown as text, so that one table of cases covers every kind of setting.
std::string shown(int value)
{
    return std::to_string(value);
}
std::string shown(double value)
{
    // std::to_string writes six decimals, so 12.5 becomes "12.500000". The expected texts for scan
    // durations rely on this.
    return std::to_string(value);
}
std::string shown(bool value)
{
    return value ? "true" : "false";
}
std::string shown(const std::string& value)
{
    return value;
}
// Joins with commas and no blanks, so "rssi" and "name" give "rssi,name". An empty list gives
// empty text.
std::string shown(const std::vector<std::string>& values)
{
    std::string joined;
    for (const std::string& value : values) {
        joined += (joined.empty() ? "" : ",") + value;
    }
    return joined;
}

// One setting's key and its typed read.
struct Probe {
    // A view: the key's text belongs to the setting and has to outlive the probe.
    std::string_view key;
    std::function<std::string(const AppSettings&)> read;
};

// Hides the setting's type behind a function returning text. The type that get() returns selects
// the matching shown() overload at compile time, so integers, texts and lists fit in one table.
template <typename Setting> Probe probe(const Setting& setting)
{
    // The settings are constants of the program, so the reference stays valid.
    return {setting.key, [&setting](const AppSettings& settings) { return shown(settings.get(setting)); }};
}

// A keyring in memory: the file only ever sees the names of its entries.
class FakeKeyring final : public SecretProtection {
public:
    // This name ends up in the file as the secret's "protection" value, which the tests look for.
    std::string method() const override { return "fake"; }
    // Works like a keyring that hands out entry names: an empty previous name creates a new entry,
    // the first being "entry-1", while a given name is overwritten in place and returned again.
    // The call is recorded before the failure switch is looked at, so refused calls count too.
    std::optional<std::string> protect(
        const std::string& key, const std::string& plain, const std::string& previous) override
    {
        const std::lock_guard lock(_mutex);
        ++protect_calls;
        previous_seen.push_back(previous);
        if (fail_protect) {
            return std::nullopt;
        }
        // The counter moves only for a new entry, so a changed secret keeps its name and the
        // number of entries stays the same.
        const std::string id = previous.empty() ? "entry-" + std::to_string(++_next) : previous;
        entries[id] = {key, plain};
        return id;
    }
    // Needs both a known entry name and the key it was stored under. An entry saved for one
    // setting therefore cannot be read as another's.
    std::optional<std::string> unprotect(const std::string& key, const std::string& stored) override
    {
        const std::lock_guard lock(_mutex);
        const auto found = entries.find(stored);
        if (found == entries.end() || found->second.first != key) {
            return std::nullopt;
        }
        return found->second.second;
    }

    std::map<std::string, std::pair<std::string, std::string>> entries; // id → key, secret
    // The previous names in call order; the last element belongs to the latest protect() call.
    std::vector<std::string> previous_seen;
    int protect_calls = 0;
    // Stands for a backend that exists but refuses to store, in contrast to a null backend.
    bool fail_protect = false;

private:
    std::mutex _mutex;
    int _next = 0;
};

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and no
// settings file.
class SettingsFile : public ::testing::Test {
protected:
    QString file() const { return _folder.filePath(QStringLiteral("settings.json")); }
    // A save is expected to leave nothing under this name. One test plants a leftover here to see
    // it replaced.
    QString temporary() const { return _folder.filePath(QStringLiteral("settings.tmp")); }
    // Throws on invalid JSON, which fails the test. The ordered type keeps the file's key order,
    // so comparing dumps compares the order as well.
    Json file_json() const { return Json::parse(read_text(file())); }

    QTemporaryDir _folder;
};

} // namespace

// --- Defaults and loading

TEST(SettingsDefaults, AreTheDesignedTableInFileOrder)
{
    // The comparison goes by position, so a key that is added, dropped or moved fails here.
    // Settings outside this list, such as tray_notice_version, join the record once they are set
    // or loaded.
    const std::vector<std::string> keys
        = {"scan_interval_seconds", "scan_duration_seconds", "reachable_seconds", "autostart", "start_hidden",
            "temperature_unit", "esphome_proxy_enabled", "esphome_proxy_host", "esphome_proxy_port",
            "esphome_proxy_noise_psk", "peer_receiver_enabled", "peer_receiver_bind", "peer_receiver_port",
            "peer_token", "peer_sender_enabled", "peer_central_url", "folder_exchange_path", "folder_export_enabled",
            "folder_import_enabled", "folder_export_interval_minutes", "folder_import_interval_minutes",
            "folder_write_acknowledgements", "database_path", "device_names", "window_geometry", "visible_columns"};
    std::vector<std::string> actual;
    for (const auto& [key, _] : default_settings().items()) {
        actual.push_back(key);
    }
    EXPECT_EQ(actual, keys);

    const Json& defaults = default_settings();
    EXPECT_EQ(defaults["scan_interval_seconds"], 60);
    EXPECT_EQ(defaults["reachable_seconds"], 150);
    EXPECT_EQ(defaults["start_hidden"], true);
    EXPECT_EQ(defaults["esphome_proxy_port"], 6053);
    EXPECT_EQ(defaults["peer_receiver_bind"], "0.0.0.0");
    EXPECT_EQ(defaults["peer_receiver_port"], 8765);
    EXPECT_EQ(defaults["folder_export_interval_minutes"], 5);
    EXPECT_EQ(defaults["folder_import_interval_minutes"], 2);
    EXPECT_EQ(defaults["window_geometry"], "1080x620");
    EXPECT_EQ(defaults["device_names"], Json::object());
    EXPECT_EQ(defaults["visible_columns"],
        Json::parse(R"(["status", "name", "model", "address", "temperature", "humidity", "dew_point",
            "absolute_humidity", "vapor_pressure", "battery", "rssi", "first_seen", "sightings", "last_gap",
            "max_gap", "last_seen"])"));
}

TEST_F(SettingsFile, UnusableFilesGiveTheDefaults)
{
    // No contents means that the file does not exist, while empty contents mean a file of zero
    // bytes. Several broken cases carry a valid-looking interval of 30, which would show up in the
    // dump if load() kept what it had read before the error.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"a JSON list", R"([{"scan_interval_seconds": 30}])"},
        {"null", "null"},
        {"a text", R"("scan_interval_seconds")"},
        {"a number", "42"},
        {"cut short", R"({"scan_interval_seconds": 30,)"},
        {"not UTF-8", "{\"window_geometry\": \"\xff\xfe\"}"},
        {"two values", R"({"scan_interval_seconds": 30} {})"},
    };
    for (const auto& [name, contents] : cases) {
        QFile::remove(file());
        if (contents) {
            write_text(file(), *contents);
        }
        AppSettings settings(file(), nullptr);
        // A value set before loading has to vanish: load() replaces the whole record even when it
        // falls back to the defaults.
        settings.set(settings::window_geometry, "left from before");
        settings.load();
        EXPECT_EQ(settings.snapshot().dump(), default_settings().dump()) << name;
    }
}

TEST_F(SettingsFile, DeviceNamesThatAreNoMapBecomeEmptyAndEverythingElseStays)
{
    // Each entry is JSON source that is pasted in as the value: a text, a list, null and a number.
    for (const char* device_names : {R"("Küche")", "[1, 2]", "null", "7"}) {
        // The bad value stands between an unknown key and a known one, so the test sees whether
        // keys on either side of it survive.
        write_text(file(),
            std::string(R"({"extra": [1], "device_names": )") + device_names + R"(, "scan_interval_seconds": 30})");
        AppSettings settings(file(), nullptr);
        settings.load();
        const Json record = settings.snapshot();
        EXPECT_EQ(record["device_names"], Json::object()) << device_names;
        EXPECT_EQ(record["scan_interval_seconds"], 30) << device_names;
        EXPECT_EQ(record["extra"], Json::parse("[1]")) << device_names;
    }
}

// --- Saving

TEST_F(SettingsFile, SaveWritesDefaultsFirstThenFurtherKeysAsTheyCame)
{
    // The keys are out of table order on purpose. After saving, the table's own keys come first in
    // their order, followed by zeta and alpha in file order.
    write_text(file(), R"({"zeta": {"x": [1, {"y": null}]}, "device_names": {"A4:C1:38:00:00:01": "Küche"},
        "alpha": 1.5, "scan_interval_seconds": 30})");
    AppSettings settings(file(), nullptr);
    settings.load();
    // A setting that joins the record at run time comes after those the file brought along.
    settings.set(settings::tray_notice_version, "Wohnzimmer °C");
    settings.save();

    // Fixes the format byte for byte: two blanks per level, umlauts and the degree sign written as
    // themselves, and a line feed at the end.
    const std::string expected = R"({
  "scan_interval_seconds": 30,
  "scan_duration_seconds": 8,
  "reachable_seconds": 150,
  "autostart": false,
  "start_hidden": true,
  "temperature_unit": "C",
  "esphome_proxy_enabled": false,
  "esphome_proxy_host": "",
  "esphome_proxy_port": 6053,
  "esphome_proxy_noise_psk": "",
  "peer_receiver_enabled": false,
  "peer_receiver_bind": "0.0.0.0",
  "peer_receiver_port": 8765,
  "peer_token": "",
  "peer_sender_enabled": false,
  "peer_central_url": "",
  "folder_exchange_path": "",
  "folder_export_enabled": false,
  "folder_import_enabled": false,
  "folder_export_interval_minutes": 5,
  "folder_import_interval_minutes": 2,
  "folder_write_acknowledgements": false,
  "database_path": "",
  "device_names": {
    "A4:C1:38:00:00:01": "Küche"
  },
  "window_geometry": "1080x620",
  "visible_columns": [
    "status",
    "name",
    "model",
    "address",
    "temperature",
    "humidity",
    "dew_point",
    "absolute_humidity",
    "vapor_pressure",
    "battery",
    "rssi",
    "first_seen",
    "sightings",
    "last_gap",
    "max_gap",
    "last_seen"
  ],
  "zeta": {
    "x": [
      1,
      {
        "y": null
      }
    ]
  },
  "alpha": 1.5,
  "tray_notice_version": "Wohnzimmer °C"
}
)";
    EXPECT_EQ(read_text(file()), expected);
    EXPECT_FALSE(QFile::exists(temporary()));

    // The unknown keys come back unchanged through a second round.
    AppSettings again(file(), nullptr);
    // Loading and saving without a change has to reproduce the same bytes. By now
    // tray_notice_version comes from the file instead of from a set() call.
    again.load();
    again.save();
    EXPECT_EQ(read_text(file()), expected);
}

TEST_F(SettingsFile, SaveReplacesALeftoverTemporaryFileAndKeepsTheFilePrivate)
{
    // Private also where the umask would let every other user read a new file.
    if (!hygrowart::testing::ScopedUmask::AVAILABLE) {
        GTEST_SKIP() << hygrowart::testing::ScopedUmask::NOT_AVAILABLE;
    }
    // With the usual creation mode 0666, mask 022 would give 0644 and mask 0 would give 0666. The
    // expected 0600 must therefore come from the save itself.
    for (const mode_t mask : {mode_t {022}, mode_t {0}}) {
        const hygrowart::testing::ScopedUmask umask(mask);
        // Cut-off JSON, as an interrupted write would leave it behind.
        write_text(temporary(), "{\"halb");
        // Readable by others on purpose: a save that reused this file instead of creating a new
        // one could carry the wide permissions over to the settings file.
        QFile::setPermissions(temporary(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        AppSettings settings(file(), nullptr);
        settings.load();
        settings.save();
        EXPECT_FALSE(QFile::exists(temporary()));
        EXPECT_EQ(file_json().dump(), default_settings().dump());
        EXPECT_EQ(file_mode(file()), 0600U) << std::oct << mask;
    }
}

TEST_F(SettingsFile, AFailedSaveIsRaisedWithAGermanText)
{
    // An ordinary file where the path needs a folder. This makes the save fail for every user,
    // whereas withdrawn permissions would not stop root.
    write_text(_folder.filePath(QStringLiteral("kein-ordner")), "x");
    AppSettings settings(_folder.filePath(QStringLiteral("kein-ordner/settings.json")), nullptr);
    // Loading from the impossible path stands outside the try block, so it must not throw; only
    // saving may.
    settings.load();
    try {
        settings.save();
        // FAIL() records the failure and returns from the test. It throws nothing by default, so
        // the handler below does not take it for the expected error.
        FAIL() << "save did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(
            std::string(error.what()).find("Die Einstellungen konnten nicht gespeichert werden"), std::string::npos);
    }
}

TEST_F(SettingsFile, AReaderNeverSeesAHalfWrittenFile)
{
    AppSettings settings(file(), nullptr);
    settings.load();
    // The reader demands this key, which is not among the defaults. Without setting it before the
    // first save, early reads would count as bad although the file was whole.
    settings.set(settings::tray_notice_version, "");
    settings.save();
    std::atomic<bool> done = false;
    std::atomic<int> bad_reads = 0;
    std::atomic<int> reads = 0;
    std::thread reader([&] {
        while (!done) {
            // As the program reads its settings: on Windows a plain open would refuse the saves.
            const std::string text
                = read_replaceable_file(std::filesystem::path(file().toStdU16String())).value_or(std::string());
            // With exceptions turned off, broken or empty text yields a discarded value. That is
            // no object, so the next check counts it.
            const Json parsed = Json::parse(text, nullptr, false);
            // visible_columns is the last of the defaults and tray_notice_version comes after it,
            // so a record that lacks its tail is caught even if it parses.
            if (!parsed.is_object() || !parsed.contains("visible_columns") || !parsed.contains("tray_notice_version")) {
                ++bad_reads;
            }
            ++reads;
#ifdef _WIN32
            // Where Windows cannot replace a file that is open (before Windows 10, other file
            // systems, Wine), a save needs a moment in which no reader holds it; a reader that
            // never lets go would starve it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
        }
    });
    // An exception must not leave the test here: destroying a thread that has not been joined
    // would end the whole process.
    try {
        // The value grows from 100000 to 149000 characters, so each round writes a file of a
        // different length.
        for (int round = 0; round < 50; ++round) {
            // Large enough that a plain rewrite would be caught half done.
            settings.set(
                settings::tray_notice_version, std::string(static_cast<std::size_t>(100000 + round * 1000), 'x'));
            settings.save();
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "save refused while read: " << error.what();
    }
    done = true;
    reader.join();
    // Without at least one read, a count of zero bad reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
}

TEST_F(SettingsFile, ChangesAndSavesFromManyThreadsAreAllKept)
{
    AppSettings settings(file(), nullptr);
    settings.load();
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The thread number is captured by value, because the loop variable changes while the
        // threads run.
        threads.emplace_back([&settings, thread] {
            for (int round = 0; round < 25; ++round) {
                // Reading the map and storing it back happen inside one update(). With a separate
                // get() and set(), two threads could start from the same map and the later store
                // would drop the other's name.
                settings.update([&](SettingsChanges& changes) {
                    Json names = changes.get(settings::device_names);
                    names[std::to_string(thread) + "_" + std::to_string(round)] = round;
                    changes.set(settings::device_names, std::move(names));
                });
                // Changes a second key under the same load. Its final value is not checked, since
                // it depends on which thread comes last.
                settings.set(settings::window_geometry, std::to_string(thread));
                // Saves of several threads overlap here. If an older record could land in the file
                // after a newer one, names would be missing at the end, so the final check covers
                // the order of the saves too.
                settings.save();
                EXPECT_TRUE(settings.snapshot()["device_names"].is_object());
            }
        });
    }
    // The file is read after all threads have ended, so the last save is complete.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Json saved = file_json();
    // Every change of every thread made it, none overwrote another's.
    for (int thread = 0; thread < 4; ++thread) {
        for (int round = 0; round < 25; ++round) {
            EXPECT_EQ(saved["device_names"][std::to_string(thread) + "_" + std::to_string(round)], round);
        }
    }
    // Four threads with 25 rounds make 100 names; the exact count also rules out extra ones.
    EXPECT_EQ(saved["device_names"].size(), 100U);
}

// --- Typed reads

TEST_F(SettingsFile, TypedReadsApplyTheTablesBoundsAndFallbacks)
{
    // An empty optional leaves the key out of the file, whereas a JSON null is written as a value.
    // Both end at the default, but by different routes.
    struct Case {
        Probe probe;
        std::optional<Json> stored; // nothing: the file does not have the key
        std::string expected;
    };
    const Probe proxy_port = probe(settings::esphome_proxy_port);
    const Probe search_seconds = probe(settings::peer_search_seconds);
    const Probe interval = probe(settings::scan_interval_seconds);
    const Probe duration = probe(settings::scan_duration_seconds);
    const Probe reachable = probe(settings::reachable_seconds);
    const Probe unit = probe(settings::temperature_unit);
    const Probe bind = probe(settings::peer_receiver_bind);
    const Probe columns = probe(settings::visible_columns);
    // Numbers are cut to whole ones and then bounded: a port of 8080.9 reads as 8080, 70000 as
    // 65535, and a reachable time of 14.9 as 15. A wrong type gives the default instead, so the
    // port "6054" reads as 6053. Blanks are trimmed for peer_receiver_bind and mqtt_host but kept
    // for esphome_proxy_host. A column list loses entries that are no text; an empty list stays
    // empty, and a value that is no list gives the default columns.
    const std::vector<Case> cases = {
        {proxy_port, 6054, "6054"},
        {proxy_port, 0, "1"},
        {proxy_port, -20, "1"},
        {proxy_port, 70000, "65535"},
        {proxy_port, 8080.9, "8080"},
        {proxy_port, 1e300, "65535"},
        {proxy_port, "6054", "6053"},
        {proxy_port, true, "6053"},
        {proxy_port, Json::array({6054}), "6053"},
        {probe(settings::peer_receiver_port), 65536, "65535"},
        {probe(settings::peer_receiver_port), nullptr, "8765"},
        {probe(settings::folder_export_interval_minutes), 0, "1"},
        {probe(settings::folder_export_interval_minutes), 1441, "1440"},
        {probe(settings::folder_import_interval_minutes), "x", "2"},
        {probe(settings::folder_import_interval_minutes), 30, "30"},
        {search_seconds, std::nullopt, "5"},
        {search_seconds, 0, "1"},
        {search_seconds, 31, "30"},
        {interval, 5, "10"},
        {interval, 59.9, "59"},
        {interval, "abc", "60"},
        {interval, 1e300, "1000000000"},
        {duration, 1, "3.000000"},
        {duration, 12.5, "12.500000"},
        {duration, 45, "30.000000"},
        {duration, false, "8.000000"},
        {reachable, 3, "15"},
        {reachable, 14.9, "15"},
        {reachable, 90.5, "90"},
        {reachable, "150", "150"},
        {reachable, 1e300, std::to_string(std::numeric_limits<int>::max())},
        {unit, "F", "F"},
        {unit, "k", "K"},
        {unit, "X", "C"},
        {unit, "", "C"},
        {unit, 5, "C"},
        {bind, "  ", "0.0.0.0"},
        {bind, " 192.168.1.5 ", "192.168.1.5"},
        {bind, 0, "0.0.0.0"},
        {probe(settings::start_hidden), false, "false"},
        {probe(settings::start_hidden), "nein", "true"},
        {probe(settings::start_hidden), 0, "true"},
        {probe(settings::esphome_proxy_host), 5, ""},
        {probe(settings::esphome_proxy_host), " proxy.local ", " proxy.local "},
        {probe(settings::tray_notice_version), std::nullopt, ""},
        {probe(settings::mqtt_enabled), std::nullopt, "false"},
        {probe(settings::mqtt_host), " broker.local ", "broker.local"},
        {probe(settings::mqtt_port), std::nullopt, "1883"},
        {probe(settings::mqtt_port), 0, "1"},
        {probe(settings::mqtt_port), 65536, "65535"},
        {probe(settings::mqtt_port), 8883, "8883"},
        {probe(settings::mqtt_tls), std::nullopt, "false"},
        {probe(settings::mqtt_username), std::nullopt, ""},
        {probe(settings::mqtt_topic_prefix), std::nullopt, "hygrowart"},
        {probe(settings::mqtt_topic_prefix), "  ", "hygrowart"},
        {probe(settings::mqtt_topic_prefix), "haus/klima", "haus/klima"},
        {probe(settings::mqtt_discovery_prefix), std::nullopt, "homeassistant"},
        {columns, Json::array({"rssi", 7, "name"}), "rssi,name"},
        {columns, Json::array(), ""},
        {columns, "rssi",
            "status,name,model,address,temperature,humidity,dew_point,absolute_humidity,"
            "vapor_pressure,battery,rssi,first_seen,sightings,last_gap,max_gap,last_seen"},
    };
    // Every case gets a file with at most its own key, so no case can influence the next one.
    for (const Case& c : cases) {
        Json file_contents = Json::object();
        if (c.stored) {
            file_contents[std::string(c.probe.key)] = *c.stored;
        }
        write_text(file(), file_contents.dump());
        AppSettings settings(file(), nullptr);
        settings.load();
        // Read through the probe, so the comparison is between texts whatever the setting's type.
        // The failure message prints the stored JSON, or "(fehlt)" if the key was left out.
        EXPECT_EQ(c.probe.read(settings), c.expected)
            << c.probe.key << " = " << (c.stored ? c.stored->dump() : "(fehlt)");
    }
}

TEST_F(SettingsFile, ChangesAreStoredAsGivenAndReadBoundedAndSecondsStayWholeNumbers)
{
    AppSettings settings(file(), nullptr);
    // These three values lie below their lower bounds. set() takes them as they are, and the reads
    // below return 15, 10 and 3.
    settings.set(settings::reachable_seconds, 5);
    settings.set(settings::scan_interval_seconds, 5);
    settings.set(settings::scan_duration_seconds, 2.5);
    EXPECT_EQ(settings.get(settings::reachable_seconds), 15);
    // The scan timing goes through the same bounds as the typed reads, so its users do not see the
    // stored 5 and 2.5.
    const ScanTiming timing = settings.scan_timing();
    EXPECT_DOUBLE_EQ(timing.scan_interval_seconds, 10);
    EXPECT_DOUBLE_EQ(timing.scan_duration_seconds, 3);
    settings.save();
    Json saved = file_json();
    EXPECT_EQ(saved["reachable_seconds"], 5); // the settings dialog bounds what it stores
    EXPECT_EQ(saved["scan_duration_seconds"], 2.5);

    // A whole duration is written as the file has always had it, not as 12.0.
    settings.set(settings::scan_duration_seconds, 12);
    settings.save();
    // The comma in the searched text matters: "12.0," would also begin with 12 but does not match.
    EXPECT_NE(read_text(file()).find("\"scan_duration_seconds\": 12,"), std::string::npos) << read_text(file());

    // A device_names that is no map is never stored.
    settings.set(settings::device_names, Json::array({1}));
    // Here the value is corrected when it is set, unlike the numbers above: the snapshot shows the
    // empty map before any save or load.
    EXPECT_EQ(settings.snapshot()["device_names"], Json::object());
}

// --- Secrets

TEST_F(SettingsFile, SecretsReachTheFileOnlyProtected)
{
    // Has to exist before the first load, since the test ends by demanding that no warning was
    // logged at all.
    LogCapture log;
    auto keyring = std::make_shared<FakeKeyring>();
    AppSettings settings(file(), keyring);
    settings.load();
    settings.set(settings::peer_token, "geheimes-Token-ä");
    settings.set(settings::esphome_proxy_noise_psk, "cHNrLWZ1ZXItZGVuLXByb3h5");
    settings.set(settings::mqtt_password, "Broker-Passwort-ß");
    settings.save();

    const std::string text = read_text(file());
    // The searched pieces leave out the umlaut, so a spelling of the secret with escaped
    // characters would be found as well.
    EXPECT_EQ(text.find("geheimes-Token"), std::string::npos);
    EXPECT_EQ(text.find("cHNrLWZ1ZXItZGVuLXByb3h5"), std::string::npos);
    EXPECT_EQ(text.find("Broker-Passwort"), std::string::npos);
    const Json saved = file_json();
    // A protected secret is stored as an object that holds the method's name and a value; with
    // this backend the value is the entry's name.
    EXPECT_EQ(saved["peer_token"]["protection"], "fake");
    EXPECT_EQ(saved["esphome_proxy_noise_psk"]["protection"], "fake");
    EXPECT_EQ(saved["mqtt_password"]["protection"], "fake");
    EXPECT_EQ(saved["esphome_proxy_host"], ""); // only the secrets are touched

    // A second object on the same file and keyring stands for the next start of the program: it
    // has nothing but the file and the keyring to go by.
    AppSettings reloaded(file(), keyring);
    reloaded.load();
    EXPECT_EQ(reloaded.get(settings::peer_token), "geheimes-Token-ä");
    EXPECT_EQ(reloaded.get(settings::esphome_proxy_noise_psk), "cHNrLWZ1ZXItZGVuLXByb3h5");
    EXPECT_EQ(reloaded.get(settings::mqtt_password), "Broker-Passwort-ß");
    EXPECT_FALSE(reloaded.is_secret_unreadable(settings::peer_token));

    // Unchanged secrets are not protected again: the file stays byte for byte the same.
    const int calls = keyring->protect_calls;
    // Saving again must not call protect() for secrets that did not change. Both the call count
    // and the bytes of the file show this.
    reloaded.save();
    EXPECT_EQ(keyring->protect_calls, calls);
    EXPECT_EQ(read_text(file()), text);

    // A changed secret reuses its keyring entry instead of adding one.
    reloaded.set(settings::peer_token, "neues-Token");
    reloaded.save();
    // The entry name from the file is handed back as the previous one. Because peer_token is the
    // one changed secret, the last recorded call belongs to it.
    EXPECT_EQ(keyring->previous_seen.back(), saved["peer_token"]["value"]);
    // Three secrets were stored, so three entries remain; a new entry for the changed token would
    // make it four.
    EXPECT_EQ(keyring->entries.size(), 3U);
    EXPECT_EQ(read_text(file()).find("neues-Token"), std::string::npos);

    EXPECT_FALSE(log.mentions("geheimes-Token"));
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(SettingsFile, APlainSecretOfAnOlderFileIsAcceptedAndWrittenProtected)
{
    write_text(file(), R"({"peer_token": "alt-im-Klartext", "esphome_proxy_noise_psk": ""})");
    auto keyring = std::make_shared<FakeKeyring>();
    AppSettings settings(file(), keyring);
    settings.load();
    EXPECT_EQ(settings.get(settings::peer_token), "alt-im-Klartext");
    // No set() comes before this save: saving alone has to turn the loaded plain text into the
    // protected form.
    settings.save();
    EXPECT_EQ(read_text(file()).find("alt-im-Klartext"), std::string::npos);
    const Json saved = file_json();
    EXPECT_EQ(saved["peer_token"]["protection"], "fake");
    EXPECT_EQ(saved["esphome_proxy_noise_psk"], ""); // blank: nothing to protect
}

TEST_F(SettingsFile, AnUnreadableSecretReadsBlankAndStaysInTheFile)
{
    // Two ways to be unreadable: an entry name this keyring does not know, and a protection method
    // other than the one the backend reports.
    const std::vector<std::string> stored = {
        R"({"protection": "fake", "value": "entry-that-is-gone"})",
        R"({"protection": "dpapi", "value": "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA"})",
    };
    for (const std::string& secret : stored) {
        // Created anew in each round, so that the count of one warning refers to this secret
        // alone.
        LogCapture log;
        write_text(file(), R"({"peer_token": )" + secret + "}");
        AppSettings settings(file(), std::make_shared<FakeKeyring>());
        settings.load();
        EXPECT_EQ(settings.get(settings::peer_token), "") << secret;
        EXPECT_TRUE(settings.is_secret_unreadable(settings::peer_token)) << secret;
        // An assertion that stops the test, because the lines below access the first warning.
        // Reading the secret and asking for its state must not add a second one.
        ASSERT_EQ(log.warnings().size(), 1U) << secret;
        EXPECT_EQ(log.warnings()[0].category, "Hygrowart");
        EXPECT_NE(log.warnings()[0].text.find("peer_token"), std::string::npos);

        settings.save();
        // The stored object is written back unchanged although it could not be read. Otherwise one
        // save without the right keyring would destroy the secret for good.
        EXPECT_EQ(file_json()["peer_token"], Json::parse(secret)) << secret;

        // Entering a new value ends the unreadable state, and the next save replaces the old
        // object.
        settings.set(settings::peer_token, "neu-eingegeben");
        settings.save();
        EXPECT_FALSE(settings.is_secret_unreadable(settings::peer_token));
        EXPECT_EQ(file_json()["peer_token"]["protection"], "fake") << secret;
    }
}

TEST_F(SettingsFile, WithoutProtectionASecretIsKeptPrivateAndAWarningLogged)
{
    auto failing = std::make_shared<FakeKeyring>();
    failing->fail_protect = true;
    // A missing backend and one that refuses must lead to the same result, so both run through the
    // same checks.
    const std::vector<std::pair<const char*, std::shared_ptr<SecretProtection>>> backends
        = {{"no backend", nullptr}, {"failing backend", failing}};
    for (const auto& [name, backend] : backends) {
        LogCapture log;
        // Otherwise the second backend would load the token that the first round had left in the
        // file.
        QFile::remove(file());
        AppSettings settings(file(), backend);
        settings.load();
        settings.set(settings::peer_token, "geheim-123");
        settings.save();
        // The second save shows that the warning does not come again while the situation is
        // unchanged.
        settings.save();

        // Without a protected form the setting is a plain JSON text instead of an object.
        EXPECT_EQ(file_json()["peer_token"], "geheim-123") << name;
#ifndef _WIN32
        // Windows has no file modes: the data folder below %LOCALAPPDATA% is the user's own.
        EXPECT_EQ(file_mode(file()), 0600U) << name;
#endif
        const auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1U) << name; // once, not at every save
        EXPECT_EQ(warnings[0].category, "Hygrowart");
        EXPECT_NE(warnings[0].text.find("peer_token"), std::string::npos);
        // The warning names the setting but must not contain its value.
        EXPECT_FALSE(log.mentions("geheim-123")) << name;
    }
}

TEST_F(SettingsFile, AProtectedSecretSurvivesAStartWithoutBackend)
{
    auto keyring = std::make_shared<FakeKeyring>();
    AppSettings first(file(), keyring);
    first.load();
    first.set(settings::peer_token, "geheim");
    first.save();
    // Kept as the reference: the start without a backend must write exactly this object back.
    const Json protected_form = file_json()["peer_token"];

    AppSettings without(file(), nullptr);
    without.load();
    EXPECT_EQ(without.get(settings::peer_token), "");
    // Nothing was changed here, yet the whole file is rewritten. Storing the blank text that was
    // read would lose the secret.
    without.save();
    EXPECT_EQ(file_json()["peer_token"], protected_form);

    // With the keyring back, the secret is readable again, which works only because the stored
    // object came through the save in between.
    AppSettings later(file(), keyring);
    later.load();
    EXPECT_EQ(later.get(settings::peer_token), "geheim");
}

// --- Folders

TEST(ApplicationFolders, DataFolderOverrideMovesTheDataButNotTheControlFolder)
{
    QTemporaryDir root;
    ScopedEnvironment environment;
    // The override and the standard location point to different folders, so a mix-up of the two
    // shows. The configuration folder is moved as well, because outside Windows the platform's
    // store for the identifier lies below it.
    environment.set("HYGROWART_DATA_DIR", root.filePath(QStringLiteral("daten")))
        .set("LOCALAPPDATA", root.filePath(QStringLiteral("local")))
        .set("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")));

    const QString data = root.filePath(QStringLiteral("daten"));
    const QString standard = root.filePath(QStringLiteral("local/BrackwaldSoftware/Hygrowart"));
    EXPECT_EQ(app_data_dir(), data);
    // The temporary folder started out empty, so asking for the path has also created the folder.
    EXPECT_TRUE(QFileInfo(data).isDir());
    EXPECT_EQ(settings_path(), data + QStringLiteral("/settings.json"));
    EXPECT_EQ(control_path(), standard);
    EXPECT_TRUE(QFileInfo(standard).isDir());

    const std::string id = get_installation_id();
    EXPECT_EQ(read_text(data + QStringLiteral("/.installation")), id + "\n");
    EXPECT_FALSE(QFile::exists(standard + QStringLiteral("/.installation")));
    // Hidden entries are listed too, since the identifier's file name starts with a dot and would
    // otherwise escape this check.
    EXPECT_EQ(QDir(standard).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

TEST(ApplicationFolders, StandardFolderFollowsTheEnvironment)
{
    QTemporaryDir root;
    const QString local = root.filePath(QStringLiteral("local"));
    const QString xdg = root.filePath(QStringLiteral("xdg-data"));
    const QString override_folder = root.filePath(QStringLiteral("override"));
    // An empty optional removes the variable, while a blank text sets it to blanks. Both must
    // count as not given.
    struct Case {
        const char* name;
        std::optional<QString> data_dir;
        std::optional<QString> local_app_data;
        QString expected_data;
        QString expected_control;
    };
    const QString local_standard = local + QStringLiteral("/BrackwaldSoftware/Hygrowart");
#ifdef _WIN32
    // Windows has no XDG_DATA_HOME: without LOCALAPPDATA the user's local application data folder.
    const QString xdg_standard = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/BrackwaldSoftware/Hygrowart");
#else
    const QString xdg_standard = xdg + QStringLiteral("/BrackwaldSoftware/Hygrowart");
#endif
    // The override moves just the data folder, after trimming the blanks around it; the control
    // folder stays at the standard place in each case.
    const std::vector<Case> cases = {
        {"blank override", QStringLiteral("  \t"), local, local_standard, local_standard},
        {"override with blanks around", QStringLiteral("  ") + override_folder + QStringLiteral(" "), local,
            override_folder, local_standard},
        {"no LOCALAPPDATA", std::nullopt, std::nullopt, xdg_standard, xdg_standard},
        {"blank LOCALAPPDATA", std::nullopt, QStringLiteral(" "), xdg_standard, xdg_standard},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        // Set for every case, so that without LOCALAPPDATA the fallback outside Windows also lands
        // in the temporary folder.
        environment.set("XDG_DATA_HOME", xdg);
        c.data_dir ? environment.set("HYGROWART_DATA_DIR", *c.data_dir) : environment.unset("HYGROWART_DATA_DIR");
        c.local_app_data ? environment.set("LOCALAPPDATA", *c.local_app_data) : environment.unset("LOCALAPPDATA");
        EXPECT_EQ(app_data_dir().toStdString(), c.expected_data.toStdString()) << c.name;
        EXPECT_EQ(control_path().toStdString(), c.expected_control.toStdString()) << c.name;
        EXPECT_TRUE(QFileInfo(c.expected_data).isDir()) << c.name;
    }
}

TEST(ApplicationFolders, ProgramFolderHoldsTheExecutableAndResourcesLieBelowIt)
{
    const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // Looks for the running executable in the folder instead of comparing with a fixed path, so
    // the test holds wherever it was built.
    EXPECT_TRUE(QFileInfo::exists(QDir(project_root()).filePath(executable)));
    EXPECT_EQ(resource_path(QStringLiteral("assets/hygrowart_icon.png")),
        project_root() + QStringLiteral("/assets/hygrowart_icon.png"));
}

TEST(ApplicationFolders, ResourcesLieBesideTheProgramElseInTheInstalledDataFolder)
{
    const QTemporaryDir prefix;
    // The steps below build on each other: first no file, then the installed one, then also the
    // one beside the program. Their order decides what each check proves.
    const QString program_folder = prefix.filePath(QStringLiteral("bin"));
    const QString relative = QStringLiteral("tools/helfer.ps1");
    const QString beside = program_folder + QStringLiteral("/tools/helfer.ps1");
    const QString installed = prefix.filePath(QStringLiteral("share/hygrowart/tools/helfer.ps1"));
    // Creates an empty file together with its folders, since the lookup depends on the file being
    // there and not on its contents.
    const auto create = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };

    // Nowhere: the path beside the program, which a message about the missing file can name.
    EXPECT_EQ(resource_path_in(program_folder, relative), beside);
    create(installed);
#ifdef _WIN32
    // The Windows program folder holds its resources beside the executable; there is no other.
    EXPECT_EQ(resource_path_in(program_folder, relative).toStdString(), beside.toStdString());
#else
    EXPECT_EQ(resource_path_in(program_folder, relative).toStdString(), installed.toStdString());
#endif
    // A copy beside the program (build tree, Windows program folder) comes first.
    create(beside);
    EXPECT_EQ(resource_path_in(program_folder, relative), beside);
}

// --- Autostart

// On Windows the entry is the user's own Run value: each test keeps what was there and puts it
// back.
class AutostartEntry : public ::testing::Test {
protected:
    // Outside Windows the entry is a file below the configuration folder, so moving that folder is
    // enough to keep the user's entry out of reach.
    AutostartEntry()
    {
        _environment.set("XDG_CONFIG_HOME", _config.path());
#ifdef _WIN32
        // The user's command is read before it is removed. From here on, each test starts without
        // an entry.
        _previous = read_autostart_command();
        remove_autostart_command();
#endif
    }
#ifdef _WIN32
    // A destructor also runs after an assertion has stopped the test, so the user's entry is
    // restored in that case too. If there was none before, whatever the test wrote is removed.
    ~AutostartEntry() override
    {
        if (_previous) {
            write_autostart_command(*_previous);
        } else {
            remove_autostart_command();
        }
    }
    std::optional<std::string> _previous;
#endif
    QString entry_file() const
    {
        return _config.filePath(QStringLiteral("autostart/Hygrowart.desktop"));
    }
    // Qt reports the path with forward slashes; on Windows the command holds backslashes, so the
    // separators are converted before comparing.
    static std::string executable()
    {
        return QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString();
    }

    QTemporaryDir _config;
    ScopedEnvironment _environment;
};

TEST_F(AutostartEntry, LaunchCommandQuotesTheExecutable)
{
    EXPECT_EQ(launch_command(false).toStdString(), '"' + executable() + '"');
    // The option stands outside the quotes, so a path with blanks stays one word and the option
    // another.
    EXPECT_EQ(launch_command(true).toStdString(), '"' + executable() + "\" --autostart");
}

TEST_F(AutostartEntry, TurnsOnAndOff)
{
    EXPECT_FALSE(is_autostart_enabled());
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(is_autostart_enabled());
#ifdef _WIN32
    EXPECT_EQ(read_autostart_command(), '"' + executable() + "\" --autostart");
#else
    const std::string text = read_text(entry_file());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    // The line feeds on both sides pin the whole line, so nothing may stand before Exec or follow
    // the option.
    EXPECT_NE(text.find("\nExec=\"" + executable() + "\" --autostart\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
#endif

    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(read_autostart_command());
    EXPECT_FALSE(QFile::exists(entry_file()));
    EXPECT_FALSE(is_autostart_enabled());
    EXPECT_TRUE(set_autostart(false)); // a missing entry counts as success
}

TEST_F(AutostartEntry, OnlyAnEntryForThisExecutableCountsAsEnabled)
{
    const std::string exec = "\"" + executable() + "\" --autostart";
#ifdef _WIN32
    // The Run value holds the command itself.
    const std::vector<std::pair<std::string, bool>> commands = {
        {exec, true},
        {"  " + exec + " ", true},
        {"\"C:\\Programme\\Alt\\hygrowart.exe\" --autostart", false},
        {"\"" + executable() + "\"", false},
        {executable() + " --autostart", false},
    };
    for (const auto& [command, enabled] : commands) {
        ASSERT_TRUE(write_autostart_command(command)) << command;
        EXPECT_EQ(is_autostart_enabled(), enabled) << command;
    }
    // Index 2 is the command with the other path. Turning autostart on must replace it, so keep
    // its position when adding cases.
    ASSERT_TRUE(write_autostart_command(commands[2].first));
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(is_autostart_enabled());
#else
    struct Case {
        const char* name;
        std::string contents;
        bool enabled;
    };
    // The Exec value has to name this program and carry the option, and a switch-off key or
    // another group overrules a matching command. An unquoted program counts here, unlike in the
    // Windows table above. The third case is used again after the loop as the entry of another
    // path, so its position matters.
    const std::vector<Case> cases = {
        {"this program", "[Desktop Entry]\nExec=" + exec + "\n", true},
        {"blanks around", "[Desktop Entry]\nExec =   " + exec + "  \n", true},
        {"another path", "[Desktop Entry]\nExec=\"/opt/alt/hygrowart\" --autostart\n", false},
        {"without the option", "[Desktop Entry]\nExec=\"" + executable() + "\"\n", false},
        {"unquoted program", "[Desktop Entry]\nExec=" + executable() + " --autostart\n", true},
        {"switched off in the session", "[Desktop Entry]\nExec=" + exec + "\nX-GNOME-Autostart-enabled=false\n", false},
        {"hidden", "[Desktop Entry]\nHidden=true\nExec=" + exec + "\n", false},
        {"in another group", "[Desktop Action x]\nExec=" + exec + "\n", false},
        {"unterminated quote", "[Desktop Entry]\nExec=\"" + executable() + " --autostart\n", false},
    };
    for (const Case& c : cases) {
        write_text(entry_file(), c.contents);
        EXPECT_EQ(is_autostart_enabled(), c.enabled) << c.name;
    }
    // Turning it on again rewrites the entry for this program.
    write_text(entry_file(), cases[2].contents);
    ASSERT_TRUE(set_autostart(true));
    EXPECT_TRUE(is_autostart_enabled());
#endif
}

TEST_F(AutostartEntry, ProgramPathsWithSpecialCharactersSurviveTheDesktopQuoting)
{
    // Two layers of escaping lie on top of each other. Inside the quotes a backslash goes before a
    // quote, backtick, dollar sign or backslash; then every backslash is doubled for the file. So
    // $ becomes \\$ and one backslash becomes four. A percent sign is doubled because it
    // introduces a field code. In the third case the inner quote belongs to the path, so the
    // program does not end at the first quote found.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("/opt/Mein Programm/hygrowart" --autostart)", R"(Exec="/opt/Mein Programm/hygrowart" --autostart)"},
        {R"("/opt/a$b/c\d/`x`/hygrowart" --autostart)", R"(Exec="/opt/a\\$b/c\\\\d/\\`x\\`/hygrowart" --autostart)"},
        {R"("/opt/100%/hy"g/hygrowart" --autostart)", R"(Exec="/opt/100%%/hy\\"g/hygrowart" --autostart)"},
        {R"("/opt/hygrowart")", R"(Exec="/opt/hygrowart")"},
    };
    for (const auto& [command, exec_line] : cases) {
        ASSERT_TRUE(write_autostart_command(command)) << command;
#ifndef _WIN32
        // The quoting of a .desktop file; the Run value on Windows holds the text as it is.
        EXPECT_NE(read_text(entry_file()).find("\n" + exec_line + "\n"), std::string::npos) << command << "\n"
                                                                                            << read_text(entry_file());
#endif
        // Reading must undo precisely what writing did, on both platforms.
        EXPECT_EQ(read_autostart_command(), command);
    }
}

TEST_F(AutostartEntry, AFolderThatCannotBeCreatedIsAFailure)
{
#ifdef _WIN32
    GTEST_SKIP() << "Unter Windows steht der Autostart in der Registry, einen Ordner dafür gibt es nicht.";
#endif
    // An ordinary file takes the place of the autostart folder, so the folder cannot be created
    // and the entry cannot be written.
    write_text(_config.filePath(QStringLiteral("autostart")), "kein Ordner");
    EXPECT_FALSE(set_autostart(true));
    EXPECT_FALSE(is_autostart_enabled());
}

// --- Installation identifier

TEST(InstallationIdText, UsualFormsOfVersion4AreAcceptedInCanonicalForm)
{
    const std::string canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    // The first digit of the third group is the version and has to be 4. The first digit of the
    // fourth group carries the variant: 9 is accepted, 7 is not. Capitals, a pair of braces, the
    // urn prefix and missing hyphens are all tolerated, but blanks are not; whoever reads a file
    // has to trim them first.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", canonical},
        {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", canonical},
        {"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}", canonical},
        {"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", canonical},
        {"3f2504e04f8941d39a0c0305e82c3301", canonical},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", std::nullopt}, // version 1
        {"3f2504e0-4f89-41d3-7a0c-0305e82c3301", std::nullopt}, // not the RFC 4122 variant
        {"3f2504e0-4f89-41d3-9a0c-0305e82c330", std::nullopt},
        {"3f2504e0-4f89-41d3-9a0c-0305e82c3301x", std::nullopt},
        {"3f2504e0+4f89-41d3-9a0c-0305e82c3301", std::nullopt},
        {"3g2504e0-4f89-41d3-9a0c-0305e82c3301", std::nullopt},
        {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301", std::nullopt},
        {" 3f2504e0-4f89-41d3-9a0c-0305e82c3301", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(canonical_uuid4(text), expected) << text;
    }
}

namespace {

class FakeRegistryValue final : public InstallationIdStore {
public:
    // Waits before taking the lock, so simultaneous readers wait side by side and not one after
    // the other. A failing read looks the same as a missing value.
    std::optional<std::string> read() override
    {
        std::this_thread::sleep_for(read_delay);
        const std::lock_guard lock(_mutex);
        return fail_read ? std::nullopt : value;
    }
    // Counts the attempt before it may fail, so tests can tell a refused write from one that was
    // never tried. A refused write leaves the old value in place.
    bool write(const std::string& id) override
    {
        const std::lock_guard lock(_mutex);
        ++writes;
        if (fail_write) {
            return false;
        }
        value = id;
        return true;
    }
    std::optional<std::string> value;
    int writes = 0;
    std::chrono::milliseconds read_delay {0}; // a slow registry widens any window between reading and writing
    bool fail_read = false;
    bool fail_write = false;

private:
    std::mutex _mutex;
};

// Three different valid identifiers, so the result shows which place it was taken from.
const std::string ID_A = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string ID_B = "0b9d8c7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";
const std::string ID_C = "d4c3b2a1-0f9e-4d8c-b7a6-958473625140";
// Well formed but of version 1, so it has to be passed over like a damaged value.
const std::string ID_VERSION_1 = "c232ab00-9414-11ec-b3c8-9e6bdeced846";

} // namespace

// The identifier is kept in three places: two files in the data folder and a registry value. The
// registry is replaced by a fake, so the user's own value stays out of these tests.
class InstallationId : public ::testing::Test {
protected:
    QString hidden_file() const { return _data.filePath(QStringLiteral(".installation")); }
    QString text_file() const { return _data.filePath(QStringLiteral("installation-id.txt")); }
    QTemporaryDir _data;
    FakeRegistryValue _registry;
};

TEST_F(InstallationId, ThePlacesAreReconciled)
{
    struct Case {
        const char* name;
        std::optional<std::string> hidden, registry, text; // file contents and registry value
        std::optional<std::string> expected; // nothing: a new identifier
        std::optional<std::string> hidden_after; // nothing: the identifier and a line feed
    };
    // The same identifier as ID_A in another spelling, to show that places are compared by meaning
    // and not by text.
    const std::string upper_braced = "{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
    // The hidden file is asked first, then the registry, then the text file; a place with an
    // unusable value is passed over. With "kaputt" in the hidden file and ID_B in the registry,
    // ID_B wins over the text file's ID_C. A hidden file with a valid identifier keeps its
    // spelling, as the cases with braces and with blanks show.
    const std::vector<Case> cases = {
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"only the text file", std::nullopt, std::nullopt, ID_A + "\n", ID_A, std::nullopt},
        {"version 1 in the hidden file", ID_VERSION_1 + "\n", ID_B, std::nullopt, ID_B, std::nullopt},
        {"upper case in braces", upper_braced + "\n", std::nullopt, std::nullopt, ID_A, upper_braced + "\n"},
        {"hidden file first", ID_A + "\n", ID_B, ID_C + "\n", ID_A, std::nullopt},
        {"registry before text file", "kaputt", ID_B, ID_C + "\n", ID_B, std::nullopt},
        {"blanks around", "  " + ID_A + " \r\n", std::nullopt, std::nullopt, ID_A, "  " + ID_A + " \r\n"},
        {"not ASCII", ID_A + "\xc3\xa4", std::nullopt, ID_C + "\n", ID_C, std::nullopt},
        {"invalid registry value", std::nullopt, "{" + ID_A, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each run fills all three places, so both files are removed and a new registry is used
        // before the next case.
        QFile::remove(hidden_file());
        QFile::remove(text_file());
        if (c.hidden) {
            write_text(hidden_file(), *c.hidden);
        }
        if (c.text) {
            write_text(text_file(), *c.text);
        }
        FakeRegistryValue registry;
        registry.value = c.registry;

        const std::string id = get_installation_id(_data.path(), registry);
        if (c.expected) {
            EXPECT_EQ(id, *c.expected) << c.name;
        } else {
            // The result equals its own canonical form, which shows that a newly made identifier
            // is a valid version 4 in the usual spelling.
            EXPECT_EQ(canonical_uuid4(id), id) << c.name;
            // The last case holds ID_A behind an unclosed brace; it must not be salvaged from
            // there.
            EXPECT_NE(id, ID_A) << c.name;
        }
        // Whichever place supplied the identifier, afterwards all three hold it.
        EXPECT_EQ(read_text(hidden_file()), c.hidden_after.value_or(id + "\n")) << c.name;
        EXPECT_EQ(read_text(text_file()), id + "\n") << c.name;
        EXPECT_EQ(registry.value, id) << c.name;
    }
}

TEST_F(InstallationId, PlacesThatAgreeAreLeftAlone)
{
    // Text file and registry hold the same identifier in two spellings, and the hidden file is
    // missing. Only the missing place may be written; rewriting the others to the canonical
    // spelling would count as a change.
    write_text(text_file(), "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B\n");
    _registry.value = "6F1C2A3B4D5E4F608A7B9C0D1E2F3A4B";
    EXPECT_EQ(get_installation_id(_data.path(), _registry), ID_A);
    EXPECT_EQ(_registry.writes, 0);
    EXPECT_EQ(read_text(text_file()), "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B\n");
    EXPECT_EQ(read_text(hidden_file()), ID_A + "\n");

    // This time the hidden file exists and comes first, and there is still nothing to write.
    EXPECT_EQ(get_installation_id(_data.path(), _registry), ID_A);
    EXPECT_EQ(_registry.writes, 0);
}

TEST_F(InstallationId, ARegistryFailureIsIgnored)
{
    _registry.fail_read = true;
    _registry.fail_write = true;
    // With the registry failing, the text file is the one place left that can supply an
    // identifier.
    write_text(text_file(), ID_C + "\n");
    EXPECT_EQ(get_installation_id(_data.path(), _registry), ID_C);
    EXPECT_EQ(read_text(hidden_file()), ID_C + "\n");
    // The failed read counts as a missing value, so one write is tried. Its failure neither raises
    // an error nor leads to another attempt.
    EXPECT_EQ(_registry.writes, 1);
}

TEST_F(InstallationId, AnUnwritableDataFolderIsRaised)
{
    // The data folder's path names an ordinary file, so the identifier cannot be stored below it.
    write_text(_data.filePath(QStringLiteral("datei")), "x");
    EXPECT_THROW(get_installation_id(_data.filePath(QStringLiteral("datei")), _registry), std::runtime_error);
}

TEST_F(InstallationId, SimultaneousFirstRunsAgreeOnOneIdentifier)
{
    // The delay keeps the threads together in the phase where nothing is stored yet. Without
    // coordination, several of them would each make up an identifier of their own.
    _registry.read_delay = std::chrono::milliseconds(20);
    // Sized in advance: every thread writes to its own element through a reference, which a
    // growing vector would invalidate.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::string& id : ids) {
        threads.emplace_back([&] { id = get_installation_id(_data.path(), _registry); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& id : ids) {
        EXPECT_EQ(id, ids.front());
    }
    // The agreed identifier must also be the stored one, or the next start would come up with a
    // different value.
    EXPECT_EQ(read_text(hidden_file()), ids.front() + "\n");
}

#ifdef _WIN32
TEST(InstallationIdRegistryValue, LivesUnderTheUsersProgramKey)
{
    // The user's own value: kept and put back.
    const std::wstring key = L"Software\\BrackwaldSoftware\\Hygrowart";
    const std::wstring name = L"k_4f1d8a7e2c";
    // Read before the deletion, so the end of the test can restore it. The deletion has to report
    // success even when there was no value.
    const std::optional<std::string> previous = windows::read_user_text_value(key, name);
    ASSERT_TRUE(windows::delete_user_value(key, name));
    const auto store = platform_installation_id_store();
    EXPECT_EQ(store->read(), std::nullopt);
    EXPECT_TRUE(store->write(ID_A));
    EXPECT_EQ(store->read(), ID_A);
    // Reads past the store, directly by key and name, so the test fixes the place itself and not
    // just that the store can read back what it wrote.
    EXPECT_EQ(windows::read_user_text_value(key, name), ID_A);
    if (previous) {
        windows::write_user_text_value(key, name, *previous);
    } else {
        windows::delete_user_value(key, name);
    }
}
#else
TEST(InstallationIdRegistryValue, LivesInTheUsersConfigurationFolder)
{
    QTemporaryDir config;
    ScopedEnvironment environment;
    // Set before the store is created, so that the store finds the temporary folder and not the
    // user's own.
    environment.set("XDG_CONFIG_HOME", config.path());
    const auto store = platform_installation_id_store();
    EXPECT_EQ(store->read(), std::nullopt);
    ASSERT_TRUE(store->write(ID_A));
    EXPECT_EQ(store->read(), ID_A);
    const std::string text = read_text(config.filePath(QStringLiteral("BrackwaldSoftware/Hygrowart.conf")));
    // Checks the raw line in the configuration file: renaming the value would make installed
    // programs lose sight of their identifier.
    EXPECT_NE(text.find("k_4f1d8a7e2c=" + ID_A), std::string::npos) << text;
}
#endif

#ifndef _WIN32

// --- The Secret Service client against GNOME Keyring on a private bus of its own, so the
// user's own keyring is never touched.

namespace {

const QString SECRETS_SERVICE = QStringLiteral("org.freedesktop.secrets");

// How long the backend waits for the keyring's answer to one call. A wait for a service to be
// started or for a prompt to be answered ends only there, so calls that took less than that got
// their answer at once; how much less depends on the machine, not on the program.
constexpr qint64 KEYRING_CALL_TIMEOUT_MS = 2000;

// Only builds the message. The caller appends the arguments and sends it over the private bus.
QDBusMessage secret_service_call(const QString& path, const QString& interface, const QString& method)
{
    return QDBusMessage::createMethodCall(SECRETS_SERVICE, path, interface, method);
}

} // namespace

class SecretServiceKeyring : public ::testing::Test {
protected:
    // This work is done here and not in a constructor, because skipping and fatal assertions need
    // a function they can return from; the test body is then not run.
    void SetUp() override
    {
        const QString dbus_daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        _keyring_program = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (dbus_daemon.isEmpty() || _keyring_program.isEmpty()) {
            GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing (tools/setup.sh installs them)";
        }
        // Staying in the foreground keeps the daemon a direct child, so TearDown() can end it. It
        // prints its address to standard output, from where it is read below.
        _bus_daemon.start(dbus_daemon,
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(_bus_daemon.waitForReadyRead(10000));
        _address = QString::fromUtf8(_bus_daemon.readLine()).trimmed();
        // Connects by address and not to the session bus, so these tests do not reach the keyring
        // of the logged-in user.
        _bus = QDBusConnection::connectToBus(_address, BUS_NAME);
        ASSERT_TRUE(_bus.isConnected());
    }

    // Also runs after a skipped or failed SetUp(), hence the check for processes that are not
    // running. The keyring is ended before the bus it is connected to; a process that does not
    // stop within five seconds is killed.
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(BUS_NAME);
        for (QProcess* process : {&_keyring, &_bus_daemon}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }

    // Separate from SetUp(), because one test needs the bus without a running keyring.
    void start_keyring()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the daemon to the private bus, and its home, data and runtime folders to a
        // temporary one, so no existing keyring files are used.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
        environment.insert(QStringLiteral("HOME"), _home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), _home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), _home.path());
        _keyring.setProcessEnvironment(environment);
        _keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The unlock option makes the daemon read a password from standard input. With it, a new
        // keyring is created and opened without a prompt.
        _keyring.start(_keyring_program,
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        ASSERT_TRUE(_keyring.waitForStarted(10000));
        // Without an event loop the password only reaches the pipe while we wait for it.
        _keyring.write("Passwort des Testschlüsselbunds");
        ASSERT_TRUE(_keyring.waitForBytesWritten(10000));
        // The end of the input marks the end of the password; the daemon would otherwise go on
        // waiting for more.
        _keyring.closeWriteChannel();
        // A started process is not yet ready to answer. The loop waits for its name on the bus, at
        // most 100 times 100 ms, that is ten seconds.
        for (int attempt = 0; attempt < 100 && !_bus.interface()->isServiceRegistered(SECRETS_SERVICE); ++attempt) {
            QThread::msleep(100);
        }
        ASSERT_TRUE(_bus.interface()->isServiceRegistered(SECRETS_SERVICE).value())
            << "state " << _keyring.state() << " exit " << _keyring.exitCode() << " out "
            << _keyring.readAllStandardOutput().toStdString();
    }

    // Asks the keyring itself for the entries carrying the program's attribute, independently of
    // the backend. A reply without arguments gives -1, so a failed call is not mistaken for an
    // empty keyring.
    int stored_items()
    {
        QDBusMessage search = secret_service_call(QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
        // The map type has to be registered before it is appended, otherwise Qt cannot put it into
        // the message.
        qDBusRegisterMetaType<QMap<QString, QString>>();
        search << QVariant::fromValue(
            QMap<QString, QString> {{QStringLiteral("application"), QStringLiteral("Hygrowart")}});
        const QDBusMessage reply = _bus.call(search);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // The reply carries two lists, the unlocked and the locked items; the first one is
        // counted.
        return reply.arguments().isEmpty()
            ? -1
            : static_cast<int>(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size());
    }

    // Locks the collection behind the default alias, so the backend meets a keyring that is
    // present but closed.
    void lock_default_collection()
    {
        QDBusMessage lock = secret_service_call(QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lock << QVariant::fromValue(
            QList<QDBusObjectPath> {QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/aliases/default"))});
        const QDBusMessage reply = _bus.call(lock);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    static inline const QString BUS_NAME = QStringLiteral("hygrowart-test-keyring");
    QTemporaryDir _home;
    QString _keyring_program;
    QProcess _bus_daemon;
    QProcess _keyring;
    QString _address;
    // The connection type has no default constructor, so it starts as an unconnected one until
    // SetUp() replaces it.
    QDBusConnection _bus {QString()};
};

TEST_F(SecretServiceKeyring, WithoutAServiceThereIsNoBackendAndNoWait)
{
    QElapsedTimer timer;
    timer.start();
    // A null result is a normal answer here: the settings accept it and work without protection.
    EXPECT_EQ(secret_service_protection(_bus), nullptr);
    EXPECT_LT(timer.elapsed(), KEYRING_CALL_TIMEOUT_MS);
    // The bus knows how to start GNOME Keyring; asking only the bus left it unstarted.
    EXPECT_FALSE(_bus.interface()->isServiceRegistered(SECRETS_SERVICE).value());
}

TEST_F(SecretServiceKeyring, SecretsLiveInTheKeyringAndTheFileKeepsOnlyTheirName)
{
    start_keyring();
    const auto backend = secret_service_protection(_bus);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->method(), "secret-service");

    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("settings.json"));
    AppSettings settings(file, backend);
    settings.load();
    settings.set(settings::peer_token, "Token-äöü-1");
    settings.save();
    settings.set(settings::peer_token, "Token-äöü-2");
    settings.save();
    EXPECT_EQ(read_text(file).find("Token-"), std::string::npos);
    EXPECT_EQ(stored_items(), 1); // the changed secret replaced its entry

    // A new backend and new settings, so the secret can come only from the keyring, by way of the
    // name in the file.
    AppSettings reloaded(file, secret_service_protection(_bus));
    reloaded.load();
    EXPECT_EQ(reloaded.get(settings::peer_token), "Token-äöü-2");

    const std::string id = Json::parse(read_text(file))["peer_token"]["value"].get<std::string>();
    EXPECT_EQ(backend->unprotect("esphome_proxy_noise_psk", id), std::nullopt); // entries belong to one key
    // A well-formed name without an entry gives no value, just like the wrong key above.
    EXPECT_EQ(backend->unprotect("peer_token", "00000000-0000-4000-8000-000000000000"), std::nullopt);
}

TEST_F(SecretServiceKeyring, ALockedKeyringFailsAtOnceInsteadOfPrompting)
{
    start_keyring();
    const auto backend = secret_service_protection(_bus);
    ASSERT_NE(backend, nullptr);
    // Stored while the keyring is still open, so the failures below are due to the lock and not to
    // a missing entry.
    const std::optional<std::string> id = backend->protect("peer_token", "vor-dem-Sperren", "");
    ASSERT_TRUE(id.has_value());
    lock_default_collection();

    // Started after locking, so it measures only the two calls. Together they must stay below the
    // limit of a single call, which shows that neither of them waited for a prompt.
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(backend->unprotect("peer_token", *id), std::nullopt);
    EXPECT_EQ(backend->protect("peer_token", "nach-dem-Sperren", *id), std::nullopt);
    EXPECT_LT(timer.elapsed(), KEYRING_CALL_TIMEOUT_MS);
}

#endif
