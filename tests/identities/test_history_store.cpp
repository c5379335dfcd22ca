/*
 * Checks a journal that holds one JSON object per line, using real files in a temporary folder.
 * The tests fill the file through the store's append calls or with raw text from the fixture, then
 * read it back as bytes, as sorted rows, or as measurement identifiers taken from the whole file
 * or from its tail. The fixture sets the zone to Europe/Berlin, because appended readings are
 * written with the local offset. Two tests need no file: one for the bounded set of recent
 * identifiers and one for the timestamp parser.
 */
#include "identities/history_store.h"

#include "common/sha256.h"
#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace hygrowart;
using namespace std::chrono;
using json = nlohmann::ordered_json;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own empty folder
// and no journal carries over.
class JournalTest : public ::testing::Test {
protected:
    // The folder "sub" does not exist at first, so a store that writes here has to create it. Raw
    // text goes through write_file, which creates it too.
    std::filesystem::path journal_path() const
    {
        return std::filesystem::path(_folder.path().toStdString()) / "sub" / "readings.jsonl";
    }

    // Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A missing
    // file reads as empty text, not as an error.
    std::string file_text() const
    {
        std::ifstream file(journal_path(), std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Replaces the whole file. The stream closes on return, so a store that reads afterwards sees
    // all of the text.
    void write_file(const std::string& text) const
    {
        std::filesystem::create_directories(journal_path().parent_path());
        std::ofstream file(journal_path(), std::ios::binary);
        file << text;
    }

    // The hex agrees with the default values: 0x0349ba is 215482, which gives 21.5 degrees and
    // 48.2 percent, and 0x57 is 87. Another temperature changes temperature_c alone, not the hex;
    // the tests use it as a label to recognise a row.
    static std::string line(const char* timestamp, const char* address, double temperature = 21.5)
    {
        json row = {{"timestamp", timestamp}, {"address", address}, {"name", "GVH5075_0001"},
            {"temperature_c", temperature}, {"relative_humidity_percent", 48.2}, {"battery_percent", 87},
            {"rssi_dbm", -60}, {"manufacturer_data_hex", "00 03 49 ba 57 00"}, {"source", "advertisement"}};
        return row.dump() + "\n";
    }

    // Must be in force while readings are appended: noon UTC is expected in the file as
    // 14:00:00+02:00.
    const hygrowart::testing::ScopedTimeZone _berlin {"Europe/Berlin"};
    QTemporaryDir _folder;
};

// The payload fixes the expected values: 0x0341c5 is 213445, so 21.3 degrees from the leading
// digits, 44.5 percent from the last three, and 0x64 is battery 100. Readings made here differ
// only in moment and address.
H5075Reading reading_at(Timestamp moment, const char* address = "A4:C1:38:00:00:01")
{
    const std::vector<std::uint8_t> payload = {0x00, 0x03, 0x41, 0xc5, 0x64, 0x00};
    return decode_h5075_manufacturer_data(payload, address, "Küche", moment, -61);
}

// Noon in UTC, which is 14:00 in Berlin in August.
const Timestamp NOON = sys_days {2026y / August / 18} + 12h;

} // namespace

TEST_F(JournalTest, AppendsCompactLinesWithTheIntakeKeys)
{
    HistoryStore store(journal_path());
    EXPECT_EQ(store.append_readings({}, "advertisement", "run"), 0U);
    EXPECT_FALSE(std::filesystem::exists(journal_path())); // nothing written, no file made

    // The return value counts the lines written, and the extra pair is added to each line of the
    // batch, behind session_id.
    EXPECT_EQ(store.append_readings({reading_at(NOON), reading_at(NOON + 60s)}, "esphome_proxy", "run-1",
                  {{"proxy_host", "proxy.local"}}),
        2U);
    EXPECT_EQ(store.append_readings({reading_at(NOON + 120s)}, "advertisement", ""), 1U);
    // An extra key that the line already has replaces the value where it stands: the last line
    // reads "peer_pc" instead of "advertisement", still ahead of session_id.
    EXPECT_EQ(store.append_readings({reading_at(NOON + 180s)}, "advertisement", "run-1", {{"source", "peer_pc"}}), 1U);
    // Compared as one text, so key order, number format, the unescaped umlaut and the absence of
    // blanks between keys are all part of the contract. The moments are 60 seconds apart, hence
    // 14:00 to 14:03 local time.
    EXPECT_EQ(file_text(),
        R"({"timestamp":"2026-08-18T14:00:00+02:00","address":"A4:C1:38:00:00:01","name":"Küche","temperature_c":21.3,)"
        R"("relative_humidity_percent":44.5,"battery_percent":100,"rssi_dbm":-61,"manufacturer_data_hex":"00 03 41 c5 64 00",)"
        R"("source":"esphome_proxy","session_id":"run-1","proxy_host":"proxy.local"})"
        "\n"
        R"({"timestamp":"2026-08-18T14:01:00+02:00","address":"A4:C1:38:00:00:01","name":"Küche","temperature_c":21.3,)"
        R"("relative_humidity_percent":44.5,"battery_percent":100,"rssi_dbm":-61,"manufacturer_data_hex":"00 03 41 c5 64 00",)"
        R"("source":"esphome_proxy","session_id":"run-1","proxy_host":"proxy.local"})"
        "\n"
        R"({"timestamp":"2026-08-18T14:02:00+02:00","address":"A4:C1:38:00:00:01","name":"Küche","temperature_c":21.3,)"
        R"("relative_humidity_percent":44.5,"battery_percent":100,"rssi_dbm":-61,"manufacturer_data_hex":"00 03 41 c5 64 00",)"
        R"("source":"advertisement"})"
        "\n"
        R"({"timestamp":"2026-08-18T14:03:00+02:00","address":"A4:C1:38:00:00:01","name":"Küche","temperature_c":21.3,)"
        R"("relative_humidity_percent":44.5,"battery_percent":100,"rssi_dbm":-61,"manufacturer_data_hex":"00 03 41 c5 64 00",)"
        R"("source":"peer_pc","session_id":"run-1"})"
        "\n");
}

// The intake writes a reading from the row it made of it; the lines are those the readings would
// have given, for every kind of reading (below zero, without signal, a proxy's, without a run).
TEST_F(JournalTest, RowsAreWrittenAsTheLinesOfTheirReadings)
{
    // The top bit of 0x801388 marks a value below zero; the rest, 0x1388, is 5000, so the reading
    // is -0.5 degrees with 0.0 percent.
    const std::vector<std::uint8_t> frost_payload = {0x00, 0x80, 0x13, 0x88, 0x50, 0x00};
    const H5075Reading frost
        = decode_h5075_manufacturer_data(frost_payload, "A4:C1:38:00:00:02", "GVH5075_0002", NOON + 7s, -90);
    H5075Reading bare = reading_at(NOON + 60s, "A4:C1:38:00:00:03");
    // A reading without signal strength; its line must hold null for rssi_dbm, not leave the key
    // out.
    bare.rssi_dbm.reset();
    struct Case {
        H5075Reading reading;
        std::string source;
        std::string session;
        std::string proxy_host;
    };
    const std::vector<Case> cases = {{reading_at(NOON), "advertisement", "run-1", ""},
        {frost, "esphome_proxy", "run-1", "proxy.local"}, {bare, "peer_pc", "", "Werkstatt-PC"}};
    // A second journal beside the first, so both ways of writing can be compared as whole files.
    const std::filesystem::path other = journal_path().parent_path() / "from-readings.jsonl";
    HistoryStore from_rows(journal_path());
    HistoryStore from_readings(other);
    // Each case goes to both journals in the same turn, which keeps their lines in the same order
    // for the comparison at the end.
    for (const Case& c : cases) {
        std::map<std::string, std::string> extra;
        // The readings' way takes extras as a map, where an empty host would still be a key. It is
        // left out here so that the line matches the row built without a proxy.
        if (!c.proxy_host.empty()) {
            extra["proxy_host"] = c.proxy_host;
        }
        from_readings.append_readings({c.reading}, c.source, c.session, extra);
        const std::vector<JournalRow> rows = {JournalRow::from_reading(c.reading, c.source, c.session, c.proxy_host)};
        EXPECT_EQ(from_rows.append_rows(rows), 1U);
    }
    std::ifstream written(other, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file_text(), expected);
    // These two checks guard the test itself: two files that both lacked the special cases would
    // also be equal.
    EXPECT_NE(expected.find("\"temperature_c\":-"), std::string::npos); // the fixture has its frost
    EXPECT_NE(expected.find("\"rssi_dbm\":null"), std::string::npos);
}

TEST_F(JournalTest, ImportedRowsKeepTheirSourceOrGetDeviceHistory)
{
    HistoryStore store(journal_path());
    // Has no source key, unlike the copy below, and its battery and signal are null.
    const json memory_record = {{"timestamp", "2026-08-18T10:00:00+02:00"}, {"address", "A4:C1:38:00:00:01"},
        {"name", "H5075"}, {"temperature_c", 20.1}, {"relative_humidity_percent", 50.0}, {"battery_percent", nullptr},
        {"rssi_dbm", nullptr}, {"manufacturer_data_hex", "03 0f c9"}};
    json from_peer = memory_record;
    from_peer["source"] = "peer_pc";
    EXPECT_EQ(store.append_imported({memory_record, from_peer}), 2U);

    // Both records carry the same timestamp, so load keeps them in file order and the indexes
    // below are certain.
    const auto rows = store.load();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].source(), "device_history");
    EXPECT_EQ(rows[1].source(), "peer_pc");
    EXPECT_FALSE(rows[0].battery_percent().has_value());
    EXPECT_EQ(rows[0].manufacturer_data_hex(), "03 0f c9");
}

