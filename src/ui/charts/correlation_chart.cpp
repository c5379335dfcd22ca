/*
 * Reduces the readings of each identity to block means, has correlation_matrix() compare them, and
 * paints the result as coloured cells with text on top. The constructor only builds the frame;
 * redraw() reads the rows afresh and replaces both the stored matrix and the drawing. The matrix
 * refers to identities by their index in the list of means, so that list has to stay in step with
 * _identities.
 */
#include "ui/charts/correlation_chart.h"

#include "ui/charts/chart_axes.h"
#include "ui/charts/chart_widget.h"

#include <qcustomplot.h>

#include <QVBoxLayout>

namespace hygrowart {

QString correlation_cell_text(const CorrelationCell& cell)
{
    // A cell without a coefficient shows the dash alone, without its count. Otherwise r = 0.876
    // over 42 blocks gives "0.88" above "n=42".
    if (!cell.r) {
        return QStringLiteral("–");
    }
    return QStringLiteral("%1\nn=%2").arg(QString::number(*cell.r, 'f', 2)).arg(cell.count);
}

CorrelationChart::CorrelationChart(QuantityDefinition quantity, std::vector<IdentityRows> identities, RowSource rows,
    ScanIntervalAccessor scan_interval, QWidget* parent)
    : QWidget(parent),
      _quantity(quantity),
      _identities(std::move(identities)),
      _rows(std::move(rows)),
      _scan_interval(std::move(scan_interval)),
      _chart(new ChartWidget)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(_chart);
}

