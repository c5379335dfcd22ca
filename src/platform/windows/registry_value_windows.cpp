/*
 * Reads, writes and deletes string values under HKEY_CURRENT_USER, converting between the callers'
 * UTF-8 and the registry's UTF-16 at this boundary. Reads and conversions call Windows twice,
 * first for the size and then for the data. Key handles opened for writing or deleting are closed
 * before the status is judged.
 */
#include "platform/windows/registry_value.h"

#include <windows.h>

#include <vector>

namespace hygrowart::windows {

std::wstring wide_from_utf8(const std::string& text)
{
    // A length of 0 makes the Windows call fail, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string utf8_from_wide(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int length
        = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::optional<std::string> read_user_text_value(const std::wstring& key, const std::wstring& name)
{
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes)
        != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The value may grow between the two calls; then the second one fails and so do we.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    // On input this is the buffer's capacity in bytes: a reported size of 8 gives 8 / 2 + 1 = 5
    // characters, so 10 bytes are offered.
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes)
        != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Building from the pointer stops at the first zero, dropping the terminator and the spare
    // character.
    return utf8_from_wide(std::wstring(buffer.data()));
}

bool write_user_text_value(const std::wstring& key, const std::wstring& name, const std::string& text)
{
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
            &handle, nullptr)
        != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring data = wide_from_utf8(text);
    // REG_SZ data is stored with its terminator: three characters take (3 + 1) * 2 = 8 bytes.
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status
        = RegSetValueExW(handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    RegCloseKey(handle);
    return status == ERROR_SUCCESS;
}

bool delete_user_value(const std::wstring& key, const std::wstring& name)
{
    HKEY handle = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &handle);
    // Without the key there is no value either, which counts as deleted.
    if (opened == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (opened != ERROR_SUCCESS) {
        return false;
    }
    const LSTATUS status = RegDeleteValueW(handle, name.c_str());
    RegCloseKey(handle);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

} // namespace hygrowart::windows
