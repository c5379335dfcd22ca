/*
 * Checks the humidity formulas, the unit conversion and the enrichment of JSON rows against fixed
 * numbers. Tables of cases go through calculated_values, which accepts numbers, numeric text,
 * optionals or JSON values and yields three optional results. The tests of enriched then send the
 * first of these cases through a row and also check which keys appear and in what order.
 */
#include "analysis/measurement_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

// Half a unit in the fourth decimal, the largest error that rounding the expected numbers can
// cause: 11.6630 stands for a value between 11.66295 and 11.66305.
constexpr double FOUR_DECIMALS = 0.5e-4;

} // namespace

// Expected values computed independently (Python, math.exp/math.log) and rounded to four decimals.
TEST(CalculatedValues, MagnusValuesForNumbersAndNumericText)
{
    struct Case {
        const char* label;
        NumericInput temperature;
        NumericInput humidity;
        double dew_point;
        double absolute_humidity;
        double vapour_pressure;
    };
    // Vapour pressure and absolute humidity are proportional to relative humidity, so 50 % at 20
    // °C gives half the saturated values: 23.3260 / 2 = 11.6630 and 17.2428 / 2 = 8.6214. The
    // floor of 0.01 % keeps the dew point's logarithm finite; 23.3260 * 0.0001 rounds to the
    // 0.0023 expected there.
    const std::vector<Case> cases = {
        {"20 °C, 50 %", 20.0, 50.0, 9.2552, 8.6214, 11.6630},
        {"25 °C, 60 %", 25.0, 60.0, 16.6931, 13.7807, 18.9603},
        {"saturated: dew point is the temperature", 20.0, 100.0, 20.0, 17.2428, 23.3260},
        {"above 100 % counts as 100 %", 20.0, 150.0, 20.0, 17.2428, 23.3260},
        {"0 % is held at 0.01 %", 20.0, 0.0, -75.0697, 0.0017, 0.0023},
        {"negative humidity is held at 0.01 %", 20.0, -5.0, -75.0697, 0.0017, 0.0023},
        {"below freezing", -10.0, 80.0, -12.7969, 1.8909, 2.2962},
        {"numeric text", "21.5", "48", 10.0227, 9.0305, 12.2789},
        {"numeric text with blanks and sign", " +21.5 ", "4.8e1\n", 10.0227, 9.0305, 12.2789},
        {"optional numbers", std::optional<double>(25.0), std::optional<double>(60.0), 16.6931, 13.7807, 18.9603},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const DerivedValues values = calculated_values(c.temperature, c.humidity);
        // The results are dereferenced below, so an empty one has to stop here. ASSERT leaves the
        // whole test, so later cases are then not run.
        ASSERT_TRUE(values.dew_point_c && values.absolute_humidity_g_m3 && values.vapor_pressure_hpa);
        EXPECT_NEAR(*values.dew_point_c, c.dew_point, FOUR_DECIMALS);
        EXPECT_NEAR(*values.absolute_humidity_g_m3, c.absolute_humidity, FOUR_DECIMALS);
        EXPECT_NEAR(*values.vapor_pressure_hpa, c.vapour_pressure, FOUR_DECIMALS);
    }
}

TEST(CalculatedValues, SaturatedAirHasItsTemperatureAsDewPointExactlyEnough)
{
    for (const double temperature : {-20.0, 0.0, 21.5, 40.0}) {
        const DerivedValues values = calculated_values(temperature, 100.0);
        ASSERT_TRUE(values.dew_point_c);
        EXPECT_NEAR(*values.dew_point_c, temperature, 1e-9) << temperature;
        // Compared without tolerance: 150 % has to be cut to 100 % before the arithmetic, so that
        // both calls compute with the same numbers.
        EXPECT_EQ(calculated_values(temperature, 150.0), values) << temperature;
    }
}

