#include "platform/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <new>

#include <jpeglib.h>

#include <stb/stb_image.h>

namespace qx::platform
{

namespace
{

constexpr std::array<std::string_view, 12> Extensions = {
    ".BMP", ".GIF", ".JFIF", ".JPE", ".JPEG", ".JPG", ".PGM", ".PNG", ".PNM", ".PPM", ".PSD", ".TGA",
};

// A progressive JPEG may hold any number of scans, each of which costs a pass over the picture;
// real files have a dozen at most.
constexpr int MaxJpegScans = 256;

// Memory libjpeg may take for one picture (the coefficient buffers of a progressive file).
constexpr long MaxJpegMemory = 512L * 1024 * 1024;

// The largest side JPEG can hold.
constexpr int MaxJpegSide = 65500;

bool IsJpeg(std::span<std::uint8_t const> data)
{
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool SizeAllowed(std::int64_t width, std::int64_t height, std::int64_t max_pixels)
{
    return width > 0 && height > 0 && width <= MaxImageSide && height <= MaxImageSide && width * height <= max_pixels;
}

// ---- libjpeg glue
//
// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to
// the setjmp in the function that called into the library. No C++ object with a destructor may
// live in the frames it jumps over, so everything the decoder and encoder need (library state,
// buffers) lives in the caller's frame, and the functions holding the setjmp have only plain
// locals.

struct JpegError
{
    jpeg_error_mgr Manager{};
    std::jmp_buf Jump{};
};

[[noreturn]] void OnJpegError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->Jump, 1);
}

void OnJpegOutput(j_common_ptr)
{
    // Warnings about damaged data are not worth a line on stderr; the picture decodes as far
    // as it goes.
}

void OnJpegProgress(j_common_ptr info)
{
    if (info->is_decompressor)
    {
        auto const* decompress = reinterpret_cast<j_decompress_ptr>(info);
        if (decompress->input_scan_number > MaxJpegScans)
        {
            OnJpegError(info);
        }
    }
}

void SetUpErrors(JpegError& error)
{
    jpeg_std_error(&error.Manager);
    error.Manager.error_exit = OnJpegError;
    error.Manager.output_message = OnJpegOutput;
}

struct JpegDecoder
{
    jpeg_decompress_struct Info{};
    JpegError Error{};
    jpeg_progress_mgr Progress{};
    std::vector<std::uint8_t> Row; // one CMYK row
};

enum class JpegStep
{
    Failed,
    Done,
};

// Largest denominator d of 8, 4, 2 with the picture scaled by 1/d still at least the fitted size.
unsigned int ScaleDenominator(unsigned int width, unsigned int height, int box_width, int box_height)
{
    if (box_width <= 0 || box_height <= 0)
    {
        return 1;
    }
    ImageSize const fitted = FitSize(static_cast<int>(width), static_cast<int>(height), box_width, box_height);
    for (unsigned int d : { 8U, 4U, 2U })
    {
        unsigned int const scaled_width = (width + d - 1) / d;
        unsigned int const scaled_height = (height + d - 1) / d;
        if (scaled_width >= static_cast<unsigned int>(fitted.Width) &&
            scaled_height >= static_cast<unsigned int>(fitted.Height))
        {
            return d;
        }
    }
    return 1;
}

// Sizes Pixels (and Row for CMYK); false when memory is short. Called between library calls,
// never from inside one.
bool Allocate(JpegDecoder& decoder, RgbImage& image, bool cmyk) noexcept
{
    try
    {
        image.Width = static_cast<int>(decoder.Info.output_width);
        image.Height = static_cast<int>(decoder.Info.output_height);
        image.Pixels.assign(static_cast<std::size_t>(image.Width) * static_cast<std::size_t>(image.Height) * 3, 0xFF);
        if (cmyk)
        {
            decoder.Row.assign(static_cast<std::size_t>(image.Width) * 4, 0);
        }
        return true;
    }
    catch (std::bad_alloc const&)
    {
        return false;
    }
}

// Adobe writes CMYK inverted (0 = full ink); others write it straight.
void CmykRowToRgb(std::uint8_t const* cmyk, std::uint8_t* rgb, int width, bool inverted)
{
    for (int x = 0; x < width; ++x, cmyk += 4, rgb += 3)
    {
        int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted)
        {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        rgb[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        rgb[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        rgb[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

JpegStep DecodeJpegInto(
    JpegDecoder& decoder,
    std::span<std::uint8_t const> data,
    int box_width,
    int box_height,
    RgbImage& image)
{
    jpeg_decompress_struct& info = decoder.Info;
    SetUpErrors(decoder.Error);
    info.err = &decoder.Error.Manager;
    if (setjmp(decoder.Error.Jump) != 0)
    {
        jpeg_destroy_decompress(&info);
        return JpegStep::Failed;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = MaxJpegMemory;
    decoder.Progress.progress_monitor = OnJpegProgress;
    info.progress = &decoder.Progress;
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        !SizeAllowed(info.image_width, info.image_height, MaxSourcePixels))
    {
        jpeg_destroy_decompress(&info);
        return JpegStep::Failed;
    }

    bool cmyk = false;
    switch (info.jpeg_color_space)
    {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        info.out_color_space = JCS_RGB;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        info.out_color_space = JCS_CMYK;
        cmyk = true;
        break;
    default:
        jpeg_destroy_decompress(&info);
        return JpegStep::Failed;
    }
    info.scale_num = 1;
    info.scale_denom = ScaleDenominator(info.image_width, info.image_height, box_width, box_height);
    jpeg_calc_output_dimensions(&info);
    if (!SizeAllowed(info.output_width, info.output_height, MaxDecodedPixels) || !Allocate(decoder, image, cmyk))
    {
        jpeg_destroy_decompress(&info);
        return JpegStep::Failed;
    }

    jpeg_start_decompress(&info);
    if (info.output_components != (cmyk ? 4 : 3) || static_cast<int>(info.output_width) != image.Width ||
        static_cast<int>(info.output_height) != image.Height)
    {
        jpeg_destroy_decompress(&info);
        return JpegStep::Failed;
    }
    std::size_t const stride = static_cast<std::size_t>(image.Width) * 3;
    while (info.output_scanline < info.output_height)
    {
        std::uint8_t* target = image.Pixels.data() + info.output_scanline * stride;
        JSAMPROW row = cmyk ? decoder.Row.data() : target;
        if (jpeg_read_scanlines(&info, &row, 1) != 1)
        {
            break; // the data ran out; the rest stays white
        }
        if (cmyk)
        {
            CmykRowToRgb(decoder.Row.data(), target, image.Width, info.saw_Adobe_marker != 0);
        }
    }
    jpeg_destroy_decompress(&info);
    return JpegStep::Done;
}

std::optional<RgbImage> DecodeJpeg(std::span<std::uint8_t const> data, int box_width, int box_height)
{
    auto decoder = std::make_unique<JpegDecoder>();
    RgbImage image;
    if (DecodeJpegInto(*decoder, data, box_width, box_height, image) != JpegStep::Done)
    {
        return std::nullopt;
    }
    return image;
}

std::optional<RgbImage> DecodeOther(std::span<std::uint8_t const> data)
{
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    {
        return std::nullopt;
    }
    auto const* bytes = reinterpret_cast<stbi_uc const*>(data.data());
    int const length = static_cast<int>(data.size());
    // Radiance HDR is no format of ours (ImageFileExtensions), and stb reads it in floating point
    // and tone-maps every channel: a header of a few dozen bytes that claims the largest picture
    // allowed would hold a decoder for half a minute, twenty times what any other format costs.
    if (stbi_is_hdr_from_memory(bytes, length) != 0)
    {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    int components = 0;
    if (stbi_info_from_memory(bytes, length, &width, &height, &components) == 0 ||
        !SizeAllowed(width, height, MaxDecodedPixels))
    {
        return std::nullopt;
    }
    int decoded_width = 0;
    int decoded_height = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> rgba(
        stbi_load_from_memory(bytes, length, &decoded_width, &decoded_height, &components, 4),
        &stbi_image_free);
    if (!rgba || decoded_width != width || decoded_height != height)
    {
        return std::nullopt;
    }

    RgbImage image;
    image.Width = width;
    image.Height = height;
    std::size_t const count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    image.Pixels.resize(count * 3);
    stbi_uc const* source = rgba.get();
    std::uint8_t* target = image.Pixels.data();
    for (std::size_t i = 0; i < count; ++i, source += 4, target += 3)
    {
        // Composited on white: c * a + 255 * (1 - a).
        unsigned int const alpha = source[3];
        for (int channel = 0; channel < 3; ++channel)
        {
            target[channel] = static_cast<std::uint8_t>((source[channel] * alpha + 255 * (255 - alpha) + 127) / 255);
        }
    }
    return image;
}

// ---- resampling

struct Contribution
{
    int Source = 0;
    int Target = 0;
    float Weight = 0;
};

// The weights by which source pixels make each target pixel along one axis, ordered by source.
std::vector<Contribution> Contributions(int source_size, int target_size)
{
    std::vector<Contribution> contributions;
    double const scale = static_cast<double>(source_size) / target_size;
    for (int target = 0; target < target_size; ++target)
    {
        std::size_t const first = contributions.size();
        if (scale > 1.0)
        {
            // Area averaging: every source pixel counts by how much of it the target covers.
            double const begin = target * scale;
            double const end = std::min<double>(source_size, (target + 1) * scale);
            for (int source = static_cast<int>(begin); source < source_size && source < end; ++source)
            {
                double const covered = std::min<double>(source + 1, end) - std::max<double>(source, begin);
                if (covered > 0)
                {
                    contributions.push_back({ source, target, static_cast<float>(covered) });
                }
            }
        }
        else
        {
            // Bilinear between the two source pixels around the target's centre.
            double const centre = std::clamp((target + 0.5) * scale - 0.5, 0.0, source_size - 1.0);
            int const left = static_cast<int>(centre);
            double const fraction = centre - left;
            contributions.push_back({ left, target, static_cast<float>(1.0 - fraction) });
            if (fraction > 0 && left + 1 < source_size)
            {
                contributions.push_back({ left + 1, target, static_cast<float>(fraction) });
            }
        }
        float sum = 0;
        for (std::size_t i = first; i < contributions.size(); ++i)
        {
            sum += contributions[i].Weight;
        }
        for (std::size_t i = first; i < contributions.size(); ++i)
        {
            contributions[i].Weight /= sum;
        }
    }
    std::stable_sort(
        contributions.begin(),
        contributions.end(),
        [](Contribution const& a, Contribution const& b) { return a.Source < b.Source; });
    return contributions;
}

} // namespace

std::span<std::string_view const> ImageFileExtensions()
{
    return Extensions;
}

std::optional<RgbImage> DecodeImage(std::span<std::uint8_t const> data, int box_width, int box_height)
{
    if (data.empty() || data.size() > MaxImageFileSize)
    {
        return std::nullopt;
    }
    if (IsJpeg(data))
    {
        return DecodeJpeg(data, box_width, box_height);
    }
    return DecodeOther(data);
}

std::optional<RgbImage> DecodeImageFile(std::filesystem::path const& path, int box_width, int box_height)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        return std::nullopt;
    }
    std::error_code ec;
    auto const size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > MaxImageFileSize)
    {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
    {
        return std::nullopt;
    }
    return DecodeImage(data, box_width, box_height);
}

ImageSize FitSize(int width, int height, int box_width, int box_height)
{
    std::int64_t const w = std::max(width, 1);
    std::int64_t const h = std::max(height, 1);
    std::int64_t const bw = std::max(box_width, 1);
    std::int64_t const bh = std::max(box_height, 1);
    ImageSize size;
    if (w * bh <= h * bw)
    {
        // The height limits.
        size.Height = static_cast<int>(bh);
        size.Width = static_cast<int>(std::clamp<std::int64_t>((w * bh + h / 2) / h, 1, bw));
    }
    else
    {
        size.Width = static_cast<int>(bw);
        size.Height = static_cast<int>(std::clamp<std::int64_t>((h * bw + w / 2) / w, 1, bh));
    }
    return size;
}

RgbImage ResizeImage(RgbImage const& image, int width, int height)
{
    RgbImage result;
    result.Width = std::max(width, 1);
    result.Height = std::max(height, 1);
    std::size_t const target_stride = static_cast<std::size_t>(result.Width) * 3;
    result.Pixels.assign(target_stride * static_cast<std::size_t>(result.Height), 0xFF);
    std::size_t const source_stride = static_cast<std::size_t>(image.Width) * 3;
    if (image.Width <= 0 || image.Height <= 0 ||
        image.Pixels.size() < source_stride * static_cast<std::size_t>(image.Height))
    {
        return result; // nothing to draw: white
    }

    auto const across = Contributions(image.Width, result.Width);
    auto const down = Contributions(image.Height, result.Height);

    // Each source row is resampled across once and added, weighted, into the target rows it
    // makes; only the target is held in floating point.
    std::vector<float> sums(result.Pixels.size(), 0.0F);
    std::vector<float> row(target_stride);
    std::size_t next = 0;
    for (int y = 0; y < image.Height && next < down.size(); ++y)
    {
        if (down[next].Source != y)
        {
            continue;
        }
        std::fill(row.begin(), row.end(), 0.0F);
        std::uint8_t const* source = image.Pixels.data() + static_cast<std::size_t>(y) * source_stride;
        for (auto const& c : across)
        {
            std::uint8_t const* pixel = source + static_cast<std::size_t>(c.Source) * 3;
            float* target = row.data() + static_cast<std::size_t>(c.Target) * 3;
            target[0] += c.Weight * pixel[0];
            target[1] += c.Weight * pixel[1];
            target[2] += c.Weight * pixel[2];
        }
        for (; next < down.size() && down[next].Source == y; ++next)
        {
            float* target = sums.data() + static_cast<std::size_t>(down[next].Target) * target_stride;
            float const weight = down[next].Weight;
            for (std::size_t i = 0; i < target_stride; ++i)
            {
                target[i] += weight * row[i];
            }
        }
    }
    for (std::size_t i = 0; i < sums.size(); ++i)
    {
        result.Pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sums[i]), 0L, 255L));
    }
    return result;
}

RgbImage FitImage(RgbImage const& image, int box_width, int box_height)
{
    ImageSize const size = FitSize(image.Width, image.Height, box_width, box_height);
    return ResizeImage(image, size.Width, size.Height);
}

namespace
{

struct JpegEncoder
{
    jpeg_compress_struct Info{};
    JpegError Error{};
    unsigned char* Buffer = nullptr; // libjpeg's memory destination, released with free()
    unsigned long Size = 0;

