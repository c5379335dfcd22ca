#pragma once

// How long a test allows for what the program promises to do at once: a worker's stop, the
// program's quit. The promise (three seconds) is the release build's; the sanitizer builds run
// the same code several times slower and on a busy machine, so they get a wider bound. Either
// bound stays far below the minute-long time-outs that a stop which did not cut a wait short
// would sit out, so both still tell the two apart.

#include <chrono>

namespace hygrowart::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

inline constexpr std::chrono::milliseconds STOP_BOUND
    = SANITIZED_BUILD ? std::chrono::seconds(12) : std::chrono::seconds(3);

} // namespace hygrowart::testing
