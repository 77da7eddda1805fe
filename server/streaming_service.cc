/*
 * Answers the stream requests of a TQxMP3Server. The server's OnNeedStream callback parses the
 * request path and checks that both IDs are identifiers. It then opens a TQxStream that either
 * reads a file of one of this machine's shared folders or fetches it from its owner at the address
 * resolved through the folder's gateway. A refusal is a status with no source: 400 for a malformed
 * request, and 404 for anything that cannot be opened, including any exception. Lines from the
 * server, the streams and this class all pass through Log, whose function SetLog can replace.
 */
#include "server/streaming_service.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/connections.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "core/vask_folder.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/served_file.h"
#include "platform/text.h"
#include "server/mp3_http.h"

namespace qx
{

namespace
{

namespace fs = std::filesystem;
using platform::Quoted;

// The folder's settings from its share key; null when this machine has no such folder.
std::shared_ptr<TVaskFolder> LoadFolder(std::string const& folder_id)
{
    // Only an ID with a share key on this machine reaches TVaskFolder::Create; any other ID yields
    // null, which the callers answer with 404.
    if (!platform::RegistryKey::OpenReadOnly(ShareKeyPath(folder_id)))
    {
        return nullptr;
    }
    return TVaskFolder::Create(folder_id);
}

StreamOpening Refused(HttpStatus status)
{
    return StreamOpening{ status, nullptr };
}

} // namespace

// The callbacks capture this; they may use log_ and address_cache_ because those members are
// initialised before server_.
TfrmServer::TfrmServer(ServiceLogFunction log, StreamingServiceOptions const& options)
    : stream_timings_(options.Stream)
    , address_cache_(*options.AddressCache)
    , log_(std::move(log))
    , server_(MP3ServerSettings{
          .Port = DefaultMP3ServerPort,
          .MaxConnections = options.MaxConnections,
          .Timings = options.Server,
          .OnNeedStream = [this](std::string const& path) { return QxMP3Server1NeedStream(path); },
          .OnReleaseStream =
              [this](std::string const& path, std::unique_ptr<StreamSource> source)
          {
              Log(4, "TfrmServer.QxMP3Server1ReleaseStream: " + path);
              source.reset(); // stops the feeder and joins it
          },
          .OnLog = [this](int level, std::string_view text) { Log(level, text); },
      })
{
}

TfrmServer::~TfrmServer()
{
    // The server is told to stop here, before any member, server_ included, is destroyed.
    server_.SetActive(false);
}

bool TfrmServer::Active() const
{
    return server_.Active();
}

void TfrmServer::SetActive(bool active)
{
    // "started" only once the port is had: a start that throws logged nothing.
    server_.SetActive(active);
    Log(4, active ? "MP3 Server started at port " + std::to_string(server_.DefaultPort()) : "MP3 Server stopped");
}

void TfrmServer::SetLog(ServiceLogFunction log)
{
    // Takes the same lock as Log, so the function is never swapped while a line is being written.
    std::scoped_lock lock{ log_mutex_ };
    log_ = std::move(log);
}

void TfrmServer::SetPort(std::int32_t port)
{
    server_.SetPort(port);
}

std::uint16_t TfrmServer::ListeningPort() const
{
    return server_.ListeningPort();
}

void TfrmServer::Log(int level, std::string_view text) const
{
    // The function runs with the lock held. A SetLog waits for the line in progress, and a log
    // function that called Log or SetLog again would block on this non-recursive mutex.
    std::scoped_lock lock{ log_mutex_ };
    if (log_)
    {
        log_(level, text);
    }
}

StreamOpening TfrmServer::QxMP3Server1NeedStream(std::string const& path)
{
    Log(4, "TfrmServer.QxMP3Server1NeedStream -> ConnParams=" + Quoted(path));
    auto const query = ParseStreamQuery(path);
    // No query could be taken from the path: per the log line, the request lacks a valid mid, fid
    // or fn, and it is answered 400.
    if (!query)
    {
        Log(2, "TQxStream.Create: MP3Stream request without a valid mid, fid and fn");
        return Refused(HttpStatus::BadRequest);
    }
    Log(8,
        "TQxStream.Create: MP3Stream requested -> MachineID=" + Quoted(query->MachineID) +
            " FolderID=" + Quoted(query->FolderID) + " FileName=" + Quoted(query->FileName));
    // Both name registry keys and wire fields: only identifiers are taken.
    if (!platform::IsGuidText(query->MachineID) || !platform::IsGuidText(query->FolderID))
    {
        Log(2, "TQxStream.Create: MP3Stream request with a MachineID or FolderID that is no identifier");
        return Refused(HttpStatus::BadRequest);
    }
    try
    {
        // A MachineID equal by SameText to this machine's own ID is served from disk; any other ID
        // goes to its owner.
        if (platform::SameText(query->MachineID, GetGlobalIdOrEmpty()))
        {
            return OpenLocal(*query);
        }
        return OpenRemote(*query);
    }
    catch (std::exception const& e)
    {
        Log(1, std::string{ "TQxStream.Create: EXCEPTION " } + e.what());
        return Refused(HttpStatus::NotFound);
    }
}

StreamOpening TfrmServer::OpenLocal(StreamQuery const& query)
{
    auto const folder = LoadFolder(query.FolderID);
    if (!folder)
    {
        Log(2, "TQxStream.Create: no local folder FolderID=" + Quoted(query.FolderID));
        return Refused(HttpStatus::NotFound);
    }
    // OpenServedFile resolves FileName only inside the folder's served roots; a path outside them,
    // or a missing file, gives null.
    auto const roots = ServedRoots(*folder);
    auto file = platform::OpenServedFile(roots, fs::path{ query.FileName });
    if (!file)
    {
        Log(2,
            "TQxStream.Create: FileName=" + Quoted(query.FileName) +
                " is no file of the folder FolderID=" + Quoted(query.FolderID));
        return Refused(HttpStatus::NotFound);
    }
    // The stream logs through this service's Log, so its lines follow any later SetLog.
    auto stream = std::make_unique<TQxStream>([this](int level, std::string_view text) { Log(level, text); });
    stream->StartLocalFeed(std::move(file->File), stream_timings_.LocalBlockPause);
    return StreamOpening{ HttpStatus::OK, std::move(stream) };
}

StreamOpening TfrmServer::OpenRemote(StreamQuery const& query)
{
    auto const folder = LoadFolder(query.FolderID);
    if (!folder)
    {
        Log(2, "TQxStream.Create: no folder FolderID=" + Quoted(query.FolderID));
        return Refused(HttpStatus::NotFound);
    }
    // Host and port are copied out inside ReadSettings, so the folder's settings are not held
    // afterwards.
    auto const [gateway_host, gateway_port] = folder->ReadSettings(
        [](FolderSettings const& s) {
            return std::pair{ s.Host, s.Port };
        });
    std::string host;
    std::int32_t port = 0;
    // host and port start out empty and 0, so the failure line shows whatever ResolveConnectionIP
    // left in them.
    if (!ResolveConnectionIP(address_cache_, gateway_host, gateway_port, query.MachineID, host, port))
    {
        Log(1,
            "TQxStream.Create: MP3Stream requested -> Cann't connect to Host=" + Quoted(host) +
                " Port=" + Quoted(std::to_string(port)));
        return Refused(HttpStatus::NotFound);
    }
    Log(8,
        "TQxStream.Create: MP3Stream requested -> Using Host=" + Quoted(host) +
            " Port=" + Quoted(std::to_string(port)));
    ReceiveRequest request;
    request.Host = host;
    request.Port = port;
    request.MachineID = query.MachineID;
    request.FolderID = query.FolderID;
    request.FileName = query.FileName;
    // The failure callback below captures the cache by reference, which the options say outlives
    // the service. It copies the MachineID, so the callback stays valid after query is gone.
    auto stream = std::make_unique<TQxStream>([this](int level, std::string_view text) { Log(level, text); });
    // A cached address that no longer answers would fail every later request too: a feed that
    // fails, unless the player left, makes the next request resolve the owner afresh through the
    // folder's gateway, as a download that fails does.
    stream->StartRemoteFeed(
        std::move(request),
        stream_timings_.Receive,
        [&cache = address_cache_, machine_id = query.MachineID] { cache.Delete(machine_id); });
    return StreamOpening{ HttpStatus::OK, std::move(stream) };
}

std::unique_ptr<TfrmServer> MakeStreamingService(ServiceLogFunction log, StreamingServiceOptions const& options)
{
    return std::make_unique<TfrmServer>(std::move(log), options);
}

} // namespace qx
