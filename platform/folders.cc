#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform
{

namespace
{

constexpr char const* FolderName = "vaskfolders";

// An environment variable that is set, not empty and absolute (the XDG rule: relative
// values are ignored).
std::optional<std::filesystem::path> AbsoluteFromEnvironment(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
    {
        return std::nullopt;
    }
    return std::filesystem::path{ value };
}

std::filesystem::path HomeFolder()
{
    if (auto home = AbsoluteFromEnvironment("HOME"))
    {
        return *home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
    {
        return std::filesystem::path{ found->pw_dir };
    }
    return std::filesystem::path{ "/" };
}

std::filesystem::path XdgFolder(char const* variable, char const* below_home)
{
    if (auto base = AbsoluteFromEnvironment(variable))
    {
        return *base;
    }
    return HomeFolder() / below_home;
}

} // namespace

std::filesystem::path DataFolder()
{
    return XdgFolder("XDG_DATA_HOME", ".local/share") / FolderName;
}

std::filesystem::path LogFolder()
{
    return XdgFolder("XDG_STATE_HOME", ".local/state") / FolderName;
}

std::filesystem::path TemporaryFolder()
{
    std::filesystem::path base{ "/tmp" };
    if (char const* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] != '\0')
    {
        base = tmpdir;
    }
    auto const uid = ::getuid();
    auto const folder = base / (std::string(FolderName) + "-" + std::to_string(uid));

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        throw std::system_error(errno, std::generic_category(), "Cannot create " + folder.string());
    }
    // lstat, not stat: a symbolic link planted by someone else must not be followed.
    struct stat status
    {
    };
    if (::lstat(folder.c_str(), &status) != 0)
    {
        throw std::system_error(errno, std::generic_category(), "Cannot inspect " + folder.string());
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != uid)
    {
        throw std::system_error(
            std::make_error_code(std::errc::permission_denied),
            folder.string() + " is not a private folder of this user");
    }
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    {
        throw std::system_error(errno, std::generic_category(), "Cannot protect " + folder.string());
    }
    return folder;
}

bool EnsureFolder(std::filesystem::path const& path)
{
    if (path.empty())
    {
        return false;
    }
    std::error_code ec;
    // Most calls find the folder there: one look instead of a mkdir per level.
    if (std::filesystem::is_directory(path, ec))
    {
        return true;
    }
    // Each level is tried and its failure left to the final check: an existing folder answers
    // EEXIST, and one we may not list (but may pass through) is no reason to stop.
    std::filesystem::path partial;
    for (auto const& part : path)
    {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
    return std::filesystem::is_directory(path, ec);
}

} // namespace qx::platform
