#pragma once

// The seven-panel history chart of one identity: temperature across the top, humidity, dew
// point, absolute humidity, vapour pressure, battery and signal strength below, all on one
// shared time axis, with minimum–maximum bands where the rows are aggregated.

#include "analysis/history_chart_data.h"

namespace hygrowart {

class ChartWidget;

// Draws the data into the chart, or shows "Noch keine Messwerte vorhanden." when no row had a
// readable timestamp. The lines are taken over from the data.
void draw_history_chart(ChartWidget& chart, HistoryChartData data);

} // namespace hygrowart
