// The airing detection over small generated stores: the step rule and score on the worked
// numbers, the exact ten-minute comparison, the chain clustering, the outdoor reference, the
// simultaneity count, the classes and explanations, the replacing write, the CSV copy byte for
// byte, a locked store and an unwritable copy.

#include "analysis/ventilation_detection.h"

#include "support/measurement_store.h"
#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

using namespace hygrowart;

namespace {

using Value = hygrowart::testing::StoredValue;

// The value is a multiple of ten, so offsets added to it line up with ten-minute boundaries.
constexpr std::int64_t WINTER_MINUTE = 29'474'460; // 2026-01-15T10:00+01:00

// Readings at `first` … `first + count - 1`; from minute `step_at` on they hold the second pair.
std::vector<Value> step_series(std::int64_t first, int count, std::int64_t step_at, double temperature_before,
    double humidity_before, double temperature_after, double humidity_after)
{
    std::vector<Value> values;
    for (int index = 0; index < count; ++index) {
        const std::int64_t minute = first + index;
        // The step minute itself already holds the new values. With a step at minute 30, comparing
        // ten minutes apart finds equal changes for starts 20 to 29. The earliest wins, which is
        // why the tests below expect start 20 and end 30.
        const bool after = minute >= step_at;
        // Values are stored as whole thousandths. Rounding rather than truncating keeps a product
        // that lands just below an integer from losing one thousandth.
        values.push_back({minute, std::llround((after ? temperature_after : temperature_before) * 1000),
            std::llround((after ? humidity_after : humidity_before) * 1000)});
    }
    return values;
}

std::vector<Value> steady(std::int64_t first, int count, double temperature, double humidity)
{
    // Starting the step at the first minute makes every reading an "after" reading; both pairs are
    // equal anyway.
    return step_series(first, count, first, temperature, humidity, temperature, humidity);
}

TEST(VentilationStep, SignalsThresholdsAndScoreOfTheWorkedNumbers)
{
    struct Case {
        const char* what;
        double t_before, rh_before, t_after, rh_after;
        bool counts;
        double score; // when it counts
    };
    // A signal is a change divided by its unit, 0.8 °C for temperature and 6 points for relative
    // humidity. The worked example gives 1.5 ÷ 0.8 = 1.875 and 5 ÷ 6 ≈ 0.83, so it counts because
    // the absolute humidity signal also passes 1.
    const Case cases[] = {
        {"22.0 → 21.0 °C at 50 %: signals 1.25, 0, ≈0.78, only one reaches 1", 22.0, 50, 21.0, 50, false, 0},
        {"22.0 → 20.5 °C at 50 %: signals 1.875, 0, ≈1.15", 22.0, 50, 20.5, 50, true, 3.52},
        {"the worked example 22.0/55 → 20.5/50", 22.0, 55, 20.5, 50, true, 5.58},
        {"a steady reading", 21.0, 48, 21.0, 48, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changes are after minus before, so cooling and drying are negative. The absolute
        // humidity change is computed from both readings and not from the relative humidity
        // change.
        const VentilationStep step {c.t_after - c.t_before, c.rh_after - c.rh_before,
            absolute_humidity(c.t_after, c.rh_after) - absolute_humidity(c.t_before, c.rh_before)};
        EXPECT_EQ(is_ventilation_step(step), c.counts);
        if (c.counts) {
            EXPECT_NEAR(ventilation_score(step), c.score, 0.005);
        }
    }
    const VentilationStep worked {-1.5, -5.0, absolute_humidity(20.5, 50) - absolute_humidity(22.0, 55)};
    EXPECT_NEAR(worked.delta_absolute_humidity_g_m3, -1.774, 0.001);
    // The second word follows absolute humidity. Relative humidity can move the other way when the
    // temperature changes.
    EXPECT_EQ(_direction(worked.delta_temperature_c, worked.delta_absolute_humidity_g_m3), "kälter, trockener");
    // The strongest signal alone: 1.8 counts, just below does not.
    EXPECT_TRUE(is_ventilation_step({1.45, 0.0, 0.0}));
    // 1.43 ÷ 0.8 is about 1.79, while 1.45 ÷ 0.8 is about 1.81. The humidity pair brackets 1.8 in
    // the same way: 10.9 ÷ 6 ≈ 1.82 and 10.7 ÷ 6 ≈ 1.78.
    EXPECT_FALSE(is_ventilation_step({1.43, 0.0, 0.0}));
    EXPECT_TRUE(is_ventilation_step({0.0, -10.9, 0.0}));
    EXPECT_FALSE(is_ventilation_step({0.0, -10.7, 0.0}));
    EXPECT_TRUE(is_ventilation_step({0.0, 0.0, 1.27}));
    // Two signals of exactly 1.
    EXPECT_TRUE(is_ventilation_step({-0.8, 6.0, 0.0}));
    // 0.79 ÷ 0.8 is just under 1. That leaves a single signal of 1, which is neither a pair nor
    // strong enough alone.
    EXPECT_FALSE(is_ventilation_step({-0.79, 6.0, 0.0}));
    // The score is capped at 10; the temperature signal here would be 25 and the humidity signal
    // 10.
    EXPECT_DOUBLE_EQ(ventilation_score({20.0, 60.0, 10.0}), 10.0);
}

TEST(VentilationStep, AbsoluteHumidityClampsTheHumidity)
{
    EXPECT_NEAR(absolute_humidity(20.0, 50.0), 8.6214, 0.0005);
    EXPECT_DOUBLE_EQ(absolute_humidity(20.0, 0.0), 0.0);
    // Relative humidity is limited to 0 to 100 before use, so a negative reading counts as dry air
    // and 150 as saturated air.
    EXPECT_DOUBLE_EQ(absolute_humidity(20.0, -5.0), 0.0);
    EXPECT_DOUBLE_EQ(absolute_humidity(20.0, 150.0), absolute_humidity(20.0, 100.0));
}

TEST(VentilationNames, DirectionWordsAndNameClasses)
{
    EXPECT_EQ(_direction(0.25, 0.25), "wärmer, feuchter");
    EXPECT_EQ(_direction(-0.25, -0.25), "kälter, trockener");
    // The limit of 0.25 is inclusive in both directions; 0.249 is still stable.
    EXPECT_EQ(_direction(0.249, -0.249), "Temperatur stabil, Feuchtegehalt stabil");

    struct Case {
        const char* name;
        bool outdoor;
        bool wet;
    };
    // Matching ignores case, surrounding and repeated spaces, and whether umlauts and ß are
    // spelled out. The two classes are tested separately, and an empty name belongs to neither.
    const Case cases[] = {
        {"Außen", true, false},
        {"  AUSSEN   Nord ", true, false},
        {"Kühlschrank", true, false},
        {"KUEHLSCHRANK Keller", true, false},
        {"Garage", true, false},
        {"Dachboden", true, false},
        {"Wohnmobil Auto", true, false},
        {"Küche", false, false},
        {"Wohnzimmer", false, false},
        {"Bad", false, true},
        {"BADEZIMMER", false, true},
        {"Dusche oben", false, true},
        {"Sauna", false, true},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_is_outdoor_like(c.name), c.outdoor);
        EXPECT_EQ(_is_wet_room(c.name), c.wet);
    }
}

TEST(VentilationSummaryJson, KeyOrderIndentAndNonAsciiKept)
{
    // Confidence and device counts are lists of pairs, so the output keeps the order in which they
    // were filled instead of sorting the keys.
    VentilationSummary summary;
    summary.detector_version = std::string(VENTILATION_DETECTOR_VERSION);
    summary.events = 3;
    summary.devices = 2;
    summary.confidence = {{"mittel", 1}, {"Hinweis", 2}};
    summary.by_device = {{"Bad", 1}, {"Kühlschrank", 2}};
    summary.csv = "/tmp/lüftung.csv";
    EXPECT_EQ(ventilation_summary_json(summary),
        "{\n  \"detector_version\": \"window-shift-2026.08.05.1\",\n  \"events\": 3,\n  \"devices\": 2,\n"
        "  \"confidence\": {\n    \"mittel\": 1,\n    \"Hinweis\": 2\n  },\n"
        "  \"by_device\": {\n    \"Bad\": 1,\n    \"Kühlschrank\": 2\n  },\n  \"csv\": \"/tmp/lüftung.csv\"\n}");
    // The second argument is the indent width. Empty lists are written as {} on the same line.
    EXPECT_EQ(ventilation_summary_json(VentilationSummary {}, 1),
        "{\n \"detector_version\": \"\",\n \"events\": 0,\n \"devices\": 0,\n \"confidence\": {},\n"
        " \"by_device\": {},\n \"csv\": \"\"\n}");
}

// Gives each test its own database in a temporary folder. Tests store minute values through the
// helpers, run the detection and read the events back. The fixed time zone matters because the CSV
// copy prints local times with their offset.
class VentilationStoreTest : public ::testing::Test {
protected:
    // The path comes from folder(), which reads _folder, so _folder must be declared before
    // _database. Destruction runs in reverse, closing the database member before its folder is
    // removed.
    VentilationStoreTest() : _database(folder() / "govee-measurements.sqlite3") { }

