// A request for collaboration reaches the owner. Machine A's gateway runs in this process with
// QxServer's prompt gate in front of a recording prompt sink; machine B is this process too,
// under its own MachineID: the join wizard's window over the real libqxlib.so, and B's folder
// server registering the joined folder as it does every 15 s.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

#include "automation/qxlib_interfaces.h"
#include "core/actions.h"
#include "core/messages.h"
#include "core/policies.h"
#include "core/shellutils.h"
#include "explorer/login.h"
#include "explorer/ns_utilities.h"
#include "explorer/wizard_form.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/identity.h"
#include "platform/text.h"
#include "server/remotes.h"
#include "tests/explorer/recording_wizard_ui.h"
#include "tests/server/gateway_harness.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/ports.h"
#include "tests/support/recording_policy_prompts.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using platform::ComPtr;
using platform::S_OK;

constexpr char const* FolderName = "Holidays";
constexpr char const* BrowsePassword = "sunny-day";
constexpr char const* CollaborationPassword = "garden-key";

// B's folder server registers the joined folder at A's gateway: the code of the answer.
std::int32_t RegisterAsMember(test::SimulatedMachine& server, std::string const& folder_id)
{
    RegisterFolderRecord record;
    record.FolderID = folder_id;
    record.FolderName = FolderName;
    record.Owner = false;
    EXPECT_TRUE(
        server.Send(ACTION_REGISTER_FOLDER, test::BodyOf([&](MemoryStream& s) { WriteRegisterFolder(record, s); })));
    auto const reply = server.Next();
    if (!reply)
    {
        ADD_FAILURE() << "no reply";
        return -1;
    }
    MemoryStream body(reply->Body);
    if (reply->Action == ACTION_ACK)
    {
        EXPECT_EQ(ReadAck(body), ACTION_REGISTER_FOLDER);
        return QXERR_OK;
    }
    EXPECT_EQ(reply->Action, ACTION_ERROR);
    return ReadError(body).ErrorCode;
}

class CollaborationPromptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetPolicyPromptSink(gate_);
        // Any port: the wizard's port field takes five digits.
        test::HeldPorts port{ 1 };
        port_ = port.Base();
        port.ReleaseAll();
        harness_.Start({}, DefaultCacheDiskReserve, port_);

        // A's folder, as its owner registered it at A's gateway.
        ASSERT_TRUE(harness_.AddRemoteFolder(
            folder_id_,
            FolderName,
            test::GatewayHarness::OwnMachine,
            [&](TQxRemoteFolderItem& item)
            {
                item.SetPassiveLogonMethod(1);
                item.SetPassivePassword(EncryptPassword(BrowsePassword, folder_id_));
                item.SetActiveLogonMethod(1);
                item.SetActivePassword(EncryptPassword(CollaborationPassword, folder_id_));
            }));
    }

    void TearDown() override
    {
        harness_.Gateway.reset();
        SetPolicyPromptSink(nullptr);
    }

    // B's join wizard over the real library; what it tells the user and the reloads it asks for
    // are recorded.
    std::unique_ptr<TWizForm> MakeWizard()
    {
        EXPECT_EQ(platform::CallLibraryEntry(QXLIB_PATH, platform::LibraryEntry::RegisterServer), S_OK);
        ComPtr<IQxFolders> folders;
        EXPECT_EQ(platform::CreateInstance(automation::CLSID_QxFolders, folders), S_OK);
        WizardContext context;
        context.Folders = folders;
        context.Ui = &ui_;
        context.Reload = [this](std::string const& id)
        {
            reloads_.push_back(id);
        };
        return std::make_unique<TWizForm>(std::move(context));
    }

    // B's wizard, driven as a user does, from its start through the collaboration page: Next
    // there asks A, whose answer is pending. A's one prompt so far is B's request.
    void AskToCollaborate(TWizForm& wizard)
    {
        wizard.show();
        Next(wizard);
        wizard.rbJoinToVaskFolder->click();
        Next(wizard);
        wizard.edHostAddress->setText("127.0.0.1");
        wizard.chkDefaultPort->click();
        wizard.edHostPort->clear();
        wizard.edHostPort->insert(QString::number(port_));
        Next(wizard);
        wizard.edSourceVaskFolderName->setText(FolderName);
        Next(wizard);
        ASSERT_EQ(wizard.currentId(), TWizForm::KRWizardSecurity1) << (ui_.Errors.empty() ? "" : ui_.Errors.back());
        wizard.edPassivePassword->setText(BrowsePassword);
        Next(wizard);
        ASSERT_EQ(wizard.currentId(), TWizForm::KRWizardSecurity2) << (ui_.Errors.empty() ? "" : ui_.Errors.back());
        // Browsing needed no one's answer.
        EXPECT_TRUE(prompts_->Requests().empty());
        ASSERT_TRUE(wizard.chEnableCollaboration->isChecked());
        wizard.edActivePassword->setText(CollaborationPassword);
        Next(wizard);
        EXPECT_EQ(wizard.currentId(), TWizForm::KRWizardSecurity2);
        EXPECT_EQ(ui_.Errors, std::vector<std::string>{ std::string(AccessPendingText) });
        ASSERT_EQ(prompts_->Requests().size(), 1u);
    }

    static void Next(TWizForm& wizard)
    {
        QAbstractButton* button = wizard.button(QWizard::NextButton);
        EXPECT_TRUE(button->isEnabled()) << "page " << wizard.currentId();
        button->click();
    }

    // A's user answers the prompt.
    void Answer(TQxPolicyRequest const& prompt, PolicyAnswer answer)
    {
        {
            std::scoped_lock lock{ harness_.PoliciesLock };
            ApplyPolicyAnswer(prompt, answer, harness_.Policies);
        }
        gate_->Closed(prompt);
    }

    test::Sandbox machine_b_;
    platform::ComInitialization com_;
    std::shared_ptr<test::RecordingPolicyPrompts> prompts_ = std::make_shared<test::RecordingPolicyPrompts>();
    std::shared_ptr<PolicyPromptGate> gate_ = std::make_shared<PolicyPromptGate>(prompts_);
    test::GatewayHarness harness_;
    std::uint16_t port_ = 0;
    std::string const folder_id_ = platform::NewGuidText();
    test::RecordingWizardUi ui_;
    std::vector<std::string> reloads_;
};

