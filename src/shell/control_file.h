#pragma once

// "control.json" in the standard data folder: how a second start (or --quit) talks to the running
// instance. The writer overwrites it, the running instance reads and deletes it every 500 ms.

#include <QString>

#include <optional>
#include <string>

namespace hygrowart {

struct ControlRequest {
    QString action; // empty when the file named none
    // For "read_device_memory": the sensor and how many minutes back.
    std::string address;
    int minutes = 0;
};

// Writes {"action": …, "pid": …, "time": …} and a line feed, creating the folder; "address" and
// "minutes" follow when the request has an address. Throws std::runtime_error with a German text
// when the file cannot be written.
void send_control(const QString& control_folder, const ControlRequest& request);
inline void send_control(const QString& control_folder, const QString& action)
{
    send_control(control_folder, ControlRequest {action, {}, 0});
}

// The request waiting in the folder, which is then deleted. Nothing when there is no file, or
// when it cannot be read or is not a JSON object yet (half written): it stays for the next poll.
std::optional<ControlRequest> take_control_request(const QString& control_folder);

} // namespace hygrowart
