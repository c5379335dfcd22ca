#include "ui/charts/chart_parts.h"

#include "ui/charts/chart_axes.h"

namespace hygrowart {

QVector<double> time_keys(const std::vector<Timestamp>& stamps)
{
    QVector<double> keys;
    keys.reserve(qsizetype(stamps.size()));
    for (const Timestamp& stamp : stamps) {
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
    grid->addElement(row + 1, column, rect);
    QFont ticks = plot->font();
    ticks.setPointSizeF(8.0);
    for (QCPAxis* axis : rect->axes()) {
        axis->setTickLabelFont(ticks);
        QFont label = plot->font();
        label.setPointSizeF(8.5);
        axis->setLabelFont(label);
    }
    rect->setupFullAxesBox(false);
    rect->axis(QCPAxis::atTop)->setTicks(false);
    rect->axis(QCPAxis::atRight)->setTicks(false);
    rect->axis(QCPAxis::atTop)->setTickLabels(false);
    rect->axis(QCPAxis::atRight)->setTickLabels(false);
    rect->axis(QCPAxis::atTop)->grid()->setVisible(false);
    rect->axis(QCPAxis::atRight)->grid()->setVisible(false);
    rect->setRangeDrag(Qt::Horizontal | Qt::Vertical);
    rect->setRangeZoom(Qt::Horizontal | Qt::Vertical);
    style_grid(rect);
    return rect;
}

QCPGraph* add_line(QCPAxisRect* rect, const QVector<double>& keys, const QVector<double>& values, const QColor& colour,
    double width, Qt::PenStyle style)
{
    QCPGraph* graph = rect->parentPlot()->addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
    QPen pen(colour, width);
    pen.setStyle(style);
    pen.setCapStyle(Qt::FlatCap);
    graph->setPen(pen);
    graph->setData(keys, values, true);
    graph->removeFromLegend();
    return graph;
}

QCPGraph* add_band(QCPAxisRect* rect, const ChartLine& low, const ChartLine& high, const QColor& colour)
{
    QColor fill = colour;
    fill.setAlphaF(0.18f);
    QCPGraph* lower = add_line(rect, time_keys(low.x), QVector<double>(low.y.begin(), low.y.end()), colour, 0);
    lower->setPen(Qt::NoPen);
    QCPGraph* upper = add_line(rect, time_keys(high.x), QVector<double>(high.y.begin(), high.y.end()), colour, 0);
    upper->setPen(Qt::NoPen);
    upper->setBrush(fill);
    upper->setChannelFillGraph(lower);
    upper->setName(QStringLiteral("Minimum bis Maximum"));
    return upper;
}

QCPLegend* add_legend(QCPAxisRect* rect, const QVector<double>& keys, const QVector<double>& values)
{
    auto* legend = new QCPLegend;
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
    legend->setLayer(QStringLiteral("legend"));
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
