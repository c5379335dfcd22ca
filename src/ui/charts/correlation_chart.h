#pragma once

// The correlation matrix of one quantity ("Korrelationen"): Pearson's r of every pair of
// identities over common time blocks as a cool-to-warm heat map from −1 to +1, each cell with
// its coefficient and the number of common blocks, "–" where there are too few or no spread.

#include "analysis/sensor_comparison.h"
#include "ui/charts/comparison_source.h"

#include <QWidget>

namespace hygrowart {

class ChartWidget;

class CorrelationChart : public QWidget {
    Q_OBJECT

public:
    // `identities` are identity_rows() of the registry, in registry order, their rows read from `rows`.
    CorrelationChart(QuantityDefinition quantity, std::vector<IdentityRows> identities, RowSource rows,
        ScanIntervalAccessor scan_interval, QWidget* parent = nullptr);

    void redraw();

    ChartWidget* chart() const { return _chart; }
    // The matrix of the last drawing.
    const CorrelationMatrix& matrix() const { return _matrix; }

private:
    QuantityDefinition _quantity;
    std::vector<IdentityRows> _identities;
    RowSource _rows;
    ScanIntervalAccessor _scan_interval;
    ChartWidget* _chart;
    CorrelationMatrix _matrix;
};

// The text of one cell: "–", or r with two decimals and "n={count}" on a second line.
QString correlation_cell_text(const CorrelationCell& cell);

} // namespace hygrowart
