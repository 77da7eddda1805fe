/*
 * Tests the monitor that starts, stops and watches the gateway, streaming and folder-server
 * services, and its registry-backed settings. Factories make fakes that record each life event in
 * one shared journal, so tests compare exact sequences; FakeWindow serves as both the monitor view
 * and the log view and keeps lines without their stamps. The fixture writes Debug 9, a log folder
 * and base port 41000 to the monitor key. Make then builds and creates the monitor, and RunPosted
 * drains posted main-thread calls until none remain. Tests cover start-up ticks, port search,
 * sharing, stop order, re-entrant calls, once-per-change failure reports, folder reload, log
 * prefixes and second-instance commands.
 */
#include "server/monitor.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/policies.h"
#include "core/shellutils.h"
#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using platform::RegistryKey;

// Fixed folder and machine ids used by the reload and policies tests.
constexpr char const* FolderA = "{C0FFEE00-1111-4222-8333-444444444444}";
constexpr char const* MachineA = "{0A0B0C0D-0000-4000-8000-00000000000B}";

// Opens the monitor's key with write access; a failed open is reported as a test failure.
RegistryKey MonitorKey()
{
    auto key = RegistryKey::Open(MonitorKeyPath, true);
    EXPECT_TRUE(key.has_value());
    return *key;
}

// What the fakes did, in order: "<service> <event>".
using Journal = std::vector<std::string>;

// A service that records its life; a hook runs inside SetActive (a nested event loop delivering
// a call while the service starts or stops).
template<typename Base>
class FakeService : public Base
{
public:
    // The journal is shared with the fixture, so creation, start, stop, log changes and freeing of
    // all services interleave in one record.
    FakeService(std::string name, Journal& journal, ServiceLogFunction log)
        : name_(std::move(name))
        , journal_(journal)
        , log_(std::move(log))
    {
        journal_.push_back(name_ + " created");
    }

    ~FakeService() override
    {
        // Records whether a log function was still set at destruction; the stop tests expect the
        // log cleared before the free.
        journal_.push_back(name_ + " freed" + (log_ ? " with log" : ""));
    }

    bool Active() const override
    {
        return active_;
    }

    void SetActive(bool active) override
    {
        // Throws before changing state, so a failed service stays inactive; the CR LF in the
        // message lets tests compare how the box and the log line show it.
        if (active && fail_start)
        {
            journal_.push_back(name_ + " failed");
            throw std::runtime_error(name_ + " cannot start:\r\nport taken");
        }
        active_ = active;
        journal_.push_back(name_ + (active ? " on" : " off"));
        // The hook runs after the state and journal entry change, so a nested call made from it
        // sees the service already on or off.
        if (on_set_active)
        {
            on_set_active(active);
        }
    }

    void SetLog(ServiceLogFunction log) override
    {
        log_ = std::move(log);
        journal_.push_back(name_ + (log_ ? " log set" : " log cleared"));
    }

    // Calls the sink the monitor handed in, as the real service would when logging.
    void Say(int level, std::string_view text)
    {
        log_(level, text);
    }

    bool fail_start = false;
    std::function<void(bool)> on_set_active;

protected:
    std::string name_;
    Journal& journal_;
    ServiceLogFunction log_;
    bool active_ = false;
};

class FakeGateway : public FakeService<GatewayService>
{
public:
    // busy is a reference to the fixture's set, so tests can free a port after the gateway is
    // made.
    FakeGateway(Journal& journal, ServiceLogFunction log, std::set<std::int32_t> const& busy)
        : FakeService("gateway", journal, std::move(log))
        , busy_(busy)
    {
    }

    void SetPort(std::int32_t port) override
    {
        port_ = port;
    }

    void SetActive(bool active) override
    {
        // A busy port throws before any port entry or state change; a free one journals the port,
        // then goes on through the base start.
        if (active && busy_.count(port_) != 0)
        {
            journal_.push_back("gateway busy " + std::to_string(port_));
            throw std::runtime_error("Address already in use");
        }
        if (active)
        {
            journal_.push_back("gateway port " + std::to_string(port_));
        }
        FakeService::SetActive(active);
    }

private:
    std::set<std::int32_t> const& busy_;
    std::int32_t port_ = 0;
};

