/*
 * Checks the CSV export of the journal, both as a string built from rows and as a file written
 * piece by piece. A registry loaded from a JSON document supplies the logical identity for each
 * row, chosen by address and by the moment of the reading. The string form is compared with fixed
 * text; the file form is then compared with the string form, so the first test of the rows carries
 * the second. Failures to write must arrive as an exception with a German message.
 */
#include "identities/journal_csv_export.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace hygrowart;
using Json = nlohmann::ordered_json;

namespace {

// The file begins with the UTF-8 byte order mark, separates its 13 columns with semicolons and
// ends lines with CR LF. Changing a column here means changing each expected row below as well.
const std::string HEADER = "\xEF\xBB\xBF"
                           "timestamp;logical_device_id;logical_name;ble_name;address;temperature_c;"
                           "relative_humidity_percent;dew_point_c;absolute_humidity_g_m3;vapor_pressure_hpa;"
                           "battery_percent;rssi_dbm;source\r\n";

// A registry with one sensor that was "Küche" until 1 June 2026 (archived) and "Bad; oben" since.
class JournalCsvExport : public ::testing::Test {
protected:
    // Both identities have the same address, so the address alone cannot decide between them. The
    // first ends at the instant the second begins, and a null valid_to leaves the second open.
    void SetUp() override
    {
        ASSERT_TRUE(_folder.isValid());
        const Json kitchen = {{"id", "id-kitchen"}, {"address", "A4:C1:38:00:00:0A"}, {"ble_name", "GVH5075_000A"},
            {"valid_from", "2026-01-01T00:00:00+01:00"}, {"valid_to", "2026-06-01T00:00:00+02:00"}, {"archived", true},
            {"name_events", Json::array({{{"from", "2026-01-01T00:00:00+01:00"}, {"name", "Küche"}}})}};
        const Json bath = {{"id", "id-bath"}, {"address", "A4:C1:38:00:00:0A"}, {"ble_name", "GVH5075_000A"},
            {"valid_from", "2026-06-01T00:00:00+02:00"}, {"valid_to", nullptr}, {"archived", false},
            {"name_events", Json::array({{{"from", "2026-06-01T00:00:00+02:00"}, {"name", "Bad; oben"}}})}};
        const Json document = {{"schema_version", 1}, {"devices", Json::array({kitchen, bath})}};
        // The unnamed stream is closed at the end of this statement, so the document is complete
        // on disk before the registry reads it.
        std::ofstream(path()) << document.dump(2);
        _registry = std::make_unique<DeviceRegistry>(path());
        // Without this check, a document the registry did not take in full would show up only
        // later, as wrong identity columns.
        ASSERT_EQ(_registry->identities().size(), 2u);
    }

    std::filesystem::path path() const { return std::filesystem::path(_folder.path().toStdString()) / "devices.json"; }

    // Declared before the registry and therefore destroyed after it, so the folder outlives the
    // object that was loaded from it.
    QTemporaryDir _folder;
    std::unique_ptr<DeviceRegistry> _registry;
};

} // namespace

TEST_F(JournalCsvExport, EmptyJournalGivesTheHeaderLineOnly)
{
    EXPECT_EQ(journal_csv({}, *_registry), HEADER);
}

