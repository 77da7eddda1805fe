/*
 * Pins down a binary value stream. ValueWriter writes each value as a type byte followed by its
 * payload into a MemoryStream, and ValueReader reads values back, converting between compatible
 * forms. On a wrong type, a short stream or a bad signature, the reader raises EQxException with a
 * fixed text. Records built on top of it are framed by integer markers: -1, a version key and
 * version, then key and value pairs, then -2. ReadRecord hands each key to a RecordKeyHandler,
 * skips whatever the handler declines and copies blobs into a target stream. Further tests bound
 * counts and nesting on hostile input and cover MemoryStream and CopyStreamData.
 */
#include "core/record_stream.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bytes.h"

namespace qx
{
namespace
{

using test::Bytes;
using test::Concat;

// Runs write against a fresh writer on an empty MemoryStream and returns every byte it produced.
Bytes Written(std::function<void(ValueWriter&)> const& write)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    write(writer);
    return stream.Bytes();
}

// The failure text, or "no failure". Anything but EQxException escapes and fails the test.
std::string FailureOf(std::function<void()> const& action)
{
    try
    {
        action();
    }
    catch (EQxException const& e)
    {
        return e.what();
    }
    return "no failure";
}

// Reads one value from `bytes` with `read` and checks that every byte was consumed.
template<typename T>
T ReadAll(Bytes const& bytes, T (ValueReader::*read)())
{
    MemoryStream stream(bytes);
    ValueReader reader(stream);
    T value = (reader.*read)();
    // A reader that leaves bytes behind, such as one that reads only part of a payload, fails here
    // even when the value it returns is right.
    EXPECT_EQ(stream.Position(), bytes.size()) << testing::PrintToString(bytes);
    return value;
}

// ---- Values

TEST(ValueWriter, WritesIntegersInTheSmallestForm)
{
    struct Case
    {
        std::int32_t Value;
        Bytes Encoded;
    };
    // Each value takes the smallest signed little-endian form: one byte after 0x02 for -128..127,
    // two after 0x03 for -32768..32767, and four after 0x04 otherwise. 128 doesn't fit a signed
    // byte, so it becomes 03 80 00; 40000 = 0x9C40 becomes 04 40 9C 00 00.
    Case const cases[] = {
        { 0, { 0x02, 0x00 } },
        { 5, { 0x02, 0x05 } },
        { 127, { 0x02, 0x7F } },
        { 128, { 0x03, 0x80, 0x00 } },
        { -1, { 0x02, 0xFF } },
        { -2, { 0x02, 0xFE } },
        { -128, { 0x02, 0x80 } },
        { -129, { 0x03, 0x7F, 0xFF } },
        { 130, { 0x03, 0x82, 0x00 } },
        { 32767, { 0x03, 0xFF, 0x7F } },
        { 32768, { 0x04, 0x00, 0x80, 0x00, 0x00 } },
        { -32768, { 0x03, 0x00, 0x80 } },
        { -32769, { 0x04, 0xFF, 0x7F, 0xFF, 0xFF } },
        { 40000, { 0x04, 0x40, 0x9C, 0x00, 0x00 } },
        { std::numeric_limits<std::int32_t>::max(), { 0x04, 0xFF, 0xFF, 0xFF, 0x7F } },
        { std::numeric_limits<std::int32_t>::min(), { 0x04, 0x00, 0x00, 0x00, 0x80 } },
    };
    for (auto const& [value, encoded] : cases)
    {
        EXPECT_EQ(Written([&](ValueWriter& w) { w.WriteInteger(value); }), encoded) << value;
        EXPECT_EQ(ReadAll(encoded, &ValueReader::ReadInteger), value) << value;
        // ReadInt64 accepts every 32-bit form as well.
        EXPECT_EQ(ReadAll(encoded, &ValueReader::ReadInt64), value) << value;
    }
}

TEST(ValueWriter, WritesA64BitIntegerAs32BitWhenItFits)
{
    struct Case
    {
        std::int64_t Value;
        Bytes Encoded;
    };
    // A 64-bit value within the 32-bit range shares the integer forms, so 16384 = 0x4000 gives 03
    // 00 40. Only values outside that range take 0x13 followed by eight little-endian bytes.
    Case const cases[] = {
        { 5, { 0x02, 0x05 } },
        { 16384, { 0x03, 0x00, 0x40 } },
        { 2147483647, { 0x04, 0xFF, 0xFF, 0xFF, 0x7F } },
        { -2147483648LL, { 0x04, 0x00, 0x00, 0x00, 0x80 } },
        { 2147483648LL, { 0x13, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00 } },
        { -2147483649LL, { 0x13, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF } },
        { std::numeric_limits<std::int64_t>::min(), { 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80 } },
    };
    for (auto const& [value, encoded] : cases)
    {
        EXPECT_EQ(Written([&](ValueWriter& w) { w.WriteInteger(value); }), encoded) << value;
        EXPECT_EQ(ReadAll(encoded, &ValueReader::ReadInt64), value) << value;
    }
    MemoryStream stream(cases[4].Encoded);
    ValueReader reader(stream);
    // 2^31 in the eight-byte form is a type error for ReadInteger rather than a silent truncation.
    EXPECT_EQ(FailureOf([&] { reader.ReadInteger(); }), "Invalid property value");
}

TEST(ValueWriter, WritesAsciiAs8BitStringsAndAnythingElseAsUtf8)
{
    struct Case
    {
        std::string Text;
        Bytes Head;
    };
    // ASCII text up to 255 bytes is 0x06 with a one-byte length. Longer ASCII is 0x0C with a
    // four-byte little-endian length, so 70000 = 0x11170 gives 70 11 01 00. Any byte above 0x7F
    // switches to 0x14, whose four-byte length counts UTF-8 bytes: nine for the café € case.
    Case const cases[] = {
        { "", { 0x06, 0x00 } },
        { "abc", { 0x06, 0x03 } },
        { std::string(255, 'a'), { 0x06, 0xFF } },
        { std::string(256, 'a'), { 0x0C, 0x00, 0x01, 0x00, 0x00 } },
        { std::string(70000, 'z'), { 0x0C, 0x70, 0x11, 0x01, 0x00 } },
        { "\xC3\xA9", { 0x14, 0x02, 0x00, 0x00, 0x00 } }, // é
        { "caf\xC3\xA9 \xE2\x82\xAC", { 0x14, 0x09, 0x00, 0x00, 0x00 } }, // café €
    };
    for (auto const& [text, head] : cases)
    {
        Bytes const expected = Concat({ head, Bytes(text.begin(), text.end()) });
        EXPECT_EQ(Written([&](ValueWriter& w) { w.WriteString(text); }), expected) << text.size();
        EXPECT_EQ(ReadAll(expected, &ValueReader::ReadString), text) << text.size();
    }
    EXPECT_EQ(Written([](ValueWriter& w) { w.WriteString("abc"); }), (Bytes{ 0x06, 0x03, 0x61, 0x62, 0x63 }));
    EXPECT_EQ(
        Written([](ValueWriter& w) { w.WriteString("\xC3\xA9"); }),
        (Bytes{ 0x14, 0x02, 0x00, 0x00, 0x00, 0xC3, 0xA9 }));
}

TEST(ValueReader, DecodesEveryStringTypeToUtf8)
{
    struct Case
    {
        Bytes Encoded;
        std::string Text;
    };
    // Single-byte strings (0x06, 0x0C) are taken as Windows-1252, so 0xE9 and the 0x80..0x9F range
    // map to their multi-byte UTF-8 forms. 0x12 holds little-endian UTF-16 with a count of code
    // units, and a surrogate pair becomes one four-byte sequence. 0x14 passes valid UTF-8 through
    // unchanged.
    Case const cases[] = {
        { { 0x06, 0x01, 0xE9 }, "\xC3\xA9" }, // Windows-1252 é
        { { 0x06, 0x02, 0x80, 0x9F }, "\xE2\x82\xAC\xC5\xB8" }, // € Ÿ
        { { 0x0C, 0x01, 0x00, 0x00, 0x00, 0xE9 }, "\xC3\xA9" },
        { { 0x12, 0x01, 0x00, 0x00, 0x00, 0xE9, 0x00 }, "\xC3\xA9" }, // UTF-16
        { { 0x12, 0x02, 0x00, 0x00, 0x00, 0x3D, 0xD8, 0x00, 0xDE }, "\xF0\x9F\x98\x80" }, // surrogate pair
        { { 0x12, 0x00, 0x00, 0x00, 0x00 }, "" },
        { { 0x14, 0x04, 0x00, 0x00, 0x00, 0xF0, 0x9F, 0x98, 0x80 }, "\xF0\x9F\x98\x80" },
    };
    for (auto const& [encoded, text] : cases)
    {
        EXPECT_EQ(ReadAll(encoded, &ValueReader::ReadString), text) << testing::PrintToString(encoded);
    }
}

TEST(ValueReader, RejectsBadTextAndWrongTypes)
{
    struct Case
    {
        Bytes Encoded;
        std::function<void(ValueReader&)> Read;
        char const* Failure;
    };
    auto const read_string = [](ValueReader& r)
    {
        r.ReadString();
    };
    auto const read_integer = [](ValueReader& r)
    {
        r.ReadInteger();
    };
    // Malformed UTF-8 or UTF-16, and a value of a type the reader doesn't accept, fail as Invalid
    // property value. ReadString refuses 0x07, ReadInt64 and ReadFloat refuse the 0x11 date form,
    // and ReadDate refuses the 0x05 extended form. A stream that ends inside a value fails as
    // Stream read error instead.
    Case const cases[] = {
        { { 0x14, 0x02, 0x00, 0x00, 0x00, 0xC3, 0x28 }, read_string, "Invalid property value" },
        { { 0x14, 0x02, 0x00, 0x00, 0x00, 0xC0, 0x80 }, read_string, "Invalid property value" }, // overlong
        { { 0x14, 0x03, 0x00, 0x00, 0x00, 0xED, 0xA0, 0x80 }, read_string, "Invalid property value" }, // surrogate
        { { 0x12, 0x01, 0x00, 0x00, 0x00, 0x3D, 0xD8 }, read_string, "Invalid property value" }, // unpaired
        { { 0x07, 0x01, 0x41 }, read_string, "Invalid property value" },
        { { 0x02, 0x05 }, read_string, "Invalid property value" },
        { { 0x06, 0x01, 0x41 }, read_integer, "Invalid property value" },
        { { 0x08 }, read_integer, "Invalid property value" },
        { { 0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F }, [](ValueReader& r) { r.ReadInt64(); }, "Invalid property value" },
        { { 0x06, 0x01, 0x41 }, [](ValueReader& r) { r.ReadFloat(); }, "Invalid property value" },
        { { 0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F }, [](ValueReader& r) { r.ReadFloat(); }, "Invalid property value" },
        { { 0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F },
          [](ValueReader& r) { r.ReadDate(); },
          "Invalid property value" },
        { {}, read_integer, "Stream read error" },
        { { 0x03, 0x01 }, read_integer, "Stream read error" },
        { { 0x06, 0x03, 0x61, 0x62 }, read_string, "Stream read error" },
        { { 0x05, 0, 0, 0 }, [](ValueReader& r) { r.ReadFloat(); }, "Stream read error" },
        { {}, [](ValueReader& r) { r.ReadBoolean(); }, "Stream read error" },
    };
    for (auto const& [encoded, read, failure] : cases)
    {
        // Each case gets a fresh stream and reader, so one case's failure can't shift the next
        // case's position.
        MemoryStream stream(encoded);
        ValueReader reader(stream);
        EXPECT_EQ(FailureOf([&] { read(reader); }), failure) << testing::PrintToString(encoded);
    }
}

TEST(ValueReader, ReadsBooleansAndKeepsAlignedOnAnyOtherType)
{
    EXPECT_EQ(Written([](ValueWriter& w) { w.WriteBoolean(true); }), Bytes{ 0x09 });
    EXPECT_EQ(Written([](ValueWriter& w) { w.WriteBoolean(false); }), Bytes{ 0x08 });
    EXPECT_TRUE(ReadAll(Bytes{ 0x09 }, &ValueReader::ReadBoolean));

    // Each is false and consumed whole, so the 42 after it is read next.
    Bytes const others[] = {
        { 0x08 },
        { 0x00 },
        { 0x0D },
        { 0x02, 0x09 },
        { 0x04, 0x09, 0x09, 0x09, 0x09 },
        { 0x06, 0x03, 0x09, 0x09, 0x09 },
        { 0x0C, 0x01, 0x00, 0x00, 0x00, 0x09 },
        { 0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F },
        { 0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F },
        { 0x01, 0x09, 0x02, 0x09, 0x00 },
        { 0x15 }, // outside the table: only the byte itself
        { 0xFF },
    };
    for (auto const& value : others)
    {
        MemoryStream stream(Concat({ value, { 0x02, 0x2A } }));
        ValueReader reader(stream);
        // SkipValue rejects 0x15, but ReadBoolean takes any unknown type byte on its own, so the
        // 42 right after it still reads.
        EXPECT_FALSE(reader.ReadBoolean()) << testing::PrintToString(value);
        EXPECT_EQ(reader.ReadInteger(), 42) << testing::PrintToString(value);
    }
}

TEST(ValueWriter, WritesFloatsAs80BitExtended)
{
    struct Case
    {
        double Value;
        Bytes Encoded; // after the type byte 05
    };
    // The 80-bit form is an eight-byte little-endian significand with an explicit leading one,
    // then the sign and a 15-bit exponent biased by 16383. 1.0 is significand 0x8000000000000000
    // with exponent 0x3FFF. -2.5 is 1.25 * 2^1: 0xA0 in the top significand byte and 0xC000 for
    // the sign plus exponent 0x4000. Double subnormals come out normalised, so 2^-1074 gets
    // exponent 16383 - 1074 = 0x3BCD.
    Case const cases[] = {
        { 0.0, { 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00 } },
        { -0.0, { 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80 } },
        { 1.0, { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F } },
        { -2.5, { 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0 } },
        { 0.1, { 0x00, 0xD0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xFB, 0x3F } },
        { std::numeric_limits<double>::max(), { 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x43 } },
        { std::numeric_limits<double>::min(), { 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x3C } }, // 2^-1022
        { std::numeric_limits<double>::denorm_min(), { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xCD, 0x3B } }, // 2^-1074
        { -3 * std::numeric_limits<double>::denorm_min(), { 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xCE, 0xBB } },
        { std::numeric_limits<double>::infinity(), { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F } },
        { -std::numeric_limits<double>::infinity(), { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF } },
    };
    for (auto const& [value, encoded] : cases)
    {
        Bytes const expected = Concat({ { 0x05 }, encoded });
        EXPECT_EQ(Written([&](ValueWriter& w) { w.WriteFloat(value); }), expected) << value;
        double const read = ReadAll(expected, &ValueReader::ReadFloat);
        EXPECT_EQ(read, value) << value;
        // signbit tells -0.0 from 0.0, which operator== treats as equal.
        EXPECT_EQ(std::signbit(read), std::signbit(value)) << value;
    }
    // NaN is always written as the one quiet pattern shown. On reading, any significand beyond the
    // leading one under an all-ones exponent gives NaN, whatever the sign.
    EXPECT_EQ(
        Written([](ValueWriter& w) { w.WriteFloat(std::numeric_limits<double>::quiet_NaN()); }),
        (Bytes{ 0x05, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F }));
    EXPECT_TRUE(std::isnan(ReadAll(Bytes{ 0x05, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F }, &ValueReader::ReadFloat)));
    EXPECT_TRUE(std::isnan(ReadAll(Bytes{ 0x05, 1, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF }, &ValueReader::ReadFloat)));
}

TEST(ValueReader, RoundsExtendedToTheNearestDouble)
{
    double const one_up = std::nextafter(1.0, 2.0);
    double const tiny = std::numeric_limits<double>::denorm_min();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        Bytes Encoded; // after the type byte 05
        double Value;
    };
    // The 64-bit significand loses its low 11 bits, where half an ulp of 1.0 is 0x400. So 0x3FF
    // rounds down, 0x401 rounds up, and 0x400 ties to the even 1.0; 0xC00 is a tie above the odd
    // one_up and goes up to the next even value. Results past the largest double become infinity,
    // results below half the smallest subnormal become zero, and a tie at exactly 2^-1075 rounds
    // to the even zero.
    Case const cases[] = {
        { { 0xFF, 0x03, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F }, 1.0 }, // below half an ulp
        { { 0x00, 0x04, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F }, 1.0 }, // half, to even
        { { 0x01, 0x04, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F }, one_up }, // above half
        { { 0x00, 0x0C, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F }, std::nextafter(one_up, 2.0) }, // half, to even
        { { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x43 }, inf }, // 2^1024
        { { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x43 }, inf }, // rounds up past the largest
        { { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7B }, inf }, // far beyond
        { { 0, 0, 0, 0, 0, 0, 0, 0x80, 0xCC, 0x3B }, 0.0 }, // 2^-1075: half the smallest, to even
        { { 0x01, 0, 0, 0, 0, 0, 0, 0x80, 0xCC, 0x3B }, tiny }, // just above
        { { 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xCC, 0x3B }, tiny }, // 0.75 of the smallest
        { { 0, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3C }, std::numeric_limits<double>::min() },
        { { 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x30 }, 0.0 }, // far below
        { { 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00 }, 0.0 }, // extended denormal
        { { 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0x80 }, -0.0 },
        { { 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x40 }, 4.0 },
    };
    for (auto const& [encoded, value] : cases)
    {
        double const read = ReadAll(Concat({ { 0x05 }, encoded }), &ValueReader::ReadFloat);
        EXPECT_EQ(read, value) << testing::PrintToString(encoded);
        EXPECT_EQ(std::signbit(read), std::signbit(value)) << testing::PrintToString(encoded);
    }
}

