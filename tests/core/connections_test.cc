/*
 * Checks how a machine's connection address is resolved and cached. ResolveConnectionIP first uses
 * an enabled cached candidate. Otherwise it asks the folder's gateway for the machine's local and
 * received addresses, probes local, received and finally the gateway itself through
 * TQxMachineIDList::Check, and returns the first that knows the machine. Check records each
 * verdict as an enabled or disabled TQxRemoteConnection in the machine's entry. Queries are an
 * injected MachineQuery: FakeGateways scripts answers per host:port and records every question,
 * and the last test runs over real loopback gateways. Results, question order, cache contents
 * afterwards and log lines are compared.
 */
#include "core/connections.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/process_log.h"
#include "platform/event.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;

// Fixed sample addresses. Every answer from FakeGateways carries these unless a scenario supplies
// others.
constexpr char const* MachineId = "{7D1C0E52-9A4B-4C1F-8E21-0F6B3A5D9C10}";
constexpr char const* GatewayHost = "gw.example.net";
constexpr std::int32_t GatewayPort = 3215;
constexpr char const* LocalHost = "192.168.1.20";
constexpr std::int32_t LocalPort = 3216;
constexpr char const* RecvHost = "203.0.113.5";
constexpr std::int32_t RecvPort = 4000;

std::string Address(std::string const& host, std::int32_t port)
{
    return host + ":" + std::to_string(port);
}

// The host:port forms used as FakeGateways keys and as recorded calls.
std::string const Gw = Address(GatewayHost, GatewayPort);
std::string const Local = Address(LocalHost, LocalPort);
std::string const Recv = Address(RecvHost, RecvPort);

// The default code is a connection failure, so a default Answer means the address could not be
// reached.
struct Answer
{
    int Rc = QXERR_CONNECTION_FAILURE;
    MachineAddresses Addresses;
};

// What the gateway reports for the machine: received host and port, local host and port, then a
// session ID.
MachineAddresses const Known{ RecvHost, RecvPort, LocalHost, LocalPort, "S-1" };
Answer const Ack{ QXERR_OK, Known };
Answer const Refused{ QXERR_CONNECTION_FAILURE, {} };
// Silent, Refused and Unknown are the three failure kinds: timeout, connection failure and a
// machine ID the address does not know.
Answer const Silent{ QXERR_TIMEOUT, {} };
Answer const Unknown{ QXERR_INVALID_MACHINEID, {} };

// Gateways by host:port. The n-th question to an address gets its n-th answer (the last one
// repeats); an address without answers cannot be reached. Every question is recorded.
class FakeGateways
{
public:
    explicit FakeGateways(std::map<std::string, std::vector<Answer>> answers = {})
        : answers_{ std::move(answers) }
    {
    }

    // The returned query captures this object, so the FakeGateways must outlive every list using
    // it.
    MachineQuery Query()
    {
        return [this](std::string const& host, std::int32_t port, std::string const& machine_id, MachineAddresses& out)
        {
            return Ask(host, port, machine_id, out);
        };
    }

    std::vector<std::string> Calls() const
    {
        std::scoped_lock lock{ mutex_ };
        return calls_;
    }

    // Runs inside the query, on the asking thread, before the answer is given.
    std::function<void(std::string const& address)> OnQuery;

private:
    // Counts earlier questions to the address before recording this one, then picks that answer,
    // clamped to the last. With {Ack, Unknown}: first Ack, then Unknown from then on.
    int Ask(std::string const& host, std::int32_t port, std::string const& machine_id, MachineAddresses& out)
    {
        EXPECT_EQ(machine_id, MachineId);
        auto const address = Address(host, port);
        Answer answer;
        {
            std::scoped_lock lock{ mutex_ };
            auto const asked = static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), address));
            calls_.push_back(address);
            if (auto const it = answers_.find(address); it != answers_.end() && !it->second.empty())
            {
                // An address with no answers keeps the default Answer: unreachable.
                answer = it->second[std::min(asked, it->second.size() - 1)];
            }
        }
        if (OnQuery)
        {
            OnQuery(address);
        }
        // The output is written even on failure, with empty addresses.
        out = answer.Addresses;
        return answer.Rc;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Answer>> answers_;
    std::vector<std::string> calls_;
};

// The six verdict lines, as the log writes them.
constexpr char const*
    LocalValid = "QxConnections.ResolveConnectionIP: Address=\"%s:%d\" (local) is valid for this MachineID=\"%s\"";
constexpr char const* LocalNotValid =
    "QxConnections.ResolveConnectionIP: Address=\"%s:%d\" (local) is NOT valid for this MachineID=\"%s\"";
constexpr char const*
    RecvValid = "QxConnections.ResolveConnectionIP: Address=\"%s:%d\" (recv) is valid for this MachineID=\"%s\"";
constexpr char const*
    RecvNotValid = "QxConnections.ResolveConnectionIP: Address=\"%s:%d\" (recv) is NOT valid for this MachineID=\"%s\"";
