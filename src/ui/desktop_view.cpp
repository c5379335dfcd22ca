/*
 * Connects the main window, the tray icon and the auxiliary windows with the application object.
 * Menu entries and buttons of the window call straight into the dialogs, while tray entries travel
 * through the application's UI queue and are run by whoever reads it. Calls from the application
 * are forwarded to the window or the tray, and a refresh of the live table also renews the tray
 * tooltip. The window exists before its actions are connected, and the tray before its tooltip is
 * first written. The window hides to the tray as long as a tray icon can be shown.
 */
#include "ui/desktop_view.h"

#include "shell/app_info.h"
#include "shell/hygrowart_app.h"
#include "ui/auxiliary_windows.h"
#include "ui/charts/history_views.h"
#include "ui/column_layout.h"
#include "ui/columns_dialog.h"
#include "ui/database_views.h"
#include "ui/device_information_dialog.h"
#include "ui/device_manager.h"
#include "ui/device_memory_windows.h"
#include "ui/hover_help.h"
#include "ui/import_dialogs.h"
#include "ui/qt_texts.h"
#include "ui/settings_dialog.h"
#include "ui/ui_errors.h"
#include "ui/update_center.h"
#include "ui/ventilation_view.h"
#include "ui/wrapped_header_view.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>

namespace hygrowart {

// The tooltip is written last because update_tray_title() dereferences _tray, which is created
// only after the window's actions are connected.
DesktopView::DesktopView(HygrowartApp& app) : _app(app), _window(std::make_unique<MainWindow>(app))
{
    // The cast gives null when the running instance is no QApplication or there is none; the
    // application-wide hover help and German Qt texts are then left out.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        install_hover_help(*application);
        install_german_qt_texts(*application);
    }
    const QIcon icon = program_icon();
    if (!icon.isNull()) {
        QApplication::setWindowIcon(icon);
    }
    // Reads back the geometry text that hide_window() stores, so the window reopens where it was
    // last hidden.
    open_window_at(*_window, QString::fromStdString(_app.settings().get(settings::window_geometry)));
    // Closing the window therefore hides it instead of ending the program; close_for_quit() has to
    // lift this with allow_close() first.
    _window->set_close_handler([this] { hide_window(); });
    _window->actions().hide_to_tray = [this] { hide_window(); };
    connect_window_actions();
    _tray = std::make_unique<TrayIcon>(_app.settings(), [this](TrayEntry entry) { post(entry); });
    _tray->set_error_handler([this](const QString& text) { show_unexpected_error(text); });
    // This handler is global and captures this, so the destructor has to take it out again.
    set_unexpected_error_handler([this](const QString& text) { show_unexpected_error(text); });
    _tray->start();
    update_tray_title();
}

DesktopView::~DesktopView()
{
    // An empty handler replaces the one capturing this before the members are destroyed; otherwise
    // a later error report would reach a view that is gone.
    set_unexpected_error_handler({});
}