    JpegEncoder() = default;
    JpegEncoder(JpegEncoder const&) = delete;
    JpegEncoder& operator=(JpegEncoder const&) = delete;

    ~JpegEncoder()
    {
        std::free(Buffer);
    }
};

bool EncodeJpegInto(JpegEncoder& encoder, RgbImage const& image, int quality)
{
    jpeg_compress_struct& info = encoder.Info;
    SetUpErrors(encoder.Error);
    info.err = &encoder.Error.Manager;
    if (setjmp(encoder.Error.Jump) != 0)
    {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &encoder.Buffer, &encoder.Size);
    info.image_width = static_cast<JDIMENSION>(image.Width);
    info.image_height = static_cast<JDIMENSION>(image.Height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::size_t const stride = static_cast<std::size_t>(image.Width) * 3;
    while (info.next_scanline < info.image_height)
    {
        // libjpeg reads the row but takes it as non-const.
        JSAMPROW row = const_cast<std::uint8_t*>(image.Pixels.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> EncodeJpeg(RgbImage const& image, int quality)
{
    if (image.Width <= 0 || image.Height <= 0 || image.Width > MaxJpegSide || image.Height > MaxJpegSide ||
        image.Pixels.size() != static_cast<std::size_t>(image.Width) * static_cast<std::size_t>(image.Height) * 3)
    {
        return std::nullopt;
    }
    auto encoder = std::make_unique<JpegEncoder>();
    if (!EncodeJpegInto(*encoder, image, std::clamp(quality, 1, 100)) || encoder->Buffer == nullptr)
    {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(encoder->Buffer, encoder->Buffer + encoder->Size);
}

bool WriteJpegFile(RgbImage const& image, std::filesystem::path const& path, int quality)
{
    auto const bytes = EncodeJpeg(image, quality);
    if (!bytes)
    {
        return false;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<char const*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    file.close();
    return !file.fail();
}

} // namespace qx::platform
