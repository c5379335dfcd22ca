// Starts the real executables as a user would and checks what they print and return.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
};

Finished run(const char* program, const QStringList& arguments, int timeout_ms = 30000)
{
    QProcess process;
    process.start(QString::fromUtf8(program), arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    const bool finished = process.waitForFinished(timeout_ms);
    EXPECT_TRUE(finished) << program << " did not finish";
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << program << " crashed";
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
        process.readAllStandardError().toStdString()};
}

} // namespace

TEST(HygrowartExecutable, AnswersVersionHelpAndWrongOptions)
{
    const Finished version = run(HYGROWART_EXECUTABLE, {QStringLiteral("--version")});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "Hygrowart 2026.08.18.5\n");

    const Finished help = run(HYGROWART_EXECUTABLE, {QStringLiteral("--help")});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Windows-Tray-App für Govee-H5075-Temperatur- und Feuchtelogger."), std::string::npos);
    EXPECT_NE(help.out.find("--quit, --exit, --stop"), std::string::npos);

    const Finished wrong = run(HYGROWART_EXECUTABLE, {QStringLiteral("--zeigen")});
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_NE(wrong.err.find("hygrowart: Fehler: unbekanntes Argument: --zeigen"), std::string::npos);
}

TEST(HygrowartExecutable, ShowStartsTheWindowAndKeepsRunning)
{
    QTemporaryDir data_folder;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HYGROWART_DATA_DIR"), data_folder.path());
    process.setProcessEnvironment(environment);
    process.start(QString::fromUtf8(HYGROWART_EXECUTABLE), {QStringLiteral("--show")});
    ASSERT_TRUE(process.waitForStarted(10000));
    EXPECT_FALSE(process.waitForFinished(1500)) << process.readAllStandardError().toStdString();
    process.kill();
    process.waitForFinished();
}

TEST(ReaderExecutable, RefusesANonPositiveWindowBeforeScanning)
{
    const Finished zero = run(HYGROWART_READER_EXECUTABLE, {QStringLiteral("--seconds"), QStringLiteral("0")});
    EXPECT_EQ(zero.exit_code, 2);
    EXPECT_NE(zero.err.find("--seconds muss größer als 0 sein"), std::string::npos) << zero.err;
}

TEST(ReaderExecutable, AScanEndsWithAnOutcomeAUserUnderstands)
{
    // On a machine without a radio the scan fails in German with status 1; with a radio it
    // returns 0 or 2. Either way it ends soon after its three-second window.
    const Finished scan = run(HYGROWART_READER_EXECUTABLE, {QStringLiteral("--seconds"), QStringLiteral("3")}, 15000);
    if (scan.exit_code == 1) {
        // One German line, without the Bluetooth stack's English chatter around it.
        EXPECT_TRUE(scan.err.starts_with("BLE-Scan fehlgeschlagen: ")) << scan.err;
        EXPECT_EQ(std::count(scan.err.begin(), scan.err.end(), '\n'), 1) << scan.err;
    } else {
        EXPECT_TRUE(scan.exit_code == 0 || scan.exit_code == 2) << scan.exit_code;
        EXPECT_FALSE(scan.out.empty());
    }
}
