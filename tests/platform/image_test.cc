/*
 * Tests the image helpers, from building RGB inputs through encoding, decoding and resizing.
 * Pattern, Solid and CmykJpeg make pictures, and EncodeJpeg or the stb writers (fed through
 * AppendBytes) turn them into files in memory. DecodeImage reads them back, optionally at a
 * reduced JPEG scale chosen for a box. FitSize, ResizeImage and FitImage work on sizes and pixels,
 * and MeanDifference compares results loosely where lossy JPEG forbids exact equality. The last
 * tests feed forged headers, truncated files, text and Radiance HDR data, and expect a refusal or
 * a consistent result, never a crash.
 */
#include "platform/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

namespace qx::platform
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// A picture with smooth gradients and a few hard edges, as photographs have.
RgbImage Pattern(int width, int height)
{
    // Pixels hold three bytes per pixel, row by row. The size is computed in size_t so
    // width*height*3 cannot overflow int.
    RgbImage image{ width, height, Bytes(static_cast<std::size_t>(width) * height * 3) };
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            std::uint8_t* pixel = &image.Pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            // Red rises from 0 at the left edge to 255 at the right, and green does the same from
            // top to bottom. For width 640, x = 639 gives 639*255/639 = 255. The max with 1 avoids
            // dividing by zero for a one-pixel-wide or one-pixel-high picture.
            pixel[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1));
            pixel[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1));
            // Blue alternates between 40 and 200 in 64-pixel squares, which gives the hard edges.
            pixel[2] = (x / 64 + y / 64) % 2 == 0 ? 40 : 200;
        }
    }
    return image;
}

RgbImage Solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    RgbImage image{ width, height, {} };
    for (int i = 0; i < width * height; ++i)
    {
        image.Pixels.insert(image.Pixels.end(), { r, g, b });
    }
    return image;
}

// Returns the mean absolute difference per channel byte, on a 0 to 255 scale. A size mismatch is
// reported as a test failure, only the shared bytes are summed, and the sum is divided by a's size
// (at least 1, so an empty image gives 0).
double MeanDifference(RgbImage const& a, RgbImage const& b)
{
    EXPECT_EQ(a.Pixels.size(), b.Pixels.size());
    double sum = 0;
    for (std::size_t i = 0; i < std::min(a.Pixels.size(), b.Pixels.size()); ++i)
    {
        sum += std::abs(static_cast<int>(a.Pixels[i]) - static_cast<int>(b.Pixels[i]));
    }
    return sum / std::max<std::size_t>(a.Pixels.size(), 1);
}

// Matches the stb_image_write callback signature. The context is the Bytes vector, and each call
// appends size bytes, so the whole file builds up in memory.
void AppendBytes(void* context, void* data, int size)
{
    auto* bytes = static_cast<Bytes*>(context);
    auto const* begin = static_cast<std::uint8_t const*>(data);
    bytes->insert(bytes->end(), begin, begin + size);
}

