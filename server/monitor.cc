/*
 * Reads and writes the monitor's registry values and runs the monitor that owns the gateway, the
 * folder servers and the streaming service. LoadMonitorSettings fills a MonitorSettings from the
 * key, and TqxmMonitor::LoadSettings applies it to the logs, the title and the base port before
 * handing it to the view. Every start or stop goes through RunChange, which uses changing_ and the
 * requested_ queue so that only one change runs at a time, and Apply then calls StartServices or
 * StopServices. StartServices starts the gateway first, searching upward from port_, then
 * streaming, then the folder servers. It keeps the last failure text for each service so that a
 * failure repeated on every retry is reported once.
 */
#include "server/monitor.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "core/policies.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx
{

namespace
{

using platform::RegistryKey;
using platform::RegistryStatus;

constexpr std::string_view MonitorTitle = "VaskFolders Monitor";

constexpr std::string_view PortValue = "Port";
constexpr std::string_view ShowLogValue = "ShowLog";
constexpr std::string_view ShowCloseValue = "ShowClose";
constexpr std::string_view TitleValue = "Title";
constexpr std::string_view LeftValue = "Left";
constexpr std::string_view TopValue = "Top";
constexpr std::string_view WidthValue = "Width";
constexpr std::string_view HeightValue = "Height";
constexpr std::string_view LogDirValue = "LogDir";
constexpr std::string_view DebugValue = "Debug";

// The gateway tries its base port and this many following ones.
constexpr int GatewayPortAttempts = 11;

// Returns a value only when the read succeeded, so a missing or unreadable placement value stays
// empty and the window keeps its own coordinate for it.
std::optional<std::int32_t> ReadPresentInteger(RegistryKey const& key, std::string_view name)
{
    auto const value = key.ReadInteger(name);
    return value.Ok() ? std::optional<std::int32_t>(value.Value) : std::nullopt;
}

// Fills the single int conversion of the format with the thread id modulo 10000: "GW %.4d > " on
// thread 123456 gives "GW 3456 > ", and on thread 42 it gives "GW 0042 > ". A prefix longer than
// 31 characters is cut short.
std::string ThreadPrefix(char const* format)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, format, static_cast<int>(::gettid() % 10000));
    return prefix;
}

} // namespace

MonitorSettings LoadMonitorSettings()
{
    // Starts from the defaults (Port 3215, ShowClose true); only values that are read successfully
    // replace them.
    MonitorSettings settings;
    // The values of the window and the logs: read only when the key is there.
    if (auto const key = RegistryKey::OpenReadOnly(MonitorKeyPath))
    {
        settings.Title = key->ReadString(TitleValue).ValueOr({});
        settings.Placement.Left = ReadPresentInteger(*key, LeftValue);
        settings.Placement.Top = ReadPresentInteger(*key, TopValue);
        settings.Placement.Width = ReadPresentInteger(*key, WidthValue);
        settings.Placement.Height = ReadPresentInteger(*key, HeightValue);
        settings.LogDir = key->ReadString(LogDirValue).ValueOr({});
        settings.Debug = key->ReadInteger(DebugValue).ValueOr(0);
    }
    // The monitor's own values; the key is created, and the port written, when missing.
    if (auto key = RegistryKey::Open(MonitorKeyPath, true))
    {
        // A readable Port is used. An absent one is written with the default. A present but
        // unreadable one is left in the registry, and the default is used.
        auto const port = key->ReadInteger(PortValue);
        if (port.Ok())
        {
            settings.Port = port.Value;
        }
        else if (port.Status == RegistryStatus::Absent)
        {
            key->WriteInteger(PortValue, settings.Port);
        }
        auto const show_log = key->ReadBool(ShowLogValue);
        // True only when the value was read and is true; absent or unreadable both hide the log
        // entry.
        settings.ShowLog = show_log.Ok() && show_log.Value;
        auto const show_close = key->ReadBool(ShowCloseValue);
        // Absent gives true, present but unreadable gives false, and readable gives its value.
        settings.ShowClose = show_close.Status == RegistryStatus::Absent || (show_close.Ok() && show_close.Value);
    }
    return settings;
}

void SaveMonitorPlacement(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height)
{
    // Opening with create set makes the key when it is missing; the results of the four writes are
    // not checked.
    auto key = RegistryKey::Open(MonitorKeyPath, true);
    if (!key)
    {
        return;
    }
    key->WriteInteger(LeftValue, left);
    key->WriteInteger(TopValue, top);
    key->WriteInteger(WidthValue, width);
    key->WriteInteger(HeightValue, height);
}

