// Bytes in memory as a ByteSource that hands them out at most Chunk at a time, as a network feed
// does. Header-only, so the fuzz targets (which build without the test support library) use it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "server/mp3_frame_reader.h"

namespace qx::test
{

class ChunkedByteSource : public ByteSource
{
public:
    explicit ChunkedByteSource(std::span<std::uint8_t const> bytes, std::size_t chunk = SIZE_MAX)
        : bytes_(bytes.begin(), bytes.end())
        , chunk_(chunk)
    {
    }

    std::size_t Read(std::span<std::uint8_t> buffer) override
    {
        auto const count = std::min({ buffer.size(), chunk_, bytes_.size() - position_ });
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
        position_ += count;
        return count;
    }

    std::size_t Position() const
    {
        return position_;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t chunk_;
    std::size_t position_ = 0;
};

} // namespace qx::test
