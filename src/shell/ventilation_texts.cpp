/*
 * Builds the German texts for ventilation events: notice, countdown, key and table row. The
 * functions keep no state, and the measured differences in notice and table go through one helper,
 * so a missing value looks the same in both.
 */
#include "shell/ventilation_texts.h"

#include "common/number_text.h"
#include "shell/live_table_rows.h"

#include <cmath>
#include <cstdio>

namespace hygrowart {
namespace {

constexpr std::string_view MISSING = "–";

std::string signed_number(std::optional<double> value, int decimals)
{
    // NaN and infinity count as missing too, so neither is ever printed as a number.
    if (!value || !std::isfinite(*value)) {
        return std::string(MISSING);
    }
    return fixed_decimals(*value, decimals, true);
}

} // namespace

std::string ventilation_notice_detail(const LiveVentilationEvent& event)
{
    return event.name + ": " + event.direction + "\nTemperatur " + signed_number(event.delta_temperature_c, 1)
        + " °C · relative Feuchte " + signed_number(event.delta_humidity_percent, 0) + " %-Pkt. · absolute Feuchte "
        + signed_number(event.delta_absolute_humidity_g_m3, 1) + " g/m³";
}

std::string ventilation_countdown_text(std::int64_t remaining_seconds)
{
    // Once the time has run out, the text stays at 0:00:00 instead of turning negative.
    const std::int64_t seconds = std::max<std::int64_t>(remaining_seconds, 0);
    char text[64];
    // Hours are not wrapped into days: 3725 s gives 1:02:05, 90000 s gives 25:00:00.
    std::snprintf(text, sizeof text, "Verbleibend: %lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
        static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string ventilation_notice_key(const LiveVentilationEvent& event)
{
    // Whole seconds, rounded down: events of one address within the same second share a key.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(event.detected_at.time_since_epoch()).count();
    return event.address + ":" + std::to_string(seconds);
}

std::vector<std::string> ventilation_table_cells(const VentilationEventRow& event)
{
    const Timestamp start {std::chrono::minutes(event.start_minute)};
    // The cells are positional, so their order must match the table's columns; an empty address
    // gets the dash like an absent one.
    return {format_time(start), event.display_name,
        event.ble_address && !event.ble_address->empty() ? *event.ble_address : std::string(MISSING), event.direction,
        event.confidence, signed_number(event.delta_temperature_c, 2), signed_number(event.delta_humidity_percent, 1),
        signed_number(event.delta_absolute_humidity_g_m3, 2), std::to_string(event.outdoor_support),
        std::to_string(event.simultaneous_devices), event.explanation};
}

} // namespace hygrowart