TEST_F(CollaborationPromptTest, BAsksToCollaborateAIsAskedOnceAndAllowsAndBsNextAttemptGetsIt)
{
    auto const wizard = MakeWizard();
    std::string const machine_b = GetGlobalId();
    ASSERT_NE(machine_b, test::GatewayHarness::OwnMachine);

    // B joins A's folder with collaboration; A is asked about B and this folder.
    ASSERT_NO_FATAL_FAILURE(AskToCollaborate(*wizard));
    auto const prompts = prompts_->Requests();
    EXPECT_TRUE(platform::SameText(prompts[0].MachineID, machine_b));
    EXPECT_EQ(prompts[0].FolderID, folder_id_);
    EXPECT_EQ(prompts[0].FolderName, FolderName);

    // B tries again, and its folder server registers every 15 s: A is not asked again.
    Next(*wizard);
    EXPECT_EQ(wizard->currentId(), TWizForm::KRWizardSecurity2);
    auto server_b = harness_.Machine(machine_b);
    for (int pass = 0; pass < 3; ++pass)
    {
        EXPECT_EQ(RegisterAsMember(*server_b, folder_id_), QXERR_PENDING);
    }
    EXPECT_EQ(prompts_->Requests().size(), 1u);

    // A allows reading and collaboration.
    Answer(prompts[0], PolicyAnswer::ReadAndCollaboration);

    // B's next attempt gets collaboration: on to the local folder it shares.
    Next(*wizard);
    EXPECT_EQ(wizard->currentId(), TWizForm::KRWizardAddPaths);
    EXPECT_TRUE(wizard->Flow().CollaborationGranted());
    EXPECT_EQ(ui_.Errors.size(), 2u);
    EXPECT_EQ(RegisterAsMember(*server_b, folder_id_), QXERR_OK);
    EXPECT_EQ(prompts_->Requests().size(), 1u);
    EXPECT_TRUE(ui_.Questions.empty());
    EXPECT_TRUE(reloads_.empty());
}

// A answers B's request with "No Access", which denies browsing as well. B unchecks
// collaboration and goes on: Finish logs on again, is refused, and nothing is joined.
TEST_F(CollaborationPromptTest, AfterTheOwnersNoAccessAJoinWithoutCollaborationIsRefusedAtFinish)
{
    auto const wizard = MakeWizard();
    ASSERT_NO_FATAL_FAILURE(AskToCollaborate(*wizard));
    Answer(prompts_->Requests()[0], PolicyAnswer::NoAccess);

    // Browse access only, then the name page.
    wizard->chEnableCollaboration->click();
    ASSERT_FALSE(wizard->chEnableCollaboration->isChecked());
    Next(*wizard);
    ASSERT_EQ(wizard->currentId(), TWizForm::KRWizardVaskFolderName);
    EXPECT_EQ(wizard->edConnectionName->text(), FolderName);
    ui_.Errors.clear();
    QAbstractButton* finish = wizard->button(QWizard::FinishButton);
    ASSERT_TRUE(finish->isEnabled());
    finish->click();

    EXPECT_EQ(wizard->currentId(), TWizForm::KRWizardVaskFolderName);
    EXPECT_NE(wizard->result(), QDialog::Accepted);
    EXPECT_EQ(ui_.Errors, std::vector<std::string>{ std::string(AccessDeniedText) });
    EXPECT_FALSE(ShareKeyExists(folder_id_));
    EXPECT_TRUE(reloads_.empty());
    EXPECT_EQ(prompts_->Requests().size(), 1u);
}

} // namespace
} // namespace qx::explorer
