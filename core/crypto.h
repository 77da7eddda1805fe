// The Blowfish block cipher as the system applies it (frame payloads, stored folder passwords)
// and the Base64 coder that turns encrypted passwords into registry and wire text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx
{

// Blowfish in electronic code book mode over the whole 8-byte blocks of a buffer; the last
// length mod 8 bytes stay in clear, so the cipher text always has the length of the clear text.
// Every call sets the key up from scratch and wipes all key-dependent state before it returns:
// the object carries nothing from one call to the next. One thread at a time per object.
class TBlowFish
{
public:
    TBlowFish() = default;
    ~TBlowFish();

    TBlowFish(TBlowFish const&) = delete;
    TBlowFish& operator=(TBlowFish const&) = delete;

    // The key's bytes are the key (bytes after the 72nd have no effect). An empty key or a null
    // buffer with a non-zero length leaves the buffer as it is and gives false.
    bool Encrypt(std::string_view key, std::uint8_t* buffer, std::size_t length);
    bool Decrypt(std::string_view key, std::uint8_t* buffer, std::size_t length);
    bool Encrypt(std::string_view key, std::span<std::uint8_t> buffer);
    bool Decrypt(std::string_view key, std::span<std::uint8_t> buffer);

private:
    static constexpr int Rounds = 16;

    bool Process(std::string_view key, std::uint8_t* buffer, std::size_t length, bool encrypt);
    void SetupKey(std::string_view key);
    void EncryptBlock();
    void DecryptBlock();
    std::uint32_t F(std::uint32_t x) const;
    void Wipe();

    std::array<std::uint32_t, Rounds + 2> p_{};
    std::array<std::array<std::uint32_t, 256>, 4> s_{};
    std::uint32_t left_ = 0;
    std::uint32_t right_ = 0;
    bool key_set_ = false;
};

// Standard alphabet, but each group of three bytes is read as a little-endian 24-bit number and
// its 6-bit digits are written least significant first; stored passwords depend on this order.
// "abc" -> "hJ2Y", "ab" -> "hJG=", "a" -> "hB==".
std::string Base64Encode(std::string_view data);

// The inverse of Base64Encode. Only whole groups of four characters count; a character outside
// the alphabet ("=" included) adds nothing, and a group with k valid characters gives k - 1 bytes.
std::string Base64Decode(std::string_view text);

} // namespace qx
