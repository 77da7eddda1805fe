/*
 * Tests TQxList and EnumVaskFolders, which build the folder list from share keys in the registry:
 * Share writes a folder's Name and Host under its share key, and Unshare deletes that key. The
 * tests check that a refresh keeps and reloads folders that are still shared and drops the rest,
 * and that unsafe names are left out. They check that FindByName matches loosely, and that Remove
 * deletes the junction directory, the share key and the list entry while sparing the junction
 * root, anything outside it, link targets and the user's own files. A last test checks that a
 * folder the list let go ignores late acknowledgements and queries no more.
 */
#include "core/folder_list.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/peer_queries.h"
#include "core/shellutils.h"
#include "platform/registry.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegistryKey;
using test::BodyOf;
using test::FakeGateway;

constexpr char const* FolderA = "{AAAAAAAA-0000-4000-8000-00000000000A}";
constexpr char const* FolderB = "{BBBBBBBB-0000-4000-8000-00000000000B}";
constexpr char const* FolderC = "{CCCCCCCC-0000-4000-8000-00000000000C}";

class FolderListTest : public ::testing::Test
{
protected:
    // Folders that list files create clients in the global gQxClients; clearing it here keeps them
    // from reaching the next test.
    ~FolderListTest() override
    {
        gQxClients.Clear();
    }

    static void Share(std::string const& folder_id, std::string const& name)
    {
        // Opening with true creates the key when needed. A failed ASSERT in this void helper
        // returns from the helper only, and the test goes on.
        auto key = RegistryKey::Open(ShareKeyPath(folder_id), true);
        ASSERT_TRUE(key);
        key->WriteString("Name", name);
        key->WriteString("Host", "127.0.0.1");
    }

    static void Unshare(std::string const& folder_id)
    {
        // Deleting the folder's subkey under SharesKeyPath takes away its share, so the next
        // enumeration no longer sees it.
        auto shares = RegistryKey::Open(SharesKeyPath, true);
        ASSERT_TRUE(shares);
        shares->DeleteSubkey(folder_id);
    }

    test::Sandbox sandbox_;
};

TEST_F(FolderListTest, ATextListGetsTheFolderIdsOnly)
{
    Share(FolderA, "A");
    Share(FolderB, "B");
    std::vector<std::string> list{ "old" };
    // The vector is replaced rather than appended to: "old" goes, and the IDs come in list order.
    EnumVaskFolders(list);
    EXPECT_EQ(list, (std::vector<std::string>{ FolderA, FolderB }));
}

TEST_F(FolderListTest, RefreshingKeepsFoldersReloadsThemAndDropsTheGoneAndTheUnreadable)
{
    // With no shares yet, the list is empty.
    TQxList empty;
    EXPECT_EQ(empty.Count(), 0u);
    EXPECT_TRUE(RegistryKey::OpenReadOnly(SharesKeyPath)); // created when missing

    Share(FolderA, "A");
    Share(FolderB, "B");
    Share(FolderC, "C");
    TQxList list;
    ASSERT_EQ(list.Count(), 3u);
    // The ID is asked in lower case, so FindById ignores case.
    auto const a = list.FindById("{aaaaaaaa-0000-4000-8000-00000000000a}");
    auto const c = list.FindById(FolderC);
    ASSERT_TRUE(a);
    // Registered and one file are set on this object so that the refresh can show what it keeps
    // and what it resets.
    a->Registered = true;
    {
        // Guard returns a lock held until the end of this block, and the file is added under it.
        auto const lock = a->Guard();
        a->Files().Add(TVaskFile::Create(a));
    }

    Share(FolderA, "A renamed");
    Unshare(FolderB);
    // A Port that does not read as a number makes C unreadable, so the refresh drops it along with
    // the unshared B.
    RegistryKey::Open(ShareKeyPath(FolderC), true)->WriteString("Port", "not a number");
    std::weak_ptr<TRVaskFolder> const c_weak = c;
    EnumVaskFolders(list);

    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Folder(0), a); // the same object, its tree kept
    EXPECT_EQ(a->GetName(), "A renamed");
    // The refresh clears Registered, keeps the file added above and takes the new name from the
    // key.
    EXPECT_FALSE(a->Registered);
    EXPECT_EQ(a->Files().Count(), 1u);
    EXPECT_EQ(list.FindById(FolderB), nullptr);
    EXPECT_EQ(list.FindById(FolderC), nullptr);
}

