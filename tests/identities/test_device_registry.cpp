/*
 * Exercises DeviceRegistry, which tracks which device use an address belongs to over time and
 * keeps this as identities with validity periods and dated names in devices.json. Each test opens
 * a registry on a file in its own temporary folder, changes it, and compares the returned values,
 * the file's JSON and the file's modification time. The registry's clock reads a fixture member,
 * so "now" is fixed and a test can move it. Opening a second registry on the same file shows what
 * was really saved. Refused requests must leave both memory and file as they were.
 */
#include "identities/device_registry.h"

#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

using namespace hygrowart;
using hygrowart::testing::ScopedTimeZone;
using Json = nlohmann::ordered_json;

namespace {

// An unreadable text is reported as a test failure and gives the epoch, so the test can go on
// without dereferencing an empty optional.
Timestamp at(std::string_view text)
{
    const auto parsed = parse_timestamp(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? parsed->instant : Timestamp {};
}

// Whole minutes since the epoch, the unit in which DatabaseNamePeriod holds its start and end.
// Seconds are dropped, so 11:59:59 gives the same number as 11:59:00.
std::int64_t minute_of(std::string_view text)
{
    return std::chrono::floor<std::chrono::minutes>(at(text)).time_since_epoch().count();
}

// An empty argument leaves its key out of the object altogether. row(time, "") is therefore a row
// without an address, not one whose address is an empty text.
JournalRow row(std::string_view timestamp, std::string_view address, std::string_view name = {})
{
    Json object = Json::object();
    if (!timestamp.empty()) {
        object["timestamp"] = timestamp;
    }
    if (!address.empty()) {
        object["address"] = address;
    }
    if (!name.empty()) {
        object["name"] = name;
    }
    return JournalRow::from_json(object);
}

// Joins start and name, as in "2026-08-18T08:00:00+02:00 Bad", so one vector comparison checks the
// order, the times and the names of all events.
std::vector<std::string> names_of(const std::vector<NameEvent>& events)
{
    std::vector<std::string> names;
    for (const NameEvent& event : events) {
        names.push_back(event.from + " " + event.name);
    }
    return names;
}

// An identity object as the file holds it.
Json identity_object(std::string_view id, std::string_view address, std::string_view from,
    std::optional<std::string_view> to, std::vector<std::pair<std::string_view, std::string_view>> events)
{
    Json identity = Json::object();
    identity["id"] = id;
    identity["address"] = address;
    // The BLE name carries the id, so a test can tell which period a name was taken from: "b2"
    // gives "GVH5075_b2".
    identity["ble_name"] = "GVH5075_" + std::string(id);
    identity["valid_from"] = from;
    // An open period is written as null with archived false, a closed one with its end and
    // archived true. Tests that need the two to disagree write their JSON by hand.
    identity["valid_to"] = to ? Json(*to) : Json(nullptr);
    identity["archived"] = to.has_value();
    identity["name_events"] = Json::array();
    for (const auto& [event_from, name] : events) {
        identity["name_events"].push_back(Json {{"from", event_from}, {"name", name}});
    }
    return identity;
}

// These are in upper case, the form the registry compares and hands out. Tests pass lower-case
// spellings of the same addresses to check that case makes no difference.
const char* const ADDRESS_A = "A4:C1:38:00:00:0A";
const char* const ADDRESS_B = "A4:C1:38:00:00:0B";
const char* const ADDRESS_C = "A4:C1:38:00:00:0C";

} // namespace

class DeviceRegistryTest : public ::testing::Test {
protected:
    // The data folder does not exist when a test starts, so opening a registry has to create it.
    std::filesystem::path file() const
    {
        return std::filesystem::path(_folder.path().toStdString()) / "data" / "devices.json";
    }

    // The clock reads the member at each call, so changing now also affects a registry that is
    // already open. Because it captures this, the registry must not outlive the fixture. Each call
    // loads the file afresh and shares nothing with registries opened earlier.
    std::unique_ptr<DeviceRegistry> open()
    {
        return std::make_unique<DeviceRegistry>(file(), [this] { return now; });
    }

    void write_file(const std::string& text)
    {
        // The folder may not exist yet, since some tests write the file before any registry is
        // opened. Binary mode keeps line breaks as they are on Windows, which the byte comparisons
        // rely on.
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }

    void write_devices(const std::vector<Json>& devices)
    {
        Json document = {{"schema_version", 1}, {"devices", devices}};
        write_file(document.dump(2));
    }

    // A missing file reads as an empty string. file_json() would then throw a parse error, so call
    // that one only when the file is expected to exist.
    std::string file_text() const
    {
        std::ifstream stream(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }

    Json file_json() const { return Json::parse(file_text()); }

    // Backdates the file so that a later rewrite shows in its modification time. Whole seconds:
    // MinGW's C++ library reads modification times no finer.
    void age_file()
    {
        // Two days is far more than the resolution of any file clock, so a rewrite is sure to get
        // a different time. The value is remembered for file_untouched().
        _aged = std::chrono::floor<std::chrono::seconds>(
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
        std::filesystem::last_write_time(file(), _aged);
    }

    // Needs an earlier age_file(). A rewrite with the same content still counts as touched,
    // because only the time is compared, and so does a file that has gone.
    bool file_untouched() const
    {
        return std::filesystem::exists(file()) && std::filesystem::last_write_time(file()) == _aged;
    }

    // The moment used wherever a test passes none. It lies after most starting times in these
    // tests, so a period that begins "now" is easy to tell from one with a given start.
    Timestamp now = at("2026-08-18T12:00:00+02:00");

private:
    QTemporaryDir _folder;
    std::filesystem::file_time_type _aged;
};

// Time conversions ---------------------------------------------------------------------------

TEST_F(DeviceRegistryTest, TimestampKeepsOwnOffsetAndFallsBackToNow)
{
    const Clock clock = [this] { return now; };
    // A bare instant is written in the local zone, +02:00 in August and +01:00 in January, while a
    // text keeps its own offset and Z becomes +00:00. Fractions are cut, not rounded: 12.987
    // seconds become 12. A text without offset counts as local time. With an offset of -4 hours,
    // 12:00 UTC becomes 08:00-04:00. Unreadable, empty and missing moments all give the clock's
    // time.
    const std::vector<std::pair<Moment, std::string>> cases = {
        {Moment(at("2026-08-18T12:03:12.987Z")), "2026-08-18T14:03:12+02:00"},
        {Moment(at("2026-01-10T08:00:00Z")), "2026-01-10T09:00:00+01:00"},
        {Moment("2026-08-18T14:03:12.987+05:30"), "2026-08-18T14:03:12+05:30"},
        {Moment("2026-08-18T14:03:12Z"), "2026-08-18T14:03:12+00:00"},
        {Moment("2026-01-10T08:00:00"), "2026-01-10T08:00:00+01:00"},
        {Moment("2026-01-10"), "2026-01-10T00:00:00+01:00"},
        {Moment(ParsedTimestamp {at("2026-08-18T12:00:00Z"), -4 * 3600}), "2026-08-18T08:00:00-04:00"},
        {Moment("kaputt"), "2026-08-18T12:00:00+02:00"},
        {Moment(""), "2026-08-18T12:00:00+02:00"},
        {Moment(), "2026-08-18T12:00:00+02:00"},
        {Moment(std::optional<Timestamp>()), "2026-08-18T12:00:00+02:00"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(_timestamp(value, clock), expected);
    }
    // As an instant the moment keeps its fraction: 12.5 seconds stay 12.5, whereas the written
    // form above drops it.
    EXPECT_EQ(_datetime("2026-08-18T14:03:12.5+02:00", clock), at("2026-08-18T12:03:12.5Z"));
    EXPECT_EQ(_datetime("kaputt", clock), now);
    EXPECT_EQ(_datetime(Moment(), clock), now);

    HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE();
    // With the zone switched, 12:00 UTC is written as 08:00-04:00 and a text without offset is
    // read as New York time. The local zone is thus looked up at each call and not remembered from
    // the checks above.
    const ScopedTimeZone new_york("America/New_York");
    EXPECT_EQ(_timestamp(at("2026-08-18T12:00:00Z"), clock), "2026-08-18T08:00:00-04:00");
    EXPECT_EQ(_timestamp("2026-08-18T08:00:00", clock), "2026-08-18T08:00:00-04:00");
}

// Load and save ------------------------------------------------------------------------------

TEST_F(DeviceRegistryTest, DamagedFilesGiveAnEmptyRegistryAndAreKeptAsTheyWere)
{
    // None of these is readable JSON with a devices array at the top level, and even a well-formed
    // object without devices counts as damaged. The last two hold bytes that are not valid UTF-8.
    // In the Latin-1 case the literal is split because a hex escape takes in every hex digit after
    // it, and the "c" of "che" is one.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"list", "[]"},
        {"text", "\"devices\""},
        {"truncated", "{\"schema_version\": 1, \"devices\": ["},
        {"devices not an array", "{\"schema_version\": 1, \"devices\": {\"id\": \"x\"}}"},
        {"no devices", "{\"schema_version\": 1}"},
        {"not UTF-8", "{\"devices\": [{\"id\": \"x\", \"address\": \"A4\xff\", \"name_events\": []}]}"},
        {"Latin-1",
            "{\"devices\": [{\"id\": \"x\", \"ble_name\": \"K\xfc"
            "che\"}]}"},
    };
    // Finds the set-aside files by the start of their name only, since the part after the hyphen
    // is not fixed here. The result can be compared as a whole to see that no further copy
    // appeared.
    const auto kept_files = [&] {
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
            if (entry.path().filename().string().starts_with("devices.json.beschaedigt-")) {
                kept.push_back(entry.path());
            }
        }
        return kept;
    };
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        write_file(text);
        auto registry = open();
        EXPECT_TRUE(registry->identities().empty());
        // Moved aside byte for byte, so the next save cannot destroy it.
        EXPECT_FALSE(std::filesystem::exists(file()));
        const auto kept = kept_files();
        // Exactly one, because each round deletes its kept file at the end. The check also guards
        // the kept[0] accesses that follow.
        ASSERT_EQ(kept.size(), 1U);
        {
            // Closed before the clean-up below, which Windows refuses for an open file.
            std::ifstream stream(kept[0], std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), text);
        }
        // The first change after the damage starts a new devices.json. The set of kept files must
        // stay the same, so saving neither removes the old content nor sets aside another copy.
        registry->ensure_active(ADDRESS_A, "GVH5075_000A");
        EXPECT_TRUE(std::filesystem::exists(file()));
        EXPECT_EQ(kept_files(), kept);
        std::filesystem::remove(kept[0]);
    }
}