void CorrelationChart::redraw()
{
    // The interval is asked for at every redraw, so a changed setting takes effect the next time.
    // An empty accessor counts as 60 seconds.
    const std::int64_t block_seconds = correlation_block_seconds(_scan_interval ? _scan_interval() : 60);
    std::vector<std::vector<BlockValue>> means;
    // Declared outside the loop so that its storage is reused from one identity to the next.
    std::vector<TimedValue> values;
    for (const IdentityRows& identity : _identities) {
        values.clear();
        identity.for_each(*_rows, [&](const JournalRow& row) {
            const auto instant = row.instant();
            // A row without a readable instant, or without a value for this quantity, is left out
            // and nothing is put in its place.
            const auto value = instant ? converted_value(row, _quantity) : std::nullopt;
            if (value) {
                values.push_back(
                    {std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch()).count(), *value});
            }
        });
        // An identity without any values still gets its entry; skipping it would shift the later
        // ones and put wrong names on the axes.
        means.push_back(aggregate_blocks(values, block_seconds, BlockStatistic::mean));
    }
    _matrix = correlation_matrix(means);
    _chart->clear();
    const int size = int(_matrix.size());
    // _matrix has already been replaced at this point, so matrix() reports the empty result while
    // the message is shown.
    if (size == 0) {
        _chart->show_message(QStringLiteral("Noch nicht genügend gemeinsame Messwerte vorhanden."));
        return;
    }
    QCustomPlot* plot = _chart->plot();
    QFont title_font = plot->font();
    title_font.setPointSizeF(10.5);
    title_font.setBold(true);
    const QString title = QStringLiteral("Korrelation: %1 [%2] · gleiches %3-s-Zeitfenster")
                              .arg(QString::fromUtf8(_quantity.title.data(), qsizetype(_quantity.title.size())),
                                  QString::fromUtf8(_quantity.unit.data(), qsizetype(_quantity.unit.size())))
                              .arg(block_seconds);
    plot->plotLayout()->addElement(0, 0, new QCPTextElement(plot, title, title_font));
    auto* rect = new QCPAxisRect(plot);
    plot->plotLayout()->addElement(1, 0, rect);
    // A stretch factor close to zero holds the title row at its minimum height and leaves the rest
    // to the matrix.
    plot->plotLayout()->setRowStretchFactor(0, 0.001);
    auto* scale = new QCPColorScale(plot);
    plot->plotLayout()->addElement(1, 1, scale);
    scale->setType(QCPAxis::atRight);
    scale->setLabel(QStringLiteral("Pearson r"));
    scale->setBarWidth(14);
    scale->axis()->setTicker(QSharedPointer<NiceStepTicker>::create(9, false));
    // The slanted names need a deep bottom margin on the matrix. Sharing the top and bottom
    // margins makes the colour bar begin and end level with the cells.
    auto* margins = new QCPMarginGroup(plot);
    rect->setMarginGroup(QCP::msTop | QCP::msBottom, margins);
    scale->setMarginGroup(QCP::msTop | QCP::msBottom, margins);

    QCPAxis* x = rect->axis(QCPAxis::atBottom);
    QCPAxis* y = rect->axis(QCPAxis::atLeft);
    auto x_names = QSharedPointer<QCPAxisTickerText>::create();
    auto y_names = QSharedPointer<QCPAxisTickerText>::create();
    for (int i = 0; i < size; ++i) {
        // A matrix position is not an identity index: members translates one into the other, so
        // identities absent from the matrix do not displace the names.
        const QString name = QString::fromStdString(_identities[_matrix.members[std::size_t(i)]].label);
        x_names->addTick(i, name);
        y_names->addTick(i, name);
    }
    x->setTicker(x_names);
    y->setTicker(y_names);
    x->setTickLabelRotation(-45); // read from the lower left up to the cell, ending under it
    x->setSubTicks(false);
    y->setSubTicks(false);
    x->grid()->setVisible(false);
    y->grid()->setVisible(false);
    // Cells are centred on whole numbers, so half a cell is added at either end: three identities
    // give −0.5 to 2.5.
    x->setRange(-0.5, size - 0.5);
    y->setRange(-0.5, size - 0.5);
    y->setRangeReversed(true); // the first identity in the top row
    // With no orientations set, dragging and the mouse wheel leave the matrix in place even in pan
    // mode.
    rect->setRangeDrag(Qt::Orientations());
    rect->setRangeZoom(Qt::Orientations());

    auto* map = new QCPColorMap(x, y);
    map->data()->setSize(size, size);
    // A colour map's range runs between the centres of its outer cells, here 0 to 2 for three
    // identities, not between their edges.
    map->data()->setRange(QCPRange(0, size - 1), QCPRange(0, size - 1));
    QCPColorGradient gradient = cool_to_warm_gradient();
    // Pairs without a coefficient are stored as NaN below; this gives them a light grey of their
    // own instead of a colour from the scale.
    gradient.setNanHandling(QCPColorGradient::nhNanColor);
    gradient.setNanColor(QColor(0xf4, 0xf4, 0xf4));
    // A colour scale hands its own gradient and range to the map, so both are set on the scale.
    map->setColorScale(scale);
    scale->setGradient(gradient);
    // The fixed range makes a colour mean the same r in every drawing, whatever the largest
    // coefficient present.
    scale->setDataRange(QCPRange(-1.0, 1.0));
    // Neighbouring cells are separate pairs, so blending their colours would show values that do
    // not exist.
    map->setInterpolate(false);
    QFont cell_font = plot->font();
    cell_font.setPointSizeF(8.0);
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            const CorrelationCell& cell = _matrix.cell(std::size_t(row), std::size_t(column));
            // setCell() takes the horizontal index first, hence column before row.
            map->data()->setCell(column, row, cell.r ? *cell.r : std::numeric_limits<double>::quiet_NaN());
            auto* text = new QCPItemText(plot);
            text->setClipAxisRect(rect);
            // The default axes are gone after clear(), so the position is tied to this rect's axes
            // before its coordinates are given in cell units.
            text->position->setAxes(x, y);
            text->position->setCoords(column, row);
            text->setPositionAlignment(Qt::AlignCenter);
            text->setTextAlignment(Qt::AlignCenter);
            text->setFont(cell_font);
            text->setText(correlation_cell_text(cell));
            // Strong colours at both ends of the scale need white text: r = −0.8 is written in
            // white, r = 0.3 and a missing coefficient in black.
            text->setColor(cell.r && std::abs(*cell.r) > 0.55 ? Qt::white : Qt::black);
        }
    }
    _chart->finish();
}

} // namespace hygrowart
