/*
 * Table-driven tests of BrowseHistory. Each case replays Visit and MoveTo steps on a fresh history
 * that starts on root 0. It then compares the entries, the position, the current node, the back
 * and next positions and the Earlier and Later menus. The cases cover these rules: browsing the
 * folder already shown adds nothing, browsing elsewhere after stepping back drops the entries
 * ahead, and a move past the newest entry fails and leaves the position.
 */
#include "explorer/browse_history.h"

#include <string>

#include <gtest/gtest.h>

namespace qx::explorer
{
namespace
{

// One step of a case: Visit(Folder), or MoveTo(Position) answering Moved.
struct Step
{
    enum Kind
    {
        Visit,
        MoveTo
    } What;
    // The folder for a Visit, or the target position for a MoveTo.
    std::size_t Value;
    // The result expected from MoveTo; Visit steps ignore it.
    bool Moved = true;
};

// Expected state after the steps. For example, Visit 5, Visit 7 and MoveTo 0 give entries 0, 5, 7
// at position 0; Visit 9 then drops 5 and 7 and leaves 0, 9 at position 1, back at 0 and no next.
struct Case
{
    std::string Name;
    std::vector<Step> Steps;
    std::vector<NodeId> Entries;
    std::size_t Position;
    // Empty when there is no entry before, or after, the position.
    std::optional<std::size_t> Back;
    std::optional<std::size_t> Next;
    std::vector<std::size_t> Earlier; // Back's menu, newest first
    std::vector<std::size_t> Later; // Next's menu, oldest first
};

constexpr auto None = std::nullopt;

// The history of a window that starts on the root (0); folders 5, 7 and 9 below it.
std::vector<Case> const Cases{
    { "starts on the root alone", {}, { 0 }, 0, None, None, {}, {} },
    { "browsing the folder shown adds nothing", { { Step::Visit, 0 } }, { 0 }, 0, None, None, {}, {} },
    { "each folder browsed comes newest",
      { { Step::Visit, 5 }, { Step::Visit, 7 } },
      { 0, 5, 7 },
      2,
      1,
      None,
      { 1, 0 },
      {} },
    { "a folder comes again each time it is browsed from another",
      { { Step::Visit, 5 }, { Step::Visit, 0 }, { Step::Visit, 5 } },
      { 0, 5, 0, 5 },
      3,
      2,
      None,
      { 2, 1, 0 },
      {} },
    { "a step moves the position only",
      { { Step::Visit, 5 }, { Step::Visit, 7 }, { Step::MoveTo, 1 } },
      { 0, 5, 7 },
      1,
      0,
      2,
      { 0 },
      { 2 } },
    { "browsing the entry stepped to keeps the entries ahead",
      { { Step::Visit, 5 }, { Step::Visit, 7 }, { Step::MoveTo, 0 }, { Step::Visit, 0 } },
      { 0, 5, 7 },
      0,
      None,
      1,
      {},
      { 1, 2 } },
    { "browsing elsewhere after stepping back drops the entries ahead",
      { { Step::Visit, 5 }, { Step::Visit, 7 }, { Step::MoveTo, 0 }, { Step::Visit, 9 } },
      { 0, 9 },
      1,
      0,
      None,
      { 0 },
      {} },
    { "no step past the newest entry",
      { { Step::Visit, 5 }, { Step::MoveTo, 2, false } },
      { 0, 5 },
      1,
      0,
      None,
      { 0 },
      {} },
    { "a step back to where a failed browse began",
      { { Step::Visit, 5 }, { Step::Visit, 7 }, { Step::MoveTo, 0 }, { Step::MoveTo, 2 } },
      { 0, 5, 7 },
      2,
      1,
      None,
      { 1, 0 },
      {} },
};

TEST(BrowseHistory, Cases)
{
    for (Case const& c : Cases)
    {
        SCOPED_TRACE(c.Name);
        BrowseHistory history;
        for (Step const& step : c.Steps)
        {
            if (step.What == Step::Visit)
            {
                history.Visit(step.Value);
            }
            else
            {
                EXPECT_EQ(history.MoveTo(step.Value), step.Moved) << "to " << step.Value;
            }
        }
        EXPECT_EQ(history.Entries(), c.Entries);
        EXPECT_EQ(history.Position(), c.Position);
        // Current must equal the entry at the reported position.
        EXPECT_EQ(history.Current(), c.Entries[c.Position]);
        EXPECT_EQ(history.BackPosition(), c.Back);
        EXPECT_EQ(history.NextPosition(), c.Next);
        EXPECT_EQ(history.Earlier(), c.Earlier);
        EXPECT_EQ(history.Later(), c.Later);
    }
}

} // namespace
} // namespace qx::explorer
