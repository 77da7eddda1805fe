// The process-wide transport log: every log line of the sharing core goes to gQxLog, set up
// from the product key (Debug = level, LogDir = folder) or explicitly by the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/logging.h"
#include "platform/clock.h"

namespace qx
{

// File name prefixes: QxServer_yymmdd.LOG, QxLib_yymmdd.LOG, and the server's monitor log
// QXMyymmdd.LOG.
inline constexpr std::string_view ServerLogPrefix = "QxServer_";
inline constexpr std::string_view LibraryLogPrefix = "QxLib_";
inline constexpr std::string_view MonitorLogPrefix = "QXM";
inline constexpr std::string_view LogFileExtension = "LOG";

// The most a LogHex call dumps.
inline constexpr std::size_t MaxLogHexBytes = 65535;

// Holder of the transport log. A later InitLog replaces the logger while other threads may
// be writing: each write takes its own reference, so the old logger lives (and keeps its file
// open) until the last write through it ends.
class ProcessLog
{
public:
    ProcessLog() = default;

    ProcessLog(ProcessLog const&) = delete;
    ProcessLog& operator=(ProcessLog const&) = delete;

    std::shared_ptr<CFechaLogg> Get() const;
    void Set(std::shared_ptr<CFechaLogg> log);

    // Whether a line at Level reaches the log: one atomic read, no lock, so that lines filtered
    // out cost nothing. It knows the level the logger had when it was set (InitLog sets a
    // logger at its level; a later level change goes through a new InitLog).
    bool Passes(std::uint16_t level) const
    {
        return level_.load(std::memory_order_relaxed) >= level;
    }

    // The prefix of the transport log's file names: ServerLogPrefix unless set otherwise
    // (QxLib sets LibraryLogPrefix when it loads).
    std::string Prefix() const;
    void SetPrefix(std::string_view prefix);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CFechaLogg> log_;
    std::atomic<std::int32_t> level_{ 0 }; // 0 without a logger
    std::string prefix_;
    bool prefix_set_ = false;
};

// The transport log of this process; none until InitLog or InitLogFromRegistry.
extern ProcessLog gQxLog;

void SetTransportLogPrefix(std::string_view prefix);
std::string TransportLogPrefix();

// Replaces the transport log with a dated log at Level in Directory, named with the transport
// prefix and extension "LOG". An empty Directory means LogFolder(), which is created when the
// level is not 0; any other directory is used as it is and never created. Clock must outlive
// the log.
void InitLog(std::int32_t level, std::string const& directory, platform::Clock const& clock = platform::SystemClock());

// Reads the product key read-only: Level = integer Debug (0 when absent or unreadable),
// Directory = text LogDir (LogFolder() when absent), then InitLog. A LogDir that is not text,
// or any other failure, leaves the process without a transport log.
void InitLogFromRegistry(platform::Clock const& clock = platform::SystemClock());

// Whether the transport log writes lines at Level. A caller that builds a line's text asks first,
// so that nothing is built when logging is off.
inline bool Logs(std::uint16_t level)
{
    return gQxLog.Passes(level);
}

// A time-stamped line in the transport log, when there is one.
void WriteLog(std::uint16_t level, std::string_view text);
void Log(std::uint16_t level, std::string_view text);

// The ENTER and LEAVE lines of one scope in the transport log at Level: MakeHead() + "ENTER" as
// it begins and MakeHead() + "LEAVE" as it ends. The head is built only when Level is logged, so a
// scope run for every frame costs two level tests; a line that cannot be built is lost, as one
// that cannot be written.
template<typename MakeHead>
class ScopeLines
{
public:
    ScopeLines(std::uint16_t level, MakeHead make_head) noexcept
        : level_{ level }
        , make_head_{ std::move(make_head) }
    {
        Write("ENTER");
    }

    ~ScopeLines()
    {
        Write("LEAVE");
    }

    ScopeLines(ScopeLines const&) = delete;
    ScopeLines& operator=(ScopeLines const&) = delete;

private:
    void Write(std::string_view what) const noexcept
    {
        if (!Logs(level_))
        {
            return;
        }
        try
        {
            std::string line = make_head_();
            line += what;
            Log(level_, line);
        }
        catch (...)
        {
        }
    }

    std::uint16_t const level_;
    MakeHead const make_head_;
};

// A hex dump of the first Count bytes of Buffer (without code-page translation), when there is
// a transport log and a buffer. Count is clamped to what can be dumped: at most MaxLogHexBytes
// and never beyond the buffer; a negative count dumps nothing.
void LogHex(std::uint16_t level, std::string_view title, std::int64_t count, std::span<std::uint8_t const> buffer);

} // namespace qx