constexpr char const*
    GatewayValid = "QxConnections.ResolveConnectionIP: Address=\"%s:%d\" (gateway) is valid for this MachineID=\"%s\"";
constexpr char const* GatewayNotValid =
    "QxConnections.ResolveConnectionIP: Address=\"%s:%d\" (gateway) is NOT valid for this MachineID=\"%s\"";

std::string const Enter = "QxConnections.ResolveConnectionIP: ENTER";

// Fills in host, port and the fixed MachineId; 512 bytes is far more than these lines need.
std::string Verdict(char const* format, std::string const& host, std::int32_t port)
{
    char line[512];
    std::snprintf(line, sizeof line, format, host.c_str(), static_cast<int>(port), MachineId);
    return line;
}

// The result is spelled True or False, as the log writes it.
std::string Leave(bool result, std::string const& host, std::int32_t port)
{
    return std::string{ "QxConnections.ResolveConnectionIP: LEAVE -> Result=" } + (result ? "True" : "False") +
        " MachineID=\"" + MachineId + "\" Address=\"" + Address(host, port) + "\"";
}

// Each test writes its own transport log at level 8 inside its sandbox.
class ConnectionsTest : public ::testing::Test
{
protected:
    ~ConnectionsTest() override
    {
        gQxLog.Set(nullptr);
    }

    // Starts a fresh log in a folder of its own.
    void StartLog()
    {
        log_folder_ = sandbox_.Root() / ("logs" + std::to_string(++logs_));
        fs::create_directories(log_folder_);
        InitLog(8, log_folder_.string());
    }

    // The texts of the time-stamped lines that begin with one of the prefixes.
    std::vector<std::string> LogTexts(std::vector<std::string> const& prefixes) const
    {
        std::vector<std::string> texts;
        for (auto& text : test::LogLineTexts(log_folder_))
        {
            if (std::ranges::any_of(prefixes, [&](std::string const& prefix) { return text.starts_with(prefix); }))
            {
                texts.push_back(std::move(text));
            }
        }
        return texts;
    }

    test::Sandbox sandbox_;
    fs::path log_folder_;
    int logs_ = 0;
};

// --- ResolveConnectionIP

struct Scenario
{
    // Traces the scenario in failure messages.
    char const* Name = "";
    std::vector<TQxRemoteConnection> Cached{}; // an entry with these candidates exists before
    bool DeleteFirst = false; // Delete(MachineID) before resolving
    std::map<std::string, std::vector<Answer>> Answers{};
    // The resolution is repeated this many times; Log covers every run, the other fields only the
    // last.
    int Resolutions = 1;
    bool Result = false; // of the last resolution
    std::string Host{};
    std::int32_t Port = 0;
    // Each question to FakeGateways in order, repeats included.
    std::vector<std::string> Calls{}; // every question asked, in order
    // Empty optional means the machine must have no entry after the scenario.
    std::optional<std::vector<TQxRemoteConnection>> CachedAfter{}; // none: no entry
    std::vector<std::string> Log{}; // the resolution's lines
};

