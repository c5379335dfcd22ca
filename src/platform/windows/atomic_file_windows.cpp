#include "platform/atomic_file.h"

#include "platform/windows/registry_value.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

// On Windows a rename over an existing file needs MoveFileExW with MOVEFILE_REPLACE_EXISTING;
// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.

namespace hygrowart {

namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, DWORD error)
{
    throw std::system_error(
        static_cast<int>(error), std::system_category(), step + " " + windows::utf8_from_wide(path.wstring()));
}

} // namespace

// Both kinds of access inherit the folder's permissions: the data folder below %LOCALAPPDATA% is
// the user's own, and a shared folder's permissions are what its owner set.
void write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temporary,
    std::string_view contents, FileAccess /*access*/)
{
    // CREATE_ALWAYS truncates a leftover of an interrupted write; no sharing while we write.
    const HANDLE file
        = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail("CreateFileW", temporary, GetLastError());
    }
    auto give_up = [&](const char* step) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        DeleteFileW(temporary.c_str());
        fail(step, temporary, error);
    };
    std::string_view rest = contents;
    while (!rest.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1U << 30));
        DWORD written = 0;
        if (!WriteFile(file, rest.data(), chunk, &written, nullptr)) {
            give_up("WriteFile");
        }
        rest.remove_prefix(written);
    }
    if (!FlushFileBuffers(file)) {
        give_up("FlushFileBuffers");
    }
    CloseHandle(file);
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        fail("MoveFileExW", target, error);
    }
}

} // namespace hygrowart
