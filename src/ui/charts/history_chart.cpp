/*
 * Lays out the first panel across the full width and the others three to a row in a nested grid
 * below it. One pass over the panels finds the common time range; a second builds their rects,
 * bands, lines and axes. Only then are the grids joined, the time axes linked and the ranges
 * recorded by finish(). Line values are moved out of the data on the way, while the timestamps
 * stay behind because later panels are compared with them.
 */
#include "ui/charts/history_chart.h"

#include "ui/charts/chart_axes.h"
#include "ui/charts/chart_parts.h"
#include "ui/charts/chart_widget.h"

#include <algorithm>
#include <memory>

namespace hygrowart {

namespace {
// The temperature panel and two rows of small panels stay readable (titles, ticks, a line of
// some height) in a frame lower than this by scrolling.
constexpr int MINIMUM_HEIGHT = 540;
} // namespace

void draw_history_chart(ChartWidget& chart, HistoryChartData data)
{
    // Clearing comes before the check for empty data, so an earlier drawing does not linger behind
    // the message.
    chart.clear();
    if (data.empty) {
        chart.show_message(QStringLiteral("Noch keine Messwerte vorhanden."));
        return;
    }
    QCustomPlot* plot = chart.plot();
    QCPLayoutGrid* top = plot->plotLayout();
    auto* small = new QCPLayoutGrid;
    small->setColumnSpacing(12);
    small->setRowSpacing(0);
    // Tick labels differ in width from panel to panel. This group gives the top panel and the
    // first column one left margin, so their plot areas start at the same place.
    auto* left_margins = new QCPMarginGroup(plot);
    std::vector<QCPAxis*> time_axes;
    const QString zone = QString::fromStdString(data.zone_label);
    // Starting from +infinity and −infinity lets the first panel with points set both ends, and
    // leaves first infinite if there is none.
    double first = std::numeric_limits<double>::infinity();
    double last = -first;
    for (const HistoryPanel& panel : data.panels) {
        if (!panel.line.x.empty()) {
            // Reading just the front and the back relies on each line's timestamps being in
            // ascending order.
            first = std::min(first, std::chrono::duration<double>(panel.line.x.front().time_since_epoch()).count());
            last = std::max(last, std::chrono::duration<double>(panel.line.x.back().time_since_epoch()).count());
        }
    }
    // With no points at all, the axes show the last hour up to now.
    if (!std::isfinite(first)) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        first = now - 3600;
        last = now;
    } else if (last - first < 60) {
        // A single reading would give a range of zero width. One at second 1000 is shown from 940
        // to 1060.
        first -= 60;
        last += 60;
    }

    // This is a view into an earlier panel's timestamps. It stays valid because data.panels is not
    // resized and the x vectors are not moved from.
    std::span<const Timestamp> shared_stamps;
    std::shared_ptr<const std::vector<double>> shared_keys;
    for (std::size_t index = 0; index < data.panels.size(); ++index) {
        HistoryPanel& panel = data.panels[index];
        const bool main_panel = index == 0;
        const QString title = QStringLiteral("%1 [%2]").arg(
            QString::fromUtf8(panel.style.label.data(), qsizetype(panel.style.label.size())),
            QString::fromUtf8(panel.style.unit.data(), qsizetype(panel.style.unit.size())));
        // Row numbers are doubled because a title takes a row of its own above its plot. Panel 5
        // becomes small panel 4, counted from 0, and goes to row 2, column 1.
        QCPAxisRect* rect = main_panel
            ? add_titled_rect(plot, top, 0, 0, title, 10.5)
            : add_titled_rect(plot, small, int((index - 1) / 3) * 2, int((index - 1) % 3), title, 9.0);
        if (!main_panel && (index - 1) % 3 == 0) {
            rect->setMarginGroup(QCP::msLeft, left_margins);
        }
        if (main_panel) {
            rect->setMarginGroup(QCP::msLeft, left_margins);
        }
        const QColor colour = rgb_colour(panel.style.colour);
        QCPGraph* band = nullptr;
        // A band needs both edges; with one missing, the panel shows its line alone. The band is
        // added first, so the line is drawn over it.
        if (panel.band_low && panel.band_high) {
            band = add_band(rect, *panel.band_low, *panel.band_high, colour);
        }
        // Live rows carry every value, so the panels share one time axis: converting and storing
        // half a million keys once instead of seven times.
        if (shared_stamps.empty() || !std::ranges::equal(shared_stamps, panel.line.x)) {
            // Timestamps are compared by content, so a panel with its own vector of equal stamps
            // still reuses the keys. One that differs replaces them for the panels that follow.
            shared_stamps = panel.line.x;
            // A new vector is made instead of refilling the old one, since graphs of earlier
            // panels may still hold those keys.
            auto keys = std::make_shared<std::vector<double>>();
            keys->reserve(panel.line.x.size());
            for (const Timestamp stamp : panel.line.x) {
                keys->push_back(std::chrono::duration<double>(stamp.time_since_epoch()).count());
            }
            shared_keys = std::move(keys);
        }
        // The legend's place is judged by the line, which add_line takes over.
        QVector<double> legend_keys;
        QVector<double> legend_values;
        if (main_panel && band != nullptr) {
            // These copies are made only when a legend is possible, because a long series is
            // costly to duplicate.
            legend_keys = QVector<double>(shared_keys->begin(), shared_keys->end());
            legend_values = QVector<double>(panel.line.y.begin(), panel.line.y.end());
        }
        QCPGraph* line = nullptr;
        // A panel without points keeps its title and axes but gets no graph.
        if (!panel.line.x.empty()) {
            line = add_line(rect, shared_keys, std::move(panel.line.y), colour, 1.6);
            line->setName(QStringLiteral("Mittelwert"));
        }
        QCPAxis* x = rect->axis(QCPAxis::atBottom);
        QCPAxis* y = rect->axis(QCPAxis::atLeft);
        style_time_axis(x, main_panel ? 6 : 4, zone);
        style_value_axis(y, 6, panel.style.whole_ticks,
            main_panel ? QString::fromUtf8(panel.style.unit.data(), qsizetype(panel.style.unit.size())) : QString());
        // Every panel gets the same range here, so the axes already agree when they are linked
        // below.
        x->setRange(first, last);
        y->setRange(panel.y.low, panel.y.high);
        time_axes.push_back(x);
        // Without a band there is just one line to name, so no legend is drawn.
        if (main_panel && band != nullptr && line != nullptr) {
            QCPLegend* legend = add_legend(rect, legend_keys, legend_values);
            band->addToLegend(legend);
            line->addToLegend(legend);
        }
    }
    // Rows 0 and 1 hold the title and plot of the first panel, so the nested grid goes into row 2.
    top->addElement(2, 0, small);
    top->setRowStretchFactor(0, 0.001);
    top->setRowStretchFactor(1, 1.0);
    // Apart from the title row, height is shared 1 to 2.2: about 31 % for the top panel and 69 %
    // for the small ones.
    top->setRowStretchFactor(2, 2.2);
    // Visits the title rows 0 and 2, with the plot rows 1 and 3 below them, which fits two rows of
    // small panels.
    for (int row = 0; row < 4; row += 2) {
        small->setRowStretchFactor(row, 0.001);
        small->setRowStretchFactor(row + 1, 1.0);
    }
    chart.share_time_axes(time_axes);
    // clear() resets the minimum to 0, so it has to be set again for each drawing.
    chart.set_minimum_plot_height(MINIMUM_HEIGHT);
    chart.finish();
}

} // namespace hygrowart