TEST_F(JournalCsvExport, RowsWithIdentitiesDerivedValuesAndQuoting)
{
    const std::vector<JournalRow> rows = {
        // Live row of the first period, whole-degree temperature written as 20.0.
        JournalRow::from_json(Json {{"timestamp", "2026-03-01T10:00:00+01:00"}, {"address", "A4:C1:38:00:00:0A"},
            {"name", "GVH5075_000A"}, {"temperature_c", 20.0}, {"relative_humidity_percent", 50.0},
            {"battery_percent", 87}, {"rssi_dbm", -71}, {"manufacturer_data_hex", "0003251c5700"},
            {"source", "advertisement"}}),
        // Sensor memory in the second period: no battery, no signal; the name holds a quote.
        JournalRow::from_json(Json {{"timestamp", "2026-07-01T10:00:00+02:00"}, {"address", "A4:C1:38:00:00:0A"},
            {"name", "GV\"5075"}, {"temperature_c", 21.5}, {"relative_humidity_percent", nullptr},
            {"battery_percent", nullptr}, {"rssi_dbm", nullptr}, {"source", "device_history"}}),
        // Before every identity's validity: empty identity columns.
        JournalRow::from_json(Json {{"timestamp", "2025-12-31T23:00:00+01:00"}, {"address", "A4:C1:38:00:00:0A"},
            {"temperature_c", -3.25}, {"relative_humidity_percent", 81.0}}),
    };
    // March falls to the kitchen and July to the bath. A missing humidity also empties the three
    // values derived from it, so with battery and signal six empty fields follow 21.5. Quoting
    // applies to fields holding a semicolon or a quote, and an inner quote is doubled.
    const std::string csv = journal_csv(rows, *_registry);
    // The derived digits were computed apart from the program (Magnus 6.112/17.62/243.12, 216.7,
    // Python's shortest repr).
    const std::string expected = HEADER
        + "2026-03-01T10:00:00+01:00;id-kitchen;Küche;GVH5075_000A;A4:C1:38:00:00:0A;20.0;50.0;"
          "9.255174598981256;8.621414940961877;11.662980110489036;87;-71;advertisement\r\n"
          "2026-07-01T10:00:00+02:00;id-bath;\"Bad; oben\";\"GV\"\"5075\";A4:C1:38:00:00:0A;21.5;;;;;;;"
          "device_history\r\n"
          "2025-12-31T23:00:00+01:00;;;;A4:C1:38:00:00:0A;-3.25;81.0;"
          "-6.0472982664338355;3.1307166137647546;3.899309709529798;;;\r\n";
    // For the first row the vapour pressure is 11.663 hPa, and 216.7 * 11.663 / 293.15 gives the
    // 8.621 g/m³ of the column before it.
    EXPECT_EQ(csv, expected);
}

TEST_F(JournalCsvExport, WritesTheJournalPieceByPieceAndReportsFailuresInGerman)
{
    const QString target = _folder.filePath(QStringLiteral("export.csv"));
    // Opens the file anew on every call, so it sees what the latest export left. The text for an
    // unreadable file can never equal a CSV, so a missing export fails the comparison.
    const auto exported = [&target] {
        QFile file(target);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(nicht lesbar)");
    };
    HistoryStore journal(_folder.filePath(QStringLiteral("readings.jsonl")).toStdString());
    write_journal_csv(target, journal, *_registry); // no journal yet
    EXPECT_EQ(exported(), HEADER);

    // Pieces of about one line, so every line is a piece of its own; the file keeps its order.
    std::vector<H5075Reading> readings;
    // The moments lie in February 2025, before either identity is valid, so the identity columns
    // stay empty. Addresses and temperatures still tell neighbouring rows apart.
    for (int minute = 0; minute < 40; ++minute) {
        H5075Reading reading;
        reading.timestamp = Timestamp {std::chrono::minutes(29'000'000 - (minute % 3) * 7 + minute * 10)};
        reading.address = minute % 2 ? "A4:C1:38:00:00:0A" : "A4:C1:38:00:00:0B";
        reading.temperature_c = 20.0 + minute / 10.0;
        reading.relative_humidity_percent = 50.0;
        readings.push_back(reading);
    }
    journal.append_readings(readings);
    std::vector<JournalRow> in_file_order;
    // Reads the byte range from 0 to the journal's size. The reader is used instead of load
    // because load sorts by instant, while the export follows the file.
    JournalPieceReader reader(journal.path(), 0, journal.size());
    for (std::vector<JournalRow> piece; reader.next(piece);) {
        in_file_order.insert(in_file_order.end(), piece.begin(), piece.end());
    }
    // Each piece must hold new rows only; leftovers from the piece before would push the count
    // above 40.
    ASSERT_EQ(in_file_order.size(), 40U);
    write_journal_csv(target, journal, *_registry, 200);
    // The pieces must join without a seam: one header, no row lost or doubled at a boundary.
    EXPECT_EQ(exported(), journal_csv(in_file_order, *_registry));

    // The folder "fehlt" does not exist, so the target cannot be opened and the export has to
    // throw.
    try {
        write_journal_csv(_folder.filePath(QStringLiteral("fehlt/export.csv")), journal, *_registry);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // Only the German sentence is required, so the message may carry further detail around it.
        EXPECT_NE(std::string(error.what()).find("Der Verlauf konnte nicht exportiert werden"), std::string::npos);
    }
}
