/*
 * Replaces, moves, reads and creates files, and hands files to the desktop's opener program. Every
 * write goes through PlaceNewFile, which fills a hidden temporary sibling and renames it over the
 * target, so ReplaceFileContent and the cross-device branch of MoveFile never expose a
 * half-written target. Errors come back as std::error_code values taken from errno right after the
 * failing call. The hidden siblings carry a marker that IsTemporarySiblingName recognises, so
 * RemoveStaleTemporarySiblings can delete those a crash left behind. Reads open non-blocking and
 * accept only regular files, so pipes and devices neither block nor get read.
 */
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_descriptor.h"
#include "platform/folders.h"
#include "platform/programs.h"
#include "platform/served_file.h"

namespace qx::platform
{

namespace
{

// Must run right after the failing call, before anything else can overwrite errno.
std::error_code LastError()
{
    return { errno, std::generic_category() };
}

// Creates a unique file from a mkstemps template (six X before Suffix) and gives its descriptor.
int CreateUnique(std::string& name_template, std::size_t suffix_length)
{
    // mkostemps rewrites the six X in place, so on success the template holds the name that was
    // actually created.
    int fd = -1;
    do
    {
        fd = ::mkostemps(name_template.data(), static_cast<int>(suffix_length), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::error_code WriteAll(int fd, char const* data, std::size_t size)
{
    // write may take fewer bytes than asked, so the loop keeps going until every byte is written
    // or an error other than EINTR occurs.
    while (size > 0)
    {
        ssize_t const n = ::write(fd, data, size);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return LastError();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Copies From to To, asking Gate (when there is one) before each block; Size is what From holds.
std::error_code CopyContent(int from, int to, std::uint64_t size, CopyGate const& gate)
{
    std::vector<char> buffer(1 << 16);
    std::uint64_t copied = 0;
    while (true)
    {
        ssize_t const n = ::read(from, buffer.data(), buffer.size());
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return LastError();
        }
        if (n == 0)
        {
            return {};
        }
        auto const block = static_cast<std::uint64_t>(n);
        // The gate is asked with the larger of what the stat size says is left and the block just
        // read, so a file that grew still reports at least the block. Example: size 100000, copied
        // 131072, block 65536 gives 0 left, so 65536 is passed. A refusal ends the copy with
        // operation_canceled.
        if (gate && !gate(std::max(size > copied ? size - copied : 0, block)))
        {
            return std::make_error_code(std::errc::operation_canceled);
        }
        if (auto ec = WriteAll(to, buffer.data(), static_cast<std::size_t>(n)))
        {
            return ec;
        }
        // The loop ends only at end of file, so bytes appended after the stat are copied as well.
        copied += block;
    }
}

// Fills a hidden temporary sibling of To through Fill, syncs it and renames it over To, then
// syncs To's folder: To holds either what it held before or the whole new file, also after a
// crash or a power loss. Without the syncs readers still never see a part of it, but a power
// loss may leave the old content or none. The temporary file is gone again on any failure.
template<typename Fill>
std::error_code PlaceNewFile(std::filesystem::path const& to, Fill&& fill, Durability durability = Durability::Synced)
{
    bool const synced = durability == Durability::Synced;
    std::filesystem::path const folder = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    // The name is a dot followed by the marker and six X, so IsTemporarySiblingName matches it and
    // a stale leftover can be swept later. It lies in the target's folder because rename only
    // works within one file system.
    std::string hidden = (folder / ".qxnew-XXXXXX").string();
    FileDescriptor target(CreateUnique(hidden, 0));
    if (!target.Valid())
    {
        return LastError();
    }
    std::error_code ec = fill(target.Get());
    // The data must reach the disk before the rename makes it visible under the target's name;
    // otherwise a power loss could leave a renamed but empty file.
    if (!ec && synced && ::fsync(target.Get()) != 0)
    {
        ec = LastError();
    }
    // A close error can report a failed delayed write, so it fails the whole placement just as a
    // write error would.
    if (!target.Close() && !ec)
    {
        ec = LastError();
    }
    if (!ec && ::rename(hidden.c_str(), to.c_str()) != 0)
    {
        ec = LastError();
    }
    if (ec)
    {
        ::unlink(hidden.c_str());
        return ec;
    }
    // The folder sync makes the rename itself durable.
    return synced ? SyncFolder(folder) : std::error_code{};
}

// The copy half of a move across file systems: the source's content, mode and times into place.
std::error_code CopyIntoPlace(std::filesystem::path const& from, std::filesystem::path const& to, CopyGate const& gate)
{
    FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!source.Valid())
    {
        return LastError();
    }
    struct stat status
    {
    };
    if (::fstat(source.Get(), &status) != 0)
    {
        return LastError();
    }
    // Anything other than a regular file gets the same error a cross-device rename gives, so
    // MoveFile's caller sees EXDEV.
    if (!S_ISREG(status.st_mode))
    {
        return std::make_error_code(std::errc::cross_device_link);
    }
    return PlaceNewFile(
        to,
        [&](int target) -> std::error_code
        {
            if (auto ec = CopyContent(source.Get(), target, static_cast<std::uint64_t>(status.st_size), gate))
            {
                return ec;
            }
            std::array<timespec, 2> const times = { status.st_atim, status.st_mtim };
            // Mode and times are set on the descriptor before the rename, so the file never
            // appears under its final name with the wrong ones. The mask keeps the permission,
            // setuid, setgid and sticky bits.
            if (::fchmod(target, status.st_mode & 07777) != 0 || ::futimens(target, times.data()) != 0)
            {
                return LastError();
            }
            return {};
        });
}

} // namespace

std::error_code SyncFolder(std::filesystem::path const& folder)
{
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid() || ::fsync(fd.Get()) != 0)
    {
        return LastError();
    }
    return {};
}

std::error_code ReplaceFileContent(
    std::filesystem::path const& path,
    std::string_view content,
    unsigned mode,
    Durability durability,
    NewFileTimes const& times)
{
    // Rejected here rather than creating a hidden file named after an empty path.
    if (path.empty())
    {
        return std::make_error_code(std::errc::invalid_argument);
    }
    return PlaceNewFile(
        path,
        [&](int target) -> std::error_code
        {
            if (auto ec = WriteAll(target, content.data(), content.size()))
            {
                return ec;
            }
            // fchmod sets exactly the bits given, unaffected by the process umask that the
            // creation applied.
            if (::fchmod(target, mode & 07777) != 0)
            {
                return LastError();
            }
            // A time left out is passed as UTIME_OMIT through TimespecOf, so setting only the
            // write time leaves the access time as the kernel set it.
            if (times.LastAccess || times.LastWrite)
            {
                std::array<timespec, 2> const set = { TimespecOf(times.LastAccess), TimespecOf(times.LastWrite) };
                if (::futimens(target, set.data()) != 0)
                {
                    return LastError();
                }
            }
            return {};
        },
        durability);
}

std::filesystem::path MakeTemporaryFile(std::string_view prefix, std::string_view suffix)
{
    // The file is created, then its descriptor is closed when fd goes; the caller gets an
    // existing, empty file it must remove itself.
    std::string name = (TemporaryFolder() / std::string(prefix)).string();
    name += "XXXXXX";
    name += suffix;
    FileDescriptor fd(CreateUnique(name, suffix.size()));
    if (!fd.Valid())
    {
        throw std::system_error(errno, std::generic_category(), "Cannot create a temporary file in " + name);
    }
    return name;
}

namespace
{

// What every temporary sibling's name ends in before mkstemp's six letters and digits: a user's
// own hidden file (".vimrc.backup", ".places.sqlite") never looks like one.
constexpr std::string_view TemporaryMarker = ".qxnew-";
constexpr std::size_t TemporaryRandom = 6;

} // namespace

std::string TemporarySiblingPattern(std::filesystem::path const& target)
{
    // Room for the dot, the marker and the six within a file name's 255 bytes.
    std::string const name = target.filename().string().substr(0, 240);
    // The cut to 240 bytes leaves room for the dot, the seven-byte marker and the six X: 1 + 240 +
    // 7 + 6 = 254, within 255.
    return (target.parent_path() / ("." + name + std::string(TemporaryMarker) + "XXXXXX")).string();
}

bool IsTemporarySiblingName(std::string_view name)
{
    // The shortest match is the marker plus six characters, 13 bytes, and that name starts with a
    // dot anyway. Example: ".notes.txt.qxnew-a1B2c3" ends in ".qxnew-" followed by six letters or
    // digits, so it matches.
    if (name.size() < TemporaryMarker.size() + TemporaryRandom || name.front() != '.')
    {
        return false;
    }
    std::string_view const tail = name.substr(name.size() - TemporaryMarker.size() - TemporaryRandom);
    return tail.starts_with(TemporaryMarker) &&
        std::all_of(
               tail.begin() + TemporaryMarker.size(),
               tail.end(),
               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::size_t RemoveStaleTemporarySiblings(
    std::filesystem::path const& folder,
    std::chrono::seconds minimum_age,
    std::span<std::filesystem::path const> keep)
{
    std::size_t removed = 0;
    auto const now = std::filesystem::file_time_type::clock::now();
    KeptRoots const kept(keep);
    std::error_code ec;
    // From its real path, so that every path below it is real too (links are not followed).
    std::filesystem::path const start = std::filesystem::canonical(folder, ec);
    if (ec)
    {
        return removed;
    }
    std::filesystem::recursive_directory_iterator it{ start,
                                                      std::filesystem::directory_options::skip_permission_denied,
                                                      ec };
    // An iteration error ends the walk; what was removed so far is still counted.
    for (; !ec && it != std::filesystem::recursive_directory_iterator{}; it.increment(ec))
    {
        std::error_code entry_error;
        auto const& entry = *it;
        if (kept.Covers(entry.path()))
        {
            // A kept folder is not descended into, so nothing below it is removed.
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so the is_symlink test keeps a link to a regular file
        // from being deleted.
        if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error) ||
            !IsTemporarySiblingName(entry.path().filename().string()))
        {
            continue;
        }
        auto const changed = entry.last_write_time(entry_error);
        // Only files whose last write is strictly older than minimum_age go, so a sibling another
        // process is still filling is spared as long as it keeps writing.
        if (entry_error || now - changed <= minimum_age)
        {
            continue;
        }
        if (std::filesystem::remove(entry.path(), entry_error))
        {
            ++removed;
        }
    }
    return removed;
}

bool FileExists(std::filesystem::path const& path)
{
    std::error_code ec;
    // Follows links, and any error reads as false.
    return std::filesystem::is_regular_file(path, ec);
}

bool CanReadFile(std::filesystem::path const& path)
{
    // Non-blocking, so that a named pipe does not hold the caller until a writer appears.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Opening, rather than only checking permission bits, proves the caller can really read the
    // file.
    struct stat status
    {
    };
    return fd.Valid() && ::fstat(fd.Get(), &status) == 0 && S_ISREG(status.st_mode);
}

bool SetLastWriteTime(std::filesystem::path const& path, std::chrono::system_clock::time_point time)
{
    // Opening for writing makes this fail on files the caller may not change, before any time is
    // set.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status
    {
    };
    if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        return false;
    }
    std::array<timespec, 2> const times = { TimespecOf(std::nullopt), TimespecOf(time) }; // access time stays
    return ::futimens(fd.Get(), times.data()) == 0;
}

timespec TimespecOf(std::optional<std::chrono::system_clock::time_point> const& moment)
{
    if (!moment)
    {
        return timespec{ 0, UTIME_OMIT };
    }
    auto const since = moment->time_since_epoch();
    // floor keeps the nanoseconds within 0 to 999999999 before the epoch too: -1.5 s gives -2 s
    // and 500000000 ns.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(since);
    return timespec{ static_cast<time_t>(seconds.count()),
                     static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()) };
}

std::error_code MoveFile(std::filesystem::path const& from, std::filesystem::path const& to, CopyGate const& gate)
{
    if (from.empty() || to.empty())
    {
        return std::make_error_code(std::errc::invalid_argument);
    }
    // On one file system rename replaces an existing target in a single step; only EXDEV falls
    // through to copying.
    if (::rename(from.c_str(), to.c_str()) == 0)
    {
        return {};
    }
    if (errno != EXDEV)
    {
        return LastError();
    }
    if (auto ec = CopyIntoPlace(from, to, gate))
    {
        return ec;
    }
    if (::unlink(from.c_str()) != 0)
    {
        // The target is complete; the move is still reported as failed, since the source stays.
        return LastError();
    }
    return {};
}

std::error_code ReplaceFileContent(
    std::filesystem::path const& path,
    std::span<std::uint8_t const> bytes,
    unsigned mode,
    Durability durability,
    NewFileTimes const& times)
{
    // A path ending in a separator has no file name and is rejected here, before any temporary
    // file is made.
    if (!path.has_filename())
    {
        return std::make_error_code(std::errc::invalid_argument);
    }
    return ReplaceFileContent(
        path,
        std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()),
        mode,
        durability,
        times);
}

std::optional<std::vector<std::uint8_t>> ReadFileContent(std::filesystem::path const& path, std::size_t max_bytes)
{
    // Non-blocking, so that a named pipe does not hold the caller until a writer appears.
    FileDescriptor const fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid())
    {
        return std::nullopt;
    }
    // The descriptor is closed when fd goes, after the read has finished.
    return ReadFileContent(fd.Get(), max_bytes);
}

