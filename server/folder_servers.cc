#include "server/folder_servers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/actions.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/directory_search.h"
#include "platform/event.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qx
{

namespace
{

using platform::DirectoryChange;
using platform::DirectoryEvent;
using platform::Quoted;
using platform::SameText;

constexpr std::string_view LocalGatewayHost = "127.0.0.1";
constexpr std::string_view CacheExtension = ".cache";
// Read-only, volume, directory, archive: hidden and system items are not found.
constexpr std::uint32_t ChangedItemAttr = 0x39;

// "a/b/c" as the wire names it below the folder's top: "a\b\c"; nothing when a segment holds "\"
// or the name is not UTF-8 (such a file is not shared: no list carries it).
std::optional<std::string> WireName(std::string_view name)
{
    // A name that is not valid UTF-8 is refused before any byte is copied.
    if (!platform::IsValidUtf8(name))
    {
        return std::nullopt;
    }
    // The result is the same length as the input, so reserving once avoids regrowth.
    std::string wire;
    wire.reserve(name.size());
    for (char const c : name)
    {
        // Example: "docs/a.txt" becomes "docs\a.txt", but "docs/a\b.txt" gives nothing, because
        // its "\" would read as an extra directory level on the wire.
        if (c == '\\')
        {
            return std::nullopt;
        }
        wire += c == '/' ? '\\' : c;
    }
    return wire;
}

// The directory part of a wire name with its trailing "\" ("" at the top).
std::string DirectoryPart(std::string const& wire_name)
{
    // Example: "a\b\c.txt" gives "a\b\" and "c.txt" gives "", so callers can prefix "\" to get
    // either "\a\b\" or the top "\".
    auto const at = wire_name.rfind('\\');
    return at == std::string::npos ? std::string{} : wire_name.substr(0, at + 1);
}

// True when any "/"-separated segment starts with ".": "a/.git/x" is hidden at its second segment,
// while "a.b/c" is not, because its dot is not the first character of a segment.
bool HasHiddenSegment(std::string_view name)
{
    std::size_t start = 0;
    // Looping while start is at most the size lets the segment after the last "/" be checked; a
    // trailing "/" moves start past the end and stops the loop.
    while (start <= name.size())
    {
        // find gives npos once no "/" remains, and min clamps that to the end of the name.
        auto const end = std::min(name.find('/', start), name.size());
        // end > start skips empty segments, such as the one between the slashes of "a//b", without
        // indexing past them.
        if (end > start && name[start] == '.')
        {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The suffix is compared with SameText, so "List.CACHE" counts as well; a name shorter than
// ".cache" never does.
bool HasCacheExtension(std::string_view name)
{
    return name.size() >= CacheExtension.size() &&
        SameText(name.substr(name.size() - CacheExtension.size()), CacheExtension);
}

// Result of LookUp: Directory has meaning only when Found is true.
struct FoundItem
{
    bool Found = false;
    bool Directory = false;
};

// The item as a listing would find it (attribute mask 0x39, exact name).
FoundItem LookUp(std::string const& root, std::string const& name)
{
    // The search is run in the parent directory with the leaf as its pattern.
    std::filesystem::path const path = std::filesystem::path{ root } / name;
    std::string const leaf = path.filename().string();
    platform::DirectorySearch finder;
    platform::SearchEntry entry;
    FoundItem found;
    for (int rc = finder.FindFirst(path.parent_path(), leaf, ChangedItemAttr, entry); rc == 0;
         rc = finder.FindNext(entry))
    {
        // Only an entry whose name equals the leaf byte for byte counts; any other entry the
        // search returns is passed over.
        if (entry.Name == leaf)
        {
            found.Found = true;
            found.Directory = (entry.Attr & platform::faDirectory) != 0;
            break;
        }
    }
    // Closed on every path, including when nothing matched.
    finder.FindClose();
    return found;
}

} // namespace

std::string NormalizeServerHost(std::string_view host)
{
    std::string trimmed{ platform::Trim(host) };
    if (SameText(trimmed, "localhost") || SameText(trimmed, platform::Trim(GetLocalComputerName())))
    {
        return std::string{ LocalGatewayHost };
    }
    return trimmed;
}

// One SERVER session and the registrations it was told to wait with. The client is the last
// member: its receive thread ends before the rest goes.
struct TQxServers::ServerSession
{
    // Guards the three fields below; no other lock is taken while it is held.
    std::mutex PendingMutex; // leaf
    // HandleError adds to this list, HandleAck removes a folder once its registration is
    // acknowledged, and AutoConnect empties it on each round, registering the folders again if the
    // session is up.
    std::vector<std::string> PendingRegistrations; // FolderIDs answered "pending"
    // Set by CheckFolder just before it sends the unregistration and cleared either by HandleAck
    // when the matching answer arrives or by CheckFolder when the send fails.
    std::string AwaitedUnregistration; // the FolderID whose unregistration's answer is awaited
    // Manual reset: it stays set after the answer until CheckFolder resets it for the next
    // unregistration.
    platform::Event Unregistered{ platform::EventReset::Manual }; // that answer came
    std::unique_ptr<TQxMonitorClient> Client;
};

// Work posted to the servers thread; Done is set after Work returns or throws, so the poster's
// wait always ends.
struct TQxServers::Task
{
    std::function<void()> Work;
    platform::Event Done{ platform::EventReset::Manual };
};

// The eventfd is made here and not in DoStart, so it outlives every start and stop cycle.
TQxServers::TQxServers(ServiceLogFunction log, FolderServersSettings settings)
    : log_(std::move(log), settings.LogLevel)
    , settings_(std::move(settings))
    , gateway_port_(settings_.GatewayPort)
    , changes_(log_)
{
    // Non-blocking, so the draining read in RunServersThread returns at once when nothing was
    // written.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
    {
        // Without it the servers thread could not be woken, nor stopped.
        throw std::system_error(errno, std::generic_category(), "TQxServers: no eventfd");
    }
}

// SetActive(false) stops every thread before the sessions are freed below.
TQxServers::~TQxServers()
{
    Log(8, "TQxServers.Destroy -> ENTER");
    SetActive(false);
    std::vector<ServerLine> servers;
    {
        std::scoped_lock lock{ server_list_mutex_ };
        // Swapping the list out under the lock leaves servers_ empty, so nothing can reach the
        // sessions while they are destroyed.
        servers.swap(servers_);
    }
    // Freed outside every lock: their receive threads may still want the folder list.
    servers.clear();
    Log(8, "TQxServers.Destroy -> LEAVE");
    if (wake_fd_ >= 0)
    {
        ::close(wake_fd_);
    }
}

bool TQxServers::Active() const
{
    return active_.load();
}

void TQxServers::SetLog(ServiceLogFunction log)
{
    log_.Set(std::move(log));
}

// Read by ServersOf when a folder's sessions are filed; a value of zero or less falls back to
// GetGatewayPort, and sessions filed earlier keep the port they had.
void TQxServers::SetGatewayPort(std::int32_t port)
{
    gateway_port_ = port;
}

// The control lock serializes starting and stopping with CheckFolder; asking for the state already
// held does nothing.
void TQxServers::SetActive(bool active)
{
    std::scoped_lock control{ control_mutex_ };
    if (active == active_.load())
    {
        return;
    }
    // Set before DoStart and DoStop run, so the threads started in DoStart see true, and loops
    // that check active_ leave early while DoStop tears them down.
    active_ = active;
    if (active)
    {
        DoStart();
    }
    else
    {
        DoStop();
    }
}

// Starts the file sending part first so receive threads of the sessions filed below find it, then
// files the sessions, cleans the junction folders, and starts the servers thread, the watchers and
// the change thread.
void TQxServers::DoStart()
{
    {
        auto sending_settings = FileSendingSettings{};
        sending_settings.Log = [this](int level, std::string const& text)
        {
            Log(level, text);
        };
        sending_settings.FindFolder = [this](std::string_view folder_id)
        {
            return FindFolder(folder_id);
        };
        sending_settings.OwnRoots = [this]
        {
            return OwnRoots();
        };
        sending_settings.Timings = settings_.Timings.FileSending;
        sending_settings.Prompts = settings_.Prompts;
        // Built before the lock is taken; only the pointer swap happens under it.
        auto sending = std::make_shared<TQxFileSending>(std::move(sending_settings));
        std::scoped_lock lock{ file_sending_mutex_ };
        file_sending_ = std::move(sending);
    }
    try
    {
        std::scoped_lock lock{ qx_list_mutex_ };
        // The old list is dropped before a new one is read, so a failing read leaves no list
        // rather than a stale one.
        qx_list_.reset();
        auto list = std::make_shared<TQxList>();
        qx_list_ = list;
        for (auto const& [folder_id, folder] : list->Lines())
        {
            // Only folders that may register get sessions; the others are still in the list for
            // lookups.
            if (folder->ReadSettings([](FolderSettings const& s) { return s.CanRegister; }))
            {
                // Runs with the folder list lock held and takes the server list lock inside, which
                // fixes that order of the two locks.
                RegisterFolderServers(*folder);
            }
        }
    }
    catch (...)
    {
        Log(1, "ERROR. TQxServers.SetActive.DoStart: " + RemoveCRLF(platform::ExceptionText(std::current_exception())));
    }
    {
        // What a killed process left while it wrote into the junction folders: only names this
        // system makes, only long after anyone could still be writing them, and never in a home
        // path or extra path that lies there (the user's own files).
        std::size_t const removed = platform::RemoveStaleTemporarySiblings(
            GetJunctionPath(),
            StaleTemporaryAge,
            OwnRoots());
        if (removed > 0)
        {
            Log(4, "TQxServers.DoStart: " + std::to_string(removed) + " stale temporary files removed");
        }
    }
    // The connect timer starts once the folders' sessions are filed: a first pass before that
    // would find none and leave them to the next pass, ConnectInterval later.
    StartServersThread();
    // Must follow StartServersThread: it posts its work to that thread, and before the thread
    // runs, RunOnServersThread would refuse the work and nothing would be watched.
    CheckDirMonList();
    // The change thread shares changes_ and active_ with this object and sends whatever the
    // watchers and acknowledgements queue.
    change_thread_ = std::make_unique<TFileChangeThread>(
        changes_,
        active_,
        log_,
        settings_.Timings.Publication,
        settings_.ChangeLookEnded);
    change_thread_->Start();
}

void TQxServers::Step(std::string_view step, std::string_view when)
{
    Log(8, "TQxServers.SetActive.DoStop -> " + std::string{ step } + ": " + std::string{ when });
}

// The teardown runs in this order: the connect timer and any running pass first, so no pass
// reconnects sessions being closed; then queued changes and their thread; then the watchers and
// the servers thread; then file sending, the sessions, and the folder list last.
void TQxServers::DoStop()
{
    Log(8, "TQxServers.SetActive.DoStop -> ENTER");
    Step("CheckTimer", "Before");
    // If the servers thread is not running, this does nothing; StopServersThread clears next_tick_
    // again after the join in any case.
    RunOnServersThread([this] { next_tick_.reset(); });
    connect_thread_.RequestStop();
    // Joining waits for a connect pass already under way, which holds the server list lock while
    // it connects.
    connect_thread_.Join();
    Step("CheckTimer", "After");

    Step("FcsFileChangeList", "Before");
    // Queued publications are dropped before the thread that sends them is destroyed.
    changes_.Clear();
    Step("FcsFileChangeList", "After");

    Step("FileChangeThread", "Before");
    change_thread_.reset();
    Step("FileChangeThread", "After");

    Step("DirMonList", "Before");
    RunOnServersThread(
        [this]
        {
            while (!dir_mons_.empty())
            {
                // Removing from the back means each erase moves no other element.
                RemoveDirMon(dir_mons_.size() - 1, "TQxServers.SetActive.DoStop -> DirMonList: ");
            }
        });
    // Stopped only after the watchers are gone, since they were created and must be removed on
    // that thread.
    StopServersThread();
    Step("DirMonList", "After");

    Step("FileSending", "Before");
    std::shared_ptr<TQxFileSending> sending;
    {
        std::scoped_lock lock{ file_sending_mutex_ };
        // Moved out under the lock and stopped outside it, so receive threads copying the pointer
        // are not blocked during Stop; one that copied it earlier keeps the object alive through
        // its own shared_ptr.
        sending = std::move(file_sending_);
    }
    if (sending)
    {
        sending->Stop();
    }
    sending.reset();
    Step("FileSending", "After");

    Step("FcsServerList", "Before");
    {
        // The receive threads never take this lock: the sessions may close under it.
        std::scoped_lock lock{ server_list_mutex_ };
        for (auto const& line : servers_)
        {
            // Sessions are only deactivated and stay in servers_; a later DoStart finds them by
            // key in AddServerLocked and reuses them.
            if (line.Session->Client->GetActive())
            {
                line.Session->Client->SetActive(false);
            }
        }
    }
    Step("FcsServerList", "After");

    Step("FCsQxList", "Before");
    {
        std::scoped_lock lock{ qx_list_mutex_ };
        qx_list_.reset();
    }
    Step("FCsQxList", "After");
    Log(8, "TQxServers.SetActive.DoStop -> LEAVE");
}

// ---------------------------------------------------------------------------------------------
// Sessions

// A folder's name and the addresses of its sessions, read in one go.
struct TQxServers::FolderServers
{
    // The folder's id as read from the folder; AddServerLocked trims it for the key.
    std::string FolderID;
    std::string Name;
    // Entries may have an empty host or a port of zero; AddServerLocked skips those.
    std::vector<TQxHostCollectionItem> Addresses; // Host, proxy, the local gateway, alternatives
    std::int32_t RecvPort = 0;
    std::int32_t LocalPort = 0;
};

// Collects the addresses in the order host, proxy, local gateway, then the alternatives. Example:
// with gateway_port_ at 0, the gateway entry takes GetGatewayPort(); with 9000 it takes 9000.
TQxServers::FolderServers TQxServers::ServersOf(TRVaskFolder const& folder) const
{
    FolderServers servers;
    servers.FolderID = folder.Id();
    std::int32_t const gateway_port = gateway_port_.load() > 0 ? gateway_port_.load() : GetGatewayPort();
    // The guard is held while the settings are copied and the ports are read, so the name, the
    // addresses and the ports come from one state of the folder.
    auto const guard = folder.Guard();
    auto const settings = folder.Settings();
    servers.Name = settings.Name;
    servers.Addresses.push_back({ .Port = settings.Port, .Host = settings.Host });
    servers.Addresses.push_back({ .Port = settings.ProxyPort, .Host = settings.ProxyHost });
    servers.Addresses.push_back({ .Port = gateway_port, .Host = std::string{ LocalGatewayHost } });
    for (std::size_t i = 0; i < settings.AlternativeHosts.Count(); ++i)
    {
        servers.Addresses.push_back(settings.AlternativeHosts.Items(i));
    }
    servers.RecvPort = folder.RecvPort;
    servers.LocalPort = folder.LocalPort;
    return servers;
}

void TQxServers::RegisterFolderServers(TRVaskFolder const& folder)
{
    auto const servers = ServersOf(folder);
    std::scoped_lock lock{ server_list_mutex_ };
    AddFolderServersLocked(servers);
}

// Files a single address for a folder, with the same rules as the folder's own addresses.
void TQxServers::AddServer(
    std::string const& folder_id,
    std::string const& folder_name,
    std::string const& host,
    std::int32_t port,
    std::int32_t recv_port,
    std::int32_t local_port)
{
    FolderServers const servers{
        .FolderID = folder_id,
        .Name = folder_name,
        .Addresses = { { .Port = port, .Host = host } },
        .RecvPort = recv_port,
        .LocalPort = local_port,
    };
    std::scoped_lock lock{ server_list_mutex_ };
    AddFolderServersLocked(servers);
}

void TQxServers::AddFolderServersLocked(FolderServers const& servers)
{
    for (auto const& address : servers.Addresses)
    {
        AddServerLocked(servers, address.Host, address.Port);
    }
}

// Finds or makes the session for one folder address, keyed "<id>.<host>:<port>" and compared
// case-insensitively. Example: folder " F1 " at "localhost":8080 gives "F1.127.0.0.1:8080"; the
// local gateway entry with the same port maps to that same key and reuses the session.
void TQxServers::AddServerLocked(FolderServers const& folder, std::string const& host, std::int32_t port)
{
    std::string const server_host = NormalizeServerHost(host);
    // Addresses without a host or with a port of zero or less get no session.
    if (server_host.empty() || port <= 0)
    {
        return;
    }
    std::string const id{ platform::Trim(folder.FolderID) };
    std::string const key = id + "." + server_host + ":" + std::to_string(port);

    auto const at = std::find_if(
        servers_.begin(),
        servers_.end(),
        [&](ServerLine const& line) { return SameText(line.Key, key); });
    std::shared_ptr<ServerSession> server;
    if (at != servers_.end())
    {
        server = at->Session;
    }
    else
    {
        server = std::make_shared<ServerSession>();
        server->Client = std::make_unique<TQxMonitorClient>(ClientOptions{ .Timings = settings_.Timings.Endpoint,
                                                                           .RecvPort = folder.RecvPort,
                                                                           .LocalPort = folder.LocalPort });
        server->Client->SetShareHost(server_host);
        server->Client->SetPort(port);
        // The session lives inside its ServerSession, which therefore outlives every call.
        server->Client->SetOnNotify([this, raw = server.get()](
                                        TQxClient& sender,
                                        std::int32_t seq_no,
                                        platform::TDateTime send_time,
                                        MemoryStream* body,
                                        std::int32_t action)
                                    { ClientDataAvailable(*raw, sender, seq_no, send_time, body, action); });
        servers_.push_back(ServerLine{ key, server });
    }
    // Runs for both found and new sessions, so filing a folder again refreshes its registered
    // name.
    server->Client->AddFolder(id);
    server->Client->SetRegisteredFolder(id, folder.Name);
}

// A copy taken under the lock; it can be stale as soon as the lock is released.
std::vector<TQxServers::ServerInfo> TQxServers::Servers() const
{
    std::scoped_lock lock{ server_list_mutex_ };
    std::vector<ServerInfo> result;
    for (auto const& line : servers_)
    {
        auto const& client = *line.Session->Client;
        result.push_back(ServerInfo{ line.Key,
                                     client.ShareHost(),
                                     client.Port(),
                                     client.Folders(),
                                     client.RegisteredFolders(),
                                     client.GetActive() });
    }
    return result;
}

// Brings the sessions of one folder in line with its current settings. A session at one of the
// folder's own addresses sends an unregistration and is disconnected so that it registers anew;
// any other session drops the folder and is freed once it holds none; then the folder's sessions
// are filed again and a connect pass is started.
void TQxServers::CheckFolder(std::string const& folder_id)
{
    std::scoped_lock control{ control_mutex_ };
    Log(8, "TQxServers.CheckFolder: ENTER -> FolderID=" + Quoted(folder_id));
    std::vector<std::shared_ptr<ServerSession>> to_disconnect;
    std::vector<std::shared_ptr<ServerSession>> unregistering; // of to_disconnect: sent, answer awaited
    std::vector<std::shared_ptr<ServerSession>> to_free;
    bool connect = false;
    try
    {
        // Read before any lock: the registry may be slow, and receive threads need the list.
        auto const list = std::make_shared<TQxList>();
        auto const folder = list->FindById(folder_id);
        {
            std::scoped_lock lock{ qx_list_mutex_ };
            qx_list_ = list;
        }

        struct Address
        {
            std::string Host;
            std::int32_t Port;
        };
        std::vector<Address> own_addresses;
        std::string folder_name;
        if (folder)
        {
            auto const guard = folder->Guard();
            auto const settings = folder->Settings();
            folder_name = settings.Name;
            own_addresses.push_back({ settings.Host, settings.Port });
            // The receive and local addresses count as own, though ServersOf files sessions for
            // neither. A session at the proxy address matches none of these, so it loses the
            // folder, and if it has no folder left it is freed; the filing step below then makes a
            // fresh session for that proxy address.
            own_addresses.push_back({ folder->RecvAddress, folder->RecvPort });
            own_addresses.push_back({ folder->LocalAddress, folder->LocalPort });
            for (std::size_t i = 0; i < settings.AlternativeHosts.Count(); ++i)
            {
                own_addresses.push_back(
                    { settings.AlternativeHosts.Items(i).Host, settings.AlternativeHosts.Items(i).Port });
            }
        }

        // The sessions the folder is filed on again, read before the list's lock as well.
        std::optional<FolderServers> const servers = folder ? std::optional{ ServersOf(*folder) } : std::nullopt;

        std::scoped_lock lock{ server_list_mutex_ };
        Log(8, std::string{ "TQxServers.CheckFolder: Action=" } + Quoted(folder ? "New / Updated" : "Deleted"));
        // Walked from the back so that erasing an index leaves the ones still to visit in place.
        for (std::size_t index = servers_.size(); index-- > 0;)
        {
            auto const server = servers_[index].Session;
            auto& client = *server->Client;
            if (!client.HasFolder(folder_id))
            {
                continue;
            }
            std::string const host = client.ShareHost();
            std::int32_t const port = client.Port();
            std::string const where = "Host=" + Quoted(host) + " Port=" + Quoted(std::to_string(port));
            // Compared as AddServer made the session's address.
            bool const own = folder &&
                std::any_of(own_addresses.begin(),
                            own_addresses.end(),
                            [&](Address const& address)
                            {
                                auto const normal = NormalizeServerHost(address.Host);
                                return !normal.empty() && SameText(normal, host) && address.Port == port;
                            });
            if (own)
            {
                Log(8, "TQxServers.CheckFolder: Unregistering FolderID from " + where);
                {
                    // Armed before the send so that an answer arriving on the receive thread
                    // before UnRegisteredFolder returns still finds it expected.
                    std::scoped_lock pending{ server->PendingMutex };
                    server->AwaitedUnregistration = folder_id;
                    server->Unregistered.Reset();
                }
                // False means the request was not sent; the expectation is withdrawn and this
                // session is not waited for.
                if (client.UnRegisteredFolder(folder_id, false))
                {
                    unregistering.push_back(server);
                }
                else
                {
                    std::scoped_lock pending{ server->PendingMutex };
                    server->AwaitedUnregistration.clear();
                }
                // The folder stays registered on this session under its current name, so it
                // registers again once the connect pass reconnects it.
                client.SetRegisteredFolder(folder_id, folder_name);
                Log(8, "TQxServers.CheckFolder: Disconnecting from " + where);
                to_disconnect.push_back(server);
                // Own sessions stay in servers_: they are only disconnected below, and the connect
                // pass connects them again.
                continue;
            }
            client.RemoveFolder(folder_id);
            if (client.Folders().empty())
            {
                Log(8, "TQxServers.CheckFolder: Disconnecting from " + where);
                Log(8, "TQxServers.CheckFolder: Deleting connection to " + where);
                to_free.push_back(server);
                // Erased here under the lock but closed only after the locks are released, through
                // to_free.
                servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(index));
            }
        }
        if (servers)
        {
            AddFolderServersLocked(*servers);
            connect = true;
        }
    }
    catch (...)
    {
        // Whatever was collected before the failure is still waited for, disconnected and freed
        // below.
        Log(1, "ERROR. TQxServers.CheckFolder: " + RemoveCRLF(platform::ExceptionText(std::current_exception())));
    }
    // After the folder and server list locks (the control lock stays held): closing waits for the
    // receive thread, which may want the folder list, and the answer to an unregistration comes on
    // it. The gateways of one folder are waited for together, within one UnregisterWait.
    auto const answers_due = std::chrono::steady_clock::now() + settings_.Timings.UnregisterWait;
    for (auto const& server : unregistering)
    {
        Log(8, "TQxServers.CheckFolder: Waiting for the gateway's answer to the unregistration");
        auto const left = std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(answers_due - std::chrono::steady_clock::now()),
            std::chrono::milliseconds{ 0 });
        // A missing answer is logged and the session is disconnected anyway.
        if (!server->Unregistered.Wait(static_cast<std::uint32_t>(left.count())))
        {
            Log(2,
                "TQxServers.CheckFolder: no answer to the unregistration of FolderID=" + Quoted(folder_id) +
                    " from Host=" + Quoted(server->Client->ShareHost()) +
                    " Port=" + Quoted(std::to_string(server->Client->Port())) + "; disconnecting");
        }
    }
    for (auto const& server : to_disconnect)
    {
        server->Client->SetActive(false);
    }
    for (auto const& server : to_free)
    {
        server->Client->SetActive(false);
    }
    // Drops the last references to the erased sessions, destroying them now that they are
    // inactive.
    to_free.clear();
    // Watchers follow the new settings, such as local paths added or removed.
    CheckDirMonList();
    if (connect)
    {
        // The folder's sessions are made, or disconnected to register it anew: the user who just
        // shared it should not wait for the next regular pass.
        RunOnServersThread([this] { StartConnectPass(true); });
    }
    Log(8, "TQxServers.CheckFolder: LEAVE");
}

// The returned shared_ptr keeps the folder alive after the lock is released, even if the list is
// replaced.
std::shared_ptr<TRVaskFolder> TQxServers::FindFolder(std::string_view folder_id) const
{
    std::scoped_lock lock{ qx_list_mutex_ };
    return qx_list_ ? qx_list_->FindById(folder_id) : nullptr;
}

std::vector<std::filesystem::path> TQxServers::OwnRoots() const
{
    std::scoped_lock lock{ qx_list_mutex_ };
    return qx_list_ ? LocalRoots(*qx_list_) : std::vector<std::filesystem::path>{};
}

// ---------------------------------------------------------------------------------------------
// Messages

void TQxServers::ClientDataAvailable(
    ServerSession& server,
    TQxClient& session,
    std::int32_t seq_no,
    platform::TDateTime remote_date_time,
    MemoryStream* body,
    std::int32_t action)
{
    // Built only when level 6 is logged and reused for the LEAVE line.
    std::string head;
    if (Logs(6))
    {
        head = "TQxServers.ClientDataAvailable - Received From: " + session.ShareHost() + " - Sender:$" +
            SessionIdentity(session) + " Packet:" + std::to_string(seq_no) + " Action:" + std::to_string(action);
        Log(6, head + " RemoteDateTime:" + platform::DateTimeText(remote_date_time) + " -> ENTER");
    }
    try
    {
        MemoryStream empty;
        // A null body is read as an empty stream; file requests with no body are not passed on.
        MemoryStream& stream = body != nullptr ? *body : empty;
        switch (action)
        {
        case ACTION_CONNECTION_LOST:
            Log(1, "Action:ACTION_CONNECTION_LOST");
            break;
        case ACTION_ACK:
            HandleAck(server, session, stream);
            break;
        case ACTION_ERROR:
            HandleError(server, session, stream);
            break;
        case ACTION_RECEIVE_FILE:
        case ACTION_SYNC_FILE:
            {
                std::shared_ptr<TQxFileSending> sending;
                {
                    std::scoped_lock lock{ file_sending_mutex_ };
                    // Copied under the lock and used outside it, so a request being handled does
                    // not hold up DoStop moving the pointer out.
                    sending = file_sending_;
                }
                if (sending && body != nullptr)
                {
                    if (action == ACTION_RECEIVE_FILE)
                    {
                        sending->ClientACTION_RECEIVE_FILE(session, seq_no, *body);
                    }
                    else
                    {
                        sending->ClientACTION_SYNC_FILE(session, seq_no, *body);
                    }
                }
            }
            break;
        default:
            break;
        }
    }
    catch (...)
    {
        // A handler that throws, for instance while reading a malformed body, is logged here and
        // does not reach the receive thread.
        Log(1,
            "ERROR -> Client DataAvailable - Action:" + std::to_string(action) + " Packet:" + std::to_string(seq_no) +
                " Error:" + RemoveCRLF(platform::ExceptionText(std::current_exception())));
    }
    if (Logs(6))
    {
        Log(6, head + " -> LEAVE");
    }
}

// Reads the acknowledged action first and then its action-specific payload from the same stream,
// so the two reads must stay in this order.
void TQxServers::HandleAck(ServerSession& server, TQxClient& session, MemoryStream& body)
{
    std::int32_t const acknowledged = ReadAck(body);
    Log(1, "Action:ACTION_ACK for Action:" + std::to_string(acknowledged));
    if (acknowledged == ACTION_UNREGISTER_FOLDER)
    {
        // The answer carries the key of the unregistration itself.
        std::string const folder_id{ platform::Trim(ReadUnregisterFolder(body).FolderID) };
        std::scoped_lock lock{ server.PendingMutex };
        // Only the awaited folder sets the event; a late or duplicate answer, or one for another
        // folder, is ignored.
        if (!server.AwaitedUnregistration.empty() && SameText(server.AwaitedUnregistration, folder_id))
        {
            server.AwaitedUnregistration.clear();
            server.Unregistered.Set();
        }
        return;
    }
    if (acknowledged != ACTION_REGISTER_FOLDER)
    {
        return;
    }
    std::string const folder_id{ platform::Trim(ReadAckRegisterFolder(body).FolderID) };
    // Only a folder this session registers is published to its gateway: another folder's list
    // belongs to the gateways that folder names.
    if (!session.RegisteredFolderName(folder_id))
    {
        return;
    }
    {
        std::scoped_lock lock{ server.PendingMutex };
        // A registration that had been pending is taken off the retry list once it is
        // acknowledged.
        std::erase_if(server.PendingRegistrations, [&](std::string const& id) { return SameText(id, folder_id); });
    }
    std::scoped_lock lock{ qx_list_mutex_ };
    auto const folder = qx_list_ ? qx_list_->FindById(folder_id) : nullptr;
    if (folder)
    {
        // A recursive publication of the top "\", sent only to this session's host and port, so
        // the gateway that just acknowledged gets the whole listing.
        AddFileChangeList(*folder, "\\", session.Port(), session.ShareHost(), true);
    }
}

void TQxServers::HandleError(ServerSession& server, TQxClient& session, MemoryStream& body)
{
    auto const error = ReadError(body);
    // Only a registration answered as pending is queued; every other error is ignored here.
    if (error.Action != ACTION_REGISTER_FOLDER || error.ErrorCode != QXERR_PENDING)
    {
        return;
    }
    std::string const folder_id{ platform::Trim(ReadErrorFolderID(body)) };
    // Only a folder this session registers can wait; the gateway's text names nothing else.
    if (!session.RegisteredFolderName(folder_id))
    {
        return;
    }
    Log(2,
        "TQxServers.ClientDataAvailable: registration of FolderID=" + Quoted(folder_id) +
            " pending at Host=" + Quoted(session.ShareHost()) + " Port=" + Quoted(std::to_string(session.Port())) +
            "; registering again at the next connect pass");
    std::scoped_lock lock{ server.PendingMutex };
    // A folder reported pending twice is queued once.
    if (std::none_of(
            server.PendingRegistrations.begin(),
            server.PendingRegistrations.end(),
            [&](std::string const& id) { return SameText(id, folder_id); }))
    {
        server.PendingRegistrations.push_back(folder_id);
    }
}

// ---------------------------------------------------------------------------------------------
// The connect pass

void TQxServers::StartConnectPass(bool again)
{
    std::scoped_lock lock{ connect_mutex_ };
    if (connect_running_)
    {
        connect_again_ = connect_again_ || again;
        return;
    }
    connect_running_ = true;
    try
    {
        // A pass that ended may still be leaving its thread: Start joins it.
        connect_thread_.Start([this](std::stop_token token) { AutoConnect(token); });
    }
    catch (...)
    {
        // Cleared on failure so the next timer tick can try again.
        connect_running_ = false;
        Log(1, "ERROR. TQxServers.StartConnectPass: " + RemoveCRLF(platform::ExceptionText(std::current_exception())));
    }
}

// Each round holds the server list lock for its whole length, connects every inactive session and
// registers pending folders again on active ones; CheckFolder's locked part waits for the round to
// end.
void TQxServers::AutoConnect(std::stop_token const& token)
{
    Log(9, "TAutoConnectThread.Execute: ENTER");
    for (;;)
    {
        {
            std::scoped_lock lock{ server_list_mutex_ };
            for (auto const& line : servers_)
            {
                // A stop or deactivation leaves the rest of the round, which still counts as a
                // pass.
                if (token.stop_requested() || !active_.load())
                {
                    break;
                }
                auto& server = *line.Session;
                auto& client = *server.Client;
                std::string const host = client.ShareHost();
                std::string const where = " host=" + Quoted(host) + " on port=" + Quoted(std::to_string(client.Port()));
                std::vector<std::string> pending;
                {
                    std::scoped_lock pending_lock{ server.PendingMutex };
                    // Taken out even when the session is down: in that case the pending folders
                    // are dropped here and not retried.
                    pending.swap(server.PendingRegistrations);
                }
                if (client.GetActive())
                {
                    for (auto const& folder_id : pending)
                    {
                        Log(7,
                            "TAutoConnectThread.Execute: Registering again FolderID=" + Quoted(folder_id) + " with" +
                                where);
                        client.RegisteredFolder(folder_id);
                    }
                    continue;
                }
                Log(7, "TAutoConnectThread.Execute: Connecting to" + where);
                try
                {
                    client.SetActive(true);
                }
                catch (...)
                {
                    // Reported below as not connected.
                }
                // Checked rather than taken from the call, so a throwing SetActive and one that
                // fails to connect are logged alike.
                if (client.GetActive())
                {
                    Log(7, "TAutoConnectThread.Execute: Connection established with" + where);
                }
                else
                {
                    Log(1, "ERROR. TAutoConnectThread.Execute: Cann't connect to" + where);
                }
            }
            ++connect_passes_;
        }
        // Called with the server list lock released.
        if (settings_.ConnectRoundEnded)
        {
            settings_.ConnectRoundEnded();
        }
        std::scoped_lock lock{ connect_mutex_ };
        // Decided under the lock StartConnectPass takes, so a request either lands in
        // connect_again_ before this check or finds connect_running_ false and starts a new
        // thread.
        bool const again = connect_again_ && !token.stop_requested() && active_.load();
        connect_again_ = false;
        if (!again)
        {
            connect_running_ = false;
            break;
        }
    }
    Log(9, "TAutoConnectThread.Execute: LEAVE");
}

// ---------------------------------------------------------------------------------------------
// The servers thread

void TQxServers::StartServersThread()
{
    {
        std::scoped_lock lock{ tasks_mutex_ };
        servers_thread_running_ = true;
    }
    // Set before the thread starts, so the first pass comes FirstConnectWait after the start.
    next_tick_ = std::chrono::steady_clock::now() + settings_.Timings.FirstConnectWait;
    servers_thread_.Start([this](std::stop_token token) { RunServersThread(token); });
}

void TQxServers::StopServersThread()
{
    // The wake makes poll return at once, so the stop is seen without waiting for the timer.
    servers_thread_.RequestStop();
    Wake();
    servers_thread_.Join();
    next_tick_.reset();
}

void TQxServers::Wake()
{
    // Adds one to the eventfd counter; a failed write is ignored, since it can only fail when the
    // counter is already nonzero and poll is woken anyway.
    std::uint64_t const one = 1;
    [[maybe_unused]] auto const written = ::write(wake_fd_, &one, sizeof one);
}

// Runs the work on the servers thread and waits for it. Returns false without running it when that
// thread is not running.
bool TQxServers::RunOnServersThread(std::function<void()> work)
{
    // On the servers thread itself the work runs inline; queuing it and waiting would deadlock.
    if (servers_thread_id_.load() == ::gettid())
    {
        work();
        return true;
    }
    auto const task = std::make_shared<Task>();
    task->Work = std::move(work);
    {
        std::scoped_lock lock{ tasks_mutex_ };
        // Checked and queued under the same lock that RunServersThread holds when it clears the
        // flag, so queued work is always run by its final RunTasks.
        if (!servers_thread_running_)
        {
            return false;
        }
        tasks_.push_back(task);
    }
    Wake();
    // The caller waits here, which is why the work may capture locals by reference, as
    // WatchedPaths does.
    task->Done.Wait();
    return true;
}

// The queue is swapped out under the lock and run outside it, so posters are not held up by
// running work.
void TQxServers::RunTasks()
{
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::scoped_lock lock{ tasks_mutex_ };
        tasks.swap(tasks_);
    }
    for (auto const& task : tasks)
    {
        try
        {
            task->Work();
        }
        catch (...)
        {
            Log(1, "ERROR. TQxServers: " + RemoveCRLF(platform::ExceptionText(std::current_exception())));
        }
        // Set even after a throw, so the poster never waits forever.
        task->Done.Set();
    }
}

// Rebuilds the poll set each loop, because tasks can add or remove watchers.
void TQxServers::RunServersThread(std::stop_token const& token)
{
    // Recorded so RunOnServersThread can tell when it is called from this thread.
    servers_thread_id_ = ::gettid();
    std::vector<pollfd> fds;
    while (!token.stop_requested())
    {
        fds.assign(1, pollfd{ wake_fd_, POLLIN, 0 });
        for (auto const& dir_mon : dir_mons_)
        {
            fds.push_back(pollfd{ dir_mon.Watcher->NotifyFd(), POLLIN, 0 });
        }
        // With no tick scheduled, poll waits until woken or a watcher fires.
        int timeout = -1;
        if (next_tick_)
        {
            // Rounded up so the loop does not wake a millisecond early and spin. Example: a tick
            // 90 s away gives 60000 and one more loop; a tick already past gives 0.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(
                *next_tick_ - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
        }
        ::poll(fds.data(), fds.size(), timeout);
        std::uint64_t count = 0;
        // Empties the counter so the next poll blocks again; with nothing written the non-blocking
        // read just fails.
        [[maybe_unused]] auto const drained = ::read(wake_fd_, &count, sizeof count);
        if (token.stop_requested())
        {
            break;
        }
        // Every watcher is asked for events on each wake, whichever descriptor fired.
        TakeWatcherEvents();
        RunTasks();
        if (next_tick_ && std::chrono::steady_clock::now() >= *next_tick_)
        {
            // The next tick is measured from now, before the pass starts; the pass runs on its own
            // thread.
            next_tick_ = std::chrono::steady_clock::now() + settings_.Timings.ConnectInterval;
            CheckTimerEvent();
        }
    }
    {
        std::scoped_lock lock{ tasks_mutex_ };
        servers_thread_running_ = false;
    }
    // Whoever posted before the end still gets its answer.
    RunTasks();
    servers_thread_id_ = 0;
}

void TQxServers::CheckTimerEvent()
{
    Log(9, "TQxServers.CheckTimerEvent: ENTER");
    // A pass still running when the timer fires is not doubled.
    StartConnectPass(false);
    Log(9, "TQxServers.CheckTimerEvent: LEAVE");
}

// Indexed because DirMonFileChanged leaves dir_mons_ unchanged; one failing event does not stop
// the rest.
void TQxServers::TakeWatcherEvents()
{
    for (std::size_t i = 0; i < dir_mons_.size(); ++i)
    {
        for (auto const& event : dir_mons_[i].Watcher->TakeEvents())
        {
            try
            {
                DirMonFileChanged(dir_mons_[i].Path, event);
            }
            catch (...)
            {
                Log(1,
                    "ERROR. TQxServers.DirMonFileChanged: " +
                        RemoveCRLF(platform::ExceptionText(std::current_exception())));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Watchers

std::vector<std::string> TQxServers::WatchedPaths()
{
    // Empty when the servers thread is not running, because the work is then refused.
    std::vector<std::string> paths;
    RunOnServersThread(
        [&]
        {
            for (auto const& dir_mon : dir_mons_)
            {
                paths.push_back(dir_mon.Path);
            }
        });
    return paths;
}

// Takes the watcher out of the list before stopping it, so the list never holds a stopped watcher.
void TQxServers::RemoveDirMon(std::size_t index, std::string_view prefix)
{
    std::string const head{ prefix };
    DirMon dir_mon = std::move(dir_mons_[index]);
    dir_mons_.erase(dir_mons_.begin() + static_cast<std::ptrdiff_t>(index));
    Log(8, head + "DirMon.Active=" + Quoted("False") + ": Before");
    Log(8, head + "DirMon.Path=" + Quoted(dir_mon.Path));
    dir_mon.Watcher->Stop();
    Log(8, head + "DirMon.Active=" + Quoted("False") + ": After");
    Log(8, head + "DirMon.Free: Before");
    dir_mon.Watcher.reset();
    Log(8, head + "DirMon.Free: After");
}

// Works from a freshly read list, not qx_list_. Gathers each folder's junction directory and local
// paths with a trailing slash, keeps one watcher per distinct path, removes watchers whose path is
// gone and starts watchers for new paths that exist as directories. Does nothing while inactive.
void TQxServers::CheckDirMonList()
{
    if (!active_.load())
    {
        return;
    }
    RunOnServersThread(
        [this]
        {
            std::string const head = "TQxServers.CheckDirMonList -> ";
            Log(8, head + "ENTER");
            Log(8, head + "FDirMonList: Before");
            for (auto const& dir_mon : dir_mons_)
            {
                Log(8, head + "DirMonList: DirMon.Path=" + Quoted(dir_mon.Path));
            }
            Log(8, head + "FDirMonList: After - Count=" + Quoted(std::to_string(dir_mons_.size())));

            Log(8, head + "FQxList: Before");
            std::vector<std::string> paths;
            TQxList list;
            for (auto const& [folder_id, folder] : list.Lines())
            {
                auto const guard = folder->Guard();
                auto const [junction, publishes] = folder->ReadSettings(
                    [](FolderSettings const& s) {
                        return std::pair{ s.JunctionDir, s.CanRegister };
                    });
                if (!junction.empty())
                {
                    // A junction directory comes into being with the folder's first download or
                    // attribute value, long after the folder was shared: made now, it is watched
                    // from the start, and what comes into it reaches the folder's lists at once.
                    if (publishes)
                    {
                        std::error_code ignored;
                        std::filesystem::create_directories(junction, ignored);
                    }
                    // The trailing slash makes these paths equal to the roots DirMonFileChanged
                    // compares with.
                    paths.push_back(platform::WithTrailingSlash(junction, platform::EmptyPath::StaysEmpty));
                }
                for (std::size_t i = 0; i < folder->GetLocalPathCount(); ++i)
                {
                    auto path = folder->GetLocalPath(i);
                    if (!platform::Trim(path).empty())
                    {
                        paths.push_back(platform::WithTrailingSlash(std::move(path), platform::EmptyPath::StaysEmpty));
                    }
                }
            }
            Log(8, head + "FQxList: After. PathCount=" + Quoted(std::to_string(paths.size())));
            // One watcher per path, however many folders name it.
            std::sort(paths.begin(), paths.end());
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

            Log(8, head + "Check unused DirMon: Before");
            // Walked from the back for the erase; matched paths are removed from the list so only
            // new ones remain. Example: watchers on A/ and B/ with paths A/ and C/ leaves A/
            // alone, removes B/ and creates C/.
            for (std::size_t index = dir_mons_.size(); index-- > 0;)
            {
                auto const at = std::find(paths.begin(), paths.end(), dir_mons_[index].Path);
                if (at != paths.end())
                {
                    paths.erase(at);
                }
                else
                {
                    RemoveDirMon(index, head + "DirMonList: ");
                }
            }
            Log(8, head + "Check unused DirMon: After");

            Log(8, head + "Create new DirMon: Before");
            for (auto const& path : paths)
            {
                std::error_code ec;
                // A path that is not a directory gets no watcher; the next call tries it again.
                if (!std::filesystem::is_directory(path, ec))
                {
                    continue;
                }
                Log(8, head + "New DirMon: Path=" + Quoted(path));
                Log(8, head + "New DirMon: Active=" + Quoted("True") + ": Before");
                auto watcher = std::make_unique<platform::DirectoryWatcher>(
                    path,
                    settings_.Timings.Watcher,
                    [this](std::string_view line) { Log(2, "TQxServers.DirMon: " + std::string{ line }); });
                watcher->Start();
                dir_mons_.push_back(DirMon{ path, std::move(watcher) });
                Log(8, head + "New DirMon: Active=" + Quoted("True") + ": After");
            }
            Log(8, head + "Create new DirMon: After");
            Log(8, head + "LEAVE");
        });
}

// Turns one watcher event into publications for every registrable folder that has the watched path
// as a root. A rescan publishes the whole folder; a rename also publishes the directory the old
// name left; a deletion publishes the parent directory; any other change publishes the parent and,
// for a directory, the directory too. Example: a new directory "docs/new" gives "\docs\" and
// "\docs\new".
void TQxServers::DirMonFileChanged(std::string const& watcher_path, DirectoryEvent const& event)
{
    if (event.Change == DirectoryChange::Unwatched)
    {
        Log(1,
            "ERROR. TQxServers.DirMonFileChanged: the watch limit ran out at FileName=" + Quoted(event.Name) +
                "; its changes show at the next rescan");
        return;
    }
    auto const wire = WireName(event.Name);
    Log(8, "TQxServers.DirMonFileChanged: ENTER -> FileName=" + Quoted(wire.value_or(event.Name)));
    struct LeaveLine
    {
        TQxServers const& servers;
        std::string text;
        // Logs LEAVE on every return path below.
        ~LeaveLine()
        {
            servers.Log(8, text);
        }
    } const leave{ *this, "TQxServers.DirMonFileChanged: LEAVE -> FileName=" + Quoted(wire.value_or(event.Name)) };

    bool const rescan = event.Change == DirectoryChange::Rescan;
    // What a listing leaves out changes no listing: list caches, hidden items and what lies
    // below them, names that cannot be shared.
    auto const listed = [](std::string_view name)
    {
        return !name.empty() && !HasCacheExtension(name) && !HasHiddenSegment(name) && WireName(name).has_value();
    };
    // Only a rename has an old name to check.
    bool const old_listed = event.Change == DirectoryChange::Renamed && listed(event.OldName);
    // Returns before taking the folder list lock when no listing could change.
    if (!rescan && !listed(event.Name) && !old_listed)
    {
        return;
    }

    // Held through the whole loop, with each folder's guard taken inside it.
    std::scoped_lock lock{ qx_list_mutex_ };
    if (!qx_list_)
    {
        return;
    }
    for (auto const& [folder_id, folder] : qx_list_->Lines())
    {
        std::vector<std::string> roots;
        {
            auto const guard = folder->Guard();
            auto const [can_register, junction] = folder->ReadSettings(
                [](FolderSettings const& s) {
                    return std::pair{ s.CanRegister, s.JunctionDir };
                });
            if (!can_register)
            {
                continue;
            }
            if (!junction.empty())
            {
                roots.push_back(platform::WithTrailingSlash(junction, platform::EmptyPath::StaysEmpty));
            }
            for (std::size_t i = 0; i < folder->GetLocalPathCount(); ++i)
            {
                roots.push_back(platform::WithTrailingSlash(folder->GetLocalPath(i), platform::EmptyPath::StaysEmpty));
            }
        }
        // An exact string match; both sides carry a trailing slash.
        auto const root = std::find(roots.begin(), roots.end(), watcher_path);
        if (root == roots.end())
        {
            continue;
        }
        if (rescan)
        {
            // Recursive from the top, since a rescan says nothing about which items changed.
            AddFileChangeListForFolder(*folder, "\\", true);
            continue;
        }
        if (old_listed)
        {
            // Moved away: the directory it left changed whatever the item became.
            AddFileChangeListForFolder(*folder, "\\" + DirectoryPart(*WireName(event.OldName)), false);
        }
        if (!listed(event.Name))
        {
            continue;
        }
        std::string const name = *wire;
        Log(7, "TQxServers.DirMonFileChanged: FolderID=" + Quoted(folder_id) + " RelativePath=" + Quoted("\\" + name));
        if (event.Change == DirectoryChange::Deleted)
        {
            AddFileChangeListForFolder(*folder, "\\" + DirectoryPart(name), false);
            continue;
        }
        // An item the listing does not find, such as one already gone, publishes nothing.
        auto const item = LookUp(*root, event.Name);
        if (!item.Found)
        {
            continue;
        }
        AddFileChangeListForFolder(*folder, "\\" + DirectoryPart(name), false);
        if (item.Directory)
        {
            AddFileChangeListForFolder(*folder, "\\" + name, false);
        }
    }
}

void TQxServers::AddFileChangeList(
    TRVaskFolder const& folder,
    std::string const& relative_path,
    std::int32_t port,
    std::string const& host,
    bool recursive)
{
    // Stamped with the publication clock so the change thread can time its sending.
    changes_.Add(
        FileChange{ host, port, folder.Id(), relative_path, recursive },
        settings_.Timings.Publication.MonotonicClock->MonotonicNow());
}

// Publishes to the folder's host and its alternative hosts only, not to the proxy or the local
// gateway. The main host is kept whenever it is not blank, whatever its port; an alternative also
// needs a port above zero.
void TQxServers::AddFileChangeListForFolder(
    TRVaskFolder const& folder,
    std::string const& relative_path,
    bool recursive)
{
    Log(8, "TQxServers.AddFileChangeList: ENTER");
    std::vector<std::pair<std::string, std::int32_t>> gateways;
    {
        auto const settings = folder.Settings();
        if (!platform::Trim(settings.Host).empty())
        {
            gateways.emplace_back(settings.Host, settings.Port);
        }
        for (std::size_t i = 0; i < settings.AlternativeHosts.Count(); ++i)
        {
            auto const& alternative = settings.AlternativeHosts.Items(i);
            // An address no session can have is no gateway to publish to.
            if (!platform::Trim(alternative.Host).empty() && alternative.Port > 0)
            {
                gateways.emplace_back(alternative.Host, alternative.Port);
            }
        }
    }
    for (auto const& [host, port] : gateways)
    {
        AddFileChangeList(folder, relative_path, port, host, recursive);
    }
    Log(8, "TQxServers.AddFileChangeList: LEAVE");
}

} // namespace qx
