/*
 * Runs the download pool TQxDownloadManager end to end against a FakeGateway whose GatedOwner
 * answers receive-file requests, holding each served file until its gate opens. The PoolTest
 * fixture connects owner and gateway, builds fast settings that record every dialog and error box,
 * and builds requests aimed at a sandboxed downloads folder. It creates its pool lazily, and tests
 * that need other settings build their own pool from a changed copy of Settings(). The tests cover
 * how many downloads run at once, which requests are refused, log tracing, where a finished file
 * is placed, size and disk-reserve bounds, failure texts, cancelling, shutdown and the message
 * pumping a waiting caller keeps up. Two plain tests check the failure-text builders directly.
 */
#include "core/download_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/connections.h"
#include "core/envelope.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "platform/datetime.h"
#include "platform/event.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/other_file_system.h"
#include "tests/support/ports.h"
#include "tests/support/recording_transfer_prompts.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::FakeGateway;
using test::FakeResponse;
using test::WaitFor;

// Machine and folder identifiers that every Request uses. The letter-case test spells these same
// values in lower case to show that the pool matches them regardless of case.
constexpr char const* Owner = "{5D0C1A2B-3E4F-4A5B-8C6D-7E8F9A0B1C2D}";
constexpr char const* Folder = "{1B7E4D2F-6C3E-4F9B-8D82-3E5C7F9A1B22}";

// Reads the whole file as raw bytes. Binary mode keeps line-end translation from changing what the
// tests compare.
Bytes ReadBytes(fs::path const& path)
{
    std::ifstream in{ path, std::ios::binary };
    return Bytes{ std::istreambuf_iterator<char>{ in }, std::istreambuf_iterator<char>{} };
}

// The temporary stream truncates any earlier file and is closed at the end of the statement, so
// the text is on disk before the next line looks at it.
void WriteFile(fs::path const& path, std::string_view text)
{
    std::ofstream{ path, std::ios::binary } << text;
}

// Takes its argument by value and sorts that copy. Used where the order in which running downloads
// reach the owner depends on thread timing.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::ranges::sort(names);
    return names;
}

// Names of the entries of a directory, hidden ones included.
std::vector<std::string> Entries(fs::path const& directory)
{
    std::vector<std::string> names;
    // directory_iterator yields entries in no set order, so the sort below makes results
    // comparable. It also throws when the directory does not exist, so callers that may lack one
    // use EntriesIfAny.
    for (auto const& entry : fs::directory_iterator{ directory })
    {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// A gateway behind which one owner serves the files it knows, each once its gate is open; an
// unknown file is answered with send error 1.
class PoolTest : public ::testing::Test
{
protected:
    // Registers the owner's answers with the gateway before any pool exists, and makes the
    // downloads folder that every Request's SaveAs points into.
    PoolTest()
    {
        owner_.AnswerOn(gateway_);
        fs::create_directories(downloads_);
    }

    // The body runs before any member is destroyed. Opening every gate lets downloads still
    // waiting on the owner get their answers before the pool goes, and the log a test set up with
    // InitLog, which writes into the sandbox, is dropped last. Members then go in reverse order of
    // declaration.
    ~PoolTest() override
    {
        owner_.Gate().OpenAll();
        pool_.reset();
        gQxLog.Set(nullptr);
    }

    // Returns a fresh copy on each call, so a test may change its own without touching the
    // fixture's pool. Short endpoint timings, a 3 s silence limit for ordinary and thumbnail
    // downloads, and a 20 ms step keep a stuck transfer from stalling a test for long. The cache
    // and the recording prompts are the fixture's own, so tests can inspect what any pool built
    // from these settings showed.
    DownloadSettings Settings()
    {
        DownloadSettings settings;
        settings.Receive.Endpoint = test::FastEndpointTimings();
        settings.Receive.SilenceLimit = 3s;
        settings.Receive.ThumbnailSilenceLimit = 3s;
        settings.Receive.Step = 20ms;
        settings.AddressCache = &cache_;
        settings.Prompts = prompts_;
        return settings;
    }

    // Created on first use, so tests that build their own pool from changed settings never start
    // this one. Once made, it lives until the destructor resets it.
    TQxDownloadManager& Pool()
    {
        if (!pool_)
        {
            pool_ = std::make_unique<TQxDownloadManager>(Settings());
        }
        return *pool_;
    }

    // SaveAs keeps only the last path component of name, so "/srv/p.jpg" is saved as
    // downloads/p.jpg and "a" as downloads/a. silent marks a silent download, which the pool
    // counts apart from ordinary ones.
    DownloadRequest Request(std::string const& name, bool silent = false) const
    {
        DownloadRequest request;
        request.GatewayHost = FakeGateway::Host();
        request.GatewayPort = gateway_.Port();
        request.MachineID = Owner;
        request.FolderID = Folder;
        request.FileName = name;
        request.SaveAs = (downloads_ / fs::path{ name }.filename()).string();
        request.DownloadDir = downloads_.string();
        request.Silent = silent;
        return request;
    }

    test::Sandbox sandbox_;
    // Initialised from sandbox_, so sandbox_ must stay declared above it.
    fs::path const downloads_ = sandbox_.Root() / "downloads";
    // Shared with every pool built from Settings(), so a test can read the dialogs and error boxes
    // that pool showed.
    std::shared_ptr<test::RecordingTransferPrompts> prompts_ = std::make_shared<test::RecordingTransferPrompts>();
    // Passed to the pool by address. It is declared before pool_, so it outlives pool_.
    TQxMachineIDList cache_;
    // Serves only what a test registered with Serve, and holds each answer until the test opens
    // that file's gate.
    test::GatedOwner owner_{ Owner };
    // Empty until Pool() is first called.
    std::unique_ptr<TQxDownloadManager> pool_;
    // Last: its connection threads run the owner's script over the members above.
    FakeGateway gateway_;
};

TEST_F(PoolTest, TwoOrdinaryDownloadsRunAtOnceAndTheThirdWhenOneEnds)
{
    // Each name is served one byte equal to its first letter, and all gates stay shut, so the two
    // downloads that start keep their slots. The owner is asked for exactly two files, in an order
    // set by the threads, hence the sort.
    for (auto const* name : { "a", "b", "c" })
    {
        owner_.Serve(name, Bytes{ static_cast<std::uint8_t>(name[0]) });
        ASSERT_TRUE(Pool().Download(Request(name), false));
    }
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 2; }));
    EXPECT_EQ(Sorted(owner_.Asked()), (std::vector<std::string>{ "a", "b" }));
    EXPECT_EQ(Pool().RunningCount(), 2);

    // Opening a's gate lets that download finish and frees a slot. The queued c then becomes the
    // third name the owner sees.
    owner_.Gate().Open("a");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(downloads_ / "a"); }));
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 3; }));
    EXPECT_EQ(owner_.Asked()[2], "c");

    owner_.Gate().OpenAll();
    // Items empties only once every download has ended. The longer 10 s wait covers c, which
    // started only after a slot freed.
    ASSERT_TRUE(WaitFor([&] { return Pool().Items().empty(); }, 10s));
    EXPECT_EQ(ReadBytes(downloads_ / "c"), Bytes{ 'c' });
}

TEST_F(PoolTest, FourSilentDownloadsRunBesideTheOrdinaryOnesAndTheFifthWaits)
{
    for (auto const* name : { "t1", "t2", "t3", "t4", "t5" })
    {
        owner_.Serve(name, Bytes{ 1 });
        ASSERT_TRUE(Pool().Download(Request(name, true), false));
    }
    // Five silent requests with every gate shut: four start and t5 waits.
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 4; }));
    EXPECT_EQ(Sorted(owner_.Asked()), (std::vector<std::string>{ "t1", "t2", "t3", "t4" }));
    owner_.Serve("plain", Bytes{ 2 });
    // An ordinary download still starts while four silent ones hold their slots, so the two kinds
    // are counted apart.
    ASSERT_TRUE(Pool().Download(Request("plain"), false));
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 5; }));
    EXPECT_EQ(owner_.Asked()[4], "plain");

    // Freeing one silent slot starts the waiting t5, which becomes the sixth name asked for.
    owner_.Gate().Open("t2");
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 6; }));
    EXPECT_EQ(owner_.Asked()[5], "t5");
    owner_.Gate().OpenAll();
    ASSERT_TRUE(WaitFor([&] { return Pool().Items().empty(); }, 10s));
    // A silent download stays under the name it was asked for.
    EXPECT_TRUE(fs::exists(downloads_ / "t5"));
}

