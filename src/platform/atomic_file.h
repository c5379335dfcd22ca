#pragma once

// Replacing a whole file so that a reader sees either the old or the new contents, never a
// half-written file, even when the computer loses power in between.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hygrowart {

// Who may read the new file where the file system keeps such permissions.
enum class FileAccess {
    // Readable and writable by its owner only: settings, secrets, the registry, state files.
    owner_only,
    // An ordinary file as any program creates it (read and write for all, less the process
    // umask), so the folder's owner and permissions decide: files other computers read.
    shared,
};

// Writes `contents` to `temporary` (a sibling of `target` on the same volume), forces it to the
// disk and renames it over `target` in one step. Throws std::system_error naming the failed step;
// `temporary` is removed then.
void write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temporary,
    std::string_view contents, FileAccess access = FileAccess::owner_only);

// The whole contents of a file that write_file_atomically may replace while it is read, or nothing
// when it cannot be opened or read. Windows refuses to replace a file that is open unless every
// reader allows it; this reader does.
std::optional<std::string> read_replaceable_file(const std::filesystem::path& path);

} // namespace hygrowart