TEST(ValueReader, ReadsIntegersWhereAFloatOrDateIsExpected)
{
    // ReadFloat converts any integer form, from the one-byte -5 up to 2^40 in eight bytes, and
    // ReadDate takes the four-byte 45000 (0xAFC8).
    EXPECT_EQ(ReadAll(Bytes{ 0x02, 0xFB }, &ValueReader::ReadFloat), -5.0);
    EXPECT_EQ(ReadAll(Bytes{ 0x13, 0, 0, 0, 0, 0, 0x01, 0, 0 }, &ValueReader::ReadFloat), 1099511627776.0);
    EXPECT_EQ(ReadAll(Bytes{ 0x04, 0xC8, 0xAF, 0x00, 0x00 }, &ValueReader::ReadDate), 45000.0);
}

TEST(ValueWriter, WritesDatesAsIeeeDoubles)
{
    // A date is 0x11 followed by the IEEE double in little-endian order, 2.5 being
    // 0x4004000000000000, so a millisecond-precise value round-trips exactly.
    Bytes const encoded = { 0x11, 0, 0, 0, 0, 0, 0, 0x04, 0x40 };
    EXPECT_EQ(Written([](ValueWriter& w) { w.WriteDate(2.5); }), encoded);
    EXPECT_EQ(ReadAll(encoded, &ValueReader::ReadDate), 2.5);
    double const now = 45000.0 + 13.0 / 24 + 1.0 / 86400000;
    EXPECT_EQ(ReadAll(Written([&](ValueWriter& w) { w.WriteDate(now); }), &ValueReader::ReadDate), now);
}

