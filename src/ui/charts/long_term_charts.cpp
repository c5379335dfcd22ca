/*
 * Turns chart plans into QCustomPlot items. Each drawing function gets a plan from the analysis
 * code and passes it to draw_line_plan() or draw_heatmap_plan(); draw_long_term_chart() chooses
 * among them by the configuration's mode. The values are settled in the plan, so that mainly
 * layout and styling are decided here. Both plan functions clear the chart first, and a plan with
 * a message shows that text and nothing else.
 */
#include "ui/charts/long_term_charts.h"

#include "analysis/long_term_charts.h"
#include "platform/local_time.h"
#include "ui/charts/chart_axes.h"
#include "ui/charts/chart_parts.h"
#include "ui/charts/chart_widget.h"

#include <qcustomplot.h>

#include <chrono>
#include <limits>

namespace hygrowart {

namespace {

// Shared by the value axis of the line charts and the colour scale of the heat map.
constexpr int MAX_VALUE_TICKS = 9;
// Whole-number ticks of an axis without fixed labels (the days of a month).
constexpr int MAX_NUMBER_TICKS = 16;
// Markers of the period comparison; about 3 points on a screen of 96 dots per inch.
constexpr double MARKER_PIXELS = 4.0;
// Fills the heat map cells whose value is NaN.
const QColor MISSING_DAY_COLOUR(0xf2, 0xf2, 0xf2);

QString text_of(const std::string& text)
{
    return QString::fromStdString(text);
}

QVector<double> vector_of(const std::vector<double>& values)
{
    return QVector<double>(values.begin(), values.end());
}

// Pairs positions and labels by index and stops at the shorter list, so a position without a label
// gets no tick.
QSharedPointer<QCPAxisTickerText> fixed_ticks(const TickLabels& ticks)
{
    auto ticker = QSharedPointer<QCPAxisTickerText>::create();
    for (std::size_t i = 0; i < ticks.positions.size() && i < ticks.labels.size(); ++i) {
        ticker->addTick(ticks.positions[i], text_of(ticks.labels[i]));
    }
    return ticker;
}

// A plan without tick positions asks for a plain number axis; otherwise ticks stand only at the
// given positions, and subticks are off because nothing lies between them.
void style_x_axis(QCPAxis* axis, const TickLabels& ticks, const QString& label)
{
    if (ticks.positions.empty()) {
        style_value_axis(axis, MAX_NUMBER_TICKS, true, label);
        return;
    }
    axis->setTicker(fixed_ticks(ticks));
    axis->setSubTicks(false);
    axis->setLabel(label);
}

// Lays the legend's entries out in `columns` columns, filled row by row, under a title row.
void arrange_legend(
    QCPLegend* legend, const std::vector<QCPAbstractPlottable*>& entries, int columns, const QString& title)
{
    legend->setFillOrder(QCPLayoutGrid::foColumnsFirst);
    // With columns first, the wrap is the number of entries per row: five entries in two columns
    // give rows of 2, 2 and 1. A wrap of 0 would mean no wrapping at all, hence the lower limit of
    // 1.
    legend->setWrap(std::max(columns, 1));
    legend->setColumnSpacing(6);
    for (QCPAbstractPlottable* entry : entries) {
        entry->addToLegend(legend);
    }
    if (title.isEmpty()) {
        return;
    }
    QFont font = legend->font();
    font.setBold(true);
    auto* heading = new QCPTextElement(legend->parentPlot(), title, font);
    heading->setMargins(QMargins(4, 2, 4, 0));
    // On the legend's layer, after the legend's background, not under it.
    heading->setLayer(legend->layer());
    // The title row goes in after the entries. An entry takes the next free cell, so with two or
    // more columns a title already at (0, 0) would have the first entry beside it.
    legend->insertRow(0);
    legend->addElement(0, 0, heading);
}

// Draws the series in plan order, each one's band before its line, and gathers legend entries and
// drawn points on the way. The legend comes last because it needs both. The axis ranges are taken
// from the plan, not fitted to the data.
void draw_line_plan(ChartWidget& chart, const LineChartPlan& plan)
{
    chart.clear();
    if (!plan.message.empty()) {
        chart.show_message(text_of(plan.message));
        return;
    }
    QCustomPlot* plot = chart.plot();
    QCPAxisRect* rect = add_titled_rect(plot, plot->plotLayout(), 0, 0, text_of(plan.title), 10.5);
    // Leaves next to none of the spare height to row 0, so the row below gets it. QCustomPlot
    // accepts only positive stretch factors, so 0 would not do.
    plot->plotLayout()->setRowStretchFactor(0, 0.001);
    QCPAxis* x = rect->axis(QCPAxis::atBottom);
    QCPAxis* y = rect->axis(QCPAxis::atLeft);
    style_x_axis(x, plan.x_ticks, text_of(plan.x_label));
    style_value_axis(y, MAX_VALUE_TICKS, true, text_of(plan.y_label));
    x->setRange(plan.x_range.low, plan.x_range.high);
    y->setRange(plan.y_range.low, plan.y_range.high);

    std::vector<QCPAbstractPlottable*> legend_entries;
    // Keys and values grow in step: the same index in both lists belongs to one drawn point.
    QVector<double> drawn_keys;
    QVector<double> drawn_values;
    for (const PlannedSeries& series : plan.series) {
        const QColor colour = rgb_colour(series.colour);
        QCPGraph* band = nullptr;
        // A band needs both edges; with only one of them the series is drawn as a bare line.
        if (series.band_low && series.band_high) {
            // Drawn before the line, so that the line lies on top.
            band = add_band(rect, vector_of(series.band_low->x), vector_of(series.band_low->y),
                vector_of(series.band_high->x), vector_of(series.band_high->y), colour, series.band_opacity);
            drawn_keys += vector_of(series.band_high->x);
            drawn_values += vector_of(series.band_high->y);
            drawn_keys += vector_of(series.band_low->x);
            drawn_values += vector_of(series.band_low->y);
        }
        QCPGraph* line = add_line(rect, vector_of(series.line.x), vector_of(series.line.y), colour, series.width);
        line->setName(text_of(series.label));
        if (series.markers) {
            line->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, colour, colour, MARKER_PIXELS));
        }
        legend_entries.push_back(line);
        // The band's entry follows its line's entry. A band without a label is drawn but left out
        // of the legend.
        if (band != nullptr && !series.band_label.empty()) {
            band->setName(text_of(series.band_label));
            legend_entries.push_back(band);
        }
        drawn_keys += vector_of(series.line.x);
        drawn_values += vector_of(series.line.y);
    }
    QCPLegend* legend = add_legend(rect, drawn_keys, drawn_values);
    arrange_legend(legend, legend_entries, plan.legend_columns, text_of(plan.legend_title));
    chart.finish();
}

