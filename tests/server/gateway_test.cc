/*
 * Tests the gateway server over real loopback sockets: filing connections by machine and role,
 * machine queries, relaying between connections, keep-alive and identification timeouts, the
 * connection cap, frame memory bounds, clock offsets, the reply senders and the log lines at each
 * level. GatewayTest starts a TQxGateway on a port the system picks, with settings copied from
 * fixture fields, so a test changes those fields and calls Start again. SimulatedMachine clients
 * connect to port_ and read the gateway's replies in order. Most checks end with a fence query
 * whose acknowledgement, with nothing queued before it, shows that no other message was sent
 * first.
 */
#include "server/gateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/envelope.h"
#include "core/frame.h"
#include "core/memory_budget.h"
#include "core/messages.h"
#include "platform/identity.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "tests/server/gateway_harness.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/heap_bytes.h"
#include "tests/support/recording_log.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using test::RandomBytes;
using test::TextBytes;

using namespace std::chrono_literals;
using test::ReceivedMessage;
using test::RecordingLog;
using test::SimulatedMachine;
using test::WaitFor;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;
using test::Since;

// The MachineID every started gateway takes as its own; a connection from this host identified
// under it counts as the own machine, and lower case still matches.
constexpr char const* OwnMachine = "{9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A}";

// Lower-cases byte by byte with std::tolower, enough for the hex digits and braces of a GUID; the
// tests use it to show that IDs and relay targets match without regard to case.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A request relayed to a folder server as any is; file requests are relayed only after the
// folder's access check (the folder services' tests).
constexpr std::int32_t RelayedRequest = ACTION_SEND_FILE_BEGIN;

// What a relayed message carries after its routing header: a record and raw bytes.
Bytes SomeRest()
{
    // The record is written first and the 300 random bytes after it, so a test that receives a
    // relayed message can compare its whole tail with this buffer.
    MemoryStream stream;
    WriteReceiveFile(ReceiveFileRecord{ "{S}", "{F}", "\\music\\song.mp3", false, 0, 0, true }, stream);
    auto const tail = RandomBytes(300, 7);
    stream.Write(tail);
    return stream.Bytes();
}

void ExpectError(std::optional<ReceivedMessage> const& message, std::int32_t action, std::int32_t code)
{
    // ASSERT_* in a void helper returns only from the helper: a missing reply or a wrong action
    // stops the reads here, but the calling test goes on to its next check.
    ASSERT_TRUE(message) << "no reply";
    ASSERT_EQ(message->Action, ACTION_ERROR);
    auto body = MemoryStream(message->Body);
    // The common error header comes first; its action is the one that failed, and the code says
    // why.
    auto const error = ReadError(body);
    EXPECT_EQ(error.Action, action);
    EXPECT_EQ(error.ErrorCode, code);
}

class GatewayTest : public ::testing::Test
{
protected:
    GatewayTest()
    {
        // Every test begins with a gateway on default timings; a test that needs other settings
        // sets the fixture fields and calls Start again.
        Start(DefaultTimings());
    }

    static GatewayTimings DefaultTimings()
    {
        GatewayTimings timings;
        // IdleWait is the time a relay waits for a folder server of its target; the relay rows
        // compare their elapsed time with it to tell a waited error from an immediate one.
        timings.IdleWait = 300ms;
        timings.BusyWait = 2000ms;
        timings.Endpoint = test::FastEndpointTimings();
        return timings;
    }

    void Start(GatewayTimings const& timings)
    {
        // The previous gateway is destroyed before the new settings are built, so no two gateways
        // of one fixture live at once.
        gateway_.reset();
        GatewaySettings settings;
        settings.MachineID = OwnMachine;
        settings.Timings = timings;
        settings.LogLevel = log_level_;
        // The lambda captures this; gateway_ is declared after log_, so it is destroyed before the
        // log it writes to.
        settings.OnLog = [this](int level, std::string_view text)
        {
            log_.Add(level, text);
        };
        settings.ListenAddress = "127.0.0.1";
        settings.AddressCache = &address_cache_;
        settings.MaxConnections = max_connections_;
        settings.BeforeConnectionThread = before_connection_thread_;
        settings.OnFrameHandled = on_frame_handled_;
        gateway_ = std::make_unique<TQxGateway>(std::move(settings));
        // Port 0 lets the system pick a free port; ListeningPort reads the chosen one after Open,
        // and every machine of the test connects to it.
        gateway_->SetPort(0);
        ASSERT_TRUE(gateway_->Open());
        port_ = gateway_->ListeningPort();
    }

    // A connected machine, identified in the role unless the role is empty.
    std::unique_ptr<SimulatedMachine> Machine(
        std::string_view role,
        std::string machine_id = platform::NewGuidText(),
        EndpointTimings timings = test::FastEndpointTimings())
    {
        auto machine = std::make_unique<SimulatedMachine>(port_, std::move(machine_id), timings);
        // EXPECT rather than ASSERT: a failed connect or identification still returns the machine,
        // and the test fails at its next check.
        EXPECT_TRUE(machine->Connect());
        // An empty role leaves the connection unidentified, as the timeout, refusal and
        // unanswered-query tests need.
        if (!role.empty())
        {
            EXPECT_TRUE(machine->IdentifyAndWait(role));
        }
        return machine;
    }

    // A machine whose connection the gateway may close at once (Connect can then see the end
    // before it returns).
    std::unique_ptr<SimulatedMachine> Refused()
    {
        auto machine = std::make_unique<SimulatedMachine>(port_, platform::NewGuidText());
        machine->Connect();
        return machine;
    }

    // The gateway's side of a machine's connection (it must be filed in some role).
    GatewayPeer GatewaySide(SimulatedMachine& machine)
    {
        // The gateway's side of a loopback connection has the machine's local port as its peer
        // port, which tells the connections apart.
        auto const local_port = machine.Endpoint().LocalPort();
        for (auto const& entry : gateway_->Machines().Entries())
        {
            // All three role lists of every entry are searched; an unidentified connection, held
            // in none, ends in the failure below.
            for (TQxCommList* const list : { &entry->ShellList(), &entry->ServerList(), &entry->TransferList() })
            {
                for (auto const& connection : list->All())
                {
                    if (connection->PeerPort() == local_port)
                    {
                        return connection;
                    }
                }
            }
        }
        ADD_FAILURE() << "the gateway holds no connection of " << machine.MachineID();
        return nullptr;
    }

    std::int32_t ReferenceOf(SimulatedMachine& machine)
    {
        // The reference ID the gateway gave this connection; relayed messages carry it so a reply
        // can name the exact connection it answers.
        return gateway_->ReferenceIDOf(GatewaySide(machine));
    }

    // True when the machine's query of its own machine is answered and nothing came before the
    // answer. The gateway handles a connection's messages in order and sends on it in order:
    // the answer is a fence after everything its earlier messages caused, and after anything
    // sent to it before.
    static bool NothingBeforeTheAnswer(SimulatedMachine& machine)
    {
        if (!machine.QueryMachineID(machine.MachineID()))
        {
            return false;
        }
        auto const reply = machine.Next();
        // An error reply instead of the ACK, or any message still queued after the reply, makes
        // the fence fail.
        return reply && reply->Action == ACTION_ACK && machine.Pending() == 0;
    }

    // Member lists Folder's top level, whose two contributors' lists (or empty ones) follow the
    // count, and the fence: every message of the listing has come.
    static void ListTwoContributors(SimulatedMachine& member, std::string const& folder)
    {
        MemoryStream query;
        WriteQueryFileList(QueryFileListRecord{ folder, "\\" }, query);
        ASSERT_TRUE(member.Send(ACTION_QUERY_FILELIST, query));
        for (int message = 0; message < 3; ++message) // the count, then the two lists
        {
            ASSERT_TRUE(member.Next());
        }
        ASSERT_TRUE(NothingBeforeTheAnswer(member));
    }

    // True when a query of a connection that no machine holds goes unanswered. Identifying it
    // afterwards is the fence: the acknowledgement would come after an answer to the query.
    static bool QueryGoesUnanswered(SimulatedMachine& machine)
    {
        // An identified sender would get an ACK or an error for this query whatever the ID, so
        // only a missing filing keeps it silent.
        if (!machine.QueryMachineID(OwnMachine))
        {
            return false;
        }
        // Identifying as SHELL files the connection; Pending() is zero only if no answer to the
        // earlier query was queued ahead of the acknowledgement.
        return machine.IdentifyAndWait("SHELL") && machine.Pending() == 0;
    }

