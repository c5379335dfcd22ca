#pragma once

// Helpers for series of readings over time: how displayed times name their zone.

#include "sensors/govee_protocol.h"

#include <string>

namespace hygrowart {

// The short name of the local zone in force at the moment, as a German user expects it: MEZ and
// MESZ for Central European time (also where the system says CET/CEST), UTC, a short name as the
// system gives it, else the offset as UTC+05:30.
std::string timezone_abbreviation(Timestamp moment);

} // namespace hygrowart