TEST_F(ConnectionsTest, ResolveConnectionIPScenarios)
{
    // A blank local host and a received port of 0: neither may be probed.
    MachineAddresses const blank_candidates{ RecvHost, 0, "   ", LocalPort, "S-1" };
    MachineAddresses const recv_is_local{ LocalHost, LocalPort, LocalHost, LocalPort, "S-1" };
    // The gateway's host in other letter case.
    MachineAddresses const recv_is_gateway{ "GW.Example.NET", GatewayPort, LocalHost, LocalPort, "S-1" };
    MachineAddresses const local_is_gateway{ RecvHost, RecvPort, GatewayHost, GatewayPort, "S-1" };

    // The first enabled candidate in list order wins over the disabled one before it.
    Scenario const scenarios[] = {
        { .Name = "an enabled cached candidate is used without any query",
          .Cached = { { false, 5000, "10.0.0.9" }, { true, 5001, "10.0.0.7" } },
          .Answers = { { Gw, { Ack } } },
          .Result = true,
          .Host = "10.0.0.7",
          .Port = 5001,
          .Calls = {},
          .CachedAfter = std::vector<TQxRemoteConnection>{ { false, 5000, "10.0.0.9" }, { true, 5001, "10.0.0.7" } },
          .Log = { Enter, Leave(true, "10.0.0.7", 5001) } },
        { .Name = "gateway unreachable: its own address, nothing cached",
          .Answers = { { Gw, { Refused } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw },
          .Log = { Enter, Leave(true, GatewayHost, GatewayPort) } },
        { .Name = "gateway silent: its own address, nothing cached",
          .Answers = { { Gw, { Silent } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw },
          .Log = { Enter, Leave(true, GatewayHost, GatewayPort) } },
        { .Name = "machine unknown to the gateway: its own address, nothing cached",
          .Answers = { { Gw, { Unknown } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw },
          .Log = { Enter, Leave(true, GatewayHost, GatewayPort) } },
        { .Name = "gateway unreachable leaves disabled candidates as they were",
          .Cached = { { false, LocalPort, LocalHost } },
          .Answers = { { Gw, { Refused } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { false, LocalPort, LocalHost } },
          .Log = { Enter, Leave(true, GatewayHost, GatewayPort) } },
        { .Name = "local answers, and the next resolution takes it from the cache",
          .Answers = { { Gw, { Ack } }, { Local, { Ack } } },
          .Resolutions = 2,
          .Result = true,
          .Host = LocalHost,
          .Port = LocalPort,
          .Calls = { Gw, Local },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { true, LocalPort, LocalHost } },
          .Log = { Enter,
                   Verdict(LocalValid, LocalHost, LocalPort),
                   Leave(true, LocalHost, LocalPort),
                   Enter,
                   Leave(true, LocalHost, LocalPort) } },
        { .Name = "local refused with no entry: only the received address is cached",
          .Answers = { { Gw, { Ack } }, { Local, { Refused } }, { Recv, { Ack } } },
          .Result = true,
          .Host = RecvHost,
          .Port = RecvPort,
          .Calls = { Gw, Local, Recv },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { true, RecvPort, RecvHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, LocalHost, LocalPort),
                   Verdict(RecvValid, RecvHost, RecvPort),
                   Leave(true, RecvHost, RecvPort) } },
        { .Name = "local reached but not knowing the machine is cached as disabled",
          .Answers = { { Gw, { Ack } }, { Local, { Unknown } }, { Recv, { Ack } } },
          .Result = true,
          .Host = RecvHost,
          .Port = RecvPort,
          .Calls = { Gw, Local, Recv },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { false, LocalPort, LocalHost },
                                                           { true, RecvPort, RecvHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, LocalHost, LocalPort),
                   Verdict(RecvValid, RecvHost, RecvPort),
                   Leave(true, RecvHost, RecvPort) } },
        { .Name = "only disabled candidates: the whole sequence runs again",
          .Cached = { { false, LocalPort, LocalHost } },
          .Answers = { { Gw, { Ack } }, { Local, { Ack } } },
          .Result = true,
          .Host = LocalHost,
          .Port = LocalPort,
          .Calls = { Gw, Local },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { true, LocalPort, LocalHost } },
          .Log = { Enter, Verdict(LocalValid, LocalHost, LocalPort), Leave(true, LocalHost, LocalPort) } },
        { .Name = "no candidate answers: false with the gateway's address",
          .Answers = { { Gw, { Ack, Unknown } }, { Local, { Refused } }, { Recv, { Silent } } },
          .Result = false,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw, Local, Recv, Gw },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { false, GatewayPort, GatewayHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, LocalHost, LocalPort),
                   Verdict(RecvNotValid, RecvHost, RecvPort),
                   Verdict(GatewayNotValid, GatewayHost, GatewayPort),
                   Leave(false, GatewayHost, GatewayPort) } },
        { .Name = "the gateway itself answers last",
          .Answers = { { Gw, { Ack, Ack } }, { Local, { Refused } }, { Recv, { Refused } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw, Local, Recv, Gw },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { true, GatewayPort, GatewayHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, LocalHost, LocalPort),
                   Verdict(RecvNotValid, RecvHost, RecvPort),
                   Verdict(GatewayValid, GatewayHost, GatewayPort),
                   Leave(true, GatewayHost, GatewayPort) } },
        { .Name = "a blank host and port 0 are not probed",
          .Answers = { { Gw, { { QXERR_OK, blank_candidates }, Ack } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw, Gw },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { true, GatewayPort, GatewayHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, "   ", LocalPort),
                   Verdict(RecvNotValid, RecvHost, 0),
                   Verdict(GatewayValid, GatewayHost, GatewayPort),
                   Leave(true, GatewayHost, GatewayPort) } },
        { .Name = "a received address repeating the local one is not probed again",
          .Answers = { { Gw, { { QXERR_OK, recv_is_local }, Unknown } }, { Local, { Refused } } },
          .Result = false,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw, Local, Gw },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { false, GatewayPort, GatewayHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, LocalHost, LocalPort),
                   Verdict(RecvNotValid, LocalHost, LocalPort),
                   Verdict(GatewayNotValid, GatewayHost, GatewayPort),
                   Leave(false, GatewayHost, GatewayPort) } },
        { .Name = "a received address repeating the gateway (letter case aside) is probed as the gateway",
          .Answers = { { Gw, { { QXERR_OK, recv_is_gateway }, Ack } }, { Local, { Refused } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw, Local, Gw },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { true, GatewayPort, GatewayHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, LocalHost, LocalPort),
                   Verdict(RecvNotValid, "GW.Example.NET", GatewayPort),
                   Verdict(GatewayValid, GatewayHost, GatewayPort),
                   Leave(true, GatewayHost, GatewayPort) } },
        { .Name = "a gateway repeating the local address is not probed twice",
          .Answers = { { Gw, { { QXERR_OK, local_is_gateway }, Unknown, Ack } }, { Recv, { Refused } } },
          .Result = false,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw, Gw, Recv },
          .CachedAfter = std::vector<TQxRemoteConnection>{ { false, GatewayPort, GatewayHost },
                                                           { false, RecvPort, RecvHost } },
          .Log = { Enter,
                   Verdict(LocalNotValid, GatewayHost, GatewayPort),
                   Verdict(RecvNotValid, RecvHost, RecvPort),
                   Verdict(GatewayNotValid, GatewayHost, GatewayPort),
                   Leave(false, GatewayHost, GatewayPort) } },
        { .Name = "after Delete the gateway is asked again",
          .Cached = { { true, 5001, "10.0.0.7" } },
          .DeleteFirst = true,
          .Answers = { { Gw, { Silent } } },
          .Result = true,
          .Host = GatewayHost,
          .Port = GatewayPort,
          .Calls = { Gw },
          .Log = { Enter, Leave(true, GatewayHost, GatewayPort) } },
    };

    for (auto const& scenario : scenarios)
    {
        SCOPED_TRACE(scenario.Name);
        // A fresh log per scenario, so Log compares only this scenario's lines.
        StartLog();
        // Declared before the list so it is destroyed after it; the list waits for its probes when
        // it goes.
        FakeGateways gateways{ scenario.Answers };
        TQxMachineIDList list{ gateways.Query() };
        if (!scenario.Cached.empty())
        {
            auto const entry = list.Add(MachineId);
            for (auto const& candidate : scenario.Cached)
            {
                entry->Add(candidate.Host, candidate.Port, candidate.Enabled);
            }
        }
        if (scenario.DeleteFirst)
        {
            list.Delete(MachineId);
        }

        // The result starts as the opposite of the expected one and the outputs as junk, so the
        // checks prove the call wrote them.
        bool result = !scenario.Result;
        std::string host = "stale";
        std::int32_t port = -7;
        for (int i = 0; i < scenario.Resolutions; ++i)
        {
            result = ResolveConnectionIP(list, GatewayHost, GatewayPort, MachineId, host, port);
        }

        EXPECT_EQ(result, scenario.Result);
        EXPECT_EQ(host, scenario.Host);
        EXPECT_EQ(port, scenario.Port);
        EXPECT_EQ(gateways.Calls(), scenario.Calls);
        auto const entry = list.Find(MachineId);
        ASSERT_EQ(entry != nullptr, scenario.CachedAfter.has_value());
        if (entry)
        {
            EXPECT_EQ(entry->Candidates(), *scenario.CachedAfter);
        }
        // Resolution never adds an entry for any machine but this one.
        EXPECT_LE(list.Count(), 1u);
        EXPECT_EQ(LogTexts({ "QxConnections." }), scenario.Log);
    }
}

