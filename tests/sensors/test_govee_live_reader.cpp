/*
 * Exercises the H5075 reader from single advertisements up to the whole command-line tool, with
 * scripted radio input instead of hardware. Advertisements are filtered and decoded into readings,
 * a scan reduces these to one per sensor, and the tool prints them as a table or JSON and can save
 * them. The tool tests pass arguments, a scripted scanner and a simulated GATT central to the
 * tool's entry function and check exit status, standard output and standard error separately.
 * Across them, 0 means rows were delivered or help was shown, 1 a failed radio, file or download,
 * and 2 wrong usage or nothing heard. Tests that compare local times fix the time zone first.
 */
#include "sensors/govee_live_reader.h"

#include "mock/scripted_ble_scanner.h"
#include "sensors/ble/simulated_gatt_peripheral.h"
#include "support/scoped_time_zone.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sstream>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

// Bytes 1 to 3 form one big-endian number and byte 4 is the battery. Here 0x0341c5 is 213445: the
// thousands, 213, give 21.3 °C and the remainder, 445, gives 44.5 %.
const std::vector<std::uint8_t> KITCHEN_PAYLOAD = {0x00, 0x03, 0x41, 0xc5, 0x64, 0x00}; // 21.3 °C 44.5 % 100 %
// The top bit of byte 1 is the sign. Without it 0x80cd97 becomes 0x00cd97, or 52631, which gives
// -5.2 °C and 63.1 %. The payload is one byte shorter than the kitchen one, so both lengths are
// covered.
const std::vector<std::uint8_t> CELLAR_PAYLOAD = {0x00, 0x80, 0xcd, 0x97, 0x39}; // -5.2 °C 63.1 % 57 %

const Timestamp NOON = sys_days {2026y / August / 18} + 12h; // 14:00 in Berlin

// A clock that advances one second per call, so every advertisement has its own moment.
Clock ticking_clock(Timestamp start)
{
    // The next moment lives inside the lambda, so the first call returns the start itself and the
    // n-th call returns start plus n-1 seconds. A copy of the callable goes on counting by itself.
    return [next = start]() mutable {
        const Timestamp now = next;
        next += 1s;
        return now;
    };
}

} // namespace

