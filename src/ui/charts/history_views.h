#pragma once

// The contents of the main window's tabs that show the readings in memory. Each is a notebook
// the main window hosts as it is; the window calls rebuild() when the tab is shown after being
// marked stale (new readings, renamed devices). Nothing here updates itself.
//
//   LiveHistoryTables  "Live-Tabelle":    one table per identity with live readings
//   LiveHistoryCharts  "Live-Grafiken":   one history chart per such identity and "Alle Geräte"
//   AllMetricsView     "Alle Messwerte":  one all-metrics chart per quantity
//   CorrelationView    "Korrelationen":   one correlation matrix per quantity
//
// Charts are drawn when their sub-tab is first selected (the first as soon as the window is
// idle), one at a time, and kept until the next rebuild; tables are filled at rebuild.
// The registry must outlive the views; the rows and the scan interval are read at every drawing.

#include "analysis/sensor_comparison.h"
#include "identities/device_registry.h"
#include "ui/charts/comparison_source.h"
#include "ui/charts/lazy_notebook.h"

class QTableView;

namespace hygrowart {

class AnalysisTabs;
class ChartWidget;
class TableRegistry;

// Every identity with the number of its rows, counted again only when rows were added or an
// identity changed (renamed, merged, archived), so that the sub-tabs of one rebuild share one count.
class IdentityRowsCache {
public:
    IdentityRowsCache(const DeviceRegistry& registry, RowSource rows, bool live_only);
    const std::vector<IdentityRows>& groups();
    // The identity's entry; null when it has none.
    const IdentityRows* find(const std::string& identity_id);

private:
    const DeviceRegistry& _registry;
    RowSource _rows;
    bool _live_only;
    std::uint64_t _generation = 0;
    std::vector<nlohmann::ordered_json> _identities;
    std::vector<IdentityRows> _groups;
    bool _valid = false;
};

// The sub-tab contents the views are made of. A history table has the wrapped heading row and,
// given `tables`, takes part in "Optimale Breite" as long as it exists.
QTableView* make_history_table(
    const DeviceRegistry& registry, const IdentityRows& identity, RowSource rows, TableRegistry* tables = nullptr);
ChartWidget* make_history_chart(const IdentityRows& identity, const IdentityRowSource& rows, int scan_interval);
// "Alle Geräte": the temperature of every identity that has rows.
QWidget* make_all_devices_chart(
    const std::vector<IdentityRows>& identities, RowSource rows, ScanIntervalAccessor scan_interval);

// Gives the main window's notebook its "Live-Tabelle", "Live-Grafiken", "Alle Messwerte" and
// "Korrelationen" contents. The registry must outlive the notebook. The history tables join
// `tables` (when given) for as long as it exists.
void install_live_views(AnalysisTabs& notebook, const DeviceRegistry& registry, const RowSource& rows,
    const ScanIntervalAccessor& scan_interval, TableRegistry* tables = nullptr);

// The sub-tab label of an identity: its current display name, " (alt)" when archived.
QString identity_tab_label(const DeviceRegistry& registry, const DeviceIdentity& identity);

class LiveHistoryTables : public QTabWidget {
    Q_OBJECT

public:
    LiveHistoryTables(const DeviceRegistry& registry, RowSource rows, QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowSource _rows;
};

class LiveHistoryCharts : public LazyNotebook {
    Q_OBJECT

public:
    LiveHistoryCharts(
        const DeviceRegistry& registry, RowSource rows, ScanIntervalAccessor scan_interval, QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowSource _rows;
    ScanIntervalAccessor _scan_interval;
};

class AllMetricsView : public LazyNotebook {
    Q_OBJECT

public:
    AllMetricsView(
        const DeviceRegistry& registry, RowSource rows, ScanIntervalAccessor scan_interval, QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowSource _rows;
    ScanIntervalAccessor _scan_interval;
};

class CorrelationView : public LazyNotebook {
    Q_OBJECT

public:
    CorrelationView(
        const DeviceRegistry& registry, RowSource rows, ScanIntervalAccessor scan_interval, QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowSource _rows;
    ScanIntervalAccessor _scan_interval;
};

} // namespace hygrowart
