// The firewall set-up without Windows: the PowerShell command text and its quoting, the command
// line PowerShell is started with, and every ending of the elevated script, with a stand-in for
// the start of PowerShell.

#include "exchange/windows_firewall.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace hygrowart;

namespace {

// Expected text around the argument list in every command this test file builds. -Verb RunAs asks
// for elevation, -PassThru hands back the process object and -Wait holds until it ends, so that
// $process.ExitCode can become the exit code of the outer PowerShell.
const QString PREFIX = QStringLiteral("$process = Start-Process -FilePath 'powershell.exe' -ArgumentList @(");
const QString SUFFIX = QStringLiteral(") -Verb RunAs -WindowStyle Hidden -Wait -PassThru; exit $process.ExitCode");

TEST(FirewallCommand, QuotesEveryArgumentSoThatPathsReachPowerShellIntact)
{
    struct Case {
        QString script;
        bool central;
        QString arguments; // between the parentheses of @(…)
    };
    // Inside a single-quoted PowerShell string only the apostrophe needs care, and it is written
    // twice. The last script name consists of two apostrophes: doubled they make four, and the
    // enclosing pair brings the argument to six.
    const Case cases[] = {
        {QStringLiteral("C:/Programme/Hygrowart/tools/configure_govee_firewall.ps1"), false,
            QStringLiteral("'-NoProfile','-ExecutionPolicy','Bypass','-File',"
                           "'C:/Programme/Hygrowart/tools/configure_govee_firewall.ps1'")},
        {QStringLiteral("C:/Programme/Hygrowart/tools/configure_govee_firewall.ps1"), true,
            QStringLiteral("'-NoProfile','-ExecutionPolicy','Bypass','-File',"
                           "'C:/Programme/Hygrowart/tools/configure_govee_firewall.ps1','-CentralComputer'")},
        // An installation folder with an apostrophe, blanks and letters beyond ASCII.
        {QStringLiteral("D:/Jürgen's Programme/Hygro wart/tools/f.ps1"), true,
            QStringLiteral("'-NoProfile','-ExecutionPolicy','Bypass','-File',"
                           "'D:/Jürgen''s Programme/Hygro wart/tools/f.ps1','-CentralComputer'")},
        {QStringLiteral("''"), false, QStringLiteral("'-NoProfile','-ExecutionPolicy','Bypass','-File',''''''")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firewall_command_text(c.script, c.central), PREFIX + c.arguments + SUFFIX) << c.script.toStdString();
    }
}

TEST(FirewallCommand, CommandLineSplitsBackIntoTheSameArguments)
{
    // The splitting rules of the Windows C runtime, which PowerShell's start-up follows.
    struct Case {
        QString argument;
        QString written;
    };
    // Backslashes stay as they are unless a double quote follows. The argument a\"b c has one
    // backslash before its quote, which is doubled, and one more escapes the quote, giving three.
    // A trailing backslash is doubled too when the argument is quoted, or it would escape the
    // closing quote. An empty argument needs its pair of quotes, or it would vanish from the line.
    const Case cases[] = {
        {QStringLiteral("-NoProfile"), QStringLiteral("-NoProfile")},
        {QStringLiteral("C:\\Programme\\x.ps1"), QStringLiteral("C:\\Programme\\x.ps1")},
        {QString(), QStringLiteral("\"\"")},
        {QStringLiteral("a b"), QStringLiteral("\"a b\"")},
        {QStringLiteral("a\"b"), QStringLiteral("\"a\\\"b\"")},
        {QStringLiteral("a\\\"b c"), QStringLiteral("\"a\\\\\\\"b c\"")},
        {QStringLiteral("C:\\Program Files\\x\\"), QStringLiteral("\"C:\\Program Files\\x\\\\\"")},
        {QStringLiteral("a\\\\b c"), QStringLiteral("\"a\\\\b c\"")},
        {QStringLiteral("tab\there"), QStringLiteral("\"tab\there\"")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_command_line({c.argument}), c.written) << c.argument.toStdString();
    }
    // Arguments are quoted one by one and joined with a single blank, so only the one containing a
    // blank gets quotes.
    EXPECT_EQ(windows_command_line({QStringLiteral("-Command"), QStringLiteral("exit 3")}),
        QStringLiteral("-Command \"exit 3\""));
}

// Supplies an existing script file in a temporary folder and records each start of PowerShell.
// GoogleTest builds a new fixture for each test, so no recorded start carries over from one test
// to another.
class FirewallSetUp : public ::testing::Test {
protected:
    FirewallSetUp()
    {
        _script = QDir(_folder.path()).filePath(QStringLiteral("Jürgen's tools/configure_govee_firewall.ps1"));
        // The folder has to exist first, because opening a QFile for writing does not create it.
        QDir().mkpath(QFileInfo(_script).path());
        QFile file(_script);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    }