TEST(ValueReader, ChecksTheSignature)
{
    EXPECT_EQ(Written([](ValueWriter& w) { w.WriteSignature(); }), (Bytes{ 'T', 'P', 'F', '0' }));
    struct Case
    {
        Bytes Encoded;
        char const* Failure;
    };
    // Only the exact four signature bytes pass. Any other four bytes, even a well-formed record
    // opening, are a format error, and fewer than four bytes are a read error.
    Case const cases[] = {
        { { 'T', 'P', 'F', '0' }, "no failure" },
        { { 'T', 'P', 'F', '1' }, "Invalid stream format" },
        { { 0x02, 0xFF, 0x02, 0x65 }, "Invalid stream format" },
        { { 'T', 'P' }, "Stream read error" },
    };
    for (auto const& [encoded, failure] : cases)
    {
        MemoryStream stream(encoded);
        ValueReader reader(stream);
        EXPECT_EQ(FailureOf([&] { reader.ReadSignature(); }), failure) << testing::PrintToString(encoded);
    }
}

TEST(ValueReader, SkipsOneCompleteValueOfEveryType)
{
    // One value for each type byte from 0x00 to 0x14: lists, collections and name sets are skipped
    // with their nested contents and terminators, and length-prefixed payloads are skipped by
    // their counts.
    Bytes const values[] = {
        { 0x00 },
        { 0x01, 0x00 }, // empty list
        { 0x01, 0x02, 0x07, 0x06, 0x01, 0x41, 0x01, 0x08, 0x00, 0x00 }, // list with a list inside
        { 0x02, 0x01 },
        { 0x03, 0x01, 0x02 },
        { 0x04, 0x01, 0x02, 0x03, 0x04 },
        { 0x05, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F },
        { 0x06, 0x02, 0x41, 0x42 },
        { 0x07, 0x03, 0x61, 0x62, 0x63 },
        { 0x08 },
        { 0x09 },
        { 0x0A, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x2A },
        { 0x0B, 0x01, 0x41, 0x02, 0x42, 0x43, 0x00 }, // set of two names
        { 0x0C, 0x02, 0x00, 0x00, 0x00, 0x41, 0x42 },
        { 0x0D },
        { 0x0E, 0x00 }, // empty collection
        // Two items: one with an index and a property, one without either.
        { 0x0E, 0x02, 0x07, 0x01, 0x01, 0x61, 0x06, 0x01, 0x41, 0x00, 0x01, 0x00, 0x00 },
        { 0x0F, 0x00, 0x00, 0x80, 0x3F },
        { 0x10, 1, 2, 3, 4, 5, 6, 7, 8 },
        { 0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F },
        { 0x12, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42, 0x00 },
        { 0x13, 1, 2, 3, 4, 5, 6, 7, 8 },
        { 0x14, 0x02, 0x00, 0x00, 0x00, 0xC3, 0xA9 },
    };
    for (auto const& value : values)
    {
        MemoryStream stream(Concat({ value, { 0x02, 0x2A } }));
        ValueReader reader(stream);
        reader.SkipValue();
        // The position has to land exactly after the value, so the following 42 reads as the next
        // value.
        EXPECT_EQ(reader.Position(), value.size()) << testing::PrintToString(value);
        EXPECT_EQ(reader.ReadInteger(), 42) << testing::PrintToString(value);
    }

    MemoryStream unknown(Bytes{ 0x15, 0x00 });
    ValueReader reader(unknown);
    // A type byte outside the table can't be sized, so skipping it fails rather than guessing a
    // length.
    EXPECT_EQ(FailureOf([&] { reader.SkipValue(); }), "Invalid property value");
}

