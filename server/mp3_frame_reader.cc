/*
 * Cuts a byte stream into MPEG audio frames: TMP3FrameReader reads from a ByteSource (its own
 * FileByteSource unless SetSource gave one), skips leading ID3v2 tags, then scans for a 0xFF byte
 * and lets ParseHeader decide whether the next four bytes start a frame. ParseHeader reads the
 * header's bit fields through TBitMask and looks the bit rate and sampling rate up in the tables
 * below. Bytes read ahead but not used go into a put-back buffer that ReadSome serves before the
 * source, so the tag skip and the sync search never lose data.
 */
#include "server/mp3_frame_reader.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "core/utils.h"

namespace qx
{
namespace
{

// kbit/s by bit-rate index (0 free format, 15 invalid: both rejected).
using BitRateRow = std::array<std::int32_t, 16>;
constexpr BitRateRow MPEG1Layer1 = { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0 };
constexpr BitRateRow MPEG1Layer2 = { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0 };
constexpr BitRateRow MPEG1Layer3 = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
constexpr BitRateRow MPEG2Layer1 = { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0 };
constexpr BitRateRow MPEG2Layers23 = { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0 };

// Hz by sampling-rate index (3 invalid), for MPEG-2.5, MPEG-2 and MPEG-1.
constexpr std::array<std::int32_t, 3> SampleRates25 = { 11025, 12000, 8000 };
constexpr std::array<std::int32_t, 3> SampleRates2 = { 22050, 24000, 16000 };
constexpr std::array<std::int32_t, 3> SampleRates1 = { 44100, 48000, 32000 };

std::int32_t BitRateFor(int version, int layer, std::uint32_t index)
{
    BitRateRow const* row = nullptr;
    if (version == MPEGVersion1)
    {
        row = layer == MPEGLayer1 ? &MPEG1Layer1 : layer == MPEGLayer2 ? &MPEG1Layer2 : &MPEG1Layer3;
    }
    else
    {
        row = layer == MPEGLayer1 ? &MPEG2Layer1 : &MPEG2Layers23;
    }
    // The index comes from four bits, so it is always 0 to 15 and within the 16-entry row.
    return (*row)[index];
}

std::int32_t SampleRateFor(int version, std::uint32_t index)
{
    // Index 3 is the invalid one; 0 makes ParseHeader reject the header.
    if (index >= SampleRates1.size())
    {
        return 0;
    }
    switch (version)
    {
    case MPEGVersion25:
        return SampleRates25[index];
    case MPEGVersion2:
        return SampleRates2[index];
    case MPEGVersion1:
        return SampleRates1[index];
    default:
        return 0;
    }
}

// | "ID3" | major u8 | revision u8 | flags u8 | size: 4 x 7 bits, big-endian |  (10 bytes)
// The size counts the bytes after this header, less the 10-byte footer that flag 0x10 announces.
constexpr std::size_t ID3v2HeaderSize = 10;
constexpr std::uint8_t ID3v2FooterFlag = 0x10;
constexpr std::size_t ID3v2FooterSize = 10;

std::optional<std::uint64_t> ID3v2TagRest(std::span<std::uint8_t const, ID3v2HeaderSize> header)
{
    // A version or revision byte of 0xFF is not a tag, so these bytes go back to the sync search.
    if (header[0] != 'I' || header[1] != 'D' || header[2] != '3' || header[3] == 0xFF || header[4] == 0xFF)
    {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    // Each size byte carries 7 bits and must keep its top bit clear; bytes 00 00 02 01 give (2 <<
    // 7) | 1 = 257.
    for (std::size_t i = 6; i < ID3v2HeaderSize; ++i)
    {
        if (header[i] >= 0x80)
        {
            return std::nullopt;
        }
        size = (size << 7) | header[i];
    }
    if ((header[5] & ID3v2FooterFlag) != 0)
    {
        size += ID3v2FooterSize;
    }
    return size;
}

// Read errors end the data, as its end does.
class FileByteSource : public ByteSource
{
public:
    // Only Read catches errors: a failure to open here leaves ReadFrame as an exception.
    explicit FileByteSource(std::string const& file_name)
        : file_(file_name, TQxFileStream::ModeOpenRead)
    {
    }

    std::size_t Read(std::span<std::uint8_t> buffer) override
    {
        try
        {
            return file_.Read(buffer);
        }
        catch (std::system_error const&)
        {
            return 0;
        }
    }

private:
    TQxFileStream file_;
};

} // namespace

TBitMask::TBitMask(std::span<std::uint8_t const> bytes)
    : bytes_(bytes.begin(), bytes.end())
{
}

int TBitMask::GetBit(int index) const
{
    // Out-of-range bits read as 0, so a short byte span never reads past its end.
    if (index < 0 || static_cast<std::size_t>(index) >= bytes_.size() * 8)
    {
        return 0;
    }
    // Bit 0 is in the last byte. In four bytes, bit 31 is bit 7 of byte 0, and bit 9 is bit 1 of
    // byte 2.
    auto const byte = bytes_[bytes_.size() - 1 - static_cast<std::size_t>(index) / 8];
    return (byte >> (index % 8)) & 1;
}

std::uint32_t TBitMask::GetBits(int first, int last) const
{
    if (last < first)
    {
        return 0;
    }
    // Clamping keeps at most 32 bits, so the shifts below cannot lose any.
    last = std::min(last, first + 31);
    std::uint32_t value = 0;
    for (int index = last; index >= first; --index)
    {
        // Reads from the highest bit down, so bit First ends lowest: GetBits(19, 20) gives bit20 *
        // 2 + bit19.
        value = (value << 1) | static_cast<std::uint32_t>(GetBit(index));
    }
    return value;
}

std::optional<MP3FrameHeader> ParseHeader(std::span<std::uint8_t const, MP3HeaderSize> header)
{
    TBitMask const bits(header);
    // Bits 21 to 31 are the whole first byte plus the top three bits of the second, and all must
    // be set.
    if (bits.GetBits(21, 31) != 0x7FF)
    {
        return std::nullopt;
    }
    MP3FrameHeader parsed;
    parsed.Version = static_cast<int>(bits.GetBits(19, 20));
    parsed.Layer = static_cast<int>(bits.GetBits(17, 18));
    if (parsed.Version == MPEGVersionReserved || parsed.Layer == MPEGLayerReserved)
    {
        return std::nullopt;
    }
    parsed.BitRate = BitRateFor(parsed.Version, parsed.Layer, bits.GetBits(12, 15));
    parsed.SampleRate = SampleRateFor(parsed.Version, bits.GetBits(10, 11));
    if (parsed.BitRate == 0 || parsed.SampleRate == 0)
    {
        return std::nullopt;
    }
    parsed.Padding = bits.GetBit(9);
    // Bytes per frame: samples per frame / 8 x bit rate / sampling rate. Layer I counts in
    // four-byte slots (384 samples), Layer III of the lower sampling frequencies has 576 samples,
    // the others 1152.
    if (parsed.Layer == MPEGLayer1)
    {
        parsed.FrameLength = (12000 * parsed.BitRate / parsed.SampleRate + parsed.Padding) * 4;
    }
    else if (parsed.Layer == MPEGLayer3 && parsed.Version != MPEGVersion1)
    {
        parsed.FrameLength = 72000 * parsed.BitRate / parsed.SampleRate + parsed.Padding;
    }
    else
    {
        // For example, 128 kbit/s at 44100 Hz gives 18432000 / 44100 = 417 bytes after truncation,
        // or 418 with padding.
        parsed.FrameLength = 144000 * parsed.BitRate / parsed.SampleRate + parsed.Padding;
    }
    return parsed;
}

TMP3FrameReader::TMP3FrameReader(std::string file_name)
    : file_name_(std::move(file_name))
{
    // MaxMP3FrameLength is the longest length any header can give, so the resize in ReadFrame
    // never reallocates.
    frame_.reserve(MaxMP3FrameLength);
}

TMP3FrameReader::~TMP3FrameReader() = default;

void TMP3FrameReader::SetSource(ByteSource& source)
{
    source_ = &source;
}

std::optional<std::span<std::uint8_t const>> TMP3FrameReader::ReadFrame()
{
    if (source_ == nullptr)
    {
        // Created lazily on the first call, so a source given by SetSource before then means the
        // file is never opened.
        owned_source_ = std::make_unique<FileByteSource>(file_name_);
        source_ = owned_source_.get();
    }
    if (!started_)
    {
        started_ = true;
        // Tags are skipped only once, at the very start. A tag cut short by the end of the data
        // ends the stream.
        if (!SkipID3v2Tags())
        {
            return std::nullopt;
        }
    }
    for (;;)
    {
        std::uint8_t byte = 0;
        // Every byte before a 0xFF is dropped. Running out of data while searching ends the
        // stream.
        do
        {
            if (ReadSome({ &byte, 1 }) == 0)
            {
                return std::nullopt;
            }
        } while (byte != 0xFF);

        // The first byte is the 0xFF just found; only the three bytes after it are read.
        std::array<std::uint8_t, MP3HeaderSize> header = { 0xFF };
        auto const rest = std::span{ header }.subspan(1);
        if (ReadFully(rest) != rest.size())
        {
            return std::nullopt;
        }
        auto const parsed = ParseHeader(header);
        if (!parsed)
        {
            // The real sync may lie within the three bytes just read: search on from there.
            PutBack(rest);
            continue;
        }
        header_ = *parsed;
        // Copies the header and then grows the vector to the full length, so the body is read in
        // place just after the header.
        frame_.assign(header.begin(), header.end());
        frame_.resize(static_cast<std::size_t>(parsed->FrameLength));
        auto const body = std::span{ frame_ }.subspan(MP3HeaderSize);
        // A short last frame is not returned; the stream ends there.
        if (ReadFully(body) != body.size())
        {
            return std::nullopt;
        }
        // The span points into frame_, which the next call overwrites.
        return std::span<std::uint8_t const>{ frame_ };
    }
}

std::size_t TMP3FrameReader::ReadSome(std::span<std::uint8_t> buffer)
{
    // Put-back bytes are served on their own, even if the buffer could hold more; ReadFully loops
    // to fill the rest from the source.
    if (pending_pos_ < pending_.size())
    {
        auto const count = std::min(buffer.size(), pending_.size() - pending_pos_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), count, buffer.begin());
        pending_pos_ += count;
        return count;
    }
    return source_->Read(buffer);
}

std::size_t TMP3FrameReader::ReadFully(std::span<std::uint8_t> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size())
    {
        auto const count = ReadSome(buffer.subspan(done));
        if (count == 0)
        {
            break;
        }
        done += count;
    }
    return done;
}