TEST_F(FolderListTest, AShareKeyWithAnUnsafeNameIsLeftOut)
{
    // ".." and an empty name are left out. Only "Fine" is listed, and its junction directory is
    // GetJunctionPath() plus the name and a separator.
    Share(FolderA, "..");
    Share(FolderB, "");
    Share(FolderC, "Fine");
    TQxList list;
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.FolderId(0), FolderC);
    EXPECT_EQ(list.Folder(0)->Settings().JunctionDir, GetJunctionPath() + "Fine/");
}

TEST_F(FolderListTest, FindByNameIgnoresCaseAndBlanksAndTakesTheFirstInListOrder)
{
    // Two names differ only in case. FindByName trims outer blanks and ignores case, so it returns
    // FolderA, the first in list order. Blanks inside a name still count, and an empty name
    // matches nothing.
    Share(FolderA, "Holiday");
    Share(FolderB, "Work");
    Share(FolderC, "HOLIDAY");
    TQxList list;
    ASSERT_EQ(list.Count(), 3u);
    EXPECT_EQ(list.FindByName("  holiday\t"), list.Folder(0));
    EXPECT_EQ(list.FindByName("WORK"), list.FindById(FolderB));
    EXPECT_EQ(list.FindByName("Hol iday"), nullptr);
    EXPECT_EQ(list.FindByName(""), nullptr);
}

TEST_F(FolderListTest, RemoveDeletesTheJunctionDirectoryTheShareKeyAndTheLine)
{
    Share(FolderA, "Holiday");
    Share(FolderB, "Work");
    // The overlay subkey sits under the share key, so the key check after Remove shows that the
    // share key goes with its subkeys. The policy key lies elsewhere and stays.
    RegistryKey::Open(ShareKeyPath(FolderA) + "\\OVERLAYS\\X", true)->WriteInteger("Index", 1);
    auto const policy = "SOFTWARE\\Harlund\\VaskFolders\\Permissions\\VaskFolders\\" + std::string(FolderA);
    RegistryKey::Open(policy, true)->WriteInteger("Default Read Access", 4);
    fs::path const junction = GetJunctionPath();
    test::WriteFile(junction / "Holiday" / "Sub" / "a.jpg", "x");
    test::WriteFile(junction / "Work" / "b.txt", "x");
    // A link inside goes, never what it points to.
    fs::path const outside = sandbox_.Root() / "outside";
    test::WriteFile(outside / "keep.txt", "x");
    // The link points outside the junction; Remove takes the link but must leave outside/keep.txt.
    fs::create_directory_symlink(outside, junction / "Holiday" / "link");

    TQxList list;
    auto const folder = list.FindById(FolderA);
    ASSERT_TRUE(folder);
    list.Remove(folder);

    EXPECT_FALSE(fs::exists(junction / "Holiday"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(junction / "Work" / "b.txt"));
    EXPECT_FALSE(RegistryKey::OpenReadOnly(ShareKeyPath(FolderA)));
    EXPECT_TRUE(RegistryKey::OpenReadOnly(ShareKeyPath(FolderB)));
    EXPECT_TRUE(RegistryKey::OpenReadOnly(policy)); // the policies stay
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.FindById(FolderA), nullptr);
    // The removed folder is flagged Dropped while the test still holds it.
    EXPECT_TRUE(folder->Dropped);

    // Without a junction directory the key and the line go all the same.
    auto const work = list.FindById(FolderB);
    // This removal finds no junction directory and must still delete the key and the entry.
    fs::remove_all(junction / "Work");
    list.Remove(work);
    EXPECT_FALSE(RegistryKey::OpenReadOnly(ShareKeyPath(FolderB)));
    EXPECT_EQ(list.Count(), 0u);
}