// At level 8 each probe logs Enter, before and after its query, and Leave with its verdict,
// between the resolution's own lines. The gateway's first question is not a probe and logs none of
// these.
TEST_F(ConnectionsTest, ProbesLogAroundTheirQueryAtLevelEight)
{
    StartLog();
    FakeGateways gateways{ { { Gw, { Ack } }, { Local, { Refused } }, { Recv, { Ack } } } };
    TQxMachineIDList list{ gateways.Query() };
    std::string host;
    std::int32_t port = 0;
    ASSERT_TRUE(ResolveConnectionIP(list, GatewayHost, GatewayPort, MachineId, host, port));

    std::vector<std::string> const expected = {
        Enter,
        "TQxCheckConnectionCreate.Execute: ENTER",
        "TQxCheckConnectionCreate.Execute: QueryMachineID: Before",
        "TQxCheckConnectionCreate.Execute: QueryMachineID: After",
        "TQxCheckConnectionCreate.Execute: LEAVE -> False",
        Verdict(LocalNotValid, LocalHost, LocalPort),
        "TQxCheckConnectionCreate.Execute: ENTER",
        "TQxCheckConnectionCreate.Execute: QueryMachineID: Before",
        "TQxCheckConnectionCreate.Execute: QueryMachineID: After",
        "TQxCheckConnectionCreate.Execute: LEAVE -> True",
        Verdict(RecvValid, RecvHost, RecvPort),
        Leave(true, RecvHost, RecvPort),
    };
    EXPECT_EQ(LogTexts({ "QxConnections.", "TQxCheckConnectionCreate." }), expected);

    // At level 7 the probes are silent.
    StartLog();
    // Restarts the new log at level 7, overriding the level StartLog set.
    InitLog(7, log_folder_.string());
    // Without the cached entry the resolution probes again.
    list.Delete(MachineId);
    ASSERT_TRUE(ResolveConnectionIP(list, GatewayHost, GatewayPort, MachineId, host, port));
    EXPECT_TRUE(LogTexts({ "TQxCheckConnectionCreate." }).empty());
    // Enter, two verdicts and Leave still appear at level 7.
    EXPECT_EQ(LogTexts({ "QxConnections." }).size(), 4u);
}

