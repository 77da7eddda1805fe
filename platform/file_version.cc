#include "platform/file_version.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_descriptor.h"

namespace qx::platform
{

namespace
{

// ELF layouts read here (little-endian; offsets in bytes):
//   identification  | 7F 'E' 'L' 'F' | class 1=32-bit 2=64-bit | data 1=LE | version 1 | ... | (16)
//   file header     64-bit: phoff u64 @32, shoff u64 @40, phentsize @54, phnum @56, shentsize @58,
//                           shnum @60 (u16 each)
//                   32-bit: phoff u32 @28, shoff u32 @32, phentsize @42, phnum @44, shentsize @46,
//                           shnum @48
//   section header  64-bit: type u32 @4, offset u64 @24, size u64 @32, addralign u64 @48  (64)
//                   32-bit: type u32 @4, offset u32 @16, size u32 @20, addralign u32 @32  (40)
//   program header  64-bit: type u32 @0, offset u64 @8, filesz u64 @32, align u64 @48     (56)
//                   32-bit: type u32 @0, offset u32 @4, filesz u32 @16, align u32 @28     (32)
//   note            | namesz u32 | descsz u32 | type u32 | name, padded | desc, padded |
// Name and descriptor start at offsets aligned to 4 bytes, or to 8 in note areas aligned to 8.

constexpr std::uint32_t SectionTypeNote = 7; // SHT_NOTE
constexpr std::uint32_t SegmentTypeNote = 4; // PT_NOTE

// Note areas of real programs are a few hundred bytes. Larger ones are not looked into, and all
// areas of one file together are read up to a budget, so a hostile file with thousands of
// headers naming one huge area costs little.
constexpr std::uint64_t MaxNoteAreaSize = 64 * 1024;
constexpr std::uint64_t NoteReadBudget = 1024 * 1024;

// Random access to the bytes of an image, in memory or in a file.
class ByteSource
{
public:
    virtual ~ByteSource() = default;

    virtual std::uint64_t Size() const = 0;

