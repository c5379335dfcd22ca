/*
 * Runs the reading of a sensor's stored history from dialog to closing box, and builds a help
 * window on the ways to get history. Control passes from the checks on the selected identity to
 * the minutes question, then to the download, whose callbacks feed a progress window and finally
 * close it. Those callbacks may run after the function that set them up has returned, so they hold
 * copies of what they use and guarded pointers to the widgets. The download itself sits behind a
 * set of std::function members, so the window code makes no call on the app object.
 */
#include "ui/device_memory_windows.h"

#include "sensors/govee_history.h"
#include "shell/hygrowart_app.h"
#include "ui/tray_icon.h"
#include "ui/ui_fonts.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace hygrowart {

namespace {

const QString BOX_TITLE = QStringLiteral("Gerätespeicher");

// Plain character pointers let the table below be constexpr; the text is turned into QString as
// UTF-8 only when the help window is built.
struct HelpSection {
    const char* heading;
    const char* body;
};

// Order matters: the number is part of each heading, and show_history_options adds the attempt
// limits to the entry at index 1. A section inserted ahead of that one shifts both.
constexpr HelpSection HISTORY_OPTIONS[] = {
    {"1. Lokale BLE-Aufzeichnung – bereits aktiv und zuverlässig",
        "Jedes empfangene Werbepaket wird ohne Kopplung in readings.jsonl gespeichert. Das liefert aktuelle Werte "
        "und ab App-Start eine fortlaufende Historie."},
    {"2. Interner H5075-Speicher – bis zu etwa 20 Tage",
        "Die App probiert drei begrenzte GATT-Verfahren: bekannte UUID mit bestätigtem Schreiben, Schreiben ohne "
        "Antwort über gefundene Charakteristiken sowie vorherige Windows-Kopplung. Auf diesem Intel-8260-System "
        "entstand bisher keine nutzbare GATT-Benachrichtigung."},
    {"3. Offizieller CSV-Export über Govee Home",
        "Das iPhone muss in Bluetooth-Reichweite sein. In der Govee-App zuerst warten, bis die Grafik 100 % geladen "
        "ist, dann Export Data wählen, Zeitraum und Intervall festlegen und per E-Mail senden. Die vorhandenen "
        "Thunderbird-Mails zeigen, dass dieser Weg bei Ihren Geräten häufig benutzt wurde."},
    {"4. Netzwerkbrücke statt Windows-Repeater",
        "Ein ESPHome Bluetooth Proxy kann in Sensornähe BLE empfangen. Hygrowart verbindet sich jetzt direkt über "
        "die ESPHome Native API (standardmäßig TCP-Port 6053), dekodiert den Herstellerblock 0xEC88 und speichert "
        "die Live-Werte zusammen mit der Proxy-Quelle. Home Assistant ist nicht erforderlich."},
    {"5. Anderer Bluetooth-Stack",
        "Linux, Raspberry Pi oder Android können den GATT-Speicher teils auslesen, wenn Windows ihn nicht korrekt "
        "freigibt. Die danach erzeugte Datei kann künftig mit einem geprüften Import übernommen werden."},
    {"6. iPhone- oder iPad-Sicherung",
        "Der Importer liest die gefundene Govee-Datenbank temperature_humidity.sqlite vollständig und verbindet "
        "Namen, BLE-Namen und BLE-Adressen aus der Gerätemetadatei. Im untersuchten Backup waren 20.498.226 gültige "
        "Minutenwerte vorhanden. DATA_TYPE=2 sind Null-Platzhalter und werden ausgelassen. Folgebackups werden über "
        "ihren Fingerabdruck erkannt; nur tatsächlich geänderte Minuten werden neu berechnet."},
};

} // namespace

HistoryProgressWindow::HistoryProgressWindow(QWidget* parent) : QDialog(parent), _log(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("history_progress_window"));
    setWindowTitle(QStringLiteral("Govee-Gerätespeicher"));
    // Closing destroys the window, so code that outlives it must hold it through a QPointer, as
    // start_device_memory_read does.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    resize(650, 360);
    _log->setReadOnly(true);
    _log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _log->setFont(monospace_font(9));
    _log->document()->setDocumentMargin(6);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_log);
}

void HistoryProgressWindow::append_line(const QString& text)
{
    _log->appendPlainText(text);
    // Jumps to the newest line on each append, even when the reader has scrolled up.
    _log->verticalScrollBar()->setValue(_log->verticalScrollBar()->maximum());
}

QString HistoryProgressWindow::log_text() const
{
    return _log->toPlainText();
}

// Bridges the app's std::string callbacks to the QString ones used here. `app` is captured by
// reference, so it must outlive the returned services and their copies.
DeviceMemoryServices DeviceMemoryServices::of(
    HygrowartApp& app, std::function<void(const std::string&)> show_history_of)
{
    DeviceMemoryServices services;
    services.download
        = [&app](const std::string& address, int minutes, const std::function<void(const QString&)>& progress,
              const std::function<void(int, int)>& done, const std::function<void(const QString&)>& failed) {
              HistoryDownloadReport report;
              // The inner lambdas copy the callbacks, since the parameters are references that may
              // be gone by the time the report calls them.
              report.progress = [progress](const std::string& text) { progress(QString::fromStdString(text)); };
              // Only the number of errors is passed on, not their texts: a list of two errors
              // arrives as 2 failed attempts.
              report.done = [done](int written, const std::vector<std::string>& errors) {
                  done(written, static_cast<int>(errors.size()));
              };
              report.failed = [failed](const std::string& error) { failed(QString::fromStdString(error)); };
              app.download_device_history(address, minutes, std::move(report));
          };
    services.show_history_of = std::move(show_history_of);
    return services;
}

