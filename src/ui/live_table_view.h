#pragma once

// The "Geräte" tab: the live device table with its hint line. Owns the table's order, its
// selection across refreshes, renaming from the table, the temperature unit and the context
// menus. What happens outside the table (history tabs, charts, device information, the sensor's
// memory, a scan) is asked for through the signals.

#include "shell/live_table_rows.h"
#include "ui/user_prompts.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QHeaderView;
class QTableView;

namespace hygrowart {

class HygrowartApp;
class LiveTableModel;

class LiveTable : public QWidget {
    Q_OBJECT

public:
    LiveTable(HygrowartApp& app, UserPrompts prompts, QWidget* parent = nullptr);

    QTableView* view() const { return _view; }
    LiveTableModel* model() const { return _model; }
    // "Now" for the reachability column; the system clock unless a test sets another.
    void set_clock(std::function<Timestamp()> clock) { _clock = std::move(clock); }

    // Rebuilds every row from the rows in memory (only the new ones are counted again).
    void refresh_table();
    // A heading click: the same column again flips the direction, another sorts ascending.
    void sort_by(std::string_view key);
    const std::string& sort_column() const { return _sort_column; }
    bool sort_reverse() const { return _sort_reverse; }

    std::optional<std::string> selected_identity_id() const;
    std::optional<DeviceIdentity> selected_identity() const;
    std::optional<std::string> selected_address() const;
    // Selects the identity's row when it is listed; false otherwise.
    bool select_identity(const std::string& identity_id);
    // The registry identities with at least one live row, in registry order.
    std::vector<DeviceIdentity> live_identities();

    // F2, "Gerät benennen" and the context menu.
    void rename_selected();
    // "C", "F" or "K"; anything else is ignored.
    void set_temperature_unit(const QString& unit);
    // Shows exactly these columns in this order (unknown keys are skipped).
    void display_columns(const std::vector<std::string>& keys);
    // The displayed column keys in display order.
    std::vector<std::string> displayed_columns() const;
    // Puts a heading of another kind (the wrapping one) on the table and keeps sorting, the
    // unit menu and the displayed columns working with it. The table takes it over.
    void install_header(QHeaderView* header);

    // The pop-ups; positions in the heading's and the table area's coordinates.
    void heading_context_menu(const QPoint& position);
    void table_context_menu(const QPoint& position);

    // Shows "Bitte zuerst ein Gerät markieren." when nothing is selected.
    bool require_selection();

signals:
    void history_requested(); // double-click, "Live-Tabelle"
    void live_chart_requested(); // "Live-Grafik"
    void device_information_requested();
    void device_memory_requested();
    void scan_requested();
    // After every refresh: headings are wrapped again and the tray's title follows.
    void refreshed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void connect_header();
    void show_sort_indicator();

    HygrowartApp& _app;
    UserPrompts _prompts;
    std::function<Timestamp()> _clock;
    QTableView* _view = nullptr;
    LiveTableModel* _model = nullptr;
    std::string _sort_column = "name";
    bool _sort_reverse = false;
};

} // namespace hygrowart
