// ELF version notes from arbitrary bytes. The bytes are read as an image in memory and, through a
// memory file, as a file on disk; both readers must give the same answer. Any sanitizer report,
// a crash or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/file_version.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

bool Same(std::optional<qx::platform::FileVersion> const& a, std::optional<qx::platform::FileVersion> const& b)
{
    if (a.has_value() != b.has_value())
    {
        return false;
    }
    return !a || (a->Major == b->Major && a->Minor == b->Minor && a->Release == b->Release && a->Build == b->Build);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    auto const in_memory = qx::platform::FindVersionNote(bytes);

    int const fd = ::memfd_create("elf_note_fuzz", MFD_CLOEXEC);
    if (fd < 0)
    {
        return 0;
    }
    std::size_t written = 0;
    while (written < size)
    {
        ssize_t const got = ::write(fd, data + written, size - written);
        if (got <= 0)
        {
            break;
        }
        written += static_cast<std::size_t>(got);
    }
    if (written == size)
    {
        auto const from_file = qx::platform::ReadFileVersion("/proc/self/fd/" + std::to_string(fd));
        Check(Same(in_memory, from_file));
    }
    ::close(fd);
    return 0;
}
