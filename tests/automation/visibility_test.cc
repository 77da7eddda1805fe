/*
 * Tests IsVisible, which decides whether an entry of a workflow folder shows. It matches the
 * folder's MatchAttr rules against the entry's attribute values, or else those of its nearest
 * ancestor, and it treats side files, roots and local entries specially. The tests also cover
 * ExpressionFound's matching limits and how a member folder takes workflow settings from its
 * owner's file list. The fixture makes a sandbox and a folder whose workflow is on, with entries
 * that are remote unless asked otherwise. Each test sets rules through ChangeSettings and checks
 * visibility case by case under SCOPED_TRACE.
 */
#include "automation/visibility.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/file_attributes.h"
#include "core/file_list_stream.h"
#include "core/metadata.h"
#include "core/process_log.h"
#include "platform/registry.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

namespace fs = std::filesystem;
using test::At;
using test::SearchRecAt;

// The machine id given to every remote entry, also written into the list bytes the member folder
// loads.
constexpr char const* Remote = "{0F0F0F0F-1111-4222-8333-444444444444}";

class VisibilityTest : public ::testing::Test
{
protected:
    VisibilityTest()
    {
        // Every test starts with workflow on, so the rules filter entries until a test turns it
        // off.
        folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = true; });
    }

    ~VisibilityTest() override
    {
        // Resets the global log, which a test may have set with InitLog, so it does not carry into
        // the next test.
        gQxLog.Set(nullptr);
    }

    void Rules(std::vector<std::string> rules)
    {
        // Replaces the whole rule list, so each case sees only the rules it gives.
        folder_->ChangeSettings([&](FolderSettings& s) { s.MatchAttr = std::move(rules); });
    }

    // An entry of the folder's tree; a remote one unless Local.
    std::shared_ptr<TVaskFile> Entry(
        std::shared_ptr<TVaskFile> const& parent,
        std::string const& name,
        std::string const& relative,
        bool local = false,
        bool directory = false)
    {
        // Every entry gets the same search record values apart from its name and directory flag.
        auto entry = TVaskFile::Create(parent, SearchRecAt(name, At(2004, 5, 6), 10, directory), relative);
        auto const lock = entry->Guard();
        entry->IsLocal = local;
        // Local entries get an empty machine id and remote ones get Remote.
        entry->MachineID = local ? "" : Remote;
        return entry;
    }

    test::Sandbox sandbox_;
    // Declared after sandbox_, so it is made once the sandbox exists and destroyed before the
    // sandbox is.
    std::shared_ptr<TVaskFolder> folder_ = test::MakeFolder("Flow");
};

struct RuleCase
{
    char const* Name;
    std::vector<std::string> Rules;
    bool Visible;
    // Which of the two test entries a case checks: rock.mp3 when named, song.mp3 otherwise.
    char const* File = "song.mp3";
};

