/*
 * Sets up the two-machine fixture that the explorer end-to-end tests share, along with the helpers
 * they call. SetUp gives machine B a private session bus and an environment on it. PublishOnA runs
 * the publish helper for A and then starts A's qxserver. A test then joins on B with JoinOnB,
 * starts B's server with StartServerOnB and opens the window with OpenWindow, whose errors go into
 * the caller's vector. MakeFolders registers the library only once per fixture, and
 * RefreshUntilHolds keeps pressing the refresh action until a condition holds or PublishTimeout
 * passes.
 */
#include "tests/e2e/explorer_machines.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include <signal.h>

#include "core/process_log.h"
#include "explorer/tree_model.h"
#include "platform/class_store.h"
#include "tests/explorer/pump_until.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/wait_for.h"

namespace qx::test
{

using namespace std::chrono_literals;
using platform::S_OK;
namespace fs = std::filesystem;

void TypingLoginUi::ShowOpenError(std::string const& text)
{
    Errors.push_back(text);
}

void TypingLoginUi::ShowLoginDialog(ComPtr<IQxFolder> folder, std::string const& refused_password)
{
    // Each prompt is counted and its refused password recorded, then answered by logging on with
    // the fixed password; open_ is true only while LogonFolder runs.
    ++Dialogs;
    Refused.push_back(refused_password);
    open_ = true;
    explorer::LogonFolder(*folder, password_, *this);
    open_ = false;
}

// Reads column 0's display text of every row in the model's row order, so tests compare names in
// that order.
std::vector<std::string> ListedNames(explorer::ListModel const& list)
{
    std::vector<std::string> shown;
    for (int row = 0; row < list.rowCount(); ++row)
    {
        shown.push_back(list.data(list.index(row, 0), Qt::DisplayRole).toString().toStdString());
    }
    return shown;
}

bool RefreshUntil(explorer::TExplorerForm& window, explorer::ListModel const& list, int count)
{
    return RefreshUntilHolds(window, [&] { return list.rowCount() == count; });
}

bool RefreshUntilHolds(explorer::TExplorerForm& window, std::function<bool()> const& done)
{
    // next starts at now, so the first failed check refreshes at once and later ones refresh at
    // most every 500 ms. For example, a condition that turns true after 1.2 s sees refreshes at 0,
    // 0.5 and 1.0 s.
    auto next = std::chrono::steady_clock::now();
    return PumpUntil(
        [&]
        {
            if (done())
            {
                return true;
            }
            if (std::chrono::steady_clock::now() >= next)
            {
                window.Actions().actViewRefreshFolder->trigger();
                next = std::chrono::steady_clock::now() + 500ms;
            }
            return false;
        },
        PublishTimeout);
}

void ExplorerMachines::SetUp()
{
    QxLibMachines::SetUp();
    // A skip from the base fixture returns before any bus is made.
    if (IsSkipped())
    {
        return;
    }
    bus_b_ = std::make_unique<PrivateSessionBus>();
    if (!bus_b_->Available())
    {
        GTEST_SKIP() << bus_b_->Problem();
    }
    // B's processes get an environment bound to B's own bus rather than the test's.
    b_environment_ = OnBus(machine_b_, *bus_b_);
}

void ExplorerMachines::TearDown()
{
    QxLibMachines::TearDown();
    // bus_, set by StartServerOnB, is reset only after the base teardown has run.
    bus_.reset();
}

PublishedFolder ExplorerMachines::PublishOnA(
    std::string const& name,
    fs::path const& share,
    std::string const& password,
    std::string* problem)
{
    auto published = PublishFolder(
        PUBLISH_FOLDER_PATH,
        a_environment_,
        machine_a_.Root(),
        name,
        share,
        password,
        problem);
    // A folder that was published but has no running server counts as a failure: FolderId is
    // cleared, which callers check with empty(), and problem says why.
    if (!published.FolderId.empty() && !ServeOnA(published, problem))
    {
        published.FolderId.clear();
    }
    return published;
}

PublishedFolder ExplorerMachines::PublishOnAAtFourDigitPort(
    std::string const& name,
    fs::path const& share,
    std::string const& password,
    std::string* problem)
{
    // Above the well-known ports, below the ones HeldPorts usually takes.
    HeldPorts ports{ 2, 2000, 9999 };
    // Same as PublishOnA, except that the publish helper is handed the two held ports.
    auto published = PublishFolder(
        PUBLISH_FOLDER_PATH,
        a_environment_,
        machine_a_.Root(),
        ports,
        name,
        share,
        password,
        problem);
    if (!published.FolderId.empty() && !ServeOnA(published, problem))
    {
        published.FolderId.clear();
    }
    return published;
}

bool ExplorerMachines::ServeOnA(PublishedFolder const& published, std::string* problem)
{
    // The server listens on the gateway port the publish returned, and it must also answer a
    // reload of the new folder.
    server_a_ = StartQxServer(QXSERVER_PATH, a_environment_, machine_a_.Root() / "qxserver.out", published.GatewayPort);
    if (!server_a_->Running() || !Reload(a_environment_, published.FolderId))
    {
        *problem = "A's qxserver did not start or did not answer \"reload\"";
        return false;
    }
    return true;
}

std::int32_t ExplorerMachines::LogonFromA(
    std::uint16_t gateway_port,
    std::string const& folder_id,
    std::string const& password)
{
    // Runs logon_folder in A's environment with a 60 s limit. A nonzero exit adds a test failure
    // and returns -1; otherwise the output is parsed as the integer result.
    auto const run = RunProgram(
        LOGON_FOLDER_PATH,
        { std::to_string(gateway_port), folder_id, password },
        60s,
        a_environment_);
    if (run.Status != 0)
    {
        ADD_FAILURE() << "logon_folder: " << run.Output;
        return -1;
    }
    return std::stoi(run.Output);
}

int ExplorerMachines::PolicyReloadsOnB() const
{
    int reloads = 0;
    std::error_code error;
    // With the error_code overload, a missing logs directory yields no entries and a count of 0
    // instead of an exception.
    for (auto const& entry : fs::directory_iterator(machine_b_.Root() / "logs", error))
    {
        if (entry.path().filename().string().starts_with(MonitorLogPrefix))
        {
            std::istringstream lines(ReadFile(entry.path()));
            for (std::string line; std::getline(lines, line);)
            {
                reloads += line.find("Method ReloadPolicies: LEAVE") != std::string::npos ? 1 : 0;
            }
        }
    }
    return reloads;
}

QDBusConnection ExplorerMachines::BusOfB()
{
    QString const address = QString::fromStdString(bus_b_->Address());
    // Naming the connection after the address gives each bus its own named connection.
    return QDBusConnection::connectToBus(address, "machine-b " + address);
}

ComPtr<IQxFolders> ExplorerMachines::MakeFolders()
{
    // com_ is created and the server registered only on the first call; later calls reuse them.
    if (!com_)
    {
        com_.emplace();
        EXPECT_EQ(platform::CallLibraryEntry(QXLIB_PATH, platform::LibraryEntry::RegisterServer), S_OK);
    }
    ComPtr<IQxFolders> folders;
    EXPECT_EQ(platform::CreateInstance(automation::CLSID_QxFolders, folders), S_OK);
    return folders;
}

bool ExplorerMachines::JoinOnB(
    IQxFolders& folders,
    PublishedFolder const& published,
    std::string const& name,
    std::string const& password,
    fs::path const& share)
{
    ComPtr<IQxFolder> joined;
    if (folders.NewVaskFolder(published.FolderId, joined.Put()) != S_OK || !joined)
    {
        return false;
    }
    // && stops at the first failing setter. Passive and active logon both use method 1 with the
    // same password.
    bool saved = joined->put_name(name) == S_OK && joined->put_Host("127.0.0.1") == S_OK &&
        joined->put_Port(published.GatewayPort) == S_OK && joined->put_PassiveLogonMethod(1) == S_OK &&
        joined->put_PassivePassword(password) == S_OK && joined->put_ActiveLogonMethod(1) == S_OK &&
        joined->put_ActivePassword(password) == S_OK;
    // An empty share leaves HomePath unset; otherwise the path gets a trailing slash.
    if (!share.empty())
    {
        saved = saved && joined->put_HomePath(share.string() + "/") == S_OK;
    }
    return saved && joined->SaveToRegistry() == S_OK;
}

bool ExplorerMachines::StartServerOnB()
{
    fs::path const logs = machine_b_.Root() / "logs";
    fs::create_directories(logs);
    // Two consecutive ports are held: the gateway takes Base and the mp3 port Base+1. They are
    // written into the monitor settings and released just before the server starts, so it can bind
    // them.
    HeldPorts ports{ 2 };
    b_gateway_port_ = ports.Base();
    b_mp3_port_ = static_cast<std::uint16_t>(ports.Base() + 1);
    WriteMonitorSettings(b_gateway_port_, b_mp3_port_, logs);
    ports.ReleaseAll();
    server_b_ = StartQxServer(QXSERVER_PATH, b_environment_, machine_b_.Root() / "qxserver.out", b_gateway_port_);
    // bus_ holds DBUS_SESSION_BUS_ADDRESS pointing at B's bus; it is set only after the server has
    // been started.
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_b_->Address());
    return server_b_->Running();
}

std::unique_ptr<explorer::TExplorerForm> ExplorerMachines::OpenWindow(
    explorer::ExplorerDialogs& dialogs,
    explorer::LoginUi& login,
    std::vector<std::string>& errors,
    std::function<void(explorer::ExplorerContext&)> const& adjust)
{
    explorer::ExplorerContext context;
    // Each call creates a fresh folders instance, independent of the fixture's MakeFolders.
    context.CreateFolders = []
    {
        ComPtr<IQxFolders> made;
        platform::CreateInstance(automation::CLSID_QxFolders, made);
        return made;
    };
    context.Dialogs = &dialogs;
    context.Login = &login;
    context.ShowError = [&errors](QWidget*, std::string const& text)
    {
        errors.push_back(text);
    };
    context.Timings.SplashTime = 0ms;
    if (adjust)
    {
        // adjust runs last, so it can override any of the defaults above.
        adjust(context);
    }
    auto window = std::make_unique<explorer::TExplorerForm>(std::move(context));
    // Qt must not delete the window on close, because the returned unique_ptr alone owns it.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    return window;
}

} // namespace qx::test
