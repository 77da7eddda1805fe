/*
 * Checks NodeStore over the fake library. It lists a folder's children once and sorted, and gives
 * folders a tree row as well as a list row. It tells each observer which rows are inserted,
 * removed or changed, and on Refresh it keeps the nodes of items that stay. RecordingObserver
 * turns each Begin and Changed call into a string, so a test compares the whole sequence; the End
 * calls are not recorded.
 */
#include "explorer/node_store.h"

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeEntry;
using test::FakeFolders;

class RecordingObserver : public NodeObserver
{
public:
    std::vector<std::string> Events;

    void BeginInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) override
    {
        // An insert reads "+parent:first,count/first,count", list rows before tree rows; removes
        // and changes use "-" and "~" with single rows.
        Events.push_back(
            "+" + std::to_string(parent) + ":" + std::to_string(list_rows.First) + "," +
            std::to_string(list_rows.Count) + "/" + std::to_string(tree_rows.First) + "," +
            std::to_string(tree_rows.Count));
    }
    void EndInsert(NodeId, RowSpan, RowSpan) override
    {
    }
    void BeginRemove(NodeId parent, int list_row, int tree_row) override
    {
        Record("-", parent, list_row, tree_row);
    }
    void EndRemove(NodeId, int, int) override
    {
    }
    void Changed(NodeId parent, int list_row, int tree_row) override
    {
        Record("~", parent, list_row, tree_row);
    }

private:
    void Record(char const* what, NodeId parent, int list_row, int tree_row)
    {
        Events.push_back(
            what + std::to_string(parent) + ":" + std::to_string(list_row) + "/" + std::to_string(tree_row));
    }
};

// Dereferences Find for the node and for each child, so every id must be in the store.
std::vector<std::string> ChildNames(NodeStore const& store, NodeId node)
{
    std::vector<std::string> names;
    for (NodeId const child : store.Find(node)->Children)
    {
        names.push_back(store.Find(child)->Item.Name);
    }
    return names;
}

class NodeStoreTest : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
    ComPtr<FakeFolders> folders_ = platform::MakeComObject<FakeFolders>();
};

TEST_F(NodeStoreTest, ListsEachFolderOnceSortedWithTreeRows)
{
    folders_->Add("", test::DirEntry("b", "{B}"));
    folders_->Add("", test::FileEntry("a.txt", "{T}"));
    folders_->Add("", test::DirEntry("A", "{A}"));
    // The last argument is true here and false in RootNotGraftedShowsNothing, where the root then
    // lists nothing.
    NodeStore store(folders_, folders_->Junction, true);
    RecordingObserver observer;
    store.AddObserver(&observer);

    store.EnsureListed(RootNode);
    store.EnsureListed(RootNode);
    EXPECT_EQ(folders_->Populates[""], 1);
    EXPECT_EQ(ChildNames(store, RootNode), (std::vector<std::string>{ "A", "b", "a.txt" }));
    EXPECT_EQ(store.Root().Folders.size(), 2u);
    // One insert under root 0: list rows 0 to 2 for all three items, and tree rows 0 to 1 for the
    // two folders only.
    EXPECT_EQ(observer.Events, std::vector<std::string>{ "+0:0,3/0,2" });

    NodeId const b = *store.FindById("{B}");
    EXPECT_EQ(ReadItem(store.Find(b)->ItemList).Name, "b");
    // The path joins the junction path and the node's name.
    EXPECT_EQ(store.PathOf(b), "/junction/b");
    store.EnsureListed(b);
    EXPECT_EQ(folders_->Populates["{B}"], 1);
}