// ---- Records

// A record reader of the shape the action records use: two known keys, anything else skipped.
struct KnownKeys
{
    std::int32_t Action = 0;
    std::string Text;
    std::vector<std::int32_t> Seen;
};

// Records every key it is offered. For 100 and 102 it consumes the value and returns true; for any
// other key it returns false, so the caller skips that key's value.
RecordKeyHandler ReadKnownKeys(KnownKeys& out)
{
    return [&out](ValueReader& reader, std::int32_t key)
    {
        out.Seen.push_back(key);
        switch (key)
        {
        case 100:
            out.Action = reader.ReadInteger();
            return true;
        case 102:
            out.Text = reader.ReadString();
            return true;
        default:
            return false;
        }
    };
}

// A record with version 1 and key 100 holding 5: -1, the version key 101 that BeginRecord writes
// by default, 1, 100, 5, -2, each as a one-byte integer.
Bytes const AcknowledgementOf5 = { 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01, 0x02, 0x64, 0x02, 0x05, 0x02, 0xFE };

TEST(Record, WritesAndReadsTheAcknowledgementRecord)
{
    EXPECT_EQ(
        Written(
            [](ValueWriter& w)
            {
                BeginRecord(w, 1);
                w.WriteInteger(100);
                w.WriteInteger(5);
                EndRecord(w);
            }),
        AcknowledgementOf5);

    MemoryStream stream(AcknowledgementOf5);
    KnownKeys keys;
    // ReadRecord consumes the markers and the version itself and hands the handler only the keys
    // between them.
    ReadRecord(stream, ReadKnownKeys(keys));
    EXPECT_EQ(keys.Action, 5);
    EXPECT_EQ(keys.Seen, std::vector<std::int32_t>{ 100 }); // -1, the version and -2 stay inside
    EXPECT_EQ(stream.Position(), AcknowledgementOf5.size());
}

