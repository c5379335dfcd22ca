#include "common/sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace hygrowart {

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Fetching the algorithm and allocating a context cost more than hashing one short text, so
// contexts are kept for reuse. A shared free list rather than one per thread: a thread_local with
// a destructor is unsafe with MinGW's GCC 12, whose emulated TLS frees a thread's storage before
// the destructors run.
class ContextPool {
public:
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> take()
    {
        {
            const std::lock_guard lock(_mutex);
            if (!_free.empty()) {
                EVP_MD_CTX* context = _free.back();
                _free.pop_back();
                return std::unique_ptr<EVP_MD_CTX, ContextDeleter>(context);
            }
        }
        return std::unique_ptr<EVP_MD_CTX, ContextDeleter>(EVP_MD_CTX_new());
    }

    void give_back(std::unique_ptr<EVP_MD_CTX, ContextDeleter> context)
    {
        if (!context) {
            return;
        }
        const std::lock_guard lock(_mutex);
        _free.push_back(context.release());
    }

private:
    std::mutex _mutex;
    std::vector<EVP_MD_CTX*> _free;
};

// Never destroyed, so a hash during another static object's destruction still works.
ContextPool& context_pool()
{
    static auto* const pool = new ContextPool;
    return *pool;
}

// Shared by all threads; the language makes the first call's initialisation thread-safe. It is
// kept until the program ends.
const EVP_MD* algorithm()
{
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
}

} // namespace

Sha256Digest sha256(std::string_view bytes)
{
    Sha256Digest digest {};
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context = context_pool().take();
    unsigned int length = 0;
    if (!context || algorithm() == nullptr || EVP_DigestInit_ex2(context.get(), algorithm(), nullptr) != 1
        || EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1
        || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 ist nicht verfügbar.");
    }
    context_pool().give_back(std::move(context));
    return digest;
}

// Defined here so that the header needs no OpenSSL types. Having its own context lets sha256() run
// on the same thread between two add() calls.
struct Sha256Hasher::Context {
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context {EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : _context(std::make_unique<Context>())
{
    if (!_context->context || algorithm() == nullptr
        || EVP_DigestInit_ex2(_context->context.get(), algorithm(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 ist nicht verfügbar.");
    }
}

// Has to stand here, where Context is complete and unique_ptr can delete it.
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::add(std::string_view bytes)
{
    if (EVP_DigestUpdate(_context->context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 ist nicht verfügbar.");
    }
}

Sha256Digest Sha256Hasher::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_context->context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 ist nicht verfügbar.");
    }
    return digest;
}

std::string hex_text(const Sha256Digest& digest)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // High half first: 0xaf becomes "af".
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

} // namespace hygrowart
