// TMetadata: an entry's metadata side file in a workflow folder, a small text file next to the
// entry's junction copy (its name plus ".qxmetadata"), and its record in file lists:
//   | -1 | 0: 1 | 20: kind 21, 320, find data | 20: kind 22, count, content | -2 |
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/record_stream.h"
#include "platform/directory_search.h"

namespace qx
{

class TVaskFile;

inline constexpr std::string_view MetadataExtension = ".qxmetadata";
inline constexpr std::int32_t QXPROP_FINDDATA = 21;
inline constexpr std::int32_t QXPROP_FILEDATA = 22;

// The most a received side file may hold.
inline constexpr std::int64_t MaxSideFileBytes = 16 * 1024 * 1024;

class TMetadata
{
public:
    // Entry owns the metadata and outlives it.
    explicit TMetadata(TVaskFile& entry);
    ~TMetadata();

    TMetadata(TMetadata const&) = delete;
    TMetadata& operator=(TMetadata const&) = delete;

    // The entry's junction-copy file name with ".qxmetadata" appended, unless it already ends
    // in exactly that.
    std::string GetFileName() const;
    // The entry's folder is a workflow folder and the side file exists.
    bool HasSideFile() const;

    // The metadata record, or nothing when there is no side file.
    void WriteToWriter(ValueWriter& writer) const;
    // Reads a metadata record; in a workflow folder, a received content newer than the local
    // side file (after the entry's clock offset) replaces it, written through a temporary sibling
    // and a rename. It is written only inside the folder's junction directory, through
    // directories made one by one below it, none of them a link (platform::OpenDirectoryBelow),
    // and never over a link or a directory (an error) nor over a file of the user's own (IsOwnFile
    // of the folder's LocalRoots and the RegisteredLocalRoots: that file is kept, with a log
    // line). In any other folder the content is dropped. Throws EQxException on damaged input and
    // on a side file that cannot or may not be written.
    void ReadFromReader(ValueReader& reader);

private:
    void Replace(
        std::string const& side_file,
        std::vector<std::uint8_t> const& bytes,
        std::array<std::uint8_t, platform::FindDataSize> const& remote);

    TVaskFile& entry_;
};

} // namespace qx
