#pragma once

// The entry that starts the program when the user logs on: the value "Hygrowart" under the
// current user's Run key on Windows, an XDG autostart file (autostart/Hygrowart.desktop in the
// user's configuration folder) elsewhere. The entry holds the launch command as text.

#include <optional>
#include <string>

namespace hygrowart {

// The command the entry holds (UTF-8), or nothing when there is no entry or it cannot be read.
std::optional<std::string> read_autostart_command();

// Creates or replaces the entry; false on any failure.
bool write_autostart_command(const std::string& command);

// Removes the entry; a missing entry counts as success.
bool remove_autostart_command();

} // namespace hygrowart
