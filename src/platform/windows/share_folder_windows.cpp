/*
 * Gives access to one folder of a share: it opens subfolders, lists entries, and reads, replaces
 * and removes files. Lookups go by path text below `_path`; the stored handle is never passed to
 * them and serves only to pin the folder, so a ShareFolder has to stay alive while names inside it
 * are used. `open` yields the top folder, and `child` yields each further level, with a handle of
 * its own. `child`, `entries` and `write_atomically` throw std::system_error on unexpected
 * failures, while `read` answers with a status and `open`, `contains` and `remove` with an empty
 * or false result.
 */
#include "platform/share_folder.h"

// Windows follows a symbolic link or junction unless told not to: every name is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and its attributes are checked on the opened handle, so a link is
// met as what it is. Only reparse points that stand for another name (symbolic links, junctions,
// mount points) count as links: the placeholders of a synchronised cloud folder are reparse
// points too, and they are the share's own files. Each open folder is held without delete
// sharing, so it cannot be renamed or replaced by a link while names inside it are used.

#include "platform/windows/wide_text.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace hygrowart {

namespace {

// 1,048,576 bytes: the buffer size in `read`, and so also the most that is read between two looks
// at the stop token.
constexpr DWORD READ_PIECE = 1U << 20;

// The error code is a parameter, not fetched here, because callers clean up first and those calls
// may overwrite the thread's last error.
[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, DWORD error)
{
    throw std::system_error(static_cast<int>(error), std::system_category(), step + " " + utf8_from_wide(path.c_str()));
}

// The tag means something only when the reparse attribute is set, so both are tested. A cloud
// placeholder has the attribute but not a name-surrogate tag and gives false.
bool is_link(DWORD attributes, DWORD reparse_tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

HANDLE handle_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// The handle is kept as an integer; the converted INVALID_HANDLE_VALUE marks an object that owns
// nothing.
std::intptr_t stored(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

// UTF-8 of a name, or nothing for one with unpaired surrogates.
std::optional<std::string> strict_utf8(const std::wstring& name)
{
    // WideCharToMultiByte fails on a length of zero, so without this case an empty name would be
    // taken for an invalid one.
    if (name.empty()) {
        return std::string();
    }
    // The first call only measures. As the length is passed explicitly, no terminator is counted:
    // "ä.txt" has 5 UTF-16 units and gives 6 bytes.
    const int length = WideCharToMultiByte(
        CP_UTF8, WC_ERR_INVALID_CHARS, name.c_str(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name.c_str(), static_cast<int>(name.size()), result.data(),
        length, nullptr, nullptr);
    return result;
}

// A folder, never a reparse point, opened so that nobody can rename or delete it meanwhile.
HANDLE open_folder(const std::filesystem::path& path, bool through_links)
{
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. With `through_links` the
    // flag that stops at a link is left out, and the link check below is skipped too.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (through_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return handle;
    }
    FILE_ATTRIBUTE_TAG_INFO info {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)
        || (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0
        || (!through_links && is_link(info.FileAttributes, info.ReparseTag))) {
        CloseHandle(handle);
        // Set after CloseHandle so that nothing overwrites it. `child` relies on this code to tell
        // "not a plain folder" from a failure of CreateFileW; a failed attribute query is reported
        // the same way.
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

} // namespace

// The top folder may itself be reached through a link; only the levels below it, opened by
// `child`, refuse links. Every failure gives nothing, whatever its cause.
std::optional<ShareFolder> ShareFolder::open(const std::filesystem::path& path)
{
    const HANDLE handle = open_folder(path, true);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    return ShareFolder(path, stored(handle));
}

ShareFolder::ShareFolder(ShareFolder&& other) noexcept : _path(std::move(other._path)), _handle(other._handle)
{
    // The moved-from object must give up the handle, or both destructors would close it.
    other._handle = stored(INVALID_HANDLE_VALUE);
}

ShareFolder& ShareFolder::operator=(ShareFolder&& other) noexcept
{
    // Without this test a self-assignment would close the handle and then mark the object empty.
    if (this != &other) {
        if (handle_of(_handle) != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_of(_handle));
        }
        _path = std::move(other._path);
        _handle = other._handle;
        other._handle = stored(INVALID_HANDLE_VALUE);
    }
    return *this;
}

ShareFolder::~ShareFolder()
{
    if (handle_of(_handle) != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_of(_handle));
    }
}

// Nothing means the name is missing and `create` is false, or that it is a file or a link; other
// failures throw. The new object pins its own folder with a separate handle.
std::optional<ShareFolder> ShareFolder::child(const std::filesystem::path& name, bool create) const
{
    const std::filesystem::path path = _path / name;
    // The attributes alone do not tell a link from a cloud placeholder; the opened handle does.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            fail("GetFileAttributesW", path, error);
        }
        if (!create) {
            return std::nullopt;
        }
        // Someone else may create the name between the query and this call. That is accepted here,
        // since `open_folder` checks below what the name really is.
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            fail("CreateDirectoryW", path, GetLastError());
        }
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::nullopt;
    }
    const HANDLE handle = open_folder(path, false);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_DIRECTORY) {
            return std::nullopt; // replaced by a link or a file in the meantime
        }
        fail("CreateFileW", path, error);
    }
    return ShareFolder(path, stored(handle));
}

