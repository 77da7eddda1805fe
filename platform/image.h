// Pictures for thumbnails: decoding JPEG (libjpeg-turbo, at a reduced scale when a small
// result is wanted) and the other common formats (stb_image) into RGB, fitting a picture into
// a box with proper resampling, and JPEG encoding. Pictures are untrusted input: sizes are
// checked before anything is allocated and every decoder failure is a result, not a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qx::platform
{

// Limits on what is decoded. A JPEG is checked against the source limits before it is decoded
// at a reduced scale; every decoded picture must fit MaxDecodedPixels.
inline constexpr int MaxImageSide = 20000;
inline constexpr std::int64_t MaxSourcePixels = 256LL * 1024 * 1024;
inline constexpr std::int64_t MaxDecodedPixels = 64LL * 1024 * 1024;
inline constexpr std::size_t MaxImageFileSize = 256 * 1024 * 1024;

// Three bytes (R, G, B) per pixel, rows top to bottom without padding. Transparent pictures
// are composited on white when decoded.
struct RgbImage
{
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;
};

// The file extensions that the decoders read, upper-case with the ".": ".JPG", ".PNG", ...
std::span<std::string_view const> ImageFileExtensions();

// Decodes a picture. With a box (both sides > 0), a JPEG is decoded at the smallest of the
// scales 1/8, 1/4, 1/2 and 1 that still covers the picture fitted into that box; other formats
// are always decoded whole. nullopt for anything that is not a readable picture within the limits.
std::optional<RgbImage> DecodeImage(std::span<std::uint8_t const> data, int box_width = 0, int box_height = 0);
std::optional<RgbImage> DecodeImageFile(std::filesystem::path const& path, int box_width = 0, int box_height = 0);

struct ImageSize
{
    int Width = 0;
    int Height = 0;

    friend bool operator==(ImageSize const&, ImageSize const&) = default;
};

// The largest size with the proportions of Width x Height that fits into the box (each side at
// least 1 pixel). Smaller pictures are enlarged to fit.
ImageSize FitSize(int width, int height, int box_width, int box_height);

// The picture resampled to Width x Height: area averaging where it shrinks, bilinear where
// it grows. Sizes below 1 count as 1.
RgbImage ResizeImage(RgbImage const& image, int width, int height);

// ResizeImage to FitSize of the box.
RgbImage FitImage(RgbImage const& image, int box_width, int box_height);

// Baseline JPEG of the picture at Quality (1..100); nullopt for an empty picture, one larger
// than JPEG allows or a failure of the encoder.
std::optional<std::vector<std::uint8_t>> EncodeJpeg(RgbImage const& image, int quality);

// EncodeJpeg written to Path (created or truncated). False on any failure.
bool WriteJpegFile(RgbImage const& image, std::filesystem::path const& path, int quality);

} // namespace qx::platform
