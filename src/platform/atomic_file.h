#pragma once

// Replacing a whole file so that a reader sees either the old or the new contents, never a
// half-written file, even when the computer loses power in between.

#include <filesystem>
#include <string_view>

namespace hygrowart {

// Writes `contents` to `temporary` (a sibling of `target` on the same volume), forces it to the
// disk and renames it over `target` in one step. The new file is readable and writable by its
// owner only where the file system keeps such permissions. Throws std::system_error naming the
// failed step; `temporary` is removed then.
void write_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temporary, std::string_view contents);

} // namespace hygrowart
