/*
 * Tests the byte-level text helpers: ASCII-only case folding and trimming, ASCII and UTF-8
 * validity, conversion between UTF-8, UTF-16 and Windows-1252, splitting, path slashes and log
 * texts. The validity cases cover each UTF-8 length at its lowest and highest code point, and the
 * overlong, surrogate, out-of-range and truncated forms next to them. The Windows-1252 tests check
 * all 256 bytes, with a table for bytes 80 to 9F.
 */
#include "platform/text.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

// Builds a std::string from raw bytes, so NUL and values above 0x7F pass in without escapes.
std::string Bytes(std::vector<std::uint8_t> const& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(SameText, FoldsOnlyAsciiLetters)
{
    // Digits and braces compare as they are, and letters match in either case, as long as both
    // texts have the same length.
    EXPECT_TRUE(SameText("{0f3a-Bc}", "{0F3A-bC}"));
    EXPECT_TRUE(SameText("", ""));
    EXPECT_FALSE(SameText("abc", "abcd"));
    EXPECT_FALSE(SameText("\xC3\xA9", "\xC3\x89")); // é and É are different bytes
    EXPECT_FALSE(SameText("[", "{")); // '[' and '{' differ by the case bit but are not letters
}

TEST(Trim, RemovesBlanksAndControlCharactersAtBothEnds)
{
    EXPECT_EQ(Trim(" \t{A}\r\n"), "{A}");
    EXPECT_EQ(Trim("a b"), "a b");
    EXPECT_EQ(Trim(" \x01 "), "");
    EXPECT_EQ(Trim("\xC3\xA9 "), "\xC3\xA9"); // bytes above 0x7F are text
}

TEST(IsAscii, IsFalseOnlyForBytesFromEighty)
{
    EXPECT_TRUE(IsAscii(""));
    // NUL and 7F still count as ASCII; a single byte from 80 up makes the whole text fail.
    EXPECT_TRUE(IsAscii(Bytes({ 0x00, 0x41, 0x7F })));
    EXPECT_FALSE(IsAscii(Bytes({ 0x41, 0x80 })));
    EXPECT_FALSE(IsAscii("caf\xC3\xA9"));
}

TEST(IsValidUtf8, AcceptsWellFormedTextAtEveryBoundary)
{
    // Each length's lowest and highest code point is here, plus both sides of the surrogate gap,
    // so an off-by-one in any range check fails.
    std::vector<std::uint8_t> const cases[] = {
        {},
        { 0x00 },
        { 0x7F },
        { 0xC2, 0x80 }, // U+0080
        { 0xC3, 0xA9 }, // é
        { 0xDF, 0xBF }, // U+07FF
        { 0xE0, 0xA0, 0x80 }, // U+0800
        { 0xE2, 0x82, 0xAC }, // €
        { 0xED, 0x9F, 0xBF }, // U+D7FF, below the surrogates
        { 0xEE, 0x80, 0x80 }, // U+E000, above them
        { 0xEF, 0xBF, 0xBF }, // U+FFFF
        { 0xF0, 0x90, 0x80, 0x80 }, // U+10000
        { 0xF4, 0x8F, 0xBF, 0xBF }, // U+10FFFF
    };
    for (auto const& bytes : cases)
    {
        EXPECT_TRUE(IsValidUtf8(Bytes(bytes))) << testing::PrintToString(bytes);
    }
}

TEST(IsValidUtf8, RejectsOverlongsSurrogatesAndBrokenSequences)
{
    std::vector<std::uint8_t> const cases[] = {
        { 0x80 }, // continuation without lead
        { 0xBF },
        { 0xC0, 0x80 }, // overlong NUL
        { 0xC1, 0xBF }, // overlong U+007F
        { 0xE0, 0x80, 0x80 }, // overlong
        { 0xE0, 0x9F, 0xBF }, // overlong U+07FF
        { 0xF0, 0x80, 0x80, 0x80 }, // overlong
        { 0xF0, 0x8F, 0xBF, 0xBF }, // overlong U+FFFF
        { 0xED, 0xA0, 0x80 }, // U+D800
        { 0xED, 0xBF, 0xBF }, // U+DFFF
        { 0xF4, 0x90, 0x80, 0x80 }, // U+110000
        { 0xF5, 0x80, 0x80, 0x80 },
        { 0xFE },
        { 0xFF },
        { 0xC3 }, // cut short
        { 0xE2, 0x82 },
        { 0xF0, 0x9F, 0x98 },
        { 0xC3, 0x41 }, // lead followed by a non-continuation
        { 0xE2, 0x28, 0xAC },
        { 0x41, 0xC3, 0xA9, 0xA9 }, // stray continuation after a valid character
    };
    for (auto const& bytes : cases)
    {
        EXPECT_FALSE(IsValidUtf8(Bytes(bytes))) << testing::PrintToString(bytes);
    }
}

// The characters of bytes 80 to 9F; all others are the code point of the same number.
constexpr char16_t HighBlock[32] = {
    u'€',   0x0081, u'‚', u'ƒ', u'„', u'…', u'†', u'‡', u'ˆ', u'‰', u'Š', u'‹', u'Œ', 0x008D, u'Ž', 0x008F,
    0x0090, u'‘',   u'’', u'“', u'”', u'•', u'–', u'—', u'˜', u'™', u'š', u'›', u'œ', 0x009D, u'ž', u'Ÿ',
};

TEST(Windows1252ToUtf8, GivesEveryByteItsCharacter)
{
    for (int byte = 0; byte < 256; ++byte)
    {
        // Bytes 80 to 9F are looked up in HighBlock at byte - 0x80, so 9F reads index 31. Every
        // other byte must become the code point of its own value; for example, E9 gives U+00E9.
        char16_t const expected = byte >= 0x80 && byte <= 0x9F ? HighBlock[byte - 0x80] : char16_t(byte);
        auto const utf8 = Windows1252ToUtf8(std::string(1, static_cast<char>(byte)));
        // Each byte is converted alone, and the result must be valid UTF-8 that yields exactly one
        // UTF-16 unit.
        ASSERT_TRUE(IsValidUtf8(utf8)) << byte;
        EXPECT_EQ(Utf8ToUtf16(utf8), std::u16string(1, expected)) << byte;
    }
    // In a mixed text, ASCII bytes stay single, E9 grows to two bytes and 80 to three.
    EXPECT_EQ(Windows1252ToUtf8(Bytes({ 0x63, 0x61, 0x66, 0xE9, 0x20, 0x80 })), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(Utf8ToWindows1252, RoundTripsAllBytes)
{
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
    {
        all.push_back(static_cast<char>(byte));
    }
    // Converting all 256 bytes to UTF-8 and back must give them unchanged, so no two bytes share a
    // character.
    EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(all)), all);
}

TEST(Utf8ToWindows1252, GivesNothingForCharactersWithoutAByte)
{
    struct Case
    {
        std::string Text;
        std::optional<std::string> Expected;
    };
    // nullopt means either the character has no byte of its own, or the input is not valid UTF-8.
    // U+0080 and U+009F have none, because bytes 80 and 9F stand for table characters.
    Case const cases[] = {
        { "", "" },
        { "caf\xC3\xA9", Bytes({ 0x63, 0x61, 0x66, 0xE9 }) },
        { "\xE2\x82\xAC", Bytes({ 0x80 }) },
        { "\xC5\xB8", Bytes({ 0x9F }) }, // Ÿ
        { "\xC2\x81", Bytes({ 0x81 }) }, // U+0081 keeps its byte
        { "\xC2\x80", std::nullopt }, // U+0080: byte 80 is the euro sign
        { "\xC2\x9F", std::nullopt },
        { "\xC5\x91", std::nullopt }, // ő
        { "\xF0\x9F\x98\x80", std::nullopt }, // U+1F600
        { "a\xC3", std::nullopt }, // invalid UTF-8
    };
    for (auto const& [text, expected] : cases)
    {
        EXPECT_EQ(Utf8ToWindows1252(text), expected) << text;
    }
}

TEST(Utf16LeToUtf8, JoinsSurrogatePairsAndRejectsUnpairedOnes)
{
    struct Case
    {
        std::vector<std::uint8_t> Bytes;
        std::optional<std::string> Expected;
    };
    // Units are little-endian byte pairs, so { 0xAC, 0x20 } is 0x20AC. The pair D83D DE00 joins as
    // 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) = 0x1F600. A high surrogate must be
    // followed directly by a low one, a low one may not come first, and an odd byte count leaves
    // half a unit.
    Case const cases[] = {
        { {}, "" },
        { { 0x41, 0x00 }, "A" },
        { { 0xE9, 0x00 }, "\xC3\xA9" },
        { { 0xAC, 0x20 }, "\xE2\x82\xAC" },
        { { 0xFF, 0xFF }, "\xEF\xBF\xBF" },
        { { 0x3D, 0xD8, 0x00, 0xDE }, "\xF0\x9F\x98\x80" }, // U+1F600
        { { 0xFF, 0xDB, 0xFF, 0xDF }, "\xF4\x8F\xBF\xBF" }, // U+10FFFF
        { { 0x3D, 0xD8 }, std::nullopt }, // high surrogate at the end
        { { 0x3D, 0xD8, 0x41, 0x00 }, std::nullopt }, // high surrogate before a plain unit
        { { 0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE }, std::nullopt }, // two highs
        { { 0x00, 0xDE, 0x3D, 0xD8 }, std::nullopt }, // low before high
        { { 0x41, 0x00, 0x42 }, std::nullopt }, // odd byte count
    };
    for (auto const& [bytes, expected] : cases)
    {
        EXPECT_EQ(Utf16LeToUtf8(bytes), expected) << testing::PrintToString(bytes);
    }
}

TEST(Utf8ToUtf16, SplitsSupplementaryCharactersIntoPairs)
{
    EXPECT_EQ(Utf8ToUtf16(""), u"");
    EXPECT_EQ(Utf8ToUtf16("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"Aé€\U0001F600");
    // A character above U+FFFF becomes a surrogate pair, while an encoded surrogate in UTF-8 input
    // is rejected.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string({ 0xD83D, 0xDE00 }));
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), std::nullopt);
    EXPECT_EQ(Utf16ToUtf8(*Utf8ToUtf16("x\xF4\x8F\xBF\xBFy")), "x\xF4\x8F\xBF\xBFy");
}

TEST(SplitText, EachRuleForEmptyPieces)
{
    using enum EmptyPieces;
    struct Case
    {
        std::string_view Text;
        std::string_view Separator;
        EmptyPieces Empty;
        std::vector<std::string> Pieces;
    };
    // KeptButTrailing drops only the one empty piece after a final separator, so ;a;; keeps both
    // its leading empty piece and the one between the last two separators. Separators may be
    // several bytes long. The NUL separator below needs an explicit length, since a string_view
    // from a literal would stop at the first NUL.
    Case const cases[] = {
        // A final separator adds no empty piece, and an empty text gives none.
        { "", ";", KeptButTrailing, {} },
        { "a", ";", KeptButTrailing, { "a" } },
        { "a;b;", ";", KeptButTrailing, { "a", "b" } },
        { "a||b|", "|", KeptButTrailing, { "a", "", "b" } },
        { ";a;;", ";", KeptButTrailing, { "", "a", "" } },
        { "x\r\ny\r\n", "\r\n", KeptButTrailing, { "x", "y" } },
        // Every piece.
        { "", ";", Kept, { "" } },
        { "a;b;", ";", Kept, { "a", "b", "" } },
        { ";a||b", "|", Kept, { ";a", "", "b" } },
        // No empty piece.
        { "", "\\", Dropped, {} },
        { "\\Software\\\\Vask\\", "\\", Dropped, { "Software", "Vask" } },
        { std::string_view{ "a\0\0b\0", 5 }, std::string_view{ "\0", 1 }, Dropped, { "a", "b" } },
        // No separator: the whole text.
        { "a;b", "", Kept, { "a;b" } },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(SplitText(c.Text, c.Separator, c.Empty), c.Pieces) << testing::PrintToString(std::string{ c.Text });
    }
}

TEST(WithTrailingSlash, AddsOneUnlessThereIsOneAndTreatsAnEmptyPathAsAsked)
{
    // Only the last character is checked, so a path already ending in // keeps both slashes.
    // EmptyPath decides whether an empty path stays empty or becomes /.
    EXPECT_EQ(WithTrailingSlash("/home/a", EmptyPath::StaysEmpty), "/home/a/");
    EXPECT_EQ(WithTrailingSlash("/home/a/", EmptyPath::StaysEmpty), "/home/a/");
    EXPECT_EQ(WithTrailingSlash("/home/a//", EmptyPath::IsRoot), "/home/a//");
    EXPECT_EQ(WithTrailingSlash("", EmptyPath::StaysEmpty), "");
    EXPECT_EQ(WithTrailingSlash("", EmptyPath::IsRoot), "/");
}

TEST(LogTexts, QuoteAnAddressAndNameABooleanAndAnException)
{
    EXPECT_EQ(Quoted("pc"), "\"pc\"");
    // Host and port are joined by a colon inside the quotes, even when the host is empty.
    EXPECT_EQ(QuotedAddress("10.0.0.2", 3215), "\"10.0.0.2:3215\"");
    EXPECT_EQ(QuotedAddress("", 0), "\":0\"");
    EXPECT_STREQ(BooleanText(true), "True");
    EXPECT_STREQ(BooleanText(false), "False");
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("disk full"))), "disk full");
    // A thrown value not derived from std::exception, such as an int, gets the fixed text.
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), "unknown exception");
}

} // namespace
} // namespace qx::platform
