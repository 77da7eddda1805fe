/*
 * Builds test audio and runs external encoder and decoder programs on it. SineWave writes a
 * 44-byte RIFF header followed by 16-bit samples, and CoverPicture writes a JPEG-framed block full
 * of bytes that look like MPEG frame headers. MakeTaggedMP3 writes both beside the target and
 * hands them to EncodeTaggedMP3. ExpectTheSameSound decodes the original and a streamed copy with
 * DecodedSound and compares the two decoded files byte for byte.
 */
#include "tests/support/mp3_samples.h"

#include <chrono>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "tests/support/file_text.h"

namespace qx::test
{

using namespace std::chrono_literals;

std::vector<std::uint8_t> SineWave(std::size_t samples, std::uint32_t rate)
{
    std::vector<std::uint8_t> wave;
    // Both helpers write little-endian, the byte order of RIFF fields.
    auto put32 = [&wave](std::uint32_t value)
    {
        for (int shift = 0; shift < 32; shift += 8)
        {
            wave.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    auto put16 = [&wave](std::uint16_t value)
    {
        wave.push_back(static_cast<std::uint8_t>(value));
        wave.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    // Each mono 16-bit sample takes two bytes. The 36 counts the header bytes after the RIFF size
    // field: "WAVE" (4), the fmt chunk (24) and the data chunk header (8). One second at 44100
    // gives data_size 88200 and a RIFF size of 88236.
    auto const data_size = static_cast<std::uint32_t>(samples * 2);
    wave.insert(wave.end(), { 'R', 'I', 'F', 'F' });
    put32(36 + data_size);
    wave.insert(wave.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(rate);
    // The byte rate is rate × 2 for 2-byte frames, and the next two fields are block align 2 and
    // 16 bits per sample.
    put32(rate * 2);
    put16(2);
    put16(16);
    wave.insert(wave.end(), { 'd', 'a', 't', 'a' });
    put32(data_size);
    for (std::size_t i = 0; i < samples; ++i)
    {
        // An amplitude of 10000 stays well inside the int16 range; the cast to uint16 keeps the
        // two's-complement bits of negative samples.
        auto const value = 10000.0 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate);
        put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    }
    return wave;
}

std::vector<std::uint8_t> CoverPicture()
{
    std::vector<std::uint8_t> picture{ 0xFF, 0xD8, 0xFF, 0xE0 };
    // 512 copies of the 10-byte group give 5120 bytes between the FF D8 start marker and the FF D9
    // end marker.
    for (int i = 0; i < 512; ++i)
    {
        // MPEG-1 Layer III 128 kbit/s and a reserved-layer header, between runs of 0xFF.
        picture.insert(picture.end(), { 0xFF, 0xFB, 0x90, 0x64, 0xFF, 0xFF, 0xF9, 0x90, 0x00, 0xFF });
    }
    picture.insert(picture.end(), { 0xFF, 0xD9 });
    return picture;
}

RunResult EncodeTaggedMP3(
    std::string const& lame,
    std::filesystem::path const& wave,
    std::filesystem::path const& picture,
    std::filesystem::path const& mp3,
    int bit_rate)
{
    // Asks for a constant bit rate, the title "Sine" and the picture embedded with --ti, allowing
    // the program 60 seconds.
    return RunProgram(
        lame,
        { "--quiet",
          "-b",
          std::to_string(bit_rate),
          "--cbr",
          "--tt",
          "Sine",
          "--ti",
          picture.string(),
          wave.string(),
          mp3.string() },
        60s);
}

RunResult MakeTaggedMP3(std::string const& lame, std::filesystem::path const& mp3, int seconds)
{
    // replace_extension swaps only the last extension: "song.mp3" gives "song.source.wav" and
    // "song.cover.jpg".
    auto const wave = std::filesystem::path{ mp3 }.replace_extension(".source.wav");
    auto const picture = std::filesystem::path{ mp3 }.replace_extension(".cover.jpg");
    WriteFile(wave, SineWave(static_cast<std::size_t>(seconds) * 44100, 44100));
    WriteFile(picture, CoverPicture());
    return EncodeTaggedMP3(lame, wave, picture, mp3, 128);
}

std::string DecodedSound(std::string const& mpg123, std::filesystem::path const& mp3)
{
    auto const wave = std::filesystem::path{ mp3 }.replace_extension(".decoded.wav");
    // The decoded file goes beside the input, so two inputs with different names decode into
    // different files.
    auto const result = RunProgram(mpg123, { "--quiet", "-w", wave.string(), mp3.string() }, 60s);
    EXPECT_EQ(result.Status, 0) << result.Output;
    return result.Status == 0 ? ReadFile(wave) : std::string{};
}

void ExpectTheSameSound(
    std::string const& mpg123,
    std::filesystem::path const& mp3,
    int seconds,
    std::vector<std::uint8_t> const& body,
    std::filesystem::path const& streamed)
{
    // ASSERT leaves this function at once on an empty body, so body[0] below is never read out of
    // range.
    ASSERT_FALSE(body.empty());
    // An ID3v2 tag begins with "ID3", so 0xFF first means the stream starts at a frame sync.
    EXPECT_EQ(body[0], 0xFF) << "the tag is not sent";
    WriteFile(streamed, body);
    auto const expected = DecodedSound(mpg123, mp3);
    // The decoded file must exceed seconds × 44100 × 2 bytes, the size of the PCM alone: for 3
    // seconds, more than 264600.
    EXPECT_GT(expected.size(), static_cast<std::size_t>(seconds) * 44100 * 2);
    EXPECT_EQ(DecodedSound(mpg123, streamed), expected);
}

} // namespace qx::test
