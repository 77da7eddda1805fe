/*
 * Exercises the folder classes end to end against a registry, a sandboxed file tree and a fake
 * gateway: loading and saving a folder's share key, building local listings with PopulateFiles,
 * deciding which listed entries are this machine's own files, logging on, and the setters and
 * policy defaults that shape a folder's settings. TVaskFolder::Create reads the share key when it
 * builds the object, so each test writes its registry values first and creates the folder after.
 * Settings are changed through ChangeSettings or under Guard, and the lock is released before
 * SaveToRegistry or PopulateFiles is called. Derived fixtures add a fake gateway or loaded
 * policies, and their destructors undo the global state they touched.
 */
#include "core/vask_folder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/file_list_stream.h"
#include "core/messages.h"
#include "core/peer_queries.h"
#include "core/policies.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using platform::RegistryKey;

// Folder id that ShareKey opens; tests that need a newly generated id pass an empty string to
// Create instead.
constexpr char const* FolderId = "{5A5A5A5A-1234-4321-8888-ABCDEFABCDEF}";

class VaskFolderTest : public ::testing::Test
{
protected:
    // The log directory must exist before InitLog points the process log at it, so that
    // LoggedPrefix and the listing test can read the lines the code under test writes.
    VaskFolderTest()
    {
        log_folder_ = sandbox_.Root() / "logs";
        fs::create_directories(log_folder_);
        InitLog(8, log_folder_.string());
    }

    ~VaskFolderTest() override
    {
        // Detaches the global log in the destructor body, which runs before sandbox_ is destroyed,
        // so the log never writes into a directory that is about to be removed.
        gQxLog.Set(nullptr);
    }

    // Opens the FolderId share key writable on each call; tests call it again after writes instead
    // of keeping one handle across Create calls.
    RegistryKey ShareKey()
    {
        auto key = RegistryKey::Open(ShareKeyPath(FolderId), true);
        EXPECT_TRUE(key);
        return *key;
    }

    RegistryKey Key(std::string const& path)
    {
        auto key = RegistryKey::Open(path, true);
        EXPECT_TRUE(key);
        return *key;
    }

    // Scans every line in the sandboxed log and stops at the first one that starts with prefix; an
    // empty log gives false.
    bool LoggedPrefix(std::string const& prefix) const
    {
        for (auto const& text : test::LogLineTexts(log_folder_))
        {
            if (text.starts_with(prefix))
            {
                return true;
            }
        }
        return false;
    }

    test::Sandbox sandbox_;
    fs::path log_folder_;
};

// Covers each persisted setting with a non-default value, so a value dropped on save or on load
// fails its own EXPECT.
TEST_F(VaskFolderTest, EverySettingRoundTripsThroughTheShareKey)
{
    auto const saved = TVaskFolder::Create(FolderId);
    {
        // Settings and SearchMask change under the folder's lock, and the scope ends before
        // SaveToRegistry runs.
        auto const lock = saved->Guard();
        saved->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.Version = 2;
                s.Name = "Holiday pictures";
                s.HomePath = "/home/u/Pictures/";
                s.Paths = "/srv/a;/srv/b/";
                s.Host = "gw.example";
                s.Port = 4321;
                s.PassiveLogonMethod = 1;
                s.PassivePassword = "read secret";
                s.PassiveCertificate = "cert-r";
                s.ActiveLogonMethod = 3;
                s.ActivePassword = "write secret";
                s.ActiveCertificate = "cert-w";
                s.CanRegister = true;
                s.WorkflowFolder = true;
                s.Owner = true;
                s.Attributes = { "Status=Draft,Final", "Owner=" };
                s.AlternativeHosts.FromText("alt1:1;alt2:2");
                s.UseEncryption = true;
                s.PassivePolicyAccess = 1;
                s.ActivePolicyAccess = 4;
            });
        saved->SearchMask = "*.jpg";
    }
    saved->SaveToRegistry();
    // Each attribute is followed by '|', so two items give two separators, and an item with an
    // empty value such as "Owner=" still writes its '='.
    EXPECT_EQ(ShareKey().ReadString("Attributes").Value, "Status=Draft,Final|Owner=|");
    // Only inequality is checked because the stored form is encoded; the decoded value is compared
    // after the reload below.
    EXPECT_NE(ShareKey().ReadString("SecPassivePassword").Value, "read secret"); // stored encoded
    EXPECT_TRUE(ShareKey().ReadBinary("UpdatedKey").Ok());

    // A second object for the same id must get everything from the registry, because nothing is
    // shared with the saved object.
    auto const loaded = TVaskFolder::Create(FolderId);
    auto const lock = loaded->Guard();
    FolderSettings const settings = loaded->Settings();
    EXPECT_EQ(loaded->Id(), FolderId);
    EXPECT_EQ(settings.Version, 2);
    EXPECT_EQ(settings.Name, "Holiday pictures");
    EXPECT_EQ(loaded->GetName(), "Holiday pictures");
    // JunctionDir is not written by the save; it comes back as the junction path plus the name
    // plus a trailing slash.
    EXPECT_EQ(settings.JunctionDir, GetJunctionPath() + "Holiday pictures/");
    EXPECT_EQ(settings.HomePath, "/home/u/Pictures/");
    EXPECT_EQ(settings.Paths, "/srv/a;/srv/b/");
    EXPECT_EQ(loaded->SearchMask, "*.jpg");
    EXPECT_EQ(settings.Host, "gw.example");
    EXPECT_EQ(settings.Port, 4321);
    EXPECT_EQ(settings.PassiveLogonMethod, 1);
    EXPECT_EQ(settings.PassivePassword, "read secret");
    EXPECT_EQ(settings.PassiveCertificate, "cert-r");
    EXPECT_EQ(settings.ActiveLogonMethod, 3);
    EXPECT_EQ(settings.ActivePassword, "write secret");
    EXPECT_EQ(settings.ActiveCertificate, "cert-w");
    EXPECT_TRUE(settings.CanRegister);
    EXPECT_TRUE(settings.WorkflowFolder);
    EXPECT_TRUE(settings.Owner);
    EXPECT_EQ(settings.Attributes, (std::vector<std::string>{ "Status=Draft,Final", "Owner=" }));
    EXPECT_EQ(settings.AlternativeHosts.ToText(), "alt1:1;alt2:2");
    EXPECT_TRUE(settings.UseEncryption);
    EXPECT_EQ(settings.PassivePolicyAccess, 1);
    EXPECT_EQ(settings.ActivePolicyAccess, 4);
}