    std::filesystem::path folder() const { return std::filesystem::path(_folder.path().toStdString()); }

    // Returns the device key, which tests compare with the key in the event rows.
    std::string store(const std::string& address, const std::string& name, const std::vector<Value>& values)
    {
        return hygrowart::testing::store_values(_database, address, name, SOURCE_SMARTPHONE, values, "smartphone");
    }

    std::int64_t count(const std::string& sql) const { return hygrowart::testing::query_count(_database, sql); }

    // The worked example's room: 22.0 °C and 55 % until the step, 20.5 °C and 50 % from it.
    std::string worked_room(const std::string& address, const std::string& name, std::int64_t step_at)
    {
        return store(address, name, step_series(WINTER_MINUTE, 120, step_at, 22.0, 55, 20.5, 50));
    }

    std::string outdoor(const std::string& name = "Außen")
    {
        // Covers minutes 0 to 59 only. A step that starts or ends later finds no outdoor value
        // here, so tests with later steps that need support store a longer series.
        return store("A4:C1:38:00:00:01", name, steady(WINTER_MINUTE, 60, 5.0, 80));
    }

    hygrowart::testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    MeasurementDatabase _database;
};

TEST_F(VentilationStoreTest, TheWorkedExampleIsHochWithTheOutdoorSensorAndMittelInABathroom)
{
    outdoor();
    worked_room("A4:C1:38:00:00:02", "Wohnzimmer", WINTER_MINUTE + 30);
    worked_room("A4:C1:38:00:00:03", "Bad", WINTER_MINUTE + 30);
    std::vector<std::string> progress;
    const VentilationSummary summary
        = detect_ventilation_events(_database, [&](const std::string& line) { progress.push_back(line); });

    // Devices are visited in name order, not in the order they were stored, and the outdoor sensor
    // is counted too.
    EXPECT_EQ(progress,
        (std::vector<std::string> {
            "Lüftungsanalyse 1/3: Außen …", "Lüftungsanalyse 2/3: Bad …", "Lüftungsanalyse 3/3: Wohnzimmer …"}));
    EXPECT_EQ(summary.events, 2);
    // Counts devices with at least one event; the steady outdoor sensor was analysed but has none.
    EXPECT_EQ(summary.devices, 2);
    EXPECT_EQ(summary.confidence, (std::vector<std::pair<std::string, std::int64_t>> {{"mittel", 1}, {"hoch", 1}}));
    EXPECT_EQ(summary.by_device, (std::vector<std::pair<std::string, std::int64_t>> {{"Bad", 1}, {"Wohnzimmer", 1}}));
    EXPECT_EQ(summary.csv, "");

    const std::vector<VentilationEventRow> rows = event_rows(_database);
    ASSERT_EQ(rows.size(), 2U);
    // Same minute: by name descending.
    EXPECT_EQ(rows[0].display_name, "Wohnzimmer");
    EXPECT_EQ(rows[1].display_name, "Bad");
    for (const VentilationEventRow& row : rows) {
        SCOPED_TRACE(row.display_name);
        EXPECT_EQ(row.detector_version, VENTILATION_DETECTOR_VERSION);
        EXPECT_EQ(row.start_minute, WINTER_MINUTE + 20);
        EXPECT_EQ(row.end_minute, WINTER_MINUTE + 30);
        EXPECT_EQ(row.direction, "kälter, trockener");
        EXPECT_NEAR(row.score, 5.58, 0.005);
        EXPECT_NEAR(*row.delta_temperature_c, -1.5, 1e-9);
        EXPECT_NEAR(*row.delta_humidity_percent, -5.0, 1e-9);
        EXPECT_NEAR(*row.delta_absolute_humidity_g_m3, -1.774, 0.001);
        // The two matches are temperature and absolute humidity, both moving towards the colder
        // and drier outdoor air. Relative humidity falls from 55 to 50 %, away from the outdoor 80
        // %, and gives no match.
        EXPECT_EQ(row.outdoor_support, 2);
        // The event's own device is included in this number.
        EXPECT_EQ(row.simultaneous_devices, 2);
        ASSERT_TRUE(row.ble_address.has_value());
    }
    EXPECT_EQ(rows[0].confidence, "hoch");
    EXPECT_EQ(rows[0].explanation, "ΔT -1.50 °C; ΔrF -5.0 %-Pkt.; Δabs. Feuchte -1.77 g/m³; 2 Außenabgleich(e) passen");
    // Same step, score and support as the living room; the name alone lowers the class.
    EXPECT_EQ(rows[1].confidence, "mittel");
    EXPECT_EQ(rows[1].explanation,
        "ΔT -1.50 °C; ΔrF -5.0 %-Pkt.; Δabs. Feuchte -1.77 g/m³; 2 Außenabgleich(e) passen; "
        "Duschen/Sauna kann denselben Feuchteschub erzeugen; Vertrauen begrenzt");
}

TEST_F(VentilationStoreTest, WithoutAnOutdoorSensorNothingRisesAboveHinweis)
{
    // "Außen Süd" is outdoor-like but not the reference, which must be named exactly.
    store("A4:C1:38:00:00:01", "Außen Süd", steady(WINTER_MINUTE, 60, 5.0, 80));
    worked_room("A4:C1:38:00:00:02", "Wohnzimmer", WINTER_MINUTE + 30);
    const VentilationSummary summary = detect_ventilation_events(_database);
    // The score is the same 5.58 that reaches "hoch" with outdoor support, so the missing support
    // alone keeps the class down.
    EXPECT_EQ(summary.confidence, (std::vector<std::pair<std::string, std::int64_t>> {{"Hinweis", 1}}));
    const std::vector<VentilationEventRow> rows = event_rows(_database);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].outdoor_support, 0);
    EXPECT_EQ(rows[0].explanation, "ΔT -1.50 °C; ΔrF -5.0 %-Pkt.; Δabs. Feuchte -1.77 g/m³");
}

