// Music streaming as one of the monitor's services (the streaming form TfrmServer without a
// window): the HTTP server on "MP3Server Port", and the sources it plays. A request names the
// owner's MachineID, the FolderID and the owner's path of the file. This machine's own files are
// read locally, only from a shared folder of this machine and only inside that folder's
// directories; another machine's file is fetched through the folder's gateway, as a download is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/connections.h"
#include "server/monitor.h"
#include "server/mp3_server.h"
#include "server/mp3_stream.h"

namespace qx
{

struct StreamingServiceOptions
{
    MP3ServerTimings Server{};
    StreamTimings Stream{};
    std::size_t MaxConnections = 16;
    // Where other machines' addresses are resolved and cached; outlives the service.
    TQxMachineIDList* AddressCache = &gQxMachineIDs;
};

class TfrmServer final : public StreamingService
{
public:
    // Inactive, on DefaultMP3ServerPort. Lines go to Log until SetLog(nullptr).
    explicit TfrmServer(ServiceLogFunction log, StreamingServiceOptions const& options = {});
    ~TfrmServer() override;

    TfrmServer(TfrmServer const&) = delete;
    TfrmServer& operator=(TfrmServer const&) = delete;

    bool Active() const override;
    // Starts or stops the server, then logs "MP3 Server started at port N" or "MP3 Server
    // stopped" (level 4); starting throws std::system_error, with nothing logged, when the port
    // cannot be had.
    void SetActive(bool active) override;
    void SetLog(ServiceLogFunction log) override;
    // Port 0 listens on a free port.
    void SetPort(std::int32_t port) override;

    // The port listened on while active.
    std::uint16_t ListeningPort() const;

    void Log(int level, std::string_view text) const;

    // The server's OnNeedStream: the source of one request path.
    StreamOpening QxMP3Server1NeedStream(std::string const& path);

private:
    StreamOpening OpenLocal(StreamQuery const& query);
    StreamOpening OpenRemote(StreamQuery const& query);

    StreamTimings const stream_timings_;
    TQxMachineIDList& address_cache_;

    mutable std::mutex log_mutex_;
    ServiceLogFunction log_;

    // Last: stopped before the rest goes.
    TQxMP3Server server_;
};

std::unique_ptr<TfrmServer> MakeStreamingService(ServiceLogFunction log, StreamingServiceOptions const& options = {});

} // namespace qx
