// The shared-folder file model: what one shared folder holds, as this machine sees it. A folder
// (TVaskFolder, core/vask_folder.h) is the root of a tree of TVaskFile entries; each directory
// entry lists its children in a TVaskFiles. The same file offered by several machines is listed
// once; the other versions hang on the listed entry as its siblings, and the listed entry always
// shows the newest version known (CompareVersions, GetNewer).
//
// Ownership and threads: entries are shared (std::shared_ptr) and a list owns its entries; an
// entry refers to its parent and folder weakly. Everything below one folder - entries, lists and
// the folder's settings - is guarded by that folder's tree lock (Lock/UnLock or Guard), a
// recursive mutex every entry of the tree shares. The model's own operations take it; a caller
// that reads entries which a listing may change at the same time (a gateway session's receive
// thread merges file lists) holds it while reading, or works on a snapshot (TVaskFiles::Items),
// which keeps the entries it holds alive even when a listing drops them from the tree.
// Lock order: a folder list's lock, then a tree lock, then the Id index's lock; a tree lock is
// never held while sending to or waiting for a gateway.
//
// Paths: RelativePath is the wire form ("\" alone for the top level, "\Sub\Deep\" below it);
// every local path built from it goes through platform::WireToLocal. Local paths are native.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/file_ids.h"
#include "platform/datetime.h"
#include "platform/directory_search.h"

namespace qx
{

class TMetadata;
class TVaskFiles;
class TVaskFolder;

// What peers' lists can make the model hold: entries of one list, and versions of one file
// (siblings). A version beyond them is dropped.
inline constexpr std::size_t MaxListEntries = 100000;
inline constexpr std::size_t MaxSiblings = 64;

// A remote listing that could not ask the gateway, or that the gateway refused: then only this
// machine's own files are listed (core/remote_listing.h).
struct ListingFailure
{
    std::int32_t Code = 0; // 10: no connection, 11: no answer, else the gateway's code
    std::string Text; // what the user is told

    bool operator==(ListingFailure const&) const = default;
};

// UpdateState values: every value above 2 counts as stale.
inline constexpr std::int32_t UpdateCurrent = 0;
inline constexpr std::int32_t UpdateStale = 3;

// The search record of an entry, as a file list carries it.
struct TSearchRec
{
    std::int32_t Time = 0; // DOS date-time of the last write
    std::int32_t Size = 0; // the low 32 bits of the size
    std::uint32_t Attr = 0;
    std::string Name;
    std::uint32_t ExcludeAttr = 0; // the special attributes the search that found it left out
    std::array<std::uint8_t, platform::FindDataSize> FindData{};

    // The record of what a directory search found.
    static TSearchRec FromSearchEntry(platform::SearchEntry const& entry);

    bool operator==(TSearchRec const&) const = default;
};

// The time of a version: the last-write FILETIME of find data as a local DOS date-time (two
// seconds) in days; -1.0 when it has no DOS form.
double VersionTime(std::span<std::uint8_t const, platform::FindDataSize> find_data);
// The same of a last-write file time.
double VersionTimeOf(std::uint64_t file_time);
// A file time from 1970 up to the end of the DOS range (2107, with a margin): the times that are
// compared or set on files; peers may send any value.
bool IsVersionFileTime(std::uint64_t file_time);
// The size held in find data (high and low words).
std::uint64_t FindDataSize64(std::span<std::uint8_t const, platform::FindDataSize> find_data);

using TreeMutex = std::recursive_mutex;
using TreeLock = std::unique_lock<TreeMutex>;

class TVaskFile : public std::enable_shared_from_this<TVaskFile>
{
protected:
    struct PrivateTag
    {
    };

public:
    // A new entry listed below Parent (null for none): local, current, with a fresh braced GUID
    // as Id (not entered in the index), the owner data of this machine and its folder.
    static std::shared_ptr<TVaskFile> Create(std::shared_ptr<TVaskFile> const& parent);
    // The same, then RelativePath and SetSearchRec (which enters it in the index).
    static std::shared_ptr<TVaskFile> Create(
        std::shared_ptr<TVaskFile> const& parent,
        TSearchRec const& search_rec,
        std::string relative_path);

