/*
 * Builds the main window, routes its buttons and menu entries to the table, the notebook, the app
 * or a replaceable action, and puts windows back in their place on the screen. The constructor
 * lays out header, buttons and notebook, connects the table's signals and only then fills the
 * table. The free functions at the end share one text form for size and position:
 * window_geometry_text() writes it, while open_window_at() reads it, picks the screen and lets
 * window_rect_for() fit the rectangle onto it.
 */
#include "ui/main_window.h"

#include "ui/ui_errors.h"

#include "shell/app_info.h"
#include "shell/app_settings.h"
#include "shell/hygrowart_app.h"
#include "ui/ui_fonts.h"

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace hygrowart {

namespace {
// Start size in the constructor, and the lower bound for a first-time window in window_rect_for()
// as far as the screen has room for it.
constexpr QSize DEFAULT_SIZE(1080, 620);
// Besides limiting the window itself, this is the least room window_rect_for() reckons with, even
// on a smaller screen.
constexpr QSize MINIMUM_SIZE(780, 430);
// Below this the scroll bars take over instead of squeezing the content.
constexpr QSize MINIMUM_CONTENT_SIZE(740, 360);
} // namespace

MainWindow::MainWindow(HygrowartApp& app, UserPrompts prompts, QWidget* parent)
    : QMainWindow(parent), _app(app), _prompts(std::move(prompts))
{
    setWindowTitle(QString::fromUtf8(APP_NAME) + u' ' + QString::fromUtf8(APP_VERSION));
    setMinimumSize(MINIMUM_SIZE);
    resize(DEFAULT_SIZE);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("content_scroll"));
    // The content follows the window's size down to its own minimum size; only below that do the
    // scroll bars appear.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget(scroll);
    content->setMinimumSize(MINIMUM_CONTENT_SIZE);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);
    layout->addWidget(build_header(content));
    layout->addSpacing(8);
    // The buttons are built before the live table exists. This works because their slots read
    // _live_table on the click, so build_buttons() itself must not use the table.
    layout->addWidget(build_buttons(content));
    layout->addSpacing(8);

    // Has to exist before the notebook, which is given the pointer as well as a callback that asks
    // the table for its live identities.
    _live_table = new LiveTable(_app, _prompts);
    _notebook = new AnalysisTabs(
        _app, _live_table, [this] { return _live_table->live_identities(); }, content);
    layout->addWidget(_notebook, 1);
    scroll->setWidget(content);
    setCentralWidget(scroll);
    build_menus();

    connect(_live_table, &LiveTable::history_requested, this, guarded([this] { open_selected_history(); }));
    connect(_live_table, &LiveTable::live_chart_requested, this,
        guarded([this] { open_source_view(QStringLiteral("live")); }));
    connect(_live_table, &LiveTable::device_information_requested, this, run(&MainWindowActions::device_information));
    connect(_live_table, &LiveTable::device_memory_requested, this, run(&MainWindowActions::read_device_memory));
    connect(_live_table, &LiveTable::scan_requested, this, guarded([this] { _app.request_scan(); }));
    connect(_live_table, &LiveTable::refreshed, this, guarded([this] {
        if (_actions.table_refreshed) {
            _actions.table_refreshed(_live_table->view());
        }
    }));

    // Comes after the connections so that this first refresh already reaches the handler above.
    // _actions is still empty at this point, so table_refreshed has no effect before set_actions()
    // or actions() has filled it.
    _live_table->refresh_table();
    // A zero timer fires once control is back in the event loop, when the creator of the window
    // has had the chance to set the actions; a direct call here would find fit_table empty. With
    // the window as context, the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, this, guarded([this] {
        if (_actions.fit_table) {
            _actions.fit_table(_live_table->view());
        }
    }));
}

// Takes a pointer to the member instead of the function itself, so the action is looked up in
// _actions at each call. Slots connected during construction therefore see actions that are set or
// replaced later.
std::function<void()> MainWindow::run(std::function<void()> MainWindowActions::*action)
{
    return guarded([this, action] {
        if (const auto& function = _actions.*action) {
            function();
        }
    });
}

