#include "core/folder_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/peer_queries.h"
#include "core/shellutils.h"
#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using platform::RegistryKey;

constexpr char const* FolderA = "{AAAAAAAA-0000-4000-8000-00000000000A}";
constexpr char const* FolderB = "{BBBBBBBB-0000-4000-8000-00000000000B}";
constexpr char const* FolderC = "{CCCCCCCC-0000-4000-8000-00000000000C}";

class FolderListTest : public ::testing::Test
{
protected:
    ~FolderListTest() override
    {
        gQxClients.Clear();
    }

    static void Share(std::string const& folder_id, std::string const& name)
    {
        auto key = RegistryKey::Open(ShareKeyPath(folder_id), true);
        ASSERT_TRUE(key);
        key->WriteString("Name", name);
        key->WriteString("Host", "127.0.0.1");
    }

    static void Unshare(std::string const& folder_id)
    {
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
    EnumVaskFolders(list);
    EXPECT_EQ(list, (std::vector<std::string>{ FolderA, FolderB }));
}

TEST_F(FolderListTest, RefreshingKeepsFoldersReloadsThemAndDropsTheGoneAndTheUnreadable)
{
    TQxList empty;
    EXPECT_EQ(empty.Count(), 0u);
    EXPECT_TRUE(RegistryKey::OpenReadOnly(SharesKeyPath)); // created when missing

    Share(FolderA, "A");
    Share(FolderB, "B");
    Share(FolderC, "C");
    TQxList list;
    ASSERT_EQ(list.Count(), 3u);
    auto const a = list.FindById("{aaaaaaaa-0000-4000-8000-00000000000a}");
    auto const c = list.FindById(FolderC);
    ASSERT_TRUE(a);
    a->Registered = true;
    {
        auto const lock = a->Guard();
        a->Files().Add(TVaskFile::Create(a));
    }

    Share(FolderA, "A renamed");
    Unshare(FolderB);
    RegistryKey::Open(ShareKeyPath(FolderC), true)->WriteString("Port", "not a number");
    std::weak_ptr<TRVaskFolder> const c_weak = c;
    EnumVaskFolders(list);

    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Folder(0), a); // the same object, its tree kept
    EXPECT_EQ(a->GetName(), "A renamed");
    EXPECT_FALSE(a->Registered);
    EXPECT_EQ(a->Files().Count(), 1u);
    EXPECT_EQ(list.FindById(FolderB), nullptr);
    EXPECT_EQ(list.FindById(FolderC), nullptr);
}

TEST_F(FolderListTest, AShareKeyWithAnUnsafeNameIsLeftOut)
{
    Share(FolderA, "..");
    Share(FolderB, "");
    Share(FolderC, "Fine");
    TQxList list;
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.FolderId(0), FolderC);
    EXPECT_EQ(list.Folder(0)->JunctionDir, GetJunctionPath() + "Fine/");
}

} // namespace
} // namespace qx
