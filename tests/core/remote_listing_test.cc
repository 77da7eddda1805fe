/*
 * Tests remote listing of a shared folder against a fake gateway that answers each file-list query
 * with scripted messages: an acknowledgement announcing how many machine lists will follow, then
 * those lists, damaged lists or errors. Each test writes the folder's share key into the registry,
 * builds a folder with short waits, populates it and checks the resulting children, timing bounds,
 * log lines, failures returned and messages the gateway received. The fixture points the share key
 * at the gateway's port on construction. On teardown it drops the folder, then the global client
 * list, then the global log. Children are compared as "name@tag", where the tag is the third
 * character of the MachineID.
 */
#include "core/remote_listing.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/client.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BodyOf;
using test::Bytes;
using test::FakeGateway;
using test::FakeResponse;
using test::OutgoingMessage;
using SteadyClock = std::chrono::steady_clock;

constexpr char const* FolderId = "{F01DE700-AAAA-4BBB-8CCC-DDDDDDDDDDDD}";
// Index 2 of each id is "1", "2" or "3", so Listed tags entries from X, Y and Z as "@1", "@2" and
// "@3".
constexpr char const* MachineX = "{E1000000-0000-4000-8000-0000000000E1}";
constexpr char const* MachineY = "{E2000000-0000-4000-8000-0000000000E2}";
constexpr char const* MachineZ = "{E3000000-0000-4000-8000-0000000000E3}";

// Long enough that a machine busy with other tests never runs out of them while the gateway's
// answers are on their way; the tests that let one run out on purpose take that long.
constexpr auto AckWait = 5s;
// A listing still short of announced lists takes at least this long, as the first test checks.
constexpr auto ListWait = 2s;

// Acknowledges the file-list query with the number of machine lists the listing should wait for.
OutgoingMessage Ack(std::int32_t machines)
{
    return { ACTION_ACK, BodyOf([&](MemoryStream& s) { WriteAckQueryFileList({ machines }, s); }) };
}

// Defaults give a root list of the test folder; tests pass another relative path or folder id to
// produce lists that must be ignored.
OutgoingMessage ListOf(
    std::string const& machine,
    std::vector<std::string> const& names,
    std::string const& relative = "\\",
    std::string const& folder_id = FolderId)
{
    return { ACTION_SEND_FILELIST, test::SendFileListBody(folder_id, relative, machine, names) };
}

// An error naming ACTION_SEND_FILELIST; one test shows it frees that list's slot without waiting
// for ListWait.
OutgoingMessage ListError()
{
    return { ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteError(ACTION_SEND_FILELIST, 3, s); }) };
}

class RemoteListingTest : public ::testing::Test
{
protected:
    // Logs at level 8 into the sandbox so tests can read back log lines, and points the share key
    // at this fixture's gateway.
    RemoteListingTest()
    {
        log_folder_ = sandbox_.Root() / "logs";
        fs::create_directories(log_folder_);
        InitLog(8, log_folder_.string());
        WriteShareKey(gateway_.Port());
    }

    ~RemoteListingTest() override
    {
        folder_.reset();
        gQxClients.Clear();
        gQxLog.Set(nullptr);
    }

    // Static so a test can repoint the folder at another port, such as a closed one; the
    // ASSERT_TRUE only returns from this helper on failure.
    static void WriteShareKey(std::int32_t port)
    {
        auto key = platform::RegistryKey::Open(ShareKeyPath(FolderId), true);
        ASSERT_TRUE(key);
        key->WriteString("Name", "Shared");
        key->WriteString("Host", FakeGateway::Host());
        key->WriteInteger("Port", port);
    }

    // Short endpoint timings keep connection attempts fast; logged_on false is used to show that
    // nothing is queried.
    std::shared_ptr<TRVaskFolder> MakeFolder(bool logged_on = true)
    {
        ListingTimings timings;
        timings.AckWait = AckWait;
        timings.ListWait = ListWait;
        timings.Endpoint = test::FastEndpointTimings();
        auto folder = TRVaskFolder::Create(FolderId, timings);
        folder->LoggedOn = logged_on;
        return folder;
    }

    // The gateway answers every query with these messages.
    void Answer(std::vector<OutgoingMessage> messages)
    {
        gateway_.On(
            ACTION_QUERY_FILELIST,
            [messages](test::ReceivedMessage const&) {
                return FakeResponse{ messages, false };
            });
    }