TEST_F(VaskFolderTest, LoadingNormalisesPathsAndAppliesDefaults)
{
    auto share = ShareKey();
    share.WriteString("Name", "Docs");
    // Leading spaces and a trailing tab are trimmed and a slash is added, so "  /home/u/Docs \t"
    // loads as "/home/u/Docs/".
    share.WriteString("HomePath", "  /home/u/Docs \t");
    share.WriteInteger("CanRegister", 1);
    // Only the remote class reads LocalHomePath as its home path; the doubled trailing slash loads
    // as a single one.
    share.WriteString("LocalHomePath", "/mnt/docs//");
    // Written as "WorkFlowFolder" but read back as WorkflowFolder, so the lookup of this value
    // ignores that difference in case.
    share.WriteInteger("WorkFlowFolder", 1); // either spelling names the same value
    // These product-wide and monitor values feed RecvPort, LocalPort and the access defaults, none
    // of which sit in the share key.
    Key(std::string(platform::ProductKeyPath)).WriteInteger("ProxyPort", 5000);
    Key(std::string(platform::ProductKeyPath)).WriteInteger("ProxyType", 2);
    Key(std::string(MonitorKeyPath)).WriteInteger("Port", 3300);
    Key(std::string(platform::ProductKeyPath) + "\\Permissions\\ALL").WriteInteger("Default Read Access", 2);

    auto const local = TVaskFolder::Create(FolderId);
    auto const remote = TRVaskFolder::Create(FolderId);
    auto const lock = local->Guard();
    EXPECT_EQ(local->Settings().HomePath, "/home/u/Docs/");
    EXPECT_TRUE(local->Settings().CanRegister);
    EXPECT_EQ(remote->Settings().HomePath, "/mnt/docs/");
    EXPECT_TRUE(local->Settings().WorkflowFolder);
    // No Port value is written, so the folder falls back to DefaultFolderPort.
    EXPECT_EQ(local->Settings().Port, DefaultFolderPort);
    EXPECT_EQ(local->SearchMask, "*.*");
    // RecvPort takes ProxyPort as written even though ProxyType is set to 2.
    EXPECT_EQ(local->RecvPort, 5000); // whatever ProxyType holds
    EXPECT_EQ(local->LocalPort, 3300);
    // The read level comes from the product-wide Default Read Access of 2; with no collaboration
    // value written, the active level comes out as 3.
    EXPECT_EQ(local->Settings().PassivePolicyAccess, 2);
    EXPECT_EQ(local->Settings().ActivePolicyAccess, 3);
    EXPECT_FALSE(local->Settings().UseEncryption);

    // Without a home path a folder cannot register.
    share.WriteString("HomePath", "");
    local->LoadFromRegistry();
    EXPECT_FALSE(local->Settings().CanRegister);
}

// An empty id makes Create generate one, and the new folder takes the monitor's Port for both its
// own Port and LocalPort.
TEST_F(VaskFolderTest, ANewFolderTakesAFreshIdAndTheMonitorsPort)
{
    Key(std::string(MonitorKeyPath)).WriteInteger("Port", 3333);
    auto const folder = TVaskFolder::Create("");
    auto const lock = folder->Guard();
    EXPECT_TRUE(platform::IsGuidText(folder->Id()));
    EXPECT_EQ(folder->Settings().Port, 3333);
    EXPECT_EQ(folder->LocalPort, 3333);
    EXPECT_EQ(folder->Settings().Host, "localhost");
}