TEST_F(JournalTest, DamagedLinesAreSkippedAndTheirNeighboursLoad)
{
    // Covers a cut line, valid JSON that is no object, a blank line, invalid UTF-8 and plain text.
    // The cut line has no line feed of its own, so it takes the 14:01 line down with it; 14:00,
    // 14:03 and 14:04 remain.
    write_file(line("2026-08-18T14:00:00+02:00", "A4:C1:38:00:00:01")
        + "{\"timestamp\":\"2026-08-18T14:0" // cut short by a power failure, merged with the next line
        + line("2026-08-18T14:01:00+02:00", "A4:C1:38:00:00:01") + "[1,2,3]\n" + "\"text\"\n" + "\n"
        + "{\"timestamp\":\"2026-08-18T14:02:00+02:00\",\"address\":\"A4:C1:38:00:00:01\",\"name\":\"\xff\xfe\"}\n"
        + "nicht einmal JSON\n" + line("2026-08-18T14:03:00+02:00", "A4:C1:38:00:00:02")
        + line("2026-08-18T14:04:00+02:00", "A4:C1:38:00:00:01")); // no final line feed needed
    const auto rows = HistoryStore(journal_path()).load();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].timestamp_text(), "2026-08-18T14:00:00+02:00");
    EXPECT_EQ(rows[1].timestamp_text(), "2026-08-18T14:03:00+02:00");
    EXPECT_EQ(rows[2].timestamp_text(), "2026-08-18T14:04:00+02:00");
}

