/*
 * Shows one window per ventilation event key and closes it on acknowledgement or when its lifetime
 * runs out. VentilationNotices::show() raises the window already open for the key or makes a new
 * one, which then runs on its own: a timer ticks each second, and update_countdown() compares the
 * clock with the fixed expiry. Closing deletes the window, and its destroyed signal removes the
 * map entry. The map does not own the windows, and an entry whose window is gone reads as null.
 */
#include "ui/ventilation_notice.h"

#include "shell/live_table_rows.h"
#include "shell/ventilation_texts.h"
#include "ui/hover_help.h"
#include "ui/ui_fonts.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace hygrowart {
namespace {

constexpr int ON_TOP_MILLISECONDS = 1200;

QLabel* wrapped_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

} // namespace

// An empty clock is replaced by the steady clock. The expiry calls _clock, so that member must be
// initialised first.
VentilationNoticeWindow::VentilationNoticeWindow(const LiveVentilationEvent& event, SteadyClock clock)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint),
      _clock(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      _expires_at(_clock() + VENTILATION_NOTICE_LIFETIME)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("ventilation_notice"));
    setWindowTitle(QStringLiteral("Mögliche Fensteröffnung – Bestätigung erforderlich"));
    resize(620, 300);
    setMinimumSize(520, 260);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);
    auto* headline = new QLabel(QString::fromUtf8(VENTILATION_NOTICE_TITLE), this);
    headline->setFont(ui_font(14, true));
    layout->addWidget(headline);
    auto* detail = wrapped_label(QString::fromStdString(ventilation_notice_detail(event)), this);
    detail->setObjectName(QStringLiteral("detail"));
    layout->addWidget(detail);
    auto* hint = wrapped_label(
        QStringLiteral("Erkannt: %1\nDies ist ein aus den Luftwerten berechneter Hinweis, kein sicherer "
                       "Fensterkontakt. Bitte bestätigen. Ohne Bestätigung verschwindet die Mitteilung nach drei "
                       "Stunden.")
            .arg(QString::fromStdString(format_time(event.detected_at))),
        this);
    hint->setObjectName(QStringLiteral("detected"));
    layout->addWidget(hint);
    _countdown = new QLabel(this);
    _countdown->setObjectName(QStringLiteral("countdown"));
    _countdown->setFont(ui_font(11, true));
    layout->addWidget(_countdown);
    layout->addStretch(1);
    auto* acknowledge = new QPushButton(QStringLiteral("Fensteröffnung zur Kenntnis genommen"), this);
    acknowledge->setObjectName(QStringLiteral("acknowledge"));
    set_hover_help(acknowledge, QStringLiteral("Bestätigt diesen Hinweis und schließt das Hinweisfenster."));
    // Acknowledging does nothing beyond closing the window.
    connect(acknowledge, &QPushButton::clicked, this, &QWidget::close);
    // Where a dialog's confirming button sits, and Enter presses it.
    acknowledge->setDefault(true);
    acknowledge->setFocus();
    acknowledge->setMinimumHeight(32);
    layout->addWidget(acknowledge, 0, Qt::AlignRight);

    _ticker = new QTimer(this);
    _ticker->setInterval(1000);
    connect(_ticker, &QTimer::timeout, this, &VentilationNoticeWindow::update_countdown);
    _ticker->start();
    // Fills the label at once; the timer's first tick comes a second later.
    update_countdown();

    // Above everything only while it appears; then the user may put other windows on top.
    QTimer::singleShot(ON_TOP_MILLISECONDS, this, [this] {
        // Read before the flag changes, since that hides the window; without the test, a window
        // already hidden by then would come back.
        const bool visible = isVisible();
        setWindowFlag(Qt::WindowStaysOnTopHint, false);
        if (visible) {
            show(); // changing a window flag hides the window
        }
    });
}

QString VentilationNoticeWindow::countdown_text() const
{
    return _countdown->text();
}

void VentilationNoticeWindow::update_countdown()
{
    // Rounds up, so the count reaches zero only at the real expiry: 1.2 seconds left count as 2,
    // 0.3 as 1. Reading the clock anew keeps late ticks from adding up.
    const auto remaining = std::chrono::ceil<std::chrono::seconds>(_expires_at - _clock()).count();
    _countdown->setText(QString::fromStdString(ventilation_countdown_text(remaining)));
    if (remaining <= 0) {
        // Deletion may follow close() with a delay, so the timer is stopped to prevent another
        // tick.
        _ticker->stop();
        close();
    }
}

VentilationNotices::VentilationNotices(VentilationNoticeWindow::SteadyClock clock) : _clock(std::move(clock)) { }

VentilationNotices::~VentilationNotices()
{
    // Emptied first and disconnected one by one, because each deletion would otherwise run the
    // destroyed handler, which erases from this object's map.
    auto open = std::move(_open);
    _open.clear();
    for (auto& [key, window] : open) {
        if (window) {
            QObject::disconnect(window, &QObject::destroyed, nullptr, nullptr);
            delete window.data();
        }
    }
}

VentilationNoticeWindow* VentilationNotices::show(const LiveVentilationEvent& event)
{
    const std::string key = ventilation_notice_key(event);
    if (VentilationNoticeWindow* open = find(key)) {
        open->raise();
        open->activateWindow();
        return open;
    }
    auto* window = new VentilationNoticeWindow(event, _clock);
    _open[key] = window;
    // The handler holds `this`, so the destructor must cut the connection before the map goes.
    QObject::connect(window, &QObject::destroyed, window, [this, key] { _open.erase(key); });
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

std::size_t VentilationNotices::open_count() const
{
    return static_cast<std::size_t>(
        std::count_if(_open.begin(), _open.end(), [](const auto& entry) { return !entry.second.isNull(); }));
}

VentilationNoticeWindow* VentilationNotices::find(const std::string& key) const
{
    const auto found = _open.find(key);
    // Null means either no entry or a window already deleted.
    return found == _open.end() ? nullptr : found->second.data();
}

} // namespace hygrowart
