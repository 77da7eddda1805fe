/*
 * Keeps the gateway's bookkeeping: role lists that hand each connection to one delivery at a time,
 * machine entries that each own three such lists, a machine list that files and detaches
 * connections, case-insensitive folder registrations, and random ReferenceIDs mapped both ways. A
 * delivery waits on a role list's condition variable until Add, Release or Remove changes the
 * list, and each of these notifies only after dropping the list's lock. The machine list keeps an
 * index from a connection's address to the entry and list holding it, which File and Detach
 * maintain under the machine list's lock. The folder list takes its own lock before a node's.
 */
#include "server/gateway_lists.h"

#include <algorithm>
#include <cerrno>
#include <random>

#include <sys/random.h>

#include "platform/identity.h"
#include "platform/text.h"

namespace qx
{

namespace
{

// Linear search by operator==, true at the first match.
template<typename T>
bool Contains(std::vector<T> const& items, T const& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Removes only the first equal item and keeps the order of the rest. Callers use the false result
// to learn the item was absent; for example, Acquire refuses a connection it cannot find in Idle.
template<typename T>
bool Erase(std::vector<T>& items, T const& item)
{
    auto const found = std::find(items.begin(), items.end(), item);
    if (found == items.end())
    {
        return false;
    }
    items.erase(found);
    return true;
}

// Turns a relative time-out into one absolute steady-clock deadline, so a wait that wakes early
// still ends at the same moment. A negative time-out clamps to 0: -5 ms gives a deadline of now,
// so the wait checks its condition once and returns.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout)
{
    // Far enough for any wait, short of overflowing the clock.
    constexpr std::chrono::milliseconds longest{ std::chrono::hours{ 24 * 365 } };
    return std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::milliseconds{ 0 }, longest);
}

// getrandom may fill fewer bytes than asked, so `got` counts what arrived and each call asks only
// for the rest. An interrupted call (EINTR) or a zero return is simply retried.
std::uint32_t SystemRandom32()
{
    std::uint32_t value = 0;
    auto* const bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value)
    {
        ssize_t const n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0)
        {
            got += static_cast<std::size_t>(n);
        }
        else if (n < 0 && errno != EINTR)
        {
            // No kernel source (a very old kernel): the library's own.
            return std::random_device{}();
        }
    }
    return value;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TQxCommList

TQxCommList::TQxCommList(std::string role_name)
    : role_name_(std::move(role_name))
{
}

// A null handle, or one already in All, gives -1 and changes nothing. Otherwise the position is
// the new last index: 2 when two connections were filed before. Clearing deserted_ marks the list
// as having a connection again. Only an idle addition can make a waiter's condition true, so a
// busy one notifies nobody.
int TQxCommList::Add(GatewayPeer const& connection, bool busy)
{
    int position = -1;
    {
        std::scoped_lock lock{ mutex_ };
        if (!connection || Contains(all_, connection))
        {
            return -1;
        }
        all_.push_back(connection);
        (busy ? busy_ : idle_).push_back(connection);
        deserted_ = false;
        position = static_cast<int>(all_.size()) - 1;
    }
    if (!busy)
    {
        changed_.notify_all();
    }
    return position;
}

int TQxCommList::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return static_cast<int>(all_.size());
}

// Position in All, which keeps the order of addition; removing an earlier connection shifts later
// ones down by one.
int TQxCommList::IndexOf(GatewayPeer const& connection) const
{
    std::scoped_lock lock{ mutex_ };
    auto const found = std::find(all_.begin(), all_.end(), connection);
    return found == all_.end() ? -1 : static_cast<int>(found - all_.begin());
}

GatewayPeer TQxCommList::AcquireIdle(std::chrono::milliseconds timeout, std::stop_token const& stop)
{
    auto const deadline = DeadlineAfter(timeout);
    std::unique_lock lock{ mutex_ };
    // Counted under the lock before the wait releases it, so Waiting sees this call while it
    // sleeps.
    ++waiting_;
    bool const found = changed_.wait_until(lock, stop, deadline, [this] { return !idle_.empty() || deserted_; });
    --waiting_;
    // wait_until returns the predicate's value, which is false when the deadline passes or stop is
    // requested with nothing idle. A deserted list makes the predicate true while Idle is empty,
    // so this check turns that case into nothing as well.
    if (!found || idle_.empty())
    {
        return nullptr;
    }
    // Taking the front gives the connection that has been idle longest, so connections are handed
    // out first in, first out.
    GatewayPeer connection = idle_.front();
    idle_.erase(idle_.begin());
    busy_.push_back(connection);
    return connection;
}

