#pragma once

// The files of an outbox folder: one batch per file, named by a running number of twenty digits
// and ".json", so the names sort like the numbers and the oldest batch comes first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hygrowart {

// The batch number a file name stands for, or nothing for any other file.
std::optional<std::uint64_t> outbox_file_number(const std::filesystem::path& file);
// The batch files in `folder`, oldest first; none when the folder is missing or unreadable.
std::vector<std::filesystem::path> outbox_files(const std::filesystem::path& folder);
// The name of batch `number` without its suffix (".json", or ".tmp" while it is written).
std::string outbox_file_stem(std::uint64_t number);

inline constexpr const char* OUTBOX_FILE_SUFFIX = ".json";

} // namespace hygrowart