TEST_F(JournalTest, LoadSortsByInstantAndFiltersByAddress)
{
    // Equal moments keep their file order; the repeated autumn hour sorts by its moment, not by
    // its text ("02:10+01:00" is after "02:30+02:00"); rows without a timestamp come first.
    write_file(line("2026-10-25T02:30:00+02:00", "A4:C1:38:00:00:01", 1.0)
        + line("2026-10-25T02:10:00+01:00", "A4:C1:38:00:00:01", 2.0)
        + line("2026-10-25T02:10:00+01:00", "a4:c1:38:00:00:01", 3.0)
        + line("2026-10-25T01:00:00+02:00", "A4:C1:38:00:00:02", 4.0)
        + R"({"address":"A4:C1:38:00:00:02","temperature_c":5.0,"manufacturer_data_hex":""})" + "\n");
    // In UTC the stamped rows lie at 00:30 (1.0), 01:10 (2.0 and 3.0) and 23:00 the evening before
    // (4.0), which gives the order expected below.
    HistoryStore store(journal_path());
    const auto rows = store.load();
    std::vector<double> order;
    for (const auto& row : rows) {
        order.push_back(*row.temperature_c());
    }
    EXPECT_EQ(order, (std::vector<double> {5.0, 4.0, 1.0, 2.0, 3.0}));

    // Addresses match regardless of case: two rows are stored in capitals and one in small
    // letters.
    EXPECT_EQ(store.load("a4:c1:38:00:00:01").size(), 3U);
    EXPECT_EQ(store.load("").size(), 5U);

    // The map is keyed by the address in capitals, so the row with small letters counts for the
    // same sensor. 2.0 and 3.0 share one instant, and the later line wins.
    const auto latest = store.latest_by_address();
    ASSERT_EQ(latest.size(), 2U);
    EXPECT_EQ(*latest.at("A4:C1:38:00:00:01").temperature_c(), 3.0); // the second 02:10, not 02:30
    // The row with 5.0 has no timestamp and so never beats one that has.
    EXPECT_EQ(*latest.at("A4:C1:38:00:00:02").temperature_c(), 4.0);
}

