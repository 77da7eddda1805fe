// QxExplorer's window in real use. Machine A, a qxserver in a home of its own on a private bus,
// publishes a folder through QxLib (the publish_folder helper); this process is machine B with its
// own qxserver on a second bus, joined to the folder with a wrong stored password. The window runs
// on the real libqxlib.so; the test drives it like a user: the root, the password asked on
// expansion, A's files, F5 after A adds one, Up, Back, Next and refresh() on /Explorer.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QListView>
#include <QTreeView>

#include "automation/qxlib_interfaces.h"
#include "explorer/explorer_bus.h"
#include "explorer/explorer_form.h"
#include "explorer/list_model.h"
#include "explorer/tree_model.h"
#include "tests/e2e/explorer_machines.h"
#include "tests/explorer/pump_until.h"

namespace qx::explorer
{
namespace
{

using namespace std::chrono_literals;
using platform::S_OK;
using test::PumpUntil;
using test::RefreshUntil;
namespace fs = std::filesystem;

constexpr char const* FolderName = "Holidays";
constexpr char const* Password = "sunny-day";

using ExplorerEndToEndTest = test::ExplorerMachines;

TEST_F(ExplorerEndToEndTest, BBrowsesTheFolderAPublishedAfterTypingThePassword)
{
    // A publishes its shared directory.
    fs::path const share = machine_a_.Root() / "share";
    fs::create_directories(share);
    std::ofstream(share / "postcard.txt", std::ios::binary) << "postcard from the sea\n";
    std::ofstream(share / "notes.txt", std::ios::binary) << "a, b, c\n";
    std::string problem;
    auto const published = PublishOnA(FolderName, share, Password, &problem);
    ASSERT_FALSE(published.FolderId.empty()) << problem;
    std::uint16_t const gateway_port = published.GatewayPort;
    std::string const& folder_id = published.FolderId;

    // B joins it with a wrong browse password, once the gateway knows the folder.
    ComPtr<IQxFolders> folders = MakeFolders();
    ASSERT_TRUE(folders);
    ASSERT_FALSE(FindAtGateway(*folders, gateway_port, FolderName).empty());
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
    ASSERT_TRUE(StartServerOnB());

    // B's window: the root lists the folder.
    test::NoDialogs dialogs;
    test::TypingLoginUi login{ Password };
    std::vector<std::string> errors;
    // Destroyed before QxLib's objects are released (no close: nothing to store).
    auto const owned = OpenWindow(dialogs, login, errors);
    TExplorerForm& window = *owned;
    EXPECT_EQ(window.StatusText(1), "Total Objects = 1");
    auto const found = window.Store().FindById(folder_id);
    ASSERT_TRUE(found);
    NodeId const folder = *found;
    EXPECT_EQ(window.Store().Find(folder)->Item.Name, FolderName);
    auto* tree = static_cast<TreeModel*>(window.Tree().model());
    auto* list = static_cast<ListModel*>(window.Details().model());

    // Expanding asks the password and stays closed; the next expansion lists A's files.
    window.Tree().expand(tree->IndexOf(folder));
    ASSERT_TRUE(PumpUntil([&] { return login.Dialogs == 1; }, 30s));
    EXPECT_EQ(login.Refused, std::vector<std::string>{ "wrong" });
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.Tree().isExpanded(tree->IndexOf(folder)));
    EXPECT_FALSE(window.Store().Find(folder)->Listed);

    window.Tree().expand(tree->IndexOf(folder));
    ASSERT_TRUE(PumpUntil([&] { return window.Store().Find(folder)->Listed; }, 30s));
    EXPECT_EQ(login.Dialogs, 1);
    ASSERT_TRUE(window.Browse(folder));
    auto names = [&]
    {
        return test::ListedNames(*list);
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
    window.Actions().actUp->trigger();
    EXPECT_EQ(window.ListFolder(), RootNode);
    window.Actions().actBack->trigger();
    EXPECT_EQ(window.ListFolder(), folder);
    EXPECT_EQ(names().size(), 3u);
    window.Actions().actNext->trigger();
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
