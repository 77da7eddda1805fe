// The overlay pictures drawn over the icons of shared items: 19 pictures at 16 and 32 pixels
// (0 shared folder, 1 to 16 the contributing machines' slots, 17 synchronised, 18 spare), made
// once per process, and the item delegate that paints an item's overlay at its icon's lower left.
#pragma once

#include <cstdint>
#include <optional>

#include <QPixmap>
#include <QStyledItemDelegate>

namespace qx::explorer
{

inline constexpr int OverlayIconCount = 19;
inline constexpr int SmallOverlaySize = 16;
inline constexpr int LargeOverlaySize = 32;
// The models answer an item's OverlayIndex under this role (nothing: no overlay).
inline constexpr int OverlayRole = Qt::UserRole + 1;

// The picture number for an item's OverlayIndex: 0 to 18; none for 255 (no overlay) and for the
// values between, which have no picture.
std::optional<int> OverlayChoice(int overlay_index);

// Picture Number (0 to 18) at 16 or 32 pixels; transparent but for the badge in its lower left.
// Main thread.
QPixmap const& OverlayPicture(int number, bool large);

class OverlayDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    // In a list view with a grid, the room of a cell: the view sizes every row by one row's
    // hint, and a short first name must not cut the others.
    QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
};

} // namespace qx::explorer
