/*
 * Turns keys and values into graphs inside titled axis rects and picks the way each line is
 * painted from its number of points. A caller makes a rect, adds lines or bands to it, sets the
 * axis ranges and then asks for a legend, whose corner depends on those ranges. The graph of a
 * long line never holds all its points: a helper object keeps them and refills the graph from
 * reduced_points() when its time axis moves. Markers for lone points live in a second graph, found
 * through a property of the line. Throughout, keys have to ascend and a NaN value separates two
 * parts of a line.
 */
#include "ui/charts/chart_parts.h"

#include "ui/charts/chart_axes.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hygrowart {

namespace {

// Keeps the full points of a long line and gives its graph the reduction of the visible range.
class LineReduction : public QObject {
public:
    // The graph becomes the parent, so this object and the points it holds are deleted with the
    // graph. `keys` must not be empty, since the first filling reads its front and back.
    LineReduction(QCPGraph* graph, std::shared_ptr<const std::vector<double>> keys, std::vector<double> values)
        : QObject(graph), _graph(graph), _keys(std::move(keys)), _values(std::move(values))
    {
        connect(graph->keyAxis(), qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this](const QCPRange& range) { update(range.lower, range.upper); });
        // Nothing has told the graph of a range yet, so it starts with the reduction of the whole
        // line. As each slot keeps its lowest and highest point, rescaling the axes to this data
        // still finds the true extremes.
        update(_keys->front(), _keys->back());
    }

private:
    void update(double lower, double upper)
    {
        // `true` promises sorted data and spares QCustomPlot a sort; reduced_points() keeps the
        // ascending order of the keys.
        _graph->data()->set(reduced_points(*_keys, _values, lower, upper, REDUCED_SLOTS), true);
    }

    QCPGraph* _graph;
    std::shared_ptr<const std::vector<double>> _keys; // shared by the panels of one chart
    std::vector<double> _values;
};

// A dense line drawn as separate segments, or as short polylines where it is antialiased. The
// raster engine draws a thin opaque segment
// directly, while a polyline of thousands of points is first stroked into one polygon and filled,
// which took most of the time of painting a year of readings. Lines that are translucent or
// dashed (where overlapping segment ends or restarting dash patterns would show) and vector
// output keep the polyline.
class SegmentedGraph : public QCPGraph {
public:
    using QCPGraph::QCPGraph;

protected:
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override
    {
        const QPen& pen = painter->pen();
        if (pen.style() != Qt::SolidLine || pen.color().alpha() != 255
            || painter->modes().testFlag(QCPPainter::pmVectorized)) {
            QCPGraph::drawLinePlot(painter, lines);
            return;
        }
        // Puts the graph's own antialiasing setting on the painter; the test below would otherwise
        // see whatever was drawn before.
        applyDefaultAntialiasingHint(painter);
        if (painter->testRenderHint(QPainter::Antialiasing)) {
            draw_in_pieces(painter, lines);
            return;
        }
        QVector<QLineF> segments;
        segments.reserve(lines.size());
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QPointF& from = lines[i - 1];
            const QPointF& to = lines[i];
            // A segment needs two finite ends, so a NaN point drops the segments on both sides of
            // it: a, b, NaN, c, d gives a–b and c–d.
            if (std::isfinite(from.x()) && std::isfinite(from.y()) && std::isfinite(to.x()) && std::isfinite(to.y())) {
                segments.push_back(QLineF(from, to));
            }
        }
        painter->QPainter::drawLines(segments);
    }