TEST_F(PoolTest, ASecondRequestDifferingOnlyInLetterCaseIsRefused)
{
    ASSERT_TRUE(Pool().Download(Request("/home/o/File.txt"), false));
    // Names the same file with other letter case in the path, MachineID and FolderID, and saves it
    // elsewhere. The pool still treats it as the queued one.
    DownloadRequest again = Request("/HOME/O/file.TXT");
    again.MachineID = "{5d0c1a2b-3e4f-4a5b-8c6d-7e8f9a0b1c2d}";
    again.FolderID = "{1b7e4d2f-6c3e-4f9b-8d82-3e5c7f9a1b22}";
    again.SaveAs = (downloads_ / "other").string();
    EXPECT_TRUE(Pool().DownloadExists(again.MachineID, again.FolderID, again.FileName));
    // Refused whether or not the caller would wait, and the queue keeps its single item.
    EXPECT_FALSE(Pool().Download(again, false));
    EXPECT_FALSE(Pool().Download(again, true));
    EXPECT_EQ(Pool().Items().size(), 1u);
}

// Every name another machine's download brings counts against the bytes it may make the queue
// hold, the MachineID it comes from among them: one long name alone is refused, even as its
// machine's first download, and long MachineIDs of several machines fill the bound of all
// together.
TEST_F(PoolTest, EveryNameOfAPeersDownloadCountsAgainstItsByteBounds)
{
    DownloadSettings settings = Settings();
    settings.ForegroundLimit = 0; // every download waits
    // Both item counts are far off at 100, so only the name bytes can refuse. 4000 bytes in any
    // one field already reach the per-machine bound of 4000 before the other names are added.
    PeerDownloadLimits const limits{ .Total = 100, .PerMachine = 100, .NameBytes = 7000, .NameBytesPerMachine = 4000 };
    std::string const long_text(4000, 'x');
    struct Case
    {
        char const* What;
        // Points at the one string field that a case fills with the long text.
        std::string DownloadRequest::*Name;
    };
    Case const cases[] = {
        { "MachineID", &DownloadRequest::MachineID },
        { "FolderID", &DownloadRequest::FolderID },
        { "FileName", &DownloadRequest::FileName },
        { "SaveAs", &DownloadRequest::SaveAs },
    };
    // Each pass overwrites a different field through the member pointer and uses a new pool, so
    // nothing queued by an earlier case counts.
    for (auto const& [what, name] : cases)
    {
        SCOPED_TRACE(what);
        TQxDownloadManager pool{ settings };
        DownloadRequest request = Request("/long.doc");
        request.*name = long_text;
        EXPECT_EQ(pool.DownloadForPeer(request, limits), DownloadQueued::OverLimit);
        EXPECT_TRUE(pool.Items().empty());
        // A short request still queues in the same pool, so the refused one left no bytes counted
        // behind it.
        EXPECT_EQ(pool.DownloadForPeer(Request("/short.doc"), limits), DownloadQueued::Queued);
    }

    TQxDownloadManager pool{ settings };
    // Machines a and b each bring a 3000-byte MachineID plus their short other names. That is
    // under 4000 each and under 7000 together. A third such machine would pass 9000, so it is
    // refused on the total although its own share is within bounds.
    for (char const machine : { 'a', 'b' })
    {
        DownloadRequest request = Request("/of/" + std::string(1, machine));
        request.MachineID = std::string(3000, machine);
        EXPECT_EQ(pool.DownloadForPeer(request, limits), DownloadQueued::Queued) << machine;
    }
    DownloadRequest third = Request("/of/c");
    third.MachineID = std::string(3000, 'c');
    EXPECT_EQ(pool.DownloadForPeer(third, limits), DownloadQueued::OverLimit);
    EXPECT_EQ(pool.Items().size(), 2u);
}

TEST_F(PoolTest, EveryDownloadCallWritesOneEnterAndOneLeaveLine)
{
    fs::path const logs = sandbox_.Root() / "logs";
    fs::create_directories(logs);
    // Level 8 turns on the pool's ENTER and LEAVE traces, written into the sandbox's logs folder.
    InitLog(8, logs.string());
    DownloadSettings settings = Settings();
    settings.ForegroundLimit = 0; // the item stays queued
    TQxDownloadManager pool{ std::move(settings) };
    EXPECT_TRUE(pool.Download(Request("a"), false));
    EXPECT_FALSE(pool.Download(Request("a"), false)); // already queued
    pool.Shutdown();
    EXPECT_FALSE(pool.Download(Request("b"), false)); // refused while closing
    auto const texts = test::LogLineTexts(logs);
    auto const count = [&](std::string const& text)
    {
        return std::ranges::count(texts, text);
    };
    // Each of the three calls traces once, including the refused duplicate and the call after
    // Shutdown.
    EXPECT_EQ(count("QxDownloadPool.TQxDownloadManager.Download: ENTER"), 3);
    EXPECT_EQ(count("QxDownloadPool.TQxDownloadManager.Download: LEAVE"), 3);
    // Only the two calls for a are counted. Each writes one line with its remote host, port,
    // MachineID, FileName and SaveAs.
    EXPECT_EQ(
        count(
            "QxDownloadPool.TQxDownloadManager.Download: RemoteHost=\"" + FakeGateway::Host() + "\" RemotePort=\"" +
            std::to_string(gateway_.Port()) + "\" MachineID=\"" + Owner + "\" FileName=\"a\" SaveAs=\"" +
            (downloads_ / "a").string() + "\""),
        2);
    // Without lines of its own the caller's items are created without creation lines.
    EXPECT_EQ(
        std::ranges::count_if(
            texts,
            [](std::string const& text) { return text.find("TQxDownloadItem") != std::string::npos; }),
        0);
}

// One row of the trace test: a name for the trace, what to do with a fresh pool, and the methods
// whose traces that must leave.
struct MethodLinesCase
{
    char const* Name;
    std::function<void(TQxDownloadManager& pool)> Run;
    std::vector<std::string> Methods; // each writes ENTER and LEAVE at level 8
};

