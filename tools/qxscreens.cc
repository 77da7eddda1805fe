// qxscreens: pictures of QxServer's windows for the documentation.
//
//   qxscreens <output-folder>
//
// Builds the log window, the tray menu, the access and registration prompts, the proxy dialog
// and the About box with sample content, shows each one, and writes what it shows as PNG files
// (log-window.png, tray-menu.png, policy-prompt.png, remote-prompt.png, proxy-dialog.png,
// about.png). Made for Xvfb (scripts/screenshots.sh); Qt's offscreen platform works as well.
//
// It lives in a home of its own, made before anything reads the registry and removed at the
// end, so the user's settings are never read or changed. The monitor gets services that only
// pretend to run: nothing listens, nothing is sent. Exit status 0 when every file was written.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QListWidget>
#include <QMenu>
#include <QString>

#include "core/actions.h"
#include "core/policies.h"
#include "core/shellutils.h"
#include "platform/registry.h"
#include "server/monitor.h"
#include "server/monitor_window.h"
#include "server/prompt_dialogs.h"
#include "server/proxy_dialog.h"
#include "tools/screen_camera.h"
#include "widgets/about_form.h"
#include "widgets/dialog_placement.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using platform::RegistryKey;
using screens::Exposed;
using screens::PumpUntil;
using screens::Settle;

// Services that only say they run.
class SampleGateway : public GatewayService
{
public:
    bool Active() const override
    {
        return active_;
    }
    void SetActive(bool active) override
    {
        active_ = active;
    }
    void SetLog(ServiceLogFunction) override
    {
    }
    void SetPort(std::int32_t) override
    {
    }

private:
    bool active_ = false;
};

class SampleFolderServers : public FolderServersService
{
public:
    bool Active() const override
    {
        return active_;
    }
    void SetActive(bool active) override
    {
        active_ = active;
    }
    void SetLog(ServiceLogFunction) override
    {
    }
    void CheckFolder(std::string const&) override
    {
    }

private:
    bool active_ = false;
};

