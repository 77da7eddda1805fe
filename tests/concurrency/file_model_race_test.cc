// File lists merging on a gateway session's receive thread while other threads read the
// folder's entries and look entries up by Id and by name, and while the listing drops what no
// answer confirmed.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/client.h"
#include "core/file_ids.h"
#include "core/folder_list.h"
#include "core/peer_queries.h"
#include "core/remote_listing.h"
#include "core/vask_folder.h"
#include "platform/registry.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using test::BodyOf;
using test::FakeGateway;
using test::FakeResponse;
using test::OutgoingMessage;

// Used both for the share's registry key and inside every list body, so the lists the fake gateway
// sends land in the folder that each test opens.
constexpr char const* FolderId = "{FACE0000-0000-4000-8000-00000000FACE}";

// Builds one list message for the root path of FolderId that names the files a single machine
// offers; each answer in the first test carries two of these, one per machine.
OutgoingMessage ListOf(std::string const& machine, std::vector<std::string> const& names)
{
    return { ACTION_SEND_FILELIST, test::SendFileListBody(FolderId, "\\", machine, names) };
}

class FileModelRaceTest : public ::testing::Test
{
protected:
    ~FileModelRaceTest() override
    {
        // gQxClients is global, so clearing it here keeps clients opened by one test from carrying
        // into the next.
        gQxClients.Clear();
    }

    test::Sandbox sandbox_;
    FakeGateway gateway_;
};

TEST_F(FileModelRaceTest, ListsMergeOnTheReceiveThreadWhileOthersReadTheEntries)
{
    {
        // The folder is created only after this key names its host and port, so its listings reach
        // the fake gateway.
        auto key = platform::RegistryKey::Open(ShareKeyPath(FolderId), true);
        ASSERT_TRUE(key);
        key->WriteString("Name", "Race");
        key->WriteString("Host", FakeGateway::Host());
        key->WriteInteger("Port", gateway_.Port());
    }
    // Each answer has two machines; which files they offer changes from one listing to the next,
    // so every listing adds, exchanges and drops entries and siblings.
    std::atomic<int> round{ 0 };
    gateway_.On(
        ACTION_QUERY_FILELIST,
        [&](test::ReceivedMessage const&)
        {
            // fetch_add returns the value before the increment, so the first answer uses n = 0,
            // and after 25 listings round reads 25, as checked at the end.
            int const n = round.fetch_add(1);
            std::vector<std::string> first;
            std::vector<std::string> second;
            for (int i = 0; i < 20; ++i)
            {
                ((i + n) % 3 == 0 ? first : second).push_back("f" + std::to_string(i));
                // Every name f0 to f19 goes to one of the two lists, so every listing covers all
                // 20 names; this extra push gives some names to the first machine as well. For n =
                // 0, f4 goes to second by the modulo-3 test and to first here, so both machines
                // offer it.
                if (i % 4 == n % 4)
                {
                    first.push_back("f" + std::to_string(i));
                }
            }
            // The ack carries 2, the number of list messages that follow it in the same response.
            OutgoingMessage const ack{ ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAckQueryFileList({ 2 }, s); }) };
            return FakeResponse{ { ack,
                                   ListOf("{11111111-0000-4000-8000-000000000001}", first),
                                   ListOf("{22222222-0000-4000-8000-000000000002}", second) },
                                 false };
        });

    ListingTimings timings;
    timings.AckWait = 3s;
    timings.ListWait = 3s;
    timings.Endpoint = test::FastEndpointTimings();
    auto const folder = TRVaskFolder::Create(FolderId, timings);
    folder->LoggedOn = true;

    std::atomic<bool> done{ false };
    std::atomic<std::size_t> reads{ 0 };
    std::atomic<std::size_t> wrong_lookups{ 0 };
    auto const reader = [&]
    {
        while (!done)
        {
            // Under the tree lock, as a caller reads entries a listing may change.
            {
                // The guard spans reading Items, the key lookups and the siblings, so a merge on
                // the receive thread cannot move entries between reading an index and looking its
                // key up.
                auto const lock = folder->Guard();
                auto const entries = folder->Files().Items();
                for (std::size_t i = 0; i < entries.size(); ++i)
                {
                    auto const& entry = entries[i];
                    // Listed names are unique: the lookup finds the entry itself.
                    if (folder->Files().IndexOfKey(TVaskFiles::KeyOf(*entry)) != static_cast<int>(i))
                    {
                        ++wrong_lookups;
                    }
                    std::string const text = entry->GetName() + entry->MachineID + entry->GetCacheFileName();
                    // Counting each touched field lets the final check on reads show that the
                    // readers really ran while entries existed.
                    reads += text.size() > 0 ? 1 : 0;
                    for (auto const& sibling : entry->Siblings().Items())
                    {
                        reads += sibling->UpdateState >= 0 ? 1 : 0;
                    }
                }
            }
            // A snapshot outlives what the listing drops.
            for (auto const& entry : folder->Files().Items())
            {
                // An entry the listing has dropped may no longer be found by Id, so the read is
                // skipped then.
                if (auto const found = gQxFileIds.Find(entry->Id()))
                {
                    reads += found->GetName().empty() ? 0 : 1;
                }
            }
        }
    };
    std::vector<std::jthread> readers;
    // Both readers run the same loop; readers.clear() joins them only after done is set, so their
    // loops end first.
    readers.emplace_back(reader);
    readers.emplace_back(reader);

    for (int i = 0; i < 25; ++i)
    {
        // Each call runs one listing that the handler above answers; the readers race these 25
        // merges.
        RemotePopulate(folder, folder->ListingClient());
    }
    done = true;
    readers.clear();

    EXPECT_EQ(round.load(), 25);
    // Names offered by both machines or twice by one still count once, so the union f0 to f19
    // leaves 20 entries.
    EXPECT_EQ(folder->Files().Count(), 20u);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(wrong_lookups.load(), 0u);
}