TEST_F(FolderListTest, RemoveNeverDeletesTheJunctionRootNorAnythingOutsideIt)
{
    fs::path const junction = GetJunctionPath();
    test::WriteFile(junction / "Other" / "kept.txt", "x");
    // GetJunctionPath ends with a separator, so the first parent_path only strips it, and
    // beside.txt lands in the directory that holds the junction root.
    test::WriteFile(junction.parent_path().parent_path() / "beside.txt", "x");
    // Names a folder can get in memory (the name is a plain setting until it is saved).
    for (std::string const name : { "", ".", "..", "Other/..", "../Other" })
    {
        SCOPED_TRACE(name);
        Share(FolderA, "Holiday");
        TQxList list;
        auto const folder = list.FindById(FolderA);
        ASSERT_TRUE(folder);
        {
            // The name changes in memory only, while the share key keeps "Holiday"; whatever
            // Remove then deletes, both marker files must stay, and the key and entry must still
            // go.
            folder->ChangeSettings([&](FolderSettings& s) { s.Name = name; });
        }
        list.Remove(folder);
        EXPECT_TRUE(fs::exists(junction / "Other" / "kept.txt"));
        EXPECT_TRUE(fs::exists(junction.parent_path().parent_path() / "beside.txt"));
        EXPECT_FALSE(RegistryKey::OpenReadOnly(ShareKeyPath(FolderA)));
        EXPECT_EQ(list.Count(), 0u);
    }
}

TEST_F(FolderListTest, RemoveNeverDeletesTheUserFilesOfAHomePathOrExtraPathInTheJunction)
{
    fs::path const junction = GetJunctionPath();
    fs::path const dir = junction / "Holiday"; // the folder's junction directory
    // Each case puts a home path, an extra path or another folder's home path at, inside or above
    // the junction directory. Files under those paths are the user's and stay; other files in the
    // junction directory are cached copies and go.
    struct Case
    {
        char const* Name;
        std::string HomePath;
        std::string Paths;
        std::string OtherHomePath; // of another folder of this machine
        std::vector<fs::path> Own; // the user's files: they stay
        std::vector<fs::path> Copies; // cached copies of other machines' files: they go
    };
    Case const cases[] = {
        { "home path is the junction directory",
          dir.string() + "/",
          "",
          "",
          { dir / "a.txt", dir / "Sub" / "b.txt" },
          {} },
        { "home path inside it",
          (dir / "Mine").string(),
          "",
          "",
          { dir / "Mine" / "a.txt" },
          { dir / "copy.txt", dir / "Sub" / "b.txt" } },
        { "home path holding it", junction.string(), "", "", { dir / "a.txt", junction / "other.txt" }, {} },
        { "extra path inside it",
          "/elsewhere",
          (dir / "Extra").string() + ";",
          "",
          { dir / "Extra" / "a.txt" },
          { dir / "copy.txt" } },
        { "another folder's home path inside it",
          "",
          "",
          (dir / "Theirs").string(),
          { dir / "Theirs" / "a.txt" },
          { dir / "copy.txt" } },
    };
    // Each pass reshares A and B with the case's paths, writes the files and removes A. It then
    // unshares B and deletes the whole junction, so the next pass starts from nothing.
    for (auto const& [name, home, paths, other_home, own, copies] : cases)
    {
        SCOPED_TRACE(name);
        Share(FolderA, "Holiday");
        {
            auto key = RegistryKey::Open(ShareKeyPath(FolderA), true);
            key->WriteString("HomePath", home);
            key->WriteString("Paths", paths);
        }
        Share(FolderB, "Work");
        RegistryKey::Open(ShareKeyPath(FolderB), true)->WriteString("HomePath", other_home);
        for (auto const& path : own)
        {
            test::WriteFile(path, "own");
        }
        for (auto const& path : copies)
        {
            test::WriteFile(path, "copy");
        }
        TQxList list;
        list.Remove(list.FindById(FolderA));
        for (auto const& path : own)
        {
            EXPECT_EQ(test::ReadFile(path), "own") << path;
        }
        for (auto const& path : copies)
        {
            EXPECT_FALSE(fs::exists(path)) << path;
        }
        EXPECT_FALSE(RegistryKey::OpenReadOnly(ShareKeyPath(FolderA)));
        EXPECT_EQ(list.Count(), 1u);
        Unshare(FolderB);
        fs::remove_all(junction);
    }
}