// A record with an unknown key of every kind between its two known keys.
Bytes RecordWithUnknownKeys()
{
    return Written(
        [](ValueWriter& w)
        {
            BeginRecord(w, 1);
            w.WriteInteger(140);
            w.WriteString("unknown");
            w.WriteInteger(100);
            w.WriteInteger(7);
            w.WriteInteger(141);
            w.WriteInteger(70000);
            w.WriteInteger(142);
            w.WriteFloat(2.5);
            w.WriteInteger(143);
            w.WriteDate(45000.5);
            w.WriteInteger(144);
            w.WriteBoolean(true);
            w.WriteInteger(145);
            w.WriteInteger(std::int64_t{ 1 } << 40);
            w.WriteInteger(146);
            w.WriteString("\xC3\xA9t\xC3\xA9");
            Bytes const block(300, 0x02); // looks like integers, must not be read as such
            // A blob is key QXTAG_BINARY, its kind, a byte count and then the raw bytes, so these
            // 300 bytes of 0x02 have to be skipped by count. Each blob reaches the handler as key
            // 130.
            WriteBlob(w, QXTAG_BINARY, QXTAG_FILEBLOCK, block);
            WriteBlob(w, QXTAG_BINARY, QXTAG_FILELIST, {});
            // A record as the value of an unknown key, with a record, a blob and a -1 value inside.
            w.WriteInteger(147);
            BeginRecord(w, 1);
            w.WriteInteger(100);
            w.WriteInteger(99);
            w.WriteInteger(148);
            BeginRecord(w, 1);
            w.WriteInteger(102);
            w.WriteString("inner");
            EndRecord(w);
            w.WriteInteger(149);
            w.WriteInteger(-1);
            WriteBlob(w, QXTAG_BINARY, QXTAG_FILEBLOCK, block);
            EndRecord(w);
            // A plain -1 as an unknown key's value.
            w.WriteInteger(150);
            w.WriteInteger(-1);
            w.WriteInteger(102);
            w.WriteString("known");
            EndRecord(w);
        });
}

TEST(Record, SkipsUnknownKeysOfEveryKind)
{
    Bytes const bytes = RecordWithUnknownKeys();
    MemoryStream stream(bytes);
    KnownKeys keys;
    ReadRecord(stream, ReadKnownKeys(keys));
    EXPECT_EQ(keys.Action, 7);
    EXPECT_EQ(keys.Text, "known");
    // Only the outer record's keys arrive, once each and in order, with the two blobs as 130. The
    // nested record's 100, 148, 102 and 149 never arrive, so Action stays 7 and Text is known, not
    // inner.
    EXPECT_EQ(
        keys.Seen,
        (std::vector<std::int32_t>{ 140, 100, 141, 142, 143, 144, 145, 146, 130, 130, 147, 150, 102 }));
    EXPECT_EQ(stream.Position(), bytes.size());
}

TEST(Record, IgnoresExtraOpeningMarkers)
{
    Bytes const bytes = {
        0x02, 0xFF, 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01, 0x02, 0xFF, 0x02, 0x64, 0x02, 0x05, 0x02, 0xFF, 0x02, 0xFE,
    };
    MemoryStream stream(bytes);
    KnownKeys keys;
    // Stray -1 markers before the version and among the keys are passed over rather than taken as
    // keys or as nested records.
    ReadRecord(stream, ReadKnownKeys(keys));
    EXPECT_EQ(keys.Action, 5);
    EXPECT_EQ(keys.Seen, std::vector<std::int32_t>{ 100 });
    EXPECT_EQ(stream.Position(), bytes.size());
}