// The pool's methods trace their ENTER and LEAVE at level 8, and a log at level 7 gets none of
// those lines.
TEST_F(PoolTest, EveryMethodWritesItsEnterAndLeaveAtLevelEightAndNoneBelow)
{
    owner_.Serve("good", Bytes{ 1 });
    owner_.Gate().OpenAll();
    // The last two rows drive whole downloads. One is a served file run to completion without
    // waiting. The other is a waited download of a name the owner does not know, which the owner
    // answers with an error.
    std::vector<MethodLinesCase> const cases{
        { "DownloadExists",
          [](TQxDownloadManager& pool) { pool.DownloadExists(Owner, Folder, "x"); },
          { "DownloadExists" } },
        { "PeekItem", [](TQxDownloadManager& pool) { pool.PeekItem(DownloadKindForeground); }, { "PeekItem" } },
        { "StartItem", [](TQxDownloadManager& pool) { pool.StartItem(nullptr, false); }, { "StartItem" } },
        { "CheckDownloadList", [](TQxDownloadManager& pool) { pool.CheckDownloadList(); }, { "CheckDownloadList" } },
        { "a queued download",
          [&](TQxDownloadManager& pool)
          {
              pool.Download(Request("good"), false);
              WaitFor([&] { return pool.Items().empty(); });
          },
          { "Download",
            "DownloadExists",
            "CheckDownloadList",
            "PeekItem",
            "StartItem",
            "DoDownloadStarted",
            "DoDownloadCompleted" } },
        { "a waited download that fails",
          [&](TQxDownloadManager& pool) { pool.Download(Request("missing"), true); },
          { "Download", "DownloadExists", "StartItem", "CheckDownloadList", "DoDownloadCancelled" } },
    };
    std::string const prefix = "QxDownloadPool.TQxDownloadManager.";
    // Counts the runs so each gets its own log folder and never reads another's lines.
    int folder = 0;
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        for (int const level : { 8, 7 })
        {
            fs::path const logs = sandbox_.Root() / ("logs" + std::to_string(++folder));
            fs::create_directories(logs);
            InitLog(static_cast<std::uint16_t>(level), logs.string());
            {
                // The pool lives in an inner block, so its destruction, and anything it traces
                // then, happens before the log is detached and read.
                TQxDownloadManager pool{ Settings() };
                c.Run(pool);
            }
            gQxLog.Set(nullptr);
            std::map<std::string, int> enters;
            std::map<std::string, int> leaves;
            for (auto const& text : test::LogLineTexts(logs))
            {
                if (!text.starts_with(prefix))
                {
                    continue;
                }
                // The method name lies between the prefix and the first colon, so
                // "QxDownloadPool.TQxDownloadManager.PeekItem: ENTER" counts for PeekItem.
                auto const method = text.substr(prefix.size(), text.find(':') - prefix.size());
                if (text.ends_with(": ENTER"))
                {
                    ++enters[method];
                }
                else if (text.ends_with(": LEAVE"))
                {
                    ++leaves[method];
                }
            }
            // At level 7 no trace may appear at all, and the row's methods are not checked.
            if (level == 7)
            {
                EXPECT_TRUE(enters.empty() && leaves.empty()) << "at level 7";
                continue;
            }
            // Only the listed methods are checked. Each must have entered at least once and left
            // exactly as often; other traced methods may appear as well.
            for (auto const& method : c.Methods)
            {
                EXPECT_GE(enters[method], 1) << method;
                EXPECT_EQ(enters[method], leaves[method]) << method;
            }
        }
    }
}

TEST_F(PoolTest, AWaitedDownloadGivesItsOutcomeAndAFailureLeavesTheEarlierCopy)
{
    Bytes const content = test::RandomBytes(40000, 3);
    owner_.Serve("good.bin", content);
    owner_.Gate().OpenAll();
    // A waited download returns true once the file is in place with the served bytes.
    EXPECT_TRUE(Pool().Download(Request("good.bin"), true));
    EXPECT_EQ(ReadBytes(downloads_ / "good.bin"), content);

    WriteFile(downloads_ / "missing.bin", "earlier copy");
    std::atomic<int> cancelled{ 0 };
    Pool().SetOnDownloadCancelled([&](TQxDownloadItem const&) { ++cancelled; });
    // missing.bin is not served, so the owner answers with an error. The call returns false and
    // the cancel callback runs exactly once.
    EXPECT_FALSE(Pool().Download(Request("missing.bin"), true));
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_EQ(test::ReadFile(downloads_ / "missing.bin"), "earlier copy");
    // No temporary sibling is left behind.
    EXPECT_EQ(Entries(downloads_), (std::vector<std::string>{ "good.bin", "missing.bin" }));
}

TEST_F(PoolTest, TheServersDownloadAndASilentOneAskTheOwnerWhatTheyNeed)
{
    owner_.Serve("/srv/a.doc", Bytes{ 7 });
    owner_.Serve("/srv/p.jpg", Bytes{ 8 });
    owner_.Gate().OpenAll();
    // ServerRequest builds the request itself. Its target lies in a sub folder that does not exist
    // yet, and the file appears there, so the folder is made on the way.
    EXPECT_TRUE(Pool().Download(
        TQxDownloadManager::ServerRequest(
            FakeGateway::Host(),
            gateway_.Port(),
            Owner,
            Folder,
            "/srv/a.doc",
            (downloads_ / "sub" / "a.doc").string(),
            true),
        true));
    EXPECT_EQ(ReadBytes(downloads_ / "sub" / "a.doc"), Bytes{ 7 });

    DownloadRequest thumbnail = Request("/srv/p.jpg", true);
    thumbnail.ThumbnailWidth = 120;
    thumbnail.ThumbnailHeight = 80;
    thumbnail.FileSize = 100; // no dialog all the same
    EXPECT_TRUE(Pool().Download(thumbnail, true));
    EXPECT_TRUE(prompts_->Dialogs().empty());

    // The gateway kept both receive-file requests, and their records show what each asked the
    // owner for. The silent one carries its own 120 by 80 size, and the server's download the 96
    // by 96 the pool fills in. The flags before and after the sizes differ between the two.
    auto const requests = gateway_.Received(ACTION_RECEIVE_FILE);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(
        test::ReadRoutedRequest(requests[0].Body).Record,
        (ReceiveFileRecord{ "", Folder, "/srv/a.doc", false, 96, 96, true }));
    EXPECT_EQ(
        test::ReadRoutedRequest(requests[1].Body).Record,
        (ReceiveFileRecord{ "", Folder, "/srv/p.jpg", true, 120, 80, false }));
}

TEST_F(PoolTest, AWaitedDownloadOfAnUnreachableMachineFailsAndCreatesNothing)
{
    // A port that nothing listens on.
    test::ClosedPort const closed;
    std::uint16_t const port = closed.Port();
    DownloadRequest request = Request("x.doc");
    request.GatewayPort = port;
    // The waited call reports the failure, and no file, partial or temporary, is left in the
    // downloads folder.
    EXPECT_FALSE(Pool().Download(request, true));
    EXPECT_FALSE(fs::exists(downloads_ / "x.doc"));
    EXPECT_TRUE(Entries(downloads_).empty());
}

// One placement row: the name the owner reports, where TargetDir points, whether the download is
// silent, and where the file must end up.
struct PlacementCase
{
    char const* Name;
    char const* Reported; // the owner's real file name; empty: none
    char const* TargetDir; // "": none, "=": the download folder, else below the sandbox
    bool Silent;
    char const* Expected; // relative to the sandbox root
};

// The receiver names its own files: whatever name the owner reports, the file is placed under the
// name it was asked for.
TEST_F(PoolTest, TheFinishedFileIsPlacedUnderTheNameAskedForWhateverTheOwnerReports)
{
    std::vector<PlacementCase> const cases{
        { "same name, no target", "", "", false, "downloads/f.doc" },
        { "same name, target equal", "f.doc", "=", false, "downloads/f.doc" },
        { "same name, another target", "f.doc", "target", false, "target/f.doc" },
        { "another name, no target", "real.doc", "", false, "downloads/f.doc" },
        { "another name, target equal", "real.doc", "=", false, "downloads/f.doc" },
        { "another name, another target", "real.doc", "target", false, "target/f.doc" },
        { "a link's target name", "target-of-link.doc", "", false, "downloads/f.doc" },
        { "a hidden name", ".bash_aliases", "target", false, "target/f.doc" },
        { "a hidden name, no target", ".profile", "", false, "downloads/f.doc" },
        { "another extension", "f.desktop", "target", false, "target/f.doc" },
        { "a path", "..\\..\\etc\\real.doc", "", false, "downloads/f.doc" },
        { "an unsafe name", "..", "", false, "downloads/f.doc" },
        { "an existing stranger's name", "stranger.doc", "", false, "downloads/f.doc" },
        { "a silent download", ".hidden.jpg", "target", true, "target/f.doc" },
    };
    owner_.Gate().OpenAll();
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Each row starts from a downloads folder holding only stranger.doc, with no target
        // folder.
        fs::remove_all(downloads_);
        fs::remove_all(sandbox_.Root() / "target");
        fs::create_directories(downloads_);
        WriteFile(downloads_ / "stranger.doc", "stranger");
        // The owner serves f.doc but reports c.Reported as its real name.
        owner_.Serve("f.doc", Bytes{ 'n', 'e', 'w' }, c.Reported);
        DownloadRequest request = Request("f.doc", c.Silent);
        // "=" points TargetDir at the downloads folder itself, an empty text leaves it empty, and
        // anything else names a folder below the sandbox.
        request.TargetDir = std::string{ c.TargetDir } == "=" ? downloads_.string() :
            *c.TargetDir == 0                                 ? std::string{} :
                                                                (sandbox_.Root() / c.TargetDir).string();
        std::string placed;
        // The third argument is called with the finished item, whose PlacedPath tells where the
        // file went.
        ASSERT_TRUE(Pool().Download(request, true, [&](TQxDownloadItem const& item) { placed = item.PlacedPath(); }));
        EXPECT_EQ(placed, (sandbox_.Root() / c.Expected).string());
        EXPECT_EQ(ReadBytes(sandbox_.Root() / c.Expected), (Bytes{ 'n', 'e', 'w' }));
        EXPECT_EQ(test::ReadFile(downloads_ / "stranger.doc"), "stranger");
        // Nothing else was made: no hidden file, no file of the reported name.
        std::vector<std::string> expected_downloads{ "stranger.doc" };
        // When the file went to the target folder, the downloads folder keeps only stranger.doc,
        // so nothing of the download stays behind there.
        if (fs::path{ c.Expected }.parent_path() == "downloads")
        {
            expected_downloads.push_back("f.doc");
        }
        EXPECT_EQ(Entries(downloads_), Sorted(expected_downloads));
        // The target folder, when made, holds the one file under the asked name.
        if (fs::exists(sandbox_.Root() / "target"))
        {
            EXPECT_EQ(Entries(sandbox_.Root() / "target"), (std::vector<std::string>{ "f.doc" }));
        }
    }
}