TEST_F(DeviceRegistryTest, LoadKeepsOnlyObjectElements)
{
    write_file(
        R"({"devices": [1, "x", null, [], {"id": "a", "address": "a4:c1:38:00:00:0a", "name_events": []}, true]})");
    const auto registry = open();
    // Of the six elements only the object is kept. It has no valid_from, valid_to or archived key,
    // and a period without an end is open, so the lookup of the active identity at the end finds
    // it.
    const auto identities = registry->identities();
    ASSERT_EQ(identities.size(), 1U);
    EXPECT_EQ(identities[0].id(), "a");
    EXPECT_EQ(identities[0].address(), ADDRESS_A); // compared upper-cased
    EXPECT_EQ(identities[0].json()["address"], "a4:c1:38:00:00:0a"); // stored as written
    EXPECT_TRUE(registry->active_for_address(ADDRESS_A));
}

// Files edited by hand or written by older versions may hold values of other types; they are
// read the lenient way and written back as they were.
TEST_F(DeviceRegistryTest, ValuesOfUnexpectedTypesAreReadLeniently)
{
    write_file(R"({"devices": [
        {"id": "x", "address": "a4:c1:38:00:00:0a", "ble_name": 7, "valid_to": "kaputt", "archived": "ja",
         "name_events": "keine"},
        {"id": "y", "address": "A4:C1:38:00:00:0B", "valid_from": "2026-08-18T08:00:00+02:00", "valid_to": "",
         "archived": 0, "group_id": 5, "group_name": "Flur",
         "name_events": [1, {"from": "2026-08-18T08:00:00+02:00", "name": "Bad"}, null]}]})");
    const auto registry = open();

    const DeviceIdentity x = *registry->by_id("x");
    EXPECT_FALSE(x.is_open()); // an unreadable end still closes the period …
    EXPECT_TRUE(x.archived());
    EXPECT_FALSE(registry->identity_for(ADDRESS_A)); // … which then starts and ends now
    EXPECT_FALSE(registry->active_for_address(ADDRESS_A));
    // The BLE name is a number and name_events is a text, so neither can supply a name and the
    // address is shown.
    EXPECT_EQ(registry->display_name(x), ADDRESS_A);

    const DeviceIdentity y = *registry->by_id("y");
    EXPECT_TRUE(y.is_open()); // an empty end is no end
    // The group name alone is not enough: group_id is the number 5, not a text, so the identity
    // belongs to no group and shows its own name, Bad.
    EXPECT_FALSE(y.in_group());
    EXPECT_EQ(registry->display_name(y), "Bad");
    // Passing false leaves archived identities out. The text "ja" counted as archived for x and
    // the number 0 as not archived for y, so y remains.
    EXPECT_EQ(registry->identities(false).size(), 1U);

    // The new event goes to the end of the array. The number and the null around the existing
    // event stay in place, so a change does not tidy away elements the registry could not read.
    registry->rename("y", "Flur", true, "2026-08-18T09:00:00+02:00");
    EXPECT_EQ(file_json()["devices"][1]["name_events"],
        Json::parse(R"([1, {"from": "2026-08-18T08:00:00+02:00", "name": "Bad"}, null,
                        {"from": "2026-08-18T09:00:00+02:00", "name": "Flur"}])"));
    EXPECT_EQ(file_json()["devices"][0]["name_events"], "keine");
}

TEST_F(DeviceRegistryTest, MissingFileCreatesFolderButNoFile)
{
    const auto registry = open();
    EXPECT_TRUE(std::filesystem::is_directory(file().parent_path()));
    EXPECT_FALSE(std::filesystem::exists(file()));
    // These four calls have nothing to do and must not save, or an empty device list would appear
    // on disk without any device having been seen.
    registry->seed({});
    registry->seed_database_history({});
    EXPECT_EQ(registry->unmerge({"x"}), 0);
    EXPECT_EQ(registry->auto_merge_adjacent_same_name(), 0);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DeviceRegistryTest, WritesTheFileFormatAndReadsItBack)
{
    const auto registry = open();
    // The registry writes the address in upper case when it creates an identity itself. An address
    // loaded from the file keeps the spelling found there.
    const DeviceIdentity created = registry->ensure_active("a4:c1:38:00:00:0a", "Küche", "2026-08-18T10:00:00+02:00");
    const std::string text = file_text();
    const std::string id = created.id();
    // The shape of a random UUID, version 4: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // Compared as text and not as JSON, because the key order, the indent of two, the unescaped ü
    // and the final line break are part of the format.
    EXPECT_EQ(text,
        "{\n"
        "  \"schema_version\": 1,\n"
        "  \"devices\": [\n"
        "    {\n"
        "      \"id\": \""
            + id
            + "\",\n"
              "      \"address\": \"A4:C1:38:00:00:0A\",\n"
              "      \"ble_name\": \"Küche\",\n"
              "      \"valid_from\": \"2026-08-18T10:00:00+02:00\",\n"
              "      \"valid_to\": null,\n"
              "      \"archived\": false,\n"
              "      \"name_events\": [\n"
              "        {\n"
              "          \"from\": \"2026-08-18T10:00:00+02:00\",\n"
              "          \"name\": \"Küche\"\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}\n");
    // A save goes through devices.tmp, which must be gone once the save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(file().parent_path() / "devices.tmp"));

    const auto reloaded = open();
    const auto again = reloaded->by_id(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->json(), created.json());
}

TEST_F(DeviceRegistryTest, UnknownKeysAndKeyOrderSurviveAChange)
{
    // The keys stand in an unusual order, with unknown ones at the top level and inside the name
    // event. A registry that rebuilt the object from the fields it knows would lose or reorder
    // them.
    Json identity = Json::object();
    identity["name_events"] = Json::array({Json {{"name", "Bad"}, {"from", "2026-08-18T10:00:00+02:00"}, {"note", 7}}});
    identity["colour"] = "blau";
    identity["id"] = "a";
    identity["address"] = ADDRESS_A;
    identity["valid_from"] = "2026-08-18T10:00:00+02:00";
    identity["valid_to"] = nullptr;
    identity["archived"] = false;
    identity["extra"] = Json {{"list", {1, 2.5, "drei"}}};
    write_devices({identity});

    const auto registry = open();
    registry->rename("a", "Flur", true, "2026-08-18T11:00:00+02:00");

    // Everything but the one appended event has to equal the input, including the note in the old
    // event and the nested list.
    Json expected = identity;
    expected["name_events"].push_back(Json {{"from", "2026-08-18T11:00:00+02:00"}, {"name", "Flur"}});
    const Json stored = file_json();
    EXPECT_EQ(stored["devices"][0], expected);
    // Collects the keys in file order, so the order is checked on its own and not left to the
    // object comparison.
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored["devices"][0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "name_events", "colour", "id", "address", "valid_from", "valid_to", "archived", "extra"}));
}