    test::Sandbox sandbox_;
    RecordingLog log_;
    // Level 9 keeps every line; the tests of log levels lower this before calling Start.
    int log_level_ = 9;
    // Zero lets the gateway choose its default cap, as ADefaultCapFollowsTheOpenFileLimit checks
    // at its end.
    std::size_t max_connections_ = 0;
    // Run before each connection's thread starts; a throw from it makes the gateway close that
    // connection and go on, as one test shows.
    std::function<void()> before_connection_thread_;
    // Given each handled frame's clear bytes and its handling time, once the message's answer has
    // gone out.
    std::function<void(std::span<std::uint8_t const>, std::chrono::steady_clock::duration)> on_frame_handled_;
    // Given to the gateway by pointer; the gateway removes a machine's addresses from it when that
    // machine's last SERVER connection goes.
    TQxMachineIDList address_cache_;
    std::unique_ptr<TQxGateway> gateway_;
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Identification

TEST_F(GatewayTest, IdentificationAcceptsBracedGuidsAndFilesTheKnownRoles)
{
    // The connecting machine's own ID in every case; the case's MachineID is only what its
    // identification claims.
    std::string const guid = platform::NewGuidText();
    struct Case
    {
        char const* Name;
        std::string MachineID;
        char const* Role;
        bool Acknowledged;
        std::string_view FiledAs; // empty: the connection stays unknown
    };
    // A GUID padded with blanks is acknowledged and filed under its trimmed form; UNKNOWN in
    // either case, a GUID without braces, other text or nothing is refused with INVALID_MACHINEID;
    // a role other than SHELL, SERVER or TRANSFER is acknowledged but filed nowhere.
    Case const cases[] = {
        { "UNKNOWN", "UNKNOWN", "SHELL", false, {} },
        { "unknown in lower case", "unknown", "SERVER", false, {} },
        { "not a GUID", "MACHINE-1", "SHELL", false, {} },
        { "empty", "", "SHELL", false, {} },
        { "GUID without braces", guid.substr(1, 36), "SHELL", false, {} },
        { "padded GUID", "  " + guid + " ", "SHELL", true, ShellRoleName },
        { "role in lower case", guid, "server", true, ServerRoleName },
        { "transfer", Lower(guid), "Transfer", true, TransferRoleName },
        { "unknown role", platform::NewGuidText(), "OBSERVER", true, {} },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto machine = Machine({}, guid);
        // The empty case goes out as a single blank, which trimming leaves empty, and the case
        // expects it refused.
        ASSERT_TRUE(machine->Identify(c.Role, c.MachineID.empty() ? " " : c.MachineID));
        auto const reply = machine->Next();
        if (c.Acknowledged)
        {
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Action, ACTION_ACK);
        }
        else
        {
            ExpectError(reply, ACTION_WHO_REMOTE_ROLE, QXERR_INVALID_MACHINEID);
        }
        if (c.FiledAs.empty())
        {
            EXPECT_TRUE(QueryGoesUnanswered(*machine));
        }
        else
        {
            EXPECT_TRUE(NothingBeforeTheAnswer(*machine));
        }
        if (!c.FiledAs.empty())
        {
            // Find is handed the untrimmed ID and still finds the entry, whose own ID is the
            // trimmed one.
            auto const entry = gateway_->Machines().Find(c.MachineID);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->MachineID(), std::string{ platform::Trim(c.MachineID) });
            EXPECT_EQ(gateway_->Machines().FindByObject(GatewaySide(*machine)).RoleName, c.FiledAs);
        }
        machine->Disconnect();
        // Each case waits until the list is empty, so the next case, under the same GUID, starts
        // with no entry left over.
        ASSERT_TRUE(WaitFor([&] { return gateway_->Machines().Count() == 0; }));
    }
}

// An identification as SimulatedMachine sends it, of a folder server.
WhoRemoteRoleRecord Announcement(std::string machine_id)
{
    // The local address and port given here are what the acknowledgement and query tests expect
    // back in the stored info.
    return WhoRemoteRoleRecord{ std::move(machine_id), "PC-1", "user", "SERVER", "", 0, "192.168.1.20", 4000 };
}

// The bytes of texts the machine list holds: every entry's MachineID, SessionID and identity.
std::size_t HeldTextBytes(TQxGWMachineIDList const& machines)
{
    // A refused identification that kept any of its texts would raise this sum, which the memory
    // test compares before and after.
    std::size_t bytes = 0;
    for (auto const& entry : machines.Entries())
    {
        auto const info = entry->Info();
        bytes += entry->MachineID().size() + entry->SessionID().size() + info.ComputerName.size() + info.UserID.size() +
            info.RecvAddress.size() + info.LocalAddress.size();
    }
    return bytes;
}

TEST_F(GatewayTest, IdentificationTextsBeyondTheirBoundsAreRefusedAndChangeNothing)
{
    struct Row
    {
        char const* Name;
        // A pointer to member picks which text of the record gets the size under test; Stored
        // picks where an accepted text must show up in the machine's info.
        std::string WhoRemoteRoleRecord::*Field;
        std::size_t Bound;
        std::string TQxGWMachineInfo::*Stored; // none: not kept in the machine's info
    };
    Row const rows[] = {
        { "MachineID", &WhoRemoteRoleRecord::MachineID, MaxIdentifierBytes, nullptr },
        { "ComputerName", &WhoRemoteRoleRecord::ComputerName, MaxComputerNameBytes, &TQxGWMachineInfo::ComputerName },
        { "UserName", &WhoRemoteRoleRecord::UserName, MaxUserNameBytes, &TQxGWMachineInfo::UserID },
        { "RoleName", &WhoRemoteRoleRecord::RoleName, MaxRoleNameBytes, nullptr },
        { "RecvAddress", &WhoRemoteRoleRecord::RecvAddress, MaxAddressBytes, &TQxGWMachineInfo::RecvAddress },
        { "LocalAddress", &WhoRemoteRoleRecord::LocalAddress, MaxAddressBytes, &TQxGWMachineInfo::LocalAddress },
    };
    for (auto const& row : rows)
    {
        for (bool const filed_before : { false, true })
        {
            // Each text is tried at exactly its bound and one byte over it: a text of Bound bytes
            // is accepted, Bound + 1 refused.
            for (std::size_t const size : { row.Bound, row.Bound + 1 })
            {
                SCOPED_TRACE(
                    std::string{ row.Name } + " of " + std::to_string(size) + " bytes" +
                    (filed_before ? ", the connection filed before" : ""));
                bool const refused = size > row.Bound;
                // The MachineID is a GUID padded with blanks, which the gateway trims; a role of
                // any other text is acknowledged and filed nowhere.
                std::string const id = platform::NewGuidText();
                auto record = Announcement(id);
                // A braced GUID is 38 bytes, so a bound of B gets B − 38 blanks after it and only
                // the length can fail it; the other fields are B or B + 1 letters.
                record.*row.Field = row.Field == &WhoRemoteRoleRecord::MachineID ?
                    id + std::string(size - id.size(), ' ') :
                    std::string(size, 'n');

                // Filed before, the connection already holds a SERVER entry under its own ID,
                // whose info must come through the refused re-identification unchanged.
                auto machine = Machine(filed_before ? "SERVER" : "");
                std::shared_ptr<TQxGWMachineID> const previous = gateway_->Machines().Find(machine->MachineID());
                std::optional<TQxGWMachineInfo> const previous_info = previous ?
                    std::optional<TQxGWMachineInfo>{ previous->Info() } :
                    std::nullopt;
                MemoryStream body;
                WriteWhoRemoteRole(record, body);
                ASSERT_TRUE(machine->Send(ACTION_WHO_REMOTE_ROLE, body));
                auto const reply = machine->Next();
                if (refused)
                {
                    ExpectError(reply, ACTION_WHO_REMOTE_ROLE, QXERR_INVALID_MACHINEID);
                    // The claimed ID is never filed, and the count shows that no entry appeared or
                    // went.
                    EXPECT_EQ(gateway_->Machines().Find(id).get(), nullptr);
                    EXPECT_EQ(gateway_->Machines().Count(), filed_before ? 1 : 0);
                    EXPECT_TRUE(log_.Has(
                        2,
                        std::string{
                            "TQxGateway.GWACTION_WHO_REMOTE_ROLE: identification from 127.0.0.1 refused: its " } +
                            row.Name + " is longer than its bound"));
                    if (filed_before)
                    {
                        // Still the folder server of the machine it was, as that machine was.
                        auto const sender = gateway_->Machines().FindByObject(GatewaySide(*machine));
                        EXPECT_EQ(sender.Entry.get(), previous.get());
                        EXPECT_EQ(sender.RoleName, ServerRoleName);
                        EXPECT_EQ(previous->Info(), *previous_info);
                        EXPECT_TRUE(NothingBeforeTheAnswer(*machine));
                    }
                    else
                    {
                        // Unfiled before and refused now, the connection stays unidentified, so
                        // its query gets no answer.
                        EXPECT_TRUE(QueryGoesUnanswered(*machine));
                    }
                }
                else
                {
                    ASSERT_TRUE(reply);
                    EXPECT_EQ(reply->Action, ACTION_ACK);
                    // An over-long role cannot occur here, and a role of any text is filed
                    // nowhere, so that row has no entry to check.
                    if (row.Field != &WhoRemoteRoleRecord::RoleName)
                    {
                        auto const entry = gateway_->Machines().Find(id);
                        ASSERT_NE(entry, nullptr);
                        EXPECT_EQ(entry->MachineID(), id);
                        if (row.Stored != nullptr)
                        {
                            EXPECT_EQ(entry->Info().*row.Stored, record.*row.Field);
                        }
                        EXPECT_EQ(gateway_->Machines().FindByObject(GatewaySide(*machine)).Entry.get(), entry.get());
                    }
                }
                machine->Disconnect();
                ASSERT_TRUE(WaitFor([&] { return gateway_->Machines().Count() == 0; }));
            }
        }
    }
}