QWidget* MainWindow::build_header(QWidget* parent)
{
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const QString icon_path = resource_path(QStringLiteral("assets/hygrowart_icon.png"));
    // A missing file and an unreadable one both end in a null pixmap; the header is then built
    // without the icon and its spacing.
    const QPixmap icon = QFile::exists(icon_path) ? QPixmap(icon_path) : QPixmap();
    if (!icon.isNull()) {
        auto* icon_label = new QLabel(header);
        icon_label->setObjectName(QStringLiteral("header_icon"));
        // Keeps the proportions within 64 by 64: an image of 128x64 becomes 64x32.
        icon_label->setPixmap(icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        icon_label->setAlignment(Qt::AlignTop);
        row->addWidget(icon_label, 0, Qt::AlignTop);
        row->addSpacing(10);
    }
    auto* title_box = new QVBoxLayout;
    title_box->setSpacing(0);
    auto* title = new QLabel(QString::fromUtf8(APP_NAME), header);
    title->setFont(ui_font(17, true));
    title_box->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("Bluetooth-Temperatur- und Feuchtelogger"), header);
    subtitle->setFont(ui_font(9));
    title_box->addWidget(subtitle);
    // The order must match the values of StatusLine, because set_status_line() uses the value as
    // the index. The count must match _status_lines, whose size drives the loop below.
    const std::array<QString, 5> initial_texts = {QStringLiteral("BLE-Scan wird gestartet …"),
        QStringLiteral("ESPHome-Proxy: deaktiviert"), QStringLiteral("PC-Zentrale/Weiterleitung: deaktiviert"),
        QStringLiteral("Netzordner-Austausch: deaktiviert"), QStringLiteral("MQTT: aus")};
    for (std::size_t index = 0; index < _status_lines.size(); ++index) {
        _status_lines[index] = new QLabel(initial_texts[index], header);
        _status_lines[index]->setObjectName(QStringLiteral("status_line_%1").arg(index));
        title_box->addWidget(_status_lines[index]);
    }
    row->addLayout(title_box, 1);
    return header;
}

