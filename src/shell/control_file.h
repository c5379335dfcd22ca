#pragma once

// "control.json" in the standard data folder: how a second start (or --quit) talks to the running
// instance. The writer overwrites it, the running instance reads and deletes it every 500 ms.

#include <QString>

#include <optional>

namespace hygrowart {

// Writes {"action": …, "pid": …, "time": …} and a line feed, creating the folder. Throws
// std::runtime_error with a German text when the file cannot be written.
void send_control(const QString& control_folder, const QString& action);

struct ControlRequest {
    QString action; // empty when the file named none
};

// The request waiting in the folder, which is then deleted. Nothing when there is no file, or
// when it cannot be read or is not a JSON object yet (half written): it stays for the next poll.
std::optional<ControlRequest> take_control_request(const QString& control_folder);

} // namespace hygrowart