private:
    // Antialiased separate segments would leave each corner of the line a little lighter or
    // darker; short polylines keep the joins and cost little, since the rasteriser's work grows
    // with the area a polyline spans, not only with its points.
    static void draw_in_pieces(QCPPainter* painter, const QVector<QPointF>& lines)
    {
        // Neighbouring pieces share a point: 40 finite points are drawn as 0–15, 15–30 and 30–39.
        constexpr qsizetype PIECE_POINTS = 16;
        qsizetype start = 0;
        const qsizetype size = lines.size();
        while (start < size) {
            while (start < size && !(std::isfinite(lines[start].x()) && std::isfinite(lines[start].y()))) {
                ++start;
            }
            // Runs to the next gap, the end of the line or a full piece. Stepping back by one
            // point happens only after a piece of at least two, so each round moves `start`
            // forward and the loop ends.
            qsizetype end = start;
            while (end < size && end - start < PIECE_POINTS && std::isfinite(lines[end].x())
                && std::isfinite(lines[end].y())) {
                ++end;
            }
            if (end - start >= 2) {
                painter->QPainter::drawPolyline(lines.constData() + start, int(end - start));
            }
            // The next piece starts at this piece's last point, so the line stays joined.
            start = (end - start >= 2 && end < size && std::isfinite(lines[end].x()) && std::isfinite(lines[end].y()))
                ? end - 1
                : end;
        }
    }
};

} // namespace

QVector<double> time_keys(const std::vector<Timestamp>& stamps)
{
    QVector<double> keys;
    keys.reserve(qsizetype(stamps.size()));
    for (const Timestamp& stamp : stamps) {
        // Converting to a double duration keeps fractions of a second, where the timestamps have
        // them.
        keys.push_back(std::chrono::duration<double>(stamp.time_since_epoch()).count());
    }
    return keys;
}

QCPAxisRect* add_titled_rect(
    QCustomPlot* plot, QCPLayoutGrid* grid, int row, int column, const QString& title, double title_point_size)
{
    QFont font = plot->font();
    font.setPointSizeF(title_point_size);
    font.setBold(true);
    auto* text = new QCPTextElement(plot, title, font);
    text->setTextColor(QColor(0x20, 0x20, 0x20));
    text->setMargins(QMargins(0, 4, 0, 0));
    grid->addElement(row, column, text);
    auto* rect = new QCPAxisRect(plot);
    // The block takes two rows of the grid: with `row` 0 the title is in row 0 and the rect in row
    // 1, so the next block in this column can start at row 2. The grid takes ownership of both
    // elements.
    grid->addElement(row + 1, column, rect);
    QFont ticks = plot->font();
    ticks.setPointSizeF(8.0);
    for (QCPAxis* axis : rect->axes()) {
        axis->setTickLabelFont(ticks);
        QFont label = plot->font();
        label.setPointSizeF(8.5);
        axis->setLabelFont(label);
    }
    // Shows the top and right axes and copies the tick settings of the bottom and left ones to
    // them, so their ticks have to be switched off after this call. What remains of them is the
    // line closing the frame.
    rect->setupFullAxesBox(false);
    rect->axis(QCPAxis::atTop)->setTicks(false);
    rect->axis(QCPAxis::atRight)->setTicks(false);
    rect->axis(QCPAxis::atTop)->setTickLabels(false);
    rect->axis(QCPAxis::atRight)->setTickLabels(false);
    rect->axis(QCPAxis::atTop)->grid()->setVisible(false);
    rect->axis(QCPAxis::atRight)->grid()->setVisible(false);
    // This only allows both directions; dragging and zooming also need the range interactions of
    // the plot to be on.
    rect->setRangeDrag(Qt::Horizontal | Qt::Vertical);
    rect->setRangeZoom(Qt::Horizontal | Qt::Vertical);
    style_grid(rect);
    return rect;
}

QVector<QCPGraphData> reduced_points(
    const QVector<double>& keys, const QVector<double>& values, double lower, double upper, int slot_count)
{
    return reduced_points(std::span<const double>(keys.constData(), std::size_t(keys.size())),
        std::span<const double>(values.constData(), std::size_t(values.size())), lower, upper, slot_count);
}

