// What the benchmarks send, and how they turn time into rates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::bench
{

// Text that compresses about as a file list does: words drawn from a small vocabulary, always the
// same sequence.
std::vector<std::uint8_t> TextPayload(std::size_t size);

// Bytes that do not compress, always the same sequence.
std::vector<std::uint8_t> RandomPayload(std::size_t size);

double Seconds(std::chrono::steady_clock::duration duration);

// 10^6 bytes per second.
double MegabytesPerSecond(double bytes, double seconds);

// Seconds for Rounds of the sender's coding plus the receiver's decoding of one payload, as
// the wire sees them.
double FrameRoundTripSeconds(std::vector<std::uint8_t> const& clear, bool compress, bool encrypt, int rounds);

} // namespace qx::bench