struct WrittenBoundCase
{
    char const* Name;
    bool Silent;
    std::size_t Size;
    std::int64_t MaxThumbnailBytes;
    std::uint64_t Free; // on a disk of a terabyte, whose reserve is the whole 64 MiB
    bool Placed;
};

// 2^40 bytes, used as a disk's capacity.
constexpr std::uint64_t Terabyte = std::uint64_t{ 1 } << 40;

// An owner decides how many bytes it sends, the receiver how many it writes: a thumbnail beyond
// its bound, or any download that would leave its disk nearly full, stops and leaves nothing (an
// earlier copy stays).
TEST_F(PoolTest, WhatAnOwnerCanMakeADownloadWriteIsBounded)
{
    constexpr std::uint64_t Plenty = Terabyte / 2;
    // One byte under the 64 MiB reserve a terabyte disk keeps, so any write at all would leave too
    // little free.
    constexpr std::uint64_t BelowTheReserve = 64 * 1024 * 1024 - 1;
    // A thumbnail of exactly its bound, 20000 of 20000 bytes, is placed, and 40000 is stopped. The
    // same 40000 bytes as an ordinary download pass, because the bound applies only to silent
    // ones.
    std::vector<WrittenBoundCase> const cases{
        { "a thumbnail within its bound", true, 20000, 20000, Plenty, true },
        { "a thumbnail beyond its bound", true, 40000, 20000, Plenty, false },
        { "an ordinary download is no thumbnail", false, 40000, 20000, Plenty, true },
        { "a thumbnail on a full disk", true, 100, 20000, BelowTheReserve, false },
        { "a download on a full disk", false, 100, 20000, BelowTheReserve, false },
    };
    owner_.Gate().OpenAll();
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        fs::remove_all(downloads_);
        fs::create_directories(downloads_);
        WriteFile(downloads_ / "f.bin", "earlier");
        owner_.Serve("f.bin", test::RandomBytes(c.Size, 5));
        DownloadSettings settings = Settings();
        settings.MaxThumbnailBytes = c.MaxThumbnailBytes;
        // Every directory reports a terabyte disk with the row's free bytes.
        settings.FreeSpace = [free = c.Free](fs::path const&)
        {
            return DiskSpace{ Terabyte, free };
        };
        TQxDownloadManager pool{ std::move(settings) };
        std::string failure;
        // The fifth argument receives the failure text when the download ends without placing the
        // file.
        EXPECT_EQ(pool.Download(Request("f.bin", c.Silent), true, {}, {}, &failure), c.Placed);
        // A stopped download leaves the earlier copy: 7 bytes, the length of "earlier".
        EXPECT_EQ(fs::file_size(downloads_ / "f.bin"), c.Placed ? c.Size : 7u);
        // No temporary or partial sibling remains beside it.
        EXPECT_EQ(Entries(downloads_), (std::vector<std::string>{ "f.bin" }));
        // This side stopped it: the owner is not said to have failed.
        EXPECT_EQ(failure.find("stopped answering"), std::string::npos) << failure;
    }
}

TEST_F(PoolTest, TheItemsOwnEarlierCopyIsReplaced)
{
    WriteFile(downloads_ / "f.doc", "old");
    owner_.Serve("f.doc", Bytes{ 'n', 'e', 'w' });
    owner_.Gate().OpenAll();
    // The download's own target already exists holding "old", and it is replaced by the new bytes.
    ASSERT_TRUE(Pool().Download(Request("f.doc"), true));
    EXPECT_EQ(test::ReadFile(downloads_ / "f.doc"), "new");
}

TEST_F(PoolTest, TheFileGetsTheItemsTimes)
{
    owner_.Serve("t.doc", Bytes{ 1, 2 });
    owner_.Gate().OpenAll();
    // A time 1500000000 seconds after the system clock's epoch. The access time is set one hour
    // later so the two differ.
    auto const when = std::chrono::system_clock::time_point{ std::chrono::seconds{ 1500000000 } };
    DownloadRequest request = Request("t.doc");
    request.LastWriteTime = platform::ToFileTime(when);
    request.LastAccessTime = platform::ToFileTime(when + 1h);
    ASSERT_TRUE(Pool().Download(request, true));
    auto const written = std::chrono::file_clock::to_sys(fs::last_write_time(downloads_ / "t.doc"));
    // Only the write time is checked, cut to whole seconds because the file system may keep finer
    // ticks.
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(written), when);
}

TEST_F(PoolTest, AProgressDialogShowsOrdinaryDownloadsOfKnownSize)
{
    Bytes const content = test::RandomBytes(20000, 5);
    owner_.Serve("d.bin", content);
    owner_.Gate().OpenAll();
    DownloadRequest request = Request("d.bin");
    // A known FileSize gives the ordinary download a progress dialog, whose Total is that size.
    request.FileSize = static_cast<std::int64_t>(content.size());
    request.ComputerName = "OWNER-PC";
    ASSERT_TRUE(Pool().Download(request, true));

    auto const dialogs = prompts_->Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].Settings.Title, "Downloading...");
    EXPECT_EQ(dialogs[0].Settings.CancelText, "Operation is cancelled");
    EXPECT_EQ(dialogs[0].Settings.Total, 20000);
    // Lines[1] names the owner's ComputerName, Lines[2] the file, and Lines[3] starts with the
    // completion text.
    EXPECT_EQ(dialogs[0].Lines.at(1), "Downloading from OWNER-PC");
    EXPECT_EQ(dialogs[0].Lines.at(2), "d.bin");
    EXPECT_EQ(dialogs[0].Lines.at(3).rfind("Download completed (", 0), 0u);
    // Positions advance by the blocks written: 0, then 16384, then 20000 (16384 + 3616), then
    // 20000 once more at the end.
    EXPECT_EQ(dialogs[0].Positions, (std::vector<std::int64_t>{ 0, 16384, 20000, 20000 }));
    EXPECT_TRUE(dialogs[0].Closed);
    EXPECT_TRUE(prompts_->Errors().empty());
}

