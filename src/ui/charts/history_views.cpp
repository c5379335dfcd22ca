/*
 * Turns the readings in memory into the tables and charts of the main window's tabs. Both ways in
 * start from a list of identities with row counts: install_live_views() hands AnalysisTabs
 * factories that make one page per request, while the four notebook classes add a sub-tab per
 * identity or quantity in rebuild(). Constructors only store their sources, so a notebook stays
 * empty until rebuild() is called. The lazy notebooks take one list of identities per rebuild and
 * share it among the builders that run later.
 */
#include "ui/charts/history_views.h"

#include "analysis/history_chart_data.h"
#include "analysis/sensor_comparison.h"
#include "ui/analysis_tabs.h"
#include "ui/charts/all_metrics_chart.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/correlation_chart.h"
#include "ui/charts/history_chart.h"
#include "ui/charts/history_table_model.h"
#include "ui/column_layout.h"
#include "ui/wrapped_header_view.h"

#include <QHeaderView>
#include <QPointer>
#include <QTableView>
#include <QTimer>

#include <memory>

namespace hygrowart {

QString identity_tab_label(const DeviceRegistry& registry, const DeviceIdentity& identity)
{
    return QString::fromStdString(registry.display_name(identity))
        + (identity.archived() ? QStringLiteral(" (alt)") : QString());
}

LiveHistoryTables::LiveHistoryTables(const DeviceRegistry& registry, RowSource rows, QWidget* parent)
    : QTabWidget(parent), _registry(registry), _rows(std::move(rows))
{
}

IdentityRowsCache::IdentityRowsCache(const DeviceRegistry& registry, RowSource rows, bool live_only)
    : _registry(registry), _rows(std::move(rows)), _live_only(live_only)
{
}

// Checks on every call whether the last count still holds, by comparing the row generation and a
// JSON snapshot of the identities. A recount replaces the vector, so a reference from here or a
// pointer from find() is good only until the next call of either.
const std::vector<IdentityRows>& IdentityRowsCache::groups()
{
    std::vector<nlohmann::ordered_json> identities;
    for (const DeviceIdentity& identity : _registry.identities(true)) {
        identities.push_back(identity.json());
    }
    const std::uint64_t generation = _rows->generation();
    // _valid forces the first count: generation 0 with no identities would equal the fields'
    // initial values.
    if (!_valid || generation != _generation || identities != _identities) {
        _groups = identity_rows(_registry, *_rows, _live_only);
        _generation = generation;
        _identities = std::move(identities);
        _valid = true;
    }
    return _groups;
}

const IdentityRows* IdentityRowsCache::find(const std::string& identity_id)
{
    for (const IdentityRows& entry : groups()) {
        if (entry.identity_id == identity_id) {
            return &entry;
        }
    }
    return nullptr;
}

// The model is a child of the table and is deleted with it. It is set before the header work
// because resizing by column needs the sections it brings. The initial widths hold until the
// posted fit runs; that timer is bound to the table and does nothing if the table is deleted
// first.
QTableView* make_history_table(
    const DeviceRegistry& registry, const IdentityRows& identity, RowSource rows, TableRegistry* tables)
{
    auto* table = new QTableView;
    auto* model = new HistoryTableModel(registry, identity, std::move(rows), table);
    table->setModel(model);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setWordWrap(false);
    WrappedHeaderView* header = tables != nullptr ? tables->register_table(table, HistoryTableModel::column_keys())
                                                  : install_wrapped_header(table, HistoryTableModel::column_keys());
    header->setMinimumSectionSize(25);
    for (int column = 0; column < HistoryTableModel::COLUMN_COUNT; ++column) {
        header->resizeSection(column, HistoryTableModel::initial_width(column));
    }
    // Fitting the columns reads a sample of rows; done when the window is idle.
    QTimer::singleShot(0, table, [table] { table->resizeColumnsToContents(); });
    return table;
}

ChartWidget* make_history_chart(const IdentityRows& identity, const IdentityRowSource& rows, int scan_interval)
{
    auto* chart = new ChartWidget;
    // The identity's rows only while the chart is made of them.
    const std::vector<JournalRow> drawn = identity.rows(rows);
    // The chart data takes row indices; here they select every row in order, so three rows give 0,
    // 1, 2.
    std::vector<std::uint32_t> indices(drawn.size());
    for (std::size_t index = 0; index < indices.size(); ++index) {
        indices[index] = static_cast<std::uint32_t>(index);
    }
    draw_history_chart(*chart, history_chart_data(drawn, indices, scan_interval));
    return chart;
}

QWidget* make_all_devices_chart(
    const std::vector<IdentityRows>& identities, RowSource rows, ScanIntervalAccessor scan_interval)
{
    // A filtered copy, since the caller's list may be shared with other sub-tabs and must stay
    // whole.
    std::vector<IdentityRows> with_rows;
    for (const IdentityRows& entry : identities) {
        if (entry.row_count > 0) {
            with_rows.push_back(entry);
        }
    }
    // Temperature in °C with whole-number ticks on an axis that need not start at zero.
    auto* chart = new AllMetricsChart(
        all_metrics_quantities().front(), std::move(with_rows), std::move(rows), std::move(scan_interval));
    chart->redraw();
    return chart;
}

void install_live_views(AnalysisTabs& notebook, const DeviceRegistry& registry, const RowSource& rows,
    const ScanIntervalAccessor& scan_interval, TableRegistry* tables)
{
    // Shared by the two factories that want live rows only, and kept alive by their copies of the
    // pointer. The other two views count the identities themselves, without the live-only flag.
    auto live = std::make_shared<IdentityRowsCache>(registry, rows, true);
    // The QPointer turns null when the table registry is destroyed before the notebook; tables
    // made after that get a wrapped header but are not registered.
    notebook.set_tab_factory("history",
        [&registry, rows, live, tables = QPointer<TableRegistry>(tables)](const TabRequest& request) -> QWidget* {
            const IdentityRows* entry = request.identity ? live->find(request.identity->id()) : nullptr;
            if (entry == nullptr) {
                return nullptr;
            }
            return make_history_table(registry, *entry, rows, tables.data());
        });
    notebook.set_tab_factory("charts", [rows, scan_interval, live](const TabRequest& request) -> QWidget* {
        if (!request.identity) {
            return make_all_devices_chart(live->groups(), rows, scan_interval);
        }
        const IdentityRows* entry = live->find(request.identity->id());
        if (entry == nullptr) {
            return nullptr;
        }
        // The interval accessor may be empty, and 60 stands in then. It is called for each chart,
        // so a changed interval reaches the next one built.
        return make_history_chart(*entry, *rows, scan_interval ? scan_interval() : 60);
    });
    // rebuild() must follow construction, as the constructor adds no sub-tabs.
    notebook.set_tab_factory("all_metrics", [&registry, rows, scan_interval](const TabRequest&) -> QWidget* {
        auto* view = new AllMetricsView(registry, rows, scan_interval);
        view->rebuild();
        return view;
    });
    notebook.set_tab_factory("correlations", [&registry, rows, scan_interval](const TabRequest&) -> QWidget* {
        auto* view = new CorrelationView(registry, rows, scan_interval);
        view->rebuild();
        return view;
    });
}

void LiveHistoryTables::rebuild()
{
    while (count() > 0) {
        // removeTab() takes a page out of the notebook without deleting it, so the page is fetched
        // first and deleted by hand.
        QWidget* page = widget(0);
        removeTab(0);
        delete page;
    }
    for (IdentityRows& entry : identity_rows(_registry, *_rows, true)) {
        const auto identity = _registry.by_id(entry.identity_id);
        if (!identity || entry.row_count == 0) {
            continue;
        }
        addTab(make_history_table(_registry, entry, _rows), identity_tab_label(_registry, *identity));
    }
}

LiveHistoryCharts::LiveHistoryCharts(
    const DeviceRegistry& registry, RowSource rows, ScanIntervalAccessor scan_interval, QWidget* parent)
    : LazyNotebook(parent), _registry(registry), _rows(std::move(rows)), _scan_interval(std::move(scan_interval))
{
}

void LiveHistoryCharts::rebuild()
{
    reset();
    // One snapshot of the counts for all builders below. It is not modified afterwards, so each
    // builder sees the identities the tabs were made from.
    auto live = std::make_shared<std::vector<IdentityRows>>(identity_rows(_registry, *_rows, true));
    for (const IdentityRows& entry : *live) {
        const auto identity = _registry.by_id(entry.identity_id);
        if (!identity || entry.row_count == 0) {
            continue;
        }
        // The label is fixed now, the chart is made later. The search in the builder always
        // succeeds, because the id was taken from this same unchanged list.
        add_lazy_tab(identity_tab_label(_registry, *identity), [this, live, id = entry.identity_id]() -> QWidget* {
            const auto found
                = std::find_if(live->begin(), live->end(), [&](const IdentityRows& e) { return e.identity_id == id; });
            return make_history_chart(*found, *_rows, _scan_interval ? _scan_interval() : 60);
        });
    }
    // Added last, even when no identity got a tab.
    add_lazy_tab(QStringLiteral("Alle Geräte"),
        [this, live]() -> QWidget* { return make_all_devices_chart(*live, _rows, _scan_interval); });
}

AllMetricsView::AllMetricsView(
    const DeviceRegistry& registry, RowSource rows, ScanIntervalAccessor scan_interval, QWidget* parent)
    : LazyNotebook(parent), _registry(registry), _rows(std::move(rows)), _scan_interval(std::move(scan_interval))
{
}

void AllMetricsView::rebuild()
{
    reset();
    auto identities = std::make_shared<std::vector<IdentityRows>>(identity_rows(_registry, *_rows));
    for (const QuantityDefinition& quantity : all_metrics_quantities()) {
        // The title is converted by data and length, so it needs no terminating null. The quantity
        // is copied into the builder, which outlives this loop.
        add_lazy_tab(QString::fromUtf8(quantity.title.data(), qsizetype(quantity.title.size())),
            [this, identities, quantity]() -> QWidget* {
                auto* chart = new AllMetricsChart(quantity, *identities, _rows, _scan_interval);
                chart->redraw();
                return chart;
            });
    }
}

CorrelationView::CorrelationView(
    const DeviceRegistry& registry, RowSource rows, ScanIntervalAccessor scan_interval, QWidget* parent)
    : LazyNotebook(parent), _registry(registry), _rows(std::move(rows)), _scan_interval(std::move(scan_interval))
{
}

void CorrelationView::rebuild()
{
    // Without this the old sub-tabs would stay beside the new ones.
    reset();
    auto identities = std::make_shared<std::vector<IdentityRows>>(identity_rows(_registry, *_rows));
    for (const QuantityDefinition& quantity : correlation_quantities()) {
        add_lazy_tab(QString::fromUtf8(quantity.title.data(), qsizetype(quantity.title.size())),
            [this, identities, quantity]() -> QWidget* {
                auto* chart = new CorrelationChart(quantity, *identities, _rows, _scan_interval);
                chart->redraw();
                return chart;
            });
    }
}

} // namespace hygrowart
