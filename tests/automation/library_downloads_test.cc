/*
 * Tests for the library's download helpers: how MakeDownloadRequest fills a request from a remote
 * file entry and its folder, and how DownloadEntry and CancelThumbnails drive a TQxDownloadManager
 * pool. Every entry is listed by one owner behind a FakeGateway, and a GatedOwner answers each
 * receive with the same three bytes once its gate is opened. Tests that open the gate first see
 * finished downloads on disk, while tests that size the pool to zero keep every item waiting in
 * the queue. Several tests check where a junction copy or thumbnail lands, and that a file the
 * user keeps in a home path, or one reached through a link, is never replaced.
 */
#include "automation/library_downloads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/library.h"
#include "core/connections.h"
#include "core/folder_list.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/directory_search.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/wait_for.h"

namespace qx::automation
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;
using test::FakeGateway;
using test::FakeResponse;
using test::WaitFor;

// The machine id every test entry is listed under; the letter-case test compares it against a
// lower-cased spelling of the same id.
constexpr char const* Owner = "{5D0C1A2B-3E4F-4A5B-8C6D-7E8F9A0B1C2D}";

// Builds a thumbnail download of the given size. With no Path set, MakeDownloadRequest saves the
// result as ThumbnailCopyFileName of the cache file rather than in the junction folders.
EntryDownload Picture(std::int32_t width, std::int32_t height)
{
    EntryDownload download;
    download.Thumbnail = true;
    download.Size = PictureSize{ .Width = width, .Height = height };
    return download;
}

// A folder whose gateway is a fake one, behind which one owner answers each file once the
// test opens its gate.
class LibraryDownloadsTest : public ::testing::Test
{
protected:
    // Registers the owner on the gateway, then points the folder's host and port at the fake
    // gateway while holding the folder's guard. Every request made from this folder therefore
    // reaches gateway_, for both gateway pairs of the request.
    LibraryDownloadsTest()
    {
        owner_.AnswerOn(gateway_);
        auto const lock = folder_->Guard();
        folder_->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.Host = FakeGateway::Host();
                s.Port = gateway_.Port();
            });
    }

    // Opens the gate before freeing the pool, so no transfer is left blocked on the owner when the
    // pool is destroyed. The global log is then cleared for tests that called InitLog.
    ~LibraryDownloadsTest() override
    {
        owner_.Gate().OpenAll();
        pool_.reset();
        gQxLog.Set(nullptr);
    }

    // The pool, with room for Foreground and Background downloads at once.
    TQxDownloadManager& Pool(int foreground = 2, int background = 4)
    {
        // The pool is made on the first call only, and later calls ignore their limits. A test
        // that wants other limits, such as Pool(0, 0), must call it before anything else uses the
        // pool.
        if (!pool_)
        {
            DownloadSettings settings;
            settings.ForegroundLimit = foreground;
            settings.BackgroundLimit = background;
            settings.Receive.Endpoint = test::FastEndpointTimings();
            settings.Receive.SilenceLimit = 30s;
            settings.Receive.ThumbnailSilenceLimit = 30s;
            settings.Receive.Step = 20ms;
            // cache_ is declared before pool_, and the destructor resets pool_ first, so the pool
            // never outlives the cache it points at.
            settings.AddressCache = &cache_;
            pool_ = std::make_unique<TQxDownloadManager>(std::move(settings));
        }
        return *pool_;
    }

    // A remote file of the owner in the directory Relative ("\" or "\Sub\").
    std::shared_ptr<TVaskFile> File(std::string const& name, std::string const& relative = "\\")
    {
        // Every entry gets the same owner and version stamp; only its name and relative path
        // differ.
        test::Version version{ Owner, test::At(2004, 5, 6) };
        version.RelativePath = relative;
        // Only "\" puts the entry directly under the folder. Any other relative path parents it to
        // sub_, so for paths such as "\Out\" only the version's RelativePath names the other
        // directory.
        auto const& parent = relative == "\\" ? std::shared_ptr<TVaskFile>(folder_) : sub_;
        // entries_ keeps each made entry alive until the test ends or clears it.
        entries_.push_back(test::MakeVersion(parent, name, version));
        return entries_.back();
    }

    // The owner's file names of the queued items, sorted.
    std::vector<std::string> Queued()
    {
        std::vector<std::string> names;
        // Items() includes running items as well as waiting ones, as the running-thumbnail test
        // shows.
        for (auto const& item : Pool().Items())
        {
            names.push_back(item->Request().FileName);
        }
        // Sorted, so comparisons do not depend on the pool's queue order.
        std::ranges::sort(names);
        return names;
    }

    // Declared first, so it is built before, and destroyed after, every other member.
    test::Sandbox sandbox_;
    std::shared_ptr<TVaskFolder> folder_ = test::MakeFolder("Flow");
    std::shared_ptr<TVaskFile> sub_ = test::MakeDirectory(folder_, "Sub");
    std::vector<std::shared_ptr<TVaskFile>> entries_;
    TQxMachineIDList cache_;
    // The owner answers every file with these three bytes, which is what the tests read back from
    // disk.
    test::GatedOwner owner_{ Owner, Bytes{ 1, 2, 3 } };
    std::unique_ptr<TQxDownloadManager> pool_;
    FakeGateway gateway_;
};

