// The record stream: typed values, records of key/value pairs and embedded byte blocks (blobs),
// as every message body and every file list carries them. All numbers are little-endian.
//
// A value is one type byte and the data that type fixes. A record is
//   | -1 | key value | key value | ... | -2 |
// with integer keys; a blob is a key followed by
//   | kind (integer) | count (integer, smallest form) | count raw bytes |
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx
{

// The one exception that a record reader lets out; what() is the failure text.
class EQxException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The failure texts, as peers and logs see them.
inline constexpr char const* StreamReadErrorText = "Stream read error";
inline constexpr char const* InvalidPropertyValueText = "Invalid property value";
inline constexpr char const* InvalidStreamFormatText = "Invalid stream format";

// Value type bytes. The writer produces only INT8 to INT32, EXTENDED, STRING, FALSE, TRUE,
// LSTRING, DATE, INT64 and UTF8STRING; the reader skips all of them.
constexpr std::uint8_t QXVAL_NULL = 0; // end of a list
constexpr std::uint8_t QXVAL_LIST = 1; // values up to a NULL
constexpr std::uint8_t QXVAL_INT8 = 2;
constexpr std::uint8_t QXVAL_INT16 = 3;
constexpr std::uint8_t QXVAL_INT32 = 4;
constexpr std::uint8_t QXVAL_EXTENDED = 5; // 80-bit float
constexpr std::uint8_t QXVAL_STRING = 6; // length u8, bytes (Windows-1252)
constexpr std::uint8_t QXVAL_IDENT = 7; // length u8, bytes
constexpr std::uint8_t QXVAL_FALSE = 8;
constexpr std::uint8_t QXVAL_TRUE = 9;
constexpr std::uint8_t QXVAL_BINARY = 10; // length i32, bytes
constexpr std::uint8_t QXVAL_SET = 11; // names (length u8, bytes) up to an empty one
constexpr std::uint8_t QXVAL_LSTRING = 12; // length i32, bytes (Windows-1252)
constexpr std::uint8_t QXVAL_NIL = 13;
constexpr std::uint8_t QXVAL_COLLECTION = 14; // items up to a 0 byte
constexpr std::uint8_t QXVAL_SINGLE = 15; // 32-bit float
constexpr std::uint8_t QXVAL_CURRENCY = 16; // i64 scaled by 10000
constexpr std::uint8_t QXVAL_DATE = 17; // 64-bit float, days since 30 December 1899
constexpr std::uint8_t QXVAL_WSTRING = 18; // unit count i32, UTF-16LE units
constexpr std::uint8_t QXVAL_INT64 = 19;
constexpr std::uint8_t QXVAL_UTF8STRING = 20; // length i32, UTF-8 bytes

// Keys of the action records that the record layer itself knows.
constexpr std::int32_t QXTAG_VERSION = 101;
constexpr std::int32_t QXTAG_BINARY = 130; // the blob key
constexpr std::int32_t QXTAG_FILEBLOCK = 131; // blob kind: one block of file data
constexpr std::int32_t QXTAG_FILELIST = 132; // blob kind: a serialised file list

// Deepest nesting of lists, collections or skipped records that a reader follows.
constexpr int MaxNestingDepth = 32;

// A seekable in-memory byte stream. The position may lie beyond the end: reads there give nothing
// and a write there first fills the gap with zeros.
class MemoryStream
{
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<std::uint8_t> bytes);

    std::vector<std::uint8_t> const& Bytes() const
    {
        return bytes_;
    }

    std::size_t Position() const
    {
        return position_;
    }

    std::size_t Size() const
    {
        return bytes_.size();
    }

    // Bytes from the position to the end (0 when the position lies beyond it).
    std::size_t Remaining() const
    {
        return position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    }

    void Seek(std::size_t position)
    {
        position_ = position;
    }

    // Copies up to buffer.size() bytes from the position and returns how many it copied.
    std::size_t Read(std::span<std::uint8_t> buffer);

    // Writes at the position, overwriting or growing the stream, and moves the position past.
    void Write(std::span<std::uint8_t const> bytes);

    // Truncates or zero-extends; the position stays where it is.
    void SetSize(std::size_t size);

    // Empty, position 0.
    void Clear();

    // Hands the bytes over without a copy; the stream is left empty, position 0.
    std::vector<std::uint8_t> TakeBytes()
    {
        position_ = 0;
        return std::exchange(bytes_, {});
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Writes values at the stream's position.
class ValueWriter
{
public:
    explicit ValueWriter(MemoryStream& stream);

    // The smallest of INT8, INT16 and INT32 that holds the value.
    void WriteInteger(std::int32_t value);
    // As the 32-bit form when the value fits, else INT64.
    void WriteInteger(std::int64_t value);
    // Pure ASCII as STRING (below 256 bytes) or LSTRING; any other text as UTF8STRING.
    void WriteString(std::string_view text);
    void WriteBoolean(bool value);
    // EXTENDED, converted exactly from the double.
    void WriteFloat(double value);
    // DATE: days since 30 December 1899.
    void WriteDate(double value);
    // Raw bytes: no type byte, no length.
    void Write(std::span<std::uint8_t const> bytes);
    // The four raw bytes "TPF0".
    void WriteSignature();

private:
    void WriteTypeByte(std::uint8_t type);

    MemoryStream& stream_;
};

// Reads values from the stream's position, which always stands right after the last byte
// consumed. Every failure is an EQxException: "Stream read error" when bytes run out (or a
// count or length claims more bytes than remain), "Invalid property value" for a type that
// the read does not accept.
class ValueReader
{
public:
    explicit ValueReader(MemoryStream& stream);

    // INT8, INT16 or INT32.
    std::int32_t ReadInteger();
    // INT64 or any 32-bit form.
    std::int64_t ReadInt64();
    // STRING and LSTRING as Windows-1252, WSTRING as UTF-16, UTF8STRING checked; gives UTF-8.
    std::string ReadString();
    // TRUE gives true. Any other type byte gives false; its whole value is consumed (a type
    // byte outside the table alone, since its size is unknown).
    bool ReadBoolean();
    // EXTENDED, rounded to the nearest double; any integer form is converted.
    double ReadFloat();
    // DATE; any integer form is converted.
    double ReadDate();
    // Exactly buffer.size() raw bytes.
    void Read(std::span<std::uint8_t> buffer);
    // `count` raw bytes; the count is checked against the remaining bytes first.
    std::vector<std::uint8_t> ReadBytes(std::int64_t count);
    // Moves past `count` raw bytes, checked like ReadBytes.
    void SkipBytes(std::int64_t count);
    // Consumes one complete value of any type in the table.
    void SkipValue();
    // Four raw bytes that must be "TPF0", else "Invalid stream format".
    void ReadSignature();

    std::size_t Position() const
    {
        return stream_.Position();
    }

    void SetPosition(std::size_t position)
    {
        stream_.Seek(position);
    }

    std::size_t Remaining() const
    {
        return stream_.Remaining();
    }

    MemoryStream& Stream()
    {
        return stream_;
    }

private:
    std::uint8_t ReadTypeByte();
    std::uint8_t ReadUInt8();
    std::int32_t ReadInt32LE();
    std::int64_t ReadInt64LE();
    // A 32-bit length or count, checked against the remaining bytes (units of `unit_size`).
    std::size_t ReadLength32(std::size_t unit_size);
    std::int64_t ReadIntegerData(std::uint8_t type);
    void SkipValueData(std::uint8_t type, int depth);

    MemoryStream& stream_;
};

// The keys with a meaning in every record of one key space.
struct RecordKeySpace
{
    std::int32_t VersionKey;
    std::int32_t BlobKey;
};

inline constexpr RecordKeySpace ActionKeySpace{ QXTAG_VERSION, QXTAG_BINARY };
inline constexpr RecordKeySpace FileKeySpace{ 0, 20 };

// Called with a key that the record layer does not handle itself. It reads the key's value
// (or blob) and returns true when it knows the key; it returns false, having read nothing,
// to have the key skipped.
using RecordKeyHandler = std::function<bool(ValueReader& reader, std::int32_t key)>;

// Writing: -1, the version key with `version`; then the caller's pairs; then -2.
void BeginRecord(ValueWriter& writer, std::int32_t version, std::int32_t version_key = QXTAG_VERSION);
void EndRecord(ValueWriter& writer);
// The blob key, the kind, the count (64-bit integer form) and the raw bytes.
void WriteBlob(ValueWriter& writer, std::int32_t key, std::int32_t kind, std::span<std::uint8_t const> bytes);

// Reading the keys of one record up to and including its -2: -1 is ignored wherever it stands,
// the version key's integer is read and ignored, other keys go to `on_key` and are skipped when
// it does not know them. Any failure leaves as EQxException with the failure's text.
void ReadRecordKeys(ValueReader& reader, RecordKeySpace space, RecordKeyHandler const& on_key);

// One action record from the stream's position; the stream then stands right after its -2.
void ReadRecord(MemoryStream& source, RecordKeyHandler const& on_key);
// The same for a record whose blobs (key 130) fill `blob_target`: the target is cleared first,
// every blob is appended to it, and its position is 0 at the end.
void ReadRecord(MemoryStream& source, MemoryStream& blob_target, RecordKeyHandler const& on_key);

struct BlobHeader
{
    std::int32_t Kind = 0;
    std::int64_t Count = 0; // never negative: a negative count reads as 0
};

// The kind and count after a blob key. A count beyond the remaining bytes fails with
// "Stream read error" before anything is read or allocated.
BlobHeader ReadBlobHeader(ValueReader& reader);
// A whole blob after its key, its bytes appended to the end of `target`; gives the kind.
std::int32_t ReadBlob(ValueReader& reader, MemoryStream& target);

// Skips the value of a key the caller does not know: a blob by its count, anything else as one
// value. Entered at a -1, it skips that whole record with the records inside it, up to its -2.
// A record standing as the value of the key (-1 followed by the version key) is skipped whole
// as well, here and inside skipped records. Entered at a -2 it does nothing. Nesting deeper
// than MaxNestingDepth fails with "Stream read error".
void SkipUnknownKey(ValueReader& reader, std::int32_t key); // action records: blob key 130
void SkipUnknownFileKey(ValueReader& reader, std::int32_t key); // file-list records: blob key 20
void SkipUnknownKey(ValueReader& reader, std::int32_t key, RecordKeySpace space);

// Appends at most `count` bytes of `source`, from `position` on, to the end of `dest`, reading
// 1025 bytes at a time; gives the number copied. The source position ends after the last byte
// read.
std::int32_t CopyStreamData(MemoryStream& dest, MemoryStream& source, std::int64_t position, std::int32_t count);

} // namespace qx
