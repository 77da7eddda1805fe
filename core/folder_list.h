// The shared folders defined on this machine: one line per share key of the registry, each
// holding its TRVaskFolder. EnumVaskFolders fills or refreshes the list from the registry.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vask_folder.h"

namespace qx
{

// Lines are unsorted and FolderIDs match ignoring case. The list has its own lock, taken
// before any folder's tree lock. Every folder the list lets go is marked Dropped.
class TQxList
{
public:
    // Runs EnumVaskFolders; new folders are made with these timings.
    explicit TQxList(ListingTimings timings = {});
    ~TQxList();

    TQxList(TQxList const&) = delete;
    TQxList& operator=(TQxList const&) = delete;

    std::size_t Count() const;
    std::string FolderId(std::size_t index) const;
    std::shared_ptr<TRVaskFolder> Folder(std::size_t index) const;
    // Snapshot of the lines.
    std::vector<std::pair<std::string, std::shared_ptr<TRVaskFolder>>> Lines() const;

    // The folder of that FolderID (ignoring case), null when none.
    std::shared_ptr<TRVaskFolder> FindById(std::string_view folder_id) const;

    // The first folder, in list order, whose name equals Name with its blanks at either end
    // removed, ignoring case; null when none.
    std::shared_ptr<TRVaskFolder> FindByName(std::string_view name) const;

    // Removes the folder from this machine: its junction directory with everything in it (only
    // a directory directly below the junction root under a safe name: never the root itself nor
    // anything outside it, no link followed), its share key with the overlay keys below it, and
    // its line. What is, holds or lies inside a home path or extra path of any listed folder (the
    // user's own files) stays, with a log line. Failed deletes are logged and ignored; the key and
    // the line go all the same. The policy keys stay.
    void Remove(std::shared_ptr<TVaskFolder> const& folder);

    // Frees the line's folder with it.
    void Delete(std::size_t index);
    // Every folder stale.
    void MarkAllStale();
    // From the last line to the first, drops every line whose folder is stale.
    void DeleteStale();

private:
    friend void EnumVaskFolders(TQxList& list);

    ListingTimings timings_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<TRVaskFolder>>> lines_;
};

// The FolderIDs of the share keys, in the registry's order; the key "Shares" is created when
// missing. A TQxList keeps each folder it has (reloading its settings), adds the new ones and
// drops the folders whose share key has gone or whose settings fail to load; every folder it
// keeps is current and not Registered.
void EnumVaskFolders(TQxList& list);
// A plain text list is cleared and gets the FolderIDs.
void EnumVaskFolders(std::vector<std::string>& list);

// The LocalRoots of every folder of the list: the user's own directories on this machine. A home
// path of one folder may lie in another's junction directory, so a download into any junction
// copy is checked against all of them.
std::vector<std::filesystem::path> LocalRoots(TQxList const& list);

} // namespace qx