TEST_F(LibraryDownloadsTest, TheRequestIsFilledFromTheEntryAndItsFolder)
{
    // "\Sub\" parents the entry to sub_, so the folder id and paths come through a subdirectory.
    auto const file = File("song.mp3", "\\Sub\\");
    {
        auto const lock = file->Guard();
        file->LocalAddress = "192.168.1.7";
        file->LocalPort = 3300;
        file->RecvAddress = "203.0.113.9";
        file->RecvPort = 4000;
        file->ComputerName = "far-box";
    }
    // The size is named field by field, so width and height cannot change places on the way.
    EntryDownload download = Picture(160, 90);
    download.Path = "/tmp/target";
    DownloadRequest const request = MakeDownloadRequest(*file, download);
    auto const find_data = platform::DecodeFindData(file->SearchRec().FindData);
    EXPECT_EQ(request.ThumbnailWidth, 160);
    EXPECT_EQ(request.ThumbnailHeight, 90);
    // A thumbnail request is silent and asks for no progress.
    EXPECT_TRUE(request.Silent);
    EXPECT_FALSE(request.ProgressFlag);
    EXPECT_EQ(request.GatewayHost, FakeGateway::Host());
    EXPECT_EQ(request.GatewayPort, gateway_.Port());
    // Both gateway pairs come from the one folder setting made in the fixture.
    EXPECT_EQ(request.GatewayHost2, FakeGateway::Host());
    EXPECT_EQ(request.GatewayPort2, gateway_.Port());
    EXPECT_EQ(request.OwnerLocalAddress, "192.168.1.7");
    EXPECT_EQ(request.OwnerLocalPort, 3300);
    EXPECT_EQ(request.OwnerRecvAddress, "203.0.113.9");
    EXPECT_EQ(request.OwnerRecvPort, 4000);
    EXPECT_EQ(request.MachineID, Owner);
    EXPECT_EQ(request.ComputerName, "far-box");
    EXPECT_EQ(request.FolderID, folder_->Id());
    EXPECT_EQ(request.FileName, file->GetRemoteFileName());
    EXPECT_EQ(request.DownloadDir, file->GetCachePath());
    EXPECT_EQ(request.SaveAs, file->GetCacheFileName());
    EXPECT_EQ(request.TargetDir, "/tmp/target");
    EXPECT_EQ(request.FileSize, 100);
    EXPECT_EQ(request.CreationTime, find_data.CreationTime);
    EXPECT_EQ(request.LastWriteTime, find_data.LastWriteTime);
    EXPECT_EQ(request.LastAccessTime, find_data.LastAccessTime);

    // Without a Path a thumbnail is kept outside the junction folders.
    DownloadRequest const thumbnail = MakeDownloadRequest(*file, Picture(96, 96));
    // Only SaveAs moves to the thumbnail copy; DownloadDir stays the entry's cache path.
    EXPECT_EQ(thumbnail.SaveAs, ThumbnailCopyFileName(file->GetCacheFileName()));
    EXPECT_EQ(thumbnail.DownloadDir, file->GetCachePath());

    // A default EntryDownload is a whole-file download: not silent, with no thumbnail size and no
    // target directory.
    DownloadRequest const plain = MakeDownloadRequest(*file, EntryDownload{});
    EXPECT_FALSE(plain.Silent);
    EXPECT_EQ(plain.ThumbnailWidth, 0);
    EXPECT_EQ(plain.ThumbnailHeight, 0);
    EXPECT_EQ(plain.TargetDir, "");
}