class FakeServers : public FakeService<FolderServersService>
{
public:
    using FakeService::FakeService;

    void CheckFolder(std::string const& folder_id) override
    {
        journal_.push_back("servers check " + folder_id);
    }

    // Keeps the port the monitor passes, so tests can check it is the one the gateway actually
    // took.
    void SetGatewayPort(std::int32_t port) override
    {
        gateway_port = port;
    }

    std::int32_t gateway_port = 0;
};

class FakeStreaming : public FakeService<StreamingService>
{
public:
    using FakeService::FakeService;

    void SetPort(std::int32_t port) override
    {
        journal_.push_back("streaming port " + std::to_string(port));
    }
};

class FakeWindow
    : public MonitorView
    , public LogLineView
{
public:
    void ShowTitle(std::string const& text) override
    {
        title = text;
    }

    void ApplySettings(MonitorSettings const& settings) override
    {
        applied = settings;
    }

    void HideWindow() override
    {
        ++hides;
    }

    void CloseServer() override
    {
        ++closes;
    }

    void ShowStartError(std::string const& text) override
    {
        start_errors.push_back(text);
    }

    std::size_t LineCount() const override
    {
        return lines.size();
    }

    void ClearLines() override
    {
        lines.clear();
    }

    // Keeps only the text after the first " - ".
    void AddLine(std::string const& line) override
    {
        // The time stamp is not what these tests look at.
        lines.push_back(line.substr(line.find(" - ") + 3));
    }

    std::string title;
    MonitorSettings applied;
    int hides = 0;
    int closes = 0;
    std::vector<std::string> lines;
    std::vector<std::string> start_errors;
};

class MonitorTest : public ::testing::Test
{
protected:
    // Runs after the sandbox member is built; Make must come after, since the monitor reads these
    // values.
    MonitorTest()
    {
        auto key = MonitorKey();
        key.WriteInteger("Debug", 9);
        key.WriteString("LogDir", (sandbox.Root() / "logs").string());
        key.WriteInteger("Port", BasePort);
    }

    // Builds and creates the monitor; the factories keep the last service of each kind.
    void Make(bool with_streaming = true)
    {
        // Each factory keeps a raw pointer to what it returns while the monitor owns it, letting
        // tests reach the services.
        MonitorServiceFactories factories;
        factories.Gateway = [this](ServiceLogFunction log)
        {
            auto made = std::make_unique<FakeGateway>(journal, std::move(log), busy);
            gateway = made.get();
            return made;
        };
        if (with_streaming)
        {
            factories.Streaming = [this](ServiceLogFunction log)
            {
                auto made = std::make_unique<FakeStreaming>("streaming", journal, std::move(log));
                // streaming_fails and servers_hook are read when a service is made, so tests set
                // them before the service is created.
                made->fail_start = streaming_fails;
                streaming = made.get();
                return made;
            };
        }
        factories.FolderServers = [this](ServiceLogFunction log)
        {
            auto made = std::make_unique<FakeServers>("servers", journal, std::move(log));
            made->on_set_active = servers_hook;
            servers = made.get();
            return made;
        };
        monitor = std::make_unique<TqxmMonitor>(std::move(factories), &window);
        monitor->SetLogView(&window);
        monitor->SetMainThreadPost([this](std::function<void()> call) { posted.push_back(std::move(call)); });
        monitor->Create();
        // Create's own lines are moved and then cleared, so tests start from an empty window.
        RunPosted();
        window.lines.clear();
    }

    void RunPosted()
    {
        // Loops until empty because a call may post further calls.
        while (!posted.empty())
        {
            auto calls = std::move(posted);
            posted.clear();
            for (auto& call : calls)
            {
                call();
            }
        }
    }

