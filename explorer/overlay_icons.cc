/*
 * Draws the overlay badges with QPainter on transparent pixmaps, keeps each picture per size once
 * drawn, and paints the chosen one over an item's icon. OverlayChoice filters the models'
 * OverlayRole value. OverlayPicture supplies the kept pixmap, and the delegate places it at the
 * decoration rectangle's lower-left corner.
 */
#include "explorer/overlay_icons.h"

#include <algorithm>
#include <array>

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QPainterPath>

namespace qx::explorer
{
namespace
{

constexpr int SharedFolderOverlay = 0;
constexpr int SynchronisedOverlay = 17;
constexpr int SpareOverlay = 18;

QPixmap DrawOverlay(int number, int size)
{
    QPixmap picture(size, size);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    int const badge = size / 2 + size / 8; // 10 of 16, 20 of 32
    // The badge box sits in the lower-left corner, offset by half a pixel so thin strokes fall on
    // pixel centres.
    QRectF const box(0.5, size - badge + 0.5, badge - 1, badge - 1);
    // The pen width scales with size: 1 pixel at 16, 2 at 32.
    painter.setPen(QPen(Qt::white, size / 16.0));
    if (number == SharedFolderOverlay)
    {
        // A hand-over arrow on blue: the folder is shared.
        painter.setBrush(QColor(0x1E, 0x5A, 0xC8));
        painter.drawRoundedRect(box, badge / 5.0, badge / 5.0);
        QPainterPath arrow;
        arrow.moveTo(box.left() + badge * 0.25, box.bottom() - badge * 0.2);
        arrow.quadTo(
            box.left() + badge * 0.25,
            box.top() + badge * 0.35,
            box.right() - badge * 0.2,
            box.top() + badge * 0.35);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, size / 10.0));
        painter.drawPath(arrow);
        return picture;
    }
    if (number == SynchronisedOverlay)
    {
        painter.setBrush(QColor(0x2E, 0x9E, 0x3C));
        painter.drawEllipse(box);
        painter.setPen(QPen(Qt::white, size / 10.0));
        painter.drawPolyline(QPolygonF{ { box.left() + badge * 0.25, box.center().y() },
                                        { box.center().x() - badge * 0.05, box.bottom() - badge * 0.25 },
                                        { box.right() - badge * 0.2, box.top() + badge * 0.25 } });
        return picture;
    }
    if (number == SpareOverlay)
    {
        painter.setBrush(QColor(0x80, 0x80, 0x80));
        painter.drawEllipse(box);
        return picture;
    }
    // A machine's slot: its number on a colour of its own.
    painter.setBrush(QColor::fromHsv((number - 1) * 360 / 16, 200, 200));
    painter.drawEllipse(box);
    QFont font = painter.font();
    // The text is 7/10 of the badge high and never below 6 pixels: 7 at 16 pixels, 14 at 32.
    font.setPixelSize(std::max(6, badge * 7 / 10));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, QString::number(number));
    return picture;
}

} // namespace

std::optional<int> OverlayChoice(int overlay_index)
{
    if (overlay_index < 0 || overlay_index >= OverlayIconCount)
    {
        return std::nullopt;
    }
    return overlay_index;
}

QPixmap const& OverlayPicture(int number, bool large)
{
    static std::array<QPixmap, OverlayIconCount> small_pictures;
    static std::array<QPixmap, OverlayIconCount> large_pictures;
    auto& pictures = large ? large_pictures : small_pictures;
    // An out-of-range number is clamped to the nearest picture instead of indexing past the
    // arrays.
    int const at = std::clamp(number, 0, OverlayIconCount - 1);
    // Each picture is drawn on its first request and kept. A filled entry is never redrawn, so
    // returned references keep naming the same pixmap.
    if (pictures[static_cast<std::size_t>(at)].isNull())
    {
        pictures[static_cast<std::size_t>(at)] = DrawOverlay(at, large ? LargeOverlaySize : SmallOverlaySize);
    }
    return pictures[static_cast<std::size_t>(at)];
}

void OverlayDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    // The item is painted first so that the badge lands on top of its icon.
    QStyledItemDelegate::paint(painter, option, index);
    QVariant const value = index.data(OverlayRole);
    auto const choice = value.isValid() ? OverlayChoice(value.toInt()) : std::nullopt;
    if (!choice)
    {
        return;
    }
    QStyleOptionViewItem item = option;
    // A copy is initialised for this index because the option handed to paint lacks the item's
    // icon and features, which decide the decoration rectangle.
    initStyleOption(&item, index);
    QStyle const* style = item.widget != nullptr ? item.widget->style() : QApplication::style();
    QRect const icon = style->subElementRect(QStyle::SE_ItemViewItemDecoration, &item, item.widget);
    if (icon.isEmpty())
    {
        return;
    }
    // Icons of 32 pixels or more take the large badge; smaller ones take the 16-pixel badge.
    bool const large = icon.height() >= LargeOverlaySize;
    QPixmap const& overlay = OverlayPicture(*choice, large);
    // QRect::bottom is one less than top plus height, hence the +1 that aligns the badge's lower
    // edge with the icon's.
    painter->drawPixmap(icon.left(), icon.bottom() + 1 - overlay.height(), overlay);
}

QSize OverlayDelegate::sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    QSize hint = QStyledItemDelegate::sizeHint(option, index);
    auto const* list = qobject_cast<QListView const*>(option.widget);
    // Any view other than a list view with a set grid keeps the base hint.
    if (list == nullptr || !list->gridSize().isValid())
    {
        return hint;
    }
    // Example: a grid of 100 by 80 with spacing 2 gives a cell of 92 by 72. The width widens to
    // the cell in every case, the height only when words wrap.
    QSize const cell = list->gridSize() - QSize(2 * list->spacing() + 4, 2 * list->spacing() + 4);
    hint.setWidth(std::max(hint.width(), cell.width()));
    if (list->wordWrap())
    {
        hint.setHeight(std::max(hint.height(), cell.height()));
    }
    return hint;
}

} // namespace qx::explorer