// A morning of the gateway as the log window shows it at Debug 1: the start-up, then what two
// machines and this machine's own folder servers send it while a folder is listed and files
// are fetched. Fixed times, so that the picture does not change from one run to the next.
std::vector<std::string> SampleLogLines()
{
    struct Received
    {
        char const* Time;
        char const* From;
        char const* Sender;
        int Action;
        char const* Milliseconds;
    };
    static constexpr char const* Anna = "192.168.1.23";
    static constexpr char const* Office = "10.0.4.77";
    static constexpr char const* Self = "127.0.0.1";
    static constexpr Received received[] = {
        { "09:14:03", Self, "7C21A0E8", ACTION_WHO_REMOTE_ROLE, "118" },
        { "09:14:03", Self, "7C21A0E8", ACTION_QUERY_MACHINEID, "120" },
        { "09:15:41", Anna, "7F3A1C40", ACTION_WHO_REMOTE_ROLE, "402" },
        { "09:15:41", Anna, "7F3A1C40", ACTION_QUERY_MACHINEID, "405" },
        { "09:15:42", Anna, "7F3A1E10", ACTION_WHO_REMOTE_ROLE, "011" },
        { "09:15:42", Anna, "7F3A1E10", ACTION_QUERY_FILELIST, "087" },
        { "09:15:43", Self, "7C21A0E8", ACTION_SEND_FILELIST, "260" },
        { "09:16:05", Anna, "7F3A1E10", ACTION_RECEIVE_FILE, "731" },
        { "09:16:05", Self, "7C21A0E8", ACTION_SEND_FILE_BEGIN, "802" },
        { "09:16:06", Self, "7C21A0E8", ACTION_SEND_FILE_BLOCK, "015" },
        { "09:16:06", Self, "7C21A0E8", ACTION_SEND_FILE_BLOCK, "233" },
        { "09:16:06", Self, "7C21A0E8", ACTION_SEND_FILE_BLOCK, "390" },
        { "09:16:06", Self, "7C21A0E8", ACTION_SEND_FILE_END, "471" },
        { "09:16:07", Anna, "7F3A1E10", ACTION_RECEIVE_FILE, "102" },
        { "09:16:07", Self, "7C21A0E8", ACTION_SEND_FILE_BEGIN, "166" },
        { "09:16:07", Self, "7C21A0E8", ACTION_SEND_FILE_BLOCK, "301" },
        { "09:16:07", Self, "7C21A0E8", ACTION_SEND_FILE_END, "348" },
        { "09:21:17", Office, "80B5D3A4", ACTION_WHO_REMOTE_ROLE, "659" },
        { "09:21:17", Office, "80B5D3A4", ACTION_QUERY_MACHINEID, "661" },
        { "09:21:18", Office, "80B5D6F0", ACTION_WHO_REMOTE_ROLE, "140" },
        { "09:21:18", Office, "80B5D6F0", ACTION_FIND_FOLDER, "322" },
        { "09:21:18", Office, "80B5D6F0", ACTION_QUERY_FILELIST, "497" },
        { "09:21:19", Self, "7C21A0E8", ACTION_SEND_FILELIST, "007" },
        { "09:22:40", Office, "80B5D6F0", ACTION_SYNC_FILE, "918" },
        { "09:22:41", Self, "7C21A0E8", ACTION_ACK, "104" },
        { "09:30:12", Anna, "7F3A1E10", ACTION_RECEIVE_FILE, "556" },
        { "09:30:12", Self, "7C21A0E8", ACTION_SEND_FILE_ERROR, "640" },
        { "09:34:55", Office, "80B5D6F0", ACTION_QUERY_FILELIST, "283" },
        { "09:34:55", Self, "7C21A0E8", ACTION_SEND_FILELIST, "371" },
    };
    std::vector<std::string> lines{
        "09:14:02 - Service Initialized.",
        "09:14:03 - Gateway Monitor has been started at port 3215.",
    };
    for (auto const& line : received)
    {
        lines.push_back(
            std::string(line.Time) + " - GW 4127 > Received From: " + line.From + " - Sender:$" + line.Sender +
            " Action:" + std::string{ ActionName(line.Action) } + "(" + std::to_string(line.Action) +
            ") RemoteDateTime:2025-03-14 " + line.Time + "." + line.Milliseconds);
    }
    return lines;
}

// The settings a user who looks at the log would have: the "Show Log" entry on, log level 1,
// a log window made wider than it starts (wide enough for the lines above), and a proxy chosen
// in the proxy dialog.
void WriteSampleSettings(std::filesystem::path const& log_folder)
{
    auto monitor = RegistryKey::Open(MonitorKeyPath, true);
    auto product = RegistryKey::Open(platform::ProductKeyPath, true);
    if (!monitor || !product)
    {
        throw std::runtime_error("the registry of the temporary home cannot be written");
    }
    std::filesystem::create_directories(log_folder);
    monitor->WriteInteger("ShowLog", 1);
    monitor->WriteInteger("Debug", 1);
    monitor->WriteString("LogDir", log_folder.string());
    monitor->WriteInteger("Width", 1040);
    monitor->WriteInteger("Height", 500);
    product->WriteString(ProxyHostValue, "proxy.example.net");
    product->WriteInteger(ProxyPortValue, 8080);
    product->WriteInteger(ProxyTypeValue, static_cast<std::int32_t>(TQxProxyType::ptProxy));
}

template<typename Dialog>
Dialog* OpenDialog(TqxmMonitorWindow& window, QAction* action)
{
    action->trigger();
    Dialog* dialog = nullptr;
    PumpUntil(
        [&]
        {
            dialog = window.findChild<Dialog*>();
            return dialog != nullptr;
        });
    return dialog;
}

template<typename Dialog>
void CloseDialog(TqxmMonitorWindow& window, Dialog* dialog)
{
    if (dialog != nullptr)
    {
        dialog->close();
        PumpUntil([&] { return window.findChild<Dialog*>() == nullptr; });
    }
}

