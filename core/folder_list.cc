/*
 * Keeps a list of folders read from the subkeys of the registry's shares key, each a folder id
 * paired with a shared TRVaskFolder, behind mutex_. EnumVaskFolders refreshes the list:
 * MarkAllStale marks every entry, each key then reloads or creates its folder and marks it
 * current, and DeleteStale removes the entries it counts as stale. Remove, Delete and DeleteStale
 * each set Dropped on what they take out, and release the list's reference only after mutex_ is
 * unlocked.
 */
#include "core/folder_list.h"

#include <exception>
#include <filesystem>

#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/registry.h"
#include "platform/served_file.h"
#include "platform/text.h"

namespace qx
{

namespace
{

// A shares key that cannot be opened gives an empty list of names.
std::vector<std::string> ShareKeyNames()
{
    auto const shares = platform::RegistryKey::Open(SharesKeyPath, true);
    return shares ? shares->SubkeyNames() : std::vector<std::string>{};
}

} // namespace

TQxList::TQxList(ListingTimings timings)
    : timings_(std::move(timings))
{
    // The list is filled from the registry at construction.
    EnumVaskFolders(*this);
}

TQxList::~TQxList() = default;

std::size_t TQxList::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return lines_.size();
}

std::string TQxList::FolderId(std::size_t index) const
{
    std::scoped_lock lock{ mutex_ };
    return lines_.at(index).first;
}

std::shared_ptr<TRVaskFolder> TQxList::Folder(std::size_t index) const
{
    std::scoped_lock lock{ mutex_ };
    return lines_.at(index).second;
}

std::vector<std::pair<std::string, std::shared_ptr<TRVaskFolder>>> TQxList::Lines() const
{
    std::scoped_lock lock{ mutex_ };
    return lines_;
}

std::shared_ptr<TRVaskFolder> TQxList::FindById(std::string_view folder_id) const
{
    std::scoped_lock lock{ mutex_ };
    for (auto const& [id, folder] : lines_)
    {
        if (platform::SameText(id, folder_id))
        {
            return folder;
        }
    }
    return nullptr;
}

// Only the wanted name is trimmed; folder names are compared as GetName returns them, and the
// first match in list order wins.
std::shared_ptr<TRVaskFolder> TQxList::FindByName(std::string_view name) const
{
    std::string_view const wanted = platform::Trim(name);
    std::scoped_lock lock{ mutex_ };
    for (auto const& [id, folder] : lines_)
    {
        if (platform::SameText(folder->GetName(), wanted))
        {
            return folder;
        }
    }
    return nullptr;
}

// mutex_ is taken only at the end, because LocalRoots(*this) below copies the list through Lines,
// which locks mutex_ itself.
void TQxList::Remove(std::shared_ptr<TVaskFolder> const& folder)
{
    if (!folder)
    {
        return;
    }
    std::string const folder_id = folder->Id();
    std::string const name = folder->GetName();
    // The name comes from the registry, which other programs write: only a plain name makes
    // the path a directory directly below the junction root.
    if (IsSafeFolderName(name))
    {
        // A home path may be, hold or lie inside a junction directory (a directory made inside
        // the junction root and published keeps its name): the user's own files of any folder
        // stay wherever they lie.
        std::vector<std::filesystem::path> kept_roots = LocalRoots(*folder);
        // The roots of every listed folder are kept, including the removed one's while it is still
        // listed, so deleting one junction directory cannot take another folder's home files.
        auto const listed = LocalRoots(*this);
        kept_roots.insert(kept_roots.end(), listed.begin(), listed.end());
        auto const kept = [&](std::filesystem::path const& path)
        {
            Log(2,
                "QxFiles.TQxList.Remove: FolderID=" + platform::Quoted(folder_id) + " leaves " +
                    platform::Quoted(path.string()) + " in place: the user's own files lie there");
        };
        // The junction root is joined with the name as a string. A false result means the tree was
        // only partly removed, and each kept path is logged through kept.
        if (!platform::RemoveTreeKeeping(GetJunctionPath() + name, kept_roots, kept))
        {
            Log(7,
                "ERROR. QxFiles.TQxList.Remove: the junction directory of FolderID=" + platform::Quoted(folder_id) +
                    " was not deleted completely");
        }
    }
    else
    {
        Log(1,
            "ERROR. QxFiles.TQxList.Remove: FolderID=" + platform::Quoted(folder_id) +
                " has an unusable Name=" + platform::Quoted(name) + "; no directory is deleted");
    }
    // A missing share key is not an error; only a key that exists but cannot be deleted is logged.
    if (auto shares = platform::RegistryKey::Open(SharesKeyPath, false);
        shares && shares->SubkeyExists(folder_id) && !shares->DeleteSubkey(folder_id))
    {
        Log(7,
            "ERROR. QxFiles.TQxList.Remove: the share key of FolderID=" + platform::Quoted(folder_id) +
                " was not deleted");
    }
    // Declared before the lock, so the list's reference to the folder is released after mutex_ is
    // unlocked.
    std::shared_ptr<TRVaskFolder> removed;
    std::scoped_lock lock{ mutex_ };
    // Dropped is set even when the folder is not found in the list.
    folder->Dropped = true;
    for (auto line = lines_.begin(); line != lines_.end(); ++line)
    {
        if (line->second == folder)
        {
            removed = std::move(line->second);
            lines_.erase(line);
            break;
        }
    }
}