    // Runs the set-up with PowerShell replaced by `ending`, remembering what it was started with.
    FirewallOutcome run(const QString& script, bool central, HiddenProcessEnding ending)
    {
        // The lambda writes to the fixture and reads ending by reference, so it has to be called
        // before run() returns.
        return configure_firewall_with(script, central,
            [&](const QString& arguments, std::chrono::milliseconds limit, const std::stop_token&) {
                _arguments = arguments;
                _limit = limit;
                return ending;
            },
            {});
    }

    QTemporaryDir _folder;
    QString _script;
    std::optional<QString> _arguments;
    std::chrono::milliseconds _limit {0};
};

TEST_F(FirewallSetUp, EveryEndingOfTheScriptHasItsMessage)
{
    using Kind = HiddenProcessEnding::Kind;
    struct Case {
        bool central;
        HiddenProcessEnding ending;
        bool success;
        std::string message;
    };
    // Success takes both a normal exit and code 0: timed_out, not_started and stopped also carry 0
    // here and still count as failures. Only not_started passes the system's own text on into the
    // message.
    const Case cases[] = {
        {false, {Kind::exited, 0, {}}, true, "UDP 8765 für die LAN-Suche ist freigegeben."},
        {true, {Kind::exited, 0, {}}, true,
            "UDP 8765 für die LAN-Suche und TCP 8765 für die Zentrale sind freigegeben."},
        // Refusing the elevation prompt makes Start-Process fail, and PowerShell exits with 1.
        {true, {Kind::exited, 1, {}}, false, "Die Firewall-Einrichtung wurde abgebrochen oder ist fehlgeschlagen."},
        {false, {Kind::exited, 0xC000013A, {}}, false,
            "Die Firewall-Einrichtung wurde abgebrochen oder ist fehlgeschlagen."},
        {false, {Kind::timed_out, 0, {}}, false,
            "Die Administratorabfrage oder Firewall-Einrichtung hat zu lange gedauert."},
        {false, {Kind::not_started, 0, "Das System kann die angegebene Datei nicht finden"}, false,
            "PowerShell konnte nicht gestartet werden: Das System kann die angegebene Datei nicht finden"},
        {true, {Kind::stopped, 0, {}}, false, "Die Firewall-Einrichtung wurde abgebrochen oder ist fehlgeschlagen."},
    };
    for (const Case& c : cases) {
        const FirewallOutcome outcome = run(_script, c.central, c.ending);
        EXPECT_EQ(outcome.success, c.success) << c.message;
        EXPECT_EQ(outcome.message, c.message);
    }
    // Each run overwrites the limit, so this sees the one from the last case: two minutes.
    EXPECT_EQ(_limit, std::chrono::milliseconds(120000));
}

TEST_F(FirewallSetUp, PowerShellGetsTheCommandWithTheAbsoluteScriptPath)
{
    // A relative path is made absolute first, so the elevated PowerShell, which starts elsewhere,
    // still finds the script.
    const QString relative = QDir::current().relativeFilePath(_script);
    // Without a truly relative path the test would pass without showing any conversion.
    ASSERT_FALSE(QFileInfo(relative).isAbsolute());
    run(relative, false, {HiddenProcessEnding::Kind::exited, 0, {}});
    ASSERT_TRUE(_arguments);
    // The command text contains blanks but no double quotes, so it is wrapped in one pair without
    // further escaping. It is built from the absolute _script although run() was given the
    // relative path.
    EXPECT_EQ(*_arguments,
        QStringLiteral("-NoProfile -NonInteractive -Command \"") + firewall_command_text(_script, false)
            + QStringLiteral("\""));
    EXPECT_TRUE(_arguments->contains(QStringLiteral("Jürgen''s tools")));
    EXPECT_FALSE(_arguments->contains(QStringLiteral("-CentralComputer")));
}

TEST_F(FirewallSetUp, MissingScriptIsReportedWithoutStartingPowerShell)
{
    const QString missing = QDir(_folder.path()).filePath(QStringLiteral("tools/fehlt.ps1"));
    // The second path exists but is a folder, so a mere check for existence would not be enough.
    for (const QString& script : {missing, _folder.path()}) {
        const FirewallOutcome outcome = run(script, true, {HiddenProcessEnding::Kind::exited, 0, {}});
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.message, "Der Firewallhelfer wurde nicht gefunden: " + script.toStdString());
    }
    EXPECT_FALSE(_arguments);
}

TEST_F(FirewallSetUp, ElsewhereThanOnWindowsTheSetUpOnlySaysSo)
{
#ifdef _WIN32
    GTEST_SKIP() << "Linux only";
#else
    // Calls the real entry point instead of run(). The script exists, so the refusal comes from
    // the platform and not from a missing file.
    const FirewallOutcome outcome = configure_firewall(_script, true);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Die Firewall-Einrichtung ist nur unter Windows verfügbar.");
#endif
}

} // namespace
