// The journal's index: rows given back as the journal holds them, the sightings of years from
// day summaries equal to counting every sighting, and a start that indexes only what is new.

#include "database/journal_index.h"

#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace hygrowart;
using namespace std::chrono;

namespace {

const Timestamp NOON = sys_days {2026y / October / 24} + 10h; // noon in Berlin, the day before the clock change

JournalRow row_at(Timestamp moment, std::string_view address, std::string_view source, std::string_view session,
    double temperature = 21.5, std::string_view host = {})
{
    H5075Reading reading;
    reading.timestamp = moment;
    reading.address = std::string(address);
    reading.name = "GVH5075_0001";
    reading.temperature_c = temperature;
    reading.relative_humidity_percent = 48.2;
    reading.battery_percent = 87;
    reading.rssi_dbm = -60;
    reading.manufacturer_data_hex = "00 03 49 ba 57 00";
    return JournalRow::from_reading(reading, source, session, host);
}

class JournalIndexTest : public ::testing::Test {
protected:
    void append(const std::vector<JournalRow>& rows) { _journal.append_rows(rows); }

    void append_text(const std::string& text) const
    {
        std::ofstream file(_journal.path(), std::ios::binary | std::ios::app);
        file << text;
    }

    JournalIndex::CatchUp catch_up() { return _index.catch_up(_journal, _journal.size(), {}); }

    static MomentRange all() { return {Timestamp {}, std::nullopt}; }

    const hygrowart::testing::ScopedTimeZone _berlin {"Europe/Berlin"};
    QTemporaryDir _folder;
    HistoryStore _journal {_folder.filePath(QStringLiteral("readings.jsonl")).toStdString()};
    JournalIndex _index {journal_index_path(_journal.path())};
};

} // namespace

// Every row with a moment comes back equal to the journal's, in the journal's order of moments:
// roads, hosts, the repeated autumn hour, a timestamp with fractions and a lower-case address.
TEST_F(JournalIndexTest, GivesBackTheJournalsRowsOfAnAddress)
{
    const char* address = "A4:C1:38:00:00:01";
    append({row_at(NOON, address, SOURCE_ADVERTISEMENT, "lauf-1"),
        row_at(NOON + 30s, address, SOURCE_ESPHOME_PROXY, "lauf-1", 21.6, "proxy.local"),
        row_at(NOON + 45s, "A4:C1:38:00:00:02", SOURCE_ADVERTISEMENT, "lauf-1"),
        row_at(NOON - 1h, address, SOURCE_DEVICE_HISTORY, ""),
        row_at(NOON + 60s, address, SOURCE_PEER_PC, "fremder-lauf", 21.7, "Buero-PC")});
    append_text(R"({"timestamp":"2026-10-25T02:30:00+02:00","address":"a4:c1:38:00:00:01","temperature_c":19.0})"
                "\n"
                R"({"timestamp":"2026-10-25T02:10:00+01:00","address":"A4:C1:38:00:00:01","temperature_c":19.5})"
                "\n"
                R"({"timestamp":"2026-10-25T03:00:00.250+01:00","address":"A4:C1:38:00:00:01","temperature_c":20})"
                "\n"
                R"({"address":"A4:C1:38:00:00:01","temperature_c":5.0})"
                "\n");
    const JournalIndex::CatchUp outcome = catch_up();
    EXPECT_TRUE(outcome.anew);
    EXPECT_EQ(outcome.rows, 9U);

    std::vector<JournalRow> expected;
    for (const JournalRow& row : _journal.load(address)) {
        if (row.instant()) {
            expected.push_back(row);
        }
    }
    ASSERT_EQ(expected.size(), 7U);
    EXPECT_EQ(_index.rows("a4:c1:38:00:00:01", all(), false), expected);

    std::vector<JournalRow> live;
    std::copy_if(expected.begin(), expected.end(), std::back_inserter(live), is_live_sighting);
    EXPECT_EQ(_index.rows(address, all(), true), live);
    EXPECT_EQ(_index.count(address, all(), true), static_cast<std::int64_t>(live.size()));
    EXPECT_EQ(_index.count(address, {NOON, NOON + 60s}, false), 2);

    // Page by page.
    const std::vector<JournalRow> page = _index.page_rows(address, all(), true, 1, 2);
    ASSERT_EQ(page.size(), 2U);
    EXPECT_EQ(page[0], live[1]);
    EXPECT_EQ(page[1], live[2]);
    EXPECT_EQ(_index.page_rows(address, all(), true, static_cast<std::int64_t>(live.size()) - 1, 5).size(), 1U);

    const std::vector<IndexedAddress> addresses = _index.addresses();
    ASSERT_EQ(addresses.size(), 2U);
    EXPECT_EQ(addresses[0].address, address);
    EXPECT_EQ(addresses[0].oldest, expected.front());
    EXPECT_EQ(addresses[0].newest, expected.back());
}