TEST_F(LibraryDownloadsTest, ANonSquarePictureIsAskedOfTheOwnerWithItsWidthAndHeight)
{
    // The gate opens first, so DownloadEntry with waiting on returns only after the owner has
    // answered.
    owner_.Gate().OpenAll();
    auto const file = File("wide.jpg");
    EXPECT_TRUE(DownloadEntry(Pool(), file, Picture(200, 50), true));
    // Exactly one receive reached the gateway. Decoding its body shows the width 200 and height 50
    // passed through unchanged.
    auto const requests = gateway_.Received(ACTION_RECEIVE_FILE);
    ASSERT_EQ(requests.size(), 1u);
    auto const record = test::ReadRoutedRequest(requests[0].Body).Record;
    EXPECT_EQ(record.FileName, file->GetRemoteFileName());
    EXPECT_TRUE(record.Thumbnail);
    EXPECT_EQ(record.Width, 200);
    EXPECT_EQ(record.Height, 50);
    EXPECT_TRUE(fs::exists(ThumbnailCopyFileName(file->GetCacheFileName())));
}

TEST_F(LibraryDownloadsTest, AThumbnailIsNeverVisibleInTheJunctionAndAFullDownloadLeavesNoneBehind)
{
    // The gate opens first, so each waited download finishes before its checks run.
    owner_.Gate().OpenAll();
    auto const file = File("photo.jpg", "\\Sub\\");
    std::string const cache = file->GetCacheFileName();
    std::string const thumbnail = ThumbnailCopyFileName(cache);
    ASSERT_TRUE(DownloadEntry(Pool(), file, Picture(200, 200), true));
    EXPECT_EQ(test::ReadFileBytes(thumbnail), (Bytes{ 1, 2, 3 }));
    // The junction folder holds no visible file, under that name or any other.
    std::error_code error;
    // The error_code overload ends the loop without throwing if the junction directory is missing.
    for (auto const& entry : fs::recursive_directory_iterator(folder_->Settings().JunctionDir, error))
    {
        // Only directories and dot-named entries may appear, so a visible file under any name
        // fails here.
        EXPECT_TRUE(entry.is_directory() || entry.path().filename().string().starts_with(".")) << entry.path();
    }
    EXPECT_FALSE(fs::exists(cache));
    // The thumbnail path must not begin with the junction directory.
    EXPECT_FALSE(fs::path{ thumbnail }.string().starts_with(folder_->Settings().JunctionDir));

    // The whole picture afterwards: in the junction copy's place, and the thumbnail is gone.
    ASSERT_TRUE(DownloadEntry(Pool(), file, EntryDownload{}, true));
    EXPECT_EQ(test::ReadFileBytes(cache), (Bytes{ 1, 2, 3 }));
    // A finished whole download removes the earlier thumbnail copy.
    EXPECT_FALSE(fs::exists(thumbnail));
}

TEST_F(LibraryDownloadsTest, AJunctionCopyInAHomePathNeverReplacesTheUsersOwnFile)
{
    owner_.Gate().OpenAll();
    // The folder published the directory made for it inside the junction root.
    std::string const junction = folder_->Settings().JunctionDir;
    // With the home path equal to the junction directory, each cache file name lands among the
    // user's own files.
    folder_->SetHomePath(junction);
    folder_->ChangeSettings([](FolderSettings& s) { s.CanRegister = true; });
    auto const file = File("report.doc");
    std::string const cache = file->GetCacheFileName();
    // A user file already sits at the cache path. The download must throw before anything is
    // queued, leaving the user's text and an empty pool.
    test::WriteFile(cache, "mine");
    EXPECT_THROW(DownloadEntry(Pool(), file, EntryDownload{}, true), std::runtime_error);
    EXPECT_EQ(test::ReadFile(cache), "mine");
    EXPECT_TRUE(Pool().Items().empty());
    // Where the user has no file of that name, the copy goes there as it always did.
    auto const other = File("other.doc");
    // The refusal is per file: a name with no user file downloads as usual.
    ASSERT_TRUE(DownloadEntry(Pool(), other, EntryDownload{}, true));
    EXPECT_EQ(test::ReadFileBytes(other->GetCacheFileName()), (Bytes{ 1, 2, 3 }));
}

