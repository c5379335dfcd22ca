#pragma once

// The desktop face of the program: the main window and the tray icon, shown and hidden as the
// application asks.

#include "shell/app_view.h"
#include "ui/device_memory_windows.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"
#include "ui/ventilation_notice.h"

#include <memory>

namespace hygrowart {

class TableRegistry;

class HygrowartApp;

class DesktopView : public AppView {
public:
    explicit DesktopView(HygrowartApp& app);
    ~DesktopView() override;

    MainWindow& window() { return *_window; }
    TrayIcon& tray() { return *_tray; }
    VentilationNotices& ventilation_notices() { return _notices; }
    bool tray_visible() const;
    // Rebuilds the tray tooltip from the registry and the latest readings.
    void update_tray_title();

    // Hides the window to the tray, or keeps it with a warning when there is no tray.
    void hide_window();
    // The start: hidden in the tray when asked and a tray exists, else the window.
    void show_at_start(bool start_hidden);

    void set_status_line(StatusLine line, const QString& text) override;
    void refresh_live_table() override;
    void show_journal_rows() override;
    void show_window() override;
    void show_settings() override;
    void show_update_center() override;
    void read_device_memory(const std::string& address, int minutes) override;
    bool show_tray_notice(const QString& title, const QString& text) override;
    void show_ventilation_notice(const LiveVentilationEvent& event) override;
    void show_unexpected_error(const QString& text) override;
    QString window_geometry() const override;
    void close_for_quit() override;

private:
    void post(TrayEntry entry);
    // The identity's tab of the live history tables to the front.
    void show_history_of(const std::string& address);
    // Reading a sensor's memory, with that tab to the front afterwards.
    DeviceMemoryServices memory_services();
    // Connects the window's menu entries and buttons to the column layout, the tray and the
    // auxiliary windows.
    void connect_window_actions();

    HygrowartApp& _app;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<TrayIcon> _tray;
    TableRegistry* _tables = nullptr; // owned by the window
    VentilationNotices _notices;
};

} // namespace hygrowart
