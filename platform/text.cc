/*
 * Converts text between UTF-8, UTF-16 (as units or little-endian bytes) and Windows-1252, and adds
 * small string helpers. Every UTF-8 input passes through one strict decoder, DecodeUtf8. It
 * rejects overlong forms, surrogates, truncated sequences and values above U+10FFFF. The
 * converters return nullopt at the first rejected character instead of substituting anything.
 */
#include "platform/text.h"

#include <array>

namespace qx::platform
{

namespace
{

// Windows-1252 bytes 80 to 9F; every other byte is the code point of the same number.
constexpr std::array<char16_t, 32> HighControlBlock = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// A value in either surrogate range is valid in UTF-16 only as part of a high-then-low pair, and
// is never valid in UTF-8.
constexpr bool IsHighSurrogate(char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool IsLowSurrogate(char32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Writes 1 to 4 bytes according to the size of the value, without checking it. Example: U+00E9
// gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80)
    {
        out.push_back(static_cast<char>(code_point));
    }
    else if (code_point < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    else if (code_point < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Decodes the character at `pos` and moves `pos` past it; nothing when the bytes there are not
// well-formed UTF-8.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos)
{
    // Reads bytes as unsigned, so comparisons with 0x80 and above work even where char is signed.
    auto const byte_at = [&](std::size_t i)
    {
        return static_cast<std::uint8_t>(text[i]);
    };
    // The caller must keep pos below text.size(); this byte is read without a check.
    std::uint8_t const lead = byte_at(pos);
    if (lead < 0x80)
    {
        ++pos;
        return lead;
    }

    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    // Leads C0 and C1 are left out because they could only encode values below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        code_point = lead & 0x1F;
        minimum = 0x80;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        code_point = lead & 0x0F;
        minimum = 0x800;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        code_point = lead & 0x07;
        minimum = 0x10000;
    }
    else
    {
        return std::nullopt; // a continuation byte, an overlong two-byte lead or above U+10FFFF
    }

    // pos is below size, so this subtraction cannot wrap. A sequence cut off by the end of text
    // fails here.
    if (text.size() - pos < length)
    {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i)
    {
        std::uint8_t const next = byte_at(pos + i);
        if ((next & 0xC0) != 0x80)
        {
            return std::nullopt;
        }
        code_point = (code_point << 6) | (next & 0x3F);
    }
    // The lead ranges still let overlong and out-of-range forms through, and these checks catch
    // them. E0 80 80 decodes to 0, below 0x800. F4 90 80 80 decodes to 0x110000, above the limit.
    if (code_point < minimum || code_point > 0x10FFFF || IsHighSurrogate(code_point) || IsLowSurrogate(code_point))
    {
        return std::nullopt;
    }
    // pos moves only on success, so after a failure it still points at the bad sequence.
    pos += length;
    return code_point;
}

} // namespace

bool IsAscii(std::string_view text)
{
    for (char const c : text)
    {
        if (static_cast<std::uint8_t>(c) >= 0x80)
        {
            return false;
        }
    }
    return true;
}

bool IsValidUtf8(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size())
    {
        if (!DecodeUtf8(text, pos))
        {
            return false;
        }
    }
    return true;
}

// Each byte becomes exactly one code point, so this conversion cannot fail. The reserve is exact
// only for ASCII input.
std::string Windows1252ToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (char const c : bytes)
    {
        auto const byte = static_cast<std::uint8_t>(c);
        AppendUtf8(out, byte >= 0x80 && byte <= 0x9F ? HighControlBlock[byte - 0x80] : char32_t{ byte });
    }
    return out;
}

// ASCII and A0 to FF map to the same byte. Any other code point is searched for in the table, and
// its byte is 0x80 plus its index. A code point that is not found makes the whole conversion fail.
std::optional<std::string> Utf8ToWindows1252(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        auto const code_point = DecodeUtf8(text, pos);
        if (!code_point)
        {
            return std::nullopt;
        }
        if (*code_point < 0x80 || (*code_point >= 0xA0 && *code_point <= 0xFF))
        {
            out.push_back(static_cast<char>(*code_point));
            continue;
        }
        bool found = false;
        for (std::size_t i = 0; i < HighControlBlock.size(); ++i)
        {
            if (HighControlBlock[i] == *code_point)
            {
                out.push_back(static_cast<char>(0x80 + i));
                found = true;
                break;
            }
        }
        if (!found)
        {
            return std::nullopt;
        }
    }
    return out;
}

// A lone low surrogate, or a high one not followed by a low one, fails. A pair combines to 0x10000
// + (high-0xD800)*0x400 + (low-0xDC00); D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
std::optional<std::string> Utf16ToUtf8(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i)
    {
        char32_t const unit = units[i];
        if (IsLowSurrogate(unit))
        {
            return std::nullopt;
        }
        if (!IsHighSurrogate(unit))
        {
            AppendUtf8(out, unit);
            continue;
        }
        if (i + 1 == units.size() || !IsLowSurrogate(units[i + 1]))
        {
            return std::nullopt;
        }
        char32_t const low = units[++i];
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    }
    return out;
}