std::vector<ShareEntry> ShareFolder::entries() const
{
    const std::filesystem::path pattern = _path / L"*";
    WIN32_FIND_DATAW data {};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder normally lists "." and "..", but the root of an empty drive has neither, and
        // the search then finds nothing at all.
        if (error == ERROR_FILE_NOT_FOUND) {
            return {};
        }
        fail("FindFirstFileExW", _path, error);
    }
    std::vector<ShareEntry> found;
    do {
        const std::wstring name(data.cFileName);
        if (name == L"." || name == L"..") {
            // In a do-while loop this jumps to the condition, so the search still advances.
            continue;
        }
        ShareEntry item;
        item.name = std::filesystem::path(name);
        item.utf8 = strict_utf8(name);
        // Unpaired surrogates become U+FFFD.
        item.shown = item.utf8 ? *item.utf8 : utf8_from_wide(name.c_str());
        // With a reparse point, dwReserved0 holds its tag.
        if (is_link(data.dwFileAttributes, data.dwReserved0)) {
            // Tested before the directory attribute, because a junction carries both and would
            // otherwise be listed as a folder.
            item.kind = ShareEntry::Kind::link;
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            item.kind = ShareEntry::Kind::directory;
        } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            item.kind = ShareEntry::Kind::other;
        } else {
            item.kind = ShareEntry::Kind::file;
        }
        found.push_back(std::move(item));
    } while (FindNextFileW(search, &data));
    // Taken before FindClose can change it. Any end other than ERROR_NO_MORE_FILES throws, so a
    // partial list is never returned as complete.
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        fail("FindNextFileW", _path, error);
    }
    return found;
}

