#pragma once

// The window of a live airing notice: it asks for an acknowledgement, counts down the three
// hours it waits, and closes itself at zero. For its first 1.2 seconds it stays above every
// other window, so it is seen; after that it is an ordinary window.

#include "analysis/live_ventilation.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <string>

class QLabel;
class QTimer;

namespace hygrowart {

class VentilationNoticeWindow : public QWidget {
    Q_OBJECT

public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` lets tests move time; the window deletes itself when closed.
    explicit VentilationNoticeWindow(const LiveVentilationEvent& event, SteadyClock clock = {});

    QString countdown_text() const;
    // Shows the time left now and closes the window when none is left.
    void update_countdown();

private:
    SteadyClock _clock;
    std::chrono::steady_clock::time_point _expires_at;
    QLabel* _countdown = nullptr;
    QTimer* _ticker = nullptr;
};

// The open notices by "{address}:{detection second}"; a window leaves the map when it closes.
class VentilationNotices {
public:
    explicit VentilationNotices(VentilationNoticeWindow::SteadyClock clock = {});
    // A notice does not outlive the program: the open windows close with their owner.
    ~VentilationNotices();
    VentilationNotices(const VentilationNotices&) = delete;
    VentilationNotices& operator=(const VentilationNotices&) = delete;

    // Opens the notice's window, or raises it when the same event is already shown.
    VentilationNoticeWindow* show(const LiveVentilationEvent& event);
    std::size_t open_count() const;
    VentilationNoticeWindow* find(const std::string& key) const;

private:
    VentilationNoticeWindow::SteadyClock _clock;
    std::map<std::string, QPointer<VentilationNoticeWindow>> _open;
};

} // namespace hygrowart