    // The window's lines so far (queued ones moved first), then forgotten.
    std::vector<std::string> TakeLines()
    {
        RunPosted();
        return std::exchange(window.lines, {});
    }

    std::vector<std::string> TakeJournal()
    {
        return std::exchange(journal, {});
    }

    static constexpr std::int32_t BasePort = 41000;

    test::Sandbox sandbox;
    Journal journal;
    std::set<std::int32_t> busy;
    bool streaming_fails = false;
    std::function<void(bool)> servers_hook;
    FakeWindow window;
    std::vector<std::function<void()>> posted;
    std::unique_ptr<TqxmMonitor> monitor;
    FakeGateway* gateway = nullptr;
    FakeServers* servers = nullptr;
    FakeStreaming* streaming = nullptr;
};

TEST_F(MonitorTest, FourTicksStartTheServicesAndCreateOnlyWhatIsMissing)
{
    Make();
    EXPECT_EQ(window.title, "VaskFolders Monitor");

    // Tick answers true while start-up ticks remain.
    EXPECT_TRUE(monitor->Tick());
    // The first tick creates and starts gateway, then streaming, then folder servers; streaming
    // gets port 4771, not the configured 41000.
    EXPECT_EQ(
        TakeJournal(),
        (Journal{
            "gateway created",
            "gateway port 41000",
            "gateway on",
            "streaming created",
            "streaming port 4771",
            "streaming on",
            "servers created",
            "servers on",
        }));
    auto const lines = TakeLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Service Initialized.");
    EXPECT_EQ(lines[1], "Method DoStart: ENTER");
    EXPECT_EQ(lines[2], "Gateway Monitor has been started at port 41000.");
    EXPECT_EQ(lines.back(), "Method DoStart: LEAVE");
    EXPECT_TRUE(monitor->IsActive());
    EXPECT_TRUE(monitor->HasServicesReference());

    // Ticks two and three run DoStart again but create nothing, since every service exists.
    EXPECT_TRUE(monitor->Tick());
    EXPECT_TRUE(monitor->Tick());
    EXPECT_EQ(window.hides, 0);
    // The fourth tick ends the start-up run: it answers false and hides the window once.
    EXPECT_FALSE(monitor->Tick());
    EXPECT_EQ(window.hides, 1);
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_EQ(
        TakeLines(),
        (std::vector<std::string>{
            "Method DoStart: ENTER",
            "Method DoStart: LEAVE",
            "Method DoStart: ENTER",
            "Method DoStart: LEAVE",
            "Method DoStart: ENTER",
            "Method DoStart: LEAVE",
        }));

    // Later ticks do nothing at all.
    EXPECT_FALSE(monitor->Tick());
    // Ticks beyond the start-up run are not counted.
    EXPECT_EQ(monitor->TickCount(), StartupTicks);
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(MonitorTest, TheGatewayTakesTheFirstFreeOfElevenPorts)
{
    // The first two ports are taken, so the search lands on 41002.
    busy = { BasePort, BasePort + 1 };
    Make();
    monitor->DoStart();

    auto const lines = TakeLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(
        lines[1],
        "Gateway Monitor cannot be started at port 41000.  Searching for an available port.Address already in use");
    EXPECT_EQ(lines[3], "Gateway Monitor has been started at port 41002.");
    EXPECT_TRUE(monitor->IsActive());
    // The folder servers reach the local gateway where it listens, not at the configured port.
    ASSERT_NE(servers, nullptr);
    // The folder servers get the port found, not the configured one.
    EXPECT_EQ(servers->gateway_port, BasePort + 2);
}

TEST_F(MonitorTest, AllElevenPortsBusyEndTheRunAndTheNextRunTriesAgain)
{
    // 41000 to 41010, the eleven ports searched.
    for (std::int32_t port = BasePort; port <= BasePort + 10; ++port)
    {
        busy.insert(port);
    }
    Make();
    for (int tick = 0; tick < StartupTicks; ++tick)
    {
        monitor->Tick();
    }
    auto journal_now = TakeJournal();
    // Created once, tried eleven times on each of the four ticks, never started.
    EXPECT_EQ(std::count(journal_now.begin(), journal_now.end(), "gateway created"), 1);
    // Each tick tries all eleven, up to 41010, and never 41011; streaming and servers are never
    // made because the gateway did not start.
    EXPECT_EQ(std::count(journal_now.begin(), journal_now.end(), "gateway busy 41010"), 4);
    EXPECT_EQ(std::count(journal_now.begin(), journal_now.end(), "gateway busy 41011"), 0);
    EXPECT_EQ(streaming, nullptr);
    EXPECT_EQ(servers, nullptr);

    // Four ticks of eleven failures give 44 port lines and four summary lines.
    auto const lines = TakeLines();
    EXPECT_EQ(
        std::count_if(
            lines.begin(),
            lines.end(),
            [](std::string const& line) { return line.starts_with("Gateway Monitor cannot be started at port "); }),
        44);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "Gateway Monitor cannot be started. Check for an available port."),
        4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Method DoStart: LEAVE"), 4);
    EXPECT_FALSE(monitor->IsActive());

    // A port freed later is found by the next run.
    busy.erase(BasePort + 7);
    // The gateway made earlier is reused; port 41007 is now free, so the rest starts too.
    monitor->DoStart();
    EXPECT_TRUE(monitor->IsActive());
    EXPECT_NE(streaming, nullptr);
    EXPECT_NE(servers, nullptr);
}

