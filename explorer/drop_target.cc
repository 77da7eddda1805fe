#include "explorer/drop_target.h"

#include <QAbstractItemView>
#include <QDragMoveEvent>
#include <QDropEvent>

#include "explorer/change_notifier.h"

namespace qx::explorer
{

Qt::DropAction DragOverAction(DropPlace const& place, Qt::KeyboardModifiers modifiers)
{
    if (!place.Background && !place.Item.IsFolder)
    {
        return Qt::IgnoreAction;
    }
    return modifiers.testFlag(Qt::ShiftModifier) ? Qt::MoveAction : Qt::CopyAction;
}

TDropTargetQx::TDropTargetQx(QAbstractItemView* view, PlaceOf place_of)
    : QObject(view)
    , view_(view)
    , viewport_(view->viewport())
    , place_of_(std::move(place_of))
{
    // Drops are taken here; no drag starts from the namespace's items (they offer no data).
    view_->setDragEnabled(false);
    view_->setAcceptDrops(true);
    view_->setDropIndicatorShown(false);
    view_->viewport()->setAcceptDrops(true);
    view_->viewport()->installEventFilter(this);
}

std::optional<DropPlace> TDropTargetQx::PlaceAt(QPoint const& position) const
{
    return place_of_(view_->indexAt(position));
}

bool TDropTargetQx::eventFilter(QObject* watched, QEvent* event)
{
    // Compared by the pointer kept: the view may be on its way out.
    if (watched != viewport_.data() || event == nullptr)
    {
        return false;
    }
    switch (event->type())
    {
    case QEvent::DragEnter:
    case QEvent::DragMove:
        {
            // Any data is accepted; only the place decides the effect.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            auto const place = PlaceAt(drag->position().toPoint());
            Qt::DropAction const action = place ? DragOverAction(*place, drag->modifiers()) : Qt::IgnoreAction;
            if (action != Qt::IgnoreAction)
            {
                drag->setDropAction(action);
                drag->accept();
            }
            else if (event->type() == QEvent::DragEnter)
            {
                // The drag is taken on entry wherever it enters: a refused entry gets no move
                // events at all, not even over the folders further on. The move that follows
                // at once shows no drop here.
                drag->setDropAction(Qt::IgnoreAction);
                drag->accept();
            }
            else
            {
                drag->ignore();
            }
            return true;
        }
    case QEvent::DragLeave:
        return true;
    case QEvent::Drop:
        {
            auto* drop = static_cast<QDropEvent*>(event);
            auto const place = PlaceAt(drop->position().toPoint());
            if (!place || DragOverAction(*place, drop->modifiers()) == Qt::IgnoreAction)
            {
                drop->ignore();
                return true;
            }
            // Nothing was copied, so the source must not delete anything: no effect is reported.
            drop->setDropAction(Qt::IgnoreAction);
            drop->accept();
            ChangeNotifier::Process().NotifyFolderChanged(place->FolderId);
            return true;
        }
    default:
        return false;
    }
}

} // namespace qx::explorer
