// The live table without widgets: displayed columns, number and time texts, reachability, the
// values of one row, the order of the rows, and the incremental index that must always agree
// with counting every row again.

#include "shell/live_table_rows.h"

#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;
using namespace std::chrono;
using hygrowart::testing::ScopedTimeZone;
using Json = nlohmann::ordered_json;

namespace {

// Written in upper case, the form the identities are registered with; the index test later feeds
// the second address in lower case to show that case does not split a sensor.
constexpr const char* ADDRESS_A = "A4:C1:38:00:00:0A";
constexpr const char* ADDRESS_B = "A4:C1:38:00:00:0B";

// A text that does not parse fails the test but does not end it: the caller gets a default
// Timestamp, so the missing result is never dereferenced.
Timestamp at(std::string_view text)
{
    const auto parsed = parse_timestamp(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? parsed->instant : Timestamp {};
}

// Built with designated initializers, so a test names only what matters to it, in the order of the
// fields here. The timestamp has no useful default and has to be given. An empty source, session
// or name means the key is absent from the row; an empty optional means the key is present with
// null.
struct RowValues {
    std::string timestamp;
    std::string address = ADDRESS_A;
    std::optional<double> temperature = 20.0;
    std::optional<double> humidity = 50.0;
    std::string source = "advertisement";
    std::string session = "run-1";
    std::string name = "GVH5075_000A";
};

// Goes through JSON and JournalRow::from_json instead of filling a row directly, so the rows under
// test are the product of the real parser. Battery and signal strength are fixed and turn up as
// "87" and "-61" in the expected row values.
JournalRow make_row(const RowValues& values)
{
    Json object = Json::object();
    object["timestamp"] = values.timestamp;
    object["address"] = values.address;
    // Leaving the key out, not storing an empty string, is what lets a test check that the model
    // column falls back to the identity.
    if (!values.name.empty()) {
        object["name"] = values.name;
    }
    // A missing reading is written as an explicit null, unlike the text fields around it, whose
    // keys are dropped.
    object["temperature_c"] = values.temperature ? Json(*values.temperature) : Json(nullptr);
    object["relative_humidity_percent"] = values.humidity ? Json(*values.humidity) : Json(nullptr);
    object["battery_percent"] = 87;
    object["rssi_dbm"] = -61;
    if (!values.source.empty()) {
        object["source"] = values.source;
    }
    if (!values.session.empty()) {
        object["session_id"] = values.session;
    }
    return JournalRow::from_json(object);
}

// Turns the literals into strings so that the lists compare by content and match the type
// displayed_live_columns works with.
std::vector<std::string> keys(std::initializer_list<const char*> list)
{
    return {list.begin(), list.end()};
}

// Takes the keys from LIVE_COLUMNS itself, so the case "everything stored, nothing changed" keeps
// holding when a column is added there.
std::vector<std::string> all_keys()
{
    std::vector<std::string> result;
    for (const LiveColumn& column : LIVE_COLUMNS) {
        result.emplace_back(column.key);
    }
    return result;
}

// The key has to exist in the live table, because the optional index is dereferenced without a
// check. Use it for literal column keys only.
std::size_t column(std::string_view key)
{
    return *live_column_index(key);
}

} // namespace

// The eight are status, three derived values and four statistics. Each missing one is inserted at
// its group's place, while those already stored stay where they are. Three stored keys without any
// of them therefore grow to eleven; in the third case status is already present, so three valid
// keys grow by seven to ten.
TEST(LiveTableColumns, DisplayedColumnsRestoreTheEightComputedOnes)
{
    struct Case {
        std::vector<std::string> stored;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {all_keys(), all_keys()},
        // Status first; derived values before the battery; statistics before "Zuletzt gesehen".
        {keys({"name", "battery", "last_seen"}),
            keys({"status", "name", "dew_point", "absolute_humidity", "vapor_pressure", "battery", "first_seen",
                "sightings", "last_gap", "max_gap", "last_seen"})},
        // Without battery and last_seen both groups go to the end; unknown keys and repeats vanish.
        {keys({"rssi", "name", "gibt_es_nicht", "name", "status"}),
            keys({"rssi", "name", "status", "dew_point", "absolute_humidity", "vapor_pressure", "first_seen",
                "sightings", "last_gap", "max_gap"})},
        // A custom order is kept when nothing is missing.
        {keys({"status", "last_seen", "battery", "dew_point", "absolute_humidity", "vapor_pressure", "first_seen",
             "sightings", "last_gap", "max_gap", "name"}),
            keys({"status", "last_seen", "battery", "dew_point", "absolute_humidity", "vapor_pressure", "first_seen",
                "sightings", "last_gap", "max_gap", "name"})},
        // A missing statistic goes before last_seen wherever the user put it.
        {keys({"last_seen", "status", "dew_point", "absolute_humidity", "vapor_pressure", "first_seen", "last_gap",
             "max_gap"}),
            keys({"sightings", "last_seen", "status", "dew_point", "absolute_humidity", "vapor_pressure", "first_seen",
                "last_gap", "max_gap"})},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(displayed_live_columns(test.stored), test.expected);
    }
}

// The unit is matched without regard to case, as "f" shows, and an unknown unit falls back to
// Celsius instead of giving an empty heading.
TEST(LiveTableColumns, TemperatureHeadingFollowsTheUnit)
{
    EXPECT_EQ(temperature_heading("C"), "Temperatur °C");
    EXPECT_EQ(temperature_heading("f"), "Temperatur °F");
    EXPECT_EQ(temperature_heading("K"), "Temperatur K");
    EXPECT_EQ(temperature_heading("X"), "Temperatur °C");
}

// 2.25 is exact in binary, so it is a real tie between 2.2 and 2.3 and goes to the even digit;
// 21.46 is no tie and rounds up as usual. NaN counts as missing just like an empty optional, so it
// never shows up as text in a cell.
TEST(LiveTableTexts, NumbersUseAPointAndADashForMissingValues)
{
    EXPECT_EQ(format_number(21.46, 1), "21.5");
    EXPECT_EQ(format_number(-3.0, 1), "-3.0");
    EXPECT_EQ(format_number(1234.4, 0), "1234"); // no grouping
    EXPECT_EQ(format_number(2.25, 1), "2.2"); // fixed-point rounding of the binary value
    EXPECT_EQ(format_number(std::nullopt, 1), "–");
    EXPECT_EQ(format_number(std::nan(""), 0), "–");
}

// The offset in the text only fixes the instant; the display uses the local zone. 08:00 UTC in
// January is 09:00 in Berlin. A text that is no time is passed through unchanged, so the user
// still sees what was stored, and only an empty one becomes a dash.
TEST(LiveTableTexts, TimesAreLocalWithTheZoneAbbreviation)
{
    ScopedTimeZone berlin("Europe/Berlin");
    EXPECT_EQ(format_time_text("2026-08-18T14:03:12+02:00"), "18.08.2026 14:03:12 MESZ");
    EXPECT_EQ(format_time_text("2026-01-05T08:00:00Z"), "05.01.2026 09:00:00 MEZ");
    EXPECT_EQ(format_time_text("2026-01-05T08:00:00"), "05.01.2026 08:00:00 MEZ"); // no zone: local
    EXPECT_EQ(format_time_text("gestern abend"), "gestern abend");
    EXPECT_EQ(format_time_text(""), "–");
    EXPECT_EQ(format_time(std::nullopt), "–");
    HYGROWART_SKIP_UNLESS_TIME_ZONE_SETTABLE();
    // Nested inside the Berlin scope and destroyed before it, as locals go in reverse order.
    // 14:03:12 at +02:00 is 12:03:12 UTC, which is 08:03:12 at four hours behind UTC.
    ScopedTimeZone new_york("America/New_York");
    EXPECT_EQ(format_time_text("2026-08-18T14:03:12+02:00"), "18.08.2026 08:03:12 EDT");
}

// The current time is passed in, not read from the clock, so the limit can be tested to the
// second: 13:57:30 to 14:00:00 is 150 s and still counts, one second more does not. A timestamp
// that cannot be read is never reachable.
TEST(LiveTableTexts, ReachableUpToTheLimitInclusive)
{
    const Timestamp now = at("2026-08-18T14:00:00+02:00");
    const auto row_at = [](const char* stamp) { return make_row({.timestamp = stamp}); };
    EXPECT_TRUE(is_reachable(row_at("2026-08-18T13:57:30+02:00"), now, 150)); // exactly 150 s
    EXPECT_FALSE(is_reachable(row_at("2026-08-18T13:57:29+02:00"), now, 150));
    EXPECT_TRUE(is_reachable(row_at("2026-08-18T14:05:00+02:00"), now, 150)); // from the future
    EXPECT_TRUE(is_reachable(row_at("2026-08-18T13:59:00"), now, 150)); // no zone: local time
    EXPECT_FALSE(is_reachable(row_at("kaputt"), now, 150));
}

TEST(LiveTableTexts, SourceLabels)
{
    // Builds its own JSON because make_row has no field for the host. An empty argument leaves the
    // key out, which is how the last check gets a row with no source at all.
    const auto labelled = [](const char* source, const char* host) {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // not an array, so the keys can be added below.
        Json object = {{"timestamp", "2026-08-18T14:00:00+02:00"}, {"address", ADDRESS_A}};
        if (*source) {
            object["source"] = source;
        }
        if (*host) {
            object["proxy_host"] = host;
        }
        return source_label(JournalRow::from_json(object));
    };
    // The host is appended in brackets only when there is one, and the same proxy_host key serves
    // both the proxy and the other PC. A row without a source is labelled as received directly.
    EXPECT_EQ(labelled("device_history", ""), "Gerätespeicher");
    EXPECT_EQ(labelled("esphome_proxy", "proxy.local"), "ESPHome-Proxy (proxy.local)");
    EXPECT_EQ(labelled("esphome_proxy", ""), "ESPHome-Proxy");
    EXPECT_EQ(labelled("peer_pc", "BUERO"), "Windows-PC (BUERO)");
    EXPECT_EQ(labelled("peer_pc", ""), "Windows-PC");
    EXPECT_EQ(labelled("", ""), "BLE live");
}

// Gives every test a registry of its own, stored in a fresh temporary folder, so no identity
// carries over from one test to the next.
class LiveTableRegistryTest : public ::testing::Test {
protected:
    LiveTableRegistryTest() : registry(std::filesystem::path(folder.path().toStdString()) / "devices.json") { }

