// Sound for the music tests: generated PCM in a WAVE file, a cover picture whose bytes look like
// frame headers, and the Debian encoder and decoder (lame, mpg123) run on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace qx::test
{

// 16-bit mono PCM of a 440 Hz tone in a RIFF WAVE file.
std::vector<std::uint8_t> SineWave(std::size_t samples, std::uint32_t rate);

// A JPEG-framed picture full of 0xFF bytes and MPEG frame headers: a reader that looks for frame
// syncs inside a tag instead of skipping it finds plenty.
std::vector<std::uint8_t> CoverPicture();

// lame at a constant bit rate (kbit/s) with a title and the picture in an ID3v2 tag.
RunResult EncodeTaggedMP3(
    std::string const& lame,
    std::filesystem::path const& wave,
    std::filesystem::path const& picture,
    std::filesystem::path const& mp3,
    int bit_rate);

// Seconds of the tone at 44100 Hz encoded into MP3 at 128 kbit/s, tagged with CoverPicture; the
// sound and picture files are written beside it.
RunResult MakeTaggedMP3(std::string const& lame, std::filesystem::path const& mp3, int seconds);

// What mpg123 decodes the MP3 file to (a WAVE file written beside it); empty, with a test
// failure, when it cannot.
std::string DecodedSound(std::string const& mpg123, std::filesystem::path const& mp3);

// Test failures unless the streamed bytes (written to Streamed) start with a frame, not the tag,
// and decode to what the MP3 file of Seconds of sound decodes to.
void ExpectTheSameSound(
    std::string const& mpg123,
    std::filesystem::path const& mp3,
    int seconds,
    std::vector<std::uint8_t> const& body,
    std::filesystem::path const& streamed);

} // namespace qx::test