TEST_F(GatewayTest, RefusedIdentificationsOfMegabytesOfNamesLeaveTheGatewaysMemoryAsItWas)
{
    log_level_ = 2;
    // The refused connections stay open however long the test takes: only what they leave in
    // memory is measured, never that the gateway closed them.
    auto timings = DefaultTimings();
    timings.IdentifyWait = 1h;
    Start(timings);
    auto const known = Machine("SERVER");
    ASSERT_TRUE(NothingBeforeTheAnswer(*known));
    // Both baselines are taken after the known machine is filed, so only the refused
    // identifications could change them.
    std::size_t const held_before = HeldTextBytes(gateway_->Machines());
    std::size_t const heap_before = test::LiveHeapBytes();

    // Some 14 MiB of names in one compressed frame of a few kilobytes each: within the frame
    // layer's bound on clear bytes, so it arrives whole; three at a time stay within the frame
    // memory budget, so none waits for it. The gateway answers a frame before it gives the
    // frame's memory back: the next three go once every frame has.
    std::size_t const name_bytes = 7 * 512 * 1024;
    auto const identification = [&]
    {
        // Not only ASCII, as names from anywhere are.
        auto record = Announcement(platform::NewGuidText());
        record.ComputerName = "\xC3\xA9" + std::string(name_bytes, 'c');
        record.UserName = "\xC3\xA9" + std::string(name_bytes, 'u');
        record.RecvAddress = "\xC3\xA9" + std::string(name_bytes, 'r');
        record.LocalAddress = "\xC3\xA9" + std::string(name_bytes, 'l');
        MemoryStream body;
        WriteWhoRemoteRole(record, body);
        return body;
    };
    constexpr int Identifications = 24;
    constexpr int AtATime = 3;
    std::vector<std::unique_ptr<SimulatedMachine>> hostile;
    // Eight rounds of three; a round starts only when the frame memory budget is back to zero, so
    // no frame waits for budget.
    for (int sent = 0; sent < Identifications; sent += AtATime)
    {
        SCOPED_TRACE(sent);
        std::size_t const first = hostile.size();
        for (int i = 0; i < AtATime; ++i)
        {
            auto const body = identification();
            // Above 14 MiB clear but below MaxInflatedPayloadSize, so the frame arrives whole and
            // the identification handler has to refuse it on the length of its texts.
            ASSERT_GT(body.Size(), 14u * 1024 * 1024);
            ASSERT_LT(body.Size(), MaxInflatedPayloadSize);
            // The connections stay open, as an attacker keeps them.
            hostile.push_back(Machine({}));
            ASSERT_TRUE(hostile.back()->Send(ACTION_WHO_REMOTE_ROLE, body));
        }
        for (std::size_t i = first; i < hostile.size(); ++i)
        {
            // A long wait, as inflating and reading a frame of this size can take longer than the
            // default wait for a reply.
            ExpectError(hostile[i]->Next(30s), ACTION_WHO_REMOTE_ROLE, QXERR_INVALID_MACHINEID);
        }
        // Refused identifications leave none of their texts in the machine list after any round.
        ASSERT_EQ(HeldTextBytes(gateway_->Machines()), held_before);
        ASSERT_TRUE(WaitFor([] { return FrameMemoryBudget().InUse() == 0; }, 30s));
    }
    EXPECT_EQ(gateway_->Machines().Count(), 1);
    // IdentifyWait of an hour keeps the refused connections open: the known one and all 24 are
    // still counted.
    EXPECT_EQ(gateway_->ConnectionCount(), 1u + Identifications);
    std::size_t const heap_after = test::LiveHeapBytes();
    // The allowed 4 MiB is far below what the 24 × 14 MiB of names would take had any of them been
    // kept.
    EXPECT_LT(heap_after, heap_before + 4 * 1024 * 1024) << heap_before << " bytes before";
}

TEST_F(GatewayTest, TheAcknowledgementCarriesTheMachinesSessionAndThePeerAddress)
{
    // Both connections identify under one ID, so they share one entry and the acknowledgements
    // carry the same SessionID.
    std::string const id = platform::NewGuidText();
    auto shell = Machine({}, id);
    auto server = Machine({}, id);
    std::vector<AckWhoRemoteRoleRecord> acks;
    for (auto* machine : { shell.get(), server.get() })
    {
        machine->Identify(machine == shell.get() ? "SHELL" : "SERVER");
        auto const reply = machine->Next();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->Action, ACTION_ACK);
        auto body = MemoryStream(reply->Body);
        EXPECT_EQ(ReadAck(body), ACTION_WHO_REMOTE_ROLE);
        acks.push_back(ReadAckWhoRemoteRole(body));
    }
    auto const entry = gateway_->Machines().Find(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(platform::IsGuidText(acks[0].SessionID));
    EXPECT_EQ(acks[0].SessionID, entry->SessionID());
    EXPECT_EQ(acks[1].SessionID, entry->SessionID());
    // The announcement's RecvAddress is empty, so the gateway answers with, and stores, the peer's
    // loopback address.
    EXPECT_EQ(acks[0].RecvAddress, "127.0.0.1");

    // Without a RecvAddress the peer address is stored.
    auto const info = entry->Info();
    EXPECT_EQ(info.RecvAddress, "127.0.0.1");
    EXPECT_EQ(info.LocalAddress, "192.168.1.20");
    EXPECT_EQ(info.LocalPort, 4000);
    EXPECT_EQ(info.UserID, "user");
    EXPECT_TRUE(log_.Has(
        8,
        "TQxGateway.GWCmdSendACK: Action=\"ACTION_WHO_REMOTE_ROLE\" SessionID=\"" + entry->SessionID() +
            "\" RecvIP=\"127.0.0.1\""));
    // The level-7 line is written once for each of the two identifications under this ID.
    EXPECT_EQ(log_.CountOf("7 Action:ACTION_WHO_REMOTE_ROLE MachineID:" + id), 2u);
}

TEST_F(GatewayTest, IdentifyingUnderAnotherMachineLeavesTheOldMachine)
{
    std::string const old_id = platform::NewGuidText();
    std::string const new_id = platform::NewGuidText();
    auto machine = Machine("SERVER", old_id);
    // A folder registered by the old ID and its cached address show what re-identifying must
    // clear.
    gateway_->Folders().Register(OwnMachine, "Photos", {}, old_id);
    address_cache_.Add(old_id);

    // The same connection re-identifies under a new ID; the old machine, whose only connection it
    // was, is forgotten with its folders and cached address.
    ASSERT_TRUE(machine->IdentifyAndWait("SHELL", new_id));
    EXPECT_EQ(gateway_->Machines().Find(old_id), nullptr);
    EXPECT_EQ(gateway_->Folders().Count(), 0);
    EXPECT_EQ(address_cache_.Find(old_id), nullptr);
    auto const sender = gateway_->Machines().FindByObject(GatewaySide(*machine));
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender.Entry->MachineID(), new_id);
    EXPECT_EQ(sender.RoleName, ShellRoleName);
}

TEST_F(GatewayTest, TheFirstTwoMessagesCarrySequenceNumbersZeroAndOne)
{
    auto first = Machine({});
    auto second = Machine({});
    first->Identify("SHELL");
    auto const a = first->Next();
    second->Identify("SHELL", "UNKNOWN");
    auto const b = second->Next();
    ASSERT_TRUE(a && b);
    // The numbers run across connections: the first reply the gateway sends gets 0 and the next,
    // an error on another connection, gets 1.
    EXPECT_EQ(a->SeqNo, 0);
    EXPECT_EQ(b->SeqNo, 1);
}

TEST_F(GatewayTest, AFrameObserverSeesEachMessageAfterItsAnswerWentOut)
{
    std::mutex mutex;
    std::vector<std::int32_t> actions;
    std::vector<std::size_t> sent_before; // the gateway's messages sent when each was observed
    on_frame_handled_ = [&](std::span<std::uint8_t const> clear, std::chrono::steady_clock::duration)
    {
        // The observer runs on the gateway's threads, so both vectors are guarded by the mutex the
        // test also takes.
        std::scoped_lock lock{ mutex };
        actions.push_back(ReadEnvelope(clear)->Action);
        // Every message the gateway sends is logged once it went.
        sent_before.push_back(log_.CountOf("TQxGateway.WriteData: LEAVE"));
    };
    // The settings copy the observer at Start, so the gateway is started again after the field is
    // set.
    Start(DefaultTimings());
    auto machine = Machine("SHELL");
    ASSERT_TRUE(NothingBeforeTheAnswer(*machine));
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::scoped_lock lock{ mutex };
            return actions.size() == 2;
        }));
    std::scoped_lock lock{ mutex };
    EXPECT_EQ(actions, (std::vector<std::int32_t>{ ACTION_WHO_REMOTE_ROLE, ACTION_QUERY_MACHINEID }));
    // One send logged when the identification was observed, two at the query: each answer had gone
    // out before the observer saw its message.
    EXPECT_EQ(sent_before, (std::vector<std::size_t>{ 1, 2 }));
}

TEST_F(GatewayTest, AnEncryptingMachineIsUnderstoodAndAnsweredInClear)
{
    auto machine = std::make_unique<SimulatedMachine>(port_, platform::NewGuidText());
    // Connect(true) makes the machine encrypt its frames; its identification must still be read
    // and acknowledged.
    ASSERT_TRUE(machine->Connect(true));
    EXPECT_TRUE(machine->IdentifyAndWait("SHELL"));
}

// ---------------------------------------------------------------------------------------------
// Address queries

TEST_F(GatewayTest, QueryMachineIDAnswersForKnownMachinesOnly)
{
    std::string const target = platform::NewGuidText();
    auto owner = Machine("SERVER", target);
    auto asker = Machine("SHELL");

    // A padded, lower-case target still finds the machine: the lookup trims and ignores case.
    asker->QueryMachineID(" " + Lower(target));
    auto const known = asker->Next();
    ASSERT_TRUE(known);
    ASSERT_EQ(known->Action, ACTION_ACK);
    auto body = MemoryStream(known->Body);
    EXPECT_EQ(ReadAck(body), ACTION_QUERY_MACHINEID);
    auto const entry = gateway_->Machines().Find(target);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(
        ReadAckQueryMachineID(body),
        (AckQueryMachineIDRecord{ target, "127.0.0.1", 0, "192.168.1.20", 4000, entry->SessionID() }));

    std::string const stranger = platform::NewGuidText();
    asker->QueryMachineID(stranger);
    auto const unknown = asker->Next();
    ExpectError(unknown, ACTION_QUERY_MACHINEID, QXERR_INVALID_MACHINEID);
    auto error_body = MemoryStream(unknown->Body);
    // ReadError consumes the common error header so the query's own error record can be read after
    // it.
    ReadError(error_body);
    EXPECT_EQ(ReadErrorQueryMachineID(error_body).MachineID, stranger);
    EXPECT_TRUE(log_.Has(
        8,
        "TQxGateway.GWCmdSendError: Action=\"ACTION_QUERY_MACHINE_ID\" ErrorCode=\"3\" MachineID=\"" + stranger +
            "\""));

    // An unidentified connection gets no answer at all.
    auto anonymous = Machine({});
    EXPECT_TRUE(QueryGoesUnanswered(*anonymous));
}

