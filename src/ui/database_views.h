#pragma once

// The tabs "Smartphone", "E-Mail" and "Datenbank": the devices of one source of the measurement
// database as sub-tabs, each with a paged table of its minutes ("Tabelle") and a chart over its
// whole history ("Grafik"). Stores of millions of minutes must not block the window, so all of it
// is lazy and asynchronous: a tab loads only the device catalogue, a device only its visible
// inner page, pages hold 250 minutes, every query runs as a background job, and a result whose
// request was replaced by a newer one is dropped.

#include "common/worker_thread.h"
#include "database/view_queries.h"
#include "shell/database_view_rules.h"

#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStandardItemModel;
class QTabWidget;
class QTableView;
class QTimer;
class QVBoxLayout;

namespace hygrowart {

class AnalysisTabs;
class ChartWidget;
class DeviceRegistry;
class HygrowartApp;
class MeasurementDatabase;
class TableRegistry;

// What the tabs remember across rebuilds: the latest catalogue request per section, and the
// inner page ("Tabelle" or "Grafik") last chosen per section.
struct DatabaseViewMemory {
    std::map<std::string, std::string> catalogue_tokens;
    std::map<std::string, std::string> inner_choice;
};

struct DatabaseViewServices {
    std::function<std::shared_ptr<MeasurementDatabase>()> database;
    const DeviceRegistry* registry = nullptr;
    std::function<void(std::string name, WorkerThread::Body body)> run_in_background;
    std::function<void(std::function<void()>)> post_to_main;
    std::function<int()> scan_interval_seconds;
    TableRegistry* tables = nullptr; // may be null
    std::shared_ptr<DatabaseViewMemory> memory = std::make_shared<DatabaseViewMemory>();

    static DatabaseViewServices of(HygrowartApp& app, TableRegistry* tables);
};

class DatabaseDeviceView;

// One source tab's content, built anew whenever the tab is shown while stale.
class DatabaseSourceView : public QWidget {
    Q_OBJECT

public:
    // Requests the device catalogue at once.
    DatabaseSourceView(DatabaseSection section, DatabaseViewServices services, QWidget* parent = nullptr);

    const DatabaseSection& section() const { return _section; }
    // The device notebook once the catalogue is shown; null before and without devices.
    QTabWidget* devices() const { return _devices; }
    DatabaseDeviceView* device_view(int index) const;

private:
    void request_catalogue();
    void apply_catalogue(const std::string& token, std::vector<DeviceRecord> records, double seconds,
        const std::optional<std::string>& error);
    void show_catalogue(std::vector<DeviceRecord> records, double seconds);
    void activate_selected();
    void clear();

    DatabaseSection _section;
    DatabaseViewServices _services;
    QVBoxLayout* _layout = nullptr;
    QTabWidget* _devices = nullptr;
};

// One device of a source tab: its inner pages "Tabelle" and "Grafik".
class DatabaseDeviceView : public QWidget {
    Q_OBJECT

public:
    DatabaseDeviceView(
        DatabaseSection section, DeviceRecord device, DatabaseViewServices services, QWidget* parent = nullptr);

    // Loads what the visible inner page needs and remembers the choice for the section.
    void activate();
    void show_inner(const std::string& page); // "Tabelle" or "Grafik"

    const DeviceRecord& device() const { return _device; }
    QTableView* table() const { return _table; }
    QString table_info() const;
    QPushButton* load_button() const { return _load_button; }
    QString chart_status() const;
    ChartWidget* chart() const { return _chart; }
    // The controls, by caption ("Zeitraum", "Auflösung", "Darstellung", "Messwert", "Monat").
    QComboBox* chooser(const QString& caption) const;
    QSpinBox* week_box() const { return _week; }
    QLineEdit* day_field() const { return _day; }
    QCheckBox* band_box() const { return _band; }
    bool chart_loading() const { return _chart_loading; }
    bool chart_refresh_pending() const { return _chart_pending_refresh; }
    int chart_queries() const { return _chart_queries; }

    // A chart request as the controls make it (forced) or as a visit makes it.
    void request_chart(bool force = false);
    void schedule_chart();
    void request_page();

private:
    void build_table();
    void apply_page(
        const std::string& token, std::vector<TableRow> rows, double seconds, const std::optional<std::string>& error);
    void ensure_chart_controls();
    DatabaseChartConfiguration read_configuration() const;
    void apply_chart(
        const std::string& token, CachedChartRows rows, double seconds, const std::optional<std::string>& error);
    void show_in_chart_area(QWidget* content);
    void draw(const CachedChartRows& rows);

    DatabaseSection _section;
    DeviceRecord _device;
    DatabaseViewServices _services;
    QTabWidget* _inner = nullptr;
    QWidget* _table_page = nullptr;
    QWidget* _chart_page = nullptr;

    // Table
    QTableView* _table = nullptr;
    QStandardItemModel* _model = nullptr;
    QLabel* _info = nullptr;
    QPushButton* _load_button = nullptr;
    std::optional<std::int64_t> _before;
    std::int64_t _loaded = 0;
    bool _page_loading = false;
    std::string _page_token;

    // Chart
    bool _controls_built = false;
    QWidget* _chart_body = nullptr;
    QLabel* _chart_status = nullptr;
    std::map<QString, QComboBox*> _choosers;
    QSpinBox* _week = nullptr;
    QLineEdit* _day = nullptr;
    QCheckBox* _band = nullptr;
    ChartWidget* _chart = nullptr;
    QTimer* _debounce = nullptr;
    bool _chart_loading = false;
    bool _chart_built = false;
    bool _chart_pending_refresh = false;
    std::string _chart_token;
    DatabaseChartConfiguration _chart_configuration;
    std::string _chart_query_key;
    bool _chart_from_cache = false;
    ChartRowCache _chart_cache;
    int _chart_queries = 0; // queries sent to the store, for the views' tests
    std::deque<std::string> _run_ids; // what the drawn history rows point into
};

// Gives the notebook's three source tabs their content.
void install_database_views(AnalysisTabs& notebook, const DatabaseViewServices& services);

} // namespace hygrowart
