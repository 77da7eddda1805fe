// QxServer's monitor: the owner of the server's services (the gateway, the servers of the local
// shared folders, music streaming). It reads the Monitor settings, starts the services on the
// first start-up ticks, stops them, obeys the commands of a second instance and gives every
// service a log sink. The window side (log window, tray icon, dialogs) drives it through the
// calls here and learns what to show through MonitorView; nothing here needs a display.
//
// Everything runs on the main thread except the log calls, which may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/log_main.h"

namespace qx
{

// The log call a service gets: (level, text), from any of its threads.
using ServiceLogFunction = std::function<void(int level, std::string_view text)>;

// One service the monitor owns. SetActive(true) throws (std::exception with the reason) when the
// service cannot start.
class MonitorService
{
public:
    virtual ~MonitorService() = default;

    virtual bool Active() const = 0;
    virtual void SetActive(bool active) = 0;

    // Null stops the service's lines from reaching the monitor.
    virtual void SetLog(ServiceLogFunction log) = 0;
};

// The gateway: listens on a port; SetActive(true) throws when the port cannot be had.
class GatewayService : public MonitorService
{
public:
    virtual void SetPort(std::int32_t port) = 0;
};

// The servers of the local shared folders.
class FolderServersService : public MonitorService
{
public:
    // Re-reads one folder's settings (a folder no longer shared is dropped).
    virtual void CheckFolder(std::string const& folder_id) = 0;

    // The port the local gateway listens on, told before each start (it may have had to take
    // a port after the configured one).
    virtual void SetGatewayPort(std::int32_t /*port*/)
    {
    }
};

// Music streaming.
class StreamingService : public MonitorService
{
public:
    virtual void SetPort(std::int32_t port) = 0;
};

// How the monitor creates each service, with the log sink it is to use. A service whose
// factory is empty is not part of this program yet and is skipped.
struct MonitorServiceFactories
{
    std::function<std::unique_ptr<GatewayService>(ServiceLogFunction)> Gateway;
    std::function<std::unique_ptr<StreamingService>(ServiceLogFunction)> Streaming;
    std::function<std::unique_ptr<FolderServersService>(ServiceLogFunction)> FolderServers;
};

// ---- Settings

// The window placement values, each only when present and readable.
struct MonitorPlacement
{
    std::optional<std::int32_t> Left;
    std::optional<std::int32_t> Top;
    std::optional<std::int32_t> Width;
    std::optional<std::int32_t> Height;
};

// What LoadMonitorSettings finds under the Monitor key. A value that is absent or cannot be read
// gives the default.
struct MonitorSettings
{
    std::string Title; // "Title"; empty by default (the monitor replaces it at once)
    MonitorPlacement Placement;
    std::string LogDir; // "LogDir"; empty means the log folder
    std::int32_t Debug = 0; // "Debug"
    std::int32_t Port = 3215; // "Port"; written when absent
    bool ShowLog = false; // "ShowLog": the "Show Log" entry and the window may be shown
    bool ShowClose = true; // "ShowClose": absent keeps "Close" visible, unreadable hides it
};

// Reads the Monitor key (created when missing, and "Port" written when absent). No failure is
// reported: what cannot be read or written keeps its default.
MonitorSettings LoadMonitorSettings();

// Writes the four placement values into the Monitor key (created when missing); each write
// that fails is ignored.
void SaveMonitorPlacement(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);

// The folder of the monitor and transport logs for a LogDir setting.
std::string MonitorLogFolder(std::string const& log_dir);

// ---- The monitor

// What the monitor asks of its window. Called on the main thread.
class MonitorView
{
public:
    virtual ~MonitorView() = default;

    // Caption, tray tool tip and application title.
    virtual void ShowTitle(std::string const& title) = 0;

    // The settings were (re)read: the menu entries and the window follow them.
    virtual void ApplySettings(MonitorSettings const& settings) = 0;

    // The fourth start-up tick hides the window.
    virtual void HideWindow() = 0;

    // A command of a second instance asks the program to end.
    virtual void CloseServer() = 0;

    // A service could not start when the window started it (a start-up tick, the sharing
    // switch): the error box with the reason. Called once per failure, not at every retry.
    virtual void ShowStartError(std::string const& /*text*/)
    {
    }
};

// The first ticks of the start-up timer run DoStart; afterwards the timer does nothing.
inline constexpr int StartupTicks = 4;

class TqxmMonitor : public TLogMain
{
public:
    // Only stores its arguments; Create does the work. View may be null (no window).
    TqxmMonitor(
        MonitorServiceFactories factories,
        MonitorView* view,
        platform::Clock const& clock = platform::SystemClock());
    ~TqxmMonitor() override;