TEST_F(PoolTest, AFailureWithADialogShowsTheErrorBoxAndAUsersCancelDoesNot)
{
    owner_.Gate().OpenAll();
    // A name the owner does not serve, with a known size so the dialog and error box apply. The
    // box names only the file's last part, gone.doc.
    DownloadRequest request = Request("C:\\docs\\gone.doc");
    request.FileSize = 10;
    EXPECT_FALSE(Pool().Download(request, true));
    EXPECT_EQ(
        prompts_->Errors(),
        (std::vector<std::pair<std::string, std::string>>{
            { "Downloading Error",
              "Error downloading file: gone.doc\nThe machine that holds it did not send it: File not found." } }));

    owner_.Serve("big.bin", test::RandomBytes(40000, 1));
    // The recording prompts cancel the dialog after two positions, as a user would. The call
    // returns false, shows no second error box and keeps the earlier copy.
    prompts_->CancelAfterPositions(2);
    WriteFile(downloads_ / "big.bin", "earlier");
    request = Request("big.bin");
    request.FileSize = 40000;
    EXPECT_FALSE(Pool().Download(request, true));
    EXPECT_EQ(prompts_->Errors().size(), 1u);
    EXPECT_EQ(test::ReadFile(downloads_ / "big.bin"), "earlier");
}

struct SmallDiskCase
{
    char const* Name;
    std::uint64_t Capacity;
    std::uint64_t Free;
    std::size_t Size;
    std::string Error; // empty: placed
};

// A disk keeps a reserve in proportion to its size, 64 MiB at most. A download of known size that
// would not fit beside it is refused before the owner is asked, and the box says how much room it
// needs there and how much of that is the reserve.
TEST_F(PoolTest, ADownloadOfKnownSizeIsRefusedAtOnceWhereItWouldNotFitBesideTheDisksReserve)
{
    constexpr std::uint64_t TenMegabytes = 10 * 1024 * 1024;
    constexpr std::uint64_t OneMegabyte = 1024 * 1024;
    // A 1 MiB disk keeps a twentieth as reserve, 52428 bytes, which leaves 996148 for the file.
    constexpr std::size_t RoomOnOneMegabyte = OneMegabyte - OneMegabyte / 20;
    // Builds the expected box text from the total, the file's share and the reserve, each in MB
    // with one decimal.
    auto const needs = [&](char const* total, char const* file, char const* reserve)
    {
        return std::string{ "Error downloading file: f.bin\nThe disk is too full: the download needs " } + total +
            " of free space in \"" + downloads_.string() + "\": " + file + " for the file and " + reserve +
            " that the disk keeps free as its reserve.";
    };
    // Sizes round up to the next tenth of a MiB. On the 10 MiB disk the reserve is 524288 bytes,
    // shown as 0.5. 12000000 bytes is 11.44 MiB, shown as 11.5, and the total of 12524288 bytes
    // (11.94 MiB) as 12.0. One byte over the 1 MiB disk's room turns 0.95 into 1.0, the 52428-byte
    // reserve into 0.1 and the total of 1048577 bytes into 1.1.
    std::vector<SmallDiskCase> const cases{
        { "200 KB on an empty 10 MB disk", TenMegabytes, TenMegabytes, 200000, "" },
        { "12 MB on an empty 10 MB disk", TenMegabytes, TenMegabytes, 12000000, needs("12.0 MB", "11.5 MB", "0.5 MB") },
        { "all that an empty 1 MB disk has beside its reserve", OneMegabyte, OneMegabyte, RoomOnOneMegabyte, "" },
        { "one byte more", OneMegabyte, OneMegabyte, RoomOnOneMegabyte + 1, needs("1.1 MB", "1.0 MB", "0.1 MB") },
        { "200 KB on a large disk with 64 MB and 100 KB free",
          Terabyte,
          64 * OneMegabyte + 100000,
          200000,
          needs("64.2 MB", "0.2 MB", "64.0 MB") },
    };
    owner_.Gate().OpenAll();
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        fs::remove_all(downloads_);
        fs::create_directories(downloads_);
        owner_.Serve("f.bin", test::RandomBytes(c.Size, 2));
        // Remembered so the test can show that a refusal comes before the owner is asked.
        std::size_t const asked = owner_.Asked().size();
        auto const prompts = std::make_shared<test::RecordingTransferPrompts>();
        DownloadSettings settings = Settings();
        settings.Prompts = prompts;
        // Every directory reports the row's capacity and free bytes.
        settings.FreeSpace = [&c](fs::path const&)
        {
            return DiskSpace{ c.Capacity, c.Free };
        };
        TQxDownloadManager pool{ std::move(settings) };
        DownloadRequest request = Request("f.bin");
        request.FileSize = static_cast<std::int64_t>(c.Size);
        std::string failure;
        EXPECT_EQ(pool.Download(request, true, {}, {}, &failure), c.Error.empty());
        if (c.Error.empty())
        {
            EXPECT_EQ(fs::file_size(downloads_ / "f.bin"), c.Size);
            EXPECT_TRUE(prompts->Errors().empty());
        }
        else
        {
            EXPECT_EQ(owner_.Asked().size(), asked) << "the owner was asked for a file that cannot fit";
            EXPECT_TRUE(prompts->Dialogs().empty());
            EXPECT_EQ(
                prompts->Errors(),
                (std::vector<std::pair<std::string, std::string>>{ { "Downloading Error", c.Error } }));
            // The waiting caller gets the same text as the box.
            EXPECT_EQ(failure, c.Error);
            EXPECT_TRUE(Entries(downloads_).empty());
        }
    }
}

struct TransferFailureCase
{
    char const* Name;
    std::function<FakeResponse()> Answer; // the gateway's to the request
    int OwnerGone; // what the gateway says of the owner once the request has come: 0 it is there
    std::string Reason; // the box's second line
};

// A transfer that fails says why, in its box and to a caller that waited, as soon as the cause is
// known: a gateway that cannot pass the request on answers it at once, an owner that goes in the
// middle of a transfer is found gone by asking the gateway, a connection that closes ends it.
TEST_F(PoolTest, AFailedTransferSaysWhyAsSoonAsTheCauseIsKnown)
{
    // An error message from the gateway itself, a gateway notification carrying code, rather than
    // an answer from the owner.
    auto const gateway_error = [](std::int32_t code)
    {
        return test::OutgoingMessage{ ACTION_ERROR,
                                      test::BodyOf([&](MemoryStream& s)
                                                   { WriteError(ACTION_GATEWAY_NOTIFICATION, code, s); }) };
    };
    // 100 bytes, less than the request's FileSize of 1000, so a transfer that breaks off after
    // this block is incomplete.
    Bytes const block(100, 7);
    std::string const gone = "The machine that holds it is no longer connected: Invalid Machine ID.";
    // The first two rows end on the gateway's notice. The third sends a block and then nothing, so
    // only asking the gateway finds the owner gone. The fourth sends a block and closes the
    // connection. The last is the owner's own error.
    std::vector<TransferFailureCase> const cases{
        { "the gateway no longer knows the owner",
          [&] { return FakeResponse{ { gateway_error(QXERR_INVALID_MACHINEID) } }; },
          QXERR_OK, // its notice alone ends the transfer
          gone },
        { "the gateway cannot pass the request on",
          [&] { return FakeResponse{ { gateway_error(QXERR_NOT_DELIVERED) } }; },
          QXERR_OK,
          "The gateway could not pass the request on to the machine that holds it." },
        { "the owner goes in the middle of the transfer",
          [&] {
              return FakeResponse{ { test::SendBegin(Owner, 1, "f.bin", ""), test::SendBlock(Owner, 1, block) } };
          },
          QXERR_INVALID_MACHINEID,
          gone },
        { "the connection closes in the middle of the transfer",
          [&] {
              return FakeResponse{ { test::SendBegin(Owner, 1, "f.bin", ""), test::SendBlock(Owner, 1, block) }, true };
          },
          QXERR_OK,
          "The connection to the machine that holds it was lost." },
        { "the owner does not have the file",
          [&] { return FakeResponse{ { test::SendError(Owner, 1, QXERR_FILE_NOT_FOUND) } }; },
          QXERR_OK,
          "The machine that holds it did not send it: File not found." },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Each row gets a gateway of its own, so answers and received requests start fresh.
        FakeGateway gateway;
        gateway.On(ACTION_RECEIVE_FILE, [&c](test::ReceivedMessage const&) { return c.Answer(); });
        // The address lookup answers OK until the receive-file request has reached the gateway,
        // and OwnerGone after that. So the lookup before sending succeeds, and only later checks
        // can report the owner gone.
        TQxMachineIDList cache{ [&c,
                                 &gateway](std::string const&, std::int32_t, std::string const&, MachineAddresses& out)
                                {
                                    out = MachineAddresses{};
                                    return gateway.Received(ACTION_RECEIVE_FILE).empty() ? QXERR_OK : c.OwnerGone;
                                } };
        auto const prompts = std::make_shared<test::RecordingTransferPrompts>();
        DownloadSettings settings = Settings();
        settings.Prompts = prompts;
        settings.AddressCache = &cache;
        // None of them waits for the silence limit.
        settings.Receive.SilenceLimit = 10min;
        // The pool checks on the owner after 50 ms of quiet, far sooner than the ten-minute
        // silence limit, which the test never reaches.
        settings.Receive.OwnerCheckAfter = 50ms;
        TQxDownloadManager pool{ std::move(settings) };
        DownloadRequest request = Request("f.bin");
        request.GatewayPort = gateway.Port();
        request.FileSize = 1000;
        std::string failure;
        EXPECT_FALSE(pool.Download(request, true, {}, {}, &failure));
        std::string const expected = "Error downloading file: f.bin\n" + c.Reason;
        EXPECT_EQ(
            prompts->Errors(),
            (std::vector<std::pair<std::string, std::string>>{ { "Downloading Error", expected } }));
        EXPECT_EQ(failure, expected);
        // Nothing of the incomplete transfer stays in the downloads folder.
        EXPECT_TRUE(Entries(downloads_).empty());
    }
}

