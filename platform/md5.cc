#include "platform/md5.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace qx::platform
{

namespace
{

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Digest = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

[[noreturn]] void FailMd5()
{
    // Only an allocation failure or a crypto library without MD5 gets here.
    throw std::runtime_error("MD5 is not available");
}

// The algorithm is looked up once per process and a context kept per thread: the lookup and
// the context's setup cost many times the digest of a short text, and the file model takes
// one digest per listed entry.
EVP_MD const* Md5Algorithm()
{
    static Digest const algorithm{ EVP_MD_fetch(nullptr, "MD5", nullptr), &EVP_MD_free };
    if (!algorithm)
    {
        FailMd5();
    }
    return algorithm.get();
}

EVP_MD_CTX* ThreadContext()
{
    thread_local Context const context{ EVP_MD_CTX_new(), &EVP_MD_CTX_free };
    if (!context)
    {
        FailMd5();
    }
    return context.get();
}

} // namespace

std::string Md5Hex(std::span<std::uint8_t const> data)
{
    EVP_MD_CTX* const context = ThreadContext();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(context, Md5Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != 16)
    {
        FailMd5();
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i)
    {
        text[2 * i] = Digits[digest[i] >> 4];
        text[2 * i + 1] = Digits[digest[i] & 0x0F];
    }
    return text;
}

std::string Md5Hex(std::string_view data)
{
    return Md5Hex(std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
}

} // namespace qx::platform
