/*
 * Runs the loopback streaming server. SetActive opens the listeners and starts one accept thread
 * per listener. AcceptLoop turns each accepted socket into a Connection with a thread of its own,
 * where Serve reads the request line under a deadline and Play asks OnNeedStream for a source,
 * sends the header and paces the frames with MP3Pacer. lifecycle_mutex_ guards the listeners and
 * accept threads, while connections_mutex_ guards the connection list, accepting_ and each
 * connection's request_read and giving_way flags. Finished connections are reaped by the accept
 * loops, and deactivation stops and joins the rest.
 */
#include "server/mp3_server.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace qx
{

namespace
{

using SteadyClock = std::chrono::steady_clock;

// Only loopback addresses are bound, so only processes on this machine can connect.
constexpr char const* LoopbackIPv4 = "127.0.0.1";
constexpr char const* LoopbackIPv6 = "::1";

// What a player may have sent after its request line is read and dropped before the
// connection closes, so that the close does not reset the connection under the last frames.
constexpr std::size_t MaxDiscardedBytes = 65536;

// A failed accept (no descriptors left) is tried again after this pause.
constexpr std::chrono::milliseconds AcceptRetry{ 50 };

// A connection that gives way ends at once (its socket is shut down under its read); the new
// one is closed instead should it not have ended within this time.
constexpr std::uint32_t GiveWayWaitMs = 5000;

// The view is valid only while the string lives unchanged.
std::span<std::uint8_t const> AsBytes(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

} // namespace

// ---- MP3Pacer

MP3Pacer::MP3Pacer(platform::Clock const& clock, std::chrono::milliseconds buffering)
    : clock_(clock)
    , buffering_(buffering)
    , start_(clock.MonotonicNow())
{
}

// Adds the frame's playing time and compares the total with the time since construction plus the
// buffering lead. For example, a 418-byte frame at 128 kbit/s adds 418·8/128 = 26.125 ms. With
// 5000 ms of buffering and 2000 ms elapsed, the lead is 7000 ms, so nothing waits until more than
// 7000 ms of audio has been sent.
std::chrono::milliseconds MP3Pacer::Sent(std::int32_t frame_length, std::int32_t bit_rate)
{
    if (bit_rate > 0)
    {
        // Bytes · 8 / (kbit/s · 1000) seconds, in milliseconds.
        audio_ms_ += static_cast<double>(frame_length) * 8.0 / static_cast<double>(bit_rate);
    }
    double const elapsed = std::chrono::duration<double, std::milli>(clock_.MonotonicNow() - start_).count();
    double const lead = elapsed + static_cast<double>(buffering_.count());
    // At or under the lead nothing waits. This covers the start, when frames go out as fast as the
    // socket takes them.
    if (audio_ms_ <= lead)
    {
        return std::chrono::milliseconds{ 0 };
    }
    // Rounds to the nearest millisecond, so a surplus under 0.5 ms gives 0 and no wait.
    return std::chrono::milliseconds{ std::llround(audio_ms_ - lead) };
}

// ---- Connections

struct TQxMP3Server::Connection
{
    explicit Connection(platform::Socket accepted)
        : socket(std::move(accepted))
    {
    }

    // From any thread: wakes the connection's waits and stops its source.
    void Stop()
    {
        // The event is set before the lock is taken, so Play's pacing wait and Serve's check after
        // a read see it even while another thread holds the mutex.
        stop.Set();
        std::scoped_lock lock{ mutex };
        // Lets SetSource stop a source installed after this call, since source may still be null
        // here.
        stopping = true;
        socket.Shutdown();
        if (source != nullptr)
        {
            source->Stop();
        }
    }

    // The source being played; Stop reaches it from now on (at once when it came too late).
    void SetSource(StreamSource* playing)
    {
        std::scoped_lock lock{ mutex };
        source = playing;
        // Checked under the same mutex as Stop, so a source set at the same time as Stop is
        // stopped by one of the two.
        if (source != nullptr && stopping)
        {
            source->Stop();
        }
    }

    // Drops what the player sent beyond its request, then closes.
    void Close()
    {
        // Reads only what is already waiting, since a zero timeout does not block, and stops at
        // MaxDiscardedBytes. A player that keeps sending cannot hold the thread here beyond 16
        // reads of the 4096-byte scratch.
        std::size_t discarded = 0;
        std::uint8_t scratch[4096];
        while (discarded < MaxDiscardedBytes &&
               socket.WaitReadable(std::chrono::milliseconds{ 0 }) == platform::Readiness::Readable)
        {
            auto const n = socket.Receive(scratch);
            if (n <= 0)
            {
                break;
            }
            discarded += static_cast<std::size_t>(n);
        }
        // Serializes the close with a Stop that shuts the socket down from another thread.
        std::scoped_lock lock{ mutex };
        socket.Close();
    }

    bool Send(std::string const& text, std::chrono::milliseconds timeout)
    {
        // A short send counts as failure.
        return socket.SendAll(AsBytes(text), timeout) == text.size();
    }

    // Manual reset: once set it stays set, so every later wait on it returns at once.
    platform::Event stop{ platform::EventReset::Manual };
    // Guards the socket's closing and the source pointer.
    std::mutex mutex;
    platform::Socket socket;
    StreamSource* source = nullptr;
    bool stopping = false;
    // Under the server's connections_mutex_: the request line was read (the connection is
    // served from then on), or the connection was told to give way before that.
    bool request_read = false;
    bool giving_way = false;
    // Last: destroyed (joined) first.
    platform::OwnedThread thread;
};

// ---- TQxMP3Server

TQxMP3Server::TQxMP3Server(MP3ServerSettings settings)
    : settings_(std::move(settings))
{
}

TQxMP3Server::~TQxMP3Server()
{
    // Joins the accept and connection threads before the members they use are destroyed.
    SetActive(false);
}

void TQxMP3Server::SetPort(std::int32_t port)
{
    std::scoped_lock lock{ lifecycle_mutex_ };
    settings_.Port = port;
}

std::int32_t TQxMP3Server::DefaultPort() const
{
    std::scoped_lock lock{ lifecycle_mutex_ };
    return settings_.Port;
}

bool TQxMP3Server::Active() const
{
    return active_;
}

std::uint16_t TQxMP3Server::ListeningPort() const
{
    return listening_port_;
}

bool TQxMP3Server::ListensOnIPv6() const
{
    std::scoped_lock lock{ lifecycle_mutex_ };
    // The IPv4 listener is pushed first, so a second entry can only be the ::1 one; while inactive
    // the list is empty.
    return listeners_.size() > 1;
}

std::size_t TQxMP3Server::ConnectionCount() const
{
    std::scoped_lock lock{ connections_mutex_ };
    return RunningLocked();
}

std::size_t TQxMP3Server::RunningLocked() const
{
    // connections_ may still hold finished entries until ReapFinished removes them, so they are
    // skipped here.
    return static_cast<std::size_t>(std::count_if(
        connections_.begin(),
        connections_.end(),
        [](auto const& connection) { return !connection->thread.Finished().IsSet(); }));
}

void TQxMP3Server::SetActive(bool active)
{
    std::scoped_lock lock{ lifecycle_mutex_ };
    // A repeated state does nothing, so the destructor after SetActive(false) has no work to do.
    if (active == active_)
    {
        return;
    }
    if (active)
    {
        if (settings_.Port < 0 || settings_.Port > 65535)
        {
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), "MP3 server port");
        }
        std::error_code ec;
        // With port 0 a free port is taken. The port actually bound is read back and reused for
        // ::1, so both listeners share one number.
        auto v4 = platform::Listener::Listen(LoopbackIPv4, static_cast<std::uint16_t>(settings_.Port), ec);
        if (ec)
        {
            throw std::system_error(ec, "Cannot listen on 127.0.0.1:" + std::to_string(settings_.Port));
        }
        std::uint16_t const port = v4.Port();
        listeners_.push_back(std::move(v4));
        // Failure on ::1 is only logged; the IPv4 listener alone serves.
        auto v6 = platform::Listener::Listen(LoopbackIPv6, port, ec);
        if (ec)
        {
            Log(4, "TQxMP3Server: not listening on [::1]:" + std::to_string(port) + " (" + ec.message() + ")");
        }
        else
        {
            listeners_.push_back(std::move(v6));
        }
        {
            std::scoped_lock connections{ connections_mutex_ };
            // Set before any accept thread starts, because AcceptLoop returns as soon as it sees
            // it false.
            accepting_ = true;
        }
        for (auto& listener : listeners_)
        {
            // Each thread holds a reference into listeners_. Nothing is pushed after this loop,
            // and the vector is cleared only after the joins.
            auto thread = std::make_unique<platform::OwnedThread>();
            thread->Start([this, &listener](std::stop_token) { AcceptLoop(listener); });
            acceptors_.push_back(std::move(thread));
        }
        listening_port_ = port;
        active_ = true;
        return;
    }

    // accepting_ goes false first, so an accept loop that wakes from the shutdown returns instead
    // of serving or retrying; the joins then wait for each loop to see it.
    active_ = false;
    {
        std::scoped_lock connections{ connections_mutex_ };
        accepting_ = false;
    }
    for (auto& listener : listeners_)
    {
        listener.Shutdown();
    }
    for (auto& thread : acceptors_)
    {
        thread->RequestStop();
        thread->Join();
    }
    acceptors_.clear();
    listeners_.clear();
    listening_port_ = 0;

    // The list is swapped out under the lock and stopped and joined outside it. Serve takes
    // connections_mutex_ after its request line, so joining under that lock could wait forever.
    std::vector<std::shared_ptr<Connection>> ending;
    {
        std::scoped_lock connections{ connections_mutex_ };
        ending.swap(connections_);
    }
    for (auto const& connection : ending)
    {
        connection->Stop();
    }
    ending.clear(); // joins each thread
}

