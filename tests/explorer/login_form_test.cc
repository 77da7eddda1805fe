/*
 * Tests the login dialog TQxLoginForm and the message box behind QtLoginUi. RecordingUi records
 * error texts and reports a dialog as open while TQxLoginForm::Open() points at a form. That way a
 * refused password typed into the open form yields an error rather than a second dialog. The first
 * test runs one form per case, first refused and then accepted, and checks what the folder stores.
 * The second test answers the box from a zero-delay timer and reads back its text format, text and
 * caption.
 */
#include "explorer/login_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include "tests/explorer/fake_qxlib.h"

namespace qx::explorer
{
namespace
{

using test::FakeFolder;

// Error boxes recorded; the dialog open is the form's own process-wide reference.
class RecordingUi : public LoginUi
{
public:
    std::vector<std::string> Errors;

    void ShowOpenError(std::string const& text) override
    {
        Errors.push_back(text);
    }
    bool LoginDialogOpen() const override
    {
        // Reads the form's own process-wide pointer, so the login code sees the form under test as
        // the open dialog.
        return TQxLoginForm::Open() != nullptr;
    }
    void ShowLoginDialog(ComPtr<IQxFolder>, std::string const&) override
    {
        // Reached only if a refusal opens another dialog while the form is open, so reaching it
        // fails the test.
        ADD_FAILURE() << "a second login dialog";
    }
};

TEST(LoginForm, RefusedPasswordStaysOpenAcceptedOneClosesAndMayBeStored)
{
    struct Case
    {
        std::int32_t Method;
        bool DontAsk;
        std::int32_t MethodAfter;
        char const* PasswordAfter;
    };
    // Only a folder with no method and Don't-ask checked ends with lmPassword and the accepted
    // password. A folder that already uses lmPassword keeps "old", and an unchecked box changes
    // nothing.
    Case const cases[] = {
        { lmNone, true, lmPassword, "good" },
        { lmPassword, true, lmPassword, "old" },
        { lmNone, false, lmNone, "old" },
    };
    for (auto const& [method, dont_ask, method_after, password_after] : cases)
    {
        auto folder = platform::MakeComObject<FakeFolder>();
        folder->PassiveLogonMethod = method;
        folder->PassivePassword = "old";
        // The first logon is refused as a bad password and the second succeeds.
        folder->LogonCodes = { LogonBadPassword, 0 };
        RecordingUi ui;
        {
            TQxLoginForm form(folder, "old", ui);
            EXPECT_EQ(TQxLoginForm::Open(), &form);
            EXPECT_EQ(form.windowTitle(), "Login");
            EXPECT_EQ(form.edPassword->text(), "old");
            EXPECT_EQ(form.edPassword->echoMode(), QLineEdit::Password);
            form.chkDontask->setChecked(dont_ask);

            form.edPassword->setText("bad");
            // A refused password shows the error, leaves the dialog unanswered and keeps the typed
            // text for another try.
            form.bOkClick();
            EXPECT_EQ(ui.Errors, std::vector<std::string>{ "Invalid password. Retry." });
            EXPECT_EQ(form.result(), QDialog::Rejected);
            EXPECT_EQ(form.edPassword->text(), "bad");

            form.edPassword->setText("good");
            form.bOkClick();
            EXPECT_EQ(form.result(), QDialog::Accepted);
        }
        // Once the form is destroyed at the end of the block, no dialog counts as open.
        EXPECT_EQ(TQxLoginForm::Open(), nullptr);
        // Both passwords went to the folder in the order they were typed.
        EXPECT_EQ(folder->LogonPasswords, (std::vector<std::string>{ "bad", "good" }));
        EXPECT_EQ(folder->PassiveLogonMethod, method_after) << method << dont_ask;
        EXPECT_EQ(folder->PassivePassword, password_after) << method << dont_ask;
    }
}

TEST(LoginForm, MessagesShowPeerTextsAsPlainText)
{
    Qt::TextFormat format = Qt::RichText;
    QString text;
    QString caption;
    // The message box blocks in its own loop, so a zero-delay timer finds it as the active modal
    // widget, records what it shows and accepts it.
    QTimer::singleShot(
        0,
        [&]
        {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            {
                format = box->textFormat();
                text = box->text();
                caption = box->windowTitle();
                box->accept();
            }
        });
    QtLoginUi ui(nullptr);
    ui.ShowOpenError("<b>Access denied</b> by <i>peer</i>");
    // The text is shown as plain text, so the peer's markup appears as written.
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, "<b>Access denied</b> by <i>peer</i>");
    EXPECT_EQ(caption, "Opening VaskFolder");
}

} // namespace
} // namespace qx::explorer