TEST_F(VentilationStoreTest, TheOutdoorSensorSupportsOnlyWithValuesAtBothMinutes)
{
    // The outdoor sensor misses the end minute of the step in one room only.
    std::vector<Value> outside = steady(WINTER_MINUTE, 120, 5.0, 80);
    // The kept step runs from minute 20 to 30, the earliest of ten equal ones. Later starts such
    // as 21 to 31 would have outdoor values at both ends, but support is judged on the kept step.
    std::erase_if(outside, [](const Value& value) { return value.minute == WINTER_MINUTE + 30; });
    store("A4:C1:38:00:00:01", "Außen", outside);
    worked_room("A4:C1:38:00:00:02", "Wohnzimmer", WINTER_MINUTE + 30);
    // This step runs from minute 80 to 90, which is why the outdoor series above spans 120 minutes
    // instead of 60.
    worked_room("A4:C1:38:00:00:03", "Flur", WINTER_MINUTE + 90);
    detect_ventilation_events(_database);
    const std::vector<VentilationEventRow> rows = event_rows(_database);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].display_name, "Flur");
    EXPECT_EQ(rows[0].outdoor_support, 2);
    EXPECT_EQ(rows[0].confidence, "hoch");
    EXPECT_EQ(rows[1].display_name, "Wohnzimmer");
    EXPECT_EQ(rows[1].outdoor_support, 0);
    EXPECT_EQ(rows[1].confidence, "Hinweis");
}

