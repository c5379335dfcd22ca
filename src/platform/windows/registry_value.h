#pragma once

// Text values under HKEY_CURRENT_USER, read and written as UTF-8.

#include <optional>
#include <string>

namespace hygrowart::windows {

std::wstring wide_from_utf8(const std::string& text);
std::string utf8_from_wide(const std::wstring& text);

// The REG_SZ value `name` under HKCU\`key`, or nothing when it is missing or not text.
std::optional<std::string> read_user_text_value(const std::wstring& key, const std::wstring& name);
// Writes `name` as REG_SZ, creating the key when needed; false on failure.
bool write_user_text_value(const std::wstring& key, const std::wstring& name, const std::string& text);
// Deletes `name`; true when it is gone afterwards (also when it never existed).
bool delete_user_value(const std::wstring& key, const std::wstring& name);

} // namespace hygrowart::windows
