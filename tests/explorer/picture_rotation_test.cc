/*
 * Checks RotatePicture and RotationScale on a three-by-two picture of six distinguishable colours.
 * The turned picture keeps its size, and the pixels it does not cover take RotationBackground.
 */
#include "explorer/picture_rotation.h"

#include <vector>

#include <gtest/gtest.h>

namespace qx::explorer
{
namespace
{

// Opaque values that differ in their lowest byte, so each output pixel can be traced to its
// source.
constexpr QRgb A = 0xFF000001, B = 0xFF000002, C = 0xFF000003, D = 0xFF000004, E = 0xFF000005, F = 0xFF000006;
constexpr QRgb G = RotationBackground;

// A B C
// D E F
QImage Fixture()
{
    QImage image(3, 2, QImage::Format_ARGB32);
    QRgb const pixels[2][3] = { { A, B, C }, { D, E, F } };
    for (int y = 0; y < 2; ++y)
    {
        for (int x = 0; x < 3; ++x)
        {
            image.setPixel(x, y, pixels[y][x]);
        }
    }
    return image;
}

std::vector<QRgb> Pixels(QImage const& image)
{
    std::vector<QRgb> pixels;
    for (int y = 0; y < image.height(); ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            pixels.push_back(image.pixel(x, y));
        }
    }
    return pixels;
}

TEST(PictureRotationTest, QuarterTurnsOfAThreeByTwoPicture)
{
    struct Case
    {
        int Angle;
        double Scale;
        std::vector<QRgb> Pixels;
    };
    // Upright at min(3/2, 2/1); a quarter turn at min(2/2, 3/1), the turned picture's middle shown.
    Case const cases[] = {
        { 0, 1.5, { A, B, C, D, E, F } },
        { 90, 1.0, { C, F, G, B, E, G } }, // counter-clockwise: C F / B E / A D
        { -90, 1.0, { G, E, B, G, F, C } }, // clockwise: D A / E B / F C
        { 360, 1.5, { A, B, C, D, E, F } },
    };
    for (auto const& [angle, scale, pixels] : cases)
    {
        // 360 degrees gives the same scale and pixels as 0.
        EXPECT_DOUBLE_EQ(RotationScale(3, 2, angle), scale) << angle;
        QImage const turned = RotatePicture(Fixture(), angle);
        ASSERT_EQ(turned.size(), QSize(3, 2)) << angle;
        EXPECT_EQ(Pixels(turned), pixels) << angle;
    }
}

TEST(PictureRotationTest, TinyOrMissingPicturesTurnUnscaled)
{
    // A one-pixel picture scales by 1 at any angle, and so does a one-by-seven picture upright.
    EXPECT_EQ(RotationScale(1, 1, 90), 1.0);
    EXPECT_EQ(RotationScale(1, 7, 0), 1.0);
    QImage one(1, 1, QImage::Format_ARGB32);
    one.setPixel(0, 0, A);
    // A single pixel turns onto itself whichever way, and a null picture stays null.
    EXPECT_EQ(Pixels(RotatePicture(one, 90)), std::vector<QRgb>{ A });
    EXPECT_EQ(Pixels(RotatePicture(one, -270)), std::vector<QRgb>{ A });
    EXPECT_TRUE(RotatePicture(QImage(), 90).isNull());
}

} // namespace
} // namespace qx::explorer
