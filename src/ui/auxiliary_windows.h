#pragma once

// The small windows reached from the tray menu and the main window's menus: help, info, the log
// file and the CSV export of the reading journal. Main thread only.

#include <QString>

class QWidget;

namespace hygrowart {

class DeviceRegistry;
class HistoryStore;

// The maker's addresses shown in the info box.
inline constexpr const char* MAKER_CONTACT = "kontakt@brackwald-software.de";
inline constexpr const char* MAKER_WEBSITE = "https://www.brackwald-software.de/hygrowart";

// The German help text under its headings (plain text with bullet points).
QString help_text();
// The info box's text for this installation.
QString info_text(const QString& installation_id);

// Information box "Hilfe".
void show_help(QWidget* parent);
// Information box "Info" with version, maker and installation identifier.
void show_info(QWidget* parent, const QString& installation_id);
// Opens "hygrowart.log" of the data folder with the program the system has for it; an error box
// (title Hygrowart) when that fails. Returns whether it was opened.
bool open_log_file(QWidget* parent, const QString& data_folder);
// Asks for a target file ("Verlauf exportieren") and writes every journal row there as CSV.
// False when the user cancelled; a write failure is thrown as std::runtime_error with a German
// text, for the unexpected-error box.
bool export_journal_csv(QWidget* parent, const HistoryStore& history, const DeviceRegistry& registry);

} // namespace hygrowart
