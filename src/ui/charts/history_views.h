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
// The registry must outlive the views; rows() and the scan interval are read at every drawing.

#include "identities/device_registry.h"
#include "ui/charts/comparison_source.h"
#include "ui/charts/lazy_notebook.h"

namespace hygrowart {

// The sub-tab label of an identity: its current display name, " (alt)" when archived.
QString identity_tab_label(const DeviceRegistry& registry, const DeviceIdentity& identity);

class LiveHistoryTables : public QTabWidget {
    Q_OBJECT

public:
    LiveHistoryTables(const DeviceRegistry& registry, RowsAccessor rows, QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowsAccessor _rows;
};

class LiveHistoryCharts : public LazyNotebook {
    Q_OBJECT

public:
    LiveHistoryCharts(const DeviceRegistry& registry, RowsAccessor rows, ScanIntervalAccessor scan_interval,
        QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowsAccessor _rows;
    ScanIntervalAccessor _scan_interval;
};

class AllMetricsView : public LazyNotebook {
    Q_OBJECT

public:
    AllMetricsView(const DeviceRegistry& registry, RowsAccessor rows, ScanIntervalAccessor scan_interval,
        QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowsAccessor _rows;
    ScanIntervalAccessor _scan_interval;
};

class CorrelationView : public LazyNotebook {
    Q_OBJECT

public:
    CorrelationView(const DeviceRegistry& registry, RowsAccessor rows, ScanIntervalAccessor scan_interval,
        QWidget* parent = nullptr);
    void rebuild();

private:
    const DeviceRegistry& _registry;
    RowsAccessor _rows;
    ScanIntervalAccessor _scan_interval;
};

} // namespace hygrowart