std::optional<std::vector<std::uint8_t>> ReadFileContent(int fd, std::size_t max_bytes)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > max_bytes)
    {
        return std::nullopt;
    }
    // The stat size sets both the limit and the length read; an empty file gives an empty vector
    // at once. Reading uses pread from offset 0, so the descriptor's current position does not
    // matter, and bytes added after the stat are not read.
    std::vector<std::uint8_t> content(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < content.size())
    {
        ssize_t const n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            return std::nullopt;
        }
        if (n == 0)
        {
            content.resize(done); // shortened meanwhile
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return content;
}

namespace
{

std::string OpenerFailure(int code)
{
    std::string const opener{ DesktopOpener };
    switch (code)
    {
    // The opener's exit codes 2, 3 and 4 get the messages below; any other code is shown as a
    // number.
    case 2:
        return opener + " found no such file";
    case 3:
        return opener + " found no program for it";
    case 4:
        return opener + " could not open it";
    default:
        return opener + " ended with code " + std::to_string(code);
    }
}

} // namespace

OpenOutcome OpenFileForUser(std::filesystem::path const& path, std::chrono::milliseconds settle)
{
    std::string const opener{ DesktopOpener };
    if (path.empty())
    {
        return { false, "no file was named" };
    }
    // An absolute path never begins with "-", so xdg-open cannot take it for an option.
    std::error_code ec;
    std::string const target = std::filesystem::absolute(path, ec).string();
    if (ec)
    {
        return { false, "the file's place could not be found" };
    }
    // settle is passed to StartProgram, whose outcome decides which message is returned.
    ProgramStart const start = StartProgram({ opener, target }, settle);
    switch (start.Result)
    {
    case ProgramStart::Outcome::Running:
        return { true, {} };
    case ProgramStart::Outcome::Stopped:
        return { false, opener + " was stopped" };
    case ProgramStart::Outcome::Failed:
        return { false, OpenerFailure(start.ExitCode) };
    case ProgramStart::Outcome::NotStarted:
        break;
    }
    return { false, opener + " could not be started" };
}

bool OpenWithDefaultProgram(std::filesystem::path const& path)
{
    // Keeps only whether the file opened and drops the message.
    return OpenFileForUser(path).Opened;
}

std::optional<std::string> MissingOpener()
{
    // The empty second argument is passed to FindProgram as it stands.
    if (FindProgram(DesktopOpener, {}))
    {
        return std::nullopt;
    }
    return std::string(DesktopOpener) + " is not installed";
}

std::string NoProgramText(std::filesystem::path const& path, std::string_view failure)
{
    // Example: path "a.pdf" and failure "xdg-open could not open it" give: No program could open
    // "a.pdf": xdg-open could not open it.
    return "No program could open \"" + path.string() + "\": " + std::string(failure) + ".";
}

} // namespace qx::platform
