/*
 * Runs the explorer's D-Bus service against a private session bus and skips when no bus is
 * available. Two explorers register the well-known name: the first owns it and serves refresh and
 * newWindow, and the queued second takes over once the first disconnects. ReloadServerFolder and
 * ReloadServerPolicies are checked against a recording services object, and they return quietly
 * when nobody owns the name or the connection is not connected. Each connection is opened under
 * its own name and closed by that name at the end of the test.
 */
#include "explorer/explorer_bus.h"

#include <optional>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QThread>

#include "tests/explorer/pump_until.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"

namespace qx::explorer
{
// QxServer's Services object as far as the explorer calls it.
class RecordingServices : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.harlund.VaskFolders.Services")

public:
    // Folder IDs in the order the reload calls arrived.
    QStringList Reloads;
    QList<QStringList> CommandLines;

public Q_SLOTS:
    // ExportAllSlots exposes these slots as D-Bus methods under their own names, so reload and
    // commandLine must keep the names the explorer calls.
    void reload(QString const& FolderID)
    {
        Reloads.push_back(FolderID);
    }
    void commandLine(QStringList const& arguments)
    {
        CommandLines.push_back(arguments);
    }
};

namespace
{

using test::PumpUntil;

class ExplorerBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!bus_.Available())
        {
            GTEST_SKIP() << bus_.Problem();
        }
    }

    // The name is also the key that disconnectFromBus uses later.
    QDBusConnection Connect(QString const& name)
    {
        return QDBusConnection::connectToBus(QString::fromStdString(bus_.Address()), name);
    }

    test::Sandbox sandbox_;
    test::PrivateSessionBus bus_;
};

TEST_F(ExplorerBusTest, OldestExplorerOwnsTheNameAndServesRefreshAndNewWindow)
{
    // Held in an optional so the object can be destroyed before its connection is closed by name.
    std::optional<QDBusConnection> first = Connect("explorer-first");
    QDBusConnection second = Connect("explorer-second");
    int refreshes = 0;
    int windows = 0;
    int second_calls = 0;
    TExplorerBusObject first_object([&] { ++refreshes; }, [&] { ++windows; });
    TExplorerBusObject second_object([&] { ++second_calls; }, [&] { ++second_calls; });
    // The first registration owns the name; the second only queues for it.
    ASSERT_TRUE(RegisterExplorerBus(*first, first_object));
    ASSERT_TRUE(RegisterExplorerBus(second, second_object));
    // Ownership is checked by comparing the name's owner with the first connection's unique base
    // name.
    EXPECT_EQ(first->interface()->serviceOwner(ExplorerBusName).value(), first->baseService());

    QDBusConnection caller = Connect("caller");
    for (char const* method : { "refresh", "newWindow" })
    {
        // The call is asynchronous and the event loop is pumped until it finishes, because both
        // ends live in this process.
        QDBusPendingCall const reply = caller.asyncCall(
            QDBusMessage::createMethodCall(ExplorerBusName, ExplorerObjectPath, ExplorerInterface, method));
        ASSERT_TRUE(PumpUntil([&] { return reply.isFinished(); })) << method;
        EXPECT_FALSE(reply.isError()) << method << ": " << reply.error().message().toStdString();
    }
    // The callbacks may run after the replies arrive, so the loop is pumped again until both have
    // been counted.
    ASSERT_TRUE(PumpUntil([&] { return refreshes == 1 && windows == 1; }));
    EXPECT_EQ(second_calls, 0);

    // When the oldest goes, the next one in the queue takes the name.
    first.reset();
    QDBusConnection::disconnectFromBus("explorer-first");
    ASSERT_TRUE(
        PumpUntil([&] { return caller.interface()->serviceOwner(ExplorerBusName).value() == second.baseService(); }));
    QDBusConnection::disconnectFromBus("explorer-second");
    QDBusConnection::disconnectFromBus("caller");
}

TEST_F(ExplorerBusTest, ReloadServerFolderIsSentAndFailuresAreIgnored)
{
    QDBusConnection explorer = Connect("reload-explorer");
    // Nobody serves the name yet: the call goes nowhere and nothing fails.
    ReloadServerFolder("{F0000000-0000-0000-0000-000000000000}", explorer);

    QDBusConnection server = Connect("reload-server");
    RecordingServices services;
    ASSERT_TRUE(server.registerObject("/Services", &services, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService("com.harlund.VaskFolders.QxServer"));
    ReloadServerFolder("{F1111111-0000-0000-0000-000000000000}", explorer);
    ASSERT_TRUE(PumpUntil([&] { return services.Reloads.size() == 1; }));
    EXPECT_EQ(services.Reloads.front(), "{F1111111-0000-0000-0000-000000000000}");

    // A connection that was never connected is accepted and nothing fails.
    ReloadServerFolder("{F2222222-0000-0000-0000-000000000000}", QDBusConnection("not connected"));

    // Policies are reloaded by sending commandLine with the single argument "policies".
    ReloadServerPolicies(explorer);
    ASSERT_TRUE(PumpUntil([&] { return services.CommandLines.size() == 1; }));
    EXPECT_EQ(services.CommandLines.front(), QStringList{ "policies" });
    ReloadServerPolicies(QDBusConnection("not connected"));
    QDBusConnection::disconnectFromBus("reload-explorer");
    QDBusConnection::disconnectFromBus("reload-server");
}

} // namespace
} // namespace qx::explorer

#include "explorer_bus_test.moc"
