/*
 * Drives the folder wizard through its create and join flows, using a recording UI and a
 * FakeFolders collection, and checks what each page asks for and what Finish writes. The Wizard
 * helper owns both and builds a shown TWizForm around them. Its callbacks record reloads and
 * password confirmations, and ConfirmAnswer lets a test refuse a retyped password. Tests queue
 * find and logon answers on Folders before pressing Next, then read back recorded calls, errors
 * and questions. A slow-answer hook snapshots the window while a request is pending, to prove the
 * window stays responsive yet refuses input.
 */
#include "explorer/wizard_form.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "platform/event.h"
#include "tests/explorer/fake_qxlib.h"
#include "tests/explorer/recording_wizard_ui.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeFolder;
using test::FakeFolders;
using test::RecordingWizardUi;

constexpr char FolderGuid[] = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";

// One wizard per test, with everything it talks to kept beside it so assertions can inspect calls,
// answers and callbacks afterwards.
struct Wizard
{
    ComPtr<FakeFolders> Folders = platform::MakeComObject<FakeFolders>();
    RecordingWizardUi Ui;
    std::vector<std::string> Reloads;
    std::vector<std::string> Confirmed;
    bool ConfirmAnswer = true;
    // Declared last, so Folders, Ui, Reloads, Confirmed and ConfirmAnswer are all constructed
    // before the form and its lambdas can touch them through this.
    TWizForm Form{ WizardContext{ Folders,
                                  &Ui,
                                  nullptr,
                                  [this](std::string const& id) { Reloads.push_back(id); },
                                  [](std::string_view) { return false; },
                                  [this](QWidget*, std::string const& password)
                                  {
                                      Confirmed.push_back(password);
                                      return ConfirmAnswer;
                                  } } };

    Wizard()
    {
        Form.show();
    }
    bool NextEnabled()
    {
        return Form.button(QWizard::NextButton)->isEnabled();
    }
    bool FinishEnabled()
    {
        return Form.button(QWizard::FinishButton)->isEnabled();
    }
    // Next to the first page of the chosen flow.
    void Start(bool join)
    {
        // The first Next leaves the welcome page; checking one of the two buttons there chooses
        // which flow the second Next enters.
        Form.next();
        (join ? Form.rbJoinToVaskFolder : Form.tbCreateVaskFolder)->setChecked(true);
        Form.next();
    }
};

TEST(WizardForm, PublishPagesEnableNextAndFinishByTheirInput)
{
    test::Sandbox sandbox;
    // The source path page enables Next only for an existing directory, so the folder is made
    // before the wizard opens.
    std::filesystem::create_directories(sandbox.Home() / "Photos");
    Wizard wizard;
    wizard.Start(false);
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KWIPDefineSourcePath);
    struct PathCase
    {
        std::string Path;
        bool Next;
    };
    // Empty and missing paths keep Next disabled; an existing directory is accepted even with a
    // trailing separator.
    for (auto const& [path, next] : { PathCase{ "", false },
                                      PathCase{ (sandbox.Home() / "missing").string(), false },
                                      PathCase{ (sandbox.Home() / "Photos").string() + "/", true } })
    {
        wizard.Form.edHomePath->setText(QString::fromStdString(path));
        EXPECT_EQ(wizard.NextEnabled(), next) << path;
    }
    wizard.Form.next();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KWIPDefineSecurity);
    EXPECT_TRUE(wizard.Form.rbReaderUnrestricted->isChecked());
    EXPECT_TRUE(wizard.NextEnabled());
    wizard.Form.rbReaderPassword->setChecked(true);
    // Three characters keep Next disabled and four enable it, so the reader password needs at
    // least four.
    for (auto const& [password, next] : { PathCase{ "abc", false }, PathCase{ "abcd", true } })
    {
        wizard.Form.edPasswordReader->setText(QString::fromStdString(password));
        EXPECT_EQ(wizard.NextEnabled(), next) << password;
    }
    // The retyped password is refused: the page stays.
    wizard.ConfirmAnswer = false;
    // The confirmation callback returns false here, so Next is refused and the form stays on the
    // security page.
    wizard.Form.next();
    EXPECT_EQ(wizard.Form.currentId(), TWizForm::KWIPDefineSecurity);
    wizard.ConfirmAnswer = true;
    wizard.Form.next();
    // One confirmation per Next press: the refused one and the accepted one, each with the typed
    // password.
    EXPECT_EQ(wizard.Confirmed, (std::vector<std::string>{ "abcd", "abcd" }));
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KWIPDefineSecurity2);
    wizard.Form.next();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KWIPDefineVaskFolderName);
    // The name is prefilled from the last component of the source path, with the trailing
    // separator set above ignored.
    EXPECT_EQ(wizard.Form.edName->text(), "Photos");
    // A colon, blanks only, and ".." are each refused as a name; " Holiday " is accepted and saved
    // trimmed.
    for (auto const& [name, finish] :
         { PathCase{ "a:b", false }, PathCase{ "   ", false }, PathCase{ "..", false }, PathCase{ " Holiday ", true } })
    {
        wizard.Form.edName->setText(QString::fromStdString(name));
        EXPECT_EQ(wizard.FinishEnabled(), finish) << name;
    }

    // The queued folder is what Finish receives when it creates a new folder, so its fields show
    // what the wizard wrote.
    auto folder = platform::MakeComObject<FakeFolder>();
    folder->Id = FolderGuid;
    wizard.Folders->NewFolders.push_back(folder);
    wizard.Form.button(QWizard::FinishButton)->click();
    EXPECT_EQ(wizard.Form.result(), QDialog::Accepted);
    EXPECT_EQ(folder->Name, "Holiday");
    // The reader password chosen above reads back as a passive method of 1 with its password; the
    // untouched active method stays 0.
    EXPECT_EQ(folder->PassiveLogonMethod, 1);
    EXPECT_EQ(folder->PassivePassword, "abcd");
    EXPECT_EQ(folder->ActiveLogonMethod, 0);
    EXPECT_EQ(folder->Saves, 1);
    // Finish saved once and asked for exactly one reload, of the created folder's id.
    EXPECT_EQ(wizard.Reloads, (std::vector<std::string>{ FolderGuid }));
}