// Until the session layer installs the real query, every resolution ends at the folder's gateway.
TEST_F(ConnectionsTest, TheProcessCacheUsesTheInstalledQuery)
{
    std::string host;
    std::int32_t port = 0;
    EXPECT_TRUE(ResolveConnectionIP(GatewayHost, GatewayPort, MachineId, host, port));
    EXPECT_EQ(Address(host, port), Gw);
    EXPECT_EQ(gQxMachineIDs.Find(MachineId), nullptr);

    FakeGateways gateways{ { { Gw, { Ack } }, { Local, { Ack } } } };
    gQxMachineIDs.SetQuery(gateways.Query());
    EXPECT_TRUE(ResolveConnectionIP(GatewayHost, GatewayPort, MachineId, host, port));
    EXPECT_EQ(Address(host, port), Local);
    EXPECT_EQ(gateways.Calls(), (std::vector<std::string>{ Gw, Local }));

    // An empty query again; FreeList drops the cached entry so the next resolution cannot use it.
    gQxMachineIDs.SetQuery({});
    gQxMachineIDs.FreeList();
    EXPECT_TRUE(ResolveConnectionIP(GatewayHost, GatewayPort, MachineId, host, port));
    EXPECT_EQ(Address(host, port), Gw);
    // No new questions once the query was removed.
    EXPECT_EQ(gateways.Calls().size(), 2u);
    EXPECT_EQ(gQxMachineIDs.Count(), 0u);
}

// An exception from the query is treated like a connection failure: the gateway's address is
// returned, Check gives false and nothing is cached.
TEST_F(ConnectionsTest, AThrowingQueryCountsAsUnreachable)
{
    TQxMachineIDList list{ [](std::string const&, std::int32_t, std::string const&, MachineAddresses&) -> int
                           {
                               throw std::runtime_error("broken");
                           } };
    std::string host;
    std::int32_t port = 0;
    EXPECT_TRUE(ResolveConnectionIP(list, GatewayHost, GatewayPort, MachineId, host, port));
    EXPECT_EQ(Address(host, port), Gw);
    EXPECT_FALSE(list.Check(MachineId, LocalHost, LocalPort, true));
    EXPECT_EQ(list.Find(MachineId), nullptr);
}

// --- TQxMachineIDList.Check and the probe's cache update

TEST_F(ConnectionsTest, CheckCachesEachVerdictByTheRules)
{
    struct Case
    {
        int Rc;
        bool ExistingEntry;
        bool Valid;
        std::optional<std::vector<TQxRemoteConnection>> CachedAfter;
    };
    // An unrelated candidate already in the entry; it must stay first, unchanged.
    TQxRemoteConnection const other{ true, 5001, "10.0.0.7" };
    Case const cases[] = {
        { QXERR_OK, false, true, std::vector<TQxRemoteConnection>{ { true, LocalPort, LocalHost } } },
        { QXERR_INVALID_MACHINEID, false, false, std::vector<TQxRemoteConnection>{ { false, LocalPort, LocalHost } } },
        { QXERR_DENIED, false, false, std::vector<TQxRemoteConnection>{ { false, LocalPort, LocalHost } } },
        { QXERR_CONNECTION_FAILURE, false, false, std::nullopt },
        { QXERR_TIMEOUT, false, false, std::nullopt },
        { QXERR_CONNECTION_FAILURE,
          true,
          false,
          std::vector<TQxRemoteConnection>{ other, { false, LocalPort, LocalHost } } },
        { QXERR_TIMEOUT, true, false, std::vector<TQxRemoteConnection>{ other, { false, LocalPort, LocalHost } } },
    };
    for (auto const& [rc, existing, valid, cached_after] : cases)
    {
        SCOPED_TRACE(testing::Message() << "rc " << rc << (existing ? " with entry" : ""));
        // A gateway set and list per case, so no verdict carries over.
        FakeGateways gateways{ { { Local, { { rc, {} } } } } };
        TQxMachineIDList list{ gateways.Query() };
        if (existing)
        {
            list.Add(MachineId)->Add(other.Host, other.Port, other.Enabled);
        }
        EXPECT_EQ(list.Check(MachineId, LocalHost, LocalPort, true), valid);
        auto const entry = list.Find(MachineId);
        ASSERT_EQ(entry != nullptr, cached_after.has_value());
        if (entry)
        {
            EXPECT_EQ(entry->Candidates(), *cached_after);
        }
    }
}

