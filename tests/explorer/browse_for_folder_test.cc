/*
 * Tests FolderDialogStart, which turns a stored start folder into the one the dialog opens in, and
 * BrowseForFolder, which runs a FolderDialog and writes its answer into the path argument.
 * AnsweringDialog records the initial folder and status text it was given and returns a preset
 * answer.
 */
#include "explorer/browse_for_folder.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

// Records what it was asked to start in and show, and returns Answer; an empty Answer acts as a
// cancelled dialog.
class AnsweringDialog : public FolderDialog
{
public:
    std::optional<std::string> Answer;
    std::string Initial;
    std::string Status;

    std::optional<std::string> ChooseFolder(
        std::string const&,
        std::string const& initial,
        std::string const&,
        std::string const& status) override
    {
        Initial = initial;
        Status = status;
        return Answer;
    }
};

TEST(BrowseForFolder, StartsInTheGivenFolderAndGivesTheChoice)
{
    test::Sandbox sandbox;
    std::string const home = sandbox.Home().string();
    struct Case
    {
        char const* Initial;
        std::string Start;
    };
    // Drive roots such as "c:\" and "C:" map to the sandbox home. A trailing slash is dropped
    // except on "/" alone, and an empty start stays empty.
    Case const cases[] = {
        { "c:\\", home }, { "C:", home }, { "/srv/data/", "/srv/data" }, { "/srv/data", "/srv/data" },
        { "/", "/" },     { "", "" },
    };
    for (auto const& [initial, start] : cases)
    {
        EXPECT_EQ(FolderDialogStart(initial), start) << initial;
    }

    AnsweringDialog dialog;
    std::string path = "old";
    // A cancelled dialog returns false and clears path, which held "old". With the last argument
    // true, the status text shows the start folder.
    EXPECT_FALSE(BrowseForFolder(dialog, "Download to", "c:\\", "", path, true));
    EXPECT_EQ(path, "");
    EXPECT_EQ(dialog.Initial, home);
    EXPECT_EQ(dialog.Status, home);

    dialog.Answer = "/srv/chosen";
    // With the last argument false, the status text is empty, and the chosen folder is written to
    // path.
    EXPECT_TRUE(BrowseForFolder(dialog, "Download to", "/srv/", "", path, false));
    EXPECT_EQ(path, "/srv/chosen");
    EXPECT_EQ(dialog.Status, "");
}

} // namespace
} // namespace qx::explorer
