#pragma once

// The tray icon: its menu, its tooltip listing the reachable sensors, the one-time notice per
// program version that the program lives there, balloons, and the "Autostart" entry. Entries
// other than "Autostart" only post a command; their handling runs on the main thread.

#include "identities/device_registry.h"
#include "identities/journal_row.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace hygrowart {

class AppSettings;

// The longest tooltip the Windows notification area shows.
inline constexpr int TRAY_TOOLTIP_LIMIT = 127;

// The entries that post a command.
enum class TrayEntry { show, scan_now, settings, help, info, update, log, quit };

// One line "{name} {temperature}°C {humidity}%" per identity that is not archived and whose
// address's latest row is reachable, sorted by current display name (case-folded); without any,
// the program's name and "Keine Geräte erreichbar". Cut after 127 characters. Always °C.
QString tray_tooltip_text(const DeviceRegistry& registry, const std::map<std::string, JournalRow>& latest,
    const std::function<bool(const JournalRow&)>& is_reachable);

// The program's icon: "assets/hygrowart_icon.png" beside the program, else the copy built into
// the program; 64 × 64 pixels.
QIcon program_icon();

// Reads and writes the autostart entry; tests replace the system's.
struct AutostartAccess {
    std::function<bool()> is_enabled;
    std::function<bool(bool enabled)> set;
    static AutostartAccess system();
};

class TrayIcon : public QObject {
    Q_OBJECT

public:
    TrayIcon(AppSettings& settings, std::function<void(TrayEntry)> post,
        AutostartAccess autostart = AutostartAccess::system(), QObject* parent = nullptr);
    ~TrayIcon() override;

    // Shows the icon with its tooltip and, 700 ms later, the one-time notice.
    void start();
    // Takes the icon away (at the end of the program).
    void stop();
    // True when the icon is visible or could be made visible now.
    bool ensure_visible();
    bool visible() const;

    void set_tooltip(const QString& text);
    QString tooltip() const;
    // A balloon; false when the system shows none.
    bool show_notice(const QString& title, const QString& text);
    // The notice "Tray-Symbol ist aktiv", shown once per program version.
    void announce();
    // "Autostart": writes the opposite of the entry's state and keeps the setting in step.
    void toggle_autostart();

    QMenu* menu() const { return _menu.get(); }
    QAction* autostart_action() const { return _autostart; }
    QSystemTrayIcon* icon() const { return _icon.get(); }
    // Shown instead of a failure to save the settings (the unexpected-error box).
    void set_error_handler(std::function<void(const QString&)> handler) { _on_error = std::move(handler); }

private:
    void refresh_check_mark();

    AppSettings& _settings;
    std::function<void(TrayEntry)> _post;
    AutostartAccess _autostart_access;
    std::function<void(const QString&)> _on_error;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
    QAction* _autostart = nullptr;
};

} // namespace hygrowart
