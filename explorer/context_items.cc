/*
 * Answers questions about a shared item by recursing through AnyChild and AnySibling. Each
 * predicate's visitor stops the walk at the first true answer. CollectTracks instead always
 * answers false, so every child is visited.
 */
#include "explorer/context_items.h"

#include <string>

#include "explorer/context_paths.h"

namespace qx::explorer
{

bool HasMp3(IQxFile& x)
{
    // This short-circuits: an MP3 name answers without listing children, and a non-MP3 file gives
    // false because only directories are walked.
    return HasMp3Extension(Get(x, &IQxFile::get_RemoteFilename)) ||
        (Get(x, &IQxFile::get_IsDirectory) && AnyChild(x, HasMp3));
}

bool HasRemoteItem(IQxFile& x)
{
    // This stops at the first remote item met in list order; a fully local tree is walked to its
    // end.
    return !Get(x, &IQxFile::get_Local) || AnyChild(x, HasRemoteItem);
}

bool HasLocalItem(IQxFile& x)
{
    return Get(x, &IQxFile::get_Local) || AnyChild(x, HasLocalItem);
}

bool HasLocalSource(IQxFile& x)
{
    // Only one level of siblings is checked, and their children are not.
    return Get(x, &IQxFile::get_Local) || AnySibling(x, [](IQxFile& s) { return Get(s, &IQxFile::get_Local); });
}

std::int32_t SiblingCount(IQxFile& x)
{
    auto const siblings = GetObject(x, &IQxFile::get_Siblings);
    // A missing sibling list counts as zero.
    return siblings ? Get(*siblings, &IQxFiles::get_Count) : 0;
}

void CollectTracks(IQxFile& x, std::vector<PlaylistTrack>& tracks)
{
    std::string const remote = Get(x, &IQxFile::get_RemoteFilename);
    // The extension decides first: a directory named "*.mp3" is listed as a track.
    if (HasMp3Extension(remote))
    {
        tracks.push_back({ Get(x, &IQxFile::get_name),
                           Get(x, &IQxFile::get_Local),
                           remote,
                           Get(x, &IQxFile::get_MachineId),
                           Get(x, &IQxFile::get_FolderId) });
    }
    else if (Get(x, &IQxFile::get_IsDirectory))
    {
        // The visitor returns false so AnyChild never stops early and every child's tracks are
        // added.
        AnyChild(
            x,
            [&](IQxFile& child)
            {
                CollectTracks(child, tracks);
                return false;
            });
    }
}

} // namespace qx::explorer