// Draws one row per year and one column per position in the year, with a colour scale to the
// right. Cell centres lie on whole numbers on both axes, and the ticks, ranges and map size all
// rely on that.
void draw_heatmap_plan(ChartWidget& chart, const HeatmapPlan& plan)
{
    chart.clear();
    if (!plan.message.empty()) {
        chart.show_message(text_of(plan.message));
        return;
    }
    QCustomPlot* plot = chart.plot();
    QCPAxisRect* rect = add_titled_rect(plot, plot->plotLayout(), 0, 0, text_of(plan.title), 10.5);
    plot->plotLayout()->setRowStretchFactor(0, 0.001);
    auto* scale = new QCPColorScale(plot);
    plot->plotLayout()->addElement(1, 1, scale);
    scale->setType(QCPAxis::atRight);
    scale->setLabel(text_of(plan.scale_label));
    scale->setBarWidth(14);
    scale->axis()->setTicker(QSharedPointer<NiceStepTicker>::create(MAX_VALUE_TICKS, false));
    // The fonts of the plot's own axes, which add_titled_rect set.
    scale->axis()->setTickLabelFont(rect->axis(QCPAxis::atLeft)->tickLabelFont());
    scale->axis()->setLabelFont(rect->axis(QCPAxis::atLeft)->labelFont());
    // One margin group for both keeps the top and bottom of the colour bar level with the heat
    // map.
    auto* margins = new QCPMarginGroup(plot);
    rect->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
    scale->setMarginGroup(QCP::msTop | QCP::msBottom, margins);

    const int year_count = int(plan.years.size());
    QCPAxis* x = rect->axis(QCPAxis::atBottom);
    QCPAxis* y = rect->axis(QCPAxis::atLeft);
    style_x_axis(x, plan.x_ticks, text_of(plan.x_label));
    TickLabels years;
    for (int row = 0; row < year_count; ++row) {
        years.positions.push_back(row);
        years.labels.push_back(std::to_string(plan.years[std::size_t(row)]));
    }
    y->setTicker(fixed_ticks(years));
    y->setSubTicks(false);
    y->setLabel(text_of(plan.y_label));
    x->grid()->setVisible(false);
    y->grid()->setVisible(false);
    // Half a cell is added at each end so that the outer cells show in full: three years have
    // centres 0, 1 and 2 and a range from -0.5 to 2.5.
    x->setRange(-0.5, HEATMAP_COLUMNS - 0.5);
    y->setRange(-0.5, year_count - 0.5);
    y->setRangeReversed(true); // the earliest year in the top row, read like a calendar

    // The map registers with the plot of its axes, which owns it from then on.
    auto* map = new QCPColorMap(x, y);
    map->data()->setSize(HEATMAP_COLUMNS, year_count);
    // A map of one row spans the coordinates given; of more rows, half a cell beyond them.
    map->data()->setRange(
        QCPRange(0, HEATMAP_COLUMNS - 1), year_count > 1 ? QCPRange(0, year_count - 1) : QCPRange(-0.5, 0.5));
    for (int row = 0; row < year_count; ++row) {
        for (int column = 0; column < HEATMAP_COLUMNS; ++column) {
            // The argument orders differ: setCell() takes the column first, plan.cell() the row.
            map->data()->setCell(column, row, plan.cell(std::size_t(row), column));
        }
    }
    QCPColorGradient gradient = cool_to_warm_gradient();
    // Without this a NaN cell would not get a colour of its own, and a day without a value could
    // not be told from a measured one.
    gradient.setNanHandling(QCPColorGradient::nhNanColor);
    gradient.setNanColor(MISSING_DAY_COLOUR);
    // A colour scale hands its own gradient and range to the map, so both are set on the scale.
    map->setColorScale(scale);
    scale->setGradient(gradient);
    AxisRange values = plan.value_range;
    // When all values are equal the range has no width and could not spread the gradient; 21 to 21
    // becomes 20.5 to 21.5.
    if (!(values.high > values.low)) {
        values = {values.low - 0.5, values.high + 0.5};
    }
    scale->setDataRange(QCPRange(values.low, values.high));
    // Interpolation would blend neighbouring days and years into each other; each cell keeps its
    // own colour.
    map->setInterpolate(false);
    chart.finish();
}

