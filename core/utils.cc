/*
 * Implements the shared helpers on POSIX calls. TQxFileStream's constructor either creates or
 * replaces a file through CreateOrReplace, or opens one with flags taken from the mode's low two
 * bits. Any errno becomes an EFCreateError or EFOpenError, whose text FileErrorText builds from
 * the full path. Read, Write, Seek, Position and Size then work on that one descriptor and throw
 * std::system_error. ResolveHost skips names under the reserved "invalid" domain and otherwise
 * gives the first IPv4 address that getaddrinfo returns.
 */
#include "core/utils.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.h"

namespace qx
{

namespace
{

// Windows shows the full path in file errors; relative names are completed from the working
// directory the way the file system resolves them.
std::string FullPath(std::string const& file_name)
{
    // The error_code overload does not throw; when the path cannot be completed, the name is shown
    // as given.
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(file_name, ec);
    if (ec)
    {
        return file_name;
    }
    // lexically_normal removes "." and ".." segments without touching the file system, e.g.
    // "a/./b/../c" under "/home/u" becomes "/home/u/a/c".
    return full.lexically_normal().string();
}

std::string FileErrorText(char const* what, std::string const& file_name, int error)
{
    return std::string(what) + " \"" + FullPath(file_name) + "\". " + std::system_category().message(error);
}

// Creates file_name for reading and writing, or replaces an existing file's content. A file
// without any write permission is read-only and is not replaced, for root too, as a read-only file
// is not on Windows. Gives 0 and the descriptor, or the errno value.
int CreateOrReplace(std::string const& file_name, bool read_only, int& fd)
{
    // Two rounds: the file may vanish between the exclusive create and the open of the existing one.
    for (int round = 0; round < 2; ++round)
    {
        // O_EXCL makes the create fail with EEXIST rather than open an existing file, so only a
        // new file gets the requested mode (0444 or 0666, less the umask).
        fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, read_only ? 0444 : 0666);
        if (fd >= 0)
        {
            return 0;
        }
        if (errno != EEXIST)
        {
            return errno;
        }
        // No O_CREAT here: if the file was removed after the EEXIST, this gives ENOENT and the
        // loop tries the exclusive create once more.
        fd = ::open(file_name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            if (errno == ENOENT)
            {
                continue;
            }
            return errno;
        }
        // The existing file is checked, emptied and, for read-only, given st_mode & 07555, which
        // drops only the write bits (0644 becomes 0444); every step goes through the open
        // descriptor.
        int error = 0;
        struct stat status = {};
        if (::fstat(fd, &status) != 0)
        {
            error = errno;
        }
        else if ((status.st_mode & 0222) == 0)
        {
            // No write bit at all (mask 0222) counts as read-only, so EACCES is given even to a
            // process that could write the file anyway.
            error = EACCES;
        }
        else if (::ftruncate(fd, 0) != 0)
        {
            error = errno;
        }
        // A replaced file keeps its old mode unless read-only is asked for.
        else if (read_only && ::fchmod(fd, status.st_mode & 07555) != 0)
        {
            error = errno;
        }
        // After a failure the descriptor is closed and fd is -1, so the caller owns no descriptor
        // when an error comes back.
        if (error != 0)
        {
            ::close(fd);
            fd = -1;
        }
        return error;
    }
    // Both rounds found the file existing and then gone, which is reported as not found.
    return ENOENT;
}

[[noreturn]] void ThrowSystemError(int error, char const* what)
{
    throw std::system_error(error, std::system_category(), what);
}

// Names under the reserved top-level domain "invalid" never resolve (RFC 6761, 6.4): they are
// answered at once instead of asking a name server.
bool IsReservedInvalidName(std::string_view host)
{
    // The trailing dot of a fully qualified name is dropped first, so "host.invalid." matches as
    // well.
    if (!host.empty() && host.back() == '.')
    {
        host.remove_suffix(1);
    }
    constexpr std::string_view Suffix = ".invalid";
    // The bare name "invalid", in any letter case, is reserved too.
    if (platform::SameText(host, Suffix.substr(1)))
    {
        return true;
    }
    // At least one character must come before ".invalid": "x.invalid" matches, "xinvalid" does
    // not.
    return host.size() > Suffix.size() && platform::SameText(host.substr(host.size() - Suffix.size()), Suffix);
}

} // namespace

std::int32_t WaitForObjects(std::span<platform::Event* const> handles, std::uint32_t milliseconds, bool plain)
{
    // The platform call takes the opposite flag, so plain=false is passed to it as true.
    return platform::WaitForEvents(handles, milliseconds, !plain);
}