TEST_F(JournalTest, LinesCutByTheReadBlocksLoadWholeWithTheirIdentifiers)
{
    std::string text;
    std::vector<std::string> expected_ids;
    // One row a minute with a rising temperature, so the last row written is also the last after
    // sorting and can be told by its value, 39.9.
    for (int index = 0; index < 200; ++index) {
        const std::string timestamp = timestamp_text_with_offset(NOON + seconds(index * 60), 7200);
        text += line(timestamp.c_str(), index % 2 ? "A4:C1:38:00:00:01" : "A4:C1:38:00:00:02", 20.0 + index / 10.0);
    }
    text += R"({"address":"A4:C1:38:00:00:03","manufacturer_data_hex":""})"
            "\n"; // no timestamp: not in the set
    write_file(text);

    // Blocks a little larger than a line, so nearly every line is split between two blocks.
    const LoadedJournal journal = HistoryStore(journal_path(), 300).load_with_measurement_ids();
    // The row without a timestamp is loaded like the others but adds no identifier, hence 201 rows
    // and 200 identifiers.
    ASSERT_EQ(journal.rows.size(), 201U);
    EXPECT_EQ(journal.measurement_ids.size(), 200U);
    for (const JournalRow& row : journal.rows) {
        // Checks both directions: a row with a timestamp must be in the set, one without must not
        // be.
        EXPECT_EQ(journal.measurement_ids.contains(row.measurement_id()), row.has_timestamp());
    }
    EXPECT_DOUBLE_EQ(*journal.rows.back().temperature_c(), 20.0 + 199 / 10.0);
    // The block size may change how the file is read, not what comes out of it.
    EXPECT_EQ(journal.rows, HistoryStore(journal_path()).load());
}

TEST_F(JournalTest, RecentIdentifiersComeFromTheWholeLinesAtTheJournalsEnd)
{
    std::vector<std::string> lines;
    std::string text;
    // The moments rise with the index, so the sorted rows and the lines in the file share their
    // numbering and rows[4] belongs to lines[4].
    for (int index = 0; index < 6; ++index) {
        const std::string timestamp = timestamp_text_with_offset(NOON + seconds(index * 60), 7200);
        lines.push_back(line(timestamp.c_str(), "A4:C1:38:00:00:01"));
        text += lines.back();
    }
    write_file(text);
    const HistoryStore store(journal_path());
    const std::vector<JournalRow> rows = store.load();
    // The set works with keys derived from the identifiers, so the expected values are put through
    // the same derivation.
    const auto key = [&](std::size_t index) { return MeasurementIdSet::key_of(rows[index].measurement_id()); };
    const auto end = static_cast<std::uint64_t>(text.size());
    // Windows are measured in bytes back from an end offset, so the sizes include the line feeds.
    const std::uint64_t last_two = lines[4].size() + lines[5].size();

    // A window that begins exactly at a line keeps it; one that cuts a line leaves it out.
    EXPECT_EQ(store.recent_rows(end, last_two).keys, (std::vector {key(4), key(5)}));
    EXPECT_EQ(store.recent_rows(end, last_two).rows, (std::vector {rows[4], rows[5]}));
    // Ten bytes more reach into the tail of lines[3], which is dropped because its beginning lies
    // outside the window.
    EXPECT_EQ(store.recent_rows(end, last_two + 10).keys, (std::vector {key(4), key(5)}));
    // A window larger than the file stops at its beginning and returns all six lines.
    EXPECT_EQ(store.recent_rows(end, end * 2).keys.size(), 6U);
    // Only up to `end`: what was appended later is not among them.
    EXPECT_EQ(store.recent_rows(end - lines[5].size(), lines[4].size()).keys, (std::vector {key(4)}));
    // A journal that does not exist yet counts as empty, unlike the folder opened as a journal
    // below, which must throw.
    EXPECT_TRUE(HistoryStore(journal_path().parent_path() / "fehlt.jsonl").recent_rows(0, 100).rows.empty());
    // A journal that is there but cannot be read is no empty one.
    EXPECT_THROW(HistoryStore(journal_path().parent_path()).recent_rows(10, 100), std::runtime_error);
}