    // Has to stay declared before the registry: members are initialised in declaration order, and
    // the registry's path is taken from this folder. It is also destroyed last.
    QTemporaryDir folder;
    DeviceRegistry registry;
};

// The text may be an identity's id or a sensor address; both lead to the same name. With a moment
// the name valid at that time is used, so noon on 1 August, before the rename, still gives the
// first name. An address the registry does not know gives the fallback text or, without one, its
// last four hex digits.
TEST_F(LiveTableRegistryTest, DisplayNameOfATextFallsBackToTheAddressTail)
{
    const DeviceIdentity identity = registry.ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-01T10:00:00+02:00");
    // Passing true keeps the identity and only changes its name, so the id taken before stays
    // valid. Passing false, as other tests do, archives it and starts a new one.
    registry.rename(identity.id(), "Keller", true, "2026-08-02T10:00:00+02:00");
    EXPECT_EQ(display_name_of(registry, identity.id()), "Keller");
    EXPECT_EQ(display_name_of(registry, ADDRESS_A), "Keller");
    EXPECT_EQ(display_name_of(registry, ADDRESS_A, {}, Moment("2026-08-01T12:00:00+02:00")), "GVH5075_000A");
    EXPECT_EQ(display_name_of(registry, "A4:C1:38:12:34:56", "Unbekannt"), "Unbekannt");
    EXPECT_EQ(display_name_of(registry, "A4:C1:38:12:34:56"), "3456");
}

TEST_F(LiveTableRegistryTest, RowValuesOfEveryColumn)
{
    ScopedTimeZone berlin("Europe/Berlin");
    const DeviceIdentity identity = registry.ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-18T10:00:00+02:00");
    registry.rename(identity.id(), "Wohnzimmer", true, "2026-08-18T10:00:00+02:00");
    // Read again after the rename, because the value returned by ensure_active was taken before it
    // and does not carry the new name.
    const DeviceIdentity named = *registry.by_id(identity.id());
    const JournalRow row = make_row({.timestamp = "2026-08-18T13:59:00+02:00"});
    SightingStatistics sightings;
    sightings.first_seen = at("2026-08-18T10:00:00+02:00");
    sightings.count = 1234;
    sightings.last_gap_seconds = 59.6;
    sightings.max_gap_seconds = 601.0;
    // The row is 60 s old against a limit of 150 s, hence "Ja" in the status column.
    const LiveRowContext context {at("2026-08-18T14:00:00+02:00"), 150, "F"};

    const LiveTableRow values = live_row_values(registry, named, row, sightings, context);
    // Texts stand in the order of the live columns. The unit converts only the temperature column:
    // 20 °C becomes 68.0, while the dew point stays at 9.3, its Celsius value. Gaps are rounded to
    // whole seconds, so 59.6 shows as 60, and the count has no grouping.
    const std::array<std::string, LIVE_COLUMN_COUNT> expected
        = {"Ja", "Wohnzimmer", "GVH5075_000A", ADDRESS_A, "68.0", "50", "9.3", "8.6", "11.7", "87", "-61",
            "18.08.2026 10:00:00 MESZ", "1234", "60", "601", "18.08.2026 13:59:00 MESZ"};
    EXPECT_EQ(values.values, expected);
    EXPECT_EQ(values.identity_id, identity.id());
    EXPECT_FALSE(values.archived);
    // The moment is kept next to the cell text because sorting by time needs it; the day-first
    // text would not sort correctly.
    EXPECT_EQ(values.last_seen, at("2026-08-18T13:59:00+02:00"));
}

// Covers the gaps a real row can have. The reading is an hour old against a limit of 150 s, so the
// status is "Nein". Without humidity all three derived values become dashes, not numbers computed
// from a default.
TEST_F(LiveTableRegistryTest, RowValuesWithMissingValues)
{
    const DeviceIdentity identity = registry.ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-18T10:00:00+02:00");
    // No humidity, no name in the row: derived values are missing, the model comes from the identity.
    const JournalRow row = make_row({.timestamp = "2026-08-18T13:00:00+02:00", .humidity = std::nullopt, .name = ""});
    const LiveRowContext context {at("2026-08-18T14:00:00+02:00"), 150, "K"};
    const LiveTableRow values = live_row_values(registry, identity, row, {}, context);
    EXPECT_EQ(values.values[column("status")], "Nein");
    EXPECT_EQ(values.values[column("model")], "GVH5075_000A");
    EXPECT_EQ(values.values[column("temperature")], "293.1"); // 293.15 is stored as 293.1499…
    for (const char* key :
        {"humidity", "dew_point", "absolute_humidity", "vapor_pressure", "first_seen", "last_gap", "max_gap"}) {
        EXPECT_EQ(values.values[column(key)], "–") << key;
    }
    // No sightings is a known count and shows as zero, whereas the first sighting and the gaps do
    // not exist yet and show as dashes.
    EXPECT_EQ(values.values[column("sightings")], "0");

    // An archived identity shows "Alt" even when its row is recent.
    registry.rename(identity.id(), "Neu", false, "2026-08-18T13:30:00+02:00");
    const DeviceIdentity archived = *registry.by_id(identity.id());
    const LiveTableRow old
        = live_row_values(registry, archived, make_row({.timestamp = "2026-08-18T13:59:59+02:00"}), {}, context);
    EXPECT_EQ(old.values[column("status")], "Alt");
    EXPECT_TRUE(old.archived);
}

namespace {

// Only the named cells get text; the others stay empty, and so do the moments. The id serves as a
// label by which the tests read the resulting order.
LiveTableRow table_row(std::string id, std::initializer_list<std::pair<const char*, const char*>> values)
{
    LiveTableRow row;
    row.identity_id = std::move(id);
    for (const auto& [key, text] : values) {
        row.values[column(key)] = text;
    }
    return row;
}

std::vector<std::string> ids(const std::vector<LiveTableRow>& rows)
{
    std::vector<std::string> result;
    for (const LiveTableRow& row : rows) {
        result.push_back(row.identity_id);
    }
    return result;
}

} // namespace

// Sorting works in place and stably, so the order before a call decides between equal keys.
// Descending is not the ascending list reversed: "b" stays ahead of "e" both times, and the dashes
// move from the front to the end.
TEST(LiveTableSort, NumbersDashesTextsAndTimes)
{
    std::vector<LiveTableRow> rows = {
        table_row("a", {{"rssi", "-70"}, {"name", "zebra"}}),
        table_row("b", {{"rssi", "–"}, {"name", "Äpfel"}}),
        table_row("c", {{"rssi", "-9"}, {"name", "apfel"}}),
        table_row("d", {{"rssi", "-100"}, {"name", "Birne"}}),
        table_row("e", {{"rssi", "–"}, {"name", "APFEL"}}),
    };
    // Numbers by value, not by text ("-9" > "-70" > "-100"); dashes below every number and in
    // registry order in both directions.
    sort_live_rows(rows, column("rssi"), false);
    EXPECT_EQ(ids(rows), (std::vector<std::string> {"b", "e", "d", "a", "c"}));
    sort_live_rows(rows, column("rssi"), true);
    EXPECT_EQ(ids(rows), (std::vector<std::string> {"c", "a", "d", "b", "e"}));

    // Case-folded text; equal keys keep their order.
    std::sort(rows.begin(), rows.end(),
        [](const LiveTableRow& x, const LiveTableRow& y) { return x.identity_id < y.identity_id; });
    sort_live_rows(rows, column("name"), false);
    // "apfel" and "APFEL" fold to the same key, so "c" stays ahead of "e". "Äpfel" comes after
    // "zebra" because the comparison follows character codes, not the alphabet of a language.
    EXPECT_EQ(ids(rows), (std::vector<std::string> {"c", "e", "d", "a", "b"}));
    sort_live_rows(rows, column("name"), true);
    EXPECT_EQ(ids(rows), (std::vector<std::string> {"b", "a", "d", "c", "e"}));
}

// The dates are chosen so that text and time disagree: "01.10.2026" is less than "02.09.2026" as
// text, but October is later. A row without a moment ranks below all others, whatever its cell
// says, so it comes first ascending and last descending.
TEST(LiveTableSort, TimeColumnsOrderByTheirMoment)
{
    std::vector<LiveTableRow> rows(3);
    rows[0].identity_id = "oktober";
    rows[0].last_seen = at("2026-10-01T08:00:00+02:00");
    rows[0].values[column("last_seen")] = "01.10.2026 08:00:00 MESZ";
    rows[1].identity_id = "ohne";
    rows[1].values[column("last_seen")] = "kaputt";
    rows[2].identity_id = "september";
    rows[2].last_seen = at("2026-09-02T08:00:00+02:00");
    rows[2].values[column("last_seen")] = "02.09.2026 08:00:00 MESZ";
    rows[2].first_seen = at("2026-01-01T00:00:00+01:00");

    sort_live_rows(rows, column("last_seen"), false);
    EXPECT_EQ(ids(rows), (std::vector<std::string> {"ohne", "september", "oktober"}));
    sort_live_rows(rows, column("last_seen"), true);
    EXPECT_EQ(ids(rows), (std::vector<std::string> {"oktober", "september", "ohne"}));
    sort_live_rows(rows, column("first_seen"), true);
    // Only the front is checked: the other two rows have no first sighting, so they tie and their
    // order merely reflects the sort before.
    EXPECT_EQ(ids(rows).front(), "september");
}

// Each test changes the rows or the registry, calls update and then compares the index with a full
// recount. Calling the comparison after every step, not just at the end, shows which kind of
// change breaks the agreement.
class LiveTableIndexTest : public LiveTableRegistryTest {
protected:
    // The statistics the index must agree with: every live row of the identity counted again.
    SightingStatistics batch(const DeviceIdentity& identity) const
    {
        // Selects the identity's rows from the whole vector and counts them from scratch, sharing
        // no state with the index, which makes it usable as the reference.
        return sighting_statistics(registry.rows_for(identity, rows));
    }