TEST_F(DeviceRegistryTest, SaveFailureReachesCallerAndKeepsTheChange)
{
    const auto registry = open();
    // A folder with the name of the temporary file prevents that file from being opened for
    // writing, so the save fails.
    std::filesystem::create_directories(file().parent_path() / "devices.tmp");
    try {
        registry->ensure_active(ADDRESS_A, "GVH", "2026-08-18T10:00:00+02:00");
        FAIL() << "no error";
    } catch (const RegistryFileError& error) {
        // rfind with position 0 tests for a prefix. The rest of the message is left open and only
        // shown when the check fails.
        EXPECT_EQ(std::string(error.what()).rfind("Die Geräteliste konnte nicht gespeichert werden: ", 0), 0U)
            << error.what();
    }
    // A newly seen sensor stays in memory although it could not be saved, unlike a failed rename,
    // name edit or merge, which is undone. devices.json itself must not appear.
    EXPECT_TRUE(registry->active_for_address(ADDRESS_A));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// Seeding ------------------------------------------------------------------------------------

TEST_F(DeviceRegistryTest, SeedAddsOneIdentityPerNewAddress)
{
    // A has rows at 11:00, 09:30 and 10:00, so its period must start at 09:30 although that row is
    // not the first. B has two rows without a name. The row without an address must create
    // nothing.
    const std::vector<JournalRow> rows = {
        row("2026-08-18T11:00:00+02:00", "a4:c1:38:00:00:0a", "GVH_NEU"),
        row("2026-08-18T12:00:00+02:00", ""),
        row("2026-08-18T09:00:00+02:00", ADDRESS_B),
        row("2026-08-18T09:30:00+02:00", ADDRESS_A, "GVH_ALT"),
        row("2026-08-18T08:00:00+02:00", ADDRESS_B),
        row("2026-08-18T10:00:00+02:00", ADDRESS_A, ""),
    };
    const auto registry = open();
    // The second argument gives display names by address. "Wohnzimmer" becomes A's name while its
    // BLE name still comes from the rows. The entry for C creates nothing, because no row has that
    // address.
    registry->seed(rows, {{ADDRESS_A, "Wohnzimmer"}, {ADDRESS_C, "Unbenutzt"}});

    const auto identities = registry->identities();
    ASSERT_EQ(identities.size(), 2U);
    // Listed by valid_from: B (08:00) before A (09:30).
    EXPECT_EQ(identities[0].address(), ADDRESS_B);
    // With no name in any row, the fixed fallback serves as both the BLE name and the first name
    // event.
    EXPECT_EQ(identities[0].ble_name(), "Govee");
    EXPECT_EQ(names_of(identities[0].name_events()), std::vector<std::string> {"2026-08-18T08:00:00+02:00 Govee"});
    EXPECT_EQ(identities[1].address(), ADDRESS_A);
    EXPECT_EQ(identities[1].ble_name(), "GVH_NEU");
    EXPECT_EQ(names_of(identities[1].name_events()), std::vector<std::string> {"2026-08-18T09:30:00+02:00 Wohnzimmer"});
    // Registry order (the file) follows first appearance in the rows.
    EXPECT_EQ(file_json()["devices"][0]["address"], ADDRESS_A);

    // A known address is not seeded again. Even a row from 07:00, older than the present start,
    // neither moves valid_from nor changes the name, and nothing is written.
    age_file();
    registry->seed(std::vector<JournalRow> {row("2026-08-18T07:00:00+02:00", ADDRESS_A, "Anders")});
    EXPECT_TRUE(file_untouched());
    EXPECT_EQ(registry->identities().size(), 2U);
    EXPECT_EQ(registry->active_for_address(ADDRESS_A)->valid_from(), "2026-08-18T09:30:00+02:00");
}

TEST_F(DeviceRegistryTest, SeedStartsAtTheOldestReadableRowAndNowOnlyWithoutOne)
{
    const auto registry = open();
    registry->seed(std::vector<JournalRow> {row("2026-08-18T09:00:00+02:00", ADDRESS_A, "GVH_ALT"),
        row("2026-08-18T10:00:00+02:00", ADDRESS_A), row("", ADDRESS_B, "GVH_B"),
        row("2026-08-18T09:00:00+02:00", ADDRESS_B)});
    // A's newest row, from 10:00, has no name, so the name comes from the 09:00 row and not from
    // the fallback.
    EXPECT_EQ(registry->active_for_address(ADDRESS_A)->ble_name(), "GVH_ALT");
    // A row without timestamp does not start the period now: the oldest readable one does.
    EXPECT_EQ(registry->active_for_address(ADDRESS_B)->valid_from(), "2026-08-18T09:00:00+02:00");
    // Only rows without a readable timestamp: the period starts now.
    registry->seed(std::vector<JournalRow> {row("", ADDRESS_C, "GVH_C")});
    EXPECT_EQ(registry->active_for_address(ADDRESS_C)->valid_from(), "2026-08-18T12:00:00+02:00");
    EXPECT_EQ(registry->active_for_address(ADDRESS_C)->ble_name(), "GVH_C");
}

TEST_F(DeviceRegistryTest, SeedDatabaseHistoryRestoresOnePeriodPerAddress)
{
    const auto registry = open();
    // The live periods that restored history has to fit around: A from 10:30 and B from 08:00.
    registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T10:30:00+02:00");
    registry->ensure_active(ADDRESS_B, "GVH_B", "2026-08-18T08:00:00+02:00");

    const std::vector<DatabaseNamePeriod> periods = {
        {"a4:c1:38:00:00:0a", "GVH_A", " Keller ", minute_of("2026-08-18T09:00:00+02:00"),
            minute_of("2026-08-18T11:59:00+02:00")},
        {ADDRESS_A, "GVH_A", "Speicher", minute_of("2026-08-17T09:00:00+02:00"),
            minute_of("2026-08-17T10:00:00+02:00")},
        // Starts inside B's live period.
        {ADDRESS_B, "GVH_B", "Flur", minute_of("2026-08-18T09:00:00+02:00"), minute_of("2026-08-18T09:30:00+02:00")},
        // Skipped: blank name, no address, missing minutes.
        {ADDRESS_C, "", "   ", minute_of("2026-01-10T09:00:00+01:00"), minute_of("2026-01-10T10:00:00+01:00")},
        {"", "GVH", "Nirgends", minute_of("2026-01-10T09:00:00+01:00"), minute_of("2026-01-10T10:00:00+01:00")},
        {ADDRESS_C, "GVH_C", "Ohne Ende", minute_of("2026-01-10T09:00:00+01:00"), std::nullopt},
        // No name: the BLE name, and a winter time written with its own offset.
        {ADDRESS_C, "", "", minute_of("2026-01-10T09:00:00+01:00"), minute_of("2026-01-10T10:00:00+01:00")},
    };
    // Two periods are added, one for A and one for C. A's second entry is dropped because the
    // address already has a restored period, B's because it starts inside the live one, and the
    // next three because they are incomplete.
    EXPECT_EQ(registry->seed_database_history(periods), 2);

    const auto restored_a = registry->identity_for(ADDRESS_A, "2026-08-18T09:15:00+02:00");
    ASSERT_TRUE(restored_a);
    EXPECT_EQ(restored_a->valid_from(), "2026-08-18T09:00:00+02:00");
    // The database period runs to 11:59 but is cut where the live identity starts, at 10:30, so
    // the two touch without overlapping.
    EXPECT_EQ(restored_a->valid_to(), "2026-08-18T10:30:00+02:00");
    EXPECT_TRUE(restored_a->archived());
    EXPECT_EQ(restored_a->history_source(), "database");
    EXPECT_EQ(restored_a->ble_name(), "GVH_A");
    // The blanks around " Keller " are removed before the name is stored.
    EXPECT_EQ(registry->display_name(*restored_a), "Keller");
    EXPECT_FALSE(registry->identity_for(ADDRESS_A, "2026-08-17T09:30:00+02:00"));
    // The two live identities and the two restored ones. Passing true includes archived
    // identities, which the restored ones are.
    EXPECT_EQ(registry->identities(true).size(), 4U);

    const auto restored_c = registry->identity_for(ADDRESS_C, "2026-01-10T09:30:00+01:00");
    ASSERT_TRUE(restored_c);
    EXPECT_EQ(restored_c->valid_from(), "2026-01-10T09:00:00+01:00");
    // The last minute belongs to the period, so the exclusive end is one minute later: an end of
    // 10:00 becomes 10:01.
    EXPECT_EQ(restored_c->valid_to(), "2026-01-10T10:01:00+01:00");
    // Without a name or a BLE name, the BLE name is the fixed fallback and the display name is the
    // address, the same result as for ensure_active without a name.
    EXPECT_EQ(restored_c->ble_name(), "Govee");
    EXPECT_EQ(registry->display_name(*restored_c), ADDRESS_C);

    // Never a second restored period for an address, also not in a later call.
    age_file();
    EXPECT_EQ(registry->seed_database_history(std::vector<DatabaseNamePeriod> {{ADDRESS_A, "GVH_A", "Dachboden",
                  minute_of("2026-08-01T09:00:00+02:00"), minute_of("2026-08-01T10:00:00+02:00")}}),
        0);
    EXPECT_TRUE(file_untouched());
}

TEST_F(DeviceRegistryTest, SeedDatabaseHistorySkipsEmptyCoveredAndImpossiblePeriods)
{
    const auto registry = open();
    registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T09:00:00+02:00");
    // Each entry fails for its own reason. Cut at the live start of 09:00, A's period would have
    // no length. B's runs from 09:00 back to 08:00. For C, two to the power of 40 minutes is about
    // two million years after the epoch; the shift is done in 64 bits because the number does not
    // fit into 32.
    const std::vector<DatabaseNamePeriod> periods = {
        // Starts where the live identity starts.
        {ADDRESS_A, "GVH_A", "Keller", minute_of("2026-08-18T09:00:00+02:00"), minute_of("2026-08-18T09:30:00+02:00")},
        // Ends before it starts.
        {ADDRESS_B, "GVH_B", "Keller", minute_of("2026-08-18T09:00:00+02:00"), minute_of("2026-08-18T08:00:00+02:00")},
        // Beyond any instant the clock can hold.
        {ADDRESS_C, "GVH_C", "Keller", std::int64_t {1} << 40, (std::int64_t {1} << 40) + 10},
    };
    EXPECT_EQ(registry->seed_database_history(periods), 0);
    EXPECT_EQ(registry->identities().size(), 1U);
}

// Active identities and lookups --------------------------------------------------------------

TEST_F(DeviceRegistryTest, EnsureActiveCreatesOnceAndTracksTheBleName)
{
    const auto registry = open();
    const DeviceIdentity first = registry->ensure_active("a4:c1:38:00:00:0a", "GVH_A", "2026-08-18T10:00:00+02:00");
    EXPECT_EQ(first.address(), ADDRESS_A);
    EXPECT_EQ(first.ble_name(), "GVH_A");
    EXPECT_EQ(registry->display_name(first), "GVH_A");
    EXPECT_TRUE(first.is_open());

    // Asking again with the same BLE name, or with an empty one, finds the open period and changes
    // nothing. The file must not be rewritten, since this call can come with every reading.
    age_file();
    EXPECT_EQ(registry->ensure_active(ADDRESS_A, "GVH_A").id(), first.id());
    EXPECT_EQ(registry->ensure_active(ADDRESS_A, "").id(), first.id());
    EXPECT_TRUE(file_untouched());

    // A different BLE name updates only that field and is saved. The display name comes from the
    // name event recorded at creation, so the user still sees GVH_A.
    const DeviceIdentity renamed_ble = registry->ensure_active(ADDRESS_A, "GVH_NEU");
    EXPECT_EQ(renamed_ble.id(), first.id());
    EXPECT_EQ(renamed_ble.ble_name(), "GVH_NEU");
    EXPECT_EQ(registry->display_name(renamed_ble), "GVH_A");
    EXPECT_FALSE(file_untouched());
    EXPECT_EQ(first.ble_name(), "GVH_A"); // values handed out earlier do not change

    // Neither a name nor a moment is given: the BLE name is the fallback, the address serves as
    // display name and the period starts at the clock's time.
    const DeviceIdentity nameless = registry->ensure_active(ADDRESS_B);
    EXPECT_EQ(nameless.ble_name(), "Govee");
    EXPECT_EQ(registry->display_name(nameless), ADDRESS_B);
    EXPECT_EQ(nameless.valid_from(), "2026-08-18T12:00:00+02:00");
}

TEST_F(DeviceRegistryTest, EnsureActiveAfterRenameAndAfterEveryPeriodClosed)
{
    const auto registry = open();
    const DeviceIdentity old = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T08:00:00+02:00");
    // With false, rename closes the old period and opens a new one at the same moment.
    // ensure_active must then return the open successor, not the older identity of the same
    // address.
    const DeviceIdentity successor = registry->rename(old.id(), "Keller", false, "2026-08-18T10:00:00+02:00");
    EXPECT_EQ(registry->ensure_active(ADDRESS_A, "GVH_A").id(), successor.id());

    // Every period of B is closed; B's newest one is in the group "Flur".
    write_devices({
        identity_object("b1", ADDRESS_B, "2026-08-18T06:00:00+02:00", "2026-08-18T07:00:00+02:00",
            {{"2026-08-18T06:00:00+02:00", "Bad"}}),
        identity_object("b2", ADDRESS_B, "2026-08-18T07:00:00+02:00", "2026-08-18T08:00:00+02:00",
            {{"2026-08-18T07:00:00+02:00", "Küche"}}),
        identity_object("c1", ADDRESS_C, "2026-08-18T07:00:00+02:00", "2026-08-18T08:00:00+02:00",
            {{"2026-08-18T07:00:00+02:00", "Speicher"}}),
    });
    {
        // identity_object has no parameters for groups, so the group is added to the second
        // device, b2, by editing the file.
        Json document = file_json();
        document["devices"][1]["group_id"] = "g";
        document["devices"][1]["group_name"] = "Flur";
        write_file(document.dump(2));
    }
    // A new registry is needed here, because the first one still holds its own identities and
    // would not see the file just written.
    const auto reloaded = open();
    // No period is open, so a new one continues b2. It takes over b2's BLE name, as none is given,
    // and its group, and its first name event is the group name Flur, not b2's own name Küche.
    const DeviceIdentity opened = reloaded->ensure_active(ADDRESS_B, "", "2026-08-18T09:00:00+02:00");
    EXPECT_EQ(opened.ble_name(), "GVH5075_b2");
    EXPECT_EQ(opened.group_id(), "g");
    EXPECT_EQ(opened.group_name(), "Flur");
    EXPECT_EQ(names_of(opened.name_events()), std::vector<std::string> {"2026-08-18T09:00:00+02:00 Flur"});
    EXPECT_EQ(opened.valid_from(), "2026-08-18T09:00:00+02:00");

    // C's old period is in no group, so only its display name, Speicher, is carried over. The BLE
    // name given in the call wins over the old one.
    const DeviceIdentity reopened = reloaded->ensure_active(ADDRESS_C, "GVH_C_NEU");
    EXPECT_EQ(reopened.ble_name(), "GVH_C_NEU");
    EXPECT_FALSE(reopened.in_group());
    EXPECT_EQ(reloaded->display_name(reopened), "Speicher");
}

TEST_F(DeviceRegistryTest, IdentityForComparesInstantsAndPrefersLaterAdded)
{
    const auto registry = open();
    const DeviceIdentity old = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T09:00:00+02:00");
    const DeviceIdentity current = registry->rename(old.id(), "Keller", false, "2026-08-18T12:00:00+02:00");

    // Periods include their start and exclude their end: 12:00:00 already belongs to the new
    // identity and 11:59:59 still to the old one. This way no moment is counted twice or falls
    // between the two.
    EXPECT_EQ(registry->identity_for(ADDRESS_A, "2026-08-18T12:00:00+02:00")->id(), current.id());
    EXPECT_EQ(registry->identity_for(ADDRESS_A, "2026-08-18T11:59:59+02:00")->id(), old.id());
    // 07:30 UTC is 09:30+02:00, inside the old period. The next lookup has no offset and is read
    // as local time, which gives exactly the start at 09:00.
    EXPECT_EQ(registry->identity_for("a4:c1:38:00:00:0a", at("2026-08-18T07:30:00Z"))->id(), old.id());
    EXPECT_EQ(registry->identity_for(ADDRESS_A, "2026-08-18T09:00:00")->id(), old.id());
    EXPECT_FALSE(registry->identity_for(ADDRESS_A, "2026-08-18T08:59:59+02:00"));
    EXPECT_FALSE(registry->identity_for(ADDRESS_B, "2026-08-18T10:00:00+02:00"));
    // Nothing or an unreadable moment means now.
    EXPECT_EQ(registry->identity_for(ADDRESS_A)->id(), current.id());
    EXPECT_EQ(registry->identity_for(ADDRESS_A, "kaputt")->id(), current.id());

    // Two periods of one address that overlap from 10:00 to 11:00. At 10:30 both fit and the later
    // one in the list wins; at 11:00 "late" has just ended and "early" holds again. Only "early"
    // is open, so it alone can be the active one.
    write_devices({
        identity_object("early", ADDRESS_B, "2026-08-18T08:00:00+02:00", std::nullopt, {}),
        identity_object("late", ADDRESS_B, "2026-08-18T10:00:00+02:00", "2026-08-18T11:00:00+02:00", {}),
    });
    const auto overlapping = open();
    EXPECT_EQ(overlapping->identity_for(ADDRESS_B, "2026-08-18T10:30:00+02:00")->id(), "late");
    EXPECT_EQ(overlapping->identity_for(ADDRESS_B, "2026-08-18T11:00:00+02:00")->id(), "early");
    EXPECT_EQ(overlapping->active_for_address(ADDRESS_B)->id(), "early");
}

TEST_F(DeviceRegistryTest, ContainsAndRowsFor)
{
    const auto registry = open();
    const std::string old_id = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T09:00:00+02:00").id();
    const DeviceIdentity current = registry->rename(old_id, "Keller", false, "2026-08-18T11:00:00+02:00");
    // The value as it is now, closed; one taken before the rename still shows it open.
    const DeviceIdentity old = *registry->by_id(old_id);
    // The old period covers 09:00 to 11:00 and the current one starts at 11:00. Row by row: too
    // early, exactly at the start and in lower case, 10:30 local time, another address, exactly at
    // the change, and two without a usable time.
    const std::vector<JournalRow> rows = {
        row("2026-08-18T08:59:59+02:00", ADDRESS_A),
        row("2026-08-18T09:00:00+02:00", "a4:c1:38:00:00:0a"),
        row("2026-08-18T08:30:00Z", ADDRESS_A),
        row("2026-08-18T10:00:00+02:00", ADDRESS_B),
        row("2026-08-18T11:00:00+02:00", ADDRESS_A),
        row("kaputt", ADDRESS_A), // unreadable: belongs where "now" (12:00) belongs
        row("", ADDRESS_A),
    };
    // Gives the timestamps as they were written, so the unreadable one and the missing one can be
    // told apart in the expected lists.
    const auto timestamps = [](const std::vector<JournalRow>& selected) {
        std::vector<std::string> texts;
        for (const JournalRow& selected_row : selected) {
            texts.push_back(selected_row.timestamp_text());
        }
        return texts;
    };
    EXPECT_EQ(timestamps(registry->rows_for(old, rows)),
        (std::vector<std::string> {"2026-08-18T09:00:00+02:00", "2026-08-18T08:30:00Z"}));
    EXPECT_EQ(timestamps(registry->rows_for(current, rows)),
        (std::vector<std::string> {"2026-08-18T11:00:00+02:00", "kaputt", ""}));
    EXPECT_TRUE(registry->contains(old, rows[1]));
    // This row lies exactly on the change at 11:00 and belongs to the successor, because the end
    // of a period is exclusive.
    EXPECT_FALSE(registry->contains(old, rows[4]));
}

// Names --------------------------------------------------------------------------------------

TEST_F(DeviceRegistryTest, DisplayNameChoosesEventByMomentAndGroupWins)
{
    const auto registry = open();
    const DeviceIdentity before = registry->ensure_active(ADDRESS_B, "GVH_B", "2026-08-18T08:00:00+02:00");
    const DeviceIdentity bad = registry->ensure_active(ADDRESS_A, "Bad", "2026-08-18T10:00:00+02:00");
    // Closes B's first period at 09:00. Left open, it would overlap A's period from 10:00 and the
    // merge further down would be refused.
    registry->rename(before.id(), "Neu", false, "2026-08-18T09:00:00+02:00");
    const DeviceIdentity renamed = registry->rename(bad.id(), "Küche", true, "2026-08-18T12:00:00+02:00");

    // The names are Bad from 10:00 and Küche from 12:00. Before the first event, at 09:00, the
    // newest name is used and not the oldest; without a moment the newest is used as well.
    EXPECT_EQ(registry->display_name(renamed, "2026-08-18T11:00:00+02:00"), "Bad");
    EXPECT_EQ(registry->display_name(renamed, "2026-08-18T12:00:00+02:00"), "Küche");
    EXPECT_EQ(registry->display_name(renamed, "2026-08-18T09:00:00+02:00"), "Küche");
    EXPECT_EQ(registry->display_name(renamed), "Küche");

    // In a group its name wins at every moment, even before the first name event. The members' own
    // events stay stored but no longer decide what is shown.
    registry->merge_time_related({before.id(), bad.id()}, "  Flur ");
    const DeviceIdentity grouped = *registry->by_id(bad.id());
    for (const char* moment : {"2026-08-18T09:00:00+02:00", "2026-08-18T11:00:00+02:00", "2026-08-18T13:00:00+02:00"}) {
        EXPECT_EQ(registry->display_name(grouped, moment), "Flur");
    }
    EXPECT_EQ(registry->display_name(grouped), "Flur");
}

TEST_F(DeviceRegistryTest, DisplayNameFallbacks)
{
    // Each object lacks one more source than the one before, which walks down the chain: name
    // event, BLE name, address, fixed fallback. An empty event name counts as none, and a blank
    // group name does not hide the member's own name although group_id is set.
    Json no_events = identity_object("a", ADDRESS_A, "2026-08-18T08:00:00+02:00", std::nullopt, {});
    Json no_ble_name = no_events;
    no_ble_name["id"] = "b";
    no_ble_name["ble_name"] = "";
    Json nothing = no_ble_name;
    nothing["id"] = "c";
    nothing["address"] = "";
    Json empty_event_name = identity_object(
        "d", ADDRESS_A, "2026-08-18T08:00:00+02:00", std::nullopt, {{"2026-08-18T08:00:00+02:00", ""}});
    Json blank_group = identity_object(
        "e", ADDRESS_A, "2026-08-18T08:00:00+02:00", std::nullopt, {{"2026-08-18T08:00:00+02:00", "Bad"}});
    blank_group["group_id"] = "g";
    blank_group["group_name"] = "  ";
    write_devices({no_events, no_ble_name, nothing, empty_event_name, blank_group});

    const auto registry = open();
    EXPECT_EQ(registry->display_name(*registry->by_id("a")), "GVH5075_a");
    EXPECT_EQ(registry->display_name(*registry->by_id("b")), ADDRESS_A);
    EXPECT_EQ(registry->display_name(*registry->by_id("c")), "Govee");
    EXPECT_EQ(registry->display_name(*registry->by_id("d"), "2026-08-18T09:00:00+02:00"), "GVH5075_d");
    EXPECT_EQ(registry->display_name(*registry->by_id("e")), "Bad");
}

// Around the end of summer time the same local clock reading occurs twice, so timestamp texts
// and instants can sort differently: 02:10+01:00 is later than 02:30+02:00, but sorts before it.
TEST_F(DeviceRegistryTest, TextAndInstantComparisonsDifferAtTheEndOfSummerTime)
{
    // Bad from 00:30 UTC, Küche from 01:45 UTC.
    Json named = identity_object("named", ADDRESS_A, "2026-10-25T02:30:00+02:00", std::nullopt,
        {{"2026-10-25T02:30:00+02:00", "Bad"}, {"2026-10-25T02:45:00+01:00", "Küche"}});
    // In UTC "first" lasts from 00:30 to 00:50 and "second" starts at 01:10, so they do not
    // overlap. Read as text, 02:10 would come before 02:30.
    Json first = identity_object("first", ADDRESS_B, "2026-10-25T02:30:00+02:00", "2026-10-25T02:50:00+02:00",
        {{"2026-10-25T02:30:00+02:00", "Bad"}});
    Json second = identity_object(
        "second", ADDRESS_C, "2026-10-25T02:10:00+01:00", std::nullopt, {{"2026-10-25T02:10:00+01:00", "Bad"}});
    write_devices({named, first, second});
    const auto registry = open();
    const DeviceIdentity identity = *registry->by_id("named");

    // Names compare as text.
    EXPECT_EQ(registry->display_name(identity, at("2026-10-25T00:40:00Z")), "Bad"); // 02:40+02:00
    // 01:15 UTC is written 02:15+01:00, which sorts before both events: the newest name, although
    // by instants Bad would hold.
    EXPECT_EQ(registry->display_name(identity, at("2026-10-25T01:15:00Z")), "Küche");
    // 00:50 UTC sorts after Küche's text, although Küche starts later.
    EXPECT_EQ(registry->display_name(identity, "2026-10-25T02:50:00+02:00"), "Küche");

    // Membership compares instants: 02:10+01:00 lies after 02:30+02:00.
    EXPECT_TRUE(registry->contains(identity, row("2026-10-25T02:10:00+01:00", ADDRESS_A)));
    // 02:20+02:00 is 00:20 UTC, ten minutes before the period starts, although as text it sorts
    // after the row accepted above.
    EXPECT_FALSE(registry->contains(identity, row("2026-10-25T02:20:00+02:00", ADDRESS_A)));
    EXPECT_EQ(registry->identity_for(ADDRESS_A, "2026-10-25T02:10:00+01:00")->id(), "named");

    // Listing sorts by text, merging orders by instant: "second" is listed first but starts last.
    const auto listed = registry->identities();
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0].id(), "second");
    // The ids are given in the wrong order on purpose. By instants there are 20 minutes between
    // the end of "first" and the start of "second", so the merge is allowed; ordered by text the
    // open "second" would come first and overlap.
    const GroupMerge merged = registry->merge_time_related({"second", "first"}, "Bad");
    EXPECT_EQ(merged.members, 2);

    // Name events are looked up by their exact text: the same instant written in UTC is not it.
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message, which shows the moment in its normal form
                // with +00:00 in place of Z. It then throws on, so that EXPECT_THROW can check the
                // type.
                registry->edit_name_event("named", "2026-10-25T00:30:00Z", "Flur");
            } catch (const RegistryNotFoundError& error) {
                EXPECT_STREQ(error.what(), "Namenszeitpunkt nicht gefunden: 2026-10-25T00:30:00+00:00");
                throw;
            }
        },
        RegistryNotFoundError);
    EXPECT_EQ(registry->edit_name_event("named", "2026-10-25T02:30:00+02:00", "Flur").name_events()[0].name, "Flur");
}

