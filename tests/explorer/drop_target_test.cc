#include "explorer/drop_target.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDropEvent>
#include <QListView>
#include <QMimeData>
#include <QStandardItemModel>

#include "explorer/change_notifier.h"

namespace qx::explorer
{
namespace
{

// A list of a folder item and a file item in the folder {F}.
class DropTargetTest : public ::testing::Test
{
protected:
    DropTargetTest()
    {
        model_.appendRow(new QStandardItem("folder"));
        model_.appendRow(new QStandardItem("file.txt"));
        view_.setModel(&model_);
        view_.resize(200, 200);
        view_.show();
        target_ = new TDropTargetQx(
            &view_,
            [](QModelIndex const& index) -> std::optional<DropPlace>
            {
                DropPlace place;
                place.FolderId = "{F}";
                place.Background = !index.isValid();
                place.Item.IsFolder = index.row() == 0;
                return place;
            });
        QObject::connect(
            &ChangeNotifier::Process(),
            &ChangeNotifier::FolderChanged,
            &view_,
            [this](QString const& id) { relisted_.push_back(id); });
    }

    QPoint RowCentre(int row)
    {
        return view_.visualRect(model_.index(row, 0)).center();
    }
    QPoint Background()
    {
        return { 100, 190 };
    }

    // The action the view takes for a drag over Position, or IgnoreAction when it refuses.
    Qt::DropAction DragOver(QPoint position, Qt::KeyboardModifiers modifiers)
    {
        QDragMoveEvent event(position, Qt::CopyAction | Qt::MoveAction, &data_, Qt::LeftButton, modifiers);
        Send(event);
        return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
    }

    // The view's event as the application hands it to the viewport's filters.
    void Send(QEvent& event)
    {
        event.setAccepted(false);
        static_cast<QObject*>(target_)->eventFilter(view_.viewport(), &event);
    }

    struct Answer
    {
        bool Accepted;
        Qt::DropAction Action;
    };

    // A drag's event over Position, as the application delivers it to the viewport.
    template<typename Event>
    Answer Deliver(QPoint position)
    {
        Event event(position, Qt::CopyAction | Qt::MoveAction, &data_, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view_.viewport(), &event);
        return { event.isAccepted(), event.dropAction() };
    }

    QObject* target_ = nullptr;
    QMimeData data_;
    QStandardItemModel model_;
    QListView view_;
    QStringList relisted_;
};

TEST_F(DropTargetTest, CopyOverFoldersAndTheBackgroundMoveWithShiftNothingOverFiles)
{
    struct Case
    {
        QPoint Position;
        Qt::KeyboardModifiers Modifiers;
        Qt::DropAction Action;
    };
    Case const cases[] = {
        { RowCentre(0), Qt::NoModifier, Qt::CopyAction },   { RowCentre(0), Qt::ShiftModifier, Qt::MoveAction },
        { Background(), Qt::NoModifier, Qt::CopyAction },   { Background(), Qt::ShiftModifier, Qt::MoveAction },
        { RowCentre(1), Qt::NoModifier, Qt::IgnoreAction }, { RowCentre(1), Qt::ShiftModifier, Qt::IgnoreAction },
    };
    for (auto const& [position, modifiers, action] : cases)
    {
        EXPECT_EQ(DragOver(position, modifiers), action) << position.x() << "," << position.y();
    }
}

TEST_F(DropTargetTest, ADropReportsNoEffectAndListsTheFolderAgain)
{
    QDropEvent drop(RowCentre(0), Qt::CopyAction | Qt::MoveAction, &data_, Qt::LeftButton, Qt::ShiftModifier);
    Send(drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::IgnoreAction); // the source deletes nothing
    EXPECT_EQ(relisted_, QStringList{ "{F}" });

    QDropEvent on_file(RowCentre(1), Qt::CopyAction, &data_, Qt::LeftButton, Qt::NoModifier);
    Send(on_file);
    EXPECT_FALSE(on_file.isAccepted());
    EXPECT_EQ(relisted_.size(), 1);
}

// As a drag arrives through the application: a drag that enters over a file is taken, shows no
// drop there, and the moves that follow reach the view, so a folder further on takes the drop.
TEST_F(DropTargetTest, ADragThatEntersOverAFileGetsItsMovesAndDropsOnAFolder)
{
    auto const enter = Deliver<QDragEnterEvent>(RowCentre(1));
    EXPECT_TRUE(enter.Accepted);
    EXPECT_EQ(enter.Action, Qt::IgnoreAction);

    EXPECT_FALSE(Deliver<QDragMoveEvent>(RowCentre(1)).Accepted);

    auto const over_folder = Deliver<QDragMoveEvent>(RowCentre(0));
    EXPECT_TRUE(over_folder.Accepted);
    EXPECT_EQ(over_folder.Action, Qt::CopyAction);

    EXPECT_TRUE(Deliver<QDropEvent>(RowCentre(0)).Accepted);
    EXPECT_EQ(relisted_, QStringList{ "{F}" });
}

} // namespace
} // namespace qx::explorer