    // Keeps the order of Files() items, so expected vectors state the order entries were merged
    // in; each child's guard is held while its name and MachineID are read.
    std::vector<std::string> Listed(TVaskFile const& entry) const
    {
        std::vector<std::string> names;
        for (auto const& file : entry.Files().Items())
        {
            auto const lock = file->Guard();
            names.push_back(file->GetName() + "@" + file->MachineID.substr(2, 1));
        }
        return names;
    }

    // Lists the folder and gives how long it took.
    std::chrono::milliseconds Populate(std::shared_ptr<TVaskFile> const& entry)
    {
        auto const start = SteadyClock::now();
        folder_->PopulateFiles(entry);
        return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
    }

    test::Sandbox sandbox_;
    fs::path log_folder_;
    FakeGateway gateway_;
    std::shared_ptr<TRVaskFolder> folder_;
};

TEST_F(RemoteListingTest, ThreeListsAnnouncedTwoArriveTheListingEndsAfterOneListWait)
{
    Answer({ Ack(3), ListOf(MachineX, { "a.txt", "b.txt" }), ListOf(MachineY, { "b.txt", "c.txt" }) });
    folder_ = MakeFolder();
    auto const took = Populate(folder_);

    // b.txt appears once, tagged with X, whose list came first; Y's copy is kept as that entry's
    // one sibling.
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "a.txt@1", "b.txt@1", "c.txt@2" }));
    EXPECT_EQ(folder_->Files().Item(1)->Siblings().Count(), 1u);
    // The third announced list never comes, so its slot runs for one ListWait; the upper bound
    // leaves slack for a busy machine.
    EXPECT_GE(took, ListWait);
    EXPECT_LT(took, AckWait + 2 * ListWait + 2s);
    EXPECT_LE(folder_->PendingLists(), 0);

    // Exactly one query, for the folder's root.
    auto const queries = gateway_.Received(ACTION_QUERY_FILELIST);
    ASSERT_EQ(queries.size(), 1u);
    MemoryStream body(queries[0].Body);
    auto const query = ReadQueryFileList(body);
    EXPECT_EQ(query.FolderID, FolderId);
    EXPECT_EQ(query.RelativePath, "\\");
    auto const texts = test::LogLineTexts(log_folder_);
    // The count still awaited when the acknowledgement was taken (lists may already be in).
    EXPECT_TRUE(std::any_of(
        texts.begin(),
        texts.end(),
        [](std::string const& text) { return text.starts_with("QxFiles.TVaskFile.RemotePopulate: RemotesCount=\""); }));
}

TEST_F(RemoteListingTest, AHugeAnnouncedCountWaitsNoLongerThanTheBoundForAllLists)
{
    // A count of a million would wait far too long per list; AllListsWait caps the whole wait, so
    // the listing takes 3 × 2s = 6s and no more than 2s over that.
    Answer({ Ack(1000000), ListOf(MachineX, { "a.txt" }) });
    ListingTimings timings;
    timings.AckWait = AckWait;
    timings.ListWait = ListWait;
    timings.AllListsWait = 3 * ListWait;
    timings.Endpoint = test::FastEndpointTimings();
    folder_ = TRVaskFolder::Create(FolderId, timings);
    folder_->LoggedOn = true;
    auto const took = Populate(folder_);
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "a.txt@1" }));
    EXPECT_GE(took, 3 * ListWait);
    EXPECT_LT(took, 3 * ListWait + 2s);
}

TEST_F(RemoteListingTest, AnErrorForAListGivesItsSlotUpAtOnce)
{
    Answer({ Ack(2), ListOf(MachineX, { "a.txt" }), ListError() });
    folder_ = MakeFolder();
    auto const took = Populate(folder_);
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "a.txt@1" }));
    // X's list and the error fill both announced slots, so nothing waits for ListWait.
    EXPECT_LT(took, ListWait);
}

