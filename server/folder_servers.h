// TQxServers: makes this machine's shared folders available at their gateways. For every folder
// it keeps one "SERVER" session per gateway address of the folder (its Host, its proxy, the local
// gateway and each alternative gateway), connects and registers them on a connect pass 2 s after
// the start and every 15 s after that, and at once for a folder CheckFolder finds new or changed,
// answers the requests that reach them, and publishes the folders' file lists
// (server/file_list_publication.h): the whole tree after each acknowledged registration, and each
// directory in which a directory watcher saw a change.
//
// Threads:
// - The caller's ("main") thread: SetActive, CheckFolder (serialised among themselves).
// - The servers thread, owned here and running while active: the connect timer, the directory
//   watchers (created, read and removed only there) and CheckDirMonList. SetActive and
//   CheckFolder hand CheckDirMonList and the start of a connect pass to it and wait for them.
// - The connect pass: one owned thread at a time, holding the server list's lock for a pass.
// - The SERVER sessions' receive threads: ClientDataAvailable.
// - The change thread and its one sender at a time (file_list_publication.h); the file sending's
//   threads (file_sending.h).
// Lock order: the control lock (SetActive, CheckFolder), then the folder list's lock
// (FCsQxList), then the server list's lock (FcsServerList) or the change list's lock
// (FcsFileChangeList), never the last two together; the connect pass's state lock is taken
// holding no other; log sink last. The folder list's lock is never held while waiting for
// anything, so a receive thread that needs it never waits on a connect pass. Sessions are
// disconnected and freed after every lock is left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/client.h"
#include "core/folder_list.h"
#include "platform/directory_watcher.h"
#include "platform/owned_thread.h"
#include "server/file_list_publication.h"
#include "server/file_sending.h"
#include "server/monitor.h"
#include "server/servers_log.h"

namespace qx
{

// At each start the junction folders lose the temporary files this system writes and renames
// (platform::IsTemporarySiblingName) that have not changed for this long: a killed process left
// them, since a running transfer writes to its file at least every few seconds.
inline constexpr std::chrono::seconds StaleTemporaryAge = std::chrono::hours{ 24 };

struct FolderServersTimings
{
    // The first connect pass starts this long after the start; the next ones ConnectInterval apart.
    std::chrono::milliseconds FirstConnectWait{ 2000 };
    std::chrono::milliseconds ConnectInterval{ 15000 };
    // A reloaded folder's session waits this long for its gateway to confirm the unregistration
    // before it is closed and the folder registered anew: the gateway serves each connection on a
    // thread of its own, so an unregistration still unread on the old connection would undo the
    // new registration.
    std::chrono::milliseconds UnregisterWait{ 5000 };
    // Of the SERVER sessions.
    EndpointTimings Endpoint{};
    PublicationTimings Publication{};
    platform::DirectoryWatcherSettings Watcher{};
    FileSendingTimings FileSending{};
};

struct FolderServersSettings
{
    // Lines above this level are not even built (the monitor's Debug).
    int LogLevel = 9;
    // The port the local gateway listens on; 0 for the Monitor key's "Port".
    std::int32_t GatewayPort = 0;
    FolderServersTimings Timings{};
    // The upload progress dialog and error box that requests asking for progress show (null:
    // none).
    std::shared_ptr<TransferPrompts> Prompts;
    // Tests: runs on the connect pass's thread after each round through the sessions, holding no
    // lock, before the pass decides whether to go round once more.
    std::function<void()> ConnectRoundEnded;
    // Tests: runs on the change thread after each look at the change list and the send it
    // started, if any, holding no lock.
    std::function<void()> ChangeLookEnded;
};

// The host a session connects to for a folder's host text: trimmed; "localhost" and this
// computer's name (ignoring case) become "127.0.0.1".
std::string NormalizeServerHost(std::string_view host);

class TQxServers final : public FolderServersService
{
public:
    // Inactive; nothing runs until SetActive(true). Throws std::system_error when the servers
    // thread's wake-up descriptor cannot be had.
    explicit TQxServers(ServiceLogFunction log, FolderServersSettings settings = {});
    ~TQxServers() override;

    TQxServers(TQxServers const&) = delete;
    TQxServers& operator=(TQxServers const&) = delete;

    bool Active() const override;
    void SetActive(bool active) override;
    void SetLog(ServiceLogFunction log) override;
    // Re-reads the settings after a folder was created, changed or deleted.
    void CheckFolder(std::string const& folder_id) override;
    // The port the local gateway really listens on (0: the Monitor key's "Port").
    void SetGatewayPort(std::int32_t port) override;

    // Adds the sessions of every address of the folder (its Host, proxy, the local gateway,
    // each alternative gateway).
    void RegisterFolderServers(TRVaskFolder const& folder);
    // Files the folder on the session of Host:Port (made, not connected, when there is none).
    // An empty host or a port of 0 or less adds nothing.
    void AddServer(
        std::string const& folder_id,
        std::string const& folder_name,
        std::string const& host,
        std::int32_t port,
        std::int32_t recv_port,
        std::int32_t local_port);

