/*
 * Checks the CSV side of the e-mail import without a database: text is split into records, file
 * names become device labels, and records become scaled measurements. Most tests are tables of
 * inputs and expected results, and each failure message names the row that broke. The record tests
 * share one helper that drains a reader. The overlong field is tested by hand, because that helper
 * expects no record to be cut.
 */
#include "database/email_csv.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace hygrowart;

namespace {

// Keeps what was stored apart from what was seen: "a,b,c,d,e" read with a limit of three gives
// three fields but a field_count of 5. The defaulted comparison checks both.
struct ReadRecord {
    std::vector<std::string> fields;
    std::size_t field_count;
    bool operator==(const ReadRecord&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadRecord. The quotes make empty fields and stray spaces visible in a failure.
void PrintTo(const ReadRecord& record, std::ostream* out)
{
    *out << record.field_count << " fields [";
    for (const std::string& field : record.fields) {
        *out << '"' << field << "\" ";
    }
    *out << ']';
}

std::vector<ReadRecord> read_all(const std::string& text, char& delimiter)
{
    std::istringstream input(text);
    CsvRecordReader reader(input, 3);
    // Asked before the first next(), so the delimiter must already be settled when the constructor
    // returns, even for empty input.
    delimiter = reader.delimiter();
    std::vector<ReadRecord> records;
    CsvRecord record;
    // The same CsvRecord is handed in on every round, so its fields are copied out before the next
    // call can replace them.
    while (reader.next(record)) {
        EXPECT_FALSE(record.truncated);
        records.push_back({record.fields, record.field_count});
    }
    return records;
}

} // namespace

TEST(EmailCsvReader, ReadsRecordsWithTheUsualQuotingAndLineEnds)
{
    // The delimiter is the more frequent of the two in the first line: "a,b;c;d" has two
    // semicolons and one comma, so ';' wins and the later line "1,2" is a single field. Blank
    // lines count as records with zero fields, while a line end at the very end of the text adds
    // none.
    const struct {
        const char* what;
        std::string text;
        char delimiter;
        std::vector<ReadRecord> records;
    } cases[] = {
        {"semicolons", "Zeit;Temperatur;Feuchte\n2024-08-14 12:30:00;21,5;48\n", ';',
            {{{"Zeit", "Temperatur", "Feuchte"}, 3}, {{"2024-08-14 12:30:00", "21,5", "48"}, 3}}},
        {"byte-order mark and CR LF", "\xEF\xBB\xBFTime,Temp,Hum\r\n2024-08-14 12:30:00,21.5,48\r\n", ',',
            {{{"Time", "Temp", "Hum"}, 3}, {{"2024-08-14 12:30:00", "21.5", "48"}, 3}}},
        {"quoted delimiter and doubled quote", "a,b,c\n\"2024-08-14 12:30:00\",\"21,5\",\"4\"\"8\"\n", ',',
            {{{"a", "b", "c"}, 3}, {{"2024-08-14 12:30:00", "21,5", "4\"8"}, 3}}},
        {"quoted line break", "a;b;c\n\"Zeile\r\neins\";2;3\nx;y;z", ';',
            {{{"a", "b", "c"}, 3}, {{"Zeile\r\neins", "2", "3"}, 3}, {{"x", "y", "z"}, 3}}},
        {"blank line and lone CR", "a,b\r\rc,d\n\n", ',', {{{"a", "b"}, 2}, {{}, 0}, {{"c", "d"}, 2}, {{}, 0}}},
        {"the first line decides the delimiter", "a,b;c;d\n1,2\n", ';', {{{"a,b", "c", "d"}, 3}, {{"1,2"}, 1}}},
        {"a tie means commas", "a;b,c\n", ',', {{{"a;b", "c"}, 2}}},
        {"an unclosed quote runs to the end", "a,b\n\"offen,1,2\n", ',', {{{"a", "b"}, 2}, {{"offen,1,2\n"}, 1}}},
        {"text after a closing quote", "a,b\n\"x\"y,2\n", ',', {{{"a", "b"}, 2}, {{"xy", "2"}, 2}}},
        {"invalid UTF-8 stays in its field", "a;b;c\n\xC3;\xFF\xFE;3\n", ';',
            {{{"a", "b", "c"}, 3}, {{"\xC3", "\xFF\xFE", "3"}, 3}}},
        {"only three fields are kept", "a,b,c,d,e\n", ',', {{{"a", "b", "c"}, 5}}},
        {"nothing at all", "", ',', {}},
        {"only a byte-order mark", "\xEF\xBB\xBF", ',', {}},
    };
    for (const auto& c : cases) {
        char delimiter = 0;
        EXPECT_EQ(read_all(c.text, delimiter), c.records) << c.what;
        EXPECT_EQ(delimiter, c.delimiter) << c.what;
    }
}

TEST(EmailCsvReader, CutsAnOverlongFieldAndMarksItsRecord)
{
    // An unclosed quote early in a huge file must not grow one field without bound.
    const std::string huge(3 * CsvRecordReader::MAX_FIELD_BYTES, 'x');
    // The quote opened in the second line is never closed, so the third line, though well formed,
    // belongs to the same field.
    std::istringstream input("a,b,c\n\"" + huge + "\n2024-08-14 12:30:00,21.5,48\n");
    CsvRecordReader reader(input, 3);
    CsvRecord record;
    ASSERT_TRUE(reader.next(record));
    EXPECT_FALSE(record.truncated);
    ASSERT_TRUE(reader.next(record));
    EXPECT_TRUE(record.truncated);
    // Must hold before fields[0] is touched; the commas of the swallowed line split nothing.
    ASSERT_EQ(record.fields.size(), 1u);
    EXPECT_EQ(record.fields[0].size(), CsvRecordReader::MAX_FIELD_BYTES);
    EXPECT_FALSE(email_measurement(record));
    // The bytes beyond the limit are dropped but still consumed. Otherwise the rest of the long
    // field would come back here as another record.
    EXPECT_FALSE(reader.next(record));
}

TEST(EmailCsvReader, LabelsComeFromTheFileName)
{
    // The label ends at the first "_export_", so "Bad_export_1_export_2.csv" gives "Bad". Both
    // slash directions end a folder. Without that marker only the last extension goes, and a name
    // that is nothing but ".csv" stays whole.
    const struct {
        const char* file_name;
        const char* label;
    } cases[] = {
        {"Keller_export_2024-08-14.csv", "Keller"},
        {"Keller_export_2024-09-01.csv", "Keller"},
        {"/post/2024/Küche_export_202408141230.CSV", "Küche"},
        {"C:\\Post\\Bad_export_1_export_2.csv", "Bad"},
        {"Wohnzimmer.csv", "Wohnzimmer"},
        {"Flur.alt.csv", "Flur.alt"},
        {"ohne_endung", "ohne_endung"},
        {".csv", ".csv"},
        {"_export_2024.csv", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(email_label(c.file_name), c.label) << c.file_name;
    }
}

TEST(EmailCsvReader, MeasurementsAreValidatedAndScaled)
{
    // The times carry no offset, so the expected minutes hold only in this zone.
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    constexpr std::int64_t SUMMER_NOON = 28'727'190; // 2024-08-14T12:30+02:00
    // Values are stored in thousandths: "21,5" becomes 21500 and "1e1" becomes 10000. Seconds are
    // dropped, so 12:30:45 falls in the minute 12:30. The limits are inclusive, -60 to 100 for
    // temperature and 0 to 100 for humidity.
    const struct {
        std::vector<std::string> fields;
        std::optional<EmailMeasurement> expected;
    } cases[] = {
        {{"2024-08-14 12:30:00", "21,5", "48.25"}, EmailMeasurement {SUMMER_NOON, 21'500, 48'250}},
        {{"2024-08-14T12:30:45", " -3.25 ", "1e1"}, EmailMeasurement {SUMMER_NOON, -3'250, 10'000}},
        {{"2024-08-14 12:30:00", "100.0", "0"}, EmailMeasurement {SUMMER_NOON, 100'000, 0}},
        {{"2024-08-14 12:30:00", "-60", "100"}, EmailMeasurement {SUMMER_NOON, -60'000, 100'000}},
        {{"2024-08-14 12:30:00", "100.1", "50"}, std::nullopt},
        {{"2024-08-14 12:30:00", "-60.01", "50"}, std::nullopt},
        {{"2024-08-14 12:30:00", "20", "100.01"}, std::nullopt},
        {{"2024-08-14 12:30:00", "20", "-0.1"}, std::nullopt},
        // The night of the change back: the first occurrence, still summer time.
        {{"2024-10-27 02:30:00", "20", "50"}, EmailMeasurement {28'833'150, 20'000, 50'000}},
        // The hour skipped in spring: read with the offset before the change.
        {{"2024-03-31 02:30:00", "20", "50"}, EmailMeasurement {28'530'810, 20'000, 50'000}},
        // Text in number columns.
        {{"2024-08-14 12:30:00", "21.5°C", "48"}, std::nullopt},
        {{"2024-08-14 12:30:00", "", "48"}, std::nullopt},
        {{"2024-08-14 12:30:00", "nan", "48"}, std::nullopt},
        {{"2024-08-14 12:30:00", "21.5", "inf"}, std::nullopt},
        {{"2024-08-14 12:30:00", "21.5", "\xEF\xBF\xBD"}, std::nullopt},
        // Times that do not convert, however far out.
        {{"0001-01-01 00:00:00", "20", "50"}, std::nullopt},
        {{"9999-12-31 23:59:00", "20", "50"}, std::nullopt},
        {{"2024-13-01 00:00:00", "20", "50"}, std::nullopt},
        {{"14.08.2024 12:30", "20", "50"}, std::nullopt},
        {{"Zeit", "Temperatur", "Feuchte"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const CsvRecord record {c.fields, c.fields.size(), false};
        const std::optional<EmailMeasurement> measurement = email_measurement(record);
        // Ends the test on a mismatch, so below this point either both optionals hold a value or
        // neither does.
        ASSERT_EQ(measurement.has_value(), c.expected.has_value()) << c.fields[0] << " " << c.fields[1];
        if (measurement) {
            EXPECT_EQ(measurement->minute_epoch, c.expected->minute_epoch) << c.fields[0];
            EXPECT_EQ(measurement->temperature_milli, c.expected->temperature_milli) << c.fields[1];
            EXPECT_EQ(measurement->humidity_milli, c.expected->humidity_milli) << c.fields[2];
        }
    }
    // Two fields are too few even when both would convert; humidity is required.
    EXPECT_FALSE(email_measurement({{"2024-08-14 12:30:00", "21"}, 2, false}));
}
