#pragma once

#include <string>

namespace hygrowart {

// Names the calling thread for debuggers and process monitors; ignored where unsupported.
void set_current_thread_name(const std::string& name);

} // namespace hygrowart
