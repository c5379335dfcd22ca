#pragma once

// The text of the "Geräteinformationen" window: the sensor's plan and every stored read, newest
// first, as plain lines.

#include "sensors/device_information_database.h"

#include <string>
#include <string_view>

namespace hygrowart {

// Lines joined by line feeds. Reads the store read-only; throws DatabaseError.
std::string device_information_text(const DeviceInformationDatabase& store, std::string_view address);

} // namespace hygrowart
