// Helpers shared by most of the sharing core: the common wait, a file stream that creates files
// with given attributes, and small text and host-name helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"

namespace qx
{

// Waits until one of the handles is signalled and gives its index (0 for the first),
// platform::WaitTimeout (258) when the time ran out, or platform::WaitFailed for bad input.
// milliseconds may be platform::InfiniteTimeout. Not plain: the calling thread's message pump
// (platform::SetThreadMessagePump) keeps running while it waits; with the infinite time the wait
// then ends only through a handle.
std::int32_t WaitForObjects(std::span<platform::Event* const> handles, std::uint32_t milliseconds, bool plain);

// Failures of TQxFileStream's constructor; the message names the full path and the system's reason.
class EFileStreamError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// "Cannot create file "<full path>". <system error text>"
class EFCreateError : public EFileStreamError
{
public:
    using EFileStreamError::EFileStreamError;
};

// "Cannot open file "<full path>". <system error text>"
class EFOpenError : public EFileStreamError
{
public:
    using EFileStreamError::EFileStreamError;
};

enum class SeekOrigin
{
    Begin,
    Current,
    End,
};

// A file stream over a POSIX file descriptor, closed when the stream is destroyed.
class TQxFileStream
{
public:
    // Modes: ModeCreate creates the file for reading and writing, replacing an existing one; the
    // others open an existing file. The sharing bits of the Windows modes (0x10 to 0x40) are
    // accepted and have no effect: Linux has no mandatory sharing locks.
    static constexpr std::uint32_t ModeCreate = 0xFFFF;
    static constexpr std::uint32_t ModeOpenRead = 0x0000;
    static constexpr std::uint32_t ModeOpenWrite = 0x0001;
    static constexpr std::uint32_t ModeOpenReadWrite = 0x0002;

    // Attributes of a created file. Read-only gives mode 0444 (less the umask); hidden and normal
    // have no effect here (a hidden file is one whose name begins with ".").
    static constexpr std::uint32_t AttrReadOnly = 0x01;
    static constexpr std::uint32_t AttrHidden = 0x02;
    static constexpr std::uint32_t AttrNormal = 0x80;

    // Throws EFCreateError (ModeCreate) or EFOpenError (any other mode).
    TQxFileStream(std::string const& file_name, std::uint32_t mode, std::uint32_t attributes = AttrNormal);
    ~TQxFileStream();

    TQxFileStream(TQxFileStream const&) = delete;
    TQxFileStream& operator=(TQxFileStream const&) = delete;

    // Reads up to buffer.size() bytes; fewer only at the end of the file. Throws std::system_error.
    std::size_t Read(std::span<std::uint8_t> buffer);
    // Writes all of data or throws std::system_error.
    void Write(std::span<std::uint8_t const> data);
    // Moves the position and gives the new one. Throws std::system_error.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin);
    std::int64_t Position() const;
    std::int64_t Size() const;

    int Handle() const
    {
        return fd_;
    }

    std::string const& FileName() const
    {
        return file_name_;
    }

private:
    std::string file_name_;
    int fd_ = -1;
};

// Printf-style formatting into a string of whatever length the result has (nothing is cut);
// the compiler checks the arguments against the format.
std::string Printf(char const* format, ...) __attribute__((format(printf, 1, 2)));

// Every CR LF pair replaced by one blank; a lone CR or LF stays.
std::string RemoveCRLF(std::string_view text);

// "localhost" or "127.0.0.1", in any letter case.
bool IsLocalHost(std::string_view host);

// The first IPv4 address of host by the system's name resolution, as dotted text; host itself when
// it cannot be resolved.
std::string ResolveHost(std::string const& host);

} // namespace qx
