// Runs the real hygrowart-cli on generated CSV exports: an import and the summary after it, an
// import killed in the middle and resumed, and an import that meets a store another process is
// writing to.

#include "database/sqlite_connection.h"
#include "support/program_environment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

namespace {

struct Outcome {
    int status = -1;
    nlohmann::json result;
    std::string err;
};

// Writes a semicolon export of `rows` minutes from 2024-08-01 00:00 local time.
void write_export(const QString& path, int rows, double base)
{
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    std::string text = "Zeitstempel;Temperatur_Celsius;Relative_Luftfeuchtigkeit\n";
    for (int minute = 0; minute < rows; ++minute) {
        char line[80];
        std::snprintf(line, sizeof line, "2024-%02d-%02d %02d:%02d:00;%d,%d;%d\n", 8 + minute / (31 * 1440),
            1 + minute / 1440 % 31, minute / 60 % 24, minute % 60, static_cast<int>(base) + minute % 7, minute % 10,
            40 + minute % 30);
        text += line;
    }
    file.write(text.data(), static_cast<qint64>(text.size()));
}

class CliEndToEndTest : public ::testing::Test {
protected:
    CliEndToEndTest()
        : _environment(hygrowart::testing::program_environment(_folder, _folder.filePath(QStringLiteral("daten"))))
    {
        _environment.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    }

    QString path(const char* name) const { return _folder.filePath(QString::fromUtf8(name)); }
    QString database() const { return path("daten/govee-measurements.sqlite3"); }

    void start(QProcess& cli, const QStringList& arguments) const
    {
        cli.setProcessEnvironment(_environment);
        cli.start(QString::fromUtf8(HYGROWART_CLI), arguments);
        ASSERT_TRUE(cli.waitForStarted(30'000));
    }

    Outcome run(const QStringList& arguments) const
    {
        QProcess cli;
        start(cli, arguments);
        EXPECT_TRUE(cli.waitForFinished(120'000));
        Outcome outcome;
        outcome.status = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
        outcome.result = nlohmann::json::parse(cli.readAllStandardOutput().toStdString(), nullptr, false);
        outcome.err = cli.readAllStandardError().toStdString();
        return outcome;
    }

    nlohmann::json summary() const
    {
        const Outcome outcome = run({QStringLiteral("summary"), QStringLiteral("--database"), database()});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return outcome.result;
    }

    QTemporaryDir _folder;
    QProcessEnvironment _environment;
};

} // namespace

TEST_F(CliEndToEndTest, ImportedExportsShowInTheSummary)
{
    write_export(path("post/2024/Keller_export_1.csv"), 300, 12);
    write_export(path("post/2024/Keller_export_1 (1).csv"), 300, 12); // the same attachment again
    write_export(path("post/2025/Bad_export_1.csv"), 200, 21);
    write_export(path("post/2025/Bad_export_2.csv"), 250, 22); // overlaps the first in 200 minutes

    // The program's own store, found through the data folder.
    const Outcome outcome = run({QStringLiteral("import-email"), path("post")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.result["files"], 3);
    EXPECT_EQ(outcome.result["rows_valid"], 750);
    EXPECT_EQ(outcome.result["variants_added"], 750);
    EXPECT_EQ(outcome.result["devices"], 2);
    EXPECT_NE(outcome.err.find("E-Mail 1/3: Keller, 300 geänderte Minuten ("), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("E-Mail 3/3: Bad, 250 geänderte Minuten ("), std::string::npos) << outcome.err;

    const nlohmann::json totals = summary();
    EXPECT_EQ(totals["devices"], 2);
    EXPECT_EQ(totals["variants"], 750);
    EXPECT_EQ(totals["minutes"], 550); // 300 Keller + 250 Bad minutes
    EXPECT_EQ(totals["email"], 550);
    EXPECT_EQ(totals["live"], 0);
    EXPECT_TRUE(QFile::exists(path("daten/last-email-import-index.json")));
}

TEST_F(CliEndToEndTest, AnImportKilledMidwayResumesWithoutDoubles)
{
    write_export(path("post/Bad_export_1.csv"), 500, 21);
    write_export(path("post/Flur_export_1.csv"), 500, 18);
    write_export(path("post/Keller_export_1.csv"), 80'000, 12);
    const QStringList import = {QStringLiteral("import-email"), path("post"), QStringLiteral("--database"), database()};

    QProcess cli;
    start(cli, import);
    // The third file's run has begun and its rows are being read.
    std::string err;
    while (err.find("E-Mail 3/3: Keller …") == std::string::npos && cli.state() == QProcess::Running) {
        cli.waitForReadyRead(1'000);
        err += cli.readAllStandardError().toStdString();
    }
    cli.kill();
    ASSERT_TRUE(cli.waitForFinished(30'000));
    ASSERT_NE(err.find("E-Mail 3/3: Keller …"), std::string::npos) << err;

    // Each file is in the store whole or not at all.
    {
        // Read-write: the first access rolls back what the killed process left in its journal.
        hygrowart::SqliteConnection store(database().toStdString(), {});
        const std::string keller
            = store.query_text("SELECT COUNT(*) FROM measurement_variants WHERE device_key = 'NAME:keller'");
        EXPECT_TRUE(keller == "0" || keller == "80000") << keller;
        EXPECT_EQ(
            store.query_text("SELECT COUNT(*) FROM measurement_variants WHERE device_key <> 'NAME:keller'"), "1000");
        EXPECT_EQ(store.query_text("SELECT COUNT(*) FROM import_runs WHERE status <> 'complete'"), "0");
    }

    const Outcome resumed = run(import);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.result["files"].get<int>() + resumed.result["files_skipped"].get<int>(), 3);
    EXPECT_GE(resumed.result["files_skipped"], 2);
    const nlohmann::json totals = summary();
    EXPECT_EQ(totals["variants"], 81'000);
    EXPECT_EQ(totals["minutes"], 81'000);
    EXPECT_EQ(totals["email"], 81'000);
    EXPECT_EQ(totals["devices"], 3);
}

TEST_F(CliEndToEndTest, AnImportWaitsForAnotherWriterOfTheStore)
{
    write_export(path("post/Bad_export_1.csv"), 100, 21);
    ASSERT_EQ(
        run({QStringLiteral("import-email"), path("post/Bad_export_1.csv"), QStringLiteral("--database"), database()})
            .status,
        0);
    write_export(path("post/Flur_export_1.csv"), 100, 18);
    // Another process holds the store's write lock, as the running program does while it writes.
    hygrowart::SqliteConnection writer(database().toStdString(), {});
    writer.execute("BEGIN IMMEDIATE");

    QProcess cli;
    start(cli, {QStringLiteral("import-email"), path("post"), QStringLiteral("--database"), database()});
    // Give the import time to run into the lock (at the latest when it opens the store): it must
    // wait, not fail. It cannot finish without the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cli.state(), QProcess::Running);
    writer.execute("COMMIT");
    ASSERT_TRUE(cli.waitForFinished(120'000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    const nlohmann::json result = nlohmann::json::parse(cli.readAllStandardOutput().toStdString(), nullptr, false);
    EXPECT_EQ(result["files"], 1);
    EXPECT_EQ(result["files_skipped"], 1);
    EXPECT_EQ(summary()["variants"], 200);
}
