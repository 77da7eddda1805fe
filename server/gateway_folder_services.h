// The gateway's own services for shared folders: owners register the folders they publish and
// members the folders they joined; members find a folder by Id or name and log on to it, decided
// by this machine's access policies and the credentials the owner registered; contributors
// publish the file list of each folder path, which the gateway keeps in its file-list cache, and
// members fetch everybody's list of a path from that cache.
//
// Identifiers from peers are checked before they name anything: a FolderID must be braced GUID
// text before it names a cache folder, a registry key or a registration.
//
// Lock order: the remote registrations' lock, then the policies' lock; both are left before the
// gateway's membership lock and the folder list's lock are taken, and before any reply is sent
// (a peer that reads slowly must not hold up the others' logons). Cache files are read and
// written without a lock: each is replaced whole by a rename, and two contributors never share
// one. What listings send for each list is kept ready in the listing cache (its own lock, taken
// alone).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions.h"
#include "core/policies.h"
#include "core/record_stream.h"
#include "server/gateway_lists.h"
#include "server/listing_cache.h"
#include "server/remotes.h"

namespace qx
{

class TQxGateway;

// A file list is not stored when that would leave less free space than this on the file system
// of the cache, nor fewer free file slots (inodes) than the second, on a file system that counts
// them: contributors cannot fill the gateway's disk, nor use up its files with tiny lists.
inline constexpr std::uint64_t DefaultCacheDiskReserve = 256ull * 1024 * 1024;
inline constexpr std::uint64_t DefaultCacheFileReserve = 16384;

// The owner registrations of other machines that the gateway keeps (in the registry, for good):
// at most this many of one machine, and of all other machines together; a new folder beyond them
// is refused. A registration still waiting under the gateway's own MachineID counts as another
// machine's (any peer can announce that MachineID).
inline constexpr std::size_t DefaultMaxRegistrationsPerMachine = 64;
inline constexpr std::size_t DefaultMaxRemoteRegistrations = 1024;

// What the folder services decide from and store into; tests give their own.
struct GatewayFolderStores
{
    TQxRemoteFolderCollection* Remotes = &gQxRemoteFolders;
    TQxPoliceList* Policies = &gQxPoliceList;
    std::mutex* PoliciesLock = &gQxPoliciesLock;
    std::uint64_t CacheDiskReserve = DefaultCacheDiskReserve;
    // The most bytes the listing cache holds.
    std::size_t ListingCacheBytes = DefaultListingCacheBytes;
    std::size_t MaxRegistrationsPerMachine = DefaultMaxRegistrationsPerMachine;
    std::size_t MaxRemoteRegistrations = DefaultMaxRemoteRegistrations;
    // What other machines' requests may file in the policies.
    TQxRequestBounds RequestBounds{};
    std::uint64_t CacheFileReserve = DefaultCacheFileReserve;
};

// The handlers of the folder actions. They run on the requesting connection's thread and answer
// through the gateway's reply senders on that connection; an exception in one is logged and
// answered with the generic error 12 (action 80).
class TQxGWFolderServices
{
public:
    using Peer = GatewayPeer;

    TQxGWFolderServices(TQxGateway& gateway, GatewayFolderStores stores);

    TQxGWFolderServices(TQxGWFolderServices const&) = delete;
    TQxGWFolderServices& operator=(TQxGWFolderServices const&) = delete;

    void GWACTION_LOGON_TO_FOLDER(TQxGWSender const& sender, MemoryStream& body, Peer const& connection);
    void GWACTION_REGISTER_FOLDER(TQxGWSender const& sender, MemoryStream& body, Peer const& connection);
    void GWACTION_UNREGISTER_FOLDER(TQxGWSender const& sender, MemoryStream& body, Peer const& connection);
    void GWACTION_FIND_FOLDER(TQxGWSender const& sender, MemoryStream& body, Peer const& connection);
    void GWACTION_FILELIST_MD5(TQxGWSender const& sender, MemoryStream& body, Peer const& connection);
    void GWACTION_FILELIST_SEND(TQxGWSender const& sender, MemoryStream& body, Peer const& connection);
    void GWACTION_QUERY_FILELIST(TQxGWSender const& sender, MemoryStream& body, Peer const& connection);

