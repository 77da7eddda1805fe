#include "core/playlist.h"

#include "platform/files.h"

namespace qx
{
namespace
{

constexpr std::string_view LineEnd = "\r\n";

bool IsUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~';
}

} // namespace

std::string PercentEncodePath(std::string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char const c : text)
    {
        // The cast to unsigned char makes bytes of 0x80 and above index Hex correctly. For
        // example, a blank (0x20) becomes "%20" and "&" (0x26) becomes "%26".
        auto const byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte) || c == '/')
        {
            encoded += c;
        }
        else
        {
            encoded += '%';
            encoded += Hex[byte >> 4];
            encoded += Hex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string TrackAddress(PlaylistTrack const& track, std::int32_t mp3_server_port)
{
    if (track.Local)
    {
        return "file://" + PercentEncodePath(track.RemoteFilename);
    }
    std::string path = track.RemoteFilename;
    // Backslashes become slashes before encoding, so "a\b.mp3" gives fn=a/b.mp3 rather than
    // a%5Cb.mp3. Local paths are not converted.
    for (char& c : path)
    {
        c = c == '\\' ? '/' : c;
    }
    return "http://localhost:" + std::to_string(mp3_server_port) + "/?mid=" + PercentEncodePath(track.MachineId) +
        "&fid=" + PercentEncodePath(track.FolderId) + "&fn=" + PercentEncodePath(path);
}

std::string PlaylistText(std::vector<PlaylistTrack> const& tracks, std::int32_t mp3_server_port)
{
    std::string text = "#EXTM3U";
    text += LineEnd;
    for (auto const& track : tracks)
    {
        std::string name = track.Name;
        for (char& c : name)
        {
            c = c == '\r' || c == '\n' ? ' ' : c;
        }
        text += "#EXTINF:0," + name;
        text += LineEnd;
        text += TrackAddress(track, mp3_server_port);
        text += LineEnd;
    }
    return text;
}

std::filesystem::path WritePlaylist(std::filesystem::path const& folder, std::string const& text)
{
    std::filesystem::path const path = folder / PlaylistFileName;
    // The playlist is replaced whole through ReplaceFileContent, with mode 0600.
    if (platform::ReplaceFileContent(path, text, 0600))
    {
        return {};
    }
    return path;
}

} // namespace qx
