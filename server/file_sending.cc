#include "server/file_sending.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <semaphore>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <cxxabi.h>
#include <unistd.h>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/owned_thread.h"
#include "platform/served_file.h"
#include "platform/text.h"
#include "platform/thread_priority.h"
#include "platform/wire_path.h"

namespace qx
{

namespace fs = std::filesystem;

namespace
{

using Clock = std::chrono::steady_clock;

// A transfer's blocks: the receiver appends them as they come; a shorter one ends the file.
constexpr std::size_t BlockSize = 16384;

// Send threads keep their buffers on the heap; the picture decoders and the JPEG encoder of a
// thumbnail need no more stack than a connection's thread has.
constexpr std::size_t SendThreadStackSize = 512 * 1024;

// How often a send thread's waits look for a stop request.
constexpr std::chrono::milliseconds StopPollStep{ 50 };

// The most thumbnails made at once, whatever the settings say.
constexpr std::ptrdiff_t ThumbnailTurnsLimit = 64;

// The texts of the upload dialog and the error box.
constexpr std::string_view UploadDialogTitle = "Uploading...";
constexpr std::string_view UploadCancelText = "Operation is cancelled";
constexpr std::string_view UploadErrorCaption = "Uploading Error";

std::string Hex8(std::uint32_t value)
{
    return Printf("%.8X", value);
}

// The identity of an object in log lines: the low 32 bits of its address.
std::string Identity(void const* object)
{
    return Hex8(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object)));
}

std::string ExceptionClassName(std::exception const& e)
{
    int status = 0;
    char* const demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    return name;
}

using platform::Quoted;