GatewayPeer TQxCommList::Acquire(GatewayPeer const& connection)
{
    std::scoped_lock lock{ mutex_ };
    // Never waits: the connection must be in Idle right now. A failed Erase covers both a busy
    // connection and one never filed here.
    if (!connection || !Erase(idle_, connection))
    {
        return nullptr;
    }
    busy_.push_back(connection);
    return connection;
}

GatewayPeer TQxCommList::AcquireWhenFree(
    GatewayPeer const& connection,
    std::chrono::milliseconds timeout,
    std::stop_token const& stop)
{
    // A null handle gets nothing without taking the lock.
    if (!connection)
    {
        return nullptr;
    }
    auto const deadline = DeadlineAfter(timeout);
    std::unique_lock lock{ mutex_ };
    ++waiting_;
    // The predicate also becomes true for a connection that is removed meanwhile, and Remove's
    // notify wakes the waiter. The wait's own result is ignored.
    changed_.wait_until(lock, stop, deadline, [&] { return !Contains(busy_, connection); });
    --waiting_;
    // Erase decides the result instead. It fails when the connection is still busy at the deadline
    // or on stop, or when it is no longer filed here.
    if (!Erase(idle_, connection))
    {
        return nullptr;
    }
    busy_.push_back(connection);
    return connection;
}

int TQxCommList::Waiting() const
{
    std::scoped_lock lock{ mutex_ };
    return waiting_;
}

bool TQxCommList::Deserted() const
{
    std::scoped_lock lock{ mutex_ };
    return deserted_;
}

bool TQxCommList::Remove(GatewayPeer const& connection)
{
    bool removed = false;
    {
        std::scoped_lock lock{ mutex_ };
        // Erase on All tells whether this list held the connection. The Idle and Busy erasures
        // simply fail for whichever of the two lacks it.
        removed = Erase(all_, connection);
        Erase(idle_, connection);
        Erase(busy_, connection);
        // deserted_ is set only when this call removed the last connection. Removing from a list
        // that was already empty leaves a never-used list not deserted.
        if (removed && all_.empty())
        {
            deserted_ = true;
        }
    }
    // Wakes a delivery waiting for this very connection (it is gone), and those waiting for any
    // connection of a list that has none left.
    changed_.notify_all();
    return removed;
}

void TQxCommList::Release(GatewayPeer const& connection)
{
    {
        std::scoped_lock lock{ mutex_ };
        // Only a connection in Busy moves back. A second Release, or a Release of an idle or
        // unknown connection, changes nothing and wakes nobody.
        if (!Erase(busy_, connection))
        {
            return;
        }
        idle_.push_back(connection);
    }
    // All waiters wake; those whose condition still fails go back to waiting.
    changed_.notify_all();
}

std::vector<GatewayPeer> TQxCommList::All() const
{
    std::scoped_lock lock{ mutex_ };
    // A copy taken under the lock, so the caller can iterate without holding it; it may be stale
    // at once.
    return all_;
}

std::vector<GatewayPeer> TQxCommList::Idle() const
{
    std::scoped_lock lock{ mutex_ };
    return idle_;
}

std::vector<GatewayPeer> TQxCommList::Busy() const
{
    std::scoped_lock lock{ mutex_ };
    return busy_;
}

// ---------------------------------------------------------------------------------------------
// TQxGWMachineID

TQxGWMachineID::TQxGWMachineID(std::string machine_id)
    : machine_id_(std::move(machine_id))
    , session_id_(platform::NewGuidText())
    , server_list_(std::string{ ServerRoleName })
    , shell_list_(std::string{ ShellRoleName })
    , transfer_list_(std::string{ TransferRoleName })
{
}