TEST(WizardForm, APasswordAndItsLabelAreEnabledOnlyWhileAPasswordIsAsked)
{
    test::Sandbox sandbox;
    Wizard wizard;
    // Finds the label whose buddy is the edit among the widgets under the edit's parent, or null
    // when none points at it.
    auto const label_of = [](QLineEdit* edit) -> QLabel*
    {
        for (QLabel* label : edit->parentWidget()->findChildren<QLabel*>())
        {
            if (label->buddy() == edit)
            {
                return label;
            }
        }
        return nullptr;
    };
    struct Field
    {
        QAbstractButton* Asks; // checked: a password is asked
        QAbstractButton* DoesNotAsk; // checked: none is
        QLineEdit* Edit;
    };
    for (auto const& field :
         { Field{ wizard.Form.rbReaderPassword, wizard.Form.rbReaderUnrestricted, wizard.Form.edPasswordReader },
           Field{ wizard.Form.rbWriterPassword, wizard.Form.rbWriterUnrestricted, wizard.Form.edPasswordWriter },
           Field{ wizard.Form.chEnableCollaboration, nullptr, wizard.Form.edActivePassword } })
    {
        SCOPED_TRACE(field.Edit->objectName().toStdString());
        QLabel* label = label_of(field.Edit);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), "Password:");
        // The last false checks that the edit and its label are disabled again after having been
        // enabled.
        for (bool const asked : { false, true, false })
        {
            // A radio button is turned off by checking its partner in the same group; the checkbox
            // has no partner and is set directly.
            if (field.DoesNotAsk != nullptr)
            {
                (asked ? field.Asks : field.DoesNotAsk)->setChecked(true);
            }
            else
            {
                field.Asks->setChecked(asked);
            }
            EXPECT_EQ(field.Edit->isEnabled(), asked);
            EXPECT_EQ(label->isEnabled(), asked);
        }
    }
}