void DesktopView::connect_window_actions()
{
    LiveTable& live = _window->live_table();
    // The keys follow the order of LIVE_COLUMNS, while the tips are looked up by key, so their
    // order does not matter.
    std::vector<std::string> keys;
    std::map<std::string, QString> tips;
    for (const LiveColumn& column : LIVE_COLUMNS) {
        keys.emplace_back(column.key);
        tips[std::string(column.key)] = QString::fromUtf8(column.tip.data(), static_cast<qsizetype>(column.tip.size()));
    }
    // The wrapping heading row goes in through the live table, which keeps its sorting, unit
    // menu and displayed columns working with it.
    auto* header = new WrappedHeaderView(live.view());
    // Interactive sections keep the width the user drags them to, and without a stretched last
    // section no column grows on its own to fill the window.
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    live.install_header(header);
    // The window is the parent and deletes the registry, so _tables is a plain pointer that is
    // valid just as long as _window. The connection below has the window as its context and ends
    // with it too.
    _tables = new TableRegistry(_window.get());
    _tables->register_table(live.view(), keys, tips);
    QObject::connect(_tables, &TableRegistry::optimised_changed, _window.get(),
        [this] { _window->set_optimal_width_label(_tables->toggle_label()); });

    MainWindowActions& actions = _window->actions();
    actions.optimal_width = [this] { _tables->optimize_columns(); };
    actions.fit_table = [this](QTableView* table) { _tables->optimize_columns(table); };
    // Runs after a table got new rows: the column registry hears of them first, then the heading
    // row is laid out again, and the tray tooltip follows the new readings.
    actions.table_refreshed = [this](QTableView* table) {
        _tables->rows_changed(table);
        _apply_tree_heading_layout(*table);
        update_tray_title();
    };
    // The choices are built anew for each opening and carry all live columns in their fixed order;
    // the displayed columns are handed over separately as the current choice.
    actions.columns_dialog = [this](QTableView*) {
        LiveTable& table = _window->live_table();
        std::vector<ColumnChoice> choices;
        choices.reserve(LIVE_COLUMNS.size());
        for (const LiveColumn& column : LIVE_COLUMNS) {
            choices.push_back({std::string(column.key),
                QString::fromUtf8(column.heading.data(), static_cast<qsizetype>(column.heading.size()))});
        }
        show_columns_dialog(
            _window.get(), choices, table.displayed_columns(), [this](const std::vector<std::string>& chosen) {
                // Fetched again through the window, because the reference of the enclosing
                // function is not captured and the choice may arrive after that function has
                // returned.
                LiveTable& target = _window->live_table();
                apply_column_choice(*target.view(), chosen, _app.settings(), *_tables);
                target.display_columns(chosen);
            });
    };
    actions.export_csv = [this] { export_journal_csv(_window.get(), _app.history(), _app.registry()); };
    actions.help = [this] { show_help(_window.get()); };
    actions.info = [this] { show_info(_window.get(), QString::fromStdString(_app.installation_id())); };
    actions.open_log = [this] { open_log_file(_window.get(), _app.data_folder()); };
    actions.settings_dialog = [this] { show_settings(); };
    actions.update_center = [this] { show_update_center(); };
    actions.import_menu
        = [this](QWidget*) { show_import_menu(_window.get(), ImportServices::of(_app), UserPrompts::standard()); };
    actions.import_smartphone
        = [this] { import_smartphone_backup(_window.get(), ImportServices::of(_app), UserPrompts::standard()); };
    actions.import_email
        = [this] { import_email_csv(_window.get(), ImportServices::of(_app), UserPrompts::standard()); };
    actions.read_device_memory = [this] {
        read_selected_device_memory(
            _window.get(), _window->selected_identity(), memory_services(), UserPrompts::standard());
    };
    actions.history_download_options = [this] { show_history_options(_window.get()); };
    // Without a selection the name stays empty and the call still goes through, as
    // show_selected_device_information() is the one that asks for a selection.
    actions.device_information = [this] {
        const std::optional<DeviceIdentity> selected = _window->selected_identity();
        const QString name = selected ? QString::fromStdString(_app.registry().display_name(*selected)) : QString();
        show_selected_device_information(
            _window.get(), selected, name, DeviceInformationServices::of(_app), UserPrompts::standard());
    };
    actions.device_manager = [this] {
        show_device_manager(_window.get(), DeviceManagerServices::of(_app, *_window, _tables), UserPrompts::standard());
    };

    // The rows only grow at their end, on the main thread, so the views may remember them by index.
    // The history tables join the live table in "Optimale Breite".
    install_live_views(
        _window->notebook(), _app.registry(), _app.row_source(),
        [this] { return _app.settings().get(settings::scan_interval_seconds); }, _tables);
    // This and the neighbouring installers receive the _tables pointer, so the registry has to be
    // created before them.
    install_database_views(_window->notebook(), DatabaseViewServices::of(_app, _tables));
    install_ventilation_view(_window->notebook(), VentilationViewServices::of(_app, _tables));
}

// Five entries travel as a TrayCommand value; help, info and log travel as a callback that
// captures this and opens its window when the queue is worked off.
void DesktopView::post(TrayEntry entry)
{
    // Every entry only puts a message on the event queue; the main thread runs it.
    const auto on_main_thread
        = [this](std::function<void()> function) { _app.ui_queue().put(UiCallback {std::move(function)}); };
    switch (entry) {
    case TrayEntry::show:
        _app.ui_queue().put(TrayCommand::show);
        break;
    case TrayEntry::scan_now:
        _app.ui_queue().put(TrayCommand::scan_now);
        break;
    case TrayEntry::settings:
        _app.ui_queue().put(TrayCommand::settings);
        break;
    case TrayEntry::update:
        _app.ui_queue().put(TrayCommand::update);
        break;
    case TrayEntry::quit:
        _app.ui_queue().put(TrayCommand::quit);
        break;
    case TrayEntry::help:
        on_main_thread([this] { show_help(_window.get()); });
        break;
    case TrayEntry::info:
        on_main_thread([this] { show_info(_window.get(), QString::fromStdString(_app.installation_id())); });
        break;
    case TrayEntry::log:
        on_main_thread([this] { open_log_file(_window.get(), _app.data_folder()); });
        break;
    }
}

bool DesktopView::tray_visible() const
{
    // False as well while the constructor has not yet created the tray.
    return _tray && _tray->visible();
}