std::string MonitorLogFolder(std::string const& log_dir)
{
    // An empty LogDir falls back to the platform's log folder.
    return log_dir.empty() ? platform::LogFolder().string() : log_dir;
}

TqxmMonitor::TqxmMonitor(MonitorServiceFactories factories, MonitorView* view, platform::Clock const& clock)
    : TLogMain(clock)
    , factories_(std::move(factories))
    , window_(view)
{
}

TqxmMonitor::~TqxmMonitor()
{
    // The view is detached first, so the lines written by the final stop go only to the log and
    // not to a view that may already be going away.
    SetLogView(nullptr);
    // Normally the owner has stopped them (DoStop) already; only what is left is stopped here, so
    // that a stop shows in the log once.
    if (gateway_ || folder_servers_ || streaming_)
    {
        StopServices();
    }
}

void TqxmMonitor::Create()
{
    LogMethod("FormCreate", "ENTER");
    LoadSettings();
    LogMethod("FormCreate", "LEAVE");
}

void TqxmMonitor::LoadSettings()
{
    settings_ = LoadMonitorSettings();
    // The debug level is set before the logs open, so their first lines already follow it.
    SetDebug(settings_.Debug);

    std::string const folder = MonitorLogFolder(settings_.LogDir);
    if (settings_.LogDir.empty() && settings_.Debug != 0)
    {
        // The default folder is the system's own; a LogDir the user named is never created.
        platform::EnsureFolder(folder);
    }
    OpenMonitorLog(settings_.Debug, folder);
    InitLog(settings_.Debug, settings_.LogDir, Clock());

    SetTitle(std::string{ MonitorTitle });
    // Each reload replaces the base port. A gateway that is already listening keeps its port until
    // it is stopped and started again.
    port_ = settings_.Port;
    if (window_ != nullptr)
    {
        window_->ApplySettings(settings_);
    }
}

void TqxmMonitor::SetTitle(std::string title)
{
    title_ = std::move(title);
    if (window_ != nullptr)
    {
        window_->ShowTitle(title_);
    }
}

bool TqxmMonitor::Tick()
{
    // With StartupTicks 4, ticks 0 to 3 each start the services; tick 0 also logs the first line,
    // tick 3 hides the window first and returns false, and every later call returns false at once.
    if (tick_count_ >= StartupTicks)
    {
        return false;
    }
    if (tick_count_ == 0)
    {
        Log(1, "Service Initialized.");
    }
    bool const last = tick_count_ == StartupTicks - 1;
    if (last && window_ != nullptr)
    {
        window_->HideWindow();
    }
    ++tick_count_;
    StartForWindow();
    return !last;
}

void TqxmMonitor::StartForWindow()
{
    // Sets window_start_ for the length of this call and restores the previous value on every
    // exit, exceptions included, so that only starts made through here open error boxes.
    struct Restore
    {
        bool& Flag;
        bool const Value;
        ~Restore()
        {
            Flag = Value;
        }
    } const restore{ window_start_, std::exchange(window_start_, true) };
    // Only std::exception is caught here; the failure was already reported through
    // ReportStartFailure inside StartServices.
    try
    {
        DoStart();
    }
    catch (std::exception const&)
    {
        // Logged and shown where it happened; the next start tries again.
    }
}

void TqxmMonitor::DoStart()
{
    RunChange(Change::Start);
}

void TqxmMonitor::DoStop()
{
    RunChange(Change::Stop);
}

void TqxmMonitor::RunChange(Change change)
{
    // When a change arrives during another, it is queued, and only an immediate repeat is
    // collapsed: during a start, Stop, Stop, Start leave [Stop, Start].
    if (changing_)
    {
        // A nested event loop delivered this while the other change runs: do it afterwards.
        if (requested_.empty() || requested_.back() != change)
        {
            requested_.push_back(change);
        }
        LogMethod(change == Change::Start ? "DoStart" : "DoStop", "DEFERRED");
        return;
    }
    changing_ = true;
    // The first change's error is held so that the queue still drains and changing_ is reset
    // before the caller sees it.
    std::exception_ptr error;
    try
    {
        Apply(change);
    }
    catch (...)
    {
        error = std::current_exception();
    }
    // Draining in a loop also runs changes that are queued while the queue drains; errors of
    // queued changes are dropped because their callers have already returned.
    while (!requested_.empty())
    {
        auto const next = requested_.front();
        requested_.pop_front();
        try
        {
            Apply(next);
        }
        catch (std::exception const&)
        {
            // Logged by DoStart; its caller is long gone.
        }
    }
    changing_ = false;
    if (error)
    {
        std::rethrow_exception(error);
    }
}

void TqxmMonitor::Apply(Change change)
{
    if (change == Change::Start)
    {
        StartServices();
    }
    else
    {
        StopServices();
    }
}

