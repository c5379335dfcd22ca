/*
 * Builds Apple device backups on disk (a manifest, the phone app's database of "Govee_" tables and
 * sometimes a device list), imports them into a fresh store and checks what arrives there. The
 * first tests call the single steps: choosing the backup folders, finding the files through the
 * manifest and reading the device list. The others run the whole import and compare its returned
 * counts with the stored variants, minutes, devices and run records, read back through SQL, and
 * with the progress messages. Several import more than once into the same store, so there the
 * later result depends on what the earlier call committed, skipped or left running.
 */
#include "database/ios_backup.h"
#include "database/measurement_database.h"

#include "support/measurement_store.h"
#include "support/phone_backup.h"
#include "support/scoped_time_zone.h"
#include "support/stopped_import.h"

#include "shell/import_progress.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

using namespace hygrowart;
using namespace hygrowart::testing;
namespace fs = std::filesystem;

namespace {

// The normal form of an address: upper case with colons. Backups here also write it as
// "a4c1381234ab", "A4C1381234AB" or, in a device list, with dashes, and all of these have to end
// up under this one key.
constexpr const char* SENSOR = "A4:C1:38:12:34:AB";
constexpr const char* OTHER_SENSOR = "A4:C1:38:00:00:01";
constexpr std::int64_t NOON = 1'723'631'400; // 2024-08-14T12:30:00+02:00
// 28,727,190 exactly, since NOON lies on a whole minute: NOON + 59 still belongs to it and NOON +
// 60 opens the next. Several SQL texts and expected source references spell these numbers out, so
// they have to change together with NOON.
constexpr std::int64_t NOON_MINUTE = NOON / 60;

using Variant = hygrowart::testing::StoredVariant;

// `count` rows one minute apart from `first_second`, values varying with the minute.
std::vector<std::string> minute_rows(std::string_view device, std::int64_t first_second, int count, int base = 2000)
{
    // Temperatures and humidities are in hundredths, as the phone stores them: with the default
    // base they run from 20.00 to 20.49 °C and from 40.00 to 40.29 %. Each row has a minute of its
    // own, so `count` rows give `count` variants and as many minutes; the expected totals below
    // rely on that.
    std::vector<std::string> rows;
    for (int minute = 0; minute < count; ++minute) {
        rows.push_back(phone_row(device, first_second + minute * 60, base + minute % 50, 4000 + minute % 30));
    }
    return rows;
}

// A path that was not found becomes the empty text, so an expected "" means "nothing found". The
// generic form has forward slashes on Windows too, which lets one expected text serve every
// platform.
std::string relative_text(const fs::path& root, const std::optional<fs::path>& path)
{
    return path ? path->lexically_relative(root).generic_string() : std::string();
}

// GoogleTest makes a new object for each test, so every test begins with an empty folder and an
// empty store. The order of the members matters: the root comes from the folder and the store's
// path from the root. Destruction runs backwards, so the store is gone before the temporary folder
// is removed.
class IosBackupTest : public ::testing::Test {
protected:
    // The store lies in a subfolder of its own, apart from the backups the tests put beside it.
    IosBackupTest() : _root(_folder.path().toStdString()), _database(_root / "daten" / "govee-measurements.sqlite3") { }

    std::int64_t count(const std::string& sql) const { return hygrowart::testing::query_count(_database, sql); }
    // Opens a connection of its own for each query, so it sees only what the import has committed,
    // not what is still pending in an open transaction.
    std::string text(const std::string& sql) const { return _database.connect(true).query_text(sql); }
    std::set<Variant> variants_of(const std::string& device_key) const
    {
        return hygrowart::testing::stored_variants(_database, device_key);
    }
    std::set<std::string> device_keys() const { return hygrowart::testing::stored_device_keys(_database); }

    ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    fs::path _root;
    MeasurementDatabase _database;
};

} // namespace