TEST_F(DeviceRegistryTest, RenameKeepingHistoryOrStartingANewDevice)
{
    const auto registry = open();
    const DeviceIdentity first = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T08:00:00+02:00");

    // With true the identity keeps its id and gets one more name event, so earlier readings still
    // show the earlier name.
    const DeviceIdentity kept = registry->rename(first.id(), "Bad", true, "2026-08-18T09:00:00+02:00");
    EXPECT_EQ(kept.id(), first.id());
    EXPECT_EQ(names_of(kept.name_events()),
        (std::vector<std::string> {"2026-08-18T08:00:00+02:00 GVH_A", "2026-08-18T09:00:00+02:00 Bad"}));

    // With false and no moment the change happens at the clock's time, 12:00. The successor has a
    // new id, takes over the address and the BLE name, and starts with a single event; the older
    // names stay with the closed period.
    const DeviceIdentity successor = registry->rename(first.id(), "Keller", false);
    EXPECT_NE(successor.id(), first.id());
    EXPECT_EQ(successor.address(), ADDRESS_A);
    EXPECT_EQ(successor.ble_name(), "GVH_A");
    EXPECT_EQ(successor.valid_from(), "2026-08-18T12:00:00+02:00");
    EXPECT_EQ(names_of(successor.name_events()), std::vector<std::string> {"2026-08-18T12:00:00+02:00 Keller"});
    // Fetched again, because first is a value taken before the change and still shows an open
    // period.
    const DeviceIdentity closed = *registry->by_id(first.id());
    EXPECT_EQ(closed.valid_to(), "2026-08-18T12:00:00+02:00");
    EXPECT_TRUE(closed.archived());
    EXPECT_EQ(registry->identities(false).size(), 1U);
    EXPECT_EQ(registry->identities(true).size(), 2U);

    // A closed period may still be renamed in place.
    EXPECT_EQ(registry->rename(first.id(), "Alt", true, "2026-08-18T11:00:00+02:00").name_events().back().name, "Alt");
    EXPECT_EQ(registry->display_name(*registry->by_id(first.id())), "Alt");
}