void TQxMP3Server::AcceptLoop(platform::Listener& listener)
{
    for (;;)
    {
        platform::Socket socket = listener.Accept();
        // Reaps before taking the lock, so finished threads are joined without it.
        ReapFinished();
        std::unique_lock lock{ connections_mutex_ };
        // Checked before validity, so an Accept that failed because deactivation shut the listener
        // down ends the loop instead of being retried.
        if (!accepting_)
        {
            return;
        }
        if (!socket.Valid())
        {
            // Out of descriptors or another passing failure: try again shortly.
            lock.unlock();
            std::this_thread::sleep_for(AcceptRetry);
            continue;
        }
        // MakeRoom may drop and retake the lock, so accepting_ is read again afterwards.
        if (!MakeRoom(lock))
        {
            if (!accepting_)
            {
                return;
            }
            Log(1,
                "TQxMP3Server: " + std::to_string(RunningLocked()) +
                    " connections are being served, one more is closed");
            continue; // the socket closes here
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        try
        {
            // A raw pointer is enough because the thread member is destroyed, and so joined,
            // before the rest of the Connection it uses.
            connection->thread.Start([this, raw = connection.get()](std::stop_token) { Serve(*raw); });
            connections_.push_back(std::move(connection));
        }
        catch (std::exception const& e)
        {
            // The connection stays out of the list, and its socket closes as it is freed.
            Log(1, std::string{ "TQxMP3Server: no thread for a connection: " } + e.what());
        }
    }
}

bool TQxMP3Server::MakeRoom(std::unique_lock<std::mutex>& lock)
{
    // Loops because the lock is let go during the wait, so the other listener's accept thread may
    // take the freed slot first. For example, with MaxConnections 16 and 16 running, one waiting
    // connection is stopped; once it ends, 15 < 16 and room is found.
    while (accepting_ && RunningLocked() >= settings_.MaxConnections)
    {
        // The oldest connection still without its request line gives way.
        auto const waiting = std::find_if(
            connections_.begin(),
            connections_.end(),
            [](auto const& connection)
            { return !connection->thread.Finished().IsSet() && !connection->request_read && !connection->giving_way; });
        // Every running connection has its request line or is already giving way, so the new one
        // is refused rather than cutting off a stream.
        if (waiting == connections_.end())
        {
            return false;
        }
        std::shared_ptr<Connection> const leaving = *waiting;
        // Set under the lock before Stop. Serve checks it under the same lock after reading its
        // line, so either it drops the line, or it had already set request_read and was not
        // chosen.
        leaving->giving_way = true;
        Log(2,
            "TQxMP3Server: " + std::to_string(settings_.MaxConnections) +
                " connections are being served, one without a request line gives way to a new one");
        leaving->Stop();
        // Waited for without the lock: it takes the lock to learn that it gives way.
        lock.unlock();
        // False when the thread has not finished within GiveWayWaitMs. The new connection is then
        // closed, and the stopped one ends on its own.
        bool const ended = leaving->thread.Finished().Wait(GiveWayWaitMs);
        lock.lock();
        if (!ended)
        {
            return false;
        }
    }
    // False when deactivation began during the wait, even if room now exists.
    return accepting_;
}

void TQxMP3Server::ReapFinished()
{
    std::vector<std::shared_ptr<Connection>> finished;
    {
        std::scoped_lock lock{ connections_mutex_ };
        // stable_partition keeps the running connections in their order of arrival, so MakeRoom's
        // find_if still picks the oldest waiting one.
        auto const ended = std::stable_partition(
            connections_.begin(),
            connections_.end(),
            [](auto const& connection) { return !connection->thread.Finished().IsSet(); });
        std::move(ended, connections_.end(), std::back_inserter(finished));
        connections_.erase(ended, connections_.end());
    }
    // Joined here, outside the lock.
}

void TQxMP3Server::Serve(Connection& connection)
{
    try
    {
        std::string received;
        std::optional<std::string> line;
        // One deadline covers the whole line, however many pieces it arrives in.
        auto const deadline = SteadyClock::now() + settings_.Timings.RequestTimeout;
        std::uint8_t chunk[4096];
        while (!line)
        {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0)
            {
                Log(2, "TQxMP3Server: the request line did not arrive in time, closed");
                break;
            }
            auto const readiness = connection.socket.WaitReadable(left);
            if (readiness == platform::Readiness::Timeout)
            {
                continue; // the deadline decides
            }
            if (readiness == platform::Readiness::Failed)
            {
                break;
            }
            auto const n = connection.socket.Receive(chunk);
            // A set stop event ends the loop even when bytes arrived, as for a connection told to
            // give way.
            if (n <= 0 || connection.stop.IsSet())
            {
                break;
            }
            // Only the newly appended bytes are searched, since the earlier ones held no line
            // feed.
            std::size_t const searched = received.size();
            received.append(reinterpret_cast<char const*>(chunk), static_cast<std::size_t>(n));
            auto const end = received.find('\n', searched);
            // A line feed at index 16384 is still accepted, while 16385 bytes without one end the
            // connection. Bytes after the line feed are left for Close to drop.
            if (end != std::string::npos && end <= MaxRequestLineSize)
            {
                line = received.substr(0, end);
            }
            else if (received.size() > MaxRequestLineSize)
            {
                Log(2,
                    "TQxMP3Server: a request line longer than " + std::to_string(MaxRequestLineSize) +
                        " bytes, closed");
                break;
            }
        }
        if (line)
        {
            std::scoped_lock lock{ connections_mutex_ };
            if (connection.giving_way)
            {
                line.reset(); // too late: a new connection has taken its place
            }
            else
            {
                connection.request_read = true;
            }
        }
        if (line)
        {
            if (auto const path = RequestPath(*line))
            {
                Play(connection, *path);
            }
            else
            {
                // Only the first 200 bytes of the line are logged.
                Log(2, "TQxMP3Server: not a stream request: " + platform::Quoted(line->substr(0, 200)));
                connection.Send(StatusReply(HttpStatus::BadRequest), settings_.Timings.SendTimeout);
            }
        }
    }
    catch (...)
    {
        Log(1, "TQxMP3Server: EXCEPTION " + platform::ExceptionText(std::current_exception()));
    }
    // Reached after any exception too, since catch (...) takes them all.
    connection.Close();
}

