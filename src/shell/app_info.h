#pragma once

// The program's name and version as every window, message and peer sees them.

namespace hygrowart {

inline constexpr const char* APP_NAME = "Hygrowart";
inline constexpr const char* APP_SLUG = "Hygrowart";
// year.month.day.build, compared as numbers part by part
inline constexpr const char* APP_VERSION = "2026.08.18.5";

} // namespace hygrowart