TEST_F(VaskFolderTest, ValuesOfTheWrongTypeFailTheLoadExceptEncryptionWhichTurnsOn)
{
    ShareKey().WriteString("Name", "Docs");
    // A text value for UseEncryption does not fail the load, unlike the other mistyped values
    // below; it turns encryption on.
    ShareKey().WriteString("UseEncryption", "yes");
    EXPECT_TRUE(TVaskFolder::Create(FolderId)->Settings().UseEncryption);

    struct Case
    {
        char const* Value;
        std::function<void(RegistryKey&)> Write;
    };
    Case const cases[] = {
        { "Port as text",
          [](RegistryKey& k)
          {
              k.WriteString("Port", "3215");
          } },
        { "Name as a number",
          [](RegistryKey& k)
          {
              k.WriteInteger("Name", 1);
          } },
        { "Owner as text",
          [](RegistryKey& k)
          {
              k.WriteString("Owner", "1");
          } },
        { "a bad alternative port",
          [](RegistryKey& k)
          {
              k.WriteString("AlternativeHosts", "a:1;b:x");
          } },
    };
    // Each round removes the previous case's bad values and restores Name, because one case
    // overwrites Name with a number, so only one value is wrong at a time.
    for (auto const& c : cases)
    {
        ShareKey().DeleteValue("Port");
        ShareKey().WriteString("Name", "Docs");
        ShareKey().DeleteValue("Owner");
        ShareKey().DeleteValue("AlternativeHosts");
        auto share = ShareKey();
        c.Write(share);
        // The case name is streamed into the failure message so a missing throw shows which value
        // slipped through.
        EXPECT_ANY_THROW(TVaskFolder::Create(FolderId)) << c.Value;
    }
}

// An empty name, ".", ".." and a name holding '/' all have to be refused, both on save and on
// load.
TEST_F(VaskFolderTest, UnsafeFolderNamesAreRefusedOnSaveAndOnLoad)
{
    for (char const* name : { "", ".", "..", "a/b" })
    {
        auto const folder = TVaskFolder::Create("");
        {
            folder->ChangeSettings([&](FolderSettings& s) { s.Name = name; });
        }
        // The check runs before anything is written: the save throws and no share key exists
        // afterwards for the new id.
        EXPECT_THROW(folder->SaveToRegistry(), std::invalid_argument) << name;
        EXPECT_FALSE(RegistryKey::OpenReadOnly(ShareKeyPath(folder->Id()))) << name;

        ShareKey().WriteString("Name", name);
        // The load refuses the same names with the same exception type, and the refusal is logged
        // as an error line checked after the loop.
        EXPECT_THROW(TVaskFolder::Create(FolderId), std::invalid_argument) << name;
    }
    EXPECT_TRUE(LoggedPrefix("ERROR. QxFiles.TVaskFolder.LoadFromRegistry: FolderID="));
}

// Nothing is set beyond the name, so both passwords are empty and are stored as empty texts rather
// than in encoded form.
TEST_F(VaskFolderTest, SavingEmptyPasswordsWritesEmptyTexts)
{
    auto const folder = TVaskFolder::Create(FolderId);
    {
        folder->ChangeSettings([&](FolderSettings& s) { s.Name = "Docs"; });
    }
    folder->SaveToRegistry();
    EXPECT_EQ(ShareKey().ReadString("SecPassivePassword").Value, "");
    EXPECT_EQ(ShareKey().ReadString("SecActivePassword").Value, "");
}

// Saves only the attribute-related values; Name is set on the object but must not reach the key.
TEST_F(VaskFolderTest, SaveAttributesWritesOnlyItsThreeValues)
{
    auto const folder = TVaskFolder::Create(FolderId);
    {
        folder->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.Name = "Docs";
                s.Attributes = { "A=1" };
                s.WorkflowFolder = true;
            });
    }
    folder->SaveAttributesToRegistry();
    EXPECT_EQ(ShareKey().ReadString("Attributes").Value, "A=1|");
    EXPECT_TRUE(ShareKey().ReadBool("WorkflowFolder").Value);
    // Name is absent because the fixture's key starts empty and this save path does not write it.
    EXPECT_FALSE(ShareKey().ValueExists("Name"));
}

