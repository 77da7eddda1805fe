#include "platform/directory_search.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/datetime.h"

namespace qx::platform
{

namespace
{

namespace fs = std::filesystem;

constexpr std::size_t FileNameField = 260;
constexpr std::size_t AlternateNameField = 14;
constexpr std::size_t FileNameOffset = 44;
constexpr std::size_t AlternateNameOffset = FileNameOffset + FileNameField;

// An entry with one of these attributes is returned only when the search asks for it.
constexpr std::uint32_t SpecialAttributes = faHidden | faSysFile | faVolumeID | faDirectory;

void WriteUInt32LE(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void WriteUInt64LE(std::uint8_t* out, std::uint64_t value)
{
    WriteUInt32LE(out, static_cast<std::uint32_t>(value));
    WriteUInt32LE(out + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t ReadUInt32LE(std::uint8_t const* in)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
    {
        value = (value << 8) | in[i];
    }
    return value;
}

std::uint64_t ReadUInt64LE(std::uint8_t const* in)
{
    return ReadUInt32LE(in) | (static_cast<std::uint64_t>(ReadUInt32LE(in + 4)) << 32);
}

// At most Limit bytes of Text, cut before a UTF-8 sequence that would not fit whole.
std::string_view CutUtf8(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
    {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    {
        --end;
    }
    return text.substr(0, end);
}

// Copies Name into a NUL-padded field, leaving room for the terminating NUL.
void WriteName(std::uint8_t* field, std::size_t field_size, std::string_view name)
{
    std::string_view const kept = CutUtf8(name, field_size - 1);
    std::copy(kept.begin(), kept.end(), field);
}

std::string ReadName(std::uint8_t const* field, std::size_t field_size)
{
    std::uint8_t const* end = std::find(field, field + field_size, std::uint8_t{ 0 });
    return std::string(field, end);
}

// In integers: a file may carry any 64-bit time, far beyond what system_clock holds.
std::uint64_t ToFileTime(statx_timestamp const& stamp)
{
    return UnixTimeToFileTime(stamp.tv_sec, stamp.tv_nsec);
}

// "." and ".." stand for directories, not hidden names.
bool IsHiddenName(std::string_view name)
{
    return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

FindData FromStatx(struct statx const& status, std::string_view name)
{
    FindData data;
    bool const directory = S_ISDIR(status.stx_mode);
    if (directory)
    {
        data.Attributes |= faDirectory;
    }
    else if (S_ISREG(status.stx_mode))
    {
        data.Attributes |= faArchive;
    }
    if ((status.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    {
        data.Attributes |= faReadOnly;
    }
    if (IsHiddenName(name))
    {
        data.Attributes |= faHidden;
    }
    bool const has_birth = (status.stx_mask & STATX_BTIME) != 0 && status.stx_btime.tv_sec != 0;
    data.CreationTime = ToFileTime(has_birth ? status.stx_btime : status.stx_ctime);
    data.LastAccessTime = ToFileTime(status.stx_atime);
    data.LastWriteTime = ToFileTime(status.stx_mtime);
    // A Windows search gives directories no size.
    std::uint64_t const size = directory ? 0 : status.stx_size;
    data.SizeHigh = static_cast<std::uint32_t>(size >> 32);
    data.SizeLow = static_cast<std::uint32_t>(size);
    data.FileName = std::string{ CutUtf8(name, FileNameField - 1) };
    return data;
}

// Path relative to the directory Base (AT_FDCWD for the working directory).
bool StatPath(int base, char const* path, bool follow, struct statx& status)
{
    int const flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    return ::statx(base, path, flags, STATX_BASIC_STATS | STATX_BTIME, &status) == 0;
}

struct Found
{
    FindData Data;
    LinkTarget Link = LinkTarget::None;
};

// What a link itself shows: links carry mode 0777, and what the link is counts, not its target.
FindData LinkData(struct statx const& status, std::string const& name)
{
    FindData link = FromStatx(status, name);
    link.Attributes = faArchive | (IsHiddenName(name) ? faHidden : 0);
    return link;
}

// The find data a search reports for Name in the open directory Base: regular files and
// directories as they are, a link to a regular file as its target, a link to a directory as
// the link itself (a non-directory, so that nobody walks into it), another link as the link
// itself only when Others are listed. Anything else is not reported. Looked up from the
// directory's descriptor, the kernel walks one name, not the whole path, per entry.
std::optional<Found> SearchData(int base, std::string const& name, OtherLinks others)
{
    struct statx status
    {
    };
    if (!StatPath(base, name.c_str(), false, status))
    {
        return std::nullopt;
    }
    if (S_ISLNK(status.stx_mode))
    {
        struct statx target
        {
        };
        bool const leads = StatPath(base, name.c_str(), true, target);
        if (leads && S_ISREG(target.stx_mode))
        {
            return Found{ FromStatx(target, name), LinkTarget::File };
        }
        if (leads && S_ISDIR(target.stx_mode))
        {
            return Found{ LinkData(status, name), LinkTarget::Directory };
        }
        if (others == OtherLinks::Listed)
        {
            return Found{ LinkData(status, name), LinkTarget::Nothing };
        }
        return std::nullopt;
    }
    if (!S_ISREG(status.stx_mode) && !S_ISDIR(status.stx_mode))
    {
        return std::nullopt;
    }
    return Found{ FromStatx(status, name), LinkTarget::None };
}

// Case-insensitive (ASCII) comparison of one character of a name with one of a mask.
bool SameLetter(char a, char b)
{
    auto const lower = [](char c)
    {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(a) == lower(b);
}

// NTFS lists names in upper-cased order; equal ones (which Linux allows) by their bytes.
bool ListedBefore(std::string const& a, std::string const& b)
{
    auto const upper = [](unsigned char c)
    {
        return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    };
    auto const less = [&](char x, char y)
    {
        return upper(static_cast<unsigned char>(x)) < upper(static_cast<unsigned char>(y));
    };
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), less))
    {
        return true;
    }
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), less))
    {
        return false;
    }
    return a < b;
}

std::int32_t DosTimeOf(std::uint64_t file_time)
{
    auto const dos = ToDosDateTime(ToDateTime(FromFileTime(file_time)));
    return dos ? static_cast<std::int32_t>(*dos) : 0;
}

} // namespace

std::array<std::uint8_t, FindDataSize> EncodeFindData(FindData const& data)
{
    std::array<std::uint8_t, FindDataSize> bytes{};
    std::uint8_t* out = bytes.data();
    WriteUInt32LE(out + 0, data.Attributes);
    WriteUInt64LE(out + 4, data.CreationTime);
    WriteUInt64LE(out + 12, data.LastAccessTime);
    WriteUInt64LE(out + 20, data.LastWriteTime);
    WriteUInt32LE(out + 28, data.SizeHigh);
    WriteUInt32LE(out + 32, data.SizeLow);
    // 36 and 40: the reserved words stay zero.
    WriteName(out + FileNameOffset, FileNameField, data.FileName);
    WriteName(out + AlternateNameOffset, AlternateNameField, data.AlternateName);
    return bytes;
}

FindData DecodeFindData(std::span<const std::uint8_t, FindDataSize> bytes)
{
    std::uint8_t const* in = bytes.data();
    FindData data;
    data.Attributes = ReadUInt32LE(in + 0);
    data.CreationTime = ReadUInt64LE(in + 4);
    data.LastAccessTime = ReadUInt64LE(in + 12);
    data.LastWriteTime = ReadUInt64LE(in + 20);
    data.SizeHigh = ReadUInt32LE(in + 28);
    data.SizeLow = ReadUInt32LE(in + 32);
    data.FileName = ReadName(in + FileNameOffset, FileNameField);
    data.AlternateName = ReadName(in + AlternateNameOffset, AlternateNameField);
    return data;
}

std::optional<FindData> GetFindData(fs::path const& path)
{
    struct statx status
    {
    };
    if (!StatPath(AT_FDCWD, path.c_str(), true, status))
    {
        return std::nullopt;
    }
    return FromStatx(status, path.filename().string());
}

std::optional<FindData> GetFindDataOf(int fd, std::string_view name)
{
    struct statx status
    {
    };
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &status) != 0)
    {
        return std::nullopt;
    }
    return FromStatx(status, name);
}