TQxFileStream::TQxFileStream(std::string const& file_name, std::uint32_t mode, std::uint32_t attributes)
    : file_name_(file_name)
{
    // ModeCreate is compared as a whole and before the switch, because its low two bits are 3 and
    // would otherwise fall into the default case.
    if (mode == ModeCreate)
    {
        int const error = CreateOrReplace(file_name, (attributes & AttrReadOnly) != 0, fd_);
        if (error != 0)
        {
            throw EFCreateError(FileErrorText("Cannot create file", file_name, error));
        }
        return;
    }

    int flags = O_CLOEXEC;
    // Only the low two bits choose the access; a value of 3 names no access and fails with EINVAL.
    switch (mode & 0x3)
    {
    case ModeOpenRead:
        flags |= O_RDONLY;
        break;
    case ModeOpenWrite:
        flags |= O_WRONLY;
        break;
    case ModeOpenReadWrite:
        flags |= O_RDWR;
        break;
    default:
        throw EFOpenError(FileErrorText("Cannot open file", file_name, EINVAL));
    }
    fd_ = ::open(file_name.c_str(), flags);
    if (fd_ < 0)
    {
        throw EFOpenError(FileErrorText("Cannot open file", file_name, errno));
    }
}

TQxFileStream::~TQxFileStream()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
}

std::size_t TQxFileStream::Read(std::span<std::uint8_t> buffer)
{
    std::size_t done = 0;
    // read may return fewer bytes than asked, so it loops; EINTR retries, and a zero return means
    // end of file, so a short total happens only there.
    while (done < buffer.size())
    {
        ssize_t const count = ::read(fd_, buffer.data() + done, buffer.size() - done);
        if (count < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            ThrowSystemError(errno, "read");
        }
        if (count == 0)
        {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return done;
}

void TQxFileStream::Write(std::span<std::uint8_t const> data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        // A partial write moves done forward and the rest goes out in the next round; EINTR
        // repeats the same call.
        ssize_t const count = ::write(fd_, data.data() + done, data.size() - done);
        if (count < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            ThrowSystemError(errno, "write");
        }
        done += static_cast<std::size_t>(count);
    }
}

std::int64_t TQxFileStream::Seek(std::int64_t offset, SeekOrigin origin)
{
    // Begin, and any other value, maps to SEEK_SET.
    int whence = SEEK_SET;
    if (origin == SeekOrigin::Current)
    {
        whence = SEEK_CUR;
    }
    else if (origin == SeekOrigin::End)
    {
        whence = SEEK_END;
    }
    off_t const position = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (position < 0)
    {
        ThrowSystemError(errno, "lseek");
    }
    return position;
}

std::int64_t TQxFileStream::Position() const
{
    // A zero move from the current offset reports the position without changing it.
    off_t const position = ::lseek(fd_, 0, SEEK_CUR);
    if (position < 0)
    {
        ThrowSystemError(errno, "lseek");
    }
    return position;
}

std::int64_t TQxFileStream::Size() const
{
    struct stat status = {};
    if (::fstat(fd_, &status) != 0)
    {
        ThrowSystemError(errno, "fstat");
    }
    return status.st_size;
}

std::string Printf(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measuring;
    va_copy(measuring, args);
    // A null buffer of size 0 only measures the length; the copy is needed because a va_list is
    // used up by a call. For example, "%d-%s" with 42 and "ab" measures 5.
    int const length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text;
    if (length > 0)
    {
        text.resize(static_cast<std::size_t>(length));
        // The size plus one leaves room for the terminating null, which lands in the string's own
        // terminator slot; a length of 0 or an error gives an empty string.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

std::string RemoveCRLF(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Only a CR directly followed by LF is joined, and the LF is skipped: "a\r\nb" gives "a
        // b", while "a\rb" is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        {
            result += ' ';
            ++i;
        }
        else
        {
            result += text[i];
        }
    }
    return result;
}

bool IsLocalHost(std::string_view host)
{
    // Only "localhost" ignores case; the address text must match exactly.
    return platform::SameText(host, "localhost") || host == "127.0.0.1";
}

std::string ResolveHost(std::string const& host)
{
    // Empty names and reserved invalid names are returned unchanged, with no lookup.
    if (host.empty() || IsReservedInvalidName(host))
    {
        return host;
    }
    addrinfo hints = {};
    // AF_INET limits the results to IPv4, and SOCK_STREAM avoids one entry per socket type for the
    // same address.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    {
        return host;
    }
    std::string address = host;
    // The first entry whose address converts wins; if none converts, the host name itself is
    // returned.
    for (addrinfo const* entry = found; entry != nullptr; entry = entry->ai_next)
    {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
        {
            char text[INET_ADDRSTRLEN] = {};
            auto const* ipv4 = reinterpret_cast<sockaddr_in const*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr)
            {
                address = text;
                break;
            }
        }
    }
    ::freeaddrinfo(found);
    return address;
}

} // namespace qx
