#include "core/metadata.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process_log.h"
#include "core/vask_file.h"
#include "core/vask_folder.h"
#include "platform/datetime.h"
#include "platform/directory_search.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/served_file.h"
#include "platform/text.h"
#include "platform/wire_path.h"

namespace qx
{

namespace
{

namespace fs = std::filesystem;

using FindBytes = std::array<std::uint8_t, platform::FindDataSize>;

constexpr double FileTimeTicksPerDay = 864000000000.0;

// A file time of the sender in this machine's terms: Offset (days, this machine's clock minus the
// sender's) added. Nothing for a time outside 1970 to 2107 on either clock, or an offset that is
// no number of days a clock can be off.
std::optional<std::uint64_t> LocalFileTime(std::uint64_t file_time, double offset)
{
    constexpr double MaxOffsetDays = 366.0 * 200;
    if (!IsVersionFileTime(file_time) || !std::isfinite(offset) || std::fabs(offset) > MaxOffsetDays)
    {
        return std::nullopt;
    }
    auto const shifted = static_cast<std::int64_t>(file_time) + std::llround(offset * FileTimeTicksPerDay);
    if (shifted < 0 || !IsVersionFileTime(static_cast<std::uint64_t>(shifted)))
    {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(shifted);
}

// The regular file open (O_PATH) as Held holds exactly Bytes.
bool HoldsBytes(platform::FileDescriptor const& held, std::uint64_t held_size, std::vector<std::uint8_t> const& bytes)
{
    if (held_size != bytes.size())
    {
        return false;
    }
    // Read through the descriptor's own path: the very file checked, not what its name leads to
    // now.
    auto const content = platform::ReadFileContent(
        platform::DescriptorPath(held.Get()),
        static_cast<std::size_t>(MaxSideFileBytes));
    return content && *content == bytes;
}

// Writes Bytes as the whole new file Name of the directory open as Directory, through a temporary
// sibling that gets Times before it is renamed into place (platform::ReplaceFileContent, here by
// the descriptor's own path, so it lies in the directory opened wherever its name leads now), with
// the mode the library gives the side files it writes. A side file can be fetched again: it is
// not synced. Gives the reason when it could not be written.
std::optional<std::string> ReplaceFileIn(
    platform::FileDescriptor const& directory,
    std::string const& name,
    std::vector<std::uint8_t> const& bytes,
    platform::NewFileTimes const& times)
{
    if (auto const failed = platform::ReplaceFileContent(
            platform::DescriptorPath(directory.Get()) / name,
            bytes,
            0644,
            platform::Durability::Renamed,
            times))
    {
        return failed.message();
    }
    return std::nullopt;
}

} // namespace

void SideFileLines::NotWritten(std::string const& side_file, std::string const& why)
{
    if (++count_ <= MaxSideFileLines && Logs(2))
    {
        Log(2,
            "TMetadata.ReadFromReader: the received side file " + platform::Quoted(side_file) +
                " is not written: " + why);
    }
}

void SideFileLines::Finish()
{
    if (count_ > MaxSideFileLines && Logs(2))
    {
        Log(2,
            "TMetadata.ReadFromReader: " + std::to_string(count_ - MaxSideFileLines) +
                " more received side files are not written");
    }
    count_ = 0;
}

TMetadata::TMetadata(TVaskFile& entry)
    : entry_(entry)
{
    Log(8, "TMetadata.Create: ENTER");
    Log(8, "TMetadata.Create: LEAVE");
}

TMetadata::~TMetadata()
{
    Log(8, "TMetadata.Destroy: ENTER");
    Log(8, "TMetadata.Destroy: LEAVE");
}

std::string TMetadata::GetFileName() const
{
    std::string name = entry_.GetCacheFileName();
    if (name.empty() || name.ends_with(MetadataExtension))
    {
        return name;
    }
    return name + std::string(MetadataExtension);
}

bool TMetadata::HasSideFile() const
{
    auto const root = entry_.Root();
    if (!root || !root->ReadSettings([](FolderSettings const& s) { return s.WorkflowFolder; }))
    {
        return false;
    }
    std::string const name = GetFileName();
    return !name.empty() && platform::FileExists(name);
}

std::optional<platform::ServedFile> TMetadata::OpenSideFile() const
{
    auto const root = entry_.Root();
    std::string const name = GetFileName();
    if (!root || name.empty())
    {
        return std::nullopt;
    }
    auto const roots = ServedRoots(*root);
    return platform::OpenServedFile(roots, name);
}

void TMetadata::WriteToWriter(ValueWriter& writer) const
{
    auto const root = entry_.Root();
    if (!root || !root->ReadSettings([](FolderSettings const& s) { return s.WorkflowFolder; }))
    {
        return;
    }
    // Opened once, and everything the record says taken from that descriptor, whatever the
    // name leads to meanwhile.
    auto const side_file = OpenSideFile();
    if (!side_file)
    {
        return; // none, or not the folder's to publish
    }
    auto const find_data = platform::GetFindDataOf(
        side_file->File.Get(),
        fs::path{ GetFileName() }.filename().string());
    if (!find_data)
    {
        return;
    }
    BeginRecord(writer, 1, FileKeySpace.VersionKey);
    WriteBlob(writer, FileKeySpace.BlobKey, QXPROP_FINDDATA, platform::EncodeFindData(*find_data));
    auto const content = platform::ReadFileContent(side_file->File.Get(), static_cast<std::size_t>(MaxSideFileBytes));
    WriteBlob(
        writer,
        FileKeySpace.BlobKey,
        QXPROP_FILEDATA,
        content ? std::span<std::uint8_t const>(*content) : std::span<std::uint8_t const>{});
    EndRecord(writer);
}

void TMetadata::ReadFromReader(ValueReader& reader, SideFileLines* lines)
{
    SideFileLines own_lines;
    SideFileLines& not_written = lines ? *lines : own_lines;
    FindBytes remote{};
    ReadRecordKeys(
        reader,
        FileKeySpace,
        [&](ValueReader& r, std::int32_t key)
        {
            if (key != FileKeySpace.BlobKey)
            {
                return false;
            }
            BlobHeader const header = ReadBlobHeader(r);
            if (header.Kind == QXPROP_FINDDATA && header.Count == static_cast<std::int64_t>(remote.size()))
            {
                r.Read(remote);
            }
            else if (header.Kind == QXPROP_FILEDATA && header.Count > 0)
            {
                if (header.Count > MaxSideFileBytes)
                {
                    throw EQxException(InvalidPropertyValueText);
                }
                Replace(r.ReadBytes(header.Count), remote, not_written);
            }
            else
            {
                r.SkipBytes(header.Count);
            }
            return true;
        });
    if (!lines)
    {
        own_lines.Finish();
    }
}

void TMetadata::Replace(std::vector<std::uint8_t> const& bytes, FindBytes const& remote, SideFileLines& lines)
{
    std::string const side_file = GetFileName();
    auto const root = entry_.Root();
    std::string relative;
    bool local = false;
    double offset = 0;
    {
        auto const lock = entry_.Guard();
        relative = entry_.RelativePath;
        local = entry_.IsLocal;
        offset = entry_.ClockOffset;
    }
    // A record whose side file has no usable name (its name not read yet) names no file: damage.
    if (!root || side_file.empty() || !platform::SafeName(entry_.GetName()))
    {
        throw EQxException(InvalidPropertyValueText);
    }
    // A list of this machine's own brings back the side files it published: they are here
    // already, and writing them would change the folder's own directories.
    if (local)
    {
        return;
    }
    std::string const name = fs::path{ side_file }.filename().string();
    // The side file's directory is reached as every file fetched into the junction directory is:
    // a link the user keeps there may lead only to a place still inside it. Written through the
    // descriptor, so no link swapped in meanwhile leads the write elsewhere.
    auto const directory = OpenJunctionDirectory(*root, relative);
    if (!directory)
    {
        lines.NotWritten(side_file, "its directory lies outside the junction directory or cannot be made");
        return;
    }
    // The sender's times on this machine's clock: a side file here holds its times in this
    // machine's terms, whether it was received or edited here, and the two compare as they are.
    platform::FindData const sent = platform::DecodeFindData(remote);
    std::optional<std::uint64_t> const last_write = LocalFileTime(sent.LastWriteTime, offset);
    std::optional<std::uint64_t> const last_access = LocalFileTime(sent.LastAccessTime, offset);
    // What the name holds now, itself: a link there is not followed.
    platform::FileDescriptor const existing{
        ::openat(directory->Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
    };
    if (existing.Valid())
    {
        struct stat status
        {
        };
        if (::fstat(existing.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        {
            lines.NotWritten(side_file, "a link or no plain file has its name");
            return;
        }
        // The same version again (every listing brings it, from each machine that holds it):
        // nothing to write, whatever the clocks say.
        if (HoldsBytes(existing, static_cast<std::uint64_t>(status.st_size), bytes))
        {
            return;
        }
        double const received = last_write ? VersionTimeOf(*last_write) : -1.0;
        if (received <= VersionTimeOf(platform::UnixTimeToFileTime(status.st_mtim.tv_sec, status.st_mtim.tv_nsec)))
        {
            return; // the side file here is as new or newer
        }
        // A home path may be, hold or lie inside a junction directory: a file there is the
        // user's own, and a peer's version never replaces it.
        auto roots = LocalRoots(*root);
        auto const registered = RegisteredLocalRoots();
        roots.insert(roots.end(), registered.begin(), registered.end());
        auto const real = platform::RealPathOf(directory->Get());
        if (!real || IsOwnFile(roots, *real / name))
        {
            lines.NotWritten(side_file, "it is a file of this machine's own");
            return;
        }
    }
    else if (errno != ENOENT)
    {
        lines.NotWritten(side_file, std::strerror(errno));
        return;
    }
    // A creation time cannot be set.
    platform::NewFileTimes times;
    if (last_access)
    {
        times.LastAccess = platform::FromFileTime(*last_access);
    }
    if (last_write)
    {
        times.LastWrite = platform::FromFileTime(*last_write);
    }
    if (auto const why = ReplaceFileIn(*directory, name, bytes, times))
    {
        lines.NotWritten(side_file, *why);
    }
}

} // namespace qx
