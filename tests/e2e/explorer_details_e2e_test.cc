// QxExplorer's details, overlays, info tips, thumbnails and film strip in real use. Machine A
// publishes text files and a photo (red on the left, blue on the right); B joins with a copy of
// one of the text files of its own, so both machines contribute to it, and looks at A's folder in
// its window on the real libqxlib.so: the details view, the info tip, the thumbnails view and the
// film strip's preview, turned both ways.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QColor>
#include <QImage>
#include <QItemSelectionModel>
#include <QListView>
#include <QListWidget>
#include <QMap>
#include <QPixmap>
#include <QTreeView>

#include "core/shellutils.h"
#include "explorer/explorer_form.h"
#include "explorer/image_panel.h"
#include "explorer/list_model.h"
#include "explorer/overlay_icons.h"
#include "explorer/picture_rotation.h"
#include "explorer/shell_details.h"
#include "platform/image.h"
#include "tests/e2e/explorer_machines.h"
#include "tests/explorer/pump_until.h"

namespace qx::explorer
{
namespace
{

using namespace std::chrono_literals;
using platform::S_OK;
using test::PumpUntil;
namespace fs = std::filesystem;

constexpr char const* FolderName = "Holidays";
constexpr char const* Password = "sunny-day";

enum class Hue
{
    Red,
    Blue,
    Green,
    Grey,
    Other
};

// What colour a pixel of the test's pictures is, with room for the JPEG's losses.
Hue HueOf(QRgb pixel)
{
    int const r = qRed(pixel);
    int const g = qGreen(pixel);
    int const b = qBlue(pixel);
    auto near = [](int value, int target)
    {
        return value > target - 40 && value < target + 40;
    };
    if (r > 160 && g < 90 && b < 90)
    {
        return Hue::Red;
    }
    if (b > 160 && r < 90 && g < 90)
    {
        return Hue::Blue;
    }
    if (g > 160 && r < 90 && b < 90)
    {
        return Hue::Green;
    }
    if (near(r, 0x7F) && near(g, 0x7F) && near(b, 0x7F))
    {
        return Hue::Grey;
    }
    return Hue::Other;
}

// The colour at a point given in parts of the picture's width and height.
Hue HueAt(QImage const& picture, double x, double y)
{
    return HueOf(picture.pixel(static_cast<int>(x * picture.width()), static_cast<int>(y * picture.height())));
}

int CountOf(QImage const& picture, Hue hue)
{
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
    {
        for (int x = 0; x < picture.width(); ++x)
        {
            count += HueOf(picture.pixel(x, y)) == hue ? 1 : 0;
        }
    }
    return count;
}

// The colour an overlay picture mostly shows (its badge).
QRgb BadgeColour(QPixmap const& overlay)
{
    QImage const picture = overlay.toImage().convertToFormat(QImage::Format_ARGB32);
    QMap<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y)
    {
        for (int x = 0; x < picture.width(); ++x)
        {
            if (qAlpha(picture.pixel(x, y)) == 255)
            {
                ++counts[picture.pixel(x, y)];
            }
        }
    }
    QRgb best = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it)
    {
        if (it.value() > counts.value(best))
        {
            best = it.key();
        }
    }
    return best;
}

// A Width x Height picture in two halves: Left's colour, then Right's.
platform::RgbImage TwoHalves(int width, int height, QColor left, QColor right)
{
    platform::RgbImage image{ width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3)) };
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            QColor const colour = x < width / 2 ? left : right;
            auto* pixel = &image.Pixels[static_cast<std::size_t>((y * width + x) * 3)];
            pixel[0] = static_cast<std::uint8_t>(colour.red());
            pixel[1] = static_cast<std::uint8_t>(colour.green());
            pixel[2] = static_cast<std::uint8_t>(colour.blue());
        }
    }
    return image;
}

QColor const Red{ 220, 20, 20 };
QColor const Blue{ 20, 20, 220 };
QColor const Green{ 20, 200, 20 };

using ExplorerDetailsEndToEndTest = test::ExplorerMachines;