TEST_F(DeviceRegistryTest, RenameRefusalsChangeNothing)
{
    const auto registry = open();
    const DeviceIdentity first = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T08:00:00+02:00");
    // Closes the first period and so sets up the first refusal: a closed period cannot be followed
    // by a new device.
    registry->rename(first.id(), "Keller", false, "2026-08-18T10:00:00+02:00");
    age_file();
    const auto before = registry->identities();

    try {
        registry->rename(first.id(), "Noch einmal", false);
        FAIL() << "no error";
    } catch (const RegistryValueError& error) {
        EXPECT_STREQ(error.what(), "Nur ein aktives Gerät kann als neues Gerät angelegt werden.");
    }
    // An unknown id is refused in both modes, with the same message.
    for (const bool reuse : {true, false}) {
        try {
            registry->rename("unbekannt", "Keller", reuse);
            FAIL() << "no error";
        } catch (const RegistryNotFoundError& error) {
            EXPECT_STREQ(error.what(), "Gerät nicht gefunden: unbekannt");
        }
    }
    const auto after = registry->identities();
    ASSERT_EQ(after.size(), before.size());
    // Compares the complete JSON of each identity, so a changed key that no accessor covers would
    // show up too. The size check before it keeps the index within both lists.
    for (std::size_t index = 0; index < after.size(); ++index) {
        EXPECT_EQ(after[index].json(), before[index].json());
    }
    EXPECT_TRUE(file_untouched());
}

