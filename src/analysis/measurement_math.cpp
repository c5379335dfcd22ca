/*
 * Reduces loosely typed readings to a finite double or to nothing, converts Celsius for display
 * and derives moisture quantities from temperature and relative humidity. Each input form ends in
 * the same finiteness check, so the formulas see real numbers or are skipped. For JSON rows,
 * enriched reads the two inputs through NumericInput, passes them to calculated_values and writes
 * the results into a copy. The functions share only constants, so no order of calls is needed.
 */
#include "analysis/measurement_math.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hygrowart {

namespace {

// Magnus coefficients over water.
constexpr double MAGNUS_BASE_HPA = 6.112;
constexpr double MAGNUS_A = 17.62;
constexpr double MAGNUS_B_C = 243.12;
// Specific gas constant of water vapour expressed for hPa, °C and g/m³.
constexpr double ABSOLUTE_HUMIDITY_FACTOR = 216.7;
constexpr double KELVIN_OFFSET = 273.15;

// Also applied to the derived results, so an overflow or a division by zero becomes "no value"
// instead of an infinity.
std::optional<double> finite(std::optional<double> value)
{
    return value && std::isfinite(*value) ? value : std::nullopt;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<double> parse_number(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    // from_chars does not take the plus sign a hand-written "+21.5" may carry.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
        // With a second sign the plus stays in place, so "+-5" fails to parse instead of being
        // read as -5.
        text.remove_prefix(1);
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole remaining text: for "21.5 C" parsing stops at the space,
    // before the end, and the text is rejected.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // from_chars also accepts "inf" and "nan", which must not count as measurements.
    return finite(value);
}

} // namespace

double celsius_to_fahrenheit(double value)
{
    return value * 9.0 / 5.0 + 32.0;
}

double celsius_to_kelvin(double value)
{
    return value + KELVIN_OFFSET;
}

double convert_temperature(double value_c, std::string_view unit)
{
    if (unit == "F" || unit == "f") {
        return celsius_to_fahrenheit(value_c);
    }
    if (unit == "K" || unit == "k") {
        return celsius_to_kelvin(value_c);
    }
    return value_c;
}

NumericInput::NumericInput(double value) : _value(finite(value)) { }

NumericInput::NumericInput(std::optional<double> value) : _value(finite(value)) { }

NumericInput::NumericInput(std::string_view text) : _value(parse_number(text)) { }

// A null pointer is turned into empty text first, because building a string_view from null is
// undefined behaviour.
NumericInput::NumericInput(const char* text)
    : NumericInput(text == nullptr ? std::string_view() : std::string_view(text))
{
}

NumericInput::NumericInput(const std::string& text) : NumericInput(std::string_view(text)) { }

// Booleans are not numbers to the JSON library, so true and false give no value rather than 1 and
// 0.
NumericInput NumericInput::from_json(const nlohmann::ordered_json& value)
{
    if (value.is_number()) {
        return NumericInput(value.get<double>());
    }
    if (value.is_string()) {
        return NumericInput(std::string_view(value.get_ref<const std::string&>()));
    }
    return {};
}

DerivedValues calculated_values(NumericInput temperature_c, NumericInput relative_humidity_percent)
{
    if (!temperature_c.value() || !relative_humidity_percent.value()) {
        return {};
    }
    const double t = *temperature_c.value();
    // The lower bound keeps the logarithm below finite: 0 % becomes 0.01 %, and ln(0.0001) is
    // about -9.21.
    const double rh = std::clamp(*relative_humidity_percent.value(), 0.01, 100.0);
    // For 20 °C and 50 % this is about 1.339, which leads to a vapour pressure of 11.66 hPa, a dew
    // point of 9.26 °C and 8.62 g/m³.
    const double magnus = MAGNUS_A * t / (MAGNUS_B_C + t);
    const double saturation_hpa = MAGNUS_BASE_HPA * std::exp(magnus);
    const double vapour_hpa = saturation_hpa * rh / 100.0;
    const double gamma = std::log(rh / 100.0) + magnus;
    // Temperatures at or below −243.12 °C are outside any sensor's range; they would only
    // produce infinities or nonsense, so they stay without derived values.
    DerivedValues values;
    values.vapor_pressure_hpa = finite(vapour_hpa);
    // The Magnus formula solved for temperature. At 100 % the logarithm is 0, gamma equals magnus
    // and the dew point comes out as t itself.
    values.dew_point_c = finite(MAGNUS_B_C * gamma / (MAGNUS_A - gamma));
    values.absolute_humidity_g_m3 = finite(ABSOLUTE_HUMIDITY_FACTOR * vapour_hpa / (t + KELVIN_OFFSET));
    return values;
}

nlohmann::ordered_json enriched(const nlohmann::ordered_json& row)
{
    nlohmann::ordered_json copy = row;
    if (!copy.is_object()) {
        return copy;
    }
    const auto input = [&](const char* key) {
        const auto found = row.find(key);
        return found == row.end() ? NumericInput() : NumericInput::from_json(*found);
    };
    const DerivedValues values = calculated_values(input("temperature_c"), input("relative_humidity_percent"));
    const auto json_value = [](const std::optional<double>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    // The three keys are written even when there is no result, so an older value in the row cannot
    // survive beside inputs it does not match.
    copy["dew_point_c"] = json_value(values.dew_point_c);
    copy["absolute_humidity_g_m3"] = json_value(values.absolute_humidity_g_m3);
    copy["vapor_pressure_hpa"] = json_value(values.vapor_pressure_hpa);
    return copy;
}

} // namespace hygrowart