TEST(Image, ExtensionsAreUpperCaseWithTheDot)
{
    auto const extensions = ImageFileExtensions();
    for (std::string_view const wanted : { ".JPG", ".JPEG", ".PNG", ".BMP", ".GIF", ".TGA" })
    {
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), wanted), extensions.end()) << wanted;
    }
    // Every listed extension must start with a dot and contain no lower-case letter, so callers
    // can compare upper-cased names directly.
    for (auto const extension : extensions)
    {
        EXPECT_EQ(extension.front(), '.');
        EXPECT_TRUE(std::none_of(extension.begin(), extension.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    }
}

TEST(Image, FitsIntoTheBoxKeepingProportions)
{
    struct Case
    {
        int Width, Height, BoxWidth, BoxHeight;
        ImageSize Fitted;
    };
    // 640x480 in 100x100 scales by 100/640 to 100x75. A 10x10 picture grows to 50x50, limited by
    // the box's shorter side. A 3000x1 line keeps at least one pixel of height. A zero-size
    // picture takes the whole box, and a zero box still yields 1x1.
    Case const cases[] = {
        { 640, 480, 100, 100, { 100, 75 } }, { 480, 640, 100, 100, { 75, 100 } }, { 640, 480, 320, 240, { 320, 240 } },
        { 10, 10, 100, 50, { 50, 50 } },     { 3000, 1, 100, 100, { 100, 1 } },   { 1, 3000, 100, 100, { 1, 100 } },
        { 0, 0, 100, 100, { 100, 100 } },    { 640, 480, 0, 0, { 1, 1 } },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(FitSize(c.Width, c.Height, c.BoxWidth, c.BoxHeight), c.Fitted)
            << c.Width << "x" << c.Height << " in " << c.BoxWidth << "x" << c.BoxHeight;
    }
}

TEST(Image, ShrinkingAveragesAreasAndKeepsFlatColoursExact)
{
    // A one-pixel checkerboard halves to flat grey: every target pixel is the mean of its area.
    RgbImage board{ 8, 6, {} };
    for (int y = 0; y < 6; ++y)
    {
        for (int x = 0; x < 8; ++x)
        {
            std::uint8_t const v = (x + y) % 2 == 0 ? 0 : 255;
            board.Pixels.insert(board.Pixels.end(), { v, v, v });
        }
    }
    // Each 2x2 source area holds two 0 and two 255 pixels, with a mean of 127.5, and the expected
    // result 128 shows it rounds up.
    RgbImage const half = ResizeImage(board, 4, 3);
    ASSERT_EQ(half.Pixels.size(), 4U * 3U * 3U);
    for (auto const v : half.Pixels)
    {
        EXPECT_EQ(v, 128);
    }

    // Flat colours stay exact at sizes that do not divide evenly, growing or shrinking.
    RgbImage const flat = Solid(7, 5, 10, 200, 99);
    // 3x2 and 13x11 do not divide 7x5 evenly, yet every output pixel must keep the exact colour,
    // whether shrinking, growing, reducing to 1x1 or keeping the same size.
    for (auto const& [w, h] : { std::pair{ 3, 2 }, std::pair{ 13, 11 }, std::pair{ 1, 1 }, std::pair{ 7, 5 } })
    {
        EXPECT_EQ(ResizeImage(flat, w, h).Pixels, Solid(w, h, 10, 200, 99).Pixels) << w << "x" << h;
    }
}

TEST(Image, JpegRoundTripsAtQuality90)
{
    RgbImage const picture = Pattern(640, 480);
    auto const jpeg = EncodeJpeg(picture, 90);
    ASSERT_TRUE(jpeg);
    ASSERT_GT(jpeg->size(), 4U);
    // FF D8 is the JPEG start-of-image marker.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);

    auto const decoded = DecodeImage(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Width, 640);
    EXPECT_EQ(decoded->Height, 480);
    // Quality 90 is lossy, so only a mean error below 3 of 255 per channel is required.
    EXPECT_LT(MeanDifference(*decoded, picture), 3.0);

    // An empty image is refused, and so is a 2x2 image with 5 pixel bytes instead of 12.
    EXPECT_FALSE(EncodeJpeg(RgbImage{}, 90));
    EXPECT_FALSE(EncodeJpeg(RgbImage{ 2, 2, Bytes(5) }, 90));
}

TEST(Image, JpegDecodesAtTheSmallestScaleThatCoversTheBox)
{
    RgbImage const picture = Pattern(640, 480);
    auto const jpeg = EncodeJpeg(picture, 90);
    ASSERT_TRUE(jpeg);
    struct Case
    {
        int BoxWidth, BoxHeight;
        ImageSize Decoded;
    };
    // 100x100 fits as 100x75: 1/8 (80x60) is too small, 1/4 (160x120) covers it.
    Case const cases[] = {
        { 100, 100, { 160, 120 } }, { 80, 80, { 80, 60 } },       { 320, 240, { 320, 240 } },
        { 330, 250, { 640, 480 } }, { 2000, 2000, { 640, 480 } }, { 0, 0, { 640, 480 } },
    };
    // 330x250 fits as about 330x247, and the 1/2 scale (320x240) falls short of it, so the full
    // 640x480 is decoded. 80x80 fits as 80x60, which 1/8 matches exactly. A zero box decodes at
    // full size.
    for (auto const& c : cases)
    {
        auto const decoded = DecodeImage(*jpeg, c.BoxWidth, c.BoxHeight);
        ASSERT_TRUE(decoded);
        EXPECT_EQ((ImageSize{ decoded->Width, decoded->Height }), c.Decoded) << c.BoxWidth << "x" << c.BoxHeight;
    }
    auto const small = DecodeImage(*jpeg, 100, 100);
    ASSERT_TRUE(small);
    // Fitting the 160x120 reduced decode down to 100x75 must stay within a mean of 4 of fitting
    // the full picture, so decoding at a reduced scale first loses little.
    RgbImage const thumbnail = FitImage(*small, 100, 100);
    EXPECT_EQ(thumbnail.Width, 100);
    EXPECT_EQ(thumbnail.Height, 75);
    EXPECT_LT(MeanDifference(thumbnail, FitImage(picture, 100, 100)), 4.0);
}

// Writes a CMYK JPEG the way Adobe programs do (inverted ink values, Adobe marker).
Bytes CmykJpeg(int width, int height, std::array<std::uint8_t, 4> ink)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates the output buffer itself and sets size when compression finishes,
    // which is why the buffer is copied and then released with std::free.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    Bytes row;
    for (int x = 0; x < width; ++x)
    {
        for (auto v : ink)
        {
            row.push_back(static_cast<std::uint8_t>(255 - v));
        }
    }
    // The same row is written for every scanline, so the picture is one flat colour.
    while (info.next_scanline < info.image_height)
    {
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

TEST(Image, CmykJpegDecodesToRgb)
{
    // Magenta and yellow ink make red.
    auto const decoded = DecodeImage(CmykJpeg(16, 16, { 0, 255, 255, 0 }));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Width, 16);
    // A tolerance of 4 allows for JPEG loss in the colour conversion.
    EXPECT_NEAR(decoded->Pixels[0], 255, 4);
    EXPECT_NEAR(decoded->Pixels[1], 0, 4);
    EXPECT_NEAR(decoded->Pixels[2], 0, 4);
}

TEST(Image, LosslessFormatsDecodeExactlyWithTransparencyOnWhite)
{
    // 2x1 RGBA: opaque blue, then fully transparent red.
    std::vector<std::uint8_t> const rgba = { 0, 0, 255, 255, 255, 0, 0, 0 };
    using Writer = int (*)(stbi_write_func*, void*, int, int, int, void const*);
    struct Format
    {
        char const* Name;
        Writer Write;
    };
    // The lambda captures nothing, so it converts to the plain Writer pointer. It adds the row
    // stride, w*n bytes, that the PNG writer needs and the BMP and TGA writers do not.
    Writer const png = [](stbi_write_func* f, void* c, int w, int h, int n, void const* d)
    {
        return stbi_write_png_to_func(f, c, w, h, n, d, w * n);
    };
    Format const formats[] = {
        { "PNG", png },
        { "BMP", &stbi_write_bmp_to_func },
        { "TGA", &stbi_write_tga_to_func },
    };
    for (auto const& format : formats)
    {
        Bytes file;
        ASSERT_NE(format.Write(&AppendBytes, &file, 2, 1, 4, rgba.data()), 0) << format.Name;
        auto const decoded = DecodeImage(file);
        ASSERT_TRUE(decoded) << format.Name;
        EXPECT_EQ(decoded->Width, 2);
        EXPECT_EQ(decoded->Height, 1);
        // Opaque blue stays 0,0,255 and transparent red becomes white, so alpha is composited onto
        // white rather than dropped.
        EXPECT_EQ(decoded->Pixels, (Bytes{ 0, 0, 255, 255, 255, 255 })) << format.Name;
    }

    // Half-transparent black is mid grey on white.
    std::vector<std::uint8_t> const half = { 0, 0, 0, 128 };
    Bytes file;
    ASSERT_NE(stbi_write_png_to_func(&AppendBytes, &file, 1, 1, 4, half.data(), 4), 0);
    auto const grey = DecodeImage(file);
    ASSERT_TRUE(grey);
    // Black at alpha 128 over white gives 255*(255-128)/255 = 127.
    EXPECT_EQ(grey->Pixels, (Bytes{ 127, 127, 127 }));
}

// Sets the 16-bit big-endian value at Offset.
void PutUInt16BE(Bytes& bytes, std::size_t offset, unsigned value)
{
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

TEST(Image, HostileOrBrokenDataIsRefusedWithoutHarm)
{
    auto const jpeg = EncodeJpeg(Pattern(64, 48), 90);
    ASSERT_TRUE(jpeg);

    // A frame header that claims a picture beyond the limits: | FFC0 | length | precision | height | width |
    Bytes huge = *jpeg;
    std::array<std::uint8_t, 2> const marker = { 0xFF, 0xC0 };
    // Finds the first FF C0 baseline frame marker. The height sits 5 bytes and the width 7 bytes
    // after the marker's first byte, and the check on at + 9 keeps both writes inside the file.
    auto const sof = std::search(huge.begin(), huge.end(), marker.begin(), marker.end());
    std::size_t const at = static_cast<std::size_t>(sof - huge.begin());
    ASSERT_LT(at + 9, huge.size());
    // 30000 x 30000 claims 900 megapixels.
    PutUInt16BE(huge, at + 5, 30000);
    PutUInt16BE(huge, at + 7, 30000);
    EXPECT_FALSE(DecodeImage(huge));
    // A height of 0 (with the width still 30000) is also refused.
    PutUInt16BE(huge, at + 5, 0);
    EXPECT_FALSE(DecodeImage(huge));

    // A PNG header that claims 20000 x 20000 (400 megapixels): | length | IHDR | width | height |
    std::vector<std::uint8_t> const pixel = { 1, 2, 3 };
    Bytes png;
    ASSERT_NE(stbi_write_png_to_func(&AppendBytes, &png, 1, 1, 3, pixel.data(), 3), 0);
    ASSERT_GT(png.size(), 24U);
    Bytes big_png = png;
    // After the 8-byte signature, the 4-byte chunk length and the 4-byte IHDR type, the width and
    // height are 32-bit big-endian values at bytes 16 and 20. Each is written as two 16-bit
    // halves, 0 then 20000.
    PutUInt16BE(big_png, 16, 0);
    PutUInt16BE(big_png, 18, 20000);
    PutUInt16BE(big_png, 20, 0);
    PutUInt16BE(big_png, 22, 20000);
    EXPECT_FALSE(DecodeImage(big_png));

    // Cut short, at every length: refused or decoded as far as it goes, never a crash.
    for (Bytes const* file : { &jpeg.value(), static_cast<Bytes const*>(&png) })
    {
        // Every proper prefix, from 0 bytes up to size minus 1. Any image returned must have a
        // pixel buffer that matches its stated size.
        for (std::size_t length = 0; length < file->size(); ++length)
        {
            auto const decoded = DecodeImage(std::span<std::uint8_t const>(file->data(), length));
            if (decoded)
            {
                EXPECT_EQ(decoded->Pixels.size(), static_cast<std::size_t>(decoded->Width) * decoded->Height * 3);
            }
        }
    }
    // A PNG cut inside its pixel data is refused.
    EXPECT_FALSE(DecodeImage(std::span<std::uint8_t const>(png.data(), png.size() / 2)));

    std::string const text = "This is a plain text file, not a picture.\n";
    // Plain text has no image signature, and an empty span has no data. Both are refused.
    EXPECT_FALSE(DecodeImage(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size())));
    EXPECT_FALSE(DecodeImage({}));
}

TEST(Image, RadianceHdrIsRefused)
{
    // A real one, and a header of a few dozen bytes claiming 8192 x 8192 pixels: read in floating
    // point and tone-mapped channel by channel, such a claim would cost half a minute to decode.
    std::vector<float> const light = { 0.5F, 1.0F, 2.0F, 0.0F, 0.25F, 4.0F };
    Bytes real;
    ASSERT_NE(stbi_write_hdr_to_func(&AppendBytes, &real, 2, 1, 3, light.data()), 0);
    std::string const claim = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8192 +X 8192\n\x01\x02\x03\x04";
    Bytes const claimed(claim.begin(), claim.end());
    // Both the genuine 2x1 file and the bare header are refused, whatever their size.
    for (Bytes const* file : { static_cast<Bytes const*>(&real), &claimed })
    {
        EXPECT_FALSE(DecodeImage(*file));
    }
}

} // namespace
} // namespace qx::platform
