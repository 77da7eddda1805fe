/*
 * Encodes and decodes the record stream held in a MemoryStream: ValueWriter emits one type byte
 * plus little-endian data per value, and ValueReader decodes or skips values with bounds checks
 * that throw EQxException. Floats pass through an exact 80-bit extended conversion in each
 * direction. Writers build a record with BeginRecord, key/value pairs, WriteBlob and EndRecord.
 * ReadRecord wraps the stream in a ValueReader and ReadRecordKeys loops over keys up to -2,
 * handing each key to the caller's handler or to SkipUnknownKey. Writer and reader hold a
 * reference to the stream and use its position, so the stream must outlive them and each read
 * starts where the last one stopped.
 */
#include "core/record_stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "platform/text.h"

namespace qx
{

namespace
{

// WriteSignature writes these four bytes and ReadSignature compares all four at once.
constexpr std::array<std::uint8_t, 4> Signature = { 'T', 'P', 'F', '0' };

// CopyStreamData reads in pieces of this size.
constexpr std::size_t CopyChunkSize = 1025;

// Used when bytes run out, when a length claims more bytes than remain, and when nesting exceeds
// MaxNestingDepth; [[noreturn]] lets a switch default end without a return.
[[noreturn]] void FailRead()
{
    throw EQxException(StreamReadErrorText);
}

// Used for a type byte the read does not accept, text that fails its encoding check, and a
// collection item without its list byte.
[[noreturn]] void FailValue()
{
    throw EQxException(InvalidPropertyValueText);
}

// 80-bit extended precision, as 10 little-endian bytes:
//   | significand u64 (bit 63 = explicit integer bit) | sign:1 exponent:15 (bias 16383) |
constexpr int ExtendedBias = 16383;
constexpr int DoubleBias = 1023;
// The 52 stored fraction bits of a double.
constexpr std::uint64_t DoubleFractionMask = (std::uint64_t{ 1 } << 52) - 1;
// Extended format stores the integer bit explicitly, whereas a double leaves it implicit.
constexpr std::uint64_t IntegerBit = std::uint64_t{ 1 } << 63;

// Every double fits exactly. Example 1.0: exponent 1023 and fraction 0 give biased 16383 (0x3FFF)
// and significand 1<<63, so the bytes are seven zeros, 0x80, 0xFF, 0x3F.
std::array<std::uint8_t, 10> EncodeExtended(double value)
{
    auto const bits = std::bit_cast<std::uint64_t>(value);
    std::uint16_t const sign = (bits >> 63) != 0 ? 0x8000 : 0;
    int const exponent = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t const fraction = bits & DoubleFractionMask;

    std::uint64_t significand = 0;
    int biased = 0;
    // The all-ones exponent covers both infinity and NaN; both map to the all-ones extended
    // exponent.
    if (exponent == 0x7FF)
    {
        // Infinity keeps an empty fraction; a NaN keeps its payload (and so stays a NaN).
        biased = 0x7FFF;
        significand = IntegerBit | (fraction << 11);
    }
    else if (exponent != 0)
    {
        biased = exponent - DoubleBias + ExtendedBias;
        // Shifting by 11 moves the fraction to bits 62..11, just below the integer bit.
        significand = IntegerBit | (fraction << 11);
    }
    else if (fraction != 0)
    {
        // A double denormal is fraction * 2^-1074; in extended it is normal.
        int const top_bit = 63 - std::countl_zero(fraction);
        // Example: the smallest denormal has fraction 1, so top_bit is 0, biased is 15309 and the
        // value is 2^(15309-16383) = 2^-1074.
        biased = top_bit - 1074 + ExtendedBias;
        // Moves the highest set bit to bit 63, so the integer bit is set as a normal value needs.
        significand = fraction << (63 - top_bit);
    }

    // A zero of either sign leaves significand and biased at 0, so only the sign bit survives.
    std::array<std::uint8_t, 10> out{};
    for (int i = 0; i < 8; ++i)
    {
        out[i] = static_cast<std::uint8_t>(significand >> (8 * i));
    }
    // Sign in bit 15, biased exponent in the low 15 bits, stored low byte first.
    std::uint16_t const top = sign | static_cast<std::uint16_t>(biased);
    out[8] = static_cast<std::uint8_t>(top);
    out[9] = static_cast<std::uint8_t>(top >> 8);
    return out;
}

// value >> shift, rounded to nearest with ties to even.
std::uint64_t ShiftRightRounded(std::uint64_t value, int shift)
{
    if (shift <= 0)
    {
        return value;
    }
    if (shift > 64)
    {
        return 0; // below half of the last place
    }
    // Shift 64 is split off because shifting a 64-bit value by 64 is undefined.
    std::uint64_t const kept = shift == 64 ? 0 : value >> shift;
    std::uint64_t const dropped = shift == 64 ? value : value & ((std::uint64_t{ 1 } << shift) - 1);
    // The weight of the highest dropped bit; dropped bits above it round up.
    std::uint64_t const half = std::uint64_t{ 1 } << (shift - 1);
    // Examples with shift 2: 0b1011 keeps 0b10 and drops 0b11 > 0b10, giving 0b11; 0b1010 drops
    // exactly half with even kept 0b10 and stays; 0b110 drops half with odd kept 1 and gives 2.
    if (dropped > half || (dropped == half && (kept & 1) != 0))
    {
        return kept + 1;
    }
    return kept;
}

// Rounds to the nearest double: too large becomes infinity, too small becomes a double denormal or
// zero.
double DecodeExtended(std::array<std::uint8_t, 10> const& in)
{
    std::uint64_t significand = 0;
    for (int i = 0; i < 8; ++i)
    {
        significand |= std::uint64_t{ in[i] } << (8 * i);
    }
    unsigned const top = in[8] | (in[9] << 8);
    std::uint64_t const sign = (top & 0x8000) != 0 ? std::uint64_t{ 1 } << 63 : 0;
    int const biased = static_cast<int>(top & 0x7FFF);

    // An all-ones exponent is infinity or NaN whatever the integer bit holds.
    if (biased == 0x7FFF)
    {
        // Keeps the top 52 of the 63 fraction bits; the set quiet bit keeps a NaN whose payload
        // lies only in the dropped bits a NaN.
        std::uint64_t const payload = (significand & ~IntegerBit) >> 11;
        if ((significand & ~IntegerBit) == 0)
        {
            return std::bit_cast<double>(sign | (std::uint64_t{ 0x7FF } << 52));
        }
        // A quiet NaN with as much of the payload as fits.
        return std::bit_cast<double>(sign | (std::uint64_t{ 0x7FF } << 52) | (std::uint64_t{ 1 } << 51) | payload);
    }
    // A zero significand gives a zero of the stored sign, whatever the exponent.
    if (significand == 0)
    {
        return std::bit_cast<double>(sign);
    }

    // value = significand * 2^(exponent - 63), normalised so that bit 63 is set. An extended
    // denormal (biased exponent 0) has the exponent of biased 1.
    int const leading = std::countl_zero(significand);
    // Normalising also handles a value whose integer bit is clear, lowering the exponent by the
    // shift.
    significand <<= leading;
    // Example 1.0: biased 16383 and leading 0 give exponent 0.
    int const exponent = (biased == 0 ? 1 : biased) - ExtendedBias - leading;

    // Past the largest double exponent, 1023: infinity of the stored sign.
    if (exponent > DoubleBias)
    {
        return std::bit_cast<double>(sign | (std::uint64_t{ 0x7FF } << 52));
    }
    if (exponent >= 1 - DoubleBias)
    {
        // 53 significant bits. A carry out of rounding moves into the exponent field by itself
        // (and from the largest exponent to infinity), since the integer bit is added, not or-ed.
        std::uint64_t const mantissa = ShiftRightRounded(significand, 11);
        // The mantissa's own bit 52 adds one to the field, hence the -1. Example 1.0: exponent 0
        // gives field 1022<<52, plus mantissa 1<<52 makes 1023<<52, which is 1.0.
        std::uint64_t const field = static_cast<std::uint64_t>(exponent + DoubleBias - 1) << 52;
        return std::bit_cast<double>(sign | (field + mantissa));
    }
    // A double denormal: significand * 2^(exponent - 63) = fraction * 2^-1074. Rounding up to
    // 2^52 gives the smallest normal, again by carry.
    int const shift = 63 - 1074 - exponent;
    // Example: exponent -1074 gives shift 63 and turns significand 1<<63 into fraction 1, the
    // smallest denormal; a shift above 64 rounds to zero.
    return std::bit_cast<double>(sign | ShiftRightRounded(significand, shift));
}

} // namespace

// ---- MemoryStream

MemoryStream::MemoryStream(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes))
{
}

