#pragma once

// Sets the process umask for one test and restores the previous one afterwards, so a test can
// show which permission bits a new file takes from the umask and which it sets itself. Windows
// has no POSIX permission bits: there tests of them skip (ScopedUmask::AVAILABLE).

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace hygrowart::testing {

#ifdef _WIN32
class ScopedUmask {
public:
    static constexpr bool AVAILABLE = false;
    static constexpr const char* NOT_AVAILABLE = "Windows: Dateien haben keine POSIX-Rechte und keine umask";
    explicit ScopedUmask(unsigned /*mask*/) { }
};

inline unsigned permission_bits(const std::filesystem::path& /*path*/)
{
    return 0U;
}
#else
class ScopedUmask {
public:
    static constexpr bool AVAILABLE = true;
    static constexpr const char* NOT_AVAILABLE = "";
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
#endif

} // namespace hygrowart::testing