    // Checks three things: the statistics of each entry, its display row, and the list itself. The
    // list must hold exactly the identities with at least one live row, in registry order and
    // including archived ones.
    void expect_agrees_with_batch(const LiveTableIndex& index) const
    {
        std::vector<std::string> listed;
        for (const LiveTableIndex::Entry* entry : index.entries()) {
            listed.push_back(entry->identity.id());
            EXPECT_EQ(entry->sightings.statistics(), batch(entry->identity)) << registry.display_name(entry->identity);
            // The display row is the identity's newest live row by its moment (of equal moments
            // the last in row order): a row forwarded late never replaces a newer one.
            const auto own = registry.rows_for(entry->identity, rows);
            std::optional<JournalRow> last_live;
            for (const JournalRow& row : own) {
                // "Not less" instead of "greater" lets a later row with the same moment replace
                // the earlier one.
                if (is_live_sighting(row) && (!last_live || !row.instant_less(*last_live))) {
                    last_live = row;
                }
            }
            // Ends only this helper, not the calling test, and keeps the line below from
            // dereferencing an empty optional when an entry has no live row.
            ASSERT_TRUE(last_live);
            EXPECT_EQ(entry->newest, *last_live);
        }
        std::vector<std::string> expected;
        for (const DeviceIdentity& identity : registry.identities(true)) {
            const auto own = registry.rows_for(identity, rows);
            // An identity known only from the sensor's memory has rows but no live sighting, so it
            // must not be expected in the table.
            if (std::any_of(own.begin(), own.end(), [](const JournalRow& row) { return is_live_sighting(row); })) {
                expected.push_back(identity.id());
            }
        }
        EXPECT_EQ(listed, expected);
    }

