// The log of QxServer's monitor: every line goes to the daily monitor log (QXMyymmdd.LOG) and,
// when its level passes, to the log window's list of recent lines. Lines may come from any
// thread; the list itself is only ever changed on the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "platform/clock.h"
#include "server/dropping_queue.h"

namespace qx
{

// The list of recent lines in the log window. Used on the main thread only.
class LogLineView
{
public:
    virtual ~LogLineView() = default;

    virtual std::size_t LineCount() const = 0;
    virtual void ClearLines() = 0;
    virtual void AddLine(std::string const& line) = 0;
};

// The list is cleared before a line is added once it holds this many.
inline constexpr std::size_t MaxLogWindowLines = 2000;

// Lines waiting for the main thread beyond this many are dropped; the flush then adds one line
// that counts them.
inline constexpr std::size_t MaxPendingLogLines = 1000;

// "hh:nn:ss" of the local time, as the log window shows it.
std::string LogWindowTime(std::chrono::system_clock::time_point moment);

class TLogMain
{
public:
    // Runs a function later on the main thread (the window's queued call). Must be callable
    // from any thread.
    using MainThreadPost = std::function<void(std::function<void()>)>;

    // The creating thread is the main thread. Clock must outlive the object.
    explicit TLogMain(platform::Clock const& clock = platform::SystemClock());
    virtual ~TLogMain();

    TLogMain(TLogMain const&) = delete;
    TLogMain& operator=(TLogMain const&) = delete;

    // The log call, from any thread: the monitor log at Level, then, unless closing and when
    // Debug >= Level, the log window. A line reaches the window directly only on the main
    // thread outside queued mode; every other line is queued and moved by FlushLog. Control
    // characters in Text are replaced (LogLineText).
    void Log(int level, std::string_view text);

    // Whether a line at Level goes anywhere (atomic reads, no lock): a sink that builds a line's
    // text asks first.
    bool Logs(int level) const
    {
        return monitor_level_.load(std::memory_order_relaxed) >= level ||
            (!closing_.load(std::memory_order_relaxed) && debug_.load(std::memory_order_relaxed) >= level);
    }

    // "Method %s: %s" at level 8.
    void LogMethod(std::string_view method, std::string_view step);

    // Moves the queued lines into the window, each as "<time of moving> - <text>". Main
    // thread only.
    void FlushLog();

    // The window's list (null: none) and how a flush reaches the main thread. Main thread only,
    // before other threads log.
    void SetLogView(LogLineView* view);
    void SetMainThreadPost(MainThreadPost post);

    // The monitor log: a dated log at Level in Directory with the prefix "QXM" (replaces the
    // one before).
    void OpenMonitorLog(std::int32_t level, std::string const& directory);
    std::shared_ptr<CFechaLogg> MonitorLog() const;

    // Queued mode: while set, even the main thread's lines are queued (set by DoStart,
    // cleared by DoStop).
    bool QueueLines() const
    {
        return queue_lines_.load();
    }

    void SetQueueLines(bool queue)
    {
        queue_lines_.store(queue);
    }

    // From closing on no line reaches the window.
    bool Closing() const
    {
        return closing_.load();
    }

    void SetClosing(bool closing)
    {
        closing_.store(closing);
    }

    // The level of the log window (and of the monitor log, through OpenMonitorLog).
    std::int32_t Debug() const
    {
        return debug_.load();
    }

    void SetDebug(std::int32_t level)
    {
        debug_.store(level);
    }

    bool IsMainThread() const
    {
        return std::this_thread::get_id() == main_thread_;
    }

    platform::Clock const& Clock() const
    {
        return clock_;
    }

protected:
    // Runs Call later on the main thread; at once when no way to post was set.
    void PostToMainThread(std::function<void()> call);

private:
    void AddWindowLine(std::string_view text);

    platform::Clock const& clock_;
    std::thread::id const main_thread_;

    std::atomic<bool> queue_lines_{ false };
    std::atomic<bool> closing_{ false };
    std::atomic<std::int32_t> debug_{ 0 };

    LogLineView* view_ = nullptr; // main thread only

    mutable std::mutex log_mutex_;
    std::shared_ptr<CFechaLogg> monitor_log_;
    std::atomic<std::int32_t> monitor_level_{ 0 }; // 0 without a monitor log

    // The pending lines; a flush is posted when the first one arrives. Lock order: last.
    std::mutex pending_mutex_;
    DroppingQueue<std::string> pending_{ MaxPendingLogLines };
    MainThreadPost post_;
};

} // namespace qx