    explicit TVaskFile(PrivateTag);
    // Frees the metadata, removes the entry's own index slot and lets its lists go.
    virtual ~TVaskFile();

    TVaskFile(TVaskFile const&) = delete;
    TVaskFile& operator=(TVaskFile const&) = delete;

    // ---- Identity

    // The lists key their entries by it (TVaskFiles::KeyOf) and take it to change only through
    // SetSearchRec, MutableSearchRec, Assign and GetNewer: an override reads the search record's
    // name, or its entry is never listed in a TVaskFiles (a folder's reads Name and is not).
    virtual std::string GetName() const;
    virtual bool IsFolder() const
    {
        return false;
    }

    std::string Id() const;
    // Stores NewId; the entry's own index slot is re-keyed, or one is added when it has none.
    void SetId(std::string const& new_id);
    // The entry's slot in gQxFileIds (TQxFileIds::NoSlot for none).
    TQxFileIds::SlotNumber IndexSlot() const;
    // Takes the entry out of gQxFileIds: an object that no list owns (a folder not saved yet)
    // must not be found in place of the listed one of the same Id.
    void LeaveIndex();
    // For a tree that is only written out (a folder server's listing for its gateway): entries
    // made below this one from now on stay out of gQxFileIds, and each makes its Id only when
    // asked for it.
    void KeepOutOfIndex();

    TSearchRec GetSearchRec() const;
    TSearchRec const& SearchRec() const
    {
        return search_rec_;
    }
    // Copies Time, Size, Attr, Name and ExcludeAttr; the find data gets the attributes, the
    // creation and last-write times, the size and the names (the last-access time stays 0);
    // then the Id becomes StringMD5(GetCacheFileName).
    void SetSearchRec(TSearchRec const& search_rec);
    // The file-list reader's direct access to the record. The lists that hold the entry take its
    // name as changed: a new name is set through the record before their next lookup, under the
    // tree lock.
    TSearchRec& MutableSearchRec();

    // Copies the owner data, the paths, the addresses, the search record and the Id from
    // Source. Not copied: parent, folder, lists, metadata, UpdateState, PendingLists,
    // SearchMask. The entry's own index slot follows the new Id.
    void Assign(TVaskFile const& source);

    // A non-empty host is resolved (ResolveHost) and stored; an empty one clears the field.
    void SetLocalAddress(std::string const& host);
    void SetRecvAddress(std::string const& host);

    // ---- Tree

    // The directory entry that lists this one (a folder is its own); null once it is gone.
    std::shared_ptr<TVaskFile> Parent() const;
    // The folder the entry belongs to; null once it is gone.
    std::shared_ptr<TVaskFolder> Root() const;
    // Entry itself when it is a folder or has no parent, else the root of its parent.
    static std::shared_ptr<TVaskFolder> GetRootFolder(std::shared_ptr<TVaskFile> const& entry);

    TVaskFiles& Files() const
    {
        return *files_;
    }
    TVaskFiles& Siblings() const
    {
        return *siblings_;
    }
    TMetadata& Metadata() const
    {
        return *metadata_;
    }

    // The tree lock (see the top of this file).
    void Lock() const;
    void UnLock() const;
    TreeLock Guard() const;
    std::shared_ptr<TreeMutex> const& TreeMutexOf() const
    {
        return tree_mutex_;
    }

    // ---- Queries

    bool IsDirectory() const;
    std::string GetHomePath() const;
    // 0: the folder's HomePath; 1, 2, ...: the entries of its Paths. Past the last one throws
    // std::out_of_range.
    std::string GetLocalPath(std::size_t index) const;
    std::size_t GetLocalPathCount() const;

