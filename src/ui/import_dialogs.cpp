/*
 * Lets the user pick a backup, CSV or analysis file and runs its import, or another job on the
 * store, in the background behind a non-modal progress window. The import functions and
 * run_database_job wrap their work in a callable and hand it to run_sharing_job, which opens the
 * window and starts the job. The job body runs on a worker and reaches the widgets only through
 * closures given to post_to_main. These functions create widgets and prompts, so they have to be
 * called on the GUI thread.
 */
#include "ui/import_dialogs.h"

#include "shell/database_writes.h"
#include "shell/hygrowart_app.h"
#include "shell/import_progress.h"

#include <QCursor>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcImports, "Hygrowart")

namespace hygrowart {

namespace {

// Fits the progress window: 620 wide less two margins of 16 leaves 588, so a wrapped label of 580
// needs no more room.
constexpr int WRAP_WIDTH = 580;
const char* const SMARTPHONE_LABEL = "Smartphone-Import";
const char* const EMAIL_LABEL = "E-Mail-/CSV-Import";

// Goes through UTF-16 because a path built from narrow bytes is read in the system's code page on
// Windows, which would spoil umlauts in a folder name.
std::filesystem::path path_of(const QString& chosen)
{
    return std::filesystem::path(chosen.toStdU16String());
}

QLabel* wrapped(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setMaximumWidth(WRAP_WIDTH);
    return label;
}

} // namespace

// The closures hold a reference to the app, so the app must outlive the returned services and the
// jobs that copy them.
ImportServices ImportServices::of(HygrowartApp& app)
{
    ImportServices services;
    // Asked anew at each call, so a job gets the store that is open when it starts, or null when
    // there is none.
    services.database = [&app] { return app.database(); };
    services.smartphone_import
        = [](MeasurementDatabase& database, const std::filesystem::path& path, const ProgressCallback& progress,
              const WorkShareCallback& share) { return database.import_ios_backup(path, progress, share); };
    // run_sharing_job calls this inside a closure posted to the main thread. Without a store the
    // name history is left alone, but the four views are still marked stale.
    services.imported = [&app] {
        if (const auto database = app.database()) {
            app.registry().seed_database_history(registry_name_periods(*database));
        }
        for (const char* section : {"smartphone", "email", "database", "ventilation"}) {
            app.mark_stale(section);
        }
    };
    services.run_in_background = [&app](std::string name, WorkerThread::Body body) {
        app.background_tasks().run(std::move(name), std::move(body));
    };
    services.post_to_main = app.main_thread_poster();
    return services;
}

ImportProgressWindow::ImportProgressWindow(const QString& label, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(label);
    setObjectName(QStringLiteral("import_progress"));
    setModal(false);
    resize(620, 260);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    // The same wording is the first status in run_sharing_job, so a share of work reported before
    // the first message leaves this line unchanged.
    _status = wrapped(QStringLiteral("%1 wird vorbereitet …").arg(label), this);
    _bar = new QProgressBar(this);
    _bar->setRange(0, 100);
    _bar->setValue(0);
    _detail = new QLabel(QStringLiteral("0 % · Restdauer wird ermittelt · Ende wird ermittelt"), this);
    layout->addWidget(_status);
    layout->addWidget(_bar);
    layout->addWidget(_detail);
    layout->addWidget(wrapped(
        QStringLiteral("Die App bleibt im Tray aktiv. Große Sicherungen können mehrere Minuten benötigen."), this));
    layout->addStretch(1);
}

// Call it on the GUI thread. QProgressBar ignores a value outside 0 to 100 and keeps the previous
// one.
void ImportProgressWindow::show_progress(const QString& status, const QString& detail, int percentage)
{
    _status->setText(status);
    _detail->setText(detail);
    _bar->setValue(percentage);
}

QString ImportProgressWindow::status_text() const
{
    return _status->text();
}

QString ImportProgressWindow::detail_text() const
{
    return _detail->text();
}

int ImportProgressWindow::percentage() const
{
    return _bar->value();
}

namespace {

// A job that may also report its share of the work done.
using SharingJob = std::function<std::string(
    const ProgressCallback& progress, const WorkShareCallback& share, const KeepGoing& keep_going)>;

// Returns as soon as the job is handed over, so the job captures its inputs by value: neither the
// arguments nor `services` need to exist when it runs.
ImportProgressWindow* run_sharing_job(QWidget* parent, const QString& label, std::string job_name, SharingJob job,
    std::function<void()> succeeded, const ImportServices& services, UserPrompts prompts)
{
    auto* window = new ImportProgressWindow(label, parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->raise();

    // Both pointers turn null when their widget is destroyed, for instance when the user closes
    // the window during the job. They are tested or read only in posted closures, not in the
    // worker's own code.
    QPointer<ImportProgressWindow> shown(window);
    QPointer<QWidget> owner(parent);
    auto post = services.post_to_main;
    services.run_in_background(std::move(job_name),
        [shown, owner, post, succeeded = std::move(succeeded), prompts = std::move(prompts), job = std::move(job),
            label_text = label.toStdString()](std::stop_token stop) {
            ImportProgress progress(std::chrono::steady_clock::now());
            QString status = QStringLiteral("%1 wird vorbereitet …").arg(QString::fromStdString(label_text));
            // The posted closure takes copies of status, detail and percentage, because the worker
            // goes on changing them and may have left this function when the event is handled.
            const auto show = [&](const std::string& detail) {
                post([shown, status, detail = QString::fromStdString(detail), percentage = progress.percentage()] {
                    if (shown) {
                        shown->show_progress(status, detail, percentage);
                    }
                });
            };
            const ProgressCallback report = [&](const std::string& message) {
                status = QString::fromStdString(message);
                // update runs before show reads the percentage, so the detail text and the bar
                // come from the same message. The status is set first because show copies it.
                show(progress.update(message, std::chrono::steady_clock::now(), std::chrono::system_clock::now()));
            };
            // Shown when the bar moves, with the status of the last message.
            const WorkShareCallback share = [&](double done) {
                if (progress.take_share(done)) {
                    show(progress.detail(std::chrono::steady_clock::now(), std::chrono::system_clock::now()));
                }
            };
            // Having a value is the mark of success. A job that returns an empty text therefore
            // still counts as succeeded, and `error` is used only when no value was set.
            std::optional<std::string> closing_text;
            std::string error;
            try {
                closing_text = job(report, share, [&stop] { return !stop.stop_requested(); });
            } catch (const OperationCancelled& cancelled) {
                // A cancelled job is logged as information rather than as critical. If the program
                // is not ending, its text still reaches the user in the error box.
                qCInfo(lcImports).noquote()
                    << QString::fromStdString(label_text) + QStringLiteral(":") << QString::fromUtf8(cancelled.what());
                error = cancelled.what();
            } catch (const std::exception& failure) {
                qCCritical(lcImports).noquote()
                    << QStringLiteral("%1 fehlgeschlagen: %2")
                           .arg(QString::fromStdString(label_text), QString::fromUtf8(failure.what()));
                error = failure.what();
            }
            // This also holds for a job that finished just before the stop: neither `succeeded`
            // nor a closing box follows.
            if (stop.stop_requested()) {
                return; // the program ends; what the job committed stays
            }
            // The progress window closes before a box opens. If the parent widget is gone by then,
            // `owner` gives the prompts a null parent.
            post([shown, owner, succeeded, prompts, label_text, closing_text, error] {
                if (shown) {
                    shown->close();
                }
                const QString title = QStringLiteral("Hygrowart");
                if (!closing_text) {
                    prompts.show_error(owner, title,
                        QStringLiteral("%1 fehlgeschlagen:\n%2")
                            .arg(QString::fromStdString(label_text), QString::fromStdString(error)));
                    return;
                }
                // An empty function would throw when called, so a job without follow-up may pass
                // none. The follow-up comes before the box, so the views are already marked stale
                // while the user reads the summary.
                if (succeeded) {
                    succeeded();
                }
                prompts.inform(owner, title, QString::fromStdString(*closing_text));
            });
        });
    // Closing deletes the window, so a caller that keeps this pointer beyond the current event
    // should hold it in a QPointer.
    return window;
}

} // namespace

ImportProgressWindow* run_database_job(QWidget* parent, const QString& label, std::string job_name, DatabaseJob job,
    std::function<void()> succeeded, const ImportServices& services, UserPrompts prompts)
{
    // The share callback is dropped, so for these jobs the bar can move only with the progress
    // messages.
    return run_sharing_job(
        parent, label, std::move(job_name),
        [job = std::move(job)](const ProgressCallback& progress, const WorkShareCallback&,
            const KeepGoing& keep_going) { return job(progress, keep_going); },
        std::move(succeeded), services, std::move(prompts));
}

ImportProgressWindow* run_database_import(
    QWidget* parent, const QString& label, ImportWorker worker, const ImportServices& services, UserPrompts prompts)
{
    // The import watches its worker's stop itself (between batches, and inside long statements).
    return run_sharing_job(
        parent, label, "GoveeDatabaseImport",
        [worker = std::move(worker), label_text = label.toStdString()](const ProgressCallback& progress,
            const WorkShareCallback& share,
            const KeepGoing&) { return import_summary_text(label_text, worker(progress, share)); },
        services.imported, services, std::move(prompts));
}

// Cancelling the folder dialog leads to the file dialog; only cancelling both ends the import
// without a job.
void import_smartphone_backup(QWidget* parent, const ImportServices& services, const UserPrompts& prompts)
{
    std::optional<QString> chosen = prompts.choose_folder(
        parent, QStringLiteral("Apple-Backup-Ordner, Geräte-Unterordner oder Analyse-Arbeitskopie wählen"), {});
    if (!chosen) {
        chosen = prompts.choose_open_file(parent, QStringLiteral("Alternativ temperature_humidity.sqlite wählen"),
            QStringLiteral("Govee iOS-Datenbank (temperature_humidity.sqlite);;SQLite (*.sqlite *.db);;Alle Dateien "
                           "(*.*)"));
    }
    if (!chosen) {
        return;
    }
    run_database_import(
        parent, QString::fromUtf8(SMARTPHONE_LABEL),
        [database = services.database, import = services.smartphone_import, path = path_of(*chosen)](
            const ProgressCallback& progress, const WorkShareCallback& share) {
            // Fetched on the worker when the job starts. The shared pointer keeps the store alive
            // until the import returns, even if the app lets go of it meanwhile.
            const auto store = database();
            if (!store) {
                throw std::runtime_error("Keine Messwertdatenbank geöffnet.");
            }
            // Checked here so that an absent import ends in a German error box instead of the
            // standard text of an empty function call.
            if (!import) {
                throw std::runtime_error("Der Smartphone-Import ist in dieser Version nicht enthalten.");
            }
            return import(*store, path, progress, share);
        },
        services, prompts);
}

// Asks in the reverse order of the smartphone import: first a file, then a folder. Either choice
// goes to import_email_folder, so its path may name a single file.
void import_email_csv(QWidget* parent, const ImportServices& services, const UserPrompts& prompts)
{
    std::optional<QString> chosen
        = prompts.choose_open_file(parent, QStringLiteral("Govee-CSV oder vorhandene analysis.json wählen"),
            QStringLiteral("Govee CSV/Analyse (*.csv *.json);;CSV (*.csv);;JSON (*.json);;Alle Dateien (*.*)"));
    if (!chosen) {
        chosen = prompts.choose_folder(parent, QStringLiteral("Alternativ Ordner mit Govee-CSV-Dateien wählen"), {});
    }
    if (!chosen) {
        return;
    }
    run_database_import(
        parent, QString::fromUtf8(EMAIL_LABEL),
        [database = services.database, path = path_of(*chosen)](
            const ProgressCallback& progress, const WorkShareCallback& share) {
            const auto store = database();
            if (!store) {
                throw std::runtime_error("Keine Messwertdatenbank geöffnet.");
            }
            return store->import_email_folder(path, progress, share);
        },
        services, prompts);
}

void show_import_menu(QWidget* parent, const ImportServices& services, const UserPrompts& prompts)
{
    QMenu menu(parent);
    QAction* smartphone = menu.addAction(QStringLiteral("iPad-/iPhone-Sicherung…"));
    QAction* email = menu.addAction(QStringLiteral("Govee E-Mail-/CSV-Datei oder Ordner…"));
    // The actions belong to the local menu, so the result is compared before the menu goes out of
    // scope. A null result matches neither entry and nothing starts.
    QAction* chosen = prompts.run_menu(menu, QCursor::pos());
    if (chosen == smartphone) {
        import_smartphone_backup(parent, services, prompts);
    } else if (chosen == email) {
        import_email_csv(parent, services, prompts);
    }
}

} // namespace hygrowart