TEST_F(DeviceRegistryTest, RenameNewDeviceLeavesGroupAndGroupNameHidesKeptRename)
{
    const auto registry = open();
    const DeviceIdentity a = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T08:00:00+02:00");
    const DeviceIdentity b = registry->rename(a.id(), "Keller", false, "2026-08-18T09:00:00+02:00");
    registry->merge_time_related({a.id(), b.id()}, "Flur");

    // The rename is recorded but hidden by the group name. It shows once the identity leaves the
    // group, so nothing the user typed is lost.
    const DeviceIdentity renamed = registry->rename(b.id(), "Bad", true, "2026-08-18T10:00:00+02:00");
    EXPECT_EQ(renamed.name_events().back().name, "Bad");
    EXPECT_EQ(registry->display_name(renamed), "Flur");
    registry->unmerge({b.id()});
    EXPECT_EQ(registry->display_name(*registry->by_id(b.id())), "Bad");

    registry->merge_time_related({a.id(), b.id()}, "Flur");
    // Starting a new device means a different use of the sensor, so the successor does not join
    // the group. The period it closes stays a member.
    const DeviceIdentity fresh = registry->rename(b.id(), "Dachboden", false, "2026-08-18T11:00:00+02:00");
    EXPECT_FALSE(fresh.in_group());
    EXPECT_EQ(registry->display_name(fresh), "Dachboden");
    EXPECT_EQ(registry->by_id(b.id())->group_name(), "Flur");
}

TEST_F(DeviceRegistryTest, EditNameEvent)
{
    const auto registry = open();
    const DeviceIdentity a = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T08:00:00+02:00");
    registry->rename(a.id(), "Bad", true, "2026-08-18T09:00:00+02:00");
    age_file();

    // Each entry holds id, moment, name and expected message. Only 08:00 and 09:00 have events, so
    // 09:30 is not found; the neighbouring event is not used in its place.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refusals = {
        {a.id(), "2026-08-18T09:00:00+02:00", "  ", "Der Gerätename darf nicht leer sein."},
        {"x", "2026-08-18T09:00:00+02:00", "Flur", "Gerät nicht gefunden: x"},
        {a.id(), "2026-08-18T09:30:00+02:00", "Flur", "Namenszeitpunkt nicht gefunden: 2026-08-18T09:30:00+02:00"},
    };
    for (const auto& [id, moment, name, message] : refusals) {
        SCOPED_TRACE(message);
        try {
            registry->edit_name_event(id, moment, name);
            FAIL() << "no error";
        } catch (const DeviceRegistryError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    EXPECT_TRUE(file_untouched());

    // Unchanged name: nothing to write.
    registry->edit_name_event(a.id(), at("2026-08-18T07:00:00Z"), "Bad ");
    // 07:00 UTC is written as 09:00+02:00 and so matches the event's text, and "Bad " without its
    // blank equals the stored name. With no difference left, the file is not rewritten.
    EXPECT_TRUE(file_untouched());

    const DeviceIdentity edited = registry->edit_name_event(a.id(), "2026-08-18T09:00:00+02:00", " Gästebad ");
    EXPECT_EQ(names_of(edited.name_events()),
        (std::vector<std::string> {"2026-08-18T08:00:00+02:00 GVH_A", "2026-08-18T09:00:00+02:00 Gästebad"}));
    EXPECT_EQ(file_json()["devices"][0]["name_events"][1]["name"], "Gästebad");
}

// Merges -------------------------------------------------------------------------------------

class NamePeriodMergeTest : public DeviceRegistryTest {
protected:
    // One open identity with three names in a row: Eins from 08:00, Zwei from 09:00, Drei from
    // 10:00. The file is aged last, so each test starts from a state in which nothing has been
    // written since.
    void SetUp() override
    {
        registry = open();
        id = registry->ensure_active(ADDRESS_A, "Eins", "2026-08-18T08:00:00+02:00").id();
        registry->rename(id, "Zwei", true, "2026-08-18T09:00:00+02:00");
        registry->rename(id, "Drei", true, "2026-08-18T10:00:00+02:00");
        age_file();
    }

    std::unique_ptr<DeviceRegistry> registry;
    std::string id;
};

TEST_F(NamePeriodMergeTest, MergesConsecutivePeriodsWithAudit)
{
    // Moved on by an hour, so that merged_at can be recognised as the time of the merge and not as
    // one of the event times.
    now = at("2026-08-18T13:00:00+02:00");
    // The second moment is 10:00 local time, so Zwei and Drei are merged. An instant finds its
    // event just as a text does, because it is first written in the local form.
    const NamePeriodMerge merged
        = registry->merge_name_periods(id, {"2026-08-18T09:00:00+02:00", at("2026-08-18T08:00:00Z")}, "  Flur ");
    EXPECT_EQ(merged.identity_id, id);
    EXPECT_EQ(merged.group_name, "Flur");
    EXPECT_EQ(merged.members, 2);

    // The merged periods become one event that starts with the earliest of them, while Eins stays
    // as it is. The replaced events are kept word for word under merged_name_periods, so the old
    // names remain on record.
    const Json stored = file_json()["devices"][0];
    EXPECT_EQ(stored["name_events"], Json::parse(R"([{"from": "2026-08-18T08:00:00+02:00", "name": "Eins"},
                        {"from": "2026-08-18T09:00:00+02:00", "name": "Flur"}])"));
    EXPECT_EQ(stored["merged_name_periods"], Json::parse(R"([{"merged_at": "2026-08-18T13:00:00+02:00", "name": "Flur",
        "original_events": [{"from": "2026-08-18T09:00:00+02:00", "name": "Zwei"},
                            {"from": "2026-08-18T10:00:00+02:00", "name": "Drei"}]}])"));
    // At 10:30 Drei used to apply. The merged event has no successor, so it now covers that time
    // too.
    EXPECT_EQ(registry->display_name(*registry->by_id(id), "2026-08-18T10:30:00+02:00"), "Flur");
}

