// The gateway's bookkeeping: which connections of which machine serve which role and are free to
// carry a relayed message, each machine's identity, addresses and clock offset, the folders that
// machines registered, and the ReferenceIDs by which the gateway names its connections on the
// wire.
//
// Connections, machine entries and folder nodes are shared: one that a thread found stays alive
// while it uses it, also when another thread removes it from its list meanwhile.
//
// Lock order: the machine list's lock, then a connection list's lock (TQxCommList), then an
// entry's own lock; the folder list's lock, then a node's lock. The folder list and the
// reference table are never locked together with the machine list. No lock is held while a
// thread waits for an idle connection or sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/actions.h"
#include "core/tcp_endpoint.h"

namespace qx
{

using GatewayPeer = TTcpQxComm::Peer;

// Where the lists write their trace lines (level, text); may be empty.
using GatewayLogFunction = std::function<void(int level, std::string_view text)>;

// The role of a connection that no list holds.
inline constexpr std::string_view UnknownRoleName = "UNKNOWN";

// The connections of one machine in one role. Every connection is in exactly one of Idle and
// Busy; Idle keeps the order in which connections became idle.
class TQxCommList
{
public:
    explicit TQxCommList(std::string role_name);

    TQxCommList(TQxCommList const&) = delete;
    TQxCommList& operator=(TQxCommList const&) = delete;

    std::string const& RoleName() const
    {
        return role_name_;
    }

    // Files the connection as idle and wakes the waiters (or as busy, for the caller to
    // Release); gives its position in All, or -1 (and changes nothing) when it is filed already.
    int Add(GatewayPeer const& connection, bool busy = false);

    int Count() const;
    int IndexOf(GatewayPeer const& connection) const;

    // The first idle connection, moved to Busy. Without one, waits until Add or Release makes
    // one idle, the time runs out (one deadline for the whole wait), `stop` is requested or the
    // list is deserted; then nothing. A deserted list gives nothing at once. The list's lock is
    // not held while waiting.
    GatewayPeer AcquireIdle(std::chrono::milliseconds timeout, std::stop_token const& stop = {});

    // The connection, moved from Idle to Busy; nothing when it is busy or not filed here.
    GatewayPeer Acquire(GatewayPeer const& connection);

    // As Acquire, but a busy connection (another delivery is writing to it) is waited for, up
    // to the time-out or until `stop` is requested.
    GatewayPeer AcquireWhenFree(
        GatewayPeer const& connection,
        std::chrono::milliseconds timeout,
        std::stop_token const& stop = {});

    // Takes the connection out of the list; false when it was not filed here.
    bool Remove(GatewayPeer const& connection);

    // A busy connection becomes idle again (last in the idle order) and wakes one waiter;
    // anything else changes nothing.
    void Release(GatewayPeer const& connection);

    // Deliveries waiting in AcquireIdle or AcquireWhenFree right now.
    int Waiting() const;

    // True once the list's last connection was removed, until a connection is added again: the
    // machine no longer has any connection of this role (a list that never had one is not
    // deserted).
    bool Deserted() const;

    // Copies, for inspection.
    std::vector<GatewayPeer> All() const;
    std::vector<GatewayPeer> Idle() const;
    std::vector<GatewayPeer> Busy() const;

private:
    std::string const role_name_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<GatewayPeer> all_;
    std::vector<GatewayPeer> idle_;
    std::vector<GatewayPeer> busy_;
    int waiting_ = 0;
    bool deserted_ = false;
};

// What a machine announced about itself when it identified a connection.
struct TQxGWMachineInfo
{
    std::string ComputerName;
    std::string UserID;
    std::string RecvAddress; // by which others reach it
    std::int32_t RecvPort = 0;
    std::string LocalAddress;
    std::int32_t LocalPort = 0;

    bool operator==(TQxGWMachineInfo const&) const = default;
};

// The gateway's record of one machine (one installation of one user). Its role lists need no
// role locks of their own: Acquire and Release already give a connection to one delivery at a
// time, and a delivery that waits for a connection must not hold up the machine's other roles.
class TQxGWMachineID
{
public:
    // A new SessionID (braced GUID text), kept for the entry's life; empty info, offset 0.
    explicit TQxGWMachineID(std::string machine_id);

    TQxGWMachineID(TQxGWMachineID const&) = delete;
    TQxGWMachineID& operator=(TQxGWMachineID const&) = delete;

    std::string const& MachineID() const
    {
        return machine_id_;
    }

    std::string const& SessionID() const
    {
        return session_id_;
    }

    TQxCommList& ServerList()
    {
        return server_list_;
    }

    TQxCommList& ShellList()
    {
        return shell_list_;
    }

    TQxCommList& TransferList()
    {
        return transfer_list_;
    }

    // The list of the role ("SERVER", "SHELL", "TRANSFER" in any letter case); nullptr for any
    // other text.
    TQxCommList* ListOfRole(std::string_view role_name);

    // Connections in all three roles.
    int ConnectionCount() const;

