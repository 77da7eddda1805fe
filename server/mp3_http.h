// The HTTP side of music streaming: the one request line a player sends, the query that names
// the file (owner, folder, path) and the replies the streaming server writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qx
{

// A request line longer than this (its line feed not found within it) ends the connection.
inline constexpr std::size_t MaxRequestLineSize = 16384;

enum class HttpStatus
{
    OK = 200,
    BadRequest = 400,
    NotFound = 404,
};

// The reply in front of the frames: fixed lines, each ended by CR LF, then an empty line. It
// names no length: the stream's length is not known, and it ends when the connection closes.
std::string StreamReplyHeader();

// A complete reply for a failure ("HTTP/1.0 400 Bad Request", "HTTP/1.0 404 Not Found") with no
// body. Status OK gives the stream header.
std::string StatusReply(HttpStatus status);

// The path of a request line "GET /<path> HTTP/x.y" (a final CR is allowed): the text after
// "GET /" up to the first " HTTP", trimmed, still encoded. nullopt for any other line.
std::optional<std::string> RequestPath(std::string_view line);

// "+" becomes a blank, "%%" a percent sign, "%" with two hexadecimal digits the byte they give;
// nullopt for any other "%".
std::optional<std::string> URLDecode(std::string_view text);

// The value of a query key in a request path such as "?mid=M&fid=F&fn=P": keys are found
// ignoring ASCII case, the raw text is split on "?" and "&" first and only the value is decoded,
// so an encoded "&", "+" or "%" stays inside it. Empty when the key is absent; nullopt when its
// value is not a valid encoding.
std::optional<std::string> GetQueryValue(std::string_view text, std::string_view name);

// What a stream request names.
struct StreamQuery
{
    std::string MachineID; // "mid": the owner
    std::string FolderID; // "fid"
    std::string FileName; // "fn": the owner's full path, "\" read as "/"

    bool operator==(StreamQuery const&) const = default;
};

// The three values of a request path; nullopt when one is missing or empty, badly encoded, or
// holds a NUL or another control character.
std::optional<StreamQuery> ParseStreamQuery(std::string_view path);

} // namespace qx
