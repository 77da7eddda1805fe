#include "server/mp3_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "platform/datetime.h"
#include "platform/text.h"

namespace qx
{

namespace
{

// Where the remote feeder's receive puts the blocks: into the stream, waiting for room there.
class StreamReceiveTarget final : public ReceiveTarget
{
public:
    explicit StreamReceiveTarget(TQxStream& stream)
        : stream_(stream)
    {
    }

    void Append(std::span<std::uint8_t const> bytes) override
    {
        if (!stream_.Append(bytes))
        {
            // Ends the transfer: the player has gone, or the owner sent more than a block.
            throw std::runtime_error(
                stream_.Stopped() ? "the stream was stopped" :
                                    "a block larger than " + std::to_string(StreamBlockSize));
        }
        size_ += static_cast<std::int64_t>(bytes.size());
        ++blocks_;
    }

    // Blocks appended so far.
    std::int64_t Blocks() const
    {
        return blocks_;
    }

    std::int64_t Size() const override
    {
        return size_;
    }

private:
    TQxStream& stream_;
    std::int64_t size_ = 0;
    std::int64_t blocks_ = 0;
};

// The line before (Entering) or after a message of the feed is taken (level 6). The local feeder
// has no session: its host is empty and its identity 0.
void LogDataAvailable(
    TQxStream const& stream,
    std::string const& host,
    std::string const& identity,
    std::int32_t seq_no,
    std::int32_t action,
    platform::TDateTime send_time,
    bool entering)
{
    std::string const action_text = entering ? std::string{ ActionName(action) } + "(" + std::to_string(action) + ")" :
                                               std::to_string(action);
    stream.Log(
        6,
        "TQxStream.DataAvailable - Received From: " + host + " - Sender:$" + identity +
            " Packet:" + std::to_string(seq_no) + " Action:" + action_text +
            " RemoteDateTime:" + platform::DateTimeText(send_time) + (entering ? " -> ENTER" : " -> LEAVE"));
}

// What the gateway answered on its own when it could not relay the request (an unknown machine,
// or one without a folder server): its error code, 0 while there is none.
using GatewayRefusal = std::shared_ptr<std::atomic<std::int32_t>>;

// Sees each message of the remote feed's session: logs it (level 6: ENTER before it is handled,
// the sender of a block that went into the stream, LEAVE after), and ends the feed when the
// gateway could not relay the request. A download leaves that to its silence limit; a player
// is told at once that there is nothing to play.
class RemoteFeedObserver
{
public:
    RemoteFeedObserver(
        TQxStream& stream,
        StreamReceiveTarget const& target,
        std::stop_source ending,
        GatewayRefusal refusal)
        : stream_(stream)
        , target_(target)
        , ending_(std::move(ending))
        , refusal_(std::move(refusal))
    {
    }

    void operator()(
        TQxClient& session,
        std::int32_t seq_no,
        platform::TDateTime send_time,
        std::int32_t action,
        MemoryStream const* body,
        bool handling)
    {
        if (handling)
        {
            blocks_before_ = target_.Blocks();
            LogDataAvailable(stream_, session.ShareHost(), SessionIdentity(session), seq_no, action, send_time, true);
            if (action == ACTION_ERROR && body != nullptr)
            {
                TakeGatewayError(*body);
            }
            return;
        }
        if (action == ACTION_SEND_FILE_BLOCK && body != nullptr && target_.Blocks() > blocks_before_)
        {
            MemoryStream copy{ body->Bytes() };
            auto const sender = ReadRedirectHeader(copy);
            stream_.Log(
                6,
                "TQxStream.DataAvailable - Received From: MachineID=" + platform::Quoted(sender.MachineID) +
                    " ReferenceID=" + platform::Quoted(std::to_string(sender.ReferenceID)));
        }
        LogDataAvailable(stream_, session.ShareHost(), SessionIdentity(session), seq_no, action, send_time, false);
    }

private:
    void TakeGatewayError(MemoryStream const& body)
    {
        MemoryStream copy{ body.Bytes() };
        if (StartsWithRedirectHeader(copy))
        {
            return; // relayed from the owner: the receive handles it
        }
        auto const error = ReadError(copy);
        if (error.Action == ACTION_GATEWAY_NOTIFICATION)
        {
            refusal_->store(error.ErrorCode != 0 ? error.ErrorCode : QXERR_NOT_DELIVERED);
            ending_.request_stop();
        }
    }