TEST_F(VisibilityTest, RulesOfOneKeyInARowAreJoinedByOrAndTheGroupsByAnd)
{
    // song.mp3 has Genre "Pop music" and Year 2004, and rock.mp3 has only Genre "Rock".
    auto const file = Entry(folder_, "song.mp3", "\\");
    SetAttribute(*file, AttributesSection, std::string("Genre"), "Pop music");
    SetAttribute(*file, AttributesSection, std::string("Year"), "2004");
    auto const rock = Entry(folder_, "rock.mp3", "\\");
    SetAttribute(*rock, AttributesSection, std::string("Genre"), "Rock");
    // Trace of the third case on song.mp3: the groups are Genre(Rock), then Year(2004), then
    // Genre(Pop), and "Pop music" does not contain Rock, so the first group fails and the entry is
    // hidden.
    std::vector<RuleCase> const cases{
        { "one group, the second rule matches", { "Genre=Rock", "Genre=Pop" }, true },
        { "one group, no rule matches", { "Genre=Rock", "Genre=Jazz" }, false },
        { "a key apart is a group of its own", { "Genre=Rock", "Year=2004", "Genre=Pop" }, false },
        { "both groups pass", { "Genre=Rock", "Genre=Pop", "Year=2004" }, true },
        { "the second group fails", { "Genre=Pop", "Year=1999" }, false },
        { "found anywhere in the value", { "Genre=music" }, true },
        { "an expression", { "Genre=^P.p\\s" }, true },
        { "letter case counts", { "Genre=pop" }, false },
        // Groups are told apart by key with case; the value is found ignoring it.
        { "a key in another case is another group", { "Genre=Rock", "genre=Pop" }, false },
        { "a key in another case finds the value", { "genre=Pop" }, true },
        // A rule of the empty key (an empty rule, or one without "=") starts no group of its
        // own: for a remote entry without such a value it fails, and the rules after it still
        // decide.
        { "an empty rule joins the rules after it", { "", "Genre=Rock" }, true, "rock.mp3" },
        { "a rule without \"=\" joins the rules after it", { "Other", "Genre=Rock" }, true, "rock.mp3" },
        { "the rules after it fail", { "", "Genre=Jazz" }, false, "rock.mp3" },
        { "it cannot make up for a group that failed before it",
          { "Genre=Jazz", "", "Genre=Rock" },
          false,
          "rock.mp3" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Rules(c.Rules);
        // Checks the entry the case names in File.
        EXPECT_EQ(IsVisible(std::string_view(c.File) == "rock.mp3" ? rock : file), c.Visible);
    }
}

TEST_F(VisibilityTest, AnEntryWithoutItsOwnValueTakesTheNearestOneAboveButNeverTheRoots)
{
    // All three levels are remote, so only attribute values decide what shows.
    auto const top = Entry(folder_, "Top", "\\", false, true);
    auto const sub = Entry(top, "Sub", "\\Top\\", false, true);
    auto const file = Entry(sub, "a.mp3", "\\Top\\Sub\\");
    Rules({ "Genre=Rock" });

    // The root's own side file says Rock: it is never read.
    std::string const root_side_file = folder_->Metadata().GetFileName();
    // The root's side file must have a name, or the file written below would prove nothing.
    ASSERT_FALSE(root_side_file.empty());
    fs::create_directories(fs::path(root_side_file).parent_path());
    // Writes Genre=Rock into the root's side file. The file then stays hidden and inherits
    // nothing, which shows that this side file is never read.
    std::ofstream(root_side_file) << "[Attributes]\r\nGenre=Rock\r\n";
    EXPECT_FALSE(IsVisible(file));
    EXPECT_EQ(GetInheritedAttribute(file, "Genre"), "");

    SetAttribute(*top, AttributesSection, std::string("Genre"), "Jazz");
    // Top's "Jazz" is the nearest value above the file and fails Genre=Rock.
    EXPECT_FALSE(IsVisible(file));
    SetAttribute(*sub, AttributesSection, std::string("Genre"), "Hard Rock");
    // Sub's "Hard Rock" is nearer than Top's "Jazz" and contains Rock.
    EXPECT_TRUE(IsVisible(file));
    EXPECT_EQ(GetInheritedAttribute(file, "Genre"), "Hard Rock");
    // Its own value comes first.
    SetAttribute(*file, AttributesSection, std::string("Genre"), "Pop");
    // The file's own "Pop" takes the place of the inherited "Hard Rock", so the rule fails again.
    EXPECT_FALSE(IsVisible(file));
}

TEST_F(VisibilityTest, WithoutAValueOnlyLocalEntriesShow)
{
    auto const remote = Entry(folder_, "r.mp3", "\\");
    auto const local = Entry(folder_, "l.mp3", "\\", true);
    struct Case
    {
        char const* Name;
        std::vector<std::string> Rules;
    };
    // None of these rules is passed by any value, so visibility falls back to whether the entry is
    // local.
    for (auto const& c : std::vector<Case>{
             { "no rules", {} },
             { "a rule of an attribute nobody has", { "Mood=Calm" } },
             { "a rule without \"=\": the attribute with the empty name", { "Genre" } },
             { "an empty rule", { "" } },
         })
    {
        SCOPED_TRACE(c.Name);
        Rules(c.Rules);
        EXPECT_FALSE(IsVisible(remote));
        EXPECT_TRUE(IsVisible(local));
    }
    // A rule without "=" never looks at the attribute its text names.
    SetAttribute(*remote, AttributesSection, std::string("Genre"), "Rock");
    Rules({ "Genre" });
    // "Genre" without "=" is a rule on the empty key, so the entry's Genre value of Rock does not
    // help it.
    EXPECT_FALSE(IsVisible(remote));
}

TEST_F(VisibilityTest, SideFilesNeverShowRootsAlwaysAndOtherFoldersHaveNoFilter)
{
    Rules({ "Genre=Rock" });
    auto const local = Entry(folder_, "l.mp3", "\\", true);
    // The side-file suffix is matched in any letter case, even on a name that is only the suffix,
    // and such files stay hidden even when local.
    for (auto const* name : { "a.qxmetadata", "a.QXMETADATA", "b.mp3.QxMetaData", ".qxmetadata" })
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsVisible(Entry(folder_, name, "\\", true)));
    }
    // The root always shows, although Matches on its own answers false for it.
    EXPECT_TRUE(IsVisible(folder_));
    // Matches itself answers false for a workflow folder's root.
    EXPECT_FALSE(Matches(folder_));
    EXPECT_TRUE(IsVisible(local));

    {
        // With workflow off, rules no longer filter: a remote entry without values shows, but side
        // files stay hidden.
        folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = false; });
    }
    auto const remote = Entry(folder_, "r.mp3", "\\");
    EXPECT_TRUE(IsVisible(remote));
    EXPECT_FALSE(IsVisible(Entry(folder_, "r.mp3.QXMETADATA", "\\")));
}