ShareFileRead ShareFolder::read(
    const std::filesystem::path& name, std::uint64_t max_bytes, const std::stop_token& stop) const
{
    ShareFileRead result;
    const std::filesystem::path path = _path / name;
    // Unlike the folders, a file is shared fully: other programs may go on writing, renaming or
    // deleting it during the read, which is why the size is checked again below.
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result.status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ShareFileRead::Status::missing
                                                                                       : ShareFileRead::Status::failed;
        return result;
    }
    FILE_ATTRIBUTE_TAG_INFO tag {};
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)
        || !GetFileInformationByHandle(file, &info)) {
        CloseHandle(file);
        return result;
    }
    // The file type check keeps out names that lead to something other than a disk file, such as a
    // console or a pipe.
    if (is_link(tag.FileAttributes, tag.ReparseTag)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0
        || GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        result.status = ShareFileRead::Status::not_a_file;
        return result;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A cloud placeholder: opened once more the ordinary way, so that its content is fetched,
        // and taken only when it is still the same file.
        const HANDLE content = CreateFileW(
            path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        BY_HANDLE_FILE_INFORMATION again {};
        const bool same = content != INVALID_HANDLE_VALUE && GetFileInformationByHandle(content, &again)
            && again.dwVolumeSerialNumber == info.dwVolumeSerialNumber && again.nFileIndexHigh == info.nFileIndexHigh
            && again.nFileIndexLow == info.nFileIndexLow;
        // The first handle stays open until the comparison is done, so its file index cannot pass
        // to a new file in between.
        CloseHandle(file);
        if (!same) {
            if (content != INVALID_HANDLE_VALUE) {
                CloseHandle(content);
            }
            result.status = ShareFileRead::Status::not_a_file;
            return result;
        }
        file = content;
    }
    // The size comes in two halves: high 1 and low 5 give 4294967296 + 5 = 4294967301.
    result.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Rejects before any memory is reserved for the content. A file of exactly `max_bytes` is
    // accepted.
    if (result.size > max_bytes) {
        CloseHandle(file);
        result.status = ShareFileRead::Status::too_large;
        return result;
    }
    result.content.reserve(static_cast<std::size_t>(result.size));
    std::string piece(READ_PIECE, '\0');
    for (;;) {
        if (stop.stop_requested()) {
            CloseHandle(file);
            result.content.clear();
            result.status = ShareFileRead::Status::stopped;
            return result;
        }
        DWORD got = 0;
        if (!ReadFile(file, piece.data(), READ_PIECE, &got, nullptr)) {
            CloseHandle(file);
            result.content.clear();
            result.status = ShareFileRead::Status::failed;
            return result;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0) {
            break;
        }
        result.content.append(piece.data(), got);
        // Catches a file that grew after its size was taken. With a limit of 100, a file recorded
        // at 90 bytes that now delivers 120 ends as too_large with size 120.
        if (result.content.size() > max_bytes) {
            CloseHandle(file);
            result.size = result.content.size();
            result.content.clear();
            result.status = ShareFileRead::Status::too_large;
            return result;
        }
    }
    CloseHandle(file);
    // The bytes actually read replace the recorded size, which may be out of date.
    result.size = result.content.size();
    result.status = ShareFileRead::Status::ok;
    return result;
}

// Asks about the name itself, so a link counts even when its target is gone. False covers any
// failed query, not just a missing name.
bool ShareFolder::contains(const std::filesystem::path& name) const
{
    return GetFileAttributesW((_path / name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// `temporary` must differ from `name`, because whatever bears it is deleted first. Both lie in
// this folder, so the final move is a rename and readers of `name` find the old content or the
// new, not a half-written file.
void ShareFolder::write_atomically(
    const std::filesystem::path& name, const std::filesystem::path& temporary, std::string_view contents) const
{
    const std::filesystem::path temporary_path = _path / temporary;
    const std::filesystem::path target = _path / name;
    // DeleteFileW removes a link itself; CREATE_NEW then refuses anything that is there again.
    DeleteFileW(temporary_path.c_str());
    const HANDLE file = CreateFileW(temporary_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail("CreateFileW", temporary_path, GetLastError());
    }
    // Saves the error before the cleanup can change it, and closes before deleting because the
    // file was opened without sharing. It ends in `fail`, which throws, so the write loop is never
    // resumed.
    auto give_up = [&](const char* step) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        DeleteFileW(temporary_path.c_str());
        fail(step, temporary_path, error);
    };
    std::string_view rest = contents;
    while (!rest.empty()) {
        // WriteFile takes a 32-bit count, so long contents go in pieces of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5. Empty contents skip the loop and leave an empty file.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1U << 30));
        DWORD written = 0;
        if (!WriteFile(file, rest.data(), chunk, &written, nullptr)) {
            give_up("WriteFile");
        }
        rest.remove_prefix(written);
    }
    // The data is flushed before the rename, so that the target's name is not given to content
    // still waiting in the cache.
    if (!FlushFileBuffers(file)) {
        give_up("FlushFileBuffers");
    }
    // Must come before the move: the open handle shares nothing and would block the rename.
    CloseHandle(file);
    // Replaces a link of the target's name itself; it never writes through one.
    if (!MoveFileExW(temporary_path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary_path.c_str());
        fail("MoveFileExW", target, error);
    }
}

bool ShareFolder::remove(const std::filesystem::path& name) const
{
    const std::filesystem::path path = _path / name;
    if (DeleteFileW(path.c_str())) {
        return true;
    }
    const DWORD error = GetLastError();
    // A name that was already missing counts as removed. A folder is not deleted by DeleteFileW
    // and gives false.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

} // namespace hygrowart