TEST_F(ExplorerDetailsEndToEndTest, BSeesOwnersSourcesThumbnailsAndTheTurningPreviewOfAsFolder)
{
    // A publishes two text files and a photo.
    fs::path const share = machine_a_.Root() / "share";
    fs::create_directories(share);
    std::ofstream(share / "postcard.txt", std::ios::binary) << "postcard from the sea\n";
    std::ofstream(share / "notes.txt", std::ios::binary) << "a, b, c\n";
    ASSERT_TRUE(platform::WriteJpegFile(TwoHalves(200, 100, Red, Blue), share / "photo.jpg", 95));
    std::string problem;
    auto const published = PublishOnA(FolderName, share, Password, &problem);
    ASSERT_FALSE(published.FolderId.empty()) << problem;
    std::string const& folder_id = published.FolderId;

    // B joins with a postcard of its own under the same name, and publishes it.
    fs::path const b_share = machine_b_.Root() / "share";
    fs::create_directories(b_share);
    std::ofstream(b_share / "postcard.txt", std::ios::binary) << "postcard from the hills\n";
    ComPtr<IQxFolders> folders = MakeFolders();
    ASSERT_TRUE(folders);
    ASSERT_FALSE(FindAtGateway(*folders, published.GatewayPort, FolderName).empty());
    ASSERT_TRUE(JoinOnB(*folders, published, FolderName, Password, b_share));
    ASSERT_TRUE(StartServerOnB());
    ASSERT_TRUE(Reload(b_environment_, folder_id));

    test::NoDialogs dialogs;
    test::TypingLoginUi login{ Password };
    std::vector<std::string> errors;
    // Destroyed before QxLib's objects are released (no close: nothing to store).
    auto const owned = OpenWindow(dialogs, login, errors);
    TExplorerForm& window = *owned;
    window.resize(1000, 700);
    auto const found = window.Store().FindById(folder_id);
    ASSERT_TRUE(found);
    ASSERT_TRUE(window.Browse(*found));
    auto* list = static_cast<ListModel*>(window.Details().model());
    ASSERT_TRUE(test::RefreshUntil(window, *list, 3)) << test::ListedNames(*list).size();
    ASSERT_EQ(test::ListedNames(*list), (std::vector<std::string>{ "notes.txt", "photo.jpg", "postcard.txt" }));
    auto row_of = [&](std::string const& name)
    {
        auto const names = test::ListedNames(*list);
        auto const at = std::find(names.begin(), names.end(), name);
        return list->index(static_cast<int>(at - names.begin()), NameColumn);
    };
    auto cell = [&](std::string const& name, int column)
    {
        QModelIndex const row = row_of(name);
        return list->data(row.siblingAtColumn(column), Qt::DisplayRole).toString().toStdString();
    };

    // The details view: A's computer and user own the photo, in A's shared directory, marked with
    // the overlay of A's machine slot (the first remote machine: picture 1).
    EXPECT_EQ(window.CurrentViewStyle(), ViewStyle::Details);
    EXPECT_EQ(cell("photo.jpg", OwnerColumn), GetLocalComputerName() + "\\" + GetLocalUserName());
    EXPECT_EQ(cell("photo.jpg", FolderColumn), share.string() + "/");
    EXPECT_EQ(list->data(row_of("photo.jpg"), OverlayRole).toInt(), 1);
    {
        QTreeView& view = window.Details();
        ASSERT_TRUE(PumpUntil([&] { return view.viewport()->isVisible(); }));
        QImage const drawn = view.viewport()->grab(view.visualRect(row_of("photo.jpg"))).toImage();
        QRgb const badge = BadgeColour(OverlayPicture(1, false));
        int badge_pixels = 0;
        for (int y = 0; y < drawn.height(); ++y)
        {
            for (int x = 0; x < drawn.width(); ++x)
            {
                badge_pixels += (drawn.pixel(x, y) & 0xFFFFFF) == (badge & 0xFFFFFF) ? 1 : 0;
            }
        }
        EXPECT_GT(badge_pixels, 10);
    }

    // Both machines have a postcard: its info tip names two sources, as tool tip and in "File Info".
    ASSERT_TRUE(test::RefreshUntilHolds(
        window,
        [&] { return list->data(row_of("postcard.txt"), Qt::ToolTipRole).toString().startsWith("2 source(s):"); }))
        << list->data(row_of("postcard.txt"), Qt::ToolTipRole).toString().toStdString();
    window.List().selectionModel()->setCurrentIndex(row_of("postcard.txt"), QItemSelectionModel::ClearAndSelect);
    ASSERT_GT(window.InfoTip().count(), 2);
    EXPECT_EQ(window.InfoTip().item(0)->text().toStdString(), "2 source(s):");
    EXPECT_EQ(window.InfoTip().item(1)->text().toStdString(), "");
    EXPECT_TRUE(window.InfoTip().item(2)->text().startsWith("Owner: "))
        << window.InfoTip().item(2)->text().toStdString();

    // The thumbnails view is drawn, which asks for A's photo; the film strip is chosen and the
    // photo picked before its thumbnail has come. The preview follows from a read-only
    // temporary copy.
    window.List().selectionModel()->clearSelection();
    window.Actions().actViewThumbnail->trigger();
    window.List().viewport()->repaint();
    window.Actions().actFilmStrip->trigger();
    ASSERT_TRUE(window.IsFilmStrip());
    auto select = [&](std::string const& name)
    {
        window.List().selectionModel()->setCurrentIndex(row_of(name), QItemSelectionModel::ClearAndSelect);
    };
    select("photo.jpg");
    PictureView const& preview = *window.ImagePanel().Image;
    ASSERT_TRUE(PumpUntil([&] { return !preview.Picture().isNull(); }, test::PublishTimeout));
    EXPECT_EQ(HueAt(preview.Picture(), 0.25, 0.5), Hue::Red);
    EXPECT_EQ(HueAt(preview.Picture(), 0.75, 0.5), Hue::Blue);
    // The strip draws A's photo, fetched from A, in place of the type icon.
    auto photo_drawn = [&]
    {
        QListView& view = window.List();
        QImage const drawn = view.viewport()->grab(view.visualRect(row_of("photo.jpg"))).toImage();
        return CountOf(drawn, Hue::Red) > 1000 && CountOf(drawn, Hue::Blue) > 1000;
    };
    EXPECT_TRUE(PumpUntil(photo_drawn, test::PublishTimeout));
    ComPtr<IQxFile> photo;
    std::string const photo_id = window.Store().Find(list->NodeOf(row_of("photo.jpg")))->Item.Id;
    ASSERT_EQ(window.Folders()->FileById(photo_id, photo.Put()), S_OK);
    ASSERT_TRUE(photo);
    std::string temporary;
    ASSERT_EQ(photo->get_TempFilename(&temporary), S_OK);
    ASSERT_TRUE(fs::exists(temporary)) << temporary;
    EXPECT_EQ(
        fs::status(temporary).permissions() &
            (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
        fs::perms::none);

    // Rotate right turns it clockwise (the red left half on top, grey beside), rotate left back
    // and on (the red half at the bottom).
    window.ImagePanel().bRotateRight->trigger();
    EXPECT_EQ(HueAt(preview.Picture(), 0.5, 0.25), Hue::Red);
    EXPECT_EQ(HueAt(preview.Picture(), 0.5, 0.75), Hue::Blue);
    EXPECT_EQ(HueAt(preview.Picture(), 0.05, 0.5), Hue::Grey);
    window.ImagePanel().bRotateLeft->trigger();
    window.ImagePanel().bRotateLeft->trigger();
    EXPECT_EQ(HueAt(preview.Picture(), 0.5, 0.25), Hue::Blue);
    EXPECT_EQ(HueAt(preview.Picture(), 0.5, 0.75), Hue::Red);

    // While the photo is unchanged the copy is shown again, not fetched again: a copy painted
    // green in its place, with its time, is what the preview shows next time.
    auto const time = fs::last_write_time(temporary);
    fs::path const painted = temporary + ".painted";
    ASSERT_TRUE(platform::WriteJpegFile(TwoHalves(200, 100, Green, Green), painted, 95));
    fs::last_write_time(painted, time);
    fs::rename(painted, temporary);
    select("notes.txt");
    EXPECT_TRUE(preview.Picture().isNull());
    select("photo.jpg");
    ASSERT_FALSE(preview.Picture().isNull());
    EXPECT_EQ(HueAt(preview.Picture(), 0.25, 0.5), Hue::Green);

    // So does the thumbnails view.
    window.Actions().actViewThumbnail->trigger();
    EXPECT_TRUE(PumpUntil(photo_drawn));

    EXPECT_EQ(login.Dialogs, 0);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(login.Errors.empty()) << login.Errors.front();
}

} // namespace
} // namespace qx::explorer
