// TQxStream: the source of one player connection's frame reader. A feeder fills it with the
// file's bytes, block by block as the reader makes room: the local feeder reads a file of this
// machine, the remote feeder receives the file from its owner through the folder's gateway as a
// download does (ACTION_RECEIVE_FILE, answered with BEGIN, BLOCKs and END); a request that the
// gateway answers itself as undeliverable (an unknown machine, or one without a folder server)
// ends the feed at once. Every message a feed takes is logged at level 6 (ENTER, for a block the
// machine that sent it, LEAVE).
//
// Threads: the connection's thread reads; the feeder runs on a thread the stream owns and joins
// (the remote feeder's blocks arrive on its session's receive thread). Both meet only in the
// buffer, which one lock guards. Nothing holds more than the buffer (32,768 bytes): a feeder
// waits for room, however long the player takes (a low bit rate is no reason to end), until the
// data is taken or the stream is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_receive.h"
#include "platform/file_descriptor.h"
#include "platform/owned_thread.h"
#include "server/mp3_frame_reader.h"

namespace qx
{

// Bytes the stream holds at most.
inline constexpr std::size_t StreamBufferSize = 32768;
// The largest block a feeder hands over (an owner sends at most this much per message); a
// larger one is refused.
inline constexpr std::size_t StreamBlockSize = 16384;

struct StreamTimings
{
    // The local feeder pauses this long after each block.
    std::chrono::milliseconds LocalBlockPause{ 50 };
    // Of the remote feeder's receive (its silence limit ends a stalled owner).
    ReceiveTimings Receive{};
};

// Level and text of a line.
using StreamLogFunction = std::function<void(int level, std::string_view text)>;

// A frame reader's source that can be told to stop producing.
class StreamSource : public ByteSource
{
public:
    // Wakes every wait of the source at once; later reads give 0.
    virtual void Stop() = 0;
};

class TQxStream final : public StreamSource
{
public:
    explicit TQxStream(StreamLogFunction log = {});
    // Stops the stream and joins its feeder.
    ~TQxStream() override;

    TQxStream(TQxStream const&) = delete;
    TQxStream& operator=(TQxStream const&) = delete;

    // Waits until bytes are there and gives up to buffer.size() of them; 0 once the feed has
    // finished and everything was read, or when the stream was stopped.
    std::size_t Read(std::span<std::uint8_t> buffer) override;
    void Stop() override;

    // ---- The feeder's side

    // Appends one block once there is room for it. False, with nothing appended, when the stream
    // was stopped or the block is larger than StreamBlockSize.
    bool Append(std::span<std::uint8_t const> block);
    // No more data will come (after an end or a failure alike).
    void Finish();
    bool Stopped() const;
    // Bytes appended and not read yet.
    std::size_t Buffered() const;
    // True while a feeder's block waits in Append for room.
    bool FeederWaiting() const;

    // Runs a feeder on the stream's own thread; when it returns (or throws) the stream is
    // finished. One feeder per stream.
    void StartFeeder(std::function<void(TQxStream& stream, std::stop_token stop)> feeder);

    // The local feeder: reads the open file in blocks of StreamBlockSize, pausing after each.
    void StartLocalFeed(platform::FileDescriptor file, std::chrono::milliseconds pause);
    // The same for the file Path names, opened by the feeder.
    void StartLocalFeed(std::filesystem::path path, std::chrono::milliseconds pause);
    // The remote feeder: receives the file from its owner (MachineID) at Host:Port. OnFailure
    // runs on the feeder's thread when the receive fails for any reason but the stream's stop
    // (the player leaving), before the stream is finished.
    void StartRemoteFeed(ReceiveRequest request, ReceiveTimings timings, std::function<void()> on_failure = {});

    void Log(int level, std::string_view text) const;

private:
    StreamLogFunction const log_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> buffer_;
    std::size_t read_pos_ = 0; // next unread byte
    std::size_t fill_ = 0; // bytes held, read ones included
    bool finished_ = false;
    bool stopped_ = false;
    bool feeder_waiting_ = false;

    platform::OwnedThread feeder_;
};

} // namespace qx