    // The test owns the rows and passes the same vector to every update, after appending to it,
    // replacing an element or erasing from the front.
    std::vector<JournalRow> rows;
};

// Walks through the appends an index meets while running: first fill, new run, ignored memory row,
// differently written address and late arrival. Three identities are registered, but only two have
// live rows.
TEST_F(LiveTableIndexTest, IncrementalUpdatesAgreeWithCountingAgain)
{
    registry.ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-18T10:00:00+02:00");
    registry.ensure_active(ADDRESS_B, "GVH5075_000B", "2026-08-18T10:00:00+02:00");
    registry.ensure_active("A4:C1:38:00:00:0C", "GVH5075_000C", "2026-08-18T10:00:00+02:00");
    rows.push_back(make_row({.timestamp = "2026-08-18T10:00:00+02:00"}));
    rows.push_back(make_row({.timestamp = "2026-08-18T10:01:01+02:00"}));
    rows.push_back(make_row({.timestamp = "2026-08-18T10:00:30+02:00", .address = ADDRESS_B}));
    // Only the sensor's memory for the third address: not a live identity.
    rows.push_back(make_row({.timestamp = "2026-08-18T10:00:30+02:00",
        .address = "A4:C1:38:00:00:0C",
        .source = "device_history",
        .session = ""}));
    LiveTableIndex index;
    index.update(registry, rows);
    expect_agrees_with_batch(index);
    ASSERT_EQ(index.entries().size(), 2U);

    // A new run, a memory row (ignored) and a lower-case address (same sensor).
    rows.push_back(make_row({.timestamp = "2026-08-18T11:00:00+02:00", .session = "run-2"}));
    rows.push_back(make_row({.timestamp = "2026-08-18T11:00:10+02:00", .source = "device_history"}));
    rows.push_back(make_row({.timestamp = "2026-08-18T11:00:20+02:00", .address = "a4:c1:38:00:00:0b"}));
    index.update(registry, rows);
    expect_agrees_with_batch(index);
    // Identities started at the same moment come in the order of their random identifiers.
    const auto entries = index.entries();
    const auto first = std::find_if(entries.begin(), entries.end(),
        [](const LiveTableIndex::Entry* entry) { return entry->identity.address() == ADDRESS_A; });
    ASSERT_NE(first, entries.end());
    // Address A has live rows at 10:00:00, 10:01:01 and 11:00:00; the memory row at 11:00:10 does
    // not count. There is no last gap because the newest sighting opens run-2, and the pause
    // between two runs is not a gap.
    EXPECT_EQ((*first)->sightings.statistics().count, 3);
    EXPECT_FALSE((*first)->sightings.statistics().last_gap_seconds);

    // A reading forwarded late lands before the last one: placed among the earlier sightings, and
    // the table keeps showing the newest reading.
    rows.push_back(make_row({.timestamp = "2026-08-18T10:30:00+02:00", .session = "run-1"}));
    index.update(registry, rows);
    expect_agrees_with_batch(index);
    // Uses the entry pointer fetched before the last update, so appending rows must not move or
    // recreate existing entries.
    EXPECT_EQ((*first)->newest.timestamp_text(), "2026-08-18T11:00:00+02:00");
}

// Neither change alters the number of rows, so the index cannot rely on the length to notice that
// its counts are out of date.
TEST_F(LiveTableIndexTest, ANewIdentityOrReplacedRowsStartOver)
{
    const DeviceIdentity first = registry.ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-18T10:00:00+02:00");
    rows.push_back(make_row({.timestamp = "2026-08-18T10:00:00+02:00"}));
    rows.push_back(make_row({.timestamp = "2026-08-18T12:00:00+02:00"}));
    LiveTableIndex index;
    index.update(registry, rows);
    expect_agrees_with_batch(index);

    // "Nein" in the rename question: the rows after the rename belong to the new identity.
    registry.rename(first.id(), "Neu", false, "2026-08-18T11:00:00+02:00");
    index.update(registry, rows);
    expect_agrees_with_batch(index);
    ASSERT_EQ(index.entries().size(), 2U);

    // The rows were replaced by others (of the same length): counted again from the start.
    rows.back() = make_row({.timestamp = "2026-08-18T10:30:00+02:00"});
    index.update(registry, rows);
    expect_agrees_with_batch(index);
    EXPECT_EQ(index.entries().size(), 1U);
}

// Years before this run come as earlier sightings (what the journal's index counts); the rows
// they cover may then leave memory, and the statistics stay those of counting every row.
TEST_F(LiveTableIndexTest, EarlierSightingsJoinThisRunsRowsAndCoveredRowsMayGo)
{
    // Starts before the oldest reading, so that all rows below fall to this one identity.
    const DeviceIdentity identity = registry.ensure_active(ADDRESS_A, "GVH5075_000A", "2026-08-17T00:00:00+02:00");
    std::vector<JournalRow> before_this_run;
    // Thirty readings seven minutes apart, twenty in run-0 and ten in run-1, so the earlier span
    // already contains a change of run.
    for (int minute = 0; minute < 30; ++minute) {
        before_this_run.push_back(make_row({.timestamp
            = timestamp_text_with_offset(at("2026-08-17T10:00:00+02:00") + std::chrono::minutes(minute * 7), 7200),
            .session = minute < 20 ? "run-0" : "run-1"}));
    }
    for (int minute = 0; minute < 12; ++minute) {
        rows.push_back(make_row({.timestamp
            = timestamp_text_with_offset(at("2026-08-18T09:00:00+02:00") + std::chrono::minutes(minute * 3), 7200),
            .session = "run-2"}));
    }
    // Plays the part of the journal's index: it counts all readings before this run plus the first
    // "covered" rows of this one, and adds the newest row counted. The last element is the newest
    // only because both lists are in time order.
    const auto earlier_of = [&](std::size_t covered) {
        SightingSpan span;
        std::vector<JournalRow> counted = before_this_run;
        counted.insert(counted.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(covered));
        for (const JournalRow& row : counted) {
            span.add(*row.instant(), row.session_id());
        }
        return std::map<std::string, LiveTableIndex::Earlier> {{identity.id(), {span, counted.back()}}};
    };
    // The reference for the statistics: 30 earlier and 12 current rows, 42 in all. It keeps
    // growing with new rows but loses none when rows leave memory.
    std::vector<JournalRow> everything = before_this_run;
    everything.insert(everything.end(), rows.begin(), rows.end());

    LiveTableIndex index;
    index.update(registry, rows);
    // The signature marks the state of the identities the request was made for and has to be
    // handed back with the answer.
    const std::optional<std::string> signature = index.wanted_earlier();
    ASSERT_TRUE(signature);
    EXPECT_FALSE(index.wanted_earlier()); // asked for once
    // The 5 says how many rows at the front are already inside the span. Update may then add only
    // the other seven; counting all twelve would give 47 sightings instead of 42.
    index.set_earlier(*signature, earlier_of(5), 5);
    index.update(registry, rows);
    ASSERT_EQ(index.entries().size(), 1U);
    EXPECT_EQ(index.entries()[0]->sightings.statistics(), sighting_statistics(everything));
    EXPECT_EQ(index.rows_counted_earlier(), 5U);

    // The five covered rows leave memory; later rows still count after them.
    rows.erase(rows.begin(), rows.begin() + 5);
    // Belongs together with the erase above and has to come before the next update, because the
    // covered rows are tracked as a number of rows at the front of the vector.
    index.rows_dropped(5);
    rows.push_back(make_row({.timestamp = "2026-08-18T09:40:00+02:00", .session = "run-2"}));
    everything.push_back(rows.back());
    index.update(registry, rows);
    EXPECT_EQ(index.entries()[0]->sightings.statistics(), sighting_statistics(everything));
    EXPECT_EQ(index.entries()[0]->newest, rows.back());

    // An answer for identities that have changed since is not taken.
    index.set_earlier("anders", {}, 0);
    index.update(registry, rows);
    EXPECT_EQ(index.entries()[0]->sightings.statistics(), sighting_statistics(everything));
}