TEST(WizardForm, JoinPagesAndBrowseAccessAfterARefusedCollaborationPassword)
{
    test::Sandbox sandbox;
    Wizard wizard;
    wizard.Start(true);
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSourceAddress);
    // Next starts disabled with no host, and the port edit is hidden while the default port is
    // used.
    EXPECT_FALSE(wizard.NextEnabled());
    EXPECT_FALSE(wizard.Form.edHostPort->isVisible());
    wizard.Form.edHostAddress->setText("  ");
    EXPECT_FALSE(wizard.NextEnabled());
    wizard.Form.edHostAddress->setText("gw.example");
    EXPECT_TRUE(wizard.NextEnabled());
    // The port edit already holds 3215 before the default is turned off.
    EXPECT_EQ(wizard.Form.edHostPort->text(), "3215");
    wizard.Form.chkDefaultPort->click();
    EXPECT_TRUE(wizard.Form.edHostPort->isVisible());
    wizard.Form.edHostPort->clear();
    // insert validates the text as typing would, unlike setText, so the edit's own rules decide
    // what is kept.
    wizard.Form.edHostPort->insert("0");
    // Port 0 keeps Next disabled; 4000 enables it and leaves the default-port box unchecked.
    EXPECT_FALSE(wizard.NextEnabled());
    wizard.Form.edHostPort->clear();
    wizard.Form.edHostPort->insert("4000");
    EXPECT_TRUE(wizard.NextEnabled());
    EXPECT_FALSE(wizard.Form.chkDefaultPort->isChecked());
    wizard.Form.next();

    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSelectingSource);
    EXPECT_FALSE(wizard.NextEnabled());
    // A name padded with spaces enables Next; the name page later shows it trimmed.
    wizard.Form.edSourceVaskFolderName->setText(" Photos ");
    EXPECT_TRUE(wizard.NextEnabled());
    // Checking this box makes a computer name required too, so Next is disabled until one is
    // typed.
    wizard.Form.chkVaskFolderSource->setChecked(true);
    EXPECT_FALSE(wizard.NextEnabled());
    wizard.Form.edComputerSource->setText("pc");
    EXPECT_TRUE(wizard.NextEnabled());

    // The first find answer, an empty id with code 7, keeps the page and reports the ambiguous
    // name; the second, the folder's id with 0, moves on.
    wizard.Folders->FindAnswers = { { "", 7 }, { FolderGuid, 0 } };
    wizard.Form.next();
    EXPECT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSelectingSource);
    EXPECT_EQ(wizard.Ui.Errors, (std::vector<std::string>{ "The Folder Name is ambiguous" }));
    wizard.Form.next();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSecurity1);
    // The custom port typed on the address page reached the find request.
    EXPECT_EQ(wizard.Folders->FindCalls.back().Port, 4000);

    // The first logon answer, 0, opens the second security page; the second, 8, raises a question
    // whose answer leads to the name page.
    wizard.Folders->LogonAnswers = { { FolderGuid, 0 }, { FolderGuid, 8 } };
    wizard.Form.next();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSecurity2);
    wizard.Form.edActivePassword->setText("wrong");
    wizard.Form.next(); // Yes to the code-8 question: on to the name without the local folder
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardVaskFolderName);
    // The connection name is prefilled from the trimmed source name " Photos ".
    EXPECT_EQ(wizard.Form.edConnectionName->text(), "Photos");
    EXPECT_TRUE(wizard.FinishEnabled());

    auto folder = platform::MakeComObject<FakeFolder>();
    folder->Id = FolderGuid;
    wizard.Folders->NewFolders.push_back(folder);
    wizard.Form.button(QWizard::FinishButton)->click();
    EXPECT_EQ(wizard.Form.result(), QDialog::Accepted);
    EXPECT_EQ(wizard.Folders->NewFolderNames, (std::vector<std::string>{ FolderGuid }));
    EXPECT_EQ(folder->Host, "gw.example");
    EXPECT_EQ(folder->Port, 4000);
    // Taking the path without the local folder leaves the home path empty, while host and port
    // come from the address page.
    EXPECT_EQ(folder->HomePath, "");
    EXPECT_EQ(folder->ActiveLogonMethod, 1);
    EXPECT_EQ(wizard.Reloads, (std::vector<std::string>{ FolderGuid }));
}