// Empty or whitespace hosts and ports 0, -1 and 65536 give false in both modes, without a question
// or an entry.
TEST_F(ConnectionsTest, CheckNeverProbesABlankHostOrAPortOutOfRange)
{
    struct Case
    {
        char const* Host;
        std::int32_t Port;
    };
    Case const cases[] = { { "", LocalPort },
                           { "  \t", LocalPort },
                           { LocalHost, 0 },
                           { LocalHost, -1 },
                           { LocalHost, 65536 } };
    FakeGateways gateways{ { { Local, { Ack } } } };
    TQxMachineIDList list{ gateways.Query() };
    for (auto const& [host, port] : cases)
    {
        EXPECT_FALSE(list.Check(MachineId, host, port, true)) << '"' << host << "\" " << port;
        EXPECT_FALSE(list.Check(MachineId, host, port, false)) << '"' << host << "\" " << port;
    }
    EXPECT_TRUE(gateways.Calls().empty());
    EXPECT_EQ(list.Count(), 0u);
}

// An address of MaxAddressBytes is probed and kept, one byte more is refused. A MachineID padded
// with spaces to one byte past MaxIdentifierBytes is refused too.
TEST_F(ConnectionsTest, CheckNeverProbesNorKeepsAHostOrMachineIDBeyondItsBound)
{
    std::string const longest_host(MaxAddressBytes, 'h');
    std::string const longer_host(MaxAddressBytes + 1, 'h');
    // MachineId plus enough spaces to reach MaxIdentifierBytes + 1 bytes in all.
    std::string const longer_id = MachineId +
        std::string(MaxIdentifierBytes + 1 - std::string{ MachineId }.size(), ' ');
    // Every address answers: a probe made is cached.
    FakeGateways gateways{ { { Address(longest_host, LocalPort), { Ack } },
                             { Address(longer_host, LocalPort), { Ack } },
                             { Local, { Ack } } } };
    TQxMachineIDList list{ gateways.Query() };
    // Refused the same way whether the probe would run now or in the background.
    for (bool const sync : { true, false })
    {
        EXPECT_FALSE(list.Check(MachineId, longer_host, LocalPort, sync));
        EXPECT_FALSE(list.Check(longer_id, LocalHost, LocalPort, sync));
    }
    EXPECT_TRUE(gateways.Calls().empty());
    EXPECT_EQ(list.Count(), 0u);

    EXPECT_TRUE(list.Check(MachineId, longest_host, LocalPort, true));
    EXPECT_EQ(gateways.Calls(), std::vector<std::string>{ Address(longest_host, LocalPort) });
    ASSERT_NE(list.Find(MachineId), nullptr);
    EXPECT_EQ(
        list.Find(MachineId)->Candidates(),
        (std::vector<TQxRemoteConnection>{ { true, LocalPort, longest_host } }));
}

// With sync false, Check returns true at once while the query still runs. Destroying the list
// waits for that query to finish.
TEST_F(ConnectionsTest, ABackgroundProbeUpdatesTheCacheAndIsJoinedWithItsList)
{
    // The probe's query is held until the test lets it go (or five seconds pass, should Check
    // wrongly wait for it).
    platform::Event release;
    std::atomic<bool> query_ended{ false };
    {
        FakeGateways gateways{ { { Local, { Ack } } } };
        gateways.OnQuery = [&](std::string const&)
        {
            // The five-second cap only matters if Check wrongly waits for the query.
            EXPECT_TRUE(release.Wait(5000));
            query_ended = true;
        };
        TQxMachineIDList list{ gateways.Query() };
        EXPECT_TRUE(list.Check(MachineId, LocalHost, LocalPort, false));
        // The query is still held, so returning here shows Check did not wait for it.
        EXPECT_FALSE(query_ended.load()); // Check did not wait
        release.Set();
        // The list goes while its probe may still ask: it waits for the probe first.
    }
    // The list's destructor only returned after the held query ended.
    EXPECT_TRUE(query_ended.load());

    FakeGateways gateways{ { { Local, { Ack } } } };
    TQxMachineIDList list{ gateways.Query() };
    EXPECT_TRUE(list.Check(MachineId, LocalHost, LocalPort, false));
    // The background probe's verdict shows up in the cache some time after Check returned.
    ASSERT_TRUE(test::WaitFor([&] { return list.Find(MachineId) != nullptr; }));
    EXPECT_EQ(list.Find(MachineId)->Candidates(), (std::vector<TQxRemoteConnection>{ { true, LocalPort, LocalHost } }));
}

