// Installs the build into a folder of its own with `cmake --install`, as a package would, and
// starts the installed program from there: every file it ships must land where it looks.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include "support/program_environment.h"
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// An exit_code of -1 means there was no normal exit: the program did not start, ran out of time or
// crashed. In the first two cases out holds a message naming the program instead of its output.
struct Outcome {
    int exit_code = -1;
    QString out;
};

// Blocks until the program ends. Standard error is merged into out, so a comparison with the exact
// text of out also fails on an unexpected warning.
Outcome run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
    int timeout_ms = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        return {-1, program + QStringLiteral(" did not start")};
    }
    if (!process.waitForFinished(timeout_ms)) {
        // The second wait lets the killed process end before the QProcess object is destroyed.
        process.kill();
        process.waitForFinished();
        return {-1, program + QStringLiteral(" did not finish")};
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned into -1
    // here.
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {code, QString::fromUtf8(process.readAll())};
}

// A file that cannot be opened gives an empty string, just like an empty file. That lets callers
// poll a log that does not exist yet: they simply find no match.
QString text_of(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Width and height from a PNG file's header, or (0, 0) when it is no PNG.
std::pair<int, int> png_size(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {0, 0};
    }
    // The 24 bytes are the 8-byte signature, the 4-byte length and 4-byte type of the first chunk,
    // then width at offset 16 and height at offset 20, 4 bytes each.
    const QByteArray head = file.read(24);
    if (head.size() < 24 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR") {
        return {0, 0};
    }
    // PNG stores numbers with the highest byte first. The bytes 0, 0, 1, 0 run through 0, 0, 1 and
    // end at 256. Without the cast to unsigned char, a byte above 127 could count as negative
    // where char is signed.
    const auto number = [&](int at) {
        int value = 0;
        for (int index = at; index < at + 4; ++index) {
            value = value * 256 + static_cast<unsigned char>(head[index]);
        }
        return value;
    };
    return {number(16), number(20)};
}

// Paths are relative to the folder, and the set makes the comparison independent of the order in
// which the directory is read. Hidden files are included; folders are not, so an empty one goes
// unnoticed.
std::set<std::string> files_below(const QString& folder)
{
    std::set<std::string> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.insert(QDir(folder).relativeFilePath(it.next()).toStdString());
    }
    return files;
}

const QStringList EXECUTABLES = {QStringLiteral("hygrowart"), QStringLiteral("hygrowart-reader"),
    QStringLiteral("hygrowart-cli"), QStringLiteral("hygrowart-proxy-sim")};
const QList<int> ICON_SIZES = {16, 24, 32, 48, 64, 128, 256};
// This path is used twice: below the source folder to see whether the script exists, and below
// share/hygrowart as the place where it is installed.
const QString FIREWALL_SCRIPT = QStringLiteral("tools/configure_govee_firewall.ps1");

// googletest builds a new fixture for each test, so every test installs into empty folders and
// starts with no data from another test. The temporary folders are removed with the fixture.
class Installation : public ::testing::Test {
protected:
    // The members are already constructed when this body runs, so _home has its path by the time
    // the environment is derived from it.
    Installation() { _environment = hygrowart::testing::program_environment(_home, data_folder()); }

    QString installed(const QString& relative) const { return _prefix.filePath(relative); }
    QString data_folder() const { return _home.filePath(QStringLiteral("daten")); }
    QString log_text() const { return text_of(QDir(data_folder()).filePath(QStringLiteral("hygrowart.log"))); }

    // The failed expectation records the output of cmake, while the returned bool lets the caller
    // stop with ASSERT_TRUE. An ASSERT cannot be used in here, because it needs a function
    // returning void.
    bool install()
    {
        const Outcome outcome = run(QStringLiteral(HYGROWART_CMAKE_COMMAND),
            {QStringLiteral("--install"), QStringLiteral(HYGROWART_BUILD_DIR), QStringLiteral("--prefix"),
                _prefix.path()},
            _environment);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.out.toStdString();
        return outcome.exit_code == 0;
    }

    // The condition is tested before the deadline, so it runs at least once, and once more after
    // the last sleep. The steady clock keeps a change of the system time from shortening or
    // stretching the wait.
    static bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QThread::msleep(50);
        }
        return true;
    }

    // Installed files and program data live in separate folders, so listing _prefix shows only
    // what the installation put there.
    QTemporaryDir _prefix;
    QTemporaryDir _home;
    QProcessEnvironment _environment;
};

} // namespace

