// Small ELF images made in memory, holding chosen notes: for the tests of the version note
// reader and of the file information built on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/version.h"

namespace qx::test
{

struct ElfNote
{
    std::string Name;
    std::uint32_t Type = 0;
    std::vector<std::uint8_t> Descriptor;
};

struct ElfImageOptions
{
    bool Is64 = true;
    // Where the notes are listed: a note section, a note segment, or both.
    bool InSection = true;
    bool InSegment = true;
    // Padding of names and descriptors, and the area's stated alignment (4 or 8).
    std::uint32_t Alignment = 4;
    std::vector<ElfNote> Notes;
    // Bytes taken off the area's size as the headers state it (a damaged file).
    std::size_t AreaSizeCut = 0;
};

// The project's version note for Version.
ElfNote VersionNote(platform::FileVersion const& version);

// A note of another owner, as real programs carry next to ours.
ElfNote BuildIdNote();

// | file header | program header | notes | null section header | note section header |
// (little-endian; no string table: the reader needs none).
std::vector<std::uint8_t> MakeElfImage(ElfImageOptions const& options);

// Writes Bytes as the whole content of Path (replacing it); throws when that fails.
void WriteBytes(std::filesystem::path const& path, std::vector<std::uint8_t> const& bytes);

} // namespace qx::test