QWidget* MainWindow::build_buttons(QWidget* parent)
{
    auto* buttons = new QWidget(parent);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Creates one button, connects its slot and appends it to the row, so the order of the calls
    // is the order on screen. The button is returned for callers that need it afterwards.
    const auto add = [&](const QString& label, const QString& tip, auto slot) {
        auto* button = new QPushButton(label, buttons);
        button->setToolTip(tip);
        // The row may shrink the buttons' padding in a narrow window, never their labels.
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(label) + 14);
        connect(button, &QPushButton::clicked, this, guarded(slot));
        row->addWidget(button);
        return button;
    };
    add(QStringLiteral("Jetzt aktualisieren"), QStringLiteral("Startet sofort einen neuen Bluetooth-Scan."),
        [this] { _app.request_scan(); });
    add(QStringLiteral("Geräte"),
        QStringLiteral("Zeigt alle zeitgebundenen Gerätenamen und ermöglicht deren Korrektur."),
        run(&MainWindowActions::device_manager));
    add(QStringLiteral("Gerät benennen"), QStringLiteral("Vergibt einen frei wählbaren Namen für das markierte Gerät."),
        [this] { _live_table->rename_selected(); });
    add(QStringLiteral("Live"), QStringLiteral("Zeigt ausschließlich direkt oder über Netzwerk empfangene Live-Daten."),
        [this] { open_source_view(QStringLiteral("live")); });
    add(QStringLiteral("Smartphone"), QStringLiteral("Zeigt Messwerte aus iPad-/iPhone-Sicherungen."),
        [this] { open_source_view(QStringLiteral("smartphone")); });
    add(QStringLiteral("E-Mail"), QStringLiteral("Zeigt importierte Govee-CSV-Anhänge oder andere CSV-Exporte."),
        [this] { open_source_view(QStringLiteral("email")); });
    add(QStringLiteral("Datenbank"), QStringLiteral("Zeigt die gemergten Minutenwerte aller Quellen."),
        [this] { open_source_view(QStringLiteral("database")); });
    // The slot stays empty because the import menu needs the button itself as its anchor, and that
    // pointer is known only once add() has returned. The real slot is connected right after.
    QPushButton* import = add(QStringLiteral("Importieren…"),
        QStringLiteral("Importiert wiederholbar Smartphone-Sicherungen oder Govee-CSV-Dateien."), [] {});
    connect(import, &QPushButton::clicked, this, guarded([this, import] {
        if (_actions.import_menu) {
            _actions.import_menu(import);
        }
    }));
    add(QStringLiteral("Gerätespeicher lesen"),
        QStringLiteral("Probiert mehrere GATT-Verfahren für den internen Speicher."),
        run(&MainWindowActions::read_device_memory));
    add(QStringLiteral("Spalten…"), QStringLiteral("Blendet Tabellenspalten ein oder aus."), [this] {
        if (_actions.columns_dialog) {
            _actions.columns_dialog(_live_table->view());
        }
    });
    // Kept in a member because set_optimal_width_label() changes its text later.
    _optimal_width_button = add(QStringLiteral("Optimale Breite"),
        QStringLiteral("Passt sichtbare Spalten samt umgebrochener Kopfzeile an die Tabellenbreite an."),
        run(&MainWindowActions::optimal_width));
    _optimal_width_button->setObjectName(QStringLiteral("optimal_width_button"));
    // The button takes turns with "Breiten zurücksetzen"; wide enough for both, the row never jumps.
    _optimal_width_button->setMinimumWidth(
        _optimal_width_button->fontMetrics().horizontalAdvance(QStringLiteral("Breiten zurücksetzen")) + 14);
    row->addStretch(1);
    return buttons;
}

void MainWindow::build_menus()
{
    QMenu* app_menu = menuBar()->addMenu(QStringLiteral("App"));
    QAction* scan
        = app_menu->addAction(QStringLiteral("Jetzt aktualisieren"), this, guarded([this] { _app.request_scan(); }));
    scan->setShortcut(QKeySequence(Qt::Key_F5));
    // F5 works wherever the focus is within this window, as long as the window is the active one.
    scan->setShortcutContext(Qt::WindowShortcut);
    app_menu->addAction(QStringLiteral("Verlauf als CSV exportieren…"), this, run(&MainWindowActions::export_csv));
    app_menu->addAction(
        QStringLiteral("Smartphone-Sicherung importieren…"), this, run(&MainWindowActions::import_smartphone));
    app_menu->addAction(QStringLiteral("E-Mail-/CSV-Daten importieren…"), this, run(&MainWindowActions::import_email));
    app_menu->addAction(QStringLiteral("Geräteinformationen…"), this, run(&MainWindowActions::device_information));
    app_menu->addSeparator();
    app_menu->addAction(QStringLiteral("Einstellungen…"), this, run(&MainWindowActions::settings_dialog));
    app_menu->addSeparator();
    app_menu->addAction(QStringLiteral("Ins Tray minimieren"), this, run(&MainWindowActions::hide_to_tray));
    app_menu->addAction(QStringLiteral("Beenden"), this, guarded([this] { _app.quit_app(); }));

    QMenu* view_menu = menuBar()->addMenu(QStringLiteral("Ansicht"));
    view_menu->addAction(QStringLiteral("Spalten auswählen…"), this, guarded([this] {
        if (_actions.columns_dialog) {
            _actions.columns_dialog(_live_table->view());
        }
    }));
    // The menu's counterpart of _optimal_width_button, kept so that both can be relabelled
    // together.
    _optimal_width_entry
        = view_menu->addAction(QStringLiteral("Optimale Breite"), this, run(&MainWindowActions::optimal_width));

    QMenu* help_menu = menuBar()->addMenu(QStringLiteral("Hilfe"));
    help_menu->addAction(QStringLiteral("Hilfe"), this, run(&MainWindowActions::help));
    help_menu->addAction(
        QStringLiteral("Optionen für Gerätespeicher"), this, run(&MainWindowActions::history_download_options));
    help_menu->addAction(QStringLiteral("Protokoll öffnen"), this, run(&MainWindowActions::open_log));
    help_menu->addAction(QStringLiteral("Update-Center"), this, run(&MainWindowActions::update_center));
    help_menu->addSeparator();
    help_menu->addAction(QStringLiteral("Info"), this, run(&MainWindowActions::info));
}