TEST_F(MonitorTest, WithSharingOffOnlyTheStreamingServerRuns)
{
    // Sharing is read from the global setting at start, so it is switched off before Make.
    SetCollaboration(false);
    Make();
    monitor->Tick();
    EXPECT_EQ(TakeJournal(), (Journal{ "streaming created", "streaming port 4771", "streaming on" }));
    EXPECT_TRUE(monitor->HasServicesReference());
    // IsActive follows the gateway alone; streaming runs without it.
    EXPECT_FALSE(monitor->IsActive());

    // stop changes nothing while the gateway does not listen, even though streaming runs.
    monitor->SetActive(false);
    EXPECT_TRUE(TakeJournal().empty());

    // Switching sharing on starts what is missing.
    monitor->SetSharing(true);
    // SetSharing writes the global setting as well as starting what is missing.
    EXPECT_TRUE(GetCollaboration());
    EXPECT_EQ(
        TakeJournal(),
        (Journal{ "gateway created", "gateway port 41000", "gateway on", "servers created", "servers on" }));

    // Switching it off stops everything, streaming included.
    monitor->SetSharing(false);
    EXPECT_FALSE(GetCollaboration());
    auto const stopped = TakeJournal();
    // Stopping begins with streaming, as in DoStop.
    EXPECT_EQ(stopped.front(), "streaming off");
    EXPECT_FALSE(monitor->HasServicesReference());
}

TEST_F(MonitorTest, DoStopStopsStreamingThenFolderServersThenGatewayAndMayRunTwice)
{
    Make();
    monitor->DoStart();
    monitor->DoStart();
    // The second DoStart reuses the gateway made by the first.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "gateway created"), 1);
    TakeJournal();
    TakeLines();

    // Streaming, then folder servers, then gateway; each is stopped, its log cleared, then freed.
    monitor->DoStop();
    EXPECT_EQ(
        TakeJournal(),
        (Journal{
            "streaming off",
            "streaming log cleared",
            "streaming freed",
            "servers off",
            "servers log cleared",
            "servers freed",
            "gateway off",
            "gateway log cleared",
            "gateway freed",
        }));
    EXPECT_EQ(
        TakeLines(),
        (std::vector<std::string>{
            "Method DoStop: ENTER",
            "Method DoStop: FreeAndNil(FServerForm): Before",
            "Method DoStop: FreeAndNil(FServerForm): After",
            "Method DoStop: Assigned(FQxServers): Before",
            "Method DoStop: Assigned(FQxServers): After",
            "Method DoStop: Assigned(FQxGateway): Before",
            "Method DoStop: Assigned(FQxGateway): After",
            "Method DoStop: LEAVE",
        }));
    EXPECT_FALSE(monitor->HasServicesReference());
    // A stop leaves the log writing lines at once.
    EXPECT_FALSE(monitor->QueueLines());

    monitor->DoStop();
    EXPECT_TRUE(TakeJournal().empty());
    // With nothing left, a second stop only logs ENTER and LEAVE.
    EXPECT_EQ(TakeLines(), (std::vector<std::string>{ "Method DoStop: ENTER", "Method DoStop: LEAVE" }));

    // start after stop creates everything again; start while listening changes nothing.
    monitor->SetActive(true);
    // The journal holds only entries since the last take, so one entry each means everything was
    // made once more.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "gateway created"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "servers created"), 1);
    TakeJournal();
    monitor->SetActive(true);
    // A start while the gateway listens makes no calls on the services.
    EXPECT_TRUE(TakeJournal().empty());
}

