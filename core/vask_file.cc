/*
 * Implements the listing tree of a shared folder. Each TVaskFile is one file or directory held in
 * its parent's files list (TVaskFiles), and other listings of the same name are kept in its
 * siblings list. All entries of one tree share a TreeShared block: its mutex is what Guard locks,
 * its Indexed flag chooses how Ids are made, and its KeyGeneration tells every list when its
 * name-to-index map is stale. Local, remote and cache paths come from the root TVaskFolder's
 * settings joined with RelativePath. A reload runs MarkAllStale, then AddOrReplace for each
 * received entry, which files it or updates a sibling and lets GetNewer swap the newest copy into
 * place, then EndUpdate, which drops what was not seen again.
 */
#include "core/vask_file.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/actions.h"
#include "core/client.h"
#include "core/envelope.h"
#include "core/metadata.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "core/vask_folder.h"
#include "platform/identity.h"
#include "platform/text.h"
#include "platform/wire_path.h"

namespace qx
{

namespace
{

// Find data layout (see platform/directory_search.h): last-write FILETIME at 20, size high
// word at 28, low word at 32, all little-endian.
constexpr std::size_t LastAccessOffset = 12;
constexpr std::size_t LastWriteOffset = 20;
constexpr std::size_t SizeHighOffset = 28;
constexpr std::size_t SizeLowOffset = 32;
// The spans from LastAccessOffset to LastWriteOffset, from ReservedOffset to FileNameOffset, and
// from PaddingOffset to the end are the ones SetSearchRec clears.
constexpr std::size_t ReservedOffset = 36;
constexpr std::size_t FileNameOffset = 44;
constexpr std::size_t PaddingOffset = 318;

// An unsigned little-endian field of find data.
template<typename T>
T ReadLE(std::span<std::uint8_t const> bytes, std::size_t at)
{
    // Bytes are taken from the highest address down, each shifted in below the earlier ones, so
    // bytes 01 02 03 04 read as 0x04030201 for a uint32_t.
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
    {
        value = static_cast<T>((value << 8) | bytes[at + i]);
    }
    return value;
}

// DOS date-times run from 1980 to 2107; file times outside this window (peers send any value)
// have no DOS form and are not converted at all.
constexpr std::uint64_t FileTimeTicksPerSecond = 10000000ULL;
constexpr std::uint64_t EarliestVersionFileTime = platform::FileTimeUnixEpoch; // 1970
constexpr std::uint64_t LatestVersionFileTime = platform::FileTimeUnixEpoch +
    4418064000ULL * FileTimeTicksPerSecond; // 2110

} // namespace

bool IsVersionFileTime(std::uint64_t file_time)
{
    // Both bounds are inclusive; a zero time from a peer falls outside them and gets no version
    // time.
    return file_time >= EarliestVersionFileTime && file_time <= LatestVersionFileTime;
}

double VersionTimeOf(std::uint64_t file_time)
{
    if (!IsVersionFileTime(file_time))
    {
        return -1.0;
    }
    // The time goes through its DOS form, which keeps seconds in steps of two, so times that
    // differ by less than a step may compare equal. A result of -1.0 marks a time without a DOS
    // form.
    auto const dos = platform::ToDosDateTime(platform::FileTimeToDateTime(file_time));
    if (!dos)
    {
        return -1.0;
    }
    return platform::FromDosDateTime(*dos).value_or(-1.0);
}

namespace
{

// Base joined with a wire relative path, as a local directory ending in "/"; empty when the
// relative path is unsafe. The entries of one list share their directory, so the last join of
// each thread is remembered.
std::string LocalDirectory(std::string const& base, std::string_view relative)
{
    struct LastJoin
    {
        std::string Base;
        std::string Relative;
        std::string Result;
        bool Valid = false;
    };
    // Being thread_local, the cache needs no lock. A hit needs the same base and the same relative
    // text, and a failed join is cached as empty too.
    thread_local LastJoin last;
    if (last.Valid && last.Base == base && last.Relative == relative)
    {
        return last.Result;
    }
    auto const joined = platform::WireToLocal(base, relative);
    last.Base = base;
    last.Relative = std::string(relative);
    last.Result = joined ? platform::WithTrailingSlash(joined->string(), platform::EmptyPath::StaysEmpty) :
                           std::string{};
    last.Valid = true;
    return last.Result;
}

// The owner's text: its directory with the relative path's segments appended, "/"-separated.
std::string OwnerDirectory(std::string base, std::string_view relative)
{
    std::size_t start = 0;
    while (start < relative.size())
    {
        std::size_t end = relative.find('\\', start);
        if (end == std::string_view::npos)
        {
            end = relative.size();
        }
        if (end > start)
        {
            base = platform::WithTrailingSlash(std::move(base), platform::EmptyPath::StaysEmpty) +
                std::string(relative.substr(start, end - start)) + "/";
        }
        start = end + 1;
    }
    return base;
}

} // namespace

// ---- Search records and version times

TSearchRec TSearchRec::FromSearchEntry(platform::SearchEntry const& entry)
{
    TSearchRec rec;
    rec.Time = entry.Time;
    // Keeps only the low 32 bits of the entry's size, read as signed; the full size stays in the
    // find data for FindDataSize64.
    rec.Size = static_cast<std::int32_t>(static_cast<std::uint32_t>(entry.Size));
    rec.Attr = entry.Attr;
    rec.Name = entry.Name;
    rec.ExcludeAttr = entry.ExcludeAttr;
    rec.FindData = platform::EncodeFindData(entry.Data);
    return rec;
}

double VersionTime(std::span<std::uint8_t const, platform::FindDataSize> find_data)
{
    return VersionTimeOf(ReadLE<std::uint64_t>(find_data, LastWriteOffset));
}

std::uint64_t FindDataSize64(std::span<std::uint8_t const, platform::FindDataSize> find_data)
{
    // The high word is shifted up 32 bits and joined with the low word, e.g. high 1 and low 5 give
    // 4294967301.
    return (static_cast<std::uint64_t>(ReadLE<std::uint32_t>(find_data, SizeHighOffset)) << 32) |
        ReadLE<std::uint32_t>(find_data, SizeLowOffset);
}

// ---- TVaskFile

std::shared_ptr<TVaskFile> TVaskFile::Create(std::shared_ptr<TVaskFile> const& parent)
{
    // make_shared gives shared ownership from the start, which weak_from_this in SetId and
    // GetNewer relies on.
    auto entry = std::make_shared<TVaskFile>(PrivateTag{});
    entry->Initialize(parent);
    return entry;
}

std::shared_ptr<TVaskFile> TVaskFile::Create(
    std::shared_ptr<TVaskFile> const& parent,
    TSearchRec const& search_rec,
    std::string relative_path)
{
    auto entry = Create(parent);
    // RelativePath is set before SetSearchRec, because in an indexed tree SetSearchRec builds the
    // Id from the cache file name, which depends on RelativePath.
    entry->RelativePath = std::move(relative_path);
    entry->SetSearchRec(search_rec);
    return entry;
}

// files_ holds the children; siblings_ holds the other listings that AddOrReplace filed under this
// entry's key.
TVaskFile::TVaskFile(PrivateTag)
    : files_(std::make_unique<TVaskFiles>(*this))
    , siblings_(std::make_unique<TVaskFiles>(*this))
{
}

TVaskFile::~TVaskFile()
{
    // Leaving the global Id index on destruction keeps no slot in gQxFileIds for an entry that is
    // gone.
    if (slot_ != TQxFileIds::NoSlot)
    {
        gQxFileIds.Remove(slot_);
    }
}

void TVaskFile::Initialize(std::shared_ptr<TVaskFile> const& parent)
{
    parent_ = parent;
    // root_ is the parent itself when the parent is a folder, and otherwise the parent's root; an
    // entry without a parent has none.
    root_ = GetRootFolder(parent);
    // A child joins its parent's tree, and so its mutex; an entry without a parent starts a tree
    // of its own.
    ShareTree(parent ? parent->tree_ : std::make_shared<TreeShared>());
    if (auto const root = root_.lock())
    {
        auto const lock = root->Guard();
        UserId = root->UserId;
        ComputerName = root->ComputerName;
        RemoteHomePath = root->ReadSettings([](FolderSettings const& s) { return s.HomePath; });
        MachineID = root->MachineID; // this machine's GlobalId, taken when the folder was made
    }
    else
    {
        MachineID = GetGlobalId();
    }
    metadata_ = std::make_unique<TMetadata>(*this);
}

void TVaskFile::InitializeAsFolder()
{
    // A folder is its own parent and root, which ends the walk in SetLastPopulate.
    // shared_from_this needs the folder to be owned by a shared_ptr already.
    parent_ = weak_from_this();
    root_ = std::static_pointer_cast<TVaskFolder>(shared_from_this());
    ShareTree(std::make_shared<TreeShared>());
    MachineID = GetGlobalId();
    metadata_ = std::make_unique<TMetadata>(*this);
}

void TVaskFile::ShareTree(std::shared_ptr<TreeShared> tree)
{
    // The aliasing constructor makes the mutex pointer share ownership of the whole TreeShared
    // block, so the mutex lives as long as any entry that can lock it.
    tree_mutex_ = std::shared_ptr<TreeMutex>(tree, &tree->Mutex);
    tree_ = std::move(tree);
}

void TVaskFile::NameChanging()
{
    // Only an entry recorded in some list's key index bumps the tree's KeyGeneration; every list
    // of that tree then finds its index out of date and rebuilds it.
    if (keyed_)
    {
        ++tree_->KeyGeneration;
    }
}

std::string TVaskFile::GetName() const
{
    auto const lock = Guard();
    return search_rec_.Name;
}

std::string TVaskFile::Id() const
{
    auto const lock = Guard();
    // A new entry's GUID is made when first asked for: most entries get their real Id at once.
    if (id_.empty())
    {
        // In an indexed tree, a named entry's Id is the MD5 of its cache file name, so the same
        // file gets the same Id on every reload; otherwise a fresh GUID is used.
        id_ = tree_->Indexed || search_rec_.Name.empty() ? platform::NewGuidText() : StringMD5(GetCacheFileName());
    }
    return id_;
}

void TVaskFile::KeepOutOfIndex()
{
    auto const lock = Guard();
    // From then on the whole tree gives GUIDs to unnamed or new entries, and SetSearchRec no
    // longer registers Ids.
    tree_->Indexed = false;
}

void TVaskFile::SetId(std::string const& new_id)
{
    auto const lock = Guard();
    // An entry holds at most one slot: a registered entry is re-keyed, and an unregistered one
    // gets its first slot.
    if (slot_ != TQxFileIds::NoSlot)
    {
        gQxFileIds.Rekey(slot_, new_id);
    }
    else
    {
        slot_ = gQxFileIds.Add(new_id, weak_from_this());
    }
    id_ = new_id;
}

TQxFileIds::SlotNumber TVaskFile::IndexSlot() const
{
    auto const lock = Guard();
    return slot_;
}

void TVaskFile::LeaveIndex()
{
    auto const lock = Guard();
    gQxFileIds.Remove(slot_);
    slot_ = TQxFileIds::NoSlot;
}

TSearchRec TVaskFile::GetSearchRec() const
{
    auto const lock = Guard();
    return search_rec_;
}

TSearchRec& TVaskFile::MutableSearchRec()
{
    auto const lock = Guard();
    // The caller may change Name through the returned reference, so the key generation is bumped
    // in advance.
    NameChanging();
    return search_rec_;
}

void TVaskFile::SetSearchRec(TSearchRec const& search_rec)
{
    auto const lock = Guard();
    // Only a real rename makes the key indexes stale.
    if (search_rec_.Name != search_rec.Name)
    {
        NameChanging();
    }
    search_rec_.Time = search_rec.Time;
    search_rec_.Size = search_rec.Size;
    search_rec_.Attr = search_rec.Attr;
    search_rec_.Name = search_rec.Name;
    search_rec_.ExcludeAttr = search_rec.ExcludeAttr;
    // The attributes, creation and last-write times, size and names are kept; the last-access
    // time, the reserved words and the padding are cleared.
    search_rec_.FindData = search_rec.FindData;
    auto const clear = [&](std::size_t from, std::size_t to)
    {
        std::fill(search_rec_.FindData.begin() + from, search_rec_.FindData.begin() + to, 0);
    };
    clear(LastAccessOffset, LastWriteOffset);
    clear(ReservedOffset, FileNameOffset);
    clear(PaddingOffset, platform::FindDataSize);
    // In an indexed tree the Id follows the new name and path at once and is registered.
    // Otherwise, an unregistered entry forgets its Id so that Id() rebuilds it, while a registered
    // one keeps both its Id and its slot.
    if (tree_->Indexed)
    {
        SetId(StringMD5(GetCacheFileName()));
    }
    else if (slot_ == TQxFileIds::NoSlot)
    {
        id_.clear(); // made from the new name when asked for
    }
}

// Calls F on every pair of fields that Assign copies.
template<typename Self, typename Other, typename F>
void ForEachAssignedField(Self& a, Other& b, F&& f)
{
    f(a.IsLocal, b.IsLocal);
    f(a.MachineID, b.MachineID);
    f(a.UserId, b.UserId);
    f(a.ComputerName, b.ComputerName);
    f(a.RemoteHomePath, b.RemoteHomePath);
    f(a.ClockOffset, b.ClockOffset);
    f(a.RelativePath, b.RelativePath);
    f(a.OverlayIndex, b.OverlayIndex);
    f(a.LastPopulate, b.LastPopulate);
    f(a.RecvPort, b.RecvPort);
    f(a.RecvAddress, b.RecvAddress);
    f(a.LocalPort, b.LocalPort);
    f(a.LocalAddress, b.LocalAddress);
}

void TVaskFile::Assign(TVaskFile const& source)
{
    if (&source == this)
    {
        return;
    }
    auto const lock = Guard();
    auto const source_lock = source.Guard();
    ForEachAssignedField(*this, source, [](auto& to, auto const& from) { to = from; });
    if (search_rec_.Name != source.search_rec_.Name)
    {
        NameChanging();
    }
    search_rec_ = source.search_rec_;
    // source.Id() may create the source's Id now; both entries end with the same Id, and this
    // entry's slot, if it has one, is re-keyed to it.
    std::string source_id = source.Id();
    if (id_ != source_id)
    {
        id_ = std::move(source_id);
        if (slot_ != TQxFileIds::NoSlot)
        {
            gQxFileIds.Rekey(slot_, id_);
        }
    }
}

void TVaskFile::SetLocalAddress(std::string const& host)
{
    // The name lookup runs before the lock is taken, so a slow resolver does not hold up the whole
    // tree.
    std::string resolved = host.empty() ? std::string{} : ResolveHost(host);
    auto const lock = Guard();
    LocalAddress = std::move(resolved);
}

void TVaskFile::SetRecvAddress(std::string const& host)
{
    std::string resolved = host.empty() ? std::string{} : ResolveHost(host);
    auto const lock = Guard();
    RecvAddress = std::move(resolved);
}

std::shared_ptr<TVaskFile> TVaskFile::Parent() const
{
    return parent_.lock();
}

std::shared_ptr<TVaskFolder> TVaskFile::Root() const
{
    return root_.lock();
}

std::shared_ptr<TVaskFolder> TVaskFile::GetRootFolder(std::shared_ptr<TVaskFile> const& entry)
{
    if (!entry)
    {
        return nullptr;
    }
    // A folder is its own root; any other entry gives the root it stored.
    if (entry->IsFolder())
    {
        return std::static_pointer_cast<TVaskFolder>(entry);
    }
    return entry->Root();
}

void TVaskFile::Lock() const
{
    tree_mutex_->lock();
}

void TVaskFile::UnLock() const
{
    tree_mutex_->unlock();
}

TreeLock TVaskFile::Guard() const
{
    return TreeLock{ *tree_mutex_ };
}

// ---- Queries

bool TVaskFile::IsDirectory() const
{
    auto const lock = Guard();
    // A folder counts as a directory even without the directory attribute.
    return (search_rec_.Attr & platform::faDirectory) != 0 || IsFolder();
}

std::string TVaskFile::FolderHomePath() const
{
    auto const root = Root();
    return root ? root->ReadSettings([](FolderSettings const& s) { return s.HomePath; }) : std::string{};
}

std::string TVaskFile::JunctionDir() const
{
    auto const root = Root();
    return root ? root->ReadSettings([](FolderSettings const& s) { return s.JunctionDir; }) : std::string{};
}

std::string TVaskFile::GetHomePath() const
{
    auto const lock = Guard();
    return FolderHomePath();
}

std::string TVaskFile::GetLocalPath(std::size_t index) const
{
    auto const lock = Guard();
    // Index 0 is the home path, and 1 and up are the ';'-separated Paths: with Paths "a;b", 1
    // gives "a", 2 gives "b", and the count is 3.
    if (index == 0)
    {
        return FolderHomePath();
    }
    auto const root = Root();
    auto const paths = platform::SplitText(
        root ? root->ReadSettings([](FolderSettings const& s) { return s.Paths; }) : std::string{},
        ";",
        platform::EmptyPieces::KeptButTrailing);
    if (index > paths.size())
    {
        // The message shows the index into Paths, which is one less than the index asked for.
        throw std::out_of_range("List index out of bounds (" + std::to_string(index - 1) + ")");
    }
    return paths[index - 1];
}

std::size_t TVaskFile::GetLocalPathCount() const
{
    auto const lock = Guard();
    auto const root = Root();
    std::string const paths = root ? root->ReadSettings([](FolderSettings const& s) { return s.Paths; }) :
                                     std::string{};
    // The plus one counts the home path that index 0 stands for.
    return platform::SplitText(paths, ";", platform::EmptyPieces::KeptButTrailing).size() + 1;
}

std::string TVaskFile::GetFolderPath() const
{
    auto const lock = Guard();
    return LocalDirectory(FolderHomePath(), RelativePath);
}

std::string TVaskFile::GetRemotePath() const
{
    auto const lock = Guard();
    return OwnerDirectory(RemoteHomePath, RelativePath);
}

std::string TVaskFile::GetRemoteFileName() const
{
    auto const lock = Guard();
    return GetRemotePath() + search_rec_.Name;
}

std::string TVaskFile::GetCachePath() const
{
    auto const lock = Guard();
    std::string const directory = LocalDirectory(JunctionDir(), RelativePath);
    // A listed subdirectory's cache path is its own directory below the listing's; a file, or the
    // folder itself, gives the listing directory.
    if (IsDirectory() && !IsFolder() && !directory.empty())
    {
        return directory + search_rec_.Name + "/";
    }
    return directory;
}

std::string TVaskFile::GetCacheFileName() const
{
    // A directory's name and a file's both follow the directory that lists them: for a file,
    // GetCachePath is that directory.
    auto const lock = Guard();
    std::string const directory = LocalDirectory(JunctionDir(), RelativePath);
    return directory.empty() ? directory : directory + search_rec_.Name;
}

std::string TVaskFile::TempPathName() const
{
    // Any exception from GetTempDir yields an empty name, which IsCached treats as not cached.
    try
    {
        std::string const folder = GetTempDir();
        auto const lock = Guard();
        return folder + search_rec_.Name;
    }
    catch (std::exception const&)
    {
        return {};
    }
}

std::string TVaskFile::GetLocalFileName() const
{
    // When IsCached finds a matching temp copy, the name under the junction directory is given
    // instead of the one under the home path.
    if (IsCached())
    {
        return GetCacheFileName();
    }
    auto const lock = Guard();
    std::string const directory = GetFolderPath();
    return directory.empty() ? directory : directory + search_rec_.Name;
}

void TVaskFile::SyncWithPeers(std::string const& machine_id)
{
    Log(8, "TVaskFile.SyncWithPeers: ENTER");
    auto const folder = Root();
    // Nothing is sent unless the root folder exists and is logged on.
    if (!folder || !folder->LoggedOn)
    {
        return;
    }
    SyncFileRecord record;
    record.FolderID = folder->Id();
    record.FileName = GetLocalFileName();
    {
        auto const lock = Guard();
        record.RelativePath = RelativePath;
    }
    Log(8,
        "TVaskFile.SyncWithPeers: MachineID=" + platform::Quoted(machine_id) +
            " FolderID=" + platform::Quoted(record.FolderID) + " LocalFileName=" + platform::Quoted(record.FileName));
    MemoryStream body;
    // The body starts with the redirect header for machine_id, followed by the sync record.
    WriteRedirectHeader(machine_id, 0, body);
    WriteSyncFile(record, body);
    // Without a listing client, the message is dropped without notice.
    if (auto const client = folder->ListingClient())
    {
        client->WriteData(ACTION_SYNC_FILE, body.Bytes());
    }
    Log(8, "TVaskFile.SyncWithPeers: LEAVE");
}

bool TVaskFile::IsCached() const
{
    std::string const temp = TempPathName();
    if (temp.empty())
    {
        return false;
    }
    auto const found = platform::GetFindData(temp);
    if (!found)
    {
        return false;
    }
    // Cached means the temp copy has the same 64-bit size and the same version time as the
    // listing; a copy that is one byte longer does not count.
    std::uint64_t const size = (static_cast<std::uint64_t>(found->SizeHigh) << 32) | found->SizeLow;
    auto const lock = Guard();
    return size == FindDataSize64(search_rec_.FindData) &&
        VersionTimeOf(found->LastWriteTime) == VersionTime(search_rec_.FindData);
}

void TVaskFile::SetLastPopulate(platform::TDateTime time)
{
    // The tick is read before the lock; the same time and tick go to this entry and to each
    // parent, up to and including the folder.
    auto const tick = std::chrono::steady_clock::now();
    auto const lock = Guard();
    std::shared_ptr<TVaskFile> const self = shared_from_this();
    for (auto entry = self; entry;)
    {
        entry->LastPopulate = time;
        entry->last_populate_tick_ = tick;
        if (entry->IsFolder())
        {
            break;
        }
        entry = entry->Parent();
    }
}

std::optional<std::chrono::steady_clock::time_point> TVaskFile::LastPopulateTick() const
{
    auto const lock = Guard();
    return last_populate_tick_;
}

void TVaskFile::ClearCache()
{
    auto const lock = Guard();
    // A zero time and no tick make the entry count as never populated.
    LastPopulate = 0;
    last_populate_tick_.reset();
}

std::shared_ptr<TVaskFile> TVaskFile::FindFileByPath(std::string_view path, std::shared_ptr<TVaskFile> const& root)
{
    if (!root)
    {
        return nullptr;
    }
    auto const lock = root->Guard();
    // The first backslash-separated segment is skipped, as it stands for the root: "R\a\b" finds
    // child a of the root, then b among a's files. A path without a backslash gives the root, and
    // an empty segment stops the walk at the entry reached so far.
    std::size_t const first = path.find('\\');
    std::string_view rest = first == std::string_view::npos ? std::string_view{} : path.substr(first + 1);
    std::shared_ptr<TVaskFile> current = root;
    while (!rest.empty())
    {
        std::size_t const separator = rest.find('\\');
        std::string_view const segment = rest.substr(0, separator);
        if (segment.empty())
        {
            break;
        }
        std::shared_ptr<TVaskFile> next;
        for (auto const& child : current->files_->items_)
        {
            // Names are compared exactly, letter case included, and the first match wins.
            if (child->search_rec_.Name == segment)
            {
                next = child;
                break;
            }
        }
        if (!next)
        {
            return nullptr;
        }
        current = std::move(next);
        rest = separator == std::string_view::npos ? std::string_view{} : rest.substr(separator + 1);
    }
    return current;
}

// ---- Versions

int TVaskFile::CompareVersions(TVaskFile const& a, TVaskFile const& b)
{
    auto const lock = a.Guard();
    auto const other_lock = b.Guard();
    double const time_a = VersionTime(a.search_rec_.FindData);
    double const time_b = VersionTime(b.search_rec_.FindData);
    // Two files with different version times are ordered by time plus their own ClockOffset, newer
    // first: a at 100 and b at 90, both with offset 0, give -1. Equal times, or a directory, fall
    // through to the local copy and then to a cached one.
    if (time_a != time_b && (a.search_rec_.Attr & platform::faDirectory) == 0)
    {
        double const d = (time_a + a.ClockOffset) - (time_b + b.ClockOffset);
        // Adjusted times can still come out equal, which gives 0 without the later checks.
        return d > 0 ? -1 : d < 0 ? 1 : 0;
    }
    if (a.IsLocal)
    {
        return -1;
    }
    if (b.IsLocal)
    {
        return 1;
    }
    if (a.IsCached())
    {
        return -1;
    }
    if (b.IsCached())
    {
        return 1;
    }
    return 0;
}

TVaskFile& TVaskFile::GetNewer()
{
    auto const lock = Guard();
    for (auto const& sibling : siblings_->items_)
    {
        // A sibling that has not answered in this reload is not shown: EndUpdate drops it.
        if (sibling->UpdateState > 2 || CompareVersions(*this, *sibling) <= 0)
        {
            continue;
        }
        // Both Ids are made before the swap, so each is built from its own name and path rather
        // than from swapped fields.
        Id();
        sibling->Id();
        // The listed object takes the newer sibling's fields and keeps its place in the list and
        // its children, while the sibling takes the older fields.
        ForEachAssignedField(*this, *sibling, [](auto& a, auto& b) { std::swap(a, b); });
        if (search_rec_.Name != sibling->search_rec_.Name)
        {
            NameChanging();
            sibling->NameChanging();
        }
        std::swap(search_rec_, sibling->search_rec_);
        std::swap(id_, sibling->id_);
        // Each keeps its own slot, re-keyed to the Id it shows now.
        if (slot_ != TQxFileIds::NoSlot)
        {
            gQxFileIds.Rekey(slot_, id_);
        }
        else if (sibling->slot_ != TQxFileIds::NoSlot)
        {
            // If only the sibling was registered, this entry gets a slot too, so that the Id it
            // now shows can be found.
            slot_ = gQxFileIds.Add(id_, weak_from_this());
        }
        if (sibling->slot_ != TQxFileIds::NoSlot)
        {
            gQxFileIds.Rekey(sibling->slot_, sibling->id_);
        }
        // Each call swaps in at most one sibling, the first one found newer.
        break;
    }
    return *this;
}

// ---- Remote listing counters

void TVaskFile::SetPendingLists(std::int32_t count)
{
    // Lowering the count wakes waiters on the root's FFileListEvent; raising it, or setting the
    // same value, does not.
    std::int32_t const old = pending_lists_.exchange(count);
    if (count < old)
    {
        if (auto const root = Root())
        {
            root->FFileListEvent.Set();
        }
    }
}

void TVaskFile::ReleasePendingList()
{
    // Lowered before the signal, so a waiter woken by it sees the new count.
    pending_lists_.fetch_sub(1);
    if (auto const root = Root())
    {
        root->FFileListEvent.Set();
    }
}

// ---- TVaskFiles

TVaskFiles::TVaskFiles(TVaskFile& owner)
    : owner_(owner)
{
}

TreeLock TVaskFiles::Guard() const
{
    return owner_.Guard();
}

std::size_t TVaskFiles::Count() const
{
    auto const lock = Guard();
    return items_.size();
}

std::shared_ptr<TVaskFile> TVaskFiles::Item(std::size_t index) const
{
    auto const lock = Guard();
    // at throws std::out_of_range for an index past the end.
    return items_.at(index);
}

std::vector<std::shared_ptr<TVaskFile>> TVaskFiles::Items() const
{
    auto const lock = Guard();
    // A copy, so callers can walk it without holding the lock.
    return items_;
}

std::size_t TVaskFiles::CountNotLocal() const
{
    auto const lock = Guard();
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](auto const& entry) { return !entry->IsLocal; }));
}