    // Whether a file request relayed for the sender may pass: ACTION_RECEIVE_FILE (a file, a
    // thumbnail, a music feed) needs read access to the folder its record names, ACTION_SYNC_FILE
    // (fetch a file of the sender into the folder) collaboration access, decided as a logon of
    // the sender's machine to that folder would be. The gateway's own machine (Own) and the
    // folder's owner, while its registration is allowed, keep every right. Gives 0 to pass, else
    // the code to answer: 15 (refused, also for a folder this gateway has no registration of or
    // a record that cannot be read) or 14 (the owner is being asked). Body is read from its
    // position on.
    std::int32_t FileRequestCode(TQxGWSender const& sender, std::int32_t action, MemoryStream& body, bool own);

    // The actions FileRequestCode decides.
    static bool IsFileRequest(std::int32_t action)
    {
        return action == ACTION_RECEIVE_FILE || action == ACTION_SYNC_FILE;
    }

    TQxListingCache& Listings()
    {
        return listings_;
    }

private:
    // Runs one handler between its ENTER and LEAVE lines (at TraceLevel); an exception is logged
    // as "ERROR. TQxGateway.<handler><separator>Error:<message>" and answered with the generic
    // error 12.
    void Run(
        std::string_view handler,
        std::string_view error_separator,
        int trace_level,
        Peer const& connection,
        std::function<void()> const& work);

    // A registration found by FIND_FOLDER, or the error code; decided under the registrations'
    // lock, answered after it.
    struct Found
    {
        std::int32_t Code = 0;
        std::string Id;
        std::string Name;
    };
    Found FindRegistration(std::string const& folder_id, std::string const& folder_name);

    // The answer to a logon (0 for ACK), decided under the registrations' lock.
    std::int32_t LogonCode(TQxGWSender const& sender, LogonToFolderRecord const& record, bool own);

    // Whether the sender is the registration's owner. The gateway's own MachineID counts only
    // over a connection of the gateway's own machine (Own): any peer can announce it.
    bool IsOwner(TQxRemoteFolderItem const& item, TQxGWSender const& sender, bool own) const;

    // The owner that keeps every right: the sender is the owner and its registration is allowed.
    bool IsAllowedOwner(TQxRemoteFolderItem const& item, TQxGWSender const& sender, bool own) const;

    // Whether the sender's lists of the folder may carry attribute definitions: it is the
    // folder's accepted owner. Takes the registrations' lock.
    bool MaySendDefinitions(TQxGWSender const& sender, std::string const& folder_id, bool own);

    // Under the policies' lock, held by the caller: files the sender's request for the folder
    // (TQxPoliceList::AddRequest within RequestBounds); false when it cannot be filed.
    bool FileAccessRequest(
        TQxGWSender const& sender,
        std::string const& folder_id,
        std::string const& folder_name,
        bool collaboration);

    // Under the policies' lock: the level decides (refused: 15, waiting for the owner: 14, else
    // 0); a machine new to the folder is filed, which may ask this machine's user. A request
    // that cannot be filed is refused.
    std::int32_t AccessCode(
        TQxGWSender const& sender,
        std::string const& folder_id,
        std::string const& folder_name,
        bool collaborator);

    // Under the policies' lock: whether another machine may hold a folder as its owner. A folder
    // held by another owner (TakesOver) needs read and collaboration access, one of its own
    // read access: 0 when allowed, 15 when either level refuses or the request cannot be filed,
    // else 14 (the machine is filed, and this machine's user may be asked).
    std::int32_t OwnerAccessCode(
        TQxGWSender const& sender,
        std::string const& folder_id,
        std::string const& folder_name,
        bool takes_over);

    // Under the registrations' lock: whether the gateway may keep one more registration of
    // this other machine.
    bool HasRoomForRegistration(std::string const& machine_id);