TEST_F(VentilationStoreTest, ARisingStepWithPositiveSignsAndAMildOneWithTheOutdoorSensorIsMittel)
{
    // The spelling "aussen" has to be accepted as the reference just like "Außen"; otherwise the
    // second room would get no support.
    outdoor("aussen");
    // Warmer and moister: away from the outdoor values, so no support.
    store("A4:C1:38:00:00:02", "Küche", step_series(WINTER_MINUTE, 40, WINTER_MINUTE + 20, 20.5, 50, 22.0, 55));
    // 22.0 → 20.5 °C at 50 %: score ≈ 3.52, both outdoor matches, but below 4.5 for "hoch".
    store("A4:C1:38:00:00:03", "Flur", step_series(WINTER_MINUTE, 40, WINTER_MINUTE + 20, 22.0, 50, 20.5, 50));
    detect_ventilation_events(_database);
    const std::vector<VentilationEventRow> rows = event_rows(_database);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].display_name, "Küche");
    EXPECT_EQ(rows[0].direction, "wärmer, feuchter");
    // Relative humidity does rise from 50 towards the outdoor 80 %, but this must not count as
    // support.
    EXPECT_EQ(rows[0].confidence, "Hinweis");
    EXPECT_EQ(rows[0].explanation, "ΔT +1.50 °C; ΔrF +5.0 %-Pkt.; Δabs. Feuchte +1.77 g/m³");
    EXPECT_EQ(rows[1].display_name, "Flur");
    EXPECT_NEAR(rows[1].score, 3.52, 0.005);
    // ΔAH ≈ −0.81 g/m³ is at or below −0.25: drier.
    EXPECT_EQ(rows[1].direction, "kälter, trockener");
    EXPECT_EQ(rows[1].outdoor_support, 2);
    EXPECT_EQ(rows[1].confidence, "mittel");
}

