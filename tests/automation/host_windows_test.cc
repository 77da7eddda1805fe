// The library's own windows on the host's GUI thread (offscreen), driven from a worker thread as
// the download pool drives them.
#include "automation/host_windows.h"

#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

#include "tests/support/wait_for.h"

namespace qx::automation
{
namespace
{

template<typename T>
T* FindTopLevel(QString const& title)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (auto* found = qobject_cast<T*>(widget);
            found != nullptr && found->isVisible() && found->windowTitle() == title)
        {
            return found;
        }
    }
    return nullptr;
}

// Polls with the event loop running, as the host's would.
template<typename Predicate>
bool WaitWithEvents(Predicate predicate)
{
    return qx::test::WaitFor(
        [&]
        {
            QCoreApplication::processEvents();
            return predicate();
        });
}

class HostWindowsTest : public ::testing::Test
{
protected:
    ~HostWindowsTest() override
    {
        synchronizer_.Close();
        interaction_.State.reset();
        QApplication::closeAllWindows();
        QCoreApplication::processEvents();
    }

    TQxSynchronizer synchronizer_;
    HostInteraction interaction_ = QtHostInteraction(synchronizer_);
};

TEST_F(HostWindowsTest, AProgressDialogOfAWorkerThreadShowsOnTheGuiThreadAsPlainText)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    ASSERT_TRUE(interaction_.Prompts);
    std::unique_ptr<TransferProgressDialog> dialog;
    std::thread worker(
        [&]
        {
            dialog = interaction_.Prompts->OpenProgressDialog({ "Downloading...", "Operation is cancelled", 200 });
            dialog->SetLine(1, "<b>far-box</b>");
            dialog->SetPosition(100);
        });
    worker.join();

    QProgressDialog* shown = nullptr;
    ASSERT_TRUE(WaitWithEvents(
        [&]
        {
            shown = FindTopLevel<QProgressDialog>("Downloading...");
            return shown != nullptr && shown->value() == 500;
        }));
    auto const* label = shown->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->text().startsWith("<b>far-box</b>"));

    EXPECT_FALSE(dialog->HasUserCancelled());
    auto* cancel = shown->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    // The button says what it does; the cancel text is what the dialog says once it is pressed.
    EXPECT_EQ(cancel->text(), "Cancel");
    cancel->click();
    EXPECT_TRUE(dialog->HasUserCancelled());
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(label->text(), "Operation is cancelled");
    EXPECT_FALSE(cancel->isEnabled());
    // Lines the transfer still sends do not hide the message.
    std::thread late([&] { dialog->SetLine(2, "next.bin"); });
    late.join();
    ASSERT_TRUE(WaitWithEvents([&] { return synchronizer_.Pending() == 0; }));
    EXPECT_EQ(label->text(), "Operation is cancelled");

    std::thread closer([&] { dialog.reset(); });
    closer.join();
    EXPECT_TRUE(WaitWithEvents([&] { return FindTopLevel<QProgressDialog>("Downloading...") == nullptr; }));
}

TEST_F(HostWindowsTest, ErrorBoxesShowWithoutWaitingAndOnlyUpToTheirBound)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    std::thread worker(
        [&]
        {
            for (int i = 0; i < MaxOpenErrorBoxes + 3; ++i)
            {
                interaction_.Prompts->ShowError("Downloading Error", "<i>gone</i>");
            }
        });
    worker.join();
    auto const boxes = [&]
    {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
        {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible() && box->windowTitle() == "Downloading Error")
            {
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                ++count;
            }
        }
        return count;
    };
    ASSERT_TRUE(WaitWithEvents([&] { return synchronizer_.Pending() == 0 && boxes() == MaxOpenErrorBoxes; }));
}

TEST_F(HostWindowsTest, AfterShutDownTheWindowsAreLeftOut)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    auto const prompts = interaction_.Prompts;
    synchronizer_.Close();
    interaction_.State.reset();
    prompts->ShowError("Late Error", "nobody");
    auto dialog = prompts->OpenProgressDialog({ "Late", "", 10 });
    dialog.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(FindTopLevel<QMessageBox>("Late Error"), nullptr);
    EXPECT_EQ(synchronizer_.Pending(), 0u);
}

TEST_F(HostWindowsTest, AWorkerNeverWaitsForAHostThatDoesNotPump)
{
    // No wake-up and no event loop: every call of the download's threads only queues.
    std::thread worker(
        [&]
        {
            auto dialog = interaction_.Prompts->OpenProgressDialog({ "Unpumped", "", 10 });
            dialog->SetLine(2, "line");
            dialog->SetPosition(5);
            EXPECT_FALSE(dialog->HasUserCancelled());
            dialog.reset();
            interaction_.Prompts->ShowError("Unpumped Error", "text");
        });
    worker.join();
    EXPECT_EQ(synchronizer_.Pending(), 5u);
    EXPECT_EQ(FindTopLevel<QProgressDialog>("Unpumped"), nullptr);
}

} // namespace
} // namespace qx::automation
