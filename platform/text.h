// Text conversions. Text inside the program is UTF-8 in std::string; peers also send
// Windows-1252 and UTF-16 (little-endian) text, which is converted here.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::platform
{

// True when every byte is below 0x80.
bool IsAscii(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF,
// no stray or missing continuation bytes.
bool IsValidUtf8(std::string_view text);

// Every byte has a character: the five bytes that Windows-1252 leaves undefined (81 8D 8F 90 9D)
// become the control characters of the same number, as the usual best-fit table does.
std::string Windows1252ToUtf8(std::string_view bytes);

// Nothing when the text is not valid UTF-8 or holds a character without a Windows-1252 byte.
std::optional<std::string> Utf8ToWindows1252(std::string_view text);

// UTF-16 code units to UTF-8, surrogate pairs joined. Nothing when a surrogate is unpaired.
std::optional<std::string> Utf16ToUtf8(std::u16string_view units);

// The same from little-endian bytes; an odd byte count also gives nothing.
std::optional<std::string> Utf16LeToUtf8(std::span<std::uint8_t const> bytes);

// Nothing when the text is not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Equal when ASCII letters are folded to one case (identifiers, registry names, host names);
// other bytes must match exactly.
bool SameText(std::string_view a, std::string_view b);

// Text without the blanks and control characters (bytes up to 0x20) at either end.
std::string_view Trim(std::string_view text);

// What SplitText does with empty pieces.
enum class EmptyPieces
{
    Kept, // every piece, so an empty text gives one empty piece
    KeptButTrailing, // all but the one after a final separator, so an empty text gives none
    Dropped,
};

// The pieces of Text between the Separators (an empty separator: Text as one piece).
std::vector<std::string> SplitText(std::string_view text, std::string_view separator, EmptyPieces empty);

// What WithTrailingSlash makes of an empty path.
enum class EmptyPath
{
    StaysEmpty,
    IsRoot, // "/"
};

// Path ending in "/": one is added unless it ends in one already.
std::string WithTrailingSlash(std::string path, EmptyPath empty);

// Text in double quotes, as log lines show names and values.
std::string Quoted(std::string_view text);

// "host:port" in double quotes, as log lines show an address.
std::string QuotedAddress(std::string_view host, std::int32_t port);

// "True" or "False", as log lines show a Boolean.
char const* BooleanText(bool value);

// The message of the exception Failure holds: what() of a std::exception, "unknown exception"
// for anything else.
std::string ExceptionText(std::exception_ptr const& failure);

} // namespace qx::platform