// The sightings of any range equal what counting every sighting gives: runs that interleave,
// ranges that cut days, rows that arrive late into a day already summarised.
TEST_F(JournalIndexTest, SightingsFromDaySummariesEqualCountingEverySighting)
{
    const char* address = "A4:C1:38:00:00:01";
    std::vector<JournalRow> rows;
    for (int minute = 0; minute < 3 * 24 * 60; minute += 7) {
        const Timestamp moment = NOON + minutes(minute);
        // A second run overlaps the first on day two; a gap of two hours on day three.
        if (minute > 2 * 24 * 60 && minute < 2 * 24 * 60 + 120) {
            continue;
        }
        rows.push_back(row_at(moment, address, SOURCE_ADVERTISEMENT, minute < 30 * 60 ? "lauf-1" : "lauf-2"));
        if (minute > 26 * 60 && minute < 28 * 60) {
            rows.push_back(row_at(moment + 3s, address, SOURCE_PEER_PC, "fremder-lauf", 22.0, "Buero-PC"));
        }
    }
    rows.push_back(row_at(NOON + 5h, address, SOURCE_DEVICE_HISTORY, "")); // no sighting
    append(rows);
    catch_up();
    // Late: a row into the first day, after it was summarised.
    const JournalRow late = row_at(NOON + 3h + 1s, address, SOURCE_PEER_PC, "lauf-1", 21.0, "Buero-PC");
    append({late});
    rows.push_back(late);
    _index.add(std::span(&late, 1), {std::nullopt, {utf8_path_text(_journal.path()), _journal.size(), {}}});

    const std::vector<MomentRange> ranges = {all(), {NOON + 2h, NOON + 50h}, {NOON + 14h, std::nullopt},
        {NOON + 1h, NOON + 2h}, {NOON + 14h, NOON + 38h}, {NOON + 100h, std::nullopt}};
    for (const MomentRange& range : ranges) {
        std::vector<JournalRow> within;
        for (const JournalRow& row : rows) {
            if (*row.instant() >= range.from && (!range.to || *row.instant() < *range.to)) {
                within.push_back(row);
            }
        }
        const IndexedSightings indexed = _index.sightings(address, range);
        EXPECT_EQ(indexed.span.statistics, sighting_statistics(within))
            << "ab " << range.from.time_since_epoch().count() << (range.to ? " mit Ende" : " offen");
        std::optional<JournalRow> newest;
        for (const JournalRow& row : within) {
            if (is_live_sighting(row) && (!newest || !row.instant_less(*newest))) {
                newest = row;
            }
        }
        EXPECT_EQ(indexed.newest, newest);
    }
}

// A start indexes the lines after the remembered one; a journal edited while the program was off
// is indexed anew, without a row twice; a damaged index file is made again.
TEST_F(JournalIndexTest, EachStartIndexesOnlyWhatIsNewAndAChangedJournalAnew)
{
    const char* address = "A4:C1:38:00:00:01";
    append({row_at(NOON, address, SOURCE_ADVERTISEMENT, "lauf-1"),
        row_at(NOON + 60s, address, SOURCE_ADVERTISEMENT, "lauf-1")});
    EXPECT_EQ(catch_up().rows, 2U);
    EXPECT_EQ(catch_up().rows, 0U);
    append({row_at(NOON + 120s, address, SOURCE_ADVERTISEMENT, "lauf-2")});
    const JournalIndex::CatchUp next = catch_up();
    EXPECT_FALSE(next.anew);
    EXPECT_EQ(next.rows, 1U);
    EXPECT_EQ(_index.row_count(), 3);

    // The journal replaced by a shorter one.
    std::filesystem::remove(_journal.path());
    append({row_at(NOON + 600s, address, SOURCE_ADVERTISEMENT, "lauf-3")});
    const JournalIndex::CatchUp again = catch_up();
    EXPECT_TRUE(again.anew);
    EXPECT_EQ(_index.row_count(), 1);
    EXPECT_EQ(_index.sightings(address, all()).span.statistics.count, 1);

    // A batch that does not follow the indexed lines is left for the next catch-up.
    const JournalRow stray = row_at(NOON + 700s, address, SOURCE_ADVERTISEMENT, "lauf-3");
    const std::optional<JournalPosition> before = _index.position();
    _index.add(std::span(&stray, 1), {before->offset + 999, {before->journal, before->offset + 2000, "x"}});
    EXPECT_EQ(_index.position(), before);
    EXPECT_EQ(_index.row_count(), 1);

    {
        std::ofstream damaged(_index.path(), std::ios::binary | std::ios::trunc);
        damaged << std::string(4096, 'x');
    }
    JournalIndex rebuilt(_index.path());
    EXPECT_EQ(rebuilt.row_count(), 0);
    EXPECT_EQ(rebuilt.catch_up(_journal, _journal.size(), {}).rows, 1U);
}
