#pragma once

// Starting imports from the window: the menu behind "Importieren…", the choice of file or folder,
// the progress window with its percentage and expected end, and the box that closes an import.
// The import runs as a background job; what it tells the window travels through the event queue,
// and a window closed by hand only stops showing it.

#include "common/worker_thread.h"
#include "database/measurement_database.h"
#include "ui/user_prompts.h"

#include <QDialog>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;

namespace hygrowart {

class DeviceRegistry;
class HygrowartApp;

// An import given its progress callback and the callback for its share of the work done; throws
// with a German text when it fails. It runs on the job's worker and stops when that is stopped.
using ImportWorker = std::function<ImportResult(const ProgressCallback& progress, const WorkShareCallback& share)>;

struct ImportServices {
    std::function<std::shared_ptr<MeasurementDatabase>()> database;
    // The phone-backup import of a chosen path into the store.
    std::function<ImportResult(MeasurementDatabase& database, const std::filesystem::path& path,
        const ProgressCallback& progress, const WorkShareCallback& share)>
        smartphone_import;
    // After a successful import: the registry's name history restored from the store and the
    // database views marked stale.
    std::function<void()> imported;
    std::function<void(std::string name, WorkerThread::Body body)> run_in_background;
    std::function<void(std::function<void()>)> post_to_main;

    static ImportServices of(HygrowartApp& app);
};

class ImportProgressWindow : public QDialog {
    Q_OBJECT

public:
    ImportProgressWindow(const QString& label, QWidget* parent = nullptr);

    void show_progress(const QString& status, const QString& detail, int percentage);
    QString status_text() const;
    QString detail_text() const;
    int percentage() const;

private:
    QLabel* _status = nullptr;
    QProgressBar* _bar = nullptr;
    QLabel* _detail = nullptr;
};

// A job on the store given its progress callback and whether to go on (false once the program
// ends); returns the text of its closing box and throws with a German text when it fails.
using DatabaseJob = std::function<std::string(const ProgressCallback& progress, const KeepGoing& keep_going)>;

// Opens the progress window and runs the job as a background job named `job_name`. When it ends
// the window closes and either `succeeded` runs and a box shows the job's text, or an error box
// shows "{label} fehlgeschlagen:" and the reason. Returns the window (it deletes itself when closed).
ImportProgressWindow* run_database_job(QWidget* parent, const QString& label, std::string job_name, DatabaseJob job,
    std::function<void()> succeeded, const ImportServices& services, UserPrompts prompts);

// run_database_job for an import, closing with its summary; `services.imported` on success.
ImportProgressWindow* run_database_import(
    QWidget* parent, const QString& label, ImportWorker worker, const ImportServices& services, UserPrompts prompts);

// The entries of "App" and the menu of "Importieren…".
void import_smartphone_backup(QWidget* parent, const ImportServices& services, const UserPrompts& prompts);
void import_email_csv(QWidget* parent, const ImportServices& services, const UserPrompts& prompts);
void show_import_menu(QWidget* parent, const ImportServices& services, const UserPrompts& prompts);

} // namespace hygrowart