    TQxStream& stream_;
    StreamReceiveTarget const& target_;
    std::stop_source ending_;
    GatewayRefusal refusal_;
    std::int64_t blocks_before_ = 0;
};

} // namespace

TQxStream::TQxStream(StreamLogFunction log)
    : log_(std::move(log))
    , buffer_(StreamBufferSize, 0)
{
}

TQxStream::~TQxStream()
{
    Stop();
    feeder_.Join();
}

std::size_t TQxStream::Read(std::span<std::uint8_t> buffer)
{
    std::unique_lock lock{ mutex_ };
    changed_.wait(lock, [this] { return stopped_ || finished_ || fill_ > read_pos_; });
    if (stopped_)
    {
        return 0;
    }
    std::size_t const n = std::min(buffer.size(), fill_ - read_pos_);
    std::memcpy(buffer.data(), buffer_.data() + read_pos_, n);
    read_pos_ += n;
    if (n > 0)
    {
        changed_.notify_all(); // room for the feeder
    }
    return n;
}

void TQxStream::Stop()
{
    {
        std::scoped_lock lock{ mutex_ };
        stopped_ = true;
    }
    changed_.notify_all();
    feeder_.RequestStop();
}

bool TQxStream::Append(std::span<std::uint8_t const> block)
{
    if (block.empty())
    {
        return !Stopped(); // an owner ends a file of whole blocks with an empty one
    }
    if (block.size() > StreamBlockSize)
    {
        Log(1,
            "TQxStream.Append: a block of " + std::to_string(block.size()) + " bytes is larger than " +
                std::to_string(StreamBlockSize) + ", refused");
        return false;
    }
    std::unique_lock lock{ mutex_ };
    feeder_waiting_ = true;
    changed_.wait(lock, [&] { return stopped_ || fill_ - read_pos_ + block.size() <= buffer_.size(); });
    feeder_waiting_ = false;
    if (stopped_)
    {
        return false;
    }
    if (fill_ + block.size() > buffer_.size())
    {
        // The unread rest moves to the front; the check above left room behind it.
        std::size_t const unread = fill_ - read_pos_;
        std::memmove(buffer_.data(), buffer_.data() + read_pos_, unread);
        read_pos_ = 0;
        fill_ = unread;
    }
    std::memcpy(buffer_.data() + fill_, block.data(), block.size());
    fill_ += block.size();
    lock.unlock();
    changed_.notify_all();
    return true;
}

void TQxStream::Finish()
{
    {
        std::scoped_lock lock{ mutex_ };
        finished_ = true;
    }
    changed_.notify_all();
}

bool TQxStream::Stopped() const
{
    std::scoped_lock lock{ mutex_ };
    return stopped_;
}

std::size_t TQxStream::Buffered() const
{
    std::scoped_lock lock{ mutex_ };
    return fill_ - read_pos_;
}

bool TQxStream::FeederWaiting() const
{
    std::scoped_lock lock{ mutex_ };
    return feeder_waiting_;
}

void TQxStream::StartFeeder(std::function<void(TQxStream& stream, std::stop_token stop)> feeder)
{
    feeder_.Start(
        [this, feeder = std::move(feeder)](std::stop_token stop)
        {
            try
            {
                feeder(*this, std::move(stop));
            }
            catch (...)
            {
                Log(1, "TQxStream feeder: EXCEPTION " + platform::ExceptionText(std::current_exception()));
            }
            Finish();
        });
}

void TQxStream::StartLocalFeed(std::filesystem::path path, std::chrono::milliseconds pause)
{
    platform::FileDescriptor file{ ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY) };
    if (!file.Valid())
    {
        Log(1, "TMP3LocalThread: cannot open " + platform::Quoted(path.string()));
    }
    StartLocalFeed(std::move(file), pause);
}

