// Cuts an MPEG audio stream (MPEG-1, MPEG-2 lower sampling frequencies, MPEG-2.5; Layers I to III)
// into whole frames for the music streaming server, which paces them by their bit rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qx
{

// The header's bits by number: the bytes read as one big-endian number, bit 0 its least
// significant bit. For a four-byte frame header bit 31 is the first bit of the first byte.
class TBitMask
{
public:
    explicit TBitMask(std::span<std::uint8_t const> bytes);

    // 0 or 1; 0 for a bit outside the bytes.
    int GetBit(int index) const;
    // Bits First to Last as an unsigned number, bit First the least significant; 0 when
    // Last < First. At most 32 bits: a wider range keeps its lowest 32.
    std::uint32_t GetBits(int first, int last) const;

private:
    std::vector<std::uint8_t> bytes_;
};

// The header's version field.
constexpr int MPEGVersion25 = 0;
constexpr int MPEGVersionReserved = 1;
constexpr int MPEGVersion2 = 2;
constexpr int MPEGVersion1 = 3;

// The header's layer field.
constexpr int MPEGLayerReserved = 0;
constexpr int MPEGLayer3 = 1;
constexpr int MPEGLayer2 = 2;
constexpr int MPEGLayer1 = 3;

constexpr std::size_t MP3HeaderSize = 4;

// The longest frame any valid header describes (MPEG-2.5 Layer II, 160 kbit/s at 8000 Hz, padded);
// a header can never make the reader hold more than this.
constexpr std::int32_t MaxMP3FrameLength = 2881;

// What a valid frame header says.
struct MP3FrameHeader
{
    int Version = 0;
    int Layer = 0;
    std::int32_t BitRate = 0; // kbit/s
    std::int32_t SampleRate = 0; // Hz
    int Padding = 0;
    std::int32_t FrameLength = 0; // bytes, header included

    bool operator==(MP3FrameHeader const&) const = default;
};

// | sync 11 | version 2 | layer 2 | protection 1 | bit-rate index 4 | sampling-rate index 2 |
// | padding 1 | private, mode, extension, copyright, original, emphasis 9 |  (32 bits, big-endian)
// nullopt for a wrong sync, a reserved version or layer, a free-format or invalid bit-rate index,
// or an invalid sampling-rate index.
std::optional<MP3FrameHeader> ParseHeader(std::span<std::uint8_t const, MP3HeaderSize> header);

// Where the reader takes its bytes from: a file, or the streaming server's feed.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    // Up to buffer.size() bytes; fewer does not mean the end, 0 does.
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
};

class TMP3FrameReader
{
public:
    // Stores the name; opens nothing until the first ReadFrame without a source.
    explicit TMP3FrameReader(std::string file_name);
    ~TMP3FrameReader();

    TMP3FrameReader(TMP3FrameReader const&) = delete;
    TMP3FrameReader& operator=(TMP3FrameReader const&) = delete;

    // The source to read instead of the file; the reader does not own it, and it must outlive the
    // reader's reads.
    void SetSource(ByteSource& source);

    // The next whole frame, header first, valid until the next call; nullopt at the end of the data
    // (a truncated last frame included). An ID3v2 tag at the start is skipped by its size, and
    // bytes that start no valid frame are passed over to the next frame sync. The first call
    // without a source opens FileName and throws EFOpenError when it cannot.
    std::optional<std::span<std::uint8_t const>> ReadFrame();

    std::string const& FileName() const
    {
        return file_name_;
    }

    // Of the last frame read.
    std::int32_t FrameLength() const
    {
        return header_.FrameLength;
    }

    std::int32_t BitRate() const
    {
        return header_.BitRate;
    }

    std::int32_t SampleRate() const
    {
        return header_.SampleRate;
    }

    int Version() const
    {
        return header_.Version;
    }

    int Layer() const
    {
        return header_.Layer;
    }

private:
    // Bytes put back in front of the source: read ahead while looking for a tag or a header.
    std::size_t ReadSome(std::span<std::uint8_t> buffer);
    // As many bytes as buffer holds, unless the data ends first; gives the number read.
    std::size_t ReadFully(std::span<std::uint8_t> buffer);
    void PutBack(std::span<std::uint8_t const> bytes);
    bool SkipID3v2Tags();
    bool Discard(std::uint64_t count);

    std::string file_name_;
    ByteSource* source_ = nullptr;
    std::unique_ptr<ByteSource> owned_source_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_pos_ = 0;
    bool started_ = false;
    MP3FrameHeader header_;
};

} // namespace qx