void TqxmMonitor::StartServices()
{
    // Once the monitor is closing, every start is refused, so a late or deferred start cannot
    // restart services after the last stop.
    if (Closing())
    {
        // The program is ending: a start that arrives now (a late bus call, a deferred tick)
        // would leave services running past the last DoStop.
        LogMethod("DoStart", "CLOSING");
        return;
    }
    SetQueueLines(true);
    LogMethod("DoStart", "ENTER");
    // Set even when the gateway later fails, and cleared only by StopServices or
    // DropServicesReference.
    services_reference_ = true;

    bool const sharing = GetCollaboration();
    bool rethrowing_streaming = false; // its failure was logged where it happened
    try
    {
        // With sharing off, the gateway and the folder servers are skipped but streaming still
        // starts. A gateway that finds no port ends the start without an exception, having logged
        // it itself.
        if (sharing && !StartGateway())
        {
            LogMethod("DoStart", "LEAVE");
            return;
        }
        // A service that exists but failed to start is started again rather than left idle.
        // Music is a local extra: a streaming server that cannot start (its port taken) does not
        // keep the folders from being shared; its error is raised once they are.
        // Starts are retried (each start-up tick, every bus "start"): a port that stays taken is
        // logged (and shown) when it first fails, not at every attempt.
        std::exception_ptr streaming_error;
        if (factories_.Streaming)
        {
            try
            {
                if (!streaming_)
                {
                    // Created once; its port is set only at creation, so a port changed later
                    // takes effect after a stop frees the service.
                    streaming_ = factories_.Streaming(Sink(&TqxmMonitor::StreamingLog));
                    streaming_->SetPort(GetMP3ServerPort());
                }
                if (!streaming_->Active())
                {
                    streaming_->SetActive(true);
                }
                // Success forgets the last failure, so the same error text is shown again if it
                // comes back later.
                streaming_failure_.clear();
            }
            catch (std::exception const& e)
            {
                streaming_error = std::current_exception();
                ReportStartFailure(streaming_failure_, e.what());
            }
        }
        StartFolderServers(sharing);
        start_failure_.clear();
        if (streaming_error)
        {
            rethrowing_streaming = true;
            // The flag keeps the outer catch from reporting the streaming error a second time
            // under start_failure_.
            std::rethrow_exception(streaming_error);
        }
    }
    catch (std::exception const& e)
    {
        if (!rethrowing_streaming)
        {
            // Failures of the folder servers land here and are remembered in start_failure_.
            ReportStartFailure(start_failure_, e.what());
        }
        throw;
    }
    LogMethod("DoStart", "LEAVE");
}

void TqxmMonitor::StartFolderServers(bool sharing)
{
    if (!sharing || !factories_.FolderServers)
    {
        return;
    }
    if (!folder_servers_)
    {
        folder_servers_ = factories_.FolderServers(Sink(&TqxmMonitor::ServersLog));
    }
    if (!folder_servers_->Active())
    {
        // The folder servers get the gateway's actual port when it listens and the configured base
        // otherwise: with port_ 3215 and the gateway on 3217, they are told 3217.
        folder_servers_->SetGatewayPort(gateway_port_ != 0 ? gateway_port_ : port_);
        folder_servers_->SetActive(true);
    }
}

bool TqxmMonitor::StartGateway()
{
    if (!factories_.Gateway)
    {
        return true;
    }
    if (!gateway_)
    {
        gateway_ = factories_.Gateway(Sink(&TqxmMonitor::GatewayLog));
    }
    if (gateway_->Active())
    {
        return true;
    }
    // Tries port_ through port_ + 10, for example 3215 to 3225. After each failure the gateway is
    // made inactive so that the next port starts from a clean state.
    for (int attempt = 0; attempt < GatewayPortAttempts; ++attempt)
    {
        std::int32_t const port = port_ + attempt;
        gateway_->SetPort(port);
        try
        {
            gateway_->SetActive(true);
            gateway_port_ = port;
            Log(1, "Gateway Monitor has been started at port " + std::to_string(port) + ".");
            return true;
        }
        catch (std::exception const& e)
        {
            Log(1,
                "Gateway Monitor cannot be started at port " + std::to_string(port) +
                    ".  Searching for an available port." + e.what());
            try
            {
                gateway_->SetActive(false);
            }
            catch (std::exception const&)
            {
                // Not listening is what is wanted.
            }
        }
    }
    // The gateway object is kept, so the next start searches the same range again.
    Log(1, "Gateway Monitor cannot be started. Check for an available port.");
    return false;
}

