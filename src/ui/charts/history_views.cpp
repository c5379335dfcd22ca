#include "ui/charts/history_views.h"

#include "analysis/history_chart_data.h"
#include "analysis/sensor_comparison.h"
#include "ui/charts/all_metrics_chart.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/correlation_chart.h"
#include "ui/charts/history_chart.h"
#include "ui/charts/history_table_model.h"

#include <QHeaderView>
#include <QTableView>
#include <QTimer>

#include <memory>

namespace hygrowart {

QString identity_tab_label(const DeviceRegistry& registry, const DeviceIdentity& identity)
{
    return QString::fromStdString(registry.display_name(identity))
        + (identity.archived() ? QStringLiteral(" (alt)") : QString());
}

LiveHistoryTables::LiveHistoryTables(const DeviceRegistry& registry, RowsAccessor rows, QWidget* parent)
    : QTabWidget(parent), _registry(registry), _rows(std::move(rows))
{
}

void LiveHistoryTables::rebuild()
{
    while (count() > 0) {
        QWidget* page = widget(0);
        removeTab(0);
        delete page;
    }
    for (IdentityRows& entry : identity_rows(_registry, _rows(), true)) {
        const auto identity = _registry.by_id(entry.identity_id);
        if (!identity || entry.rows.empty()) {
            continue;
        }
        auto* table = new QTableView;
        auto* model = new HistoryTableModel(_registry, *identity, std::move(entry.rows), _rows, table);
        table->setModel(model);
        table->verticalHeader()->hide();
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        table->setWordWrap(false);
        QHeaderView* header = table->horizontalHeader();
        header->setMinimumSectionSize(25);
        header->setStretchLastSection(false);
        header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignTop);
        for (int column = 0; column < HistoryTableModel::COLUMN_COUNT; ++column) {
            header->resizeSection(column, HistoryTableModel::initial_width(column));
        }
        // Fitting the columns reads a sample of rows; done when the window is idle.
        QTimer::singleShot(0, table, [table] { table->resizeColumnsToContents(); });
        addTab(table, identity_tab_label(_registry, *identity));
    }
}

LiveHistoryCharts::LiveHistoryCharts(
    const DeviceRegistry& registry, RowsAccessor rows, ScanIntervalAccessor scan_interval, QWidget* parent)
    : LazyNotebook(parent), _registry(registry), _rows(std::move(rows)), _scan_interval(std::move(scan_interval))
{
}

void LiveHistoryCharts::rebuild()
{
    reset();
    auto live = std::make_shared<std::vector<IdentityRows>>(identity_rows(_registry, _rows(), true));
    for (const IdentityRows& entry : *live) {
        const auto identity = _registry.by_id(entry.identity_id);
        if (!identity || entry.rows.empty()) {
            continue;
        }
        add_lazy_tab(identity_tab_label(_registry, *identity), [this, live, id = entry.identity_id]() -> QWidget* {
            const auto found
                = std::find_if(live->begin(), live->end(), [&](const IdentityRows& e) { return e.identity_id == id; });
            const std::span<const JournalRow> rows = _rows();
            std::vector<HistoryInputRow> inputs;
            inputs.reserve(found->rows.size());
            for (const std::uint32_t index : found->rows) {
                if (index < rows.size()) {
                    inputs.push_back(history_input(rows[index]));
                }
            }
            auto* chart = new ChartWidget;
            draw_history_chart(*chart, history_chart_data(inputs, _scan_interval ? _scan_interval() : 60));
            return chart;
        });
    }
    add_lazy_tab(QStringLiteral("Alle Geräte"), [this, live]() -> QWidget* {
        std::vector<IdentityRows> with_rows;
        for (const IdentityRows& entry : *live) {
            if (!entry.rows.empty()) {
                with_rows.push_back(entry);
            }
        }
        // Temperature in °C with whole-number ticks on an axis that need not start at zero.
        auto* chart = new AllMetricsChart(all_metrics_quantities().front(), with_rows, _rows, _scan_interval);
        chart->redraw();
        return chart;
    });
}

AllMetricsView::AllMetricsView(
    const DeviceRegistry& registry, RowsAccessor rows, ScanIntervalAccessor scan_interval, QWidget* parent)
    : LazyNotebook(parent), _registry(registry), _rows(std::move(rows)), _scan_interval(std::move(scan_interval))
{
}

void AllMetricsView::rebuild()
{
    reset();
    auto identities = std::make_shared<std::vector<IdentityRows>>(identity_rows(_registry, _rows()));
    for (const QuantitySpec& quantity : all_metrics_quantities()) {
        add_lazy_tab(QString::fromUtf8(quantity.title.data(), qsizetype(quantity.title.size())),
            [this, identities, quantity]() -> QWidget* {
                auto* chart = new AllMetricsChart(quantity, *identities, _rows, _scan_interval);
                chart->redraw();
                return chart;
            });
    }
}

CorrelationView::CorrelationView(
    const DeviceRegistry& registry, RowsAccessor rows, ScanIntervalAccessor scan_interval, QWidget* parent)
    : LazyNotebook(parent), _registry(registry), _rows(std::move(rows)), _scan_interval(std::move(scan_interval))
{
}

void CorrelationView::rebuild()
{
    reset();
    auto identities = std::make_shared<std::vector<IdentityRows>>(identity_rows(_registry, _rows()));
    for (const QuantitySpec& quantity : correlation_quantities()) {
        add_lazy_tab(QString::fromUtf8(quantity.title.data(), qsizetype(quantity.title.size())),
            [this, identities, quantity]() -> QWidget* {
                auto* chart = new CorrelationChart(quantity, *identities, _rows, _scan_interval);
                chart->redraw();
                return chart;
            });
    }
}

} // namespace hygrowart
