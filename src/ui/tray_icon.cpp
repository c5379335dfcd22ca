/*
 * Builds the tray icon's tooltip text from the latest journal rows and runs the icon itself. The
 * constructor sets up menu and icon but shows nothing; start() does that and schedules the notice.
 * Menu clicks and clicks on the icon leave through the _post callback as a TrayEntry, while the
 * autostart entry is handled here through AutostartAccess. Balloons need a visible icon, so
 * announce() goes through ensure_visible() first. Both announce() and toggle_autostart() write to
 * the shared settings and pass a failed save to _on_error.
 */
#include "ui/tray_icon.h"

#include "ui/ui_errors.h"

#include "common/number_text.h"

#include "shell/app_info.h"
#include "shell/app_settings.h"

#include <QAction>
#include <QFile>
#include <QLoggingCategory>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcTray, "Hygrowart")

namespace hygrowart {

namespace {

constexpr int ICON_SIZE = 64;
constexpr int ANNOUNCE_DELAY_MILLISECONDS = 700;

// Rounded as the live table and the balloons round.
QString number(std::optional<double> value, int decimals)
{
    // A missing reading becomes a dash, so a line can read "Keller –°C 55%" instead of showing a
    // false zero.
    if (!value) {
        return QStringLiteral("–");
    }
    return QString::fromStdString(fixed_decimals(*value, decimals));
}

} // namespace

// Filters, sorts, joins and then cuts, in that order, so a tooltip that is too long loses the
// names late in the alphabet.
QString tray_tooltip_text(const DeviceRegistry& registry, const std::map<std::string, JournalRow>& latest,
    const std::function<bool(const JournalRow&)>& is_reachable)
{
    struct Line {
        QString name;
        QString text;
    };
    std::vector<Line> lines;
    for (const DeviceIdentity& identity : registry.identities(false)) {
        const auto row = latest.find(identity.address());
        // An identity without a journal row is skipped before is_reachable runs, because there is
        // no row to pass to it.
        if (row == latest.end() || !is_reachable(row->second)) {
            continue;
        }
        const QString name = QString::fromStdString(registry.display_name(identity));
        // The three values go into one arg() call, which fills all places in a single pass. With
        // chained calls, a device name containing "%2" would itself be replaced.
        lines.push_back({name,
            QStringLiteral("%1 %2°C %3%")
                .arg(
                    name, number(row->second.temperature_c(), 1), number(row->second.relative_humidity_percent(), 0))});
    }
    // Names that differ only in case compare equal and keep the registry's order.
    std::stable_sort(lines.begin(), lines.end(),
        [](const Line& a, const Line& b) { return a.name.compare(b.name, Qt::CaseInsensitive) < 0; });
    QStringList texts;
    for (const Line& line : lines) {
        texts << line.text;
    }
    QString tooltip = texts.isEmpty() ? QString::fromUtf8(APP_NAME) + QStringLiteral("\nKeine Geräte erreichbar")
                                      : texts.join(u'\n');
    // The limit counts UTF-16 units. If unit 126, the last one that fits, opens a surrogate pair,
    // the cut moves from 127 to 126 and drops the whole character.
    if (tooltip.size() > TRAY_TOOLTIP_LIMIT) {
        // Never half a character outside the basic plane.
        const qsizetype cut
            = tooltip[TRAY_TOOLTIP_LIMIT - 1].isHighSurrogate() ? TRAY_TOOLTIP_LIMIT - 1 : TRAY_TOOLTIP_LIMIT;
        tooltip.truncate(cut);
    }
    return tooltip;
}

QIcon program_icon()
{
    const QString beside = resource_path(QStringLiteral("assets/hygrowart_icon.png"));
    QPixmap pixmap(QFile::exists(beside) ? beside : QStringLiteral(":/assets/hygrowart_icon.png"));
    if (pixmap.isNull()) {
        return {};
    }
    // The aspect ratio is kept, so a 128 × 64 image becomes 64 × 32.
    return QIcon(pixmap.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

AutostartAccess AutostartAccess::system()
{
    return {[] { return is_autostart_enabled(); }, [](bool enabled) { return set_autostart(enabled); }};
}

// The icon does not own its context menu. _menu is declared before _icon, so the icon is destroyed
// first and never points to a deleted menu.
TrayIcon::TrayIcon(
    AppSettings& settings, std::function<void(TrayEntry)> post, AutostartAccess autostart, QObject* parent)
    : QObject(parent),
      _settings(settings),
      _post(std::move(post)),
      _autostart_access(std::move(autostart)),
      _menu(std::make_unique<QMenu>()),
      _icon(std::make_unique<QSystemTrayIcon>(program_icon()))
{
    const auto entry = [this](const char16_t* label, TrayEntry kind) {
        QAction* action = _menu->addAction(QString::fromUtf16(label));
        connect(action, &QAction::triggered, this, guarded([this, kind] { _post(kind); }));
        return action;
    };
    QAction* show = entry(u"Messwerte anzeigen", TrayEntry::show);
    entry(u"Jetzt aktualisieren", TrayEntry::scan_now);
    entry(u"Einstellungen…", TrayEntry::settings);
    _menu->addSeparator();
    _autostart = _menu->addAction(QStringLiteral("Autostart"));
    _autostart->setCheckable(true);
    // Connected to triggered, not toggled: setChecked() in refresh_check_mark() emits only toggled
    // and so cannot start another switch.
    connect(_autostart, &QAction::triggered, this, guarded([this] { toggle_autostart(); }));
    entry(u"Hilfe", TrayEntry::help);
    entry(u"Info", TrayEntry::info);
    entry(u"Update-Center", TrayEntry::update);
    entry(u"Protokoll öffnen", TrayEntry::log);
    _menu->addSeparator();
    entry(u"Beenden", TrayEntry::quit);
    _menu->setDefaultAction(show);
    // The check mark always shows the entry as the system has it.
    connect(_menu.get(), &QMenu::aboutToShow, this, [this] { refresh_check_mark(); });
    refresh_check_mark();

    _icon->setContextMenu(_menu.get());
    _icon->setToolTip(QString::fromUtf8(APP_NAME));
    connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            _post(TrayEntry::show);
        }
    });
}