TEST(Record, ReadsRecordsOneAfterTheOther)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    for (std::int32_t action : { 5, 300 })
    {
        BeginRecord(writer, 1);
        writer.WriteInteger(100);
        writer.WriteInteger(action);
        EndRecord(writer);
    }
    // The writer left the position at the end, so this rewinds to read from the first record.
    stream.Seek(0);

    KnownKeys first;
    ReadRecord(stream, ReadKnownKeys(first));
    EXPECT_EQ(first.Action, 5);
    // Each ReadRecord stops right after its closing -2, which is where the next record begins.
    EXPECT_EQ(stream.Position(), AcknowledgementOf5.size());
    KnownKeys second;
    ReadRecord(stream, ReadKnownKeys(second));
    EXPECT_EQ(second.Action, 300);
    EXPECT_EQ(stream.Position(), stream.Size());
    // At the end of the stream, a further read fails as a read error.
    EXPECT_EQ(FailureOf([&] { ReadRecord(stream, ReadKnownKeys(second)); }), "Stream read error");
}

TEST(Record, FailsWithReadErrorWhenCutAnywhere)
{
    Bytes const bytes = RecordWithUnknownKeys();
    // Every proper prefix, the empty one included, has to fail as Stream read error, never with
    // another text and never by returning normally.
    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        MemoryStream stream(Bytes(bytes.begin(), bytes.begin() + length));
        KnownKeys keys;
        ASSERT_EQ(FailureOf([&] { ReadRecord(stream, ReadKnownKeys(keys)); }), "Stream read error") << length;
    }
}

TEST(Record, RaisesEveryFailureAsEQxExceptionWithItsText)
{
    MemoryStream stream(AcknowledgementOf5);
    auto const failing = [](ValueReader&, std::int32_t) -> bool
    {
        throw std::runtime_error("List index out of bounds");
    };
    // The handler's runtime_error comes out as EQxException with the same text; otherwise
    // FailureOf would let the original exception escape.
    EXPECT_EQ(FailureOf([&] { ReadRecord(stream, failing); }), "List index out of bounds");

    // A known key holding a value of the wrong type.
    MemoryStream wrong(Bytes{ 0x02, 0xFF, 0x02, 0x64, 0x06, 0x01, 0x41, 0x02, 0xFE });
    KnownKeys keys;
    // The stream holds -1, key 100 and then a string, which ReadInteger inside the handler
    // rejects.
    EXPECT_EQ(FailureOf([&] { ReadRecord(wrong, ReadKnownKeys(keys)); }), "Invalid property value");
}

TEST(Record, CollectsBlobsIntoTheTarget)
{
    Bytes const bytes = Written(
        [](ValueWriter& w)
        {
            BeginRecord(w, 1);
            WriteBlob(w, QXTAG_BINARY, QXTAG_FILEBLOCK, Bytes{ 1, 2, 3 });
            w.WriteInteger(100);
            w.WriteInteger(5);
            WriteBlob(w, QXTAG_BINARY, QXTAG_FILEBLOCK, {});
            // Negative count: adds nothing, reads nothing.
            w.WriteInteger(QXTAG_BINARY);
            w.WriteInteger(QXTAG_FILEBLOCK);
            w.WriteInteger(-4);
            WriteBlob(w, QXTAG_BINARY, QXTAG_FILELIST, Bytes{ 4, 5 });
            EndRecord(w);
        });
    // After the six bytes of -1, 101 and the version, the blob is key 130 and kind 131 in the
    // two-byte form, the count 3 in one byte, and then the three raw bytes.
    EXPECT_EQ(
        Bytes(bytes.begin() + 6, bytes.begin() + 17),
        (Bytes{ 0x03, 0x82, 0x00, 0x03, 0x83, 0x00, 0x02, 0x03, 0x01, 0x02, 0x03 }));

    MemoryStream stream(bytes);
    MemoryStream target(Bytes{ 9, 9, 9, 9, 9, 9, 9, 9 });
    KnownKeys keys;
    // The target is emptied first, filled with the blobs' contents in order whatever their kind,
    // and then rewound. The empty blob and the negative count add nothing.
    ReadRecord(stream, target, ReadKnownKeys(keys));
    EXPECT_EQ(target.Bytes(), (Bytes{ 1, 2, 3, 4, 5 }));
    EXPECT_EQ(target.Position(), 0u);
    EXPECT_EQ(keys.Action, 5);
    EXPECT_EQ(stream.Position(), bytes.size());
}

TEST(Record, ReadsFileListRecordsWithTheirOwnKeys)
{
    // Version key 0, blob key 20, a nested record under known key 33.
    Bytes const bytes = Written(
        [](ValueWriter& w)
        {
            BeginRecord(w, 1, FileKeySpace.VersionKey);
            w.WriteInteger(16);
            w.WriteString("name.txt");
            WriteBlob(w, 20, 21, Bytes(320, 0xAB));
            w.WriteInteger(33);
            BeginRecord(w, 1, FileKeySpace.VersionKey);
            WriteBlob(w, 20, 22, Bytes{ 7, 7 });
            EndRecord(w);
            w.WriteInteger(34); // unknown, holding a record
            BeginRecord(w, 1, FileKeySpace.VersionKey);
            w.WriteInteger(16);
            w.WriteString("not this one");
            EndRecord(w);
            EndRecord(w);
        });
    MemoryStream stream(bytes);
    ValueReader reader(stream);
    std::string name;
    std::vector<std::int32_t> kinds;
    MemoryStream metadata;
    // Declared before it is assigned, so the lambda, which captures it by reference, can pass
    // itself down for the nested record under key 33.
    RecordKeyHandler file_keys;
    file_keys = [&](ValueReader& r, std::int32_t key)
    {
        switch (key)
        {
        case 16:
            name = r.ReadString();
            return true;
        case 20:
            kinds.push_back(ReadBlob(r, metadata));
            return true;
        case 33:
            ReadRecordKeys(r, FileKeySpace, file_keys);
            return true;
        default:
            return false;
        }
    };
    ReadRecordKeys(reader, FileKeySpace, file_keys);
    EXPECT_EQ(name, "name.txt");
    // Both blobs reach the handler with their kinds, while the record under the unknown key 34 is
    // skipped whole, so name keeps name.txt.
    EXPECT_EQ(kinds, (std::vector<std::int32_t>{ 21, 22 }));
    // 322 is the 320 bytes of the outer blob plus the 2 of the nested one, both appended to the
    // same stream.
    EXPECT_EQ(metadata.Size(), 322u);
    EXPECT_EQ(stream.Position(), bytes.size());

    // The whole record again, skipped from its -1 as a reader does with a damaged file record.
    stream.Seek(0);
    // Reads the opening -1 and passes it as the key, so the whole record up to its closing -2 is
    // skipped.
    SkipUnknownFileKey(reader, reader.ReadInteger());
    EXPECT_EQ(stream.Position(), bytes.size());
}