// A probe whose machine is deleted while it asks records its verdict by the rules for a machine
// without entry, in the list; the deleted entry is neither written nor brought back.
TEST_F(ConnectionsTest, AProbeAfterAConcurrentDeleteRecordsIntoTheListNotTheOldEntry)
{
    struct Case
    {
        int Rc;
        std::optional<std::vector<TQxRemoteConnection>> CachedAfter;
    };
    Case const cases[] = {
        { QXERR_OK, std::vector<TQxRemoteConnection>{ { true, LocalPort, LocalHost } } },
        { QXERR_INVALID_MACHINEID, std::vector<TQxRemoteConnection>{ { false, LocalPort, LocalHost } } },
        { QXERR_CONNECTION_FAILURE, std::nullopt },
    };
    TQxRemoteConnection const old_candidate{ false, 5000, "10.0.0.9" };
    for (auto const& [rc, cached_after] : cases)
    {
        SCOPED_TRACE(rc);
        FakeGateways gateways{ { { Local, { { rc, {} } } } } };
        TQxMachineIDList list{ gateways.Query() };
        // The pointer is kept so the test can see that the deleted entry is never written.
        auto const old_entry = list.Add(MachineId);
        old_entry->Add(old_candidate.Host, old_candidate.Port, old_candidate.Enabled);
        // Deletes the machine while its probe's query runs.
        gateways.OnQuery = [&](std::string const&)
        {
            list.Delete(MachineId);
        };

        // The verdict itself is returned unchanged, whatever happened to the entry.
        EXPECT_EQ(list.Check(MachineId, LocalHost, LocalPort, true), rc == QXERR_OK);

        EXPECT_EQ(old_entry->Candidates(), (std::vector<TQxRemoteConnection>{ old_candidate }));
        auto const entry = list.Find(MachineId);
        ASSERT_EQ(entry != nullptr, cached_after.has_value());
        if (entry)
        {
            // A new entry, never the deleted one brought back.
            EXPECT_NE(entry, old_entry);
            EXPECT_EQ(entry->Candidates(), *cached_after);
        }
    }
}

// The machine is forgotten while its resolution runs: the resolution ends normally.
TEST_F(ConnectionsTest, DeletingAMachineWhileItIsResolved)
{
    // The disabled cached candidate makes the resolution ask the gateway. Every query then deletes
    // the machine, including the gateway's own.
    FakeGateways gateways{ { { Gw, { Ack } }, { Local, { Refused } }, { Recv, { Ack } } } };
    TQxMachineIDList list{ gateways.Query() };
    list.Add(MachineId)->Add(LocalHost, LocalPort, false);
    gateways.OnQuery = [&](std::string const&)
    {
        list.Delete(MachineId);
    };
    std::string host;
    std::int32_t port = 0;
    EXPECT_TRUE(ResolveConnectionIP(list, GatewayHost, GatewayPort, MachineId, host, port));
    EXPECT_EQ(Address(host, port), Recv);
    // The old entry went during the gateway's query; the received address's probe made a new one.
    auto const entry = list.Find(MachineId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Candidates(), (std::vector<TQxRemoteConnection>{ { true, RecvPort, RecvHost } }));
}

// MachineIDs match ignoring case, and Add returns the existing entry if there is one. Deleting an
// unknown ID changes nothing. A deleted entry stays usable through a pointer already held, and a
// later Add makes a new one.
TEST_F(ConnectionsTest, EntriesAreFoundAndCreatedOnceIgnoringCaseAndOutliveDelete)
{
    TQxMachineIDList list;
    auto const first = list.Add("{abc-def}");
    EXPECT_EQ(list.Add("{ABC-DEF}"), first);
    EXPECT_EQ(list.Find("{Abc-Def}"), first);
    auto const second = list.Add("{0123}");
    EXPECT_NE(second, first);
    EXPECT_EQ(list.Count(), 2u);

    list.Delete("{none}");
    EXPECT_EQ(list.Count(), 2u);
    list.Delete("{ABC-def}");
    EXPECT_EQ(list.Find("{abc-def}"), nullptr);
    EXPECT_EQ(list.Count(), 1u);
    // Still usable by whoever holds it.
    EXPECT_TRUE(first->Add("h", 1, true));
    EXPECT_EQ(first->Candidates().size(), 1u);
    EXPECT_NE(list.Add("{abc-def}"), first);

    // FreeList empties the list; the held entry keeps its MachineID.
    list.FreeList();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(second->MachineID(), "{0123}");
}

// --- TQxMachineIDConnections

TEST(MachineIDConnectionsTest, AddReplacesEnabledOfTheSameHostIgnoringCaseAndPort)
{
    TQxMachineIDConnections connections{ MachineId };
    EXPECT_EQ(connections.MachineID(), MachineId);
    EXPECT_TRUE(connections.Add("host.EXAMPLE", 80, true));
    EXPECT_TRUE(connections.Add("host.example", 81, false)); // another port: another candidate
    EXPECT_TRUE(connections.Add("other", 80, true));
    EXPECT_FALSE(connections.Add("HOST.example", 80, false));
    EXPECT_FALSE(connections.Add("Other", 80, true));

    std::vector<TQxRemoteConnection> const expected = {
        { false, 80, "host.EXAMPLE" }, // the first spelling stays
        { false, 81, "host.example" },
        { true, 80, "other" },
    };
    EXPECT_EQ(connections.Candidates(), expected);
    // Find returns the candidate's index, ignoring the host's case, or -1 when no candidate has
    // that host and port.
    EXPECT_EQ(connections.Find("HOST.EXAMPLE", 81), 1);
    EXPECT_EQ(connections.Find("OTHER", 80), 2);
    EXPECT_EQ(connections.Find("other", 81), -1);
    EXPECT_EQ(connections.Find("", 0), -1);
}