TEST_F(RemoteListingTest, ADamagedListIsIgnoredWithOneLineAtLevelTwo)
{
    // At level 2 the check below sees only lines logged at that level or lower.
    InitLog(2, log_folder_.string());
    auto damaged = ListOf(MachineY, { "b.txt" });
    // Ten bytes cut the body inside its header, so reading it fails.
    damaged.Body.resize(10); // cut inside the list's header
    Answer({ Ack(2), ListOf(MachineX, { "a.txt" }), damaged });
    folder_ = MakeFolder();
    auto const took = Populate(folder_);
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "a.txt@1" }));
    EXPECT_GE(took, ListWait); // the damaged list's slot runs out by time
    auto const texts = test::LogLineTexts(log_folder_);
    // Exactly one such line: the damaged list is reported once, not once per retry or slot.
    EXPECT_EQ(
        std::count_if(
            texts.begin(),
            texts.end(),
            [](std::string const& text) {
                return text.starts_with(
                    "ERROR. QxFiles.TVaskFile.DataAvailable: damaged file list ignored EXCEPTION: ");
            }),
        1)
        << testing::PrintToString(texts);
}

TEST_F(RemoteListingTest, AnErrorReplyToTheQueryEndsTheListingAtOnceAsAFailure)
{
    Answer({ Ack(1), ListOf(MachineX, { "old.txt" }) });
    folder_ = MakeFolder();
    // RemotePopulate gives nothing on success and a failure, with a code, on an error reply.
    EXPECT_FALSE(RemotePopulate(folder_, folder_->ListingClient()));
    ASSERT_EQ(Listed(*folder_), (std::vector<std::string>{ "old.txt@1" }));

    // The query itself is refused with code 12, so the listing ends without waiting for AckWait,
    // and the failure carries that code.
    Answer({ { ACTION_ERROR, BodyOf([](MemoryStream& s) { WriteError(ACTION_QUERY_FILELIST, 12, s); }) } });
    auto const start = SteadyClock::now();
    auto const failure = RemotePopulate(folder_, folder_->ListingClient());
    EXPECT_LT(SteadyClock::now() - start, AckWait);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Code, 12);
    // This share has no HomePath in the registry here, so a failure leaves no children.
    EXPECT_TRUE(Listed(*folder_).empty()); // this machine publishes nothing of the folder

    // The next listing that is answered is no failure.
    Answer({ Ack(1), ListOf(MachineX, { "new.txt" }) });
    EXPECT_FALSE(RemotePopulate(folder_, folder_->ListingClient()));
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "new.txt@1" }));
}

TEST_F(RemoteListingTest, AListingThatFailsSaysWhyAndListsThisMachinesOwnFiles)
{
    fs::path const home = sandbox_.Root() / "home-share";
    test::WriteFile(home / "mine.txt", "mine");
    test::WriteFile(home / "Sub" / "deep.txt", "deep");
    // This machine's own id, used to send a list that names it.
    auto const own_machine = GetGlobalId();
    auto const denied = OutgoingMessage{ ACTION_ERROR,
                                         BodyOf([](MemoryStream& s)
                                                { WriteError(ACTION_QUERY_FILELIST, QXERR_DENIED, s); }) };
    // A port nothing listens on, for the unreachable-gateway case.
    test::ClosedPort const unused;
    struct Case
    {
        char const* Name;
        std::int32_t Port; // 0: the fake gateway's
        std::vector<OutgoingMessage> Answer;
        std::int32_t Code;
        std::string Text;
    };
    std::string const gateway = "\"127.0.0.1:" + std::to_string(unused.Port()) + "\"";
    std::vector<Case> const cases{
        { "unreachable gateway",
          unused.Port(),
          {},
          QXERR_CONNECTION_FAILURE,
          "The folder's gateway " + gateway + " cannot be reached. Only this machine's own files are shown." },
        { "no answer",
          0,
          {},
          QXERR_TIMEOUT,
          "The folder's gateway \"127.0.0.1:" + std::to_string(gateway_.Port()) +
              "\" does not answer. Only this machine's own files are shown." },
        { "owner refuses this machine",
          0,
          { denied },
          QXERR_DENIED,
          "The folder's owner refuses this machine. Only this machine's own files are shown." },
    };
    // Each case starts from a new folder and a share key pointing back at the fake gateway, since
    // the first case repoints it at the closed port.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        WriteShareKey(gateway_.Port());
        {
            // HomePath gives the folder a disk copy to list from when the gateway fails.
            auto key = platform::RegistryKey::Open(ShareKeyPath(FolderId), true);
            key->WriteString("HomePath", home.string());
            key->WriteInteger("CanRegister", 1);
        }
        // Listed while the gateway answered: another machine's file and this machine's own.
        Answer({ Ack(2), ListOf(MachineX, { "theirs.txt" }), ListOf(own_machine, { "mine.txt" }) });
        folder_ = MakeFolder();
        ASSERT_FALSE(RemotePopulate(folder_, folder_->ListingClient()));
        // Both lists merged: theirs.txt from X and mine.txt from this machine.
        ASSERT_EQ(folder_->Files().Count(), 2u);

        Answer(c.Answer);
        if (c.Port != 0)
        {
            WriteShareKey(c.Port); // the folder's next listing binds the session of that address
        }
        // The session is bound through the current share key, so a changed port is used by this
        // listing.
        auto const failure = folder_->PopulateFiles(folder_);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->Code, c.Code);
        EXPECT_EQ(failure->Text, c.Text);
        // This machine's files stay listed, the others go.
        std::vector<std::string> names;
        for (auto const& item : folder_->Files().Items())
        {
            auto const lock = item->Guard();
            EXPECT_TRUE(item->IsLocal) << item->GetName();
            names.push_back(item->GetName());
        }
        std::sort(names.begin(), names.end());
        // Sub and mine.txt come from the disk, not from the earlier list; theirs.txt is dropped.
        EXPECT_EQ(names, (std::vector<std::string>{ "Sub", "mine.txt" }));
        // A listing held back by the interval gives the same failure; a directory below lists
        // its own files as well.
        EXPECT_EQ(folder_->PopulateFiles(folder_), failure);
        auto const sub = TVaskFile::FindFileByPath("\\Sub", folder_);
        ASSERT_TRUE(sub);
        // Sub is also listed from disk, and its result is a failure as well.
        EXPECT_TRUE(folder_->PopulateFiles(sub));
        ASSERT_EQ(sub->Files().Count(), 1u);
        EXPECT_EQ(sub->Files().Item(0)->GetName(), "deep.txt");
        // Frees the folder before the next case writes the share key again.
        folder_.reset();
    }
}

