#pragma once

// The face of the program without a window or tray (`hygrowart --headless`, a collector near the
// sensors): what the windows would show goes to the log, and quitting ends the event loop.

#include "shell/app_view.h"

#include <map>

namespace hygrowart {

class HygrowartApp;

class HeadlessView : public AppView {
public:
    explicit HeadlessView(HygrowartApp& app) : _app(app) { }

    // Logged when the text changed.
    void set_status_line(StatusLine line, const QString& text) override;
    void refresh_live_table() override { }
    void show_window() override { }
    bool show_tray_notice(const QString& title, const QString& text) override;
    void show_ventilation_notice(const LiveVentilationEvent& event) override;
    void show_settings() override { }
    void show_update_center() override { }
    // Downloads at once; the progress and the outcome go to the log.
    void read_device_memory(const std::string& address, int minutes) override;
    void show_unexpected_error(const QString& text) override;
    // Empty: the window's saved size and place stay as they were.
    QString window_geometry() const override { return {}; }
    void close_for_quit() override;

private:
    HygrowartApp& _app;
    std::map<StatusLine, QString> _status;
};

} // namespace hygrowart
