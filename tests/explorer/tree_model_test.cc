#include "explorer/tree_model.h"

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeFolders;

// The shared folder {S} below the junction root, and its folders {D} and {N}.
class TreeModelTest : public ::testing::Test
{
protected:
    TreeModelTest()
    {
        folders_->Add("", test::DirEntry("share", "{S}")).InfoTip = "1 source(s):\r\n\r\nOwner: ann";
        folders_->Add("{S}", test::DirEntry("docs", "{D}")).InfoTip = "<b>bold</b> & more";
        folders_->Add("{S}", test::DirEntry("gone", "{N}")).InfoTip = "gone's text";
        store_.EnsureListed(RootNode);
        store_.EnsureListed(*store_.FindById("{S}"));
    }

    QVariant Data(std::string const& id, int role)
    {
        NodeId const node = id.empty() ? RootNode : *store_.FindById(id);
        return tree_.data(tree_.IndexOf(node), role);
    }

    test::Sandbox sandbox_;
    ComPtr<FakeFolders> folders_ = platform::MakeComObject<FakeFolders>();
    NodeStore store_{ folders_, "/junction/", true };
    TreeModel tree_{ store_, "My VaskFolders", folders_ };
};

TEST_F(TreeModelTest, AFolderNodesToolTipIsItsInformationTextAsPlainText)
{
    EXPECT_EQ(Data("{S}", Qt::DisplayRole).toString(), "share");
    EXPECT_EQ(Data("{S}", Qt::ToolTipRole).toString(), "1 source(s):\n\nOwner: ann");
    QString const marked = Data("{D}", Qt::ToolTipRole).toString();
    EXPECT_TRUE(marked.contains("&lt;b&gt;bold&lt;/b&gt; &amp; more")) << marked.toStdString();

    // Read when asked: it follows the library's file object, and a handle the library let go of
    // finds none.
    folders_->Lists[""][0].InfoTip = "2 source(s):";
    EXPECT_EQ(Data("{S}", Qt::ToolTipRole).toString(), "2 source(s):");
    folders_->Lists["{S}"][1].Handle = 999;
    EXPECT_EQ(Data("{N}", Qt::ToolTipRole).toString(), "");

    // The junction root is no item of the library's: it keeps its name.
    EXPECT_EQ(Data("", Qt::ToolTipRole).toString(), "My VaskFolders");
}

} // namespace
} // namespace qx::explorer
