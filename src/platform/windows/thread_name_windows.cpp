#include "platform/thread_name.h"

#include <windows.h>

#include <string>

namespace hygrowart {

void set_current_thread_name(const std::string& name)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        return;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), length);
    SetThreadDescription(GetCurrentThread(), wide.c_str());
}

} // namespace hygrowart