// Another folder of this machine may have its home path inside this one's junction directory: a
// file there is the user's own too, and no download into this folder's copies replaces it.
TEST_F(LibraryDownloadsTest, AJunctionCopyInAnotherFoldersHomePathNeverReplacesTheUsersOwnFile)
{
    owner_.Gate().OpenAll();
    // The other folder's home is the Sub directory inside this folder's junction directory.
    std::string const home = folder_->Settings().JunctionDir + "Sub/";
    auto const other = test::MakeFolder("Other", home);
    // Saved, enumerated and installed as the global folder list, so the download's check can see
    // the other folder's home path.
    other->SaveToRegistry();
    auto const list = std::make_shared<TQxList>();
    EnumVaskFolders(*list);
    ASSERT_NE(list->FindById(other->Id()), nullptr);
    gQxFolderList.Set(list);
    // Clears the global list at scope exit, even when an ASSERT returns early.
    struct Reset
    {
        ~Reset()
        {
            gQxFolderList.Set(nullptr);
        }
    } const reset;

    auto const file = File("report.doc", "\\Sub\\");
    std::string const cache = file->GetCacheFileName();
    // Confirms the entry's cache file falls inside the other folder's home before the refusal is
    // tested.
    ASSERT_EQ(cache, home + "report.doc");
    test::WriteFile(cache, "mine");
    EXPECT_THROW(DownloadEntry(Pool(), file, EntryDownload{}, true), std::runtime_error);
    EXPECT_EQ(test::ReadFile(cache), "mine");
    EXPECT_TRUE(Pool().Items().empty());
}