struct ChosenFolderCase
{
    char const* Name;
    char const* TargetDir; // below the sandbox
    std::uint64_t Free; // on the chosen folder's disk
    bool PlaceTaken; // a directory of the user's stands where the file goes
    bool AsRootToo; // root writes in a read-only directory all the same
    std::string Error; // empty: placed there; "$T" stands for the file's place
};

// The entries of a directory; none when there is no directory.
std::vector<std::string> EntriesIfAny(fs::path const& directory)
{
    // Lets a row compare a target folder that the download must not create.
    return fs::is_directory(directory) ? Entries(directory) : std::vector<std::string>{};
}

// A file downloaded to a chosen folder on the disk of the junction is renamed there: that takes
// no room, but the disk must still keep the reserve. When it cannot be placed, the error box says
// why, the junction copy stays as it was, and nothing is left in the chosen folder.
TEST_F(PoolTest, AFileForAChosenFolderIsPlacedOnlyWhereItsDiskKeepsTheReserveAndAFailureSaysWhy)
{
    // Set explicitly so the box text shows 64.0 MB whatever the disk's size.
    constexpr std::uint64_t Reserve = 64 * 1024 * 1024;
    // 2^50 bytes, far beyond any reserve.
    constexpr std::uint64_t Plenty = std::uint64_t{ 1 } << 50;
    // Renaming takes no room, so the box asks 0.0 MB for the file and the 64.0 MB reserve alone.
    auto const too_full = [&](char const* directory)
    {
        return "Error downloading file: f.bin\nThe disk is too full: the download needs 64.0 MB of free space in \"" +
            (sandbox_.Root() / directory).string() +
            "\": 0.0 MB for the file and 64.0 MB that the disk keeps free as its reserve.";
    };
    // Free space equal to the reserve is enough, and one byte less is refused. A folder yet to be
    // made is judged by its own path and, when refused, none of it is made.
    std::vector<ChosenFolderCase> const cases{
        { "a chosen folder with room", "chosen", Plenty, false, true, "" },
        { "a chosen folder whose disk keeps just the reserve", "chosen", Reserve, false, true, "" },
        { "a chosen folder whose disk is below the reserve", "chosen", Reserve - 1, false, true, too_full("chosen") },
        { "a chosen folder yet to be made on a disk below the reserve",
          "chosen/new/deeper",
          Reserve - 1,
          false,
          true,
          too_full("chosen/new/deeper") },
        { "a chosen folder below a regular file",
          "plain/sub",
          Plenty,
          false,
          true,
          "Error downloading file: f.bin\nIt could not be written to \"$T\": Not a directory." },
        { "a directory in the file's place",
          "chosen",
          Plenty,
          true,
          true,
          "Error downloading file: f.bin\nIt could not be written to \"$T\": Is a directory." },
        { "a read-only chosen folder",
          "locked",
          Plenty,
          false,
          false,
          "Error downloading file: f.bin\nIt could not be written to \"$T\": Permission denied." },
    };
    Bytes const content = test::RandomBytes(40000, 9);
    owner_.Serve("f.bin", content);
    owner_.Gate().OpenAll();
    fs::path const locked = sandbox_.Root() / "locked";
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Root can write into a read-only folder, so that row is skipped when running as root.
        if (!c.AsRootToo && ::geteuid() == 0)
        {
            continue;
        }
        std::error_code ignored;
        // Gives the previous row's locked folder write permission back so remove_all can delete
        // it. The error_code form keeps the first row, where the folder does not exist, from
        // throwing.
        fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto const* folder : { "downloads", "chosen", "plain", "locked" })
        {
            fs::remove_all(sandbox_.Root() / folder);
        }
        fs::create_directories(downloads_);
        WriteFile(downloads_ / "f.bin", "the junction copy");
        fs::create_directories(sandbox_.Root() / "chosen");
        WriteFile(sandbox_.Root() / "plain", "a file");
        fs::create_directories(locked);
        // The owner may read and enter the folder but not write to it, for the read-only row.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        fs::path const target = sandbox_.Root() / c.TargetDir;
        fs::path const place = target / "f.bin";
        if (c.PlaceTaken)
        {
            fs::create_directories(place);
            WriteFile(place / "inside", "kept");
        }
        // A snapshot of the target folder, empty when the folder does not exist, used to show that
        // a failure adds nothing.
        auto const before = EntriesIfAny(target);

        auto const prompts = std::make_shared<test::RecordingTransferPrompts>();
        DownloadSettings settings = Settings();
        settings.Prompts = prompts;
        settings.DiskReserve = Reserve;
        // The junction's disk has room; every other directory lies on the chosen folder's disk.
        settings.FreeSpace = [junction = downloads_, free = c.Free](fs::path const& directory)
        {
            // Any path starting with the downloads folder gets Plenty; chosen, nested or missing
            // folders get the row's free bytes.
            return DiskSpace{ Plenty, directory.string().starts_with(junction.string()) ? Plenty : free };
        };
        TQxDownloadManager pool{ std::move(settings) };
        DownloadRequest request = Request("f.bin");
        request.FileSize = static_cast<std::int64_t>(content.size());
        // Given with a trailing slash, and the file still lands at target/f.bin.
        request.TargetDir = target.string() + "/";
        EXPECT_EQ(pool.Download(request, true), c.Error.empty());

        if (c.Error.empty())
        {
            EXPECT_EQ(ReadBytes(place), content);
            EXPECT_TRUE(prompts->Errors().empty());
        }
        else
        {
            std::string expected = c.Error;
            // Only the first $T is replaced, and no row has more than one.
            if (auto const at = expected.find("$T"); at != std::string::npos)
            {
                expected.replace(at, 2, place.string());
            }
            EXPECT_EQ(
                prompts->Errors(),
                (std::vector<std::pair<std::string, std::string>>{ { "Downloading Error", expected } }));
            // Nothing of it in the chosen folder, not even a folder made for it.
            EXPECT_EQ(EntriesIfAny(target), before);
            // Checked for every failing row: the parents of the deeper folder were never made.
            EXPECT_FALSE(fs::exists(sandbox_.Root() / "chosen" / "new"));
        }
        if (c.PlaceTaken)
        {
            EXPECT_EQ(test::ReadFile(place / "inside"), "kept");
        }
        // In every row, success included, the downloads folder keeps only its earlier f.bin with
        // its own text.
        EXPECT_EQ(Entries(downloads_), (std::vector<std::string>{ "f.bin" }));
        EXPECT_EQ(test::ReadFile(downloads_ / "f.bin"), "the junction copy");
    }
    std::error_code ignored;
    // Restores write permission so the sandbox can be removed after the test.
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add, ignored);
}

