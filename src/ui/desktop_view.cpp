#include "ui/desktop_view.h"

#include "shell/app_info.h"
#include "shell/hygrowart_app.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

namespace hygrowart {

DesktopView::DesktopView(HygrowartApp& app) : _app(app), _window(std::make_unique<MainWindow>(app))
{
    const QString icon_path = resource_path(QStringLiteral("assets/hygrowart_icon.png"));
    if (QFile::exists(icon_path)) {
        const QIcon icon(QPixmap(icon_path).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        QApplication::setWindowIcon(icon);
    }
    apply_window_geometry(*_window, QString::fromStdString(_app.settings().text("window_geometry")));
    _window->set_close_handler([this] { hide_window(); });
    _window->actions().hide_to_tray = [this] { hide_window(); };
}

DesktopView::~DesktopView() = default;

bool DesktopView::ensure_tray()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return false;
    }
    if (!_tray) {
        _tray = std::make_unique<QSystemTrayIcon>(QApplication::windowIcon());
        _tray->setToolTip(QString::fromUtf8(APP_NAME));
        auto* menu = new QMenu(_window.get());
        QAction* open = menu->addAction(QStringLiteral("Öffnen"));
        QObject::connect(open, &QAction::triggered, _window.get(), [this] { _app.ui_queue().put(TrayCommand::show); });
        QAction* scan = menu->addAction(QStringLiteral("Jetzt scannen"));
        QObject::connect(
            scan, &QAction::triggered, _window.get(), [this] { _app.ui_queue().put(TrayCommand::scan_now); });
        menu->addSeparator();
        QAction* quit = menu->addAction(QStringLiteral("Beenden"));
        QObject::connect(quit, &QAction::triggered, _window.get(), [this] { _app.ui_queue().put(TrayCommand::quit); });
        menu->setDefaultAction(open);
        _tray->setContextMenu(menu);
        QObject::connect(
            _tray.get(), &QSystemTrayIcon::activated, _window.get(), [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    _app.ui_queue().put(TrayCommand::show);
                }
            });
    }
    _tray->show();
    return _tray->isVisible();
}

bool DesktopView::tray_visible() const
{
    return _tray && _tray->isVisible();
}

void DesktopView::show_at_start(bool start_hidden)
{
    const bool tray = ensure_tray();
    // Without a tray a hidden start would leave no way to reach the program.
    if (start_hidden && tray) {
        return;
    }
    show_window();
}

void DesktopView::hide_window()
{
    if (!ensure_tray()) {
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
    _window->refresh_live_table();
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
    if (!tray_visible() || !QSystemTrayIcon::supportsMessages()) {
        return false;
    }
    _tray->showMessage(title, text);
    return true;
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
    if (_tray) {
        _tray->hide();
    }
    _window->allow_close();
    _window->close();
    QApplication::quit();
}

} // namespace hygrowart
