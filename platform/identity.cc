#include "platform/identity.h"

#include <array>
#include <cstdint>
#include <vector>

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

namespace qx::platform
{

namespace
{

bool FillRandom(std::uint8_t* bytes, std::size_t count)
{
    std::size_t filled = 0;
    while (filled < count)
    {
        ssize_t const n = ::getrandom(bytes + filled, count - filled, 0);
        if (n < 0)
        {
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string NewGuidText()
{
    std::array<std::uint8_t, 16> bytes{};
    if (!FillRandom(bytes.data(), bytes.size()))
    {
        return {};
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant

    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text = "{";
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            text += '-';
        }
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 0x0F];
    }
    text += '}';
    return text;
}

bool IsGuidText(std::string_view text)
{
    // {8-4-4-4-12}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
    {
        return false;
    }
    for (std::size_t i = 1; i < 37; ++i)
    {
        bool const dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !IsHexDigit(text[i]))
        {
            return false;
        }
    }
    return true;
}

std::string ComputerName()
{
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
    {
        return {};
    }
    return name.data();
}

std::string UserName()
{
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
    {
        return {};
    }
    return found->pw_name;
}

} // namespace qx::platform