TEST_F(VentilationStoreTest, ChainsOfCandidatesKeepTheirBestStep)
{
    // Values only at these minutes (relative to the base); each pair ten minutes apart is one
    // step, and the pairs between them are level.
    struct Case {
        const char* what;
        std::int64_t last_start;
        double value_at_130; // the step starting at 120 goes from 20.5 °C to this
        std::vector<std::int64_t> expected_starts;
    };
    // Candidates start at 100, 120, 145 and the last start. The gap is measured from the previous
    // candidate, not from the first of the chain, so 175 still joins although it lies 75 minutes
    // after 100.
    const Case cases[] = {
        {"100, 120, 145 chain; 176 is 31 after 145", 176, 18.0, {120, 176}},
        {"175 is exactly 30 after 145 and joins", 175, 18.0, {120}},
        // Back up to 22.0 °C: the mirror of the first step, with exactly its score.
        {"equal scores keep the earliest", 176, 22.0, {100, 176}},
    };
    int device = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = [](std::int64_t minute, double temperature) {
            return Value {WINTER_MINUTE + minute, std::llround(temperature * 1000), 50'000};
        };
        // Minutes 110 and 120 are also ten apart, but both hold 20.5 °C and form no candidate. The
        // drops from 20.0 to 18.5 °C score slightly below the one from 22.0 °C, because colder air
        // holds less water and its absolute humidity changes less.
        const std::vector<Value> values {v(100, 22.0), v(110, 20.5), v(120, 20.5), v(130, c.value_at_130), v(145, 20.0),
            v(155, 18.5), v(c.last_start, 20.0), v(c.last_start + 10, 18.5)};
        char address[32];
        // Every case uses a new address and name because the store is shared by the whole loop.
        // The increment here happens before the name below reads the counter.
        std::snprintf(address, sizeof address, "A4:C1:38:00:01:%02d", ++device);
        const std::string name = "Raum " + std::to_string(device);
        const std::string key = store(address, name, values);
        detect_ventilation_events(_database);
        std::vector<std::int64_t> starts;
        for (const VentilationEventRow& row : event_rows(_database)) {
            // Each run analyses the devices of the earlier cases again, so their events have to be
            // filtered out.
            if (row.device_key == key) {
                // The listing is newest first; inserting at the front turns it into ascending
                // order.
                starts.insert(starts.begin(), row.start_minute - WINTER_MINUTE);
                EXPECT_EQ(row.end_minute, row.start_minute + 10);
            }
        }
        EXPECT_EQ(starts, c.expected_starts);
    }
}

TEST_F(VentilationStoreTest, OnlyTheMinuteExactlyTenBeforeIsCompared)
{
    const auto v = [](std::int64_t minute, double temperature) {
        return Value {WINTER_MINUTE + minute, std::llround(temperature * 1000), 50'000};
    };
    // Nine and eleven minutes before minute 20 hold 22.0 °C; minute 10 is missing.
    const std::string gap = store("A4:C1:38:00:00:02", "Lücke", {v(9, 22.0), v(11, 22.0), v(20, 20.5)});
    const std::string full = store("A4:C1:38:00:00:03", "Voll", {v(9, 22.0), v(10, 22.0), v(11, 22.0), v(20, 20.5)});
    detect_ventilation_events(_database);
    const std::vector<VentilationEventRow> rows = event_rows(_database);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].device_key, full);
    EXPECT_EQ(rows[0].start_minute, WINTER_MINUTE + 10);
    EXPECT_NE(rows[0].device_key, gap);
}