TEST_F(VaskFolderTest, ALocalListingTakesTheHomeTheJunctionAndTheExtraPaths)
{
    fs::path const home = sandbox_.Root() / "share";
    fs::path const extra = sandbox_.Root() / "extra";
    // Both the home path and the extra path get a Sub directory, so one relative path gathers
    // entries from each.
    for (auto const& dir : { home / "Sub" / "Inner", extra / "Sub" })
    {
        fs::create_directories(dir);
    }
    // Besides a plain file, the home Sub holds a dot file and a .CACHE file, and neither appears
    // in the expected listing.
    for (auto const& file :
         { home / "Sub" / "a.txt", home / "Sub" / ".hidden", home / "Sub" / "list.CACHE", extra / "Sub" / "a.txt" })
    {
        std::ofstream(file) << "x";
    }
    ShareKey().WriteString("Name", "Local");
    ShareKey().WriteString("HomePath", home.string());
    ShareKey().WriteString("Paths", extra.string());
    ShareKey().WriteInteger("CanRegister", 1);
    auto const folder = TVaskFolder::Create(FolderId);
    // The junction gets a subdirectory and a file: only the file is listed, because the junction's
    // search takes no directories.
    fs::create_directories(folder->Settings().JunctionDir + "Sub/JunctionDir");
    std::ofstream(folder->Settings().JunctionDir + "Sub/copy.txt") << "x";

    // The relative path uses backslashes with a leading and trailing separator, and every entry
    // keeps it as its RelativePath.
    folder->PopulateFiles("\\Sub\\", "home");
    std::vector<std::string> names;
    for (auto const& entry : folder->Files().Items())
    {
        auto const lock = entry->Guard();
        // Each entry is reduced to name, the home path it was found under and its relative path,
        // so the source directory of each is checked.
        names.push_back(entry->GetName() + " " + entry->RemoteHomePath + " " + entry->RelativePath);
    }
    std::string const h = home.string() + "/";
    std::string const e = extra.string() + "/";
    // Expected order is the home path first, then the junction, then the extra paths, each with a
    // trailing slash on its home path.
    EXPECT_EQ(
        names,
        (std::vector<std::string>{ "a.txt " + h + " \\Sub\\",
                                   "Inner " + h + " \\Sub\\",
                                   "copy.txt " + folder->Settings().JunctionDir + " \\Sub\\",
                                   "a.txt " + e + " \\Sub\\" }));
    // Unsafe directories list nothing; a folder that cannot register lists nothing.
    folder->PopulateFiles("\\..\\", "home");
    EXPECT_EQ(folder->Files().Count(), 0u);
    {
        // With registration turned off the same relative path that listed four entries above now
        // lists none.
        folder->ChangeSettings([&](FolderSettings& s) { s.CanRegister = false; });
    }
    folder->PopulateFiles("\\Sub\\", "home");
    EXPECT_EQ(folder->Files().Count(), 0u);
}