// A reading counts as reachable up to and including the configured age. With 120 seconds a reading
// 120 seconds old still counts and one 121 seconds old does not; one from 30 seconds ahead gives
// -30, which is below the limit. A row without an instant never counts.
void DesktopView::update_tray_title()
{
    const int reachable_seconds = _app.settings().get(settings::reachable_seconds);
    // Taken once, so that all devices of one tooltip are judged against the same moment.
    const auto now = std::chrono::system_clock::now();
    const auto is_reachable = [&](const JournalRow& row) {
        // A reading from the future counts as reachable.
        const auto instant = row.instant();
        return instant && now - *instant <= std::chrono::seconds(reachable_seconds);
    };
    _tray->set_tooltip(tray_tooltip_text(_app.registry(), _app.latest(), is_reachable));
}

void DesktopView::show_at_start(bool start_hidden)
{
    // Called before the decision, so a start with a visible window brings up the tray icon as
    // well.
    const bool tray = _tray->ensure_visible();
    // Without a tray a hidden start would leave no way to reach the program.
    if (start_hidden && tray) {
        return;
    }
    show_window();
}

// The window may vanish only when a tray icon is there to bring it back; otherwise it stays and a
// warning says why.
void DesktopView::hide_window()
{
    if (!_tray->ensure_visible()) {
        QMessageBox::warning(_window.get(), QString::fromUtf8(APP_NAME),
            QStringLiteral("Das Tray-Symbol konnte nicht gestartet werden. Das Fenster bleibt deshalb sichtbar."));
        return;
    }
    // The geometry is stored before the window is hidden. If setting or saving it throws, the
    // window hides nevertheless and the error is shown in a box of its own.
    try {
        _app.settings().set(settings::window_geometry, window_geometry().toStdString());
        _app.settings().save();
    } catch (const std::exception& error) {
        _window->hide(); // hidden all the same
        show_unexpected_error(QString::fromUtf8(error.what()));
        return;
    }
    _window->hide();
}

void DesktopView::set_status_line(StatusLine line, const QString& text)
{
    _window->set_status_line(line, text);
}

void DesktopView::refresh_live_table()
{
    _window->refresh_live_table();
    // The live table joins the window with its own view.
    update_tray_title();
}

// Besides the live table only the tab in front is refreshed here; the other sections are not
// touched.
void DesktopView::show_journal_rows()
{
    refresh_live_table();
    AnalysisTabs& notebook = _window->notebook();
    notebook.refresh_section(notebook.section_at(notebook.currentIndex()), true);
}

void DesktopView::show_window()
{
    // Clears just the minimised bit and keeps the rest, so a maximised window that was minimised
    // comes back maximised.
    _window->setWindowState((_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void DesktopView::show_settings()
{
    show_settings_dialog(_window.get(), SettingsDialogServices::of(_app), UserPrompts::standard());
}

void DesktopView::show_update_center()
{
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function of the same name.
    hygrowart::show_update_center(_window.get(), UpdateCenterServices::of(_app));
}

void DesktopView::read_device_memory(const std::string& address, int minutes)
{
    start_device_memory_read(_window.get(), memory_services(), address, minutes, UserPrompts::standard());
}

DeviceMemoryServices DesktopView::memory_services()
{
    // The callback carries the address of the sensor that was read, and show_history_of() turns it
    // into a tab.
    return DeviceMemoryServices::of(_app, [this](const std::string& address) { show_history_of(address); });
}

// The section is selected before the identity inside it. An address without an active identity
// leaves the notebook as it is.
void DesktopView::show_history_of(const std::string& address)
{
    // The history tables list live rows only; the tab shows at least the sensor's newest ones.
    if (const std::optional<DeviceIdentity> identity = _app.registry().active_for_address(address)) {
        _window->notebook().select_section("history");
        _window->notebook().select_history_identity(identity->id());
    }
}

bool DesktopView::show_tray_notice(const QString& title, const QString& text)
{
    return _tray->show_notice(title, text);
}

void DesktopView::show_ventilation_notice(const LiveVentilationEvent& event)
{
    _notices.show(event);
}

void DesktopView::show_unexpected_error(const QString& text)
{
    // Not modal: the box must not hold up whatever reported the error, nor the program.
    auto* box = new QMessageBox(QMessageBox::Critical, QString::fromUtf8(APP_NAME),
        QStringLiteral("Unerwarteter Fehler:\n") + text, QMessageBox::Ok, _window.get());
    box->setObjectName(QStringLiteral("unexpected_error_box"));
    // No pointer to the box is kept, so it has to delete itself on closing. Each error gets its
    // own box, and several can be open at once.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

QString DesktopView::window_geometry() const
{
    return window_geometry_text(*_window);
}

// The order matters: allow_close() has to precede close(), since the close handler set in the
// constructor answers a close by hiding the window. The explicit quit() ends the event loop
// without relying on the last window being closed.
void DesktopView::close_for_quit()
{
    _tray->stop();
    _window->allow_close();
    _window->close();
    QApplication::quit();
}

} // namespace hygrowart