TEST(AdvertisementFilter, AcceptsOnlyH5075AdvertisementsWithGoveeData)
{
    struct Case {
        const char* label;
        BleAdvertisement advertisement;
        bool accepted;
    };
    // The platform name is reset rather than left empty, so the local name is the only one that
    // can identify the sensor.
    BleAdvertisement local_name_only = h5075_advertisement("a4:c1:38:00:00:01", "", KITCHEN_PAYLOAD);
    local_name_only.device_name.reset();
    local_name_only.local_name = "GVH5075_0001";
    // Name and payload would both pass; only the company key differs, so a refusal must come from
    // that key.
    BleAdvertisement other_company = h5075_advertisement("A4:C1:38:00:00:02", "GVH5075_0002", {});
    other_company.manufacturer_data = {{0x004c, KITCHEN_PAYLOAD}};
    BleAdvertisement nameless = h5075_advertisement("A4:C1:38:00:00:03", "", KITCHEN_PAYLOAD);
    nameless.device_name.reset();

    const std::vector<Case> cases = {
        {"upper-case name", h5075_advertisement("A4:C1:38:00:00:01", "GVH5075_1A2B", KITCHEN_PAYLOAD), true},
        {"lower-case name", h5075_advertisement("A4:C1:38:00:00:01", "gvh5075_1a2b", KITCHEN_PAYLOAD), true},
        {"local name when the platform has none", local_name_only, true},
        {"other Govee model", h5075_advertisement("A4:C1:38:00:00:01", "GVH5179_1A2B", KITCHEN_PAYLOAD), false},
        {"no Govee manufacturer data", other_company, false},
        {"no name at all", nameless, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::ostringstream diagnostics;
        EXPECT_EQ(reading_from_advertisement(c.advertisement, NOON, diagnostics).has_value(), c.accepted);
        // Foreign devices are refused silently. Diagnostics are kept for sensors that match but
        // cannot be decoded.
        EXPECT_EQ(diagnostics.str(), "");
    }
}

TEST(AdvertisementFilter, PlatformNameWinsOverLocalName)
{
    BleAdvertisement advertisement = h5075_advertisement("A4:C1:38:00:00:01", "Wohnzimmer H5075", KITCHEN_PAYLOAD);
    // Both names are set and differ, so the name in the reading shows which of them was taken.
    advertisement.local_name = "GVH5075_0001";
    std::ostringstream diagnostics;
    EXPECT_EQ(reading_from_advertisement(advertisement, NOON, diagnostics)->name, "Wohnzimmer H5075");
}

TEST(AdvertisementFilter, UndecodablePayloadIsReportedAndSkipped)
{
    std::ostringstream diagnostics;
    const auto reading = reading_from_advertisement(
        h5075_advertisement("a4:c1:38:00:00:09", "GVH5075_0009", {0x00, 0x03, 0x41}), NOON, diagnostics);
    EXPECT_FALSE(reading.has_value());
    // The address appears as it was advertised, in lower case, although a successful decode would
    // have put it in upper case.
    EXPECT_EQ(diagnostics.str(), "Dekodierfehler bei a4:c1:38:00:00:09: H5075 payload too short: 3 bytes\n");
}

TEST(ScanH5075, KeepsTheNewestReadingPerSensorSortedByAddress)
{
    ScriptedBleScanner scanner;
    ScriptedWindow window;
    // The sensor with the higher address is heard first, so the expected order can come only from
    // sorting, not from arrival.
    window.advertisements.push_back(h5075_advertisement("A4:C1:38:00:00:02", "GVH5075_0002", CELLAR_PAYLOAD, -80));
    for (int heard = 0; heard < 5; ++heard) {
        std::vector<std::uint8_t> payload = KITCHEN_PAYLOAD;
        // The five payloads carry battery levels 90 to 94, with signal strengths falling from -50
        // to -54. The newest one is therefore recognisable by 94 % and -54 dBm.
        payload[4] = static_cast<std::uint8_t>(90 + heard); // battery tells the advertisements apart
        // The same sensor, reported in either case of its address.
        window.advertisements.push_back(h5075_advertisement(
            heard % 2 ? "a4:c1:38:00:00:01" : "A4:C1:38:00:00:01", "GVH5075_0001", payload, -50 - heard));
    }
    scanner.add_window(window);

    std::ostringstream diagnostics;
    // The clock must be asked exactly once per advertisement for the expected timestamps to hold:
    // the cellar sensor gets NOON, the five kitchen ones NOON + 1s to NOON + 5s.
    const auto readings = scan_h5075(scanner, 4.5, diagnostics, ticking_clock(NOON));
    EXPECT_EQ(scanner.requested_seconds(), std::vector<double> {4.5});
    // Six advertisements collapse to two readings, which requires the address to be compared
    // without regard to case.
    ASSERT_EQ(readings.size(), 2U);
    EXPECT_EQ(readings[0].address, "A4:C1:38:00:00:01");
    EXPECT_EQ(readings[0].battery_percent, 94);
    EXPECT_EQ(readings[0].rssi_dbm, -54);
    EXPECT_EQ(readings[0].timestamp, NOON + 5s); // heard last, at the sixth tick
    EXPECT_EQ(readings[1].address, "A4:C1:38:00:00:02");
    EXPECT_EQ(readings[1].timestamp, NOON);
}

TEST(ScanH5075, RadioFailureReachesTheCaller)
{
    ScriptedBleScanner scanner;
    scanner.add_window({{}, "Kein Bluetooth-Adapter gefunden."});
    std::ostringstream diagnostics;
    // The scan does not turn a radio error into an empty result; the tool relies on this to tell a
    // failed scan from one that heard nothing.
    EXPECT_THROW(scan_h5075(scanner, 3.0, diagnostics), BleError);
}

TEST(ReadingTable, LinesUpEveryColumn)
{
    // The table prints local time, so the expected text holds only with a fixed zone: 12:00 UTC
    // appears as 14:00.
    const ScopedTimeZone berlin("Europe/Berlin");
    std::vector<H5075Reading> readings = {
        decode_h5075_manufacturer_data(KITCHEN_PAYLOAD, "A4:C1:38:00:00:01", "Küche H5075", NOON, -67),
        decode_h5075_manufacturer_data(CELLAR_PAYLOAD, "A4:C1:38:00:00:02", "GVH5075_0002", NOON + 61s),
    };
    // Padding must count characters, not bytes. "Küche H5075" has 11 characters but 12 bytes in
    // UTF-8, and still gets four spaces to fill the same 15 places as "GVH5075_0002" with three.
    // The second reading has no signal strength and shows a dash.
    EXPECT_EQ(format_reading_table(readings),
        "Zeit                 Gerät          Adresse             Temp.     Feuchte  Batterie  RSSI   Rohdaten\n"
        "2026-08-18 14:00:00  Küche H5075    A4:C1:38:00:00:01   21.3 °C    44.5 %  100 %     -67 dBm  "
        "00 03 41 c5 64 00\n"
        "2026-08-18 14:01:01  GVH5075_0002   A4:C1:38:00:00:02   -5.2 °C    63.1 %   57 %           -  "
        "00 80 cd 97 39\n");
    EXPECT_EQ(format_reading_table({}), "Keine sendenden Govee H5075 gefunden.\n");
}

TEST(ReadingTable, LongNamesAreNotCut)
{
    const auto reading
        = decode_h5075_manufacturer_data(KITCHEN_PAYLOAD, "A4:C1:38:00:00:01", "Schlafzimmer oben H5075", NOON, -67);
    // The name has 23 characters, more than its column holds. The row moves to the right instead,
    // and two spaces still separate the name from the address.
    EXPECT_NE(
        format_reading_table({reading}).find("  Schlafzimmer oben H5075  A4:C1:38:00:00:01  "), std::string::npos);
}

namespace {

// Captures one run of the tool. The initial status of -1 differs from the exit codes 0, 1 and 2
// expected here, so a status that was not set cannot pass for a result.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

ToolRun run_tool(const std::vector<std::string>& arguments, ScriptedBleScanner& scanner)
{
    // The tool's signature demands a central even for a scan. This one is created with no sensors,
    // since the runs made through this helper never get as far as a download.
    SimulatedGattCentral central(0);
    std::ostringstream out;
    std::ostringstream err;
    ToolRun run;
    run.status = run_reader_tool(arguments, scanner, central, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// Lists the higher address first, so a test that finds 01 ahead of 02 in the output has seen the
// tool sort.
ScriptedWindow two_sensors()
{
    return {{h5075_advertisement("A4:C1:38:00:00:02", "GVH5075_0002", CELLAR_PAYLOAD),
                h5075_advertisement("A4:C1:38:00:00:01", "GVH5075_0001", KITCHEN_PAYLOAD)},
        std::nullopt};
}

const char* const USAGE_LINE = "Aufruf: hygrowart-reader [-h] [--seconds SEKUNDEN] [--json] [--save DATEI] "
                               "[--history ADRESSE] [--minutes MINUTEN]\n";

} // namespace

TEST(ReaderTool, UsageErrorsExitWithTwoBeforeScanning)
{
    // Covers both spellings, "--name value" and "--name=value", and separates a missing value from
    // an empty one: "--history" and "--history=" get different texts. "nan" is refused as a
    // number, because a mere comparison with zero would not catch it. The minutes 0 and 28801 lie
    // just outside the permitted range.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--seconds", "0"}, "--seconds muss größer als 0 sein"},
        {{"--seconds", "-1"}, "--seconds muss größer als 0 sein"},
        {{"--seconds=0.0"}, "--seconds muss größer als 0 sein"},
        {{"--seconds", "zwanzig"}, "ungültige Zahl für --seconds: zwanzig"},
        {{"--seconds", "nan"}, "ungültige Zahl für --seconds: nan"},
        {{"--seconds"}, "Argument --seconds erwartet einen Wert"},
        {{"--tabelle"}, "unbekanntes Argument: --tabelle"},
        {{"--json=ja"}, "Argument --json erwartet keinen Wert"},
        {{"--history"}, "Argument --history erwartet einen Wert"},
        {{"--history="}, "--history erwartet die Bluetooth-Adresse eines Loggers"},
        {{"--minutes", "60"}, "--minutes gilt nur zusammen mit --history"},
        {{"--history", "A4:C1:38:5E:10:00", "--minutes", "0"},
            "--minutes muss eine ganze Zahl von 1 bis 28800 sein: 0"},
        {{"--history", "A4:C1:38:5E:10:00", "--minutes", "28801"},
            "--minutes muss eine ganze Zahl von 1 bis 28800 sein: 28801"},
        {{"--history", "A4:C1:38:5E:10:00", "--minutes", "1.5"},
            "--minutes muss eine ganze Zahl von 1 bis 28800 sein: 1.5"},
        {{"--history", "A4:C1:38:5E:10:00", "--seconds", "5"},
            "--seconds gilt nur für den Scan, nicht zusammen mit --history"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        // A fresh scanner per case keeps its count of started scans from carrying over to the next
        // one.
        ScriptedBleScanner scanner;
        const ToolRun run = run_tool(arguments, scanner);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string(USAGE_LINE) + "hygrowart-reader: Fehler: " + message + "\n");
        EXPECT_EQ(run.out, "");
        // Arguments must be checked completely before the radio is touched, so a typing error
        // never costs the user a scan.
        EXPECT_EQ(scanner.scans_started(), 0U);
    }
}

TEST(ReaderTool, HelpNamesEveryOptionInGerman)
{
    ScriptedBleScanner scanner;
    const ToolRun run = run_tool({"--help"}, scanner);
    EXPECT_EQ(run.status, 0);
    // Help goes to standard output with status 0, while a usage error prints the same usage line
    // to standard error. A change to the options therefore needs this text and USAGE_LINE to be
    // updated together.
    EXPECT_EQ(run.out,
        std::string(USAGE_LINE)
            + "\n"
              "Dekodiert aktuelle BLE-Werbepakete von Govee-H5075-Loggern oder liest den Gerätespeicher eines "
              "Loggers.\n"
              "\n"
              "Optionen:\n"
              "  -h, --help          diese Hilfe anzeigen und beenden\n"
              "  --seconds SEKUNDEN  Dauer des vollständigen Scans in Sekunden (Standard: 20)\n"
              "  --json              Ausgabe als JSON\n"
              "  --save DATEI        JSON-Ergebnis zusätzlich in diese Datei schreiben\n"
              "  --history ADRESSE   statt zu scannen den Gerätespeicher dieses Loggers lesen\n"
              "  --minutes MINUTEN   mit --history: so viele Minuten zurück anfordern (1 bis 28800, Standard: "
              "1440)\n");
    EXPECT_EQ(scanner.scans_started(), 0U);
}

TEST(ReaderTool, NothingHeardExitsWithTwo)
{
    // No window is scripted, so the scan ends without advertisements and without an error. That
    // gives status 2 but still a complete output: a sentence for the table, an empty array for
    // JSON.
    ScriptedBleScanner table_scanner;
    const ToolRun table = run_tool({}, table_scanner);
    EXPECT_EQ(table.status, 2);
    EXPECT_EQ(table.out, "Keine sendenden Govee H5075 gefunden.\n");
    // Without --seconds the scan lasts the 20 seconds that the help text names.
    EXPECT_EQ(table_scanner.requested_seconds(), std::vector<double> {20.0});

    ScriptedBleScanner json_scanner;
    const ToolRun json = run_tool({"--json", "--seconds=2.5"}, json_scanner);
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "[]\n");
    EXPECT_EQ(json_scanner.requested_seconds(), std::vector<double> {2.5});
}

TEST(ReaderTool, PrintsTheTableOfWhatWasHeard)
{
    ScriptedBleScanner scanner;
    scanner.add_window(two_sensors());
    const ToolRun run = run_tool({"--seconds", "3"}, scanner);
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(run.out.starts_with("Zeit                 Gerät")) << run.out;
    const auto first = run.out.find("A4:C1:38:00:00:01");
    const auto second = run.out.find("A4:C1:38:00:00:02");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
}

TEST(ReaderTool, JsonOutputAndSavedFileCarryTheRows)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Neither "neu" nor "tiefer" exists in the fresh folder, so the tool has to create the missing
    // parents before it writes.
    const QString target = folder.filePath(QStringLiteral("neu/tiefer/ergebnis.json"));

    ScriptedBleScanner scanner;
    ScriptedWindow window = two_sensors();
    // This third sensor has only two payload bytes. It must cost no more than its own row: the run
    // still ends with status 0 and two rows.
    window.advertisements.push_back(h5075_advertisement("A4:C1:38:00:00:03", "GVH5075_0003", {0x00, 0x03}));
    scanner.add_window(window);
    const ToolRun run = run_tool({"--json", "--save", target.toStdString()}, scanner);
    EXPECT_EQ(run.status, 0);
    // The decoding error goes to standard error so the JSON stays readable.
    EXPECT_EQ(run.err, "Dekodierfehler bei A4:C1:38:00:00:03: H5075 payload too short: 2 bytes\n");

    // The ordered variant keeps the keys as they stand in the text. The ordinary nlohmann::json
    // object sorts them by name, so the check for "timestamp" as first key would say nothing about
    // the output.
    const auto printed = nlohmann::ordered_json::parse(run.out);
    ASSERT_EQ(printed.size(), 2U);
    EXPECT_EQ(printed[0]["address"], "A4:C1:38:00:00:01");
    EXPECT_EQ(printed[1]["temperature_c"], -5.2);
    EXPECT_EQ(printed[0].begin().key(), "timestamp");
    // Pins the indentation of two spaces per level, which parsing alone would not reveal.
    EXPECT_NE(run.out.find("\n  {\n    \"timestamp\": "), std::string::npos) << run.out;

    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), run.out); // the same JSON text and one line feed
}