// All cases build below the same root and leave their folders there. The check of the parent
// folder after the loop needs them: it expects exactly these five and "Zettel".
TEST_F(IosBackupTest, EveryShapeOfSelectionFindsTheDatabaseAndItsDeviceList)
{
    const fs::path root = _root / "auswahl";
    const struct {
        const char* what;
        std::function<void()> build;
        fs::path selected;
        const char* database;
        // Expected paths are relative to `root`; an empty device list text means that none may be
        // found.
        const char* device_list;
    } cases[] = {
        {"backup folder: both files through the manifest, the greatest device list path",
            [&] {
                write_phone_database(stored_path(root / "backup", DATABASE_FILE_ID), {});
                // A stored file lies in a folder named by the first two characters of its id, here
                // backup/11/1111111111. The manifest names DeviceList_2 before DeviceList_1, so
                // taking the last entry would pick the wrong one; the greatest path of the app's
                // own domain wins. DeviceList_9 would be greater still, but belongs to another
                // domain.
                write_bytes(stored_path(root / "backup", "1111111111"), "{}");
                write_bytes(stored_path(root / "backup", "2222222222"), "{}");
                write_manifest(root / "backup",
                    {{DATABASE_FILE_ID, GOVEE_DOMAIN, "Documents/temperature_humidity.sqlite"},
                        {"2222222222", GOVEE_DOMAIN, "Documents/DeviceList_2.json"},
                        {"1111111111", GOVEE_DOMAIN, "Documents/DeviceList_1.json"},
                        {"3333333333", "AppDomain-com.example.other", "Documents/DeviceList_9.json"}});
                // Not searched: a backup folder is read through its manifest only.
                write_bytes(root / "backup" / "DeviceList_z.json", "{}");
            },
            root / "backup", "backup/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "backup/22/2222222222"},
        {"working copy, names in other letter cases",
            [&] {
                const fs::path documents
                    = root / "kopie" / "PAYLOAD" / "appdomain-com.ihoment.goveesensor" / "documents";
                write_phone_database(documents / "Temperature_Humidity.sqlite", {});
                write_bytes(documents / "DeviceList_a.json", "{}");
                write_bytes(documents / "devicelist_b.JSON", "{}");
                // A greater name than devicelist_b.JSON, but outside the app's documents folder,
                // so it must not win.
                write_bytes(root / "kopie" / "DeviceList_z.json", "{}");
            },
            root / "kopie", "kopie/PAYLOAD/appdomain-com.ihoment.goveesensor/documents/Temperature_Humidity.sqlite",
            "kopie/PAYLOAD/appdomain-com.ihoment.goveesensor/documents/devicelist_b.JSON"},
        {"bare folder: the device list searched below it",
            [&] {
                write_phone_database(root / "lose" / "temperature_humidity.sqlite", {});
                write_bytes(root / "lose" / "a" / "DeviceList_1.json", "{}");
                // The expected list has the smaller file name but the greater whole path,
                // "b/tief/DeviceList_0.json" against "a/DeviceList_1.json". Comparing file names
                // alone would fail this case.
                write_bytes(root / "lose" / "b" / "tief" / "DeviceList_0.json", "{}");
            },
            root / "lose", "lose/temperature_humidity.sqlite", "lose/b/tief/DeviceList_0.json"},
        {"the database file chosen directly",
            [&] {
                write_phone_database(root / "datei" / "temperature_humidity.sqlite", {});
                write_bytes(root / "datei" / "x" / "DeviceList_5.json", "{}");
            },
            root / "datei" / "temperature_humidity.sqlite", "datei/temperature_humidity.sqlite",
            "datei/x/DeviceList_5.json"},
        {"backup folder whose manifest lists no device list",
            [&] {
                write_phone_database(stored_path(root / "ohne", DATABASE_FILE_ID), {});
                write_manifest(
                    root / "ohne", {{DATABASE_FILE_ID, GOVEE_DOMAIN, "Documents/temperature_humidity.sqlite"}});
                // The same layout as in the case before, where the list is found by searching.
                // Here the selection is a backup with a manifest, so a list the manifest does not
                // name stays unfound and the expected text is empty.
                write_bytes(root / "ohne" / "x" / "DeviceList_5.json", "{}");
            },
            root / "ohne", "ohne/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.build();
        // A selection that is itself a source gives only itself and is not split into its
        // subfolders. The assertion stops the test here because the paths checked next would mean
        // nothing for another selection.
        ASSERT_EQ(ios_backup_candidates(c.selected), std::vector<fs::path> {c.selected});
        const IosSources sources = locate_ios_sources(c.selected);
        EXPECT_EQ(relative_text(root, sources.database), c.database);
        EXPECT_EQ(relative_text(root, sources.device_list), c.device_list);
    }

    // A folder above backups gives its subfolders by case-folded name; a file the selection.
    fs::create_directories(root / "Zettel");
    write_bytes(root / "notiz.txt", "kein Ordner");
    // "Zettel" comes last only when letter case is ignored: by bytes, "Z" sorts before "b" and it
    // would come first. It is empty and still a candidate, because this step only gathers folders;
    // whether one holds a database shows when its files are located, which throws below.
    EXPECT_EQ(ios_backup_candidates(root),
        (std::vector<fs::path> {
            root / "backup", root / "datei", root / "kopie", root / "lose", root / "ohne", root / "Zettel"}));
    EXPECT_TRUE(ios_backup_candidates(root / "gibt-es-nicht").empty());
    EXPECT_THROW(locate_ios_sources(root / "Zettel"), MissingFileError);
    EXPECT_THROW(locate_ios_sources(root / "notiz.txt"), MissingFileError);
}

TEST_F(IosBackupTest, ManifestEntriesThatNameNoPlainFileAreSkipped)
{
    const fs::path backup = _root / "backup";
    const std::string good = "abcdef0123456789";
    write_bytes(stored_path(backup, good), "gespeichert");
    // What a naive join of the parts would reach; none of it may be taken.
    write_bytes(_root / "ausserhalb.sqlite", "ausserhalb");
    write_bytes(backup / ".." / "ausserhalb.sqlite", "ausserhalb");

    // An absolute path replaces the left side when std::filesystem joins it, "C:" names a drive
    // and a backslash separates folders on Windows, and "a" is too short for the two-character
    // folder. The last id has a zero byte inside and needs its length given, or it would end after
    // "ab".
    const std::string bad_ids[] = {"../ausserhalb.sqlite", "..", ".", "..ausserhalb.sqlite", "/etc/passwd",
        (_root / "ausserhalb.sqlite").string(), "ab/cdef", "ab\\cdef", "C:ausserhalb", "C:\\ausserhalb.sqlite", "", "a",
        std::string("ab\0cd", 5)};
    for (const std::string& bad : bad_ids) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(is_plain_file_id(bad));
        // The bad entry comes first and a good one for the same path follows. The lookup therefore
        // has to pass over the bad id and go on, not give up or report that the file is missing.
        write_manifest(backup,
            {{bad, GOVEE_DOMAIN, "Documents/temperature_humidity.sqlite"},
                {good, GOVEE_DOMAIN, "Documents/temperature_humidity.sqlite"}});
        EXPECT_EQ(_manifest_payload(backup, "Documents/temperature_humidity.sqlite"), stored_path(backup, good));
    }

    // A stored file that is a link out of the backup names nothing.
#ifdef _WIN32
    GTEST_SKIP() << "Windows: die C++-Bibliothek von MinGW legt keine symbolischen Verknüpfungen an";
#endif
    // GTEST_SKIP returns from the test, so everything from here on runs on other platforms only.
    // The id itself is plain and would pass the check above; the refusal has to come from looking
    // at where the stored file really leads.
    const std::string linked = "cdcdcdcdcdcd";
    fs::create_directories(stored_path(backup, linked).parent_path());
    fs::create_symlink(_root / "ausserhalb.sqlite", stored_path(backup, linked));
    write_manifest(backup, {{linked, GOVEE_DOMAIN, "Documents/temperature_humidity.sqlite"}});
    EXPECT_EQ(_manifest_payload(backup, "Documents/temperature_humidity.sqlite"), std::nullopt);
    // An entry of another relative path or domain does not count.
    write_bytes(stored_path(backup, "efefefefefef"), "andere App");
    // The first entry has a good id, but its path only begins with the wanted one, so a comparison
    // by prefix would take it. The second has the right path and an existing stored file, so only
    // its domain can rule it out.
    write_manifest(backup,
        {{good, GOVEE_DOMAIN, "Documents/temperature_humidity.sqlite.bak"},
            {"efefefefefef", "AppDomain-com.example", "Documents/temperature_humidity.sqlite"}});
    EXPECT_EQ(_manifest_payload(backup, "Documents/temperature_humidity.sqlite"), std::nullopt);
}

TEST_F(IosBackupTest, DeviceListsInAllTheirShapes)
{
    const std::string wohnzimmer
        = R"({"bleMac": "a4:c1:38:12:34:ab", "deviceName": "Wohnzimmer", "bleName": "GVH5075_34AB", "sku": "H5075"})";
    // With an empty bleMac the address comes from "device", and without a deviceName the BLE name
    // is shown. A bleMac that is filled but no address does not fall back: the entry with
    // "GVH5075" beside a usable "device" is expected to yield nothing.
    const std::string keller = R"({"bleMac": "", "device": "A4C138000001", "bleName": "GVH5075_0001"})";
    const struct {
        const char* what;
        std::string json;
        std::map<std::string, std::string> expected; // address -> "display|ble|model"
    } cases[] = {
        {"list under deviceList", R"({"deviceList": [)" + wohnzimmer + ", " + keller + "]}",
            {{SENSOR, "Wohnzimmer|GVH5075_34AB|H5075"}, {OTHER_SENSOR, "GVH5075_0001|GVH5075_0001|"}}},
        {"values of the top-level object", R"({"x": )" + wohnzimmer + R"(, "y": )" + keller + R"(, "z": 5})",
            {{SENSOR, "Wohnzimmer|GVH5075_34AB|H5075"}, {OTHER_SENSOR, "GVH5075_0001|GVH5075_0001|"}}},
        {"deviceList that is no list", R"({"deviceList": 5, "a": )" + wohnzimmer + "}",
            {{SENSOR, "Wohnzimmer|GVH5075_34AB|H5075"}}},
        {"top-level list; a later entry replaces, no usable address is ignored",
            "[" + wohnzimmer + R"(, {"bleMac": "A4-C1-38-12-34-AB"}, {"bleMac": "GVH5075", "device": "A4C138000001"},)"
                + R"( {"deviceName": "ohne Adresse"}, 7, null])",
            {{SENSOR, "A4:C1:38:12:34:AB||"}}},
        {"values of other types read as missing",
            R"([{"bleMac": "A4C1381234AB", "deviceName": 42, "bleName": ["x"], "sku": {"a": 1}}])",
            {{SENSOR, "A4:C1:38:12:34:AB||"}}},
        {"scalar top level", "42", {}},
        {"no JSON", "{\"deviceList\": [", {}},
        {"invalid UTF-8", "{\"deviceList\": [{\"bleMac\": \"A4C1381234AB\", \"deviceName\": \"\xff\"}]}", {}},
        {"empty file", "", {}},
    };
    // The entry written with dashes has the same normal address as the first one and replaces its
    // whole record instead of filling gaps in it, hence "||" with no name left. Broken JSON, or
    // one invalid UTF-8 byte in a name, costs the whole list but raises no error, so an import can
    // go on without names.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = _root / "DeviceList_1.json";
        write_bytes(file, c.json);
        std::map<std::string, std::string> got;
        for (const auto& [address, record] : _device_metadata_from_json(file)) {
            got[address] = record.display_name + "|" + record.ble_name + "|" + record.model;
        }
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_TRUE(_device_metadata_from_json(_root / "gibt-es-nicht.json").empty());
}

// Every row of Govee_A meets one rule of the import: the ends of the allowed ranges, a step of
// 0.01 beyond them, a placeholder, a missing value, or a second value in a minute already filled.
TEST_F(IosBackupTest, ImportStoresTheValidRowsUnderTheDevicesOfTheList)
{
    write_backup(_root / "backup",
        {
            {"Govee_A",
                {
                    phone_row("a4c1381234ab", NOON, 2150, 4800),
                    phone_row("a4c1381234ab", NOON + 60, -6000, 0), // both lowest ends: stored
                    phone_row("a4c1381234ab", NOON + 120, 10001, 5000), // 100.01 °C: not stored
                    phone_row("a4c1381234ab", NOON + 180, 2000, 10000), // 100 %: stored
                    phone_row("a4c1381234ab", NOON + 240, 2000, 10001), // 100.01 %: not stored
                    phone_row("a4c1381234ab", NOON + 300, 0, 0, 2), // placeholder: not even read
                    "('a4c1381234ab', " + std::to_string(NOON + 360) + ", NULL, 5000, 0)",
                    phone_row("a4c1381234ab", NOON + 59, 2160, 4800), // the first minute, a second value
                    "('a4c1381234ab', " + std::to_string(NOON + 420) + ", 2150.5, 4000.25, 1)",
                }},
            {"Govee_B", {phone_row("A4C138000002", NOON, 0, 0, 2), phone_row("A4C138000002", NOON + 60, 0, 0, 2)}},
            {"Govee_Keller", {phone_row("kaputt", NOON, 1200, 7000)}},
            {"Govee_D", {phone_row("A4:C1:38:00:00:01", NOON, 1800, 6000)}},
            {"Sonstiges", {phone_row("A4C138000003", NOON, 1800, 6000)}},
        },
        device_list_json({{"A4:C1:38:12:34:AB", "Wohnzimmer", "GVH5075_34AB"}}));

    std::vector<std::string> progress;
    const ImportResult result = _database.import_ios_backup(
        _root / "backup", [&progress](const std::string& message) { progress.push_back(message); });
    EXPECT_EQ(result.source, "Smartphone");
    EXPECT_EQ(result.files, 1);
    EXPECT_EQ(result.files_skipped, 0);
    // Govee_A has nine rows, of which the placeholder is not counted as read, leaving eight; three
    // of those fail (100.01 °C, 100.01 % and NULL), leaving five. Govee_B has placeholders only
    // and adds nothing, and "Sonstiges" lacks the table prefix. The other two tables add one row
    // each.
    EXPECT_EQ(result.rows_read, 8 + 1 + 1);
    EXPECT_EQ(result.rows_valid, 5 + 1 + 1);
    EXPECT_EQ(result.variants_added, 7);
    EXPECT_EQ(result.devices, 3);
    EXPECT_EQ(result.assumptions, "1 Apple-Geräte-Sicherung(en) untersucht.");
    EXPECT_EQ(result.source_minutes_before, 0);
    // Five valid rows of Govee_A make four minutes, because NOON and NOON + 59 share one.
    EXPECT_EQ(result.source_minutes_after, 4 + 1 + 1);

    // The store keeps thousandths, so hundredths are multiplied by ten: 2150 becomes 21,500. The
    // fractional row gives 21,505 exactly, while 4000.25 gives 40,002.5 and is expected as 40,002,
    // so the half is not rounded up.
    EXPECT_EQ(variants_of(SENSOR),
        (std::set<Variant> {{NOON_MINUTE, 21'500, 48'000}, {NOON_MINUTE, 21'600, 48'000}, {NOON_MINUTE + 1, -60'000, 0},
            {NOON_MINUTE + 3, 20'000, 100'000}, {NOON_MINUTE + 7, 21'505, 40'002}}));
    // "kaputt" is no address, so the device is keyed by its table's name in lower case behind
    // "NAME:", while the name shown keeps its capitals.
    EXPECT_EQ(variants_of("NAME:govee_keller"), (std::set<Variant> {{NOON_MINUTE, 12'000, 70'000}}));
    EXPECT_EQ(device_keys(), (std::set<std::string> {SENSOR, OTHER_SENSOR, "NAME:govee_keller"}));
    EXPECT_EQ(
        text("SELECT group_concat(device_key || '|' || display_name || '|' || COALESCE(ble_name, '') || '|' "
             "|| COALESCE(model, '') || '|' || identity_source || '|' || first_minute || '|' || last_minute, ';') FROM "
             "(SELECT * FROM devices ORDER BY device_key)"),
        "A4:C1:38:00:00:01|A4:C1:38:00:00:01|||ios-backup|28727190|28727190;"
        "A4:C1:38:12:34:AB|Wohnzimmer|GVH5075_34AB|H5075|ios-backup|28727190|28727197;"
        "NAME:govee_keller|Govee_Keller|||ios-backup|28727190|28727190");
    // The minute's two values, 21.500 and 21.600, both count: their mean is 21.550 with two
    // variants. The source mask 2 is the smartphone's bit.
    EXPECT_EQ(text("SELECT printf('%.3f|%d|%d', temperature_c, variant_count, source_mask) FROM minute_measurements "
                   "WHERE device_key = 'A4:C1:38:12:34:AB' AND minute_epoch = 28727190"),
        "21.550|2|2");
    // A reference is made of the table, the second and the DATA_TYPE. It keeps the full second, so
    // the two rows of the first minute can still be told apart: 1723631400 and 1723631459.
    EXPECT_EQ(text("SELECT group_concat(first_source_ref, ' ') FROM (SELECT first_source_ref FROM "
                   "measurement_variants WHERE device_key = 'A4:C1:38:12:34:AB' ORDER BY first_source_ref)"),
        "Govee_A:1723631400:0 Govee_A:1723631459:0 Govee_A:1723631460:0 Govee_A:1723631580:0 "
        "Govee_A:1723631820:1");
    EXPECT_EQ(text("SELECT source_kind || '|' || status || '|' || rows_read || '|' || rows_valid || '|' || "
                   "variants_added || '|' || assumptions || '|' || detail_json FROM import_runs"),
        "smartphone|complete|10|7|7|Unix-Zeit aus Govee iOS; DATA_TYPE=2 sind Null-Platzhalter und werden "
        "ausgelassen.|{\"devices\": 3}");
    EXPECT_EQ(text("SELECT source_path FROM import_runs"), stored_path(_root / "backup", DATABASE_FILE_ID).string());

    // Tables are taken in the order of their names, so Govee_D comes before Govee_Keller although
    // it was written after it. Govee_B keeps its number but is not announced, which is why the
    // count jumps from 1/4 to 3/4.
    EXPECT_EQ(progress,
        (std::vector<std::string> {"Smartphone-Sicherung 1/1: backup …", "Smartphone 1/4: Wohnzimmer …",
            "Smartphone 1/4: Wohnzimmer, 4 geänderte Minuten", "Smartphone 3/4: A4:C1:38:00:00:01 …",
            "Smartphone 3/4: A4:C1:38:00:00:01, 1 geänderte Minuten", "Smartphone 4/4: Govee_Keller …",
            "Smartphone 4/4: Govee_Keller, 1 geänderte Minuten", "Smartphone-Quellenindex wird aktualisiert …"}));
}

// Skipping concerns the measurements only. The device list is read again on every import, because
// a name in it can join a device known by name so far to its sensor.
TEST_F(IosBackupTest, AnImportedBackupIsSkippedButItsNamesAreStillWrittenAndMerged)
{
    const fs::path backup = _root / "backup";
    write_backup(backup, {{"Govee_A", minute_rows("A4C1381234AB", NOON, 10)}},
        device_list_json({{"A4C1381234AB", "Wohnzimmer", "GVH5075_34AB"}}));
    ASSERT_EQ(_database.import_ios_backup(backup).variants_added, 10);

    // E-mail data under the sensor's name, and the name changed in the phone app since.
    store_values(
        _database, "", "wohnzimmer", SOURCE_EMAIL, {{NOON_MINUTE, 20'000, 40'000}, {NOON_MINUTE + 30, 1, 2}}, "email");
    // Only the device list is rewritten. The phone's database stays as it was, and so the second
    // import recognises it as done and reads no rows.
    write_bytes(stored_path(backup, DEVICE_LIST_FILE_ID),
        device_list_json({{"A4C1381234AB", "Wohnzimmer", "GVH5075_34AB"}, {"A4C138000001", "Flur", ""}}));

    std::vector<std::string> progress;
    const ImportResult again
        = _database.import_ios_backup(backup, [&progress](const std::string& message) { progress.push_back(message); });
    EXPECT_EQ(again.files, 1);
    EXPECT_EQ(again.files_skipped, 1);
    EXPECT_EQ(again.rows_read, 0);
    EXPECT_EQ(again.variants_added, 0);
    // Counts the minutes of the smartphone source alone, so the e-mail minute at NOON_MINUTE + 30,
    // which joins the sensor during this import, does not raise it.
    EXPECT_EQ(again.source_minutes_before, 10);
    EXPECT_EQ(again.source_minutes_after, 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs WHERE source_kind = 'smartphone'"), 1);
    // The new list entry has no table and makes no device; the e-mail variants moved onto the
    // sensor, the equal one merged.
    EXPECT_EQ(device_keys(), std::set<std::string> {SENSOR});
    // Ten phone variants and two from e-mail make eleven, because the e-mail value of the first
    // minute, 20.000 °C and 40.000 %, equals the phone's. That one variant then carries both
    // source bits, 2 + 4 = 6.
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants WHERE device_key = 'A4:C1:38:12:34:AB'"), 11);
    EXPECT_EQ(text("SELECT source_mask FROM measurement_variants WHERE device_key = 'A4:C1:38:12:34:AB' AND "
                   "minute_epoch = 28727190"),
        "6");
    EXPECT_NE(std::find(progress.begin(), progress.end(), "Identitäten verbinden: Wohnzimmer -> A4:C1:38:12:34:AB"),
        progress.end());
}

TEST_F(IosBackupTest, BackupsOfTwoPhonesFillOneDeviceAndCountEqualRowsOnce)
{
    const fs::path backups = _root / "MobileSync" / "Backup";
    std::vector<std::string> iphone = minute_rows("A4C1381234AB", NOON, 10);
    std::vector<std::string> ipad = minute_rows("A4:C1:38:12:34:AB", NOON + 5 * 60, 10);
    // Without this copy the shared minutes would differ: at NOON + 5 minutes the iPad's pattern
    // starts again at 2000, while the iPhone's has reached 2005.
    for (int minute = 0; minute < 5; ++minute) { // the first five minutes equal those of the iPhone
        ipad[static_cast<std::size_t>(minute)] = iphone[static_cast<std::size_t>(minute + 5)];
    }
    ipad.push_back(phone_row("A4C1381234AB", NOON + 5 * 60, 1900, 4000)); // a differing value
    write_backup(backups / "iPhone-1234", {{"Govee_X", iphone}}, "");
    write_backup(backups / "ipad-5678", {{"Govee_Y", ipad}}, device_list_json({{"A4C1381234AB", "Bad", ""}}));
    fs::create_directories(backups / "leer");

    std::vector<std::string> progress;
    const ImportResult result = _database.import_ios_backup(
        backups, [&progress](const std::string& message) { progress.push_back(message); });
    EXPECT_EQ(result.files, 2);
    // The iPhone gives 10 rows and the iPad 11. Five are equal in both, so 16 variants remain, and
    // they cover the 15 minutes from NOON to NOON + 14, the one at NOON + 5 with two values. The
    // empty folder "leer" is not counted among the files.
    EXPECT_EQ(result.rows_read, 21);
    EXPECT_EQ(result.variants_added, 16);
    EXPECT_EQ(result.devices, 2); // one per backup
    EXPECT_EQ(result.assumptions, "2 Apple-Geräte-Sicherung(en) untersucht.");
    EXPECT_EQ(result.source_minutes_before, 0);
    EXPECT_EQ(result.source_minutes_after, 15);
    EXPECT_EQ(device_keys(), std::set<std::string> {SENSOR});
    EXPECT_EQ(variants_of(SENSOR).size(), 16u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 15);
    const auto backup_messages = [&progress] {
        std::vector<std::string> found;
        std::copy_if(progress.begin(), progress.end(), std::back_inserter(found),
            [](const std::string& message) { return message.starts_with("Smartphone-Sicherung"); });
        return found;
    }();
    // The iPad comes first because the order ignores letter case; by bytes, "iP" would sort before
    // "ip".
    EXPECT_EQ(backup_messages,
        (std::vector<std::string> {
            "Smartphone-Sicherung 1/2: ipad-5678 …", "Smartphone-Sicherung 2/2: iPhone-1234 …"}));

    try {
        // Chosen directly, the folder that was passed over among the others is an error. An
        // exception of another type would leave the handler below and fail the test as well.
        _database.import_ios_backup(backups / "leer");
        ADD_FAILURE() << "no error";
    } catch (const MissingFileError& error) {
        EXPECT_STREQ(error.what(),
            "temperature_humidity.sqlite wurde weder im gewählten Ordner noch in dessen "
            "Apple-Geräte-Unterordnern gefunden.");
    }
}

TEST_F(IosBackupTest, BadBackupsEndTheImportAndKeepOnlyWhatWasComplete)
{
    const std::vector<std::string> good_rows = minute_rows("A4C1381234AB", NOON, 5);
    // So many rows spread the second table over far more than the three pages overwritten below,
    // which keeps the damage away from the few rows of Govee_A.
    std::vector<std::string> many_rows;
    for (int minute = 0; minute < 3000; ++minute) {
        many_rows.push_back(phone_row("A4C138000001", NOON + minute * 60, 2000 + minute % 100, 5000));
    }
    const struct {
        const char* what;
        std::function<void(const fs::path& backup)> build;
        const char* error_part;
        // Each table is committed by itself. A fault in opening or locating the files leaves 0, a
        // fault in Govee_B leaves the 5 rows of Govee_A.
        std::int64_t variants; // those of the first table when it was complete before the failure
    } cases[] = {
        {"the phone app's database is no SQLite file",
            [&](const fs::path& backup) {
                write_backup(backup, {}, "");
                // Replaces the database after the backup was written, so the manifest still leads
                // to it and the failure comes from opening the file, not from finding it.
                write_bytes(stored_path(backup, DATABASE_FILE_ID), std::string(4096, 'x'));
            },
            "ist keine SQLite-Datenbank", 0},
        {"the manifest is no SQLite file",
            [&](const fs::path& backup) {
                write_backup(backup, {{"Govee_A", good_rows}}, "");
                write_bytes(backup / "Manifest.db", std::string(2048, 'M'));
            },
            "Manifest.db", 0},
        {"the manifest has no Files table",
            [&](const fs::path& backup) {
                write_backup(backup, {{"Govee_A", good_rows}}, "");
                create_database(backup / "Manifest.db").execute("CREATE TABLE Andere (x)");
            },
            "no such table: Files", 0},
        {"a table without the named columns",
            [&](const fs::path& backup) {
                write_backup(backup,
                    {{"Govee_A", good_rows},
                        {"Govee_B", {"('A4C138000001', 1723631400, 2000, 0)"},
                            "DEVICE TEXT, TIME INTEGER, TEMPERARURE INTEGER, DATA_TYPE INTEGER"}},
                    "");
            },
            "no such column: HUMIDITY", 5},
        {"a damaged table after a good one",
            [&](const fs::path& backup) {
                write_backup(backup, {{"Govee_A", good_rows}, {"Govee_B", many_rows}}, "");
                // The last pages hold the second table's rows.
                const fs::path file = stored_path(backup, DATABASE_FILE_ID);
                const auto size = fs::file_size(file);
                std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
                bytes.seekp(static_cast<std::streamoff>(size - 3 * 4096));
                const std::string garbage(3 * 4096, '\xA5');
                bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
            },
            "beschädigt", 5},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path backup = _root / ("backup-" + std::to_string(++number));
        // A store for each case, because the cases expect different numbers of variants and rows
        // left by an earlier one would be counted in the next.
        MeasurementDatabase store(_root / ("store-" + std::to_string(number)) / "govee-measurements.sqlite3");
        c.build(backup);
        try {
            store.import_ios_backup(backup);
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error_part), std::string::npos) << error.what();
        }
        SqliteConnection connection = store.connect(true);
        EXPECT_EQ(connection.query_text("SELECT COUNT(*) FROM measurement_variants"), std::to_string(c.variants));
        // Equal to the number of variants because each good row has a minute of its own. Minutes
        // without their variants, or the reverse, would mean that a table was stored only in part.
        EXPECT_EQ(connection.query_text("SELECT COUNT(*) FROM minute_measurements"), std::to_string(c.variants));
        EXPECT_EQ(connection.query_text("SELECT COUNT(*) FROM import_runs WHERE status = 'complete'"), "0");
    }
}

TEST_F(IosBackupTest, OddValuesAndTableNamesAreDataNeverSql)
{
    const std::string device = "'A4C1381234AB'";
    const auto row = [&device](const std::string& time, const std::string& temperature, const std::string& humidity) {
        return "(" + device + ", " + time + ", " + temperature + ", " + humidity + ", 0)";
    };
    // The columns of Govee_A are declared without types, so SQLite keeps text, blobs and fractions
    // as they were written and the import has to judge each value itself. The second table's name
    // would end a quoted name and drop Govee_A if it were put into SQL without doubling its
    // quotes; the third shows that the prefix counts in lower case too.
    write_backup(_root / "backup",
        {
            {"Govee_A",
                {
                    row("1723631400", "2000", "5000"), // stored
                    row("'gestern'", "2000", "5000"), // text time
                    row("1723631460", "'warm'", "5000"), // text temperature
                    row("1723631520", "2000", "x'00'"), // blob humidity
                    row("-60", "2000", "5000"), // before 1970
                    row("253402300800", "2000", "5000"), // after 9999
                    row("9e300", "2000", "5000"), row("9e999", "2000", "5000"), // infinity
                    row("253402300799", "2000", "5000"), // the last second of 9999: stored
                    row("1723631580.9", "1e300", "5000"), row("1723631640.9", "2000", "5000"), // stored in its minute
                },
                "DEVICE, TIME, TEMPERARURE, HUMIDITY, DATA_TYPE"},
            {"Govee_x\"; DROP TABLE \"Govee_A", {phone_row("A4C138000001", NOON, 1000, 1000)}},
            {"govee_ [ü] 'zitat'", {phone_row("A4C138000002", NOON, 1100, 1100)}},
        },
        "");

    const ImportResult result = _database.import_ios_backup(_root / "backup");
    // Eleven rows of Govee_A and one from each other table are read; three of the eleven are
    // valid. The fraction of a second is cut off: 1723631640.9 lies 240.9 seconds after NOON and
    // belongs to minute 4.
    EXPECT_EQ(result.rows_read, 13);
    EXPECT_EQ(result.rows_valid, 5);
    EXPECT_EQ(variants_of(SENSOR),
        (std::set<Variant> {
            {NOON_MINUTE, 20'000, 50'000}, {253'402'300'799 / 60, 20'000, 50'000}, {NOON_MINUTE + 4, 20'000, 50'000}}));
    EXPECT_EQ(variants_of(OTHER_SENSOR), (std::set<Variant> {{NOON_MINUTE, 10'000, 10'000}}));
    EXPECT_EQ(variants_of("A4:C1:38:00:00:02"), (std::set<Variant> {{NOON_MINUTE, 11'000, 11'000}}));
    EXPECT_EQ(text("SELECT first_source_ref FROM measurement_variants WHERE device_key = 'A4:C1:38:00:00:01'"),
        "Govee_x\"; DROP TABLE \"Govee_A:1723631400:0");
}

TEST_F(IosBackupTest, AnInterruptedImportResumesUnderItsRunWithoutDoubles)
{
    const fs::path backup = _root / "backup";
    write_backup(backup,
        {{"Govee_A", minute_rows("A4C1381234AB", NOON, 30)}, {"Govee_B", minute_rows("A4C138000001", NOON, 20)},
            {"Govee_C", minute_rows("A4C138000002", NOON, 10)}},
        "");
    // The import ends while the second table is being read, as when the program is ended.
    struct Interrupted { };
    // The callback runs inside the import, so an exception from it leaves at exactly that point.
    // The type has no base class, so a handler for std::exception in between would not catch it.
    // The message comes before the rows of its table are stored, which leaves just the 30 rows of
    // Govee_A.
    EXPECT_THROW(_database.import_ios_backup(backup,
                     [](const std::string& message) {
                         if (message == "Smartphone 2/3: A4:C1:38:00:00:01 …") {
                             throw Interrupted {};
                         }
                     }),
        Interrupted);
    EXPECT_EQ(text("SELECT id || '|' || status FROM import_runs"), "1|running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 30);
    EXPECT_EQ(device_keys(), std::set<std::string> {SENSOR});

    const ImportResult resumed = _database.import_ios_backup(backup);
    EXPECT_EQ(resumed.files_skipped, 0);
    EXPECT_EQ(resumed.rows_read, 30); // the table stored before is not read again
    EXPECT_EQ(resumed.variants_added, 30);
    // The run keeps its id and turns complete, but its number of added variants is that of the
    // resumed part, 20 + 10, not the 60 the store now holds.
    EXPECT_EQ(text("SELECT id || '|' || status || '|' || variants_added FROM import_runs"), "1|complete|30");
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 60);
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 60);
    EXPECT_EQ(resumed.source_minutes_after, 60);
}

TEST_F(IosBackupTest, TheBackupIsOnlyRead)
{
    // Characters a URI gives a meaning to must stay part of the file name.
    const fs::path backup = _root / "Sicherung #1 ?50%";
    write_backup(backup, {{"Govee_A", minute_rows("A4C1381234AB", NOON, 5)}},
        device_list_json({{"A4C1381234AB", "Wohnzimmer", ""}}));
    // A journal beside the database that a writable connection would try to roll back.
    write_bytes(stored_path(backup, DATABASE_FILE_ID).string() + "-journal", std::string(512, '\x01'));
    // Holds the path, the bytes and the write time of each file, so a new file beside the
    // database, a deleted one and one rewritten with the same contents all show up in the
    // comparison.
    const auto snapshot = [&backup] {
        std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
        for (const auto& entry : fs::recursive_directory_iterator(backup)) {
            std::ifstream input(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << input.rdbuf();
            files[entry.path().string()] = {bytes.str(), fs::last_write_time(entry.path())};
        }
        return files;
    };
    const auto before = snapshot();
    EXPECT_EQ(_database.import_ios_backup(backup).variants_added, 5);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(IosBackupTest, AStoppedImportEndsAtOnceKeepsWhatItCommittedAndResumes)
{
    const fs::path backup = _root / "backup";
    write_backup(backup,
        {{"Govee_A", minute_rows("A4C1381234AB", NOON, 30)}, {"Govee_B", minute_rows("A4C138000001", NOON, 20)},
            {"Govee_C", minute_rows("A4C138000002", NOON, 10)}},
        "");
    // The program quits while the second table is about to be read.
    const StoppedImport stopped = import_stopped_at("Smartphone 2/3: A4:C1:38:00:00:01 …",
        [&](const ProgressCallback& progress) { _database.import_ios_backup(backup, progress); });
    EXPECT_THROW(rethrow(stopped), OperationCancelled);
    EXPECT_EQ(stopped.messages.back(), "Smartphone 2/3: A4:C1:38:00:00:01 …"); // nothing went on after it
    EXPECT_EQ(text("SELECT id || '|' || status FROM import_runs"), "1|running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM minute_measurements"), 30);
    EXPECT_EQ(device_keys(), std::set<std::string> {SENSOR});

    // Stopped again after the last table was stored: every table stays, the run stays running.
    const StoppedImport late = import_stopped_at("Smartphone 3/3: A4:C1:38:00:00:02, 10 geänderte Minuten",
        [&](const ProgressCallback& progress) { _database.import_ios_backup(backup, progress); });
    EXPECT_THROW(rethrow(late), OperationCancelled);
    EXPECT_EQ(text("SELECT id || '|' || status FROM import_runs"), "1|running");
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 60);

    const ImportResult resumed = _database.import_ios_backup(backup);
    EXPECT_EQ(resumed.rows_read, 0); // every table was stored and is not read again
    EXPECT_EQ(resumed.variants_added, 0);
    EXPECT_EQ(text("SELECT id || '|' || status FROM import_runs"), "1|complete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 60);
    EXPECT_EQ(resumed.source_minutes_after, 60);
}

TEST_F(IosBackupTest, OneUnreadableBackupOfSeveralIsPassedOverAndNamed)
{
    const fs::path backups = _root / "Backup";
    write_backup(backups / "A-gut", {{"Govee_A", minute_rows("A4C1381234AB", NOON, 5)}}, "");
    // An encrypted backup: its manifest is no SQLite file to anyone without the key.
    fs::create_directories(backups / "B-verschluesselt");
    write_bytes(backups / "B-verschluesselt" / "Manifest.db", std::string(8192, '\x5c'));
    write_backup(backups / "C-kaputt", {}, "");
    write_bytes(stored_path(backups / "C-kaputt", DATABASE_FILE_ID), std::string(4096, 'x'));
    write_backup(backups / "D-gut", {{"Govee_D", minute_rows("A4C138000001", NOON, 7)}}, "");

    std::vector<std::string> progress;
    const ImportResult result = _database.import_ios_backup(
        backups, [&progress](const std::string& message) { progress.push_back(message); });
    // Unreadable backups are counted as examined, so the numbering runs to 4/4. Rows and devices
    // come from the two good ones alone, 5 + 7 rows, and each of these closes a run of its own.
    EXPECT_EQ(result.files, 4);
    EXPECT_EQ(result.rows_valid, 12);
    EXPECT_EQ(result.devices, 2);
    EXPECT_EQ(device_keys(), (std::set<std::string> {SENSOR, OTHER_SENSOR}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM import_runs WHERE status = 'complete'"), 2);
    ASSERT_EQ(result.skipped_sources.size(), 2u);
    // In the order in which the backups were taken, each with the text of the error that a backup
    // chosen alone would have thrown.
    EXPECT_EQ(result.skipped_sources[0].name, "B-verschluesselt");
    EXPECT_EQ(result.skipped_sources[0].reason,
        "Die Datei „" + fs::absolute(backups / "B-verschluesselt" / "Manifest.db").string()
            + "“ ist keine SQLite-Datenbank.");
    EXPECT_EQ(result.skipped_sources[1].name, "C-kaputt");
    EXPECT_NE(result.skipped_sources[1].reason.find("ist keine SQLite-Datenbank."), std::string::npos);
    EXPECT_NE(std::find(progress.begin(), progress.end(), "Smartphone-Sicherung 4/4: D-gut …"), progress.end());
    const std::string summary = import_summary_text("Smartphone-Import", result);
    EXPECT_NE(summary.find("Untersuchte Apple-Geräte-Sicherungen: 4\nSicherung B-verschluesselt übersprungen: Die "
                           "Datei „"),
        std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\nSicherung C-kaputt übersprungen: "), std::string::npos) << summary;

    // When no backup can be read, the import fails with the first one's reason.
    fs::remove_all(backups / "A-gut");
    fs::remove_all(backups / "D-gut");
    try {
        _database.import_ios_backup(backups);
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), result.skipped_sources[0].reason);
    }
}

TEST_F(IosBackupTest, CraftedBackupsAreRefusedBeforeTheyCostMemoryOrTime)
{
    const std::string rows = phone_row("A4C1381234AB", NOON, 2000, 5000);
    const struct {
        const char* what;
        std::function<void(const fs::path& backup)> build;
        const char* error_part;
    } cases[] = {
        {"a generated column",
            [&](const fs::path& backup) {
                // The generated column is computed whenever it is read and would make three
                // million bytes for each row out of a tiny file. The row has only four values
                // because a generated column takes none on insertion.
                write_backup(backup,
                    {{"Govee_A", {"('A4C1381234AB', 1723631400, 5000, 0)"},
                        "DEVICE TEXT, TIME INTEGER, HUMIDITY INTEGER, DATA_TYPE INTEGER, "
                        "TEMPERARURE AS (zeroblob(3000000))"}},
                    "");
            },
            "„Govee_A“ in „"},
        {"a stored value above the length limit",
            [&](const fs::path& backup) {
                // 1,048,577 bytes, one more than 2 to the power of 20, so it checks a value just
                // above a limit of that size.
                write_backup(backup, {{"Govee_A", {"(zeroblob(1048577), 1723631400, 2000, 5000, 0)"}}}, "");
            },
            "enthält einen Wert, der zu groß ist, und wird nicht gelesen."},
        {"a manifest whose Files are a view",
            [&](const fs::path& backup) {
                write_phone_database(stored_path(backup, DATABASE_FILE_ID), {{"Govee_A", {rows}}});
                // The view delivers the very row a proper manifest would have. A refusal can thus
                // come only from what "Files" is, not from an entry that was not found; the
                // generated fileID in the next case works the same way.
                create_database(backup / "Manifest.db")
                    .execute("CREATE VIEW Files AS SELECT '" + std::string(DATABASE_FILE_ID)
                        + "' AS fileID, 'AppDomain-com.ihoment.GoVeeSensor' AS domain, "
                          "'Documents/temperature_humidity.sqlite' AS relativePath");
            },
            "„Files“ in „"},
        {"a manifest with a generated fileID",
            [&](const fs::path& backup) {
                write_phone_database(stored_path(backup, DATABASE_FILE_ID), {{"Govee_A", {rows}}});
                SqliteConnection manifest = create_database(backup / "Manifest.db");
                manifest.execute("CREATE TABLE Files (domain TEXT, relativePath TEXT, fileID AS ('"
                    + std::string(DATABASE_FILE_ID) + "'))");
                manifest.execute("INSERT INTO Files VALUES ('AppDomain-com.ihoment.GoVeeSensor', "
                                 "'Documents/temperature_humidity.sqlite')");
            },
            "hat berechnete Spalten und wird nicht gelesen."},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path backup = _root / ("backup-" + std::to_string(++number));
        c.build(backup);
        try {
            _database.import_ios_backup(backup);
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error_part), std::string::npos) << error.what();
        }
        // All cases share the fixture's store, so a single row or device let through by one of
        // them would also be seen in those after it.
        EXPECT_EQ(count("SELECT COUNT(*) FROM measurement_variants"), 0);
        EXPECT_TRUE(device_keys().empty());
    }
}

TEST_F(IosBackupTest, OnlyRowsMakeADevice)
{
    write_backup(_root / "backup",
        {{"Govee_A", minute_rows("A4C1381234AB", NOON, 3)},
            {"Govee_B",
                {"('A4C138000001', 1723631400, NULL, 5000, 0)", phone_row("A4C138000001", NOON + 60, 20000, 5000)}},
            {"Govee_C", {phone_row("A4C138000002", NOON, 0, 0, 2)}}},
        device_list_json({{"A4C1381234AB", "Wohnzimmer", ""}, {"A4C138000001", "Leer", ""},
            {"A4C138000002", "Platzhalter", ""}, {"A4C138000009", "Kaputt", ""}}));
    const ImportResult result = _database.import_ios_backup(_root / "backup");
    // Three rows from Govee_A and two from Govee_B, one without a temperature and one of 200.00
    // °C, both invalid; the placeholder of Govee_C is not read. Neither a table without valid rows
    // nor an entry in the device list alone makes a device, so "Leer", "Platzhalter" and "Kaputt"
    // do not appear.
    EXPECT_EQ(result.rows_read, 5);
    EXPECT_EQ(result.rows_valid, 3);
    EXPECT_EQ(result.devices, 1);
    EXPECT_EQ(device_keys(), std::set<std::string> {SENSOR});
    EXPECT_EQ(text("SELECT display_name FROM devices"), "Wohnzimmer");
}

TEST_F(IosBackupTest, TheShareOfTheWorkFollowsRowsAndBackupSizes)
{
    const fs::path backups = _root / "Backup";
    write_backup(backups / "1-klein", {{"Govee_A", minute_rows("A4C1381234AB", NOON, 100)}}, "");
    write_backup(backups / "2-gross",
        {{"Govee_B", minute_rows("A4C138000001", NOON, 100)}, {"Govee_C", minute_rows("A4C138000002", NOON, 900)}}, "");
    const double small_bytes = static_cast<double>(fs::file_size(stored_path(backups / "1-klein", DATABASE_FILE_ID)));
    const double large_bytes = static_cast<double>(fs::file_size(stored_path(backups / "2-gross", DATABASE_FILE_ID)));

    std::vector<double> shares;
    // Takes the last share reported before the message. A value of -1 would show that the message
    // came before any share at all.
    std::map<std::string, double> share_at; // the share reached when a message came
    const ImportResult result = _database.import_ios_backup(
        backups, [&](const std::string& message) { share_at[message] = shares.empty() ? -1.0 : shares.back(); },
        [&](double share) { shares.push_back(share); });
    ASSERT_EQ(result.rows_valid, 1100);
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares.front(), 0.0);
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    // Each backup weighs as much as its database file; within one, each table as its rows.
    const double first = small_bytes / (small_bytes + large_bytes);
    // If the files had sizes of 1 to 3, the second backup would begin at 0.25. Its first table
    // holds 100 of 1,000 rows, a tenth of the remaining 0.75, so the second table would begin at
    // 0.325.
    EXPECT_NEAR(share_at.at("Smartphone-Sicherung 2/2: 2-gross …"), first, 1e-9);
    EXPECT_NEAR(share_at.at("Smartphone 2/2: A4:C1:38:00:00:02 …"), first + (1.0 - first) * 0.1, 1e-9);
    // A backup imported before is no work left.
    std::vector<double> again;
    // Both databases are already stored, so there are no rows to measure progress by. The import
    // must still report a share and end at 1, or a progress bar would stay short of its end.
    _database.import_ios_backup(backups, {}, [&](double share) { again.push_back(share); });
    EXPECT_DOUBLE_EQ(again.back(), 1.0);
}
