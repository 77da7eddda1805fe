#include "widgets/dialog_placement.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>

namespace qx
{
namespace
{

// The frame put where the dialog is asked to go, or the dialog itself put there with its frame
// above and left of it.
enum class Taken
{
    AsFramesPlace,
    AsWindowsPlace,
};

QRect FrameWhere(DialogPlace const& place, QMargins const& frame, Taken taken)
{
    QRect const outer(place.Place, place.Size.grownBy(frame));
    return taken == Taken::AsFramesPlace ? outer : outer.translated(-frame.left(), -frame.top());
}

TEST(DialogPlacement, ADialogGoesWhereItsFrameIsInsideTheScreenWhicheverWayTheWindowManagerTakesThePlace)
{
    // A 1600 by 1000 screen with a task bar below; a window manager's frame with a 24 pixel title
    // bar.
    QRect const area(0, 0, 1600, 970);
    QMargins const frame(5, 24, 5, 5);
    struct Case
    {
        char const* Name;
        QPoint Asked;
        QSize Size;
        bool FrameKnown;
        std::optional<QPoint> Stays; // the place it keeps, when it keeps the one asked
    };
    Case const cases[] = {
        // Centred over the explorer in the top left corner, Qt asks for 0,5.
        { "the preferences over the explorer in the top left corner", { 0, 5 }, { 1013, 590 }, false, {} },
        { "past the bottom right corner", { 1500, 900 }, { 300, 200 }, false, {} },
        { "larger than the screen", { 0, 0 }, { 2000, 1200 }, false, {} },
        { "framed, its title bar above the screen", { -5, -19 }, { 400, 300 }, true, {} },
        { "well inside", { 600, 300 }, { 400, 300 }, false, QPoint(600, 300) },
        { "framed, right in the top left corner", { 0, 0 }, { 400, 300 }, true, QPoint(0, 0) },
    };
    for (auto const& row : cases)
    {
        SCOPED_TRACE(row.Name);
        DialogPlace const place = KeepInside(row.Asked, row.Size, frame, row.FrameKnown, area, { 200, 100 });
        EXPECT_TRUE(area.contains(FrameWhere(place, frame, Taken::AsFramesPlace)));
        if (!row.FrameKnown)
        {
            EXPECT_TRUE(area.contains(FrameWhere(place, frame, Taken::AsWindowsPlace)));
        }
        if (row.Stays)
        {
            EXPECT_EQ(place.Place, *row.Stays);
        }
    }

    // Made smaller only as far as it may be.
    EXPECT_EQ(KeepInside({}, { 2000, 1200 }, frame, false, area, { 200, 100 }).Size, QSize(1600 - 15, 970 - 53));
    DialogPlace const least = KeepInside({ -50, -50 }, { 2000, 1200 }, frame, false, area, { 1700, 1100 });
    EXPECT_EQ(least.Size, QSize(1700, 1100));
    EXPECT_EQ(least.Place, area.topLeft());
}

// The placement as the programs install it, on dialogs shown.
class DialogPlacementOnScreen : public ::testing::Test
{
protected:
    DialogPlacementOnScreen()
    {
        qApp->installEventFilter(&placement_);
    }

    static QRect Available()
    {
        return QGuiApplication::primaryScreen()->availableGeometry();
    }

    static std::unique_ptr<QDialog> Shown(QRect const& asked, Qt::WindowFlags flags = {})
    {
        auto dialog = std::make_unique<QDialog>(nullptr, flags);
        dialog->resize(asked.size());
        dialog->move(asked.topLeft());
        dialog->show();
        QCoreApplication::processEvents();
        return dialog;
    }

    DialogPlacement placement_;
};

TEST_F(DialogPlacementOnScreen, DialogsOpenInsideTheScreenFrameIncludedAndStayWhereTheUserPutsThem)
{
    QRect const area = Available();
    for (QRect const& asked : { QRect(area.bottomRight() - QPoint(100, 100), QSize(300, 200)),
                                QRect(area.topLeft() - QPoint(50, 50), area.size() + QSize(200, 200)) })
    {
        auto const dialog = Shown(asked);
        EXPECT_TRUE(area.contains(dialog->frameGeometry()));

        // On the screen, the user's own moves are left alone.
        QPoint const partly_off = area.bottomRight() - QPoint(50, 50);
        dialog->move(partly_off);
        QCoreApplication::processEvents();
        EXPECT_EQ(dialog->frameGeometry().topLeft(), partly_off);
    }

    QRect const inside(area.center(), QSize(200, 100));
    EXPECT_EQ(Shown(inside)->pos(), inside.topLeft());
    // Without a frame, right to the edge.
    EXPECT_EQ(
        Shown(QRect(area.topLeft() - QPoint(50, 50), QSize(300, 200)), Qt::Dialog | Qt::FramelessWindowHint)->pos(),
        area.topLeft());
}

} // namespace
} // namespace qx
