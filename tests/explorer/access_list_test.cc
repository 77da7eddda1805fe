/*
 * Tests TAccessList, the model under the page. The tests cover the two-way mapping between the
 * three choices and the stored read and collaboration levels, and the listing of machine subkeys
 * as rows. They also cover writes through Choose, Delete and SaveEntry, and the reload callback,
 * which runs once per successful change and never on refusal. One test holds a SQLite write lock
 * on the registry's file and checks that a save that cannot write reports KeyFailed and leaves the
 * stored choice. Each test runs inside a Sandbox.
 */
#include "explorer/access_list.h"

#include <chrono>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

constexpr char FolderId[] = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
constexpr char MachineA[] = "AAAAAAAA-1111-4222-8333-444444444444";
constexpr char MachineB[] = "BBBBBBBB-1111-4222-8333-444444444444";

platform::RegistryKey MachineKey(std::string const& machine)
{
    return *platform::RegistryKey::Open(std::string(FolderPermissionsKeyPath) + FolderId + "\\{" + machine + "}", true);
}

// Reads both levels of a machine as a pair, taking Value without looking at the read status.
std::pair<std::int32_t, std::int32_t> Levels(std::string const& machine)
{
    auto const key = MachineKey(machine);
    return { key.ReadInteger(ReadAccessValue).Value, key.ReadInteger(CollaborationAccessValue).Value };
}

// Pairs a list with a counter that the list's reload callback increments; the lambda reaches
// Reloads through this.
struct Lists
{
    int Reloads = 0;
    TAccessList List{ FolderId,
                      [this]
                      {
                          ++Reloads;
                      } };
};

TEST(AccessList, ChoicesAndLevels)
{
    struct Case
    {
        std::int32_t Choice;
        std::int32_t Read;
        std::int32_t Collaboration;
    };
    // Each row is checked both ways: choice to levels through the two Level functions, and levels
    // back to choice.
    Case const cases[] = { { acDenied, 0, 0 }, { acBrowse, 4, 0 }, { acBrowseAndCollaboration, 4, 4 } };
    for (auto const& c : cases)
    {
        EXPECT_EQ(ReadLevelOf(c.Choice), c.Read);
        EXPECT_EQ(CollaborationLevelOf(c.Choice), c.Collaboration);
        EXPECT_EQ(ChoiceOfLevels(c.Read, c.Collaboration), c.Choice);
    }
    // Levels that QxServer records (prompt 3, pending 2) show as denied; collaboration decides first.
    EXPECT_EQ(ChoiceOfLevels(3, 3), acDenied);
    EXPECT_EQ(ChoiceOfLevels(2, 0), acDenied);
    EXPECT_EQ(ChoiceOfLevels(0, 4), acBrowseAndCollaboration);
}

TEST(AccessList, RowsShowStoredLevelsAndChoosingWritesOnlyTheLevels)
{
    test::Sandbox sandbox;
    Lists lists;
    EXPECT_TRUE(lists.List.Rows().empty());

    auto a = MachineKey(MachineA);
    a.WriteString(ComputerNameValue, "laptop");
    a.WriteInteger(ReadAccessValue, 3);
    a.WriteInteger(CollaborationAccessValue, 3);
    auto b = MachineKey(MachineB);
    b.WriteInteger(ReadAccessValue, 0);
    b.WriteInteger(CollaborationAccessValue, 4);

    // Rows reads the subkeys on each call, so the machines written above appear without any
    // reload.
    auto rows = lists.List.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Id, MachineA);
    EXPECT_EQ(rows[0].ComputerName, "laptop");
    EXPECT_EQ(rows[0].Choice, acDenied);
    EXPECT_EQ(Levels(MachineA), std::make_pair(3, 3)); // showing stores nothing
    EXPECT_EQ(rows[1].Id, MachineB);
    // A subkey without a computer name value gives an empty name.
    EXPECT_EQ(rows[1].ComputerName, "");
    EXPECT_EQ(rows[1].Choice, acBrowseAndCollaboration);
    EXPECT_EQ(lists.Reloads, 0);

    // Choose writes only the two levels and reloads once; the computer name stays, as checked for
    // A below.
    EXPECT_TRUE(lists.List.Choose(MachineB, acBrowse));
    EXPECT_EQ(Levels(MachineB), std::make_pair(4, 0));
    EXPECT_EQ(lists.Reloads, 1);
    EXPECT_TRUE(lists.List.Choose(MachineA, acBrowseAndCollaboration));
    EXPECT_EQ(Levels(MachineA), std::make_pair(4, 4));
    EXPECT_EQ(MachineKey(MachineA).ReadString(ComputerNameValue).Value, "laptop");
    EXPECT_EQ(lists.Reloads, 2);

    // Deleting the last rows keeps the folder's key.
    EXPECT_TRUE(lists.List.Delete(MachineA));
    EXPECT_TRUE(lists.List.Delete(MachineB));
    // Deleting an id that is already gone returns false and adds no reload, so two successful
    // deletes leave the count at 4.
    EXPECT_FALSE(lists.List.Delete(MachineB));
    EXPECT_EQ(lists.Reloads, 4);
    EXPECT_TRUE(lists.List.Rows().empty());
    // The folder's own key survives after its last machine subkey is deleted.
    EXPECT_TRUE(platform::RegistryKey::OpenReadOnly(std::string(FolderPermissionsKeyPath) + FolderId).has_value());
}