// A folder just published: the gateway knows no list of this machine yet (it sends an empty one
// for a registered machine whose list it does not hold). This machine's files show at once, as
// a failed listing shows them; once a list naming this machine comes, it alone speaks for this
// machine, as it always did, whoever sent it.
TEST_F(RemoteListingTest, UntilTheGatewayHoldsAListOfThisMachineItsOwnFilesAreListedFromTheDisk)
{
    fs::path const home = sandbox_.Root() / "home-share";
    test::WriteFile(home / "mine.txt", "mine");
    test::WriteFile(home / "Sub" / "deep.txt", "deep");
    {
        auto key = platform::RegistryKey::Open(ShareKeyPath(FolderId), true);
        key->WriteString("HomePath", home.string());
        key->WriteInteger("CanRegister", 1);
    }
    auto const own_machine = GetGlobalId();
    // A root list with no names, as the gateway sends before it holds this machine's list.
    OutgoingMessage const not_held_yet{ ACTION_SEND_FILELIST,
                                        BodyOf(
                                            [](MemoryStream& s) {
                                                WriteSendFileList({ FolderId, "\\", 0 }, {}, s);
                                            }) };
    struct Case
    {
        char const* Name;
        std::vector<OutgoingMessage> Answer;
        std::vector<std::string> Listed;
    };
    // In this order, on one folder: each listing drops what the one before showed and no answer
    // confirms.
    std::vector<Case> const cases{
        { "no machine registered", { Ack(0) }, { "Sub@here", "mine.txt@here" } },
        { "this machine registered, its list not held yet",
          { Ack(2), ListOf(MachineX, { "theirs.txt" }), not_held_yet },
          { "Sub@here", "mine.txt@here", "theirs.txt@1" } },
        { "a list naming this machine", // its own, or any peer's claiming its MachineID
          { Ack(2), ListOf(MachineX, { "theirs.txt" }), ListOf(own_machine, { "published.txt" }) },
          { "published.txt@here", "theirs.txt@1" } },
        { "a list naming this machine, empty", { Ack(1), ListOf(own_machine, {}) }, {} },
        { "its list gone again", { Ack(1), not_held_yet }, { "Sub@here", "mine.txt@here" } },
    };
    // One folder for all cases, so each case also checks that entries from the case before are
    // dropped.
    folder_ = MakeFolder();
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Answer(c.Answer);
        EXPECT_FALSE(RemotePopulate(folder_, folder_->ListingClient()));
        std::vector<std::string> names;
        for (auto const& file : folder_->Files().Items())
        {
            auto const lock = file->Guard();
            // "here" marks this machine's entries read from disk; entries from a list naming this
            // machine are not local, so they get the id's third character instead.
            names.push_back(
                file->GetName() + "@" +
                (platform::SameText(file->MachineID, own_machine) && file->IsLocal ? "here" :
                                                                                     file->MachineID.substr(2, 1)));
        }
        // Sorted because disk entries and listed entries merge in no fixed order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.Listed);
    }
}