TEST_F(NamePeriodMergeTest, RefusalsChangeNothing)
{
    // 08:00 and 10:00 leave out the period between them. 07:00 UTC is 09:00+02:00, so that pair
    // names one period twice and counts as one. At 09:30 no period starts.
    const std::vector<std::tuple<std::string, std::vector<Moment>, std::string, std::string>> refusals = {
        {id, {"2026-08-18T08:00:00+02:00", "2026-08-18T10:00:00+02:00"}, "Flur",
            "Innerhalb eines Geräts können nur direkt aufeinanderfolgende Namenszeiträume verbunden werden."},
        {id, {"2026-08-18T08:00:00+02:00", "2026-08-18T09:00:00+02:00"}, " ",
            "Der gemeinsame Gerätename darf nicht leer sein."},
        {id, {"2026-08-18T09:00:00+02:00", at("2026-08-18T07:00:00Z")}, "Flur",
            "Bitte mindestens zwei unterschiedliche Namenszeiträume markieren."},
        {id, {"2026-08-18T09:00:00+02:00", "2026-08-18T09:30:00+02:00"}, "Flur",
            "Mindestens ein markierter Namenszeitraum wurde nicht gefunden."},
        {"x", {"2026-08-18T08:00:00+02:00", "2026-08-18T09:00:00+02:00"}, "Flur", "Gerät nicht gefunden: x"},
    };
    // The whole object is kept for the comparison, so a merge record added before a refusal would
    // be noticed as well.
    const Json before = registry->by_id(id)->json();
    for (const auto& [identity_id, starts, name, message] : refusals) {
        SCOPED_TRACE(message);
        try {
            registry->merge_name_periods(identity_id, starts, name);
            FAIL() << "no error";
        } catch (const DeviceRegistryError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    EXPECT_EQ(registry->by_id(id)->json(), before);
    EXPECT_TRUE(file_untouched());
}

class GroupMergeTest : public DeviceRegistryTest {
protected:
    // A: 08:00–10:00 and B: from 10:00 (address A, B by rename); C: 06:00–07:00 (address C).
    void SetUp() override
    {
        registry = open();
        a = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T08:00:00+02:00").id();
        b = registry->rename(a, "Keller", false, "2026-08-18T10:00:00+02:00").id();
        // The last minute is inclusive, so an end of 06:59 gives a period that closes at 07:00.
        registry->seed_database_history(std::vector<DatabaseNamePeriod> {{ADDRESS_C, "GVH_C", "Speicher",
            minute_of("2026-08-18T06:00:00+02:00"), minute_of("2026-08-18T06:59:00+02:00")}});
        // Seeding returns only a count. The listing is sorted by valid_from and this period starts
        // earliest, at 06:00, so it is the first entry.
        c = registry->identities().front().id();
    }

    std::unique_ptr<DeviceRegistry> registry;
    std::string a;
    std::string b;
    std::string c;
};

TEST_F(GroupMergeTest, LinksTouchingPeriodsAndPullsInWholeGroups)
{
    // The order of the ids does not matter, and an unknown one is ignored as long as two known
    // ones remain. Members counts the identities in the group, here 2.
    const GroupMerge first = registry->merge_time_related({b, a, "unbekannt"}, " Keller ");
    EXPECT_TRUE(std::regex_match(first.group_id, std::regex("[0-9a-f-]{36}")));
    EXPECT_EQ(first.group_name, "Keller");
    EXPECT_EQ(first.members, 2);
    EXPECT_EQ(registry->by_id(a)->group_id(), first.group_id);
    EXPECT_EQ(registry->by_id(b)->group_name(), "Keller");

    // B is not named but comes along because it shares A's group, so the result has three members.
    // The group keeps its id and every member gets the new name. The hour between C's end and A's
    // start is no obstacle.
    const GroupMerge second = registry->merge_time_related({c, a}, "Lager");
    EXPECT_EQ(second.group_id, first.group_id);
    EXPECT_EQ(second.members, 3);
    for (const std::string& id : {a, b, c}) {
        EXPECT_EQ(registry->by_id(id)->group_name(), "Lager");
        EXPECT_EQ(registry->display_name(*registry->by_id(id)), "Lager");
    }

    // The same request again changes nothing and does not write.
    age_file();
    // Naming C and B still reports all three members, because the whole group is counted and not
    // only the ids passed in.
    EXPECT_EQ(registry->merge_time_related({c, b}, "Lager").members, 3);
    EXPECT_TRUE(file_untouched());
}

TEST_F(GroupMergeTest, RefusalsChangeNothing)
{
    // D: a second open period of address C, from 07:30; E: address B open from 09:00.
    const std::string d = registry->ensure_active(ADDRESS_C, "GVH_C", "2026-08-18T07:30:00+02:00").id();
    const std::string e = registry->ensure_active(ADDRESS_B, "GVH_B", "2026-08-18T09:00:00+02:00").id();
    age_file();
    // An unknown id and a repeated one both leave a single identity, which is too few. Unlike in
    // rename, the unknown id is not an error of its own here. The last two pairs fail because the
    // earlier period has not ended when the later one starts.
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> refusals = {
        {{a, b}, "  ", "Der gemeinsame Gerätename darf nicht leer sein."},
        {{a, "unbekannt"}, "Keller", "Bitte mindestens zwei unterschiedliche Namenszeiträume markieren."},
        {{a, a}, "Keller", "Bitte mindestens zwei unterschiedliche Namenszeiträume markieren."},
        // D is still open and starts before A.
        {{d, a}, "Keller",
            "Die markierten Zeiträume überlappen sich. Zusammengeführt werden nur aufeinanderfolgende "
            "Geräteverwendungen."},
        // A (08:00–10:00) and E (from 09:00) overlap.
        {{a, e}, "Keller",
            "Die markierten Zeiträume überlappen sich. Zusammengeführt werden nur aufeinanderfolgende "
            "Geräteverwendungen."},
    };
    for (const auto& [ids, name, message] : refusals) {
        SCOPED_TRACE(message);
        try {
            registry->merge_time_related(ids, name);
            FAIL() << "no error";
        } catch (const RegistryValueError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // A refusal must come before any member is changed, so none of the identities may carry a
    // group afterwards.
    for (const DeviceIdentity& identity : registry->identities()) {
        EXPECT_FALSE(identity.in_group());
    }
    EXPECT_TRUE(file_untouched());
}

TEST_F(GroupMergeTest, UnmergeTakesOnlyTheNamedOutAndCountsThem)
{
    age_file();
    // None of them is in a group yet, so there is nothing to take out: the count is 0 and no save
    // happens.
    EXPECT_EQ(registry->unmerge({a, b, "unbekannt"}), 0);
    EXPECT_TRUE(file_untouched());

    const GroupMerge group = registry->merge_time_related({a, b, c}, "Lager");
    // Counts only identities that really left a group, so the unknown id adds nothing and the
    // result is 2.
    EXPECT_EQ(registry->unmerge({b, c, "unbekannt"}), 2);
    EXPECT_EQ(registry->by_id(a)->group_id(), group.group_id); // a single remaining member keeps it
    for (const std::string& id : {b, c}) {
        const DeviceIdentity identity = *registry->by_id(id);
        EXPECT_FALSE(identity.in_group());
        EXPECT_TRUE(identity.auto_merge_disabled());
        // The two keys are removed and not set to null, so the object looks as it did before the
        // merge, apart from the block on automatic merging.
        EXPECT_FALSE(identity.json().contains("group_id"));
        EXPECT_FALSE(identity.json().contains("group_name"));
    }
    EXPECT_EQ(registry->display_name(*registry->by_id(b)), "Keller");

    // Merging again by hand lifts the block on automatic merging.
    registry->merge_time_related({b, a}, "Lager");
    EXPECT_FALSE(registry->by_id(b)->auto_merge_disabled());
    EXPECT_FALSE(registry->by_id(b)->json().contains("auto_merge_disabled"));
}

TEST_F(DeviceRegistryTest, AutoMergeLinksAdjacentPeriodsOfTheSameName)
{
    // A ends at 10:00:00 as Keller and B starts one second later as "keller". A's last name is
    // compared with B's first, ignoring case; B's later name Flur plays no part. C starts two
    // seconds after A's end, within B's open period, and must stay out.
    write_devices({
        identity_object("a", ADDRESS_A, "2026-08-18T08:00:00+02:00", "2026-08-18T10:00:00+02:00",
            {{"2026-08-18T08:00:00+02:00", "Bad"}, {"2026-08-18T09:00:00+02:00", "Keller"}}),
        identity_object("b", ADDRESS_B, "2026-08-18T10:00:01+02:00", std::nullopt,
            {{"2026-08-18T10:00:01+02:00", "keller"}, {"2026-08-18T11:00:00+02:00", "Flur"}}),
        identity_object(
            "c", ADDRESS_C, "2026-08-18T10:00:02+02:00", std::nullopt, {{"2026-08-18T10:00:02+02:00", "Keller"}}),
    });
    const auto registry = open();
    age_file();
    // Without the addresses of A and B nothing is linked.
    EXPECT_EQ(registry->auto_merge_adjacent_same_name(std::set<std::string> {"a4:c1:38:00:00:0c", ADDRESS_B}), 0);
    EXPECT_TRUE(file_untouched());

    // The set limits which addresses may be linked, and its entries are compared regardless of
    // case. The result is the number of links made.
    EXPECT_EQ(
        registry->auto_merge_adjacent_same_name(std::set<std::string> {"a4:c1:38:00:00:0a", ADDRESS_B, ADDRESS_C}), 1);
    EXPECT_EQ(registry->by_id("a")->group_name(), "Keller");
    EXPECT_EQ(registry->by_id("b")->group_id(), registry->by_id("a")->group_id());
    EXPECT_FALSE(registry->by_id("c")->in_group());
    // The pair is already in one group, so a second run finds nothing. This call can be repeated
    // without piling up changes.
    EXPECT_EQ(registry->auto_merge_adjacent_same_name(), 0);

    // A and B still match by name and time, so only the block set by unmerge stops the next run
    // from undoing the user's decision.
    EXPECT_EQ(registry->unmerge({"b"}), 1);
    EXPECT_EQ(registry->auto_merge_adjacent_same_name(), 0);
    EXPECT_FALSE(registry->by_id("b")->in_group());
}

TEST_F(DeviceRegistryTest, AutoMergeSkipsPairsWhoseGroupsOverlap)
{
    // A and A2 form the group "g" with a gap from 10:00 to 10:30. B starts half a second before A
    // ends and stays open, so it would run across A2. C ends at 08:00, exactly where A starts.
    Json a = identity_object("a", ADDRESS_A, "2026-08-18T08:00:00+02:00", "2026-08-18T10:00:00+02:00",
        {{"2026-08-18T08:00:00+02:00", "Keller"}});
    Json a2 = identity_object("a2", ADDRESS_A, "2026-08-18T10:30:00+02:00", "2026-08-18T12:00:00+02:00",
        {{"2026-08-18T10:30:00+02:00", "Lager"}});
    for (Json* member : {&a, &a2}) {
        (*member)["group_id"] = "g";
        (*member)["group_name"] = "Keller";
    }
    // B fits after A but is open across A2, which comes along with A's group.
    Json b = identity_object(
        "b", ADDRESS_B, "2026-08-18T09:59:59.5+02:00", std::nullopt, {{"2026-08-18T09:59:59+02:00", "KELLER"}});
    Json c = identity_object("c", ADDRESS_C, "2026-08-18T06:00:00+02:00", "2026-08-18T08:00:00+02:00",
        {{"2026-08-18T06:00:00+02:00", "Keller"}});
    write_devices({a, a2, b, c});
    const auto registry = open();

    // C–A is linked; A–B is refused and does not stop the search.
    EXPECT_EQ(registry->auto_merge_adjacent_same_name(), 1);
    // C joins the existing group and takes its id; no new group is created when one side already
    // has one.
    EXPECT_EQ(registry->by_id("c")->group_id(), "g");
    EXPECT_FALSE(registry->by_id("b")->in_group());
}

// Overview -----------------------------------------------------------------------------------

TEST(CompactPeriodRecords, GroupsByCaseFoldedDisplayedName)
{
    // Records 1 and 3 share a name once blanks and case are ignored, and so do 4 and 5, which
    // shows that folding also covers umlauts. Record 2 is listed under its group name Flur and not
    // as Küche, while the blank group name of record 5 is ignored.
    const std::vector<PeriodRecord> records = {
        {"1", 0, "2026-08-18T08:00:00+02:00", "2026-08-18T09:00:00+02:00", " Bad ", "GVH_A", ADDRESS_A, "", true},
        {"2", 0, "2026-08-18T07:00:00+02:00", "2026-08-18T08:00:00+02:00", "Küche", "GVH_C", ADDRESS_C, " Flur ", true},
        {"3", 0, "2026-08-18T09:00:00+02:00", "", "BAD", "GVH_B", ADDRESS_B, "", false},
        {"4", 1, "2026-08-18T06:00:00+02:00", "2026-08-18T07:00:00+02:00", "Äpfel", "GVH_C", ADDRESS_C, "", true},
        {"5", 0, "2026-08-18T05:00:00+02:00", "2026-08-18T06:00:00+02:00", "äPFEL", "GVH_C", ADDRESS_C, "  ", true},
    };
    const std::vector<CompactedRecord> lines = compact_period_records(records);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].name, "Bad");
    // Starts and ends run in parallel, one pair for each period. The empty end belongs to the open
    // period.
    EXPECT_EQ(lines[0].starts, (std::vector<std::string> {"2026-08-18T08:00:00+02:00", "2026-08-18T09:00:00+02:00"}));
    EXPECT_EQ(lines[0].ends, (std::vector<std::string> {"2026-08-18T09:00:00+02:00", ""}));
    EXPECT_EQ(lines[0].ble_names, (std::set<std::string> {"GVH_A", "GVH_B"}));
    EXPECT_EQ(lines[0].addresses, (std::set<std::string> {ADDRESS_A, ADDRESS_B}));
    // One record that is not archived makes the whole line active. Both records behind the last
    // line are archived, so that one is not.
    EXPECT_TRUE(lines[0].active);
    EXPECT_EQ(lines[0].periods, 2);
    EXPECT_EQ(lines[1].name, "Flur");
    // The line shows the spelling of the record that comes first in the list, although the one
    // written "äPFEL" starts earlier.
    EXPECT_EQ(lines[2].name, "Äpfel"); // "ä" sorts after ASCII letters
    EXPECT_FALSE(lines[2].active);
    EXPECT_EQ(lines[2].periods, 2);
    EXPECT_TRUE(compact_period_records({}).empty());
}

// Concurrency --------------------------------------------------------------------------------

TEST_F(DeviceRegistryTest, ReadersSeeConsistentIdentitiesWhileAnotherThreadChangesThem)
{
    const auto registry = open();
    const std::string first = registry->ensure_active(ADDRESS_A, "GVH_A", "2026-08-18T08:00:00+02:00").id();
    std::atomic<bool> done = false;
    // Each step changes both identities: A gets another name event and B another BLE name. Both
    // threads read the fixture's now through the clock, so it must not be changed while this
    // thread runs.
    std::thread writer([&] {
        for (int step = 0; step < 50; ++step) {
            registry->rename(first, "Name " + std::to_string(step), true);
            registry->ensure_active(ADDRESS_B, "GVH_" + std::to_string(step));
        }
        done = true;
    });
    int checks = 0;
    // The second condition ensures at least one check even if the writer finishes before the loop
    // is first entered.
    while (!done || checks == 0) {
        const auto identity = registry->identity_for(ADDRESS_A, "2026-08-18T09:00:00+02:00");
        if (!identity) {
            // Reports the failure and leaves the loop instead of the test. Returning here would
            // destroy a thread that has not been joined, which ends the whole program.
            ADD_FAILURE() << "no identity";
            break;
        }
        EXPECT_EQ(identity->id(), first);
        // The parsed events and the JSON of one returned value must agree. An identity copied in
        // the middle of a rename could show different counts.
        EXPECT_EQ(identity->name_events().size(), identity->json()["name_events"].size());
        ++checks;
    }
    writer.join();
    // One event from the creation and 50 renames make 51. The last step is number 49, hence B's
    // final BLE name.
    EXPECT_EQ(registry->by_id(first)->name_events().size(), 51U);
    EXPECT_EQ(registry->active_for_address(ADDRESS_B)->ble_name(), "GVH_49");
}

// A batch with many new sensors writes the device list once; a write that fails leaves the
// changes to the next one.
TEST_F(DeviceRegistryTest, ChangesWhileASaveOnceIsOpenAreWrittenOnceWhenItCloses)
{
    auto registry = open();
    registry->ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-18T10:00:00+02:00");
    age_file();
    {
        // While this object exists, changes are made in memory at once but not written. finish()
        // then writes them together, so the file stays untouched through both new sensors.
        DeviceRegistry::SaveOnce saves(*registry);
        registry->ensure_active(ADDRESS_B, "GVH5075_000B", "2026-08-18T10:01:00+02:00");
        registry->ensure_active(ADDRESS_C, "GVH5075_000C", "2026-08-18T10:02:00+02:00");
        EXPECT_TRUE(file_untouched());
        saves.finish();
        EXPECT_FALSE(file_untouched());
    }
    EXPECT_EQ(file_json()["devices"].size(), 3U);
    // A separate registry reads the file, which shows that the three identities were saved and are
    // not just held in memory.
    EXPECT_EQ(open()->identities().size(), 3U);

    // The file cannot be written: finish() says so, and the next change writes everything.
    std::filesystem::remove(file());
    // A folder in the place of devices.json cannot be replaced by the new file, so the save fails
    // at its last step.
    std::filesystem::create_directory(file());
    DeviceRegistry::SaveOnce failing(*registry);
    registry->ensure_active("A4:C1:38:00:00:0D", "GVH5075_000D", "2026-08-18T10:03:00+02:00");
    EXPECT_THROW(failing.finish(), RegistryFileError);
    std::filesystem::remove(file());
    // The batch object still exists, but after finish() a change is written directly again. This
    // save also brings in the sensor whose own save failed: three from before plus two make five.
    registry->ensure_active("A4:C1:38:00:00:0E", "GVH5075_000E", "2026-08-18T10:04:00+02:00");
    EXPECT_EQ(open()->identities().size(), 5U);
}

// A change whose save fails is undone, so the window shows what the file holds, and the same
// change asked for again is a change and is written. Changes of a batch whose save failed stay.
TEST_F(DeviceRegistryTest, AChangeThatCouldNotBeSavedIsUndoneAndWrittenWhenRepeated)
{
    // Each change takes the registry as a parameter, because every round opens a new one. All
    // three throw when the save fails and must succeed when they are repeated unchanged.
    const struct {
        const char* what;
        std::function<void(DeviceRegistry&)> change;
    } cases[] = {
        {"rename", [](DeviceRegistry& r) { r.rename("b", "Küche", false, "2026-08-18T11:00:00+02:00"); }},
        {"edit name event", [](DeviceRegistry& r) { r.edit_name_event("b", "2026-03-01T00:00:00+01:00", "Küche"); }},
        {"merge periods",
            [](DeviceRegistry& r) {
                r.merge_time_related({"a", "b"}, "Flur");
            }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Removes the whole data folder, so nothing from the round before is left; write_devices
        // creates it again.
        std::filesystem::remove_all(file().parent_path());
        write_devices({identity_object("a", ADDRESS_A, "2026-01-01T00:00:00+01:00", "2026-02-01T00:00:00+01:00",
                           {{"2026-01-01T00:00:00+01:00", "Alt"}}),
            identity_object(
                "b", ADDRESS_B, "2026-03-01T00:00:00+01:00", std::nullopt, {{"2026-03-01T00:00:00+01:00", "Neu"}})});
        const std::string saved = file_text();
        auto registry = open();
        // Collects the full JSON of all identities from the registry's memory, to be set against
        // the bytes of the file.
        const auto contents = [&] {
            Json all = Json::array();
            for (const DeviceIdentity& identity : registry->identities()) {
                all.push_back(identity.json());
            }
            return all;
        };
        const Json before = contents();

        // A folder where the new file is written first makes every save fail.
        const std::filesystem::path blocker = std::filesystem::path(file()).replace_extension(".tmp");
        // The inner folder keeps the blocker from being empty, so it cannot simply be deleted as a
        // leftover either.
        std::filesystem::create_directories(blocker / "inside");
        EXPECT_THROW(entry.change(*registry), RegistryFileError);
        EXPECT_EQ(contents(), before);
        EXPECT_EQ(file_text(), saved);

        std::filesystem::remove_all(blocker);
        // Had the failed change stayed in memory, repeating it could look like no change, or be
        // refused as with a rename of a period already closed, and would then never reach the
        // file.
        EXPECT_NO_THROW(entry.change(*registry));
        EXPECT_NE(contents(), before);
        EXPECT_NE(file_text(), saved);
        // What a new registry loads has to equal what the running one shows, so memory and file
        // agree again after the repeat.
        const auto reopened = open();
        Json reread = Json::array();
        for (const DeviceIdentity& identity : reopened->identities()) {
            reread.push_back(identity.json());
        }
        EXPECT_EQ(reread, contents());
    }

    // A batch's new sensor whose save failed stays when a later change fails too, and is written
    // with the next change that succeeds.
    std::filesystem::remove_all(file().parent_path());
    auto registry = open();
    // A is saved before the blocker exists, so only what follows can fail.
    registry->ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-18T10:00:00+02:00");
    const std::filesystem::path blocker = std::filesystem::path(file()).replace_extension(".tmp");
    std::filesystem::create_directories(blocker / "inside");
    {
        DeviceRegistry::SaveOnce batch(*registry);
        registry->ensure_active(ADDRESS_B, "GVH5075_000B", "2026-08-18T10:01:00+02:00");
        // The batch fails as a whole, yet B stays in memory: its readings go on arriving and need
        // an identity.
        EXPECT_THROW(batch.finish(), RegistryFileError);
    }
    const std::string identity_a = registry->active_for_address(ADDRESS_A)->id();
    // This rename is undone, but only back to the state just before it, which already includes B.
    // Going back to the last saved file would lose B.
    EXPECT_THROW(registry->rename(identity_a, "Bad", false, "2026-08-18T11:00:00+02:00"), RegistryFileError);
    EXPECT_TRUE(registry->active_for_address(ADDRESS_B));
    // A's period is open again and has its old name; no successor called Bad is left behind.
    EXPECT_EQ(registry->display_name(*registry->active_for_address(ADDRESS_A)), "GVH5075_000A");
    std::filesystem::remove_all(blocker);
    // With the blocker gone, this one save writes the rename and the earlier sensor B together,
    // which the reopened registry confirms.
    registry->rename(identity_a, "Bad", false, "2026-08-18T11:00:00+02:00");
    const auto reopened = open();
    EXPECT_TRUE(reopened->active_for_address(ADDRESS_B));
    EXPECT_EQ(reopened->display_name(*reopened->active_for_address(ADDRESS_A)), "Bad");
}