// An absolute path without "." or ".." segments or NUL: what the owner's file lists publish. Its
// place can then be told from its text alone.
bool IsPlainAbsolutePath(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    {
        return false;
    }
    std::size_t start = 1;
    while (start <= path.size())
    {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
        {
            end = path.size();
        }
        auto const segment = path.substr(start, end - start);
        if (segment == "." || segment == "..")
        {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Path lies below Root (not Root itself); both absolute and lexically normal.
bool IsBelow(fs::path const& root, fs::path const& path)
{
    auto const [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    if (root_end != root.end())
    {
        // A trailing "/" of the root leaves an empty last component.
        if (!(std::next(root_end) == root.end() && root_end->empty()))
        {
            return false;
        }
    }
    return path_at != path.end() && !path_at->empty();
}

bool IsLexicallyInsideRoots(std::vector<fs::path> const& roots, std::string const& file_name)
{
    if (!IsPlainAbsolutePath(file_name))
    {
        return false;
    }
    auto const path = fs::path{ file_name }.lexically_normal();
    return std::ranges::any_of(roots, [&](fs::path const& root) { return IsBelow(root, path); });
}

// Where a synchronised file goes: inside the folder's junction directory, at the place the
// requester names (MakeJunctionDirectory); nullopt when that place is not inside it or the name
// is no plain file name.
std::optional<std::string> SyncTargetPath(TVaskFolder const& folder, SyncFileRecord const& record)
{
    auto const name = platform::SafeName(platform::FilePart(record.FileName));
    auto const directory = name ? MakeJunctionDirectory(folder, record.RelativePath) : std::nullopt;
    if (!directory)
    {
        return std::nullopt;
    }
    return (*directory / *name).string();
}

// Waits up to Timeout for a message delivered to the client since its last send, looking for a
// stop request in between; true when one was delivered.
bool WaitForMessage(TQxClient& client, std::chrono::milliseconds timeout, std::stop_token const& stop)
{
    auto const deadline = Clock::now() + timeout;
    while (true)
    {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto const step = std::clamp(left, std::chrono::milliseconds{ 0 }, StopPollStep);
        if (client.WaitFor(static_cast<std::uint32_t>(step.count()), true) == WaitForDelivered)
        {
            return true;
        }
        if (left <= StopPollStep || stop.stop_requested())
        {
            return false;
        }
    }
}

// The body of ACTION_SEND_FILE_ERROR behind the routing header.
MemoryStream SendFileErrorBody(
    std::string const& to_machine_id,
    std::int32_t reference_id,
    std::int32_t code,
    std::string const& folder_id,
    std::string const& file_name)
{
    MemoryStream body;
    WriteRedirectHeader(to_machine_id, reference_id, body);
    WriteSendFileError(SendFileErrorRecord{ .ErrorCode = code, .FolderID = folder_id, .FileName = file_name }, body);
    return body;
}

} // namespace

// ---- The threads

struct TQxFileSending::Shared
{
    explicit Shared(int thumbnail_makers)
        : ThumbnailTurns{ std::clamp<std::ptrdiff_t>(thumbnail_makers, 1, ThumbnailTurnsLimit) }
    {
    }

    std::counting_semaphore<ThumbnailTurnsLimit> ThumbnailTurns;
};

namespace
{

// Where a send goes and on whose behalf.
struct SendTarget
{
    std::string Host; // the gateway of the SERVER session that received the request
    std::int32_t Port = 0;
    std::string ToMachineID; // the requester
    std::int32_t ReferenceID = 0; // the requester's connection at the gateway
    std::string FolderID;
    bool ShowProgress = false;
};

} // namespace

class TQxFileSending::TQxCustomThread
{
public:
    TQxCustomThread(TQxFileSending const& owner, SendTarget target)
        : owner_{ owner }
        , target_{ std::move(target) }
    {
    }

    virtual ~TQxCustomThread() = default;

    TQxCustomThread(TQxCustomThread const&) = delete;
    TQxCustomThread& operator=(TQxCustomThread const&) = delete;

    // The thread's body; lets nothing out.
    void Run(std::stop_token stop)
    {
        try
        {
            Execute(stop);
        }
        catch (std::exception const& e)
        {
            Log(1, std::string{ "ERROR. TQxCustomThread.Execute: EXCEPTION -> " } + RemoveCRLF(e.what()));
        }
        catch (...)
        {
            Log(1, "ERROR. TQxCustomThread.Execute: EXCEPTION");
        }
    }

protected:
    virtual void Execute(std::stop_token stop) = 0;

    void Log(int level, std::string const& text) const
    {
        owner_.Log(level, text);
    }

    TQxFileSending const& owner_;
    SendTarget const target_;
};

class TQxFileSending::TQXSendFileThread final : public TQxCustomThread
{
public:
    // FileName goes into the records; Path is the file sent, read through File when that is
    // open (the file checked when the request came), else opened by its name.
    TQXSendFileThread(
        TQxFileSending const& owner,
        SendTarget target,
        std::string file_name,
        std::string path,
        platform::FileDescriptor file = {})
        : TQxCustomThread(owner, std::move(target))
        , file_name_{ std::move(file_name) }
        , path_{ std::move(path) }
        , opened_{ std::move(file) }
    {
    }

    void Execute(std::stop_token stop) override;

private:
    // Connect, BEGIN, the blocks and END; the progress dialog lives as long as this runs.
    void Transfer(std::stop_token const& stop, std::string const& id);

    std::string Destination() const
    {
        return Printf(
            "TO MachineID:%s ReferenceID:%s",
            target_.ToMachineID.c_str(),
            Hex8(static_cast<std::uint32_t>(target_.ReferenceID)).c_str());
    }

    // Code 1 (QXERR_FILE_NOT_FOUND) is also the code of every cancelled transfer.
    bool SendError(TQxClient& client, std::int32_t code) const
    {
        auto const body = SendFileErrorBody(
            target_.ToMachineID,
            target_.ReferenceID,
            code,
            target_.FolderID,
            file_name_);
        return client.WriteData(ACTION_SEND_FILE_ERROR, body.Bytes());
    }

    std::string const file_name_;
    std::string const path_;
    platform::FileDescriptor const opened_;
};

class TQxFileSending::TQXGenThumbnailThread final : public TQxCustomThread
{
public:
    TQXGenThumbnailThread(
        TQxFileSending const& owner,
        SendTarget target,
        std::string file_name,
        std::string path,
        platform::FileDescriptor file,
        int width,
        int height)
        : TQxCustomThread(owner, std::move(target))
        , file_name_{ std::move(file_name) }
        , path_{ std::move(path) }
        , opened_{ std::move(file) }
        , width_{ width }
        , height_{ height }
    {
    }

    void Execute(std::stop_token stop) override;

private:
    // Tells the receiver at once that no thumbnail comes.
    void SendError(std::int32_t code) const;

    std::string const file_name_; // as requested
    std::string const path_; // the picture; its name tells its type
    platform::FileDescriptor const opened_; // the picture as checked when the request came
    int const width_;
    int const height_;
};

void TQxFileSending::TQXSendFileThread::Execute(std::stop_token stop)
{
    Log(8, "TQXSendFileThread.Execute: ENTER");
    platform::LowerThreadPriority(platform::ThreadPriority::BelowNormal);
    std::string const id = Hex8(static_cast<std::uint32_t>(gettid()));
    try
    {
        Transfer(stop, id);
    }
    catch (std::exception const& e)
    {
        // The transfer ends here; the receiver's silence limit ends its side.
        Log(5, "SENDTHREAD:" + id + " EXCEPTION -> " + RemoveCRLF(e.what()));
    }
    Log(8, "TQXSendFileThread.Execute: LEAVE");
}

void TQxFileSending::TQXSendFileThread::Transfer(std::stop_token const& stop, std::string const& id)
{
    auto const& timings = owner_.settings_.Timings;
    TQxTransferClient client{ timings.Endpoint };
    client.SetShareHost(target_.Host);
    client.SetPort(target_.Port);
    client.Connect();
    if (!client.GetActive())
    {
        Log(8,
            "ERROR. SENDTHREAD:" + id + " Can't connect to Host=" + Quoted(target_.Host) +
                " on Port=" + Quoted(std::to_string(target_.Port)) + " to send File=" + Quoted(file_name_));
        return;
    }

    Log(8, "SENDTHREAD:" + id + " FILE OPEN -> FileName:" + path_);
    auto const start = Clock::now();
    std::optional<TQxFileStream> file;
    file.emplace(
        opened_.Valid() ? platform::DescriptorPath(opened_.Get()).string() : path_,
        TQxFileStream::ModeOpenRead);
    std::unique_ptr<TransferProgressDialog> dialog;
    if (target_.ShowProgress && owner_.settings_.Prompts)
    {
        dialog = owner_.settings_.Prompts->OpenProgressDialog(ProgressDialogSettings{
            .Title = std::string{ UploadDialogTitle },
            .CancelText = std::string{ UploadCancelText },
            .Total = file->Size(),
        });
        if (dialog)
        {
            dialog->SetLine(1, "Uploading to " + target_.Host);
            dialog->SetLine(2, path_);
        }
    }

    Log(7, "SENDTHREAD:" + id + " FILE_BEGIN -> FileName:" + path_ + " " + Destination());
    {
        MemoryStream body;
        WriteRedirectHeader(target_.ToMachineID, target_.ReferenceID, body);
        WriteSendFileBegin(
            SendFileBeginRecord{
                .FolderID = target_.FolderID,
                .FileName = file_name_,
                .RealFileName = fs::path{ path_ }.filename().string(),
            },
            body);
        client.WriteData(ACTION_SEND_FILE_BEGIN, body.Bytes());
    }

    auto const cancel = [&]
    {
        Log(1, "SENDTHREAD:" + id + " CANCEL -> FileName:" + path_ + " " + Destination());
        SendError(client, QXERR_FILE_NOT_FOUND);
        if (dialog)
        {
            owner_.settings_.Prompts->ShowError(
                std::string{ UploadErrorCaption },
                Printf("Error Uploading file: %s", path_.c_str()));
        }
    };
    std::vector<std::uint8_t> block(BlockSize);
    std::int64_t sent = 0;
    bool complete = false; // the last block went out
    while (true)
    {
        if (dialog && dialog->HasUserCancelled())
        {
            SendError(client, QXERR_FILE_NOT_FOUND);
            break;
        }
        std::size_t const count = file->Read(block);
        // The pacing wait, and the receiver's chance to call the transfer off: the gateway
        // answers a block it cannot deliver with ACTION_ERROR.
        if (WaitForMessage(client, timings.BlockWait, stop) && client.LastAction() == ACTION_ERROR)
        {
            cancel();
            break;
        }
        MemoryStream body;
        WriteRedirectHeader(target_.ToMachineID, target_.ReferenceID, body);
        WriteSendFileBlock(std::span<std::uint8_t const>{ block.data(), count }, body);
        if (!client.WriteData(ACTION_SEND_FILE_BLOCK, body.Bytes()))
        {
            cancel();
            break;
        }
        Log(6, "SENDTHREAD:" + id + " FILE_BLOCK -> FileName:" + path_ + " " + Destination());
        sent += static_cast<std::int64_t>(count);
        if (dialog)
        {
            dialog->SetPosition(sent);
            auto const seconds = std::max<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(),
                1);
            dialog->SetLine(
                3,
                Printf(
                    "%lld bytes sent (%0.2f KB per second)",
                    static_cast<long long>(sent),
                    static_cast<double>(sent) / static_cast<double>(seconds) / 1024.0));
        }
        if (stop.stop_requested())
        {
            // The program is ending: no end, no close line.
            return;
        }
        if (count < BlockSize)
        {
            complete = true;
            break;
        }
    }

    if (complete)
    {
        Log(1, "SENDTHREAD:" + id + " FILE_END -> FileName:" + path_ + " " + Destination());
        dialog.reset();
        MemoryStream body;
        WriteRedirectHeader(target_.ToMachineID, target_.ReferenceID, body);
        if (client.WriteData(ACTION_SEND_FILE_END, body.Bytes()))
        {
            // Any message ends the wait: the receiver's ACK(46), or the gateway's error when the
            // receiver has gone.
            WaitForMessage(client, timings.EndAckWait, stop);
        }
    }

    file.reset();
    Log(8, "SENDTHREAD:" + id + " FILE CLOSE -> FileName:" + path_);
    client.Disconnect();
}

void TQxFileSending::TQXGenThumbnailThread::Execute(std::stop_token stop)
{
    Log(8, "TQXGenThumbnailThread.Execute: ENTER");
    std::string temporary;
    bool made = false;
    {
        // A decoded picture is large: only a few are made at once.
        auto& turns = owner_.shared_->ThumbnailTurns;
        while (!turns.try_acquire_for(StopPollStep))
        {
            if (stop.stop_requested())
            {
                Log(8, "TQXGenThumbnailThread.Execute: LEAVE");
                return;
            }
        }
        struct Release
        {
            std::counting_semaphore<ThumbnailTurnsLimit>& Turns;
            ~Release()
            {
                Turns.release();
            }
        } const release{ turns };
        made = MakeThumbnail(platform::DescriptorPath(opened_.Get()).string(), path_, width_, height_, temporary);
    }
    if (!made)
    {
        Log(5,
            "TQXGenThumbnailThread.Execute: cannot make a thumbnail of " + Quoted(path_) + " for " +
                Quoted(file_name_));
        if (!stop.stop_requested())
        {
            SendError(QXERR_CANNOT_OPEN_FILE);
        }
        Log(8, "TQXGenThumbnailThread.Execute: LEAVE");
        return;
    }
    // The picture's local path names the transfer; the temporary file is what is sent.
    TQXSendFileThread send{ owner_, target_, path_, temporary };
    send.Run(stop);
    std::error_code ec;
    fs::remove(temporary, ec);
    Log(8, "TQXGenThumbnailThread.Execute: LEAVE");
}

void TQxFileSending::TQXGenThumbnailThread::SendError(std::int32_t code) const
{
    TQxTransferClient client{ owner_.settings_.Timings.Endpoint };
    client.SetShareHost(target_.Host);
    client.SetPort(target_.Port);
    client.Connect();
    if (!client.GetActive())
    {
        Log(8, "ERROR. TQXGenThumbnailThread: Can't connect to Host=" + Quoted(target_.Host));
        return;
    }
    auto const body = SendFileErrorBody(target_.ToMachineID, target_.ReferenceID, code, target_.FolderID, file_name_);
    client.WriteData(ACTION_SEND_FILE_ERROR, body.Bytes());
    client.Disconnect();
}

struct TQxFileSending::Running
{
    std::unique_ptr<TQxCustomThread> Job;
    // After the job: destroyed (joined) first.
    platform::OwnedThread Thread;
};

// ---- TQxFileSending

TQxFileSending::TQxFileSending(FileSendingSettings settings)
    : settings_{ std::move(settings) }
    , shared_{ std::make_unique<Shared>(settings_.MaxThumbnailMakers) }
{
}

TQxFileSending::~TQxFileSending()
{
    Stop();
}

void TQxFileSending::Log(int level, std::string const& text) const
{
    if (settings_.Log)
    {
        settings_.Log(level, text);
    }
}

std::size_t TQxFileSending::RunningCount() const
{
    std::scoped_lock lock{ mutex_ };
    return static_cast<std::size_t>(std::ranges::count_if(
        running_,
        [](std::unique_ptr<Running> const& entry) { return !entry->Thread.Finished().IsSet(); }));
}

std::vector<std::unique_ptr<TQxFileSending::Running>> TQxFileSending::TakeFinished()
{
    std::vector<std::unique_ptr<Running>> finished;
    auto const ended = std::partition(
        running_.begin(),
        running_.end(),
        [](std::unique_ptr<Running> const& entry) { return !entry->Thread.Finished().IsSet(); });
    std::move(ended, running_.end(), std::back_inserter(finished));
    running_.erase(ended, running_.end());
    return finished;
}

bool TQxFileSending::StartThread(std::unique_ptr<TQxCustomThread> job)
{
    std::vector<std::unique_ptr<Running>> finished;
    bool started = false;
    {
        std::scoped_lock lock{ mutex_ };
        finished = TakeFinished();
        if (stopped_)
        {
            Log(5, "TQxFileSending.StartThread: stopped, the request is refused");
        }
        else if (running_.size() >= settings_.MaxTransfers)
        {
            Log(2,
                "TQxFileSending.StartThread: " + std::to_string(running_.size()) +
                    " transfers run already, the request is refused");
        }
        else
        {
            auto entry = std::make_unique<Running>();
            entry->Job = std::move(job);
            TQxCustomThread* const body = entry->Job.get();
            try
            {
                entry->Thread.Start([body](std::stop_token stop) { body->Run(stop); }, SendThreadStackSize);
                running_.push_back(std::move(entry));
                started = true;
            }
            catch (std::system_error const& e)
            {
                Log(1, std::string{ "ERROR. TQxFileSending.StartThread: no thread -> " } + e.what());
            }
        }
    }
    finished.clear(); // joined without the lock; they have ended
    return started;
}

void TQxFileSending::Stop()
{
    std::vector<std::unique_ptr<Running>> all;
    {
        std::scoped_lock lock{ mutex_ };
        stopped_ = true;
        all.swap(running_);
    }
    for (auto& entry : all)
    {
        entry->Thread.RequestStop();
    }
    all.clear();
}

void TQxFileSending::ClientACTION_RECEIVE_FILE(TQxClient& session, std::int32_t seq_no, MemoryStream& body)
{
    try
    {
        ReceiveFile(session, seq_no, body);
    }
    catch (...)
    {
        Log(1, "ERROR ClientACTION_RECEIVE_FILE -> EXCEPTION: " + platform::ExceptionText(std::current_exception()));
    }
}

void TQxFileSending::ClientACTION_SYNC_FILE(TQxClient& session, std::int32_t seq_no, MemoryStream& body)
{
    try
    {
        SyncFile(session, seq_no, body);
    }
    catch (...)
    {
        Log(1, "ERROR ClientACTION_SYNC_FILE -> EXCEPTION: " + platform::ExceptionText(std::current_exception()));
    }
}

// One ACTION_RECEIVE_FILE request as read, with what its answers need.
struct TQxFileSending::FileRequest
{
    TQxClient& Session; // the SERVER session that carried it
    std::string Sender; // the session in log lines
    std::string Packet; // the start of this request's log lines
    RedirectHeader Header;
    ReceiveFileRecord Record;

    // Tells the requester through the gateway that no file comes.
    void AnswerError(std::int32_t code) const
    {
        auto const reply = SendFileErrorBody(
            Header.MachineID,
            Header.ReferenceID,
            code,
            Record.FolderID,
            Record.FileName);
        Session.WriteData(ACTION_SEND_FILE_ERROR, reply.Bytes());
    }
};

void TQxFileSending::ReceiveFile(TQxClient& session, std::int32_t seq_no, MemoryStream& body)
{
    std::string sender = Identity(&session);
    std::string packet = Printf("ClientACTION_RECEIVE_FILE - Sender:$%s Packet:%d -> ", sender.c_str(), seq_no);
    FileRequest request{ .Session = session,
                         .Sender = std::move(sender),
                         .Packet = std::move(packet),
                         .Header = {},
                         .Record = {} };
    Log(1, request.Packet + "ENTER");
    if (!ReadFileRequest(request, body))
    {
        return;
    }
    auto served = OpenRequestedFile(request);
    if (!served)
    {
        return;
    }
    StartFileSend(request, std::move(*served));
    Log(1, request.Packet + "LEAVE");
}

void TQxFileSending::LogException(FileRequest const& request, std::exception const& e) const
{
    Log(1, "ERROR " + request.Packet + "EXCEPTION: " + ExceptionClassName(e) + ":" + RemoveCRLF(e.what()));
}

bool TQxFileSending::ReadFileRequest(FileRequest& request, MemoryStream& body) const
{
    try
    {
        body.Seek(0);
        request.Header = ReadRedirectHeader(body);
        request.Record = ReadReceiveFile(body);
    }
    catch (std::exception const& e)
    {
        // Without its header a request cannot be answered.
        LogException(request, e);
        return false;
    }
    if (Logs())
    {
        auto const& record = request.Record;
        Log(1,
            Printf(
                "Action:%s FolderID:%s FileName:%s ToMachineID:%s ToReferenceID:%s SessionID:%s Thumbnail:%s",
                "ACTION_RECEIVE_FILE",
                record.FolderID.c_str(),
                record.FileName.c_str(),
                request.Header.MachineID.c_str(),
                Hex8(static_cast<std::uint32_t>(request.Header.ReferenceID)).c_str(),
                record.SessionID.c_str(),
                record.Thumbnail ? "-1" : "0"));
    }
    return true;
}

std::optional<platform::ServedFile> TQxFileSending::OpenRequestedFile(FileRequest const& request) const
{
    std::string const& file_name = request.Record.FileName;
    auto const refuse = [&](std::string_view why) -> std::optional<platform::ServedFile>
    {
        Log(5, "ClientACTION_RECEIVE_FILE - Sender:$" + request.Sender + " - " + std::string{ why });
        request.AnswerError(QXERR_FILE_NOT_FOUND);
        return std::nullopt;
    };
    try
    {
        auto const folder = settings_.FindFolder ? settings_.FindFolder(request.Record.FolderID) : nullptr;
        if (!folder)
        {
            return refuse("Invalid FolderID");
        }
        // Only the folder's own files: the path as asked must name a place inside a root, and the
        // file it opens must lie inside one too once every link is resolved.
        auto const roots = ServedRoots(*folder);
        if (!IsLexicallyInsideRoots(roots, file_name))
        {
            return refuse("File outside the folder");
        }
        auto served = platform::OpenServedFile(roots, file_name);
        if (!served)
        {
            std::error_code ec;
            return refuse(fs::is_regular_file(file_name, ec) ? "File outside the folder" : "File not found");
        }
        return served;
    }
    catch (std::exception const& e)
    {
        LogException(request, e);
        request.AnswerError(QXERR_FILE_NOT_FOUND);
        return std::nullopt;
    }
}

void TQxFileSending::StartFileSend(FileRequest const& request, platform::ServedFile served)
{
    try
    {
        auto const& record = request.Record;
        std::string path = record.FileName;
        std::error_code link_error;
        if (fs::is_symlink(path, link_error))
        {
            // A link stands in for a shortcut: its target (the file opened) is sent, under the
            // target's name.
            Log(6, request.Packet + "This file is a shortcut");
            Log(8, request.Packet + "Creating ShellLink component to resolve the shortcut");
            Log(8, request.Packet + "Loading file");
            Log(8, request.Packet + "Resolving real filename");
            Log(8, request.Packet + "Filename is " + served.RealPath.string());
            path = served.RealPath.string();
        }

        SendTarget target{
            .Host = request.Session.ShareHost(),
            .Port = request.Session.Port(),
            .ToMachineID = request.Header.MachineID,
            .ReferenceID = request.Header.ReferenceID,
            .FolderID = record.FolderID,
            .ShowProgress = record.ShowProgress,
        };
        std::unique_ptr<TQxCustomThread> job;
        if (record.Thumbnail)
        {
            // A peer's sizes, clamped before they size anything.
            job = std::make_unique<TQXGenThumbnailThread>(
                *this,
                std::move(target),
                record.FileName,
                path,
                std::move(served.File),
                std::clamp(record.Width, 1, MaxThumbnailSize),
                std::clamp(record.Height, 1, MaxThumbnailSize));
        }
        else
        {
            job = std::make_unique<TQXSendFileThread>(
                *this,
                std::move(target),
                record.FileName,
                path,
                std::move(served.File));
        }
        if (!StartThread(std::move(job)))
        {
            request.AnswerError(QXERR_CANNOT_OPEN_FILE);
        }
    }
    catch (std::exception const& e)
    {
        LogException(request, e);
        request.AnswerError(QXERR_CANNOT_OPEN_FILE);
    }
}

void TQxFileSending::SyncFile(TQxClient& session, std::int32_t seq_no, MemoryStream& body)
{
    std::string const sender = Identity(&session);
    std::string const packet = Printf("ClientACTION_SYNC_FILE - Sender:$%s Packet:%d -> ", sender.c_str(), seq_no);
    Log(1, packet + "ENTER");
    try
    {
        body.Seek(0);
        auto const header = ReadRedirectHeader(body);
        auto const record = ReadSyncFile(body);
        auto const failed = [&](char const* why)
        {
            Log(4,
                Printf(
                    "ERROR. Action:%s FolderID:%s FileName:%s PathName:%s ToMachineID:%s, ToReferenceID:%s -> %s",
                    "ACTION_SYNC_FILE",
                    record.FolderID.c_str(),
                    record.FileName.c_str(),
                    record.RelativePath.c_str(),
                    header.MachineID.c_str(),
                    Hex8(static_cast<std::uint32_t>(header.ReferenceID)).c_str(),
                    why));
        };

        bool stopped = false;
        {
            std::scoped_lock lock{ mutex_ };
            stopped = stopped_;
        }
        auto const folder = settings_.FindFolder ? settings_.FindFolder(record.FolderID) : nullptr;
        // The existing copy stays until the new one has arrived whole: the pool replaces it only
        // then.
        std::optional<std::string> target;
        std::string host;
        std::int32_t port = 0;
        // Bounded before any of it is kept, logged or made on disk.
        std::size_t const longest = std::max(
            { record.FolderID.size(), record.FileName.size(), record.RelativePath.size() });
        if (stopped)
        {
            failed("Stopped");
        }
        else if (longest > settings_.MaxSyncNameLength)
        {
            Log(4,
                Printf(
                    "ERROR. Action:%s ToMachineID:%s, ToReferenceID:%s -> Name too long (%zu bytes)",
                    "ACTION_SYNC_FILE",
                    header.MachineID.c_str(),
                    Hex8(static_cast<std::uint32_t>(header.ReferenceID)).c_str(),
                    longest));
        }
        else if (!folder)
        {
            failed("FolderID not found");
        }
        else if (!settings_.Downloads->PeerDownloadFits(header.MachineID, settings_.SyncDownloads))
        {
            failed("Too many downloads waiting");
        }
        else if (target = SyncTargetPath(*folder, record); !target)
        {
            failed("Invalid path");
        }
        else if (IsOwnFile(settings_.OwnRoots ? settings_.OwnRoots() : LocalRoots(*folder), *target))
        {
            // The junction directory may be or hold a home path: the user's own file stays.
            failed("A file of this machine's own is there");
        }
        else if (!ResolveConnectionIP(
                     *settings_.AddressCache,
                     session.ShareHost(),
                     session.Port(),
                     header.MachineID,
                     host,
                     port))
        {
            Log(4,
                Printf(
                    "ERROR. Action:%s Cann't contact to MachineID:%s",
                    "ACTION_SYNC_FILE",
                    header.MachineID.c_str()));
        }
        else
        {
            Log(7,
                Printf(
                    "Action:%s MachineID:%s -> Using address: %s:%d to this MachineID",
                    "ACTION_SYNC_FILE",
                    header.MachineID.c_str(),
                    host.c_str(),
                    port));
            auto request = TQxDownloadManager::ServerRequest(
                host,
                port,
                header.MachineID,
                record.FolderID,
                record.FileName,
                *target,
                true);
            switch (settings_.Downloads->DownloadForPeer(std::move(request), settings_.SyncDownloads))
            {
            case DownloadQueued::Queued:
            case DownloadQueued::Closing:
                break;
            case DownloadQueued::AlreadyQueued:
                Log(5, "Action:ACTION_SYNC_FILE -> " + Quoted(record.FileName) + " is being fetched already");
                break;
            case DownloadQueued::OverLimit:
                failed("Too many downloads waiting");
                break;
            }
        }
    }
    catch (std::exception const& e)
    {
        Log(1,
            Printf(
                "ERROR. TQxServers.ClientACTION_SYNC_FILE. Action:%s Error:%s",
                "ACTION_SYNC_FILE",
                RemoveCRLF(e.what()).c_str()));
    }
    Log(1, packet + "LEAVE");
}

} // namespace qx
