#pragma once

// The window "Update-Center": the installed version, the outcome of a check for a newer one, and
// "Erneut prüfen". Every opening and every press runs a forced check as a background job; its
// text reaches the window through the event queue and is dropped once the window has closed.

#include "common/worker_thread.h"

#include <QDialog>

#include <functional>
#include <stop_token>
#include <string>

class QLabel;
class QPushButton;

namespace hygrowart {

class HygrowartApp;

struct UpdateCenterServices {
    std::string installed_version;
    // A forced check; returns its status text. Runs on a background thread.
    std::function<QString(std::stop_token stop)> check;
    std::function<void(std::string name, WorkerThread::Body body)> run_in_background;
    std::function<void(std::function<void()>)> post_to_main;

    // The program's own: its update service, state file, jobs and queue.
    static UpdateCenterServices of(HygrowartApp& app);
};

class UpdateCenter : public QDialog {
    Q_OBJECT

public:
    // Starts the first check at once.
    UpdateCenter(UpdateCenterServices services, QWidget* parent = nullptr);

    // Starts another forced check; "Erneut prüfen" does this.
    void check_again();
    QString status_text() const;

protected:
    void done(int result) override;
    void closeEvent(QCloseEvent* event) override;

private:
    UpdateCenterServices _services;
    bool _closed = false;
    QLabel* _status = nullptr;
    QPushButton* _check_again = nullptr;
};

// Opens a new update centre over `parent`; it deletes itself when closed.
UpdateCenter* show_update_center(QWidget* parent, UpdateCenterServices services);

} // namespace hygrowart
