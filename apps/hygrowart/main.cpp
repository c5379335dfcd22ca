// hygrowart: the tray program.

#include "platform/console.h"
#include "platform/single_instance.h"
#include "platform/termination_requests.h"
#include "sensors/ble/qt_ble_scanner.h"
#include "sensors/ble/simulated_ble_scanner.h"
#include "sensors/ble/simulated_gatt_peripheral.h"
#include "shell/app_info.h"
#include "shell/app_log.h"
#include "shell/control_file.h"
#include "shell/headless_view.h"
#include "shell/hygrowart_app.h"
#include "shell/program_command_line.h"
#include "ui/desktop_view.h"
#include "ui/ui_errors.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>

#include <iostream>

namespace {

// The command line; exits the process for --help, --version and usage errors.
hygrowart::ProgramOptions read_command_line(int argc, char** argv)
{
    // std::exit does not destroy the caller's local objects, so main has to call this function
    // before it creates the instance guard and the Qt application.
    const hygrowart::CommandLine command_line = hygrowart::program_command_line();
    try {
        const hygrowart::ParsedArguments parsed = command_line.parse(hygrowart::command_line_arguments(argc, argv));
        if (parsed.help_requested) {
            std::cout << command_line.help_text();
            std::exit(0);
        }
        const hygrowart::ProgramOptions options = hygrowart::program_options_from(parsed);
        // Help is handled above, before the options are converted, so a command line with both
        // --help and --version prints the help text.
        if (options.version) {
            std::cout << hygrowart::APP_NAME << ' ' << hygrowart::APP_VERSION << '\n';
            std::exit(0);
        }
        return options;
    } catch (const hygrowart::UsageError& error) {
        std::cerr << command_line.usage_error_text(error.what());
        std::exit(2);
    }
}

} // namespace

