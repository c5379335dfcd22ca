#pragma once

// Whether this machine has a Bluetooth adapter, for tests that check the program's answer to
// having none.

#include <filesystem>
#include <system_error>

namespace hygrowart::testing {

// Whether the kernel knows a Bluetooth adapter, powered or not. Elsewhere not known: the answer
// then does not assume there is none.
inline bool has_bluetooth_adapter()
{
#ifdef __linux__
    std::error_code error;
    const std::filesystem::path adapters("/sys/class/bluetooth");
    return std::filesystem::exists(adapters, error)
        && std::filesystem::directory_iterator(adapters, error) != std::filesystem::directory_iterator();
#else
    return true;
#endif
}

} // namespace hygrowart::testing