    // The creation of the monitor: the monitor log ("QXM"), the settings, the transport log.
    void Create();

    // Reads the Monitor key again: monitor log, transport log (InitLog), title, Port and what
    // the window shows.
    void LoadSettings();

    MonitorSettings const& Settings() const
    {
        return settings_;
    }

    std::string const& Title() const
    {
        return title_;
    }

    void SetTitle(std::string title);

    // The base port of the gateway (the Monitor value "Port").
    std::int32_t Port() const
    {
        return port_;
    }

    // One start-up tick. False once the start-up work is over (the timer may stop). A start
    // error is logged, and shown by the window the first time it is seen.
    bool Tick();

    int TickCount() const
    {
        return tick_count_;
    }

    // Start and stop the services; both may run any number of times. DoStart creates only what
    // is missing (and nothing once the monitor is closing) and throws the error of a service that could not start (after logging it).
    // Neither runs inside the other: calls made while one runs (from a nested event loop) are
    // carried out in their order when it has finished (a repeat of the call before it is dropped).
    void DoStart();
    void DoStop();

    // DoStart or DoStop unless the state asked for is already there.
    void SetActive(bool active);

    // The gateway exists and listens.
    bool IsActive() const;

    // Makes the folder servers re-read one folder; only the two log lines without them.
    void ReloadFolder(std::string const& folder_id);

    // The sharing switch: stores the setting, then DoStart (on) or DoStop (off). Start errors
    // are logged and shown as by Tick.
    void SetSharing(bool enabled);

    // A command line handed over by a second instance: "kill" closes the server, "policies"
    // reloads the access policies; everything else is ignored.
    void CommandLineReceived(std::vector<std::string> const& arguments);

    // Reloads the access policies under their lock.
    void ReloadPolicies();

    // The reference to the own Services object: held from DoStart to DoStop.
    bool HasServicesReference() const
    {
        return services_reference_;
    }

    void DropServicesReference()
    {
        services_reference_ = false;
    }

    // The sinks the services log through: "GW %.4d > ", "SVR %.4d > ", "MP3 %.4d > " with the
    // calling thread's id modulo 10000, then the text, at the same level.
    void GatewayLog(int level, std::string_view text);
    void ServersLog(int level, std::string_view text);
    void StreamingLog(int level, std::string_view text);

    // The services as they stand (null: not created).
    GatewayService* Gateway() const
    {
        return gateway_.get();
    }

    FolderServersService* FolderServers() const
    {
        return folder_servers_.get();
    }

    StreamingService* Streaming() const
    {
        return streaming_.get();
    }

private:
    enum class Change
    {
        Start,
        Stop,
    };

    void RunChange(Change change);
    void Apply(Change change);
    void StartServices();
    void StopServices();
    bool StartGateway();
    void StartFolderServers(bool sharing);
    // DoStart for the window: its start errors are shown, not thrown.
    void StartForWindow();
    // Logs a service's start failure, and has the window show it when the window started it, the
    // first time it is seen since the service last started or stopped (Last keeps it).
    void ReportStartFailure(std::string& last, std::string const& error);
    void LogStartError(std::string_view error);

    ServiceLogFunction Sink(void (TqxmMonitor::*sink)(int, std::string_view));
    void ServiceLine(char const* prefix_format, int level, std::string_view text);

    MonitorServiceFactories const factories_;
    MonitorView* const window_;

    MonitorSettings settings_;
    std::string title_;
    std::int32_t port_ = 3215;
    // The port the gateway listens on; 0 while it does not.
    std::int32_t gateway_port_ = 0;
    int tick_count_ = 0;
    bool services_reference_ = false;
    // The start failure last reported of the streaming server and of the rest; empty since the
    // service last started or stopped.
    std::string streaming_failure_;
    std::string start_failure_;
    // The start running was asked for by the window.
    bool window_start_ = false;

    bool changing_ = false;
    std::deque<Change> requested_;

    // Declared in the order DoStop frees them, last first.
    std::unique_ptr<GatewayService> gateway_;
    std::unique_ptr<FolderServersService> folder_servers_;
    std::unique_ptr<StreamingService> streaming_;
};

} // namespace qx