bool TakeAll(std::filesystem::path const& output, std::filesystem::path const& log_folder)
{
    WriteSampleSettings(log_folder);

    MonitorServiceFactories factories;
    factories.Gateway = [](ServiceLogFunction)
    {
        return std::make_unique<SampleGateway>();
    };
    factories.FolderServers = [](ServiceLogFunction)
    {
        return std::make_unique<SampleFolderServers>();
    };
    MonitorWindowOptions options;
    options.TickInterval = 10ms;
    options.ConfirmClose = [](QWidget*, QString const&)
    {
        return false;
    };
    options.OnClosed = [] {
    };
    TqxmMonitorWindow window(std::move(factories), options);
    if (!PumpUntil([&] { return window.Monitor().TickCount() == StartupTicks; }))
    {
        throw std::runtime_error("the monitor did not finish its start-up");
    }
    Settle();

    screens::Photographer camera("qxscreens", output);

    // The tray menu as a right click on the icon opens it.
    auto* menu = window.TrayMenu();
    menu->popup(QPoint(40, 40));
    camera.Take(menu, "tray-menu.png");
    menu->hide();

    // The log window, opened from the menu while the gateway is at work.
    window.ClearLines();
    window.actShowLog()->trigger();
    PumpUntil([&] { return Exposed(&window); });
    for (auto const& line : SampleLogLines())
    {
        window.AddLine(line);
    }
    camera.Take(&window, "log-window.png");

    // The two prompts, as machines that ask for them queue them.
    window.PolicyRequest({ "{6F1D2A4C-8B3E-4F71-9C05-2E7A13B8D940}",
                           "ANNA-LAPTOP",
                           "anna",
                           "{E5B1C2D3-4F60-4718-92A3-B4C5D6E7F809}",
                           "Holiday Photos 2024" });
    window.RemoteRequest({ "{B24E9C17-05D3-4A8F-B6E2-7F90C3D1A258}",
                           "OFFICE-PC",
                           "jonas",
                           "{19A2B3C4-D5E6-47F8-8091-A2B3C4D5E6F7}",
                           "Project Plans" });
    auto* policy = qobject_cast<TPolicyDialog*>(window.OpenPrompt());
    camera.Take(policy, "policy-prompt.png");
    if (policy != nullptr)
    {
        // "Leave pending": the request stays as it was, and the next prompt comes up.
        policy->reject();
    }
    PumpUntil([&] { return qobject_cast<TRemoteDialog*>(window.OpenPrompt()) != nullptr; });
    auto* remote = qobject_cast<TRemoteDialog*>(window.OpenPrompt());
    camera.Take(remote, "remote-prompt.png");
    if (remote != nullptr)
    {
        remote->reject();
    }
    PumpUntil([&] { return window.OpenPrompt() == nullptr; });

    auto* proxy = OpenDialog<TQxProperties>(window, window.actQXSettings());
    camera.Take(proxy, "proxy-dialog.png");
    CloseDialog(window, proxy);

    auto* about = OpenDialog<TqxAboutForm>(window, window.actAbout());
    camera.Take(about, "about.png");
    CloseDialog(window, about);

    return camera.AllWritten();
}

} // namespace
} // namespace qx

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-')
    {
        std::fprintf(stderr, "usage: qxscreens <output-folder>\n");
        return 2;
    }
    try
    {
        // The folder as given, before HOME and TMPDIR change.
        auto const output = std::filesystem::absolute(argv[1]);
        std::filesystem::create_directories(output);

        qx::screens::TemporaryHome const home("qxscreens");
        QApplication application(argc, argv);
        qx::KeepDialogsOnScreen(application);
        bool const written = qx::TakeAll(output, home.Root() / "logs");
        return written ? 0 : 1;
    }
    catch (std::exception const& e)
    {
        std::fprintf(stderr, "qxscreens: %s\n", e.what());
        return 1;
    }
}
