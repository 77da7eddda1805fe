// The file-list stream: the byte form in which a machine publishes one directory of a shared
// folder and in which peers read it into their file model. It uses the record stream with its
// own key space (version key 0, blob key 20):
//
//   list record    | -1 | 0: 1 | 1 MachineID | 2 user | 3 computer | 6 host | 7 port |
//                  | 8 local host | 9 local port | [32 attributes] | 10 N | N file records | -2 |
//   file record    | -1 | 0: 1 | 11 RelativePath | 12 base path | 13 time | 14 size | 15 attr |
//                  | 16 name | 17 exclude attr | [33 metadata record] | 20: kind 21, 320, find data | -2 |
//   file header    | -1 | 0: 1 | 30 IsLocal | 1 MachineID | 2 user | 3 computer | 31 offset | -2 |
//
// A single entry's stream form is its file header followed by its file record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/record_stream.h"

namespace qx
{

class TVaskFile;
class TVaskFiles;

inline constexpr std::int32_t QXPROP_VERSION = 0;
inline constexpr std::int32_t QXPROP_MACHINEID = 1;
inline constexpr std::int32_t QXPROP_USERNAME = 2;
inline constexpr std::int32_t QXPROP_COMPUTERNAME = 3;
inline constexpr std::int32_t QXPROP_HOST = 6;
inline constexpr std::int32_t QXPROP_PORT = 7;
inline constexpr std::int32_t QXPROP_LOCALHOST = 8;
inline constexpr std::int32_t QXPROP_LOCALPORT = 9;
inline constexpr std::int32_t QXPROP_ITEMCOUNT = 10;
inline constexpr std::int32_t QXPROP_RELATIVEPATH = 11;
inline constexpr std::int32_t QXPROP_BASEPATH = 12;
inline constexpr std::int32_t QXPROP_TIME = 13;
inline constexpr std::int32_t QXPROP_SIZE = 14;
inline constexpr std::int32_t QXPROP_ATTR = 15;
inline constexpr std::int32_t QXPROP_NAME = 16;
inline constexpr std::int32_t QXPROP_EXCLUDEATTR = 17;
inline constexpr std::int32_t QXPROP_BINARY = 20;
// QXPROP_FINDDATA (21) and QXPROP_FILEDATA (22), the blob kinds, are in core/metadata.h.
inline constexpr std::int32_t QXPROP_ISLOCAL = 30;
inline constexpr std::int32_t QXPROP_CLOCKOFFSET = 31;
inline constexpr std::int32_t QXPROP_ATTRIBUTES = 32;
inline constexpr std::int32_t QXPROP_METADATA = 33;

// The version every record carries.
inline constexpr std::int32_t FileListVersion = 1;
// The port of a list that names none.
inline constexpr std::int32_t DefaultListPort = 3215;
// The longest attribute definitions text a reader takes from a list (a gateway accepts no longer
// one in a registration).
inline constexpr std::size_t MaxAttributesTextLength = 4096;

// One file record. The writer logs the entry's local file name at level 7.
void WriteToWriter(TVaskFile const& entry, ValueWriter& writer);
// Reads one file record into Entry. Its name and relative path must pass the path conversion
// and the find data blob may only be 320 bytes (others are skipped); a record that fails
// throws EQxException. Then the entry's Id becomes StringMD5 of its junction-copy name.
void ReadFromReader(TVaskFile& entry, ValueReader& reader);

void WriteHeader(TVaskFile const& entry, ValueWriter& writer);
void ReadHeader(TVaskFile& entry, ValueReader& reader);

// Header and file record.
void SaveToStream(TVaskFile const& entry, MemoryStream& stream);
void LoadFromStream(TVaskFile& entry, MemoryStream& stream);

// Whether a reader takes the entry's file record: its name and relative path pass the path
// conversion (UTF-8 text, names of up to 255 bytes) and its base path is UTF-8.
bool FileRecordCarries(TVaskFile const& entry);

// The list record of the list's entries; the owner's folder gives keys 6 to 9 and 32. An entry
// whose record no reader would take (FileRecordCarries) is left out, with a level-2 line that
// names it.
void SaveToStream(TVaskFiles const& files, MemoryStream& stream);

// A list record taken apart, so that a writer may carry only some of its entries: the bytes up to
// the entry count (the record's start and keys 1 to 9 and 32), and each entry's file record.
struct FileListRecords
{
    struct Entry
    {
        std::vector<std::uint8_t> Record;
        bool Directory = false;
        bool SideFile = false; // the entry is a metadata side file and its record carries its content
    };

    std::vector<std::uint8_t> Head;
    std::vector<Entry> Entries; // in list order, only those SaveToStream writes
};

// What SaveToStream writes, taken apart (with the same lines for the entries left out).
FileListRecords WriteFileListRecords(TVaskFiles const& files);

// The list record of the Head and the chosen entries (indexes into Entries), in the order given.
std::vector<std::uint8_t> AssembleFileList(FileListRecords const& records, std::span<std::size_t const> chosen);

// Reads a list record from the stream's position and merges its entries (AddOrReplace), each
// with ClockOffset. The entries take the relative path of the directory that owns Files: a
// record naming another directory is damaged, one naming the same directory in another spelling
// ("\Sub" for "\Sub\") takes the directory's own. A damaged file record (also one whose reading
// ends elsewhere than skipping it does) is logged and skipped alone, up to where skipping it
// ends (the lines of damaged records, and those of received side files not written, are bounded
// per list); any other damage ends the reading (entries merged before it stay): a second MachineID
// (key 1) or count (key 10) in the record, or an owner text (keys 1, 2, 3, 6, 8) above 255
// bytes. The folder records the machine in Machines and gives it an overlay slot while it knows
// fewer than MaxMachines; beyond that the list still merges, its entries without a slot. Key 32
// (only an owner's workflow folder sends it) makes a folder this machine does not own take the
// definitions once the whole record is read, be a workflow folder exactly while there are some,
// and remember the sender (AttributesFrom); a list of that sender without key 32 turns workflow
// off again. True when the record was read to its end; false at once when the stream is at its
// end.
bool LoadFromStream(TVaskFiles& files, MemoryStream& stream, double clock_offset);

// The machine a list record speaks for, as LoadFromStream takes it: its MachineID (key 1), when
// that comes before the entries (key 10). Nothing when the bytes are no list record, or the
// record names no machine before its entries or is damaged before its MachineID. Reads from the
// stream's start; the position is left where it was.
std::optional<std::string> ListMachineID(MemoryStream& list);

// Whether a list record carries attribute definitions (key 32) that LoadFromStream would take:
// anywhere among the record's keys, its entries skipped as the reader skips them. Reads from the
// stream's start; the position is left where it was.
bool ListCarriesAttributes(MemoryStream& list);

} // namespace qx
