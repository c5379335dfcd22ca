#pragma once

// The file profiles of the e-mail import: one per distinct CSV content, found by hashing the
// selected files or read from an analysis JSON, and the import index the program writes in the
// same format. Nothing here touches the database.

#include "database/measurement_database.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// One distinct file content and the names and labels it was met under.
struct EmailFileProfile {
    std::string sha256; // as given; may be empty or, in a JSON from outside, anything
    std::filesystem::path payload_path;
    std::vector<std::string> filenames;
    std::vector<std::string> devices;
};

inline constexpr std::string_view EMAIL_IMPORT_INDEX_NAME = "last-email-import-index.json";

// SHA-256 of the file's contents in lower-case hexadecimal, read in blocks of 1 MiB. Fails with
// a German text when the file cannot be read, and between blocks with OperationCancelled when
// the worker it runs on is asked to stop.
std::string file_sha256(const std::filesystem::path& path);

// True for exactly 64 hexadecimal digits: the only form of a digest that may become part of a path.
bool is_sha256_text(std::string_view text);

// The selected file itself, or every file ending in ".csv" (any letter case) in the selected
// folder and its subfolders, sorted by path. Folders that cannot be read are passed over.
std::vector<std::filesystem::path> email_csv_files(const std::filesystem::path& selected);

// Hashes the files and groups them by content in the order first met, reporting
// "E-Mail/CSV vorbereiten {index}/{count}: {file name}" for the first, every 20th and the last,
// and the size of each file to `hashed` once it is hashed. Stops between files when the worker
// is asked to (OperationCancelled).
std::vector<EmailFileProfile> email_file_profiles(const std::vector<std::filesystem::path>& files,
    const ProgressCallback& progress, const std::function<void(std::uintmax_t bytes)>& hashed = {});

// The index file's text: two-blank indentation, non-ASCII characters as they are, a final line break.
std::string email_import_index_text(const std::vector<EmailFileProfile>& profiles, std::string_view created_at);

// The profiles of an analysis JSON; fails with a German text when the file cannot be read, is no
// JSON or holds no object at the top. Entries of the wrong type are read as missing.
std::vector<EmailFileProfile> read_email_analysis(const std::filesystem::path& path);

// The file to read for a profile: its `payload_path` when that names an existing file (a relative
// one taken from the analysis JSON's folder), else the working copy's
// "{folder above the JSON's folder}/extracted/payloads/{sha256[0:2]}/{sha256}.csv" when the digest
// is 64 hexadecimal digits; empty when neither exists.
std::filesystem::path email_payload_file(const EmailFileProfile& profile, const std::filesystem::path& analysis_path);

} // namespace hygrowart