TEST(CalculatedValues, MissingOrMalformedInputGivesNoValuesAtAll)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        NumericInput temperature;
        NumericInput humidity;
    };
    // Apart from blanks around it, the whole text has to be a number with a decimal point; 21,5 is
    // not cut down to 21. JSON true does not count as 1, and an array holding one number is not
    // unwrapped.
    const std::vector<Case> cases = {
        {"humidity absent", 20.0, std::nullopt},
        {"temperature absent", std::nullopt, 50.0},
        {"both absent", NumericInput(), NumericInput()},
        {"humidity text that is no number", 20.0, "feucht"},
        {"empty humidity text", 20.0, ""},
        {"decimal comma", "21,5", 50.0},
        {"number followed by text", "21.5 °C", 50.0},
        {"NaN temperature", nan, 50.0},
        {"infinite humidity", 20.0, infinity},
        {"NaN as text", "nan", 50.0},
        {"JSON null", NumericInput::from_json(json(nullptr)), 50.0},
        {"JSON boolean", 20.0, NumericInput::from_json(json(true))},
        {"JSON array", NumericInput::from_json(json::array({20})), 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(calculated_values(c.temperature, c.humidity), DerivedValues {});
    }
}

TEST(CalculatedValues, TemperaturesOutsideThePhysicalRangeGiveNoInfinities)
{
    for (const double temperature : {-273.15, -243.12}) {
        const DerivedValues values = calculated_values(temperature, 50.0);
        for (const auto& value : {values.dew_point_c, values.absolute_humidity_g_m3, values.vapor_pressure_hpa}) {
            // An empty result passes too; only infinity or NaN inside a filled optional fails.
            EXPECT_TRUE(!value || std::isfinite(*value)) << temperature;
        }
    }
}

TEST(ConvertTemperature, UnitTextInAnyCase)
{
    struct Case {
        const char* unit;
        double expected;
    };
    // At 20 °C the results are 20 * 1.8 + 32 = 68 and 20 + 273.15 = 293.15. An unknown or empty
    // unit is no error: the Celsius number comes back unchanged.
    const std::vector<Case> cases = {
        {"F", 68.0}, {"f", 68.0}, {"K", 293.15}, {"k", 293.15}, {"C", 20.0}, {"c", 20.0}, {"X", 20.0}, {"", 20.0},
        {"FK", 20.0}, // a unit is one letter; anything longer is no unit we know
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(convert_temperature(20.0, c.unit), c.expected) << '"' << c.unit << '"';
    }
    EXPECT_DOUBLE_EQ(celsius_to_fahrenheit(-40.0), -40.0);
    EXPECT_DOUBLE_EQ(celsius_to_kelvin(-273.15), 0.0);
}

TEST(Enriched, AddsDerivedValuesWithoutChangingTheInput)
{
    // The humidity text is parsed for the calculation yet has to stay text in the result, while
    // the text under dew_point_c gives way to a number. ordered_json keeps insertion order, so key
    // positions can be compared.
    const json row = {{"timestamp", "2026-08-18T14:03:12+02:00"}, {"temperature_c", 20.0},
        {"relative_humidity_percent", "50"}, {"dew_point_c", "alt"}, {"source", "advertisement"}};
    const json before = row;

    const json result = enriched(row);

    EXPECT_EQ(row, before);
    // The stale key keeps its place; the new ones follow the row's own keys.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> {"timestamp", "temperature_c", "relative_humidity_percent", "dew_point_c", "source",
            "absolute_humidity_g_m3", "vapor_pressure_hpa"}));
    EXPECT_NEAR(result["dew_point_c"].get<double>(), 9.2552, FOUR_DECIMALS);
    EXPECT_NEAR(result["absolute_humidity_g_m3"].get<double>(), 8.6214, FOUR_DECIMALS);
    EXPECT_NEAR(result["vapor_pressure_hpa"].get<double>(), 11.6630, FOUR_DECIMALS);
    EXPECT_EQ(result["relative_humidity_percent"], "50");
}

TEST(Enriched, RowWithoutUsableValuesGetsNulls)
{
    for (const json& row :
        {json {{"temperature_c", 20.0}}, json {{"temperature_c", 20.0}, {"relative_humidity_percent", "x"}},
            json {{"temperature_c", nullptr}, {"relative_humidity_percent", 50}}, json::object()}) {
        const json result = enriched(row);
        SCOPED_TRACE(row.dump());
        EXPECT_TRUE(result.at("dew_point_c").is_null());
        EXPECT_TRUE(result.at("absolute_humidity_g_m3").is_null());
        EXPECT_TRUE(result.at("vapor_pressure_hpa").is_null());
        // No row here starts with any of the three keys, so each gains exactly three: the empty
        // object ends with 3 keys, a row of two with 5.
        EXPECT_EQ(result.size(), row.size() + 3);
    }
    // Input that is not an object comes back unchanged, without derived keys.
    EXPECT_EQ(enriched(json::array({1, 2})), json::array({1, 2}));
}