TEST_F(MonitorTest, AServiceWithoutAFactoryIsSkipped)
{
    // Without a streaming factory, the start goes from gateway straight to folder servers.
    Make(false);
    monitor->DoStart();
    EXPECT_EQ(
        TakeJournal(),
        (Journal{ "gateway created", "gateway port 41000", "gateway on", "servers created", "servers on" }));
}

TEST_F(MonitorTest, DoStartAndDoStopDoNotRunInsideEachOther)
{
    // The folder servers' start pumps events, and a stop arrives in them; then a start arrives
    // while the gateway stops.
    bool nested = true;
    // Both stops arrive while the folder servers start; each is logged as deferred, and a single
    // stop runs once DoStart has left.
    servers_hook = [this, &nested](bool active)
    {
        if (active && nested)
        {
            monitor->DoStop();
            monitor->DoStop();
        }
    };
    Make();
    monitor->DoStart();
    auto const first = TakeJournal();
    // The start finished (servers on, LEAVE) before the stop began.
    Journal const expected{
        "gateway created",     "gateway port 41000",    "gateway on",      "streaming created",
        "streaming port 4771", "streaming on",          "servers created", "servers on",
        "streaming off",       "streaming log cleared", "streaming freed", "servers off",
        "servers log cleared", "servers freed",         "gateway off",     "gateway log cleared",
        "gateway freed",
    };
    EXPECT_EQ(first, expected);
    auto const lines = TakeLines();
    auto const leave = std::find(lines.begin(), lines.end(), "Method DoStart: LEAVE");
    auto const enter = std::find(lines.begin(), lines.end(), "Method DoStop: ENTER");
    ASSERT_NE(leave, lines.end());
    ASSERT_NE(enter, lines.end());
    EXPECT_LT(leave, enter);
    // One stop ran for the two deferred requests.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Method DoStop: ENTER"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Method DoStop: DEFERRED"), 2);
    EXPECT_FALSE(monitor->IsActive());

    // Afterwards the guard is released: plain calls run at once again.
    nested = false;
    monitor->DoStart();
    EXPECT_TRUE(monitor->IsActive());
    // A start requested while the gateway stops runs after the stop finishes, so the gateway is
    // freed and then made again.
    gateway->on_set_active = [this](bool active)
    {
        if (!active)
        {
            monitor->DoStart();
        }
    };
    TakeJournal();
    monitor->DoStop();
    auto const second = TakeJournal();
    auto const freed = std::find(second.begin(), second.end(), "gateway freed");
    auto const created = std::find(second.begin(), second.end(), "gateway created");
    ASSERT_NE(freed, second.end());
    ASSERT_NE(created, second.end());
    EXPECT_LT(freed, created);
    EXPECT_TRUE(monitor->IsActive());
}

