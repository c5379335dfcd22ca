/*
 * Encrypts settings secrets with DPAPI and turns the result into Base64 text, and reverses both
 * steps to read them back. Protecting and unprotecting derive the same entropy from the setting's
 * key, so the prefix and the key must stay the same for stored values to open. A failed Windows
 * call yields no value instead of an exception.
 */
#include "platform/secret_protection.h"

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <vector>

// DPAPI under the current user: only the same account on the same computer can read a value
// back. The settings file keeps the protected bytes in Base64. The setting's name goes in as
// additional entropy, so a protected value only opens under the key it was written for.

namespace hygrowart {

namespace {

// Borrows the string's memory without copying, so the string must outlive the blob; callers
// therefore keep the entropy text in a named local. The const_cast only satisfies the field's
// type, as the inputs are not written to.
DATA_BLOB blob_of(const std::string& bytes)
{
    return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string entropy_for(const std::string& key)
{
    return "Hygrowart/" + key;
}

std::optional<std::string> base64_from(const DATA_BLOB& blob)
{
    // The size query counts the terminating zero, the second call does not: 3 bytes of input
    // report 5 characters, then 4.
    DWORD characters = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(blob.pbData, blob.cbData, flags, nullptr, &characters)) {
        return std::nullopt;
    }
    std::string text(characters, '\0');
    if (!CryptBinaryToStringA(blob.pbData, blob.cbData, flags, text.data(), &characters)) {
        return std::nullopt;
    }
    text.resize(characters); // without the terminating zero
    return text;
}

std::optional<std::string> bytes_from_base64(const std::string& text)
{
    DWORD bytes = 0;
    const auto length = static_cast<DWORD>(text.size());
    if (!CryptStringToBinaryA(text.c_str(), length, CRYPT_STRING_BASE64, nullptr, &bytes, nullptr, nullptr)) {
        return std::nullopt;
    }
    std::string data(bytes, '\0');
    if (!CryptStringToBinaryA(text.c_str(), length, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(data.data()), &bytes,
            nullptr, nullptr)) {
        return std::nullopt;
    }
    data.resize(bytes);
    return data;
}

class DpapiProtection final : public SecretProtection {
public:
    std::string method() const override { return "dpapi"; }

    std::optional<std::string> protect(const std::string& key, const std::string& plain, const std::string&) override
    {
        const std::string entropy_text = entropy_for(key);
        DATA_BLOB input = blob_of(plain);
        DATA_BLOB entropy = blob_of(entropy_text);
        DATA_BLOB output {};
        // CRYPTPROTECT_UI_FORBIDDEN makes the call fail where it would otherwise show a prompt.
        if (!CryptProtectData(&input, L"Hygrowart", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
            return std::nullopt;
        }
        std::optional<std::string> text = base64_from(output);
        // DPAPI allocated the output, so it is released here, also when the Base64 step failed.
        LocalFree(output.pbData);
        return text;
    }

    std::optional<std::string> unprotect(const std::string& key, const std::string& stored) override
    {
        const std::optional<std::string> bytes = bytes_from_base64(stored);
        if (!bytes) {
            return std::nullopt;
        }
        const std::string entropy_text = entropy_for(key);
        DATA_BLOB input = blob_of(*bytes);
        DATA_BLOB entropy = blob_of(entropy_text);
        DATA_BLOB output {};
        if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
            return std::nullopt;
        }
        std::string plain(reinterpret_cast<const char*>(output.pbData), output.cbData);
        // Wipes the decrypted bytes before the buffer returns to the heap.
        SecureZeroMemory(output.pbData, output.cbData);
        LocalFree(output.pbData);
        return plain;
    }
};

} // namespace

std::shared_ptr<SecretProtection> platform_secret_protection()
{
    return std::make_shared<DpapiProtection>();
}

} // namespace hygrowart