// A folder lists only what it serves, through the gate of the files it sends: a link to a file
// inside its directories lists as that file; a link to a directory (what one inside leads to is
// listed under its own path), a link to a file outside and a dangling link are left out, each with
// a level-2 line. So in an owner's home path and in the junction directory of a member that
// contributes, whose link there would otherwise hide the owner's directory of that name.
TEST_F(VaskFolderTest, ALocalListingListsALinkOnlyAsAFileTheFolderServes)
{
    fs::path const home = sandbox_.Root() / "share";
    fs::path const elsewhere = sandbox_.Root() / "elsewhere";
    test::WriteFile(elsewhere / "Music" / "song.mp3", "la la la");
    test::WriteFile(elsewhere / "x.txt", "not the folder's");
    ShareKey().WriteString("Name", "Links");
    ShareKey().WriteString("HomePath", home.string());
    ShareKey().WriteInteger("CanRegister", 1);
    auto const folder = TVaskFolder::Create(FolderId);
    // JunctionDir ends with a slash, so parent_path only drops that slash: "/j/Links/" becomes
    // "/j/Links", the junction directory itself.
    fs::path const junction = fs::path{ folder->Settings().JunctionDir }.parent_path();
    constexpr char const*
        Outside = "a link to a file the folder does not serve (outside its directories, or not readable)";
    // Target receives the directory being tested, so links can point inside it, outside it, or at
    // the other served directory.
    struct Link
    {
        char const* Name;
        std::function<fs::path(fs::path const& directory)> Target;
        char const* Listed; // the entry it lists as ("name size"), or nullptr: left out for Why
        char const* Why;
    };
    // Among these entries, "other.txt" always points at kept.txt in the other served directory and
    // is listed with its target's size, 3 bytes of "abc"; "relative.txt" has a relative target
    // resolved against the link's own directory.
    Link const links[] = {
        { "Music", [&](fs::path const&) { return elsewhere / "Music"; }, nullptr, "a link to a directory" },
        { "x.txt", [&](fs::path const&) { return elsewhere / "x.txt"; }, nullptr, Outside },
        { "Sub", [](fs::path const& directory) { return directory / "Real"; }, nullptr, "a link to a directory" },
        { "DirIn", [](fs::path const&) { return fs::path{ "Real" }; }, nullptr, "a link to a directory" },
        { "gone.txt",
          [&](fs::path const&) { return elsewhere / "gone.txt"; },
          nullptr,
          "a link that leads to no file" },
        { "fifo.txt", [&](fs::path const&) { return elsewhere / "fifo"; }, nullptr, "a link that leads to no file" },
        { "in.txt", [](fs::path const& directory) { return directory / "Real" / "inner.txt"; }, "in.txt 5", nullptr },
        { "relative.txt", [](fs::path const&) { return fs::path{ "Real" } / "inner.txt"; }, "relative.txt 5", nullptr },
        { "other.txt",
          [&](fs::path const& directory) { return (directory == home ? junction : home) / "other" / "kept.txt"; },
          "other.txt 3",
          nullptr },
    };
    // The fifo exists but is not a regular file, so the link named "fifo.txt" is left out as
    // leading to no file; ASSERT stops the test if it cannot be made.
    ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0644), 0);
    struct Place
    {
        char const* Name;
        fs::path Directory;
        std::vector<std::string> Plain; // what the directory itself lists besides the links
    };
    // Directories in the home path list with size 0, hence "other 0" and "Real 0"; the junction
    // lists only its plain file.
    Place const places[] = {
        { "an owner's home path", home, { "other 0", "plain.txt 1", "Real 0" } },
        // The junction's search takes no directories.
        { "a member's junction directory", junction, { "plain.txt 1" } },
    };
    for (auto const& place : places)
    {
        SCOPED_TRACE(place.Name);
        // Both directories are wiped each round so links made for the previous place are gone, and
        // both get other/kept.txt so "other.txt" always has a target.
        for (auto const& directory : { home, junction })
        {
            fs::remove_all(directory);
            test::WriteFile(directory / "other" / "kept.txt", "abc");
        }
        test::WriteFile(place.Directory / "plain.txt", "p");
        test::WriteFile(place.Directory / "Real" / "inner.txt", "12345");
        std::vector<std::string> expected;
        for (auto const& link : links)
        {
            // Every link is made in the place under test, and only links with a Listed text add to
            // the expected entries.
            fs::create_symlink(link.Target(place.Directory), place.Directory / link.Name);
            if (link.Listed)
            {
                expected.push_back(link.Listed);
            }
        }
        expected.insert(expected.end(), place.Plain.begin(), place.Plain.end());
        // Both sides are sorted because the test checks which entries appear, not the order
        // PopulateFiles adds them in.
        std::sort(expected.begin(), expected.end());

        folder->PopulateFiles("\\", "True");
        std::vector<std::string> listed;
        for (auto const& entry : folder->Files().Items())
        {
            auto const lock = entry->Guard();
            // Entries are filtered by their home path so the other directory's files do not count
            // toward this place.
            if (entry->RemoteHomePath == place.Directory.string() + "/")
            {
                listed.push_back(entry->GetName() + " " + std::to_string(entry->SearchRec().Size));
            }
        }
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, expected);
        auto const lines = test::LogLineTexts(log_folder_);
        for (auto const& link : links)
        {
            // For a listed link Why is null and the text ends in ": ", which is expected nowhere,
            // so its count must be 0; each left-out link must log exactly one line.
            std::string const line = "QxFiles.TVaskFolder.PopulateFiles: left out " +
                platform::Quoted((place.Directory / link.Name).string()) + ": " + (link.Why ? link.Why : "");
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), link.Why ? 1 : 0) << link.Name;
        }
    }
}