    TQxGWMachineInfo Info() const;
    void SetInfo(TQxGWMachineInfo info);

    // Local time minus the send time of the machine's last message, in days.
    double ClockOffset() const;
    void SetClockOffset(double days);

private:
    std::string const machine_id_;
    std::string const session_id_;
    TQxCommList server_list_;
    TQxCommList shell_list_;
    TQxCommList transfer_list_;
    mutable std::mutex mutex_; // info_ and clock_offset_
    TQxGWMachineInfo info_;
    double clock_offset_ = 0;
};

// The machine and role of a connection; empty when no machine holds it.
struct TQxGWSender
{
    std::shared_ptr<TQxGWMachineID> Entry;
    std::string RoleName{ UnknownRoleName };

    explicit operator bool() const
    {
        return Entry != nullptr;
    }
};

// What taking a connection out of its machine's lists left behind.
struct TQxGWDetached
{
    std::shared_ptr<TQxGWMachineID> Entry; // the machine that held it; none when no machine did
    std::string RoleName{ UnknownRoleName };
    // It was the machine's last SERVER connection, or its last connection at all: the machine's
    // folders are to be unregistered and its addresses forgotten.
    bool LastServerGone = false;
    // The machine had no connection left, so its entry was deleted.
    bool EntryDeleted = false;
};

// MachineID to entry, in the order of creation; keys are trimmed when filed and compare ignoring
// letter case. An index from connection to machine finds the sender of a message in one look-up.
//
// Connections are filed and taken out through File and Detach, which keep the index: a
// connection added to an entry's role list directly is not found by FindByObject.
class TQxGWMachineIDList
{
public:
    explicit TQxGWMachineIDList(GatewayLogFunction log = {});

    TQxGWMachineIDList(TQxGWMachineIDList const&) = delete;
    TQxGWMachineIDList& operator=(TQxGWMachineIDList const&) = delete;

    // A new entry filed under the trimmed MachineID; nothing when the MachineID is filed already
    // (that entry stays as it is).
    std::shared_ptr<TQxGWMachineID> Add(std::string_view machine_id);

    // Look-ups of the trimmed MachineID.
    std::shared_ptr<TQxGWMachineID> Find(std::string_view machine_id) const;
    int IndexOf(std::string_view machine_id) const;

    int Count() const;

    // The machine and role holding the connection. Takes no role list's lock. With a log, it
    // traces (level 8) the entries in their order up to the one holding the connection, each
    // with its index and MachineID and its roles as they are looked through: SHELL, SERVER,
    // TRANSFER; without one it only looks the connection up.
    TQxGWSender FindByObject(GatewayPeer const& connection) const;

    // Removes the entry filed under the MachineID as given (not trimmed) with its index
    // entries; nothing when there is none.
    void Delete(std::string_view machine_id);

    // Removes every entry, first to last.
    void Clear();

    // The entries in the order of creation.
    std::vector<std::shared_ptr<TQxGWMachineID>> Entries() const;

    // The three steps of an identification, in their order.
    enum class FilingStep
    {
        DeletingPreviousInfo, // out of the lists of the machine that held the connection
        AddingCurrentInfo, // the machine's entry found or added, its info stored
        AddingIntoRightList, // the connection filed in the role's list
    };
    // Called before (Done false) and after (Done true) each step, under the list's lock.
    using FilingTrace = std::function<void(FilingStep step, bool done)>;

    struct Filing
    {
        std::shared_ptr<TQxGWMachineID> Entry;
        TQxCommList* List = nullptr; // where the connection was filed; none for an unknown role
        TQxGWDetached Previous; // what the connection's earlier machine was left with
    };

    // Identification of a connection, in one step under the list's lock (so no Detach can
    // delete the entry in between): takes the connection out of the lists of the machine that
    // held it, finds or adds the entry of the trimmed MachineID, stores `info` in it and files
    // the connection in the role's list, busy: the caller releases it once the identification
    // is acknowledged, so that nothing relayed to it overtakes the acknowledgement. An unknown
    // role files the connection nowhere; a new entry is then not kept, since nothing could ever
    // remove it.
    Filing File(
        std::string_view machine_id,
        GatewayPeer const& connection,
        std::string_view role_name,
        TQxGWMachineInfo const& info,
        FilingTrace const& trace = {});

    // Takes the connection out of its machine's lists and the index, in one step under the
    // list's lock; the entry is deleted when no connection is left in any role.
    TQxGWDetached Detach(GatewayPeer const& connection);

private:
    struct Holder
    {
        std::shared_ptr<TQxGWMachineID> Entry;
        TQxCommList* List = nullptr;
    };

    // Key of a MachineID: its ASCII upper-case form.
    static std::string KeyOf(std::string_view machine_id);

    // The lines of FindByObject's search for the holder, under the list's lock.
    void TraceFindByObject(Holder const& holder) const;
    TQxGWDetached DetachLocked(GatewayPeer const& connection);
    void EraseLocked(std::string const& key);
    void Trace(std::string_view text) const;