TEST_F(Installation, PutsTheProgramsTheirFilesAndTheMenuEntryInPlace)
{
    ASSERT_TRUE(install());

    std::set<std::string> expected;
    for (const QString& name : EXECUTABLES) {
        expected.insert("bin/" + name.toStdString());
        EXPECT_TRUE(QFileInfo(installed(QStringLiteral("bin/") + name)).isExecutable()) << name.toStdString();
    }
    expected.insert("share/applications/hygrowart.desktop");
    expected.insert("lib/systemd/user/hygrowart-headless.service");
    expected.insert("share/hygrowart/assets/hygrowart_icon.png");
    for (const int size : ICON_SIZES) {
        // arg() replaces both %1 marks at once: 48 gives
        // share/icons/hicolor/48x48/apps/hygrowart.png. The size check then catches an image that
        // lies in the folder of another size; a missing file yields (0, 0) and fails too.
        const QString icon = QStringLiteral("share/icons/hicolor/%1x%1/apps/hygrowart.png").arg(size);
        expected.insert(icon.toStdString());
        EXPECT_EQ(png_size(installed(icon)), std::make_pair(size, size)) << icon.toStdString();
    }
    // The script is expected only if the source tree has it, so the exact comparison below holds
    // with and without it.
    if (QFileInfo::exists(QDir(QStringLiteral(HYGROWART_SOURCE_DIR)).filePath(FIREWALL_SCRIPT))) {
        expected.insert("share/hygrowart/" + FIREWALL_SCRIPT.toStdString());
    }
    // Exactly these: no test program, library or header slips into a package.
    EXPECT_EQ(files_below(_prefix.path()), expected);

    // The menu entry starts the installed tray program with its window and names the theme icon.
    const QString entry = installed(QStringLiteral("share/applications/hygrowart.desktop"));
    // After the split, contains() compares whole lines, so an entry with extra arguments or a
    // longer value does not match.
    const QStringList lines = text_of(entry).split(u'\n');
    EXPECT_TRUE(lines.contains(QStringLiteral("Name=Hygrowart")));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("Comment=Govee-H5075-Thermo-Hygrometer lokal aufzeichnen und auswerten")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=hygrowart --show")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Icon=hygrowart")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Categories=Utility;")));
    // This tool must be installed where the tests run; if it cannot be started, run() returns -1
    // and the test fails.
    const Outcome validated = run(QStringLiteral("desktop-file-validate"), {entry}, _environment);
    EXPECT_EQ(validated.exit_code, 0) << validated.out.toStdString();

    // The collector's user unit starts the installed program without a window.
    const QStringList unit
        = text_of(installed(QStringLiteral("lib/systemd/user/hygrowart-headless.service"))).split(u'\n');
    EXPECT_TRUE(unit.contains(QStringLiteral("ExecStart=hygrowart --headless")));
    EXPECT_TRUE(unit.contains(QStringLiteral("WantedBy=default.target")));
}

TEST_F(Installation, TheInstalledProgramStartsFindsItsFilesAndQuits)
{
    ASSERT_TRUE(install());
    const QString program = installed(QStringLiteral("bin/hygrowart"));

    // The program, the build and the package tell the same version.
    const Outcome version = run(program, {QStringLiteral("--version")}, _environment);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, QStringLiteral("Hygrowart " HYGROWART_VERSION "\n"));
    const QString package_config = text_of(QStringLiteral(HYGROWART_BUILD_DIR "/CPackConfig.cmake"));
    EXPECT_TRUE(package_config.contains(QStringLiteral("set(CPACK_PACKAGE_VERSION \"" HYGROWART_VERSION "\")")))
        << "CPACK_PACKAGE_VERSION in CPackConfig.cmake differs";

    // run() would wait for the end, but this instance has to stay alive while a second process
    // asks it to quit.
    QProcess started;
    started.setProcessEnvironment(_environment);
    started.setProcessChannelMode(QProcess::ForwardedChannels);
    started.start(program, {});
    ASSERT_TRUE(started.waitForStarted(10000));
    // The checks after this one read the log without waiting again, so their lines must already be
    // written when this one appears.
    EXPECT_TRUE(wait_until([&] { return log_text().contains(QStringLiteral("App gestartet")); }))
        << log_text().toStdString();

    // The icon from the installed data folder; the patterns from hyphen-de, which the package
    // depends on.
    const QString icon
        = QFileInfo(_prefix.path()).canonicalFilePath() + QStringLiteral("/share/hygrowart/assets/hygrowart_icon.png");
    EXPECT_TRUE(
        log_text().contains(QStringLiteral("Programmdateien: Symbol=") + icon + QStringLiteral(" Trennmuster=/")))
        << log_text().toStdString();

    const Outcome quit = run(program, {QStringLiteral("--quit")}, _environment);
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_EQ(quit.out, QStringLiteral("Hygrowart: Beenden wurde angefordert.\n"));
    EXPECT_TRUE(started.waitForFinished(15000));
    EXPECT_EQ(started.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(started.exitCode(), 0);
    // Failed expectations do not end the test, so an instance that ignored the request still gets
    // here and is killed.
    if (started.state() != QProcess::NotRunning) {
        started.kill();
        started.waitForFinished();
    }
}