struct OtherDiskCase
{
    char const* Name;
    // The free space of the chosen folder's disk at the n-th look there (from 0), the file's size
    // and the reserve given.
    std::function<std::uint64_t(int look, std::uint64_t size, std::uint64_t reserve)> Free;
    bool Asked; // the owner was asked for the file
    bool Placed;
    int Looks; // how often that disk was looked at
};

// A chosen folder on another disk gets a copy: that disk must keep the reserve once the whole
// file is written there, checked when the download starts, before the copy and, every few
// megabytes (here 128 KiB), while it is written. A copy stopped leaves the user's file there as
// it was and no part of the new one.
TEST_F(PoolTest, ACopyToAChosenFolderOnAnotherDiskKeepsThatDisksReserveBeforeAndWhileItIsWritten)
{
    // A folder on a file system other than the sandbox's, if one is available.
    test::OtherFileSystem other{ sandbox_.Root() };
    if (other.Folder().empty())
    {
        GTEST_SKIP() << "no second file system at hand";
    }
    constexpr std::uint64_t Reserve = 64 * 1024 * 1024;
    // Room for size plus reserve passes all four looks. One byte short is refused at the first
    // look, before the owner is asked. The third row reports only the reserve from look 2, the
    // first check while writing, so the copy stops after three looks.
    std::vector<OtherDiskCase> const cases{
        // At the start, before the copy, and after 128 and 256 KiB of its five blocks.
        { "room for the file and the reserve",
          [](int, std::uint64_t size, std::uint64_t reserve) { return size + reserve; },
          true,
          true,
          4 },
        { "one byte short of the file and the reserve",
          [](int, std::uint64_t size, std::uint64_t reserve) { return size + reserve - 1; },
          false,
          false,
          1 },
        { "room at first, the disk filling while the copy is written",
          [](int look, std::uint64_t size, std::uint64_t reserve) { return look < 2 ? size + reserve : reserve; },
          true,
          false,
          3 },
    };
    Bytes const content = test::RandomBytes(300000, 4);
    owner_.Serve("f.bin", content);
    owner_.Gate().OpenAll();
    fs::path const chosen = other.Folder() / "chosen";
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        fs::remove_all(downloads_);
        fs::remove_all(chosen);
        fs::create_directories(downloads_);
        fs::create_directories(chosen);
        WriteFile(chosen / "f.bin", "the user's own");
        std::size_t const asked = owner_.Asked().size();
        auto const looks = std::make_shared<std::atomic<int>>(0);
        auto const prompts = std::make_shared<test::RecordingTransferPrompts>();
        DownloadSettings settings = Settings();
        settings.Prompts = prompts;
        settings.DiskReserve = Reserve;
        // Looks at the chosen disk every 128 KiB written, so the 300000-byte file is checked after
        // 131072 and 262144 bytes.
        settings.FreeSpaceLookEvery = 128 * 1024;
        // Counts each look at the chosen folder's disk in a shared atomic, so the count survives
        // copies of the settings and can be read after the pool is gone. Every other directory
        // reports half a terabyte free.
        settings.FreeSpace = [&c, chosen, looks, size = std::uint64_t{ content.size() }](fs::path const& directory)
        {
            if (!directory.string().starts_with(chosen.string()))
            {
                return DiskSpace{ Terabyte, Terabyte / 2 };
            }
            return DiskSpace{ Terabyte, c.Free((*looks)++, size, Reserve) };
        };
        TQxDownloadManager pool{ std::move(settings) };
        DownloadRequest request = Request("f.bin");
        request.FileSize = static_cast<std::int64_t>(content.size());
        request.TargetDir = chosen.string();
        EXPECT_EQ(pool.Download(request, true), c.Placed);
        EXPECT_EQ(owner_.Asked().size(), asked + (c.Asked ? 1 : 0));
        if (c.Placed)
        {
            EXPECT_EQ(ReadBytes(chosen / "f.bin"), content);
            EXPECT_TRUE(prompts->Errors().empty());
        }
        else
        {
            EXPECT_TRUE(test::ReadFile(chosen / "f.bin") == "the user's own") << "the user's file was replaced";
            // 300000 bytes is 0.29 MiB, shown as 0.3. With the 64 MiB reserve the total is 64.29
            // MiB, shown as 64.3.
            EXPECT_EQ(
                prompts->Errors(),
                (std::vector<std::pair<std::string, std::string>>{
                    { "Downloading Error",
                      "Error downloading file: f.bin\nThe disk is too full: the download needs 64.3 MB of free "
                      "space in \"" +
                          chosen.string() +
                          "\": 0.3 MB for the file and 64.0 MB that the disk keeps free as its reserve." } }));
        }
        EXPECT_EQ(looks->load(), c.Looks);
        EXPECT_EQ(Entries(chosen), (std::vector<std::string>{ "f.bin" }));
        // The downloads folder is empty afterwards in every row, whether the copy was made or
        // refused.
        EXPECT_TRUE(Entries(downloads_).empty());
    }
}

// Each reason a transfer ends with, as its box's second line: the code's own text once, ending in
// one full stop; a lost connection says so whatever the code.
TEST(TransferFailedText, SaysWhyInOneSentencePerCause)
{
    struct Case
    {
        std::int32_t Code;
        bool ConnectionLost;
        char const* Reason;
    };
    // A code with no text of its own, 9999, is named by its number. With ConnectionLost true, the
    // lost connection is the reason whatever the code.
    Case const cases[] = {
        { QXERR_FILE_NOT_FOUND, false, "The machine that holds it did not send it: File not found." },
        { QXERR_CANNOT_OPEN_FILE, false, "The machine that holds it could not read it: Cannot open file." },
        { QXERR_INVALID_MACHINEID, false, "The machine that holds it is no longer connected: Invalid Machine ID." },
        { QXERR_CONNECTION_FAILURE,
          false,
          "The machine that holds it cannot be reached: Connection failure. The specified host cann't be found." },
        { QXERR_TIMEOUT, false, "The machine that holds it stopped answering: Operation timeout." },
        { QXERR_NOT_DELIVERED, false, "The gateway could not pass the request on to the machine that holds it." },
        { QXERR_PENDING, false, "Access to the folder waits for its owner's answer." },
        { QXERR_DENIED, false, "The folder's access rules deny this machine the file." },
        { 9999, false, "The transfer failed with code 9999." },
        { QXERR_TIMEOUT, true, "The connection to the machine that holds it was lost." },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(
            TransferFailedText("a.doc", c.Code, c.ConnectionLost),
            std::string{ "Error downloading file: a.doc\n" } + c.Reason)
            << c.Code;
    }
}

