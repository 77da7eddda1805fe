/*
 * Checks TNamespaceQx over the fake library. Enumerate picks a folder's visible items by the
 * folder and non-folder flags of EnumFlags. The namespace asks the library to populate its folder
 * once, counted in Populates by folder Id, until Invalidate makes it ask again. Each namespace is
 * built from an item list made by ItemOf and a path.
 */
#include "explorer/namespace_qx.h"

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeEntry;
using test::FakeFolders;

std::vector<std::string> Names(std::vector<TPIDLQx> const& items)
{
    std::vector<std::string> names;
    for (auto const& item : items)
    {
        names.push_back(item.Name);
    }
    return names;
}

// ItemOf dereferences BuildItemList's result, so it suits only names and Ids short enough to
// build; the item is marked a folder.
std::vector<std::uint8_t> ItemOf(std::string name, std::string id)
{
    TPIDLQx item;
    item.Name = std::move(name);
    item.Id = std::move(id);
    item.IsFolder = true;
    return *BuildItemList(item);
}

TEST(NamespaceQx, FiltersVisibleItemsByFolderFlag)
{
    test::Sandbox sandbox;
    auto folders = platform::MakeComObject<FakeFolders>();
    folders->Add("{F}", test::FileEntry("file1", "1"));
    folders->Add("{F}", Invisible(test::DirEntry("dirA", "2")));
    folders->Add("{F}", test::FileEntry("file2", "3"));
    folders->Add("{F}", test::DirEntry("dirB", "4"));
    folders->Add(
        "{F}",
        []
        {
            auto e = test::FileEntry("share", "5");
            e.IsVaskFolder = true;
            return e;
        }());

    TNamespaceQx space(folders, ItemOf("folder", "{F}"), "/junction/folder", false);
    struct Case
    {
        EnumFlags Flags;
        std::vector<std::string> Names;
    };
    // Invisible dirA never shows, and the rest keep the library's order. The flagged share counts
    // as a non-folder here, since only dirB passes the folders-only case. Both flags off give the
    // same list as both on.
    Case const cases[] = {
        { { true, false }, { "dirB" } },
        { { false, true }, { "file1", "file2", "share" } },
        { { true, true }, { "file1", "file2", "dirB", "share" } },
        { { false, false }, { "file1", "file2", "dirB", "share" } },
    };
    for (auto const& [flags, names] : cases)
    {
        EXPECT_EQ(Names(space.Enumerate(flags)), names) << flags.Folders << flags.NonFolders;
    }
    // The shared folder that is no directory still is a folder item.
    EXPECT_TRUE(space.Enumerate({ false, true }).back().IsFolder);
}

TEST(NamespaceQx, PopulatesOncePerHeldFolder)
{
    test::Sandbox sandbox;
    auto folders = platform::MakeComObject<FakeFolders>();
    folders->Add("", test::DirEntry("share", "{S}"));
    folders->Add("{S}", test::FileEntry("a.txt", "1"));

    TNamespaceQx root(folders, {}, folders->Junction, true);
    EXPECT_EQ(root.FolderId(), "");
    EXPECT_EQ(Names(root.Enumerate({})), std::vector<std::string>{ "share" });
    EXPECT_EQ(Names(root.Enumerate({})), std::vector<std::string>{ "share" });
    EXPECT_EQ(folders->Populates[""], 1);

    // The held list follows the library's own updates.
    folders->Add("", test::DirEntry("other", "{O}"));
    EXPECT_EQ(root.Enumerate({}).size(), 2u);
    EXPECT_EQ(folders->Populates[""], 1);

    // Invalidate drops the held list, so the next Enumerate populates the root a second time.
    root.Invalidate();
    root.Enumerate({});
    EXPECT_EQ(folders->Populates[""], 2);

    // The share's own namespace populates its own Id, counted apart from the root's.
    TNamespaceQx share(folders, ItemOf("share", "{S}"), folders->Junction + "share", false);
    EXPECT_EQ(Names(share.Enumerate({})), std::vector<std::string>{ "a.txt" });
    EXPECT_EQ(folders->Populates["{S}"], 1);
}

} // namespace
} // namespace qx::explorer