TEST_F(MonitorTest, AStreamingServerThatCannotStartKeepsNoFolderFromBeingShared)
{
    streaming_fails = true;
    Make();
    // A tick catches the streaming failure, logs it with CR LF shown as a space, and goes on to
    // the folder servers.
    EXPECT_NO_THROW(monitor->Tick());
    auto const lines = TakeLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DoStart: streaming cannot start: port taken"), lines.end());
    // Music is not worth the folders: they are shared all the same.
    ASSERT_NE(servers, nullptr);
    EXPECT_TRUE(servers->Active());

    // A caller of DoStart itself (the bus's start) gets the error.
    EXPECT_THROW(monitor->DoStart(), std::runtime_error);

    // Streaming was never freed, so the pointer still reaches it; the next tick starts only
    // streaming, since the others exist.
    streaming->fail_start = false;
    TakeJournal();
    monitor->Tick();
    EXPECT_EQ(TakeJournal(), (Journal{ "streaming on" }));
}

TEST_F(MonitorTest, AStreamingFailureIsLoggedOncePerChangeOfState)
{
    std::string const failure = "DoStart: streaming cannot start: port taken";
    // Counts the failure among the lines taken, so each call sees only lines since the last.
    auto const failures = [&]
    {
        return std::ranges::count(TakeLines(), failure);
    };
    streaming_fails = true;
    Make();
    // Start-up ticks and bus starts retry the same failing start: one line.
    EXPECT_NO_THROW(monitor->Tick());
    EXPECT_NO_THROW(monitor->Tick());
    EXPECT_THROW(monitor->DoStart(), std::runtime_error);
    // Two ticks and a bus start hit the same failure: one line.
    EXPECT_EQ(failures(), 1);

    // It starts, and fails again after a stop: a new line.
    streaming->fail_start = false;
    monitor->DoStart();
    ASSERT_TRUE(streaming->Active());
    monitor->DoStop();
    EXPECT_THROW(monitor->DoStart(), std::runtime_error);
    EXPECT_THROW(monitor->DoStart(), std::runtime_error);
    // A successful start and a stop reset it; the two failures after give one new line.
    EXPECT_EQ(failures(), 1);
}

TEST_F(MonitorTest, TheWindowShowsAStartFailureOfItsOwnStartsOncePerChangeOfState)
{
    std::string const failure = "streaming cannot start:\r\nport taken";
    streaming_fails = true;
    Make();
    // The start-up ticks retry the same failing start: one box.
    monitor->Tick();
    monitor->Tick();
    // The box keeps the message as thrown, CR LF included.
    EXPECT_EQ(window.start_errors, (std::vector<std::string>{ failure }));

    // It starts; after a stop a bus "start" fails again: its caller gets the error, no box.
    streaming->fail_start = false;
    monitor->DoStart();
    monitor->DoStop();
    // A bus start throws to its caller and shows no box.
    EXPECT_THROW(monitor->DoStart(), std::runtime_error);
    EXPECT_EQ(window.start_errors.size(), 1u);

    // Stopped again, the sharing switch starts it: a new box.
    monitor->DoStop();
    // The sharing switch is the monitor's own start, so the failure shows a new box.
    monitor->SetSharing(true);
    EXPECT_EQ(window.start_errors, (std::vector<std::string>{ failure, failure }));

    // The folder servers failing to start are shown the same way.
    monitor->DoStop();
    // The stop freed streaming, and the next one made reads false; the servers made next pick up
    // the throwing hook.
    streaming_fails = false;
    servers_hook = [](bool active)
    {
        if (active)
        {
            throw std::runtime_error("servers cannot start");
        }
    };
    // This is only the third tick, still within the start-up run.
    monitor->Tick();
    EXPECT_EQ(window.start_errors, (std::vector<std::string>{ failure, failure, "servers cannot start" }));
}

TEST_F(MonitorTest, ReloadFolderAsksTheFolderServersWhenTheyExist)
{
    Make();
    monitor->ReloadFolder(FolderA);
    // Before any start no folder servers exist, so reload only logs ENTER and LEAVE.
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_EQ(
        TakeLines(),
        (std::vector<std::string>{
            std::string{ "ReloadFolder: " } + FolderA + " -> ENTER",
            std::string{ "ReloadFolder: " } + FolderA + " -> LEAVE",
        }));

    monitor->DoStart();
    TakeJournal();
    monitor->ReloadFolder(FolderA);
    EXPECT_EQ(TakeJournal(), Journal{ std::string{ "servers check " } + FolderA });
}