void TQxMP3Server::Play(Connection& connection, std::string const& path)
{
    auto const send_timeout = settings_.Timings.SendTimeout;
    StreamOpening opening;
    // Without OnNeedStream the opening keeps its default NotFound status and no source.
    if (settings_.OnNeedStream)
    {
        opening = settings_.OnNeedStream(path);
    }
    if (opening.Status != HttpStatus::OK || !opening.Source)
    {
        // OK without a source is answered as NotFound; other statuses go out as given.
        connection.Send(
            StatusReply(opening.Status == HttpStatus::OK ? HttpStatus::NotFound : opening.Status),
            send_timeout);
        return;
    }

    // Registered before reading starts, so a Stop from give-way or deactivation reaches the source
    // while frames are read.
    connection.SetSource(opening.Source.get());
    try
    {
        TMP3FrameReader reader{ path };
        reader.SetSource(*opening.Source);
        // The header waits for the first frame, so a source that yields nothing gets 404 rather
        // than an empty 200.
        auto frame = reader.ReadFrame();
        if (!frame)
        {
            // Nothing playable came: a missing or unreadable file, or an owner that refused.
            connection.Send(StatusReply(HttpStatus::NotFound), send_timeout);
        }
        else if (connection.Send(StreamReplyHeader(), send_timeout))
        {
            // The pacer starts with the first frame, so the buffering lead counts from there.
            MP3Pacer pacer{ *settings_.Clock, settings_.Timings.BufferingTime };
            while (frame)
            {
                if (connection.socket.SendAll(*frame, send_timeout) != frame->size())
                {
                    Log(4, "TQxMP3Server: the player takes no more data, closed");
                    break;
                }
                auto const wait = pacer.Sent(reader.FrameLength(), reader.BitRate());
                // Waits on the stop event instead of sleeping, so a Stop ends the wait at once and
                // ends the stream.
                if (wait.count() > 0 && connection.stop.Wait(static_cast<std::uint32_t>(wait.count())))
                {
                    break;
                }
                frame = reader.ReadFrame();
            }
        }
    }
    catch (...)
    {
        Log(1, "TQxMP3Server: EXCEPTION " + platform::ExceptionText(std::current_exception()));
    }
    // Cleared before release, so a late Stop cannot reach a source that OnReleaseStream may free.
    connection.SetSource(nullptr);
    if (settings_.OnReleaseStream)
    {
        // Reached after an exception as well. Without OnReleaseStream the source is freed with
        // opening.
        settings_.OnReleaseStream(path, std::move(opening.Source));
    }
}

void TQxMP3Server::Log(int level, std::string_view text) const
{
    if (settings_.OnLog)
    {
        settings_.OnLog(level, text);
    }
}

} // namespace qx
