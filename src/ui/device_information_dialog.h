#pragma once

// The window "Geräteinformationen – {name}": the stored device-information reads of one sensor and
// a button that reads it at once.

#include "identities/device_registry.h"
#include "ui/user_prompts.h"

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace hygrowart {

class HygrowartApp;

// What the window needs of the program; of(app) in the program, fakes in tests.
struct DeviceInformationServices {
    // Gives the sensor a plan if it has none; throws with a German text.
    std::function<void(const std::string& address)> ensure_planned;
    // The window's text; throws with a German text.
    std::function<std::string(const std::string& address)> text;
    std::function<bool(const std::string& address)> reachable;
    std::function<bool()> read_in_flight;
    // Starts a read; `finished` runs on the main thread once its outcome is recorded.
    std::function<bool(const std::string& address, std::function<void()> finished)> start_read;

    static DeviceInformationServices of(HygrowartApp& app);
};

class DeviceInformationDialog : public QDialog {
public:
    DeviceInformationDialog(QWidget* parent, std::string address, const QString& display_name,
        DeviceInformationServices services, UserPrompts prompts);

    // Reads the text from the store again.
    void refill();
    QString shown_text() const;
    QPushButton* read_button() const { return _read_button; }

private:
    void read_now();

    std::string _address;
    DeviceInformationServices _services;
    UserPrompts _prompts;
    QPlainTextEdit* _text;
    QPushButton* _read_button;
};

// The window for the identity selected in the main table, or the request to select one first.
DeviceInformationDialog* show_selected_device_information(QWidget* parent,
    const std::optional<DeviceIdentity>& selected, const QString& display_name,
    const DeviceInformationServices& services, const UserPrompts& prompts);

} // namespace hygrowart
