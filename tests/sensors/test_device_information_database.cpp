/*
 * Checks the planning arithmetic and the SQLite store that keeps a sensor's next planned attempt
 * and the history of its reads. The plain tests call the moment and planning functions directly;
 * the fixture tests open a store in a fresh temporary folder, with a fixed or scripted random
 * source and a clock that reads `_now`. Recording an outcome adds an attempt and moves the plan,
 * seven days on after a success and one day on after a failure, to a drawn second of that day. The
 * last tests use foreign, WAL-mode and locked files, where the store has to refuse and leave the
 * contents unchanged.
 */
#include "sensors/device_information_database.h"

#include "support/local_moment_text.h"
#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

using namespace hygrowart;
using hygrowart::testing::moment;
using hygrowart::testing::ScopedTimeZone;
using namespace std::chrono;

namespace {

// Always draws the same second of the day.
RandBelow always(std::int64_t second)
{
    // The bound is checked at every draw: a day has 86400 seconds, so a valid result runs from 0
    // to 86399. The lambda holds its second by value and can be drawn from without limit, which
    // suits tests that do not depend on how many draws a call makes.
    return [second](std::int64_t n) {
        EXPECT_EQ(n, 86400);
        return second;
    };
}

// Draws the given seconds in order, then fails the test.
class ScriptedRandom {
public:
    // Copied into a deque because each draw takes its second off the front.
    explicit ScriptedRandom(const std::vector<std::int64_t>& seconds) : _seconds(seconds.begin(), seconds.end()) { }
    // The returned function reaches this object's queue through `this`, so the object must outlive
    // whatever draws from it, and copies of the function share one sequence.
    RandBelow source()
    {
        return [this](std::int64_t n) {
            EXPECT_EQ(n, 86400);
            // ADD_FAILURE marks the test as failed but does not leave the function, so a value
            // still has to be returned, and front() on an empty deque would be undefined.
            // Scripting a single second thus also proves that no second draw was made.
            if (_seconds.empty()) {
                ADD_FAILURE() << "more random numbers drawn than scripted";
                return std::int64_t {0};
            }
            const std::int64_t next = _seconds.front();
            _seconds.pop_front();
            return next;
        };
    }

private:
    std::deque<std::int64_t> _seconds;
};

// Gives each test its own folder, a Berlin time zone and a clock standing at 21:00. GoogleTest
// builds a new fixture object per test, so neither files nor a changed `_now` carry over.
class DeviceInformationStoreTest : public ::testing::Test {
protected:
    // The `daten` folder does not exist when a test starts, so opening a store has to create it. A
    // test that writes the file itself must create the folder first.
    std::filesystem::path file() const
    {
        return std::filesystem::path(_folder.path().toStdString()) / "daten" / DEVICE_INFORMATION_DATABASE_FILE;
    }

    // The clock lambda reads `_now` through `this` at each call, so assigning `_now` later also
    // moves the time of stores that are already open. The lock test passes a short `busy` so that
    // it does not wait for a minute.
    DeviceInformationDatabase open(RandBelow randbelow, milliseconds busy = 60000ms)
    {
        return DeviceInformationDatabase(
            file(), std::move(randbelow), [this] { return _now; }, busy);
    }

    // Reads through a separate read-only connection opened for this one query, so the answer is
    // what the file holds and not what the store reports about itself.
    std::string single_text(const std::string& sql)
    {
        SqliteConnection connection(file().string(), {.read_only = true});
        return connection.query_text(sql);
    }

    ScopedTimeZone _berlin {"Europe/Berlin"};
    QTemporaryDir _folder;
    LocalMoment _now = moment("2026-08-18T21:00:00+02:00");
};

const char* const ADDRESS = "A4:C1:38:12:34:56";

} // namespace

