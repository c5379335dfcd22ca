#pragma once

// Sets the process umask for one test and restores the previous one afterwards, so a test can
// show which permission bits a new file takes from the umask and which it sets itself.

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace hygrowart::testing {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : _previous(::umask(mask)) { }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(_previous); }

private:
    mode_t _previous;
};

// The permission bits of a file, 0 when it cannot be read.
inline unsigned permission_bits(const std::filesystem::path& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777U : 0U;
}

} // namespace hygrowart::testing
