#include "server/server_program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>

#include "core/download_manager.h"
#include "core/peer_queries.h"
#include "core/policies.h"
#include "core/process_log.h"
#include "platform/module.h"
#include "platform/process_limits.h"
#include "server/command_line.h"
#include "server/folder_servers.h"
#include "server/gateway_service.h"
#include "server/monitor_window.h"
#include "server/remotes.h"
#include "server/services.h"
#include "server/streaming_service.h"
#include "server/termination_signals.h"
#include "widgets/dialog_placement.h"

namespace qx
{

namespace
{

// A second instance waits this long for the first one to take its command line.
constexpr int HandOverTimeoutMs = 10000;

// Without any display the program still runs, on Qt's offscreen platform.
void ChooseOffscreenWithoutDisplay()
{
    bool const display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    if (!display && std::getenv("QT_QPA_PLATFORM") == nullptr)
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
}

int Register(bool add)
{
    auto const program = platform::ProgramFilePath();
    auto const ec = add ? WriteDBusServiceFile(program) : RemoveDBusServiceFile();
    if (ec)
    {
        std::fprintf(stderr, "qxserver: %s: %s\n", DBusServiceFilePath().c_str(), ec.message().c_str());
        return 1;
    }
    std::printf("%s %s\n", add ? "Registered:" : "Unregistered:", DBusServiceFilePath().c_str());
    return 0;
}

QStringList ToQStringList(std::vector<std::string> const& arguments)
{
    QStringList list;
    for (auto const& argument : arguments)
    {
        list << QString::fromLocal8Bit(argument.c_str());
    }
    return list;
}

// The server itself, from its application to its end; gives the exit code.
int RunServer(int argc, char** argv, std::vector<std::string> const& arguments)
{
    // Before anything opens a descriptor: the gateway's connection cap follows from the limit.
    platform::RaiseOpenFileLimit();
    ChooseOffscreenWithoutDisplay();
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("QxServer"));
    KeepDialogsOnScreen(application);

    ServicesBus bus;
    if (bus.Connected() && bus.NameTaken())
    {
        auto const error = bus.HandOver(ToQStringList(arguments), HandOverTimeoutMs);
        if (error)
        {
            std::fprintf(
                stderr,
                "qxserver: the running QxServer did not take the command line: %s\n",
                qPrintable(*error));
            return 1;
        }
        return 0;
    }

    // The transport log from the product key first, so that the problems of what the server's
    // units load before the monitor exists are written; the monitor sets it up again with its own
    // settings.
    InitLogFromRegistry();
    {
        std::scoped_lock lock{ gQxRemoteFolders.Mutex() };
        gQxRemoteFolders.Load();
    }
    {
        std::scoped_lock lock{ gQxPoliciesLock };
        gQxPoliceList.Load();
    }
    // Address resolution asks gateways through real sessions from here on.
    InitPeerQueries();

    TqxmMonitorWindow* window_pointer = nullptr;
    MonitorServiceFactories factories;
    factories.Gateway = [&window_pointer](ServiceLogFunction log)
    {
        GatewayServiceOptions options;
        options.LogLevel = window_pointer != nullptr ? window_pointer->Monitor().Debug() : 0;
        return MakeGatewayService(std::move(log), options);
    };
    factories.Streaming = [](ServiceLogFunction log)
    {
        return MakeStreamingService(std::move(log));
    };
    factories.FolderServers = [&window_pointer](ServiceLogFunction log)
    {
        FolderServersSettings settings;
        settings.LogLevel = window_pointer != nullptr ? window_pointer->Monitor().Debug() : 0;
        // Requests that ask for progress show the upload dialog on this machine.
        settings.Prompts = window_pointer != nullptr ? window_pointer->UploadPrompts() : nullptr;
        return std::make_unique<TQxServers>(std::move(log), settings);
    };

    TqxmMonitorWindow window(std::move(factories));
    window_pointer = &window;
    auto& monitor = window.Monitor();

    TerminationSignals termination;
    QObject::connect(
        &termination,
        &TerminationSignals::Received,
        &window,
        [&window, &monitor](int signal_number)
        {
            monitor.Log(1, std::string{ "Signal " } + std::to_string(signal_number) + ": the session ends.");
            window.CloseServer();
        });

    // The bus ends with the user's session: so does the server, as on SIGTERM, rather than keep
    // its ports where nothing can reach it and the next session starts a second server beside
    // it. A server started without a bus is not watched.
    SessionBusEnd bus_end{ bus.Connection() };
    QObject::connect(
        &bus_end,
        &SessionBusEnd::Ended,
        &window,
        [&window, &monitor]
        {
            monitor.Log(1, "The session bus has ended: the session ends.");
            window.CloseServer();
        });

    TServices services(monitor);
    if (!bus.Connected())
    {
        monitor.Log(
            1,
            "The session bus is not available (" + bus.ErrorText().toStdString() +
                "): no Services object and no single-instance check.");
    }
    else
    {
        if (!bus_end.Watching())
        {
            monitor.Log(1, "The end of the session bus cannot be watched: the server outlives it.");
        }
        switch (bus.Publish(&services))
        {
        case ServicesBus::Claim::Owned:
            break;
        case ServicesBus::Claim::Taken:
            {
                // Another instance won the race since the check above: it takes the command line.
                window.Monitor().SetClosing(true);
                auto const error = bus.HandOver(ToQStringList(arguments), HandOverTimeoutMs);
                return error ? 1 : 0;
            }
        case ServicesBus::Claim::Failed:
            monitor.Log(1, "The Services object cannot be published on the session bus.");
            break;
        }
    }

    int const code = window.Closed() ? 0 : QApplication::exec();
    bus.Withdraw();
    return code;
}

} // namespace

int RunQxServer(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    switch (ParseServerCommandLine(arguments))
    {
    case ServerStart::Kill:
        // Ends this process only: nothing is created, written or forwarded.
        return 0;
    case ServerStart::Register:
        return Register(true);
    case ServerStart::Unregister:
        return Register(false);
    case ServerStart::Help:
        std::fwrite(ServerUsageText().data(), 1, ServerUsageText().size(), stdout);
        return 0;
    case ServerStart::Run:
        break;
    }
    int const code = RunServer(argc, argv, arguments);
    // The services have stopped, but the synchronisation downloads that the folder servers queued
    // may still run.
    FinalizeDownloadsAndSessions(8);
    return code;
}

} // namespace qx
