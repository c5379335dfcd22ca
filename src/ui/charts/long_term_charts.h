#pragma once

// The long-term charts of a database view's "Grafik": year comparison, calendar heat map, the
// month, week and day comparisons of all years and the typical day, week and year. Each draws
// into a ChartWidget, or shows the chart's German line when there is nothing to draw.

#include "analysis/database_chart_configuration.h"
#include "database/view_queries.h"

#include <span>

namespace hygrowart {

class ChartWidget;

// "Jahresvergleich" over the time blocks of the chosen range and resolution.
void draw_year_comparison(
    ChartWidget& chart, std::span<const ChartRow> rows, const DatabaseChartConfiguration& configuration);
// "Kalender-Heatmap" over hourly calendar rows.
void draw_calendar_heatmap(
    ChartWidget& chart, std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration);
// "Monatsvergleich", "Wochenvergleich" or "Tagesvergleich" by the configuration's mode; an empty
// day text means today.
void draw_period_comparison(
    ChartWidget& chart, std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration);
// "Typischer Tag", "Typische Woche" or "Typisches Jahr" by the configuration's mode.
void draw_typical_profile(
    ChartWidget& chart, std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration);

// Draws the chart of the configuration's mode from the rows that mode uses (time blocks for
// "Jahresvergleich", calendar rows for the others). False for "Zeitverlauf" and unknown modes,
// which are not long-term charts; the chart is then left as it was.
bool draw_long_term_chart(ChartWidget& chart, const DatabaseChartConfiguration& configuration,
    std::span<const ChartRow> chart_rows, std::span<const CalendarRow> calendar_rows);

} // namespace hygrowart
