#pragma once

// One quantity of all sensors in one chart ("Alle Messwerte" and the live charts' "Alle Geräte"):
// values aggregated into time blocks, as mean, minimum, maximum or difference to a highlighted
// sensor, overlaid with a clickable legend or as small multiples on one time axis, with a
// device selection that hides sensors without losing data. Every choice redraws the chart.

#include "analysis/chart_rules.h"
#include "analysis/sensor_comparison.h"
#include "ui/charts/comparison_source.h"

#include <QWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QCPAxis;

namespace hygrowart {

class ChartWidget;

class AllMetricsChart : public QWidget {
    Q_OBJECT

public:
    // `identities` are identity_rows() of the registry, their rows read from `rows`; identities that
    // share an address are shown as one sensor. Nothing is drawn before redraw().
    AllMetricsChart(QuantityDefinition quantity, std::vector<IdentityRows> identities, RowSource rows,
        ScanIntervalAccessor scan_interval, QWidget* parent = nullptr);

    // Draws the chart with the current choices.
    void redraw();

    // The choices, as the controls set them; each redraws.
    void set_highlight(const QString& label); // empty: "Keine Hervorhebung"
    void set_statistic(BlockStatistic statistic);
    void set_small_multiples(bool small);
    void set_visible_keys(const std::set<std::string>& keys);
    const std::set<std::string>& visible_keys() const { return _visible; }
    // Opens the device selection window.
    void choose_devices();

    ChartWidget* chart() const { return _chart; }
    // The block length of the last drawing in seconds (0 before).
    std::int64_t block_seconds() const { return _block_seconds; }

private:
    struct Line;
    void draw_overlaid(const std::vector<Line>& lines, const QString& title, const QString& zone);
    void draw_small_multiples(const std::vector<Line>& lines, const QString& title, const QString& zone);
    void apply_value_range(QCPAxis* axis, double low, double high) const;

    QuantityDefinition _quantity;
    std::vector<IdentityRows> _series;
    // Of every sensor the chart may show, hidden ones included, so hiding one recolours none.
    std::map<std::string, SensorStyle> _styles; // by series key
    RowSource _rows;
    ScanIntervalAccessor _scan_interval;
    std::set<std::string> _visible;
    QComboBox* _highlight;
    QComboBox* _statistic;
    QComboBox* _arrangement;
    ChartWidget* _chart;
    std::int64_t _block_seconds = 0;
};

} // namespace hygrowart
