#pragma once

// A folder of the shared exchange folder, held open so that nothing below it leads anywhere
// else: no symbolic link, junction or other reparse point below it is ever followed, to read, to
// write or to delete. A folder reached through one is refused, a file that is one is neither read
// nor overwritten, and removing one removes the link alone. The path of the top folder may be a
// link (the user chose it); everything inside is taken only as it really is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

struct ShareEntry {
    enum class Kind {
        file,
        directory,
        link, // a symbolic link, junction or other reparse point: never followed
        other, // a device, pipe or socket
    };

    std::filesystem::path name; // one component, as the file system spells it
    std::optional<std::string> utf8; // the name as UTF-8; nothing when it is no valid Unicode
    std::string shown; // the name for a log line: UTF-8, with a stand-in for what is not
    Kind kind = Kind::other;
};

struct ShareFileRead {
    enum class Status {
        ok,
        missing,
        not_a_file, // a link, folder, device or pipe: not opened for reading
        too_large, // larger than asked for: refused before a byte was read
        stopped, // a stop request ended the read
        failed,
    };

    Status status = Status::failed;
    std::string content;
    std::uint64_t size = 0; // for too_large: the size found
};

class ShareFolder {
public:
    // The folder at `path`, following links in the path itself. Nothing when it is not a
    // reachable folder.
    static std::optional<ShareFolder> open(const std::filesystem::path& path);

    ShareFolder(ShareFolder&& other) noexcept;
    ShareFolder& operator=(ShareFolder&& other) noexcept;
    ShareFolder(const ShareFolder&) = delete;
    ShareFolder& operator=(const ShareFolder&) = delete;
    ~ShareFolder();

    const std::filesystem::path& path() const { return _path; }

    // The folder `name` directly inside, made first when `create` is set and it is missing.
    // Nothing when the name is a link or anything but a folder; throws std::system_error when it
    // cannot be opened or made.
    std::optional<ShareFolder> child(const std::filesystem::path& name, bool create) const;
    // What lies directly inside, in no particular order. Throws std::system_error when the folder
    // cannot be listed.
    std::vector<ShareEntry> entries() const;
    // The whole content of the file `name`, read in pieces that each look at `stop`; refused
    // unread when it is larger than `max_bytes` or no plain file.
    ShareFileRead read(const std::filesystem::path& name, std::uint64_t max_bytes, const std::stop_token& stop) const;
    // Whether anything of that name, a link included, lies directly inside.
    bool contains(const std::filesystem::path& name) const;
    // Writes `contents` to `temporary` (made anew, never through a link), forces it to the disk
    // and renames it over `name` in one step: a reader sees the old file or the new one. The new
    // file has the permissions any program's new file gets here (the share decides who reads it).
    // Throws std::system_error naming the failed step; `temporary` is removed then.
    void write_atomically(
        const std::filesystem::path& name, const std::filesystem::path& temporary, std::string_view contents) const;
    // Removes the file or link `name` (a link alone, never what it points to). True when it is
    // gone, also when it was not there.
    bool remove(const std::filesystem::path& name) const;

private:
    ShareFolder(std::filesystem::path path, std::intptr_t handle) : _path(std::move(path)), _handle(handle) { }

    std::filesystem::path _path;
    std::intptr_t _handle; // a descriptor of the open folder, or its HANDLE on Windows
};

} // namespace hygrowart