TEST(ReaderTool, SaveWithTableOutputAndExistingFileIsReplaced)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("ergebnis.json"));
    QFile old_file(target);
    ASSERT_TRUE(old_file.open(QIODevice::WriteOnly));
    // The old content is far longer than the new "[]", so any part of it left behind by an
    // incomplete replacement would show up in the comparison.
    old_file.write(
        "alter Inhalt, viel länger als das neue Ergebnis ..................................................");
    old_file.close();

    ScriptedBleScanner scanner;
    // Saving does not depend on --json or on having heard something: the table text goes to
    // standard output while the file receives an empty JSON array, and the status remains 2.
    const ToolRun run = run_tool({"--save", target.toStdString()}, scanner);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Keine sendenden Govee H5075 gefunden.\n");
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), "[]\n");
}

TEST(ReaderTool, FailuresExitWithOneAndAGermanText)
{
    ScriptedBleScanner failing;
    // A scripted error text makes the scan throw BleError, which the tool turns into status 1, a
    // prefixed message and no output.
    failing.add_window({{}, "Bluetooth ist ausgeschaltet."});
    const ToolRun scan = run_tool({"--seconds", "3"}, failing);
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err, "BLE-Scan fehlgeschlagen: Bluetooth ist ausgeschaltet.\n");
    EXPECT_EQ(scan.out, "");

    QTemporaryDir folder;
    QFile blocker(folder.filePath(QStringLiteral("datei")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ScriptedBleScanner scanner;
    // Sensors are heard here, so the status 1 below can come only from the saving and not from the
    // scan.
    scanner.add_window(two_sensors());
    // A plain file stands where the parent folder should be.
    const ToolRun save = run_tool({"--save", folder.filePath(QStringLiteral("datei/x.json")).toStdString()}, scanner);
    EXPECT_EQ(save.status, 1);
    EXPECT_TRUE(save.err.starts_with("Ordner ")) << save.err;
}

namespace {

// Takes the central from the caller, unlike run_tool, so that a test can configure its sensors and
// run several downloads against the same one.
ToolRun run_history(const std::vector<std::string>& arguments, SimulatedGattCentral& central)
{
    ScriptedBleScanner scanner;
    std::ostringstream out;
    std::ostringstream err;
    ToolRun run;
    run.status = run_reader_tool(arguments, scanner, central, out, err);
    EXPECT_EQ(scanner.scans_started(), 0U) << "a download needs no advertisement scan";
    run.out = out.str();
    run.err = err.str();
    return run;
}

} // namespace

TEST(ReaderTool, HistoryPrintsTheDownloadedRowsAndTheProgressApart)
{
    const ScopedTimeZone berlin("Europe/Berlin");
    SimulatedGattCentral central(2, SimulatedTime::virtual_clock, [] { return NOON; });
    // Takes the second of the two sensors, so the tool has to go by the address and cannot simply
    // read the first device it finds.
    const std::string address = central.sensors().at(1).address;

    const ToolRun table = run_history({"--history", address, "--minutes", "30"}, central);
    EXPECT_EQ(table.status, 0) << table.err;
    ASSERT_TRUE(table.out.starts_with("Zeit                 Gerät")) << table.out;
    // One header line plus 30 rows, one for each minute requested.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 31);
    EXPECT_NE(table.out.find("  H5075          " + address + "  "), std::string::npos) << table.out;
    // Neither battery nor signal strength is kept in the memory.
    EXPECT_NE(table.out.find(" %    -" + std::string(13, ' ') + "-  "), std::string::npos) << table.out;
    // Progress and the closing count go to standard error, which keeps standard output usable as a
    // pure table or JSON.
    EXPECT_TRUE(table.err.starts_with("Suche nach " + address + " …\nVersuch: ")) << table.err;
    EXPECT_TRUE(table.err.ends_with("30 Datensätze aus dem Gerätespeicher gelesen. Fehlversuche davor: 0\n"))
        << table.err;

    // No --minutes here, so the default of 1440 applies and decides the number of rows expected
    // below.
    const ToolRun json = run_history({"--history", address, "--json"}, central);
    EXPECT_EQ(json.status, 0) << json.err;
    const auto rows = nlohmann::ordered_json::parse(json.out);
    ASSERT_EQ(rows.size(), 1440U);
    EXPECT_EQ(rows[0]["source"], "device_history");
    EXPECT_EQ(rows[0]["battery_percent"], nullptr);
    // Stamped back from the moment the tool ran, one minute apart.
    const auto first = JournalRow::from_json(rows[0]).instant();
    const auto last = JournalRow::from_json(rows[1439]).instant();
    ASSERT_TRUE(first && last);
    // 1440 rows have 1439 gaps of one minute between them, and the oldest row comes first.
    EXPECT_EQ(*last - *first, 1439min);
}

TEST(ReaderTool, HistoryThatNoMethodDeliversExitsWithOneAndTheReasons)
{
    SimulatedGattCentral central(1, SimulatedTime::virtual_clock, [] { return NOON; });
    const std::string address = central.sensors().at(0).address;
    SimulatedGattBehaviour silent;
    // The sensor can be found but sends no data, so each of the three GATT methods is tried in
    // turn and leaves its own line in the error text.
    silent.silent = true;
    central.set_behaviour(address, silent);
    const ToolRun failed = run_history({"--history", address, "--minutes", "60"}, central);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(failed.err.ends_with("Gerätespeicher konnte nicht gelesen werden: Alle GATT-Verfahren blieben ohne "
                                     "Daten.\nBenachrichtigung über UUID, bestätigtes Schreiben: Windows lieferte "
                                     "keine GATT-Benachrichtigung.\nMerkmalsobjekte, Schreiben ohne Antwort: Windows "
                                     "lieferte keine GATT-Benachrichtigung.\nWindows-Kopplung vor Benachrichtigung: "
                                     "Windows lieferte keine GATT-Benachrichtigung.\n"))
        << failed.err;

    // A device that is not found ends the run before any method is tried, hence a single reason.
    // Unlike a scan that hears nothing, this is status 1.
    const ToolRun absent = run_history({"--history", "A4:C1:38:00:00:99"}, central);
    EXPECT_EQ(absent.status, 1);
    EXPECT_TRUE(absent.err.ends_with("Gerätespeicher konnte nicht gelesen werden: Gerät A4:C1:38:00:00:99 sendet "
                                     "zurzeit nicht oder ist nicht in Reichweite.\n"))
        << absent.err;
}