    GatewayLogFunction const log_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TQxGWMachineID>> order_;
    std::unordered_map<std::string, std::shared_ptr<TQxGWMachineID>> by_key_;
    std::unordered_map<TcpConnection const*, Holder> holders_;
};

// The logon data with which one machine registered one folder, as it came.
struct TQxGWFolderMachineNode
{
    std::int32_t PassiveLogonMethod = 0;
    std::string PassivePassword;
    std::string PassiveCertificate;
    std::int32_t ActiveLogonMethod = 0;
    std::string ActiveCertificate;
    std::string ActivePassword;

    bool operator==(TQxGWFolderMachineNode const&) const = default;
};

// The names a folder keeps, which its machines choose: each name at most this many bytes, at
// most this many brought by one machine, and this many in all. A registration under a name
// beyond them is filed without its name.
inline constexpr std::size_t MaxFolderNameBytes = 1024;
inline constexpr std::size_t MaxFolderNamesPerMachine = 8;
inline constexpr std::size_t MaxFolderNames = 64;

// One registered folder: the names it was registered under and the machines that registered it.
class TQxGWFolderNode
{
public:
    TQxGWFolderNode() = default;

    TQxGWFolderNode(TQxGWFolderNode const&) = delete;
    TQxGWFolderNode& operator=(TQxGWFolderNode const&) = delete;

    // Each name once (compared ignoring letter case), in the order of registration.
    std::vector<std::string> Names() const;

    // The registered machines, in the order of registration.
    std::vector<std::string> MachineIDs() const;

    // The machine's logon data (MachineID compared ignoring letter case); nothing when the
    // machine is not registered for the folder.
    std::shared_ptr<TQxGWFolderMachineNode const> Machine(std::string_view machine_id) const;

private:
    friend class TQxGWFolderList;

    struct Name
    {
        std::string Text;
        std::string MachineID; // the machine that brought it first
    };

    mutable std::mutex mutex_;
    std::vector<Name> names_;
    std::vector<std::pair<std::string, std::shared_ptr<TQxGWFolderMachineNode const>>> machines_;
};

// FolderID to node, in the order of registration; keys compare ignoring letter case.
class TQxGWFolderList
{
public:
    TQxGWFolderList() = default;

    TQxGWFolderList(TQxGWFolderList const&) = delete;
    TQxGWFolderList& operator=(TQxGWFolderList const&) = delete;

    std::shared_ptr<TQxGWFolderNode> Find(std::string_view folder_id) const;

    // The machines registered for the folder, in the order of registration, copied in one step
    // under the list's lock (so no registration is half seen); nothing when the folder has no
    // node.
    std::optional<std::vector<std::string>> MachineIDsOf(std::string_view folder_id) const;

    // Files the folder when it is new, adds the name when the folder lacks it and it fits the
    // bounds on names, and files the machine's logon data when the machine is new to the folder
    // (an existing machine node is never updated). False when the folder lacks the name
    // afterwards (it was beyond the bounds); the machine is filed all the same.
    bool Register(
        std::string_view folder_id,
        std::string_view folder_name,
        TQxGWFolderMachineNode const& logon,
        std::string_view machine_id);

    // Removes the machine from the folder, and the folder when no machine is left; unknown keys
    // change nothing.
    void Unregister(std::string_view folder_id, std::string_view machine_id);

    // Removes the machine from every folder.
    void UnregisterMachine(std::string_view machine_id);

    int Count() const;
    std::vector<std::string> FolderIDs() const;

private:
    using Folders = std::vector<std::pair<std::string, std::shared_ptr<TQxGWFolderNode>>>;

    // Under the list's lock: true when the folder has no machine left and should go.
    static bool UnregisterLocked(TQxGWFolderNode& node, std::string_view machine_id);

    mutable std::mutex mutex_;
    Folders folders_;
};

// The ReferenceIDs of the live connections: random, non-zero, each naming one connection until
// it is forgotten. Random rather than counted, so that no peer can guess another's.
class TQxGWReferenceIDs
{
public:
    using RandomSource = std::function<std::uint32_t()>;

    // `random` defaults to the system's random source.
    explicit TQxGWReferenceIDs(RandomSource random = {});

    TQxGWReferenceIDs(TQxGWReferenceIDs const&) = delete;
    TQxGWReferenceIDs& operator=(TQxGWReferenceIDs const&) = delete;

    // The connection's ReferenceID, assigned at the first call.
    std::int32_t Assign(GatewayPeer const& connection);

    // The live connection that the ReferenceID names; nothing for 0, an unknown or a forgotten
    // one.
    GatewayPeer Connection(std::int32_t reference_id) const;

    // After this the connection's ReferenceID names nothing, and may later name another.
    void Forget(GatewayPeer const& connection);

    std::size_t Count() const;

private:
    RandomSource const random_;
    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, std::weak_ptr<TcpConnection>> by_reference_;
    std::unordered_map<TcpConnection const*, std::int32_t> by_connection_;
};

} // namespace qx
