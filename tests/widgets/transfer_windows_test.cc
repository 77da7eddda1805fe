// The transfer windows with a poster the test runs by hand: what waits for the GUI thread is
// bounded, whatever the transfers do.
#include "widgets/transfer_windows.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTextLayout>

namespace qx
{
namespace
{

// Counts the visible top-level message boxes with this title and checks that each is marked as a
// transfer window.
int VisibleBoxes(QString const& title)
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible() && box->windowTitle() == title)
        {
            EXPECT_TRUE(IsTransferWindow(*box));
            ++count;
        }
    }
    return count;
}

class TransferWindowsTest : public ::testing::Test
{
protected:
    ~TransferWindowsTest() override
    {
        // Drops the calls that were never run before closing the windows, so a call left over
        // cannot show a box after the test.
        calls_.clear();
        QApplication::closeAllWindows();
        QCoreApplication::processEvents();
    }

    // Runs what was posted so far, in order.
    void RunPosted()
    {
        // A moved-from vector is valid but not surely empty; clearing it means calls posted while
        // these run wait for the next RunPosted.
        auto calls = std::move(calls_);
        calls_.clear();
        for (auto& call : calls)
        {
            call();
        }
    }

    std::shared_ptr<TransferPrompts> Make(TransferWindowLimits limits)
    {
        // Stores each call instead of running it, so the test decides when the GUI thread runs;
        // while refusing_ is set, it declines the call and returns false.
        auto const post = [this](GuiThreadPost::Call call)
        {
            if (refusing_)
            {
                return false;
            }
            calls_.push_back(std::move(call));
            return true;
        };
        // The same poster serves both Post and PostAlways.
        return MakeTransferWindows(GuiThreadPost{ .Post = post, .PostAlways = post }, limits);
    }

    std::vector<GuiThreadPost::Call> calls_;
    bool refusing_ = false;
};

TEST_F(TransferWindowsTest, ErrorBoxesOnTheirWayCountAgainstTheBoundAndCallsDroppedGiveTheirPlaceBack)
{
    auto const prompts = Make({ .MaxProgressDialogs = 1, .MaxErrorBoxes = 3 });
    for (int i = 0; i < 10; ++i)
    {
        prompts->ShowError("Failed", "box");
    }
    // Each posted box counts against MaxErrorBoxes until it is run, so only 3 of the 10 are
    // posted.
    EXPECT_EQ(calls_.size(), 3u) << "a peer's failures do not pile up for the GUI thread";

    // The poster dropped them (it shut down, say): their places are free again.
    calls_.clear();
    // Clearing calls_ destroys the three posted calls without running them, and this post is
    // refused; three boxes showing afterwards proves that both gave their places back.
    refusing_ = true;
    prompts->ShowError("Failed", "refused");
    refusing_ = false;
    for (int i = 0; i < 10; ++i)
    {
        prompts->ShowError("Failed", "box");
    }
    RunPosted();
    EXPECT_EQ(VisibleBoxes("Failed"), 3);

    // A box the user closes makes room for the next.
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (widget->isVisible() && widget->windowTitle() == "Failed")
        {
            widget->close();
            break;
        }
    }
    // Runs the deferred deletion of the closed box, after which its place is free for the next
    // error.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    prompts->ShowError("Failed", "next");
    RunPosted();
    EXPECT_EQ(VisibleBoxes("Failed"), 3);
}

// The box says which folder a download needed room in: its path breaks across lines only after a
// separator, never at a blank or a hyphen inside a folder's name, and reads as it was given.
TEST_F(TransferWindowsTest, APathInAnErrorBoxBreaksOnlyAfterASeparator)
{
    std::string const path =
        "/home/someone/My VaskFolders/Projects 2024/Quarterly-Reports/Drafts and Reviews/Second round - "
        "with comments/Photos of the site visit/Copies for the client";
    std::string const text =
        "Error downloading file: site plan.pdf\nThe disk is too full: the download needs 12.0 MB "
        "of free space in \"" +
        path + "\": 11.5 MB for the file and 0.5 MB that the disk keeps free as its reserve.";
    auto const prompts = Make({});
    prompts->ShowError("Downloading Error", text);
    RunPosted();
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (widget->isVisible() && widget->windowTitle() == "Downloading Error")
        {
            box = qobject_cast<QMessageBox*>(widget);
        }
    }
    ASSERT_NE(box, nullptr);
    auto const* label = box->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    QString shown = label->text();
    QString read = shown;
    // The box adds word joiners, zero-width spaces and no-break spaces to steer line breaks;
    // removing them must give back the text exactly.
    read.remove(QChar(0x2060));
    read.remove(QChar(0x200B));
    read.replace(QChar(QChar::Nbsp), u' ');
    EXPECT_EQ(read.toStdString(), text);

    // Laid out as the label draws plain text: its lines at its width, a line end where the text has one.
    shown.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(shown, label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
    {
        line.setLineWidth(label->contentsRect().width());
    }
    layout.endLayout();
    int breaks_in_path = 0;
    for (int i = 0; i + 1 < layout.lineCount(); ++i)
    {
        qsizetype const end = layout.lineAt(i).textStart() + layout.lineAt(i).textLength();
        // An odd number of quotes before the line end means the line breaks inside the quoted
        // path.
        if (shown.left(end).count(u'"') % 2 == 1)
        {
            ++breaks_in_path;
            QString const
                before = shown.left(end).remove(QChar(0x2060)).remove(QChar(0x200B)).replace(QChar(QChar::Nbsp), u' ');
            EXPECT_TRUE(before.endsWith(u'/')) << "a line ends inside a folder's name: " << before.toStdString();
        }
    }
    // Without this check, a label wide enough for the whole path would let the test pass without
    // testing anything.
    ASSERT_GT(breaks_in_path, 0) << "the path fits on one line of the box";
}

TEST_F(TransferWindowsTest, ADialogWaitsForTheGuiThreadWithOneUpdateAtMost)
{
    auto const prompts = Make({ .MaxProgressDialogs = 2, .MaxErrorBoxes = 1 });
    auto first = prompts->OpenProgressDialog({ "Uploading...", "Operation is cancelled", 100 });
    auto second = prompts->OpenProgressDialog({ "Uploading...", "Operation is cancelled", 100 });
    // A third dialog beyond MaxProgressDialogs is refused with nullptr.
    EXPECT_EQ(prompts->OpenProgressDialog({ "Uploading...", "", 100 }), nullptr);
    for (int i = 0; i <= 100; ++i)
    {
        first->SetPosition(i);
        first->SetLine(3, std::to_string(i) + " bytes sent");
        second->SetPosition(100 - i);
    }
    // 101 updates to each dialog still give one posted call per dialog, so only the latest state
    // reaches the GUI thread.
    EXPECT_EQ(calls_.size(), 2u);
    RunPosted();
    std::vector<int> values;
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (auto* dialog = qobject_cast<QProgressDialog*>(widget); dialog != nullptr && dialog->isVisible())
        {
            EXPECT_TRUE(IsTransferWindow(*dialog));
            values.push_back(dialog->value());
        }
    }
    std::ranges::sort(values);
    // The first dialog was left at 100 of 100, which it shows as 1000; the second was left at 0.
    EXPECT_EQ(values, (std::vector<int>{ 0, 1000 }));

    // Releasing each handle posts one call to close its dialog, which the next lines count and
    // run.
    first.reset();
    second.reset();
    EXPECT_EQ(calls_.size(), 2u);
    RunPosted();
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        EXPECT_FALSE(qobject_cast<QProgressDialog*>(widget) != nullptr && widget->isVisible());
    }
}

} // namespace
} // namespace qx
