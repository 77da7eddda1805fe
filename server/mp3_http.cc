/*
 * Builds the fixed HTTP/1.0 replies the streaming server writes and parses the one request line a
 * player sends. RequestPath cuts the still-encoded path out of the line. GetQueryValue splits its
 * query on the raw text and decodes only the matching value through URLDecode. ParseStreamQuery
 * takes the three values it needs and refuses any that are missing, empty, badly encoded or that
 * hold control characters.
 */
#include "server/mp3_http.h"

#include <algorithm>
#include <charconv>

#include "platform/text.h"

namespace qx
{

namespace
{

constexpr std::string_view ServerLine = "Server: VaskFolders Streaming Server\r\n";

// True for any byte below 0x20 or for DEL. The cast to unsigned char keeps bytes of 0x80 and
// above, such as UTF-8 text, from reading as negative and so as control characters.
bool HasControlCharacter(std::string_view text)
{
    return std::any_of(
        text.begin(),
        text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

} // namespace

std::string StreamReplyHeader()
{
    return std::string{ "HTTP/1.0 200 OK\r\n" } + std::string{ ServerLine } +
        "Content-type: audio/x-mpg\r\n"
        "Cache-control: no-cache\r\n"
        "Pragma: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n";
}

std::string StatusReply(HttpStatus status)
{
    std::string_view status_line;
    // OK returns early, so only the two failure statuses reach the reply below, which has no body
    // and a Content-length of 0.
    switch (status)
    {
    case HttpStatus::OK:
        return StreamReplyHeader();
    case HttpStatus::BadRequest:
        status_line = "HTTP/1.0 400 Bad Request\r\n";
        break;
    case HttpStatus::NotFound:
        status_line = "HTTP/1.0 404 Not Found\r\n";
        break;
    }
    return std::string{ status_line } + std::string{ ServerLine } +
        "Connection: close\r\n"
        "Content-length: 0\r\n"
        "\r\n";
}

std::optional<std::string> RequestPath(std::string_view line)
{
    // Accepts a line that ends in CR LF as well as one that ends in a bare LF.
    if (line.ends_with('\r'))
    {
        line.remove_suffix(1);
    }
    constexpr std::string_view Method = "GET /";
    if (!line.starts_with(Method))
    {
        return std::nullopt;
    }
    // The search starts after "GET /", so "GET /a?fn=x HTTP/1.0" gives end 11 and the path
    // "a?fn=x" (6 bytes from offset 5).
    auto const end = line.find(" HTTP", Method.size());
    if (end == std::string_view::npos)
    {
        return std::nullopt;
    }
    return std::string{ platform::Trim(line.substr(Method.size(), end - Method.size())) };
}

std::optional<std::string> URLDecode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        if (c == '+')
        {
            decoded += ' ';
        }
        else if (c != '%')
        {
            decoded += c;
        }
        else if (i + 1 < text.size() && text[i + 1] == '%')
        {
            decoded += '%';
            ++i;
        }
        else
        {
            // Exactly two hexadecimal digits.
            unsigned value = 0;
            // substr stops at the end of the text, so a "%" near the end yields fewer than two
            // digits and the size check refuses it. from_chars must also consume both digits, so
            // "%4g" stops after "4" and is refused.
            auto const digits = text.substr(i + 1, 2);
            auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            if (digits.size() != 2 || error != std::errc{} || end != digits.data() + digits.size())
            {
                return std::nullopt;
            }
            decoded += static_cast<char>(value);
            // Skips the two digits; the loop's ++i then moves past them.
            i += 2;
        }
    }
    return decoded;
}

std::optional<std::string> GetQueryValue(std::string_view text, std::string_view name)
{
    // The query starts after the first "?"; pairs are split on the raw text.
    auto const query_start = text.find('?');
    // No query at all reads as an absent key: an empty value, not nullopt.
    if (query_start == std::string_view::npos)
    {
        return std::string{};
    }
    std::string_view rest = text.substr(query_start + 1);
    for (;;)
    {
        // substr with npos takes the rest, so the last pair needs no special case. A pair without
        // "=" never matches.
        auto const end = rest.find('&');
        std::string_view const pair = rest.substr(0, end);
        auto const equals = pair.find('=');
        // The first matching pair wins, so "?fn=a&fn=b" gives "a" for "fn".
        if (equals != std::string_view::npos && platform::SameText(pair.substr(0, equals), name))
        {
            // A bad encoding here returns nullopt at once, even if a later pair holds the same
            // key.
            return URLDecode(pair.substr(equals + 1));
        }
        if (end == std::string_view::npos)
        {
            return std::string{};
        }
        rest.remove_prefix(end + 1);
    }
}

std::optional<StreamQuery> ParseStreamQuery(std::string_view path)
{
    auto machine_id = GetQueryValue(path, "mid");
    auto folder_id = GetQueryValue(path, "fid");
    auto file_name = GetQueryValue(path, "fn");
    // An absent key comes back empty, so the empty checks also refuse missing keys; nullopt marks
    // a bad encoding.
    if (!machine_id || !folder_id || !file_name || machine_id->empty() || folder_id->empty() || file_name->empty())
    {
        return std::nullopt;
    }
    // Checked after decoding, so an encoded control byte such as "%0A" is refused too.
    if (HasControlCharacter(*machine_id) || HasControlCharacter(*folder_id) || HasControlCharacter(*file_name))
    {
        return std::nullopt;
    }
    // A shared file's name never holds "\" here, so a path written with "\" separators means "/".
    std::replace(file_name->begin(), file_name->end(), '\\', '/');
    return StreamQuery{ std::move(*machine_id), std::move(*folder_id), std::move(*file_name) };
}

} // namespace qx