TEST_F(MonitorTest, TheSinksPrefixEachServicesLines)
{
    Make();
    monitor->DoStart();
    TakeLines();
    gateway->Say(1, "from the gateway");
    servers->Say(2, "from the servers");
    // A line from another thread is queued; TakeLines moves it with RunPosted.
    std::thread([this] { streaming->Say(3, "from streaming"); }).join();
    // Level 10 is above the configured Debug 9 and is dropped.
    gateway->Say(10, "above the level");

    auto const lines = TakeLines();
    ASSERT_EQ(lines.size(), 3u);
    // Each service's sink prefixes its tag and four digits.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex{ "GW [0-9]{4} > from the gateway" })) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex{ "SVR [0-9]{4} > from the servers" })) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex{ "MP3 [0-9]{4} > from streaming" })) << lines[2];
}

TEST_F(MonitorTest, SecondInstanceCommands)
{
    Make();
    monitor->CommandLineReceived({});
    // An empty command line, and one with kill only as its second word, close nothing.
    monitor->CommandLineReceived({ "open", "kill" });
    RunPosted();
    EXPECT_EQ(window.closes, 0);

    // The command word is matched without regard to case.
    monitor->CommandLineReceived({ "KiLL" });
    EXPECT_EQ(window.closes, 0); // posted, not run inside the call
    RunPosted();
    EXPECT_EQ(window.closes, 1);

    // "policies" reloads what the registry holds now.
    {
        // The policy list is global; reading it needs gQxPoliciesLock held.
        std::scoped_lock lock{ gQxPoliciesLock };
        gQxPoliceList.Load();
        EXPECT_EQ(gQxPoliceList.Folders().Find(FolderA), nullptr);
    }
    auto key = RegistryKey::Open(
        std::string{ platform::ProductKeyPath } + "\\Permissions\\VaskFolders\\" + FolderA + "\\" + MachineA,
        true);
    ASSERT_TRUE(key);
    key->WriteInteger("Read Access", 1);
    // The new permission key is written first; Policies then reloads the list, and the folder is
    // found.
    monitor->CommandLineReceived({ "Policies" });
    RunPosted();
    // Held to the end of the test, for both reads.
    std::scoped_lock lock{ gQxPoliciesLock };
    auto const* folder = gQxPoliceList.Folders().Find(FolderA);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(gQxPoliceList.GetAccess(FolderA, MachineA, false), TQxPolAccess::paDenied);
}

// ---- Settings

TEST(MonitorSettingsTest, AbsentValuesGiveTheDefaultsAndThePortIsWritten)
{
    test::Sandbox sandbox;
    // With nothing stored, each field takes its default.
    auto const settings = LoadMonitorSettings();
    EXPECT_EQ(settings.Port, 3215);
    EXPECT_FALSE(settings.ShowLog);
    EXPECT_TRUE(settings.ShowClose);
    EXPECT_EQ(settings.Debug, 0);
    EXPECT_EQ(settings.LogDir, "");
    EXPECT_EQ(settings.Title, "");
    EXPECT_FALSE(
        settings.Placement.Left || settings.Placement.Top || settings.Placement.Width || settings.Placement.Height);
    // The default port is written back; ShowLog is not written.
    EXPECT_EQ(MonitorKey().ReadInteger("Port").Value, 3215);
    EXPECT_FALSE(MonitorKey().ValueExists("ShowLog"));
}

