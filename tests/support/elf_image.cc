/*
 * Builds small little-endian ELF images byte by byte for the version note tests. A private Writer
 * appends fixed-width fields, low byte first. NoteBytes lays out the note area on its own, so
 * padding there counts from the area's start. MakeElfImage works out every offset first, then
 * writes the file header, the optional program header, the notes and the optional section headers
 * in file order, so the offsets it states match where the bytes land. WriteBytes stores the result
 * for tests that read a real file.
 */
#include "tests/support/elf_image.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "platform/file_version.h"

namespace qx::test
{

namespace
{

// Grows one byte vector; each wider field is two halves of the narrower one, low half first, so
// U32(0x01020304) appends 04 03 02 01.
class Writer
{
public:
    void U8(std::uint8_t value)
    {
        bytes_.push_back(value);
    }

    void U16(std::uint16_t value)
    {
        U8(static_cast<std::uint8_t>(value));
        U8(static_cast<std::uint8_t>(value >> 8));
    }

    void U32(std::uint32_t value)
    {
        U16(static_cast<std::uint16_t>(value));
        U16(static_cast<std::uint16_t>(value >> 16));
    }

    void U64(std::uint64_t value)
    {
        U32(static_cast<std::uint32_t>(value));
        U32(static_cast<std::uint32_t>(value >> 32));
    }

    // An address-sized field.
    void Word(bool is64, std::uint64_t value)
    {
        if (is64)
        {
            U64(value);
        }
        else
        {
            U32(static_cast<std::uint32_t>(value));
        }
    }

    // Pads relative to this writer's own start, not to any file offset.
    void Pad(std::size_t alignment)
    {
        while (bytes_.size() % alignment != 0)
        {
            U8(0);
        }
    }

    void Bytes(std::vector<std::uint8_t> const& bytes)
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }

    std::size_t Size() const
    {
        return bytes_.size();
    }

    // Moves the bytes out; the writer is left empty.
    std::vector<std::uint8_t> Take()
    {
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Each note is namesz (the name plus its NUL), descsz, type, the name, then the descriptor, each
// padded to Alignment. For "GNU" with a 20-byte descriptor, 4 pads to 12+4=16 and 20 to 36; with
// alignment 8 the name ends at 16 and the descriptor at 40.
std::vector<std::uint8_t> NoteBytes(std::vector<ElfNote> const& notes, std::uint32_t alignment)
{
    Writer writer;
    for (auto const& note : notes)
    {
        writer.U32(static_cast<std::uint32_t>(note.Name.size() + 1));
        writer.U32(static_cast<std::uint32_t>(note.Descriptor.size()));
        writer.U32(note.Type);
        writer.Bytes(std::vector<std::uint8_t>(note.Name.begin(), note.Name.end()));
        writer.U8(0);
        writer.Pad(alignment);
        writer.Bytes(note.Descriptor);
        writer.Pad(alignment);
    }
    return writer.Take();
}

} // namespace

ElfNote VersionNote(platform::FileVersion const& version)
{
    ElfNote note{ std::string(platform::VersionNoteName), platform::VersionNoteType, {} };
    for (std::uint16_t const part : { version.Major, version.Minor, version.Release, version.Build })
    {
        note.Descriptor.push_back(static_cast<std::uint8_t>(part));
        note.Descriptor.push_back(static_cast<std::uint8_t>(part >> 8));
    }
    return note;
}

ElfNote BuildIdNote()
{
    return ElfNote{ "GNU", 3, std::vector<std::uint8_t>(20, 0xAB) };
}

std::vector<std::uint8_t> MakeElfImage(ElfImageOptions const& options)
{
    bool const is64 = options.Is64;
    std::size_t const header_size = is64 ? 64 : 52;
    std::size_t const segment_size = is64 ? 56 : 32;
    std::size_t const section_size = is64 ? 64 : 40;
    auto const notes = NoteBytes(options.Notes, options.Alignment);
    // AreaSizeCut is capped at the area's size, so a cut larger than the notes states 0 rather
    // than wrapping around.
    std::uint64_t const stated_size = notes.size() - std::min(options.AreaSizeCut, notes.size());

    std::size_t const segments_at = header_size;
    std::size_t const segment_count = options.InSegment ? 1 : 0;
    std::size_t notes_at = segments_at + segment_count * segment_size;
    // The area starts 8-aligned, so padding inside NoteBytes also holds at file offsets: 64-bit
    // with a segment gives 64+56=120, which stays 120; 32-bit gives 52+32=84, rounded to 88.
    notes_at = (notes_at + 7) / 8 * 8;
    std::size_t sections_at = notes_at + notes.size();
    sections_at = (sections_at + 7) / 8 * 8;
    // Two section headers: the reserved null entry at index 0, then the note section.
    std::size_t const section_count = options.InSection ? 2 : 0;

    Writer writer;
    // Identification: magic, class, little-endian, version 1, System V, padding.
    for (std::uint8_t const byte : { 0x7F, 0x45, 0x4C, 0x46 }) // 7F 'E' 'L' 'F'
    {
        writer.U8(byte);
    }
    writer.U8(is64 ? 2 : 1);
    writer.U8(1);
    writer.U8(1);
    writer.Pad(16);
    writer.U16(2); // ET_EXEC
    writer.U16(is64 ? 62 : 3); // x86-64 or i386
    writer.U32(1);
    writer.Word(is64, 0); // entry
    // The program and section header offsets are 0 when that table is absent.
    writer.Word(is64, segment_count != 0 ? segments_at : 0);
    writer.Word(is64, section_count != 0 ? sections_at : 0);
    writer.U32(0); // flags
    writer.U16(static_cast<std::uint16_t>(header_size));
    writer.U16(static_cast<std::uint16_t>(segment_size));
    writer.U16(static_cast<std::uint16_t>(segment_count));
    writer.U16(static_cast<std::uint16_t>(section_size));
    writer.U16(static_cast<std::uint16_t>(section_count));
    writer.U16(0); // no section name table

    if (options.InSegment)
    {
        // ELF32 puts p_flags after the sizes and ELF64 right after p_type, hence the two places
        // that write flags.
        writer.U32(4); // PT_NOTE
        if (is64)
        {
            writer.U32(4); // flags: readable
        }
        writer.Word(is64, notes_at);
        writer.Word(is64, notes_at); // virtual address
        writer.Word(is64, notes_at); // physical address
        writer.Word(is64, stated_size);
        writer.Word(is64, stated_size);
        if (!is64)
        {
            writer.U32(4);
        }
        writer.Word(is64, options.Alignment);
    }
    // Brings the write position up to notes_at, whether or not a program header came before.
    writer.Pad(8);
    writer.Bytes(notes);
    // Brings the position up to sections_at, so the section headers start where e_shoff says.
    writer.Pad(8);

    if (options.InSection)
    {
        for (std::size_t i = 0; i < section_size; ++i)
        {
            writer.U8(0); // the null section
        }
        writer.U32(0); // name
        writer.U32(7); // SHT_NOTE
        writer.Word(is64, 2); // SHF_ALLOC
        writer.Word(is64, notes_at);
        writer.Word(is64, notes_at);
        writer.Word(is64, stated_size);
        writer.U32(0); // link
        writer.U32(0); // info
        writer.Word(is64, options.Alignment);
        writer.Word(is64, 0); // entry size
    }
    return writer.Take();
}

// Checking the stream once after the write also catches a file that could not be opened, since the
// write then fails too.
void WriteBytes(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file)
    {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace qx::test