// Needs both the button and the menu entry, which exist once the constructor has run. Changing the
// two in one place keeps their labels the same.
void MainWindow::set_optimal_width_label(const QString& label)
{
    _optimal_width_button->setText(label);
    _optimal_width_entry->setText(label);
}

// Without a selection, require_selection() shows its hint and the notebook stays on its current
// tab.
void MainWindow::open_selected_history()
{
    if (!_live_table->require_selection()) {
        return;
    }
    // The dereference relies on the check above. The id is copied first, so the second notebook
    // call does not depend on the table's selection staying as it was while the section changes.
    const std::string identity_id = *_live_table->selected_identity_id();
    _notebook->select_section("history");
    _notebook->select_history_identity(identity_id);
}

// "live" is the one source whose section has another key, "charts"; the other three names are
// passed on as section keys unchanged.
void MainWindow::open_source_view(const QString& source)
{
    if (source == QStringLiteral("live")) {
        _notebook->select_section("charts");
    } else if (source == QStringLiteral("smartphone") || source == QStringLiteral("email")
        || source == QStringLiteral("database")) {
        _notebook->select_section(source.toStdString());
    }
}

// The enum value is the index into _status_lines, so it has to lie between 0 and 4.
void MainWindow::set_status_line(StatusLine line, const QString& text)
{
    _status_lines[static_cast<std::size_t>(line)]->setText(text);
}

// Reads the text back from the label, which is the only place it is kept; before the first
// set_status_line() this is the initial text from build_header().
QString MainWindow::status_line(StatusLine line) const
{
    return _status_lines[static_cast<std::size_t>(line)]->text();
}

// The window closes for real after allow_close(), or when no handler was set. Otherwise the event
// is refused, which leaves the window open, and the handler decides what happens instead.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (_closing_allowed || !_close_handler) {
        event->accept();
        return;
    }
    event->ignore();
    _close_handler();
}

// Accepts a size with or without a position: "1080x620" only resizes, "1080x620+100+50" also
// moves. A text that does not match leaves the window untouched. Nothing is fitted to a screen
// here; window_rect_for() does that.
bool apply_window_geometry(QWidget& window, const QString& geometry)
{
    static const QRegularExpression FORM(QStringLiteral("^(\\d+)x(\\d+)(?:([+-]\\d+)([+-]\\d+))?$"));
    const QRegularExpressionMatch match = FORM.match(geometry.trimmed());
    if (!match.hasMatch()) {
        return false;
    }
    window.resize(match.captured(1).toInt(), match.captured(2).toInt());
    // The pattern allows both offsets or neither, so the third group being there implies the
    // fourth. The sign belongs to the group, and toInt() reads "+100" as 100.
    if (match.hasCaptured(3)) {
        window.move(match.captured(3).toInt(), match.captured(4).toInt());
    }
    return true;
}

