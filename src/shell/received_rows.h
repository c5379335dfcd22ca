#pragma once

// Rows that other installations send (over HTTP or through the shared folder) become readings
// again before the intake, which then gives them this computer's source, run and transport keys.
// Only the reading fields are taken; a row whose time or numbers cannot be read is left out.

#include "sensors/govee_protocol.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace hygrowart {

// The reading a received row describes, or nothing when it lacks a readable timestamp, address,
// temperature or humidity, or when a value is one no H5075 can send: an address other than six
// hexadecimal pairs ("A4:C1:38:12:34:56", any case), a temperature outside −100 … 100 °C, a
// humidity or battery level outside 0 … 100, a signal outside −127 … 20 dBm. Control characters
// are taken out of the name.
std::optional<H5075Reading> reading_from_received_row(const nlohmann::ordered_json& row);

// Every convertible row of a received batch, in order; anything but an array gives none.
std::vector<H5075Reading> readings_from_received_rows(const nlohmann::ordered_json& rows);

} // namespace hygrowart
