/*
 * Checks TBlowFish against published cipher vectors and pins down its whole-block-only, in-place
 * and call-independent behaviour, then checks Base64Encode and Base64Decode, whose bits run least
 * significant first. FromHex, AsText and Sample build the byte buffers, keys and repeatable data
 * that every test feeds to the code under test. ExpectVector encrypts a buffer in place and
 * decrypts that same buffer, so each vector is checked in both directions. The last test chains
 * encrypt, encode, decode and decrypt, in the way a stored password passes through them.
 */
#include "core/crypto.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qx
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// Reads the text two characters at a time, so a trailing odd character is dropped; a pair that is
// not hex makes std::stoi throw.
Bytes FromHex(std::string_view hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

std::string AsText(Bytes const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Byte i is (i * 37 + 11) mod 256, so i = 0 gives 11 and i = 7 gives 270 - 256 = 14; repeated
// calls give equal buffers to compare against.
Bytes Sample(std::size_t length)
{
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return bytes;
}

struct Vector
{
    char const* Key;
    char const* Plain;
    char const* Cipher;
};

// The published electronic code book vectors of the cipher, bytes taken big-endian.
constexpr Vector EcbVectors[] = {
    { "0000000000000000", "0000000000000000", "4EF997456198DD78" },
    { "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A" },
    { "FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D" },
    { "0123456789ABCDEF", "1111111111111111", "61F9C3802281B096" },
};

// The published variable-key-length vectors: plain text FEDCBA9876543210, keys F0, F0E1, ... of
// 1 to 24 bytes taken from the one key text below.
constexpr std::string_view VariableKey = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
// Entry n, counting from one, is the cipher text for a key made of the first n bytes of
// VariableKey.
constexpr char const* VariableKeyCiphers[] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
    "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
    "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
    "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

// The ASSERT macros in this void helper leave only the helper, so the calling loop carries on with
// the next vector.
void ExpectVector(std::string const& key, std::string_view plain, std::string_view cipher)
{
    Bytes buffer = FromHex(plain);
    TBlowFish fish;
    ASSERT_TRUE(fish.Encrypt(key, buffer));
    EXPECT_EQ(buffer, FromHex(cipher)) << "plain " << plain;
    ASSERT_TRUE(fish.Decrypt(key, buffer));
    EXPECT_EQ(buffer, FromHex(plain)) << "cipher " << cipher;
}

TEST(TBlowFish, MatchesThePublishedEcbVectorsBothWays)
{
    for (auto const& [key, plain, cipher] : EcbVectors)
    {
        ExpectVector(AsText(FromHex(key)), plain, cipher);
    }
}

TEST(TBlowFish, MatchesThePublishedVariableKeyLengthVectors)
{
    std::size_t length = 1;
    for (char const* cipher : VariableKeyCiphers)
    {
        // For length 3 this takes "F0E1D2", giving the three key bytes F0 E1 D2.
        std::string const key = AsText(FromHex(VariableKey.substr(0, 2 * length)));
        ExpectVector(key, "FEDCBA9876543210", cipher);
        ++length;
    }
}

// Buffers of 0 to 7 bytes hold no whole 8-byte block, so they must come back unchanged; with 13
// bytes only the first 8 change.
TEST(TBlowFish, EncryptsWholeBlocksOnlyAndLeavesTheTailInClear)
{
    std::string const key = "{12345678-ABCD}";
    TBlowFish fish;
    for (std::size_t length = 0; length < 8; ++length)
    {
        Bytes buffer = Sample(length);
        EXPECT_TRUE(fish.Encrypt(key, buffer.data(), buffer.size()));
        EXPECT_EQ(buffer, Sample(length)) << length;
    }

    Bytes buffer = Sample(13);
    ASSERT_TRUE(fish.Encrypt(key, buffer));
    Bytes const clear = Sample(13);
    EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(clear.begin(), clear.begin() + 8));
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.end()), Bytes(clear.begin() + 8, clear.end()));

    // The first block is the same as that block encrypted on its own.
    Bytes head(clear.begin(), clear.begin() + 8);
    ASSERT_TRUE(fish.Encrypt(key, head));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), head);
}

// Two equal buffers encrypted one after the other by the same object must match, so no chaining
// value may remain between calls.
TEST(TBlowFish, RoundTripsEveryLengthAndCarriesNothingBetweenCalls)
{
    std::string const key = "093045123";
    TBlowFish fish;
    for (std::size_t length = 0; length <= 40; ++length)
    {
        Bytes first = Sample(length);
        Bytes second = Sample(length);
        ASSERT_TRUE(fish.Encrypt(key, first));
        ASSERT_TRUE(fish.Encrypt(key, second));
        EXPECT_EQ(first, second) << length;
        // Lengths below 8 are left in clear, so only from 8 on must the output differ from the
        // input.
        if (length >= 8)
        {
            EXPECT_NE(first, Sample(length)) << length;
        }
        ASSERT_TRUE(fish.Decrypt(key, first));
        EXPECT_EQ(first, Sample(length)) << length;
    }
}