std::size_t MemoryStream::Read(std::span<std::uint8_t> buffer)
{
    // Clamping by Remaining makes a read past the end return 0 without touching the buffer.
    std::size_t const count = std::min(buffer.size(), Remaining());
    if (count > 0)
    {
        std::memcpy(buffer.data(), bytes_.data() + position_, count);
        position_ += count;
    }
    return count;
}

void MemoryStream::Write(std::span<std::uint8_t const> bytes)
{
    // Returning early keeps an empty write at a position past the end from growing the stream.
    if (bytes.empty())
    {
        return;
    }
    std::size_t const end = position_ + bytes.size();
    if (end > bytes_.size())
    {
        // Resizing value-initialises the new bytes, which zero-fills any gap between the old end
        // and the position.
        bytes_.resize(end);
    }
    std::memcpy(bytes_.data() + position_, bytes.data(), bytes.size());
    position_ += bytes.size();
}

void MemoryStream::SetSize(std::size_t size)
{
    // The position may now lie past the end; later reads there give nothing.
    bytes_.resize(size);
}

void MemoryStream::Clear()
{
    bytes_.clear();
    position_ = 0;
}

// ---- ValueWriter

ValueWriter::ValueWriter(MemoryStream& stream)
    : stream_(stream)
{
}

void ValueWriter::WriteTypeByte(std::uint8_t type)
{
    stream_.Write(std::span(&type, 1));
}