// Only month and day are returned, since the period comparison sets the same dates of several
// years side by side.
MonthDay today()
{
    const auto now
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const LocalTimeFields local = local_time_fields(now.count());
    return {local.month, local.day};
}

} // namespace

void draw_year_comparison(
    ChartWidget& chart, std::span<const ChartRow> rows, const DatabaseChartConfiguration& configuration)
{
    draw_line_plan(chart, year_comparison_plan(rows, configuration));
}

void draw_calendar_heatmap(
    ChartWidget& chart, std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration)
{
    draw_heatmap_plan(chart, calendar_heatmap_plan(rows, configuration));
}

void draw_period_comparison(
    ChartWidget& chart, std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration)
{
    // The date is read at each call, so a chart drawn again after midnight gets the new day.
    draw_line_plan(chart, period_comparison_plan(rows, configuration, today()));
}

void draw_typical_profile(
    ChartWidget& chart, std::span<const CalendarRow> rows, const DatabaseChartConfiguration& configuration)
{
    draw_line_plan(chart, typical_profile_plan(rows, configuration));
}

// The mode is compared as exact text. Modes that share a branch are told apart later, by the plan
// function, which receives the whole configuration.
bool draw_long_term_chart(ChartWidget& chart, const DatabaseChartConfiguration& configuration,
    std::span<const ChartRow> chart_rows, std::span<const CalendarRow> calendar_rows)
{
    const std::string& mode = configuration.mode;
    if (mode == "Jahresvergleich") {
        draw_year_comparison(chart, chart_rows, configuration);
    } else if (mode == "Kalender-Heatmap") {
        draw_calendar_heatmap(chart, calendar_rows, configuration);
    } else if (mode == "Monatsvergleich" || mode == "Wochenvergleich" || mode == "Tagesvergleich") {
        draw_period_comparison(chart, calendar_rows, configuration);
    } else if (mode == "Typischer Tag" || mode == "Typische Woche" || mode == "Typisches Jahr") {
        draw_typical_profile(chart, calendar_rows, configuration);
    } else {
        return false;
    }
    return true;
}

} // namespace hygrowart
