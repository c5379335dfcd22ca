#include "platform/single_instance.h"

#include <windows.h>

namespace hygrowart {

namespace {
constexpr const wchar_t* MUTEX_NAME = L"Local\\BrackwaldSoftware_Hygrowart_SingleInstance";
} // namespace

struct SingleInstance::Handle {
    HANDLE mutex = nullptr;
};

SingleInstance::SingleInstance(const std::string& /*control_folder*/) : _handle(std::make_unique<Handle>())
{
    // Never owned or waited on: that the mutex already exists is the whole signal.
    _handle->mutex = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
    _already_running = GetLastError() == ERROR_ALREADY_EXISTS;
}

SingleInstance::~SingleInstance()
{
    close();
}

void SingleInstance::close()
{
    if (_handle && _handle->mutex != nullptr) {
        CloseHandle(_handle->mutex);
        _handle->mutex = nullptr;
    }
}

} // namespace hygrowart
