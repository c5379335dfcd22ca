/*
 * Shows the MQTT settings and tries out a connection with the values now in the fields. load()
 * fills the widgets from a SettingsForm and read_into() carries them back, so the widgets hold the
 * state in between. The test button reads the fields through the same read_into(), builds an
 * MqttConfig and passes the job to _run_test, whose result callback updates the status line.
 */
#include "ui/mqtt_settings_group.h"

#include "exchange/mqtt_messages.h"
#include "ui/settings_widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>

#include <algorithm>

namespace hygrowart {

MqttSettingsGroup::MqttSettingsGroup(Test test, RunTest run_test, QWidget* parent)
    : QGroupBox(QStringLiteral("MQTT / Home Assistant"), parent),
      _test(std::move(test)),
      _run_test(std::move(run_test)),
      _enabled(new QCheckBox(QStringLiteral("Messwerte an einen MQTT-Broker senden"), this)),
      _host(new QLineEdit(this)),
      _port(spin_box(FORM_PORT_LOW, FORM_PORT_HIGH, 1883, QStringLiteral("mqtt_port"), this)),
      _tls(new QCheckBox(QStringLiteral("TLS-verschlüsselt (meist Port 8883)"), this)),
      _username(new QLineEdit(this)),
      _password(masked_field(QStringLiteral("mqtt_password"), this)),
      _topic_prefix(new QLineEdit(this)),
      _discovery_prefix(new QLineEdit(this)),
      _test_button(new QPushButton(QStringLiteral("Verbindung testen"), this)),
      _status(note(QStringLiteral("MQTT: noch nicht getestet"), this))
{
    setObjectName(QStringLiteral("mqtt_group"));
    _enabled->setObjectName(QStringLiteral("mqtt_enabled"));
    _host->setObjectName(QStringLiteral("mqtt_host"));
    _tls->setObjectName(QStringLiteral("mqtt_tls"));
    _username->setObjectName(QStringLiteral("mqtt_username"));
    _topic_prefix->setObjectName(QStringLiteral("mqtt_topic_prefix"));
    _discovery_prefix->setObjectName(QStringLiteral("mqtt_discovery_prefix"));
    _test_button->setObjectName(QStringLiteral("mqtt_test"));
    _status->setObjectName(QStringLiteral("mqtt_status"));

    auto* grid = new QGridLayout(this);
    // Each grid row raises the counter once, at its last cell; the cells before it use the plain
    // value. The password row has three cells, so there it is the show toggle that moves on.
    int row = 0;
    grid->addWidget(_enabled, row++, 0, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("Broker (Hostname oder IP-Adresse)"), this), row, 0);
    grid->addWidget(_host, row++, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Port"), this), row, 0);
    // Port and TLS box share one grid cell; the stretch at the end keeps them together on the
    // left.
    auto* port_row = new QHBoxLayout;
    port_row->addWidget(_port);
    port_row->addWidget(_tls);
    port_row->addStretch(1);
    grid->addLayout(port_row, row++, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Benutzername (leer: ohne Anmeldung)"), this), row, 0);
    grid->addWidget(_username, row++, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Passwort"), this), row, 0);
    grid->addWidget(_password, row, 1);
    grid->addWidget(show_toggle(_password, QStringLiteral("show_mqtt_password"), this), row++, 2);
    grid->addWidget(new QLabel(QStringLiteral("Themenpräfix"), this), row, 0);
    grid->addWidget(_topic_prefix, row++, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Discovery-Präfix"), this), row, 0);
    grid->addWidget(_discovery_prefix, row++, 1, 1, 2);
    grid->addWidget(note(QStringLiteral("Jeder neue Messwert geht als JSON an {Themenpräfix}/{Adresse}/state. Home "
                                        "Assistant findet die Sensoren über die Discovery-Meldungen unter dem "
                                        "Discovery-Präfix von selbst. Messwerte aus der Zeit, in der der Broker nicht "
                                        "erreichbar ist, werden aufbewahrt und nachgeliefert."),
                        this),
        row++, 0, 1, 3);
    auto* test_row = new QHBoxLayout;
    test_row->addWidget(_test_button);
    test_row->addWidget(_status, 1);
    grid->addLayout(test_row, row++, 0, 1, 3);
    // Extra width goes to the input fields, not to the labels or the toggle.
    grid->setColumnStretch(1, 1);
    connect(_test_button, &QPushButton::clicked, this, [this] { test_connection(); });
}

// Overwrites whatever is in the fields. The status line is left alone, so the result of an earlier
// test stays visible.
void MqttSettingsGroup::load(const SettingsForm& form)
{
    _enabled->setChecked(form.mqtt_enabled);
    _host->setText(QString::fromStdString(form.mqtt_host));
    // A port outside the permitted range is shown as the nearest bound, and read_into() then
    // returns that bound instead of the loaded value.
    _port->setValue(std::clamp(form.mqtt_port, FORM_PORT_LOW, FORM_PORT_HIGH));
    _tls->setChecked(form.mqtt_tls);
    _username->setText(QString::fromStdString(form.mqtt_username));
    _password->setText(QString::fromStdString(form.mqtt_password));
    _topic_prefix->setText(QString::fromStdString(form.mqtt_topic_prefix));
    _discovery_prefix->setText(QString::fromStdString(form.mqtt_discovery_prefix));
}

// Copies the texts as typed, without trimming. An exception from reading the port passes through
// to the caller and leaves the form partly filled: the switch and the host are already written,
// the later fields are not.
void MqttSettingsGroup::read_into(SettingsForm& form) const
{
    form.mqtt_enabled = _enabled->isChecked();
    form.mqtt_host = _host->text().toStdString();
    form.mqtt_port = whole_number(*_port, QStringLiteral("MQTT-Port"));
    form.mqtt_tls = _tls->isChecked();
    form.mqtt_username = _username->text().toStdString();
    form.mqtt_password = _password->text().toStdString();
    form.mqtt_topic_prefix = _topic_prefix->text().toStdString();
    form.mqtt_discovery_prefix = _discovery_prefix->text().toStdString();
}

QString MqttSettingsGroup::status() const
{
    return _status->text();
}

// Works on a local form, so trying a connection changes no stored settings. The input is checked
// first, and the job starts only when the port could be read and a broker is entered.
void MqttSettingsGroup::test_connection()
{
    SettingsForm form;
    try {
        read_into(form);
    } catch (const std::exception& error) {
        // The message of the exception becomes the status text and no test is started.
        _status->setText(QString::fromUtf8(error.what()));
        return;
    }
    MqttConfig config;
    // Set regardless of the checkbox, so a broker can be tried before sending is switched on. The
    // two prefixes are not copied and keep the defaults of MqttConfig.
    config.enabled = true;
    config.host = _host->text().trimmed().toStdString();
    config.port = form.mqtt_port;
    config.tls = form.mqtt_tls;
    config.username = _username->text().trimmed().toStdString();
    config.password = form.mqtt_password;
    // The host was trimmed above, so a field holding nothing but spaces counts as empty too.
    if (config.host.empty()) {
        _status->setText(QStringLiteral("MQTT: Bitte zuerst den Broker eintragen."));
        return;
    }
    _status->setText(QStringLiteral("MQTT: Verbindung zu %1:%2 wird geprüft …")
                         .arg(QString::fromStdString(config.host))
                         .arg(config.port));
    // Prevents a second test while one is running. Only the result callback enables the button
    // again, so _run_test has to call it after a failure as well.
    _test_button->setEnabled(false);
    // The job holds its own copies of the test function and the config and does not touch the
    // group, so editing the fields meanwhile has no effect on it. The stop token lets the runner
    // ask the test to end early.
    _run_test([test = _test, config](std::stop_token stop) { return test(config, std::move(stop)); },
        [this](const MqttTestResult& result) {
            // This callback uses the widgets, so it has to run on the GUI thread and while the
            // group still exists.
            _test_button->setEnabled(true);
            _status->setText(QString::fromStdString(result.message));
        });
}

} // namespace hygrowart
