/*
 * Checks the overlay pictures and OverlayDelegate. Values 0 to 18 choose the picture of the same
 * number, and any other value chooses none. Each picture is 16 pixels square, or 32 when large.
 * The delegate paints the chosen picture over an item's icon, which the tests measure by counting
 * non-white pixels.
 */
#include "explorer/overlay_icons.h"

#include <gtest/gtest.h>

#include <QListView>
#include <QPainter>
#include <QStandardItemModel>

namespace qx::explorer
{
namespace
{

TEST(OverlayIconsTest, ValuesZeroToEighteenHavePicturesOthersNone)
{
    struct Case
    {
        int Value;
        std::optional<int> Picture;
    };
    Case const cases[] = { { 0, 0 },
                           { 1, 1 },
                           { 16, 16 },
                           { 17, 17 },
                           { 18, 18 },
                           { 19, std::nullopt },
                           { 254, std::nullopt },
                           { 255, std::nullopt } };
    for (auto const& [value, picture] : cases)
    {
        EXPECT_EQ(OverlayChoice(value), picture) << value;
    }
    // Every picture number below OverlayIconCount has both sizes.
    for (int number = 0; number < OverlayIconCount; ++number)
    {
        EXPECT_EQ(OverlayPicture(number, false).size(), QSize(16, 16));
        EXPECT_EQ(OverlayPicture(number, true).size(), QSize(32, 32));
    }
    EXPECT_NE(OverlayPicture(1, true).toImage(), OverlayPicture(2, true).toImage());
}

// An item with a white 32-pixel icon, painted with the overlay of Value.
QImage PaintItem(QVariant value)
{
    QStandardItemModel model;
    QPixmap white(32, 32);
    white.fill(Qt::white);
    // The model takes the item, so it is not deleted here.
    auto* item = new QStandardItem(QIcon(white), "");
    item->setData(value, OverlayRole);
    model.appendRow(item);
    QListView view;
    view.setModel(&model);
    view.setIconSize(QSize(32, 32));
    QStyleOptionViewItem option;
    option.initFrom(&view);
    option.widget = &view;
    option.rect = QRect(0, 0, 40, 40);
    option.decorationSize = QSize(32, 32);
    option.decorationPosition = QStyleOptionViewItem::Top;
    option.features |= QStyleOptionViewItem::HasDecoration;
    // The canvas starts white so only what the delegate paints is counted.
    QImage canvas(40, 40, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    OverlayDelegate delegate;
    delegate.paint(&painter, option, model.index(0, 0));
    return canvas;
}

int NonWhitePixels(QImage const& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            count += image.pixel(x, y) != qRgb(255, 255, 255) ? 1 : 0;
        }
    }
    return count;
}

TEST(OverlayIconsTest, TheDelegatePaintsTheOverlayOverTheIcon)
{
    // 255 has no picture, so its count is the plain icon alone; 17 must add more than 50 pixels to
    // it.
    int const plain = NonWhitePixels(PaintItem(255));
    EXPECT_EQ(NonWhitePixels(PaintItem(200)), plain); // no picture for the value
    EXPECT_GT(NonWhitePixels(PaintItem(17)), plain + 50);
}

} // namespace
} // namespace qx::explorer