QVector<QCPGraphData> reduced_points(
    std::span<const double> keys, std::span<const double> values, double lower, double upper, int slot_count)
{
    QVector<QCPGraphData> result;
    // Surplus keys or values at the end are ignored if the lengths differ.
    const qsizetype size = qsizetype(std::min(keys.size(), values.size()));
    qsizetype begin = std::lower_bound(keys.begin(), keys.begin() + size, lower) - keys.begin();
    qsizetype end = std::upper_bound(keys.begin(), keys.begin() + size, upper) - keys.begin();
    // Widened by one point at each end, within bounds. With keys 0, 10, 20, 30 and a range of 12
    // to 18 no point lies inside, but 10 and 20 are taken and the line still crosses the view.
    begin = std::max<qsizetype>(begin - 1, 0);
    end = std::min<qsizetype>(end + 1, size);
    const double width = (upper - lower) / std::max(slot_count, 1);
    // With 2000 slots, up to 8000 points are passed on unreduced, as four per slot would save
    // nothing. The second test catches a range without width, which cannot be divided into slots.
    if (end - begin <= 4 * qsizetype(slot_count) || !(width > 0.0)) {
        result.reserve(end - begin);
        for (qsizetype i = begin; i < end; ++i) {
            result.push_back({keys[i], values[i]});
        }
        return result;
    }
    // Only an estimate: NaN separators, and the groups they split a slot into, come on top.
    result.reserve(4 * qsizetype(slot_count) + 16);
    // The group being collected: indices of its first, lowest, highest and last point. A group is
    // a slot's points, or the part of them on one side of a NaN separator.
    qsizetype first = -1;
    qsizetype lowest = 0;
    qsizetype highest = 0;
    qsizetype last = 0;
    const auto flush = [&] {
        if (first < 0) {
            return;
        }
        // Sorting the indices restores key order, and equal ones end up adjacent, so each point is
        // written once. A group of points 10 to 20 with its lowest at 17 and highest at 12 gives
        // 10, 12, 17, 20; one that only falls gives just its two ends.
        std::array<qsizetype, 4> picked = {first, lowest, highest, last};
        std::sort(picked.begin(), picked.end());
        qsizetype previous = -1;
        for (const qsizetype index : picked) {
            if (index != previous) {
                result.push_back({keys[index], values[index]});
            }
            previous = index;
        }
        // A negative `first` marks the group as empty, so a further flush writes nothing.
        first = -1;
    };
    const double* key = keys.data();
    const double* value = values.data();
    qsizetype i = begin;
    while (i < end) {
        // The slot of point i reaches to the first point of a later slot; found by bisection, so
        // that a pan over half a million points costs a few thousand slot lookups, not a division
        // per point.
        const double slot = std::floor((key[i] - lower) / width);
        // Ascending keys put the points of a slot next to each other, which bisection relies on.
        // The search starts at i + 1, so a slot holds at least point i and the outer loop
        // advances.
        const qsizetype slot_end = std::partition_point(key + i + 1, key + end, [&](double k) {
            return std::floor((k - lower) / width) == slot;
        }) - key;
        for (; i < slot_end; ++i) {
            const double v = value[i];
            // The group before the gap has to be written first, or its points would land behind
            // the separator. Values 5, 7, NaN, 3 in one slot come out as exactly that.
            if (std::isnan(v)) {
                flush();
                result.push_back({key[i], v});
                continue;
            }
            if (first < 0) {
                first = lowest = highest = last = i;
                continue;
            }
            last = i;
            if (v < value[lowest]) {
                lowest = i;
            }
            if (v > value[highest]) {
                highest = i;
            }
        }
        // Closes the group at the end of the slot, so that no group spans two slots.
        flush();
    }
    return result;
}

