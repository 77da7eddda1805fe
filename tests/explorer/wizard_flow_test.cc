/*
 * Tests of TWizardFlow run against the FakeFolders library fake and a RecordingWizardUi. Flow
 * holds one wizard with its fakes, records the folder ids passed to the reload callback, and holds
 * the ids the share check reports as existing. Calls follow the wizard's page order. FindSource
 * stores the found FolderID. LogonBrowse and LogonCollaboration may replace that id or grant
 * collaboration. FinishPublish or FinishJoin then asks for confirmation, fills and saves a folder
 * created through the library, and reloads. Library answers are queued on the fake before each
 * call, and the UI's Answers queue decides each Yes/No question.
 */
#include "explorer/wizard_flow.h"

#include <set>

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"
#include "tests/explorer/recording_wizard_ui.h"

namespace qx::explorer
{
namespace
{

using test::FakeAnswer;
using test::FakeFolder;
using test::FakeFolders;
using test::RecordingWizardUi;

// Both are braced GUIDs, the only FolderID form that FindSource and the logons accept. OtherGuid
// is the id a logon reply names instead of the found one.
constexpr char FolderGuid[] = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
constexpr char OtherGuid[] = "{11111111-2222-4333-8444-555555555555}";

struct Flow
{
    ComPtr<FakeFolders> Folders = platform::MakeComObject<FakeFolders>();
    RecordingWizardUi Ui;
    std::vector<std::string> Reloads;
    std::set<std::string> Shares;
    // The share check answers from Shares, which is how a test says that a share for an id already
    // exists.
    TWizardFlow Wizard{ Folders,
                        Ui,
                        [this](std::string const& id) { Reloads.push_back(id); },
                        [this](std::string_view id)
                        {
                            return Shares.contains(std::string(id));
                        } };

    // Finds "Photos" at gw:4000 by FolderGuid, then logs on for browsing with a reply naming
    // the given FolderID.
    bool FindAndLogOn(std::string const& logon_reply)
    {
        Folders->FindAnswers = { { FolderGuid, 0 } };
        Folders->LogonAnswers = { { logon_reply, 0 } };
        std::string display;
        // LogonBrowse runs only if FindSource succeeded. It is called with an empty password.
        return Wizard.FindSource("gw", 4000, "Photos", display) && Wizard.LogonBrowse("gw", 4000, "");
    }