TEST_F(VaskFolderTest, AnEntryIsThisMachinesOwnFileOnlyInsideTheFoldersDirectories)
{
    fs::path const home = sandbox_.Root() / "share";
    fs::path const extra = sandbox_.Root() / "extra";
    fs::path const outside = sandbox_.Root() / "private";
    test::WriteFile(home / "Sub" / "a.txt", "a");
    test::WriteFile(extra / "Sub" / "b.txt", "b");
    test::WriteFile(outside / "Sub" / "secret.txt", "secret");
    ShareKey().WriteString("Name", "Own");
    ShareKey().WriteString("HomePath", home.string());
    ShareKey().WriteString("Paths", extra.string());
    ShareKey().WriteInteger("CanRegister", 1);
    // Publisher and member are separate objects for the same id, one listing files and the other
    // receiving them as a remote list would arrive.
    auto const publisher = TVaskFolder::Create(FolderId);
    test::WriteFile(fs::path(publisher->Settings().JunctionDir) / "Sub" / "copy.txt", "copy");
    auto const member = TVaskFolder::Create(FolderId);
    auto const sub = test::MakeDirectory(member, "Sub");
    // IndexOfKey gives a negative index when the name is absent, which maps to nullopt instead of
    // an item lookup.
    auto const own = [&](std::string const& name)
    {
        auto const index = sub->Files().IndexOfKey(name);
        return index < 0 ? std::nullopt : OwnFileName(*sub->Files().Item(static_cast<std::size_t>(index)));
    };

    // What this machine's own folder server publishes names its own files.
    publisher->PopulateFiles("\\Sub\\", "home");
    MemoryStream published;
    // The publisher's listing is written into a stream and rewound with Seek(0); without the seek
    // the load would start at the end.
    SaveToStream(publisher->Files(), published);
    published.Seek(0);
    ASSERT_TRUE(LoadFromStream(sub->Files(), published, 0));
    // Each received entry resolves to its full local path under the directory it came from: home,
    // extra path or junction.
    EXPECT_EQ(own("a.txt"), (home / "Sub" / "a.txt").string());
    EXPECT_EQ(own("b.txt"), (extra / "Sub" / "b.txt").string());
    EXPECT_EQ(own("copy.txt"), publisher->Settings().JunctionDir + "Sub/copy.txt");

    // A list that only says it is this machine's names nothing outside them.
    struct Case
    {
        char const* What;
        std::string MachineID;
        std::string BasePath;
        bool Own;
    };
    std::string const h = home.string() + "/";
    // An entry is own only when the list carries this machine's id and its base path lies inside a
    // served directory; the ".." case starts with the home path text yet climbs out of it.
    Case const cases[] = {
        { "this machine, home path", GetGlobalId(), h, true },
        { "this machine, another directory", GetGlobalId(), outside.string() + "/", false },
        { "this machine, a step up out of the home path", GetGlobalId(), h + "../private/", false },
        { "another machine, home path", "{4E4E4E4E-0000-4000-8000-00000000004E}", h, false },
    };
    for (auto const& [what, machine, base, is_own] : cases)
    {
        sub->Files().Clear();
        // The list holds one record for secret.txt under the case's machine id and base path,
        // replacing what the previous round loaded.
        MemoryStream list(test::FileListBytes(machine, { test::FileRecordBytes("secret.txt", "\\Sub\\", 320, base) }));
        ASSERT_TRUE(LoadFromStream(sub->Files(), list, 0)) << what;
        EXPECT_EQ(own("secret.txt").has_value(), is_own) << what;
    }

    // A folder that shares nothing from this machine has no file of its own here.
    member->ChangeSettings([](FolderSettings& s) { s.CanRegister = false; });
    EXPECT_FALSE(own("secret.txt"));
    EXPECT_FALSE(OwnFileName(*member));
}

// ---- Logon

class FolderLogonTest : public VaskFolderTest
{
protected:
    FolderLogonTest()
    {
        // Points the share key at the fake gateway so the remote folder's logon reaches it.
        auto key = ShareKey();
        key.WriteString("Name", "Shared");
        key.WriteString("Host", test::FakeGateway::Host());
        key.WriteInteger("Port", gateway_.Port());
    }

    ~FolderLogonTest() override
    {
        // Clears the global client list so sessions opened for one test are not reused by the
        // next.
        gQxClients.Clear();
    }

public:
    // Builds the remote folder with short endpoint timings and a logon wait of 3000 milliseconds,
    // so a test waits at most that long for an answer.
    std::shared_ptr<TRVaskFolder> MakeFolder()
    {
        ListingTimings timings;
        timings.Endpoint = test::FastEndpointTimings();
        timings.LogonWait = std::chrono::milliseconds{ 3000 };
        return TRVaskFolder::Create(FolderId, timings);
    }

protected:
    void Answer(int code)
    {
        // Makes the fake gateway answer logon requests for FolderId with the given code.
        test::AnswerLogons(gateway_, code, FolderId);
    }

    // Decodes the body of every logon request the gateway received, in arrival order.
    std::vector<LogonToFolderRecord> Requests() const
    {
        std::vector<LogonToFolderRecord> records;
        for (auto const& message : gateway_.Received(ACTION_LOGON_TO_FOLDER))
        {
            MemoryStream body{ message.Body };
            records.push_back(ReadLogonToFolder(body));
        }
        return records;
    }

    test::FakeGateway gateway_;
};

TEST_F(FolderLogonTest, ShortcutsAnswerWithoutAnyTraffic)
{
    struct Case
    {
        char const* Name;
        std::function<std::shared_ptr<TVaskFolder>(FolderLogonTest&)> Make;
        int Result;
    };
    Case const cases[] = {
        { "already logged on",
          [](FolderLogonTest& t)
          {
              auto folder = t.MakeFolder();
              folder->LoggedOn = true;
              // The remote folder is returned through its base class so all three cases call Logon
              // the same way.
              return std::shared_ptr<TVaskFolder>(folder);
          },
          QXERR_OK },
        { "its registration was acknowledged",
          [](FolderLogonTest& t)
          {
              auto folder = t.MakeFolder();
              folder->Registered = true;
              return std::shared_ptr<TVaskFolder>(folder);
          },
          QXERR_INVALID_CREDENTIALS },
        { "no gateway session",
          [](FolderLogonTest&) { return TVaskFolder::Create(FolderId); },
          QXERR_INVALID_CREDENTIALS },
    };
    // Answers are armed with success, so any request would succeed; the checks below prove none
    // was sent.
    Answer(QXERR_OK);
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto const folder = c.Make(*this);
        bool const was_logged_on = folder->LoggedOn;
        EXPECT_EQ(folder->Logon("secret"), c.Result);
        // A shortcut must leave LoggedOn as it was, whether that is already true or still false.
        EXPECT_EQ(folder->LoggedOn.load(), was_logged_on);
    }
    // No message and no connection reached the gateway across all three cases.
    EXPECT_TRUE(gateway_.Received().empty());
    EXPECT_EQ(gateway_.ConnectionCount(), 0u);
}