    // Paths (native; directories end in "/"). An unsafe RelativePath gives an empty text.
    std::string GetFolderPath() const; // the folder's HomePath joined with RelativePath
    std::string GetRemotePath() const; // RemoteHomePath joined with RelativePath: the owner's text
    std::string GetRemoteFileName() const;
    std::string GetCachePath() const;
    std::string GetCacheFileName() const; // the junction copy
    std::string TempPathName() const;
    std::string GetLocalFileName() const;
    // A temp copy exists with the stored size and last-write time (compared as versions are).
    bool IsCached() const;

    // Asks the machine MachineID to fetch this entry from this machine: ACTION_SYNC_FILE behind a
    // routing header to it, sent through the folder's gateway session without waiting for an
    // answer (its acknowledgement sets SyncAcknowledged through the listing's handler). Nothing
    // unless the folder is LoggedOn.
    void SyncWithPeers(std::string const& machine_id);

    // Stamps LastPopulate on the entry and its ancestors up to its folder; the repeat guard of
    // listings measures from the monotonic stamp taken with it.
    void SetLastPopulate(platform::TDateTime time);
    std::optional<std::chrono::steady_clock::time_point> LastPopulateTick() const;
    // Forgets when the entry was last listed (LastPopulate 0), so that its next listing is not
    // held back by the repeat guard.
    void ClearCache();

    // The entry of Root's tree at the relative Path (its first "\" dropped, then names matched
    // with case, an empty segment meaning the current entry); null when none.
    static std::shared_ptr<TVaskFile> FindFileByPath(std::string_view path, std::shared_ptr<TVaskFile> const& root);

    // ---- Versions

    // -1 when A is shown rather than B, 1 when B is, 0 when neither: by the version times with
    // the clock offsets (files only), then local before remote, then cached before not cached.
    static int CompareVersions(TVaskFile const& a, TVaskFile const& b);
    // Exchanges the entry's contents with those of its first current sibling that is newer.
    TVaskFile& GetNewer();

    // ---- Remote listing (core/remote_listing.h)

    std::int32_t PendingLists() const
    {
        return pending_lists_.load();
    }
    // Sets PendingLists; a drop signals the folder's FFileListEvent.
    void SetPendingLists(std::int32_t count);
    // Lowers PendingLists by one, then signals the folder's FFileListEvent.
    void ReleasePendingList();

    // ---- Fields (guarded by the tree lock)

    bool IsLocal = true;
    std::string SearchMask; // folders only
    std::string RelativePath;
    std::int32_t OverlayIndex = -1;
    std::string MachineID;
    std::string UserId;
    std::string ComputerName;
    double ClockOffset = 0; // days: local clock minus the contributing machine's
    std::string RemoteHomePath;
    platform::TDateTime LastPopulate = 0;
    std::int32_t UpdateState = UpdateCurrent;
    bool SyncAcknowledged = false;
    // How the entry's last remote listing failed; none when it did not.
    std::optional<ListingFailure> LastListingFailure;
    std::int32_t RecvPort = 0;
    std::string RecvAddress;
    std::int32_t LocalPort = 0;
    std::string LocalAddress;
    // The item identifier a client stored with the entry (the explorer's); freed with the entry.
    std::vector<std::uint8_t> Pidl;

protected:
    // The part of construction that needs the entry's shared owner.
    void Initialize(std::shared_ptr<TVaskFile> const& parent);
    // A folder is its own parent and root and makes the tree lock.
    void InitializeAsFolder();

private:
    friend class TVaskFiles;

    // What every entry of one tree shares: the tree lock, and a count (guarded by it) that moves
    // on whenever an entry a list's key index may hold is renamed; a list whose index was built
    // at another count builds it anew.
    struct TreeShared
    {
        TreeMutex Mutex;
        std::uint64_t KeyGeneration = 0;
        bool Indexed = true; // under Mutex
    };

