/*
 * Tests the Qt context menu that the frame builds for a selection in a fake folder. The popup is
 * the frame's own menu, the default entry depends on what is selected and is the only entry drawn
 * bold, invoking an action runs the fake's logged action, and verbs match without regard to case.
 * The fixture passes a fake folders object to the frame through the CreateFolders callback, so
 * every menu sees the file "a.txt" (id {A}) in folder {F}, and each run action is appended to
 * actions->Calls.
 */
#include "explorer/context_menu_qx.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "explorer/context_frame.h"
#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeFolder;
using test::FakeFolders;

class ContextMenuQxTest : public ::testing::Test
{
protected:
    ContextMenuQxTest()
    {
        // The entry carries the shared fake folder and action log, so anything the menu invokes
        // for {A} ends up in actions->Calls.
        auto file = test::FileEntry("a.txt", "{A}");
        file.Folder = folder;
        file.Actions = actions;
        folders->Add("{F}", file);
        ContextFrameContext context;
        // The callback captures this and hands out the fixture's own folders object, so the frame
        // must not outlive the fixture's members.
        context.CreateFolders = [this]
        {
            return ComPtr<IQxFolders>(folders);
        };
        frame = std::make_unique<TFrame1>(std::move(context));
    }

    test::Sandbox sandbox;
    ComPtr<FakeFolders> folders = platform::MakeComObject<FakeFolders>();
    ComPtr<FakeFolder> folder = platform::MakeComObject<FakeFolder>();
    std::shared_ptr<test::FakeActions> actions = std::make_shared<test::FakeActions>();
    // Declared last, so it is destroyed first, before the folders, folder and actions that its
    // callback and entries refer to.
    std::unique_ptr<TFrame1> frame;
};

TEST_F(ContextMenuQxTest, TheTopmostEntryIsTheDefaultAndRunsWithTheMenuAsSender)
{
    TContextMenuQx menu(*frame, "{F}", { "{A}" });
    QMenu* popup = menu.QueryContextMenu();
    EXPECT_EQ(popup, frame->ContextMenu.get());
    EXPECT_EQ(menu.DefaultEntry(), frame->miOpen);
    EXPECT_EQ(popup->defaultAction(), frame->miOpen);
    // The default entry alone is drawn bold; a later menu with another default moves it.
    for (QAction* item : frame->Items())
    {
        EXPECT_EQ(item->font().bold(), item == frame->miOpen) << item->objectName().toStdString();
    }
    // A folder entry added at the root ("") with IsVaskFolder set gives a selection whose default
    // is miDelete instead of miOpen.
    auto root = test::DirEntry("share", "{R}");
    root.IsVaskFolder = true;
    root.Folder = folder;
    folders->Add("", root);
    TContextMenuQx root_menu(*frame, "", { "{R}" });
    root_menu.QueryContextMenu();
    ASSERT_EQ(root_menu.DefaultEntry(), frame->miDelete);
    EXPECT_TRUE(frame->miDelete->font().bold());
    EXPECT_FALSE(frame->miOpen->font().bold());

    // Querying the first menu again makes miOpen the default once more; without it, defaultAction
    // would still be miDelete from the root menu.
    menu.QueryContextMenu();
    menu.InvokeCommand(popup->defaultAction());
    EXPECT_EQ(menu.ClickedItem(), nullptr);
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Open {A}" });

    // An action of another menu is not the frame's: nothing runs.
    QAction stranger("Open");
    menu.InvokeCommand(&stranger);
    EXPECT_EQ(actions->Calls.size(), 1u);
}

TEST_F(ContextMenuQxTest, VerbsIgnoreLetterCase)
{
    // VerbItem matches the verb text in any letter case; "delete" finds no item even though the
    // frame has miDelete.
    EXPECT_EQ(frame->VerbItem("Open"), frame->miOpen);
    EXPECT_EQ(frame->VerbItem("oPEN"), frame->miOpen);
    EXPECT_EQ(frame->VerbItem("delete"), nullptr);
    TContextMenuQx menu(*frame, "{F}", { "{A}" });
    // InvokeVerb reports whether a verb was found and run; the unknown "print" returns false and
    // logs nothing, so only one call is recorded.
    EXPECT_TRUE(menu.InvokeVerb("OPEN"));
    EXPECT_FALSE(menu.InvokeVerb("print"));
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Open {A}" });
}

} // namespace
} // namespace qx::explorer