// The dialog starts at 1440 and accepts 1 to MAXIMUM_HISTORY_MINUTES. The prompt spells out 28800
// as plain text, so a change to the constant needs the same change there.
std::optional<int> ask_history_minutes(QWidget* parent, const UserPrompts& prompts)
{
    return prompts.ask_number(parent, QStringLiteral("Gerätespeicher lesen"),
        QStringLiteral("Wie viele Minuten zurück sollen angefordert werden?\n"
                       "60 = 1 Stunde, 1440 = 1 Tag, maximal 28800 = 20 Tage."),
        1440, 1, MAXIMUM_HISTORY_MINUTES);
}

HistoryProgressWindow* start_device_memory_read(QWidget* parent, const DeviceMemoryServices& services,
    const std::string& address, int minutes, const UserPrompts& prompts)
{
    auto* window = new HistoryProgressWindow(parent);
    window->show();
    // The window may be closed before the download ends: later lines are dropped then, the
    // closing box still comes.
    QPointer<HistoryProgressWindow> open_window(window);
    // The parent can also go away during the download; the pointer is then null and the closing
    // box is shown without an owner.
    QPointer<QWidget> owner(parent);
    const auto close_window = [open_window] {
        if (open_window) {
            open_window->close();
        }
    };
    services.download(
        address, minutes,
        [open_window](const QString& text) {
            if (open_window) {
                open_window->append_line(text);
            }
        },
        [=, show_history_of = services.show_history_of](int written, int failed_attempts) {
            close_window();
            // With 120 records and 3 failures the first arg fills %1 with 120 and the second fills
            // %2 with 3.
            prompts.inform(owner, BOX_TITLE,
                QStringLiteral("%1 Datensätze aus dem Gerätespeicher übernommen.\nFehlversuche davor: %2")
                    .arg(written)
                    .arg(failed_attempts));
            // The callback is optional and empty by default; calling an empty std::function would
            // throw.
            if (show_history_of) {
                show_history_of(address);
            }
        },
        [=](const QString& error) {
            close_window();
            prompts.warn(owner, BOX_TITLE, error);
        });
    return window;
}

void read_selected_device_memory(QWidget* parent, const std::optional<DeviceIdentity>& selected,
    const DeviceMemoryServices& services, const UserPrompts& prompts)
{
    if (!selected) {
        prompts.inform(parent, BOX_TITLE, QStringLiteral("Bitte zuerst ein Gerät markieren."));
        return;
    }
    // The download is given just an address and minutes, so it could not tell an archived use of a
    // sensor from the active one; archived identities are turned away before the minutes are
    // asked.
    if (selected->archived()) {
        prompts.inform(parent, BOX_TITLE,
            QStringLiteral("Der Gerätespeicher kann nur für die aktive Verwendung dieses Sensors gelesen werden."));
        return;
    }
    // A cancelled dialog gives an empty optional, and nothing is opened or started.
    if (const std::optional<int> minutes = ask_history_minutes(parent, prompts)) {
        start_device_memory_read(parent, services, selected->address(), *minutes, prompts);
    }
}

// Returns at once, as the window is shown without blocking; it therefore lives on the heap and
// deletes itself on closing.
void show_history_options(QWidget* parent)
{
    auto* window = new QDialog(parent);
    window->setObjectName(QStringLiteral("history_options_window"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Optionen für die Historie"));
    window->setWindowIcon(program_icon());
    window->resize(760, 590);
    window->setMinimumSize(620, 440);
    auto* text = new QTextEdit(window);
    text->setReadOnly(true);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setFont(ui_font(10));
    text->document()->setDocumentMargin(10);
    // The headings in bold, so the six ways stand apart at a glance.
    QTextCursor cursor(text->document());
    QTextCharFormat heading;
    heading.setFontWeight(QFont::Bold);
    const QTextCharFormat body;
    bool first = true;
    for (const HelpSection& section : HISTORY_OPTIONS) {
        if (!first) {
            // The gap goes before each section but the first, so no blank lines lead or trail the
            // text.
            cursor.insertText(QStringLiteral("\n\n"), body);
        }
        first = false;
        cursor.insertText(QString::fromUtf8(section.heading), heading);
        QString text = QString::fromUtf8(section.body);
        // Finds the section by its address in the table, which works only while the loop takes
        // `section` by reference; a copy would never match.
        if (&section == &HISTORY_OPTIONS[1]) {
            text += QStringLiteral(" ") + QString::fromStdString(history_attempt_limits_text());
        }
        cursor.insertText(QStringLiteral("\n") + text, body);
    }
    // The editor's own cursor is pushed along by the inserted text; moving it back makes the
    // window open at the first heading.
    text->moveCursor(QTextCursor::Start);
    auto* buttons = new QDialogButtonBox(window);
    QPushButton* close = buttons->addButton(QStringLiteral("Schließen"), QDialogButtonBox::RejectRole);
    QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(text);
    layout->addWidget(buttons);
    window->show();
}

} // namespace hygrowart