TEST_F(FileModelRaceTest, AFolderRemovedWhileListsArriveTakesNoneAfterwards)
{
    {
        auto key = platform::RegistryKey::Open(ShareKeyPath(FolderId), true);
        ASSERT_TRUE(key);
        key->WriteString("Name", "Race");
        key->WriteString("Host", FakeGateway::Host());
        key->WriteInteger("Port", gateway_.Port());
    }
    // Each query is answered with an ack announcing no lists, so entries arrive only through the
    // lists pushed below.
    gateway_.Reply(ACTION_QUERY_FILELIST, ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAckQueryFileList({ 0 }, s); }));
    ListingTimings timings;
    timings.AckWait = 3s;
    timings.Endpoint = test::FastEndpointTimings();
    TQxList list(timings);
    auto const kept = list.FindById(FolderId); // held on, as a snapshot would
    ASSERT_TRUE(kept);
    kept->LoggedOn = true;
    // After this first population the folder has a client, which the next lines take and check.
    kept->PopulateFiles(std::shared_ptr<TVaskFile>{});
    auto const client = kept->Client();
    ASSERT_TRUE(client);

    // Lists arrive on the receive thread while the folder is removed on this one.
    std::atomic<bool> done{ false };
    std::jthread pusher(
        [&]
        {
            // Each pass pushes a one-file list under a new name, until done is set after the
            // removal.
            for (int i = 0; !done; ++i)
            {
                auto const list_message = ListOf("{11111111-0000-4000-8000-000000000001}", { "f" + std::to_string(i) });
                gateway_.Push(list_message.Action, list_message.Body);
            }
        });
    // Waits until a pushed list has merged, so the removal races lists that are really being
    // handled.
    ASSERT_TRUE(test::WaitFor([&] { return kept->Files().Count() > 0; }));
    list.Remove(kept);
    done = true;
    pusher.join();

    // Fenced: what arrived before has been handled; what arrives now merges nowhere.
    auto const fence = [&]
    {
        // The client handles messages in order, so once this ack is its last message, every list
        // pushed before it has been handled.
        gateway_.Push(ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAck(ACTION_GATEWAY_NOTIFICATION, s); }));
        return test::WaitFor(
            [&]
            {
                MemoryStream last = client->LastBody();
                return client->LastAction() == ACTION_ACK && last.Size() > 0 &&
                    ReadAck(last) == ACTION_GATEWAY_NOTIFICATION;
            });
    };
    ASSERT_TRUE(fence());
    // Taken after the fence, so no earlier push can change the count any more.
    auto const before = kept->Files().Count();
    auto const late = ListOf("{11111111-0000-4000-8000-000000000001}", { "late-1", "late-2" });
    ASSERT_TRUE(gateway_.Push(late.Action, late.Body));
    // The second ack fences the late list the same way: once it is seen, the late list has been
    // handled, and the count must still equal before.
    ASSERT_TRUE(gateway_.Push(ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAck(ACTION_QUERY_FILELIST, s); })));
    ASSERT_TRUE(test::WaitFor(
        [&]
        {
            MemoryStream last = client->LastBody();
            return client->LastAction() == ACTION_ACK && last.Size() > 0 && ReadAck(last) == ACTION_QUERY_FILELIST;
        }));
    EXPECT_EQ(kept->Files().Count(), before);
    // The removed folder is no longer in the list.
    EXPECT_EQ(list.Count(), 0u);
}

} // namespace
} // namespace qx
