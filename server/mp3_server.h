// TQxMP3Server: the HTTP server that plays MPEG audio to a player on this machine. It listens on
// the loopback addresses only (127.0.0.1, and ::1 where the machine has it) and serves each
// connection on a thread of its own: one request line, a source for it from OnNeedStream, then
// the source's frames, paced so that the player is BufferingTime of audio ahead of real time.
//
// A request that cannot be read as a stream request gets "400 Bad Request", one whose source
// yields no frame "404 Not Found"; the success header goes out only with the first frame. A
// request line longer than 16 KiB, or not complete within RequestTimeout, closes the connection;
// a player that takes no data for SendTimeout is dropped. At most MaxConnections are served at
// once. When they are all taken, the one that has waited longest for its request line gives way
// to the new one (players send theirs at once, so idle connections cannot keep them out); when
// every one has sent its request, the new one is closed as it arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/shellutils.h"
#include "platform/clock.h"
#include "platform/owned_thread.h"
#include "platform/socket.h"
#include "server/mp3_http.h"
#include "server/mp3_stream.h"

namespace qx
{

struct MP3ServerTimings
{
    // Audio sent ahead of real time.
    std::chrono::milliseconds BufferingTime{ 5000 };
    // For the whole request line.
    std::chrono::milliseconds RequestTimeout{ 10000 };
    // For each piece of the reply: a player that takes nothing for this long is dropped.
    std::chrono::milliseconds SendTimeout{ 30000 };
};

// Paces frames by their playing time: nothing is held back until Buffering of audio lies ahead
// of the time since the pacer was made, then each frame waits until it is that far ahead again.
class MP3Pacer
{
public:
    MP3Pacer(platform::Clock const& clock, std::chrono::milliseconds buffering);

    // Counts a frame just sent (its bytes and kbit/s; a bit rate of 0 adds no time) and gives how
    // long to wait before the next one goes.
    std::chrono::milliseconds Sent(std::int32_t frame_length, std::int32_t bit_rate);

    // Milliseconds of audio sent so far.
    double Audio() const
    {
        return audio_ms_;
    }

private:
    platform::Clock const& clock_;
    std::chrono::milliseconds const buffering_;
    std::chrono::steady_clock::time_point const start_;
    double audio_ms_ = 0;
};

// What OnNeedStream makes of a request: a source to play, or the failure to answer.
struct StreamOpening
{
    HttpStatus Status = HttpStatus::NotFound;
    std::unique_ptr<StreamSource> Source; // set exactly when Status is OK
};

struct MP3ServerSettings
{
    std::int32_t Port = DefaultMP3ServerPort; // 0: a free port (see ListeningPort)
    std::size_t MaxConnections = 16;
    MP3ServerTimings Timings{};
    // The request path (encoded, as RequestPath gives it) to its source; called on the
    // connection's thread. Without it every request is answered "404 Not Found".
    std::function<StreamOpening(std::string const& path)> OnNeedStream;
    // The source of a connection that has ended, before it is freed (null: just freed).
    std::function<void(std::string const& path, std::unique_ptr<StreamSource> source)> OnReleaseStream;
    std::function<void(int level, std::string_view text)> OnLog;
    // Must outlive the server.
    platform::Clock const* Clock = &platform::SystemClock();
};

class TQxMP3Server
{
public:
    explicit TQxMP3Server(MP3ServerSettings settings);
    // Deactivates: stops and joins every connection.
    ~TQxMP3Server();

    TQxMP3Server(TQxMP3Server const&) = delete;
    TQxMP3Server& operator=(TQxMP3Server const&) = delete;

    // The port the next activation listens on.
    void SetPort(std::int32_t port);
    std::int32_t DefaultPort() const;

    bool Active() const;
    // True: listens (throws std::system_error when 127.0.0.1 cannot be had; ::1 is taken when it
    // can be). False: stops listening, stops every connection's source and joins its thread.
    void SetActive(bool active);

    // The port listened on while active, else 0.
    std::uint16_t ListeningPort() const;
    // Whether ::1 is listened on too.
    bool ListensOnIPv6() const;

    // Connections being served now.
    std::size_t ConnectionCount() const;

private:
    struct Connection;

    void AcceptLoop(platform::Listener& listener);
    // Under connections_mutex_ (held by Lock, let go while a connection that gives way ends):
    // true when one more connection may be served.
    bool MakeRoom(std::unique_lock<std::mutex>& lock);
    void Serve(Connection& connection);
    void Play(Connection& connection, std::string const& path);
    void ReapFinished();
    // Connections whose thread still runs; under connections_mutex_.
    std::size_t RunningLocked() const;
    void Log(int level, std::string_view text) const;

    MP3ServerSettings settings_;

    // The accept threads and the connections list; SetActive runs under the first.
    mutable std::mutex lifecycle_mutex_;
    std::vector<platform::Listener> listeners_;
    std::vector<std::unique_ptr<platform::OwnedThread>> acceptors_;
    std::atomic<std::uint16_t> listening_port_{ 0 };
    std::atomic<bool> active_{ false };

    mutable std::mutex connections_mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    bool accepting_ = false;
};

} // namespace qx
