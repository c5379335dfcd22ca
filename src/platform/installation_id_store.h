#pragma once

// The copy of the installation identifier outside the data folder, so that deleting that folder
// keeps the installation's identity: the value k_4f1d8a7e2c under
// HKEY_CURRENT_USER\Software\BrackwaldSoftware\Hygrowart on Windows, the same key in the user's
// settings of organisation BrackwaldSoftware, application Hygrowart elsewhere.

#include <memory>
#include <optional>
#include <string>

namespace hygrowart {

class InstallationIdStore {
public:
    virtual ~InstallationIdStore() = default;
    // The stored text, or nothing when there is none or it cannot be read.
    virtual std::optional<std::string> read() = 0;
    // Stores `id`, creating the key where needed; false on failure.
    virtual bool write(const std::string& id) = 0;
};

std::unique_ptr<InstallationIdStore> platform_installation_id_store();

} // namespace hygrowart
