/*
 * Runs a check on a background thread and brings its text back to a window on the main thread. The
 * constructor builds the labels and calls check_again(), which hands a job to the services; the
 * job posts a closure that writes the text. That closure holds the window only through a QPointer
 * and also looks at _closed, since the window may be closed or deleted while the check runs.
 */
#include "ui/update_center.h"

#include "shell/app_info.h"
#include "shell/hygrowart_app.h"
#include "shell/update_client.h"
#include "ui/ui_fonts.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace hygrowart {

namespace {

// Fits the dialog's initial 590 pixels less two margins of 14, which leave 562.
constexpr int WRAP_WIDTH = 550;

QLabel* wrapped_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFixedWidth(WRAP_WIDTH);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

// The job runner keeps a reference to `app`, so the application must outlive the services and the
// windows holding them.
UpdateCenterServices UpdateCenterServices::of(HygrowartApp& app)
{
    UpdateCenterServices services;
    services.installed_version = APP_VERSION;
    services.check = [](std::stop_token stop) {
        const UpdateCheck check = program_update_check();
        return update_status_text(check_for_update(true, check, stop), check.state_file, check.version);
    };
    services.run_in_background = [&app](std::string name, WorkerThread::Body body) {
        app.background_tasks().run(std::move(name), std::move(body));
    };
    services.post_to_main = app.main_thread_poster();
    return services;
}

UpdateCenter::UpdateCenter(UpdateCenterServices services, QWidget* parent)
    : QDialog(parent), _services(std::move(services))
{
    setWindowTitle(QStringLiteral("Update-Center"));
    setObjectName(QStringLiteral("update_center"));
    setModal(false);
    resize(590, 260);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    auto* version = new QLabel(
        QStringLiteral("Installierte Version: %1").arg(QString::fromStdString(_services.installed_version)), this);
    version->setFont(ui_font(11, true));
    layout->addWidget(version);
    _status = wrapped_label(QStringLiteral("Prüfung läuft …"), this);
    _status->setObjectName(QStringLiteral("update_status"));
    layout->addWidget(_status);
    layout->addWidget(wrapped_label(QStringLiteral("Eine erfolgreich erkannte neue Version wird nach 90 Tagen "
                                                   "verbindlich. Fehlgeschlagene Prüfungen starten oder verkürzen "
                                                   "diese Frist nicht."),
        this));
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _check_again = new QPushButton(QStringLiteral("Erneut prüfen"), this);
    _check_again->setObjectName(QStringLiteral("check_again"));
    // Keeps Enter from pressing the button, as a dialog would otherwise let it.
    _check_again->setAutoDefault(false);
    connect(_check_again, &QPushButton::clicked, this, [this] { check_again(); });
    buttons->addWidget(_check_again);
    layout->addLayout(buttons);

    // Comes last because it writes to _status, which must exist by then.
    check_again();
}

void UpdateCenter::check_again()
{
    _status->setText(QStringLiteral("Prüfung läuft …"));
    QPointer<UpdateCenter> window(this);
    auto post = _services.post_to_main;
    // The job takes copies of the poster and the check, so it reads no member of the window from
    // the background thread.
    _services.run_in_background("GoveeUpdateCenter", [window, post, check = _services.check](std::stop_token stop) {
        QString text;
        try {
            text = check(stop);
        } catch (const std::exception& error) {
            // The state file could not be written: the check itself is told as it ended.
            text = QStringLiteral("Update-Prüfung fehlgeschlagen: %1").arg(QString::fromUtf8(error.what()));
        }
        if (stop.stop_requested()) {
            return; // the program ends
        }
        post([window, text] {
            // Tested when the text arrives and not in the job, where the answer could be outdated
            // by the time the closure runs.
            if (window && !window->_closed) {
                window->_status->setText(text);
            }
        });
    });
}

QString UpdateCenter::status_text() const
{
    return _status->text();
}

// Escape ends a dialog through here, the title bar through closeEvent(); both set the flag before
// the base class acts.
void UpdateCenter::done(int result)
{
    _closed = true;
    QDialog::done(result);
}

void UpdateCenter::closeEvent(QCloseEvent* event)
{
    _closed = true;
    QDialog::closeEvent(event);
}

UpdateCenter* show_update_center(QWidget* parent, UpdateCenterServices services)
{
    auto* window = new UpdateCenter(std::move(services), parent);
    // Set here and not in the constructor, so a window made directly stays with its owner. The
    // pointer returned below must not be used after the window has closed.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace hygrowart
