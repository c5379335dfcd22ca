#pragma once

// What the seven-panel history chart of one identity shows, computed without a window: the
// points of every panel with their gaps, the minimum–maximum bands of aggregated rows, the
// axis ranges and the zone label of the time axis. The live charts pass journal rows; the
// database views pass minute or bucket rows with ranges.

#include "analysis/chart_rules.h"
#include "analysis/measurement_series.h"
#include "identities/journal_row.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// One row as the history chart reads it. Range fields are present only for aggregated rows.
struct HistoryInputRow {
    std::optional<Timestamp> timestamp; // absent when the row's timestamp could not be read
    std::string_view run_id; // session_id, or the database's bucket series; must outlive the chart data
    std::optional<double> temperature_c;
    std::optional<double> relative_humidity_percent;
    std::optional<double> battery_percent;
    std::optional<double> rssi_dbm;
    std::optional<double> temperature_min_c, temperature_max_c;
    std::optional<double> humidity_min_percent, humidity_max_percent;
    std::optional<double> battery_min_percent, battery_max_percent;
    std::optional<double> rssi_min_dbm, rssi_max_dbm;
    std::optional<double> bucket_minutes;
};

// A journal row in that form (run identifiers are interned, so the view stays valid).
HistoryInputRow history_input(const JournalRow& row);

enum class HistoryPanelKind { temperature, humidity, dew_point, absolute_humidity, vapor_pressure, battery, rssi };

struct HistoryPanelStyle {
    HistoryPanelKind kind;
    std::string_view label; // UTF-8 as shown in the title "{label} [{unit}]"
    std::string_view unit;
    std::uint32_t colour; // 0xRRGGBB
    bool whole_ticks;
};

// The seven panels in drawing order: temperature first, then the six small ones.
const std::array<HistoryPanelStyle, 7>& history_panel_styles();

struct HistoryPanel {
    HistoryPanelStyle style;
    ChartLine line; // empty when the panel has no points
    std::optional<ChartLine> band_low; // both present when a band is drawn
    std::optional<ChartLine> band_high;
    AxisRange y;
};

struct HistoryChartData {
    bool empty = true; // no row with a readable timestamp
    std::string zone_label; // as in "MEZ/MESZ"
    double maximum_gap_seconds = 180.0;
    std::array<HistoryPanel, 7> panels;
};

// max(3 × scan interval, 180 s, 1.6 × the largest bucket in seconds).
double history_maximum_gap(int scan_interval_seconds, double largest_bucket_minutes);

HistoryChartData history_chart_data(std::span<const HistoryInputRow> rows, int scan_interval_seconds);
// The same for the journal rows at the given indices (indices beyond the rows are skipped),
// read directly instead of through HistoryInputRow.
HistoryChartData history_chart_data(
    std::span<const JournalRow> rows, std::span<const std::uint32_t> indices, int scan_interval_seconds);

} // namespace hygrowart
