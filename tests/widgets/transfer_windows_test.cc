// The transfer windows with a poster the test runs by hand: what waits for the GUI thread is
// bounded, whatever the transfers do.
#include "widgets/transfer_windows.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>

namespace qx
{
namespace
{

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
        calls_.clear();
        QApplication::closeAllWindows();
        QCoreApplication::processEvents();
    }

    // Runs what was posted so far, in order.
    void RunPosted()
    {
        auto calls = std::move(calls_);
        calls_.clear();
        for (auto& call : calls)
        {
            call();
        }
    }

    std::shared_ptr<TransferPrompts> Make(TransferWindowLimits limits)
    {
        auto const post = [this](GuiThreadPost::Call call)
        {
            if (refusing_)
            {
                return false;
            }
            calls_.push_back(std::move(call));
            return true;
        };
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
    EXPECT_EQ(calls_.size(), 3u) << "a peer's failures do not pile up for the GUI thread";

    // The poster dropped them (it shut down, say): their places are free again.
    calls_.clear();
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    prompts->ShowError("Failed", "next");
    RunPosted();
    EXPECT_EQ(VisibleBoxes("Failed"), 3);
}

TEST_F(TransferWindowsTest, ADialogWaitsForTheGuiThreadWithOneUpdateAtMost)
{
    auto const prompts = Make({ .MaxProgressDialogs = 2, .MaxErrorBoxes = 1 });
    auto first = prompts->OpenProgressDialog({ "Uploading...", "Operation is cancelled", 100 });
    auto second = prompts->OpenProgressDialog({ "Uploading...", "Operation is cancelled", 100 });
    EXPECT_EQ(prompts->OpenProgressDialog({ "Uploading...", "", 100 }), nullptr);
    for (int i = 0; i <= 100; ++i)
    {
        first->SetPosition(i);
        first->SetLine(3, std::to_string(i) + " bytes sent");
        second->SetPosition(100 - i);
    }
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
    EXPECT_EQ(values, (std::vector<int>{ 0, 1000 }));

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