TEST(DeviceInformationMoments, TextsKeepTheirOffsetAndShowMicrosecondsOnlyWhenThere)
{
    // local_moment takes the offset from the zone in force, so the expected +02:00 and +01:00
    // depend on this object staying alive to the end of the test.
    const ScopedTimeZone berlin("Europe/Berlin");
    const Timestamp summer = sys_days {2026y / August / 18} + 19h; // 21:00 in Berlin
    EXPECT_EQ(moment_text(local_moment(summer)), "2026-08-18T21:00:00+02:00");
    EXPECT_EQ(moment_text(local_moment(summer + 250ms)), "2026-08-18T21:00:00.250000+02:00");
    // Winter time: 07:00 UTC becomes 08:00+01:00, and 5 µs are padded to six digits, .000005.
    EXPECT_EQ(
        moment_text(local_moment(sys_days {2026y / December / 1} + 7h + 5us)), "2026-12-01T08:00:00.000005+01:00");
    // A moment is an instant plus an offset in seconds. 19:00 UTC with -5 * 3600 reads 14:00-05:00
    // even though Berlin is the zone in force.
    EXPECT_EQ(moment_text({summer, -5 * 3600}), "2026-08-18T14:00:00-05:00");

    for (const char* text :
        {"2026-08-18T21:00:00+02:00", "2026-08-18T21:00:00.250000+02:00", "2026-03-01T23:30:00-05:00"}) {
        EXPECT_EQ(moment_text(moment(text)), text);
    }
    // Unreadable text gives an empty result instead of an exception. The store meets the same
    // situation when a planned moment in its table cannot be parsed.
    EXPECT_FALSE(parse_moment("morgen").has_value());
    EXPECT_FALSE(parse_moment("").has_value());
}