    // ---- Publication

    // Makes the directory watchers match the folders in the registry (while active).
    void CheckDirMonList();
    // One change a watcher of WatcherPath (with a trailing "/") reported.
    void DirMonFileChanged(std::string const& watcher_path, platform::DirectoryEvent const& event);
    void AddFileChangeList(
        TRVaskFolder const& folder,
        std::string const& relative_path,
        std::int32_t port,
        std::string const& host,
        bool recursive);
    // For the folder's Host and each of its alternative gateways.
    void AddFileChangeListForFolder(TRVaskFolder const& folder, std::string const& relative_path, bool recursive);

    TFileChangeList& FileChanges()
    {
        return changes_;
    }

    // ---- State (tests)

    struct ServerInfo
    {
        std::string Key;
        std::string Host;
        std::int32_t Port = 0;
        std::vector<std::string> Folders;
        std::vector<std::pair<std::string, std::string>> RegisteredFolders;
        bool Connected = false;
    };
    std::vector<ServerInfo> Servers() const;
    // The watched paths (each with a trailing "/"); empty while inactive.
    std::vector<std::string> WatchedPaths();
    // Connect passes ended so far.
    std::size_t ConnectPasses() const
    {
        return connect_passes_.load();
    }

private:
    struct ServerSession;
    struct ServerLine
    {
        std::string Key;
        std::shared_ptr<ServerSession> Session;
    };
    struct DirMon
    {
        std::string Path; // with a trailing "/"
        std::unique_ptr<platform::DirectoryWatcher> Watcher;
    };

    void DoStart();
    void DoStop();
    void Step(std::string_view step, std::string_view when);

    // The notify handler of every SERVER session, on its receive thread.
    void ClientDataAvailable(
        ServerSession& server,
        TQxClient& session,
        std::int32_t seq_no,
        platform::TDateTime remote_date_time,
        MemoryStream* body,
        std::int32_t action);
    void HandleAck(ServerSession& server, TQxClient& session, MemoryStream& body);
    void HandleError(ServerSession& server, TQxClient& session, MemoryStream& body);
    std::shared_ptr<TRVaskFolder> FindFolder(std::string_view folder_id) const;
    // The LocalRoots of every folder of the list: the user's own files.
    std::vector<std::filesystem::path> OwnRoots() const;

    // The sessions a folder is filed on: the folder read first, then filed under
    // server_list_mutex_ (held by the callers of the Locked ones), on each of its addresses.
    struct FolderServers;
    FolderServers ServersOf(TRVaskFolder const& folder) const;
    void AddFolderServersLocked(FolderServers const& servers);
    void AddServerLocked(FolderServers const& folder, std::string const& host, std::int32_t port);

    // The servers thread.
    void StartServersThread();
    void StopServersThread();
    void RunServersThread(std::stop_token const& token);
    // Runs Work on the servers thread and waits for it; false (Work not run) when it does not run.
    bool RunOnServersThread(std::function<void()> work);
    void RunTasks();
    void Wake();
    void CheckTimerEvent();
    void TakeWatcherEvents();
    void RemoveDirMon(std::size_t index, std::string_view prefix);

    // The connect pass. Start (on the servers thread) starts one unless one runs; with Again a
    // running one goes round once more at its end, as what the caller changed may lie behind it.
    void StartConnectPass(bool again);
    void AutoConnect(std::stop_token const& token);

    bool Logs(int level) const
    {
        return log_.Logs(level);
    }
    void Log(int level, std::string const& text) const
    {
        log_.Write(level, text);
    }

    ServersLogSink log_;
    FolderServersSettings const settings_;
    std::atomic<bool> active_{ false };
    std::atomic<std::int32_t> gateway_port_;

    std::mutex control_mutex_; // SetActive and CheckFolder, one at a time

    mutable std::mutex qx_list_mutex_; // FCsQxList
    std::shared_ptr<TQxList> qx_list_; // null: empty

    mutable std::mutex server_list_mutex_; // FcsServerList
    std::vector<ServerLine> servers_;

    TFileChangeList changes_; // its own lock: FcsFileChangeList
    std::unique_ptr<TFileChangeThread> change_thread_;

    mutable std::mutex file_sending_mutex_;
    std::shared_ptr<TQxFileSending> file_sending_;

    // Touched only on the servers thread (and by DoStop once that thread has ended).
    std::vector<DirMon> dir_mons_;
    std::optional<std::chrono::steady_clock::time_point> next_tick_;

    std::mutex tasks_mutex_;
    struct Task;
    std::vector<std::shared_ptr<Task>> tasks_;
    bool servers_thread_running_ = false; // tasks_mutex_
    std::atomic<pid_t> servers_thread_id_{ 0 };
    int wake_fd_ = -1;
    platform::OwnedThread servers_thread_;

    std::mutex connect_mutex_;
    bool connect_running_ = false; // connect_mutex_
    bool connect_again_ = false; // connect_mutex_
    std::atomic<std::size_t> connect_passes_{ 0 };
    platform::OwnedThread connect_thread_;
};

} // namespace qx
