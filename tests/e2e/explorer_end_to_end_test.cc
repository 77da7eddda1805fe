// QxExplorer's window in real use. Machine A, a qxserver in a home of its own on a private bus,
// publishes a folder through QxLib (the publish_folder helper); this process is machine B with its
// own qxserver on a second bus, joined to the folder with a wrong stored password. The window runs
// on the real libqxlib.so; the test drives it like a user: the root, the password asked on
// expansion, A's files, F5 after A adds one, Up, Back, Next and refresh() on /Explorer.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QListView>
#include <QTreeView>

#include "automation/qxlib_interfaces.h"
#include "core/shellutils.h"
#include "explorer/explorer_bus.h"
#include "explorer/explorer_dialogs.h"
#include "explorer/explorer_form.h"
#include "explorer/list_model.h"
#include "explorer/login.h"
#include "explorer/tree_model.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/registry.h"
#include "tests/e2e/two_machines.h"
#include "tests/explorer/pump_until.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"
#include "tests/support/wait_for.h"

namespace qx::explorer
{
namespace
{

using namespace std::chrono_literals;
using platform::S_OK;
using test::Merged;
using test::PublishTimeout;
using test::PumpUntil;
using test::StartQxServer;
using test::WriteMonitorSettings;
namespace fs = std::filesystem;

constexpr char const* FolderName = "Holidays";
constexpr char const* Password = "sunny-day";
class NoDialogs : public ExplorerDialogs
{
public:
    bool RunNewVaskfolder(QWidget*) override
    {
        return false;
    }
    bool RunOptions(QWidget*) override
    {
        return false;
    }
};

// The login dialog as a user who types the right password and presses OK.
class TypingLoginUi : public LoginUi
{
public:
    int Dialogs = 0;
    std::vector<std::string> Refused;
    std::vector<std::string> Errors;

    void ShowOpenError(std::string const& text) override
    {
        Errors.push_back(text);
    }
    bool LoginDialogOpen() const override
    {
        return open_;
    }
    void ShowLoginDialog(ComPtr<IQxFolder> folder, std::string const& refused_password) override
    {
        ++Dialogs;
        Refused.push_back(refused_password);
        open_ = true;
        LogonFolder(*folder, Password, *this);
        open_ = false;
    }

private:
    bool open_ = false;
};

class ExplorerEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dbus_send_ = test::FindProgram("dbus-send");
        if (dbus_send_.empty())
        {
            GTEST_SKIP() << "dbus-send is not installed";
        }
        bus_a_ = std::make_unique<test::PrivateSessionBus>();
        bus_b_ = std::make_unique<test::PrivateSessionBus>();
        if (!bus_a_->Available() || !bus_b_->Available())
        {
            GTEST_SKIP() << bus_a_->Problem() << bus_b_->Problem();
        }
        a_environment_ = Merged(
            machine_a_.Environment(),
            { { "DBUS_SESSION_BUS_ADDRESS", bus_a_->Address() }, { "QT_QPA_PLATFORM", "offscreen" } });
        b_environment_ = Merged(
            machine_b_.Environment(),
            { { "DBUS_SESSION_BUS_ADDRESS", bus_b_->Address() }, { "QT_QPA_PLATFORM", "offscreen" } });
    }

    void TearDown() override
    {
        for (auto* server : { &server_b_, &server_a_ })
        {
            if (*server)
            {
                (*server)->Signal(SIGTERM);
                (*server)->Wait(20s);
            }
        }
    }

    bool Reload(std::map<std::string, std::string> const& environment, std::string const& folder_id)
    {
        return test::WaitFor(
            [&]
            { return test::CallServices(dbus_send_, environment, "reload", { "string:" + folder_id }).Status == 0; },
            30s);
    }

    // Machine A's home first: B's, made after it, is this process's own.
    test::Sandbox machine_a_;
    test::Sandbox machine_b_;
    std::unique_ptr<test::PrivateSessionBus> bus_a_;
    std::unique_ptr<test::PrivateSessionBus> bus_b_;
    std::string dbus_send_;
    std::map<std::string, std::string> a_environment_;
    std::map<std::string, std::string> b_environment_;
    std::unique_ptr<test::ChildProcess> server_a_;
    std::unique_ptr<test::ChildProcess> server_b_;
};

