/*
 * Routes trace lines to a process-wide replaceable sink kept in a function-local static, or to
 * syslog at LOG_DEBUG when none is set. The mutex guards only reading and swapping the sink.
 */
#include "platform/debug_output.h"

#include <mutex>
#include <string>
#include <utility>

#include <syslog.h>

namespace qx::platform
{

namespace
{

struct SinkSlot
{
    std::mutex Mutex;
    DebugOutputSink Sink;
};

SinkSlot& Slot()
{
    static SinkSlot slot;
    return slot;
}

} // namespace

void DebugOutput(std::string_view text)
{
    DebugOutputSink sink;
    {
        std::scoped_lock lock{ Slot().Mutex };
        sink = Slot().Sink;
    }
    // Called outside the lock, so a sink may itself trace.
    if (sink)
    {
        sink(text);
        return;
    }
    // syslog needs a NUL-terminated string, which a string_view does not promise.
    std::string const line{ text };
    ::syslog(LOG_DEBUG, "%s", line.c_str());
}

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink)
{
    std::scoped_lock lock{ Slot().Mutex };
    return std::exchange(Slot().Sink, std::move(sink));
}

} // namespace qx::platform