// A gateway may listen on any TCP port: five digits are typed whole, and only what lies above
// 65535 keeps Next disabled.
TEST(WizardForm, TheAddressPageTakesAnyPortAndTheFindUsesIt)
{
    test::Sandbox sandbox;
    Wizard wizard;
    wizard.Start(true);
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSourceAddress);
    wizard.Form.edHostAddress->setText("gw.example");
    wizard.Form.chkDefaultPort->click();
    struct Case
    {
        char const* Typed;
        char const* Shown;
        bool Next;
    };
    // 65536 is shown but disables Next; a sixth digit is dropped, so "123456" becomes "12345", a
    // valid port.
    for (auto const& [typed, shown, next] : { Case{ "10000", "10000", true },
                                              Case{ "65535", "65535", true },
                                              Case{ "65536", "65536", false },
                                              Case{ "123456", "12345", true },
                                              Case{ "1", "1", true } })
    {
        wizard.Form.edHostPort->clear();
        wizard.Form.edHostPort->insert(typed);
        EXPECT_EQ(wizard.Form.edHostPort->text(), shown) << typed;
        EXPECT_EQ(wizard.NextEnabled(), next) << typed;
    }
    wizard.Form.edHostPort->clear();
    wizard.Form.edHostPort->insert("40000");
    // With 40000 typed, the find call must carry that port and the host from this page.
    wizard.Form.next();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSelectingSource);
    wizard.Form.edSourceVaskFolderName->setText("Photos");
    wizard.Folders->FindAnswers = { { FolderGuid, 0 } };
    wizard.Form.next();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSecurity1);
    ASSERT_EQ(wizard.Folders->FindCalls.size(), 1u);
    EXPECT_EQ(wizard.Folders->FindCalls[0].Port, 40000);
    EXPECT_EQ(wizard.Folders->FindCalls[0].Host, "gw.example");
}

// The sizes of the pictures the wizard's labels show at the moment, each where its label has
// the room for it.
std::vector<QSize> ShownPictures(TWizForm& form)
{
    std::vector<QSize> shown;
    for (auto* label : form.findChildren<QLabel*>())
    {
        if (label->isVisible() && !label->pixmap().isNull())
        {
            // The device-independent size divides out the pixel ratio, so a high-density picture
            // compares in the same units as the label's geometry.
            QSize const size = label->pixmap().deviceIndependentSize().toSize();
            EXPECT_GE(label->width(), size.width());
            EXPECT_GE(label->height(), size.height());
            shown.push_back(size);
        }
    }
    return shown;
}

TEST(WizardForm, EveryPageShowsThePictureAtItsOwnSize)
{
    test::Sandbox sandbox;
    std::filesystem::create_directories(sandbox.Home() / "Photos");
    Wizard wizard;
    // Comparing with a one-element vector requires exactly one visible picture per page, at
    // WizardPictureSize square.
    std::vector<QSize> const one{ QSize(WizardPictureSize, WizardPictureSize) };
    EXPECT_EQ(ShownPictures(wizard.Form), one) << "welcome";
    wizard.Start(false);
    // An existing path is needed, or Next would stay disabled and the loop would check the source
    // page four times.
    wizard.Form.edHomePath->setText(QString::fromStdString((sandbox.Home() / "Photos").string()));
    for (int page = 0; page < 4; ++page)
    {
        EXPECT_EQ(ShownPictures(wizard.Form), one) << wizard.Form.currentId();
        wizard.Form.next();
    }
}

// What the window showed while a slow gateway held a request.
struct WhileWaiting
{
    bool Busy = false;
    bool Back = true;
    bool Next = true;
    bool Cancel = true;
    bool Page = true;
    Qt::CursorShape Cursor = Qt::ArrowCursor;
};

// The gateway answers each request only after the window was looked at; meanwhile Next, Escape
// and closing are tried and must do nothing.
void AnswerSlowly(Wizard& wizard, std::vector<WhileWaiting>& seen)
{
    // Runs inside each folder request; it posts a check to the form and blocks the request until
    // the check has run.
    wizard.Folders->WhileAsked = [&wizard, &seen]
    {
        platform::Event looked;
        // The queued call runs only when the form's event loop turns, so it succeeds only if the
        // window keeps handling events while the request is pending.
        QMetaObject::invokeMethod(
            &wizard.Form,
            [&]
            {
                TWizForm& form = wizard.Form;
                WhileWaiting now;
                now.Busy = form.Busy();
                now.Back = form.button(QWizard::BackButton)->isEnabled();
                now.Next = form.button(QWizard::NextButton)->isEnabled();
                now.Cancel = form.button(QWizard::CancelButton)->isEnabled();
                now.Page = form.currentPage()->isEnabled();
                now.Cursor = QApplication::overrideCursor() != nullptr ? QApplication::overrideCursor()->shape() :
                                                                         Qt::ArrowCursor;
                seen.push_back(now);
                // Next, Escape and closing are tried mid-request; the test later proves each of
                // them did nothing.
                form.next();
                form.reject();
                form.close();
                looked.Set();
            },
            Qt::QueuedConnection);
        // Fails the test when the queued check never ran, rather than letting the request block
        // forever.
        EXPECT_TRUE(looked.Wait(10000)) << "the window was not looked at";
    };
}

