/*
 * Imports folders, single CSV files and analysis JSON files of e-mailed measurement exports into a
 * fresh store, then checks what the import left behind. Most tests take the same path: write files
 * below a temporary root, call import_email_folder, compare the returned counts, and query the
 * database with SQL. The SHA-256 of a file's content is the identity that ties it together,
 * deciding what is a duplicate, what was already imported and where an interrupted import resumes.
 * Progress messages serve as observation points and, by throwing from the callback, as places to
 * break off an import. The last test checks the file digest by itself.
 */
#include "database/email_import_index.h"
#include "database/measurement_database.h"

#include "common/sha256.h"
#include "support/measurement_store.h"
#include "support/scoped_time_zone.h"
#include "support/stopped_import.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

using namespace hygrowart;
namespace fs = std::filesystem;
using hygrowart::testing::import_stopped_at;
using hygrowart::testing::rethrow;
using hygrowart::testing::StoppedImport;

namespace {

constexpr const char* SENSOR = "A4:C1:38:12:34:AB";
// Minutes since the epoch in UTC: 28,727,190 * 60 s is 10:30 UTC, which is 12:30 in Berlin summer
// time. Local midnight of that day is 750 minutes (12 h 30 min) earlier, the minute where an
// export_text with default arguments starts.
constexpr std::int64_t SUMMER_NOON = 28'727'190; // 2024-08-14T12:30+02:00

using Variant = hygrowart::testing::StoredVariant;

// Creates the missing parent folders and replaces an existing file. Binary mode keeps line ends
// and odd bytes exactly as given, which the digests and the CRLF case depend on. The stream closes
// on return, so the content can be read right after the call.
void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

// A semicolon export with decimal commas, one row per minute from `first_minute` after midnight
// of `first_day` of `month` (a month long at most).
std::string export_text(
    int rows, int first_minute = 0, const char* month = "2024-08", int first_day = 14, double base = 20.0)
{
    std::string text = "Zeitstempel;Temperatur_Celsius;Relative_Luftfeuchtigkeit\n";
    for (int row = 0; row < rows; ++row) {
        // Counts on past midnight: minute 1500 becomes day first_day + 1 at 01:00. The day number
        // is not carried into the next month, hence the limit of one month.
        const int minute = first_minute + row;
        char line[96];
        // Temperatures rise by 0.1 from the base and start over after 50 rows, humidities run from
        // 40 to 59. Row 73 with base 20.0 gives 22.3 and 53, so the values stay well inside the
        // accepted limits.
        std::snprintf(line, sizeof line, "%s-%02d %02d:%02d:00;%.1f;%d\n", month, first_day + minute / 1440,
            minute / 60 % 24, minute % 60, base + (row % 50) / 10.0, 40 + row % 20);
        std::string with_comma = line;
        // The temperature holds the one '.' of the line, as the date uses dashes and the time
        // colons, so replacing the first one is enough.
        with_comma[with_comma.find('.')] = ',';
        text += with_comma;
    }
    return text;
}

std::string digest_of(const std::string& bytes)
{
    return hex_text(sha256(bytes));
}

// Gives each test its own folder, store and fixed clock. The members are declared in the order
// they depend on each other: the folder before the root path, the clock value before the database
// that reads it. Destruction runs backwards, so the database goes before its folder is removed.
class EmailImportTest : public ::testing::Test {
protected:
    EmailImportTest()
        : _root(_folder.path().toStdString()),
          _database(_root / "daten" / "govee-measurements.sqlite3", [this] { return _now; })
    {
    }

    std::int64_t count(const std::string& sql) const { return hygrowart::testing::query_count(_database, sql); }
    std::string text(const std::string& sql) const { return _database.connect(true).query_text(sql); }
    std::set<Variant> variants_of(const std::string& device_key) const
    {
        return hygrowart::testing::stored_variants(_database, device_key);
    }
    std::set<std::string> device_keys() const { return hygrowart::testing::stored_device_keys(_database); }

