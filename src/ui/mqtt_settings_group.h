#pragma once

// The settings window's group "MQTT / Home Assistant": the broker, its login, the two topic
// prefixes and a connection test that runs in the background.

#include "exchange/mqtt_publisher.h"
#include "shell/settings_form.h"

#include <QGroupBox>

#include <functional>
#include <stop_token>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace hygrowart {

class MqttSettingsGroup : public QGroupBox {
public:
    // `test` connects once with the form's values (on a background job); `run_test` starts that
    // job and hands its result back on the main thread, unless the window has closed.
    using Test = std::function<MqttTestResult(const MqttConfig& config, std::stop_token stop)>;
    using RunTest = std::function<void(
        std::function<MqttTestResult(std::stop_token)> work, std::function<void(MqttTestResult)> done)>;

    MqttSettingsGroup(Test test, RunTest run_test, QWidget* parent = nullptr);

    void load(const SettingsForm& form);
    // The group's fields into the form; throws std::runtime_error for a port that is no number.
    void read_into(SettingsForm& form) const;
    QString status() const;

private:
    void test_connection();

    Test _test;
    RunTest _run_test;
    QCheckBox* _enabled;
    QLineEdit* _host;
    QSpinBox* _port;
    QCheckBox* _tls;
    QLineEdit* _username;
    QLineEdit* _password;
    QLineEdit* _topic_prefix;
    QLineEdit* _discovery_prefix;
    QPushButton* _test_button;
    QLabel* _status;
};

} // namespace hygrowart
