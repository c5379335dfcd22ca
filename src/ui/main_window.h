#pragma once

// The program's main window: menu bar, header with icon, title and the four status lines, the
// row of buttons, and the notebook whose first tab is the live device table. Closing it only
// hides it to the tray.
//
// Functions that other parts of the program provide reach the window through MainWindowActions:
// each menu entry or button whose work lies elsewhere calls its action, and an empty action does
// nothing. The ones that work on the live table get it as their argument:
//   export_csv               App ▸ "Verlauf als CSV exportieren…"
//   import_smartphone        App ▸ "Smartphone-Sicherung importieren…"
//   import_email             App ▸ "E-Mail-/CSV-Daten importieren…"
//   import_menu(button)      button "Importieren…" (a pop-up below the button)
//   device_information       App ▸ "Geräteinformationen…" and the table's context menu; the
//                            device is selected_identity()
//   settings_dialog          App ▸ "Einstellungen…"
//   hide_to_tray             App ▸ "Ins Tray minimieren"
//   device_manager           button "Geräte"
//   read_device_memory       button "Gerätespeicher lesen" and the context menu; selected_identity()
//   columns_dialog(table)    Ansicht ▸ "Spalten auswählen…" and button "Spalten…"
//   optimal_width()          Ansicht ▸ "Optimale Breite" and the button: the toggle over all
//                            registered tables; set_optimal_width_label() relabels both
//   fit_table(table)         once after start, when the window is idle: fits the live table
//                            alone without touching the toggle
//   table_refreshed(table)   after every refresh of the live table: wrap its headings again
//                            (the model's UnwrappedHeadingRole, written back with
//                            setHeaderData) and update the tray's title
//   help, history_download_options, open_log, update_center, info
//                            the entries of the menu "Hilfe"
// "Jetzt aktualisieren" (F5), "Beenden", the table's own actions and the tabs need no action.
// The heading tips read the model's HeadingTipRole; a wrapping heading is put on the table with
// live_table().install_header(). The notebook's tabs take their content from
// notebook().set_tab_factory().

#include "shell/app_view.h"
#include "ui/analysis_tabs.h"
#include "ui/live_table_view.h"
#include "ui/user_prompts.h"

#include <QMainWindow>

#include <array>
#include <functional>

class QAction;
class QLabel;
class QPushButton;
class QTableView;

namespace hygrowart {

class HygrowartApp;

struct MainWindowActions {
    std::function<void()> export_csv;
    std::function<void()> import_smartphone;
    std::function<void()> import_email;
    std::function<void(QWidget* anchor)> import_menu;
    std::function<void()> device_information;
    std::function<void()> settings_dialog;
    std::function<void()> hide_to_tray;
    std::function<void()> device_manager;
    std::function<void()> read_device_memory;
    std::function<void(QTableView* table)> columns_dialog;
    std::function<void()> optimal_width;
    std::function<void(QTableView* table)> fit_table;
    std::function<void(QTableView* table)> table_refreshed;
    std::function<void()> help;
    std::function<void()> history_download_options;
    std::function<void()> open_log;
    std::function<void()> update_center;
    std::function<void()> info;
};

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(HygrowartApp& app, UserPrompts prompts = UserPrompts::standard(), QWidget* parent = nullptr);

    void set_actions(MainWindowActions actions) { _actions = std::move(actions); }
    MainWindowActions& actions() { return _actions; }

    void set_status_line(StatusLine line, const QString& text);
    QString status_line(StatusLine line) const;
    // Called instead of closing when the user closes the window.
    void set_close_handler(std::function<void()> handler) { _close_handler = std::move(handler); }
    // Lets the window really close (at the end of the program).
    void allow_close() { _closing_allowed = true; }

    LiveTable& live_table() { return *_live_table; }
    AnalysisTabs& notebook() { return *_notebook; }
    void refresh_live_table() { _live_table->refresh_table(); }

    // The live table's selection, for the functions that act on one device.
    std::optional<std::string> selected_identity_id() const { return _live_table->selected_identity_id(); }
    std::optional<DeviceIdentity> selected_identity() const { return _live_table->selected_identity(); }
    std::optional<std::string> selected_address() const { return _live_table->selected_address(); }

    // Double-click and "Live-Tabelle": the identity's sub-tab of the history.
    void open_selected_history();
    // "live", "smartphone", "email" or "database": shows that view; anything else does nothing.
    void open_source_view(const QString& source);
    // "Optimale Breite" or "Breiten zurücksetzen" on the button and the menu entry.
    void set_optimal_width_label(const QString& label);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_header(QWidget* parent);
    QWidget* build_buttons(QWidget* parent);
    void build_menus();
    // A slot for an action that may not be set: runs it when it is.
    std::function<void()> run(std::function<void()> MainWindowActions::*action);

    HygrowartApp& _app;
    UserPrompts _prompts;
    MainWindowActions _actions;
    LiveTable* _live_table = nullptr;
    AnalysisTabs* _notebook = nullptr;
    std::array<QLabel*, 5> _status_lines {};
    QPushButton* _optimal_width_button = nullptr;
    QAction* _optimal_width_entry = nullptr;
    std::function<void()> _close_handler;
    bool _closing_allowed = false;
};

// "1080x620+100+50" → the window's size and position; false when the text is not of that form.
bool apply_window_geometry(QWidget& window, const QString& geometry);
// Where the window opens on a screen whose free area is `available`. A geometry the window saved
// (with its position) is kept, only made to fit and moved onto that area. Without one (the
// default size alone, or nothing readable), the window takes a share of the area, centred:
// the default size is small for today's screens.
QRect window_rect_for(const QString& geometry, const QRect& available);
// The same for the window on the screen it opens on, applied.
void open_window_at(QWidget& window, const QString& geometry);
// The window's size and position in that form.
QString window_geometry_text(const QWidget& window);

} // namespace hygrowart
