#include "platform/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace hygrowart {

namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, int error)
{
    throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

// Makes the rename itself survive a power loss; a failure here loses nothing but durability.
void sync_folder(const std::filesystem::path& folder)
{
    const int descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

} // namespace

void write_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temporary,
    std::string_view contents, FileAccess access)
{
    // A leftover from an interrupted write may carry other permissions or another owner; the
    // file is created anew so the chosen mode holds from its first byte.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        fail("unlink", temporary, errno);
    }
    const bool owner_only = access == FileAccess::owner_only;
    const mode_t mode = owner_only ? S_IRUSR | S_IWUSR : S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0) {
        fail("open", temporary, errno);
    }
    auto give_up = [&](const char* step) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(temporary.c_str());
        fail(step, temporary, error);
    };
    // The process umask can only take bits away; this makes a private mode exactly 0600. A shared
    // file keeps what the umask and the file system give it, as any other program's file would.
    if (owner_only && ::fchmod(descriptor, S_IRUSR | S_IWUSR) != 0) {
        give_up("fchmod");
    }
    std::string_view rest = contents;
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
    if (::fsync(descriptor) != 0) {
        give_up("fsync");
    }
    if (::close(descriptor) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("close", temporary, error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("rename", target, error);
    }
    sync_folder(target.parent_path());
}

std::optional<std::string> read_replaceable_file(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::string contents((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) {
        return std::nullopt;
    }
    return contents;
}

} // namespace hygrowart