// Both blocks equal the third EcbVectors entry, so each block is encrypted on its own with nothing
// chained from the block before.
TEST(TBlowFish, EncryptsEqualBlocksToEqualBlocks)
{
    Bytes buffer = FromHex("0123456789ABCDEF0123456789ABCDEF");
    TBlowFish fish;
    ASSERT_TRUE(fish.Encrypt(AsText(FromHex("FEDCBA9876543210")), buffer));
    EXPECT_EQ(buffer, FromHex("0ACEAB0FC6A0A28D0ACEAB0FC6A0A28D"));
}

TEST(TBlowFish, TheKeyIsTakenByteForByte)
{
    // A key byte above 0x7F must count as that byte, not as a negative char.
    Bytes buffer = FromHex("1111111111111111");
    TBlowFish fish;
    // Bytes 0x89, 0xAB, 0xCD and 0xEF are above 0x7F; the expected text is the fourth EcbVectors
    // entry.
    ASSERT_TRUE(fish.Encrypt(std::string_view("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8), buffer));
    EXPECT_EQ(buffer, FromHex("61F9C3802281B096"));
}

TEST(TBlowFish, RefusesAnEmptyKeyAndLeavesTheBufferAlone)
{
    TBlowFish fish;
    Bytes buffer = Sample(24);
    EXPECT_FALSE(fish.Encrypt("", buffer));
    EXPECT_EQ(buffer, Sample(24));
    EXPECT_FALSE(fish.Decrypt(std::string_view(), buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, Sample(24));
    EXPECT_FALSE(fish.Encrypt("key", nullptr, 8));

    // The object still works after a refused call.
    EXPECT_TRUE(fish.Encrypt("key", buffer));
    EXPECT_NE(buffer, Sample(24));
}

// The first digit takes the low six bits of the first byte: 'a' is 0x61, whose low six bits are
// 33, which is 'h'; its top two bits, 01, give 'B'.
TEST(Base64, PacksBitsLeastSignificantFirst)
{
    struct Case
    {
        std::string_view Data;
        std::string_view Text;
    };
    Case const cases[] = {
        { "", "" },
        { "a", "hB==" },
        { "ab", "hJG=" },
        { "abc", "hJ2Y" },
        { "abcd", "hJ2YkB==" },
        { std::string_view("\x00\x00\x00", 3), "AAAA" },
        { "\xFF\xFF\xFF", "////" },
        { std::string_view("\x01\x00\x00", 3), "BAAA" },
        { std::string_view("\x00\x00\x80", 3), "AAAg" },
    };
    for (auto const& [data, text] : cases)
    {
        EXPECT_EQ(Base64Encode(data), text) << text;
        EXPECT_EQ(Base64Decode(text), data) << text;
    }
}

TEST(Base64, DecodesOnlyWholeGroupsAndSkipsForeignCharacters)
{
    EXPECT_EQ(Base64Decode("hJ2Yx"), "abc");
    EXPECT_EQ(Base64Decode("hJ2YhJ2"), "abc");
    EXPECT_EQ(Base64Decode("hJ"), "");
    // "=" and other foreign characters add nothing and do not count as digits.
    EXPECT_EQ(Base64Decode("===="), "");
    EXPECT_EQ(Base64Decode("h==="), "");
    // The newline is skipped, which leaves "hB" and then "=".
    EXPECT_EQ(Base64Decode("hB\n="), "a");
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength)
{
    std::string all;
    for (int value = 0; value < 256; ++value)
    {
        all += static_cast<char>(value);
    }
    for (std::size_t length = 0; length <= all.size(); ++length)
    {
        // Takes the last length bytes, so each length includes 0xFF and the lengths above 128
        // include 0x00 as well.
        std::string const data = all.substr(all.size() - length);
        std::string const text = Base64Encode(data);
        // Output is padded to whole four-character groups: length 4 gives 6 / 3 * 4 = 8, as in
        // "hJ2YkB==".
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Base64Decode(text), data) << length;
    }
}

// A plain RFC 4648 decoder: the first character carries the most significant bits.
std::string RfcDecode(std::string_view text)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text)
    {
        auto const digit = alphabet.find(c);
        if (digit == std::string_view::npos)
        {
            break;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        count += 6;
        if (count >= 8)
        {
            count -= 8;
            data += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return data;
}

// The password holds 21 bytes, so its first 16 are encrypted with the folder id and the last 5
// stay in clear before it is encoded.
TEST(Base64, AStoredPasswordDecodesOnlyWithItsOwnBitOrder)
{
    EXPECT_EQ(RfcDecode("YWJj"), "abc"); // the reference decoder itself is right
    EXPECT_NE(Base64Encode("abc"), "YWJj");

    std::string const folder_id = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    std::string password = "correct horse battery";
    TBlowFish fish;
    // Encrypt takes a byte pointer, so the string's char storage is reinterpreted as std::uint8_t.
    ASSERT_TRUE(fish.Encrypt(folder_id, reinterpret_cast<std::uint8_t*>(password.data()), password.size()));
    std::string const stored = Base64Encode(password);

    std::string own = Base64Decode(stored);
    std::string rfc = RfcDecode(stored);
    EXPECT_EQ(own, password);
    // Reading the stored text most significant first gives other bytes, which would not decrypt to
    // the password.
    EXPECT_NE(rfc, own);
    ASSERT_TRUE(fish.Decrypt(folder_id, reinterpret_cast<std::uint8_t*>(own.data()), own.size()));
    EXPECT_EQ(own, "correct horse battery");
}

} // namespace
} // namespace qx
