/*
 * Implements the holder gQxLog and the calls that set up and write the transport log. Set swaps
 * the logger and its cached level together under the mutex, so the lock-free test in Logs drops
 * filtered lines before Get takes a reference for a write. InitLogFromRegistry reads Debug and
 * LogDir and hands them to InitLog, which builds the logger with the current prefix. Any failure
 * there leaves no logger.
 */
#include "core/process_log.h"

#include <algorithm>
#include <utility>

#include "platform/folders.h"
#include "platform/registry.h"

namespace qx
{

ProcessLog gQxLog;

std::shared_ptr<CFechaLogg> ProcessLog::Get() const
{
    std::scoped_lock lock{ mutex_ };
    return log_;
}

void ProcessLog::Set(std::shared_ptr<CFechaLogg> log)
{
    std::shared_ptr<CFechaLogg> previous;
    {
        std::scoped_lock lock{ mutex_ };
        // With a null logger the level is 0, so only level 0 lines pass Logs, and Get then returns
        // null, so nothing is written.
        level_.store(log ? log->Level() : 0, std::memory_order_relaxed);
        previous = std::exchange(log_, std::move(log));
    }
    // The old logger (when this was its last reference) closes its file here, outside the lock.
}

std::string ProcessLog::Prefix() const
{
    std::scoped_lock lock{ mutex_ };
    // prefix_set_ tells an explicit empty prefix from none: after SetPrefix("") the prefix stays
    // empty instead of ServerLogPrefix.
    return prefix_set_ ? prefix_ : std::string{ ServerLogPrefix };
}

void ProcessLog::SetPrefix(std::string_view prefix)
{
    std::scoped_lock lock{ mutex_ };
    prefix_ = prefix;
    prefix_set_ = true;
}

void SetTransportLogPrefix(std::string_view prefix)
{
    gQxLog.SetPrefix(prefix);
}

std::string TransportLogPrefix()
{
    return gQxLog.Prefix();
}

void InitLog(std::int32_t level, std::string const& directory, platform::Clock const& clock)
{
    std::string folder = directory;
    if (folder.empty())
    {
        auto const own = platform::LogFolder();
        // Our own folder may be made; a folder the user named is used as it is.
        if (level != 0)
        {
            platform::EnsureFolder(own);
        }
        folder = own.string();
    }
    // The prefix is read once here, so a later SetPrefix only names the files of the next InitLog.
    gQxLog.Set(std::make_shared<CFechaLogg>(
        level,
        std::move(folder),
        gQxLog.Prefix(),
        std::string{ LogFileExtension },
        clock));
}

void InitLogFromRegistry(platform::Clock const& clock)
{
    try
    {
        std::int32_t level = 0;
        std::string directory;
        if (auto const key = platform::RegistryKey::OpenReadOnly(platform::ProductKeyPath))
        {
            level = key->ReadInteger("Debug").ValueOr(0);
            auto const log_dir = key->ReadString("LogDir");
            // A LogDir of the wrong type clears the log, while an absent one leaves directory
            // empty, which means LogFolder().
            if (log_dir.Status == platform::RegistryStatus::WrongType)
            {
                gQxLog.Set(nullptr);
                return;
            }
            if (log_dir.Ok())
            {
                directory = log_dir.Value;
            }
        }
        InitLog(level, directory, clock);
    }
    catch (...)
    {
        gQxLog.Set(nullptr);
    }
}

void WriteLog(std::uint16_t level, std::string_view text)
{
    if (!Logs(level))
    {
        return;
    }
    if (auto const log = gQxLog.Get())
    {
        log->Write(level, text);
    }
}

void Log(std::uint16_t level, std::string_view text)
{
    WriteLog(level, text);
}

void LogHex(std::uint16_t level, std::string_view title, std::int64_t count, std::span<std::uint8_t const> buffer)
{
    // The negative test must come before the unsigned cast below, which would turn -1 into a huge
    // count.
    if (!Logs(level) || buffer.data() == nullptr || count < 0)
    {
        return;
    }
    auto const log = gQxLog.Get();
    if (!log)
    {
        return;
    }
    // Count 100000 with a 70000-byte buffer dumps 65535 bytes, and count 10 with a 4-byte buffer
    // dumps 4.
    auto const dumped = std::min({ static_cast<std::uint64_t>(count),
                                   static_cast<std::uint64_t>(MaxLogHexBytes),
                                   static_cast<std::uint64_t>(buffer.size()) });
    log->WriteHexDump(level, title, false, buffer.first(static_cast<std::size_t>(dumped)));
}

} // namespace qx