TEST_F(FolderLogonTest, AnEmptyPasswordSendsTheStoredBrowsePasswordAndSuccessLogsOn)
{
    Answer(QXERR_OK);
    auto const folder = MakeFolder();
    folder->ChangeSettings(
        [](FolderSettings& s)
        {
            s.PassivePassword = "stored";
            s.PassiveCertificate = "CERT";
        });
    // An empty password makes the logon send the stored browse password, encrypted with the folder
    // id, together with the stored browse certificate.
    EXPECT_EQ(folder->Logon(""), QXERR_OK);
    EXPECT_TRUE(folder->LoggedOn);
    // Once logged on, a later call returns OK at once, which is why only one request is recorded.
    EXPECT_EQ(folder->Logon("ignored"), QXERR_OK); // no second request

    auto const requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (LogonToFolderRecord{ FolderId, false, EncryptPassword("stored", FolderId), "CERT" }));
    // Its own session, not the folder's shared one, which stays unconnected.
    EXPECT_FALSE(folder->Client()->GetActive());
    EXPECT_TRUE(gateway_.WaitForConnections(0));
}

TEST_F(FolderLogonTest, ARefusalLeavesTheFolderLoggedOffAndAGivenPasswordGoesAsGiven)
{
    // Every logon is refused, so the folder never logs on and each call sends a fresh request.
    Answer(QXERR_INVALID_CREDENTIALS);
    auto const folder = MakeFolder();
    EXPECT_EQ(folder->Logon(""), QXERR_INVALID_CREDENTIALS);
    EXPECT_EQ(folder->Logon("typed"), QXERR_INVALID_CREDENTIALS);
    EXPECT_FALSE(folder->LoggedOn);
    auto const requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    // With no stored password the empty input is sent as the encrypted empty text, and a typed
    // password is encrypted as given.
    EXPECT_EQ(requests[0].Password, EncryptPassword("", FolderId));
    EXPECT_EQ(requests[1].Password, EncryptPassword("typed", FolderId));
}

// ---- Setters and rules

TEST_F(VaskFolderTest, SettersOfListingValuesClearTheChildrenOnlyOnAChange)
{
    auto const folder = TVaskFolder::Create(FolderId);
    // Resets the folder to exactly one child before each case, so a clear shows up as a count of
    // zero.
    auto const with_child = [&]
    {
        auto const lock = folder->Guard();
        folder->Files().Clear();
        folder->Files().Add(TVaskFile::Create(folder));
    };
    struct Case
    {
        char const* Name;
        std::function<void()> Same;
        std::function<void()> Other;
    };
    {
        folder->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.HomePath = "/srv/a/";
                s.Host = "gw";
                s.Paths = "/x;/y";
                s.Port = 4000;
            });
    }
    // Each case first sets the current value, which must keep the child, then a value that
    // differs, which must clear it; "/srv/A/" and "GW" differ from the current values only in case
    // and still count as changes.
    Case const cases[] = {
        { "HomePath",
          [&] { folder->SetHomePath("/srv/a/"); },
          [&]
          {
              folder->SetHomePath("/srv/A/");
          } },
        { "Host",
          [&] { folder->SetHost("gw"); },
          [&]
          {
              folder->SetHost("GW");
          } },
        { "Paths",
          [&] { folder->SetPaths("/x;/y"); },
          [&]
          {
              folder->SetPaths("/x");
          } },
        { "Port",
          [&] { folder->SetPort(4000); },
          [&]
          {
              folder->SetPort(4001);
          } },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        with_child();
        c.Same();
        EXPECT_EQ(folder->Files().Count(), 1u);
        c.Other();
        EXPECT_EQ(folder->Files().Count(), 0u);
    }
    // The changed values persist after the loop, so the setters store what they are given,
    // including the case change.
    auto const lock = folder->Guard();
    EXPECT_EQ(folder->Settings().HomePath, "/srv/A/");
    EXPECT_EQ(folder->Settings().Host, "GW");
    EXPECT_EQ(folder->Settings().Paths, "/x");
    EXPECT_EQ(folder->Settings().Port, 4001);
}

