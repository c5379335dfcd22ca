#pragma once

// The window "Geräte und Namenszeiträume": every name period of the sensors with real
// measurements, and the registry's corrections — edit a stored name, a new name from now on,
// merge periods in time and undo a merge. The registry keeps every rule and saves each change;
// the window only asks, calls it and shows its state afresh.

#include "analysis/sensor_comparison.h"
#include "identities/device_registry.h"
#include "shell/app_settings.h"
#include "ui/user_prompts.h"

#include <QDialog>

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

class QPushButton;
class QStandardItemModel;
class QTableView;

namespace hygrowart {

class HygrowartApp;
class MainWindow;
class TableRegistry;

struct DeviceManagerServices {
    DeviceRegistry* registry = nullptr;
    AppSettings* settings = nullptr;
    // The rows of each identity, the addresses with live sightings, and the addresses the
    // measurement database holds minutes for.
    std::shared_ptr<const IdentityRowSource> rows;
    std::function<std::vector<std::string>()> live_addresses;
    std::function<std::vector<std::string>()> measured_addresses;
    // After a change: analyses stale, the main table and the shown history refreshed.
    std::function<void()> changed;
    // The program's tables for "Optimale Breite"; may be null.
    TableRegistry* tables = nullptr;

    static DeviceManagerServices of(HygrowartApp& app, MainWindow& window, TableRegistry* tables);
};

class DeviceManager : public QDialog {
    Q_OBJECT

public:
    // Merges adjacent same-name periods of the listed sensors, then fills the table.
    DeviceManager(DeviceManagerServices services, UserPrompts prompts, QWidget* parent = nullptr);

    // The buttons' work, also for tests; each acts on the selected lines.
    void edit_name();
    void rename_from_now();
    void merge_in_time();
    void unmerge();
    void toggle_complete_view();
    void toggle_optimal_width();

    QTableView* table() const { return _table; }
    bool complete_view() const { return _complete; }
    // The addresses listed, computed once at opening.
    const std::set<std::string>& shown_addresses() const { return _shown; }

private:
    void fill();
    // The selected period lines as (identity, period start) in selection order.
    std::vector<std::pair<std::string, std::string>> selected_periods() const;
    std::vector<std::string> selected_names() const;
    void after_change();
    QString registry_error_text(const std::exception& error) const;

    DeviceManagerServices _services;
    UserPrompts _prompts;
    std::set<std::string> _shown;
    bool _complete = false;
    std::map<int, std::pair<std::string, std::string>> _period_of_row; // table row → (identity, start)
    std::vector<int> _saved_widths; // "Optimale Breite": the widths before; empty when not in use

    QTableView* _table = nullptr;
    QStandardItemModel* _model = nullptr;
    std::vector<QPushButton*> _action_buttons;
    QPushButton* _view_button = nullptr;
    QPushButton* _width_button = nullptr;
};

// Opens a new device manager over `parent`; it deletes itself when closed.
DeviceManager* show_device_manager(QWidget* parent, DeviceManagerServices services, UserPrompts prompts);

} // namespace hygrowart