// ---------------------------------------------------------------------------------------------
// Relaying

TEST_F(GatewayTest, RelayingDeliversRequestsToServersAndRepliesToTheirExactConnection)
{
    std::string const a = platform::NewGuidText();
    std::string const b = platform::NewGuidText();
    std::string const c = platform::NewGuidText();
    auto a1 = Machine("SHELL", a);
    auto a2 = Machine("SHELL", a);
    auto a3 = Machine("TRANSFER", a);
    auto b1 = Machine("SERVER", b);
    auto b2 = Machine("SHELL", b);
    auto c1 = Machine("SHELL", c);
    std::vector<SimulatedMachine*> const everybody{ a1.get(), a2.get(), a3.get(), b1.get(), b2.get(), c1.get() };

    // References are taken while every connection is filed; a3's is kept after it closes so a row
    // can reply to a closed connection.
    auto const ref_a1 = ReferenceOf(*a1);
    auto const ref_a2 = ReferenceOf(*a2);
    auto const ref_a3 = ReferenceOf(*a3);
    auto const ref_c1 = ReferenceOf(*c1);
    a3->Disconnect();
    // The closed connection's reference must be gone from the gateway before a row relies on that.
    ASSERT_TRUE(WaitFor([&] { return gateway_->ReferenceIDs().Connection(ref_a3) == nullptr; }));

    struct Row
    {
        char const* Name;
        SimulatedMachine* From;
        std::string Target;
        std::int32_t Reference;
        SimulatedMachine* To; // none: an error comes back
        std::int32_t Error;
        bool Waits; // the error only after the idle wait
    };
    // Only a request to a known machine without any SERVER connection waits IdleWait before
    // QXERR_NOT_DELIVERED; an unknown target, a closed or foreign reference are answered at once.
    Row const rows[] = {
        { "request to an unknown machine",
          a1.get(),
          platform::NewGuidText(),
          0,
          nullptr,
          QXERR_INVALID_MACHINEID,
          false },
        { "request to a machine without SERVER connection", a1.get(), c, 0, nullptr, QXERR_NOT_DELIVERED, true },
        { "request", a1.get(), b, 0, b1.get(), 0, false },
        { "request naming the target in other case, padded", a2.get(), " " + Lower(b) + " ", 0, b1.get(), 0, false },
        { "reply to the first connection", b1.get(), a, ref_a1, a1.get(), 0, false },
        { "reply to the second connection", b1.get(), a, ref_a2, a2.get(), 0, false },
        { "reply from a SHELL connection", b2.get(), a, ref_a2, a2.get(), 0, false },
        { "reply to a closed connection", b1.get(), a, ref_a3, nullptr, QXERR_NOT_DELIVERED, false },
        { "reply naming another machine's connection", b1.get(), a, ref_c1, nullptr, QXERR_NOT_DELIVERED, false },
        { "reply to an unknown machine",
          b1.get(),
          platform::NewGuidText(),
          ref_a1,
          nullptr,
          QXERR_INVALID_MACHINEID,
          false },
    };
    Bytes const rest = SomeRest();
    std::int32_t action = 43;
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.Name);
        ++action; // every row its own action, which the relay keeps
        auto const start = SteadyClock::now();
        ASSERT_TRUE(row.From->Redirect(action, row.Target, row.Reference, rest));
        if (row.To != nullptr)
        {
            auto const relayed = row.To->Next();
            ASSERT_TRUE(relayed);
            EXPECT_EQ(relayed->Action, action);
            // SplitRelayed separates the routing header the gateway put in front from the bytes
            // relayed as they were sent.
            auto const [header, tail] = test::SplitRelayed(relayed->Body);
            // The receiver sees the sender's ID and reference, not the target's, so its reply can
            // name the sender's exact connection.
            EXPECT_EQ(header.MachineID, row.From->MachineID());
            EXPECT_EQ(header.ReferenceID, ReferenceOf(*row.From));
            EXPECT_NE(header.ReferenceID, 0);
            EXPECT_EQ(tail, rest);
        }
        else
        {
            ExpectError(row.From->Next(), ACTION_GATEWAY_NOTIFICATION, row.Error);
            if (row.Waits)
            {
                EXPECT_GE(Since(start), DefaultTimings().IdleWait);
            }
            else
            {
                EXPECT_LT(Since(start), DefaultTimings().IdleWait);
            }
        }
        // The sender first: its answer comes once this relay's handler has ended.
        EXPECT_TRUE(NothingBeforeTheAnswer(*row.From));
        // Then every machine still connected must hold nothing: no row delivers to anyone but its
        // own target.
        for (auto* machine : everybody)
        {
            if (machine->Connected())
            {
                EXPECT_TRUE(NothingBeforeTheAnswer(*machine)) << machine->MachineID();
            }
        }
    }
    // Five rows deliver, and each delivery logs one level-4 SEND line.
    EXPECT_EQ(log_.CountOf("4 SEND Action:"), 5u);
}

TEST_F(GatewayTest, ARelayedFrameIsCompressedWhenThatHelpsAndNeverEncrypted)
{
    std::string const owner_id = platform::NewGuidText();
    std::error_code ec;
    // A raw socket rather than a SimulatedMachine, so the test can read the header flags of the
    // frames the gateway sends.
    auto raw = platform::Socket::Connect("127.0.0.1", port_, 2000ms, ec);
    ASSERT_FALSE(ec);
    MemoryStream who;
    WriteWhoRemoteRole(WhoRemoteRoleRecord{ owner_id, "PC", "user", "SERVER", "", 0, "", 0 }, who);
    auto const envelope = WriteEnvelope(0, ACTION_WHO_REMOTE_ROLE, who.Bytes());
    ASSERT_TRUE(IOHandlerSendBuffer(raw, false, false, envelope, 2000ms, 46000.5));

    auto receive = [&]() -> std::optional<ReceivedFrame>
    {
        if (raw.WaitReadable(3000ms) != platform::Readiness::Readable)
        {
            return std::nullopt;
        }
        ReceivedFrame frame;
        if (ReceiveFrame(raw, frame, ClientReceiveDumpTitle) != FrameReceiveStatus::Frame)
        {
            return std::nullopt;
        }
        return frame;
    };
    auto const ack = receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Header.Flags & QXFRAME_ENCRYPTED, 0);

    auto requester = Machine("SHELL");
    for (bool const compressible : { true, false })
    {
        // 16 KiB of text compresses and 16 KiB of random bytes does not; the compressed flag must
        // follow that, and the encrypted flag stays clear in both.
        Bytes const block = compressible ? TextBytes(16384) : RandomBytes(16384, 11);
        ASSERT_TRUE(requester->Redirect(ACTION_SEND_FILE_BLOCK, owner_id, 0, block));
        auto frame = receive();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->Header.Flags & QXFRAME_ENCRYPTED, 0);
        EXPECT_EQ((frame->Header.Flags & QXFRAME_COMPRESSED) != 0, compressible);
        std::vector<std::uint8_t> inflated;
        // The clear bytes come from the payload, inflated into the buffer when the frame is
        // compressed; they hold the envelope whose body ends with the block.
        auto const clear = DecodeFrame(frame->Header, frame->Payload(), inflated);
        auto const message = ReadEnvelope(clear);
        ASSERT_TRUE(message);
        EXPECT_EQ(test::SplitRelayed(message->Body.Bytes()).Rest, block);
    }
}

TEST_F(GatewayTest, ARelayWaitingForItsTargetDelaysNoOtherConnection)
{
    // The relay would wait a minute: anything done well within that was not held up by it.
    auto timings = DefaultTimings();
    timings.IdleWait = 60000ms;
    Start(timings);

    std::string const late = platform::NewGuidText();
    std::string const owner = platform::NewGuidText();
    auto late_shell = Machine("SHELL", late);
    auto owner_server = Machine("SERVER", owner);
    auto waiting = Machine("SHELL");
    auto const start = SteadyClock::now();
    ASSERT_TRUE(waiting->Redirect(RelayedRequest, late, 0, SomeRest()));
    auto& late_servers = gateway_->Machines().Find(late)->ServerList();
    // Waiting() reaching 1 shows the relay is parked on the late machine's server list rather than
    // still on its way.
    ASSERT_TRUE(WaitFor([&] { return late_servers.Waiting() == 1; }));

    // Others identify, query and relay meanwhile.
    auto const others_start = SteadyClock::now();
    auto newcomer = Machine("SHELL");
    EXPECT_TRUE(NothingBeforeTheAnswer(*newcomer));
    ASSERT_TRUE(newcomer->Redirect(RelayedRequest, owner, 0, SomeRest()));
    EXPECT_TRUE(owner_server->Next());
    ASSERT_TRUE(late_shell->Redirect(RelayedRequest, owner, 0, SomeRest()));
    EXPECT_TRUE(owner_server->Next());
    // Far below the 60 s IdleWait, so neither the identification, the query nor the two relays
    // queued behind the parked relay.
    EXPECT_LT(Since(others_start), 30s);
    EXPECT_EQ(late_servers.Waiting(), 1);

    // The target's folder server arrives: the waiting relay takes it at once, but only after
    // the server has its acknowledgement.
    auto late_server = Machine("SERVER", late);
    // The parked relay is delivered once the server is filed; Machine() already took its
    // acknowledgement, so the relayed request is the next message.
    auto const relayed = late_server->Next();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->Action, RelayedRequest);
    EXPECT_LT(Since(start), 30s);
    // No error went back for the delivered request.
    EXPECT_TRUE(NothingBeforeTheAnswer(*waiting));
}

