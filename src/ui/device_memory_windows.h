#pragma once

// Reading a sensor's memory from the window: the minutes dialog, the progress window that logs
// the download as it goes, the closing boxes, and the help window on the ways to get history
// into the program.

#include "identities/device_registry.h"
#include "ui/user_prompts.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>

class QPlainTextEdit;
class QWidget;

namespace hygrowart {

class HygrowartApp;

// The progress window of one download: title "Govee-Gerätespeicher", not modal; closing it early
// does not stop the download.
class HistoryProgressWindow : public QDialog {
public:
    explicit HistoryProgressWindow(QWidget* parent);
    // Appends a line and scrolls to the end.
    void append_line(const QString& text);
    QString log_text() const;

private:
    QPlainTextEdit* _log;
};

// What reading the memory needs of the program; of(app) in the program, fakes in tests.
struct DeviceMemoryServices {
    std::function<void(const std::string& address, int minutes, std::function<void(const QString&)> progress,
        std::function<void(int written, int failed_attempts)> done, std::function<void(const QString&)> failed)>
        download;
    // After a successful download: the identity's history tab to the front, when it has one.
    std::function<void(const std::string& address)> show_history_of;

    static DeviceMemoryServices of(HygrowartApp& app, std::function<void(const std::string&)> show_history_of = {});
};

// Asks for the minutes ("Gerätespeicher lesen", 1 … 28800, 1440 at first); nothing on cancel.
std::optional<int> ask_history_minutes(QWidget* parent, const UserPrompts& prompts);

// Opens the progress window and starts the download; the window closes and a box reports the
// outcome when it ends. Returns the window (owned by `parent`, deleted when closed).
HistoryProgressWindow* start_device_memory_read(QWidget* parent, const DeviceMemoryServices& services,
    const std::string& address, int minutes, const UserPrompts& prompts);

// "Gerätespeicher lesen" for the identity selected in the main table: the minutes, then the
// download.
void read_selected_device_memory(QWidget* parent, const std::optional<DeviceIdentity>& selected,
    const DeviceMemoryServices& services, const UserPrompts& prompts);

// The help window "Optionen für die Historie".
void show_history_options(QWidget* parent);

} // namespace hygrowart