TEST_F(RemoteListingTest, StaleEntriesAreRemovedWhenTheWaitEnds)
{
    Answer({ Ack(2), ListOf(MachineX, { "x-only.txt", "both.txt" }), ListOf(MachineY, { "both.txt" }) });
    folder_ = MakeFolder();
    // X's entry comes first, so both.txt is tagged X and holds Y as its sibling.
    RemotePopulate(folder_, folder_->ListingClient());
    ASSERT_EQ(Listed(*folder_), (std::vector<std::string>{ "x-only.txt@1", "both.txt@1" }));

    // X does not answer the next time.
    Answer({ Ack(2), ListOf(MachineY, { "both.txt" }) });
    RemotePopulate(folder_, folder_->ListingClient());
    // X's stale entry is removed, and both.txt is now credited to Y alone, with no sibling left.
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "both.txt@2" }));
    EXPECT_EQ(folder_->Files().Item(0)->Siblings().Count(), 0u);
}

TEST_F(RemoteListingTest, AFolderThatHasNotLoggedOnListsNothingAndKeepsItsChildren)
{
    Answer({ Ack(1), ListOf(MachineX, { "a.txt" }) });
    folder_ = MakeFolder(false);
    // An entry added by hand; a folder that has not logged on must keep it.
    auto const kept = test::MakeVersion(folder_, "kept.txt", { MachineZ, 1 });
    folder_->Files().Add(kept);
    Populate(folder_);
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "kept.txt@3" }));
    // Nothing is sent: no connection is opened at all.
    EXPECT_EQ(gateway_.ConnectionCount(), 0u);
    EXPECT_TRUE(gateway_.Received(ACTION_QUERY_FILELIST).empty());
}

TEST_F(RemoteListingTest, ARepeatWithinTheIntervalDoesNothingAlsoForTheParentOfAListedEntry)
{
    Answer({ Ack(1), ListOf(MachineX, { "Sub" }) });
    folder_ = MakeFolder();
    Populate(folder_);
    ASSERT_EQ(gateway_.Received(ACTION_QUERY_FILELIST).size(), 1u);
    // Within the interval, a second populate sends no query.
    Populate(folder_);
    EXPECT_EQ(gateway_.Received(ACTION_QUERY_FILELIST).size(), 1u);

    // The guard runs on the monotonic clock: a wall-clock stamp moved back changes nothing.
    {
        auto const lock = folder_->Guard();
        // Zeroing the stamp would let a wall-clock check pass; the count staying at 1 shows the
        // guard does not use it.
        folder_->LastPopulate = 0;
    }
    Populate(folder_);
    EXPECT_EQ(gateway_.Received(ACTION_QUERY_FILELIST).size(), 1u);

    auto const sub = folder_->Files().Item(0);
    // Listing Sub stamps the folder too, so the folder's next populate is still held back.
    Populate(sub); // Sub was never listed: this one runs and stamps the folder again
    EXPECT_EQ(gateway_.Received(ACTION_QUERY_FILELIST).size(), 2u);
    Populate(folder_);
    EXPECT_EQ(gateway_.Received(ACTION_QUERY_FILELIST).size(), 2u);
}

TEST_F(RemoteListingTest, AnUnreachableGatewayDropsTheChildren)
{
    test::ClosedPort const closed;
    // The only host the folder knows is closed.
    WriteShareKey(closed.Port());
    folder_ = MakeFolder();
    folder_->Files().Add(test::MakeVersion(folder_, "gone.txt", { MachineZ, 1 }));
    Populate(folder_);
    EXPECT_TRUE(Listed(*folder_).empty());
}