TEST_F(VentilationStoreTest, SensorsOutsideTheRoomsAreUmgebungAndListedOnlyWhenAsked)
{
    const std::string reference
        = store("A4:C1:38:00:00:01", "Außen", step_series(WINTER_MINUTE, 60, WINTER_MINUTE + 30, 5.0, 80, 8.0, 60));
    store("A4:C1:38:00:00:02", "Kühlschrank", step_series(WINTER_MINUTE, 60, WINTER_MINUTE + 30, 10.0, 70, 4.0, 90));
    const VentilationSummary summary = detect_ventilation_events(_database);
    // Events of sensors outside the rooms are stored and counted in the summary; it is the default
    // listing that leaves them out.
    EXPECT_EQ(summary.events, 2);
    EXPECT_EQ(summary.confidence, (std::vector<std::pair<std::string, std::int64_t>> {{"Umgebung", 2}}));
    EXPECT_EQ(
        summary.by_device, (std::vector<std::pair<std::string, std::int64_t>> {{"Außen", 1}, {"Kühlschrank", 1}}));

    EXPECT_TRUE(event_rows(_database).empty());
    // The limit is passed explicitly because the flag that includes these events comes after it.
    const std::vector<VentilationEventRow> all = event_rows(_database, VENTILATION_LIST_DEFAULT, true);
    ASSERT_EQ(all.size(), 2U);
    for (const VentilationEventRow& row : all) {
        SCOPED_TRACE(row.display_name);
        EXPECT_EQ(row.confidence, "Umgebung");
        EXPECT_NE(
            row.explanation.find("; Standort wirkt nicht wie ein Innenraum; kein Fensterbeleg"), std::string::npos);
        // The reference is never compared with itself.
        if (row.device_key == reference) {
            EXPECT_EQ(row.outdoor_support, 0);
        }
    }
}

TEST_F(VentilationStoreTest, FiveRoomsAtOnceLookLikeWeatherOrHeating)
{
    outdoor();
    // Steps within thirty minutes of each other; the ten-minute buckets of their starts are
    // neighbours of the middle one.
    const std::int64_t steps[] = {30, 30, 31, 35, 38};
    for (int index = 0; index < 5; ++index) {
        char address[32];
        // Addresses end in 10 to 14, which keeps them apart from the outdoor sensor's 01.
        std::snprintf(address, sizeof address, "A4:C1:38:00:00:%02d", index + 10);
        worked_room(address, "Zimmer " + std::to_string(index + 1), WINTER_MINUTE + steps[index]);
    }
    detect_ventilation_events(_database);
    const std::vector<VentilationEventRow> rows = event_rows(_database);
    ASSERT_EQ(rows.size(), 5U);
    for (const VentilationEventRow& row : rows) {
        SCOPED_TRACE(row.display_name);
        // The kept steps start at minutes 20, 20, 21, 25 and 28, close enough for each room to see
        // all five, itself included.
        EXPECT_EQ(row.simultaneous_devices, 5);
        EXPECT_EQ(row.outdoor_support, 2);
        EXPECT_EQ(row.confidence, "mittel"); // strong and supported, but too many at once for "hoch"
        EXPECT_EQ(row.explanation,
            "ΔT -1.50 °C; ΔrF -5.0 %-Pkt.; Δabs. Feuchte -1.77 g/m³; 2 Außenabgleich(e) passen; "
            "gleichzeitig bei 5 Geräten; Wetter/Heizung möglich");
    }
}

TEST_F(VentilationStoreTest, ARunReplacesOnlyItsOwnVersion)
{
    outdoor();
    const std::string room = worked_room("A4:C1:38:00:00:02", "Wohnzimmer", WINTER_MINUTE + 30);
    {
        // The inner block closes this connection before the detection runs, so it cannot hold the
        // database while events are written.
        SqliteConnection connection = _database.connect();
        connection
            .prepare("INSERT INTO ventilation_events (detector_version, device_key, start_minute, end_minute, "
                     "direction, confidence, score, explanation) VALUES ('window-shift-alt', ?1, ?2, ?3, 'kälter, "
                     "trockener', 'hoch', 9.0, 'alt')")
            .bind(1, room)
            .bind(2, WINTER_MINUTE + 40)
            .bind(3, WINTER_MINUTE + 50)
            .run();
    }
    const VentilationSummary first = detect_ventilation_events(_database);
    const std::vector<VentilationEventRow> rows_first = event_rows(_database, 50, true);
    // The second run has to remove its earlier event before inserting it again; merely adding it
    // would give a count of 2 below.
    const VentilationSummary second = detect_ventilation_events(_database);
    EXPECT_EQ(first.events, 1);
    EXPECT_EQ(second.events, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ventilation_events WHERE detector_version = 'window-shift-2026.08.05.1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ventilation_events WHERE detector_version = 'window-shift-alt'"), 1);
    const std::vector<VentilationEventRow> rows = event_rows(_database, 50, true);
    // The listing shows the current detector version only. The event stored under the other
    // version remains in the table but is not returned.
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].start_minute, WINTER_MINUTE + 20);
    EXPECT_EQ(rows[0].explanation, rows_first[0].explanation);
}