void TQxStream::StartLocalFeed(platform::FileDescriptor file, std::chrono::milliseconds pause)
{
    // The feeder is a copyable function: the descriptor is shared with it.
    auto const opened = std::make_shared<platform::FileDescriptor>(std::move(file));
    StartFeeder(
        [opened, pause](TQxStream& stream, std::stop_token stop)
        {
            // Each step is logged as the remote feeder's messages are, as a notice without a session.
            auto const notice = [&stream](std::int32_t action, bool entering)
            {
                LogDataAvailable(
                    stream,
                    "",
                    "00000000",
                    0,
                    action,
                    platform::ToDateTime(std::chrono::system_clock::now()),
                    entering);
            };
            auto const notify = [&notice](std::int32_t action)
            {
                notice(action, true);
                notice(action, false);
            };
            if (!opened->Valid())
            {
                notify(ACTION_SEND_FILE_ERROR);
                return;
            }
            notify(ACTION_SEND_FILE_BEGIN);
            std::vector<std::uint8_t> block(StreamBlockSize);
            while (!stop.stop_requested())
            {
                std::size_t got = 0;
                while (got < block.size())
                {
                    ssize_t const n = ::read(opened->Get(), block.data() + got, block.size() - got);
                    if (n < 0 && errno == EINTR)
                    {
                        continue;
                    }
                    if (n < 0)
                    {
                        stream.Log(1, "TMP3LocalThread: cannot read the file");
                        notify(ACTION_SEND_FILE_ERROR);
                        return;
                    }
                    if (n == 0)
                    {
                        break;
                    }
                    got += static_cast<std::size_t>(n);
                }
                if (got == 0)
                {
                    notify(ACTION_SEND_FILE_END);
                    return;
                }
                notice(ACTION_SEND_FILE_BLOCK, true);
                bool const appended = stream.Append(std::span{ block }.first(got));
                notice(ACTION_SEND_FILE_BLOCK, false);
                if (!appended || !platform::SleepFor(stop, pause))
                {
                    return;
                }
            }
        });
}

void TQxStream::StartRemoteFeed(ReceiveRequest request, ReceiveTimings timings, std::function<void()> on_failure)
{
    StartFeeder(
        [request = std::move(request),
         timings = std::move(timings),
         on_failure = std::move(on_failure)](TQxStream& stream, std::stop_token stop)
        {
            StreamReceiveTarget target{ stream };
            TQxReceiveClient client{ timings };
            // Ended by the stream's stop, or by the gateway's refusal.
            std::stop_source ending;
            std::stop_callback const forward{ stop,
                                              [&ending]
                                              {
                                                  ending.request_stop();
                                              } };
            auto const refusal = std::make_shared<std::atomic<std::int32_t>>(0);
            client.SetOnMessage(RemoteFeedObserver{ stream, target, ending, refusal });
            bool const ok = client.Receive(request, &target, ending.get_token());
            std::int32_t const code = refusal->load() != 0 ? refusal->load() : client.ErrorCode();
            stream.Log(
                ok ? 8 : 1,
                "TQxStream: MP3Stream from MachineID=" + platform::Quoted(request.MachineID) +
                    (ok ? " ended" : " failed, ErrorCode=" + std::to_string(code)) + " after " +
                    std::to_string(target.Size()) + " bytes");
            // The stream's stop is set before a feeder's wait ends with it, so a player that left
            // is never taken for a failure.
            if (!ok && !stream.Stopped() && on_failure)
            {
                on_failure();
            }
        });
}

void TQxStream::Log(int level, std::string_view text) const
{
    if (log_)
    {
        log_(level, text);
    }
}

} // namespace qx