TEST(MonitorSettingsTest, PresentValuesAreTaken)
{
    test::Sandbox sandbox;
    auto key = MonitorKey();
    key.WriteInteger("Port", 5000);
    key.WriteInteger("ShowLog", 1);
    key.WriteInteger("ShowClose", 0);
    key.WriteInteger("Debug", 4);
    key.WriteString("LogDir", "/var/tmp/qx");
    key.WriteString("Title", "Mine");
    key.WriteInteger("Left", -20);
    key.WriteInteger("Height", 300);

    auto const settings = LoadMonitorSettings();
    EXPECT_EQ(settings.Port, 5000);
    EXPECT_TRUE(settings.ShowLog);
    EXPECT_FALSE(settings.ShowClose);
    EXPECT_EQ(settings.Debug, 4);
    EXPECT_EQ(settings.LogDir, "/var/tmp/qx");
    EXPECT_EQ(settings.Title, "Mine");
    EXPECT_EQ(settings.Placement.Left, -20);
    EXPECT_FALSE(settings.Placement.Top);
    EXPECT_EQ(settings.Placement.Height, 300);

    // Saving the placement writes all four values, read back as stored.
    SaveMonitorPlacement(1, 2, 3, 4);
    auto const saved = LoadMonitorSettings().Placement;
    EXPECT_EQ(saved.Left, 1);
    EXPECT_EQ(saved.Top, 2);
    EXPECT_EQ(saved.Width, 3);
    EXPECT_EQ(saved.Height, 4);
}

TEST(MonitorSettingsTest, UnreadableValuesGiveTheDefaultsAndAreLeftAlone)
{
    test::Sandbox sandbox;
    auto key = MonitorKey();
    // Each value is written with the wrong type.
    key.WriteString("Port", "3300");
    key.WriteString("ShowLog", "1");
    key.WriteString("Debug", "9");
    key.WriteInteger("LogDir", 7);
    key.WriteInteger("Title", 1);
    key.WriteString("Width", "100");

    auto settings = LoadMonitorSettings();
    EXPECT_EQ(settings.Port, 3215);
    // An unreadable port gives the default and the stored value is not replaced.
    EXPECT_EQ(MonitorKey().ReadString("Port").Value, "3300");
    EXPECT_FALSE(settings.ShowLog);
    EXPECT_EQ(settings.Debug, 0);
    EXPECT_EQ(settings.LogDir, "");
    EXPECT_EQ(settings.Title, "");
    EXPECT_FALSE(settings.Placement.Width);

    // An unreadable ShowClose hides "Close"; a stored 1 shows it.
    for (auto const& [write, expected] :
         std::vector<std::pair<std::function<void()>, bool>>{
             { [&] { key.WriteString("ShowClose", "1"); }, false },
             { [&] { key.WriteInteger("ShowClose", 1); }, true },
             { [&] { key.WriteInteger("ShowClose", 0); }, false },
         })
    {
        write();
        EXPECT_EQ(LoadMonitorSettings().ShowClose, expected);
    }
}

TEST(MonitorSettingsTest, TheMonitorAppliesTheSettingsToItsWindowAndLogs)
{
    test::Sandbox sandbox;
    auto key = MonitorKey();
    key.WriteInteger("ShowLog", 1);
    key.WriteInteger("Debug", 8);
    auto const folder = sandbox.Root() / "monitor logs";
    std::filesystem::create_directories(folder);
    key.WriteString("LogDir", folder.string());

    FakeWindow window;
    // No factories: Create only reads settings, applies them to the window and opens the monitor
    // log.
    TqxmMonitor monitor{ {}, &window };
    monitor.Create();
    EXPECT_TRUE(window.applied.ShowLog);
    EXPECT_EQ(monitor.Debug(), 8);
    EXPECT_EQ(monitor.Port(), 3215);
    EXPECT_EQ(window.title, "VaskFolders Monitor");
    ASSERT_TRUE(monitor.MonitorLog());
    // The monitor log is built in LogDir, and Create makes its file.
    EXPECT_EQ(std::filesystem::path(monitor.MonitorLog()->BuildFileName()).parent_path(), folder);
    EXPECT_TRUE(std::filesystem::exists(monitor.MonitorLog()->BuildFileName()));
}

} // namespace
} // namespace qx
