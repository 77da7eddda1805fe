#include "platform/served_file.h"

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform
{

namespace fs = std::filesystem;

namespace
{

// Real is Root itself (when allowed) or lies below it; both are real paths.
bool Within(fs::path const& root, fs::path const& real, bool root_itself)
{
    fs::path const relative = real.lexically_relative(root);
    if (relative.empty())
    {
        return false;
    }
    if (relative == ".")
    {
        return root_itself;
    }
    auto const first = relative.begin()->string();
    return first != ".." && first != ".";
}

std::optional<fs::path> RealRoot(fs::path const& root)
{
    if (root.empty() || !root.is_absolute())
    {
        return std::nullopt;
    }
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (ec)
    {
        return std::nullopt;
    }
    return real;
}

} // namespace

fs::path DescriptorPath(int fd)
{
    return fs::path{ "/proc/self/fd" } / std::to_string(fd);
}

std::optional<fs::path> RealPathOf(int fd)
{
    std::string const link = DescriptorPath(fd).string();
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t const length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() || buffer[0] != '/')
    {
        return std::nullopt;
    }
    return fs::path{ std::string(buffer.data(), static_cast<std::size_t>(length)) };
}

std::optional<ServedFile> OpenServedFile(std::span<fs::path const> roots, fs::path const& path)
{
    if (!path.is_absolute())
    {
        return std::nullopt;
    }
    // Only a regular file is opened: a device or a pipe a link names is not even touched. The
    // descriptor's own check below decides.
    struct stat named
    {
    };
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
    {
        return std::nullopt;
    }
    FileDescriptor file{ ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) };
    struct stat opened
    {
    };
    if (!file.Valid() || ::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    {
        return std::nullopt;
    }
    int const flags = ::fcntl(file.Get(), F_GETFL);
    if (flags >= 0)
    {
        ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    auto real = RealPathOf(file.Get());
    if (!real)
    {
        return std::nullopt;
    }
    for (auto const& root : roots)
    {
        auto const real_root = RealRoot(root);
        if (real_root && Within(*real_root, *real, false))
        {
            return ServedFile{ std::move(file), std::move(*real) };
        }
    }
    return std::nullopt;
}

std::optional<fs::path> MakeServedDirectory(fs::path const& root, fs::path const& relative)
{
    auto const real_root = RealRoot(root);
    if (!real_root || relative.is_absolute())
    {
        return std::nullopt;
    }
    FileDescriptor directory{ ::open(real_root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) };
    if (!directory.Valid())
    {
        return std::nullopt;
    }
    for (auto const& element : relative)
    {
        std::string const name = element.string();
        if (name.empty() || name == ".")
        {
            continue;
        }
        if (name == ".." || name.find('/') != std::string::npos)
        {
            return std::nullopt;
        }
        int next = ::openat(directory.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT)
        {
            // Made inside the directory just checked; an entry made by someone else meanwhile
            // is opened and checked like any other.
            if (::mkdirat(directory.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            {
                return std::nullopt;
            }
            next = ::openat(directory.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        directory.Reset(next);
        if (!directory.Valid())
        {
            return std::nullopt;
        }
        auto const real = RealPathOf(directory.Get());
        if (!real || !Within(*real_root, *real, true))
        {
            return std::nullopt;
        }
    }
    return RealPathOf(directory.Get());
}

} // namespace qx::platform
