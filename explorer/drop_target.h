// Drops onto the namespace's views: over a folder item or a folder's background the cursor shows
// copy (move with Shift), over any other item no drop. Nothing dropped is copied into a shared
// folder: a drop only makes the views list the folder again, and it reports no effect, so that a
// source never deletes originals it believes moved.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QModelIndex>
#include <QObject>
#include <QPointer>

#include "explorer/pidl_qx.h"

class QAbstractItemView;

namespace qx::explorer
{

// Where the cursor is: the background of a folder, or one of its items.
struct DropPlace
{
    bool Background = false;
    TPIDLQx Item; // when not over the background
    std::string FolderId; // the folder the views list again ("" for the junction root)
};

// The effect shown while dragging over the place.
Qt::DropAction DragOverAction(DropPlace const& place, Qt::KeyboardModifiers modifiers);

// The drop target of one view: an event filter on its viewport. PlaceOf maps the index under the
// cursor (invalid over empty space) to its place; nullopt where nothing may be dropped.
class TDropTargetQx : public QObject
{
    Q_OBJECT

public:
    using PlaceOf = std::function<std::optional<DropPlace>(QModelIndex const& index)>;

    TDropTargetQx(QAbstractItemView* view, PlaceOf place_of);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<DropPlace> PlaceAt(QPoint const& position) const;

    QAbstractItemView* view_;
    QPointer<QWidget> viewport_;
    PlaceOf place_of_;
};

} // namespace qx::explorer
