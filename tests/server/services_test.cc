/*
 * Tests the services object published on a private session bus: calls from a second connection
 * start, stop and reload the monitor, a start failure returns to the caller as a bus error, a
 * second instance finds the name taken and hands its command line over, introspection lists the
 * methods, and the end of the bus is reported once. Fakes for the gateway and folder servers
 * append to one shared string journal, so a test can check which calls reached them and in what
 * order. SetUp opens two named connections, Make builds the monitor, services and publication, and
 * TearDown destroys them in reverse before dropping both connection names.
 */
#include "server/services.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include "core/shellutils.h"
#include "platform/registry.h"
#include "server/monitor.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;

constexpr char const* FolderA = "{C0FFEE00-1111-4222-8333-444444444444}";

using Journal = std::vector<std::string>;

// Records each SetActive as "gateway on" or "gateway off" in the shared journal; the port and log
// settings are accepted and ignored.
class JournalGateway : public GatewayService
{
public:
    explicit JournalGateway(Journal& journal)
        : journal_(journal)
    {
    }

    bool Active() const override
    {
        return active_;
    }

    void SetActive(bool active) override
    {
        active_ = active;
        // Every call appends, even when the state does not change, so the first test's journal
        // (one "gateway on" for two start calls) fails if the monitor switches the gateway on
        // twice.
        journal_.push_back(active ? "gateway on" : "gateway off");
    }

    void SetLog(ServiceLogFunction) override
    {
    }

    void SetPort(std::int32_t) override
    {
    }

private:
    // Held by reference, so the fixture's journal must outlive this object; TearDown resets the
    // monitor that owns it before the fixture's members are destroyed.
    Journal& journal_;
    bool active_ = false;
};

// Only CheckFolder writes to the journal, as "check " followed by the folder id; activation is
// kept but not recorded.
class JournalServers : public FolderServersService
{
public:
    explicit JournalServers(Journal& journal)
        : journal_(journal)
    {
    }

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

    void CheckFolder(std::string const& folder_id) override
    {
        journal_.push_back("check " + folder_id);
    }

private:
    Journal& journal_;
    bool active_ = false;
};

// Throws on activation, and the second test expects the exception text unchanged as the bus error
// message; deactivation does nothing, and Active is always false.
class BrokenStreaming : public StreamingService
{
public:
    bool Active() const override
    {
        return false;
    }

    void SetActive(bool active) override
    {
        if (active)
        {
            throw std::runtime_error("The streaming port 4771 is taken");
        }
    }

    void SetLog(ServiceLogFunction) override
    {
    }

    void SetPort(std::int32_t) override
    {
    }
};

// Counts CloseServer calls; the hand-over test expects exactly one close.
class CountingView : public MonitorView
{
public:
    void ShowTitle(std::string const&) override
    {
    }

    void ApplySettings(MonitorSettings const&) override
    {
    }

    void HideWindow() override
    {
    }

    void CloseServer() override
    {
        ++closes;
    }

    int closes = 0;
};

class ServicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a private session bus the test is skipped with the reason, not failed.
        if (!bus.Available())
        {
            GTEST_SKIP() << bus.Problem();
        }
        // Two distinct connection names give two separate connections, so a call from the client
        // passes through the bus daemon like a call from another program.
        server_connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), QStringLiteral("server")));
        client_connection = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), QStringLiteral("client")));
        ASSERT_TRUE(server_connection->isConnected());
        ASSERT_TRUE(client_connection->isConnected());
    }

    // The publication goes first because it holds a pointer to the services, and the services go
    // next because they hold a reference to the monitor. Disconnecting by name drops Qt's
    // registered connection, so the next test's connectToBus with the same name opens a new one.
    void TearDown() override
    {
        services_bus.reset();
        services.reset();
        monitor.reset();
        server_connection.reset();
        client_connection.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("server"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    // With broken_streaming false, the Streaming factory is left unset, and only the gateway and
    // folder server fakes are supplied.
    void Make(bool broken_streaming)
    {
        MonitorServiceFactories factories;
        factories.Gateway = [this](ServiceLogFunction)
        {
            return std::make_unique<JournalGateway>(journal);
        };
        factories.FolderServers = [this](ServiceLogFunction)
        {
            return std::make_unique<JournalServers>(journal);
        };
        if (broken_streaming)
        {
            factories.Streaming = [](ServiceLogFunction)
            {
                return std::make_unique<BrokenStreaming>();
            };
        }
        monitor = std::make_unique<TqxmMonitor>(std::move(factories), &view);
        // The monitor's main-thread work is queued on context's event loop, so it runs only when
        // this thread processes events, for example while Call blocks or during processEvents.
        monitor->SetMainThreadPost([this](std::function<void()> call)
                                   { QMetaObject::invokeMethod(&context, std::move(call), Qt::QueuedConnection); });
        monitor->Create();
        services = std::make_unique<TServices>(*monitor);
        services_bus = std::make_unique<ServicesBus>(*server_connection);
        // The publication must own the name, or the calls that Call sends have no receiver.
        ASSERT_EQ(services_bus->Publish(services.get()), ServicesBus::Claim::Owned);
    }

    // A call from another program, served by this process's event loop meanwhile.
    QDBusMessage Call(QString const& method, QVariantList const& arguments = {})
    {
        auto message = QDBusMessage::createMethodCall(
            QStringLiteral("com.harlund.VaskFolders.QxServer"),
            QStringLiteral("/Services"),
            QStringLiteral("com.harlund.VaskFolders.Services"),
            method);
        message.setArguments(arguments);
        // BlockWithGui keeps this thread's event loop running while it waits, which lets the
        // server connection in the same thread answer. Without a reply, the call fails after 5000
        // ms.
        return client_connection->call(message, QDBus::BlockWithGui, 5000);
    }

    test::Sandbox sandbox;
    test::PrivateSessionBus bus;
    std::unique_ptr<QDBusConnection> server_connection;
    std::unique_ptr<QDBusConnection> client_connection;
    Journal journal;
    CountingView view;
    QObject context;
    std::unique_ptr<TqxmMonitor> monitor;
    std::unique_ptr<TServices> services;
    std::unique_ptr<ServicesBus> services_bus;
};

TEST_F(ServicesTest, StartStopAndReloadReachTheMonitor)
{
    Make(false);
    EXPECT_EQ(Call("start").type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(monitor->IsActive());
    EXPECT_EQ(Call("start").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(Call("reload", { QString::fromLatin1(FolderA) }).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(Call("stop").type(), QDBusMessage::ReplyMessage);
    EXPECT_FALSE(monitor->IsActive());
    // One "gateway on" after two starts, the reload's folder check, then "gateway off" from stop.
    EXPECT_EQ(journal, (Journal{ "gateway on", std::string{ "check " } + FolderA, "gateway off" }));

    // A wrong signature is the bus's own error, not a crash.
    EXPECT_EQ(Call("reload", { 42 }).type(), QDBusMessage::ErrorMessage);
}

TEST_F(ServicesTest, AStartErrorReachesTheCallerWithItsText)
{
    Make(true);
    auto const reply = Call("start");
    ASSERT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    // The generic failure name is used, and the exception's text becomes the error message.
    EXPECT_EQ(reply.errorName(), "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(reply.errorMessage(), "The streaming port 4771 is taken");
}

TEST_F(ServicesTest, ASecondInstanceHandsItsCommandLineOver)
{
    Make(false);
    // A second publication on the client connection sees the name already owned and gets Taken
    // instead of Owned.
    ServicesBus second(*client_connection);
    EXPECT_TRUE(second.NameTaken());
    TServices other(*monitor);
    EXPECT_EQ(second.Publish(&other), ServicesBus::Claim::Taken);

    // Both hand-overs report false here, yet KILL still leads to a server close once queued work
    // runs.
    EXPECT_FALSE(second.HandOver({ QStringLiteral("policies") }, 5000));
    EXPECT_FALSE(second.HandOver({ QStringLiteral("KILL") }, 5000));
    // Runs the queued main-thread work, so the close reaches the view before it is counted;
    // "policies" must not add a close.
    QCoreApplication::processEvents();
    EXPECT_EQ(view.closes, 1);
}

TEST_F(ServicesTest, TheObjectDescribesItsMethods)
{
    Make(false);
    // The introspection XML must name the interface, each of the four methods, and reload's
    // FolderID string input.
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("com.harlund.VaskFolders.QxServer"),
        QStringLiteral("/Services"),
        QStringLiteral("org.freedesktop.DBus.Introspectable"),
        QStringLiteral("Introspect"));
    auto const reply = client_connection->call(message, QDBus::BlockWithGui, 5000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    auto const xml = reply.arguments().value(0).toString();
    EXPECT_TRUE(xml.contains(R"(<interface name="com.harlund.VaskFolders.Services">)")) << qPrintable(xml);
    for (auto const* method : { "start", "stop", "reload", "commandLine" })
    {
        EXPECT_TRUE(xml.contains(QStringLiteral(R"(<method name="%1">)").arg(QLatin1String(method)))) << method;
    }
    EXPECT_TRUE(xml.contains(R"(<arg name="FolderID" type="s" direction="in"/>)")) << qPrintable(xml);
}

// The bus daemon ends, as it does with the user's session: a connection that was up reports it,
// once, on its thread's event loop; one that is down is not watched.
TEST_F(ServicesTest, TheEndOfTheBusIsReported)
{
    SessionBusEnd end{ *server_connection };
    int ended = 0;
    QObject::connect(&end, &SessionBusEnd::Ended, [&ended] { ++ended; });
    ASSERT_TRUE(end.Watching());

    // Ends the daemon; Ended is delivered on the event loop, so the wait keeps processing events
    // until it arrives or 10 s pass.
    bus.Stop();
    EXPECT_TRUE(test::WaitFor(
        [&]
        {
            QCoreApplication::processEvents();
            return ended > 0;
        },
        10s));
    EXPECT_FALSE(server_connection->isConnected());

    // The library's signal delivered once more, then a fence behind it on the same event loop: a
    // second report would come before the fence.
    ASSERT_TRUE(QMetaObject::invokeMethod(&end, "OnDisconnected", Qt::QueuedConnection));
    // Posted after the repeated disconnection call on the same loop, so once the fence has run,
    // any second report would already have been counted.
    bool fenced = false;
    QMetaObject::invokeMethod(
        &context,
        [&fenced] { fenced = true; },
        Qt::QueuedConnection);
    EXPECT_TRUE(test::WaitFor(
        [&]
        {
            QCoreApplication::processEvents();
            return fenced;
        },
        10s));
    // Still one report after the repeated disconnection call.
    EXPECT_EQ(ended, 1);

    // A connection that is down when watching starts is not watched.
    EXPECT_FALSE(SessionBusEnd{ *server_connection }.Watching());
}

} // namespace
} // namespace qx
