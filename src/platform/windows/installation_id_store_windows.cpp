/*
 * Keeps the installation id as one text value in the current user's registry, passing reads and
 * writes to the shared registry helpers under a fixed key and value name; the store itself caches
 * nothing between calls.
 */
#include "platform/installation_id_store.h"

#include "platform/windows/registry_value.h"

namespace hygrowart {

namespace {

const std::wstring PROGRAM_KEY = L"Software\\BrackwaldSoftware\\Hygrowart";
const std::wstring VALUE_NAME = L"k_4f1d8a7e2c";

class RegistryInstallationIdStore final : public InstallationIdStore {
public:
    std::optional<std::string> read() override { return windows::read_user_text_value(PROGRAM_KEY, VALUE_NAME); }
    bool write(const std::string& id) override { return windows::write_user_text_value(PROGRAM_KEY, VALUE_NAME, id); }
};

} // namespace

std::unique_ptr<InstallationIdStore> platform_installation_id_store()
{
    return std::make_unique<RegistryInstallationIdStore>();
}

} // namespace hygrowart