TEST_F(GatewayTest, ARequestToAMachineWhoseLastFolderServerWentIsAnsweredAtOnce)
{
    // The relay would wait a minute: an answer well within that did not wait.
    auto timings = DefaultTimings();
    timings.IdleWait = 60000ms;
    Start(timings);

    std::string const target = platform::NewGuidText();
    auto target_server = Machine("SERVER", target);
    auto target_shell = Machine("SHELL", target);
    auto requester = Machine("SHELL");
    ASSERT_TRUE(requester->Redirect(RelayedRequest, target, 0, SomeRest()));
    // The first request is delivered, so the machine has had a folder server before it goes.
    ASSERT_TRUE(target_server->Next());

    // Its QxLib stays connected, so the gateway still holds the machine.
    target_server->Disconnect();
    auto const entry = gateway_->Machines().Find(target);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(WaitFor([&] { return entry->ServerList().Count() == 0; }));
    // The same entry remains, held by the SHELL connection.
    ASSERT_EQ(gateway_->Machines().Find(target), entry);

    auto const start = SteadyClock::now();
    ASSERT_TRUE(requester->Redirect(RelayedRequest, target, 0, SomeRest()));
    // The last folder server having gone, the request fails at once with INVALID_MACHINEID rather
    // than waiting as one to a machine without a server does.
    ExpectError(requester->Next(), ACTION_GATEWAY_NOTIFICATION, QXERR_INVALID_MACHINEID);
    EXPECT_LT(Since(start), 30s);
    // Nothing is relayed to the machine's remaining SHELL connection.
    EXPECT_EQ(target_shell->Pending(), 0u);

    // A folder server of the machine that comes back takes requests again.
    auto back = Machine("SERVER", target);
    ASSERT_TRUE(requester->Redirect(RelayedRequest, target, 0, SomeRest()));
    auto const relayed = back->Next();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->Action, RelayedRequest);
    EXPECT_TRUE(NothingBeforeTheAnswer(*requester));
}

TEST_F(GatewayTest, ClosingTheGatewayCancelsWaitingRelaysAndJoinsPromptly)
{
    auto timings = DefaultTimings();
    timings.IdleWait = 60000ms;
    Start(timings);
    std::string const target = platform::NewGuidText();
    auto target_shell = Machine("SHELL", target);
    std::vector<std::unique_ptr<SimulatedMachine>> waiting;
    for (int i = 0; i < 4; ++i)
    {
        waiting.push_back(Machine("SHELL"));
        ASSERT_TRUE(waiting.back()->Redirect(RelayedRequest, target, 0, SomeRest()));
    }
    auto const& target_servers = gateway_->Machines().Find(target)->ServerList();
    // Four relays are parked on the target's server list before Close.
    ASSERT_TRUE(WaitFor([&] { return target_servers.Waiting() == 4; }));

    // Far within the minute the relays would wait.
    auto const start = SteadyClock::now();
    // Close cancels the parked relays instead of waiting out their minute, and joins its threads.
    gateway_->Close();
    EXPECT_LT(Since(start), 30s);
    EXPECT_FALSE(gateway_->Active());

    // And it opens again with working relays.
    ASSERT_TRUE(gateway_->Open());
    // Open binds port 0 again, so the port may differ and port_ is read anew for the machines
    // below.
    port_ = gateway_->ListeningPort();
    auto server = Machine("SERVER", target);
    auto requester = Machine("SHELL");
    ASSERT_TRUE(requester->Redirect(RelayedRequest, target, 0, SomeRest()));
    EXPECT_TRUE(server->Next());
}

// ---------------------------------------------------------------------------------------------
// Connections: keep-alive and loss

TEST_F(GatewayTest, KeepAlivesHoldAConnectionThatASilentOneLoses)
{
    auto timings = DefaultTimings();
    // Ten keep-alive periods: a loaded machine may hold the live machine's thread back for a few.
    timings.Endpoint.ServerIdleLimit = 1000ms;
    Start(timings);

    auto alive_timings = test::FastEndpointTimings();
    // The live machine sends a keep-alive after 100 ms of quiet, well within the 1 s limit; the
    // silent one would wait a minute, so the gateway closes it.
    alive_timings.ClientKeepAliveAfter = 100ms;
    auto silent_timings = test::FastEndpointTimings();
    silent_timings.ClientKeepAliveAfter = 60000ms;
    std::string const silent_id = platform::NewGuidText();
    auto alive = Machine("SHELL", platform::NewGuidText(), alive_timings);
    auto silent = Machine("SHELL", silent_id, silent_timings);

    EXPECT_TRUE(WaitFor([&] { return !silent->Connected(); }));
    // The silent machine's entry goes once its only connection is closed.
    EXPECT_TRUE(WaitFor([&] { return gateway_->Machines().Find(silent_id) == nullptr; }));
    // The live connection is the older one and went through the same idle checks: had they
    // closed it, its query would go unanswered.
    EXPECT_TRUE(NothingBeforeTheAnswer(*alive));
    EXPECT_TRUE(alive->Connected());
}

TEST_F(GatewayTest, LosingTheLastServerConnectionForgetsTheMachinesFoldersAndAddresses)
{
    std::string const id = platform::NewGuidText();
    std::string const other = platform::NewGuidText();
    std::string const folder = platform::NewGuidText();
    auto server = Machine("SERVER", id);
    auto shell = Machine("SHELL", id);
    auto other_server = Machine("SERVER", other);
    gateway_->Folders().Register(folder, "Photos", {}, id);
    gateway_->Folders().Register(folder, "Photos", {}, other);
    address_cache_.Add(id);
    address_cache_.Add(other);
    auto const entry = gateway_->Machines().Find(id);

    // A SHELL connection goes: nothing else changes.
    shell->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return entry->ShellList().Count() == 0; }));
    // Both machines still contribute to the folder after the SHELL connection goes.
    EXPECT_EQ(gateway_->Folders().Find(folder)->MachineIDs().size(), 2u);
    EXPECT_NE(address_cache_.Find(id), nullptr);

    // The last SERVER connection goes while a SHELL one stays: the machine's folders and
    // addresses go, the machine stays known to that connection.
    auto shell2 = Machine("SHELL", id);
    server->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return entry->ServerList().Count() == 0; }));
    ASSERT_TRUE(WaitFor([&] { return address_cache_.Find(id) == nullptr; }));
    // The addresses go first, then the folders, on the connection's own thread.
    EXPECT_TRUE(
        WaitFor([&] { return gateway_->Folders().Find(folder)->MachineIDs() == std::vector<std::string>{ other }; }));
    EXPECT_NE(address_cache_.Find(other), nullptr);
    EXPECT_EQ(gateway_->Machines().Find(id), entry);
    EXPECT_TRUE(NothingBeforeTheAnswer(*shell2));
    // The cleanup runs once, for the last SERVER connection and not for any SHELL one.
    EXPECT_EQ(
        log_.CountOf("It's the last connection with this machine. Deleting all known IP addresses and "
                     "unregistering all machine's folders"),
        1u);

    // Its last connection goes: the entry goes.
    shell2->Disconnect();
    EXPECT_TRUE(WaitFor([&] { return gateway_->Machines().Find(id) == nullptr; }));
    EXPECT_NE(gateway_->Machines().Find(other), nullptr);
}

