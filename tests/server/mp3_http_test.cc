/*
 * Tests the HTTP helpers the streaming server uses: the exact reply texts, pulling the path from a
 * request line, percent-decoding, finding query values, and building a StreamQuery from a path.
 */
#include "server/mp3_http.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qx
{
namespace
{

TEST(MP3HttpTest, TheReplyHeadersAreExactly)
{
    EXPECT_EQ(
        StreamReplyHeader(),
        "HTTP/1.0 200 OK\r\n"
        "Server: VaskFolders Streaming Server\r\n"
        "Content-type: audio/x-mpg\r\n"
        "Cache-control: no-cache\r\n"
        "Pragma: no-cache\r\n"
        "Connection: close\r\n"
        "\r\n");
    // The OK status reply is the stream header itself; the error replies add Content-length: 0 and
    // no content type.
    EXPECT_EQ(StatusReply(HttpStatus::OK), StreamReplyHeader());
    EXPECT_EQ(
        StatusReply(HttpStatus::BadRequest),
        "HTTP/1.0 400 Bad Request\r\n"
        "Server: VaskFolders Streaming Server\r\n"
        "Connection: close\r\n"
        "Content-length: 0\r\n"
        "\r\n");
    EXPECT_EQ(
        StatusReply(HttpStatus::NotFound),
        "HTTP/1.0 404 Not Found\r\n"
        "Server: VaskFolders Streaming Server\r\n"
        "Connection: close\r\n"
        "Content-length: 0\r\n"
        "\r\n");
}

TEST(MP3HttpTest, ThePathIsWhatFollowsTheMethodUpToTheProtocol)
{
    struct Case
    {
        char const* line;
        std::optional<std::string> path;
    };
    Case const cases[] = {
        { "GET /?mid=M&fid=F&fn=C:/Music/a.mp3 HTTP/1.0", "?mid=M&fid=F&fn=C:/Music/a.mp3" },
        { "GET /?fn=a%20b HTTP/1.1\r", "?fn=a%20b" },
        { "GET /  ?fn=x   HTTP/1.0", "?fn=x" },
        { "GET / HTTP/1.0", "" },
        { "GET /?fn=x HTTPS", "?fn=x" },
        { "GET /?fn=x", std::nullopt }, // no " HTTP"
        { "POST /?fn=x HTTP/1.0", std::nullopt },
        { "get /?fn=x HTTP/1.0", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& [line, path] : cases)
    {
        EXPECT_EQ(RequestPath(line), path) << line;
    }
}

TEST(MP3HttpTest, DecodesValuesByTheTable)
{
    struct Case
    {
        char const* text;
        std::optional<std::string> decoded;
    };
    Case const cases[] = {
        { "plain", "plain" },
        { "a+b", "a b" },
        { "a%20b", "a b" },
        { "100%%", "100%" },
        { "%41%62%2B%26%3d", "Ab+&=" },
        { "%c3%a9", "\xC3\xA9" },
        { "%", std::nullopt },
        { "%4", std::nullopt },
        { "%G1", std::nullopt },
        { "a%2", std::nullopt },
        { "", "" },
    };
    for (auto const& [text, decoded] : cases)
    {
        EXPECT_EQ(URLDecode(text), decoded) << text;
    }
}

TEST(MP3HttpTest, QueryKeysIgnoreCaseAndValuesAreSplitBeforeDecoding)
{
    std::string const path = "?MID=Mach%26ine&Fid=Fold+er&fn=/music/Rock+%26+Roll%2B%25.mp3&x=1";
    // Key matching ignores case, and the value is split at "&" before decoding, so an escaped
    // ampersand stays inside it.
    EXPECT_EQ(GetQueryValue(path, "mid"), "Mach&ine");
    EXPECT_EQ(GetQueryValue(path, "fid"), "Fold er");
    EXPECT_EQ(GetQueryValue(path, "fn"), "/music/Rock & Roll+%.mp3");
    // A missing key gives an empty string, and so does a key that only prefixes another; only a
    // bad escape gives nullopt.
    EXPECT_EQ(GetQueryValue(path, "missing"), "");
    EXPECT_EQ(GetQueryValue(path, "m"), "");
    EXPECT_EQ(GetQueryValue("mid=M", "mid"), "") << "no query without a question mark";
    EXPECT_EQ(GetQueryValue("?a=1?mid=M", "mid"), "") << "only the first question mark starts the query";
    EXPECT_EQ(GetQueryValue("?mid=%zz", "mid"), std::nullopt);
}

TEST(MP3HttpTest, AStreamQueryNeedsAllThreeValues)
{
    EXPECT_EQ(
        ParseStreamQuery("?mid={M}&fid={F}&fn=C:/Music/a%20b.mp3"),
        (StreamQuery{ "{M}", "{F}", "C:/Music/a b.mp3" }));
    EXPECT_EQ(
        ParseStreamQuery("?mid={M}&fid={F}&fn=%5Chome%5Cme%5Ca.mp3"),
        (StreamQuery{ "{M}", "{F}", "/home/me/a.mp3" }));
    for (char const* bad : {
             "?fid={F}&fn=/a.mp3",
             "?mid={M}&fn=/a.mp3",
             "?mid={M}&fid={F}",
             "?mid={M}&fid={F}&fn=",
             "?mid={M}&fid={F}&fn=/a%.mp3",
             "?mid={M}&fid={F}&fn=/a%00.mp3",
             "?mid={M}%0A&fid={F}&fn=/a.mp3",
             "",
         })
    {
        EXPECT_EQ(ParseStreamQuery(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace qx
