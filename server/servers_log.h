// The log of the folder servers and their publication: one sink the monitor sets and takes back,
// written from every thread of the folder servers (receive threads, the connect pass, the change
// thread, senders). A line being written when the sink is cleared is finished first; none
// follows.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

namespace qx
{

class ServersLogSink
{
public:
    using Function = std::function<void(int level, std::string_view text)>;

    // Lines above max_level are not even built (callers ask Logs first).
    explicit ServersLogSink(Function log = {}, int max_level = 9)
        : log_(std::move(log))
        , max_level_(max_level)
    {
    }

    ServersLogSink(ServersLogSink const&) = delete;
    ServersLogSink& operator=(ServersLogSink const&) = delete;

    bool Logs(int level) const
    {
        std::scoped_lock lock{ mutex_ };
        return log_ && level <= max_level_;
    }

    void Write(int level, std::string_view text) const
    {
        std::scoped_lock lock{ mutex_ };
        if (log_ && level <= max_level_)
        {
            log_(level, text);
        }
    }

    void Set(Function log)
    {
        std::scoped_lock lock{ mutex_ };
        log_ = std::move(log);
    }

private:
    // Last in every lock order: the sink calls nothing of the folder servers.
    mutable std::mutex mutex_;
    Function log_;
    int const max_level_;
};

} // namespace qx
