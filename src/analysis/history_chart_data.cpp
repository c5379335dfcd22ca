#include "analysis/history_chart_data.h"

#include "analysis/measurement_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hygrowart {

HistoryInputRow history_input(const JournalRow& row)
{
    HistoryInputRow input;
    input.timestamp = row.instant();
    input.run_id = row.session_id();
    input.temperature_c = row.temperature_c();
    input.relative_humidity_percent = row.relative_humidity_percent();
    if (const auto battery = row.battery_percent()) {
        input.battery_percent = *battery;
    }
    if (const auto rssi = row.rssi_dbm()) {
        input.rssi_dbm = *rssi;
    }
    return input;
}

const std::array<HistoryPanelStyle, 7>& history_panel_styles()
{
    // clang-format off
    static const std::array<HistoryPanelStyle, 7> styles = {{
        {HistoryPanelKind::temperature, "Temperatur", "°C", 0xe66a1f, true},
        {HistoryPanelKind::humidity, "Relative Feuchte", "%", 0x168ac4, true},
        {HistoryPanelKind::dew_point, "Taupunkt", "°C", 0x0c718c, false},
        {HistoryPanelKind::absolute_humidity, "Absolute Feuchte", "g/m³", 0x4f8f9b, false},
        {HistoryPanelKind::vapor_pressure, "Dampfdruck", "hPa", 0x7768ae, false},
        {HistoryPanelKind::battery, "Batterie", "%", 0x3d8b37, true},
        {HistoryPanelKind::rssi, "Empfangsstärke", "dBm", 0x7255a8, true},
    }};
    // clang-format on
    return styles;
}

double history_maximum_gap(int scan_interval_seconds, double largest_bucket_minutes)
{
    return std::max({3.0 * scan_interval_seconds, 180.0, 1.6 * largest_bucket_minutes * 60.0});
}

namespace {

struct PanelValues {
    std::optional<double> value;
    std::optional<double> low;
    std::optional<double> high;
};

PanelValues panel_values(const HistoryInputRow& row, HistoryPanelKind kind, const DerivedValues& derived)
{
    switch (kind) {
    case HistoryPanelKind::temperature:
        return {row.temperature_c, row.temperature_min_c, row.temperature_max_c};
    case HistoryPanelKind::humidity:
        return {row.relative_humidity_percent, row.humidity_min_percent, row.humidity_max_percent};
    case HistoryPanelKind::dew_point:
        return {derived.dew_point_c, {}, {}};
    case HistoryPanelKind::absolute_humidity:
        return {derived.absolute_humidity_g_m3, {}, {}};
    case HistoryPanelKind::vapor_pressure:
        return {derived.vapor_pressure_hpa, {}, {}};
    case HistoryPanelKind::battery:
        return {row.battery_percent, row.battery_min_percent, row.battery_max_percent};
    case HistoryPanelKind::rssi:
        return {row.rssi_dbm, row.rssi_min_dbm, row.rssi_max_dbm};
    }
    return {};
}

double convert(HistoryPanelKind kind, double value)
{
    return kind == HistoryPanelKind::humidity ? round_half_even(value) : value;
}

} // namespace

HistoryChartData history_chart_data(std::span<const HistoryInputRow> rows, int scan_interval_seconds)
{
    HistoryChartData data;
    std::vector<const HistoryInputRow*> valid;
    valid.reserve(rows.size());
    double largest_bucket = 0.0;
    for (const HistoryInputRow& row : rows) {
        if (row.timestamp) {
            valid.push_back(&row);
            if (row.bucket_minutes && std::isfinite(*row.bucket_minutes)) {
                largest_bucket = std::max(largest_bucket, *row.bucket_minutes);
            }
        }
    }
    const auto& styles = history_panel_styles();
    for (std::size_t index = 0; index < styles.size(); ++index) {
        data.panels[index].style = styles[index];
    }
    if (valid.empty()) {
        return data;
    }
    data.empty = false;
    data.maximum_gap_seconds = history_maximum_gap(scan_interval_seconds, largest_bucket);

    std::vector<Timestamp> stamps;
    stamps.reserve(valid.size());
    for (const HistoryInputRow* row : valid) {
        stamps.push_back(*row->timestamp);
    }
    data.zone_label = timezone_label(stamps);

    std::vector<DerivedValues> derived(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        derived[i] = calculated_values(valid[i]->temperature_c, valid[i]->relative_humidity_percent);
    }

    std::vector<ChartPoint> points;
    std::vector<ChartPoint> lows;
    std::vector<ChartPoint> highs;
    points.reserve(valid.size());
    for (HistoryPanel& panel : data.panels) {
        const HistoryPanelKind kind = panel.style.kind;
        points.clear();
        lows.clear();
        highs.clear();
        double minimum = std::numeric_limits<double>::infinity();
        double maximum = -minimum;
        double range_minimum = minimum;
        double range_maximum = -minimum;
        bool has_range_values = false;
        for (std::size_t i = 0; i < valid.size(); ++i) {
            const PanelValues values = panel_values(*valid[i], kind, derived[i]);
            const HistoryInputRow& row = *valid[i];
            if (values.value && std::isfinite(*values.value)) {
                const double value = convert(kind, *values.value);
                points.push_back({*row.timestamp, value, row.run_id});
                minimum = std::min(minimum, value);
                maximum = std::max(maximum, value);
            }
            if (values.low && values.high && std::isfinite(*values.low) && std::isfinite(*values.high)) {
                lows.push_back({*row.timestamp, convert(kind, *values.low), row.run_id});
                highs.push_back({*row.timestamp, convert(kind, *values.high), row.run_id});
            }
            // The temperature axis also spans every minimum and maximum a row carries.
            for (const auto& bound : {values.low, values.high}) {
                if (kind == HistoryPanelKind::temperature && bound && std::isfinite(*bound)) {
                    range_minimum = std::min(range_minimum, *bound);
                    range_maximum = std::max(range_maximum, *bound);
                    has_range_values = true;
                }
            }
        }
        if (!points.empty()) {
            panel.line = line_points_with_gaps(points, data.maximum_gap_seconds);
            if (!lows.empty()) {
                panel.band_low = line_points_with_gaps(lows, data.maximum_gap_seconds);
                panel.band_high = line_points_with_gaps(highs, data.maximum_gap_seconds);
            }
            if (kind == HistoryPanelKind::temperature) {
                panel.y = has_range_values ? temperature_axis_range(range_minimum, range_maximum)
                                           : temperature_axis_range(minimum, maximum);
            } else {
                panel.y = padded_range(minimum, maximum, panel.style.whole_ticks ? 1.0 : 0.25);
            }
        }
        if (kind == HistoryPanelKind::battery) {
            panel.y = {0.0, std::max(100.0, points.empty() ? 100.0 : panel.y.high)};
        } else if (kind == HistoryPanelKind::humidity) {
            panel.y = points.empty() ? AxisRange {0.0, 100.0}
                                     : AxisRange {std::max(0.0, panel.y.low), std::min(100.0, panel.y.high)};
        }
    }
    return data;
}

} // namespace hygrowart