TEST(WizardForm, FindAndLogonRunWithTheWaitCursorAndTheButtonsDisabled)
{
    test::Sandbox sandbox;
    Wizard wizard;
    wizard.Start(true);
    wizard.Form.edHostAddress->setText("gw.example");
    wizard.Form.next();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSelectingSource);
    wizard.Form.edSourceVaskFolderName->setText("Photos");
    std::vector<WhileWaiting> seen;
    AnswerSlowly(wizard, seen);

    // The find, then a browse logon that the owner has not answered yet, then one let in.
    wizard.Folders->FindAnswers = { { FolderGuid, 0 } };
    // Code 14 keeps the first security page with the pending-authorization error; the following 0
    // lets the wizard on to the second page.
    wizard.Folders->LogonAnswers = { { FolderGuid, 14 }, { FolderGuid, 0 } };
    wizard.Form.button(QWizard::NextButton)->click();
    ASSERT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSecurity1);
    wizard.Form.button(QWizard::NextButton)->click();
    EXPECT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSecurity1);
    EXPECT_EQ(wizard.Ui.Errors, (std::vector<std::string>{ "Access authorization pending. Retry later." }));
    wizard.Form.button(QWizard::NextButton)->click();
    EXPECT_EQ(wizard.Form.currentId(), TWizForm::KRWizardSecurity2);

    // One snapshot per request: the find and the two logons.
    ASSERT_EQ(seen.size(), 3u);
    for (auto const& now : seen)
    {
        EXPECT_TRUE(now.Busy);
        EXPECT_FALSE(now.Back);
        EXPECT_FALSE(now.Next);
        EXPECT_FALSE(now.Cancel);
        EXPECT_FALSE(now.Page);
        EXPECT_EQ(now.Cursor, Qt::WaitCursor);
    }
    // Next, Escape and closing did nothing while the requests ran: one call each, no question.
    EXPECT_EQ(wizard.Folders->FindCalls.size(), 1u);
    // Two logons match the two Next presses on the first security page; the press made inside the
    // check added none.
    EXPECT_EQ(wizard.Folders->LogonCalls.size(), 2u);
    EXPECT_TRUE(wizard.Ui.Questions.empty());
    EXPECT_TRUE(wizard.Form.isVisible());
    // Afterwards the window takes input again, with the usual cursor.
    EXPECT_FALSE(wizard.Form.Busy());
    // No override cursor remains, so each wait cursor set during a request was restored.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(wizard.Form.currentPage()->isEnabled());
    EXPECT_TRUE(wizard.Form.button(QWizard::BackButton)->isEnabled());
    EXPECT_TRUE(wizard.Form.button(QWizard::NextButton)->isEnabled());
    EXPECT_TRUE(wizard.Form.button(QWizard::CancelButton)->isEnabled());
}

TEST(WizardForm, CancelAsksItsThreeLines)
{
    Wizard wizard;
    // The first question is answered no, so the wizard stays; the second is answered yes, so it
    // closes.
    wizard.Ui.Answers = { false, true };
    wizard.Form.reject();
    EXPECT_TRUE(wizard.Form.isVisible());
    wizard.Form.reject();
    EXPECT_FALSE(wizard.Form.isVisible());
    EXPECT_EQ(
        wizard.Ui.Questions,
        (std::vector<std::string>(
            2,
            "The creation of the VaskFolder will be canceled.\nYou may run the Wizard "
            "again at another time to create the VaskFolder.\nCancel VaskFolder creation?")));
}

TEST(WizardForm, ConfirmPasswordClosesOnlyOnAnExactMatch)
{
    // The dialog is given the password to match; a mismatch calls ShowMismatch and keeps the
    // dialog open.
    TfrmPassword dialog("Secret");
    int mismatches = 0;
    dialog.ShowMismatch = [&](QWidget*)
    {
        ++mismatches;
    };
    dialog.show();
    // Differs only in case, yet counts as a mismatch, so the comparison is case-sensitive.
    dialog.edPassword->setText("secret");
    dialog.bOk->click();
    EXPECT_EQ(mismatches, 1);
    EXPECT_TRUE(dialog.isVisible());
    dialog.edPassword->setText("Secret");
    dialog.bOk->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(mismatches, 1);
}

} // namespace
} // namespace qx::explorer
