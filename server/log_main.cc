/*
 * Routes each accepted line first to the monitor log file, then, unless closing or above the
 * window level, to the log window. On the main thread outside queued mode the line is added at
 * once; otherwise it goes into a bounded pending queue that FlushLog drains on the main thread.
 * Only the push into an empty queue posts a flush, which moves every line queued by then.
 * log_mutex_ guards the monitor log pointer, pending_mutex_ guards the queue and the post
 * function, and the view is used only from the main thread.
 */
#include "server/log_main.h"

#include <cstdio>
#include <utility>

#include "core/process_log.h"
#include "platform/datetime.h"

namespace qx
{

std::string LogWindowTime(std::chrono::system_clock::time_point moment)
{
    auto const parts = platform::LocalParts(moment);
    char text[16];
    // The modulo keeps every field to two digits so the text fits the buffer; 9:05:07 becomes
    // "09:05:07".
    std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d", parts.Hour % 100, parts.Minute % 100, parts.Second % 100);
    return text;
}

TLogMain::TLogMain(platform::Clock const& clock)
    : clock_(clock)
    , main_thread_(std::this_thread::get_id())
{
}

TLogMain::~TLogMain() = default;

void TLogMain::Log(int level, std::string_view text)
{
    // Rejecting levels outside 0 to 65535 keeps the cast to a 16-bit level below lossless.
    if (level < 0 || level > 0xFFFF || !Logs(level))
    {
        return;
    }
    std::string line = LogLineText(text);
    if (auto const log = MonitorLog())
    {
        log->Write(static_cast<std::uint16_t>(level), line);
    }
    // The monitor log was already written, so closing or a low Debug only keeps the line out of
    // the window.
    if (closing_.load() || debug_.load() < level)
    {
        return;
    }
    if (!queue_lines_.load() && IsMainThread())
    {
        // Lines queued before keep their place ahead of this one.
        FlushLog();
        AddWindowLine(line);
        return;
    }
    // Another thread never touches the window: the line waits for the main thread.
    MainThreadPost post;
    {
        std::scoped_lock lock{ pending_mutex_ };
        bool const first = pending_.Empty();
        pending_.Push(std::move(line));
        // Later lines need no post of their own: the flush already posted moves them too.
        if (first)
        {
            post = post_;
        }
    }
    // Called outside the lock, so the post function never runs while the queue is locked.
    if (post)
    {
        post([this] { FlushLog(); });
    }
}

void TLogMain::LogMethod(std::string_view method, std::string_view step)
{
    Log(8, "Method " + std::string{ method } + ": " + std::string{ step });
}

void TLogMain::FlushLog()
{
    std::deque<std::string> lines;
    std::size_t dropped = 0;
    {
        std::scoped_lock lock{ pending_mutex_ };
        // Taken under the lock and added after it is released, so logging threads do not wait on
        // window updates.
        lines = pending_.TakeAll();
        dropped = pending_.TakeDropped();
    }
    for (auto const& line : lines)
    {
        AddWindowLine(line);
    }
    if (dropped > 0)
    {
        AddWindowLine(DroppedLine(dropped, "log lines"));
    }
}

void TLogMain::SetLogView(LogLineView* view)
{
    view_ = view;
}

void TLogMain::SetMainThreadPost(MainThreadPost post)
{
    std::scoped_lock lock{ pending_mutex_ };
    post_ = std::move(post);
}

void TLogMain::PostToMainThread(std::function<void()> call)
{
    MainThreadPost post;
    {
        std::scoped_lock lock{ pending_mutex_ };
        post = post_;
    }
    if (post)
    {
        post(std::move(call));
    }
    else
    {
        // Without a post function the call runs at once on the calling thread.
        call();
    }
}

void TLogMain::OpenMonitorLog(std::int32_t level, std::string const& directory)
{
    auto log = std::make_shared<CFechaLogg>(
        level,
        directory,
        std::string{ MonitorLogPrefix },
        std::string{ LogFileExtension },
        clock_);
    std::shared_ptr<CFechaLogg> previous;
    {
        std::scoped_lock lock{ log_mutex_ };
        monitor_level_.store(level);
        previous = std::exchange(monitor_log_, std::move(log));
    }
    // The old log (when this was its last reference) closes its file here, outside the lock.
}

std::shared_ptr<CFechaLogg> TLogMain::MonitorLog() const
{
    std::scoped_lock lock{ log_mutex_ };
    return monitor_log_;
}

void TLogMain::AddWindowLine(std::string_view text)
{
    if (view_ == nullptr)
    {
        return;
    }
    // At the limit the whole list is cleared, and the new line becomes its only entry.
    if (view_->LineCount() >= MaxLogWindowLines)
    {
        view_->ClearLines();
    }
    view_->AddLine(LogWindowTime(clock_.WallNow()) + " - " + std::string{ text });
}

} // namespace qx