TEST_F(RemoteListingTest, WhenTheGatewayRefusesTheSecondAlternativeHostIsUsed)
{
    test::ClosedPort const closed;
    test::ClosedPort const alternative;
    WriteShareKey(closed.Port());
    // The first alternative is closed too; the second is the fake gateway, which answers.
    platform::RegistryKey::Open(ShareKeyPath(FolderId), true)
        ->WriteString(
            "AlternativeHosts",
            "127.0.0.1:" + std::to_string(alternative.Port()) + ";127.0.0.1:" + std::to_string(gateway_.Port()));
    Answer({ Ack(1), ListOf(MachineX, { "a.txt" }) });
    folder_ = MakeFolder();
    Populate(folder_);
    EXPECT_EQ(Listed(*folder_), (std::vector<std::string>{ "a.txt@1" }));
    ASSERT_TRUE(folder_->Client());
    EXPECT_TRUE(folder_->Client()->GetActive());
    // The active client stayed on the host that answered.
    EXPECT_EQ(folder_->Client()->Port(), gateway_.Port());
}

TEST_F(RemoteListingTest, AcknowledgementsOfRegistrationAndSyncReachTheFolderAndTheListedEntry)
{
    Answer({ Ack(1), ListOf(MachineX, { "a.txt" }) });
    folder_ = MakeFolder();
    Populate(folder_);
    auto const client = folder_->Client();
    ASSERT_TRUE(client);
    for (std::int32_t action : { ACTION_REGISTER_FOLDER, ACTION_SYNC_FILE })
    {
        // Unrequested acknowledgements pushed after the listing, one for registration and one for
        // sync.
        ASSERT_TRUE(gateway_.Push(ACTION_ACK, BodyOf([&](MemoryStream& s) { WriteAck(action, s); })));
    }
    // They are handled on the client's side, so the test polls rather than checks once.
    ASSERT_TRUE(test::WaitFor([&] { return folder_->Registered.load(); }));
    ASSERT_TRUE(test::WaitFor(
        [&]
        {
            auto const lock = folder_->Guard();
            return folder_->SyncAcknowledged;
        }));
    // Deactivating the client clears the registered flag.
    folder_->DeactivateClient();
    EXPECT_FALSE(folder_->Registered);
}

TEST_F(RemoteListingTest, AListForAnotherFolderOrAnUnknownDirectoryIsIgnored)
{
    // One list names another folder's id and one names a directory the folder does not have;
    // neither may add children.
    Answer({ Ack(2),
             ListOf(MachineX, { "foreign.txt" }, "\\", "{00000000-0000-4000-8000-000000000000}"),
             ListOf(MachineY, { "deep.txt" }, "\\NoSuchDir\\") });
    folder_ = MakeFolder();
    auto const took = Populate(folder_);
    EXPECT_TRUE(Listed(*folder_).empty());
    // Neither ignored list fills its slot, so both run for a ListWait: at least 2 × 2s.
    EXPECT_GE(took, 2 * ListWait); // both slots ran out by time
}

TEST_F(RemoteListingTest, LateListsMergeIntoTheLiveEntryAndNeverIntoAFreedOne)
{
    Answer({ Ack(1), ListOf(MachineX, { "Sub" }) });
    folder_ = MakeFolder();
    Populate(folder_);
    auto const client = folder_->Client();
    ASSERT_TRUE(client);

    // After the listing ended: still merged into the folder, the entry that listed last.
    ASSERT_TRUE(gateway_.Push(ListOf(MachineY, { "late.txt" }).Action, ListOf(MachineY, { "late.txt" }).Body));
    ASSERT_TRUE(test::WaitFor([&] { return folder_->Files().Count() == 2; }));

    // Sub lists (binding the session to Sub); then Sub is freed, and a late list for it arrives.
    Answer({ Ack(1), ListOf(MachineX, { "inner.txt" }, "\\Sub\\") });
    {
        auto sub = folder_->Files().Item(0);
        Populate(sub);
        ASSERT_EQ(sub->Files().Count(), 1u);
    }
    // Clearing the children frees Sub while the session still targets it.
    folder_->Files().Clear();
    auto const late = ListOf(MachineX, { "after.txt" }, "\\Sub\\");
    ASSERT_TRUE(gateway_.Push(late.Action, late.Body));
    // The fence is pushed after the late list; once the client has seen it, the late list has been
    // handled.
    auto const fence = Ack(0);
    ASSERT_TRUE(gateway_.Push(fence.Action, fence.Body));
    ASSERT_TRUE(test::WaitFor([&] { return client->LastAction() == ACTION_ACK; }));
    // The late list for the freed Sub added nothing to the folder.
    EXPECT_EQ(folder_->Files().Count(), 0u);
}

} // namespace
} // namespace qx