TEST(DeviceInformationPlan, RandomMomentsFallOnTheDateOfTheMomentsOwnOffset)
{
    struct Case {
        const char* name;
        const char* from;
        int days_ahead;
        std::int64_t drawn;
        const char* expected;
    };
    // The rule behind the cases: take the date that `from` shows in its own offset, add the days,
    // start at midnight and add the drawn seconds, keeping the offset. 2026-03-01T23:30-05:00 is
    // already 04:30 on 2 March in UTC, so counting from the UTC date would give 3 March instead of
    // 2 March. 43200 seconds are 12 hours, hence noon on 7 January.
    const std::vector<Case> cases = {
        {"a week after a success", "2026-08-18T21:00:00+02:00", 7, 3600, "2026-08-25T01:00:00+02:00"},
        {"the next day after a failure", "2026-08-18T21:00:00+02:00", 1, 3600, "2026-08-19T01:00:00+02:00"},
        {"the first second of the day", "2026-08-18T21:00:00+02:00", 1, 0, "2026-08-19T00:00:00+02:00"},
        {"the last second of the day", "2026-08-18T21:00:00+02:00", 1, 86399, "2026-08-19T23:59:59+02:00"},
        {"just after local midnight, still that date", "2026-08-18T00:00:30+02:00", 0, 60, "2026-08-18T00:01:00+02:00"},
        {"a west offset: the local date, not the UTC one", "2026-03-01T23:30:00-05:00", 1, 0,
            "2026-03-02T00:00:00-05:00"},
        {"fractions of the moment do not carry over", "2026-08-18T21:00:00.750000+02:00", 1, 5,
            "2026-08-19T00:00:05+02:00"},
        {"across the turn of the year", "2026-12-31T12:00:00+01:00", 7, 43200, "2027-01-07T12:00:00+01:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moment_text(random_time_on(moment(c.from), c.days_ahead, always(c.drawn))), c.expected) << c.name;
    }
}

TEST(DeviceInformationPlan, TheFirstAttemptIsLaterTodayOrElseTomorrow)
{
    struct Case {
        const char* name;
        const char* now;
        std::vector<std::int64_t> drawn;
        const char* expected;
    };
    // The first draw is tried on today's date and counts only if it lies strictly after now;
    // otherwise a second draw is placed on tomorrow's date. At 21:00 a draw of 80000 gives
    // 22:13:20 today and is kept, while 3600 gives 01:00, which has passed, so 7200 is drawn for
    // tomorrow at 02:00. At 23:59:59 a draw of 86399 equals now, is not later, and is drawn again.
    const std::vector<Case> cases = {
        // Today's midnight is never later than now, so a source of zeros always gives tomorrow.
        {"zero: tomorrow at midnight", "2026-08-18T21:00:00+02:00", {0, 0}, "2026-08-19T00:00:00+02:00"},
        {"zero even just after midnight", "2026-08-18T00:00:00+02:00", {0, 0}, "2026-08-19T00:00:00+02:00"},
        {"the day's last second while it is ahead", "2026-08-18T21:00:00+02:00", {86399}, "2026-08-18T23:59:59+02:00"},
        {"the day's last second once it has come", "2026-08-18T23:59:59+02:00", {86399, 86399},
            "2026-08-19T23:59:59+02:00"},
        {"an earlier second today is drawn again for tomorrow", "2026-08-18T21:00:00+02:00", {3600, 7200},
            "2026-08-19T02:00:00+02:00"},
        {"a later second today", "2026-08-18T21:00:00+02:00", {80000}, "2026-08-18T22:13:20+02:00"},
    };
    for (const Case& c : cases) {
        // A fresh script per case, so seconds left from one case cannot reach the next.
        ScriptedRandom random(c.drawn);
        EXPECT_EQ(moment_text(first_due_time(moment(c.now), random.source())), c.expected) << c.name;
    }
}

TEST_F(DeviceInformationStoreTest, ANewStoreHasItsSchemaVersionAndTheRollbackJournal)
{
    const DeviceInformationDatabase store = open(always(0));
    EXPECT_TRUE(std::filesystem::exists(file()));
    // The version is stored as text in a key and value table, hence the comparison with "1" as a
    // string.
    EXPECT_EQ(single_text("SELECT value FROM metadata WHERE key = 'schema_version'"), "1");
    EXPECT_EQ(store.connect().query_text("PRAGMA journal_mode"), "delete");
    // busy_timeout belongs to a connection and not to the file, so it has to be set again on each
    // one that connect() hands out. 60000 is the default that open() passes.
    EXPECT_EQ(store.connect(true).query_text("PRAGMA busy_timeout"), "60000");
    // Opening it again keeps what it holds.
    {
        // The inner scope destroys this store before the next one is opened, so the attempt
        // counted below must have come from the file.
        DeviceInformationDatabase first = open(always(0));
        first.record_failure(ADDRESS, "Zeitüberschreitung", _now);
    }
    EXPECT_EQ(open(always(0)).attempts(ADDRESS).size(), 1U);
}

TEST_F(DeviceInformationStoreTest, TheFirstLookAtASensorPlansItsFirstAttempt)
{
    DeviceInformationDatabase store = open(always(3600)); // 01:00, already past at 21:00
    // Looking up a schedule does not create one; an unknown sensor stays without a plan until
    // ensure_device is called.
    EXPECT_FALSE(store.schedule(ADDRESS).has_value());

    // The address is trimmed and put in upper case before it is stored, so this spelling and
    // ADDRESS name the same row. The first draw of 3600 is past at 21:00, and the same second is
    // then used for tomorrow.
    EXPECT_EQ(moment_text(store.ensure_device(" a4:c1:38:12:34:56 ")), "2026-08-19T01:00:00+02:00");
    const std::optional<DeviceInformationSchedule> schedule = store.schedule(ADDRESS);
    ASSERT_TRUE(schedule.has_value());
    // The two empty fields are the last attempt and the last success: planning alone sets neither.
    EXPECT_EQ(*schedule, (DeviceInformationSchedule {ADDRESS, "2026-08-19T01:00:00+02:00", {}, {}, ""}));
    // A second look keeps the plan instead of drawing a new one.
    _now = moment("2026-08-18T22:00:00+02:00");
    // 86000 seconds are 23:53:20, still ahead at 22:00. A fresh draw would therefore have planned
    // tonight, so the unchanged 01:00 shows that the stored plan was kept.
    DeviceInformationDatabase redrawing = open(always(86000));
    EXPECT_EQ(moment_text(redrawing.ensure_device(ADDRESS)), "2026-08-19T01:00:00+02:00");
    EXPECT_TRUE(redrawing.attempts(ADDRESS).empty());
}

TEST_F(DeviceInformationStoreTest, OutcomesAreRecordedAndPlanTheNextAttempt)
{
    // Three seconds for three recordings: each one draws exactly once, since a further draw would
    // fail the test. The order matters, as 3600, 7200 and 60 become 01:00, 02:00 and 00:01 in the
    // plans below.
    ScriptedRandom random(std::vector<std::int64_t> {3600, 7200, 60});
    DeviceInformationDatabase store = open(random.source());
    const nlohmann::json payload = {{"read_at", "2026-08-18T21:00:00.123456+02:00"}, {"ble_name", "GVH5075_3456"},
        {"standard_fields", {{"Hersteller", "Govee"}, {"Modellnummer", "Küche"}}}};

    // No ensure_device came before: recording an outcome creates the sensor's plan itself. The
    // seven days count from the moment passed in.
    EXPECT_EQ(moment_text(store.record_success(ADDRESS, payload, moment("2026-08-18T21:00:00+02:00"))),
        "2026-08-25T01:00:00+02:00");
    auto schedule = store.schedule(ADDRESS);
    ASSERT_TRUE(schedule.has_value());
    EXPECT_EQ(*schedule,
        (DeviceInformationSchedule {
            ADDRESS, "2026-08-25T01:00:00+02:00", "2026-08-18T21:00:00+02:00", "2026-08-18T21:00:00+02:00", ""}));

    // A failure keeps the last success and notes its error; the plan moves to the next day.
    EXPECT_EQ(moment_text(store.record_failure(
                  "a4:c1:38:12:34:56", "Das Gerät sendet zurzeit nicht.", moment("2026-08-25T01:00:07.5+02:00"))),
        "2026-08-26T02:00:00+02:00");
    schedule = store.schedule(ADDRESS);
    EXPECT_EQ(*schedule,
        (DeviceInformationSchedule {ADDRESS, "2026-08-26T02:00:00+02:00", "2026-08-25T01:00:07.500000+02:00",
            "2026-08-18T21:00:00+02:00", "Das Gerät sendet zurzeit nicht."}));

    // A later success clears the error.
    store.record_success(ADDRESS, nlohmann::json::object(), moment("2026-08-26T02:00:00+02:00"));
    schedule = store.schedule(ADDRESS);
    EXPECT_EQ(schedule->last_success_at, "2026-08-26T02:00:00+02:00");
    EXPECT_EQ(schedule->last_error, "");
    // 26 August plus seven days is 2 September, and the third scripted second, 60, gives 00:01.
    EXPECT_EQ(schedule->next_attempt_at, "2026-09-02T00:01:00+02:00");

    const std::vector<DeviceInformationAttempt> attempts = store.attempts(ADDRESS);
    ASSERT_EQ(attempts.size(), 3U);
    // Attempts come newest first, so index 0 is the last recording and index 2 the first.
    EXPECT_EQ(attempts[0].attempted_at, "2026-08-26T02:00:00+02:00");
    EXPECT_TRUE(attempts[0].success);
    // An empty object is still a payload and stays distinct from the missing payload of a failure.
    EXPECT_EQ(attempts[0].payload, nlohmann::json::object());
    EXPECT_FALSE(attempts[1].success);
    EXPECT_EQ(attempts[1].error, "Das Gerät sendet zurzeit nicht.");
    EXPECT_EQ(attempts[1].ble_name, "");
    EXPECT_FALSE(attempts[1].payload.has_value());
    // The name was not passed separately; it comes from the payload's `ble_name`. A failure has no
    // payload, so its name is empty.
    EXPECT_EQ(attempts[2].ble_name, "GVH5075_3456");
    EXPECT_EQ(attempts[2].payload, payload);
    EXPECT_EQ(store.latest_success(ADDRESS)->id, attempts[0].id);
    EXPECT_TRUE(store.attempts("A4:C1:38:00:00:00").empty());
    EXPECT_FALSE(store.latest_success("A4:C1:38:00:00:00").has_value());

    // The stored text has sorted keys and keeps non-ASCII characters as they are.
    EXPECT_EQ(single_text("SELECT payload_json FROM device_information_attempts WHERE id = 1"),
        R"({"ble_name":"GVH5075_3456","read_at":"2026-08-18T21:00:00.123456+02:00",)"
        R"("standard_fields":{"Hersteller":"Govee","Modellnummer":"Küche"}})");
}

TEST_F(DeviceInformationStoreTest, AttemptsAreNewestFirstByTheMomentNotByItsText)
{
    DeviceInformationDatabase store = open(always(0));
    // 08:00 in New York is 14:00 in Berlin: later than the 13:00 recorded after it, though its text sorts first.
    store.record_failure(ADDRESS, "eins", moment("2026-08-18T08:00:00-04:00"));
    store.record_failure(ADDRESS, "zwei", moment("2026-08-18T13:00:00+02:00"));
    store.record_failure(ADDRESS, "drei", moment("2026-08-18T15:00:00+02:00"));
    std::vector<std::string> order;
    for (const DeviceInformationAttempt& attempt : store.attempts(ADDRESS)) {
        order.push_back(attempt.error);
    }
    // Sorting by text or by order of recording would both give drei, zwei, eins. Only a comparison
    // of the instants puts eins, at 14:00 Berlin time, before zwei at 13:00.
    EXPECT_EQ(order, (std::vector<std::string> {"drei", "eins", "zwei"}));
}

TEST_F(DeviceInformationStoreTest, DueSensorsComeLongestDueFirstAndTiesByAddress)
{
    DeviceInformationDatabase store = open(always(0));
    store.record_failure("A4:C1:38:00:00:03", "x", moment("2026-08-16T10:00:00+02:00")); // due 17th 00:00
    store.record_failure("A4:C1:38:00:00:02", "x", moment("2026-08-17T10:00:00+02:00")); // due 18th 00:00
    store.record_failure("A4:C1:38:00:00:01", "x", moment("2026-08-17T11:00:00+02:00")); // due 18th 00:00
    store.record_failure("A4:C1:38:00:00:04", "x", moment("2026-08-18T10:00:00+02:00")); // due 19th 00:00

    // The list mixes lower case, outer blanks, blank entries, a duplicate of :01 and an unknown
    // :05. With no moment given, the store's clock decides, here 21:00 on the 18th, so :04 with
    // its plan for the 19th is left out.
    const std::vector<std::string> due = store.due_addresses({"a4:c1:38:00:00:01", " A4:C1:38:00:00:02", "", "   ",
        "A4:C1:38:00:00:03", "A4:C1:38:00:00:04", "A4:C1:38:00:00:05", "A4:C1:38:00:00:01"});

    // :01 and :02 are both due on the 18th at 00:00. :02 was recorded first, so the order between
    // them comes from the address.
    EXPECT_EQ(due, (std::vector<std::string> {"A4:C1:38:00:00:03", "A4:C1:38:00:00:01", "A4:C1:38:00:00:02"}));
    // A sensor seen for the first time got its plan (tomorrow 00:00 with zeros) and is not due yet.
    ASSERT_TRUE(store.schedule("A4:C1:38:00:00:05").has_value());
    EXPECT_EQ(store.schedule("A4:C1:38:00:00:05")->next_attempt_at, "2026-08-19T00:00:00+02:00");
    // Blank entries are skipped and not planned under an empty address.
    EXPECT_FALSE(store.schedule("").has_value());
    // Exactly at the planned moment it is due.
    EXPECT_EQ(store.due_addresses({"A4:C1:38:00:00:04"}, moment("2026-08-19T00:00:00+02:00")),
        (std::vector<std::string> {"A4:C1:38:00:00:04"}));
    // One second before the plan the sensor is not due, so the limit is inclusive and exact to the
    // second.
    EXPECT_TRUE(store.due_addresses({"A4:C1:38:00:00:04"}, moment("2026-08-18T23:59:59+02:00")).empty());
}

TEST_F(DeviceInformationStoreTest, AnUnreadablePlannedMomentIsDueAtOnceAndReplacedByTheNextAttempt)
{
    DeviceInformationDatabase store = open(always(0));
    store.ensure_device(ADDRESS);
    // The UPDATE needs no WHERE because the table holds a single sensor. The plan it overwrites
    // was tomorrow at 00:00 and not yet due, so being due below comes from the unreadable text
    // alone.
    store.connect().execute("UPDATE device_information_schedule SET next_attempt_at = 'bald'");
    EXPECT_EQ(store.due_addresses({ADDRESS}), (std::vector<std::string> {ADDRESS}));
    store.record_failure(ADDRESS, "x", _now);
    EXPECT_EQ(store.schedule(ADDRESS)->next_attempt_at, "2026-08-19T00:00:00+02:00");
}

TEST_F(DeviceInformationStoreTest, AFileThatIsNoDatabaseIsLeftAsItIs)
{
    std::filesystem::create_directories(file().parent_path());
    // The file must have content: SQLite takes a file of zero length for an empty new database and
    // would accept it.
    const std::string content(4096, 'x');
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the store looks at it.
    std::ofstream(file(), std::ios::binary) << content;
    try {
        open(always(0));
        FAIL() << "opened a file that is no database";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("ist keine SQLite-Datenbank"), std::string::npos) << error.what();
    }
    std::ifstream input(file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(input), {}), content);
}

