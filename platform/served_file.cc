#include "platform/served_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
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

// Without a trailing separator, so that paths compare element by element.
fs::path WithoutTrailingSeparator(fs::path path)
{
    if (!path.has_filename() && path.has_relative_path())
    {
        path = path.parent_path();
    }
    return path;
}

// One removal: the entries it could not delete make it incomplete.
class TreeRemoval
{
public:
    TreeRemoval(KeptRoots const& keep, std::function<void(fs::path const&)> const& kept)
        : keep_(keep)
        , kept_(kept)
    {
    }

    bool Complete() const
    {
        return complete_;
    }

    // The entry Name of the directory open as Parent, whose real path is Real.
    void RemoveEntry(int parent, std::string const& name, fs::path const& real)
    {
        if (keep_.Covers(real))
        {
            if (kept_)
            {
                kept_(real);
            }
            return;
        }
        struct stat status
        {
        };
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            Failed(errno);
            return;
        }
        if (!S_ISDIR(status.st_mode))
        {
            if (::unlinkat(parent, name.c_str(), 0) != 0)
            {
                Failed(errno);
            }
            return;
        }
        int const opened = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int const open_error = errno;
        FileDescriptor directory{ opened };
        if (!directory.Valid())
        {
            Failed(open_error);
            return;
        }
        RemoveChildren(directory.Get(), real);
        if (keep_.HoldsOne(real))
        {
            return; // it stays, with what it keeps
        }
        directory.Reset();
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
        {
            Failed(errno);
        }
    }

private:
    void RemoveChildren(int directory, fs::path const& real)
    {
        std::vector<std::string> names;
        int const copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
        DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
        if (listing == nullptr)
        {
            if (copy >= 0)
            {
                ::close(copy);
            }
            complete_ = false;
            return;
        }
        while (dirent const* item = ::readdir(listing))
        {
            std::string name = item->d_name;
            if (name != "." && name != "..")
            {
                names.push_back(std::move(name));
            }
        }
        ::closedir(listing);
        for (auto const& name : names)
        {
            RemoveEntry(directory, name, real / name);
        }
    }

    void Failed(int error)
    {
        // Gone meanwhile is what was wanted.
        if (error != ENOENT)
        {
            complete_ = false;
        }
    }

    KeptRoots const& keep_;
    std::function<void(fs::path const&)> const& kept_;
    bool complete_ = true;
};

} // namespace

KeptRoots::KeptRoots(std::span<fs::path const> roots)
{
    for (auto const& root : roots)
    {
        if (root.empty() || !root.is_absolute())
        {
            continue;
        }
        fs::path const plain = WithoutTrailingSeparator(root.lexically_normal());
        std::error_code ec;
        fs::path real = fs::weakly_canonical(plain, ec);
        if (!ec)
        {
            roots_.push_back(WithoutTrailingSeparator(std::move(real)));
        }
        // The root's own entry, which is the link itself when the root is named through one.
        if (plain.has_filename())
        {
            fs::path parent = fs::weakly_canonical(plain.parent_path(), ec);
            if (!ec)
            {
                roots_.push_back(WithoutTrailingSeparator(std::move(parent)) / plain.filename());
            }
        }
    }
}

bool KeptRoots::Covers(fs::path const& real) const
{
    return std::ranges::any_of(roots_, [&](fs::path const& root) { return Within(root, real, true); });
}

bool KeptRoots::HoldsOne(fs::path const& real) const
{
    return std::ranges::any_of(roots_, [&](fs::path const& root) { return Within(real, root, false); });
}

bool RemoveTreeKeeping(
    fs::path const& path,
    std::span<fs::path const> keep,
    std::function<void(fs::path const&)> const& kept)
{
    if (path.empty() || !path.is_absolute())
    {
        return false;
    }
    fs::path const plain = WithoutTrailingSeparator(path.lexically_normal());
    if (!plain.has_filename())
    {
        return false; // the root directory
    }
    std::error_code ec;
    fs::path const parent = fs::canonical(plain.parent_path(), ec);
    if (ec)
    {
        return ec == std::errc::no_such_file_or_directory;
    }
    KeptRoots const real_keep(keep);
    FileDescriptor const directory{ ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (!directory.Valid())
    {
        return false;
    }
    TreeRemoval removal(real_keep, kept);
    removal.RemoveEntry(directory.Get(), plain.filename().string(), parent / plain.filename());
    return removal.Complete();
}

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

bool LiesInsideRoots(std::span<fs::path const> roots, fs::path const& path)
{
    if (!path.is_absolute())
    {
        return false;
    }
    // The text first: the disk is asked only about places inside a root by name, never about
    // whatever a peer's text names elsewhere (an automounted path may block).
    fs::path const written = path.lexically_normal();
    auto const named = [&](fs::path const& root)
    {
        return !root.empty() && root.is_absolute() &&
            Within(WithoutTrailingSeparator(root.lexically_normal()), written, false);
    };
    if (std::none_of(roots.begin(), roots.end(), named))
    {
        return false;
    }
    // Then where it leads, which differs from the text when a link comes before "..".
    std::error_code ec;
    fs::path const real = fs::weakly_canonical(path, ec);
    if (ec)
    {
        return false;
    }
    // What exists is resolved; a link in the rest is one whose target is missing, and names
    // whatever is made there later.
    for (fs::path step = real; step.has_relative_path(); step = step.parent_path())
    {
        auto const status = fs::symlink_status(step, ec);
        if (fs::is_symlink(status))
        {
            return false;
        }
        if (fs::exists(status))
        {
            break;
        }
    }
    for (auto const& root : roots)
    {
        if (!root.empty() && root.is_absolute())
        {
            fs::path const real_root = fs::weakly_canonical(root, ec);
            if (!ec && Within(WithoutTrailingSeparator(real_root), real, false))
            {
                return true;
            }
        }
    }
    return false;
}

// Step by step: each step is opened inside the directory just checked and checked before the next
// is made in it.
std::optional<FileDescriptor> OpenServedDirectory(fs::path const& root, fs::path const& relative)
{
    auto const real_root = RealRoot(root);
    if (!real_root || relative.is_absolute())
    {
        return std::nullopt;
    }
    int const step_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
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
        // A link is followed; where it leads is checked below like any step.
        int next = ::openat(directory.Get(), name.c_str(), step_flags);
        if (next < 0 && errno == ENOENT)
        {
            // Made inside the directory just checked; an entry made by someone else meanwhile
            // is opened and checked like any other.
            if (::mkdirat(directory.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
            {
                return std::nullopt;
            }
            next = ::openat(directory.Get(), name.c_str(), step_flags);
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
    return directory;
}

} // namespace qx::platform