TEST_F(FolderListTest, AFolderTheListLetGoGetsNoAnswersFromAnEarlierListingAndListsNoMore)
{
    FakeGateway gateway;
    // Every file-list query is answered at once with an ACK, so PopulateFiles can run against this
    // gateway.
    gateway.Reply(ACTION_QUERY_FILELIST, ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAckQueryFileList({ 0 }, s); }));
    ListingTimings timings;
    timings.AckWait = 2000ms;
    timings.PopulateInterval = 0ms;
    timings.Endpoint = test::FastEndpointTimings();

    for (bool const by_refresh : { false, true })
    {
        SCOPED_TRACE(by_refresh ? "dropped by a refresh" : "removed");
        Share(FolderA, "Holiday");
        // The Port value points the folder at this gateway.
        RegistryKey::Open(ShareKeyPath(FolderA), true)->WriteInteger("Port", gateway.Port());
        TQxList list(timings);
        auto const kept = list.FindById(FolderA); // held on, as a snapshot or a wrapper would
        ASSERT_TRUE(kept);
        kept->LoggedOn = true;
        kept->PopulateFiles(std::shared_ptr<TVaskFile>{});
        // The client is taken before the folder is dropped, so the test can still watch what it
        // receives afterwards.
        auto const client = kept->Client();
        ASSERT_TRUE(client);
        auto const queries = gateway.Received(ACTION_QUERY_FILELIST).size();
        ASSERT_GT(queries, 0u);

        if (by_refresh)
        {
            Unshare(FolderA);
            EnumVaskFolders(list);
        }
        else
        {
            list.Remove(kept);
        }
        ASSERT_EQ(list.Count(), 0u);
        EXPECT_TRUE(kept->Dropped);

        // An acknowledgement of a registration would set Registered on the listed folder.
        ASSERT_TRUE(gateway.Push(ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAck(ACTION_REGISTER_FOLDER, s); })));
        // The second ACK is a marker: once it is the client's last message, the first ACK has been
        // handled, and only then can Registered be checked.
        ASSERT_TRUE(
            gateway.Push(ACTION_ACK, BodyOf([](MemoryStream& s) { WriteAck(ACTION_GATEWAY_NOTIFICATION, s); })));
        ASSERT_TRUE(test::WaitFor(
            [&]
            {
                MemoryStream last = client->LastBody();
                return client->LastAction() == ACTION_ACK && last.Size() > 0 &&
                    ReadAck(last) == ACTION_GATEWAY_NOTIFICATION;
            }));
        EXPECT_FALSE(kept->Registered);

        // Listing it again asks nothing.
        kept->PopulateFiles(kept);
        // The query count is unchanged from before the drop.
        EXPECT_EQ(gateway.Received(ACTION_QUERY_FILELIST).size(), queries);
        // Cleared on each pass so the second pass gets a new client instead of the one watched
        // here.
        gQxClients.Clear();
    }
}

} // namespace
} // namespace qx