    // Fills Out with the bytes at Offset; false when they are not all there.
    virtual bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class MemorySource final : public ByteSource
{
public:
    explicit MemorySource(std::span<std::uint8_t const> bytes)
        : bytes_(bytes)
    {
    }

    std::uint64_t Size() const override
    {
        return bytes_.size();
    }

    bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const override
    {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
        {
            return false;
        }
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
    }

private:
    std::span<std::uint8_t const> bytes_;
};

// Reads with pread, so a file that shrinks meanwhile gives short reads (not SIGBUS, as a
// mapping would).
class FileSource final : public ByteSource
{
public:
    explicit FileSource(std::filesystem::path const& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))
    {
        struct stat info
        {
        };
        if (fd_.Valid() && ::fstat(fd_.Get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        {
            size_ = static_cast<std::uint64_t>(info.st_size);
        }
    }

    FileSource(FileSource const&) = delete;
    FileSource& operator=(FileSource const&) = delete;

    std::uint64_t Size() const override
    {
        return size_;
    }

    bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const override
    {
        if (offset > size_ || out.size() > size_ - offset)
        {
            return false;
        }
        std::size_t done = 0;
        while (done < out.size())
        {
            ssize_t const got = ::pread(
                fd_.Get(),
                out.data() + done,
                out.size() - done,
                static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
            {
                continue;
            }
            if (got <= 0)
            {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

std::uint16_t ReadUInt16LE(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t ReadUInt32LE(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
        (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint64_t ReadUInt64LE(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<std::uint64_t>(ReadUInt32LE(bytes, at)) |
        (static_cast<std::uint64_t>(ReadUInt32LE(bytes, at + 4)) << 32);
}

// An address-sized field: u32 in 32-bit files, u64 in 64-bit ones.
std::uint64_t ReadWordLE(std::span<std::uint8_t const> bytes, std::size_t at, bool is64)
{
    return is64 ? ReadUInt64LE(bytes, at) : ReadUInt32LE(bytes, at);
}

// Where a note area lies in the file and how its entries are padded.
struct NoteArea
{
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;
    std::uint64_t Alignment = 4;
};

// Layout of the headers for one ELF class.
struct ElfLayout
{
    std::size_t FileHeaderSize;
    std::size_t PhOffAt, ShOffAt, PhEntSizeAt, PhNumAt, ShEntSizeAt, ShNumAt;
    std::size_t SectionSize, SectionTypeAt, SectionOffsetAt, SectionSizeAt, SectionAlignAt;
    std::size_t SegmentSize, SegmentTypeAt, SegmentOffsetAt, SegmentSizeAt, SegmentAlignAt;
};

constexpr ElfLayout Elf64{ .FileHeaderSize = 64,
                           .PhOffAt = 32,
                           .ShOffAt = 40,
                           .PhEntSizeAt = 54,
                           .PhNumAt = 56,
                           .ShEntSizeAt = 58,
                           .ShNumAt = 60,
                           .SectionSize = 64,
                           .SectionTypeAt = 4,
                           .SectionOffsetAt = 24,
                           .SectionSizeAt = 32,
                           .SectionAlignAt = 48,
                           .SegmentSize = 56,
                           .SegmentTypeAt = 0,
                           .SegmentOffsetAt = 8,
                           .SegmentSizeAt = 32,
                           .SegmentAlignAt = 48 };
constexpr ElfLayout Elf32{ .FileHeaderSize = 52,
                           .PhOffAt = 28,
                           .ShOffAt = 32,
                           .PhEntSizeAt = 42,
                           .PhNumAt = 44,
                           .ShEntSizeAt = 46,
                           .ShNumAt = 48,
                           .SectionSize = 40,
                           .SectionTypeAt = 4,
                           .SectionOffsetAt = 16,
                           .SectionSizeAt = 20,
                           .SectionAlignAt = 32,
                           .SegmentSize = 32,
                           .SegmentTypeAt = 0,
                           .SegmentOffsetAt = 4,
                           .SegmentSizeAt = 16,
                           .SegmentAlignAt = 28 };

// Offsets and sizes here stay far below 2^63, so rounding up cannot overflow.
std::uint64_t Aligned(std::uint64_t offset, std::uint64_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

// The version note among the notes of one area, walked entry by entry; a malformed entry ends
// the walk.
std::optional<FileVersion> FindInNotes(std::span<std::uint8_t const> notes, std::uint64_t alignment)
{
    constexpr std::size_t NoteHeaderSize = 12;
    std::uint64_t at = 0;
    std::uint64_t const size = notes.size();
    while (size - at >= NoteHeaderSize)
    {
        std::uint64_t const name_size = ReadUInt32LE(notes, at);
        std::uint64_t const desc_size = ReadUInt32LE(notes, at + 4);
        std::uint32_t const type = ReadUInt32LE(notes, at + 8);
        at += NoteHeaderSize;
        // Name and descriptor each start at an aligned offset; the area itself starts at one.
        std::uint64_t const name_at = at;
        if (name_size > size - at)
        {
            return std::nullopt;
        }
        std::uint64_t const desc_at = Aligned(at + name_size, alignment);
        if (desc_at > size || desc_size > size - desc_at)
        {
            return std::nullopt;
        }
        // The padding after the last descriptor may be missing.
        at = std::min(Aligned(desc_at + desc_size, alignment), size);

        if (type == VersionNoteType && name_size == VersionNoteName.size() + 1 && desc_size >= 8 &&
            std::equal(VersionNoteName.begin(), VersionNoteName.end(), notes.begin() + name_at) &&
            notes[name_at + VersionNoteName.size()] == 0)
        {
            return FileVersion{
                ReadUInt16LE(notes, desc_at),
                ReadUInt16LE(notes, desc_at + 2),
                ReadUInt16LE(notes, desc_at + 4),
                ReadUInt16LE(notes, desc_at + 6),
            };
        }
    }
    return std::nullopt;
}

// The table of Count entries of EntrySize bytes at Offset, or nothing when it does not lie
// inside the file or its entries are too small to hold what is read from them.
std::vector<std::uint8_t> ReadTable(
    ByteSource const& source,
    std::uint64_t offset,
    std::uint64_t count,
    std::uint64_t entry_size,
    std::size_t needed_entry_size)
{
    if (count == 0 || entry_size < needed_entry_size)
    {
        return {};
    }
    // Count and entry size are 16-bit fields, so the product cannot overflow.
    std::uint64_t const bytes = count * entry_size;
    if (offset > source.Size() || bytes > source.Size() - offset)
    {
        return {};
    }
    std::vector<std::uint8_t> table(bytes);
    if (!source.Read(offset, table))
    {
        return {};
    }
    return table;
}

void CollectAreas(
    std::vector<NoteArea>& areas,
    std::span<std::uint8_t const> table,
    std::size_t entry_size,
    std::uint32_t note_type,
    std::size_t type_at,
    std::size_t offset_at,
    std::size_t size_at,
    std::size_t align_at,
    bool is64)
{
    if (entry_size == 0)
    {
        return;
    }
    for (std::size_t entry = 0; entry + entry_size <= table.size(); entry += entry_size)
    {
        auto const header = table.subspan(entry, entry_size);
        if (ReadUInt32LE(header, type_at) != note_type)
        {
            continue;
        }
        NoteArea area;
        area.Offset = ReadWordLE(header, offset_at, is64);
        area.Size = ReadWordLE(header, size_at, is64);
        area.Alignment = ReadWordLE(header, align_at, is64) == 8 ? 8 : 4;
        areas.push_back(area);
    }
}

std::optional<FileVersion> FindVersionNote(ByteSource const& source)
{
    std::array<std::uint8_t, 64> header_bytes{};
    std::span<std::uint8_t const> const header(header_bytes);
    if (!source.Read(0, std::span<std::uint8_t>(header_bytes).first(16)))
    {
        return std::nullopt;
    }
    if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F' || header[5] != 1 ||
        header[6] != 1 || (header[4] != 1 && header[4] != 2))
    {
        return std::nullopt;
    }
    bool const is64 = header[4] == 2;
    ElfLayout const& layout = is64 ? Elf64 : Elf32;
    if (!source.Read(0, std::span<std::uint8_t>(header_bytes).first(layout.FileHeaderSize)))
    {
        return std::nullopt;
    }

    // Sections first: they tell each note area's alignment exactly. Segments are the fall-back
    // for files whose section headers were removed.
    std::vector<NoteArea> areas;
    auto const sections = ReadTable(
        source,
        ReadWordLE(header, layout.ShOffAt, is64),
        ReadUInt16LE(header, layout.ShNumAt),
        ReadUInt16LE(header, layout.ShEntSizeAt),
        layout.SectionSize);
    CollectAreas(
        areas,
        sections,
        ReadUInt16LE(header, layout.ShEntSizeAt),
        SectionTypeNote,
        layout.SectionTypeAt,
        layout.SectionOffsetAt,
        layout.SectionSizeAt,
        layout.SectionAlignAt,
        is64);
    auto const segments = ReadTable(
        source,
        ReadWordLE(header, layout.PhOffAt, is64),
        ReadUInt16LE(header, layout.PhNumAt),
        ReadUInt16LE(header, layout.PhEntSizeAt),
        layout.SegmentSize);
    CollectAreas(
        areas,
        segments,
        ReadUInt16LE(header, layout.PhEntSizeAt),
        SegmentTypeNote,
        layout.SegmentTypeAt,
        layout.SegmentOffsetAt,
        layout.SegmentSizeAt,
        layout.SegmentAlignAt,
        is64);

    std::uint64_t budget = NoteReadBudget;
    std::vector<std::uint8_t> notes;
    for (auto const& area : areas)
    {
        if (area.Size == 0 || area.Size > MaxNoteAreaSize || area.Size > budget || area.Offset > source.Size() ||
            area.Size > source.Size() - area.Offset)
        {
            continue;
        }
        budget -= area.Size;
        notes.resize(area.Size);
        if (!source.Read(area.Offset, notes))
        {
            continue;
        }
        if (auto const version = FindInNotes(notes, area.Alignment))
        {
            return version;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<FileVersion> FindVersionNote(std::span<std::uint8_t const> image)
{
    return FindVersionNote(MemorySource(image));
}

std::optional<FileVersion> ReadFileVersion(std::filesystem::path const& path)
{
    // Only regular files are opened: opening a device or a pipe can block or have effects.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
    {
        return std::nullopt;
    }
    return FindVersionNote(FileSource(path));
}

std::string FileVersionText(std::filesystem::path const& path)
{
    auto const version = ReadFileVersion(path);
    return version ? VersionText(*version) : std::string(UnknownVersionText);
}

} // namespace qx::platform
