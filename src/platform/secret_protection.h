#pragma once

// Keeps the secret settings (the ESPHome proxy key, the peer token) readable only by the user
// who stored them: DPAPI on Windows, the freedesktop Secret Service elsewhere. The settings file
// keeps the text a backend returns instead of the secret; in memory the secret is plain.

#include <memory>
#include <optional>
#include <string>

namespace hygrowart {

class SecretProtection {
public:
    virtual ~SecretProtection() = default;

    // Names the method in the settings file ("dpapi", "secret-service"). A stored text is only
    // ever handed back to a backend of the same method.
    virtual std::string method() const = 0;

    // The text the settings file keeps instead of `plain`, the value of setting `key`; nothing
    // when the backend failed. `previous` is the text kept so far for this key by the same
    // method (empty when none), so that a backend which keeps the secret elsewhere reuses its
    // place instead of piling up entries.
    virtual std::optional<std::string> protect(
        const std::string& key, const std::string& plain, const std::string& previous)
        = 0;

    // The plain secret behind a text `protect` returned for `key`; nothing when it cannot be
    // read back (another user or computer, a locked keyring, a removed entry).
    virtual std::optional<std::string> unprotect(const std::string& key, const std::string& stored) = 0;
};

// The backend of this computer, or null when none can be reached. Never waits long: a keyring
// that does not answer counts as unreachable.
std::shared_ptr<SecretProtection> platform_secret_protection();

} // namespace hygrowart
