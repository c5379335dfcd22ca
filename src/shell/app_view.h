#pragma once

// What the application core asks of its windows and its tray icon. The core never touches a
// widget; the desktop layer implements this on the main thread.

#include <QString>

#include <string>

namespace hygrowart {
struct LiveVentilationEvent;
}

namespace hygrowart {

// The main window's status lines, top to bottom.
enum class StatusLine { scan, proxy, peer, folder, mqtt };

class AppView {
public:
    virtual ~AppView() = default;

    virtual void set_status_line(StatusLine line, const QString& text) = 0;
    virtual void refresh_live_table() = 0;
    // The journal read at start reached the rows the views show (they went before the rows that
    // arrived since): views on screen that hold positions in those rows are built again.
    virtual void show_journal_rows() { refresh_live_table(); }
    // Brings the window back from the tray or from being minimised, to the front.
    virtual void show_window() = 0;
    // A balloon of the tray icon; false when the system cannot show one.
    virtual bool show_tray_notice(const QString& title, const QString& text) = 0;
    // The window of a live airing notice, which waits for an acknowledgement.
    virtual void show_ventilation_notice(const LiveVentilationEvent& event) = 0;
    // The settings dialog; each call opens another copy.
    virtual void show_settings() = 0;
    // The progress window of a download of the last `minutes` of the sensor's memory, started at once.
    virtual void read_device_memory(const std::string& address, int minutes) = 0;
    // The update centre, which checks at once.
    virtual void show_update_center() = 0;
    // "Unerwarteter Fehler:" in an error box; the program goes on.
    virtual void show_unexpected_error(const QString& text) = 0;
    // Size and position as width×height+x+y; empty without a window.
    virtual QString window_geometry() const = 0;
    // Takes the tray icon away and closes the window; the event loop ends after this.
    virtual void close_for_quit() = 0;
};

} // namespace hygrowart