TrayIcon::~TrayIcon()
{
    _icon->hide();
}

void TrayIcon::start()
{
    ensure_visible();
    // With this as context, Qt drops the pending call if the object is destroyed first.
    QTimer::singleShot(ANNOUNCE_DELAY_MILLISECONDS, this, [this] { announce(); });
}

void TrayIcon::stop()
{
    _icon->hide();
}

bool TrayIcon::ensure_visible()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return false;
    }
    if (!_icon->isVisible()) {
        _icon->show();
    }
    // Visibility is read again because show() reports no result.
    if (!_icon->isVisible()) {
        qCCritical(lcTray) << "Tray-Symbol konnte nicht sichtbar gehalten werden";
    }
    return _icon->isVisible();
}

bool TrayIcon::visible() const
{
    return _icon->isVisible();
}

void TrayIcon::set_tooltip(const QString& text)
{
    _icon->setToolTip(text.left(TRAY_TOOLTIP_LIMIT));
}

QString TrayIcon::tooltip() const
{
    return _icon->toolTip();
}

bool TrayIcon::show_notice(const QString& title, const QString& text)
{
    if (!visible() || !QSystemTrayIcon::supportsMessages()) {
        return false;
    }
    _icon->showMessage(title, text, QSystemTrayIcon::Information);
    return true;
}

void TrayIcon::announce()
{
    if (!ensure_visible()) {
        return;
    }
    if (_settings.get(settings::tray_notice_version) == APP_VERSION) {
        return;
    }
    if (!show_notice(QStringLiteral("Tray-Symbol ist aktiv"),
            QStringLiteral("Hygrowart läuft im Windows-Infobereich. Schließen minimiert die App immer hierher."))) {
        // Nothing stored: the next start tries again.
        qCInfo(lcTray) << "Einmaliger Tray-Hinweis wird von diesem System nicht unterstützt";
        return;
    }
    // The timer's call is not wrapped in guarded(), so a failed save is caught here.
    try {
        _settings.set(settings::tray_notice_version, APP_VERSION);
        _settings.save();
    } catch (const std::exception& error) {
        if (_on_error) {
            _on_error(QString::fromUtf8(error.what()));
        }
    }
}

void TrayIcon::toggle_autostart()
{
    // The wish comes from the system's entry, not from the check mark, which Qt has already
    // flipped by the time of this call. Example: the entry is off, so wanted is true; if writing
    // fails and the entry is still off, false is stored and the mark is cleared again.
    const bool wanted = !_autostart_access.is_enabled();
    const bool written = _autostart_access.set(wanted);
    // A failed write is corrected by what the system really has.
    const bool state = written ? wanted : _autostart_access.is_enabled();
    try {
        _settings.set(settings::autostart, state);
        _settings.save();
    } catch (const std::exception& error) {
        if (_on_error) {
            _on_error(QString::fromUtf8(error.what()));
        }
    }
    refresh_check_mark();
}

void TrayIcon::refresh_check_mark()
{
    _autostart->setChecked(_autostart_access.is_enabled());
}

} // namespace hygrowart