TEST(SkipUnknownKey, SkipsOneValueABlobOrAWholeRecord)
{
    struct Case
    {
        std::int32_t Key;
        Bytes Value;
    };
    // Each case checks that SkipUnknownKey stops right before the trailing 42. An ordinary key
    // loses one value, even a plain -1. Key 130 loses the kind, the count in any integer form and
    // that many bytes. Key -1 loses a whole record, including records nested in it. -2 consumes
    // nothing.
    Case const cases[] = {
        { 140, { 0x06, 0x01, 0x41 } },
        { 140, { 0x02, 0xFF } }, // a plain -1
        { 130, { 0x03, 0x83, 0x00, 0x02, 0x02, 0xAA, 0xBB } },
        { 130, { 0x03, 0x83, 0x00, 0x02, 0x00 } },
        { 130, { 0x03, 0x83, 0x00, 0x02, 0xFE } }, // negative count skips nothing
        { 130, { 0x03, 0x83, 0x00, 0x13, 0x02, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB } },
        { -1, { 0x02, 0x65, 0x02, 0x01, 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01, 0x02, 0xFE, 0x02, 0xFE } },
        { -2, {} }, // not a value: returns at once
    };
    for (auto const& [key, value] : cases)
    {
        MemoryStream stream(Concat({ value, { 0x02, 0x2A } }));
        ValueReader reader(stream);
        SkipUnknownKey(reader, key);
        EXPECT_EQ(reader.ReadInteger(), 42) << key << " " << testing::PrintToString(value);
    }
}

// ---- Hostile input

TEST(HostileInput, CountsBeyondTheRemainingBytesFailBeforeAnythingIsAllocated)
{
    struct Case
    {
        Bytes Encoded;
        std::function<void(ValueReader&)> Read;
    };
    auto const read_string = [](ValueReader& r)
    {
        r.ReadString();
    };
    auto const skip_value = [](ValueReader& r)
    {
        r.SkipValue();
    };
    auto const skip_blob = [](ValueReader& r)
    {
        SkipUnknownKey(r, QXTAG_BINARY);
    };
    auto const read_blob = [](ValueReader& r)
    {
        MemoryStream target;
        ReadBlob(r, target);
    };
    // An eight-byte count of 2^63 - 1, far beyond any stream here.
    Bytes const huge64 = { 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F };
    // Each count either claims more than the stream holds, up to 0x7FFFFFFF or the huge 64-bit
    // value, or is negative, and has to fail as a read error. In the short UTF-16 case, two units
    // need four bytes but only three follow.
    Case const cases[] = {
        { { 0x0C, 0xFF, 0xFF, 0xFF, 0x7F, 0x41 }, read_string },
        { { 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x41 }, read_string }, // negative
        { { 0x14, 0x00, 0x00, 0x00, 0x40, 0x41 }, read_string },
        { { 0x12, 0xFF, 0xFF, 0xFF, 0x7F, 0x41, 0x00 }, read_string },
        { { 0x12, 0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0x42 }, read_string }, // half a unit short
        { { 0x06, 0xFF, 0x41 }, read_string },
        { { 0x0A, 0xFF, 0xFF, 0xFF, 0x7F }, skip_value },
        { { 0x0C, 0x00, 0x00, 0x00, 0x80 }, skip_value },
        { { 0x12, 0xFF, 0xFF, 0xFF, 0x7F }, skip_value },
        { { 0x07, 0x05, 0x41 }, skip_value },
        { Concat({ { 0x03, 0x83, 0x00 }, huge64 }), skip_blob },
        { { 0x03, 0x83, 0x00, 0x04, 0x00, 0x00, 0x00, 0x7F }, skip_blob },
        { Concat({ { 0x03, 0x83, 0x00 }, huge64 }), read_blob },
        { { 0x03, 0x83, 0x00, 0x02, 0x03, 0x01, 0x02 }, read_blob }, // one short
    };
    for (auto const& [encoded, read] : cases)
    {
        MemoryStream stream(encoded);
        ValueReader reader(stream);
        EXPECT_EQ(FailureOf([&] { read(reader); }), "Stream read error") << testing::PrintToString(encoded);
    }

    MemoryStream stream(Concat({ { 0x02, 0x00 }, huge64 }));
    ValueReader reader(stream);
    // A negative length and a skip past the end fail the same way a short read does.
    EXPECT_EQ(FailureOf([&] { reader.ReadBytes(-1); }), "Stream read error");
    EXPECT_EQ(FailureOf([&] { reader.SkipBytes(100); }), "Stream read error");
    EXPECT_EQ(FailureOf([&] { ReadBlobHeader(reader); }), "Stream read error");
}

