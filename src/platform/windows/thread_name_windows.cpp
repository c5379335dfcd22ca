#include "platform/thread_name.h"

#include <windows.h>

#include <string>

namespace hygrowart {

void set_current_thread_name(const std::string& name)
{
    // SetThreadDescription exists from Windows 10 1607 on; looked up at run time so the program
    // still starts on older systems.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) {
        return;
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        return;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), length);
    set_description(GetCurrentThread(), wide.c_str());
}

} // namespace hygrowart
