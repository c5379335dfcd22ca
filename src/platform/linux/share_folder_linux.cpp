/*
 * Works on one folder and its entries through an open directory descriptor: listing, reading,
 * testing, replacing and deleting by name. A ShareFolder comes from open with a path or from child
 * with a name below an existing one, and it closes its descriptor when destroyed unless it was
 * moved from. Later calls resolve names against that descriptor, so renaming the folder meanwhile
 * does not redirect them; the stored path here only labels errors and builds the paths of
 * children. System errors that child, entries and write_atomically cannot absorb are thrown as
 * std::system_error, while open, read, contains and remove report theirs in the return value.
 */
#include "platform/share_folder.h"

// Every name is opened relative to the descriptor of its folder (openat and friends) with
// O_NOFOLLOW, so a link anywhere below the top folder, also one put there after the folder was
// listed, is met as a link and never followed.

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <algorithm>

namespace hygrowart {

namespace {

// One mebibyte per read call; the stop token is looked at once per piece, so a larger piece would
// delay a stop.
constexpr std::size_t READ_PIECE = 1U << 20;

// The error code is a parameter because clean-up calls such as close may overwrite errno before
// the throw.
[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, int error)
{
    throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text)
{
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        if (lead < 0x80) {
            ++index;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF
        // decodes to 0x2F, which is below 0x80 and is refused.
        char32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        // Must precede the loop below, which would otherwise read past the end of a text cut off
        // inside a sequence.
        if (index + length > text.size()) {
            return false;
        }
        for (std::size_t next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(text[index + next]);
            if ((byte & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            code = code << 6 | (byte & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        index += length;
    }
    return true;
}

ShareEntry::Kind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode)) {
        return ShareEntry::Kind::file;
    }
    if (S_ISDIR(mode)) {
        return ShareEntry::Kind::directory;
    }
    if (S_ISLNK(mode)) {
        return ShareEntry::Kind::link;
    }
    return ShareEntry::Kind::other;
}

int descriptor_of(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

} // namespace

std::optional<ShareFolder> ShareFolder::open(const std::filesystem::path& path)
{
    // No O_NOFOLLOW here, unlike in child: the top folder itself may be reached through a link.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    return ShareFolder(path, descriptor);
}

ShareFolder::ShareFolder(ShareFolder&& other) noexcept : _path(std::move(other._path)), _handle(other._handle)
{
    // -1 marks an object without a descriptor, so exactly one of the two closes it.
    other._handle = -1;
}

ShareFolder& ShareFolder::operator=(ShareFolder&& other) noexcept
{
    // Without this test a self-move would close the descriptor and keep nothing.
    if (this != &other) {
        if (_handle >= 0) {
            ::close(descriptor_of(_handle));
        }
        _path = std::move(other._path);
        _handle = other._handle;
        other._handle = -1;
    }
    return *this;
}

ShareFolder::~ShareFolder()
{
    if (_handle >= 0) {
        ::close(descriptor_of(_handle));
    }
}

std::optional<ShareFolder> ShareFolder::child(const std::filesystem::path& name, bool create) const
{
    const int folder = descriptor_of(_handle);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int descriptor = ::openat(folder, name.c_str(), flags);
    if (descriptor < 0 && errno == ENOENT && create) {
        // EEXIST means someone else created the name since the first openat. That is accepted, and
        // the second openat decides whether it really is a folder.
        if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) {
            fail("mkdirat", _path / name, errno);
        }
        descriptor = ::openat(folder, name.c_str(), flags);
    }
    if (descriptor < 0) {
        // A link (ELOOP) or anything but a folder (ENOTDIR) is not taken for one.
        if (errno == ELOOP || errno == ENOTDIR || (errno == ENOENT && !create)) {
            return std::nullopt;
        }
        // Also reached with ENOENT when `create` is set and the new folder vanished again before
        // it could be opened.
        fail("openat", _path / name, errno);
    }
    return ShareFolder(_path / name, descriptor);
}

std::vector<ShareEntry> ShareFolder::entries() const
{
    // A description of its own, so that listing never moves another listing's position.
    const int descriptor = ::openat(descriptor_of(_handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        fail("openat", _path, errno);
    }
    // On success the listing owns the descriptor and closedir closes it; only on failure does it
    // have to be closed here.
    DIR* listing = ::fdopendir(descriptor);
    if (listing == nullptr) {
        const int error = errno;
        ::close(descriptor);
        fail("fdopendir", _path, error);
    }
    std::vector<ShareEntry> found;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            const int error = errno;
            if (error != 0) {
                ::closedir(listing);
                fail("readdir", _path, error);
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        ShareEntry item;
        item.name = std::filesystem::path(std::string(name));
        if (is_utf8(name)) {
            item.utf8 = std::string(name);
            item.shown = *item.utf8;
        } else {
            // `utf8` is left unset and `name` keeps the raw bytes for opening the entry. The shown
            // text is for display only, since different names can look alike: the bytes 42 FC and
            // 42 E4 both become "B?".
            item.shown = std::string(name);
            std::replace_if(
                item.shown.begin(), item.shown.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; },
                '?');
        }
        switch (entry->d_type) {
        case DT_REG:
            item.kind = ShareEntry::Kind::file;
            break;
        case DT_DIR:
            item.kind = ShareEntry::Kind::directory;
            break;
        case DT_LNK:
            item.kind = ShareEntry::Kind::link;
            break;
        case DT_UNKNOWN: {
            // Some network file systems leave the type to a look of its own.
            struct stat status { };
            // An entry deleted since it was listed fails here and is reported as `other`.
            item.kind = ::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0
                ? kind_of_mode(status.st_mode)
                : ShareEntry::Kind::other;
            break;
        }
        default:
            item.kind = ShareEntry::Kind::other;
        }
        found.push_back(std::move(item));
    }
    ::closedir(listing);
    return found;
}

ShareFileRead ShareFolder::read(
    const std::filesystem::path& name, std::uint64_t max_bytes, const std::stop_token& stop) const
{
    ShareFileRead result;
    // O_NONBLOCK: a pipe of that name must not hold the pass up until someone writes to it.
    const int descriptor
        = ::openat(descriptor_of(_handle), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        // ELOOP is what O_NOFOLLOW yields for a link. A directory does open read-only and is
        // turned away by the S_ISREG test below.
        result.status = errno == ENOENT ? ShareFileRead::Status::missing
            : errno == ELOOP            ? ShareFileRead::Status::not_a_file
                                        : ShareFileRead::Status::failed;
        return result;
    }
    struct stat status { };
    // Asks the open descriptor, not the name, so type and size belong to the very file that is
    // read.
    if (::fstat(descriptor, &status) != 0) {
        ::close(descriptor);
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        result.status = ShareFileRead::Status::not_a_file;
        return result;
    }
    result.size = static_cast<std::uint64_t>(status.st_size);
    // The limit is inclusive: with max_bytes 100, a file of 100 bytes is read and one of 101 is
    // refused before any reading. This also bounds the reservation below.
    if (result.size > max_bytes) {
        ::close(descriptor);
        result.status = ShareFileRead::Status::too_large;
        return result;
    }
    result.content.reserve(static_cast<std::size_t>(result.size));
    std::string piece(READ_PIECE, '\0');
    for (;;) {
        if (stop.stop_requested()) {
            ::close(descriptor);
            result.content.clear();
            result.status = ShareFileRead::Status::stopped;
            return result;
        }
        const ssize_t got = ::read(descriptor, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(descriptor);
            result.content.clear();
            result.status = ShareFileRead::Status::failed;
            return result;
        }
        // Reading goes on to the real end of the file instead of counting up to the size from
        // fstat, which may be outdated by now.
        if (got == 0) {
            break;
        }
        result.content.append(piece.data(), static_cast<std::size_t>(got));
        // A file that grows while it is read is refused all the same.
        if (result.content.size() > max_bytes) {
            ::close(descriptor);
            // The bytes read so far, at most one piece over the limit, not necessarily the file's
            // full size.
            result.size = result.content.size();
            result.content.clear();
            result.status = ShareFileRead::Status::too_large;
            return result;
        }
    }
    ::close(descriptor);
    result.size = result.content.size();
    result.status = ShareFileRead::Status::ok;
    return result;
}

bool ShareFolder::contains(const std::filesystem::path& name) const
{
    struct stat status { };
    // True for an entry of any kind, including a link whose target is missing; any failure, not
    // only a missing name, gives false.
    return ::fstatat(descriptor_of(_handle), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void ShareFolder::write_atomically(
    const std::filesystem::path& name, const std::filesystem::path& temporary, std::string_view contents) const
{
    const int folder = descriptor_of(_handle);
    // A leftover of an interrupted write (or a link planted under the temporary name) goes first;
    // unlinkat removes a link itself.
    if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) {
        fail("unlink", _path / temporary, errno);
    }
    const mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    // O_EXCL makes this fail if something appears under the temporary name again after the unlink.
    const int descriptor
        = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor < 0) {
        fail("open", _path / temporary, errno);
    }
    // Saves errno before the clean-up can change it. It never returns, because fail throws, so the
    // write loop cannot go on with a negative count.
    auto give_up = [&](const char* step) {
        const int error = errno;
        ::close(descriptor);
        ::unlinkat(folder, temporary.c_str(), 0);
        fail(step, _path / temporary, error);
    };
    std::string_view rest = contents;
    // write may take only part: of 10 bytes it may accept 6, and the next round offers the other
    // 4. Empty contents skip the loop and produce an empty file.
    while (!rest.empty()) {
        const ssize_t written = ::write(descriptor, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            give_up("write");
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Has to come before the rename; otherwise a power loss could leave the target name on a file
    // whose data never reached the disk.
    if (::fsync(descriptor) != 0) {
        give_up("fsync");
    }
    // Does not use give_up, which would close the descriptor a second time.
    if (::close(descriptor) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        fail("close", _path / temporary, error);
    }
    // rename replaces a link of the target's name; it never writes through one.
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        fail("rename", _path / name, error);
    }
    ::fsync(folder);
}

bool ShareFolder::remove(const std::filesystem::path& name) const
{
    // A missing name counts as success. Without AT_REMOVEDIR a folder is not removed and gives
    // false; a link is removed itself, not its target.
    return ::unlinkat(descriptor_of(_handle), name.c_str(), 0) == 0 || errno == ENOENT;
}

} // namespace hygrowart
