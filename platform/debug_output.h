// The debugger output: single trace lines that nobody sees unless they look for them. They go
// to syslog at LOG_DEBUG; tests replace the sink to read them.
#pragma once

#include <functional>
#include <string_view>

namespace qx::platform
{

using DebugOutputSink = std::function<void(std::string_view line)>;

// Sends one line; never fails.
void DebugOutput(std::string_view text);

// Replaces where lines go (an empty sink restores syslog) and returns the sink it replaced.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

} // namespace qx::platform