TEST_F(DeviceInformationStoreTest, AFileKeptInWalModeRefusesEveryWrite)
{
    DeviceInformationDatabase store = open(always(0));
    store.record_failure(ADDRESS, "vorher", _now);

    // The journal mode WAL is stored in the database file, so switching it through this second
    // connection also affects connections the store opens later.
    SqliteConnection other(file().string(), {});
    ASSERT_EQ(other.query_text("PRAGMA journal_mode=WAL"), "wal");
    other.query_text("SELECT COUNT(*) FROM device_information_attempts"); // keeps the file open in WAL mode

    const std::string wal_text = "SQLite-WAL ist für Hygrowart ausdrücklich deaktiviert.";
    // Returns the error text, or "nicht abgelehnt" when nothing was thrown, so an accepted write
    // shows up as a plain text mismatch.
    const auto refusal = [](const auto& operation) -> std::string {
        try {
            operation();
        } catch (const DatabaseError& error) {
            return error.what();
        }
        return "nicht abgelehnt";
    };
    EXPECT_EQ(refusal([&] { store.record_failure(ADDRESS, "danach", _now); }), wal_text);
    EXPECT_EQ(refusal([&] { store.record_success(ADDRESS, nlohmann::json::object(), _now); }), wal_text);
    EXPECT_EQ(refusal([&] { store.ensure_device("A4:C1:38:00:00:09"); }), wal_text);
    EXPECT_EQ(refusal([&] { open(always(0)); }), wal_text);
    // Counted through the other connection. One attempt and one plan are those of "vorher"; the
    // refused ensure_device for :09 left no row behind.
    EXPECT_EQ(other.query_text("SELECT COUNT(*) FROM device_information_attempts"), "1");
    EXPECT_EQ(other.query_text("SELECT COUNT(*) FROM device_information_schedule"), "1");
}