namespace {

QCPGraph* new_graph(QCPAxisRect* rect, qsizetype points, const QColor& colour, double width, Qt::PenStyle style)
{
    const bool dense = points > REDUCE_ABOVE_POINTS;
    QCPAxis* key_axis = rect->axis(QCPAxis::atBottom);
    QCPAxis* value_axis = rect->axis(QCPAxis::atLeft);
    // Up to 1000 points get a plain graph, 1001 to 6000 a segmented one with its antialiasing left
    // on, and longer lines a segmented one without it. Either way the graph registers with the
    // plot, which owns it.
    QCPGraph* graph = points > SEGMENTED_ABOVE_POINTS ? new SegmentedGraph(key_axis, value_axis)
                                                      : rect->parentPlot()->addGraph(key_axis, value_axis);
    QPen pen(colour, width);
    pen.setStyle(style);
    // Flat caps end a stroke exactly at its point, so separately drawn segments and dashes do not
    // reach beyond their ends.
    pen.setCapStyle(Qt::FlatCap);
    graph->setPen(pen);
    // QCustomPlot by default enters new graphs in the plot's main legend; a line is to appear in a
    // legend only where it is added explicitly.
    graph->removeFromLegend();
    if (dense) {
        // Dense lines gain nothing visible from antialiasing, which costs the most time.
        graph->setAntialiased(false);
        graph->setAntialiasedFill(false);
    }
    return graph;
}

const char* const LONE_POINT_MARKERS = "lone_point_markers";
constexpr double LONE_POINT_SIZE = 6.0;

// A point without a neighbour in its line draws no line: a graph of markers shows it.
void mark_lone_points(QCPGraph* line, std::span<const double> keys, std::span<const double> values)
{
    QVector<double> lone_keys;
    QVector<double> lone_values;
    for (std::size_t index = 0; index < values.size() && index < keys.size(); ++index) {
        if (std::isnan(values[index])) {
            continue;
        }
        // The start and end of the data count as gaps. In 1, NaN, 2, NaN, 3, 4 the points 1 and 2
        // are lone, while 3 and 4 form a line.
        const bool before = index > 0 && !std::isnan(values[index - 1]);
        const bool after = index + 1 < values.size() && !std::isnan(values[index + 1]);
        if (!before && !after) {
            lone_keys.push_back(keys[index]);
            lone_values.push_back(values[index]);
        }
    }
    if (lone_keys.isEmpty()) {
        return;
    }
    QCPGraph* markers = line->parentPlot()->addGraph(line->keyAxis(), line->valueAxis());
    markers->setLineStyle(QCPGraph::lsNone);
    markers->setData(lone_keys, lone_values, true);
    markers->removeFromLegend();
    markers->setLayer(line->layer());
    // Has to be stored before set_line_pen(), which finds the markers through this property and
    // gives them their shape; without a shape they would stay invisible.
    line->setProperty(LONE_POINT_MARKERS, QVariant::fromValue(static_cast<QObject*>(markers)));
    set_line_pen(line, line->pen());
}

} // namespace

QCPGraph* lone_point_markers(const QCPGraph* line)
{
    // A line without the property yields null. The property holds a plain pointer, so the markers
    // must not be removed from the plot while their line is still in use.
    return qobject_cast<QCPGraph*>(line->property(LONE_POINT_MARKERS).value<QObject*>());
}

void set_line_pen(QCPGraph* line, const QPen& pen, QCPScatterStyle::ScatterShape marker)
{
    line->setPen(pen);
    if (QCPGraph* markers = lone_point_markers(line)) {
        const QCPScatterStyle::ScatterShape shape
            = marker == QCPScatterStyle::ssNone ? QCPScatterStyle::ssDisc : marker;
        markers->setScatterStyle(QCPScatterStyle(shape, pen.color(), pen.color(), LONE_POINT_SIZE));
        // Markers follow the line's current layer, so a caller that moves a line to another layer
        // should do so before setting its pen.
        markers->setLayer(line->layer());
    }
}

void set_line_visible(QCPGraph* line, bool visible)
{
    // Calling setVisible() on the line alone would leave its lone points on the chart.
    line->setVisible(visible);
    if (QCPGraph* markers = lone_point_markers(line)) {
        markers->setVisible(visible);
    }
}

QCPGraph* add_line(QCPAxisRect* rect, const QVector<double>& keys, const QVector<double>& values, const QColor& colour,
    double width, Qt::PenStyle style)
{
    const bool dense = keys.size() > REDUCE_ABOVE_POINTS;
    QCPGraph* graph = new_graph(rect, keys.size(), colour, width, style);
    // Width 0 stands for the edge of a band, which gets no markers.
    if (width > 0) {
        mark_lone_points(graph, keys, values);
    }
    if (dense) {
        // Needs no owner here, as the graph is its parent. The points are copied once, because the
        // reduction must outlast the caller's vectors.
        new LineReduction(graph, std::make_shared<const std::vector<double>>(keys.begin(), keys.end()),
            std::vector<double>(values.begin(), values.end()));
    } else {
        graph->setData(keys, values, true);
    }
    return graph;
}