    // Exports carry local times without a zone, so the expected epoch minutes hold only with this
    // zone set. Declared first, it covers the whole life of the database object.
    hygrowart::testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    fs::path _root;
    // 2024-05-01T12:40:00.123456+02:00
    Timestamp _now = Timestamp {std::chrono::seconds(1'714'560'000)} + std::chrono::microseconds(123'456);
    MeasurementDatabase _database;
};

} // namespace

// Follows five CSV files with three distinct contents through the counts, the tables and the index
// file. The .CSV copy shows that the extension matches in either case, and the .txt file is passed
// over.
TEST_F(EmailImportTest, EachContentIsImportedOnceAndTheIndexListsItsNames)
{
    const std::string bath = export_text(3);
    const std::string keller_august = export_text(2, 0, "2024-08", 14, 12.0);
    const std::string keller_september = export_text(2, 0, "2024-09", 1, 12.0);
    const fs::path post = _root / "post";
    write_file(post / "a" / "Bad_export_2024-08-14.csv", bath);
    write_file(post / "b" / "Badezimmer_export_2024-08-15.csv", bath);
    write_file(post / "c" / "Bad_export_kopie.CSV", bath);
    write_file(post / "d" / "Keller_export_2024-08-14.csv", keller_august);
    write_file(post / "d" / "Keller_export_2024-09-01.csv", keller_september);
    write_file(post / "d" / "notiz.txt", "kein CSV");

    const ImportResult result = _database.import_email_folder(post);
    EXPECT_EQ(result.source, "E-Mail");
    // Distinct contents are counted, not file names: the three bath files are one. Copies within
    // one import do not count as skipped either; that number is for contents imported earlier.
    EXPECT_EQ(result.files, 3);
    EXPECT_EQ(result.files_skipped, 0);
    // 3 bath rows plus 2 rows from each Keller export.
    EXPECT_EQ(result.rows_read, 7);
    EXPECT_EQ(result.rows_valid, 7);
    EXPECT_EQ(result.variants_added, 7);
    EXPECT_EQ(result.devices, 2);
    EXPECT_EQ(result.source_minutes_before, 0);
    EXPECT_EQ(result.source_minutes_after, 0);
    EXPECT_EQ(result.assumptions,
        "CSV-Zeitstempel ohne Zone werden als lokale Windows-Zeit Europe/Berlin mit Sommerzeit interpretiert.");

    // Both Keller exports land on one name-keyed device; the bath content once, under its first label.
    EXPECT_EQ(device_keys(), (std::set<std::string> {"NAME:bad", "NAME:keller"}));
    EXPECT_EQ(variants_of("NAME:bad").size(), 3u);
    EXPECT_EQ(variants_of("NAME:keller").size(), 4u);
    // The first minute is midnight of 14 August, the last is 00:01 on 1 September, so the device's
    // range must widen when the second Keller file arrives.
    EXPECT_EQ(text("SELECT display_name || '|' || identity_source || '|' || first_minute || '|' || last_minute "
                   "FROM devices WHERE device_key = 'NAME:keller'"),
        "Keller|email-label|" + std::to_string(SUMMER_NOON - 750) + "|28752361");
    // Source mask 4 marks rows from e-mail exports. The stored statistic has to add up over both
    // Keller files, 2 + 2 minutes.
    EXPECT_EQ(
        count("SELECT minute_count FROM device_source_stats WHERE device_key = 'NAME:keller' AND source_mask = 4"), 4);

    const std::string bath_digest = digest_of(bath);
    // The run's key is itself a digest, made of the source kind, the content digest and a version
    // mark. The path recorded is that of the first copy, in folder a.
    EXPECT_EQ(text("SELECT source_kind || '|' || source_key || '|' || source_path || '|' || status || '|' || "
                   "rows_read || '|' || detail_json FROM import_runs ORDER BY id LIMIT 1"),
        "email|" + digest_of("email|" + bath_digest + "|v1") + "|" + (post / "a" / "Bad_export_2024-08-14.csv").string()
            + "|complete|3|{\"device_label\": \"Bad\"}");
    EXPECT_EQ(text("SELECT first_source_ref FROM measurement_variants WHERE device_key = 'NAME:bad' ORDER BY "
                   "minute_epoch LIMIT 1"),
        bath_digest + ":2");
    // Counts the rows that break a rule, so 0 is the good result: e-mail rows carry the e-mail
    // mask alone, have no battery or signal value, and point to the import run that added them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants WHERE source_mask <> 4 OR battery_tenth IS NOT NULL "
                    "OR rssi_tenth IS NOT NULL OR first_import_id IS NULL"),
        0);

    std::ifstream index_file(_root / "daten" / "last-email-import-index.json", std::ios::binary);
    const std::string index_text((std::istreambuf_iterator<char>(index_file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(index_text.starts_with("{\n  \"schema_version\": 1,\n  \"created_at\": "
                                       "\"2024-05-01T12:40:00.123456+02:00\",\n"))
        << index_text;
    EXPECT_TRUE(index_text.ends_with("}\n"));
    // The temporary name must be gone once the index is in place.
    EXPECT_FALSE(fs::exists(_root / "daten" / "last-email-import-index.tmp"));
    // ordered_json keeps the keys as they stand in the file. The plain json type would sort them
    // and the check of the key order below would mean nothing.
    const auto index = nlohmann::ordered_json::parse(index_text);
    ASSERT_EQ(index["file_profiles"].size(), 3u);
    const auto& first = index["file_profiles"][0];
    std::vector<std::string> keys;
    for (const auto& item : first.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string> {"sha256", "payload_path", "filenames", "devices"}));
    EXPECT_EQ(first["sha256"], bath_digest);
    EXPECT_EQ(first["payload_path"], (post / "a" / "Bad_export_2024-08-14.csv").string());
    // One profile collects the names of all copies in path order. The devices below hold each
    // label once, so "Bad" from two of the names appears a single time.
    EXPECT_EQ(first["filenames"],
        nlohmann::json({"Bad_export_2024-08-14.csv", "Badezimmer_export_2024-08-15.csv", "Bad_export_kopie.CSV"}));
    EXPECT_EQ(first["devices"], nlohmann::json({"Bad", "Badezimmer"}));
    EXPECT_EQ(index["file_profiles"][1]["filenames"], nlohmann::json({"Keller_export_2024-08-14.csv"}));
}

// Runs small files through the parser, one device per case. The contents must differ from each
// other, because a repeated content would be skipped as already imported. Values are stored in
// thousandths: "21,5" becomes 21500 and "48,25" becomes 48250.
TEST_F(EmailImportTest, RowsAreReadAsTheExportsWriteThem)
{
    const struct {
        const char* label;
        std::string content;
        // Rows after the header, including those that are rejected. In the case "text" the row
        // with a missing column and the blank line count too, which makes 6 read and 1 stored. A
        // quoted line break does not split a row.
        std::int64_t read;
        // The accepted rows. Both limits are inclusive: 100,0 and -60 degrees and 0 and 100
        // percent are kept, while 100,1 and -60,1 are dropped. In the case "zeiten" 02:30 on 27
        // October, which occurs twice, is read as the first one (00:30 UTC), and 02:30 on 31
        // March, which the clock skips, as 01:30 UTC.
        std::set<Variant> stored;
    } cases[] = {
        {"semikolon", "Zeit;Temperatur;Feuchte\n2024-08-14 12:30:00;21,5;48,25\n", 1, {{SUMMER_NOON, 21'500, 48'250}}},
        {"komma", "Time,Temp,Hum\n2024-08-14 12:30:00,21.5,48.25\n", 1, {{SUMMER_NOON, 21'500, 48'250}}},
        {"bom-crlf", "\xEF\xBB\xBFZeit;T;H\r\n2024-08-14 12:30:00;21,5;48\r\n2024-08-14 12:31:00;21,6;48\r\n", 2,
            {{SUMMER_NOON, 21'500, 48'000}, {SUMMER_NOON + 1, 21'600, 48'000}}},
        {"zitiert", "\"Zeit\",\"T\",\"H\"\n\"2024-08-14 12:30:00\",\"21,5\",\"48\"\n", 1,
            {{SUMMER_NOON, 21'500, 48'000}}},
        {"zeilenumbruch",
            "Zeit,T,H,Notiz\n2024-08-14 12:30:00,21.5,48,\"erste\nzweite Zeile\"\n2024-08-14 12:31:00,21.6,48\n", 2,
            {{SUMMER_NOON, 21'500, 48'000}, {SUMMER_NOON + 1, 21'600, 48'000}}},
        {"utf8", "Zeit;Temp\xFF\xFE;H\n\xC3\x28;21,5;48\n2024-08-14 12:30:00;21,5;48\n", 2,
            {{SUMMER_NOON, 21'500, 48'000}}},
        {"kopf", "Zeit;Temperatur;Feuchte\n", 0, {}},
        {"leer", "", 0, {}},
        {"text",
            "Zeit;T;H\n2024-08-14 12:30:00;warm;48\n2024-08-14 12:31:00;21,5;feucht\n2024-08-14 12:32:00;;48\n"
            "2024-08-14 12:33:00;21,5\n\n2024-08-14 12:34:00;21,5;48\n",
            6, {{SUMMER_NOON + 4, 21'500, 48'000}}},
        {"grenzen",
            "Zeit;T;H\n2024-08-14 12:30:00;100,0;0\n2024-08-14 12:31:00;100,1;50\n2024-08-14 12:32:00;-60;100\n"
            "2024-08-14 12:33:00;-60,1;50\n2024-08-14 12:34:00;20;100,1\n",
            5, {{SUMMER_NOON, 100'000, 0}, {SUMMER_NOON + 2, -60'000, 100'000}}},
        {"zeiten",
            "Zeit;T;H\n0001-01-01 00:00:00;20;50\n9999-12-31 23:59:00;20;50\n14.08.2024 12:30;20;50\n"
            "2024-10-27 02:30:00;20;50\n2024-03-31 02:30:00;20;50\n",
            5, {{28'833'150, 20'000, 50'000}, {28'530'810, 20'000, 50'000}}},
    };
    for (const auto& c : cases) {
        const fs::path file = _root / "einzeln" / (std::string(c.label) + "_export_1.csv");
        write_file(file, c.content);
        // The path of a single file is accepted just like a folder.
        const ImportResult result = _database.import_email_folder(file);
        EXPECT_EQ(result.files, 1) << c.label;
        EXPECT_EQ(result.rows_read, c.read) << c.label;
        // The size of the set can stand for the row count because no case has two valid rows for
        // the same minute.
        EXPECT_EQ(result.rows_valid, static_cast<std::int64_t>(c.stored.size())) << c.label;
        EXPECT_EQ(result.variants_added, static_cast<std::int64_t>(c.stored.size())) << c.label;
        EXPECT_EQ(variants_of("NAME:" + std::string(c.label)), c.stored) << c.label;
        // A file without rows still completes its run.
        EXPECT_EQ(text("SELECT status FROM import_runs ORDER BY id DESC LIMIT 1"), "complete") << c.label;
    }
    // Nothing else was written beside the store.
    std::set<std::string> beside_store;
    for (const auto& entry : fs::directory_iterator(_root / "daten")) {
        beside_store.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside_store, (std::set<std::string> {"govee-measurements.sqlite3", "last-email-import-index.json"}));
}

// A label from a file name is matched against both the display name and the BLE name of stored
// devices before a name-keyed device is made. Letter case and outer spaces do not matter, and case
// folding turns "Straße" and "STRASSE" into the one key "strasse".
TEST_F(EmailImportTest, LabelsFindDevicesKnownByName)
{
    {
        SqliteConnection connection = _database.connect();
        SqliteTransaction transaction(connection);
        _database.upsert_device(connection,
            {.address = SENSOR,
                .display_name = "Wohnzimmer",
                .ble_name = "GVH5075_34AB",
                .identity_source = "ios-backup"});
        // Without the commit the transaction would leave nothing behind, and the labels would find
        // no device.
        transaction.commit();
    }
    const fs::path post = _root / "post";
    // The four files start 10 minutes apart with two rows each, so their minutes do not overlap
    // and each device ends up with exactly 4 variants.
    write_file(post / "wohnzimmer _export_1.csv", export_text(2));
    write_file(post / "GVH5075_34AB_export_2.csv", export_text(2, 10));
    write_file(post / "Straße_export_3.csv", export_text(2, 20));
    write_file(post / "STRASSE_export_4.csv", export_text(2, 30));

    const ImportResult result = _database.import_email_folder(post);
    EXPECT_EQ(result.files, 4);
    EXPECT_EQ(result.devices, 2);
    EXPECT_EQ(variants_of(SENSOR).size(), 4u);
    EXPECT_EQ(variants_of("NAME:strasse").size(), 4u);
    EXPECT_EQ(device_keys(), (std::set<std::string> {SENSOR, "NAME:strasse"}));
    // The known device keeps its own name.
    EXPECT_EQ(text(std::string("SELECT display_name || '|' || identity_source FROM devices WHERE device_key = '")
                  + SENSOR + "'"),
        "Wohnzimmer|ios-backup");
}

TEST_F(EmailImportTest, ImportingAgainReadsOnlyNewContent)
{
    const fs::path post = _root / "post";
    write_file(post / "Flur_export_1.csv", export_text(3));
    write_file(post / "Flur_export_2.csv", export_text(3, 3));
    EXPECT_EQ(_database.import_email_folder(post).files, 2);

    write_file(post / "neu" / "Flur_export_3.csv", export_text(3, 6));
    // An imported content under another name elsewhere is still known.
    write_file(post / "umbenannt" / "Kopie.csv", export_text(3));
    const ImportResult again = _database.import_email_folder(post);
    // The folder now has four files but three contents: one is new, two are known. The renamed
    // copy falls together with the first file and is not counted for itself.
    EXPECT_EQ(again.files, 1);
    EXPECT_EQ(again.files_skipped, 2);
    EXPECT_EQ(again.rows_read, 3);
    EXPECT_EQ(again.variants_added, 3);
    EXPECT_EQ(again.devices, 1);

    const ImportResult third = _database.import_email_folder(post);
    EXPECT_EQ(third.files, 0);
    EXPECT_EQ(third.files_skipped, 3);
    EXPECT_EQ(third.rows_read, 0);
    EXPECT_EQ(third.devices, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 9);
    // Skipped contents do not open a run, so three imports leave one run per distinct content.
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs"), 3);
}

// An analysis file names its payloads by digest and path. A payload missing at its path is looked
// up by digest below extracted/payloads, and a relative path counts from the analysis file's
// folder. The digest becomes part of a path there, so text that is no digest must not be used for
// the lookup.
TEST_F(EmailImportTest, AnalysisFilesFindMovedCopiesAndNeverFollowAForgedDigest)
{
    const std::string flur = export_text(2);
    const std::string keller = export_text(3, 0, "2024-08", 14, 12.0);
    const std::string forged = export_text(4, 0, "2024-08", 14, 30.0);
    const std::string flur_digest = digest_of(flur);
    const fs::path copy
        = _root / "arbeit" / "extracted" / "payloads" / flur_digest.substr(0, 2) / (flur_digest + ".csv");
    write_file(copy, flur);
    write_file(_root / "arbeit" / "analysis" / "dateien" / "Keller.csv", keller);
    // Where a digest of "../../draussen/boese" would lead from the payload folder.
    write_file(_root / "draussen" / "boese.csv", forged);

    std::string upper_digest = flur_digest;
    for (char& c : upper_digest) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // In order: an upper-case digest with a vanished path and blank labels before the real one; no
    // digest but a relative path; a digest that climbs out of the payload folder; one of the right
    // length, 62 + 2 = 64, but with a slash in it; an entry that is no object; and an object whose
    // fields have the wrong types.
    const nlohmann::json analysis {{"file_profiles",
        {{{"sha256", upper_digest}, {"payload_path", "/verschwunden/Flur_export_1.csv"},
             {"filenames", {"Flur_export_1.csv"}}, {"devices", {"", "  ", "Flur"}}},
            {{"sha256", ""}, {"payload_path", "dateien/Keller.csv"}, {"filenames", {"Keller_export_1.csv"}}},
            {{"sha256", "../../draussen/boese"}, {"payload_path", "/verschwunden/boese.csv"},
                {"filenames", {"Boese_export_1.csv"}}, {"devices", {"Boese"}}},
            {{"sha256", std::string(62, 'a') + "/x"}, {"filenames", {"Boese_export_2.csv"}}}, 42,
            {{"sha256", 7}, {"payload_path", {1, 2}}, {"filenames", "keine Liste"}}}}};
    const fs::path analysis_path = _root / "arbeit" / "analysis" / "analysis.JSON";
    write_file(analysis_path, analysis.dump());

    std::vector<std::string> messages;
    const ImportResult result = _database.import_email_folder(
        analysis_path, [&](const std::string& message) { messages.push_back(message); });
    // The first two profiles yield a file, with 2 + 3 rows. The others are passed over without
    // ending the import.
    EXPECT_EQ(result.files, 2);
    EXPECT_EQ(result.files_skipped, 0);
    EXPECT_EQ(result.rows_valid, 5);
    EXPECT_EQ(variants_of("NAME:flur").size(), 2u);
    EXPECT_EQ(variants_of("NAME:keller").size(), 3u);
    EXPECT_EQ(device_keys(), (std::set<std::string> {"NAME:flur", "NAME:keller"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 5);
    // The digest is kept as the lower-case text; without one the file's own key stands in.
    EXPECT_EQ(text("SELECT source_key FROM import_runs WHERE source_path LIKE '%payloads%'"),
        digest_of("email|" + flur_digest + "|v1"));
    EXPECT_EQ(text("SELECT first_source_ref FROM measurement_variants WHERE device_key = 'NAME:keller' LIMIT 1"),
        _source_key(_root / "arbeit" / "analysis" / "dateien" / "Keller.csv") + ":2");
    // An analysis import writes no index; the counts run over all five profiles (42 is none).
    EXPECT_FALSE(fs::exists(_root / "daten" / "last-email-import-index.json"));
    EXPECT_NE(std::find(messages.begin(), messages.end(), "E-Mail 1/5: Flur …"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "E-Mail 2/5: Keller, 3 geänderte Minuten"), messages.end());
}

// Fixes the wording and the rhythm of the progress messages. While files are prepared, the first,
// the twentieth and the last are named; starts are reported for files 1, 10 and 20 but not for 2
// or 11, whereas finished files are reported in between as well.
TEST_F(EmailImportTest, ProgressTextsFollowTheFilesAndThousandsGetCommas)
{
    const fs::path post = _root / "post";
    for (int file = 1; file <= 21; ++file) {
        char name[32];
        std::snprintf(name, sizeof name, "Raum%02d_export_1.csv", file);
        // One file spans more than one staged set of rows.
        const int rows = file == 21 ? 30'000 : 2;
        // 30,000 minutes are nearly 21 days, so the long file starts on the 1st and ends on the
        // 21st. Starting on the 14th it would run past the end of August.
        write_file(post / name, export_text(rows, 0, "2024-08", file == 21 ? 1 : 14, 10.0 + file));
    }
    std::vector<std::string> messages;
    const ImportResult result
        = _database.import_email_folder(post, [&](const std::string& message) { messages.push_back(message); });
    EXPECT_EQ(result.files, 21);
    EXPECT_EQ(result.rows_valid, 30'040);
    EXPECT_EQ(result.variants_added, 30'040);
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements WHERE device_key = 'NAME:raum21'"), 30'000);

    const std::vector<std::string> expected_start = {
        "E-Mail/CSV vorbereiten 1/21: Raum01_export_1.csv",
        "E-Mail/CSV vorbereiten 20/21: Raum20_export_1.csv",
        "E-Mail/CSV vorbereiten 21/21: Raum21_export_1.csv",
        "E-Mail 1/21: Raum01 …",
        "E-Mail 1/21: Raum01, 2 geänderte Minuten",
        "E-Mail 2/21: Raum02, 2 geänderte Minuten",
    };
    // Stops the test here if there are too few messages, as the next line reads the first six
    // through iterators.
    ASSERT_GE(messages.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 6), expected_start);
    const auto has = [&messages](const std::string& message) {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    };
    EXPECT_TRUE(has("E-Mail 10/21: Raum10 …"));
    EXPECT_TRUE(has("E-Mail 20/21: Raum20 …"));
    EXPECT_FALSE(has("E-Mail 11/21: Raum11 …"));
    EXPECT_TRUE(has("E-Mail 21/21: Raum21, 30,000 geänderte Minuten"));
    // The index grew with every file, so nothing is counted again at the end.
    EXPECT_EQ(messages.back(), "E-Mail-Quellenindex wird aktualisiert …");
}

// Each file is committed on its own. An error in the third file must take back that file's run,
// device and rows, and leave the two before it complete.
TEST_F(EmailImportTest, AFailureKeepsCompletedFilesAndTheNextImportResumes)
{
    const fs::path post = _root / "post";
    write_file(post / "Bad_export_1.csv", export_text(5));
    write_file(post / "Bad_export_2.csv", export_text(5, 5));
    write_file(post / "Keller_export_1.csv", export_text(5, 0, "2024-08", 14, 12.0));

    // Fails in the middle of the third file: after its run began and its device was stored.
    const auto failing = [](const std::string& message) {
        // The callback runs inside the import, so an exception thrown here arises in the middle of
        // the work on that file and comes out of import_email_folder unchanged.
        if (message == "E-Mail 3/3: Keller …") {
            throw DatabaseError("Datenträger voll");
        }
    };
    EXPECT_THROW(_database.import_email_folder(post, failing), DatabaseError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs WHERE status <> 'complete'"), 0);
    EXPECT_EQ(device_keys(), (std::set<std::string> {"NAME:bad"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 10);
    // The table of minutes has to agree with the variants after the rollback, otherwise the two
    // would drift apart when the import resumes.
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 10);

    const ImportResult resumed = _database.import_email_folder(post);
    EXPECT_EQ(resumed.files, 1);
    EXPECT_EQ(resumed.files_skipped, 2);
    EXPECT_EQ(resumed.variants_added, 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 15);
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 15);
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs WHERE status = 'complete'"), 3);
}

// Selections that cannot be read must end in a DatabaseError with a text for the user, before a
// run or an index is written. Bytes that are not UTF-8 count as invalid JSON, and a missing path
// gets the same reason as an empty folder.
TEST_F(EmailImportTest, UnusableSelectionsEndWithAGermanReason)
{
    write_file(_root / "nur-text" / "notiz.txt", "keine CSV");
    fs::create_directories(_root / "leer");
    write_file(_root / "kaputt.json", "{\"file_profiles\": [");
    write_file(_root / "liste.json", "[1, 2]");
    write_file(_root / "falsch.json", "{\"file_profiles\": [{\"payload_path\": \"/a\xFF.csv\"}]}");
    // Valid JSON, but nested far deeper than any analysis file.
    write_file(_root / "tief.json", "{\"file_profiles\": [" + std::string(1000, '[') + std::string(1000, ']') + "]}");
    const struct {
        fs::path selected;
        const char* reason;
    } cases[] = {
        {_root / "gibt-es-nicht", "Keine CSV-Datei im gewählten Pfad gefunden."},
        {_root / "leer", "Keine CSV-Datei im gewählten Pfad gefunden."},
        {_root / "nur-text", "Keine CSV-Datei im gewählten Pfad gefunden."},
        {_root / "kaputt.json", "ist kein gültiges JSON."},
        {_root / "liste.json", "enthält kein JSON-Objekt."},
        {_root / "falsch.json", "ist kein gültiges JSON."},
        {_root / "tief.json", "ist zu tief verschachtelt und wird nicht gelesen."},
    };
    for (const auto& c : cases) {
        try {
            _database.import_email_folder(c.selected);
            // Reached only if the import did not throw. An exception of another type is not caught
            // below and fails the test too.
            ADD_FAILURE() << c.selected << " was imported";
        } catch (const DatabaseError& error) {
            // Only the end is compared, because the text before it differs with the selected file.
            EXPECT_TRUE(std::string(error.what()).ends_with(c.reason)) << error.what();
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs"), 0);
    EXPECT_FALSE(fs::exists(_root / "daten" / "last-email-import-index.json"));
}

TEST_F(EmailImportTest, AStoppedImportKeepsTheFilesItFinishedAndResumes)
{
    const fs::path post = _root / "post";
    write_file(post / "Bad_export_1.csv", export_text(5));
    write_file(post / "Bad_export_2.csv", export_text(5, 5));
    write_file(post / "Keller_export_1.csv", export_text(5, 0, "2024-08", 14, 12.0));
    // The cases share one store and build on each other, so their order matters. The first two
    // must leave nothing behind, otherwise Bad_export_1.csv would already be imported when the
    // third case waits for its message.
    const struct {
        const char* stop_at;
        std::int64_t complete_runs; // after the stopped import
    } cases[] = {
        {"E-Mail/CSV vorbereiten 1/3: Bad_export_1.csv", 0}, // while hashing: nothing is imported
        {"E-Mail 1/3: Bad …", 0}, // the first file's rows are not committed
        {"E-Mail 1/3: Bad, 5 geänderte Minuten", 1}, // the finished file is committed, then the import stops
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stop_at);
        const StoppedImport stopped = import_stopped_at(
            c.stop_at, [&](const ProgressCallback& progress) { _database.import_email_folder(post, progress); });
        EXPECT_THROW(rethrow(stopped), OperationCancelled);
        // The message that asked for the stop is the last one: no further progress is reported
        // after it.
        EXPECT_EQ(stopped.messages.back(), c.stop_at);
        EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs WHERE status = 'complete'"), c.complete_runs);
        EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs WHERE status <> 'complete'"), 0);
        // Each of the three files has 5 rows, so the variants must be 5 for each complete run,
        // with no part of a file in between.
        EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 5 * c.complete_runs);
    }
    const ImportResult resumed = _database.import_email_folder(post);
    EXPECT_EQ(resumed.files, 2);
    EXPECT_EQ(resumed.files_skipped, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 15);
}

// A device is made when a file brings valid rows, not when its label is first seen. The runs of
// the empty files are still completed, so they count as imported. One file even has an empty
// label, which does no harm as it has no rows.
TEST_F(EmailImportTest, FilesWithoutValidRowsMakeNoDevice)
{
    const fs::path post = _root / "post";
    write_file(post / "Leer_export_1.csv", "");
    write_file(post / "Kopf_export_1.csv", "Zeitstempel;Temperatur_Celsius;Relative_Luftfeuchtigkeit\n");
    write_file(
        post / "Kaputt_export_1.csv", "Zeit;T;F\n2024-08-14 12:30:00;warm;40\nkaputt\n2024-08-14 12:31:00;120;40\n");
    write_file(post / "_export_1.csv", "x;y;z\n");
    write_file(post / "Keller_export_1.csv", export_text(2));
    const ImportResult result = _database.import_email_folder(post);
    EXPECT_EQ(result.files, 5);
    // Three rows from the Kaputt file, all rejected (no number, missing columns, 120 degrees),
    // plus the two of Keller.
    EXPECT_EQ(result.rows_read, 5);
    EXPECT_EQ(result.rows_valid, 2);
    EXPECT_EQ(result.devices, 1);
    EXPECT_EQ(device_keys(), std::set<std::string> {"NAME:keller"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs WHERE status = 'complete'"), 5);

    // A label met first without rows and later with rows gets its device then.
    write_file(post / "Leer_export_2.csv", export_text(1, 0, "2024-09", 1));
    EXPECT_EQ(_database.import_email_folder(post).devices, 1);
    EXPECT_EQ(device_keys(), (std::set<std::string> {"NAME:keller", "NAME:leer"}));
}

// Checks the share of the work reported through the second callback: it starts at 0, never falls
// and ends at 1.
TEST_F(EmailImportTest, TheShareOfTheWorkWeighsHashingLightAndSkipsWhatIsDone)
{
    const fs::path post = _root / "post";
    const std::string bath = export_text(600);
    write_file(post / "a" / "Bad_export_1.csv", bath);
    write_file(post / "b" / "Bad_export_kopie.csv", bath);
    // Same number of rows and same width of every value as the bath export, so both contents have
    // equal size and weigh the same.
    write_file(post / "c" / "Keller_export_1.csv", export_text(600, 0, "2024-08", 14, 12.0));

    std::vector<double> shares;
    std::map<std::string, double> share_at;
    const auto run = [&] {
        shares.clear();
        share_at.clear();
        // Each message is stored with the share reported last before it, which links the two
        // callbacks. A message that comes before the first share would show as -1.
        return _database.import_email_folder(
            post, [&](const std::string& message) { share_at[message] = shares.empty() ? -1.0 : shares.back(); },
            [&](double share) { shares.push_back(share); });
    };
    ASSERT_EQ(run().files, 2);
    EXPECT_EQ(shares.front(), 0.0);
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    // Hashing three files is a small part; the two distinct contents are the rest, half each.
    const double hashed = share_at.at("E-Mail 1/2: Bad …");
    EXPECT_GT(hashed, 0.0);
    EXPECT_LT(hashed, 0.05);
    // If hashing took 0.02 of the work, Keller would start at 0.02 + 0.98 / 2 = 0.51.
    EXPECT_NEAR(share_at.at("E-Mail 2/2: Keller …"), hashed + (1.0 - hashed) / 2, 1e-9);

    // Nothing new: once hashed, the files already imported leave no work.
    run();
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    EXPECT_DOUBLE_EQ(share_at.at("E-Mail-Quellenindex wird aktualisiert …"), 1.0);
}

TEST(EmailFileDigest, IsTheSha256OfTheWholeContent)
{
    QTemporaryDir folder;
    const fs::path file = fs::path(folder.path().toStdString()) / "gross.csv";
    // Beyond one block of 1 MiB, so the blocks must join up.
    std::string content(3 * (1 << 20) + 17, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) {
        // The pattern repeats after 251 bytes, which does not divide the block size. The blocks
        // therefore differ, and one that is lost, repeated or swapped changes the digest.
        content[index] = static_cast<char>(index * 7 % 251);
    }
    write_file(file, content);
    EXPECT_EQ(MeasurementDatabase::_sha256(file), digest_of(content));
    write_file(file, "");
    EXPECT_EQ(MeasurementDatabase::_sha256(file), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A missing file and a folder must both raise an error, so that neither is mistaken for an
    // empty file with a digest of its own.
    EXPECT_THROW(MeasurementDatabase::_sha256(file.parent_path() / "fehlt.csv"), DatabaseError);
    EXPECT_THROW(MeasurementDatabase::_sha256(file.parent_path()), DatabaseError);
}
