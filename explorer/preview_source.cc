/*
 * Picks the picture the film strip shows for a file. Non-pictures get nothing and a local file
 * gets its own path. Any other file gets its temporary path, which is refilled by a reduced fetch
 * into that path's folder whenever its time differs from the file's last write time.
 */
#include "explorer/preview_source.h"

#include <filesystem>

#include "core/shellutils.h"
#include "explorer/ns_utilities.h"

namespace qx::explorer
{

std::optional<std::string> PreparePreview(IQxFile& file)
{
    std::string const remote = Get(file, &IQxFile::get_RemoteFilename);
    if (!IsImageFile(remote))
    {
        return std::nullopt;
    }
    if (Get(file, &IQxFile::get_Local))
    {
        return remote;
    }
    std::string const temp = Get(file, &IQxFile::get_TempFilename);
    if (temp.empty())
    {
        return std::nullopt; // no temporary folder: its "" parent would send the copy to "/"
    }
    if (!FileTimeEquals(temp, Get(file, &IQxFile::get_LastWriteTime)))
    {
        std::string const directory = std::filesystem::path(temp).parent_path().string();
        bool fetched = false;
        Check(file.DownloadPicture(directory + "/", PreviewWidth, PreviewHeight, true, &fetched));
        if (fetched)
        {
            std::error_code ignored;
            // Only a fetch that actually happened is made read-only. A failed permission change is
            // ignored, and the path is returned either way.
            std::filesystem::permissions(
                temp,
                std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                    std::filesystem::perms::others_read,
                std::filesystem::perm_options::replace,
                ignored);
        }
    }
    return temp;
}

} // namespace qx::explorer