QCPGraph* add_line(QCPAxisRect* rect, std::shared_ptr<const std::vector<double>> keys, std::vector<double> values,
    const QColor& colour, double width, Qt::PenStyle style)
{
    const bool dense = qsizetype(keys->size()) > REDUCE_ABOVE_POINTS;
    QCPGraph* graph = new_graph(rect, qsizetype(keys->size()), colour, width, style);
    if (width > 0) {
        // Has to run before `keys` and `values` are moved away below, and sees the full points,
        // not the reduction.
        mark_lone_points(graph, *keys, values);
    }
    if (dense) {
        new LineReduction(graph, std::move(keys), std::move(values));
    } else {
        graph->setData(
            QVector<double>(keys->begin(), keys->end()), QVector<double>(values.begin(), values.end()), true);
    }
    return graph;
}

QCPGraph* add_band(QCPAxisRect* rect, const ChartLine& low, const ChartLine& high, const QColor& colour)
{
    // The two edges bring their own keys, so their points need not fall on the same times.
    return add_band(rect, time_keys(low.x), QVector<double>(low.y.begin(), low.y.end()), time_keys(high.x),
        QVector<double>(high.y.begin(), high.y.end()), colour, 0.18);
}

QCPGraph* add_band(QCPAxisRect* rect, const QVector<double>& low_keys, const QVector<double>& low_values,
    const QVector<double>& high_keys, const QVector<double>& high_values, const QColor& colour, double opacity)
{
    QColor fill = colour;
    fill.setAlphaF(float(opacity));
    QCPGraph* lower = add_line(rect, low_keys, low_values, colour, 0);
    // Width 0 alone would not hide the edge, since Qt draws such a pen one pixel wide.
    lower->setPen(Qt::NoPen);
    QCPGraph* upper = add_line(rect, high_keys, high_values, colour, 0);
    upper->setPen(Qt::NoPen);
    upper->setBrush(fill);
    // Without this the brush would fill down to the zero line instead of to the lower edge. Both
    // graphs must belong to the same plot.
    upper->setChannelFillGraph(lower);
    upper->setName(QStringLiteral("Minimum bis Maximum"));
    return upper;
}

QCPLegend* add_legend(QCPAxisRect* rect, const QVector<double>& keys, const QVector<double>& values)
{
    auto* legend = new QCPLegend;
    // The visible ranges are read once, so they must be set before this call; later zooming does
    // not move the legend to another corner.
    const QCPRange x = rect->axis(QCPAxis::atBottom)->range();
    const QCPRange y = rect->axis(QCPAxis::atLeft)->range();
    const LegendCorner corner = best_legend_corner(std::span<const double>(keys.constData(), size_t(keys.size())),
        std::span<const double>(values.constData(), size_t(values.size())), x.lower, x.upper, y.lower, y.upper);
    Qt::Alignment alignment = Qt::AlignTop | Qt::AlignRight;
    switch (corner) {
    case LegendCorner::top_right:
        break;
    case LegendCorner::top_left:
        alignment = Qt::AlignTop | Qt::AlignLeft;
        break;
    case LegendCorner::bottom_right:
        alignment = Qt::AlignBottom | Qt::AlignRight;
        break;
    case LegendCorner::bottom_left:
        alignment = Qt::AlignBottom | Qt::AlignLeft;
        break;
    }
    rect->insetLayout()->addElement(legend, alignment);
    // Finding a layer by name needs the plot, which the legend only knows once it is in the rect's
    // inset layout.
    legend->setLayer(QStringLiteral("legend"));
    // Slightly translucent, so lines passing behind the legend remain faintly visible.
    legend->setBrush(QColor(255, 255, 255, 220));
    legend->setBorderPen(QPen(QColor(0xc0, 0xc0, 0xc0)));
    QFont font = rect->parentPlot()->font();
    font.setPointSizeF(8.0);
    legend->setFont(font);
    legend->setIconSize(22, 10);
    legend->setRowSpacing(0);
    return legend;
}

} // namespace hygrowart
