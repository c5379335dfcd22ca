/*
 * Turns CSV exports into content profiles and finds the file to read for each of them. A selection
 * becomes a sorted file list, each file is hashed, and files with equal digests share one profile;
 * email_import_index_text writes those profiles as JSON and read_email_analysis reads the same
 * fields back. email_payload_file then resolves a profile to a file on disk, first by its path and
 * then by its digest. The functions share no state, and texts taken from a JSON stay unchecked
 * until that last step.
 */
#include "database/email_import_index.h"

#include "common/json_nesting.h"
#include "common/sha256.h"
#include "database/email_csv.h"
#include "database/import_work.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

namespace hygrowart {

namespace {

constexpr std::size_t HASH_BLOCK_BYTES = 1 << 20;

// The detour over char8_t text makes the path read as UTF-8 on every platform; a plain std::string
// would be taken in the system code page on Windows. It is the way back from utf8_path_text.
std::filesystem::path path_from_utf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Looks at the last four bytes of the name, so "Export.CSV" matches and so does a file called just
// ".csv", for which path::extension() would be empty. Only A to Z are lowered, whatever the
// locale.
bool has_csv_extension(const std::filesystem::path& path)
{
    std::string name = utf8_path_text(path.filename());
    if (name.size() < 4) {
        return false;
    }
    std::string extension = name.substr(name.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == ".csv";
}

// Links are followed to their target, and a path that is missing or cannot be examined gives false
// instead of an exception. Asked before each open, because some libraries open a folder as a
// stream and fail only on reading.
bool names_regular_file(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::string text_or_empty(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Items that are no strings are dropped and the rest close up: ["a", 5, "b"] gives a and b.
std::vector<std::string> texts_or_empty(const nlohmann::json& object, const char* key)
{
    std::vector<std::string> texts;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        return texts;
    }
    for (const auto& item : *found) {
        if (item.is_string()) {
            texts.push_back(item.get<std::string>());
        }
    }
    return texts;
}

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

} // namespace

std::string file_sha256(const std::filesystem::path& path)
{
    std::ifstream file;
    if (names_regular_file(path)) {
        file.open(path, std::ios::binary);
    }
    if (!file.is_open()) {
        throw DatabaseError("Die Datei „" + utf8_path_text(path) + "“ kann nicht gelesen werden.");
    }
    Sha256Hasher hasher;
    std::vector<char> block(HASH_BLOCK_BYTES);
    // The last read comes up short and sets the end and fail bits, but gcount still tells how many
    // bytes to hash. 2.5 MiB take three rounds, the last with half a block; an empty file hashes
    // zero bytes.
    while (file) {
        stop_import_if_asked(); // a file of gigabytes takes seconds
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        hasher.add(std::string_view(block.data(), static_cast<std::size_t>(file.gcount())));
    }
    // Only bad() marks a real read error here: fail() is also set at the ordinary end of the file.
    if (file.bad()) {
        throw DatabaseError("Die Datei „" + utf8_path_text(path) + "“ kann nicht gelesen werden.");
    }
    return hex_text(hasher.finish());
}

bool is_sha256_text(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::vector<std::filesystem::path> email_csv_files(const std::filesystem::path& selected)
{
    std::error_code error;
    const std::filesystem::path start = std::filesystem::absolute(selected, error);
    if (error) {
        return {};
    }
    // A file picked directly is taken whatever its extension.
    if (names_regular_file(start)) {
        return {start};
    }
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::is_directory(start, error)) {
        return files;
    }
    // Links to folders are not followed, so a link back up cannot make the walk endless.
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    // increment(error) replaces ++, which would throw; an error ends the walk and the files found
    // so far are kept.
    for (auto entry = std::filesystem::recursive_directory_iterator(start, options, error);
         !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
        if (has_csv_extension(entry->path()) && names_regular_file(entry->path())) {
            files.push_back(entry->path());
        }
    }
    // Directory order is unspecified. Sorting fixes which of several equal files comes first and
    // so becomes the payload in email_file_profiles.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<EmailFileProfile> email_file_profiles(const std::vector<std::filesystem::path>& files,
    const ProgressCallback& progress, const std::function<void(std::uintmax_t bytes)>& hashed)
{
    std::vector<EmailFileProfile> profiles;
    // Holds positions in `profiles`, not pointers, because push_back may move the elements.
    std::map<std::string, std::size_t> profile_of_digest;
    const std::size_t count = files.size();
    for (std::size_t index = 1; index <= count; ++index) {
        const std::filesystem::path& file = files[index - 1];
        stop_import_if_asked();
        const std::string name = utf8_path_text(file.filename());
        if (progress && (index == 1 || index % 20 == 0 || index == count)) {
            progress("E-Mail/CSV vorbereiten " + std::to_string(index) + "/" + std::to_string(count) + ": " + name);
        }
        const std::string digest = file_sha256(file);
        const std::string label = email_label(name);
        // profiles.size() is the position the push_back below will fill, so the two must stay
        // together. For a known digest try_emplace leaves the stored position alone, and the path
        // met first stays the payload.
        const auto [found, is_new] = profile_of_digest.try_emplace(digest, profiles.size());
        if (is_new) {
            profiles.push_back({digest, file, {}, {}});
        }
        EmailFileProfile& profile = profiles[found->second];
        // Names are collected with repeats, labels once: two equal files called X_export_1.csv in
        // different folders give two names and the single label X.
        profile.filenames.push_back(name);
        if (std::find(profile.devices.begin(), profile.devices.end(), label) == profile.devices.end()) {
            profile.devices.push_back(label);
        }
        if (hashed) {
            // A size that cannot be read is reported as 0 and does not stop the run.
            std::error_code error;
            const std::uintmax_t bytes = std::filesystem::file_size(file, error);
            hashed(error ? 0 : bytes);
        }
    }
    return profiles;
}

std::string email_import_index_text(const std::vector<EmailFileProfile>& profiles, std::string_view created_at)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const EmailFileProfile& profile : profiles) {
        list.push_back({{"sha256", profile.sha256}, {"payload_path", utf8_path_text(profile.payload_path)},
            {"filenames", profile.filenames}, {"devices", profile.devices}});
    }
    const nlohmann::ordered_json index {
        {"schema_version", 1}, {"created_at", std::string(created_at)}, {"file_profiles", std::move(list)}};
    // With `replace`, a file name holding invalid UTF-8 gets replacement characters; the default
    // handler would throw.
    return index.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<EmailFileProfile> read_email_analysis(const std::filesystem::path& path)
{
    const std::string shown = utf8_path_text(path);
    std::ifstream file;
    if (names_regular_file(path)) {
        file.open(path, std::ios::binary);
    }
    if (!file.is_open()) {
        throw DatabaseError("Die Analysedatei „" + shown + "“ kann nicht gelesen werden.");
    }
    const std::string text {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        throw DatabaseError("Die Analysedatei „" + shown + "“ kann nicht gelesen werden.");
    }
    // An analysis file nests four levels; megabytes of brackets would cost gigabytes to parse.
    if (!json_nesting_within(text)) {
        throw DatabaseError("Die Analysedatei „" + shown + "“ ist zu tief verschachtelt und wird nicht gelesen.");
    }
    const nlohmann::json analysis = nlohmann::json::parse(text, nullptr, false);
    if (analysis.is_discarded()) {
        throw DatabaseError("Die Analysedatei „" + shown + "“ ist kein gültiges JSON.");
    }
    if (!analysis.is_object()) {
        throw DatabaseError("Die Analysedatei „" + shown + "“ enthält kein JSON-Objekt.");
    }
    std::vector<EmailFileProfile> profiles;
    const auto list = analysis.find("file_profiles");
    if (list == analysis.end() || !list->is_array()) {
        return profiles;
    }
    for (const auto& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string payload = text_or_empty(entry, "payload_path");
        profiles.push_back(
            {text_or_empty(entry, "sha256"), payload.empty() ? std::filesystem::path() : path_from_utf8(payload),
                texts_or_empty(entry, "filenames"), texts_or_empty(entry, "devices")});
    }
    return profiles;
}

std::filesystem::path email_payload_file(const EmailFileProfile& profile, const std::filesystem::path& analysis_path)
{
    std::error_code error;
    const std::filesystem::path analysis_folder = std::filesystem::absolute(analysis_path, error).parent_path();
    if (!profile.payload_path.empty()) {
        std::filesystem::path payload
            = profile.payload_path.is_absolute() ? profile.payload_path : analysis_folder / profile.payload_path;
        if (names_regular_file(payload)) {
            return payload;
        }
    }
    // Only a well-formed digest becomes part of a path: anything else could point elsewhere.
    if (!is_sha256_text(profile.sha256)) {
        return {};
    }
    // Working copies are looked up in lower case, which matters on case-sensitive file systems:
    // for /w/json/a.json and a digest starting with AB12 the file is sought in
    // /w/extracted/payloads/ab.
    const std::string digest = lower_case(profile.sha256);
    const std::filesystem::path copy
        = analysis_folder.parent_path() / "extracted" / "payloads" / digest.substr(0, 2) / (digest + ".csv");
    return names_regular_file(copy) ? copy : std::filesystem::path();
}

} // namespace hygrowart
