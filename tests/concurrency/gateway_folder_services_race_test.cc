// The gateway's folder services while several machines act at once: a listing that runs while
// its contributor replaces the list, and registrations racing the loss of their machines.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/messages.h"
#include "platform/identity.h"
#include "server/gateway.h"
#include "tests/server/gateway_harness.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::BodyOf;
using test::SimulatedMachine;
using test::WaitFor;
using Bytes = std::vector<std::uint8_t>;

class FolderServicesRaceTest : public ::testing::Test
{
protected:
    FolderServicesRaceTest()
    {
        // Started in the constructor so the gateway and Machine() are ready in every test.
        harness_.Start();
    }

    std::unique_ptr<SimulatedMachine> Machine()
    {
        return harness_.Machine();
    }

    // Sends the list for the folder's root and takes the very next message as the answer; anything
    // other than an ack, or none, gives false.
    static bool Stored(SimulatedMachine& machine, std::string const& folder, Bytes const& list)
    {
        machine.Send(
            ACTION_FILELIST_SEND,
            BodyOf(
                [&](MemoryStream& stream) {
                    WriteFileListSend(FileListSendRecord{ folder, "\\" }, list, stream);
                }));
        auto const reply = machine.Next();
        return reply && reply->Action == ACTION_ACK;
    }

    test::Sandbox sandbox_;
    test::GatewayHarness harness_;
    TQxRemoteFolderCollection& remotes_ = harness_.Remotes;
    std::unique_ptr<TQxGateway>& gateway_ = harness_.Gateway;
};

TEST_F(FolderServicesRaceTest, AListingReadsTheOldListOrTheNewOneNeverAPart)
{
    // A fresh Id per test keeps other registrations out of this folder.
    std::string const folder = platform::NewGuidText();
    auto contributor = Machine();
    auto member = Machine();
    // Registered under the contributor's MachineID before any list is stored.
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());
    // Random payloads of 40000 and 90000 bytes differ, so a listing mixing parts of both would
    // match neither.
    Bytes const small = test::GatewayHarness::ListOf(contributor->MachineID(), test::RandomBytes(40000, 3));
    Bytes const large = test::GatewayHarness::ListOf(contributor->MachineID(), test::RandomBytes(90000, 4));
    // Stored before the listings start, so even the first listing finds a list.
    ASSERT_TRUE(Stored(*contributor, folder, small));

    constexpr int Rounds = 40;
    std::atomic<bool> publishing{ true };
    std::thread publisher(
        [&]
        {
            for (int i = 0; i < Rounds; ++i)
            {
                // Alternates over 40 rounds, starting with large and ending with small.
                EXPECT_TRUE(Stored(*contributor, folder, i % 2 == 0 ? large : small));
            }
            publishing = false;
        });
    int listings = 0;
    // Keeps listing while the publisher runs, and at least 5 times even if the publisher finishes
    // first.
    while (publishing.load() || listings < 5)
    {
        member->Send(
            ACTION_QUERY_FILELIST,
            BodyOf(
                [&](MemoryStream& stream) {
                    WriteQueryFileList(QueryFileListRecord{ folder, "\\" }, stream);
                }));
        // Each query is answered by an ack and then one list message.
        auto const ack = member->Next();
        ASSERT_TRUE(ack && ack->Action == ACTION_ACK);
        auto const message = member->Next();
        ASSERT_TRUE(message && message->Action == ACTION_SEND_FILELIST);
        MemoryStream body(message->Body);
        MemoryStream list;
        ReadSendFileList(body, list);
        // Compared byte for byte with whole lists: a list read while it was being replaced would
        // equal neither.
        EXPECT_TRUE(list.Bytes() == small || list.Bytes() == large) << list.Size() << " bytes";
        ++listings;
    }
    publisher.join();
}

TEST_F(FolderServicesRaceTest, RegistrationsDoNotOutliveTheirMachines)
{
    std::string const folder = platform::NewGuidText();
    {
        // Owned by someone else: every machine's owner registration takes it over and is filed.
        std::scoped_lock lock{ remotes_.Mutex() };
        auto& item = remotes_.Add();
        item.SetId(folder);
        item.SetName("Photos");
    }
    constexpr int Machines = 24;
    std::vector<std::thread> threads;
    for (int i = 0; i < Machines; ++i)
    {
        threads.emplace_back(
            [&]
            {
                auto machine = Machine();
                RegisterFolderRecord record;
                record.FolderID = folder;
                record.FolderName = "Photos";
                record.Owner = true;
                machine->Send(ACTION_REGISTER_FOLDER, BodyOf([&](MemoryStream& s) { WriteRegisterFolder(record, s); }));
                // Gone at once, with the registration under way or not even read.
                machine->Disconnect();
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    // Waits until the gateway has dropped every machine before checking what is left of their
    // registrations.
    ASSERT_TRUE(WaitFor([&] { return gateway_->Machines().Count() == 0; }, 10s));
    // Every machine is forgotten, and with it every registration it made.
    EXPECT_TRUE(WaitFor([&] { return !gateway_->Folders().MachineIDsOf(folder).has_value(); }));
}

} // namespace
} // namespace qx
