#include "core/metadata.h"

#include <array>
#include <cerrno>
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

// A file time from a peer as a time to set; times outside 1970 to 2110 (0 included) are left
// alone.
timespec TimeSpecOf(std::uint64_t file_time)
{
    constexpr std::uint64_t TicksPerSecond = 10000000ULL;
    if (!IsVersionFileTime(file_time))
    {
        return timespec{ 0, UTIME_OMIT };
    }
    std::uint64_t const since = file_time - platform::FileTimeUnixEpoch;
    return timespec{ static_cast<time_t>(since / TicksPerSecond), static_cast<long>(since % TicksPerSecond * 100) };
}

// Writes Bytes as the whole new file Name of the directory open as Directory, through a temporary
// sibling renamed into place (platform::ReplaceFileContent, here by the descriptor's own path, so
// it lies in the directory opened wherever its name leads now), then gives it the remote times.
// A side file can be fetched again: it is not synced. Gives the reason when it could not be
// written.
std::optional<std::string> ReplaceFileIn(
    platform::FileDescriptor const& directory,
    std::string const& name,
    std::vector<std::uint8_t> const& bytes,
    FindBytes const& remote)
{
    if (auto const failed = platform::ReplaceFileContent(
            platform::DescriptorPath(directory.Get()) / name,
            bytes,
            0600,
            platform::Durability::Renamed))
    {
        return failed.message();
    }
    // A creation time cannot be set; failing to set the others is ignored. Whatever holds the name
    // by now, a link is not followed.
    platform::FindData const data = platform::DecodeFindData(remote);
    timespec const times[2] = { TimeSpecOf(data.LastAccessTime), TimeSpecOf(data.LastWriteTime) };
    ::utimensat(directory.Get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return std::nullopt;
}

void LogNotWritten(std::string const& side_file, std::string const& why)
{
    if (Logs(2))
    {
        Log(2,
            "TMetadata.ReadFromReader: the received side file " + platform::Quoted(side_file) +
                " is not written: " + why);
    }
}

} // namespace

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

void TMetadata::ReadFromReader(ValueReader& reader)
{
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
                Replace(r.ReadBytes(header.Count), remote);
            }
            else
            {
                r.SkipBytes(header.Count);
            }
            return true;
        });
}

void TMetadata::Replace(std::vector<std::uint8_t> const& bytes, FindBytes const& remote)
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
        LogNotWritten(side_file, "its directory lies outside the junction directory or cannot be made");
        return;
    }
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
            LogNotWritten(side_file, "a link or no plain file has its name");
            return;
        }
        // A home path may be, hold or lie inside a junction directory: a file there is the
        // user's own, and a peer's version never replaces it.
        auto roots = LocalRoots(*root);
        auto const registered = RegisteredLocalRoots();
        roots.insert(roots.end(), registered.begin(), registered.end());
        auto const real = platform::RealPathOf(directory->Get());
        if (!real || IsOwnFile(roots, *real / name))
        {
            LogNotWritten(side_file, "it is a file of this machine's own");
            return;
        }
        auto const held = platform::GetFindDataOf(existing.Get(), name);
        if (held && VersionTime(remote) + offset <= VersionTime(platform::EncodeFindData(*held)))
        {
            return; // the side file here is as new or newer
        }
    }
    else if (errno != ENOENT)
    {
        LogNotWritten(side_file, std::strerror(errno));
        return;
    }
    if (auto const why = ReplaceFileIn(*directory, name, bytes, remote))
    {
        LogNotWritten(side_file, *why);
    }
}

} // namespace qx
