/*
 * Shows the stored information of one sensor as read-only text and can start a fresh read of it.
 * The dialog reaches the program through a set of callbacks, which of() binds to the application.
 * On opening it has the sensor planned and then fills in the text; a read started by the button
 * fills it in again once finished. The dialog is not modal and deletes itself on closing, so a
 * read may outlast it.
 */
#include "ui/device_information_dialog.h"

#include "shell/device_information_text.h"
#include "shell/hygrowart_app.h"
#include "ui/ui_fonts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace hygrowart {

namespace {

const QString BOX_TITLE = QStringLiteral("Geräteinformationen");

} // namespace

// The callbacks hold a reference to the application, which therefore has to outlive each dialog
// that uses them.
DeviceInformationServices DeviceInformationServices::of(HygrowartApp& app)
{
    DeviceInformationServices services;
    services.ensure_planned
        = [&app](const std::string& address) { app.device_information_store().ensure_device(address); };
    services.text = [&app](const std::string& address) {
        return device_information_text(app.device_information_store(), address);
    };
    services.reachable = [&app](const std::string& address) { return app.reachable(address); };
    services.read_in_flight = [&app] { return app.device_information_read_in_flight(); };
    // The outcome is dropped on purpose of the interface: the dialog needs just the signal that
    // the read is over and then takes its text from the store.
    services.start_read = [&app](const std::string& address, const std::function<void()>& finished) {
        return app.start_device_information_read(address, [finished](const DeviceInformationOutcome&) { finished(); });
    };
    return services;
}

DeviceInformationDialog::DeviceInformationDialog(QWidget* parent, std::string address, const QString& display_name,
    DeviceInformationServices services, UserPrompts prompts)
    : QDialog(parent),
      _address(std::move(address)),
      _services(std::move(services)),
      _prompts(std::move(prompts)),
      _text(new QPlainTextEdit(this)),
      _read_button(new QPushButton(QStringLiteral("Jetzt lesen"), this))
{
    setObjectName(QStringLiteral("device_information_dialog"));
    // Closing deletes the object, so it must be created with new, and callbacks that may run later
    // must not hold a bare pointer to it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Geräteinformationen – %1").arg(display_name));
    resize(760, 560);

    auto* intro = new QLabel(
        QStringLiteral("Die gespeicherten, ausschließlich lesend ermittelten Geräteinformationen werden mit Zeitpunkt "
                       "angezeigt. Automatisch ist je Logger höchstens eine Abfrage gleichzeitig fällig: nach Erfolg "
                       "nach einer Woche, nach einem Fehlversuch am nächsten Tag – und nur, wenn der Logger live "
                       "erreichbar ist."),
        this);
    intro->setWordWrap(true);
    intro->setMaximumWidth(720);
    intro->setContentsMargins(12, 10, 12, 10);

    _text->setReadOnly(true);
    _text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _text->setFont(monospace_font(10));
    _text->setObjectName(QStringLiteral("device_information_text"));
    _text->document()->setDocumentMargin(9);

    _read_button->setToolTip(QStringLiteral(
        "Liest die Geräteinformationen dieses aktuell erreichbaren Loggers sofort und ausschließlich lesend aus."));
    auto* close = new QPushButton(QStringLiteral("Schließen"), this);
    // The button stays enabled while a sensor is out of reach or a read is running; read_now()
    // checks both and explains a refusal.
    connect(_read_button, &QPushButton::clicked, this, [this] { read_now(); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(_read_button);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(_text, 1);
    layout->addLayout(buttons);

    // Planning comes before the first refill(), so that the text can already take a newly made
    // plan into account.
    try {
        _services.ensure_planned(_address);
    } catch (const std::exception&) {
        // refill() shows why the store cannot be used.
    }
    refill();
}

// Replaces the whole text. When the service throws, its message takes the place of the text, so
// both the constructor and a finished read can call this without handling errors themselves.
void DeviceInformationDialog::refill()
{
    QString text;
    try {
        text = QString::fromStdString(_services.text(_address));
    } catch (const std::exception& error) {
        text = QStringLiteral("Die Geräteinformationen konnten nicht gelesen werden: %1")
                   .arg(QString::fromUtf8(error.what()));
    }
    _text->setPlainText(text);
}

QString DeviceInformationDialog::shown_text() const
{
    return _text->toPlainText();
}

// Checks reachability first, so an absent sensor leads to a message and no connection attempt. A
// read is then started only if none is in flight, and the text changes later, through the
// callback.
void DeviceInformationDialog::read_now()
{
    if (!_services.reachable(_address)) {
        _prompts.inform(this, BOX_TITLE,
            QStringLiteral("Der Logger ist zurzeit nicht live erreichbar. Es wird kein Bluetooth-Verbindungsversuch "
                           "gestartet."));
        return;
    }
    // The pointer turns null when the dialog is destroyed. A read that finishes after the window
    // was closed then does nothing instead of calling refill() on a deleted object.
    QPointer<DeviceInformationDialog> self(this);
    const auto refill_if_open = [self] {
        if (self) {
            self->refill();
        }
    };
    bool started = false;
    try {
        // The short circuit keeps start_read from being called while another read is in flight. A
        // false from start_read itself leads to the same message below.
        started = !_services.read_in_flight() && _services.start_read(_address, refill_if_open);
    } catch (const std::exception& error) {
        _prompts.warn(this, BOX_TITLE, QString::fromUtf8(error.what())); // the store cannot be opened
        return;
    }
    if (!started) {
        _prompts.inform(this, BOX_TITLE,
            QStringLiteral("Eine Geräteinformations-Abfrage läuft bereits. Die Logger werden absichtlich nacheinander "
                           "gelesen."));
    }
}

// Returns null when nothing is selected. Otherwise the returned dialog belongs to itself and its
// parent: the pointer is valid until the window is closed, so callers must not delete or keep it
// beyond that.
DeviceInformationDialog* show_selected_device_information(QWidget* parent,
    const std::optional<DeviceIdentity>& selected, const QString& display_name,
    const DeviceInformationServices& services, const UserPrompts& prompts)
{
    if (!selected) {
        prompts.inform(parent, BOX_TITLE, QStringLiteral("Bitte zuerst in der Gerätetabelle einen Logger markieren."));
        return nullptr;
    }
    auto* dialog = new DeviceInformationDialog(parent, selected->address(), display_name, services, prompts);
    dialog->show();
    return dialog;
}

} // namespace hygrowart
