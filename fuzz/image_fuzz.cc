// Pictures reach this machine from peers (downloads, uploads) and are then decoded for
// thumbnails: every decoder must survive any bytes, within its size and memory limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/image.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    if (auto const picture = qx::platform::DecodeImage(bytes, 96, 96))
    {
        auto const fitted = qx::platform::FitImage(*picture, 32, 32);
        (void)qx::platform::EncodeJpeg(fitted, 90);
    }
    // Only a JPEG decodes at a scale the box picks; any other format would decode the same
    // picture again, at the cost of the largest picture allowed when a few bytes claim it.
    bool const jpeg = size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
    if (jpeg)
    {
        (void)qx::platform::DecodeImage(bytes);
    }
    return 0;
}