TQxCommList* TQxGWMachineID::ListOfRole(std::string_view role_name)
{
    // Compares the text with each list's role name in turn (SHELL, SERVER, TRANSFER). These names
    // come from the role-name constants in the constructor, so any other text, including empty,
    // gives nullptr.
    for (TQxCommList* const list : { &shell_list_, &server_list_, &transfer_list_ })
    {
        if (platform::SameText(role_name, list->RoleName()))
        {
            return list;
        }
    }
    return nullptr;
}

int TQxGWMachineID::ConnectionCount() const
{
    // Each list is locked in turn, not all together, so the sum is not one snapshot.
    return server_list_.Count() + shell_list_.Count() + transfer_list_.Count();
}

TQxGWMachineInfo TQxGWMachineID::Info() const
{
    // Info and the clock offset share the entry's own lock, never a role list's lock.
    std::scoped_lock lock{ mutex_ };
    return info_;
}

void TQxGWMachineID::SetInfo(TQxGWMachineInfo info)
{
    std::scoped_lock lock{ mutex_ };
    info_ = std::move(info);
}

double TQxGWMachineID::ClockOffset() const
{
    std::scoped_lock lock{ mutex_ };
    return clock_offset_;
}

void TQxGWMachineID::SetClockOffset(double days)
{
    std::scoped_lock lock{ mutex_ };
    clock_offset_ = days;
}

// ---------------------------------------------------------------------------------------------
// TQxGWMachineIDList

TQxGWMachineIDList::TQxGWMachineIDList(GatewayLogFunction log)
    : log_(std::move(log))
{
}

