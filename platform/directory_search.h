// Directory search with the rules the protocol expects of a Windows search: name masks with
// "*" and "?" ("*.*" matches every name, letter case ignored), attribute masks, and for each
// entry the 320-byte find data that file lists carry, synthesised from stat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qx::platform
{

// File attributes as the protocol numbers them.
inline constexpr std::uint32_t faReadOnly = 0x01;
inline constexpr std::uint32_t faHidden = 0x02;
inline constexpr std::uint32_t faSysFile = 0x04; // never set on Linux
inline constexpr std::uint32_t faVolumeID = 0x08;
inline constexpr std::uint32_t faDirectory = 0x10;
inline constexpr std::uint32_t faArchive = 0x20;
inline constexpr std::uint32_t faAnyFile = 0x3F;

inline constexpr std::size_t FindDataSize = 320;

// The fields of the find data. Times are FILETIMEs (100 ns since 1601 UTC). Names are UTF-8.
struct FindData
{
    std::uint32_t Attributes = 0;
    std::uint64_t CreationTime = 0;
    std::uint64_t LastAccessTime = 0;
    std::uint64_t LastWriteTime = 0;
    std::uint32_t SizeHigh = 0;
    std::uint32_t SizeLow = 0;
    std::string FileName; // at most 259 bytes are kept (cut on a UTF-8 boundary)
    std::string AlternateName; // the 8.3 name; always empty here, at most 13 bytes

    friend bool operator==(FindData const&, FindData const&) = default;
};

// | Attributes u32 | Creation u64 | LastAccess u64 | LastWrite u64 | SizeHigh u32 | SizeLow u32 |
// | Reserved0 u32 | Reserved1 u32 | FileName char[260] | AlternateFileName char[14] | pad u8[2] |
// 320 bytes, little-endian, names NUL-terminated (and NUL-padded).
std::array<std::uint8_t, FindDataSize> EncodeFindData(FindData const& data);
// Reads the layout back; a name runs to its first NUL or the end of its field.
FindData DecodeFindData(std::span<const std::uint8_t, FindDataSize> bytes);

// The find data of one file or directory (links followed; a broken link has none). Creation
// time from statx where the file system keeps one, else the last status change. Attributes:
// directory, read-only (no write permission for anyone), hidden (name begins with "."),
// archive for regular files; system never.
std::optional<FindData> GetFindData(std::filesystem::path const& path);
// The find data of the file an open descriptor names (an O_PATH descriptor of a link names the
// link itself), reported under Name.
std::optional<FindData> GetFindDataOf(int fd, std::string_view name);

// What a symbolic link found by a search leads to.
enum class LinkTarget
{
    None, // the entry is no link
    File, // a regular file
    Directory,
    Nothing, // nothing that exists (a dangling link), or neither a regular file nor a directory
};

// One entry found by a search (what TSearchRec holds).
struct SearchEntry
{
    std::int32_t Time = 0; // DOS date-time of the last write, local time; 0 outside 1980..2107
    std::int64_t Size = 0;
    std::uint32_t Attr = 0;
    std::string Name;
    FindData Data;
    // The attributes the search left out (hidden, system, volume and directory that Attr did
    // not ask for), as file records carry them.
    std::uint32_t ExcludeAttr = 0;
    LinkTarget Link = LinkTarget::None; // what the entry leads to when it is a symbolic link
};

// True when Name matches Mask by the Windows rules: "*" any run, "?" one character, letter
// case ignored (ASCII), "*.*" and "*" match every name (also names without a dot).
bool MatchesMask(std::string_view name, std::string_view mask);

// FindFirst/FindNext/FindClose in one object. Lists Directory's entries whose names match
// Mask, "." and ".." included as a Windows search gives them, and whose attributes pass the
// Windows rule (an entry with hidden, system or directory attributes is returned only when
// Attr asks for them). Names holding "\" are skipped.
//
// Entries come in the order NTFS lists them ("." and ".." first, never hidden, then names by
// their upper-cased bytes). A directory's Size is 0. A symbolic link to a regular file is
// reported as that file (under the link's name); a link to a directory is reported as the
// link itself (its own times, attributes archive and hidden only, never faDirectory), the way
// a shortcut shows, so a caller that descends into directories never follows it. Broken
// links, links to anything else and special files (pipes, sockets, devices) are not reported,
// unless OtherLinks asks for those links. Every link reported says what it leads to (Link).
// Whether a search gives "." and "..": a caller that passes them over anyway has them left out,
// and is spared looking each of them up.
enum class DotEntries
{
    Listed,
    LeftOut,
};

// Whether a search gives a broken link and a link to neither a regular file nor a directory, as
// the link itself (LinkTarget::Nothing): for a caller that decides itself, and tells, which links
// it passes over.
enum class OtherLinks
{
    LeftOut,
    Listed,
};

class DirectorySearch
{
public:
    DirectorySearch();
    ~DirectorySearch();
    DirectorySearch(DirectorySearch const&) = delete;
    DirectorySearch& operator=(DirectorySearch const&) = delete;

    // 0 with the first entry in Entry; otherwise an errno-like code (ENOENT when nothing
    // matches or the directory cannot be read).
    int FindFirst(
        std::filesystem::path const& directory,
        std::string_view mask,
        std::uint32_t attr,
        SearchEntry& entry,
        DotEntries dots = DotEntries::Listed,
        OtherLinks others = OtherLinks::LeftOut);
    // 0 with the next entry; ENOENT at the end.
    int FindNext(SearchEntry& entry);
    void FindClose();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace qx::platform