// An odd byte count cannot form whole units. Each unit is read low byte first.
std::optional<std::string> Utf16LeToUtf8(std::span<std::uint8_t const> bytes)
{
    if (bytes.size() % 2 != 0)
    {
        return std::nullopt;
    }
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2)
    {
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return Utf16ToUtf8(units);
}

// Each UTF-8 byte yields at most one unit, so the reserve is enough. Example: 0x1F600 has offset
// 0xF600, giving D800+0x3D = D83D and DC00+0x200 = DE00.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        auto const code_point = DecodeUtf8(text, pos);
        if (!code_point)
        {
            return std::nullopt;
        }
        if (*code_point < 0x10000)
        {
            out.push_back(static_cast<char16_t>(*code_point));
        }
        else
        {
            char32_t const offset = *code_point - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        }
    }
    return out;
}

// Only ASCII A to Z are folded, so any other byte, including UTF-8 letters, must match exactly.
// The sizes are compared first because the three-iterator std::equal assumes b is at least as long
// as a.
bool SameText(std::string_view a, std::string_view b)
{
    auto const fold = [](char c)
    {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
        std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// An empty separator never splits, so the whole text is one piece. For "a,,b," split on ",": Kept
// gives a, "", b, ""; KeptButTrailing drops only the empty last piece; any other mode keeps just a
// and b. Empty text yields one empty piece under Kept and none under any other mode.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator, EmptyPieces empty)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t const end = separator.empty() ? std::string_view::npos : text.find(separator, start);
        bool const last = end == std::string_view::npos;
        std::string_view const piece = text.substr(start, last ? std::string_view::npos : end - start);
        if (!piece.empty() || empty == EmptyPieces::Kept || (empty == EmptyPieces::KeptButTrailing && !last))
        {
            pieces.emplace_back(piece);
        }
        if (last)
        {
            return pieces;
        }
        // The next search starts past the whole separator, so matches of a multi-character
        // separator never overlap.
        start = end + separator.size();
    }
}

// An empty path becomes "/" only under EmptyPath::IsRoot. Otherwise a slash is added unless one is
// already last: "a" becomes "a/", and "a/" stays as it is.
std::string WithTrailingSlash(std::string path, EmptyPath empty)
{
    if (path.empty() ? empty == EmptyPath::IsRoot : path.back() != '/')
    {
        path += '/';
    }
    return path;
}

std::string Quoted(std::string_view text)
{
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

std::string QuotedAddress(std::string_view host, std::int32_t port)
{
    return Quoted(std::string{ host } + ":" + std::to_string(port));
}

char const* BooleanText(bool value)
{
    return value ? "True" : "False";
}

// Rethrows to get at the message; an exception not derived from std::exception gives a fixed text.
// Failure must hold an exception.
std::string ExceptionText(std::exception_ptr const& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

// Every byte up to 0x20 counts as blank, which covers space and the ASCII control bytes. The
// result views the same characters, so the text must outlive it.
std::string_view Trim(std::string_view text)
{
    auto const blank = [](char c)
    {
        return static_cast<unsigned char>(c) <= 0x20;
    };
    while (!text.empty() && blank(text.front()))
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back()))
    {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace qx::platform