TEST_F(VisibilityTest, AMembersWorkflowFollowsTheOwnersListsOnAndOffAgain)
{
    auto const member = test::MakeFolder("Member");
    // Replaces the member's listing with the given bytes. A failing ASSERT inside this lambda only
    // returns from the lambda.
    auto const load = [&](std::vector<std::uint8_t> const& bytes)
    {
        MemoryStream list;
        list.Write(bytes);
        list.Seek(0);
        ASSERT_TRUE(LoadFromStream(member->Files(), list, 0));
    };
    // Serializes folder_'s listing, which carries folder_'s settings into the bytes the member
    // then loads.
    auto const owners_list = [&]
    {
        MemoryStream list;
        SaveToStream(folder_->Files(), list);
        return list.Bytes();
    };
    // Before any workflow, the member's remote entry shows.
    load(test::FileListBytes(Remote, { test::FileRecordBytes("theirs.txt") }));
    auto const theirs = member->Files().Item(0);
    ASSERT_TRUE(IsVisible(theirs));

    // The owner (this test's folder) turns workflow on: members see only what their rules let them.
    folder_->ChangeSettings(
        [&](FolderSettings& s)
        {
            s.Owner = true;
            s.Attributes = { "Status;Open;Done" };
        });
    // Loading the owner's list turns the member's workflow on and copies the attribute
    // definitions, so the remote entry without values is now hidden.
    load(owners_list());
    EXPECT_TRUE(member->Settings().WorkflowFolder);
    EXPECT_EQ(member->Settings().Attributes, (std::vector<std::string>{ "Status;Open;Done" }));
    EXPECT_FALSE(IsVisible(theirs));

    // ...and off again: everyone's files show again, and the stored setting says so.
    folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = false; });
    load(owners_list());
    EXPECT_FALSE(member->Settings().WorkflowFolder);
    EXPECT_TRUE(member->Settings().Attributes.empty());
    EXPECT_TRUE(IsVisible(theirs));
    // The turned-off setting is also written under the member's share key.
    auto const key = platform::RegistryKey::OpenReadOnly(ShareKeyPath(member->Id()));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadBool("WorkflowFolder").Value, false);

    // The owner's own settings are not taken from lists, its own included.
    folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = true; });
    MemoryStream other;
    other.Write(test::FileListBytes(Remote, {}, true, "Other\r\n"));
    other.Seek(0);
    // The owner loads a list that carries other settings, and its own settings stay as they were
    // set.
    ASSERT_TRUE(LoadFromStream(folder_->Files(), other, 0));
    EXPECT_TRUE(folder_->Settings().WorkflowFolder);
    EXPECT_EQ(folder_->Settings().Attributes, (std::vector<std::string>{ "Status;Open;Done" }));
}

TEST_F(VisibilityTest, ABadExpressionFailsOnlyItsOwnRuleWithALogLine)
{
    fs::path const logs = sandbox_.Root() / "logs";
    fs::create_directories(logs);
    // Logs go to the sandbox so the test can read its lines back.
    InitLog(2, logs.string());
    auto const file = Entry(folder_, "song.mp3", "\\");
    SetAttribute(*file, AttributesSection, std::string("Genre"), "Rock");
    // The bad expression fails only its own rule, and the second rule of the same Genre group
    // still passes.
    Rules({ "Genre=(Ro", "Genre=Rock" });
    EXPECT_TRUE(IsVisible(file));
    Rules({ "Genre=(Ro" });
    // On its own, the bad rule hides the entry and leaves a log line.
    EXPECT_FALSE(IsVisible(file));
    bool logged = false;
    for (auto const& line : test::LogLineTexts(logs))
    {
        // Looks for the message that quotes the bad expression in every log line.
        logged = logged || line.find("\"(Ro\" does not match") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(ExpressionTest, MatchingStopsAtItsLimits)
{
    // The first branch backtracks exponentially before the second one matches: a short value
    // matches within the limits, a long one exceeds them and does not match.
    std::string const expression = "^(a+)+b|!";
    // With 8 a's, the backtracking stays within the limits and the second branch finds "!". With
    // 40 a's, the limits stop the search and the result is false even though "!" is there.
    EXPECT_TRUE(ExpressionFound(expression, std::string(8, 'a') + "!"));
    EXPECT_FALSE(ExpressionFound(expression, std::string(40, 'a') + "!"));
    // "." matches line breaks too; values are UTF-8.
    EXPECT_TRUE(ExpressionFound("a.b", "a\nb"));
    // é takes two UTF-8 bytes but "." matches it as one character, so "$" is reached.
    EXPECT_TRUE(ExpressionFound("^Caf.$", "Caf\xC3\xA9"));
}

} // namespace
} // namespace qx::automation
