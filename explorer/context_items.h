// What the context menu asks of a shared item through the library, without Qt: walks over an
// entry's children and its siblings (the same file on other machines), and the questions built on
// them (music, remote or local items, a local source), the sibling count and the tracks of "Play
// Music".
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/playlist.h"
#include "explorer/library_calls.h"

namespace qx::explorer
{

// Calls Visit for each entry of a list (read again for each index) until it answers true; true
// when it did. A null list has no entries.
template<typename Visit>
bool AnyOf(ComPtr<IQxFiles> const& list, Visit&& visit)
{
    if (!list)
    {
        return false;
    }
    std::int32_t const count = Get(*list, &IQxFiles::get_Count);
    for (std::int32_t i = 0; i < count; ++i)
    {
        ComPtr<IQxFile> item;
        Check(list->get_Items(i, item.Put()));
        if (item && visit(*item))
        {
            return true;
        }
    }
    return false;
}

template<typename Visit>
bool AnyChild(IQxFile& x, Visit&& visit)
{
    return AnyOf(GetObject(x, &IQxFile::get_Files), std::forward<Visit>(visit));
}

template<typename Visit>
bool AnySibling(IQxFile& x, Visit&& visit)
{
    return AnyOf(GetObject(x, &IQxFile::get_Siblings), std::forward<Visit>(visit));
}

// The item is an MP3 file, or a directory with one somewhere below it.
bool HasMp3(IQxFile& x);
// The item is another machine's, or a directory with such an item somewhere below it.
bool HasRemoteItem(IQxFile& x);
// The item is this machine's, or a directory with such an item somewhere below it.
bool HasLocalItem(IQxFile& x);
// The item or one of its siblings is this machine's.
bool HasLocalSource(IQxFile& x);
std::int32_t SiblingCount(IQxFile& x);
// Adds the MP3 tracks of the item and, for a directory, of everything below it, in list order.
void CollectTracks(IQxFile& x, std::vector<PlaylistTrack>& tracks);

} // namespace qx::explorer
