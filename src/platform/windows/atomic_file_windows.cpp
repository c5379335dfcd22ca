#include "platform/atomic_file.h"

#include "platform/windows/registry_value.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

// Windows 10 (1607 and later, on NTFS) replaces a file with POSIX semantics: readers that opened
// the old file with FILE_SHARE_DELETE, as read_replaceable_file does, keep reading it, and the name
// names the new file at once. Older versions, other file systems and Wine do not know that form;
// there MoveFileExW with MOVEFILE_REPLACE_EXISTING renames, MOVEFILE_WRITE_THROUGH returns only
// once the rename is on the disk, and any open handle on the target refuses it. Readers hold a
// file only for a moment, so a refused rename is tried again for a while.

namespace hygrowart {

namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, DWORD error)
{
    throw std::system_error(
        static_cast<int>(error), std::system_category(), step + " " + windows::utf8_from_wide(path.wstring()));
}

// FileRenameInfoEx of Windows 10 1607; MinGW-w64 declares it only for newer targets.
constexpr auto FILE_RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;
constexpr std::chrono::milliseconds RENAME_PATIENCE {2000};

// Renames the open file `file` over `target` with POSIX semantics; false where that form is
// unknown or refused.
bool replace_by_handle(HANDLE file, const std::filesystem::path& target)
{
    const std::wstring name = target.wstring();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // Flags share their place with the older ReplaceIfExists.
    const DWORD flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.c_str(), name_bytes);
    return SetFileInformationByHandle(file, FILE_RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size())) != 0;
}

bool is_held_open(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

} // namespace

// Both kinds of access inherit the folder's permissions: the data folder below %LOCALAPPDATA% is
// the user's own, and a shared folder's permissions are what its owner set.
void write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temporary,
    std::string_view contents, FileAccess /*access*/)
{
    // CREATE_ALWAYS truncates a leftover of an interrupted write; no sharing while we write.
    const HANDLE file = CreateFileW(
        temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    if (replace_by_handle(file, target)) {
        FlushFileBuffers(file); // the rename's way to the disk; it has happened either way
        CloseHandle(file);
        return;
    }
    CloseHandle(file);
    const auto patience = std::chrono::steady_clock::now() + RENAME_PATIENCE;
    while (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        if (!is_held_open(error) || std::chrono::steady_clock::now() >= patience) {
            DeleteFileW(temporary.c_str());
            fail("MoveFileExW", target, error);
        }
        Sleep(1);
    }
}

std::optional<std::string> read_replaceable_file(const std::filesystem::path& path)
{
    // A replace in progress holds the name for a moment; the reader waits it out.
    const auto patience = std::chrono::steady_clock::now() + RENAME_PATIENCE;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (;;) {
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            break;
        }
        if (!is_held_open(GetLastError()) || std::chrono::steady_clock::now() >= patience) {
            return std::nullopt;
        }
        Sleep(1);
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
            CloseHandle(file);
            return std::nullopt;
        }
        if (read == 0) {
            break;
        }
        contents.append(buffer, read);
    }
    CloseHandle(file);
    return contents;
}

} // namespace hygrowart