TEST(AccessList, MachineIdFormSavesAndOverwrites)
{
    test::Sandbox sandbox;
    Lists lists;
    // Both ids are 32 characters, one a real id cut short and one all dashes. Each is refused
    // before any write, so nothing reloads and no row appears.
    EXPECT_EQ(
        lists.List.SaveEntry("AAAAAAAA-1111-4222-8333-44444444", "x", acBrowse),
        TMachineEntryResult::InvalidInput);
    EXPECT_EQ(
        lists.List.SaveEntry("--------------------------------", "x", acBrowse),
        TMachineEntryResult::InvalidInput);
    EXPECT_EQ(lists.Reloads, 0);
    EXPECT_TRUE(lists.List.Rows().empty());

    EXPECT_EQ(lists.List.SaveEntry(MachineA, "laptop", acBrowse), TMachineEntryResult::Saved);
    // Modify: the same id with another name and access overwrites the entry.
    EXPECT_EQ(lists.List.SaveEntry(MachineA, "desk", acBrowseAndCollaboration), TMachineEntryResult::Saved);
    auto const rows = lists.List.Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Id, MachineA);
    EXPECT_EQ(rows[0].ComputerName, "desk");
    EXPECT_EQ(rows[0].Choice, acBrowseAndCollaboration);
    // Two saves, two reloads: the overwrite counts as a save of its own.
    EXPECT_EQ(lists.Reloads, 2);
}

TEST(AccessList, TheFormsSaveReportsAWriteThatFailed)
{
    test::Sandbox sandbox;
    Lists lists;
    ASSERT_EQ(lists.List.SaveEntry(MachineA, "laptop", acBrowse), TMachineEntryResult::Saved);
    // Another connection holds the registry's write lock: the one write the change needs waits
    // out the store's busy time, shortened here, and fails.
    ASSERT_TRUE(platform::CurrentUserRegistry());
    // Shortens the wait on a locked database to 100 ms so the failing save returns quickly.
    platform::SetBusyTimeout(*platform::CurrentUserRegistry(), std::chrono::milliseconds(100));
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(platform::CurrentUserRegistryPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    // BEGIN IMMEDIATE takes the database's write lock on this second connection and holds it until
    // the rollback.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(lists.List.SaveEntry(MachineA, "laptop", acBrowseAndCollaboration), TMachineEntryResult::KeyFailed);
    // Rolling back and closing frees the lock, so the Rows read below can proceed.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    // The failed save changed nothing: the stored choice is still Browse.
    EXPECT_EQ(lists.List.Rows()[0].Choice, acBrowse);
}

TEST(AccessList, AFolderIdThatIsNoGuidNamesNoKey)
{
    test::Sandbox sandbox;
    int reloads = 0;
    // The folder id is no braced id and carries parent-directory steps. The list opens no key for
    // it: Choose returns false, SaveEntry reports KeyFailed, and the callback never runs.
    TAccessList list("..\\..\\Monitor", [&] { ++reloads; });
    EXPECT_FALSE(list.Choose(MachineA, acBrowse));
    EXPECT_EQ(list.SaveEntry(MachineA, "x", acBrowse), TMachineEntryResult::KeyFailed);
    EXPECT_EQ(reloads, 0);
    // Checks that the key the "..\..\" steps would have reached was not created.
    EXPECT_FALSE(platform::RegistryKey::OpenReadOnly("SOFTWARE\\Harlund\\VaskFolders\\Monitor").has_value());
}

} // namespace
} // namespace qx::explorer
