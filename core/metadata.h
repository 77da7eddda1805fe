// TMetadata: an entry's metadata side file (attribute values of a workflow folder's files), a small text file next to the
// entry's junction copy (its name plus ".qxmetadata"), and its record in file lists:
//   | -1 | 0: 1 | 20: kind 21, 320, find data | 20: kind 22, count, content | -2 |
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_stream.h"
#include "platform/directory_search.h"
#include "platform/served_file.h"

namespace qx
{

class TVaskFile;

inline constexpr std::string_view MetadataExtension = ".qxmetadata";
inline constexpr std::int32_t QXPROP_FINDDATA = 21;
inline constexpr std::int32_t QXPROP_FILEDATA = 22;

// The most a received side file may hold.
inline constexpr std::int64_t MaxSideFileBytes = 16 * 1024 * 1024;

// The lines of one list's received side files that are not written: one for each of the first
// MaxSideFileLines, then one that counts the rest (a list of many would otherwise write the log
// full).
inline constexpr std::int32_t MaxSideFileLines = 16;

class SideFileLines
{
public:
    // A level-2 line that the received side file is not written, and why, while there were fewer
    // than MaxSideFileLines.
    void NotWritten(std::string const& side_file, std::string const& why);
    // The line that counts those beyond the first ones, when there were any; then starts again.
    void Finish();

private:
    std::int32_t count_ = 0;
};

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

    // The side file as a served file is opened (platform::OpenServedFile on the folder's
    // ServedRoots): nullopt when there is none, when it is no regular file, or when it leads
    // outside those roots (a link of the user's to a file elsewhere is never published).
    std::optional<platform::ServedFile> OpenSideFile() const;

    // The metadata record, or nothing when the folder is no workflow folder or there is no side
    // file it may publish (OpenSideFile). The side file is opened once and read from that
    // descriptor.
    void WriteToWriter(ValueWriter& writer) const;
    // Reads a metadata record. A received content newer than the side file here, or for an entry
    // without one, replaces it, written through a temporary sibling and a rename, in any folder,
    // with the sender's times on this machine's clock (the entry's ClockOffset added), set before
    // the rename: a side file here holds its times in this machine's terms, whether it was
    // received or edited here, and compares with a received one in those terms. One that holds the
    // received bytes already is the same version and is left as it is, whatever the clocks say.
    // Its directory is reached as a download's (OpenJunctionDirectory: a link the user keeps in
    // the junction directory may lead only to a place still inside it) and written through its
    // descriptor; never over a link, a directory or a file of the user's own (IsOwnFile of the
    // folder's LocalRoots and the RegisteredLocalRoots). A side file that is not written gets a
    // line in Lines (the list's, or the record's own without one) and the record reads on.
    // Nothing is written for an entry of this machine's own list. Throws EQxException on damaged
    // input.
    void ReadFromReader(ValueReader& reader, SideFileLines* lines = nullptr);

private:
    void Replace(
        std::vector<std::uint8_t> const& bytes,
        std::array<std::uint8_t, platform::FindDataSize> const& remote,
        SideFileLines& lines);

    TVaskFile& entry_;
};

} // namespace qx
