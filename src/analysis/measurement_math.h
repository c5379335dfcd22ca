#pragma once

// Temperatures for display and the quantities derived from temperature and relative humidity
// (dew point, absolute humidity, vapour pressure). Pure functions: no state, no files, callable
// from any thread, and nothing here throws on missing or malformed values.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hygrowart {

double celsius_to_fahrenheit(double value);
double celsius_to_kelvin(double value);

// "F" (any case) gives degrees Fahrenheit, "K" kelvin, any other unit text the Celsius value.
double convert_temperature(double value_c, std::string_view unit);

// A measured value as rows and settings carry it: a number, a text that may hold one, or
// nothing. Only a finite number counts as a value; everything else is "no value".
class NumericInput {
public:
    NumericInput() = default;
    NumericInput(std::nullopt_t) { }
    NumericInput(double value);
    NumericInput(std::optional<double> value);
    // Decimal text such as "21.5", " 48 " or "-1e-3"; anything else is no value.
    NumericInput(std::string_view text);
    NumericInput(const char* text);
    NumericInput(const std::string& text);
    // A JSON number or numeric text; null, absent keys and other types are no value.
    static NumericInput from_json(const nlohmann::ordered_json& value);

    const std::optional<double>& value() const { return _value; }

private:
    std::optional<double> _value;
};

// The derived values of one reading; each is absent when it cannot be computed.
struct DerivedValues {
    std::optional<double> dew_point_c;
    std::optional<double> absolute_humidity_g_m3;
    std::optional<double> vapor_pressure_hpa;

    bool operator==(const DerivedValues&) const = default;
};

// The Magnus formula over water. The humidity is held to 0.01 … 100 %, so 0 % still gives
// finite values and readings above 100 % count as saturated. Unrounded; displays format.
DerivedValues calculated_values(NumericInput temperature_c, NumericInput relative_humidity_percent);

// A copy of the row with dew_point_c, absolute_humidity_g_m3 and vapor_pressure_hpa computed
// from its temperature_c and relative_humidity_percent (null where they cannot be computed).
// Keys of the same name are replaced in place, new ones appended. A value that is not an
// object is returned unchanged.
nlohmann::ordered_json enriched(const nlohmann::ordered_json& row);

} // namespace hygrowart
