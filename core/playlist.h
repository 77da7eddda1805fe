// The M3U playlist that "Play Music" hands to the user's player: "#EXTM3U", then per track an
// "#EXTINF:0," line with its name and a line with its address, every line ended by CR LF.
// Local tracks are file:// URLs of their paths; other machines' tracks are requests to the local
// music streaming server naming the owner, the folder and the owner's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qx
{

inline constexpr std::string_view PlaylistFileName = "playlist.m3u";

struct PlaylistTrack
{
    std::string Name;
    bool Local = false;
    std::string RemoteFilename; // a local path, or the owner's own path text
    std::string MachineId;
    std::string FolderId;
};

// Percent-encodes every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") and
// "/", which stays literal.
std::string PercentEncodePath(std::string_view text);

// The address of one track: "file://" + the encoded local path, or
// "http://localhost:<port>/?mid=<MachineID>&fid=<FolderID>&fn=<path>" with "\" read as "/" and
// every value encoded, so that "&", "%" and blanks in a name stay inside their value.
std::string TrackAddress(PlaylistTrack const& track, std::int32_t mp3_server_port);

// The whole playlist text. CR and LF in a name become blanks, so that a name cannot add lines.
std::string PlaylistText(std::vector<PlaylistTrack> const& tracks, std::int32_t mp3_server_port);

// Writes the text as Folder/playlist.m3u, replacing an earlier playlist whole; the path written,
// or an empty path when it could not be written.
std::filesystem::path WritePlaylist(std::filesystem::path const& folder, std::string const& text);

} // namespace qx