TEST_F(VaskFolderTest, SetMatchAttrAddsAndRemovesRulesAndWritesThemAll)
{
    ShareKey().WriteString("Name", "Shared");
    auto const folder = TVaskFolder::Create(FolderId);
    auto const stored = [&]
    {
        return ShareKey().ReadString("MatchAttr").Value;
    };
    // Overwrites the stored list with a marker so the next call shows whether the rules were
    // written again.
    auto const written = [&]
    {
        ShareKey().WriteString("MatchAttr", "marker");
    };

    // Rules are stored as "name=value;" in the order they were added.
    folder->SetMatchAttr("State", "Draft", true);
    folder->SetMatchAttr("Owner", "Ann", true);
    EXPECT_EQ(stored(), "State=Draft;Owner=Ann;");

    written();
    // Adding a rule already present, matched without regard to case, neither adds nor writes
    // anything.
    folder->SetMatchAttr("STATE", "draft", true); // present, ignoring case: nothing written
    EXPECT_EQ(stored(), "marker");

    // Removing a rule that is absent still rewrites the full list, replacing the marker.
    folder->SetMatchAttr("Missing", "x", false); // absent: all rules written all the same
    EXPECT_EQ(stored(), "State=Draft;Owner=Ann;");

    // Removal matches name and value without regard to case.
    folder->SetMatchAttr("state", "DRAFT", false);
    EXPECT_EQ(stored(), "Owner=Ann;");
    folder->SetMatchAttr("Owner", "Ann", false);
    EXPECT_EQ(stored(), "");

    // The stored list could not give such rules back.
    EXPECT_THROW(folder->SetMatchAttr("a;b", "x", true), std::invalid_argument);
    EXPECT_THROW(folder->SetMatchAttr("a=b", "x", true), std::invalid_argument);
    EXPECT_THROW(folder->SetMatchAttr("a", "x;y", true), std::invalid_argument);
    EXPECT_EQ(stored(), "");
    auto const lock = folder->Guard();
    EXPECT_TRUE(folder->Settings().MatchAttr.empty());
}

// ---- Default access levels of QxLib's folders

class PolicyDefaultsTest : public VaskFolderTest
{
protected:
    PolicyDefaultsTest()
    {
        // This machine has its own entry under ALL: browse denied, collaboration pending.
        std::string const machine = "SOFTWARE\\Harlund\\VaskFolders\\Permissions\\ALL\\" + GetGlobalId();
        Key(machine).WriteInteger("Read Access", static_cast<std::int32_t>(TQxPolAccess::paDenied));
        Key(machine).WriteInteger("Collaboration Access", static_cast<std::int32_t>(TQxPolAccess::paPending));
        std::scoped_lock lock{ gQxPoliciesLock };
        gQxPoliceList.Load();
    }

    ~PolicyDefaultsTest() override
    {
        // Turns policy-based defaults off and empties the policy list so later tests start from
        // the usual defaults.
        SetFolderAccessFromPolicies(false);
        std::scoped_lock lock{ gQxPoliciesLock };
        gQxPoliceList = TQxPoliceList{};
    }

    // Reads both access levels under the folder's lock.
    static std::pair<std::int32_t, std::int32_t> LevelsOf(TVaskFolder const& folder)
    {
        auto const lock = folder.Guard();
        return { folder.Settings().PassivePolicyAccess, folder.Settings().ActivePolicyAccess };
    }
};

TEST_F(PolicyDefaultsTest, LibraryFoldersStartFromThePoliciesAndPermissionValuesStillOverride)
{
    using Levels = std::pair<std::int32_t, std::int32_t>;
    Levels const server{ 4, 3 };
    Levels const policies{ 1, 2 };

    // QxServer's folders ignore the machine's own entry.
    EXPECT_EQ(LevelsOf(*TVaskFolder::Create("")), server);

    SetFolderAccessFromPolicies(true);
    // With them turned on a new folder takes 1 and 2 from the entry written in the fixture.
    EXPECT_EQ(LevelsOf(*TVaskFolder::Create("")), policies);
    // No share key yet (a folder joined by its FolderID): none at all.
    EXPECT_EQ(LevelsOf(*TVaskFolder::Create(FolderId)), (Levels{ 0, 0 }));

    ShareKey().WriteString("Name", "Shared");
    EXPECT_EQ(LevelsOf(*TVaskFolder::Create(FolderId)), policies);
    // A per-folder Default Read Access of 0 overrides only the read level; the collaboration level
    // stays at the policy's 2.
    Key("Software\\Harlund\\Vaskfolders\\Permissions\\VaskFolders\\" + std::string(FolderId))
        .WriteInteger("Default Read Access", 0);
    EXPECT_EQ(LevelsOf(*TVaskFolder::Create(FolderId)), (Levels{ 0, 2 }));
}

} // namespace
} // namespace qx
