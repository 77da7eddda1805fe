#include "core/metadata.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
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

std::optional<std::vector<std::uint8_t>> ReadWholeFile(std::string const& name, std::int64_t limit)
{
    std::ifstream file(name, std::ios::binary);
    if (!file)
    {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    char buffer[4096];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
    {
        bytes.insert(bytes.end(), buffer, buffer + file.gcount());
        if (static_cast<std::int64_t>(bytes.size()) > limit)
        {
            return std::nullopt;
        }
    }
    if (file.bad())
    {
        return std::nullopt;
    }
    return bytes;
}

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

// True when Path lies below Directory (compared as normalised paths, segment by segment).
bool LiesBelow(fs::path const& path, fs::path const& directory)
{
    auto const relative = path.lexically_normal().lexically_relative(directory.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

[[noreturn]] void FailWrite(std::string const& what, std::string const& why = {})
{
    throw EQxException("Cannot write metadata file \"" + what + "\"" + (why.empty() ? "" : ": " + why));
}

// Writes Bytes as the whole new file Name of the directory open as Directory: into a temporary
// sibling first, which then gets the remote times and is renamed into place, so a failure never
// leaves a half-written file. Side_file names the file in errors.
void ReplaceFileIn(
    platform::FileDescriptor const& directory,
    std::string const& name,
    std::vector<std::uint8_t> const& bytes,
    FindBytes const& remote,
    std::string const& side_file)
{
    // Made through the descriptor's own path, so it lies in the directory opened, wherever its
    // name leads now.
    std::string temp = platform::TemporarySiblingPattern(platform::DescriptorPath(directory.Get()) / name);
    platform::FileDescriptor file{ ::mkstemp(temp.data()) };
    if (!file.Valid())
    {
        FailWrite(side_file);
    }
    std::string const temp_name = fs::path{ temp }.filename().string();
    bool written = true;
    std::size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t const n = ::write(file.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written)
    {
        // A creation time cannot be set; failing to set the others is ignored.
        platform::FindData const data = platform::DecodeFindData(remote);
        timespec const times[2] = { TimeSpecOf(data.LastAccessTime), TimeSpecOf(data.LastWriteTime) };
        ::futimens(file.Get(), times);
    }
    if (::close(file.Release()) != 0)
    {
        written = false;
    }
    // A rename replaces whatever the name holds then, a link itself included, and follows none.
    if (!written || ::renameat(directory.Get(), temp_name.c_str(), directory.Get(), name.c_str()) != 0)
    {
        ::unlinkat(directory.Get(), temp_name.c_str(), 0);
        FailWrite(side_file);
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
    if (!root)
    {
        return false;
    }
    {
        if (!root->ReadSettings([](FolderSettings const& s) { return s.WorkflowFolder; }))
        {
            return false;
        }
    }
    std::string const name = GetFileName();
    return !name.empty() && platform::FileExists(name);
}

void TMetadata::WriteToWriter(ValueWriter& writer) const
{
    if (!HasSideFile())
    {
        return;
    }
    std::string const name = GetFileName();
    auto const find_data = platform::GetFindData(name);
    if (!find_data)
    {
        return; // gone since the check
    }
    BeginRecord(writer, 1, FileKeySpace.VersionKey);
    WriteBlob(writer, FileKeySpace.BlobKey, QXPROP_FINDDATA, platform::EncodeFindData(*find_data));
    auto const content = ReadWholeFile(name, MaxSideFileBytes);
    WriteBlob(
        writer,
        FileKeySpace.BlobKey,
        QXPROP_FILEDATA,
        content ? std::span<std::uint8_t const>(*content) : std::span<std::uint8_t const>{});
    EndRecord(writer);
}

void TMetadata::ReadFromReader(ValueReader& reader)
{
    std::string const side_file = GetFileName();
    // Only a workflow folder keeps side files; for any other the content is read and dropped.
    auto const root = entry_.Root();
    bool const workflow = root && root->ReadSettings([](FolderSettings const& s) { return s.WorkflowFolder; });
    std::optional<platform::FindData> const local = side_file.empty() || !workflow ? std::nullopt :
                                                                                     platform::GetFindData(side_file);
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
                std::vector<std::uint8_t> const bytes = r.ReadBytes(header.Count);
                double const offset = [&]
                {
                    auto const lock = entry_.Guard();
                    return entry_.ClockOffset;
                }();
                if (workflow &&
                    (!local || VersionTime(remote) + offset > VersionTime(platform::EncodeFindData(*local))))
                {
                    Replace(side_file, bytes, remote);
                }
            }
            else
            {
                r.SkipBytes(header.Count);
            }
            return true;
        });
}

void TMetadata::Replace(std::string const& side_file, std::vector<std::uint8_t> const& bytes, FindBytes const& remote)
{
    // Only a side file of a safe name inside the folder's junction directory is written.
    auto const root = entry_.Root();
    std::string const junction = root ? root->ReadSettings([](FolderSettings const& s) { return s.JunctionDir; }) :
                                        std::string{};
    if (side_file.empty() || junction.empty() || !platform::SafeName(entry_.GetName()) ||
        !LiesBelow(side_file, junction))
    {
        throw EQxException(InvalidPropertyValueText);
    }
    fs::path const relative = fs::path{ side_file }.lexically_normal().lexically_relative(
        fs::path{ junction }.lexically_normal());
    std::string const name = relative.filename().string();
    if (!platform::SafeName(name))
    {
        throw EQxException(InvalidPropertyValueText);
    }
    // The junction directory is this machine's own place; below it a peer's list names every
    // step, and none of them may be a link, there before or swapped in meanwhile.
    std::error_code ignored;
    fs::create_directories(junction, ignored);
    auto const directory = platform::OpenDirectoryBelow(junction, relative.parent_path());
    if (!directory)
    {
        FailWrite(side_file, "a link or no directory on the way");
    }
    struct stat status
    {
    };
    if (::fstatat(directory->Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (!S_ISREG(status.st_mode))
        {
            FailWrite(side_file, "no plain file");
        }
        // A home path may be, hold or lie inside a junction directory: a file there is the
        // user's own, and a peer's version never replaces it. That is no damage of the list:
        // its entry is listed as usual, with the user's side file.
        auto roots = LocalRoots(*root);
        auto const registered = RegisteredLocalRoots();
        roots.insert(roots.end(), registered.begin(), registered.end());
        auto const real = platform::RealPathOf(directory->Get());
        if (!real)
        {
            FailWrite(side_file);
        }
        if (IsOwnFile(roots, *real / name))
        {
            if (Logs(2))
            {
                Log(2,
                    "TMetadata.ReadFromReader: " + platform::Quoted(side_file) +
                        " is a file of this machine's own: the received side file is not written over it");
            }
            return;
        }
    }
    else if (errno != ENOENT)
    {
        FailWrite(side_file);
    }
    ReplaceFileIn(*directory, name, bytes, remote, side_file);
}

} // namespace qx
