#pragma once

// Opens the Windows firewall for LAN discovery (UDP 8765) and, on a central, for the HTTP
// receiver (TCP 8765): runs the program's firewall script with administrator rights and reports
// the outcome. The script itself is tools/configure_govee_firewall.ps1 of the installation.

#include "platform/hidden_process.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace hygrowart {

struct FirewallOutcome {
    bool success = false;
    std::string message; // German, for the status line and the message box
};

inline constexpr std::chrono::seconds FIREWALL_WAIT_LIMIT {120};

// The elevated PowerShell's arguments: the script and, for a central, its switch.
QStringList firewall_script_arguments(const QString& script_path, bool central_computer);
// A text between single quotes for PowerShell, every single quote inside doubled.
QString powershell_single_quoted(const QString& text);
// The PowerShell command that asks for elevation, runs the script hidden, waits for it and passes
// its exit code on.
QString firewall_command_text(const QString& script_path, bool central_computer);
// `arguments` as one Windows command line that the C runtime and PowerShell split back into
// exactly these arguments.
QString windows_command_line(const QStringList& arguments);

// Starts PowerShell with the command line that follows the program name and waits as
// run_hidden_powershell does.
using PowerShellRunner
    = std::function<HiddenProcessEnding(const QString& arguments, std::chrono::milliseconds limit, std::stop_token)>;

// The set-up with the given way of starting PowerShell: checks the script, runs it and turns
// every ending into its outcome.
FirewallOutcome configure_firewall_with(
    const QString& script_path, bool central_computer, const PowerShellRunner& run, const std::stop_token& stop);

// Blocks until the elevated script has finished, at most 120 s, or until `stop` is requested:
// call it on a worker thread. Every outcome is returned, nothing is thrown. Elsewhere than on
// Windows it reports that the set-up exists only there.
FirewallOutcome configure_firewall(const QString& script_path, bool central_computer, std::stop_token stop = {});

} // namespace hygrowart