void ValueWriter::WriteInteger(std::int32_t value)
{
    // Example: 100 is INT8 (0x64), 200 is INT16 (0xC8 0x00), -1 is INT8 0xFF.
    if (value >= -128 && value <= 127)
    {
        std::array<std::uint8_t, 2> const out = { QXVAL_INT8, static_cast<std::uint8_t>(value) };
        stream_.Write(out);
    }
    else if (value >= -32768 && value <= 32767)
    {
        // The unsigned cast gives the two's-complement bytes, written low byte first.
        auto const v = static_cast<std::uint16_t>(value);
        std::array<std::uint8_t, 3> const out = { QXVAL_INT16,
                                                  static_cast<std::uint8_t>(v),
                                                  static_cast<std::uint8_t>(v >> 8) };
        stream_.Write(out);
    }
    else
    {
        auto const v = static_cast<std::uint32_t>(value);
        std::array<std::uint8_t, 5> const out = { QXVAL_INT32,
                                                  static_cast<std::uint8_t>(v),
                                                  static_cast<std::uint8_t>(v >> 8),
                                                  static_cast<std::uint8_t>(v >> 16),
                                                  static_cast<std::uint8_t>(v >> 24) };
        stream_.Write(out);
    }
}

void ValueWriter::WriteInteger(std::int64_t value)
{
    // Narrowing first keeps values that fit in 32 bits readable by ReadInteger, which rejects
    // INT64; 5000000000 takes the 9-byte INT64 form.
    if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
    {
        WriteInteger(static_cast<std::int32_t>(value));
        return;
    }
    std::array<std::uint8_t, 9> out{};
    out[0] = QXVAL_INT64;
    auto const v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
    {
        out[1 + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    stream_.Write(out);
}

void ValueWriter::WriteString(std::string_view text)
{
    auto const bytes = std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    // STRING holds its length in one byte, so only ASCII text under 256 bytes takes it.
    if (platform::IsAscii(text) && text.size() < 256)
    {
        std::array<std::uint8_t, 2> const head = { QXVAL_STRING, static_cast<std::uint8_t>(text.size()) };
        stream_.Write(head);
    }
    else
    {
        // Lengths above 2^31 - 1 cannot be written; no text of the system comes near.
        auto const length = static_cast<std::uint32_t>(text.size());
        // Longer ASCII becomes LSTRING; non-ASCII text of any length becomes UTF8STRING, since
        // ReadString decodes STRING and LSTRING as Windows-1252, which agrees with ASCII only on
        // bytes below 128.
        std::array<std::uint8_t, 5> const head = { platform::IsAscii(text) ? QXVAL_LSTRING : QXVAL_UTF8STRING,
                                                   static_cast<std::uint8_t>(length),
                                                   static_cast<std::uint8_t>(length >> 8),
                                                   static_cast<std::uint8_t>(length >> 16),
                                                   static_cast<std::uint8_t>(length >> 24) };
        stream_.Write(head);
    }
    // The text bytes follow either header with no terminator.
    stream_.Write(bytes);
}

void ValueWriter::WriteBoolean(bool value)
{
    WriteTypeByte(value ? QXVAL_TRUE : QXVAL_FALSE);
}

void ValueWriter::WriteFloat(double value)
{
    WriteTypeByte(QXVAL_EXTENDED);
    // Ten bytes follow the type byte.
    stream_.Write(EncodeExtended(value));
}

void ValueWriter::WriteDate(double value)
{
    std::array<std::uint8_t, 9> out{};
    out[0] = QXVAL_DATE;
    // The raw bits of the double, eight bytes low first; ReadDate turns them back with bit_cast.
    auto const bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
    {
        out[1 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    stream_.Write(out);
}

void ValueWriter::Write(std::span<std::uint8_t const> bytes)
{
    stream_.Write(bytes);
}

void ValueWriter::WriteSignature()
{
    stream_.Write(Signature);
}

// ---- ValueReader

ValueReader::ValueReader(MemoryStream& stream)
    : stream_(stream)
{
}

void ValueReader::Read(std::span<std::uint8_t> buffer)
{
    // Checking first means a short stream throws with nothing consumed, rather than a partial
    // read.
    if (buffer.size() > stream_.Remaining())
    {
        FailRead();
    }
    stream_.Read(buffer);
}

std::vector<std::uint8_t> ValueReader::ReadBytes(std::int64_t count)
{
    // Checked before allocating, so a huge count from the stream fails without a large allocation.
    if (count < 0 || static_cast<std::uint64_t>(count) > stream_.Remaining())
    {
        FailRead();
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    stream_.Read(bytes);
    return bytes;
}

void ValueReader::SkipBytes(std::int64_t count)
{
    if (count < 0 || static_cast<std::uint64_t>(count) > stream_.Remaining())
    {
        FailRead();
    }
    // Seeking directly is fine because the check above keeps the new position within the stream.
    stream_.Seek(stream_.Position() + static_cast<std::size_t>(count));
}

std::uint8_t ValueReader::ReadUInt8()
{
    std::uint8_t byte = 0;
    Read(std::span(&byte, 1));
    return byte;
}

std::uint8_t ValueReader::ReadTypeByte()
{
    return ReadUInt8();
}

std::int32_t ValueReader::ReadInt32LE()
{
    std::array<std::uint8_t, 4> in{};
    Read(in);
    // in[3] is widened before the 24-bit shift so the top bit never overflows an int; the final
    // cast reinterprets the bits as two's complement.
    return static_cast<std::int32_t>(in[0] | (in[1] << 8) | (in[2] << 16) | (std::uint32_t{ in[3] } << 24));
}

std::int64_t ValueReader::ReadInt64LE()
{
    std::array<std::uint8_t, 8> in{};
    Read(in);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
    {
        value |= std::uint64_t{ in[i] } << (8 * i);
    }
    return static_cast<std::int64_t>(value);
}

std::size_t ValueReader::ReadLength32(std::size_t unit_size)
{
    std::int32_t const length = ReadInt32LE();
    // The product is taken in 64 bits so a large length times unit_size cannot wrap. Example: a
    // WSTRING of 10 units needs 20 bytes and fails when 15 remain.
    if (length < 0 || static_cast<std::uint64_t>(length) * unit_size > stream_.Remaining())
    {
        FailRead();
    }
    return static_cast<std::size_t>(length);
}

std::int64_t ValueReader::ReadIntegerData(std::uint8_t type)
{
    switch (type)
    {
    case QXVAL_INT8:
        // The int8 cast sign-extends: 0xFF reads as -1.
        return static_cast<std::int8_t>(ReadUInt8());
    case QXVAL_INT16:
        {
            std::array<std::uint8_t, 2> in{};
            Read(in);
            // Example: bytes 0xFE 0xFF give 0xFFFE, which reads as -2.
            return static_cast<std::int16_t>(in[0] | (in[1] << 8));
        }
    case QXVAL_INT32:
        return ReadInt32LE();
    case QXVAL_INT64:
        return ReadInt64LE();
    default:
        FailValue();
    }
}

std::int32_t ValueReader::ReadInteger()
{
    std::uint8_t const type = ReadTypeByte();
    // INT64 is rejected here even though ReadIntegerData accepts it.
    if (type != QXVAL_INT8 && type != QXVAL_INT16 && type != QXVAL_INT32)
    {
        FailValue();
    }
    return static_cast<std::int32_t>(ReadIntegerData(type));
}

std::int64_t ValueReader::ReadInt64()
{
    // Any type other than the four integer forms fails inside ReadIntegerData.
    return ReadIntegerData(ReadTypeByte());
}

std::string ValueReader::ReadString()
{
    std::uint8_t const type = ReadTypeByte();
    switch (type)
    {
    case QXVAL_STRING:
    case QXVAL_LSTRING:
        {
            std::size_t const length = type == QXVAL_STRING ? ReadUInt8() : ReadLength32(1);
            // A one-byte STRING length is checked here as well, so the string is never allocated
            // beyond the remaining bytes.
            if (length > stream_.Remaining())
            {
                FailRead();
            }
            std::string bytes(length, '\0');
            Read(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
            return platform::Windows1252ToUtf8(bytes);
        }
    case QXVAL_WSTRING:
        {
            // ReadLength32 has already checked units * 2 against the remaining bytes, which bounds
            // the allocation below.
            std::size_t const units = ReadLength32(2);
            std::vector<std::uint8_t> bytes(units * 2);
            Read(bytes);
            auto text = platform::Utf16LeToUtf8(bytes);
            // Text that fails UTF-16 conversion is an invalid value, not a read error.
            if (!text)
            {
                FailValue();
            }
            return std::move(*text);
        }
    case QXVAL_UTF8STRING:
        {
            std::string text(ReadLength32(1), '\0');
            Read(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
            if (!platform::IsValidUtf8(text))
            {
                FailValue();
            }
            return text;
        }
    default:
        FailValue();
    }
}

bool ValueReader::ReadBoolean()
{
    std::uint8_t const type = ReadTypeByte();
    if (type == QXVAL_TRUE)
    {
        return true;
    }
    // Types 0 to 20 have a known size, so their data is skipped; FALSE has none. A larger type
    // byte alone is consumed.
    if (type <= QXVAL_UTF8STRING)
    {
        // Consume the rest of the value so that the next key is read where it stands.
        SkipValueData(type, 0);
    }
    return false;
}

double ValueReader::ReadFloat()
{
    std::uint8_t const type = ReadTypeByte();
    if (type != QXVAL_EXTENDED)
    {
        // Non-integer types such as SINGLE fail in ReadIntegerData with "Invalid property value".
        return static_cast<double>(ReadIntegerData(type));
    }
    std::array<std::uint8_t, 10> in{};
    Read(in);
    return DecodeExtended(in);
}

double ValueReader::ReadDate()
{
    std::uint8_t const type = ReadTypeByte();
    if (type != QXVAL_DATE)
    {
        // An integer date is converted to a day count; other types fail as in ReadFloat.
        return static_cast<double>(ReadIntegerData(type));
    }
    return std::bit_cast<double>(ReadInt64LE());
}

void ValueReader::SkipValue()
{
    SkipValueData(ReadTypeByte(), 0);
}

// `depth` counts the lists and collections around this value.
void ValueReader::SkipValueData(std::uint8_t type, int depth)
{
    switch (type)
    {
    case QXVAL_NULL:
    case QXVAL_FALSE:
    case QXVAL_TRUE:
    case QXVAL_NIL:
        return;
    case QXVAL_LIST:
        {
            // The check bounds recursion on crafted input: the list at depth 32 fails, so 32
            // nested levels pass.
            if (depth >= MaxNestingDepth)
            {
                FailRead();
            }
            // Items run until a NULL type byte; each item is a complete value of its own.
            for (std::uint8_t item = ReadTypeByte(); item != QXVAL_NULL; item = ReadTypeByte())
            {
                SkipValueData(item, depth + 1);
            }
            return;
        }
    case QXVAL_INT8:
        SkipBytes(1);
        return;
    case QXVAL_INT16:
        SkipBytes(2);
        return;
    case QXVAL_INT32:
    // SINGLE has the same four-byte width as INT32.
    case QXVAL_SINGLE:
        SkipBytes(4);
        return;
    case QXVAL_EXTENDED:
        SkipBytes(10);
        return;
    case QXVAL_CURRENCY:
    case QXVAL_DATE:
    case QXVAL_INT64:
        SkipBytes(8);
        return;
    case QXVAL_STRING:
    case QXVAL_IDENT:
        // The one-byte length goes straight to SkipBytes, which checks it against the remaining
        // bytes.
        SkipBytes(ReadUInt8());
        return;
    case QXVAL_BINARY:
    case QXVAL_LSTRING:
    case QXVAL_UTF8STRING:
        SkipBytes(static_cast<std::int64_t>(ReadLength32(1)));
        return;
    case QXVAL_WSTRING:
        // ReadLength32(2) has already checked the byte count, so the product cannot exceed the
        // remaining bytes.
        SkipBytes(static_cast<std::int64_t>(ReadLength32(2) * 2));
        return;
    case QXVAL_SET:
        // Set names are read until a zero length byte ends the set.
        for (std::uint8_t length = ReadUInt8(); length != 0; length = ReadUInt8())
        {
            SkipBytes(length);
        }
        return;
    case QXVAL_COLLECTION:
        {
            // Items up to a 0 byte; each: an optional integer, the byte 1, then properties
            // (length u8, name, value) up to a 0 byte.
            if (depth >= MaxNestingDepth)
            {
                FailRead();
            }
            for (std::uint8_t next = ReadUInt8(); next != QXVAL_NULL; next = ReadUInt8())
            {
                // The optional integer comes before the list byte that opens the properties.
                if (next == QXVAL_INT8 || next == QXVAL_INT16 || next == QXVAL_INT32)
                {
                    SkipValueData(next, depth + 1);
                    next = ReadUInt8();
                }
                // Anything other than the list byte (1) here makes the collection malformed.
                if (next != QXVAL_LIST)
                {
                    FailValue();
                }
                // A zero name length ends the properties of the current item.
                for (std::uint8_t name_length = ReadUInt8(); name_length != 0; name_length = ReadUInt8())
                {
                    SkipBytes(name_length);
                    SkipValueData(ReadTypeByte(), depth + 1);
                }
            }
            return;
        }
    default:
        FailValue();
    }
}

void ValueReader::ReadSignature()
{
    std::array<std::uint8_t, 4> in{};
    Read(in);
    if (in != Signature)
    {
        throw EQxException(InvalidStreamFormatText);
    }
}

// ---- Records

void BeginRecord(ValueWriter& writer, std::int32_t version, std::int32_t version_key)
{
    // ReadRecordKeys passes over this -1, then reads and discards the version after the version
    // key.
    writer.WriteInteger(-1);
    writer.WriteInteger(version_key);
    writer.WriteInteger(version);
}

void EndRecord(ValueWriter& writer)
{
    writer.WriteInteger(-2);
}

void WriteBlob(ValueWriter& writer, std::int32_t key, std::int32_t kind, std::span<std::uint8_t const> bytes)
{
    writer.WriteInteger(key);
    writer.WriteInteger(kind);
    // The int64 overload picks the smallest form; INT64 is used only for sizes past the int32
    // range.
    writer.WriteInteger(static_cast<std::int64_t>(bytes.size()));
    writer.Write(bytes);
}

BlobHeader ReadBlobHeader(ValueReader& reader)
{
    BlobHeader header;
    // The kind must be a 32-bit integer form; the count may take any integer form.
    header.Kind = reader.ReadInteger();
    std::int64_t const count = reader.ReadInt64();
    // Checked before anything is allocated; a negative count skips this check and reads as 0
    // below.
    if (count > 0 && static_cast<std::uint64_t>(count) > reader.Remaining())
    {
        FailRead();
    }
    header.Count = std::max<std::int64_t>(count, 0);
    return header;
}

std::int32_t ReadBlob(ValueReader& reader, MemoryStream& target)
{
    BlobHeader const header = ReadBlobHeader(reader);
    if (header.Count > 0)
    {
        auto const bytes = reader.ReadBytes(header.Count);
        // Seeking to the end makes every blob append, whatever position the target was left at.
        target.Seek(target.Size());
        target.Write(bytes);
    }
    return header.Kind;
}

namespace
{

// The integer at `pos` without the reader's checks, or nothing; moves `pos` past it.
std::optional<std::int32_t> PeekInteger(std::vector<std::uint8_t> const& bytes, std::size_t& pos)
{
    if (pos >= bytes.size())
    {
        return std::nullopt;
    }
    std::uint8_t const type = bytes[pos];
    std::size_t const width = type == QXVAL_INT8 ? 1 : type == QXVAL_INT16 ? 2 : type == QXVAL_INT32 ? 4 : 0;
    // pos < size holds here, so the subtraction cannot wrap.
    if (width == 0 || bytes.size() - pos - 1 < width)
    {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
    {
        value |= std::uint32_t{ bytes[pos + 1 + i] } << (8 * i);
    }
    pos += 1 + width;
    // Example: INT8 0xFF has width 1 and 24 unused bits; 0xFF << 24 reads as a negative int32, and
    // the arithmetic shift back gives -1.
    int const unused_bits = static_cast<int>(32 - 8 * width);
    // Sign-extend from the value's own width.
    return static_cast<std::int32_t>(value << unused_bits) >> unused_bits;
}

// True when the value at the reader's position is a record: -1 followed by the version key.
// A plain integer -1 is not followed by the version key, which only ever opens a record.
bool AtNestedRecord(ValueReader& reader, RecordKeySpace space)
{
    // Reads the raw bytes through a local index, so the reader's position is left unchanged.
    auto const& bytes = reader.Stream().Bytes();
    std::size_t pos = reader.Position();
    // The second peek continues from where the first stopped, and runs only when the first gives
    // -1.
    return PeekInteger(bytes, pos) == -1 && PeekInteger(bytes, pos) == space.VersionKey;
}

} // namespace

void SkipUnknownKey(ValueReader& reader, std::int32_t key, RecordKeySpace space)
{
    // `depth` counts the nested records that are open; the loop ends when the record it
    // was entered at is closed (or at once for a plain key).
    int depth = 0;
    while (true)
    {
        // A -2 at depth 0 is not a value; deeper, it closes the innermost open record.
        if (key == -2)
        {
            if (depth == 0)
            {
                return; // not a value: nothing to skip
            }
            --depth;
        }
        else if (key == -1)
        {
            // A -1 opens a level, and the keys inside it are then read one at a time below.
            if (++depth > MaxNestingDepth)
            {
                FailRead();
            }
        }
        else if (key == space.BlobKey)
        {
            // A blob is skipped by its count, which ReadBlobHeader has already checked against the
            // remaining bytes.
            reader.SkipBytes(ReadBlobHeader(reader).Count);
        }
        else if (key != space.VersionKey && AtNestedRecord(reader, space))
        {
            // The value is a record: its -1 is taken as the next key and opens a level.
            key = reader.ReadInteger();
            continue;
        }
        else
        {
            reader.SkipValue();
        }
        // A plain key entered at depth 0 ends after its one value.
        if (depth == 0)
        {
            return;
        }
        key = reader.ReadInteger();
    }
}

void SkipUnknownKey(ValueReader& reader, std::int32_t key)
{
    SkipUnknownKey(reader, key, ActionKeySpace);
}

void SkipUnknownFileKey(ValueReader& reader, std::int32_t key)
{
    SkipUnknownKey(reader, key, FileKeySpace);
}

void ReadRecordKeys(ValueReader& reader, RecordKeySpace space, RecordKeyHandler const& on_key)
{
    try
    {
        while (true)
        {
            // Keys must be 32-bit integer forms; any other type fails here.
            std::int32_t const key = reader.ReadInteger();
            if (key == -2)
            {
                return;
            }
            if (key == -1)
            {
                continue; // the record's own opening marker, or a stray one
            }
            if (key == space.VersionKey)
            {
                // The version value is read and discarded.
                reader.ReadInteger();
                continue;
            }
            if (!on_key(reader, key))
            {
                // The handler returned false having read nothing, so the key's value still stands
                // at the reader's position.
                SkipUnknownKey(reader, key, space);
            }
        }
    }
    catch (EQxException const&)
    {
        // EQxException passes through unchanged, keeping its failure text.
        throw;
    }
    catch (std::exception const& e)
    {
        // Other standard exceptions, such as std::bad_alloc or ones thrown from the handler, are
        // wrapped with their what() text.
        throw EQxException(e.what());
    }
}

void ReadRecord(MemoryStream& source, RecordKeyHandler const& on_key)
{
    ValueReader reader(source);
    // The reader shares the source's position, so the source ends right after the record's -2.
    ReadRecordKeys(reader, ActionKeySpace, on_key);
}

void ReadRecord(MemoryStream& source, MemoryStream& blob_target, RecordKeyHandler const& on_key)
{
    // Cleared first, so the target holds only this record's blobs.
    blob_target.Clear();
    ValueReader reader(source);
    ReadRecordKeys(
        reader,
        ActionKeySpace,
        [&](ValueReader& r, std::int32_t key)
        {
            // The blob key is taken here before the caller's handler can see it; the blob's kind
            // is discarded.
            if (key == ActionKeySpace.BlobKey)
            {
                ReadBlob(r, blob_target);
                return true;
            }
            return on_key(r, key);
        });
    // Rewinds so the caller reads the collected blobs from the start.
    blob_target.Seek(0);
}

std::int32_t CopyStreamData(MemoryStream& dest, MemoryStream& source, std::int64_t position, std::int32_t count)
{
    if (position < 0)
    {
        // A negative position copies nothing and leaves both streams' positions unchanged.
        return 0;
    }
    source.Seek(static_cast<std::size_t>(position));
    dest.Seek(dest.Size());
    std::int32_t copied = 0;
    std::array<std::uint8_t, CopyChunkSize> buffer{};
    while (count > 0)
    {
        std::size_t const wanted = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(count));
        std::size_t const got = source.Read(std::span(buffer.data(), wanted));
        if (got == 0)
        {
            break;
        }
        dest.Write(std::span(buffer.data(), got));
        copied += static_cast<std::int32_t>(got);
        count -= static_cast<std::int32_t>(got);
        // Example: a 3000-byte source read from 1000 with count 5000 gets 1025, then 975, reaches
        // the end and returns 2000.
        if (source.Position() >= source.Size())
        {
            break;
        }
    }
    return copied;
}

} // namespace qx
