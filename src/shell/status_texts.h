#pragma once

// The texts of the main window's status lines about incoming readings.

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace hygrowart {

// "14:03:12 MESZ": the current local time as the status lines show it.
QString status_time();

// "Letzter Scan {time}: {count} Govee H5075 erreichbar, {new} neue Punkte", or with an error
// "BLE-Fehler um {time}: {error}".
QString scan_status_text(std::size_t heard, int accepted, const std::optional<std::string>& error);
// "ESPHome-Proxy {host}: {new} neue H5075-Punkte um {time}"
QString proxy_status_text(const std::string& host, int accepted);
// "{prefix}: {received} empfangen, {new} neue Punkte von {node}{devices}, {known} bereits vorhanden"
QString received_status_text(
    const char* prefix, int received, int accepted, const std::string& node, const std::vector<std::string>& names);
// "Fehler um {time}: {error}", for a batch the intake could not take.
QString intake_error_text(const std::string& error);

} // namespace hygrowart
