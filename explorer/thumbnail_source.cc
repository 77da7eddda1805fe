/*
 * Finds the file a thumbnail is made from and fetches reduced copies of remote pictures.
 * ThumbnailMarks keeps one record file per fetched path, named by the MD5 hex of the path and
 * holding the file's stat identity, so a record matches only the exact file present when it was
 * written. Extract uses the marks to tell its own thumbnails from full copies before fetching.
 * GetLocation then picks the local, temporary, cache or thumbnail path to decode.
 */
#include "explorer/thumbnail_source.h"

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "core/shellutils.h"
#include "explorer/ns_utilities.h"
#include "platform/folders.h"
#include "platform/md5.h"

namespace qx::explorer
{

ThumbnailMarks::ThumbnailMarks(std::filesystem::path directory)
    : directory_(directory.empty() ? platform::DataFolder() / "thumbnails" : std::move(directory))
{
}

std::filesystem::path ThumbnailMarks::RecordOf(std::string const& path) const
{
    return directory_ / platform::Md5Hex(path);
}

std::optional<std::string> ThumbnailMarks::Identity(std::string const& path)
{
    struct stat status
    {
    };
    // lstat does not follow links, so a symbolic link, like anything that is not a regular file,
    // has no identity and is never marked.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        return std::nullopt;
    }
    std::ostringstream text;
    // Device, inode, size and modification time to the nanosecond: replacing the file, even with
    // one of the same size, changes the line.
    text << status.st_dev << ' ' << status.st_ino << ' ' << status.st_size << ' ' << status.st_mtim.tv_sec << ' '
         << status.st_mtim.tv_nsec;
    return text.str();
}

bool ThumbnailMarks::Made(std::string const& path) const
{
    auto const identity = Identity(path);
    if (!identity)
    {
        return false;
    }
    std::ifstream record(RecordOf(path));
    std::string line;
    // A missing record reads no line and counts as not made.
    return std::getline(record, line) && line == *identity;
}

void ThumbnailMarks::Mark(std::string const& path)
{
    auto const identity = Identity(path);
    if (!identity)
    {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(directory_, ignored);
    std::ofstream(RecordOf(path), std::ios::trunc) << *identity << '\n';
}

void ThumbnailMarks::Forget(std::string const& path)
{
    std::error_code ignored;
    std::filesystem::remove(RecordOf(path), ignored);
}

std::optional<std::string> GetLocation(IQxFile& file)
{
    if (Get(file, &IQxFile::get_IsDirectory))
    {
        return std::nullopt;
    }
    if (Get(file, &IQxFile::get_Local))
    {
        return Get(file, &IQxFile::get_RemoteFilename);
    }
    if (Get(file, &IQxFile::get_Cached))
    {
        return Get(file, &IQxFile::get_TempFilename);
    }
    std::string const cache = Get(file, &IQxFile::get_CacheFilename);
    std::error_code error;
    // symlink_status with an error code does not throw, and a dangling link still counts as
    // existing.
    if (!cache.empty() && !std::filesystem::exists(std::filesystem::symlink_status(cache, error)))
    {
        std::string thumbnail = ThumbnailCopyFileName(cache);
        if (std::filesystem::exists(std::filesystem::symlink_status(thumbnail, error)))
        {
            return thumbnail;
        }
    }
    return cache;
}

void Extract(IQxFile& file, ThumbnailMarks& marks)
{
    if (Get(file, &IQxFile::get_IsDirectory))
    {
        return;
    }
    std::string const cache = Get(file, &IQxFile::get_CacheFilename);
    if (cache.empty() || !IsImageFile(cache) || Get(file, &IQxFile::get_Local) || Get(file, &IQxFile::get_Cached))
    {
        return;
    }
    std::string const thumbnail = ThumbnailCopyFileName(cache);
    auto const remove = [&](std::string const& path)
    {
        std::error_code error;
        std::filesystem::remove(path, error);
        marks.Forget(path);
        return !error;
    };
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(cache, error)))
    {
        if (!marks.Made(cache))
        {
            // A full copy (or anything else not ours): kept, and read as it is; a thumbnail
            // fetched for it earlier is no longer wanted.
            remove(thumbnail);
            return;
        }
        // A thumbnail recorded under the file's own name: none belongs in the junction folder.
        if (!remove(cache))
        {
            return;
        }
    }
    if (std::filesystem::exists(std::filesystem::symlink_status(thumbnail, error)))
    {
        if (marks.Made(thumbnail) && FileTimeEquals(thumbnail, Get(file, &IQxFile::get_LastWriteTime)))
        {
            return; // the thumbnail is current
        }
        if (!remove(thumbnail))
        {
            return;
        }
    }
    bool fetched = false;
    Check(file.DownloadPicture("", ThumbnailFetchSize, ThumbnailFetchSize, true, &fetched));
    // Only a fetch the library reports is recorded, tying the record to the thumbnail file's
    // identity at this moment.
    if (fetched)
    {
        marks.Mark(thumbnail);
    }
}

} // namespace qx::explorer
