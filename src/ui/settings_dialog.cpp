/*
 * Builds the non-modal settings window and carries its values to and from a SettingsForm. The
 * constructor creates the groups and fills them with load(); save() reads them back with
 * read_form(), checks them, switches the database if its path changed, stores the settings and
 * closes the window. Contact with the rest of the program goes through the functions in
 * SettingsDialogServices and UserPrompts. Searches, connection tests and the firewall setup run
 * through in_background(), which brings their results back to the main thread and drops them once
 * the window is closed.
 */
#include "ui/settings_dialog.h"

#include "ui/mqtt_settings_group.h"
#include "ui/settings_widgets.h"

#include "shell/app_info.h"
#include "shell/hygrowart_app.h"
#include "ui/column_layout.h"
#include "ui/hover_help.h"
#include "ui/ui_errors.h"
#include "ui/wrapped_header_view.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

// Messages from this dialog appear under the category "Hygrowart.PeerSync", so a Qt logging rule
// has to use that name and not the name of the variable.
Q_LOGGING_CATEGORY(lcSettingsDialog, "Hygrowart.PeerSync")

namespace hygrowart {

namespace {

// Below this width the scroll area scrolls sideways instead of squeezing the fields. The window's
// own minimum width is 720, which leaves 30 for the outer margins and the vertical scroll bar.
constexpr int CONTENT_MINIMUM_WIDTH = 690;
// A private address that stands for "the central's real address" in the help text.
constexpr const char* EXAMPLE_CENTRAL_ADDRESS = "192.168.178.20";

// Reads one value of a search answer as display text without assuming its type. A missing key or a
// JSON null gives an empty string, a string comes back without quotes, and other values are
// written as JSON: the number 8765 becomes "8765", true becomes "true". Callers can therefore test
// for "nothing there" with isEmpty().
QString text_of(const nlohmann::ordered_json& entry, const char* key)
{
    const auto found = entry.find(key);
    if (found == entry.end() || found->is_null()) {
        return {};
    }
    return QString::fromStdString(found->is_string() ? found->get<std::string>() : found->dump());
}

} // namespace

// Connects the dialog's services to the running application. Several lambdas hold `app` by
// reference and `settings` is a plain pointer into it, so the application object has to outlive
// the services and the dialog that keeps them.
SettingsDialogServices SettingsDialogServices::of(HygrowartApp& app)
{
    SettingsDialogServices services;
    services.settings = &app.settings();
    services.installation_id = app.installation_id();
    // The path is asked for at each call, not stored here, so after a switch of the database the
    // function reports the one that is open then.
    services.open_database_path = [&app] { return app.database()->path(); };
    const QString data_folder = app.data_folder();
    // Captures its own copy of the data folder, so resolving a database setting needs no access to
    // `app`.
    services.database_path_for
        = [data_folder](const std::string& setting) { return measurement_database_path(setting, data_folder); };
    services.use_database = [&app](const std::filesystem::path& path) { app.use_database(path); };
    services.apply_saved = [&app](const SettingsRecord& before) { app.apply_saved_settings(before); };
    services.lan_addresses = [] { return local_ipv4_addresses(); };
    services.receiver_address = [&app] { return app.peer_receiver_address(); };
    // This runs inside the background job. lan_search_targets() is called anew for each search, so
    // the targets are those of the moment of the search, not of the moment the window was opened.
    services.search
        = [](const std::string& kind, double seconds, int port, const std::string& own, std::stop_token stop) {
              return PeerDiscovery::search(kind, seconds, port, own, lan_search_targets(), stop);
          };
    services.probe = [](const std::string& url, const std::string& token, double timeout, std::stop_token stop) {
        return probe_peer(url, token, timeout, stop);
    };
    services.test_binding = [](const std::string& host, int port) { return test_tcp_binding(host, port); };
    services.test_mqtt
        = [](const MqttConfig& config, std::stop_token stop) { return MqttPublisher::test_connection(config, stop); };
    services.configure_firewall = [](const QString& script, bool central, std::stop_token stop) {
        // The namespace has to be written out: inside this class the bare name finds the member
        // `configure_firewall`, not the free function.
        return hygrowart::configure_firewall(script, central, std::move(stop));
    };
    services.firewall_script = resource_path(QStringLiteral("tools/configure_govee_firewall.ps1"));
    services.autostart_enabled = [] { return is_autostart_enabled(); };
    services.write_autostart = [](bool enabled) { return set_autostart(enabled); };
    services.open_folder = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    services.run_in_background = [&app](std::string name, WorkerThread::Body body) {
        app.background_tasks().run(std::move(name), std::move(body));
    };
    // in_background() hands its results to this function, which is how they get from the worker
    // thread to the main thread, where widgets may be touched.
    services.post_to_main = app.main_thread_poster();
    return services;
}

// The order matters. The own LAN address and the state of the shared password are read first,
// because build_exchange_group() uses both for its texts; load() comes last, because it writes
// into widgets that build_content() creates. `settings` must not be null here, whereas
// lan_addresses, open_database_path and autostart_enabled may be unset and then count as no
// address, an empty path and "off".
SettingsDialog::SettingsDialog(SettingsDialogServices services, UserPrompts prompts, QWidget* parent)
    : QDialog(parent), _services(std::move(services)), _prompts(std::move(prompts))
{
    setWindowTitle(QStringLiteral("Einstellungen"));
    setObjectName(QStringLiteral("settings_dialog"));
    setModal(false);
    resize(820, 820);
    setMinimumSize(720, 700);

    const std::vector<std::string> addresses
        = _services.lan_addresses ? _services.lan_addresses() : std::vector<std::string> {};
    // The first address found is the one offered to other computers. An empty string means that
    // none was found, and the hint texts, check_binding() and test_connection() each handle that
    // case.
    _lan_address = addresses.empty() ? std::string() : addresses.front();
    // True when a password is stored but cannot be read at present. read_form() passes this on
    // with the form, so that an empty field can be told apart from a password the user has
    // removed.
    _token_locked = _services.settings->is_secret_unreadable(settings::peer_token);

    auto* layout = new QVBoxLayout(this);
    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidget(build_content());
    // The scroll area takes the spare height, and the footer stays outside it, so the save button
    // remains visible wherever the page is scrolled.
    layout->addWidget(_scroll, 1);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* save_button = new QPushButton(QStringLiteral("Speichern"), this);
    save_button->setObjectName(QStringLiteral("save"));
    save_button->setDefault(true);
    footer->addWidget(save_button);
    layout->addLayout(footer);
    connect(save_button, &QPushButton::clicked, this, guarded([this] { save(); }));

    const std::filesystem::path open_database
        = _services.open_database_path ? _services.open_database_path() : std::filesystem::path();
    // The autostart state is asked from the system instead of being taken from the settings, and
    // the database field shows the store that is really open. The path goes through UTF-16 to
    // UTF-8, because on Windows path::string() would use the local code page and could lose
    // characters such as umlauts in folder names.
    load(settings_form_from(*_services.settings, _services.autostart_enabled && _services.autostart_enabled(),
        QString::fromStdU16String(open_database.u16string()).toStdString()));
}

// Also covers a dialog that is destroyed without closeEvent() or done(), for example together with
// its parent window.
SettingsDialog::~SettingsDialog()
{
    _closed = true;
}

// Creates the page inside the scroll area and sets the widget members that load() and read_form()
// rely on. The page has no parent at first; QScrollArea::setWidget() in the constructor takes
// ownership of it.
QWidget* SettingsDialog::build_content()
{
    auto* content = new QWidget;
    content->setMinimumWidth(CONTENT_MINIMUM_WIDTH);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    auto* timing = new QGridLayout;
    // Adds one row of caption and number box and gives both the same help, so it appears over
    // either of them. The boxes get their stored values later, in load().
    const auto add_seconds = [&](int row, const QString& label, QSpinBox* box, const QString& help) {
        auto* caption = new QLabel(label, content);
        timing->addWidget(caption, row, 0);
        timing->addWidget(box, row, 1);
        set_hover_help(caption, help);
        set_hover_help(box, help);
    };
    _scan_interval = spin_box(FORM_SECONDS_LOW, FORM_SECONDS_HIGH, 60, QStringLiteral("scan_interval"), content);
    _scan_duration = spin_box(FORM_SECONDS_LOW, FORM_SECONDS_HIGH, 8, QStringLiteral("scan_duration"), content);
    _reachable = spin_box(FORM_SECONDS_LOW, FORM_SECONDS_HIGH, 150, QStringLiteral("reachable"), content);
    add_seconds(0, QStringLiteral("Scan-Intervall (Sekunden)"), _scan_interval,
        QStringLiteral("Zeit zwischen zwei automatischen Abfragen."));
    add_seconds(1, QStringLiteral("Scan-Dauer (Sekunden)"), _scan_duration,
        QStringLiteral("Längere Scans finden entfernte Geräte zuverlässiger."));
    add_seconds(2, QStringLiteral("Als erreichbar anzeigen (Sekunden)"), _reachable,
        QStringLiteral("Nach dieser Zeit ohne Paket gilt ein Gerät als nicht erreichbar."));
    // This box has a lower bound of its own, FORM_GAP_MINUTES_LOW, instead of the FORM_MINUTES_LOW
    // of the folder intervals, because the help text offers 0 here as a way to switch the
    // reloading off.
    _memory_gap = spin_box(FORM_GAP_MINUTES_LOW, FORM_MINUTES_HIGH, 30, QStringLiteral("memory_gap"), content);
    add_seconds(3, QStringLiteral("Lücken aus dem Gerätespeicher nachladen ab (Minuten)"), _memory_gap,
        QStringLiteral("Fehlen in der Datenbank von einem Sensor mehr Minuten als hier angegeben, etwa weil der "
                       "Rechner aus war, liest die App die fehlenden Minuten automatisch aus dem Speicher des "
                       "Sensors nach, sobald dieser PC ihn wieder über Bluetooth empfängt (höchstens etwa 20 Tage, "
                       "ein Sensor nach dem anderen). 0 schaltet das Nachladen aus."));
    // An empty third column takes the spare width, so the number boxes stay next to their captions
    // when the window grows.
    timing->setColumnStretch(2, 1);
    layout->addLayout(timing);

    _autostart = new QCheckBox(QStringLiteral("Mit Windows starten"), content);
    _autostart->setObjectName(QStringLiteral("autostart"));
    _start_hidden = new QCheckBox(QStringLiteral("Beim Start nur im Tray anzeigen"), content);
    _start_hidden->setObjectName(QStringLiteral("start_hidden"));
    layout->addWidget(_autostart);
    layout->addWidget(_start_hidden);

    layout->addWidget(build_proxy_group());
    layout->addWidget(build_exchange_group());
    layout->addWidget(build_folder_group());
    layout->addWidget(build_database_group());
    // The MQTT group knows nothing of this dialog; it receives the test itself and a way to run
    // it. The adapter fits the group's `done`, which takes a result alone, to in_background(),
    // which also passes the dialog. Since in_background() skips `done` after closing, the group's
    // callback may use its own widgets, which live as long as the page.
    _mqtt = new MqttSettingsGroup(
        _services.test_mqtt,
        [this](std::function<MqttTestResult(std::stop_token)> work, std::function<void(MqttTestResult)> done) {
            in_background<MqttTestResult>("GoveeMqttTest", std::move(work),
                [done = std::move(done)](SettingsDialog&, MqttTestResult result) { done(std::move(result)); });
        },
        content);
    layout->addWidget(_mqtt);
    layout->addStretch(1);

    // The wheel over an unfocused number field scrolls the page instead of changing the number.
    for (QSpinBox* box : content->findChildren<QSpinBox*>()) {
        // The groups are created without a parent and become children of `content` when they are
        // added to its layout. The loop therefore has to stay behind the last addWidget():
        // findChildren() searches the tree below `content`, including the port box of the MQTT
        // group, and a box added later would get no filter.
        box->installEventFilter(this);
    }
    return content;
}

// Lays the group out in three columns: caption, field and the toggle that shows the key. The check
// box and the note span all three, and the middle column takes the spare width.
QWidget* SettingsDialog::build_proxy_group()
{
    auto* group = new QGroupBox(QStringLiteral("ESPHome Bluetooth Proxy (direkter Netzwerkempfang)"));
    auto* grid = new QGridLayout(group);
    _proxy_enabled = new QCheckBox(QStringLiteral("Proxy verwenden"), group);
    _proxy_enabled->setObjectName(QStringLiteral("proxy_enabled"));
    grid->addWidget(_proxy_enabled, 0, 0, 1, 3);
    _proxy_host = new QLineEdit(group);
    _proxy_host->setObjectName(QStringLiteral("proxy_host"));
    grid->addWidget(new QLabel(QStringLiteral("Hostname oder IP-Adresse"), group), 1, 0);
    grid->addWidget(_proxy_host, 1, 1, 1, 2);
    _proxy_port = spin_box(FORM_PORT_LOW, FORM_PORT_HIGH, 6053, QStringLiteral("proxy_port"), group);
    grid->addWidget(new QLabel(QStringLiteral("Native-API-Port"), group), 2, 0);
    // A port needs a few digits, not the width of the host name's field.
    auto* port_row = new QHBoxLayout;
    port_row->addWidget(_proxy_port);
    port_row->addStretch(1);
    grid->addLayout(port_row, 2, 1);
    _proxy_key = masked_field(QStringLiteral("proxy_noise_psk"), group);
    grid->addWidget(new QLabel(QStringLiteral("Noise-Schlüssel"), group), 3, 0);
    grid->addWidget(_proxy_key, 3, 1);
    grid->addWidget(show_toggle(_proxy_key, QStringLiteral("show_proxy_key"), group), 3, 2);
    grid->addWidget(note(QStringLiteral("Die App verbindet sich direkt mit ESPHome über TCP-Port 6053; Home Assistant "
                                        "ist nicht nötig. Die H5075-Sensoren bleiben unverändert und senden weiter "
                                        "nur BLE-Werbepakete."),
                        group),
        4, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    return group;
}

// Builds the group for both roles, the central that receives and the computer that forwards; the
// two check boxes are independent and may both be set. Its buttons use the values as they stand in
// the fields, so search and tests work before anything is saved.
QWidget* SettingsDialog::build_exchange_group()
{
    auto* group = new QGroupBox(QStringLiteral("Mehrere Windows-PCs: Live-Daten an einer Zentrale sammeln"));
    auto* layout = new QVBoxLayout(group);
    // The suggested URL uses the stored port at the time of opening. It appears in the note, the
    // help and the first status text, none of which follow later edits of the port box;
    // check_binding() and test_connection() build the URL again from the box. Without a LAN
    // address it stays empty and the texts switch to general wording.
    const int opening_port = _services.settings->get(settings::peer_receiver_port);
    const std::string own_url = _lan_address.empty() ? std::string() : central_url_for(_lan_address, opening_port);

    _receiver_enabled
        = new QCheckBox(QStringLiteral("Zentralrechner-Modus: Dieser PC nimmt Daten anderer Rechner an"), group);
    _receiver_enabled->setObjectName(QStringLiteral("receiver_enabled"));
    set_hover_help(_receiver_enabled,
        QStringLiteral("Aktiviert auf diesem PC den zentralen Empfang. Die eigenen Messwerte bleiben zusätzlich lokal "
                       "gespeichert."));
    layout->addWidget(_receiver_enabled);

    auto* bind_row = new QHBoxLayout;
    auto* bind_label = new QLabel(QStringLiteral("Bind-Adresse / Port"), group);
    _receiver_bind = new QLineEdit(group);
    _receiver_bind->setObjectName(QStringLiteral("receiver_bind"));
    _receiver_port = spin_box(FORM_PORT_LOW, FORM_PORT_HIGH, 8765, QStringLiteral("receiver_port"), group);
    const QString bind_help = QStringLiteral("0.0.0.0 bedeutet: Die App hört auf allen Netzwerkanschlüssen dieses "
                                             "Rechners. Frei sein muss der Port, standardmäßig 8765.");
    set_hover_help(bind_label, bind_help);
    set_hover_help(_receiver_bind, bind_help);
    set_hover_help(_receiver_port,
        QStringLiteral("TCP und UDP verwenden gemeinsam die Portnummer 8765. Die Prüfung erkennt, ob der TCP-Port "
                       "bereits belegt ist."));
    bind_row->addWidget(bind_label);
    bind_row->addWidget(_receiver_bind, 1);
    bind_row->addWidget(_receiver_port);
    layout->addLayout(bind_row);
    layout->addWidget(note(own_url.empty()
            ? QStringLiteral("Empfohlen: 0.0.0.0; dadurch hört die Zentrale auf allen Netzwerkanschlüssen.")
            : QStringLiteral("Empfohlen: 0.0.0.0. Andere Rechner verwenden die echte Adresse %1.")
                  .arg(QString::fromStdString(own_url)),
        group));

    _sender_enabled = new QCheckBox(
        QStringLiteral("Weiterleitung aktivieren (Nebenrechner): Neue Live-Daten an die Zentrale senden"), group);
    _sender_enabled->setObjectName(QStringLiteral("sender_enabled"));
    set_hover_help(_sender_enabled,
        QStringLiteral("Das ist die Weiterleitung: Neue lokale Live-Messwerte dieses PCs werden zusätzlich an die "
                       "eingetragene Zentrale gesendet."));
    layout->addWidget(_sender_enabled);

    auto* fields = new QGridLayout;
    auto* url_label = new QLabel(QStringLiteral("Zentrale URL"), group);
    _central_url = new QLineEdit(group);
    _central_url->setObjectName(QStringLiteral("central_url"));
    // Both markers are filled by one arg() call with two arguments. Qt replaces them in a single
    // pass, so the inserted example address and the suggested URL are not searched for markers
    // themselves.
    const QString url_help
        = QStringLiteral("Hier steht die echte LAN-Adresse des Zentralrechners. Formatbeispiel: http://%1:8765. "
                         "Diese Beispieladresse funktioniert nur, wenn der Zentralrechner wirklich diese IP hat; auf "
                         "diesem PC lautet der aktuelle Vorschlag %2. ‚Zentralrechner suchen‘ trägt die gefundene "
                         "Adresse automatisch ein.")
              .arg(QString::fromLatin1(EXAMPLE_CENTRAL_ADDRESS),
                  own_url.empty() ? QStringLiteral("http://IP-DER-ZENTRALE:8765") : QString::fromStdString(own_url));
    set_hover_help(url_label, url_help);
    set_hover_help(_central_url, url_help);
    fields->addWidget(url_label, 0, 0);
    fields->addWidget(_central_url, 0, 1, 1, 2);

    _peer_token = masked_field(QStringLiteral("peer_token"), group);
    set_hover_help(_peer_token,
        QStringLiteral("Auf Zentrale und Nebenrechner muss exakt dasselbe Kennwort stehen. Es wird nicht durch die "
                       "LAN-Suche übertragen."));
    // With a locked key store the field would look as if no password were set. The placeholder
    // says that one exists and that leaving the field empty keeps it; `_token_locked` carries the
    // same fact into the form in read_form().
    if (_token_locked) {
        _peer_token->setPlaceholderText(
            QStringLiteral("gespeichert, aber der Schlüsselbund ist gesperrt – leer lassen, um es zu behalten"));
    }
    QCheckBox* show_token = show_toggle(_peer_token, QStringLiteral("show_token"), group);
    set_hover_help(show_token,
        QStringLiteral("Zeigt das Kennwort lesbar an oder verdeckt es wieder. Das Kennwort wird dadurch nicht "
                       "verändert."));
    fields->addWidget(new QLabel(QStringLiteral("Gemeinsames Kennwort"), group), 1, 0);
    fields->addWidget(_peer_token, 1, 1);
    fields->addWidget(show_token, 1, 2);
    fields->setColumnStretch(1, 1);
    layout->addLayout(fields);

    auto* search_row = new QHBoxLayout;
    _search_central = new QPushButton(QStringLiteral("Zentralrechner suchen"), group);
    _search_central->setObjectName(QStringLiteral("search_central"));
    _search_computers = new QPushButton(QStringLiteral("Andere Rechner suchen"), group);
    _search_computers->setObjectName(QStringLiteral("search_computers"));
    _search_seconds
        = spin_box(FORM_SEARCH_SECONDS_LOW, FORM_SEARCH_SECONDS_HIGH, 5, QStringLiteral("search_seconds"), group);
    search_row->addWidget(_search_central);
    search_row->addWidget(_search_computers);
    search_row->addWidget(new QLabel(QStringLiteral("für"), group));
    search_row->addWidget(_search_seconds);
    search_row->addWidget(new QLabel(QStringLiteral("Sekunden"), group));
    search_row->addStretch(1);
    layout->addLayout(search_row);
    // The word passed here goes to the search service and also decides what search_finished() does
    // with the answer: "central" fills in the URL and tests it, any other word lists the computers
    // found.
    connect(_search_central, &QPushButton::clicked, this, guarded([this] { search("central"); }));
    connect(_search_computers, &QPushButton::clicked, this, guarded([this] { search("computer"); }));

    auto* check_row = new QHBoxLayout;
    auto* check_binding_button = new QPushButton(QStringLiteral("Adresse / Port prüfen"), group);
    check_binding_button->setObjectName(QStringLiteral("check_binding"));
    // This button and the firewall button are members because they are disabled while their job
    // runs and enabled again in its callback. The binding check finishes within its click, so a
    // local variable is enough for its button.
    _test_connection = new QPushButton(QStringLiteral("Verbindung testen"), group);
    _test_connection->setObjectName(QStringLiteral("test_connection"));
    _firewall = new QPushButton(QStringLiteral("Windows-Firewall einrichten"), group);
    _firewall->setObjectName(QStringLiteral("firewall"));
    check_row->addWidget(check_binding_button);
    check_row->addWidget(_test_connection);
    check_row->addWidget(_firewall);
    check_row->addStretch(1);
    layout->addLayout(check_row);
    connect(check_binding_button, &QPushButton::clicked, this, guarded([this] { check_binding(); }));
    connect(_test_connection, &QPushButton::clicked, this, guarded([this] { test_connection(); }));
    connect(_firewall, &QPushButton::clicked, this, guarded([this] { set_up_firewall(); }));

    // One status label is shared by the search, the binding check, the connection test and the
    // firewall setup, and the latest message replaces the one before. Its text can be selected
    // with the mouse, so the URL shown can be copied.
    _peer_status = new QLabel(group);
    _peer_status->setObjectName(QStringLiteral("peer_status"));
    _peer_status->setWordWrap(true);
    _peer_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _peer_status->setText(_lan_address.empty()
            ? QStringLiteral("Keine verwendbare eigene LAN-Adresse automatisch ermittelt.")
            : QStringLiteral("Eigene LAN-Adresse: %1; als Zentrale erreichbar unter %2.")
                  .arg(QString::fromStdString(_lan_address), QString::fromStdString(own_url)));
    layout->addWidget(_peer_status);
    layout->addWidget(note(QStringLiteral("Die automatische Suche nutzt UDP 8765 nur im lokalen Netz; Messwerte gehen "
                                          "weiterhin mit Kennwort über TCP 8765. Im eero-Gastnetz oder bei "
                                          "blockierter Windows-Firewall funktioniert die Suche nicht. Für das "
                                          "Internet nur HTTPS oder ein VPN wie Tailscale verwenden."),
        group));
    return group;
}

// Writing and reading are separate switches with separate intervals, but they share one folder
// path. The chooser button merely fills the path field; the value takes effect with save().
QWidget* SettingsDialog::build_folder_group()
{
    auto* group = new QGroupBox(QStringLiteral("Austausch über Netzlaufwerk, UNC-Ordner oder Datenträger"));
    auto* layout = new QVBoxLayout(group);
    _folder_export = new QCheckBox(QStringLiteral("Eigene neue Live-Messwerte in diesen Ordner schreiben"), group);
    _folder_export->setObjectName(QStringLiteral("folder_export"));
    _folder_import = new QCheckBox(QStringLiteral("Datenpakete anderer Rechner aus diesem Ordner lesen"), group);
    _folder_import->setObjectName(QStringLiteral("folder_import"));
    layout->addWidget(_folder_export);
    layout->addWidget(_folder_import);

    auto* folder_row = new QHBoxLayout;
    _folder_path = new QLineEdit(group);
    _folder_path->setObjectName(QStringLiteral("folder_path"));
    auto* choose = new QPushButton(QStringLiteral("Netzordner wählen…"), group);
    choose->setObjectName(QStringLiteral("choose_folder"));
    connect(choose, &QPushButton::clicked, this, guarded([this] { choose_folder(); }));
    folder_row->addWidget(new QLabel(QStringLiteral("Gemeinsamer Ordner"), group));
    folder_row->addWidget(_folder_path, 1);
    folder_row->addWidget(choose);
    layout->addLayout(folder_row);

    auto* interval_row = new QHBoxLayout;
    _export_interval
        = spin_box(FORM_MINUTES_LOW, FORM_MINUTES_HIGH, 5, QStringLiteral("folder_export_interval"), group);
    _import_interval
        = spin_box(FORM_MINUTES_LOW, FORM_MINUTES_HIGH, 2, QStringLiteral("folder_import_interval"), group);
    interval_row->addWidget(new QLabel(QStringLiteral("Schreiben alle"), group));
    interval_row->addWidget(_export_interval);
    interval_row->addWidget(new QLabel(QStringLiteral("Minuten; lesen alle"), group));
    interval_row->addWidget(_import_interval);
    interval_row->addWidget(new QLabel(QStringLiteral("Minuten"), group));
    interval_row->addStretch(1);
    layout->addLayout(interval_row);

    _write_acknowledgements = new QCheckBox(QStringLiteral("Zentrale darf Lesebestätigungen schreiben und bestätigte "
                                                           "Pakete auf Absendern aufräumen"),
        group);
    _write_acknowledgements->setObjectName(QStringLiteral("write_acknowledgements"));
    layout->addWidget(_write_acknowledgements);
    layout->addWidget(note(QStringLiteral("Jeder Rechner schreibt in einen eigenen Unterordner, zunächst als .tmp und "
                                          "erst vollständig als .json. Die Zentrale liest ausschließlich fertige "
                                          ".json-Dateien. Ohne Schreibrecht merkt sie gelesene Paket-IDs lokal; mit "
                                          "Schreibrecht legt sie eine kleine .ack-Datei ab, worauf der Absender "
                                          "bestätigte Pakete entfernt."),
        group));
    return group;
}

// The path field is plain text until save() runs: choosing a file changes the field and leaves the
// open database alone. The button for the folder works with the field's text too, so it can lead
// to a place that has not been saved yet.
QWidget* SettingsDialog::build_database_group()
{
    auto* group = new QGroupBox(QStringLiteral("Lokale Messwertdatenbank"));
    auto* layout = new QVBoxLayout(group);
    auto* row = new QHBoxLayout;
    _database_path = new QLineEdit(group);
    _database_path->setObjectName(QStringLiteral("database_path"));
    auto* choose = new QPushButton(QStringLiteral("Wählen…"), group);
    choose->setObjectName(QStringLiteral("choose_database"));
    auto* open = new QPushButton(QStringLiteral("Ordner öffnen"), group);
    open->setObjectName(QStringLiteral("open_database_folder"));
    connect(choose, &QPushButton::clicked, this, guarded([this] { choose_database(); }));
    connect(open, &QPushButton::clicked, this, guarded([this] { open_database_folder(); }));
    row->addWidget(_database_path, 1);
    row->addWidget(choose);
    row->addWidget(open);
    layout->addLayout(row);
    layout->addWidget(note(QStringLiteral("Klassisches DELETE-Journal, kein WAL. Exakt gleiche Geräte-Minuten werden "
                                          "einmal gewichtet; abweichende Werte bleiben als Varianten erhalten."),
        group));
    return group;
}

// Fills the widgets from the form; read_form() is its counterpart, so a new setting needs a line
// in both. The first four numbers are clamped here, while the others depend on the limits of their
// boxes: QSpinBox::setValue() moves a value outside the range to the nearest bound.
void SettingsDialog::load(const SettingsForm& form)
{
    _scan_interval->setValue(std::clamp(form.scan_interval_seconds, FORM_SECONDS_LOW, FORM_SECONDS_HIGH));
    _scan_duration->setValue(std::clamp(form.scan_duration_seconds, FORM_SECONDS_LOW, FORM_SECONDS_HIGH));
    _reachable->setValue(std::clamp(form.reachable_seconds, FORM_SECONDS_LOW, FORM_SECONDS_HIGH));
    _memory_gap->setValue(std::clamp(form.memory_gap_minutes, FORM_GAP_MINUTES_LOW, FORM_MINUTES_HIGH));
    _autostart->setChecked(form.autostart);
    _start_hidden->setChecked(form.start_hidden);
    _proxy_enabled->setChecked(form.proxy_enabled);
    _proxy_host->setText(QString::fromStdString(form.proxy_host));
    _proxy_port->setValue(form.proxy_port);
    _proxy_key->setText(QString::fromStdString(form.proxy_noise_psk));
    _receiver_enabled->setChecked(form.receiver_enabled);
    _receiver_bind->setText(QString::fromStdString(form.receiver_bind));
    _receiver_port->setValue(form.receiver_port);
    _sender_enabled->setChecked(form.sender_enabled);
    _central_url->setText(QString::fromStdString(form.central_url));
    _peer_token->setText(QString::fromStdString(form.peer_token));
    _search_seconds->setValue(form.search_seconds);
    _folder_export->setChecked(form.folder_export_enabled);
    _folder_import->setChecked(form.folder_import_enabled);
    _folder_path->setText(QString::fromStdString(form.folder_path));
    _export_interval->setValue(form.folder_export_interval_minutes);
    _import_interval->setValue(form.folder_import_interval_minutes);
    _write_acknowledgements->setChecked(form.folder_write_acknowledgements);
    // Shows the path with the separators of the system, backslashes on Windows. read_form() turns
    // them back into forward slashes, so the form keeps one spelling.
    _database_path->setText(QDir::toNativeSeparators(QString::fromStdString(form.database_path)));
    _mqtt->load(form);
}

// Collects the widgets' state into a fresh form without changing anything, so a failure on the way
// leaves both window and settings as they were. Texts are taken as typed, including blanks at the
// ends; save() trims the database path itself before using it.
SettingsForm SettingsDialog::read_form() const
{
    SettingsForm form;
    form.scan_interval_seconds = whole_number(*_scan_interval, QStringLiteral("Scan-Intervall (Sekunden)"));
    form.scan_duration_seconds = whole_number(*_scan_duration, QStringLiteral("Scan-Dauer (Sekunden)"));
    form.reachable_seconds = whole_number(*_reachable, QStringLiteral("Als erreichbar anzeigen (Sekunden)"));
    form.memory_gap_minutes
        = whole_number(*_memory_gap, QStringLiteral("Lücken aus dem Gerätespeicher nachladen ab (Minuten)"));
    form.autostart = _autostart->isChecked();
    form.start_hidden = _start_hidden->isChecked();
    form.proxy_enabled = _proxy_enabled->isChecked();
    form.proxy_host = _proxy_host->text().toStdString();
    form.proxy_port = whole_number(*_proxy_port, QStringLiteral("Native-API-Port"));
    form.proxy_noise_psk = _proxy_key->text().toStdString();
    form.receiver_enabled = _receiver_enabled->isChecked();
    form.receiver_bind = _receiver_bind->text().toStdString();
    form.receiver_port = whole_number(*_receiver_port, QStringLiteral("Bind-Adresse / Port"));
    form.sender_enabled = _sender_enabled->isChecked();
    form.central_url = _central_url->text().toStdString();
    form.peer_token = _peer_token->text().toStdString();
    // The form has to carry this beside the password, since an empty `peer_token` alone does not
    // show whether the field was cleared or the stored password could not be displayed.
    form.peer_token_locked = _token_locked;
    form.search_seconds = whole_number(*_search_seconds, QStringLiteral("Suchdauer (Sekunden)"));
    form.folder_export_enabled = _folder_export->isChecked();
    form.folder_import_enabled = _folder_import->isChecked();
    form.folder_path = _folder_path->text().toStdString();
    form.folder_export_interval_minutes = whole_number(*_export_interval, QStringLiteral("Schreiben alle … Minuten"));
    form.folder_import_interval_minutes = whole_number(*_import_interval, QStringLiteral("lesen alle … Minuten"));
    form.folder_write_acknowledgements = _write_acknowledgements->isChecked();
    form.database_path = QDir::fromNativeSeparators(_database_path->text()).toStdString();
    _mqtt->read_into(form);
    return form;
}

// Takes the values over in a fixed order: read, check, switch the database, update the settings,
// write the autostart entry, save, apply, close. An exception in a step skips those after it, so
// the window stays open with the user's entries. The services database_path_for,
// open_database_path and use_database must be set here; write_autostart and apply_saved may be
// missing.
void SettingsDialog::save()
{
    const SettingsForm form = read_form();
    // A warning ends the save before anything has been changed, and the window stays open for a
    // correction.
    if (const std::optional<QString> warning = settings_form_warning(form)) {
        _prompts.warn(this, QString::fromUtf8(APP_NAME), *warning);
        return;
    }
    AppSettings& settings = *_services.settings;

    // The new store is opened before anything is saved: a path that cannot be used leaves the
    // settings as they were, and the store that is open stays open.
    const std::string database_setting
        = expand_home_folder(QString::fromStdString(form.database_path).trimmed().toStdString());
    const std::filesystem::path new_database = _services.database_path_for(database_setting);
    const std::filesystem::path open_database = _services.open_database_path();
    // Both paths are brought to canonical form first, so another spelling of the open file does
    // not cause a switch: "C:/Daten/alt/../werte.sqlite3" and "C:/Daten/werte.sqlite3" count as
    // the same. The weak variant is needed because the new file may not exist yet, which plain
    // canonical() reports as an error.
    if (std::filesystem::weakly_canonical(new_database) != std::filesystem::weakly_canonical(open_database)) {
        _services.use_database(new_database);
    }

    // Has to be taken before update(): apply_saved() receives this record after the new values are
    // in place, when the old ones can no longer be read from the settings.
    const SettingsRecord before = settings.snapshot();
    settings.update([&form](SettingsChanges& changes) { store_settings_form(changes, form); });
    // The autostart entry lives in Windows, not in the settings. If it cannot be written, the user
    // gets a warning, but the other settings are still saved and applied.
    if (_services.write_autostart && !_services.write_autostart(form.autostart)) {
        _prompts.warn(this, QString::fromUtf8(APP_NAME),
            QStringLiteral("Die Autostart-Einstellung konnte nicht in Windows gespeichert werden."));
    }
    settings.save();
    if (_services.apply_saved) {
        _services.apply_saved(before);
    }
    close();
}

QString SettingsDialog::peer_status() const
{
    return _peer_status->text();
}

void SettingsDialog::set_status(const QString& text)
{
    _peer_status->setText(text);
}

// Runs `work` on a background job and `done` on the main thread. `work` must not touch the dialog,
// which may be gone by then; callers copy what they need into it beforehand. `done` gets the
// dialog as an argument instead of capturing `this`, so it can reach it only after the check below
// has passed.
template <typename Result>
void SettingsDialog::in_background(const std::string& name, std::function<Result(std::stop_token)> work,
    std::function<void(SettingsDialog&, Result)> done)
{
    QPointer<SettingsDialog> dialog(this);
    // A copy, because the job may finish after the dialog and its `_services` have been destroyed.
    auto post = _services.post_to_main;
    _services.run_in_background(
        name, [dialog, post, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
            Result result = work(stop);
            if (stop.stop_requested()) {
                return; // the program ends; nobody waits for the answer
            }
            post([dialog, done = std::move(done), result = std::move(result)]() mutable {
                // Two tests are needed: the QPointer turns null when the dialog is deleted, and
                // `_closed` covers the time between closing and the deferred deletion. Both are
                // looked at on the main thread, where the dialog is closed and deleted, so its
                // state cannot change between the test and the call.
                if (dialog && !dialog->_closed) {
                    done(*dialog, std::move(result));
                }
            });
        });
}

// Starts a LAN search with the values now in the fields. They are read before the status changes
// and the buttons are disabled, so an exception from whole_number() leaves the search buttons
// usable. The port comes from the receiver's box, since the search and the receiver share one port
// number.
void SettingsDialog::search(const std::string& kind)
{
    const int seconds = std::clamp(whole_number(*_search_seconds, QStringLiteral("Suchdauer (Sekunden)")),
        FORM_SEARCH_SECONDS_LOW, FORM_SEARCH_SECONDS_HIGH);
    const int port = std::clamp(
        whole_number(*_receiver_port, QStringLiteral("Bind-Adresse / Port")), FORM_PORT_LOW, FORM_PORT_HIGH);
    set_status(QStringLiteral("%1 werden %2 Sekunden gesucht …")
                   .arg(kind == "central" ? QStringLiteral("Zentralrechner") : QStringLiteral("Andere Rechner"))
                   .arg(seconds));
    // Both buttons are locked, so neither kind of search can start while one is running.
    // search_finished() is the place that enables them again.
    _search_central->setEnabled(false);
    _search_computers->setEnabled(false);

    using Outcome = std::pair<std::vector<nlohmann::ordered_json>, QString>;
    in_background<Outcome>(
        "GoveeLanSearch",
        [search = _services.search, kind, seconds, port, own = _services.installation_id](std::stop_token stop) {
            // The outcome holds the answers and an error text, where an empty text means success.
            // Turning an exception into text inside the job lets a failed search reach
            // search_finished() as well, which shows the message and enables the buttons.
            Outcome outcome;
            try {
                outcome.first = search(kind, seconds, port, own, stop);
            } catch (const std::exception& error) {
                qCWarning(lcSettingsDialog).noquote() << "LAN-Rechnersuche fehlgeschlagen:" << error.what();
                outcome.second = QString::fromUtf8(error.what());
            }
            return outcome;
        },
        [kind](SettingsDialog& dialog, Outcome outcome) {
            // This callback is not started by a button's click, so it has to be wrapped in
            // guarded() itself. The wrapper is called on the spot, which is why capturing by
            // reference is enough.
            guarded([&] { dialog.search_finished(kind, std::move(outcome.first), outcome.second); })();
        });
}

// Handles the end of a search on the main thread. The buttons are enabled before the early
// returns, so each outcome leaves them usable. For "central" the path continues into an automatic
// connection test; for computers it ends with the result window.
void SettingsDialog::search_finished(
    const std::string& kind, std::vector<nlohmann::ordered_json> found, const QString& error)
{
    _search_central->setEnabled(true);
    _search_computers->setEnabled(true);
    if (!error.isEmpty()) {
        set_status(QStringLiteral("Netzwerksuche fehlgeschlagen: %1").arg(error));
        return;
    }
    if (found.empty()) {
        set_status(QStringLiteral("Kein Rechner gefunden. Beide Apps müssen laufen; Windows-Firewall und "
                                  "WLAN-Gastnetz dürfen UDP 8765 nicht sperren."));
        return;
    }
    if (kind != "central") {
        set_status(QStringLiteral("%1 andere Rechner gefunden.").arg(found.size()));
        show_found_computers(found);
        return;
    }
    // A central that sends no computer name is shown by its IP address instead, so the status text
    // does not have a gap.
    const auto name_of = [](const nlohmann::ordered_json& entry) {
        const QString name = text_of(entry, "computer_name");
        return name.isEmpty() ? text_of(entry, "ip_address") : name;
    };
    // The first central is entered before the user is asked about others, so cancelling the
    // question keeps it. Switching the forwarding on also matters for the test that follows: with
    // it off and the receiver on, test_connection() would test this PC instead of the central just
    // found.
    _central_url->setText(text_of(found.front(), "central_url"));
    _sender_enabled->setChecked(true);
    set_status(QStringLiteral("Zentrale %1 gefunden; URL automatisch eingetragen.").arg(name_of(found.front())));
    if (found.size() > 1) {
        QString question = QStringLiteral("Mehrere Zentralen wurden gefunden:\n\n");
        for (std::size_t index = 0; index < found.size(); ++index) {
            question += QStringLiteral("%1: %2 – %3\n")
                            .arg(index + 1)
                            .arg(text_of(found[index], "computer_name"), text_of(found[index], "central_url"));
        }
        question += QStringLiteral("\nNummer auswählen:");
        // The window can be closed or deleted while the question is open. After the prompt the
        // pointer is tested first and `_closed` second, because reading the member of a deleted
        // dialog would be invalid.
        QPointer<SettingsDialog> self(this);
        const std::optional<int> chosen = _prompts.ask_number(
            this, QStringLiteral("Zentralrechner wählen"), question, 1, 1, static_cast<int>(found.size()));
        if (!self || _closed) {
            return;
        }
        if (chosen) {
            // The list shown to the user counts from 1 and the prompt is limited to 1 up to the
            // number of entries, so the answer 2 selects found[1].
            const auto& entry = found[static_cast<std::size_t>(*chosen - 1)];
            _central_url->setText(text_of(entry, "central_url"));
            set_status(QStringLiteral("Zentrale %1 ausgewählt; URL eingetragen.").arg(text_of(entry, "computer_name")));
        }
    }
    // The delay lets this handler return and the status text be painted before the test replaces
    // it. With `this` as context object, Qt drops the timer call if the dialog is destroyed in the
    // meantime.
    QTimer::singleShot(50, this, guarded([this] { test_connection(); }));
}

// Shows the answers in a window of its own that does not block the settings. The texts are copied
// into the table's model, so `found` is not needed after the return; the window owns the model and
// the widgets and deletes itself when closed.
void SettingsDialog::show_found_computers(const std::vector<nlohmann::ordered_json>& found)
{
    auto* window = new QDialog(this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("found_computers"));
    window->setWindowTitle(QStringLiteral("Gefundene Hygrowart-Rechner"));
    window->resize(720, 330);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(
        QStringLiteral("Gefundene laufende Installationen. Die Suche überträgt weder Kennwort noch Messwerte."),
        window));

    // The model needs the window as its parent, because QTableView::setModel() does not take
    // ownership.
    auto* model = new QStandardItemModel(0, 4, window);
    model->setHorizontalHeaderLabels({QStringLiteral("Computer"), QStringLiteral("IP-Adresse"), QStringLiteral("Rolle"),
        QStringLiteral("Sendet an Zentrale")});
    for (const auto& entry : found) {
        const auto sender = entry.find("sender_enabled");
        // The answers come from other computers, so the type is checked before get<bool>(), which
        // would throw for anything but a boolean. A missing entry or a text such as "true" counts
        // as "Nein".
        const bool sends = sender != entry.end() && sender->is_boolean() && sender->get<bool>();
        QList<QStandardItem*> row {new QStandardItem(text_of(entry, "computer_name")),
            new QStandardItem(text_of(entry, "ip_address")), new QStandardItem(text_of(entry, "role")),
            new QStandardItem(sends ? QStringLiteral("Ja") : QStringLiteral("Nein"))};
        for (QStandardItem* item : row) {
            item->setEditable(false);
        }
        model->appendRow(row);
    }
    auto* table = new QTableView(window);
    table->setObjectName(QStringLiteral("found_computers_table"));
    table->setModel(model);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The four names stand in the order of the model's columns. The header is fetched after this
    // call, so the settings below go to the header that is then in place.
    install_wrapped_header(table, {"computer", "ip_address", "role", "sender_enabled"});
    QHeaderView* header = table->horizontalHeader();
    header->setMinimumSectionSize(40);
    // The first width gives way to the stretch mode, in which the column takes what is left: the
    // other three use 150 + 140 + 150 = 440 of the window's 720, and the computer name gets the
    // rest less the margins. The other columns can be resized by the user.
    const int widths[] = {210, 150, 140, 150};
    for (int column = 0; column < 4; ++column) {
        header->setSectionResizeMode(column, column == 0 ? QHeaderView::Stretch : QHeaderView::Interactive);
        table->setColumnWidth(column, widths[column]);
    }
    _apply_tree_heading_layout(*table);
    layout->addWidget(table, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close_button = new QPushButton(QStringLiteral("Schließen"), window);
    connect(close_button, &QPushButton::clicked, window, &QDialog::close);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
    window->show();
}

// Checks whether the address and port in the fields can be used for receiving, with an empty
// address read as 0.0.0.0. Unlike the search and the connection test, it runs directly on the main
// thread and has its answer before the click ends.
void SettingsDialog::check_binding()
{
    QString host = _receiver_bind->text().trimmed();
    if (host.isEmpty()) {
        host = QStringLiteral("0.0.0.0");
    }
    const int port = std::clamp(
        whole_number(*_receiver_port, QStringLiteral("Bind-Adresse / Port")), FORM_PORT_LOW, FORM_PORT_HIGH);
    const QString suggested = _lan_address.empty() ? QStringLiteral("keine LAN-Adresse ermittelt")
                                                   : QString::fromStdString(central_url_for(_lan_address, port));
    const auto running = _services.receiver_address ? _services.receiver_address() : std::nullopt;
    if (running && running->second == port
        && (QString::fromStdString(running->first) == host || running->first == "0.0.0.0"
            || host == QStringLiteral("0.0.0.0"))) {
        set_status(QStringLiteral("In Ordnung: %1:%2 wird bereits von dieser Hygrowart-Zentrale verwendet. Andere "
                                  "Rechner tragen %3 ein.")
                       .arg(host)
                       .arg(port)
                       .arg(suggested));
        return;
    }
    const BindingTestResult result = _services.test_binding(host.toStdString(), port);
    set_status(
        QString::fromStdString(result.message) + QStringLiteral(" Vorgeschlagene zentrale URL: %1.").arg(suggested));
}

// Probes a central with the URL and password in the fields, saved or not. It is started by the
// button and, shortly after a successful search for a central, by search_finished().
void SettingsDialog::test_connection()
{
    QString url = _central_url->text().trimmed();
    // Applies to a PC that receives but does not forward; the URL field is then ignored in favour
    // of its own address and the port in the box. If both roles are checked, the URL field counts,
    // because then there is another central to reach.
    if (_receiver_enabled->isChecked() && !_sender_enabled->isChecked() && !_lan_address.empty()) {
        // The central tests itself.
        const int port = std::clamp(
            whole_number(*_receiver_port, QStringLiteral("Bind-Adresse / Port")), FORM_PORT_LOW, FORM_PORT_HIGH);
        url = QString::fromStdString(central_url_for(_lan_address, port));
    }
    if (url.isEmpty()) {
        set_status(QStringLiteral("Keine zentrale URL vorhanden. Zuerst ‚Zentralrechner suchen‘ verwenden."));
        return;
    }
    set_status(QStringLiteral("Private LAN-Verbindung zu %1 wird geprüft …").arg(url));
    _test_connection->setEnabled(false);
    in_background<ProbeResult>(
        "GoveePeerProbe",
        [probe = _services.probe, url = url.toStdString(), token = _peer_token->text().trimmed().toStdString()](
            std::stop_token stop) { return probe(url, token, 4.0, stop); },
        [url](SettingsDialog& dialog, const ProbeResult& result) {
            dialog._test_connection->setEnabled(true);
            // URL and message are passed in one arg() call, so a percent sequence inside the URL
            // is not taken for the place of the message.
            dialog.set_status(QStringLiteral("Test %1: %2")
                                  .arg(url,
                                      result.message.empty() ? QStringLiteral("kein Ergebnis")
                                                             : QString::fromStdString(result.message)));
        });
}

// Starts the firewall script as a background job, so the window keeps reacting while Windows asks
// for administrator rights. The state of the receiver check box, read at the click, decides
// whether the setup also covers receiving as a central or the LAN search alone.
void SettingsDialog::set_up_firewall()
{
    const bool central = _receiver_enabled->isChecked();
    set_status(QStringLiteral("Windows-Administratorabfrage für %1 wird geöffnet …")
                   .arg(central ? QStringLiteral("LAN-Suche und Zentralempfang") : QStringLiteral("LAN-Suche")));
    _firewall->setEnabled(false);
    in_background<FirewallOutcome>(
        "GoveeFirewallSetup",
        [configure = _services.configure_firewall, script = _services.firewall_script, central](
            std::stop_token stop) { return configure(script, central, std::move(stop)); },
        [](SettingsDialog& dialog, const FirewallOutcome& outcome) {
            // The button and the status label are set before the prompt opens, so the window
            // already shows the result behind it, and nothing here uses the dialog after the
            // prompt.
            dialog._firewall->setEnabled(true);
            const QString message = QString::fromStdString(outcome.message);
            dialog.set_status(message);
            if (outcome.success) {
                dialog._prompts.inform(&dialog, QStringLiteral("Windows-Firewall"), message);
            } else {
                dialog._prompts.show_error(&dialog, QStringLiteral("Windows-Firewall"), message);
            }
        });
}

// Starts the chooser at the folder now in the field. Cancelling gives no value and leaves the
// field as it was.
void SettingsDialog::choose_folder()
{
    if (const auto chosen = _prompts.choose_folder(
            this, QStringLiteral("Gemeinsamen Austauschordner wählen"), _folder_path->text().trimmed())) {
        _folder_path->setText(QDir::toNativeSeparators(*chosen));
    }
}

// Passes the chooser the full path of the file now in the field, with a home folder shorthand
// expanded and forward slashes, because the file functions do not resolve that shorthand
// themselves. Cancelling changes nothing.
void SettingsDialog::choose_database()
{
    const QString current = QString::fromStdString(
        expand_home_folder(QDir::fromNativeSeparators(_database_path->text().trimmed()).toStdString()));
    if (const auto chosen = _prompts.choose_save_file(this, QStringLiteral("Messwertdatenbank wählen"), current,
            QStringLiteral("SQLite-Datenbank (*.sqlite3 *.sqlite *.db);;Alle Dateien (*)"),
            QStringLiteral("sqlite3"))) {
        _database_path->setText(QDir::toNativeSeparators(*chosen));
    }
}

// Opens the folder of the path in the field, which need not be saved yet. mkpath() creates missing
// folders including their parents and also succeeds if the folder exists, so a new location can be
// opened before a database is there. A failure is thrown as text and goes to the guarded() wrapper
// around the click.
void SettingsDialog::open_database_folder()
{
    const QString path = QString::fromStdString(
        expand_home_folder(QDir::fromNativeSeparators(_database_path->text().trimmed()).toStdString()));
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error(QStringLiteral("Der Ordner %1 kann nicht angelegt werden.")
                                     .arg(QDir::toNativeSeparators(folder))
                                     .toStdString());
    }
    _services.open_folder(folder);
}

// Marks the dialog as closed before the base class handles the event. With WA_DeleteOnClose the
// object lives on until the event loop deletes it, and a job's result arriving in between must
// find the flag set.
void SettingsDialog::closeEvent(QCloseEvent* event)
{
    _closed = true;
    QDialog::closeEvent(event);
}

// accept() and reject(), and with them the Escape key, end the dialog through done(), so the flag
// is set on this way as well.
void SettingsDialog::done(int result)
{
    _closed = true;
    QDialog::done(result);
}

// Receives the events of the number boxes registered in build_content(). A wheel event over a box
// without focus goes to the page's scroll bar, and returning true keeps it from the box, so its
// number stays. A box that has the focus gets the event as usual and can be turned with the wheel.
bool SettingsDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Wheel) {
        auto* box = qobject_cast<QAbstractSpinBox*>(watched);
        if (box != nullptr && !box->hasFocus()) {
            QCoreApplication::sendEvent(_scroll->verticalScrollBar(), event);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Creates the dialog, shows it and returns at once without waiting for it to close. The dialog
// deletes itself after closing, so a caller that keeps the pointer should hold it in a QPointer
// and must not delete it. raise() and activateWindow() bring it in front of the other windows and
// ask for the keyboard focus.
SettingsDialog* show_settings_dialog(QWidget* parent, SettingsDialogServices services, UserPrompts prompts)
{
    auto* dialog = new SettingsDialog(std::move(services), std::move(prompts), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

} // namespace hygrowart