TEST_F(GatewayTest, AConnectionReportedLostTwiceIsHandledOnce)
{
    std::string const id = platform::NewGuidText();
    auto server = Machine("SERVER", id);
    auto shell = Machine("SHELL", id);
    auto const connection = GatewaySide(*shell);
    // Reporting the loss directly takes the SHELL connection off its list while its socket stays
    // open.
    gateway_->Disconnected(connection);
    EXPECT_EQ(gateway_->Machines().Find(id)->ShellList().Count(), 0);
    EXPECT_EQ(gateway_->Machines().Find(id)->ServerList().Count(), 1);
    // The real loss is the second report.
    shell->Disconnect();
    // Two LEAVE lines: the direct report, then the one for the real disconnect, which finds the
    // connection already removed.
    ASSERT_TRUE(WaitFor([&] { return log_.CountOf("TQxGateway.Disconnected: LEAVE") == 2; }));
    EXPECT_EQ(gateway_->Machines().Find(id)->ServerList().Count(), 1);
    EXPECT_TRUE(NothingBeforeTheAnswer(*server));
    // The removal line is logged once, so the second report removed nothing again.
    EXPECT_EQ(log_.CountOf("- Removing from lists"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(GatewayTest, AnEnvelopeAnnouncingMoreBodyThanItCarriesIsDroppedWithoutReply)
{
    auto machine = Machine("SHELL");
    MemoryStream query;
    WriteQueryMachineID(QueryMachineIDRecord{ OwnMachine }, query);
    auto envelope = WriteEnvelope(7, ACTION_QUERY_MACHINEID, query.Bytes());
    // Cutting five bytes leaves the envelope announcing more body than it carries, so reading it
    // throws a stream error.
    envelope.resize(envelope.size() - 5);
    ASSERT_TRUE(machine->SendRaw(envelope));
    // The connection goes on, and nothing came back for the dropped message.
    EXPECT_TRUE(NothingBeforeTheAnswer(*machine));
    EXPECT_TRUE(log_.Has(1, "TQxGateway.DataAvailable: EXCEPTION -> Stream read error"));
    EXPECT_TRUE(machine->Connected());
}

TEST_F(GatewayTest, APeerCannotClaimItsOwnConnectionLost)
{
    std::string const id = platform::NewGuidText();
    auto machine = Machine("SERVER", id);
    // The peer's own ACTION_CONNECTION_LOST changes nothing: the connection stays and its machine
    // stays filed.
    ASSERT_TRUE(machine->Send(ACTION_CONNECTION_LOST));
    EXPECT_TRUE(NothingBeforeTheAnswer(*machine));
    EXPECT_NE(gateway_->Machines().Find(id), nullptr);
}

TEST_F(GatewayTest, AnUnreadableRequestIsAnsweredWithTheExceptionCode)
{
    auto machine = Machine("SHELL");
    // Bytes neither record reader can parse; both actions are answered with QXERR_EXCEPTION and
    // logged once each, the second as a relay.
    Bytes const garbage{ 0x06, 0x03, 'a', 'b' };
    for (std::int32_t const action : { ACTION_QUERY_MACHINEID, ACTION_RECEIVE_FILE })
    {
        ASSERT_TRUE(machine->Send(action, garbage));
        ExpectError(machine->Next(), ACTION_GATEWAY_NOTIFICATION, QXERR_EXCEPTION);
    }
    EXPECT_EQ(log_.CountOf("1 ERROR. TQxGateway.GWACTION_QUERY_MACHINEID - Error:"), 1u);
    EXPECT_EQ(log_.CountOf("1 ERROR. TQxGateway.GWACTION_COMMON_REDIRECT. Action:ACTION_RECEIVE_FILE Error:"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Hostile peers

TEST_F(GatewayTest, AConnectionThatDoesNotIdentifyItselfInTimeIsClosed)
{
    auto timings = DefaultTimings();
    timings.IdentifyWait = 300ms;
    Start(timings);
    auto silent = Machine({});
    auto honest = Machine("SHELL");
    auto late = Machine({});
    ASSERT_TRUE(late->QueryMachineID(OwnMachine)); // messages before identification do not count
    ASSERT_TRUE(WaitFor([&] { return !silent->Connected() && !late->Connected(); }));
    // Exactly the two unidentified connections are closed with this line; the honest one,
    // identified at once, stays.
    ASSERT_TRUE(WaitFor([&] { return log_.CountOf("closed: not identified within 300 ms") == 2; }));
    // The identified connection was accepted as early and stays.
    EXPECT_TRUE(honest->Connected());
    EXPECT_TRUE(NothingBeforeTheAnswer(*honest));
}

TEST_F(GatewayTest, AConnectionBeyondTheCapIsClosedAtOnceWithALine)
{
    max_connections_ = 2;
    Start(DefaultTimings());
    EXPECT_EQ(gateway_->MaxConnections(), 2u);
    auto first = Machine("SERVER");
    auto second = Machine("SHELL");
    auto third = Refused();
    ASSERT_TRUE(WaitFor([&] { return !third->Connected(); }));
    // The third is refused as the gateway already holds two connections.
    EXPECT_TRUE(log_.Has(1, "Connection from 127.0.0.1 closed: the gateway holds 2 connections, its most"));
    EXPECT_TRUE(NothingBeforeTheAnswer(*first));

    // A place that frees up is taken again.
    std::string const first_id = first->MachineID();
    // Destroying the first machine closes its connection; its place is free once the gateway
    // forgets the machine.
    first.reset();
    ASSERT_TRUE(WaitFor([&] { return gateway_->Machines().Find(first_id) == nullptr; }));
    auto fourth = Machine("SHELL");
    EXPECT_TRUE(NothingBeforeTheAnswer(*fourth));
    EXPECT_TRUE(NothingBeforeTheAnswer(*second));
}

TEST_F(GatewayTest, ADefaultCapFollowsTheOpenFileLimit)
{
    struct Case
    {
        std::uint64_t Limit;
        std::size_t Cap;
    };
    // The rows expect the limit less a quarter of it but at most 1024 (1024 gives 768, 4096 gives
    // 3072, 20000 gives 18976), with 16 as floor and 30000 as ceiling.
    Case const cases[] = {
        { 0, 16 }, { 20, 16 }, { 1024, 768 }, { 4096, 3072 }, { 20000, 18976 }, { 1048576, 30000 },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(DefaultMaxConnections(c.Limit), c.Cap) << c.Limit;
    }
    // A max_connections_ of zero gives the gateway the default taken from the process's open file
    // limit.
    EXPECT_EQ(gateway_->MaxConnections(), DefaultMaxConnections());
}

TEST_F(GatewayTest, AConnectionWhoseThreadCannotStartIsClosedAndTheGatewayGoesOn)
{
    // The first connection's thread fails to start, the second one's allocation fails.
    std::atomic<int> calls = 0;
    before_connection_thread_ = [&calls]
    {
        // The first call throws system_error, the second bad_alloc, later calls return: the third
        // connection must be served.
        int const call = ++calls;
        if (call == 1)
        {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        if (call == 2)
        {
            throw std::bad_alloc();
        }
    };
    Start(DefaultTimings());
    auto refused = Refused();
    ASSERT_TRUE(WaitFor([&] { return !refused->Connected(); }));
    auto also_refused = Refused();
    ASSERT_TRUE(WaitFor([&] { return !also_refused->Connected(); }));
    auto machine = Machine("SHELL");
    EXPECT_TRUE(NothingBeforeTheAnswer(*machine));
    // Three calls, one per connection, the two refused ones included.
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(GatewayTest, AFrameInflatingToTheLargestSizeIsHandledAndItsMemoryGivenBack)
{
    auto hostile = Machine({});
    // All zeros: a few kilobytes on the wire, 16 MiB once inflated.
    Bytes const bomb(MaxInflatedPayloadSize - 64, 0);
    // Sent before identifying, so the large query gets no answer and the acknowledgement below is
    // the next message.
    ASSERT_TRUE(hostile->Send(ACTION_QUERY_MACHINEID, bomb));
    // Handled in order: once this one is acknowledged, the large frame is done with.
    ASSERT_TRUE(hostile->IdentifyAndWait("SHELL"));
    // (The acknowledgement leaves while its own small frame still holds a little.)
    EXPECT_TRUE(WaitFor([] { return FrameMemoryBudget().InUse() == 0; }));
    EXPECT_TRUE(NothingBeforeTheAnswer(*hostile));
}

// ---------------------------------------------------------------------------------------------
// Clock offsets

TEST_F(GatewayTest, OnlyAPlausibleSendTimeSetsTheClockOffset)
{
    auto const now = std::chrono::system_clock::now();
    // The machine's clock runs an hour behind the gateway's, so its send times give an offset of
    // one hour.
    platform::ManualClock behind(now - 1h, SteadyClock::now());
    std::string const id = platform::NewGuidText();
    auto machine = std::make_unique<SimulatedMachine>(port_, id, test::FastEndpointTimings(), behind);
    ASSERT_TRUE(machine->Connect());
    ASSERT_TRUE(machine->IdentifyAndWait("SHELL"));
    ASSERT_TRUE(NothingBeforeTheAnswer(*machine));
    auto const entry = gateway_->Machines().Find(id);
    // Offsets are in days: one hour is 1/24, and the tolerance hour / 60 is one minute.
    double const hour = 1.0 / 24;
    EXPECT_NEAR(entry->ClockOffset(), hour, hour / 60);

    MemoryStream query;
    WriteQueryMachineID(QueryMachineIDRecord{ id }, query);
    // NaN, infinity, zero and huge send times are all implausible: each query is still answered,
    // but the offset stays an hour.
    for (double const send_time :
         { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0, -1e300, 1e300 })
    {
        // Rewound so each NotifyEvent reads the same query from its start.
        query.Seek(0);
        gateway_->NotifyEvent(GatewaySide(*machine), 1, ACTION_QUERY_MACHINEID, query, send_time);
        EXPECT_NEAR(entry->ClockOffset(), hour, hour / 60) << send_time;
        EXPECT_TRUE(machine->Next());
    }
}

// ---------------------------------------------------------------------------------------------
// The gateway's own machine

TEST(IsThisHostAddressTest, LoopbackAddressesAreThisHostAndOthersAreNot)
{
    struct Case
    {
        char const* Host;
        bool Local;
    };
    // Any 127.x.x.x address, ::1 and the IPv4-mapped loopback count; other addresses, the
    // unspecified ones, names and empty text do not.
    Case const cases[] = {
        { "127.0.0.1", true },    { "127.10.20.30", true },
        { "::1", true },          { "::ffff:127.0.0.1", true },
        { "203.0.113.5", false }, { "198.51.100.7", false },
        { "2001:db8::1", false }, { "0.0.0.0", false },
        { "::", false },          { "", false },
        { "localhost", false },   { "not an address", false },
    };
    for (auto const& [host, local] : cases)
    {
        EXPECT_EQ(IsThisHostAddress(host), local) << host;
    }
}

TEST_F(GatewayTest, OnlyAConnectionOfThisHostUnderTheGatewaysMachineIDIsTheOwnMachine)
{
    // Lower-cased, the gateway's own ID still matches, and the connection comes from this host.
    auto own = Machine("SERVER", Lower(OwnMachine));
    auto other = Machine("SERVER");
    auto anonymous = Machine({});
    anonymous->Identify("SHELL", "UNKNOWN");
    ExpectError(anonymous->Next(), ACTION_WHO_REMOTE_ROLE, QXERR_INVALID_MACHINEID);
    EXPECT_TRUE(gateway_->IsOwnMachineConnection(GatewaySide(*own)));
    EXPECT_FALSE(gateway_->IsOwnMachineConnection(GatewaySide(*other)));
    // A null connection is never the own machine.
    EXPECT_FALSE(gateway_->IsOwnMachineConnection(nullptr));
    // The anonymous one's identification was refused, so the gateway holds it nowhere.
    EXPECT_EQ(gateway_->Machines().Count(), 2);
}

// ---------------------------------------------------------------------------------------------
// Replies and the folder services' seam

TEST_F(GatewayTest, EveryReplySenderWritesItsRecordAndLogsItsLine)
{
    auto machine = Machine("SHELL");
    auto const connection = GatewaySide(*machine);
    // Reads a folder id (key 112) from a detail record that has no reader of its own.
    auto folder_of = [](MemoryStream& body)
    {
        std::string folder;
        ReadRecord(
            body,
            [&](ValueReader& reader, std::int32_t key)
            {
                if (key != QXTAG_FOLDERID)
                {
                    return false;
                }
                folder = reader.ReadString();
                return true;
            });
        return folder;
    };
    struct Row
    {
        std::function<bool()> Send;
        std::int32_t Action; // ACK or ERROR
        std::int32_t Of; // the acknowledged or failed action
        std::function<void(MemoryStream&)> Check;
        std::string Line;
    };
    AckQueryMachineIDRecord const machine_ack{ "{M}", "203.0.113.5", 3215, "192.168.1.20", 4000, "{S}" };
    // Each row calls one sender straight on the gateway side and reads the reply on the machine's
    // side: the action, the acknowledged or failed action and the record must match, and the
    // sender's level-8 line must be logged.
    std::vector<Row> const rows = {
        { [&] { return gateway_->GWCmdSendACK(connection, machine_ack); },
          ACTION_ACK,
          ACTION_QUERY_MACHINEID,
          [&](MemoryStream& body) { EXPECT_EQ(ReadAckQueryMachineID(body), machine_ack); },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_QUERY_MACHINEID\" MachineID=\"{M}\" Recv=\"203.0.113.5:3215\" "
          "Local=\"192.168.1.20:4000\" SessionID=\"{S}\"" },
        { [&] {
             return gateway_->GWCmdSendACK(connection, AckLogonToFolderRecord{ "{F}", true });
         },
          ACTION_ACK,
          ACTION_LOGON_TO_FOLDER,
          [](MemoryStream& body) {
              EXPECT_EQ(ReadAckLogonToFolder(body), (AckLogonToFolderRecord{ "{F}", true }));
          },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_LOGON_TO_FOLDER\" FolderID=\"{F}\" LogonAsPublisher=\"True\"" },
        { [&] {
             return gateway_->GWCmdSendACK(connection, AckRegisterFolderRecord{ "{F}", "{S}" });
         },
          ACTION_ACK,
          ACTION_REGISTER_FOLDER,
          [](MemoryStream& body) {
              EXPECT_EQ(ReadAckRegisterFolder(body), (AckRegisterFolderRecord{ "{F}", "{S}" }));
          },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_REGISTER_FOLDER\" FolderID=\"{F}\" SessionID=\"{S}\"" },
        { [&] { return gateway_->GWCmdSendACK(connection, AckUnregisterFolderRecord{ "{F}" }); },
          ACTION_ACK,
          ACTION_UNREGISTER_FOLDER,
          [&](MemoryStream& body) { EXPECT_EQ(folder_of(body), "{F}"); },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_UNREGISTER_FOLDER\" FolderID=\"{F}\"" },
        { [&] {
             return gateway_->GWCmdSendACK(connection, AckFindFolderRecord{ "{F}", "Photos", "{M}" });
         },
          ACTION_ACK,
          ACTION_FIND_FOLDER,
          [](MemoryStream& body) {
              EXPECT_EQ(ReadAckFindFolder(body), (AckFindFolderRecord{ "{F}", "Photos", "{M}" }));
          },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_FIND_FOLDER\" FolderID=\"{F}\" FolderName=\"Photos\" "
          "MachineID=\"{M}\"" },
        { [&] {
             return gateway_->GWCmdSendACK(connection, AckFileListMD5Record{ "{F}", "\\", false });
         },
          ACTION_ACK,
          ACTION_FILELIST_MD5,
          [](MemoryStream& body) {
              EXPECT_EQ(ReadAckFileListMD5(body), (AckFileListMD5Record{ "{F}", "\\", false }));
          },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_FILELIST_MD5\" FolderID=\"{F}\" RelativePath=\"\\\" "
          "UpdateOrder=\"False\"" },
        { [&] {
             return gateway_->GWCmdSendACK(connection, AckFileListSendRecord{ "{F}", "\\a\\", "0f" });
         },
          ACTION_ACK,
          ACTION_FILELIST_SEND,
          [](MemoryStream& body) {
              EXPECT_EQ(ReadAckFileListSend(body), (AckFileListSendRecord{ "{F}", "\\a\\", "0f" }));
          },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_FILELIST_SEND\" FolderID=\"{F}\" RelativePath=\"\\a\\\" "
          "MD5=\"0f\"" },
        { [&] { return gateway_->GWCmdSendACK(connection, AckQueryFileListRecord{ 3 }); },
          ACTION_ACK,
          ACTION_QUERY_FILELIST,
          [](MemoryStream& body) { EXPECT_EQ(ReadAckQueryFileList(body).MachineCount, 3); },
          "TQxGateway.GWCmdSendACK: Action=\"ACTION_QUERY_FILELIST\" MachineCount=\"3\"" },
        { [&] { return gateway_->GWCmdSendError(connection, ACTION_GATEWAY_NOTIFICATION, QXERR_NOT_DELIVERED); },
          ACTION_ERROR,
          ACTION_GATEWAY_NOTIFICATION,
          [](MemoryStream& body) { EXPECT_EQ(body.Remaining(), 0u); },
          "TQxGateway.GWCmdSendError: Action=\"ACTION_GATEWAY_NOTIFICATION\" ErrorCode=\"13\"" },
        { [&] { return gateway_->GWCmdSendError(connection, ACTION_LOGON_TO_FOLDER, QXERR_DENIED, "{F}"); },
          ACTION_ERROR,
          ACTION_LOGON_TO_FOLDER,
          [&](MemoryStream& body) { EXPECT_EQ(folder_of(body), "{F}"); },
          "TQxGateway.GWCmdSendError: Action=\"ACTION_LOGON_TO_FOLDER\" ErrorCode=\"15\" FolderID=\"{F}\"" },
        { [&] { return gateway_->GWCmdSendError(connection, ACTION_REGISTER_FOLDER, QXERR_PENDING, "{F}"); },
          ACTION_ERROR,
          ACTION_REGISTER_FOLDER,
          [&](MemoryStream& body) { EXPECT_EQ(folder_of(body), "{F}"); },
          "TQxGateway.GWCmdSendError: Action=\"ACTION_REGISTER_FOLDER\" ErrorCode=\"14\" FolderID=\"{F}\"" },
        { [&] { return gateway_->GWCmdSendError(connection, ACTION_FIND_FOLDER, QXERR_FOLDERID_NOT_FOUND, "{F}"); },
          ACTION_ERROR,
          ACTION_FIND_FOLDER,
          [](MemoryStream& body) {
              // The error record for a folder search carries the given text both as folder id and
              // as folder name.
              EXPECT_EQ(ReadErrorFindFolder(body), (ErrorFindFolderRecord{ "{F}", "{F}" }));
          },
          "TQxGateway.GWCmdSendError: Action=\"ACTION_FIND_FOLDER\" ErrorCode=\"5\" FolderID=\"{F}\" "
          "FolderName=\"{F}\"" },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.Line);
        ASSERT_TRUE(row.Send());
        auto const reply = machine->Next();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->Action, row.Action);
        auto body = MemoryStream(reply->Body);
        if (row.Action == ACTION_ACK)
        {
            EXPECT_EQ(ReadAck(body), row.Of);
        }
        else
        {
            EXPECT_EQ(ReadError(body).Action, row.Of);
        }
        row.Check(body);
        EXPECT_TRUE(log_.Has(8, row.Line));
    }
}

TEST_F(GatewayTest, DispatchLogsTheSenderAndTheSteps)
{
    std::string const id = platform::NewGuidText();
    auto machine = Machine("SERVER", id);
    auto const reference = ReferenceOf(*machine);
    ASSERT_TRUE(NothingBeforeTheAnswer(*machine));
    // The answer leaves before the handler's last line.
    ASSERT_TRUE(WaitFor([&] { return log_.Has(8, "TQxGateway.GWACTION_QUERY_MACHINEID: LEAVE"); }));
    char hex[16];
    // The reference goes out as eight upper-case hex digits after $, as the gateway's Sender field
    // shows it: reference 26 gives 0000001A.
    std::snprintf(hex, sizeof hex, "%.8X", static_cast<unsigned>(reference));
    // Two messages received from this connection: its identification and the fence query.
    EXPECT_EQ(log_.CountOf(std::string{ "1 Received From: 127.0.0.1 - Sender:$" } + hex + " Action:"), 2u);
    EXPECT_TRUE(
        log_.Has(7, std::string{ "Sender:$" } + hex + " Packet:1 was sent by MachineID:" + id + " RoleName:SERVER"));
    EXPECT_TRUE(log_.Has(8, "TQxGateway.GWACTION_QUERY_MACHINEID: ENTER"));
    EXPECT_TRUE(WaitFor([&] { return log_.Has(8, "TQxGateway.NotifyEvent -> GWACTION_WHO_REMOTE_ROLE: After"); }));
    EXPECT_EQ(log_.CountOf("5 TQxGateway.WriteData: N=1, "), 1u);
}

// True when Run stands in Lines as consecutive lines.
bool HasRun(std::vector<std::string> const& lines, std::vector<std::string> const& run)
{
    // std::search finds the run only as consecutive lines, so any line in between breaks the
    // match.
    return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// FindByObject's lines for a connection held in the role list of Held ("SHELL", "SERVER",
// "TRANSFER") of the machine at Index among Machines, or held by none (Held empty).
std::vector<std::string> FindByObjectRun(
    std::vector<std::string> const& machines,
    std::size_t index,
    std::string_view held)
{
    std::string const head = "8 TQxGWMachineIDList.FindByObject: ";
    std::vector<std::string> run{ head + "ENTER" };
    // Role names paired with the lock names FindByObject logs, in the order it checks them.
    std::pair<std::string_view, char const*> const roles[] = {
        { "SHELL", "LockShellList" },
        { "SERVER", "LockMonitorList" },
        { "TRANSFER", "LockTransferList" },
    };
    // Every entry before the holding one has all three lists locked and left; at the holding one
    // the run ends with LEAVE and the list's 1-based place, so index 1 in TRANSFER gives "LEAVE
    // (3)".
    for (std::size_t i = 0; i < machines.size(); ++i)
    {
        run.push_back(head + "Index=" + std::to_string(i) + " MachineID=" + machines[i]);
        for (std::size_t role = 0; role < 3; ++role)
        {
            run.push_back(head + "Locking " + roles[role].second + ": Before");
            run.push_back(head + "Locking " + roles[role].second + ": After");
            if (i == index && roles[role].first == held)
            {
                run.push_back(head + "LEAVE (" + std::to_string(role + 1) + ")");
                return run;
            }
        }
    }
    // With no holder, every entry's three lists are walked and a plain LEAVE closes the run.
    run.push_back(head + "LEAVE");
    return run;
}

TEST_F(GatewayTest, BookkeepingAndListingLinesAreWrittenAtTheirLevelAndNotBelow)
{
    std::string const a = platform::NewGuidText();
    std::string const b = platform::NewGuidText();
    std::string const folder = platform::NewGuidText();
    // A's own list: the gateway stores no other from A.
    Bytes const list = test::GatewayHarness::ListOf(a, TextBytes(3000));
    std::string const read_tail = " read, " + std::to_string(list.size()) + " bytes";
    // Each listing of A's list: the file named before and after it is read, on two lines in a row.
    auto const reads_of = [&](std::vector<std::string> const& lines, std::string const& machine)
    {
        std::string const reading = "7 Reading FileCache:";
        int pairs = 0;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        {
            // A pair is a Reading line naming the machine followed by a FileCache line with the
            // same rest and the list's byte count.
            if (lines[i].starts_with(reading) && lines[i].find(machine) != std::string::npos &&
                lines[i + 1] == "7 FileCache:" + lines[i].substr(reading.size()) + read_tail)
            {
                ++pairs;
            }
        }
        return pairs;
    };
    struct Row
    {
        int Level;
        bool Bookkeeping; // level 8
        bool Listing; // level 7
    };
    // The list A stores in one round is found on disk by the next round's new gateway.
    Row const rows[] = { { 6, false, false }, { 7, false, true }, { 8, true, true } };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.Level);
        log_level_ = row.Level;
        Start(DefaultTimings());
        // Lines before this index belong to earlier rounds and are cut off below.
        std::size_t const first = log_.Lines().size();
        auto server_a = Machine("SERVER", a);
        auto transfer_b = Machine("TRANSFER", b);
        ASSERT_TRUE(NothingBeforeTheAnswer(*transfer_b));
        auto member = Machine("SHELL");
        // Both machines contribute to the folder, so a listing sends a count and two lists.
        gateway_->Folders().Register(folder, "Photos", {}, a);
        gateway_->Folders().Register(folder, "Photos", {}, b);
        ASSERT_NO_FATAL_FAILURE(ListTwoContributors(*member, folder)); // from disk, but for the first round
        MemoryStream send;
        WriteFileListSend(FileListSendRecord{ folder, "\\" }, list, send);
        ASSERT_TRUE(server_a->Send(ACTION_FILELIST_SEND, send));
        ASSERT_TRUE(server_a->Next());
        ASSERT_NO_FATAL_FAILURE(ListTwoContributors(*member, folder)); // from memory

        auto lines = log_.Lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
        std::string const who = "8 TQxGateway.GWACTION_WHO_REMOTE_ROLE: ";
        std::vector<std::string> const filing{
            who + "Deleting previous info: Before", who + "Deleting previous info: After",
            who + "Adding current info: Before",    who + "Adding current info: After",
            who + "Adding into right list: Before", who + "Adding into right list: After",
        };
        EXPECT_EQ(HasRun(lines, filing), row.Bookkeeping);
        // B's query, from its TRANSFER connection; the member's identification, unknown yet.
        EXPECT_EQ(HasRun(lines, FindByObjectRun({ a, b }, 1, "TRANSFER")), row.Bookkeeping);
        EXPECT_EQ(HasRun(lines, FindByObjectRun({ a, b }, 0, "")), row.Bookkeeping);
        EXPECT_EQ(
            std::count_if(
                lines.begin(),
                lines.end(),
                [](std::string const& line) { return line.find("FindByObject: Locking") != std::string::npos; }) > 0,
            row.Bookkeeping);
        // A's list is read by both listings of the round, from disk and from memory; B has none.
        EXPECT_EQ(reads_of(lines, a), row.Listing ? 2 : 0);
        EXPECT_EQ(reads_of(lines, b), 0);
        EXPECT_EQ(
            std::count_if(
                lines.begin(),
                lines.end(),
                [](std::string const& line) { return line.find("Reading FileCache:") != std::string::npos; }),
            row.Listing ? 2 : 0);
    }
}

TEST_F(GatewayTest, EveryMessageOfAListingGoesOutBetweenTheWriteDataLinesAtLevelFiveAndNotBelow)
{
    std::string const folder = platform::NewGuidText();
    std::string const write = "5 TQxGateway.WriteData: ";
    for (int const level : { 4, 5 })
    {
        SCOPED_TRACE(level);
        log_level_ = level;
        Start(DefaultTimings());
        // A stored list (sent from the listing cache's coded blocks) and B none (sent empty).
        std::string const a = platform::NewGuidText();
        auto server_a = Machine("SERVER", a);
        auto server_b = Machine("SERVER");
        auto member = Machine("SHELL");
        gateway_->Folders().Register(folder, "Photos", {}, a);
        gateway_->Folders().Register(folder, "Photos", {}, server_b->MachineID());
        MemoryStream send;
        WriteFileListSend(FileListSendRecord{ folder, "\\" }, test::GatewayHarness::ListOf(a, TextBytes(3000)), send);
        ASSERT_TRUE(server_a->Send(ACTION_FILELIST_SEND, send));
        ASSERT_TRUE(server_a->Next());
        // A send's LEAVE line follows its message: every send so far has ended once the lines
        // pair up.
        auto const sends_ended = [&]
        {
            return log_.CountOf(write + "ENTER") == log_.CountOf(write + "LEAVE");
        };
        ASSERT_TRUE(WaitFor(sends_ended));

        std::size_t const first = log_.Lines().size();
        ASSERT_NO_FATAL_FAILURE(ListTwoContributors(*member, folder));
        ASSERT_TRUE(WaitFor(sends_ended));

        // Only the member's connection sends meanwhile, one message after the other.
        auto const lines = log_.Lines();
        std::vector<std::string> writes;
        std::copy_if(
            lines.begin() + static_cast<std::ptrdiff_t>(first),
            lines.end(),
            std::back_inserter(writes),
            [&](std::string const& line) { return line.starts_with(write); });
        // Below level 5 WriteData logs nothing.
        if (level < 5)
        {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        // The count, the two lists and the answer to the fence.
        ASSERT_EQ(writes.size(), 4u * 3);
        for (std::size_t m = 0; m < 4; ++m)
        {
            SCOPED_TRACE(m);
            // No other send comes in between: each message's three lines stand together.
            EXPECT_EQ(writes[3 * m], write + "ENTER");
            EXPECT_TRUE(writes[3 * m + 1].starts_with(write + "N=")) << writes[3 * m + 1];
            EXPECT_EQ(writes[3 * m + 2], write + "LEAVE");
        }
    }
}

TEST(GatewayOpenTest, APortInUseIsReportedAndSetActiveRaises)
{
    std::error_code ec;
    // Listening on port 0 takes a free port, which the gateway is then set to bind.
    auto taken = platform::Listener::Listen("127.0.0.1", 0, ec);
    ASSERT_FALSE(ec);
    GatewaySettings settings;
    settings.MachineID = OwnMachine;
    settings.ListenAddress = "127.0.0.1";
    // No address cache is given: this gateway is only opened and closed.
    settings.AddressCache = nullptr;
    TQxGateway gateway(std::move(settings));
    gateway.SetPort(taken.Port());
    EXPECT_FALSE(gateway.Open());
    EXPECT_EQ(gateway.LastError(), std::make_error_code(std::errc::address_in_use));
    // Open reports the failure by its result and LastError; SetActive raises it as
    // std::system_error.
    EXPECT_THROW(gateway.SetActive(true), std::system_error);
    // Port 0 binds a free port, so activation now succeeds.
    gateway.SetPort(0);
    gateway.SetActive(true);
    EXPECT_TRUE(gateway.Active());
    gateway.SetActive(false);
    EXPECT_FALSE(gateway.Active());
}

} // namespace
} // namespace qx
