#pragma once

// The long-term charts of a database view, computed without a window: the year comparison over
// time blocks, and over hourly calendar rows the calendar heat map, the month, week and day
// comparisons of all years and the typical day, week and year. Each plan holds everything the
// drawing needs (lines, bands, colours, ticks, titles), or the German line shown instead of a
// chart when there is nothing to draw.

#include "analysis/calendar_statistics.h"
#include "analysis/chart_rules.h"
#include "analysis/database_chart_configuration.h"
#include "database/view_queries.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// Equally long x and y values; NaN in y breaks the line.
struct PlotLine {
    std::vector<double> x;
    std::vector<double> y;

    bool operator==(const PlotLine&) const = default;
};

struct PlannedSeries {
    std::string label; // legend text
    std::uint32_t colour = 0; // 0xRRGGBB
    double width = 1.5;
    bool markers = false; // small filled circles at the points
    PlotLine line;
    // The band between minima and maxima: both or neither.
    std::optional<PlotLine> band_low;
    std::optional<PlotLine> band_high;
    double band_opacity = 0.0;
    std::string band_label; // empty: the band has no legend entry
};

// Ticks at fixed places with their texts; none means whole-number ticks that follow zooming.
struct TickLabels {
    std::vector<double> positions;
    std::vector<std::string> labels;

    bool operator==(const TickLabels&) const = default;
};

struct LineChartPlan {
    std::string message; // not empty: nothing to draw, this line is shown instead
    std::string title;
    std::string x_label;
    std::string y_label; // the unit
    AxisRange x_range;
    TickLabels x_ticks;
    AxisRange y_range;
    std::string legend_title; // empty: a legend without title
    int legend_columns = 1;
    std::vector<PlannedSeries> series;
};

inline constexpr int HEATMAP_COLUMNS = 366;

struct HeatmapPlan {
    std::string message; // not empty: nothing to draw
    std::string title;
    std::string x_label;
    std::string y_label;
    std::string scale_label; // the unit, beside the colour bar
    std::vector<int> years; // one matrix row per year with data, ascending
    // years.size() × HEATMAP_COLUMNS daily means, row by row; NaN for days without data. A day
    // sits in the column of its own day of the year minus one.
    std::vector<double> cells;
    TickLabels x_ticks; // month starts of a leap year, in columns
    AxisRange value_range; // smallest and largest daily mean

    double cell(std::size_t row, int column) const { return cells[row * HEATMAP_COLUMNS + std::size_t(column)]; }
};

// "Jahresvergleich": one line per calendar year over a January-to-December axis of the leap
// year 2000. x values are the local calendar time moved into 2000, counted as seconds since
// 1970 as if that local time were UTC, so that every year's clock times keep their place. Lines
// break where more than 1.6 block lengths of real time passed between two blocks.
LineChartPlan year_comparison_plan(std::span<const ChartRow> rows, const DatabaseChartConfiguration& configuration);

// "Kalender-Heatmap": years × days of the year, coloured by the weighted daily mean.
HeatmapPlan calendar_heatmap_plan(std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration);

// "Monatsvergleich", "Wochenvergleich" or "Tagesvergleich" (any other mode counts as
// "Monatsvergleich"): one line per year. `today` stands for an empty day text.
LineChartPlan period_comparison_plan(
    std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration, MonthDay today);

// "Typischer Tag", "Typische Woche" or "Typisches Jahr" (any other mode counts as "Typischer
// Tag"): the weighted mean over all years with its minimum–maximum band.
LineChartPlan typical_profile_plan(std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration);

// Whether a "Darstellung" draws from hourly calendar rows: every mode but "Zeitverlauf" and
// "Jahresvergleich", which draw from time blocks. All calendar modes share one query result.
bool uses_calendar_rows(std::string_view mode);

// The x value of a local calendar time in the year comparison.
double year_comparison_x(int month, int day, int hour, int minute, int second = 0);

} // namespace hygrowart