// Every file below Directory (links not followed) with its text, links as their targets.
std::map<std::string, std::string> TreeOf(fs::path const& directory)
{
    std::map<std::string, std::string> tree;
    // recursive_directory_iterator does not follow directory links by default, so a link appears
    // as a single entry showing its target.
    for (auto const& entry : fs::recursive_directory_iterator(directory))
    {
        std::string const name = entry.path().lexically_relative(directory).string();
        // For example, the link "Out" maps to "-> " followed by the outside path; a plain file
        // maps to its text.
        tree[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() :
            entry.is_regular_file()     ? test::ReadFile(entry.path().string()) :
                                          "(directory)";
    }
    return tree;
}

// One placement case: where the owner lists the file, what kind of download it is, and where the
// bytes must land.
struct JunctionPlaceCase
{
    char const* What;
    char const* Relative; // where the owner lists the file
    bool Thumbnail;
    bool ToTarget; // with a target directory
    char const* Written; // below the junction directory; "" the thumbnail's own place; nullptr refused
};

// A folder published from inside the junction root has its home path there, where the user may
// keep links of their own; a file fetched into the folder lands only where such a link leads
// inside the junction directory.
TEST_F(LibraryDownloadsTest, AJunctionCopyIsWrittenOnlyWhereItsDirectoryLiesInsideTheJunction)
{
    owner_.Gate().OpenAll();
    fs::path const junction = folder_->Settings().JunctionDir;
    folder_->SetHomePath(junction.string());
    folder_->ChangeSettings([](FolderSettings& s) { s.CanRegister = true; });
    // Out links to a directory outside the junction that holds a user file, and Inner links, by a
    // relative target, to Real inside it.
    fs::path const outside = sandbox_.Root() / "outside";
    test::WriteFile((outside / "song.mp3").string(), "mine");
    fs::create_directories(junction / "Real");
    fs::create_directory_symlink(outside, junction / "Out");
    // The relative target "Real" resolves against the link's own directory, so Inner leads to
    // junction/Real.
    fs::create_directory_symlink("Real", junction / "Inner");
    // A snapshot of the outside tree, compared after every case to prove nothing there changed.
    auto const before = TreeOf(outside);

    // Whole downloads through Out, or below it, are refused, even with a target directory. A
    // thumbnail below Out is accepted because it is kept outside the junction folders. Inner
    // resolves to Real, and Plain is an ordinary directory made below the junction.
    std::vector<JunctionPlaceCase> const cases{
        { "a link to a directory outside", "\\Out\\", false, false, nullptr },
        { "a directory to make below that link", "\\Out\\Deep\\", false, false, nullptr },
        { "a download to a target directory, received through that link", "\\Out\\", false, true, nullptr },
        { "a thumbnail below that link, kept outside the junction folders", "\\Out\\Deep\\", true, false, "" },
        { "a link that stays inside the junction", "\\Inner\\", false, false, "Real/song.mp3" },
        { "a plain directory", "\\Plain\\", false, false, "Plain/song.mp3" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.What);
        auto const file = File("song.mp3", c.Relative);
        std::string const cache = file->GetCacheFileName();
        // A thumbnail kept for the copy, which a whole copy in its place supersedes.
        std::string const thumbnail = ThumbnailCopyFileName(cache);
        // For a whole download, a stale thumbnail is written first: a refusal must leave it, and
        // an accepted copy must remove it.
        if (!c.Thumbnail)
        {
            test::WriteFile(thumbnail, "thumbnail");
        }
        EntryDownload download = c.Thumbnail ? Picture(96, 96) : EntryDownload{};
        if (c.ToTarget)
        {
            download.Path = (sandbox_.Root() / "target").string();
        }
        // The receive count before the call, so a refusal can be shown to have sent nothing to the
        // gateway.
        auto const asked = gateway_.Received(ACTION_RECEIVE_FILE).size();
        if (c.Written == nullptr)
        {
            try
            {
                DownloadEntry(Pool(), file, download, true);
                ADD_FAILURE() << "the download was not refused";
            }
            catch (std::runtime_error const& e)
            {
                // The refusal must name the junction directory in its message.
                EXPECT_NE(std::string(e.what()).find("junction directory"), std::string::npos) << e.what();
            }
            EXPECT_TRUE(Pool().Items().empty());
            EXPECT_EQ(gateway_.Received(ACTION_RECEIVE_FILE).size(), asked);
            EXPECT_TRUE(fs::exists(thumbnail));
            // A refused download with a target directory must not create that directory either.
            EXPECT_FALSE(fs::exists(sandbox_.Root() / "target"));
        }
        else
        {
            std::string placed;
            ASSERT_TRUE(DownloadEntry(
                Pool(),
                file,
                download,
                true,
                [&](TQxDownloadItem const& item) { placed = item.PlacedPath(); }));
            // An empty Written means the thumbnail's own place; otherwise the path is below the
            // junction directory.
            fs::path const written = *c.Written == 0 ? fs::path{ thumbnail } : junction / c.Written;
            EXPECT_EQ(test::ReadFileBytes(written.string()), (Bytes{ 1, 2, 3 }));
            // Compared with the canonical path, so for Inner the item reports
            // junction/Real/song.mp3, not the path through the link.
            EXPECT_EQ(placed, fs::canonical(written).string());
            EXPECT_EQ(fs::exists(thumbnail), c.Thumbnail);
        }
        EXPECT_EQ(TreeOf(outside), before);
        std::error_code ignored;
        // Removes the thumbnail so the next case starts clean; the error_code overload ignores a
        // file that is already gone.
        fs::remove(thumbnail, ignored);
    }
}

TEST_F(LibraryDownloadsTest, ASecondDownloadOfTheSameFileInAnotherLetterCaseIsRefused)
{
    // No room: every item stays queued.
    Pool(0, 0);
    // The second entry differs from the first only in the letter case of its file name, machine id
    // and remote home path, and the pool treats it as the same file.
    auto const file = File("Song.mp3");
    auto const again = File("SONG.MP3");
    {
        auto const lock = again->Guard();
        again->MachineID = "{5d0c1a2b-3e4f-4a5b-8c6d-7e8f9a0b1c2d}";
        again->RemoteHomePath = "/HOME/5/SHARE/";
    }
    // Without waiting, DownloadEntry only queues the item and returns true.
    EXPECT_TRUE(DownloadEntry(Pool(), file, EntryDownload{}, false));
    EXPECT_FALSE(DownloadEntry(Pool(), again, EntryDownload{}, false));
    // A waited download of a file whose thumbnail is queued is refused at once.
    EXPECT_FALSE(DownloadEntry(Pool(), again, Picture(96, 96), true));
    EXPECT_EQ(Queued(), (std::vector<std::string>{ file->GetRemoteFileName() }));
    // A null entry is refused with false rather than an exception.
    EXPECT_FALSE(DownloadEntry(Pool(), nullptr, EntryDownload{}, false));
}

TEST_F(LibraryDownloadsTest, EachCallWritesOneEnterAndLeaveAndOnlyAQueuedItemItsCreationLines)
{
    fs::path const logs = sandbox_.Root() / "logs";
    fs::create_directories(logs);
    // Turns logging on into the sandbox's logs directory before the pool is used.
    InitLog(8, logs.string());
    Pool(0, 0); // every item stays queued
    auto const file = File("song.mp3");
    EXPECT_TRUE(DownloadEntry(Pool(), file, EntryDownload{}, false));
    EXPECT_FALSE(DownloadEntry(Pool(), file, EntryDownload{}, false));
    EXPECT_FALSE(DownloadEntry(Pool(), nullptr, EntryDownload{}, false));

    std::vector<std::string> lines;
    // Only lines from the manager's Download and the item's Create are kept; other log lines are
    // ignored.
    for (auto const& text : test::LogLineTexts(logs))
    {
        if (text.starts_with("QxDownloadPool.TQxDownloadManager.Download: ") ||
            text.starts_with("QxDownloadPool.TQxDownloadItem.Create: "))
        {
            lines.push_back(text);
        }
    }
    // The line naming the request: owner, remote file name, and 0 for a whole download.
    std::string const named = std::string("MachineID=\"") + Owner + "\" FileName=\"" + file->GetRemoteFileName() +
        "\" Thumbnail=\"0\"";
    // Every call writes a paired ENTER and LEAVE, whether it queues, refuses a duplicate, or gets
    // no entry.
    std::vector<std::string> const expected{
        "QxDownloadPool.TQxDownloadManager.Download: ENTER",
        "QxDownloadPool.TQxDownloadManager.Download: " + named,
        "QxDownloadPool.TQxDownloadItem.Create: ENTER",
        "QxDownloadPool.TQxDownloadItem.Create: " + named,
        "QxDownloadPool.TQxDownloadItem.Create: LEAVE",
        "QxDownloadPool.TQxDownloadManager.Download: LEAVE",
        // The refused duplicate creates no item.
        "QxDownloadPool.TQxDownloadManager.Download: ENTER",
        "QxDownloadPool.TQxDownloadManager.Download: " + named,
        "QxDownloadPool.TQxDownloadManager.Download: already queued \"" + file->GetRemoteFileName() + "\"",
        "QxDownloadPool.TQxDownloadManager.Download: LEAVE",
        // No entry.
        "QxDownloadPool.TQxDownloadManager.Download: ENTER",
        "QxDownloadPool.TQxDownloadManager.Download: LEAVE",
    };
    EXPECT_EQ(lines, expected);
}

// One cancel call's arguments and the short names of the items it must leave queued.
struct CancelCase
{
    bool OnlyThumbnails;
    char const* Path; // "": none; else relative to the junction directory
    std::vector<std::string> Kept; // names of the queued items left
};

TEST_F(LibraryDownloadsTest, CancellingThumbnailsDropsTheWaitingItemsTheArgumentsSelect)
{
    // Path names a directory whose items survive. With only thumbnails and "Sub", thumb-top is
    // dropped while thumb-sub stays. With all items and "Sub", both top items go. "SUB/" matches
    // Sub despite case and the trailing slash, while "Elsewhere" keeps nothing.
    std::vector<CancelCase> const cases{
        { true, "", { "plain-sub", "plain-top" } },
        { true, "Sub", { "plain-sub", "plain-top", "thumb-sub" } },
        { true, "SUB/", { "plain-sub", "plain-top", "thumb-sub" } },
        { false, "", {} },
        { false, "Sub", { "plain-sub", "thumb-sub" } },
        { false, "Elsewhere", {} },
        // A directory named through a link of the user's in the junction: where the link leads.
        { false, "Linked", { "plain-sub", "thumb-sub" } },
    };
    fs::path const junction = folder_->Settings().JunctionDir;
    fs::create_directories(junction / "Sub");
    // A relative link to Sub, for the case that names the directory through a link.
    fs::create_directory_symlink("Sub", junction / "Linked");
    // No room in the pool, so every item stays waiting and can be cancelled.
    Pool(0, 0);
    std::map<std::string, std::string> names; // the owner's file name -> short name
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string(c.OnlyThumbnails ? "only thumbnails, " : "all, ") + "path \"" + c.Path + "\"");
        // The earlier case's items were all cancelled below, so its entries can go.
        entries_.clear();
        for (auto const& [name, relative, thumbnail] :
             std::vector<std::tuple<std::string, std::string, bool>>{ { "plain-top", "\\", false },
                                                                      { "thumb-top", "\\", true },
                                                                      { "plain-sub", "\\Sub\\", false },
                                                                      { "thumb-sub", "\\Sub\\", true } })
        {
            auto const file = File(name, relative);
            // Maps each full remote name to its short name for the comparison.
            names[file->GetRemoteFileName()] = name;
            ASSERT_TRUE(DownloadEntry(Pool(), file, thumbnail ? Picture(96, 96) : EntryDownload{}, false));
        }
        // An empty case path passes an empty string; otherwise it is appended to the junction
        // directory.
        std::string const path = *c.Path == 0 ? std::string() : folder_->Settings().JunctionDir + c.Path;
        CancelThumbnails(Pool(), c.OnlyThumbnails, path);
        std::vector<std::string> kept;
        for (auto const& queued : Queued())
        {
            kept.push_back(names[queued]);
        }
        std::ranges::sort(kept);
        EXPECT_EQ(kept, c.Kept);
        // Cancels everything, so each case starts from an empty queue.
        CancelThumbnails(Pool(), false, "");
        ASSERT_TRUE(Pool().Items().empty());
    }
}

