// What one message can carry of a directory's file list. A list travels twice: from its owner to
// the gateway (ACTION_FILELIST_SEND, the whole message compressed) and from the gateway to every
// member who lists the directory (ACTION_SEND_FILELIST: the gateway's envelope and record stored
// around the list deflated on its own). Both must fit one frame: at most MaxPayloadSize bytes
// once coded and MaxInflatedPayloadSize clear. A list that does not fit at level 1 is deflated at
// level 9; one that does not fit even then carries the directory's subdirectories and as many of
// its files as fit, in the listing's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/actions.h"
#include "core/file_list_stream.h"
#include "core/frame.h"

namespace qx
{

// The room a list's owner leaves below the frame limit in the gateway's listing message: the
// owner's own message compresses the list together with its envelope, which may take a few bytes
// more than the gateway's stored envelope around the list deflated apart.
inline constexpr std::size_t OwnerListMargin = 1024;

// The list size an owner fits its lists to, in terms of the gateway's listing message.
inline constexpr std::size_t OwnerListLimit = static_cast<std::size_t>(MaxPayloadSize) - OwnerListMargin;

// The size of the gateway's listing message that carries a list of ListSize bytes for Record:
// clear, or compressed around Part (the envelope and record stored, the part's blocks as they
// are). With the longest sequence number the gateway's counter gives; any clock offset takes as
// many bytes as none.
std::size_t ListingMessageSize(SendFileListRecord const& record, std::size_t list_size, DeflatedPart const* part);

// How a gateway's listing message carries a list within Limit: clear when that fits (Part
// empty), else deflated at level 1, else at level 9. Fits is false when none of them fits, or
// when the clear message would be above MaxInflatedPayloadSize; Size is the smallest message
// size found.
struct ListingCoding
{
    bool Fits = false;
    std::optional<DeflatedPart> Part;
    std::size_t Size = 0;
    int Level = 0; // 0 clear, else the zlib level of Part
};

ListingCoding CodeListing(
    std::string_view folder_id,
    std::string_view relative_path,
    std::span<std::uint8_t const> list,
    std::size_t limit = static_cast<std::size_t>(MaxPayloadSize));

// A directory's list as one message carries it.
struct FittedFileList
{
    std::vector<std::uint8_t> List;
    std::size_t Entries = 0; // entries written by the list writer
    std::size_t Carried = 0; // of them, carried by List
    std::size_t WholeSize = 0; // the listing message of the whole list, at the best level tried
    ListingCoding Coding; // of List (without the part's blocks)

    std::size_t LeftOut() const
    {
        return Entries - Carried;
    }
};

// Every entry when the listing message of the whole list fits Limit. Otherwise every
// subdirectory and as many of the other entries as fit, in the listing's order; a metadata side
// file that does not fit with the entries before it is left out, and the entries after it are
// tried without it. When even the subdirectories alone do not fit, as many of them as fit.
FittedFileList FitFileList(
    FileListRecords const& records,
    std::string_view folder_id,
    std::string_view relative_path,
    std::size_t limit = OwnerListLimit);

} // namespace qx