bool MatchesMask(std::string_view name, std::string_view mask)
{
    if (mask == "*.*")
    {
        return true;
    }
    // Greedy match with one step back to the last "*": linear in practice, never exponential.
    std::size_t n = 0;
    std::size_t m = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_name = 0;
    while (n < name.size())
    {
        if (m < mask.size() && mask[m] == '*')
        {
            star = m++;
            star_name = n;
        }
        else if (m < mask.size() && (mask[m] == '?' || SameLetter(mask[m], name[n])))
        {
            ++m;
            ++n;
        }
        else if (star != std::string_view::npos)
        {
            m = star + 1;
            n = ++star_name;
        }
        else
        {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*')
    {
        ++m;
    }
    return m == mask.size();
}

namespace
{
struct DirectoryCloser
{
    void operator()(DIR* directory) const
    {
        ::closedir(directory);
    }
};
} // namespace

struct DirectorySearch::State
{
    // Open for the whole search: each entry is looked up relative to it.
    std::unique_ptr<DIR, DirectoryCloser> Directory;
    std::uint32_t ExcludeAttr = 0;
    OtherLinks Others = OtherLinks::LeftOut;
    std::vector<std::string> Names; // matching names, in listing order
    std::size_t Next = 0;
};

DirectorySearch::DirectorySearch() = default;
DirectorySearch::~DirectorySearch() = default;

int DirectorySearch::FindFirst(
    fs::path const& directory,
    std::string_view mask,
    std::uint32_t attr,
    SearchEntry& entry,
    DotEntries dots,
    OtherLinks other_links)
{
    FindClose();
    auto state = std::make_unique<State>();
    state->ExcludeAttr = ~attr & SpecialAttributes;
    state->Others = other_links;

    state->Directory.reset(::opendir(directory.c_str()));
    DIR* const stream = state->Directory.get();
    if (stream == nullptr)
    {
        return ENOENT;
    }
    std::vector<std::string> others;
    while (dirent const* item = ::readdir(stream))
    {
        std::string_view const name = item->d_name;
        if (name == "." || name == ".." || name.find('\\') != std::string_view::npos || !MatchesMask(name, mask))
        {
            continue;
        }
        others.emplace_back(name);
    }
    std::sort(others.begin(), others.end(), ListedBefore);
    // A Windows search of a directory gives "." and ".." first.
    for (char const* dot_name : { ".", ".." })
    {
        if (dots == DotEntries::Listed && MatchesMask(dot_name, mask))
        {
            state->Names.emplace_back(dot_name);
        }
    }
    state->Names.insert(
        state->Names.end(),
        std::make_move_iterator(others.begin()),
        std::make_move_iterator(others.end()));
    state_ = std::move(state);
    int const result = FindNext(entry);
    if (result != 0)
    {
        FindClose();
    }
    return result;
}

int DirectorySearch::FindNext(SearchEntry& entry)
{
    if (!state_)
    {
        return ENOENT;
    }
    while (state_->Next < state_->Names.size())
    {
        std::string const& name = state_->Names[state_->Next++];
        // An entry that went away since the directory was read is passed over.
        auto found = SearchData(::dirfd(state_->Directory.get()), name, state_->Others);
        if (!found || (found->Data.Attributes & state_->ExcludeAttr) != 0)
        {
            continue;
        }
        FindData& data = found->Data;
        entry.Time = DosTimeOf(data.LastWriteTime);
        entry.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.SizeHigh) << 32) | data.SizeLow);
        entry.Attr = data.Attributes;
        entry.Name = name;
        entry.ExcludeAttr = state_->ExcludeAttr;
        entry.Link = found->Link;
        entry.Data = std::move(data);
        return 0;
    }
    return ENOENT;
}

void DirectorySearch::FindClose()
{
    state_.reset();
}

} // namespace qx::platform
