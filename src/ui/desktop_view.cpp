#include "ui/desktop_view.h"

#include "shell/app_info.h"
#include "shell/hygrowart_app.h"
#include "ui/auxiliary_windows.h"
#include "ui/hover_help.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

namespace hygrowart {

DesktopView::DesktopView(HygrowartApp& app) : _app(app), _window(std::make_unique<MainWindow>())
{
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        install_hover_help(*application);
    }
    const QIcon icon = program_icon();
    if (!icon.isNull()) {
        QApplication::setWindowIcon(icon);
    }
    apply_window_geometry(*_window, QString::fromStdString(_app.settings().text("window_geometry")));
    _window->set_close_handler([this] { hide_window(); });
    _tray = std::make_unique<TrayIcon>(_app.settings(), [this](TrayEntry entry) { post(entry); });
    _tray->set_error_handler([this](const QString& text) { show_unexpected_error(text); });
    _tray->start();
    update_tray_title();
}

DesktopView::~DesktopView() = default;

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
    return _tray && _tray->visible();
}

void DesktopView::update_tray_title()
{
    const int reachable_seconds = static_cast<int>(_app.settings().number("reachable_seconds"));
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
    const bool tray = _tray->ensure_visible();
    // Without a tray a hidden start would leave no way to reach the program.
    if (start_hidden && tray) {
        return;
    }
    show_window();
}

void DesktopView::hide_window()
{
    if (!_tray->ensure_visible()) {
        QMessageBox::warning(_window.get(), QString::fromUtf8(APP_NAME),
            QStringLiteral("Das Tray-Symbol konnte nicht gestartet werden. Das Fenster bleibt deshalb sichtbar."));
        return;
    }
    try {
        _app.settings().set("window_geometry", window_geometry().toStdString());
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
    // The live table joins the window with its own view.
    update_tray_title();
}

void DesktopView::show_window()
{
    _window->setWindowState((_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    _window->show();
    _window->raise();
    _window->activateWindow();
}

bool DesktopView::show_tray_notice(const QString& title, const QString& text)
{
    return _tray->show_notice(title, text);
}

void DesktopView::show_unexpected_error(const QString& text)
{
    QMessageBox::critical(_window.get(), QString::fromUtf8(APP_NAME), QStringLiteral("Unerwarteter Fehler:\n") + text);
}

QString DesktopView::window_geometry() const
{
    return window_geometry_text(*_window);
}

void DesktopView::close_for_quit()
{
    _tray->stop();
    _window->allow_close();
    _window->close();
    QApplication::quit();
}

} // namespace hygrowart