TEST_F(Installation, TheInstalledProgramAsksTheUpdateServiceOnceADay)
{
    ASSERT_TRUE(install());
    const QString program = installed(QStringLiteral("bin/hygrowart"));

    // The update service of this test, which counts what it is asked.
    std::mutex mutex;
    // The handler fills this from the server's threads while the test reads its size, so both
    // sides take the mutex.
    std::vector<httplib::Params> queries;
    httplib::Server service;
    service.Get("/version.json", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(mutex);
        queries.push_back(request.params);
        response.set_content(R"({"version": "2099.1.1"})", "application/json");
    });
    // Binding before listening yields the free port that the URL below needs, and avoids a clash
    // with a fixed one.
    const int port = service.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { service.listen_after_bind(); });
    // A stop before the accept loop runs would be lost.
    while (!service.is_running()) {
        std::this_thread::yield();
    }
    _environment.insert(
        QStringLiteral("HYGROWART_UPDATE_URL"), QStringLiteral("http://127.0.0.1:%1/version.json").arg(port));
    const auto asked = [&] {
        const std::lock_guard lock(mutex);
        return queries.size();
    };
    const QString logged = QStringLiteral("Update-Prüfung: Neue Version 2099.1.1 verfügbar. Erforderlich ab: ");

    // Two starts on one day: the first asks and keeps the answer, the second only reads it.
    for (const qsizetype start : {1, 2}) {
        QProcess started;
        started.setProcessEnvironment(_environment);
        started.setProcessChannelMode(QProcess::ForwardedChannels);
        started.start(program, {});
        ASSERT_TRUE(started.waitForStarted(10000));
        // Both starts share a data folder and its log, so the count grows with each start. Waiting
        // for exactly 2 in the second round keeps the line left by the first from satisfying the
        // check.
        EXPECT_TRUE(wait_until([&] { return log_text().count(logged) == start; })) << log_text().toStdString();
        EXPECT_EQ(run(program, {QStringLiteral("--quit")}, _environment).exit_code, 0);
        EXPECT_TRUE(started.waitForFinished(15000));
        if (started.state() != QProcess::NotRunning) {
            started.kill();
            started.waitForFinished();
        }
        // Checked after quitting, so a request sent by the --quit call would be counted as well.
        // The total must be 1 in both rounds.
        EXPECT_EQ(asked(), 1U);
    }
    // stop() has to come before join(), as the thread only ends once listening ends. After the
    // join nothing writes to queries any more, so it is read below without the mutex.
    service.stop();
    serving.join();

    // An ASSERT, because the lookup below calls front(), which is undefined on an empty vector.
    ASSERT_EQ(queries.size(), 1U);
    // The placeholder makes a missing parameter distinguishable from an empty one in the failure
    // message.
    const auto value = [&](const std::string& key) {
        const auto found = queries.front().find(key);
        return found == queries.front().end() ? std::string("(fehlt)") : found->second;
    };
    EXPECT_EQ(value("version"), HYGROWART_VERSION);
    EXPECT_EQ(value("platform"), "linux");
    // The file holds the id followed by a line break, which is added to the sent value before
    // comparing.
    EXPECT_EQ(QString::fromStdString(value("installation_id")) + u'\n',
        text_of(QDir(data_folder()).filePath(QStringLiteral(".installation"))));
    const QString state = text_of(QDir(data_folder()).filePath(QStringLiteral("update-state.json")));
    // The search is textual, so it also depends on the single space after the colon in the written
    // JSON.
    EXPECT_TRUE(state.contains(QStringLiteral("\"seen_version\": \"2099.1.1\""))) << state.toStdString();
}
