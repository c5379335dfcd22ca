#pragma once

// Opens the Windows firewall for LAN discovery (UDP 8765) and, on a central, for the HTTP
// receiver (TCP 8765): runs the program's firewall script with administrator rights and reports
// the outcome. The script itself is tools/configure_govee_firewall.ps1 of the installation.

#include <QString>

#include <string>

namespace hygrowart {

struct FirewallOutcome {
    bool success = false;
    std::string message; // German, for the status line and the message box
};

// Blocks until the elevated script has finished, at most 120 s: call it on a worker thread.
// Every outcome is returned, nothing is thrown. Elsewhere than on Windows it reports that the
// set-up exists only there.
FirewallOutcome configure_firewall(const QString& script_path, bool central_computer);

} // namespace hygrowart