TEST_F(VentilationStoreTest, AnEmptyStoreStoresNothing)
{
    store("A4:C1:38:00:00:01", "Ohne Werte", {}); // a device without minutes is not even listed
    std::vector<std::string> progress;
    // The folder "leer" does not exist yet, so a correct result also shows that it is created,
    // even when there are no events to write.
    const VentilationSummary summary = detect_ventilation_events(
        _database, [&](const std::string& line) { progress.push_back(line); }, folder() / "leer" / "events.csv");
    EXPECT_EQ(summary.detector_version, VENTILATION_DETECTOR_VERSION);
    EXPECT_EQ(summary.events, 0);
    EXPECT_EQ(summary.devices, 0);
    EXPECT_TRUE(summary.confidence.empty());
    EXPECT_TRUE(summary.by_device.empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ventilation_events"), 0);
    // The copy holds the header only.
    std::ifstream in(folder() / "leer" / "events.csv", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
        "\xEF\xBB\xBF"
        "Beginn;Ende;Gerät;Richtung;Vertrauen;Punktwert;ΔT °C;ΔrF %-Pkt.;Δabsolute Feuchte g/m³;Außenabgleich;"
        "gleichzeitige Geräte;Begründung\r\n");
}

TEST_F(VentilationStoreTest, TheCsvCopyByteForByte)
{
    outdoor();
    worked_room("A4:C1:38:00:00:02", "Zimmer \"Nord\"", WINTER_MINUTE + 30);
    // The step is kept from minute 35 to 45, so this row is newer than the room's and comes first
    // in the copy. The two starts are 15 minutes apart and still count as simultaneous.
    store("A4:C1:38:00:00:03", "Kühlschrank", step_series(WINTER_MINUTE, 60, WINTER_MINUTE + 45, 6.0, 60, 4.0, 60));
    const std::filesystem::path target = folder() / "neu" / "unter" / "lueftung.csv";
    const VentilationSummary summary = detect_ventilation_events(_database, {}, target);
    EXPECT_EQ(summary.csv, target.string());
    std::ifstream in(target, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields are quoted when they contain a semicolon or a quotation mark, and inner quotation
    // marks are doubled. The direction has just a comma and stays bare. Unlike the default
    // listing, the copy includes the "Umgebung" event.
    EXPECT_EQ(text,
        "\xEF\xBB\xBF"
        "Beginn;Ende;Gerät;Richtung;Vertrauen;Punktwert;ΔT °C;ΔrF %-Pkt.;Δabsolute Feuchte g/m³;Außenabgleich;"
        "gleichzeitige Geräte;Begründung\r\n"
        "2026-01-15T10:35+01:00;2026-01-15T10:45+01:00;Kühlschrank;kälter, trockener;Umgebung;3.85;-2.00;"
        "0.00;-0.54;0;2;\"ΔT -2.00 °C; ΔrF +0.0 %-Pkt.; Δabs. Feuchte -0.54 g/m³; Standort wirkt nicht wie ein "
        "Innenraum; kein Fensterbeleg\"\r\n"
        "2026-01-15T10:20+01:00;2026-01-15T10:30+01:00;\"Zimmer \"\"Nord\"\"\";kälter, trockener;hoch;5.58;-1.50;"
        "-5.00;-1.77;2;2;\"ΔT -1.50 °C; ΔrF -5.0 %-Pkt.; Δabs. Feuchte -1.77 g/m³; 2 Außenabgleich(e) "
        "passen\"\r\n");
    // The name with the added ending must not remain once the copy is complete.
    EXPECT_FALSE(std::filesystem::exists(folder() / "neu" / "unter" / "lueftung.csv.teil"));
}

TEST_F(VentilationStoreTest, ACopyThatCannotBeWrittenFailsInGermanAfterTheEventsAreStored)
{
    worked_room("A4:C1:38:00:00:02", "Wohnzimmer", WINTER_MINUTE + 30);
    // A file where the copy's folder should be.
    std::ofstream(folder() / "datei") << "x";
    // The parent of the target is a regular file, so neither the folder nor the copy can be
    // created.
    const std::filesystem::path target = folder() / "datei" / "lueftung.csv";
    try {
        detect_ventilation_events(_database, {}, target);
        // This records the failure and leaves the test function. It throws nothing by default, so
        // the handler below does not see it.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("Die Lüftungshinweise sind gespeichert, aber die CSV-Datei „"), std::string::npos) << text;
        EXPECT_NE(text.find(target.string()), std::string::npos) << text;
    }
    // Storing comes before copying, so a failed copy does not undo the events.
    EXPECT_EQ(event_rows(_database).size(), 1U);
}

TEST_F(VentilationStoreTest, ALockedStoreFailsClearlyKeepsTheOldEventsAndARetryWorks)
{
    outdoor();
    worked_room("A4:C1:38:00:00:02", "Wohnzimmer", WINTER_MINUTE + 30);
    detect_ventilation_events(_database);
    // The second room must be stored before the lock is taken, because storing it needs to write
    // as well.
    worked_room("A4:C1:38:00:00:03", "Bad", WINTER_MINUTE + 30);
    {
        SqliteConnection other = _database.connect();
        SqliteTransaction writer(other);
        // The update changes no value, but it makes this connection hold SQLite's write lock until
        // the transaction ends with the block.
        other.execute("UPDATE metadata SET value = value WHERE key = 'schema_version'");
        try {
            // The last argument limits the wait for the lock to 100 milliseconds, which keeps the
            // test short.
            detect_ventilation_events(_database, {}, {}, {}, std::chrono::milliseconds(100));
            FAIL() << "no error";
        } catch (const DatabaseError& error) {
            EXPECT_NE(std::string(error.what()).find("ist durch einen anderen Zugriff gesperrt"), std::string::npos)
                << error.what();
        }
        // Read while the lock is still held: the event of the first run is there, and the new room
        // has not been added.
        EXPECT_EQ(event_rows(_database).size(), 1U);
    }
    // With the lock gone, the same call succeeds and finds both rooms.
    EXPECT_EQ(detect_ventilation_events(_database).events, 2);
    EXPECT_EQ(event_rows(_database).size(), 2U);
}

TEST_F(VentilationStoreTest, CancellingChangesNothing)
{
    outdoor();
    worked_room("A4:C1:38:00:00:02", "Wohnzimmer", WINTER_MINUTE + 30);
    detect_ventilation_events(_database);
    worked_room("A4:C1:38:00:00:03", "Bad", WINTER_MINUTE + 30);
    int questions = 0;
    // The callback returns true to continue. It answers yes twice and no on the third question,
    // which ends the run with an exception.
    EXPECT_THROW(detect_ventilation_events(_database, {}, folder() / "abbruch.csv", [&] { return ++questions < 3; }),
        OperationCancelled);
    // After a no, the callback is not asked again.
    EXPECT_EQ(questions, 3);
    // The event from the completed run survives, and the bathroom stored since then has none.
    EXPECT_EQ(event_rows(_database).size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(folder() / "abbruch.csv"));
}

TEST_F(VentilationStoreTest, TheListingIsNewestFirstAndClampsItsLimit)
{
    outdoor();
    std::vector<Value> values;
    // Three separate airings, hours apart.
    for (int hour = 0; hour < 3; ++hour) {
        // Each hour value shifts the series by 120 minutes, but a series lasts only 60. The return
        // from 20.5 to 22.0 °C therefore lies across a gap of 61 minutes and is never compared,
        // leaving one step per airing at starts 20, 140 and 260.
        for (const Value& value :
            step_series(WINTER_MINUTE + hour * 120, 60, WINTER_MINUTE + hour * 120 + 30, 22.0, 55, 20.5, 50)) {
            values.push_back(value);
        }
    }
    store("A4:C1:38:00:00:02", "Wohnzimmer", values);
    EXPECT_EQ(detect_ventilation_events(_database).events, 3);
    const std::vector<VentilationEventRow> rows = event_rows(_database);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].start_minute, WINTER_MINUTE + 260);
    EXPECT_EQ(rows[2].start_minute, WINTER_MINUTE + 20);
    // Limits below one are raised to one, so zero or a negative number still returns the newest
    // event rather than nothing or everything.
    EXPECT_EQ(event_rows(_database, 0).size(), 1U);
    EXPECT_EQ(event_rows(_database, -5).size(), 1U);
    EXPECT_EQ(event_rows(_database, 2).size(), 2U);
}

} // namespace
