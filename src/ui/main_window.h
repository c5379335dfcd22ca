#pragma once

// The program's main window: header with the four status lines; the live table and the tabs
// join it with their own views. Closing it only hides it to the tray.

#include "shell/app_view.h"

#include <QMainWindow>

#include <array>
#include <functional>

class QLabel;

namespace hygrowart {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

    void set_status_line(StatusLine line, const QString& text);
    QString status_line(StatusLine line) const;
    // Called instead of closing when the user closes the window.
    void set_close_handler(std::function<void()> handler) { _close_handler = std::move(handler); }
    // Lets the window really close (at the end of the program).
    void allow_close() { _closing_allowed = true; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::array<QLabel*, 4> _status_lines {};
    std::function<void()> _close_handler;
    bool _closing_allowed = false;
};

// "1080x620+100+50" → the window's size and position; false when the text is not of that form.
bool apply_window_geometry(QWidget& window, const QString& geometry);
// The window's size and position in that form.
QString window_geometry_text(const QWidget& window);

} // namespace hygrowart