void TqxmMonitor::StopServices()
{
    SetQueueLines(false);
    LogMethod("DoStop", "ENTER");
    services_reference_ = false;

    // Each service is freed even when it fails to stop.
    auto stop = [this](auto& service, std::string_view name)
    {
        if (!service)
        {
            return;
        }
        LogMethod("DoStop", std::string{ name } + ": Before");
        try
        {
            service->SetActive(false);
        }
        catch (std::exception const& e)
        {
            Log(1, std::string{ name } + ": " + e.what());
        }
        service->SetLog(nullptr);
        service.reset();
        LogMethod("DoStop", std::string{ name } + ": After");
    };
    // Stopped in the order streaming, folder servers, gateway; the failure texts are cleared so
    // that the next failure after a stop is shown again.
    stop(streaming_, "FreeAndNil(FServerForm)");
    streaming_failure_.clear();
    start_failure_.clear();
    stop(folder_servers_, "Assigned(FQxServers)");
    stop(gateway_, "Assigned(FQxGateway)");
    gateway_port_ = 0;

    LogMethod("DoStop", "LEAVE");
}

void TqxmMonitor::ReportStartFailure(std::string& last, std::string const& error)
{
    // An identical text is not logged again, so a port that stays taken through all four start-up
    // ticks gives one log line and one box.
    if (last == error)
    {
        return;
    }
    last = error;
    LogStartError(error);
    if (window_start_ && window_ != nullptr)
    {
        window_->ShowStartError(error);
    }
}

void TqxmMonitor::LogStartError(std::string_view error)
{
    Log(1, "DoStart: " + std::string{ error });
}

void TqxmMonitor::SetActive(bool active)
{
    // IsActive follows the gateway only, so with sharing off, where the gateway never starts, each
    // SetActive(true) runs DoStart again.
    if (active == IsActive())
    {
        return;
    }
    if (active)
    {
        DoStart();
    }
    else
    {
        DoStop();
    }
}

bool TqxmMonitor::IsActive() const
{
    return gateway_ != nullptr && gateway_->Active();
}

void TqxmMonitor::ReloadFolder(std::string const& folder_id)
{
    Log(8, "ReloadFolder: " + folder_id + " -> ENTER");
    if (folder_servers_)
    {
        folder_servers_->CheckFolder(folder_id);
    }
    Log(8, "ReloadFolder: " + folder_id + " -> LEAVE");
}

void TqxmMonitor::SetSharing(bool enabled)
{
    // Turning sharing on goes through StartForWindow, so start errors are shown in a box rather
    // than thrown to the menu action.
    SetCollaboration(enabled);
    if (enabled)
    {
        StartForWindow();
    }
    else
    {
        DoStop();
    }
}

void TqxmMonitor::CommandLineReceived(std::vector<std::string> const& arguments)
{
    if (arguments.empty())
    {
        return;
    }
    // Both commands are carried out later on the main thread through PostToMainThread, not inside
    // this call; "kill" captures only the view pointer.
    if (platform::SameText(arguments.front(), "kill"))
    {
        if (window_ != nullptr)
        {
            PostToMainThread([view = window_] { view->CloseServer(); });
        }
    }
    else if (platform::SameText(arguments.front(), "policies"))
    {
        PostToMainThread([this] { ReloadPolicies(); });
    }
}

void TqxmMonitor::ReloadPolicies()
{
    LogMethod("ReloadPolicies", "ENTER");
    {
        // The lock is held only while the list loads.
        std::scoped_lock lock{ gQxPoliciesLock };
        gQxPoliceList.Load();
    }
    LogMethod("ReloadPolicies", "LEAVE");
}

void TqxmMonitor::GatewayLog(int level, std::string_view text)
{
    ServiceLine("GW %.4d > ", level, text);
}

void TqxmMonitor::ServersLog(int level, std::string_view text)
{
    ServiceLine("SVR %.4d > ", level, text);
}

void TqxmMonitor::StreamingLog(int level, std::string_view text)
{
    ServiceLine("MP3 %.4d > ", level, text);
}

void TqxmMonitor::ServiceLine(char const* prefix_format, int level, std::string_view text)
{
    // Services log from their connection threads: nothing is built for a line nobody reads.
    if (Logs(level))
    {
        Log(level, ThreadPrefix(prefix_format) + std::string{ text });
    }
}

ServiceLogFunction TqxmMonitor::Sink(void (TqxmMonitor::*sink)(int, std::string_view))
{
    // The returned function captures this, so it must not outlive the monitor; StopServices clears
    // each service's sink before freeing the service.
    return [this, sink](int level, std::string_view text)
    {
        (this->*sink)(level, text);
    };
}

} // namespace qx
