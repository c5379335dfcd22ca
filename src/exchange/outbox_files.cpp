/*
 * Turns batch numbers into file names and back, and lists a folder's batch files. The listing
 * admits only names the parser accepts, and the parser insists on the full width the formatter
 * writes, so sorting paths as text also sorts the numbers.
 */
#include "exchange/outbox_files.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace hygrowart {

namespace {

// The largest 64-bit value, 18446744073709551615, fills all twenty digits.
constexpr std::size_t NUMBER_DIGITS = 20;

} // namespace

std::optional<std::uint64_t> outbox_file_number(const std::filesystem::path& file)
{
    if (file.extension() != OUTBOX_FILE_SUFFIX) {
        return std::nullopt;
    }
    const std::string stem = file.stem().string();
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), number);
    if (error != std::errc() || end != stem.data() + stem.size() || stem.size() != NUMBER_DIGITS) {
        return std::nullopt;
    }
    return number;
}

std::vector<std::filesystem::path> outbox_files(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // An error ends the loop without throwing.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (outbox_file_number(entry->path())) {
            found.push_back(entry->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string outbox_file_stem(std::uint64_t number)
{
    char name[32];
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(number));
    return name;
}

} // namespace hygrowart
