/*
 * Runs a firewall set-up script with administrator rights and turns the way it ended into a
 * success flag and a German message. The command passes through two PowerShell processes: a
 * hidden, unelevated one receives a command text, and that text starts the elevated one with the
 * script. Each layer has its own quoting, single quotes inside the PowerShell text and Windows
 * rules for the outer command line. How PowerShell is started is passed in as a function, so
 * checks and messages do not depend on Windows.
 */
#include "exchange/windows_firewall.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace hygrowart {

namespace {

const char* const REFUSED = "Die Firewall-Einrichtung wurde abgebrochen oder ist fehlgeschlagen.";

} // namespace

QStringList firewall_script_arguments(const QString& script_path, bool central_computer)
{
    QStringList arguments {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
        QStringLiteral("-File"), script_path};
    if (central_computer) {
        arguments << QStringLiteral("-CentralComputer");
    }
    return arguments;
}

QString powershell_single_quoted(const QString& text)
{
    // O'Neil becomes 'O''Neil'. Inside single quotes PowerShell expands neither variables nor
    // escapes, so the quote is the one character to treat.
    QString doubled = text;
    doubled.replace(u'\'', QStringLiteral("''"));
    return u'\'' + doubled + u'\'';
}

QString firewall_command_text(const QString& script_path, bool central_computer)
{
    QStringList quoted;
    for (const QString& argument : firewall_script_arguments(script_path, central_computer)) {
        quoted << powershell_single_quoted(argument);
    }
    // -PassThru is what makes Start-Process return a process object; without it there would be no
    // ExitCode to hand on, and configure_firewall_with could not tell how the script ended.
    return QStringLiteral("$process = Start-Process -FilePath 'powershell.exe' -ArgumentList @(%1) -Verb RunAs "
                          "-WindowStyle Hidden -Wait -PassThru; exit $process.ExitCode")
        .arg(quoted.join(u','));
}

QString windows_command_line(const QStringList& arguments)
{
    QStringList parts;
    for (const QString& argument : arguments) {
        // An empty argument has to be written as "" or it would vanish from the command line.
        if (!argument.isEmpty() && !argument.contains(QRegularExpression(QStringLiteral("[ \\t\\n\\v\"]")))) {
            parts << argument;
            continue;
        }
        // Backslashes count only before a quote: there they are doubled, and the quote escaped.
        QString quoted = QStringLiteral("\"");
        qsizetype backslashes = 0;
        for (const QChar c : argument) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            if (c == u'"') {
                // One backslash before a quote becomes three: two stand for the backslash, the
                // third escapes the quote.
                quoted += QString(backslashes * 2 + 1, u'\\') + u'"';
            } else {
                quoted += QString(backslashes, u'\\') + c;
            }
            backslashes = 0;
        }
        quoted += QString(backslashes * 2, u'\\') + u'"';
        parts << quoted;
    }
    return parts.join(u' ');
}

FirewallOutcome configure_firewall_with(
    const QString& script_path, bool central_computer, const PowerShellRunner& run, const std::stop_token& stop)
{
    const QFileInfo script(script_path);
    // Made absolute because the elevated process may start in a different working folder.
    const QString absolute = script.absoluteFilePath();
    if (script_path.isEmpty() || !script.isFile()) {
        return {false, "Der Firewallhelfer wurde nicht gefunden: " + absolute.toStdString()};
    }
    const QString arguments = windows_command_line({QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
        QStringLiteral("-Command"), firewall_command_text(absolute, central_computer)});
    const HiddenProcessEnding ending = run(arguments, FIREWALL_WAIT_LIMIT, stop);
    switch (ending.kind) {
    case HiddenProcessEnding::Kind::not_started:
        return {false, "PowerShell konnte nicht gestartet werden: " + ending.error};
    case HiddenProcessEnding::Kind::timed_out:
        return {false, "Die Administratorabfrage oder Firewall-Einrichtung hat zu lange gedauert."};
    case HiddenProcessEnding::Kind::stopped:
        return {false, REFUSED};
    case HiddenProcessEnding::Kind::exited:
        break;
    }
    // The outer command exits with the script's own code, so zero means that the script reported
    // success.
    if (ending.exit_code != 0) {
        return {false, REFUSED};
    }
    return {true,
        central_computer ? "UDP 8765 für die LAN-Suche und TCP 8765 für die Zentrale sind freigegeben."
                         : "UDP 8765 für die LAN-Suche ist freigegeben."};
}

FirewallOutcome configure_firewall(const QString& script_path, bool central_computer, std::stop_token stop)
{
#ifdef _WIN32
    return configure_firewall_with(
        script_path, central_computer,
        [](const QString& arguments, std::chrono::milliseconds limit, const std::stop_token& stop_waiting) {
            return run_hidden_powershell(arguments.toStdWString(), limit, stop_waiting);
        },
        stop);
#else
    (void)script_path;
    (void)central_computer;
    (void)stop;
    return {false, "Die Firewall-Einrichtung ist nur unter Windows verfügbar."};
#endif
}

} // namespace hygrowart