int main(int argc, char** argv)
{
    hygrowart::attach_parent_console();
    hygrowart::use_utf8_console();
    // Read before any window system is touched, so --version, --help and --quit also work
    // without a display.
    const hygrowart::ProgramOptions options = read_command_line(argc, argv);

    // One path serves two purposes: it identifies the instance, and it is the folder through which
    // requests reach the running program. Both uses must keep the same value, or a second start
    // would send its request to a folder that does not belong to the instance it found.
    const QString control_folder = hygrowart::control_path();
    hygrowart::SingleInstance instance(QDir::toNativeSeparators(control_folder).toStdString());
    // Quitting is tested before the memory request, so it wins if both are given. The status is 0
    // whether or not an instance was running, since afterwards none is wanted in either case.
    if (options.quit) {
        if (instance.already_running()) {
            hygrowart::send_control(control_folder, QStringLiteral("quit"));
            std::cout << "Hygrowart: Beenden wurde angefordert.\n";
        } else {
            std::cout << "Hygrowart: Keine laufende Instanz gefunden.\n";
        }
        instance.close();
        return 0;
    }
    if (options.read_device_memory) {
        // The answer is kept because the exit status needs it after the instance has been closed.
        const bool running = instance.already_running();
        if (running) {
            hygrowart::send_control(control_folder,
                hygrowart::ControlRequest {
                    QStringLiteral("read_device_memory"), *options.read_device_memory, options.minutes});
            std::cout << "Hygrowart: Lesen des Gerätespeichers wurde angefordert.\n";
        } else {
            std::cout << "Hygrowart: Keine laufende Instanz gefunden.\n";
        }
        instance.close();
        // Status 0 means that the request was handed over, not that the sensor has been read: this
        // process does not wait for the download. Status 1 means there was no program to ask.
        return running ? 0 : 1;
    }
    // This case has to come before the general one below. Otherwise a second headless start would
    // ask the running program to show itself and report success with status 0.
    if (instance.already_running() && options.headless) {
        std::cerr << "Hygrowart läuft bereits; ein zweiter Start wird abgelehnt.\n";
        instance.close();
        return 1;
    }
    if (instance.already_running()) {
        // A second start brings the running window to the front, also from the autostart.
        hygrowart::send_control(control_folder, QStringLiteral("show"));
        instance.close();
        return 0;
    }

    // Without a window the program needs no display at all.
    std::unique_ptr<QCoreApplication> application;
    if (options.headless) {
        application = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        auto desktop = std::make_unique<hygrowart::GuardedApplication>(argc, argv);
        desktop->setQuitOnLastWindowClosed(false); // the program lives on in the tray
        application = std::move(desktop);
    }
    const QString data_folder = hygrowart::app_data_dir();
    // Set up before the app is built, so that the log is already in place when a failed start is
    // reported through qCritical below.
    hygrowart::install_log_file(QDir(data_folder).filePath(QStringLiteral("hygrowart.log")));

    // Declared after the Qt application and therefore destroyed before it; the views further down
    // live in inner blocks and are gone before the app is.
    std::unique_ptr<hygrowart::HygrowartApp> app;
    try {
        hygrowart::AppEnvironment environment;
        environment.data_folder = data_folder;
        environment.control_folder = control_folder;
        // Autostart hides the window even if show is set; without autostart, show alone decides.
        environment.start_hidden = options.autostart || !options.show;
        if (const std::optional<int> simulated = hygrowart::simulated_sensor_count_from_environment()) {
            // Demonstrations and tests without a radio.
            const int count = *simulated;
            environment.scanner = std::make_shared<hygrowart::SimulatedBleScanner>(count);
            // The count is captured by value because the factory can be called after this block
            // has ended. The scanner gets the same count, so both simulate equally many sensors.
            environment.gatt_central = [count] {
                return std::make_unique<hygrowart::SimulatedGattCentral>(count, hygrowart::SimulatedTime::real_time);
            };
        } else {
            environment.scanner = std::make_shared<hygrowart::QtBleScanner>();
        }
        environment.secret_protection = hygrowart::platform_secret_protection();
        // The environment is moved into the app and must not be read after this line.
        app = std::make_unique<hygrowart::HygrowartApp>(std::move(environment));
    } catch (const std::exception& error) {
        // Typically a data folder that cannot be written: say so, change nothing.
        const QString text = QStringLiteral("Hygrowart kann nicht starten:\n") + QString::fromUtf8(error.what());
        qCritical().noquote() << text;
        std::cerr << text.toStdString() << '\n';
        // A platform without a screen (offscreen, minimal) has nobody to close a box.
        const QString platform = options.headless ? QString() : QGuiApplication::platformName();
        // A message box needs a QApplication, and a headless start has created just a
        // QCoreApplication; there the log and the error stream carry the message.
        if (!options.headless && platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal")) {
            QMessageBox::critical(nullptr, QString::fromUtf8(hygrowart::APP_NAME), text);
        }
        instance.close();
        return 1;
    }

    int status = 0;
    if (options.headless) {
        hygrowart::HeadlessView view(*app);
        hygrowart::HygrowartApp* running = app.get();
        QCoreApplication* loop = application.get();
        // The result is held in a variable so that the watch lasts until the event loop has
        // returned. The captured raw pointers stay valid that long because their owners are
        // declared outside this block.
        const auto termination = hygrowart::watch_termination_requests([loop, running] {
            // The queued call moves quit_app onto the thread and into the event loop of the
            // application object, whichever thread reports the request. A request that arrives
            // before exec waits in the queue until the loop runs.
            QMetaObject::invokeMethod(
                loop, [running] { running->quit_app(); }, Qt::QueuedConnection);
        });
        app->start(&view);
        qInfo().noquote() << "Hygrowart sammelt ohne Fenster; Ende mit SIGTERM, Strg+C oder hygrowart --quit.";
        status = application->exec();
    } else {
        hygrowart::DesktopView view(*app);
        app->start(&view);
        view.show_at_start(app->start_hidden());
        status = application->exec();
    }
    // Reached after the view's block has ended, so the instance is given up once the event loop
    // has returned and the view is destroyed.
    instance.close();
    return status;
}
