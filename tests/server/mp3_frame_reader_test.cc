/*
 * Tests MP3 frame header decoding, the bit-field reader and the frame reader that cuts a byte
 * stream into whole frames. Helpers turn a header word into its four stream bytes, build a frame
 * of the length the parser gives that word, wrap bodies in ID3v2 tags and drain a reader fed by a
 * ChunkedByteSource with a chosen read size. Most tests give the reader a source through
 * SetSource; the file tests let it open the named file itself. The last test needs the lame
 * encoder on the path and skips without it.
 */
#include "server/mp3_frame_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utils.h"
#include "tests/support/child_process.h"
#include "tests/support/chunked_byte_source.h"
#include "tests/support/file_text.h"
#include "tests/support/mp3_samples.h"
#include "tests/support/sandbox.h"
#include "tests/support/session_bus.h"

namespace qx
{

// Found by argument-dependent lookup, so gtest prints headers readably when an EXPECT_EQ on
// optional headers fails.
void PrintTo(MP3FrameHeader const& header, std::ostream* out)
{
    *out << "version " << header.Version << ", layer " << header.Layer << ", " << header.BitRate << " kbit/s, "
         << header.SampleRate << " Hz, padding " << header.Padding << ", " << header.FrameLength << " bytes";
}

namespace
{

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using test::ChunkedByteSource;

std::array<std::uint8_t, 4> HeaderBytes(std::uint32_t word)
{
    // Most significant byte first, the order a header has in a stream: 0xFFFB9064 becomes FF FB 90
    // 64.
    return { static_cast<std::uint8_t>(word >> 24),
             static_cast<std::uint8_t>(word >> 16),
             static_cast<std::uint8_t>(word >> 8),
             static_cast<std::uint8_t>(word) };
}

// A whole frame for a valid header word; the body holds 0xFF bytes and even copies of the header,
// which must not matter when frames are cut by their length.
Bytes Frame(std::uint32_t word)
{
    auto const header = HeaderBytes(word);
    auto const parsed = ParseHeader(header);
    EXPECT_TRUE(parsed.has_value()) << std::hex << word;
    Bytes frame(header.begin(), header.end());
    // A word that fails to parse yields only its four header bytes, after the EXPECT above has
    // already failed the test.
    for (std::size_t i = frame.size(); i < static_cast<std::size_t>(parsed ? parsed->FrameLength : 4); ++i)
    {
        // The bytes depend on the position, so a frame cut at the wrong offset never compares
        // equal to the one built here.
        frame.push_back(i % 5 == 0 ? 0xFF : static_cast<std::uint8_t>(header[i % 4] ^ (i & 0x0F)));
    }
    return frame;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (auto const& part : parts)
    {
        // Parts are appended in the order given, with nothing between them.
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// An ID3v2.3 tag: 10-byte header with a synchsafe size, then Body.
Bytes ID3v2Tag(Bytes const& body, std::uint8_t flags = 0, std::uint32_t size_field = UINT32_MAX)
{
    // UINT32_MAX means "use the body's length"; any other value writes a size that need not match
    // the body, as the over-long tag case needs.
    auto const size = size_field == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : size_field;
    // The last four bytes are synchsafe, seven bits each: a size of 200 is written 0, 0, 1, 0x48.
    Bytes tag = { 'I',
                  'D',
                  '3',
                  3,
                  0,
                  flags,
                  static_cast<std::uint8_t>((size >> 21) & 0x7F),
                  static_cast<std::uint8_t>((size >> 14) & 0x7F),
                  static_cast<std::uint8_t>((size >> 7) & 0x7F),
                  static_cast<std::uint8_t>(size & 0x7F) };
    tag.insert(tag.end(), body.begin(), body.end());
    return tag;
}

// Every frame the reader returns, copied.
std::vector<Bytes> ReadAll(TMP3FrameReader& reader)
{
    std::vector<Bytes> frames;
    while (auto const frame = reader.ReadFrame())
    {
        // The span returned must be exactly as long as the FrameLength the reader reports for it.
        EXPECT_EQ(frame->size(), static_cast<std::size_t>(reader.FrameLength()));
        frames.emplace_back(frame->begin(), frame->end());
    }
    return frames;
}

std::vector<Bytes> ReadAll(Bytes const& bytes, std::size_t chunk = SIZE_MAX)
{
    ChunkedByteSource source(bytes, chunk);
    // The name is never opened here because a source is set before the first read.
    TMP3FrameReader reader("unused.mp3");
    reader.SetSource(source);
    auto frames = ReadAll(reader);
    // Once the reader has returned nothing, a further call must also return nothing.
    EXPECT_FALSE(reader.ReadFrame().has_value()) << "the end stays the end";
    return frames;
}

// Layer III at MPEG-1 is 144 × bit rate / sample rate: 144 × 128000 / 44100 = 417.96, cut to 417;
// the padding bit adds one byte.
constexpr std::uint32_t MPEG1Layer3 = 0xFFFB9064; // 128 kbit/s, 44100 Hz: 417 bytes
constexpr std::uint32_t MPEG1Layer3Padded = 0xFFFB9264; // 418 bytes
constexpr std::uint32_t MPEG2Layer3 = 0xFFF38000; // 64 kbit/s, 22050 Hz: 208 bytes
constexpr std::uint32_t MPEG25Layer1 = 0xFFE71000; // 32 kbit/s, 11025 Hz: 136 bytes

TEST(BitMaskTest, ReadsTheFieldsOfAFrameHeader)
{
    // Bit 0 is the least significant bit of the big-endian word: bits 21–31 are the eleven sync
    // bits, 19–20 the version, 17–18 the layer, 16 the protection bit, 12–15 the bit-rate index,
    // 10–11 the sampling index and 9 the padding.
    TBitMask const mask(HeaderBytes(MPEG1Layer3));
    EXPECT_EQ(mask.GetBits(21, 31), 2047u);
    EXPECT_EQ(mask.GetBits(19, 20), 3u);
    EXPECT_EQ(mask.GetBits(17, 18), 1u);
    EXPECT_EQ(mask.GetBits(12, 15), 9u);
    EXPECT_EQ(mask.GetBits(10, 11), 0u);
    EXPECT_EQ(mask.GetBit(9), 0);
    EXPECT_EQ(mask.GetBits(0, 31), MPEG1Layer3);
    EXPECT_EQ(mask.GetBit(16), 1);
    // A reversed range and bit numbers outside 0–31 read as zero instead of failing.
    EXPECT_EQ(mask.GetBits(5, 4), 0u) << "Last below First";
    EXPECT_EQ(mask.GetBit(32), 0) << "past the bytes";
    EXPECT_EQ(mask.GetBit(-1), 0);
}

struct HeaderCase
{
    std::uint32_t Word;
    // Empty when ParseHeader must reject the word.
    std::optional<MP3FrameHeader> Expected;
};

MP3FrameHeader Header(
    int version,
    int layer,
    std::int32_t bit_rate,
    std::int32_t sample_rate,
    int padding,
    std::int32_t length)
{
    return { version, layer, bit_rate, sample_rate, padding, length };
}

TEST(MP3FrameHeaderTest, DecodesEveryVersionAndLayer)
{
    HeaderCase const cases[] = {
        { 0xFFFB9064, Header(MPEGVersion1, MPEGLayer3, 128, 44100, 0, 417) },
        { 0xFFFB9264, Header(MPEGVersion1, MPEGLayer3, 128, 44100, 1, 418) },
        { 0xFFFA9064, Header(MPEGVersion1, MPEGLayer3, 128, 44100, 0, 417) }, // with CRC
        { 0xFFFBE8C4, Header(MPEGVersion1, MPEGLayer3, 320, 32000, 0, 1440) },
        { 0xFFFDA400, Header(MPEGVersion1, MPEGLayer2, 192, 48000, 0, 576) },
        { 0xFFFDE800, Header(MPEGVersion1, MPEGLayer2, 384, 32000, 0, 1728) },
        { 0xFFFFC400, Header(MPEGVersion1, MPEGLayer1, 384, 48000, 0, 384) },
        { 0xFFFF1200, Header(MPEGVersion1, MPEGLayer1, 32, 44100, 1, 36) },
        { 0xFFF38000, Header(MPEGVersion2, MPEGLayer3, 64, 22050, 0, 208) },
        { 0xFFF38200, Header(MPEGVersion2, MPEGLayer3, 64, 22050, 1, 209) },
        { 0xFFF3E400, Header(MPEGVersion2, MPEGLayer3, 160, 24000, 0, 480) },
        { 0xFFF5E400, Header(MPEGVersion2, MPEGLayer2, 160, 24000, 0, 960) },
        { 0xFFF7EA00, Header(MPEGVersion2, MPEGLayer1, 256, 16000, 1, 772) },
        { 0xFFE31800, Header(MPEGVersion25, MPEGLayer3, 8, 8000, 0, 72) },
        { 0xFFE3E400, Header(MPEGVersion25, MPEGLayer3, 160, 12000, 0, 960) },
        { 0xFFE5EA00, Header(MPEGVersion25, MPEGLayer2, 160, 8000, 1, 2881) },
        { 0xFFE71000, Header(MPEGVersion25, MPEGLayer1, 32, 11025, 0, 136) },
        { 0xFFFBF064, std::nullopt }, // bit-rate index 15
        { 0xFFFB0064, std::nullopt }, // bit-rate index 0: free format
        { 0xFFFB9C64, std::nullopt }, // sampling-rate index 3
        { 0xFFEB9064, std::nullopt }, // version 1 (reserved)
        { 0xFFF99064, std::nullopt }, // layer 0 (reserved)
        { 0xFFDB9064, std::nullopt }, // sync one bit short
        { 0x7FFB9064, std::nullopt },
        { 0x00000000, std::nullopt },
    };
    for (auto const& [word, expected] : cases)
    {
        EXPECT_EQ(ParseHeader(HeaderBytes(word)), expected) << std::hex << word;
    }
}

TEST(MP3FrameHeaderTest, NoHeaderDescribesAFrameOutsideTheBounds)
{
    std::int32_t longest = 0;
    for (std::uint32_t fields = 0; fields < (1u << 11); ++fields)
    {
        // Version, layer, bit-rate index, sampling-rate index and padding in every combination.
        std::uint32_t const word = 0xFFE00000u | ((fields >> 7) << 17) | (((fields >> 3) & 0x0F) << 12) |
            (((fields >> 1) & 0x03) << 10) | ((fields & 1) << 9);
        if (auto const parsed = ParseHeader(HeaderBytes(word)))
        {
            // The shortest legal frame, MPEG-2 Layer III at 8 kbit/s and 24000 Hz, is 72 × 8000 /
            // 24000 = 24 bytes.
            EXPECT_GE(parsed->FrameLength, 24) << std::hex << word;
            longest = std::max(longest, parsed->FrameLength);
        }
    }
    // MaxMP3FrameLength must equal the largest length any accepted header gives, not just lie
    // above it.
    EXPECT_EQ(longest, MaxMP3FrameLength);
}

TEST(MP3FrameReaderTest, CutsFramesByTheirLengthWhateverTheReadSizes)
{
    auto const frames = std::vector<Bytes>{ Frame(MPEG1Layer3),
                                            Frame(MPEG1Layer3Padded),
                                            Frame(MPEG2Layer3),
                                            Frame(MPEG25Layer1),
                                            Frame(0xFFE5EA00) };
    auto const stream = Join({ frames[0], frames[1], frames[2], frames[3], frames[4] });
    // SIZE_MAX serves everything in one read; 1, 3 and 100 byte reads split both headers and
    // bodies across reads.
    for (std::size_t const chunk : { SIZE_MAX, std::size_t{ 1 }, std::size_t{ 3 }, std::size_t{ 100 } })
    {
        EXPECT_EQ(ReadAll(stream, chunk), frames) << chunk;
    }
}

TEST(MP3FrameReaderTest, KeepsTheFieldsOfTheLastFrame)
{
    ChunkedByteSource source(Join({ Frame(MPEG1Layer3), Frame(MPEG2Layer3) }));
    TMP3FrameReader reader("song.mp3");
    reader.SetSource(source);
    ASSERT_TRUE(reader.ReadFrame().has_value());
    // The accessors describe the frame just returned and change with each ReadFrame.
    EXPECT_EQ(reader.FrameLength(), 417);
    EXPECT_EQ(reader.BitRate(), 128);
    EXPECT_EQ(reader.SampleRate(), 44100);
    EXPECT_EQ(reader.Version(), MPEGVersion1);
    EXPECT_EQ(reader.Layer(), MPEGLayer3);
    ASSERT_TRUE(reader.ReadFrame().has_value());
    EXPECT_EQ(reader.FrameLength(), 208);
    EXPECT_EQ(reader.BitRate(), 64);
    EXPECT_EQ(reader.SampleRate(), 22050);
    EXPECT_EQ(reader.Version(), MPEGVersion2);
    EXPECT_EQ(reader.FileName(), "song.mp3");
}

TEST(MP3FrameReaderTest, FindsTheNextFrameAfterBytesThatStartNone)
{
    auto const a = Frame(MPEG1Layer3);
    auto const b = Frame(MPEG2Layer3);
    auto const c = Frame(MPEG25Layer1);
    Bytes const free_format = { 0xFF, 0xFB, 0x00, 0x64, 0x00, 0x00, 0x00 };
    Bytes const reserved = { 0xFF, 0xEB, 0x90, 0x64, 0xFF, 0xF9, 0x90, 0x64 };
    // A rejected header whose own bytes hold the real sync: FF FF FB 90 64 ...
    Bytes const sync_inside = { 0x12, 0xFF };
    // A header with bit-rate index 15, one with sampling index 3, then a stray byte before the
    // next real frame.
    Bytes const bad_indexes = { 0xFF, 0xFB, 0xF0, 0x64, 0xFF, 0xFB, 0x9C, 0x64, 0x00 };
    EXPECT_EQ(ReadAll(Join({ free_format, a, reserved, b, bad_indexes, c })), (std::vector<Bytes>{ a, b, c }));
    EXPECT_EQ(ReadAll(Join({ sync_inside, a, sync_inside, b })), (std::vector<Bytes>{ a, b }));
    EXPECT_EQ(ReadAll(Join({ sync_inside, a, sync_inside, b }), 1), (std::vector<Bytes>{ a, b }));
}

TEST(MP3FrameReaderTest, ATruncatedLastFrameIsNotReturned)
{
    auto const a = Frame(MPEG1Layer3);
    auto const b = Frame(MPEG1Layer3Padded);
    // 200 of the padded frame's 418 bytes; the other tails stop after its header and inside its
    // header.
    Bytes const half(b.begin(), b.begin() + 200);
    Bytes const header_only(b.begin(), b.begin() + 4);
    Bytes const part_header(b.begin(), b.begin() + 2);
    for (auto const& tail : { half, header_only, part_header })
    {
        EXPECT_EQ(ReadAll(Join({ a, tail })), std::vector<Bytes>{ a }) << tail.size();
        // Read in seven-byte pieces, so the tails end part-way through a read as well.
        EXPECT_EQ(ReadAll(Join({ a, tail }), 7), std::vector<Bytes>{ a }) << tail.size();
    }
}

TEST(MP3FrameReaderTest, DataWithoutAFrameEndsAfterReadingItAll)
{
    // Sync bytes only: each one starts a header with bit-rate index 15.
    Bytes const garbage(5000, 0xFF);
    ChunkedByteSource source(garbage, 13);
    TMP3FrameReader reader("x");
    reader.SetSource(source);
    EXPECT_FALSE(reader.ReadFrame().has_value());
    // The reader gives up only after taking every byte the source had.
    EXPECT_EQ(source.Position(), garbage.size());
    // Empty input gives no frames and no error.
    EXPECT_TRUE(ReadAll({}).empty());
}

TEST(MP3FrameReaderTest, SkipsID3v2TagsAtTheStartByTheirSize)
{
    auto const a = Frame(MPEG1Layer3);
    auto const b = Frame(MPEG2Layer3);
    // A picture's bytes: sync bytes, and a frame header whose frame would swallow the real first one.
    auto picture = Join({ Bytes{ 0xFF, 0xD8, 0xFF, 0xE0 }, Frame(0xFFFDE800), Bytes{ 0xFF, 0xD9, 0xFF } });
    // Flag 0x10 announces a ten-byte footer, which lies outside the size field and has to be
    // skipped as well.
    auto const with_footer = Join({ ID3v2Tag(picture, 0x10), Bytes{ '3', 'D', 'I', 4, 0, 0x10, 0, 0, 0, 0 } });
    struct Case
    {
        char const* What;
        Bytes Stream;
        std::vector<Bytes> Frames;
    } const cases[] = {
        { "one tag", Join({ ID3v2Tag(picture), a, b }), { a, b } },
        { "a tag with a footer", Join({ with_footer, a, b }), { a, b } },
        { "two tags", Join({ ID3v2Tag(picture), ID3v2Tag({ 0, 0, 0 }), a, b }), { a, b } },
        { "an empty tag", Join({ ID3v2Tag({}), a }), { a } },
        { "a tag longer than the data", ID3v2Tag(Join({ picture, a }), 0, 100000), {} },
        { "a tag at the end only", Join({ a, ID3v2Tag({ 1, 2, 3 }) }), { a } },
        // Not a tag (a size byte with its high bit set): searched through like any other bytes.
        { "a broken tag header", Join({ Bytes{ 'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0, 0xFF }, a }), { a } },
    };
    for (auto const& [what, stream, frames] : cases)
    {
        EXPECT_EQ(ReadAll(stream), frames) << what;
        EXPECT_EQ(ReadAll(stream, 3), frames) << what;
    }
}

// Writes test files into the sandbox's home directory and returns their path as a string.
class MP3FrameReaderFileTest : public ::testing::Test
{
protected:
    std::string WriteFile(std::string const& name, Bytes const& bytes)
    {
        auto const path = sandbox_.Home() / name;
        test::WriteFile(path, bytes);
        return path.string();
    }

    test::Sandbox sandbox_;
};

TEST_F(MP3FrameReaderFileTest, ReadsTheNamedFileWithoutASource)
{
    auto const a = Frame(MPEG1Layer3);
    auto const b = Frame(MPEG1Layer3Padded);
    // The tag body starts with sync bytes that are skipped with the tag.
    TMP3FrameReader reader(WriteFile("song.mp3", Join({ ID3v2Tag({ 0xFF, 0xFB }), a, b })));
    EXPECT_EQ(ReadAll(reader), (std::vector<Bytes>{ a, b }));
}

TEST_F(MP3FrameReaderFileTest, AFileThatCannotBeOpenedIsAnError)
{
    TMP3FrameReader reader((sandbox_.Home() / "missing.mp3").string());
    // Construction with a missing path succeeds; the open failure is raised by the first
    // ReadFrame.
    EXPECT_THROW(reader.ReadFrame(), EFOpenError);
}

// A real encoder's output: an ID3v2 tag with a picture whose bytes hold frame headers, the
// encoder's information frame, then the audio frames of two seconds at 128 kbit/s.
TEST_F(MP3FrameReaderFileTest, CountsTheFramesOfARealEncodersFile)
{
    auto const lame = test::FindProgram("lame");
    if (lame.empty())
    {
        GTEST_SKIP() << "lame is not installed";
    }
    // Two seconds at 44100 Hz; a Layer III frame at MPEG-1 holds 1152 samples.
    constexpr std::size_t Samples = 88200;
    constexpr std::size_t SamplesPerFrame = 1152;
    auto const wave = WriteFile("sine.wav", test::SineWave(Samples, 44100));
    // Picture bytes holding whole frame headers, which must stay inside the tag the reader skips.
    auto const picture = WriteFile(
        "cover.jpg",
        Join({ Bytes{ 0xFF, 0xD8, 0xFF, 0xE0 }, Frame(0xFFFDE800), Frame(MPEG1Layer3), Bytes{ 0xFF, 0xD9 } }));
    auto const mp3 = (sandbox_.Home() / "sine.mp3").string();
    auto const result = test::EncodeTaggedMP3(lame, wave, picture, mp3, 128);
    ASSERT_EQ(result.Status, 0) << result.Output;

    TMP3FrameReader reader(mp3);
    auto const frames = ReadAll(reader);
    for (auto const& frame : frames)
    {
        // Every frame read, the information frame included, must carry the same header fields.
        auto const parsed = ParseHeader(std::span{ frame }.first<4>());
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->Version, MPEGVersion1);
        EXPECT_EQ(parsed->Layer, MPEGLayer3);
        EXPECT_EQ(parsed->BitRate, 128);
        EXPECT_EQ(parsed->SampleRate, 44100);
    }
    // The samples, plus the information frame and the encoder's delay and padding.
    auto const audio_frames = (Samples + SamplesPerFrame - 1) / SamplesPerFrame;
    EXPECT_GE(frames.size(), audio_frames + 1);
    EXPECT_LE(frames.size(), audio_frames + 4);
}

} // namespace
} // namespace qx