    // Under the registrations' lock: the answer to a registration (0 for ACK). The gateway's own
    // machine (Own) registers as it likes, and so does an owner whose registration is allowed.
    // Another machine's new folder is kept and waits (14) at its first registration, and is
    // allowed at a later one once the machine may read it; a folder held by another owner is a
    // request for the folder, which changes nothing until the policies allow it every right.
    // Refused: 15. A member's needs the folder registered and collaboration access.
    std::int32_t RegistrationCode(
        TQxGWSender const& sender,
        std::string const& folder_id,
        RegisterFolderRecord const& record,
        bool own);

    // Whether the sender may fetch the folder's listing (0), decided as a browse logon would be:
    // refused 15, waiting for the owner 14. The gateway's own machine and the folder's allowed
    // owner always may.
    std::int32_t ListingCode(TQxGWSender const& sender, std::string const& folder_id, bool own);

    // Files the sender's registration in the folder list, unless the sender's machine was
    // forgotten meanwhile (its registration would then outlive it).
    void FileRegistration(
        TQxGWSender const& sender,
        std::string const& folder_id,
        std::string const& folder_name,
        TQxGWFolderMachineNode const& logon);

    // The cache file of one contributor's list of one path; "" when an identifier is not braced
    // GUID text.
    std::string CacheFileName(
        std::string_view folder_id,
        std::string_view machine_id,
        std::string_view path,
        bool create_dir) const;

    // The trimmed FolderID of a cache request; when it is not braced GUID text, the request is
    // answered with the error 5 (the error record alone) and nothing is given.
    std::optional<std::string> CacheFolderID(std::string_view folder_id, std::int32_t action, Peer const& connection);

    // "Sender:%s Role:%s - MachineID:%s FolderID:%s PathName:%s FileCache:%s" (level 7).
    void LogCacheFile(
        TQxGWSender const& sender,
        std::string_view folder_id,
        std::string_view path,
        std::string_view cache) const;

    // The cached list, or nothing when it cannot be read.
    std::optional<std::vector<std::uint8_t>> ReadCache(std::string const& file_name) const;

    // The stored list of MachineID's cache file: from the listing cache, else read from the file
    // and kept; with LogReads, two level-7 lines name it before and after the read, either way.
    // Null when the file cannot be read or its list does not speak for MachineID.
    TQxListingCache::List StoredList(std::string const& cache, std::string_view machine_id, bool log_reads = false);

    // The payload size of the listing message that carries a coded list to a requester that
    // wrote FolderID and RelativePath so, at the most a sequence number can add.
    static std::size_t ListingPayloadSize(SendFileListRecord const& record, TQxStoredList::Coded const& list);

    // For a list being stored: nothing when its listing message fits uncompressed, the deflated
    // list when only that fits (at level 1, or level 9 when only that fits); throws when no
    // listing message could carry it.
    static std::optional<DeflatedPart> PartForListing(
        std::string const& folder_id,
        std::string const& relative_path,
        std::span<std::uint8_t const> list);

    // Throws when storing `size` bytes would leave less than the reserves free.
    void CheckDiskReserve(std::size_t size);

    void Log(int level, std::string_view text) const;
    bool Logs(int level) const;

    TQxGateway& gateway_;
    GatewayFolderStores const stores_;
    TQxListingCache listings_;

    mutable std::mutex cache_root_mutex_;
    mutable std::string cache_root_; // GetFileListCacheDir() as last read

    // The free space and file slots last seen on the cache's file system, and what stores took
    // since: the file system is asked again only when they come near a reserve or the look is
    // old.
    std::mutex reserve_mutex_;
    std::chrono::steady_clock::time_point reserve_seen_{};
    std::uint64_t reserve_available_ = 0;
    std::uint64_t reserve_spent_ = 0;
    bool files_counted_ = false; // the file system counts its file slots
    std::uint64_t files_available_ = 0;
    std::uint64_t files_spent_ = 0;
};

} // namespace qx