// Identifiers are kept in two generations of ten. When a new one begins, the older is dropped
// whole, so the size stays at or below 20 while at least the last ten inserted are still known.
TEST(RecentMeasurementIds, KeepAtLeastTheLastGenerationAndAtMostTwo)
{
    std::vector<MeasurementId> ids;
    for (int index = 0; index < 25; ++index) {
        ids.push_back(sha256("messung-" + std::to_string(index)));
    }
    RecentMeasurementIds recent(10);
    for (const MeasurementId& id : ids) {
        EXPECT_TRUE(recent.insert(id));
        EXPECT_LE(recent.size(), 20U);
    }
    // insert returns false for a known identifier, whichever of the two generations holds it.
    EXPECT_FALSE(recent.insert(ids[24]));
    EXPECT_FALSE(recent.insert(ids[15])); // in the older half still
    for (int index = 0; index < 25; ++index) {
        // The newest fifteen are known (ten before the last turn, five since), the first ten are gone.
        EXPECT_EQ(recent.contains(ids[std::size_t(index)]), index >= 10) << index;
    }
}

TEST(TimestampText, ParsesIsoTextsAndRefusesTheRest)
{
    // There is no fixture here, so the zone is set by hand; the texts without an offset are read
    // as Berlin time.
    const hygrowart::testing::ScopedTimeZone berlin("Europe/Berlin");
    // An empty epoch means that the text must be refused. An empty offset next to an epoch means
    // that the text named none.
    struct Case {
        const char* text;
        std::optional<long long> epoch_milliseconds;
        std::optional<int> offset_seconds;
    };
    // 14:03:12 at +02:00 is 12:03:12 UTC, or 1787054592 seconds. The bare date is local midnight,
    // 22:00 UTC the day before. For the repeated hour, 02:30 is taken at +02:00, so 00:30 UTC and
    // not 01:30.
    const std::vector<Case> cases = {
        {"2026-08-18T14:03:12+02:00", 1787054592000, 7200}, {"2026-08-18T12:03:12Z", 1787054592000, 0},
        {"2026-08-18T14:03:12.250+0200", 1787054592250, 7200},
        {"2026-08-18 14:03:12", 1787054592000, std::nullopt}, // local time
        {"2026-08-18T14:03", 1787054580000, std::nullopt}, {"2026-08-18", 1787004000000, std::nullopt},
        {"2026-10-25T02:30:00", 1792888200000, std::nullopt}, // twice that night: the earlier one
        {"gestern", std::nullopt, std::nullopt}, {"2026-02-30T10:00:00+01:00", std::nullopt, std::nullopt},
        {"2026-08-18T25:00:00+02:00", std::nullopt, std::nullopt},
        {"2026-08-18T14:03:12+02:00 und mehr", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
        {"0001-01-01T00:00:00+00:00", std::nullopt, std::nullopt}, // beyond what the clock holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_timestamp(c.text);
        // Has to be an assertion that ends the test: past it, a parsed text is known to have an
        // expected epoch, which is dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.epoch_milliseconds.has_value());
        if (parsed) {
            EXPECT_EQ(duration_cast<milliseconds>(parsed->instant.time_since_epoch()).count(), *c.epoch_milliseconds);
            EXPECT_EQ(parsed->utc_offset_seconds, c.offset_seconds);
        }
    }
}
