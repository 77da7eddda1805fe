/*
 * Makes random version-4 GUID text from the kernel's random source and reads the host and login
 * names; each gives empty text when its system call fails.
 */
#include "platform/identity.h"

#include <array>
#include <cstdint>
#include <vector>

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/com_base.h"

namespace qx::platform
{

namespace
{

bool FillRandom(std::uint8_t* bytes, std::size_t count)
{
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop goes on from where it stopped; any
    // negative return, an interrupted call included, gives false.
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

} // namespace

std::string NewGuidText()
{
    Guid guid;
    if (!FillRandom(guid.Bytes.data(), guid.Bytes.size()))
    {
        return {};
    }
    guid.Bytes[6] = static_cast<std::uint8_t>((guid.Bytes[6] & 0x0F) | 0x40); // version 4
    guid.Bytes[8] = static_cast<std::uint8_t>((guid.Bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return guid.ToString();
}

bool IsGuidText(std::string_view text)
{
    return Guid::Parse(text).has_value();
}

std::string ComputerName()
{
    std::array<char, 256> name{};
    // One byte less than the buffer is passed, so the zeroed last byte still ends the text when a
    // long name is cut without a terminator.
    if (::gethostname(name.data(), name.size() - 1) != 0)
    {
        return {};
    }
    return name.data();
}

std::string UserName()
{
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when no size is known; then 16384 bytes are used.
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