std::string TQxGWMachineIDList::KeyOf(std::string_view machine_id)
{
    std::string key{ machine_id };
    // Only ASCII a–z are upper-cased; other bytes stay as they are. So "ab-1" and "AB-1" share the
    // key "AB-1", while non-ASCII letters compare exactly.
    for (char& c : key)
    {
        if (c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return key;
}

std::shared_ptr<TQxGWMachineID> TQxGWMachineIDList::Add(std::string_view machine_id)
{
    // Trimming before keying makes " pc1 " and "PC1" collide, while the entry keeps the trimmed
    // text with its own case.
    std::string trimmed{ platform::Trim(machine_id) };
    std::string key = KeyOf(trimmed);
    std::scoped_lock lock{ mutex_ };
    if (by_key_.contains(key))
    {
        return nullptr;
    }
    auto entry = std::make_shared<TQxGWMachineID>(std::move(trimmed));
    // by_key_ and order_ change together under one lock, so they always hold the same entries.
    by_key_.emplace(std::move(key), entry);
    order_.push_back(entry);
    return entry;
}

std::shared_ptr<TQxGWMachineID> TQxGWMachineIDList::Find(std::string_view machine_id) const
{
    std::string const key = KeyOf(std::string{ platform::Trim(machine_id) });
    std::scoped_lock lock{ mutex_ };
    auto const found = by_key_.find(key);
    return found == by_key_.end() ? nullptr : found->second;
}

int TQxGWMachineIDList::IndexOf(std::string_view machine_id) const
{
    // Find takes and drops the lock, and this call then takes it again. An entry removed in
    // between is no longer in order_, which gives -1.
    auto const entry = Find(machine_id);
    std::scoped_lock lock{ mutex_ };
    auto const found = std::find(order_.begin(), order_.end(), entry);
    return entry == nullptr || found == order_.end() ? -1 : static_cast<int>(found - order_.begin());
}

int TQxGWMachineIDList::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return static_cast<int>(order_.size());
}

TQxGWSender TQxGWMachineIDList::FindByObject(GatewayPeer const& connection) const
{
    Trace("TQxGWMachineIDList.FindByObject: ENTER");
    std::scoped_lock lock{ mutex_ };
    Holder holder;
    // Looks the connection up by its raw address in the index that File keeps. A connection put
    // into a role list directly has no holder and gives an empty sender with role UNKNOWN.
    if (auto const found = holders_.find(connection.get()); found != holders_.end())
    {
        holder = found->second;
    }
    // The trace runs while the list's lock is held, so the log function is called under that lock.
    if (log_)
    {
        TraceFindByObject(holder);
    }
    if (!holder.Entry)
    {
        return {};
    }
    return TQxGWSender{ holder.Entry, holder.List->RoleName() };
}

// Writes, for each entry in creation order, its index and MachineID, then Before and After lines
// per role in the order SHELL, SERVER, TRANSFER, although no role list's lock is taken. At the
// holder's role it ends with that role's LEAVE line. Without a holder it walks every entry and
// ends with the plain LEAVE line.
void TQxGWMachineIDList::TraceFindByObject(Holder const& holder) const
{
    // The search as the lines tell it; the index has already found the holder.
    for (std::size_t index = 0; index < order_.size(); ++index)
    {
        auto const& entry = order_[index];
        Trace("TQxGWMachineIDList.FindByObject: Index=" + std::to_string(index) + " MachineID=" + entry->MachineID());
        struct Role
        {
            char const* Lock;
            TQxCommList const* List;
            char const* Leave;
        };
        Role const roles[] = {
            { "LockShellList", &entry->ShellList(), "TQxGWMachineIDList.FindByObject: LEAVE (1)" },
            { "LockMonitorList", &entry->ServerList(), "TQxGWMachineIDList.FindByObject: LEAVE (2)" },
            { "LockTransferList", &entry->TransferList(), "TQxGWMachineIDList.FindByObject: LEAVE (3)" },
        };
        for (auto const& role : roles)
        {
            Trace(std::string{ "TQxGWMachineIDList.FindByObject: Locking " } + role.Lock + ": Before");
            bool const held = holder.Entry == entry && holder.List == role.List;
            Trace(std::string{ "TQxGWMachineIDList.FindByObject: Locking " } + role.Lock + ": After");
            if (held)
            {
                Trace(role.Leave);
                return;
            }
        }
    }
    Trace("TQxGWMachineIDList.FindByObject: LEAVE");
}

void TQxGWMachineIDList::Delete(std::string_view machine_id)
{
    // The MachineID is keyed untrimmed, so " PC1" finds nothing here although Find would find it.
    std::string const key = KeyOf(machine_id);
    std::scoped_lock lock{ mutex_ };
    auto const found = by_key_.find(key);
    if (found == by_key_.end())
    {
        return;
    }
    auto const entry = found->second;
    // Index entries pointing at this entry go first, so FindByObject no longer returns the deleted
    // machine.
    std::erase_if(holders_, [&](auto const& item) { return item.second.Entry == entry; });
    EraseLocked(key);
}

void TQxGWMachineIDList::Clear()
{
    std::scoped_lock lock{ mutex_ };
    // The index is dropped together with both maps, so afterwards FindByObject finds no
    // connection.
    holders_.clear();
    by_key_.clear();
    order_.clear();
}

std::vector<std::shared_ptr<TQxGWMachineID>> TQxGWMachineIDList::Entries() const
{
    std::scoped_lock lock{ mutex_ };
    return order_;
}

TQxGWMachineIDList::Filing TQxGWMachineIDList::File(
    std::string_view machine_id,
    GatewayPeer const& connection,
    std::string_view role_name,
    TQxGWMachineInfo const& info,
    FilingTrace const& trace)
{
    auto const step = [&trace](FilingStep filing_step, bool done)
    {
        if (trace)
        {
            trace(filing_step, done);
        }
    };
    // Trimming and keying touch no shared state, so they happen before the lock.
    std::string trimmed{ platform::Trim(machine_id) };
    std::string key = KeyOf(trimmed);
    Filing filing;
    std::scoped_lock lock{ mutex_ };

    // Out of the lists of whichever machine held it; the aftermath is judged once it is filed
    // anew, since it may be filed into the same machine's lists again.
    step(FilingStep::DeletingPreviousInfo, false);
    // Example: a machine whose only connection is SHELL identifies it again as SERVER. After the
    // Add below, ConnectionCount is 1, so EntryDeleted stays false. LastServerGone is also false,
    // because the previous list was SHELL.
    Holder previous;
    if (auto const held = holders_.find(connection.get()); held != holders_.end())
    {
        previous = held->second;
        holders_.erase(held);
        previous.List->Remove(connection);
    }
    step(FilingStep::DeletingPreviousInfo, true);

    step(FilingStep::AddingCurrentInfo, false);
    std::shared_ptr<TQxGWMachineID> entry;
    if (auto const found = by_key_.find(key); found != by_key_.end())
    {
        entry = found->second;
    }
    bool const created = entry == nullptr;
    if (created)
    {
        entry = std::make_shared<TQxGWMachineID>(std::move(trimmed));
    }
    TQxCommList* const list = entry->ListOfRole(role_name);
    // A new entry without a list to file into would never be removed: it is not kept.
    if (!created || list != nullptr)
    {
        entry->SetInfo(info);
        if (created)
        {
            by_key_.emplace(std::move(key), entry);
            order_.push_back(entry);
        }
    }
    filing.Entry = entry;
    step(FilingStep::AddingCurrentInfo, true);

    step(FilingStep::AddingIntoRightList, false);
    if (list != nullptr)
    {
        // Filed busy, so no AcquireIdle hands it out until the caller Releases it. The index entry
        // then points at this machine and list.
        list->Add(connection, true);
        holders_[connection.get()] = Holder{ entry, list };
        filing.List = list;
    }
    step(FilingStep::AddingIntoRightList, true);

    // Set only when the connection had a holder. The same rules as in DetachLocked then decide
    // LastServerGone and EntryDeleted.
    if (previous.Entry)
    {
        TQxGWDetached& detached = filing.Previous;
        detached.Entry = previous.Entry;
        detached.RoleName = previous.List->RoleName();
        bool const none_left = previous.Entry->ConnectionCount() == 0;
        detached.LastServerGone = none_left ||
            (previous.List == &previous.Entry->ServerList() && previous.Entry->ServerList().Count() == 0);
        if (none_left)
        {
            EraseLocked(KeyOf(previous.Entry->MachineID()));
            detached.EntryDeleted = true;
        }
    }
    return filing;
}

TQxGWDetached TQxGWMachineIDList::Detach(GatewayPeer const& connection)
{
    std::scoped_lock lock{ mutex_ };
    return DetachLocked(connection);
}

TQxGWDetached TQxGWMachineIDList::DetachLocked(GatewayPeer const& connection)
{
    TQxGWDetached detached;
    auto const held = holders_.find(connection.get());
    // A connection without a holder gives an empty result with role UNKNOWN.
    if (held == holders_.end())
    {
        return detached;
    }
    Holder const holder = held->second;
    holders_.erase(held);
    // Removed before counting, so the count reflects the machine without this connection.
    holder.List->Remove(connection);

    detached.Entry = holder.Entry;
    detached.RoleName = holder.List->RoleName();
    bool const none_left = holder.Entry->ConnectionCount() == 0;
    // Example: a machine with one SERVER and two SHELL connections. Detaching the SERVER gives
    // LastServerGone true and EntryDeleted false. Detaching the last SHELL later leaves none at
    // all, so both flags are true and the entry leaves by_key_ and order_.
    detached.LastServerGone = none_left ||
        (holder.List == &holder.Entry->ServerList() && holder.Entry->ServerList().Count() == 0);
    if (none_left)
    {
        EraseLocked(KeyOf(holder.Entry->MachineID()));
        detached.EntryDeleted = true;
    }
    return detached;
}

// The caller holds mutex_. Removes the key's entry from order_ and then the key itself; an unknown
// key changes nothing.
void TQxGWMachineIDList::EraseLocked(std::string const& key)
{
    auto const found = by_key_.find(key);
    if (found == by_key_.end())
    {
        return;
    }
    Erase(order_, found->second);
    by_key_.erase(found);
}

void TQxGWMachineIDList::Trace(std::string_view text) const
{
    // Without a log function nothing is written; every line goes out at level 8.
    if (log_)
    {
        log_(8, text);
    }
}

// ---------------------------------------------------------------------------------------------
// TQxGWFolderNode

std::vector<std::string> TQxGWFolderNode::Names() const
{
    // Copies only the texts; which machine brought each name is left out.
    std::scoped_lock lock{ mutex_ };
    std::vector<std::string> names;
    names.reserve(names_.size());
    for (auto const& name : names_)
    {
        names.push_back(name.Text);
    }
    return names;
}

std::vector<std::string> TQxGWFolderNode::MachineIDs() const
{
    std::scoped_lock lock{ mutex_ };
    std::vector<std::string> ids;
    ids.reserve(machines_.size());
    for (auto const& [id, node] : machines_)
    {
        ids.push_back(id);
    }
    return ids;
}

std::shared_ptr<TQxGWFolderMachineNode const> TQxGWFolderNode::Machine(std::string_view machine_id) const
{
    // Linear scan with SameText. The returned logon data is shared, so it stays valid after the
    // machine unregisters.
    std::scoped_lock lock{ mutex_ };
    for (auto const& [id, node] : machines_)
    {
        if (platform::SameText(id, machine_id))
        {
            return node;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TQxGWFolderList

std::shared_ptr<TQxGWFolderNode> TQxGWFolderList::Find(std::string_view folder_id) const
{
    std::scoped_lock lock{ mutex_ };
    for (auto const& [id, node] : folders_)
    {
        if (platform::SameText(id, folder_id))
        {
            return node;
        }
    }
    return nullptr;
}

std::optional<std::vector<std::string>> TQxGWFolderList::MachineIDsOf(std::string_view folder_id) const
{
    // Holds the list's lock while the node's lock is taken, the same order Register uses. An empty
    // vector means a node with no machines, while nullopt means no node.
    std::scoped_lock lock{ mutex_ };
    for (auto const& [id, node] : folders_)
    {
        if (platform::SameText(id, folder_id))
        {
            return node->MachineIDs();
        }
    }
    return std::nullopt;
}

bool TQxGWFolderList::Register(
    std::string_view folder_id,
    std::string_view folder_name,
    TQxGWFolderMachineNode const& logon,
    std::string_view machine_id)
{
    // The list's lock stays held throughout, so a new node is filed and gets its first machine
    // before Find can return it.
    std::scoped_lock lock{ mutex_ };
    std::shared_ptr<TQxGWFolderNode> node;
    for (auto const& [id, existing] : folders_)
    {
        if (platform::SameText(id, folder_id))
        {
            node = existing;
            break;
        }
    }
    if (!node)
    {
        node = std::make_shared<TQxGWFolderNode>();
        folders_.emplace_back(std::string{ folder_id }, node);
    }
    std::scoped_lock node_lock{ node->mutex_ };
    if (std::none_of(
            node->machines_.begin(),
            node->machines_.end(),
            [&](auto const& machine) { return platform::SameText(machine.first, machine_id); }))
    {
        // An existing machine node is left as it is, even when the logon data differ.
        node->machines_.emplace_back(std::string{ machine_id }, std::make_shared<TQxGWFolderMachineNode const>(logon));
    }
    auto& names = node->names_;
    // A name already present counts as success and adds nothing, whichever machine brought it.
    if (std::any_of(
            names.begin(),
            names.end(),
            [&](TQxGWFolderNode::Name const& name) { return platform::SameText(name.Text, folder_name); }))
    {
        return true;
    }
    // Re-registering under a known name costs nothing; a machine that makes up names gets a few.
    auto const brought = std::count_if(
        names.begin(),
        names.end(),
        [&](TQxGWFolderNode::Name const& name) { return platform::SameText(name.MachineID, machine_id); });
    // With the bounds from the header: a machine that already brought 8 names gets false for a
    // ninth, any machine does once the folder holds 64 names, and so does a name over 1024 bytes.
    // The machine was filed above all the same.
    if (folder_name.size() > MaxFolderNameBytes || static_cast<std::size_t>(brought) >= MaxFolderNamesPerMachine ||
        names.size() >= MaxFolderNames)
    {
        return false;
    }
    // The name is credited to this machine, which counts it against the per-machine bound.
    names.push_back(TQxGWFolderNode::Name{ std::string{ folder_name }, std::string{ machine_id } });
    return true;
}

bool TQxGWFolderList::UnregisterLocked(TQxGWFolderNode& node, std::string_view machine_id)
{
    std::scoped_lock node_lock{ node.mutex_ };
    auto const found = std::find_if(
        node.machines_.begin(),
        node.machines_.end(),
        [&](auto const& machine) { return platform::SameText(machine.first, machine_id); });
    // An unknown machine gives false, so its folder stays filed.
    if (found == node.machines_.end())
    {
        return false;
    }
    node.machines_.erase(found);
    // True only when this call removed the folder's last machine.
    return node.machines_.empty();
}

void TQxGWFolderList::Unregister(std::string_view folder_id, std::string_view machine_id)
{
    std::scoped_lock lock{ mutex_ };
    auto const found = std::find_if(
        folders_.begin(),
        folders_.end(),
        [&](auto const& folder) { return platform::SameText(folder.first, folder_id); });
    if (found != folders_.end() && UnregisterLocked(*found->second, machine_id))
    {
        // Erasing under the list's lock means Find never returns a folder that has just lost its
        // last machine.
        folders_.erase(found);
    }
}

void TQxGWFolderList::UnregisterMachine(std::string_view machine_id)
{
    std::scoped_lock lock{ mutex_ };
    // The predicate removes the machine from each folder as a side effect, and erase_if drops the
    // folders it emptied; each folder is visited once.
    std::erase_if(folders_, [&](auto const& folder) { return UnregisterLocked(*folder.second, machine_id); });
}

int TQxGWFolderList::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return static_cast<int>(folders_.size());
}

std::vector<std::string> TQxGWFolderList::FolderIDs() const
{
    std::scoped_lock lock{ mutex_ };
    std::vector<std::string> ids;
    ids.reserve(folders_.size());
    for (auto const& [id, node] : folders_)
    {
        ids.push_back(id);
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// TQxGWReferenceIDs

TQxGWReferenceIDs::TQxGWReferenceIDs(RandomSource random)
    : random_(random ? std::move(random) : RandomSource{ SystemRandom32 })
{
}

std::int32_t TQxGWReferenceIDs::Assign(GatewayPeer const& connection)
{
    if (!connection)
    {
        // 0 stands for no connection: a null handle gets it, and the draw loop never hands it out.
        return 0;
    }
    std::scoped_lock lock{ mutex_ };
    if (auto const found = by_connection_.find(connection.get()); found != by_connection_.end())
    {
        auto const named = by_reference_.find(found->second);
        // The weak_ptr tells whether the address still belongs to this connection. If it does, the
        // same ReferenceID comes back on every call.
        if (named != by_reference_.end() && named->second.lock() == connection)
        {
            return found->second;
        }
        // A connection that was freed without being forgotten left its address behind.
        if (named != by_reference_.end())
        {
            by_reference_.erase(named);
        }
        by_connection_.erase(found);
    }
    std::int32_t reference = 0;
    do
    {
        // The 32-bit draw converts modulo 2^32, so about half the ReferenceIDs are negative:
        // 4294967295 becomes -1. A draw of 0, or of a value already in use, is drawn again.
        reference = static_cast<std::int32_t>(random_());
    } while (reference == 0 || by_reference_.contains(reference));
    // Both maps are filled together, so Connection and Forget always agree.
    by_reference_.emplace(reference, connection);
    by_connection_.emplace(connection.get(), reference);
    return reference;
}

GatewayPeer TQxGWReferenceIDs::Connection(std::int32_t reference_id) const
{
    std::scoped_lock lock{ mutex_ };
    auto const found = by_reference_.find(reference_id);
    // lock() gives nothing for a connection already freed, even while its ReferenceID is still
    // filed.
    return found == by_reference_.end() ? nullptr : found->second.lock();
}

void TQxGWReferenceIDs::Forget(GatewayPeer const& connection)
{
    std::scoped_lock lock{ mutex_ };
    auto const found = by_connection_.find(connection.get());
    if (found == by_connection_.end())
    {
        return;
    }
    // Both directions are erased; an unknown connection returns above without changing anything.
    by_reference_.erase(found->second);
    by_connection_.erase(found);
}

std::size_t TQxGWReferenceIDs::Count() const
{
    std::scoped_lock lock{ mutex_ };
    // Includes ReferenceIDs whose connection was freed but not yet forgotten.
    return by_reference_.size();
}

} // namespace qx