void TVaskFiles::Add(std::shared_ptr<TVaskFile> entry)
{
    Append(std::move(entry), nullptr);
}

void TVaskFiles::Append(std::shared_ptr<TVaskFile> entry, std::string const* key)
{
    auto const lock = Guard();
    items_.push_back(std::move(entry));
    // The index is extended only while it is current; a stale or missing one is left for the next
    // IndexOfKey to rebuild.
    if (!KeyIndexCurrent())
    {
        return;
    }
    TVaskFile& added = *items_.back();
    // A rename of an entry from another tree would not bump this tree's KeyGeneration, so adding
    // one drops the index and lookups fall back to scanning.
    if (added.tree_ != owner_.tree_)
    {
        DropKeyIndex();
        return;
    }
    try
    {
        // try_emplace keeps an existing key's index, as the rebuild keeps the first of repeated
        // keys. If the insert throws, the index is dropped so that it never lacks an entry.
        key_index_.try_emplace(key ? *key : KeyOf(added), items_.size() - 1);
        added.keyed_ = true;
    }
    catch (...)
    {
        DropKeyIndex();
        throw;
    }
}

void TVaskFiles::Delete(std::size_t index)
{
    // removed is declared before the lock, so the entry is destroyed after the lock is released;
    // if it was the last reference, its destructor leaves gQxFileIds.
    std::shared_ptr<TVaskFile> removed;
    auto const lock = Guard();
    removed = std::move(items_.at(index));
    // Erasing shifts the later indices, so the index is dropped rather than patched.
    DropKeyIndex();
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TVaskFiles::Clear()
{
    std::vector<std::shared_ptr<TVaskFile>> removed;
    auto const lock = Guard();
    DropKeyIndex();
    removed.swap(items_);
}

std::string TVaskFiles::KeyOf(TVaskFile const& entry)
{
    std::string name = entry.GetName();
    // Only the part after the last slash or backslash is the key, e.g. "a\b.txt" gives "b.txt".
    std::size_t const separator = name.find_last_of("\\/");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

int TVaskFiles::IndexOfKey(std::string_view key) const
{
    auto const lock = Guard();
    // When no index can be built, the list is scanned and the first match is returned, as the
    // index would give.
    if (KeyIndexReady())
    {
        auto const found = key_index_.find(key);
        return found == key_index_.end() ? -1 : static_cast<int>(found->second);
    }
    for (std::size_t i = 0; i < items_.size(); ++i)
    {
        if (KeyOf(*items_[i]) == key)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool TVaskFiles::KeyIndexCurrent() const
{
    return key_index_live_ && key_generation_ == owner_.tree_->KeyGeneration;
}

bool TVaskFiles::KeyIndexReady() const
{
    if (KeyIndexCurrent())
    {
        return true;
    }
    DropKeyIndex();
    // Entries of another tree are not tracked by this tree's KeyGeneration, so no index is built
    // for a list that holds any.
    if (std::any_of(items_.begin(), items_.end(), [&](auto const& entry) { return entry->tree_ != owner_.tree_; }))
    {
        return false;
    }
    key_index_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i)
    {
        // The first of repeated keys keeps its index.
        key_index_.try_emplace(KeyOf(*items_[i]), i);
        items_[i]->keyed_ = true;
    }
    // The index stays valid until some keyed entry of the tree is renamed and the generation moves
    // on.
    key_generation_ = owner_.tree_->KeyGeneration;
    key_index_live_ = true;
    return true;
}

void TVaskFiles::DropKeyIndex() const
{
    key_index_live_ = false;
    // Its memory goes too: a list that shrank keeps no buckets for the entries it had.
    decltype(key_index_){}.swap(key_index_);
}

bool TVaskFiles::AddOrReplace(std::shared_ptr<TVaskFile> entry)
{
    if (!entry)
    {
        return false;
    }
    auto const lock = Guard();
    std::string const key = KeyOf(*entry);
    int const index = IndexOfKey(key);
    if (index < 0)
    {
        // A new key is refused once the list holds MaxListEntries; the caller gets false, the same
        // as for no change.
        if (items_.size() >= MaxListEntries)
        {
            return false;
        }
        Append(std::move(entry), &key);
        return true;
    }
    std::shared_ptr<TVaskFile> const listed = items_[static_cast<std::size_t>(index)];
    std::string const old_id = listed->Id();
    // An UpdateState above 2 marks a listed entry not yet seen in this reload; it is overwritten
    // in place by the new one.
    if (listed->UpdateState > 2)
    {
        listed->Assign(*entry);
        listed->UpdateState = UpdateCurrent;
    }
    else
    {
        entry->UpdateState = UpdateCurrent;
        std::string const remote_name = entry->GetRemoteFileName();
        auto& siblings = listed->Siblings().items_;
        bool replaced = false;
        // Siblings are searched from the end; one from the same machine, or with the same remote
        // file name, is updated rather than a second one added.
        for (std::size_t i = siblings.size(); i-- > 0;)
        {
            auto const& sibling = siblings[i];
            if (sibling->MachineID == entry->MachineID || sibling->GetRemoteFileName() == remote_name)
            {
                sibling->Assign(*entry);
                sibling->UpdateState = UpdateCurrent;
                replaced = true;
                break;
            }
        }
        // A new sibling beyond MaxSiblings is not kept.
        if (!replaced && siblings.size() < MaxSiblings)
        {
            listed->Siblings().Append(entry, &key);
        }
    }
    entry.reset();
    // GetNewer may swap a newer sibling into the listed entry; the result tells the caller whether
    // the Id it shows changed.
    listed->GetNewer();
    return listed->Id() != old_id;
}

void TVaskFiles::MarkAllStale()
{
    auto const lock = Guard();
    for (auto const& entry : items_)
    {
        entry->UpdateState = UpdateStale;
        for (auto const& sibling : entry->Siblings().items_)
        {
            sibling->UpdateState = UpdateStale;
        }
    }
}

void TVaskFiles::EndUpdate()
{
    auto const lock = Guard();
    DropKeyIndex();
    try
    {
        // The walk runs from the end, so erasing leaves the indices still to visit unchanged. Only
        // entries that stay have their siblings pruned.
        for (std::size_t i = items_.size(); i-- > 0;)
        {
            auto const& entry = items_[i];
            if (entry->UpdateState > 2)
            {
                items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            // The siblings' index is dropped first, because their vector is then erased directly.
            entry->Siblings().DropKeyIndex();
            auto& siblings = entry->Siblings().items_;
            for (std::size_t j = siblings.size(); j-- > 0;)
            {
                if (siblings[j]->UpdateState > 2)
                {
                    siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(j));
                }
            }
        }
    }
    catch (std::exception const& error)
    {
        // A failure is logged and ends the pruning where it stopped; the index was already
        // dropped, so the next lookup rebuilds it.
        Log(8, std::string("TVaskFiles.EndUpdate: EXCEPTION ") + error.what());
    }
}

} // namespace qx