TEST(DiskTooFullText, NamesTheFileTheRoomItNeedsAndTheReserveInTenthsOfAMegabyte)
{
    struct Case
    {
        std::int64_t FileSize;
        std::uint64_t Reserve;
        char const* Needed;
    };
    // Tenths round up: one byte shows as 0.1 MB, so 64 MiB plus one byte needs 64.1. With the
    // largest file size and reserve, 2^63 - 1 bytes rounds up to 8796093022208.0 MB and 2^64 - 1
    // to 17592186044416.0. The total is their sum, 26388279066624.0, not a wrapped value.
    Case const cases[] = {
        { 1,
          64 * 1024 * 1024,
          "64.1 MB of free space in \"/home/u/My VaskFolders/Flow\": 0.1 MB for the file and 64.0 MB" },
        { 1024 * 1024,
          512 * 1024,
          "1.5 MB of free space in \"/home/u/My VaskFolders/Flow\": 1.0 MB for the file and 0.5 MB" },
        { std::int64_t{ 3 } << 30,
          64 * 1024 * 1024,
          "3136.0 MB of free space in \"/home/u/My VaskFolders/Flow\": 3072.0 MB for the file and 64.0 MB" },
        { std::numeric_limits<std::int64_t>::max(),
          std::numeric_limits<std::uint64_t>::max(),
          "26388279066624.0 MB of free space in \"/home/u/My VaskFolders/Flow\": 8796093022208.0 MB for the file and 17592186044416.0 MB" },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(
            DiskTooFullText("a.doc", "/home/u/My VaskFolders/Flow", c.FileSize, c.Reserve),
            std::string{ "Error downloading file: a.doc\nThe disk is too full: the download needs " } + c.Needed +
                " that the disk keeps free as its reserve.")
            << c.FileSize;
    }
}

TEST_F(PoolTest, ClearItemsDropsTheWaitingAndStopsTheRunningWithoutAnErrorBox)
{
    for (auto const* name : { "a", "b", "c" })
    {
        owner_.Serve(name, Bytes{ 1 });
        DownloadRequest request = Request(name);
        // With a known size each download has a dialog, yet clearing shows no error box.
        request.FileSize = 1;
        ASSERT_TRUE(Pool().Download(request, false));
    }
    std::atomic<int> cancelled{ 0 };
    Pool().SetOnDownloadCancelled([&](TQxDownloadItem const&) { ++cancelled; });
    // Every gate is shut: two downloads run and one waits.
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 2; }));

    Pool().ClearItems();
    ASSERT_TRUE(WaitFor([&] { return Pool().Items().empty() && Pool().RunningCount() == 0; }, 10s));
    // The cancel callback counts two for three items, and the owner never gets a third request, so
    // the waiting one was dropped without starting.
    EXPECT_EQ(cancelled.load(), 2);
    EXPECT_EQ(owner_.Asked().size(), 2u);
    EXPECT_TRUE(prompts_->Errors().empty());
    EXPECT_TRUE(Entries(downloads_).empty());
}

TEST_F(PoolTest, CancellingSelectedDownloadsDropsTheWaitingAndEndsTheRunningOnes)
{
    for (auto const* name : { "t1", "t2", "t3", "t4", "t5", "t6" })
    {
        owner_.Serve(name, Bytes{ 1 });
        ASSERT_TRUE(Pool().Download(Request(name, true), false));
    }
    owner_.Serve("plain", Bytes{ 2 });
    ASSERT_TRUE(Pool().Download(Request("plain"), false));
    // Four silent downloads and plain are running, while t5 and t6 wait.
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 5; }));

    auto const silent = [](TQxDownloadItem const& item)
    {
        return item.Silent();
    };
    // The same predicate selects among the waiting and the running, so every silent item goes,
    // queued or running.
    Pool().CancelDownloads(silent, silent);
    EXPECT_EQ(Pool().RunningCount(), 1);
    auto const items = Pool().Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->Request().FileName, "plain");

    owner_.Gate().OpenAll();
    ASSERT_TRUE(WaitFor([&] { return Pool().Items().empty(); }));
    EXPECT_EQ(Entries(downloads_), (std::vector<std::string>{ "plain" }));
    // Still five, so neither waiting silent download was ever started.
    EXPECT_EQ(owner_.Asked().size(), 5u);
}

// The thread's pump opens the owner's gate: a waited download ends only when the waiting thread
// keeps handling its messages.
class GateOpeningPump final : public platform::MessagePump
{
public:
    explicit GateOpeningPump(test::AnswerGate& gate)
        : gate_{ gate }
    {
    }

    // Called from another thread. It sets the flag before Wake so the woken pump finds it.
    void Post()
    {
        posted_ = true;
        Wake();
    }

    // Handles a post at most once, since exchange clears the flag as it reads it, and reports
    // whether there was work. The gate opens on whatever thread runs the pump.
    bool ProcessPending() override
    {
        if (!posted_.exchange(false))
        {
            return false;
        }
        handled_on_ = std::this_thread::get_id();
        gate_.OpenAll();
        return true;
    }

    std::thread::id HandledOn() const
    {
        return handled_on_;
    }

private:
    test::AnswerGate& gate_;
    std::atomic<bool> posted_{ false };
    // Written only by ProcessPending on the pumping thread, and read by the test after Download
    // has returned on that same thread.
    std::thread::id handled_on_;
};

TEST_F(PoolTest, AWaitedDownloadKeepsTheWaitingThreadsMessagesFlowing)
{
    owner_.Serve("w.doc", Bytes{ 4, 2 });
    GateOpeningPump pump{ owner_.Gate() };
    // Installs the pump for this thread and keeps the earlier one to restore.
    platform::MessagePump* const previous = platform::SetThreadMessagePump(&pump);
    // Posts only once the owner has been asked, so the gate can open only through this thread's
    // pump while Download waits. The jthread joins at the end of the test.
    std::jthread poster{ [&]
                         {
                             if (WaitFor([&] { return owner_.Asked().size() == 1; }))
                             {
                                 pump.Post();
                             }
                         } };
    bool const ok = Pool().Download(Request("w.doc"), true);
    platform::SetThreadMessagePump(previous);
    EXPECT_TRUE(ok);
    // The gate was opened on the test's own thread, the one blocked in Download.
    EXPECT_EQ(pump.HandledOn(), std::this_thread::get_id());
    EXPECT_EQ(ReadBytes(downloads_ / "w.doc"), (Bytes{ 4, 2 }));
}

// Notes whether the waiting thread's messages were handled once the download's dialog had closed.
class ClosedDialogPump final : public platform::MessagePump
{
public:
    explicit ClosedDialogPump(test::RecordingTransferPrompts const& prompts)
        : prompts_{ prompts }
    {
    }

    // Never reports work, so it only observes, and once the flag is set it stays set.
    bool ProcessPending() override
    {
        auto const dialogs = prompts_.Dialogs();
        ran_after_close_ = ran_after_close_ || (!dialogs.empty() && dialogs.back().Closed);
        return false;
    }

    bool RanAfterClose() const
    {
        return ran_after_close_;
    }

private:
    // Held by reference, so the prompts must outlive the pump.
    test::RecordingTransferPrompts const& prompts_;
    bool ran_after_close_ = false;
};

TEST_F(PoolTest, AWaitedDownloadLetsTheWaitingThreadHandleWhatItsDialogLeftBeforeReturning)
{
    owner_.Serve("d.doc", Bytes{ 1, 2, 3 });
    owner_.Gate().OpenAll();
    auto request = Request("d.doc");
    // A known size gives the download a dialog whose closing the pump can see.
    request.FileSize = 3;
    ClosedDialogPump pump{ *prompts_ };
    platform::MessagePump* const previous = platform::SetThreadMessagePump(&pump);
    bool const ok = Pool().Download(request, true);
    platform::SetThreadMessagePump(previous);
    EXPECT_TRUE(ok);
    ASSERT_EQ(prompts_->Dialogs().size(), 1u);
    // The dialog's closing ran on the waiting thread before the caller went on.
    EXPECT_TRUE(pump.RanAfterClose());
}

TEST_F(PoolTest, ShutdownStopsAndJoinsRunningDownloads)
{
    owner_.Serve("a", Bytes{ 1 });
    ASSERT_TRUE(Pool().Download(Request("a"), false));
    // b is silent, so it runs beside a.
    ASSERT_TRUE(Pool().Download(Request("b", true), false));
    // Both are waiting on their shut gates when Shutdown comes.
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 2; }));
    auto const start = std::chrono::steady_clock::now();
    Pool().Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // not the silence limit
    EXPECT_EQ(Pool().RunningCount(), 0);
    // After Shutdown the pool refuses new downloads.
    EXPECT_FALSE(Pool().Download(Request("c"), false));
    EXPECT_TRUE(Entries(downloads_).empty());
}

} // namespace
} // namespace qx