TEST_F(LibraryDownloadsTest, CancellingThumbnailsStopsTheRunningThumbnailsOrEveryRunningDownload)
{
    // The default limits give room for both downloads to start at once.
    auto const plain = File("plain.doc");
    auto const thumb = File("thumb.jpg");
    ASSERT_TRUE(DownloadEntry(Pool(), plain, EntryDownload{}, false));
    ASSERT_TRUE(DownloadEntry(Pool(), thumb, Picture(96, 96), false));
    // The gate stays closed, so once the owner has been asked for both, both items are running and
    // blocked.
    ASSERT_TRUE(WaitFor([&] { return owner_.Asked().size() == 2; }));

    // Started items are kept whatever the selection; only the running thumbnail is stopped.
    CancelThumbnails(Pool(), true, "");
    // Only the plain download is still running.
    EXPECT_EQ(Pool().RunningCount(), 1);
    EXPECT_EQ(Queued(), (std::vector<std::string>{ plain->GetRemoteFileName() }));

    // Without the thumbnail selection, every running download is stopped and removed.
    CancelThumbnails(Pool(), false, "");
    EXPECT_EQ(Pool().RunningCount(), 0);
    EXPECT_TRUE(Pool().Items().empty());
    // No partial file is left behind: no cache file and no thumbnail copy.
    EXPECT_FALSE(fs::exists(plain->GetCacheFileName()));
    EXPECT_FALSE(fs::exists(thumb->GetCacheFileName()));
    EXPECT_FALSE(fs::exists(ThumbnailCopyFileName(thumb->GetCacheFileName())));
}

} // namespace
} // namespace qx::automation
