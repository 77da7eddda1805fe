// Where a row's thumbnail picture is read from, and the fetch of a thumbnail-size picture of a
// remote file. The library keeps such a thumbnail outside the junction folders
// (ThumbnailCopyFileName of the junction copy), never under the file's own name; the junction
// folder holds only full copies that a download or "Open" put there, which are read instead and
// make the thumbnail go. The fetch replaces only a picture it made itself, which it records beside
// the data folder's thumbnails ("thumbnails/<MD5 of the path>": the file's device, inode, size and
// modification time).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "explorer/library_calls.h"

namespace qx::explorer
{

inline constexpr int ThumbnailFetchSize = 200;

// The thumbnails this machine fetched itself.
class ThumbnailMarks
{
public:
    // Directory: where the records are kept; empty: DataFolder()/"thumbnails".
    explicit ThumbnailMarks(std::filesystem::path directory = {});

    // True when the file at Path is one this machine fetched as a thumbnail.
    bool Made(std::string const& path) const;
    void Mark(std::string const& path);
    void Forget(std::string const& path);

private:
    std::filesystem::path RecordOf(std::string const& path) const;
    static std::optional<std::string> Identity(std::string const& path);

    std::filesystem::path directory_;
};

// The picture file of a file object: RemoteFilename when the file is this machine's own,
// TempFilename when a current temporary copy exists, else CacheFilename when a copy is there,
// else the thumbnail kept for it when there is one, else CacheFilename. Nullopt for a directory.
std::optional<std::string> GetLocation(IQxFile& file);

// For a remote picture without a current copy: unless its kept thumbnail is current, fetches one
// of 200 by 200 pixels (blocking). A file at CacheFilename that the thumbnail fetch did not make
// is a full copy: it is kept and read instead, and the thumbnail goes; a thumbnail recorded there
// (no thumbnail belongs in the junction folder) goes. A failing library call throws.
void Extract(IQxFile& file, ThumbnailMarks& marks);

} // namespace qx::explorer
