#pragma once

// A host name no name server is ever asked about: its first label is longer than the 63
// characters DNS allows, so the look-up fails on this computer before anything is sent, as a
// name that does not exist fails after the server's answer.

#include <string>

namespace hygrowart::testing {

inline const std::string UNRESOLVABLE_HOST = std::string(64, 'x') + ".invalid";

} // namespace hygrowart::testing