// lines_.at throws std::out_of_range for a bad index before anything changes.
void TQxList::Delete(std::size_t index)
{
    std::shared_ptr<TRVaskFolder> removed;
    std::scoped_lock lock{ mutex_ };
    removed = std::move(lines_.at(index).second);
    removed->Dropped = true;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TQxList::MarkAllStale()
{
    std::scoped_lock lock{ mutex_ };
    for (auto const& [id, folder] : lines_)
    {
        auto const tree = folder->Guard();
        folder->UpdateState = UpdateStale;
    }
}

void TQxList::DeleteStale()
{
    std::vector<std::shared_ptr<TRVaskFolder>> removed;
    std::scoped_lock lock{ mutex_ };
    // Walking from the end keeps the indices not yet visited valid across each erase.
    for (std::size_t i = lines_.size(); i-- > 0;)
    {
        bool stale = false;
        {
            auto const tree = lines_[i].second->Guard();
            stale = lines_[i].second->UpdateState > 2;
        }
        if (stale)
        {
            lines_[i].second->Dropped = true;
            removed.push_back(std::move(lines_[i].second));
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void EnumVaskFolders(TQxList& list)
{
    Log(8, "QxFiles.EnumVaskFolders: ENTER");
    auto const names = ShareKeyNames();
    list.MarkAllStale();
    for (auto const& folder_id : names)
    {
        try
        {
            // A folder already listed is reloaded in place, so its shared object stays the same
            // for anyone holding it.
            auto folder = list.FindById(folder_id);
            if (folder)
            {
                folder->LoadFromRegistry();
            }
            else
            {
                folder = TRVaskFolder::Create(folder_id, list.timings_);
                std::scoped_lock lock{ list.mutex_ };
                list.lines_.emplace_back(folder_id, folder);
            }
            // The state is written under the folder's own Guard, and Registered is cleared for
            // each folder whose key is found.
            auto const tree = folder->Guard();
            folder->UpdateState = UpdateCurrent;
            folder->Registered = false;
        }
        catch (std::exception const& error)
        {
            // A key that fails is logged and skipped; a folder already listed then keeps the mark
            // MarkAllStale gave it.
            Log(8, "QxFiles.EnumVaskFolders: FolderID=" + platform::Quoted(folder_id) + " left out: " + error.what());
        }
    }
    list.DeleteStale();
    Log(8, "QxFiles.EnumVaskFolders: LEAVE");
}

// This overload only reads the key names and touches no TQxList.
void EnumVaskFolders(std::vector<std::string>& list)
{
    Log(8, "QxFiles.EnumVaskFolders: ENTER");
    list = ShareKeyNames();
    Log(8, "QxFiles.EnumVaskFolders: LEAVE");
}

std::vector<std::filesystem::path> LocalRoots(TQxList const& list)
{
    std::vector<std::filesystem::path> roots;
    // Iterates a copy from Lines, so mutex_ is not held while each folder's LocalRoots runs.
    for (auto const& [folder_id, folder] : list.Lines())
    {
        auto const own = LocalRoots(*folder);
        roots.insert(roots.end(), own.begin(), own.end());
    }
    return roots;
}

} // namespace qx