    std::string JunctionDir() const;
    std::string FolderHomePath() const;
    void ShareTree(std::shared_ptr<TreeShared> tree);
    // Called under the tree lock when the name may change: lists that key the entry drop their
    // index.
    void NameChanging();

    std::weak_ptr<TVaskFile> parent_;
    std::weak_ptr<TVaskFolder> root_;
    std::shared_ptr<TreeShared> tree_;
    std::shared_ptr<TreeMutex> tree_mutex_; // tree_->Mutex, kept alive by tree_
    std::unique_ptr<TVaskFiles> files_;
    std::unique_ptr<TVaskFiles> siblings_;
    std::unique_ptr<TMetadata> metadata_;
    TSearchRec search_rec_;
    mutable std::string id_; // empty until a GUID is asked for or a real Id is set
    TQxFileIds::SlotNumber slot_ = TQxFileIds::NoSlot;
    std::atomic<std::int32_t> pending_lists_{ 0 };
    std::optional<std::chrono::steady_clock::time_point> last_populate_tick_;
    bool keyed_ = false; // a list's key index has held the entry's name
};

// An owning list of entries: a directory's children or an entry's siblings. Every operation
// takes the owner's tree lock.
class TVaskFiles
{
public:
    explicit TVaskFiles(TVaskFile& owner);

    TVaskFiles(TVaskFiles const&) = delete;
    TVaskFiles& operator=(TVaskFiles const&) = delete;

    TVaskFile& Owner() const
    {
        return owner_;
    }

    std::size_t Count() const;
    std::shared_ptr<TVaskFile> Item(std::size_t index) const;
    // A snapshot: the entries stay alive as long as the caller holds them.
    std::vector<std::shared_ptr<TVaskFile>> Items() const;
    std::size_t CountNotLocal() const;

    void Add(std::shared_ptr<TVaskFile> entry);
    void Delete(std::size_t index);
    void Clear();

    // Merges a newly read entry and takes it over (kept or dropped): a new name is appended; a
    // stale listed entry takes the new contents; otherwise the new version replaces the sibling
    // of the same machine or remote file name, or becomes a new sibling. Then the listed entry
    // shows the newest version. True when the list gained an entry or the listed entry now
    // shows a version with another Id. A new name beyond MaxListEntries, or a new sibling beyond
    // MaxSiblings, is dropped.
    bool AddOrReplace(std::shared_ptr<TVaskFile> entry);

    // Every entry and every sibling stale.
    void MarkAllStale();
    // Drops the stale entries, and the stale siblings of the current ones.
    void EndUpdate();

    // The entry's name without any directory part.
    static std::string KeyOf(TVaskFile const& entry);
    // The first entry whose key equals Key, compared with case (names decide which file is
    // meant); -1 when none. Amortised O(1): the first lookup builds a key index that appends keep
    // up and every other change of the list, or the renaming of an entry it holds, drops.
    int IndexOfKey(std::string_view key) const;

    // Set by the automation library; the model never calls it.
    std::function<void()> OnChange;

private:
    friend class TVaskFile;

    struct KeyHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept
        {
            return std::hash<std::string_view>{}(key);
        }
    };

    TreeLock Guard() const;

    // Appends Entry; a key index in use takes its key (Key when the caller has built it).
    void Append(std::shared_ptr<TVaskFile> entry, std::string const* key);
    // Called under the tree lock. KeyIndexReady: true when the key index matches the list, else
    // builds it; false when it cannot be kept (an entry of another tree, whose renames it would
    // miss), and lookups scan the list.
    bool KeyIndexReady() const;
    bool KeyIndexCurrent() const;
    void DropKeyIndex() const;

    TVaskFile& owner_;
    std::vector<std::shared_ptr<TVaskFile>> items_;
    // Each key's first index in items_; in use only while key_index_live_ and no entry of the tree
    // was renamed since it was built. Never more keys than entries.
    mutable std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> key_index_;
    mutable bool key_index_live_ = false;
    mutable std::uint64_t key_generation_ = 0;
};

} // namespace qx
