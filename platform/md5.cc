#include "platform/md5.h"

#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace qx::platform
{

std::string Md5Hex(std::span<std::uint8_t const> data)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 16)
    {
        // Only an allocation failure or a crypto library without MD5 gets here.
        throw std::runtime_error("MD5 is not available");
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i)
    {
        text += Digits[digest[i] >> 4];
        text += Digits[digest[i] & 0x0F];
    }
    return text;
}

std::string Md5Hex(std::string_view data)
{
    return Md5Hex(std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
}

} // namespace qx::platform