TEST_F(DeviceInformationStoreTest, ALockedStoreFailsWithAGermanTextAndRecordsNothingHalf)
{
    // The busy time-out of 50 ms is how long a call waits for the lock before it fails.
    DeviceInformationDatabase store = open(always(0), 50ms);
    store.record_failure(ADDRESS, "vorher", _now);

    SqliteConnection other(file().string(), {});
    // With the rollback journal an exclusive transaction also shuts out readers, which is why
    // schedule() throws below as well as the write.
    other.execute("BEGIN EXCLUSIVE");
    try {
        store.record_success(ADDRESS, nlohmann::json::object(), _now);
        FAIL() << "recorded into a locked store";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("ist durch einen anderen Zugriff gesperrt"), std::string::npos)
            << error.what();
    }
    EXPECT_THROW(store.schedule(ADDRESS), DatabaseError);
    other.execute("ROLLBACK");

    const std::vector<DeviceInformationAttempt> attempts = store.attempts(ADDRESS);
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_EQ(attempts[0].error, "vorher");
    // The last error is still "vorher": a success written halfway would have cleared it or added a
    // second attempt.
    EXPECT_EQ(store.schedule(ADDRESS)->last_error, "vorher");
    // After the rollback the same store object works again without being reopened.
    store.record_success(ADDRESS, nlohmann::json::object(), _now);
    EXPECT_EQ(store.attempts(ADDRESS).size(), 2U);
}