    // Each folder the library creates is taken from NewFolders in queue order. The fake is
    // returned so the test can read what was set and saved on it.
    ComPtr<FakeFolder> NewFolder(std::string id)
    {
        auto folder = platform::MakeComObject<FakeFolder>();
        folder->Id = std::move(id);
        Folders->NewFolders.push_back(folder);
        return folder;
    }
};

TEST(WizardFlow, PublishStoresNothingBeforeConfirmationThenSavesAndReloadsOnce)
{
    Flow flow;
    // Two folders are queued because each FinishPublish creates one before asking. The refused
    // first call gets first and must leave it unsaved.
    auto first = flow.NewFolder(FolderGuid);
    auto second = flow.NewFolder(FolderGuid);
    PublishValues const values{ "/home/u/Photos", 1, "secret", 0, "", "  Photos  " };

    // Only the first question is refused. The queue then empties, so later questions get Yes.
    flow.Ui.Answers = { false };
    EXPECT_FALSE(flow.Wizard.FinishPublish(values));
    EXPECT_EQ(first->Saves, 0);
    EXPECT_TRUE(flow.Reloads.empty());

    EXPECT_TRUE(flow.Wizard.FinishPublish(values));
    // Both creations use the trimmed name from "  Photos  ".
    EXPECT_EQ(flow.Folders->NewFolderNames, (std::vector<std::string>{ "Photos", "Photos" }));
    EXPECT_EQ(first->Saves, 0);
    EXPECT_EQ(second->Saves, 1);
    EXPECT_EQ(second->Name, "Photos");
    EXPECT_EQ(second->HomePath, "/home/u/Photos");
    EXPECT_EQ(second->PassiveLogonMethod, 1);
    EXPECT_EQ(second->PassivePassword, "secret");
    EXPECT_EQ(second->ActiveLogonMethod, 0);
    // FolderOwner is set by a publish. The join tests below expect it cleared.
    EXPECT_TRUE(second->FolderOwner);
    EXPECT_EQ(flow.Ui.Questions, (std::vector<std::string>(2, std::string(ConfirmCreationText))));
    EXPECT_EQ(flow.Ui.Informations, (std::vector<std::string>{ std::string(ShareCreatedText) }));
    EXPECT_EQ(flow.Reloads, (std::vector<std::string>{ FolderGuid }));
    EXPECT_TRUE(flow.Ui.Errors.empty());
}

TEST(WizardFlow, FinishFailures)
{
    Flow flow;
    // No folder: the name is taken.
    EXPECT_FALSE(flow.Wizard.FinishPublish({ "/h", 0, "", 0, "", "Taken" }));
    // Saving fails: the library's text, no reload.
    auto folder = flow.NewFolder(FolderGuid);
    // When the save fails, the library's text is shown as the second error, and neither a reload
    // nor the created message follows.
    folder->SaveResult = platform::E_FAIL;
    EXPECT_FALSE(flow.Wizard.FinishPublish({ "/h", 0, "", 0, "", "Fresh" }));
    EXPECT_EQ(flow.Ui.Errors, (std::vector<std::string>{ std::string(FolderExistsText), "Cannot save the folder" }));
    EXPECT_TRUE(flow.Reloads.empty());
    EXPECT_TRUE(flow.Ui.Informations.empty());
}

TEST(WizardFlow, FindSourceMessages)
{
    struct Case
    {
        FakeAnswer Answer;
        bool ShareExists;
        std::string Error; // empty: the page is left
    };
    // The answer's code chooses the message. Codes 6, 10, 14 and 15 have their own texts, an
    // unknown code is named in the message, and a failed call names the host. Code 0 still fails
    // unless the FolderID is a braced GUID, and a valid id fails only when Shares already holds
    // it.
    Case const cases[] = {
        { { "", 0, platform::E_FAIL }, false, "An error occurred when connecting to gw.example." },
        { { "", 6 }, false, "Folder Name not found" },
        { { "", 10 }, false, "Connection failure. The specified host cann't be found." },
        // The owner's answers read as the login dialog says them.
        { { "", 14 }, false, "Access authorization pending. Retry later." },
        { { "", 15 }, false, "Access denied" },
        { { "", 13 }, false, "Unknown ErrorCode: 13" },
        // A FolderID that is no braced GUID would name a key and a directory.
        { { "..\\..\\Monitor", 0 }, false, "Folder not found" },
        { { "", 0 }, false, "Folder not found" },
        { { FolderGuid, 0 }, true, std::string(FolderExistsText) },
        { { FolderGuid, 0 }, false, "" },
    };
    for (auto const& c : cases)
    {
        Flow flow;
        if (c.ShareExists)
        {
            flow.Shares.insert(FolderGuid);
        }
        flow.Folders->FindAnswers.push_back(c.Answer);
        std::string display;
        // " Photos " reaches the library untrimmed, as the FindCalls checks below show.
        EXPECT_EQ(flow.Wizard.FindSource("gw.example", 4000, " Photos ", display), c.Error.empty()) << c.Error;
        EXPECT_EQ(flow.Ui.Errors, c.Error.empty() ? std::vector<std::string>{} : std::vector<std::string>{ c.Error });
        // FolderId is set only on success. Every failing case leaves it empty.
        EXPECT_EQ(flow.Wizard.FolderId(), c.Error.empty() ? FolderGuid : "") << c.Error;
        ASSERT_EQ(flow.Folders->FindCalls.size(), 1u);
        EXPECT_EQ(flow.Folders->FindCalls[0].Host, "gw.example");
        EXPECT_EQ(flow.Folders->FindCalls[0].Port, 4000);
        EXPECT_EQ(flow.Folders->FindCalls[0].FolderIdOrName, " Photos ");
    }
}

TEST(WizardFlow, DisplayNameDefaultsToTheSearchedNameOnlyWhenBlank)
{
    Flow flow;
    flow.Folders->FindAnswers = { { FolderGuid, 0 }, { FolderGuid, 0 } };
    // A whitespace-only display counts as blank and gets the trimmed searched name. A non-blank
    // display is left as typed.
    std::string display = "  ";
    ASSERT_TRUE(flow.Wizard.FindSource("h", 3215, " Photos ", display));
    EXPECT_EQ(display, "Photos");
    display = "Mine";
    ASSERT_TRUE(flow.Wizard.FindSource("h", 3215, "Photos", display));
    EXPECT_EQ(display, "Mine");
}

TEST(WizardFlow, LogonKeepsTheFoundFolderIdWhenNoReplyNamesOne)
{
    Flow flow;
    flow.Folders->FindAnswers = { { FolderGuid, 0 } };
    std::string display;
    ASSERT_TRUE(flow.Wizard.FindSource("h", 3215, "Photos", display));

    // Three answers for three calls: code 11 fails with the timeout text, a reply naming OtherGuid
    // succeeds, and a reply that is no GUID fails.
    flow.Folders->LogonAnswers = { { "", 11 }, { OtherGuid, 0 }, { "not a guid", 0 } };
    EXPECT_FALSE(flow.Wizard.LogonBrowse("h", 3215, "pw"));
    EXPECT_EQ(flow.Ui.Errors.back(), "Operation timeout");
    EXPECT_TRUE(flow.Wizard.LogonBrowse("h", 3215, "pw"));
    EXPECT_FALSE(flow.Wizard.LogonBrowse("h", 3215, "pw"));
    EXPECT_EQ(flow.Ui.Errors.back(), "Folder not found");

    ASSERT_EQ(flow.Folders->LogonCalls.size(), 3u);
    // Each logon sends the current FolderID. It is the found id for the first two calls and
    // OtherGuid after the successful reply replaced it. The rejected non-GUID reply never replaces
    // it.
    EXPECT_EQ(flow.Folders->LogonCalls[0].FolderIdOrName, FolderGuid);
    EXPECT_EQ(flow.Folders->LogonCalls[1].FolderIdOrName, FolderGuid);
    EXPECT_EQ(flow.Folders->LogonCalls[2].FolderIdOrName, OtherGuid);
    EXPECT_FALSE(flow.Folders->LogonCalls[0].Collaborator);
    EXPECT_EQ(flow.Folders->LogonCalls[0].Password, "pw");
    EXPECT_EQ(flow.Folders->LogonCalls[0].Certificate, "");
    EXPECT_EQ(flow.Wizard.FolderId(), OtherGuid);
}

TEST(WizardFlow, CollaborationRefusedMayContinueWithBrowseAccess)
{
    struct Case
    {
        FakeAnswer Answer;
        bool Yes;
        bool Moves;
        bool Granted;
    };
    // Code 0 moves on with collaboration granted. Code 8 asks a question: Yes moves on without the
    // grant and No stays. Codes 14 and 15 show their error and stay.
    Case const cases[] = {
        { { FolderGuid, 0 }, true, true, true },    { { FolderGuid, 8 }, true, true, false },
        { { FolderGuid, 8 }, false, false, false }, { { FolderGuid, 14 }, true, false, false },
        { { FolderGuid, 15 }, true, false, false },
    };
    for (auto const& c : cases)
    {
        Flow flow;
        flow.Folders->FindAnswers = { { FolderGuid, 0 } };
        std::string display;
        ASSERT_TRUE(flow.Wizard.FindSource("h", 3215, "Photos", display));
        flow.Folders->LogonAnswers = { c.Answer };
        flow.Ui.Answers = { c.Yes };
        EXPECT_EQ(flow.Wizard.LogonCollaboration("h", 3215, "collab"), c.Moves) << c.Answer.Code;
        EXPECT_EQ(flow.Wizard.CollaborationGranted(), c.Granted) << c.Answer.Code;
        EXPECT_TRUE(flow.Folders->LogonCalls.at(0).Collaborator);
        if (c.Answer.Code == 8)
        {
            EXPECT_EQ(
                flow.Ui.Questions,
                (std::vector<std::string>{
                    "The password or the certificate are invalid\nYou will only have access in passive mode.\nDo you want to continue?" }));
        }
        if (c.Answer.Code == 14)
        {
            EXPECT_EQ(flow.Ui.Errors, (std::vector<std::string>{ "Access authorization pending. Retry later." }));
        }
        if (c.Answer.Code == 15)
        {
            EXPECT_EQ(flow.Ui.Errors, (std::vector<std::string>{ "Access denied" }));
        }
    }
}

TEST(WizardFlow, JoinStoresAfterConfirmationWithTheFoundFolderId)
{
    for (bool const granted : { true, false })
    {
        Flow flow;
        flow.Folders->FindAnswers = { { FolderGuid, 0 } };
        // The second answer belongs to LogonCollaboration. With code 8, the empty Answers queue
        // gives Yes, so the flow moves on without a grant.
        flow.Folders->LogonAnswers = { { FolderGuid, 0 }, { FolderGuid, granted ? 0 : 8 } };
        std::string display;
        ASSERT_TRUE(flow.Wizard.FindSource("gw", 4000, "Photos", display));
        ASSERT_TRUE(flow.Wizard.LogonBrowse("gw", 4000, ""));
        ASSERT_TRUE(flow.Wizard.LogonCollaboration("gw", 4000, "collab"));
        JoinValues const values{ "gw", 4000, "", true, "collab", "/home/u/mine", " Their photos " };

        // Unlike publishing, a refused join creates no folder at all.
        flow.Ui.Answers = { false };
        EXPECT_FALSE(flow.Wizard.FinishJoin(values));
        EXPECT_TRUE(flow.Folders->NewFolderNames.empty());

        auto folder = flow.NewFolder(FolderGuid);
        flow.Ui.Questions.clear();
        ASSERT_TRUE(flow.Wizard.FinishJoin(values));
        // The folder is created under the FolderID, not under the display name, and the trimmed
        // display name becomes Name.
        EXPECT_EQ(flow.Ui.Questions.front(), ConfirmJoinText);
        EXPECT_EQ(flow.Folders->NewFolderNames, (std::vector<std::string>{ FolderGuid }));
        EXPECT_EQ(folder->Name, "Their photos");
        EXPECT_EQ(folder->Host, "gw");
        EXPECT_EQ(folder->Port, 4000);
        // The home path is stored only when collaboration was granted.
        EXPECT_EQ(folder->HomePath, granted ? "/home/u/mine" : "");
        EXPECT_EQ(folder->PassiveLogonMethod, 0);
        EXPECT_EQ(folder->ActiveLogonMethod, 1);
        EXPECT_FALSE(folder->FolderOwner);
        EXPECT_EQ(folder->Saves, 1);
        // One reload for the one completed join. The refused call before it reloaded nothing.
        EXPECT_EQ(flow.Reloads, (std::vector<std::string>{ FolderGuid }));
    }
}

TEST(WizardFlow, JoinWritesNoShareKeyALogonReplyNamedThatExists)
{
    Flow flow;
    // The logon reply names OtherGuid, which Shares holds, so FinishJoin checks the id the logon
    // replied with and refuses before saving.
    flow.Shares = { OtherGuid };
    ASSERT_TRUE(flow.FindAndLogOn(OtherGuid));
    auto folder = flow.NewFolder(OtherGuid);
    EXPECT_FALSE(flow.Wizard.FinishJoin({ "gw", 4000, "", false, "", "", "Photos" }));
    EXPECT_EQ(flow.Ui.Errors, (std::vector<std::string>{ std::string(FolderExistsText) }));
    EXPECT_EQ(folder->Saves, 0);
    EXPECT_TRUE(flow.Reloads.empty());
}

TEST(WizardFlow, JoinRefusesTheNameOfAListedFolder)
{
    Flow flow;
    flow.Folders->Add("", test::DirEntry("Photos", OtherGuid));
    ASSERT_TRUE(flow.FindAndLogOn(FolderGuid));
    auto folder = flow.NewFolder(FolderGuid);
    // Listed names are compared ignoring padding and case: " PHOTOS " matches the listed "Photos".
    EXPECT_FALSE(flow.Wizard.FinishJoin({ "gw", 4000, "", false, "", "", " PHOTOS " }));
    EXPECT_EQ(flow.Ui.Errors, (std::vector<std::string>{ std::string(FolderExistsText) }));
    EXPECT_EQ(folder->Saves, 0);

    // On the same flow a free name then joins, so the refusal left the queued folder unused.
    EXPECT_TRUE(flow.Wizard.FinishJoin({ "gw", 4000, "", false, "", "", "Their photos" }));
    EXPECT_EQ(folder->Name, "Their photos");
    EXPECT_EQ(folder->Saves, 1);
}

// Joined without collaboration, the folder is joined only after a fresh browse logon: the owner
// may have answered "No Access" since the browse page, and that denies browsing too.
TEST(WizardFlow, AJoinWithoutCollaborationLogsOnAgainAndARefusalJoinsNothing)
{
    struct Case
    {
        bool Enabled; // "Enable collaboration access"
        std::int32_t CollaborationCode; // the collaboration page's answer (when enabled)
        std::int32_t FinishCode; // the browse logon at Finish
        bool Joined;
    };
    Case const cases[] = {
        { false, 0, 15, false }, // unchecked after the owner answered "No Access"
        { false, 0, 14, false }, { false, 0, 0, true },
        { true, 8, 15, false }, // browse access only, accepted at the code-8 question
        { true, 0, 15, true }, // collaboration granted: no second logon
    };
    for (auto const& c : cases)
    {
        Flow flow;
        ASSERT_TRUE(flow.FindAndLogOn(FolderGuid));
        if (c.Enabled)
        {
            flow.Folders->LogonAnswers = { { FolderGuid, c.CollaborationCode } };
            flow.Ui.Answers = { true };
            ASSERT_TRUE(flow.Wizard.LogonCollaboration("gw", 4000, "collab"));
        }
        // Logons made so far are counted, so that only the logon FinishJoin makes, if any, is
        // checked below.
        std::size_t const logons = flow.Folders->LogonCalls.size();
        flow.Folders->LogonAnswers = { { "", c.FinishCode } };
        auto folder = flow.NewFolder(FolderGuid);
        flow.Ui.Answers = { true };
        flow.Ui.Errors.clear();
        EXPECT_EQ(
            flow.Wizard.FinishJoin({ "gw", 4000, "browse", c.Enabled, "collab", "/home/u/mine", "Photos" }),
            c.Joined)
            << c.Enabled << " " << c.FinishCode;
        EXPECT_EQ(folder->Saves, c.Joined ? 1 : 0) << c.FinishCode;
        // A new browse logon is expected unless collaboration was enabled and answered with code
        // 0. Accepting browse access at code 8 still logs on again.
        bool const again = !(c.Enabled && c.CollaborationCode == 0);
        ASSERT_EQ(flow.Folders->LogonCalls.size(), logons + (again ? 1 : 0)) << c.FinishCode;
        if (again)
        {
            auto const& call = flow.Folders->LogonCalls.back();
            EXPECT_FALSE(call.Collaborator);
            EXPECT_EQ(call.Password, "browse");
            EXPECT_EQ(call.FolderIdOrName, FolderGuid);
            EXPECT_EQ(call.Port, 4000);
            if (!c.Joined)
            {
                // A refused logon at Finish shows the text the wizard uses for that code, and
                // nothing is created or reloaded.
                EXPECT_EQ(flow.Ui.Errors, std::vector<std::string>{ WizardErrorText(c.FinishCode) });
                EXPECT_TRUE(flow.Folders->NewFolderNames.empty());
                EXPECT_TRUE(flow.Reloads.empty());
            }
        }
    }
}

} // namespace
} // namespace qx::explorer