// FirstEnabled returns the index of the first enabled candidate in list order and writes its host
// and port. With none it writes "" and 0 and returns -1.
TEST(MachineIDConnectionsTest, FirstEnabledInListOrder)
{
    TQxMachineIDConnections connections{ MachineId };
    std::string host = "junk";
    std::int32_t port = 99;
    EXPECT_EQ(connections.FirstEnabled(host, port), -1);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);

    connections.Add("a", 1, false);
    connections.Add("b", 2, true);
    connections.Add("c", 3, true);
    EXPECT_EQ(connections.FirstEnabled(host, port), 1);
    EXPECT_EQ(Address(host, port), "b:2");

    // Disabling b moves the choice to c at index 2.
    connections.Add("b", 2, false);
    EXPECT_EQ(connections.FirstEnabled(host, port), 2);
    EXPECT_EQ(Address(host, port), "c:3");

    connections.Add("c", 3, false);
    host = "junk";
    port = 99;
    EXPECT_EQ(connections.FirstEnabled(host, port), -1);
    EXPECT_EQ(Address(host, port), ":0");

    // Clear empties the candidates, and the same address can be added again as new.
    connections.Clear();
    EXPECT_TRUE(connections.Candidates().empty());
    EXPECT_TRUE(connections.Add("a", 1, true));
}

// The whole road over real loopback gateways: the folder's gateway gives the machine's
// addresses, its local address does not know it, its received address does.
TEST_F(ConnectionsTest, ResolveConnectionIPOverRealGateways)
{
    StartLog();
    test::FakeGateway local;
    test::FakeGateway recv;
    test::FakeGateway gateway;
    std::string const loopback = test::FakeGateway::Host();
    auto const ack = test::BodyOf(
        [&](MemoryStream& s) {
            // The machine's received and local addresses are the recv and local gateways' ports on
            // loopback.
            WriteAckQueryMachineID({ MachineId, loopback, recv.Port(), loopback, local.Port(), "{S-1}" }, s);
        });
    gateway.Reply(ACTION_QUERY_MACHINEID, ACTION_ACK, ack);
    recv.Reply(ACTION_QUERY_MACHINEID, ACTION_ACK, ack);
    // The local gateway answers with INVALID_MACHINEID, so its address is cached disabled.
    local.Reply(
        ACTION_QUERY_MACHINEID,
        ACTION_ERROR,
        test::BodyOf([](MemoryStream& s) { WriteErrorQueryMachineID(QXERR_INVALID_MACHINEID, MachineId, s); }));
    // Installs the query that talks to gateways over the network into the process-wide list,
    // waiting at most 2000 milliseconds per answer.
    InitPeerQueries(PeerQueryTimings{ test::FastEndpointTimings(), std::chrono::milliseconds{ 2000 } });

    std::string host;
    std::int32_t port = 0;
    EXPECT_TRUE(ResolveConnectionIP(loopback, gateway.Port(), MachineId, host, port));
    EXPECT_EQ(Address(host, port), Address(loopback, recv.Port()));
    auto const entry = gQxMachineIDs.Find(MachineId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(
        entry->Candidates(),
        (std::vector<TQxRemoteConnection>{ { false, local.Port(), loopback }, { true, recv.Port(), loopback } }));
    EXPECT_EQ(
        LogTexts({ "QxConnections." }),
        (std::vector<std::string>{ Enter,
                                   Verdict(LocalNotValid, loopback, local.Port()),
                                   Verdict(RecvValid, loopback, recv.Port()),
                                   Leave(true, loopback, recv.Port()) }));

    // Each gateway was asked once over a connection of its own; the next resolution asks nobody.
    EXPECT_EQ(gateway.Received(ACTION_QUERY_MACHINEID).size(), 1u);
    EXPECT_EQ(local.Received(ACTION_QUERY_MACHINEID).size(), 1u);
    EXPECT_EQ(recv.Received(ACTION_QUERY_MACHINEID).size(), 1u);
    EXPECT_TRUE(ResolveConnectionIP(loopback, gateway.Port(), MachineId, host, port));
    EXPECT_EQ(Address(host, port), Address(loopback, recv.Port()));
    // Six messages in all, three of them the queries counted above, so the cached second
    // resolution sent nothing.
    EXPECT_EQ(gateway.Received().size() + local.Received().size() + recv.Received().size(), 6u);

    // Clears the process-wide query and cache for the tests that follow.
    gQxMachineIDs.SetQuery({});
    gQxMachineIDs.FreeList();
}

} // namespace
} // namespace qx
