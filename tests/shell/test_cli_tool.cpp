/*
 * Runs the command line tool inside the test process and checks its exit status, standard output
 * and standard error for reading a store, importing CSV files and importing phone backups. The
 * fixture gives a test its own temporary data folder and the Berlin time zone; the test then seeds
 * a store, passes arguments through the cli helper and parses what was printed. Tests that change
 * a store read it back through a second command, so importing and reporting are checked against
 * each other. Seeding has to come before a reading command, because a missing database file is
 * reported as an error.
 */
#include "shell/cli_tool.h"

#include "database/measurement_database.h"
#include "support/phone_backup.h"
#include "support/scoped_environment.h"
#include "support/scoped_time_zone.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

namespace hygrowart {
namespace {

// What one run leaves behind: the exit status and the two streams kept apart, so a test can demand
// that a failure leaves standard output empty.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Captures both streams in memory. A string stream has no terminal behind it, so err_is_terminal
// tells the tool which progress style to use; the default gives the style for pipes and log files.
Outcome cli(const std::vector<std::string>& arguments, bool err_is_terminal = false)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_cli_tool(arguments, out, err, err_is_terminal);
    return {status, out.str(), err.str()};
}

// Must stay a void function, because ASSERT_TRUE returns from the function it stands in. A failed
// open therefore leaves only this helper: the test is marked as failed but runs on.
void write_file(const std::string& path, const std::string& bytes)
{
    // QFile does not create parent folders, and callers pass nested paths such as
    // post/alt/Keller_export_2.csv.
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// Line feeds are dropped, and one at the very end adds no empty last line. A carriage return would
// stay in its line, which is why the tests search the raw text for it.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Members are built in declaration order and destroyed in reverse: the folder exists before the
// constructor body puts its path into the environment, and it outlives the environment object.
class CliToolTest : public ::testing::Test {
protected:
    CliToolTest()
    {
        // Commands without --database look for settings.json in this folder, so their default
        // store is decided by the test and not by the account running it.
        _environment.set("HYGROWART_DATA_DIR", _folder.filePath(QStringLiteral("daten")));
        // Tests open daten/settings.json directly with QFile, which fails if the folder is absent.
        QDir().mkpath(_folder.filePath(QStringLiteral("daten")));
    }

    // Only builds a path below the temporary folder and creates nothing; the failure cases rely on
    // this when they name the folder "leer", which does not exist.
    std::string path(const char* name) const { return _folder.filePath(QString::fromUtf8(name)).toStdString(); }

    // Seeds one device with two live minutes of identical values. The ten seconds past the minute
    // are cut off in the store: 12:00:10 counts as minute 12:00 and 12:01:10 as 12:01. Many
    // expected numbers below depend on exactly these rows.
    void store_two_rows(const std::string& database_path)
    {
        // Local on purpose: the object is gone before a command opens the same file itself.
        MeasurementDatabase database(database_path);
        std::vector<JournalRow> rows;
        for (const char* timestamp : {"2024-05-01T12:00:10+02:00", "2024-05-01T12:01:10+02:00"}) {
            rows.push_back(JournalRow::from_json({{"timestamp", timestamp}, {"address", "A4:C1:38:12:34:AB"},
                {"name", "GVH5075_34AB"}, {"temperature_c", 21.5}, {"relative_humidity_percent", 48.0},
                {"battery_percent", 80}, {"rssi_dbm", -70}, {"source", "advertisement"}}));
        }
        database.add_live_rows(rows);
    }

    // Fixes the +02:00 in the series output and the MEZ or MESZ in the progress lines, whatever
    // zone the machine is set to.
    testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    testing::ScopedEnvironment _environment;
};

TEST_F(CliToolTest, SummaryOfANamedDatabase)
{
    const std::string database = path("eigene.sqlite3");
    store_two_rows(database);
    const Outcome outcome = cli({"summary", "--database", database});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // ordered_json keeps the printed order of the keys; plain json would sort them by name and the
    // comparison below could not check the order.
    const auto summary = nlohmann::ordered_json::parse(outcome.out);
    std::vector<std::string> keys;
    for (const auto& item : summary.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> {"path", "journal_mode", "devices", "variants", "minutes", "events", "bytes", "live",
            "smartphone", "email"}));
    EXPECT_EQ(summary["path"], database);
    // "delete" is SQLite's rollback journal mode, as opposed to "wal".
    EXPECT_EQ(summary["journal_mode"], "delete");
    EXPECT_EQ(summary["devices"], 1);
    EXPECT_EQ(summary["minutes"], 2);
    EXPECT_EQ(summary["live"], 2);
    EXPECT_GT(summary["bytes"].get<std::int64_t>(), 0);
}

// No --database is given here, so the path printed can only have come from database_path in
// settings.json.
TEST_F(CliToolTest, SummaryFollowsTheProgramsSettings)
{
    const std::string database = path("anderswo/messwerte.sqlite3");
    QFile settings(_folder.filePath(QStringLiteral("daten/settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(nlohmann::json({{"database_path", database}}).dump().c_str());
    // Closing flushes Qt's write buffer; without it the command could read an empty or partial
    // settings file.
    settings.close();
    store_two_rows(database);
    const Outcome outcome = cli({"summary"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(nlohmann::json::parse(outcome.out)["path"], database);
}

// Status 2 stands for arguments the tool cannot accept, status 1 for a well-formed request that
// cannot be met, such as a database that does not exist.
TEST_F(CliToolTest, WrongUseAndMissingFilesAreExplainedInGerman)
{
    const struct {
        std::vector<std::string> arguments;
        int status;
        // A fragment of the message, so that the wording around it can change without breaking the
        // case.
        const char* error_part;
    } cases[] = {
        {{}, 2, "Befehle:"},
        {{"zaubern"}, 2, "Unbekannter Befehl: zaubern"},
        {{"summary", "--gibt-es-nicht"}, 2, "--gibt-es-nicht"},
        {{"summary", "--database", "/nirgends/keine.sqlite3"}, 1, "gibt es nicht"},
        {{"devices", "--source", "telefon"}, 2, "„telefon“ ist keine Quelle"},
        {{"series"}, 2, "--device fehlt"},
        {{"series", "--device", "x", "--max-points", "viele"}, 2, "„viele“ ist keine ganze Zahl"},
        {{"series", "--device", "x", "--database", "/nirgends/keine.sqlite3"}, 1, "gibt es nicht"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = cli(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.error_part), std::string::npos) << outcome.err;
        // Scripts read standard output, so a failed command must not leave anything there that
        // could be taken for a result.
        EXPECT_EQ(outcome.out, "");
    }
    // SQLite creates a missing file when it opens one for writing; reading commands must not leave
    // an empty database behind after a mistyped path.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/nirgends/keine.sqlite3")));
    // Help has to work without a store: this test has not created one.
    EXPECT_EQ(cli({"summary", "--help"}).status, 0);
}

TEST_F(CliToolTest, DevicesAndSeriesForScripts)
{
    const std::string database = path("eigene.sqlite3");
    store_two_rows(database);

    const Outcome devices = cli({"devices", "--database", database});
    ASSERT_EQ(devices.status, 0) << devices.err;
    const auto list = nlohmann::ordered_json::parse(devices.out);
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["ble_address"], "A4:C1:38:12:34:AB");
    // Minutes since 1970 in UTC: 28,575,960 × 60 s = 1,714,557,600 s, which is 10:00 UTC and 12:00
    // in Berlin summer time.
    EXPECT_EQ(list[0]["first_minute"], 28'575'960);
    // The count belongs to the listing of one source; it appears below once --source live is
    // given.
    EXPECT_FALSE(list[0].contains("minute_count"));
    // The key is taken from the listing, as a script would do it, so the test does not depend on
    // how keys are formed.
    const std::string key = list[0]["device_key"];
    const auto live = nlohmann::ordered_json::parse(cli({"devices", "--source", "live", "--database", database}).out);
    ASSERT_EQ(live.size(), 1U); // the live ingest keeps the live index
    EXPECT_EQ(live[0]["minute_count"], 2);
    EXPECT_EQ(live[0]["source_last_minute"], 28'575'961);
    // A source without devices gives an empty JSON array and not empty output, so a script can
    // parse the answer in either case.
    EXPECT_EQ(nlohmann::ordered_json::parse(cli({"devices", "--source", "email", "--database", database}).out),
        nlohmann::ordered_json::array());

    const Outcome series = cli({"series", "--device", key, "--database", database});
    ASSERT_EQ(series.status, 0) << series.err;
    // Compared as a whole because scripts depend on column order, semicolons and decimal points.
    // With one measurement per minute the value, its minimum and its maximum are equal, and the
    // last three columns are 1.
    EXPECT_EQ(series.out,
        "minute_epoch;local_time;temperature_c;temperature_min_c;temperature_max_c;humidity_percent;"
        "humidity_min_percent;humidity_max_percent;battery_percent;battery_min_percent;battery_max_percent;"
        "rssi_dbm;rssi_min_dbm;rssi_max_dbm;variant_count;measurement_count;bucket_minutes\n"
        "28575960;2024-05-01T12:00:00+02:00;21.5;21.5;21.5;48;48;48;80;80;80;-70;-70;-70;1;1;1\n"
        "28575961;2024-05-01T12:01:00+02:00;21.5;21.5;21.5;48;48;48;80;80;80;-70;-70;-70;1;1;1\n");
    // A request of 15 minutes puts both minutes into one bucket.
    const Outcome coarse = cli({"series", "--device", key, "--bucket-minutes", "15", "--database", database});
    // 28,575,960 is divisible by 15, so the bucket starts at 12:00 itself and also holds 12:01.
    // The counts add up to 2 and the width becomes 15. The leading line feed ties the match to the
    // start of a line.
    EXPECT_NE(
        coarse.out.find("\n28575960;2024-05-01T12:00:00+02:00;21.5;21.5;21.5;48;48;48;80;80;80;-70;-70;-70;2;2;15\n"),
        std::string::npos)
        << coarse.out;
    // A device without data from the chosen source has only the header line; an unknown one is an error.
    const Outcome email = cli({"series", "--device", key, "--source", "email", "--database", database});
    EXPECT_EQ(email.status, 0);
    EXPECT_EQ(email.out.find('\n') + 1, email.out.size());
    const Outcome unknown = cli({"series", "--device", "gibt-es-nicht", "--database", database});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err,
        "Das Gerät „gibt-es-nicht“ gibt es in der Messwertdatenbank nicht; „hygrowart-cli devices“ nennt die "
        "vorhandenen.\n");
}

TEST_F(CliToolTest, ImportEmailPrintsTheResultAndItsProgress)
{
    const std::string database = path("eigene.sqlite3");
    store_two_rows(database);
    // The second row has "x" for its temperature: it counts as read but not as valid, hence 3 rows
    // read and 2 valid over both files. This file uses semicolons and decimal commas.
    write_file(path("post/Keller_export_1.csv"), "Zeit;T;H\n2024-08-14 12:30:00;21,5;48\n2024-08-14 12:31:00;x;48\n");
    // Lies in a subfolder and uses commas with decimal points, so the import has to search below
    // the given folder and recognise the format per file.
    write_file(path("post/alt/Keller_export_2.csv"), "Zeit,T,H\n2024-08-15 12:30:00,20.5,50\n");

    const Outcome outcome = cli({"import-email", path("post"), "--database", database});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto result = nlohmann::ordered_json::parse(outcome.out);
    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> {"source", "files", "files_skipped", "rows_read", "rows_valid", "variants_added",
            "devices", "elapsed_seconds", "assumptions", "source_minutes_before", "source_minutes_after",
            "skipped_sources"}));
    EXPECT_EQ(result["source"], "E-Mail");
    EXPECT_EQ(result["files"], 2);
    EXPECT_EQ(result["rows_read"], 3);
    EXPECT_EQ(result["rows_valid"], 2);
    EXPECT_EQ(result["variants_added"], 2);
    // Both files belong to one device, although their names end in different numbers and they lie
    // in different folders.
    EXPECT_EQ(result["devices"], 1);
    // A whole number of seconds must still be printed with a fraction: 0 would parse as an
    // integer, 0.0 as a float.
    EXPECT_TRUE(result["elapsed_seconds"].is_number_float());

    // Not a terminal: one line per message, each with its share and remaining time.
    const std::vector<std::string> progress = lines_of(outcome.err);
    // Has to stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    // Hashing is a small part of the work: the first file hashed is no half of it.
    EXPECT_EQ(progress.front(),
        "E-Mail/CSV vorbereiten 1/2: Keller_export_1.csv (0 % · Restdauer wird ermittelt · Ende wird ermittelt)");
    // Any line may match, but it must match in full. Duration and clock time vary from run to run,
    // and MES?Z accepts both MEZ and MESZ because the end time depends on the season in which the
    // test runs.
    EXPECT_NE(std::find_if(progress.begin(), progress.end(),
                  [](const std::string& line) {
                      return std::regex_match(line,
                          std::regex(R"(E-Mail-Quellenindex wird aktualisiert … \(99 % · Restdauer ca\. \d+ s · )"
                                     R"(Ende ca\. \d\d:\d\d MES?Z\))"));
                  }),
        progress.end())
        << outcome.err;
    EXPECT_EQ(outcome.err.find('\r'), std::string::npos);

    // The store beside the live data now holds both sources.
    const auto summary = nlohmann::json::parse(cli({"summary", "--database", database}).out);
    // The two live minutes are from May and the two imported ones from August, so none coincide: 2
    // + 2 = 4.
    EXPECT_EQ(summary["minutes"], 4);
    EXPECT_EQ(summary["live"], 2);
    EXPECT_EQ(summary["email"], 2);

    // On a terminal the line is rewritten in place and ended once.
    const Outcome again = cli({"import-email", path("post"), "--database", database}, true);
    ASSERT_EQ(again.status, 0) << again.err;
    // The files are unchanged since the first import, so both are skipped, yet progress is still
    // written.
    EXPECT_EQ(nlohmann::json::parse(again.out)["files_skipped"], 2);
    EXPECT_TRUE(again.err.starts_with("\rE-Mail/CSV vorbereiten 1/2")) << again.err;
    // Together with the check for the ending, this proves that the single line feed is the last
    // character.
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1);
    EXPECT_TRUE(again.err.ends_with("\n"));
}

TEST_F(CliToolTest, ImportEmailFollowsTheProgramsSettingsAndExplainsFailures)
{
    const std::string database = path("anderswo/messwerte.sqlite3");
    QFile settings(_folder.filePath(QStringLiteral("daten/settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(nlohmann::json({{"database_path", database}}).dump().c_str());
    settings.close();
    write_file(path("Flur.csv"), "Zeit;T;H\n2024-08-14 12:30:00;21,5;48\n");
    const Outcome outcome = cli({"import-email", path("Flur.csv")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Neither command names a database, so the one imported row shows up only if import and
    // summary resolve the settings to the same file.
    EXPECT_EQ(nlohmann::json::parse(cli({"summary"}).out)["email"], 1);
    // The import index is kept beside the database, not in the data folder that holds
    // settings.json.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(path("anderswo/last-email-import-index.json"))));

    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* error_part;
    } cases[] = {
        {{"import-email"}, 2, "Argument PFAD fehlt"},
        {{"import-email", "a", "b"}, 2, "unbekanntes Argument: b"},
        {{"import-email", "--database"}, 2, "--database erwartet einen Wert"},
        {{"import-email", path("leer")}, 1,
            "E-Mail-/CSV-Import fehlgeschlagen: Keine CSV-Datei im gewählten Pfad gefunden.\n"},
    };
    for (const auto& c : cases) {
        const Outcome failed = cli(c.arguments);
        EXPECT_EQ(failed.status, c.status);
        EXPECT_NE(failed.err.find(c.error_part), std::string::npos) << failed.err;
        EXPECT_EQ(failed.out, "");
    }
    // Help that was asked for goes to standard output with status 0, unlike the usage errors
    // above.
    const Outcome help = cli({"import-email", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("PFAD"), std::string::npos);
}

TEST_F(CliToolTest, ImportBackupPrintsTheResultAndItsProgress)
{
    const std::string database = path("eigene.sqlite3");
    store_two_rows(database);
    // One value equal to the live one at 12:00, one new minute at 12:02.
    testing::write_backup(path("Backup/iPhone"),
        {{"Govee_A",
            {testing::phone_row("A4C1381234AB", 1'714'557'600, 2150, 4800),
                testing::phone_row("A4C1381234AB", 1'714'557'720, 2200, 5000)}}},
        testing::device_list_json({{"A4C1381234AB", "Wohnzimmer", "GVH5075_34AB"}}));

    // Names the parent folder; the import has to find the backup in the iPhone folder below it.
    const Outcome outcome = cli({"import-backup", path("Backup"), "--database", database});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto result = nlohmann::ordered_json::parse(outcome.out);
    std::vector<std::string> keys;
    for (const auto& item : result.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> {"source", "files", "files_skipped", "rows_read", "rows_valid", "variants_added",
            "devices", "elapsed_seconds", "assumptions", "source_minutes_before", "source_minutes_after",
            "skipped_sources"}));
    EXPECT_EQ(result["source"], "Smartphone");
    EXPECT_EQ(result["files"], 1);
    EXPECT_EQ(result["rows_read"], 2);
    // The phone's 2150 and 4800 are hundredths, so its 12:00 row equals the live 21.5 and 48.0 and
    // adds no variant. Only 12:02 does.
    EXPECT_EQ(result["variants_added"], 1);
    EXPECT_EQ(result["devices"], 1);
    EXPECT_EQ(result["assumptions"], "1 Apple-Geräte-Sicherung(en) untersucht.");
    // The 12:00 minute counts for the phone although its value was already stored, so this is 2
    // while variants_added is 1.
    EXPECT_EQ(result["source_minutes_after"], 2);
    EXPECT_TRUE(result["elapsed_seconds"].is_number_float());

    const std::vector<std::string> progress = lines_of(outcome.err);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.front().starts_with("Smartphone-Sicherung 1/1: iPhone … (")) << outcome.err;
    // The name Wohnzimmer comes from the backup's device list. Both minutes count as changed,
    // including the one that merely gained a second source.
    EXPECT_NE(std::find_if(progress.begin(), progress.end(),
                  [](const std::string& line) {
                      return std::regex_match(line,
                          std::regex(R"(Smartphone 1/1: Wohnzimmer, 2 geänderte Minuten \(99 % · Restdauer ca\. )"
                                     R"(\d+ s · Ende ca\. \d\d:\d\d MES?Z\))"));
                  }),
        progress.end())
        << outcome.err;
    EXPECT_EQ(outcome.err.find('\r'), std::string::npos);

    const auto summary = nlohmann::json::parse(cli({"summary", "--database", database}).out);
    // Live holds 12:00 and 12:01, the phone 12:00 and 12:02. The shared minute counts once: 2 + 2
    // - 1 = 3.
    EXPECT_EQ(summary["minutes"], 3);
    EXPECT_EQ(summary["live"], 2);
    EXPECT_EQ(summary["smartphone"], 2);

    // Names the backup folder itself this time; the file is still recognised as already imported.
    const Outcome again = cli({"import-backup", path("Backup/iPhone"), "--database", database});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(nlohmann::json::parse(again.out)["files_skipped"], 1);
}

TEST_F(CliToolTest, ImportBackupExplainsWrongUseAndFailures)
{
    testing::write_backup(path("kaputt"), {}, "");
    // Puts 4096 bytes without SQLite's file header in the place of the backup's database, so the
    // file is found but cannot be read as one.
    testing::write_bytes(path("kaputt") + "/3d/" + testing::DATABASE_FILE_ID, std::string(4096, 'x'));
    const std::string database = path("eigene.sqlite3");
    const struct {
        std::vector<std::string> arguments;
        int status;
        // A std::string and not a const char*, because the last case joins its text from a path
        // known only at run time; a pointer into that temporary would dangle.
        std::string error;
    } cases[] = {
        {{"import-backup"}, 2, "Argument PFAD fehlt"},
        {{"import-backup", "a", "b"}, 2, "unbekanntes Argument: b"},
        {{"import-backup", "--database"}, 2, "--database erwartet einen Wert"},
        {{"import-backup", path("leer"), "--database", database}, 1,
            "Smartphone-Import fehlgeschlagen: temperature_humidity.sqlite wurde weder im gewählten Ordner noch in "
            "dessen Apple-Geräte-Unterordnern gefunden.\n"},
        {{"import-backup", path("kaputt"), "--database", database}, 1,
            "Smartphone-Import fehlgeschlagen: Die Datei „" + path("kaputt") + "/3d/" + testing::DATABASE_FILE_ID
                + "“ ist keine SQLite-Datenbank.\n"},
    };
    for (const auto& c : cases) {
        const Outcome failed = cli(c.arguments);
        EXPECT_EQ(failed.status, c.status);
        EXPECT_NE(failed.err.find(c.error), std::string::npos) << failed.err;
        EXPECT_EQ(failed.out, "");
    }
    const Outcome help = cli({"import-backup", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("temperature_humidity.sqlite"), std::string::npos);
    // The general help lists the command on standard output, whereas a call with no arguments at
    // all prints its list of commands to standard error with status 2.
    EXPECT_NE(cli({"--help"}).out.find("import-backup"), std::string::npos);
}

} // namespace
} // namespace hygrowart
