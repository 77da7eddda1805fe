/*
 * Runs one file receive at a time. Receive resets the shared state under mutex_, starts a worker
 * thread for Exchange and waits for it. Exchange connects a TQxTransferClient, sends the routed
 * ACTION_RECEIVE_FILE request, then waits on stop_event_ in steps to measure silence and ask the
 * owner check. Each message arrives on the session's receive thread in ClientNotify, which holds
 * mutex_ while HandleAction checks the routing header and feeds the ReceiveTarget and the
 * handlers. closed_ decides whether a message may still be handled, and stop_event_ is how the
 * message side ends the wait early.
 */
#include "core/file_receive.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "platform/owned_thread.h"
#include "platform/text.h"

namespace qx
{

namespace
{

// Shows a reference id as eight upper-case hex digits, taking its bits as unsigned: 255 gives
// 000000FF and -1 gives FFFFFFFF. The 16-byte buffer fits the eight digits and the terminator.
std::string ReferenceText(std::int32_t reference_id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.8X", static_cast<unsigned>(reference_id));
    return text;
}

} // namespace

// ---- Targets

void MemoryReceiveTarget::Append(std::span<std::uint8_t const> bytes)
{
    // Seeking to the end first keeps this an append even when the stream's position was moved
    // elsewhere, for example by reading it.
    stream_.Seek(stream_.Size());
    stream_.Write(bytes);
}

std::int64_t MemoryReceiveTarget::Size() const
{
    return static_cast<std::int64_t>(stream_.Size());
}

void FileReceiveTarget::Append(std::span<std::uint8_t const> bytes)
{
    file_.Write(bytes);
}

std::int64_t FileReceiveTarget::Size() const
{
    return file_.Size();
}

// ---- TQxReceiveClient

TQxReceiveClient::TQxReceiveClient(ReceiveTimings timings)
    : timings_{ std::move(timings) }
{
}

TQxReceiveClient::~TQxReceiveClient() = default;

void TQxReceiveClient::SetStream(ReceiveTarget* stream)
{
    std::scoped_lock lock{ mutex_ };
    stream_ = stream;
}

ReceiveTarget* TQxReceiveClient::Stream() const
{
    std::scoped_lock lock{ mutex_ };
    return stream_;
}

MemoryStream const& TQxReceiveClient::OwnBytes() const
{
    return own_stream_.Stream();
}

void TQxReceiveClient::SetOnBegin(BeginHandler handler)
{
    std::scoped_lock lock{ mutex_ };
    on_begin_ = std::move(handler);
}

void TQxReceiveClient::SetOnProgress(ProgressHandler handler)
{
    std::scoped_lock lock{ mutex_ };
    on_progress_ = std::move(handler);
}

void TQxReceiveClient::SetOnEnd(EndHandler handler)
{
    std::scoped_lock lock{ mutex_ };
    on_end_ = std::move(handler);
}

void TQxReceiveClient::SetOnMessage(MessageObserver observer)
{
    std::scoped_lock lock{ mutex_ };
    on_message_ = std::move(observer);
}

void TQxReceiveClient::SetOwnerCheck(OwnerCheck check)
{
    std::scoped_lock lock{ mutex_ };
    owner_check_ = std::move(check);
}

bool TQxReceiveClient::OK() const
{
    std::scoped_lock lock{ mutex_ };
    return ok_;
}

std::int32_t TQxReceiveClient::ErrorCode() const
{
    std::scoped_lock lock{ mutex_ };
    return error_code_;
}

bool TQxReceiveClient::ConnectionLost() const
{
    std::scoped_lock lock{ mutex_ };
    return connection_lost_;
}

std::string TQxReceiveClient::FileName() const
{
    std::scoped_lock lock{ mutex_ };
    return file_name_;
}

std::chrono::steady_clock::time_point TQxReceiveClient::BeginTime() const
{
    std::scoped_lock lock{ mutex_ };
    return begin_time_;
}

// Each call resets the outcome and the owner details under mutex_ before any other thread can see
// them. A given stream replaces stream_ and stays there for later calls; a fresh own memory target
// is put in only while stream_ is still null.
bool TQxReceiveClient::Receive(ReceiveRequest const& request, ReceiveTarget* stream, std::stop_token stop)
{
    Log(8, "TQxReceiveClient.Receive: ENTER");
    {
        std::scoped_lock lock{ mutex_ };
        if (stream)
        {
            stream_ = stream;
        }
        if (!stream_)
        {
            own_stream_ = MemoryReceiveTarget{};
            stream_ = &own_stream_;
        }
        ok_ = false;
        error_code_ = 0;
        connection_lost_ = false;
        file_name_ = request.FileName;
        begin_time_ = {};
        owner_ = request.MachineID;
        thumbnail_ = request.Thumbnail;
        begun_ = false;
        owner_reference_ = 0;
        silence_limit_ = timings_.SilenceLimit;
        // The silence is measured from here until Exchange resets it once the request is written.
        last_activity_ = timings_.MonotonicClock->MonotonicNow();
        closed_ = true; // opened once the request is on its way
    }
    // The event resets only by hand, so a Set left from the previous exchange must be cleared, or
    // the new wait loop would end at once.
    stop_event_.Reset();
    // If stop was already requested, std::stop_callback runs during construction, so the event is
    // set before the exchange starts and its loop ends at the first wait. The callback stays
    // registered until Receive returns, after the join.
    std::stop_callback const on_stop{ stop,
                                      [this]
                                      {
                                          stop_event_.Set();
                                      } };

    // The exchange runs on a thread of its own; this one keeps its window messages flowing.
    platform::OwnedThread worker{ [this, &request](std::stop_token)
                                  {
                                      Exchange(request);
                                  } };
    platform::Event* const finished[] = { &worker.Finished() };
    WaitForObjects(finished, platform::InfiniteTimeout, false);
    // Finished is waited on first so the message pump keeps running; Join then only collects the
    // thread that has ended.
    worker.Join();

    std::scoped_lock lock{ mutex_ };
    Log(8, "TQxReceiveClient.Receive: LEAVE");
    return ok_;
}

void TQxReceiveClient::Exchange(ReceiveRequest const& request)
{
    Log(8, "TQxReceiveFileThread.Execute: ENTER");
    try
    {
        // A new session is made for each exchange and destroyed at its end, so no connection is
        // shared between receives.
        auto client = std::make_unique<TQxTransferClient>(timings_.Endpoint);
        client->SetShareHost(request.Host);
        client->SetPort(request.Port);
        // The observer and the owner check are copied under the lock, so setters called during an
        // exchange affect only the next one.
        MessageObserver observer;
        OwnerCheck owner_check;
        {
            std::scoped_lock lock{ mutex_ };
            observer = on_message_;
            owner_check = owner_check_;
        }
        client->SetOnNotify(
            [this, observer = std::move(observer)](
                TQxClient& sender,
                std::int32_t seq_no,
                platform::TDateTime send_time,
                MemoryStream* body,
                std::int32_t action)
            {
                // observe runs outside mutex_, which only ClientNotify takes, and it swallows
                // whatever the observer throws.
                auto const observe = [&](bool handling)
                {
                    if (!observer)
                    {
                        return;
                    }
                    try
                    {
                        observer(sender, seq_no, send_time, action, body, handling);
                    }
                    catch (...)
                    {
                        // An observer only watches: its failure changes nothing of the transfer.
                    }
                };
                // The observer sees every message before and after ClientNotify, including the
                // ones ClientNotify drops.
                observe(true);
                ClientNotify(sender, body, action);
                observe(false);
            });
        client->Connect();
        // On a failed connect closed_ is still true from Receive. Returning here skips the tail
        // below, so error_code_ keeps QXERR_CONNECTION_FAILURE.
        if (!client->GetActive())
        {
            std::scoped_lock lock{ mutex_ };
            error_code_ = QXERR_CONNECTION_FAILURE;
            ok_ = false;
            Log(5,
                "TQxReceiveFileThread.Execute: cannot connect to " + request.Host + ":" + std::to_string(request.Port));
            return;
        }

        MemoryStream body;
        // The routing header names the owner with reference 0, and the request record follows it
        // in the same body.
        WriteRedirectHeader(request.MachineID, 0, body);
        WriteReceiveFile(
            ReceiveFileRecord{
                .SessionID = request.SessionID,
                .FolderID = request.FolderID,
                .FileName = request.FileName,
                .Thumbnail = request.Thumbnail,
                .Width = request.Width,
                .Height = request.Height,
                .ShowProgress = request.ProgressFlag,
            },
            body);
        {
            std::scoped_lock lock{ mutex_ };
            // The gate opens before the write, so an answer that arrives while WriteData is still
            // returning is handled and not dropped.
            closed_ = false;
            last_activity_ = timings_.MonotonicClock->MonotonicNow();
        }
        if (client->WriteData(ACTION_RECEIVE_FILE, body.Bytes()))
        {
            {
                std::scoped_lock lock{ mutex_ };
                last_activity_ = timings_.MonotonicClock->MonotonicNow();
            }
            platform::Event* const stop[] = { &stop_event_ };
            // The step is a count of milliseconds, 1000 by default, so silence and the owner are
            // looked at about once a second.
            auto const step = static_cast<std::uint32_t>(timings_.Step.count());
            auto last_check = timings_.MonotonicClock->MonotonicNow();
            // A result of 0 means stop_event_ was set, either through the stop token or by
            // ClientNotify ending the transfer; any other result is a step that timed out.
            while (WaitForObjects(stop, step, true) != 0)
            {
                {
                    std::scoped_lock lock{ mutex_ };
                    auto const now = timings_.MonotonicClock->MonotonicNow();
                    // With the default 15000 ms, a transfer whose last message came at t fails at
                    // the first step after t+15000. After a thumbnail's BEGIN the limit is
                    // ThumbnailSilenceLimit instead.
                    if (now - last_activity_ > silence_limit_)
                    {
                        // Closed before the session goes, so no late block reaches the stream.
                        closed_ = true;
                        ok_ = false;
                        error_code_ = QXERR_TIMEOUT;
                        Log(5, "TQxReceiveFileThread.Execute: no message in time for " + request.FileName);
                        break;
                    }
                    // The owner is asked only after OwnerCheckAfter of silence, and at most once
                    // per OwnerCheckAfter. With 2000 ms and a 1000 ms step, a transfer silent
                    // since t is checked at about t+2000, t+4000 and so on. continue also leaves
                    // the locked block.
                    if (!owner_check || now - last_activity_ < timings_.OwnerCheckAfter ||
                        now - last_check < timings_.OwnerCheckAfter)
                    {
                        continue;
                    }
                    last_check = now;
                }
                // The check runs with no lock held. If a message ended the transfer while the
                // check ran, EndForGoneOwner returns false and the next wait sees the stop event.
                std::int32_t const gone = owner_check(request);
                if (gone != QXERR_OK && EndForGoneOwner(gone, request))
                {
                    break;
                }
            }
        }
        else
        {
            // ok_ stays false with code 0 here, which the tail turns into QXERR_TIMEOUT.
            Log(5, "TQxReceiveFileThread.Execute: the request could not be sent");
        }

        {
            std::scoped_lock lock{ mutex_ };
            // closed_ is set before the session is torn down, so any message still delivered
            // during Disconnect is dropped. The lock is released before the reset, which waits for
            // the receive thread that may need it.
            closed_ = true;
        }
        client->SetOnNotify(nullptr);
        client->Disconnect();
        client.reset(); // joins the session's receive thread
    }
    catch (std::exception const& e)
    {
        Log(1, std::string{ "TQxReceiveFileThread.Execute: EXCEPTION -> " } + e.what());
    }
    catch (...)
    {
        Log(1, "TQxReceiveFileThread.Execute: EXCEPTION");
    }

    // A session closed here gets no notice of its own end: a transfer that did not finish has
    // failed all the same.
    std::scoped_lock lock{ mutex_ };
    closed_ = true;
    // A stop request, an unsent request or an exception reaches here with ok_ false and code 0,
    // and each gets QXERR_TIMEOUT.
    if (!ok_ && error_code_ == 0)
    {
        error_code_ = QXERR_TIMEOUT;
    }
    Log(8, "TQxReceiveFileThread.Execute: LEAVE");
}

// Runs on the session's receive thread and holds mutex_ for the whole message, handlers included,
// so handling and Exchange's checks do not interleave.
void TQxReceiveClient::ClientNotify(TQxClient& sender, MemoryStream* body, std::int32_t action)
{
    std::scoped_lock lock{ mutex_ };
    if (closed_)
    {
        Log(5,
            "TQxReceiveClient.ClientNotify: Action:" + std::to_string(action) + " after the transfer ended, ignored");
        return;
    }
    bool go_on = true;
    if (action == ACTION_CONNECTION_LOST)
    {
        go_on = false;
        // A lost connection counts as the cause only when nothing was recorded before. After an
        // error code, that code is kept and connection_lost_ stays false.
        if (!ok_ && error_code_ == 0)
        {
            error_code_ = QXERR_TIMEOUT;
            connection_lost_ = true;
        }
    }
    else
    {
        MemoryStream empty;
        // A null body is read as an empty stream, so HandleAction is always given a stream.
        MemoryStream& stream = body ? *body : empty;
        try
        {
            // Reading starts from the body's beginning, wherever its position was left.
            stream.Seek(0);
            HandleAction(sender, action, stream, go_on);
        }
        catch (std::exception const& e)
        {
            // A message that cannot be read is dropped; the silence limit still runs.
            Log(2, "TQxReceiveClient.HandleAction: Action:" + std::to_string(action) + " unreadable: " + e.what());
        }
    }
    // Ending keeps ok_ only for END. If on_begin_ or on_progress_ clears go_on, ok_ becomes false
    // and, with no code set, the code becomes QXERR_TIMEOUT. Setting stop_event_ wakes Exchange's
    // loop without waiting for the step.
    if (!go_on)
    {
        closed_ = true;
        ok_ = ok_ && action == ACTION_SEND_FILE_END;
        if (!ok_ && error_code_ == 0)
        {
            error_code_ = QXERR_TIMEOUT;
        }
        stop_event_.Set();
    }
}

// Before BEGIN any ReferenceID from the owner's machine passes. BEGIN then fixes owner_reference_,
// so a later BLOCK from the same MachineID with another ReferenceID is rejected.
bool TQxReceiveClient::FromOwner(std::int32_t action, RedirectHeader const& header)
{
    bool const same_machine = platform::SameText(header.MachineID, owner_);
    bool const same_connection = !begun_ || header.ReferenceID == owner_reference_;
    if (same_machine && same_connection)
    {
        return true;
    }
    Log(2,
        "TQxReceiveClient.HandleAction: Action:" + std::to_string(action) + " from MachineID:" + header.MachineID +
            " ReferenceID:" + ReferenceText(header.ReferenceID) + " is not from the machine asked (" + owner_ +
            "), ignored");
    return false;
}

// Runs on the exchange's thread after the owner check, so it takes mutex_ itself and may find that
// a message ended the transfer meanwhile.
bool TQxReceiveClient::EndForGoneOwner(std::int32_t code, ReceiveRequest const& request)
{
    std::scoped_lock lock{ mutex_ };
    if (closed_)
    {
        return false; // it ended meanwhile, and the stop event tells
    }
    closed_ = true;
    ok_ = false;
    error_code_ = code;
    Log(5,
        "TQxReceiveFileThread.Execute: MachineID:" + request.MachineID +
            " has gone (ErrorCode:" + std::to_string(code) + "), " + request.FileName + " ended");
    return true;
}

void TQxReceiveClient::TakeError(MemoryStream& body, bool gateway, bool& go_on)
{
    // An error of the request ends the transfer, and so does the gateway's notice that it could
    // not pass the request on: the transfer's connection carries nothing else, so nothing will
    // come. Other errors are ignored.
    auto const error = ReadError(body);
    // Called from HandleAction with mutex_ already held. Any error record counts as activity, even
    // one that is then ignored.
    last_activity_ = timings_.MonotonicClock->MonotonicNow();
    bool const not_passed_on = gateway && error.Action == ACTION_GATEWAY_NOTIFICATION;
    if (error.Action == ACTION_RECEIVE_FILE || not_passed_on)
    {
        ok_ = false;
        go_on = false;
        // A gateway notice that carries QXERR_OK becomes QXERR_NOT_DELIVERED, so the failure has a
        // code; an error of the request keeps its own code.
        error_code_ = not_passed_on && error.ErrorCode == QXERR_OK ? QXERR_NOT_DELIVERED : error.ErrorCode;
        Log(5,
            "TQxReceiveClient.HandleAction: ACTION_ERROR of Action:" + std::to_string(error.Action) +
                " ErrorCode:" + std::to_string(error.ErrorCode) + " ends the transfer");
    }
}

void TQxReceiveClient::HandleAction(TQxClient& sender, std::int32_t action, MemoryStream& body, bool& go_on)
{
    // An error without a routing header is the gateway's own. One with a header goes through
    // FromOwner and then TakeError with gateway false, where a gateway notice is ignored.
    if (action == ACTION_ERROR && !StartsWithRedirectHeader(body))
    {
        TakeError(body, true, go_on); // the gateway's own answer on this connection
        return;
    }

    auto const header = ReadRedirectHeader(body);
    if (!FromOwner(action, header))
    {
        return;
    }
    // BLOCK and END count only after BEGIN has fixed the owner's connection.
    if ((action == ACTION_SEND_FILE_BLOCK || action == ACTION_SEND_FILE_END) && !begun_)
    {
        Log(2,
            "TQxReceiveClient.HandleAction: Action:" + std::to_string(action) +
                " before ACTION_SEND_FILE_BEGIN, ignored");
        return;
    }
    switch (action)
    {
    case ACTION_ERROR:
        TakeError(body, false, go_on);
        return;
    case ACTION_SEND_FILE_BEGIN:
        {
            // A second BEGIN is ignored, so it cannot move owner_reference_ to another connection.
            if (begun_)
            {
                Log(2, "TQxReceiveClient.HandleAction: a second ACTION_SEND_FILE_BEGIN, ignored");
                return;
            }
            auto const begin = ReadSendFileBegin(body);
            last_activity_ = timings_.MonotonicClock->MonotonicNow();
            begin_time_ = last_activity_;
            begun_ = true;
            owner_reference_ = header.ReferenceID;
            // An empty real name keeps the requested name in file_name_, which on_begin_ then
            // receives.
            if (!begin.RealFileName.empty())
            {
                file_name_ = begin.RealFileName;
            }
            if (on_begin_)
            {
                on_begin_(*this, begin.FileName, file_name_, go_on);
            }
            // The shorter thumbnail limit applies only from BEGIN on, and only when the handler
            // lets the transfer go on.
            if (go_on && thumbnail_)
            {
                silence_limit_ = timings_.ThumbnailSilenceLimit;
            }
            return;
        }
    case ACTION_SEND_FILE_BLOCK:
        {
            MemoryStream block;
            ReadSendFileBlock(body, block);
            last_activity_ = timings_.MonotonicClock->MonotonicNow();
            try
            {
                stream_->Append(block.Bytes());
                // A target may wait for room (a player's stream is taken at its bit rate): the
                // time it takes is not the owner's silence.
                last_activity_ = timings_.MonotonicClock->MonotonicNow();
            }
            catch (std::exception const& e)
            {
                // A failed write ends the transfer with ok_ false and no code, which ClientNotify
                // turns into QXERR_TIMEOUT.
                Log(1, std::string{ "TQxReceiveClient.HandleAction: cannot write the block: " } + e.what());
                ok_ = false;
                go_on = false;
                return;
            }
            if (on_progress_)
            {
                // Progress gives the size of the whole message body, not of the block, together
                // with the target's size after the append.
                on_progress_(*this, static_cast<std::int64_t>(body.Size()), stream_->Size(), go_on);
            }
            return;
        }
    case ACTION_SEND_FILE_END:
        {
            // ok_ set with go_on false is what ClientNotify keeps as success. The ack goes back on
            // the same session to the MachineID and ReferenceID from END's header, before on_end_
            // runs.
            last_activity_ = timings_.MonotonicClock->MonotonicNow();
            ok_ = true;
            go_on = false;
            MemoryStream ack;
            WriteRedirectHeader(header.MachineID, header.ReferenceID, ack);
            WriteAck(ACTION_SEND_FILE_END, ack);
            sender.WriteData(ACTION_ACK, ack.Bytes());
            if (on_end_)
            {
                on_end_(*this);
            }
            return;
        }
    case ACTION_SEND_FILE_ERROR:
        {
            auto const error = ReadSendFileError(body);
            last_activity_ = timings_.MonotonicClock->MonotonicNow();
            ok_ = false;
            go_on = false;
            // The owner's code is taken as it is; if it is 0, ClientNotify makes it QXERR_TIMEOUT.
            error_code_ = error.ErrorCode;
            Log(5,
                "TQxReceiveClient.HandleAction: ACTION_SEND_FILE_ERROR ErrorCode:" + std::to_string(error.ErrorCode) +
                    " FolderID:" + error.FolderID + " FileName:" + error.FileName);
            return;
        }
    default:
        // Any other action from the owner ends the transfer as failed, and ClientNotify gives it
        // QXERR_TIMEOUT.
        Log(2, "TQxReceiveClient.HandleAction: unexpected Action:" + std::to_string(action));
        ok_ = false;
        go_on = false;
        return;
    }
}

} // namespace qx