void TMP3FrameReader::PutBack(std::span<std::uint8_t const> bytes)
{
    // The new bytes go in front of the unread ones: if 07 08 are pending and A B C is put back,
    // the next reads give A B C 07 08.
    std::vector<std::uint8_t> pending(bytes.begin(), bytes.end());
    pending.insert(pending.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_), pending_.end());
    pending_ = std::move(pending);
    pending_pos_ = 0;
}

// Tags may follow each other; whatever follows the last one is put back for the sync search.
bool TMP3FrameReader::SkipID3v2Tags()
{
    for (;;)
    {
        std::array<std::uint8_t, ID3v2HeaderSize> header{};
        auto const count = ReadFully(header);
        // Fewer than ten bytes, as in a very short stream, can never be a tag.
        auto const rest = count == header.size() ? ID3v2TagRest(header) : std::nullopt;
        if (!rest)
        {
            // Whatever was read and is not a tag goes back to the sync search, including a short
            // remainder.
            PutBack(std::span{ header }.first(count));
            return true;
        }
        if (!Discard(*rest))
        {
            return false;
        }
    }
}

// Read and dropped, not sought: the streaming server's feed cannot seek.
bool TMP3FrameReader::Discard(std::uint64_t count)
{
    std::array<std::uint8_t, 1024> scratch{};
    while (count > 0)
    {
        // Uses ReadSome, so bytes that were put back are dropped before the source is read.
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
        auto const got = ReadSome(std::span{ scratch }.first(want));
        if (got == 0)
        {
            return false;
        }
        count -= got;
    }
    return true;
}

} // namespace qx