TEST_F(NodeStoreTest, RefreshKeepsRowsOfKeptItems)
{
    folders_->Add("", test::DirEntry("one", "{1}"));
    folders_->Add("", test::FileEntry("two.txt", "{2}", 1));
    NodeStore store(folders_, folders_->Junction, true);
    store.EnsureListed(RootNode);
    NodeId const one = *store.FindById("{1}");
    RecordingObserver observer;
    store.AddObserver(&observer);

    auto& list = folders_->Lists[""];
    list.erase(list.begin()); // "one" goes
    list[0].Size = 2; // "two.txt" changes
    folders_->Add("", test::DirEntry("new", "{3}"));
    store.Refresh(RootNode);

    EXPECT_EQ(folders_->Populates[""], 2);
    EXPECT_EQ(ChildNames(store, RootNode), (std::vector<std::string>{ "new", "two.txt" }));
    EXPECT_EQ(store.Find(one), nullptr);
    EXPECT_FALSE(store.FindById("{1}"));
    // The removal of "one" comes first, at row 0 of both views. Then "new" is inserted at row 0 of
    // both, as a folder. Then two.txt, now at list row 1, changes with tree row -1, because a file
    // has no tree row.
    EXPECT_EQ(observer.Events, (std::vector<std::string>{ "-0:0/0", "+0:0,1/0,1", "~0:1/-1" }));
    EXPECT_EQ(store.Find(*store.FindById("{2}"))->Item.Size, 2);

    // Drop takes the node out of its parent's children.
    store.Drop(*store.FindById("{3}"));
    EXPECT_EQ(ChildNames(store, RootNode), std::vector<std::string>{ "two.txt" });
}

TEST_F(NodeStoreTest, RootNotGraftedShowsNothing)
{
    folders_->Add("", test::DirEntry("one", "{1}"));
    NodeStore store(folders_, folders_->Junction, false);
    store.EnsureListed(RootNode);
    EXPECT_TRUE(store.Root().Children.empty());
    EXPECT_EQ(folders_->Populates[""], 0);
}

// A peer's name too long for an item identifier (65,500 bytes: the item's size is a 16-bit
// count) makes no row: that item is left out, and the others keep one row each, on the first
// listing and on every one after it.
TEST_F(NodeStoreTest, AnItemThatCannotBeARowIsLeftOutAndTheOthersStayOnceEach)
{
    folders_->Add("", test::FileEntry("a.txt", "{A}"));
    folders_->Add("", test::FileEntry(std::string(65500, 'b'), "{B}"));
    folders_->Add("", test::FileEntry("c.txt", "{C}"));
    NodeStore store(folders_, folders_->Junction, true);
    // The names shown, a long one as its length.
    auto const shown = [&]
    {
        std::vector<std::string> names = ChildNames(store, RootNode);
        for (auto& name : names)
        {
            // Long names are shown as their byte count so a failing expectation stays readable.
            name = name.size() > 100 ? std::to_string(name.size()) + " bytes" : name;
        }
        return names;
    };
    store.EnsureListed(RootNode);
    EXPECT_EQ(shown(), (std::vector<std::string>{ "a.txt", "c.txt" }));
    EXPECT_FALSE(store.FindById("{B}"));

    RecordingObserver observer;
    store.AddObserver(&observer);
    // Two passes: a refresh must neither bring the skipped item back nor notify anything for the
    // others.
    for (int pass = 0; pass < 2; ++pass)
    {
        store.Refresh(RootNode);
        EXPECT_EQ(shown(), (std::vector<std::string>{ "a.txt", "c.txt" })) << pass;
    }
    EXPECT_TRUE(observer.Events.empty());

    // A new item after the long one's place comes in once, where it sorts.
    folders_->Add("", test::FileEntry("d.txt", "{D}"));
    store.Refresh(RootNode);
    EXPECT_EQ(shown(), (std::vector<std::string>{ "a.txt", "c.txt", "d.txt" }));
    // d.txt is inserted at list row 2, counted among shown rows only. Its tree row is -1 with
    // count 0, since a file has no tree row.
    EXPECT_EQ(observer.Events, std::vector<std::string>{ "+0:2,1/-1,0" });
}

} // namespace
} // namespace qx::explorer