TEST(HostileInput, NestingIsBounded)
{
    // Builds depth copies of open, then inner, then depth copies of close.
    auto const nested = [](int depth, Bytes const& open, Bytes const& inner, Bytes const& close)
    {
        Bytes out;
        for (int i = 0; i < depth; ++i)
        {
            out.insert(out.end(), open.begin(), open.end());
        }
        out.insert(out.end(), inner.begin(), inner.end());
        for (int i = 0; i < depth; ++i)
        {
            out.insert(out.end(), close.begin(), close.end());
        }
        return out;
    };
    Bytes const list_open = { 0x01 };
    Bytes const list_close = { 0x00 };
    Bytes const item_open = { 0x0E, 0x01, 0x01, 0x61 }; // collection, item, property "a"
    Bytes const item_close = { 0x00, 0x00 };
    Bytes const record_open = { 0x02, 0xFF };
    Bytes const record_close = { 0x02, 0xFE };
    // Each level nests a record, with version key 101 and version 1, inside the value of key 140.
    Bytes const keyed_open = { 0x03, 0x8C, 0x00, 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01 }; // key 140, record
    Bytes const integer = { 0x02, 0x07 };

    struct Case
    {
        Bytes Encoded;
        std::function<void(ValueReader&)> Read;
        char const* Failure;
    };
    auto const skip_value = [](ValueReader& r)
    {
        r.SkipValue();
    };
    // Reads the first integer as the key, so the record cases start at their -1 and the keyed
    // cases at 140.
    auto const skip_key = [](ValueReader& r)
    {
        SkipUnknownKey(r, r.ReadInteger());
    };
    // Exactly MaxNestingDepth levels pass and one more level fails as a read error; 100000 openers
    // without closers fail the same way.
    Case const cases[] = {
        { nested(MaxNestingDepth, list_open, integer, list_close), skip_value, "no failure" },
        { nested(MaxNestingDepth + 1, list_open, integer, list_close), skip_value, "Stream read error" },
        { nested(100000, list_open, {}, {}), skip_value, "Stream read error" },
        { nested(MaxNestingDepth, item_open, integer, item_close), skip_value, "no failure" },
        { nested(MaxNestingDepth + 1, item_open, integer, item_close), skip_value, "Stream read error" },
        { nested(MaxNestingDepth, record_open, {}, record_close), skip_key, "no failure" },
        { nested(MaxNestingDepth + 1, record_open, {}, record_close), skip_key, "Stream read error" },
        { nested(100000, record_open, {}, {}), skip_key, "Stream read error" },
        { nested(MaxNestingDepth, keyed_open, {}, record_close), skip_key, "no failure" },
        { nested(100000, keyed_open, {}, {}), skip_key, "Stream read error" },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        MemoryStream stream(cases[i].Encoded);
        ValueReader reader(stream);
        EXPECT_EQ(FailureOf([&] { cases[i].Read(reader); }), cases[i].Failure) << i;
        // A passing case also has to consume the whole input.
        if (std::string(cases[i].Failure) == "no failure")
        {
            EXPECT_EQ(stream.Position(), stream.Size()) << i;
        }
    }
}

// ---- Streams

TEST(MemoryStream, WritesAtThePositionAndReadsWhatRemains)
{
    MemoryStream stream;
    stream.Write(Bytes{ 1, 2, 3, 4 });
    stream.Seek(1);
    // Writing at the position overwrites bytes in place.
    stream.Write(Bytes{ 9 });
    EXPECT_EQ(stream.Bytes(), (Bytes{ 1, 9, 3, 4 }));
    stream.Seek(6);
    // Writing after a seek past the end fills the gap with zeros, here at indexes 4 and 5.
    stream.Write(Bytes{ 7 });
    EXPECT_EQ(stream.Bytes(), (Bytes{ 1, 9, 3, 4, 0, 0, 7 }));

    stream.Seek(5);
    Bytes buffer(4, 0xEE);
    // Read returns how many bytes it got, two of four here, and leaves the rest of the buffer as
    // it was.
    EXPECT_EQ(stream.Read(buffer), 2u);
    EXPECT_EQ(buffer, (Bytes{ 0, 7, 0xEE, 0xEE }));
    EXPECT_EQ(stream.Position(), 7u);
    // Seeking beyond the end is allowed and leaves nothing to read.
    stream.Seek(50);
    EXPECT_EQ(stream.Remaining(), 0u);
    EXPECT_EQ(stream.Read(buffer), 0u);

    stream.Clear();
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.Position(), 0u);
}

TEST(CopyStreamData, CopiesAtMostCountBytesFromThePosition)
{
    Bytes source_bytes(5000);
    for (std::size_t i = 0; i < source_bytes.size(); ++i)
    {
        // i * 7 truncated to a byte gives neighbouring positions different values, so a copy taken
        // from the wrong offset shows up.
        source_bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    struct Case
    {
        std::int64_t Position;
        std::int32_t Count;
        std::int32_t Copied;
    };
    // The copy takes count bytes from position, cut off at the source's end. A position at or past
    // the end, a negative position, or a count of zero or less copies nothing and returns 0.
    // Position 100 with the largest count copies 5000 - 100 = 4900 bytes.
    Case const cases[] = {
        { 10, 100, 100 },
        { 10, 1025, 1025 },
        { 10, 1026, 1026 },
        { 0, 3000, 3000 },
        { 100, 2147483647, 4900 },
        { 4999, 2147483647, 1 },
        { 5000, 2147483647, 0 },
        { 6000, 10, 0 },
        { -1, 10, 0 },
        { 10, 0, 0 },
        { 10, -5, 0 },
    };
    for (auto const& [position, count, copied] : cases)
    {
        MemoryStream source(source_bytes);
        MemoryStream dest(Bytes{ 0xAA });
        EXPECT_EQ(CopyStreamData(dest, source, position, count), copied) << position << " " << count;
        Bytes expected = { 0xAA };
        if (copied > 0)
        {
            // The copied bytes have to follow dest's own 0xAA, which stays untouched.
            expected.insert(expected.end(), source_bytes.begin() + position, source_bytes.begin() + position + copied);
        }
        EXPECT_EQ(dest.Bytes(), expected) << position << " " << count;
    }
}

} // namespace
} // namespace qx