// F5 on the window, at most twice a second, until the list shows Count rows.
bool RefreshUntil(TExplorerForm& window, ListModel const& list, int count)
{
    auto next = std::chrono::steady_clock::now();
    return PumpUntil(
        [&]
        {
            if (list.rowCount() == count)
            {
                return true;
            }
            if (std::chrono::steady_clock::now() >= next)
            {
                window.actViewRefreshFolder->trigger();
                next = std::chrono::steady_clock::now() + 500ms;
            }
            return false;
        },
        PublishTimeout);
}

TEST_F(ExplorerEndToEndTest, BBrowsesTheFolderAPublishedAfterTypingThePassword)
{
    // A publishes its shared directory.
    fs::path const share = machine_a_.Root() / "share";
    fs::create_directories(share);
    std::ofstream(share / "postcard.txt", std::ios::binary) << "postcard from the sea\n";
    std::ofstream(share / "notes.txt", std::ios::binary) << "a, b, c\n";
    std::string problem;
    auto const published = test::PublishFolder(
        PUBLISH_FOLDER_PATH,
        a_environment_,
        machine_a_.Root(),
        FolderName,
        share,
        Password,
        &problem);
    ASSERT_FALSE(published.FolderId.empty()) << problem;
    std::uint16_t const gateway_port = published.GatewayPort;
    std::string const& folder_id = published.FolderId;
    server_a_ = StartQxServer(QXSERVER_PATH, a_environment_, machine_a_.Root() / "qxserver.out", gateway_port);
    ASSERT_TRUE(server_a_->Running());
    ASSERT_TRUE(Reload(a_environment_, folder_id));

    // B joins it with a wrong browse password, once the gateway knows the folder.
    platform::ComInitialization initialization;
    ASSERT_EQ(platform::CallLibraryEntry(QXLIB_PATH, platform::LibraryEntry::RegisterServer), S_OK);
    ComPtr<IQxFolders> folders;
    ASSERT_EQ(platform::CreateInstance(automation::CLSID_QxFolders, folders), S_OK);
    std::string found_id;
    std::int32_t code = -1;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            return folders->FindFolderByName("127.0.0.1", gateway_port, FolderName, &found_id, &code) == S_OK &&
                code == 0;
        },
        PublishTimeout))
        << code;
    ComPtr<IQxFolder> joined;
    ASSERT_EQ(folders->NewVaskFolder(folder_id, joined.Put()), S_OK);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->put_name(FolderName), S_OK);
    ASSERT_EQ(joined->put_Host("127.0.0.1"), S_OK);
    ASSERT_EQ(joined->put_Port(gateway_port), S_OK);
    ASSERT_EQ(joined->put_PassiveLogonMethod(1), S_OK);
    ASSERT_EQ(joined->put_PassivePassword("wrong"), S_OK);
    ASSERT_EQ(joined->SaveToRegistry(), S_OK);
    joined.Reset();

    // B's own server, on B's bus, which this process uses too.
    fs::path const b_logs = machine_b_.Root() / "logs";
    fs::create_directories(b_logs);
    test::HeldPorts b_ports{ 2 };
    WriteMonitorSettings(b_ports.Base(), static_cast<std::uint16_t>(b_ports.Base() + 1), b_logs);
    b_ports.ReleaseAll();
    server_b_ = StartQxServer(QXSERVER_PATH, b_environment_, machine_b_.Root() / "qxserver.out", b_ports.Base());
    ASSERT_TRUE(server_b_->Running());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_b_->Address().c_str(), 1);

    // B's window: the root lists the folder.
    NoDialogs dialogs;
    TypingLoginUi login;
    std::vector<std::string> errors;
    ExplorerContext context;
    context.CreateFolders = []
    {
        ComPtr<IQxFolders> made;
        platform::CreateInstance(automation::CLSID_QxFolders, made);
        return made;
    };
    context.Dialogs = &dialogs;
    context.Login = &login;
    context.ShowError = [&](QWidget*, std::string const& text)
    {
        errors.push_back(text);
    };
    context.Timings.SplashTime = 0ms;
    // Destroyed before QxLib's objects are released (no close: nothing to store).
    auto const owned = std::make_unique<TExplorerForm>(std::move(context));
    owned->setAttribute(Qt::WA_DeleteOnClose, false);
    owned->show();
    TExplorerForm& window = *owned;
    EXPECT_EQ(window.StatusText(1), "Total Objects = 1");
    auto const found = window.Store().FindById(folder_id);
    ASSERT_TRUE(found);
    NodeId const folder = *found;
    EXPECT_EQ(window.Store().Find(folder)->Item.Name, FolderName);
    auto* tree = static_cast<TreeModel*>(window.TreeView->model());
    auto* list = static_cast<ListModel*>(window.DetailsView->model());

    // Expanding asks the password and stays closed; the next expansion lists A's files.
    window.TreeView->expand(tree->IndexOf(folder));
    ASSERT_TRUE(PumpUntil([&] { return login.Dialogs == 1; }, 30s));
    EXPECT_EQ(login.Refused, std::vector<std::string>{ "wrong" });
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.TreeView->isExpanded(tree->IndexOf(folder)));
    EXPECT_FALSE(window.Store().Find(folder)->Listed);

    window.TreeView->expand(tree->IndexOf(folder));
    ASSERT_TRUE(PumpUntil([&] { return window.Store().Find(folder)->Listed; }, 30s));
    EXPECT_EQ(login.Dialogs, 1);
    ASSERT_TRUE(window.Browse(folder));
    auto names = [&]
    {
        std::vector<std::string> shown;
        for (int row = 0; row < list->rowCount(); ++row)
        {
            shown.push_back(list->data(list->index(row, 0), Qt::DisplayRole).toString().toStdString());
        }
        return shown;
    };
    // A's lists reach the gateway a few seconds after its registration: F5 until they are there.
    ASSERT_TRUE(RefreshUntil(window, *list, 2)) << names().size();
    EXPECT_EQ(names(), (std::vector<std::string>{ "notes.txt", "postcard.txt" }));

    // A adds a file; F5 shows it.
    std::ofstream(share / "map.txt", std::ios::binary) << "north is up\n";
    ASSERT_TRUE(Reload(a_environment_, folder_id));
    ASSERT_TRUE(RefreshUntil(window, *list, 3)) << names().size();
    EXPECT_EQ(names(), (std::vector<std::string>{ "map.txt", "notes.txt", "postcard.txt" }));

    // Up, Back, Next.
    window.actUp->trigger();
    EXPECT_EQ(window.ListFolder(), RootNode);
    window.actBack->trigger();
    EXPECT_EQ(window.ListFolder(), folder);
    EXPECT_EQ(names().size(), 3u);
    window.actNext->trigger();
    EXPECT_EQ(window.ListFolder(), RootNode);

    // refresh() on /Explorer lists the root again: a second folder joined meanwhile shows.
    TExplorerBusObject bus_object([&] { window.RefreshRoot(); }, [] {});
    ASSERT_TRUE(RegisterExplorerBus(QDBusConnection::sessionBus(), bus_object));
    ComPtr<IQxFolder> second;
    ASSERT_EQ(folders->NewVaskFolder("Postcards", second.Put()), S_OK);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->put_Host("127.0.0.1"), S_OK);
    ASSERT_EQ(second->put_Port(gateway_port), S_OK);
    ASSERT_EQ(second->SaveToRegistry(), S_OK);
    EXPECT_EQ(window.StatusText(1), "Total Objects = 1");
    auto caller = QDBusConnection::connectToBus(QString::fromStdString(bus_b_->Address()), "caller");
    caller.asyncCall(QDBusMessage::createMethodCall(ExplorerBusName, ExplorerObjectPath, ExplorerInterface, "refresh"));
    ASSERT_TRUE(PumpUntil([&] { return window.StatusText(1) == "Total Objects = 2"; }, 30s));
    QDBusConnection::disconnectFromBus("caller");

    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(login.Errors.empty()) << login.Errors.front();
}

} // namespace
} // namespace qx::explorer
