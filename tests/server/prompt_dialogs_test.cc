/*
 * Checks the two confirmation dialogs a peer's request raises: their fixed texts and first choice,
 * that the names the peer sent land in labels as plain text with link opening off, how a chosen
 * radio index becomes a PolicyAnswer, and which ways of closing give ModalResultOk or
 * ModalResultPending. Controls are found by object name through Child, and Choices and Choice read
 * the radio buttons of rgChoices in findChildren order, so index 0 is the first item shown.
 */
#include "server/prompt_dialogs.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

namespace qx
{
namespace
{

// Throws instead of returning null, so a renamed or missing control fails the test with its name
// rather than crashing on a null pointer.
template<typename T>
T* Child(QWidget& form, char const* name)
{
    auto* child = form.findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr)
    {
        throw std::runtime_error(std::string("no control ") + name);
    }
    return child;
}

QStringList Choices(QWidget& form)
{
    QStringList texts;
    for (auto* button : Child<QGroupBox>(form, "rgChoices")->findChildren<QRadioButton*>())
    {
        texts << button->text();
    }
    return texts;
}

QRadioButton* Choice(QWidget& form, int index)
{
    return Child<QGroupBox>(form, "rgChoices")->findChildren<QRadioButton*>().at(index);
}

// Text a peer chose as its computer and user name.
TQxPolicyRequest const Request{
    "{0A0B0C0D-0000-4000-8000-00000000000B}",
    "<b>BIGBOX</b>",
    "<a href=\"http://evil.example/\">alice</a>",
    "{C0FFEE00-1111-4222-8333-444444444444}",
    "Holiday & <i>pictures</i>",
};

TEST(PromptDialogsTest, ThePolicyDialogShowsThePeersNamesAsPlainText)
{
    TPolicyDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Confirmation");
    EXPECT_EQ(Child<QLabel>(dialog, "lblComputerName")->text(), "----");
    EXPECT_EQ(Child<QGroupBox>(dialog, "rgChoices")->title(), "What type of access will you allow?");
    // In Qt button text "&&" stands for one literal ampersand, so text() keeps both characters
    // while the item reads "Read & Collaboration".
    EXPECT_EQ(Choices(dialog), (QStringList{ "No Access", "Read", "Read && Collaboration" }));
    EXPECT_EQ(dialog.SelectedAccess(), 0);

    dialog.SetRequest(Request);
    // Each pair is a label's object name and the exact string it must show; the markup in Request
    // has to come through unchanged.
    for (auto const& [name, text] : std::vector<std::pair<char const*, std::string>>{
             { "lblComputerName", Request.ComputerName },
             { "lblUserName", Request.UserID },
             { "lblFolderName", Request.FolderName },
         })
    {
        auto* label = Child<QLabel>(dialog, name);
        // Plain text keeps the tags and the link in Request from rendering as bold, italic or a
        // clickable address.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
        EXPECT_EQ(label->text().toStdString(), text) << name;
        EXPECT_FALSE(label->openExternalLinks()) << name;
    }
    QStringList texts;
    for (auto* label : dialog.findChildren<QLabel*>())
    {
        texts << label->text();
    }
    // The fixed captions are looked for among all labels, not by object name, so only their
    // wording is pinned.
    for (auto const* expected :
         { "An attempt to access a VaskFolder was received from:", "Computer name:", "User name:", "For VaskFolder:" })
    {
        EXPECT_TRUE(texts.contains(QString::fromLatin1(expected))) << expected;
    }
}

TEST(PromptDialogsTest, ThePolicyChoicesMapToTheAnswers)
{
    EXPECT_EQ(PolicyAnswerOf(0), PolicyAnswer::NoAccess);
    EXPECT_EQ(PolicyAnswerOf(1), PolicyAnswer::Read);
    EXPECT_EQ(PolicyAnswerOf(2), PolicyAnswer::ReadAndCollaboration);
    // An index outside 0 to 2, here -1, falls back to NoAccess.
    EXPECT_EQ(PolicyAnswerOf(-1), PolicyAnswer::NoAccess);

    for (int index = 0; index < 3; ++index)
    {
        TPolicyDialog dialog;
        // Shown first so that Ok has a visible dialog to hide, which the isVisible check then
        // confirms.
        dialog.show();
        Choice(dialog, index)->click();
        Child<QPushButton>(dialog, "bOk")->click();
        EXPECT_EQ(dialog.result(), ModalResultOk);
        EXPECT_EQ(dialog.SelectedAccess(), index);
        EXPECT_FALSE(dialog.isVisible());
    }
}

// Only Ok gives ModalResultOk; bPending, Escape and closing the window all leave
// ModalResultPending rather than a refusal.
TEST(PromptDialogsTest, EveryOtherWayOutLeavesTheRequestPending)
{
    {
        TPolicyDialog dialog;
        dialog.show();
        Child<QPushButton>(dialog, "bPending")->click();
        EXPECT_EQ(dialog.result(), ModalResultPending);
    }
    {
        TPolicyDialog dialog;
        dialog.show();
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // Escape sent straight to the dialog hides it but still yields ModalResultPending, not a
        // rejection.
        QApplication::sendEvent(&dialog, &escape);
        EXPECT_EQ(dialog.result(), ModalResultPending);
        EXPECT_FALSE(dialog.isVisible());
    }
    {
        TRemoteDialog dialog;
        dialog.show();
        dialog.close();
        EXPECT_EQ(dialog.result(), ModalResultPending);
    }
}

TEST(PromptDialogsTest, TheRegistrationDialogAsksYesOrNo)
{
    TRemoteDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Confirmation");
    EXPECT_EQ(Child<QGroupBox>(dialog, "rgChoices")->title(), "Do you allow this action?");
    EXPECT_EQ(Choices(dialog), (QStringList{ "No", "Yes" }));
    // RemoteAllowed stays false until the second item, "Yes" at index 1, is checked.
    EXPECT_FALSE(dialog.RemoteAllowed());
    dialog.SetRequest(Request);
    EXPECT_EQ(Child<QLabel>(dialog, "lblUserName")->textFormat(), Qt::PlainText);
    bool first_line = false;
    for (auto* label : dialog.findChildren<QLabel*>())
    {
        first_line = first_line || label->text() == "An attempt to register a VaskFolder on your PC was received from:";
    }
    EXPECT_TRUE(first_line);

    dialog.show();
    Choice(dialog, 1)->click();
    EXPECT_TRUE(dialog.RemoteAllowed());
    Child<QPushButton>(dialog, "bOk")->click();
    EXPECT_EQ(dialog.result(), ModalResultOk);
}

} // namespace
} // namespace qx
