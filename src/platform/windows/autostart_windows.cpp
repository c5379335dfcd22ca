/*
 * Keeps the autostart command as one text value under the Run key, whose entries Windows starts at
 * logon; reading, writing and removing must address the same key and value name.
 */
#include "platform/autostart.h"

#include "platform/windows/registry_value.h"

namespace hygrowart {

namespace {

const std::wstring RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring VALUE_NAME = L"Hygrowart";

} // namespace

std::optional<std::string> read_autostart_command()
{
    return windows::read_user_text_value(RUN_KEY, VALUE_NAME);
}

bool write_autostart_command(const std::string& command)
{
    return windows::write_user_text_value(RUN_KEY, VALUE_NAME, command);
}

bool remove_autostart_command()
{
    return windows::delete_user_value(RUN_KEY, VALUE_NAME);
}

} // namespace hygrowart
