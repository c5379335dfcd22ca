#pragma once

// Building blocks the chart builders share: titled axis rects, lines with NaN breaks, bands and
// legends placed where they hide the least.

#include "analysis/chart_rules.h"
#include "analysis/measurement_series.h"

#include <qcustomplot.h>

#include <memory>
#include <span>
#include <vector>

namespace hygrowart {

// Seconds since 1970 as QCustomPlot keys.
QVector<double> time_keys(const std::vector<Timestamp>& stamps);

// A new axis rect with a bold title above it, placed into `grid` at (row, column) and the
// row below. Returns the rect; the title element is the cell above it.
QCPAxisRect* add_titled_rect(
    QCustomPlot* plot, QCPLayoutGrid* grid, int row, int column, const QString& title, double title_point_size = 10.0);

// Lines with more points than this are drawn from a reduction of what is visible: per time slot
// of REDUCED_SLOTS across the visible range its first, lowest, highest and last point, redone
// whenever the time axis moves, and without antialiasing. At pixel resolution the reduced line
// covers the same pixels as the full one, and zooming in brings back every point.
inline constexpr qsizetype REDUCE_ABOVE_POINTS = 6000;
inline constexpr int REDUCED_SLOTS = 2000;
// Solid opaque lines of more points are painted in short pieces (segment by segment without
// antialiasing) rather than as one polyline, which the raster engine strokes into a single
// self-overlapping polygon over its whole bounding box: with antialiasing that took over half a
// second for ten lines of 1,800 points.
inline constexpr qsizetype SEGMENTED_ABOVE_POINTS = 1000;

// The points with keys from lower to upper (and one beyond each end, so the line leaves the
// plot at its edges) reduced as above to at most four per slot; NaN separators are kept.
QVector<QCPGraphData> reduced_points(
    const QVector<double>& keys, const QVector<double>& values, double lower, double upper, int slot_count);
QVector<QCPGraphData> reduced_points(
    std::span<const double> keys, std::span<const double> values, double lower, double upper, int slot_count);

// A line of the given keys (ascending) and values (NaN breaks it). A point without a neighbour in
// its line (a sensor heard once, a reading between two gaps) is drawn as a marker, by a second
// graph that follows the line through set_line_pen() and set_line_visible().
QCPGraph* add_line(QCPAxisRect* rect, const QVector<double>& keys, const QVector<double>& values, const QColor& colour,
    double width, Qt::PenStyle style = Qt::SolidLine);
// The same taking the values over, and keys that several lines of a chart may share: a year of
// readings is half a million points per line, too many to copy for every panel.
QCPGraph* add_line(QCPAxisRect* rect, std::shared_ptr<const std::vector<double>> keys, std::vector<double> values,
    const QColor& colour, double width, Qt::PenStyle style = Qt::SolidLine);

// The graph of markers of a line's lone points, or null when it has none.
QCPGraph* lone_point_markers(const QCPGraph* line);
// A line's pen, and its markers in the pen's colour, as discs or in the given shape.
void set_line_pen(QCPGraph* line, const QPen& pen, QCPScatterStyle::ScatterShape marker = QCPScatterStyle::ssNone);
// Shows or hides a line with its markers.
void set_line_visible(QCPGraph* line, bool visible);

// The area between two lines, filled in the colour at 18 % opacity without outline; the upper
// graph carries the fill and stands for the band in a legend.
QCPGraph* add_band(QCPAxisRect* rect, const ChartLine& low, const ChartLine& high, const QColor& colour);
// The same for lines given as keys and values (NaN breaks them), at the given opacity.
QCPGraph* add_band(QCPAxisRect* rect, const QVector<double>& low_keys, const QVector<double>& low_values,
    const QVector<double>& high_keys, const QVector<double>& high_values, const QColor& colour, double opacity);

// A legend inside the rect at its emptiest corner (judged by the line's points).
QCPLegend* add_legend(QCPAxisRect* rect, const QVector<double>& keys, const QVector<double>& values);

} // namespace hygrowart