namespace {
// The share of the screen's free area a window takes when it opens the first time.
constexpr double FIRST_WIDTH_SHARE = 0.8;
constexpr double FIRST_HEIGHT_SHARE = 0.85;
// Room the window system's frame and title bar take beside the window's own size.
constexpr QSize FRAME_ALLOWANCE(16, 40);

// The size and position of a geometry the window saved; it always carries its position.
std::optional<QRect> saved_rect(const QString& geometry)
{
    // Unlike the pattern in apply_window_geometry(), the position is required here. A bare
    // "1080x620" gives nothing, so the caller treats the window as opened for the first time.
    static const QRegularExpression FORM(QStringLiteral("^(\\d+)x(\\d+)([+-]\\d+)([+-]\\d+)$"));
    const QRegularExpressionMatch match = FORM.match(geometry.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // The text has the size first, QRect takes the position first, hence the swapped groups.
    return QRect(
        match.captured(3).toInt(), match.captured(4).toInt(), match.captured(1).toInt(), match.captured(2).toInt());
}

} // namespace

QRect window_rect_for(const QString& geometry, const QRect& available)
{
    // The largest size the window may take without its frame: an area of 1920x1040 leaves
    // 1904x1000. An area of 640x400 would leave 624x360 and is raised to 780x430, so the window
    // may then reach past the right and bottom edges.
    const QSize room = (available.size() - FRAME_ALLOWANCE).expandedTo(MINIMUM_SIZE);
    if (const std::optional<QRect> saved = saved_rect(geometry)) {
        const QSize size = saved->size().boundedTo(room);
        // Back onto the screen, for example after a larger monitor was unplugged.
        const int right = std::max(available.left() + room.width() - size.width(), available.left());
        // std::clamp() requires an upper bound that is not below the lower one, which the max
        // ensures for both axes.
        const int bottom = std::max(available.top() + room.height() - size.height(), available.top());
        // With an area of 1920x1040 at the origin, "1200x800+2500+100" keeps its size; the bounds
        // are 704 and 200, so the window lands at 704,100.
        return {QPoint(std::clamp(saved->left(), available.left(), right),
                    std::clamp(saved->top(), available.top(), bottom)),
            size};
    }
    // Each side is handled on its own: raised to the default size, then cut to the room. 1920x1040
    // gives 1536x884; 1280x720 gives 1024x612, raised to 1080x620; 1024x600 ends at its room of
    // 1008x560.
    const QSize share(static_cast<int>(available.width() * FIRST_WIDTH_SHARE),
        static_cast<int>(available.height() * FIRST_HEIGHT_SHARE));
    QRect rect(QPoint(0, 0), share.expandedTo(DEFAULT_SIZE).boundedTo(room));
    rect.moveCenter(available.center());
    return rect;
}

// Chooses the screen, then lets window_rect_for() work out the place from that screen's available
// area.
void open_window_at(QWidget& window, const QString& geometry)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // A saved window opens on the screen it was on, when that is still there.
    if (const std::optional<QRect> saved = saved_rect(geometry)) {
        // The centre decides, so a window reaching over two screens goes to the one holding its
        // middle. If no screen contains that point, the primary one stays chosen.
        if (const QScreen* at = QGuiApplication::screenAt(saved->center())) {
            screen = at;
        }
    }
    // Without any screen there is no area to fit into, so the text is applied as it stands.
    if (screen == nullptr) {
        apply_window_geometry(window, geometry);
        return;
    }
    const QRect rect = window_rect_for(geometry, screen->availableGeometry());
    window.resize(rect.size());
    window.move(rect.topLeft());
}

// For a top-level window pos() includes the frame while width() and height() do not. That is what
// move() and resize() expect, so writing and applying the text fit together.
QString window_geometry_text(const QWidget& window)
{
    const QPoint position = window.pos();
    // A negative offset brings its own minus, so only zero and positive ones get a plus: x -5 and
    // y 50 give "1080x620-5+50". Without the plus, the patterns above would not match.
    return QStringLiteral("%1x%2%3%4%5%6")
        .arg(window.width())
        .arg(window.height())
        .arg(position.x() >= 0 ? QStringLiteral("+") : QString())
        .arg(position.x())
        .arg(position.y() >= 0 ? QStringLiteral("+") : QString())
        .arg(position.y());
}

} // namespace hygrowart
