/*
 * Round-trip tests for the action record writers and readers, with a catalogue check of action
 * names and versions. Each writer is paired with its reader in a `RoundTrip` built by `Request`,
 * `Ack`, `Error` or `WithBlob`, and `AllRecords` lists them all. The shared tests use that list to
 * check three things: a body reads back to its sample and stops at its own end, any truncation
 * fails, and records without keys read as defaults. Other tests pin exact bytes for a few records,
 * key order per writer, blob handling, tolerance of unknown keys, and rejection of values of the
 * wrong kind.
 */
#include "core/actions.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/shellutils.h"
#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using test::Bytes;
using test::BytesOf;
using test::Concat;
using KeyList = std::vector<std::int32_t>;

// Runs `action` and returns the message of the `EQxException` it throws, or "no failure" if it
// returns normally. Any other exception type passes through to the test.
std::string FailureOf(std::function<void()> const& action)
{
    try
    {
        action();
    }
    catch (EQxException const& e)
    {
        // The message text is what the tests compare against, for example "Stream read error" or
        // "Invalid property value".
        return e.what();
    }
    // The sentinel text never equals an expected failure message, so a reader that wrongly
    // succeeds fails the comparison.
    return "no failure";
}

// The keys of every record in `bytes` in the order they were written (101 included).
std::vector<KeyList> KeysOf(Bytes const& bytes)
{
    MemoryStream stream(bytes);
    ValueReader reader(stream);
    std::vector<KeyList> records;
    while (reader.Remaining() > 0)
    {
        // Each record must open with the -1 marker. `EXPECT` records a mismatch but keeps parsing,
        // so one bad record does not hide the keys of the ones after it.
        EXPECT_EQ(reader.ReadInteger(), -1);
        KeyList keys;
        // Keys are collected until the -2 end marker. The value after each key is consumed so the
        // next read lands on the following key.
        for (std::int32_t key = reader.ReadInteger(); key != -2; key = reader.ReadInteger())
        {
            keys.push_back(key);
            // A blob's payload is raw bytes counted by its header rather than an encoded value, so
            // `SkipValue` cannot step over it. Its length is taken from `ReadBlobHeader` and
            // skipped directly.
            if (key == QXTAG_BINARY)
            {
                reader.SkipBytes(ReadBlobHeader(reader).Count);
            }
            else
            {
                reader.SkipValue();
            }
        }
        records.push_back(keys);
    }
    return records;
}

// The record of an acknowledgement of `action`: -1, 101 = 1, 100 = action, -2.
Bytes AckBytes(std::uint8_t action)
{
    // The result is twelve bytes long, which is why the QueryMachineID acknowledgement test
    // compares exactly the first 12 bytes and expects the reader to stop at position 12.
    return { 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01, 0x02, 0x64, 0x02, action, 0x02, 0xFE };
}

// Like `AckBytes` but without key 100. It holds only key 101, so no reader finds any of its own
// keys in it.
Bytes const EmptyRecord = { 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01, 0x02, 0xFE };

// The two machine ids differ, so a reader that confused two id fields would fail its comparison
// rather than pass by coincidence.
std::string const MachineA = "{0F6E0C56-2C4B-4E0B-9C43-5B3D8B8B1E2A}";
std::string const MachineB = "{9A1D2F40-77E1-4C8E-A0B5-3C2D1E0F9A8B}";
std::string const FolderA = "{C1A8E3B0-5D6F-4A7B-8C9D-0E1F2A3B4C5D}";
std::string const NonAscii = "Fotos \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"; // "Fotos été €", written as UTF-8
std::string const LongText = std::string(300, 'C'); // a long string (32-bit length)

// One writer and its reader: `Write` appends the sample, `ReadBack` reads it back and compares,
// `ReadEmpty` reads a body whose records hold no keys and checks the defaults.
struct RoundTrip
{
    std::string Name;
    // Appends the writer's output for the stored sample to the stream without rewinding it.
    std::function<void(MemoryStream&)> Write;
    // Expects the stream positioned at the body's first record and leaves it just past the body's
    // last record.
    std::function<void(MemoryStream&)> ReadBack;
    // Is fed two key-less records; one-record readers leave the second unread.
    std::function<void(MemoryStream&)> ReadEmpty;
};

// Builds the round trip for a single-record request whose reader returns the record. `R` must be
// default-constructible and comparable with `==`.
template<typename R>
RoundTrip Request(std::string name, void (*write)(R const&, MemoryStream&), R (*read)(MemoryStream&), R sample)
{
    // Each lambda captures `write`, `read`, `sample` and `name` by value, so the stored functions
    // stay valid after this call returns.
    return { name,
             [=](MemoryStream& s) { write(sample, s); },
             [=](MemoryStream& s) { EXPECT_EQ(read(s), sample) << name; },
             [=](MemoryStream& s)
             {
                 // A body with none of the record's keys must read as a value-initialised `R`:
                 // empty strings, zeros and false.
                 EXPECT_EQ(read(s), R{}) << name;
             } };
}

template<typename R>
RoundTrip Ack(
    std::string name,
    std::int32_t action,
    void (*write)(R const&, MemoryStream&),
    R (*read)(MemoryStream&),
    R sample)
{
    // Builds the round trip for an acknowledgement written as two records: a plain ack naming
    // `action`, then a detail record read by `read`.
    return { name,
             [=](MemoryStream& s) { write(sample, s); },
             [=](MemoryStream& s)
             {
                 // The ack record must be read first; the detail reader then starts at the second
                 // record.
                 EXPECT_EQ(ReadAck(s), action) << name;
                 EXPECT_EQ(read(s), sample) << name;
             },
             [=](MemoryStream& s)
             {
                 // A key-less record carries no key 100, so `ReadAck` yields 0 for the action.
                 EXPECT_EQ(ReadAck(s), 0) << name;
                 EXPECT_EQ(read(s), R{}) << name;
             } };
}

template<typename R>
RoundTrip Error(
    std::string name,
    std::int32_t action,
    void (*write)(std::int32_t, std::string_view, MemoryStream&),
    R (*read)(MemoryStream&),
    std::string text,
    R expected)
{
    // A fixed non-zero error code, so a reader that ignored the code would return 0 and fail the
    // comparison.
    constexpr std::int32_t code = 14;
    return { name,
             [=](MemoryStream& s) { write(code, text, s); },
             [=](MemoryStream& s)
             {
                 // The parentheses keep the comma inside the braced `ErrorRecord` from splitting
                 // the macro's arguments.
                 EXPECT_EQ(ReadError(s), (ErrorRecord{ action, code })) << name;
                 // `expected` is separate from `text` because the detail a writer stores may
                 // repeat the text, as `ErrorFindFolder` does with two equal fields.
                 EXPECT_EQ(read(s), expected) << name;
             },
             [=](MemoryStream& s)
             {
                 EXPECT_EQ(ReadError(s), ErrorRecord{}) << name;
                 EXPECT_EQ(read(s), R{}) << name;
             } };
}

// A record with a blob: the reader must clear the caller's stream first and rewind it.
template<typename R>
RoundTrip WithBlob(
    std::string name,
    void (*write)(R const&, std::span<std::uint8_t const>, MemoryStream&),
    R (*read)(MemoryStream&, MemoryStream&),
    R sample,
    Bytes blob)
{
    // Builds the round trip for a record that carries a blob, which the reader writes into a
    // second caller-supplied stream.
    return { name,
             [=](MemoryStream& s) { write(sample, blob, s); },
             [=](MemoryStream& s)
             {
                 // The target is pre-filled with 9s so the test can tell whether the reader
                 // replaced the old contents or appended to them.
                 MemoryStream target(Bytes{ 9, 9, 9 });
                 EXPECT_EQ(read(s, target), sample) << name;
                 EXPECT_EQ(target.Bytes(), blob) << name;
                 // The reader must rewind the target so the caller can read the blob from its
                 // start.
                 EXPECT_EQ(target.Position(), 0u) << name;
             },
             [=](MemoryStream& s)
             {
                 MemoryStream target(Bytes{ 9, 9, 9 });
                 EXPECT_EQ(read(s, target), R{}) << name;
                 // Even with no blob in the body the old three bytes must be gone, so the clearing
                 // happens regardless of whether a blob is found.
                 EXPECT_EQ(target.Size(), 0u) << name;
             } };
}

// Returns `size` bytes that vary with position, so a blob that was shifted, cut short or reordered
// compares unequal.
Bytes Pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        // The product wraps modulo 256 in the cast; for example, i = 20 gives 261, which stores 5.
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    return bytes;
}

// Builds a fresh list of round trips, one per writer. Every test that walks it gets new lambdas,
// and no state is carried between them.
std::vector<RoundTrip> AllRecords()
{
    return {
        Request<WhoRemoteRoleRecord>(
            "WhoRemoteRole",
            WriteWhoRemoteRole,
            ReadWhoRemoteRole,
            { MachineA, "workstation-7", NonAscii, "TRANSFER", "203.0.113.9", 3215, "192.168.1.20", 65535 }),
        Request<QueryMachineIDRecord>("QueryMachineID", WriteQueryMachineID, ReadQueryMachineID, { MachineB }),
        Request<LogonToFolderRecord>(
            "LogonToFolder",
            WriteLogonToFolder,
            ReadLogonToFolder,
            { FolderA, true, "AbCdEf==", LongText }),
        Request<RegisterFolderRecord>(
            "RegisterFolder",
            WriteRegisterFolder,
            ReadRegisterFolder,
            { FolderA,
              NonAscii,
              TQxLogonMethod::lmPasswordAndCertificate,
              "cGFzc2l2ZQ==",
              "passive certificate",
              TQxLogonMethod::lmPassword,
              "YWN0aXZl",
              LongText,
              true,
              true,
              "Status=Draft;Approved" }),
        Request<UnregisterFolderRecord>("UnregisterFolder", WriteUnregisterFolder, ReadUnregisterFolder, { FolderA }),
        Request<FindFolderRecord>("FindFolder", WriteFindFolder, ReadFindFolder, { FolderA, "Holiday", MachineB }),
        Request<FileListMD5Record>(
            "FileListMD5",
            WriteFileListMD5,
            ReadFileListMD5,
            { FolderA, "\\Musik\\Jazz\\", "0cc175b9c0f1b6a831c399e269772661" }),
        WithBlob<FileListSendRecord>(
            "FileListSend",
            WriteFileListSend,
            ReadFileListSend,
            { FolderA, "\\" },
            Pattern(5000)),
        Request<QueryFileListRecord>("QueryFileList", WriteQueryFileList, ReadQueryFileList, { FolderA, "\\Bilder\\" }),
        WithBlob<SendFileListRecord>(
            "SendFileList",
            WriteSendFileList,
            ReadSendFileList,
            { FolderA, "\\Bilder\\", -1.0 / 24 },
            Pattern(70000)),
        Request<ReceiveFileRecord>(
            "ReceiveFile",
            WriteReceiveFile,
            ReadReceiveFile,
            { "{5E55-10}", FolderA, "\\Bilder\\Strand " + NonAscii + ".jpg", true, 160, 120, true }),
        Request<SendFileBeginRecord>(
            "SendFileBegin",
            WriteSendFileBegin,
            ReadSendFileBegin,
            { FolderA, "\\Notes.lnk", "/home/ann/Notes.txt" }),
        Request<SendFileErrorRecord>(
            "SendFileError",
            WriteSendFileError,
            ReadSendFileError,
            { -3, FolderA, "\\gone.txt" }),
        Request<SyncFileRecord>(
            "SyncFile",
            WriteSyncFile,
            ReadSyncFile,
            { FolderA, "/home/ann/Shared/report.odt", "\\Reports\\" }),
        { "SendFileBlock",
          [](MemoryStream& s) { WriteSendFileBlock(Pattern(16384), s); },
          [](MemoryStream& s)
          {
              // Built by hand because `WriteSendFileBlock` takes only the bytes and no record. The
              // pre-filled `{ 1, 2 }` checks that the reader clears and rewinds the block stream.
              MemoryStream block(Bytes{ 1, 2 });
              ReadSendFileBlock(s, block);
              EXPECT_EQ(block.Bytes(), Pattern(16384));
              EXPECT_EQ(block.Position(), 0u);
          },
          [](MemoryStream& s)
          {
              MemoryStream block(Bytes{ 1, 2 });
              ReadSendFileBlock(s, block);
              EXPECT_EQ(block.Size(), 0u);
          } },
        { "Ack",
          [](MemoryStream& s) { WriteAck(ACTION_SEND_FILE_END, s); },
          [](MemoryStream& s) { EXPECT_EQ(ReadAck(s), ACTION_SEND_FILE_END); },
          [](MemoryStream& s)
          {
              // With no key 100 present, the acknowledged action reads as 0.
              EXPECT_EQ(ReadAck(s), 0);
          } },
        Ack<AckWhoRemoteRoleRecord>(
            "AckWhoRemoteRole",
            ACTION_WHO_REMOTE_ROLE,
            WriteAckWhoRemoteRole,
            ReadAckWhoRemoteRole,
            { "{5E55-1}", "198.51.100.4" }),
        Ack<AckQueryMachineIDRecord>(
            "AckQueryMachineID",
            ACTION_QUERY_MACHINEID,
            WriteAckQueryMachineID,
            ReadAckQueryMachineID,
            { MachineB, "198.51.100.4", 3215, "10.1.2.3", 40000, "{5E55-2}" }),
        Ack<AckLogonToFolderRecord>(
            "AckLogonToFolder",
            ACTION_LOGON_TO_FOLDER,
            WriteAckLogonToFolder,
            ReadAckLogonToFolder,
            { FolderA, true }),
        Ack<AckRegisterFolderRecord>(
            "AckRegisterFolder",
            ACTION_REGISTER_FOLDER,
            WriteAckRegisterFolder,
            ReadAckRegisterFolder,
            { FolderA, "{5E55-3}" }),
        Ack<AckFindFolderRecord>(
            "AckFindFolder",
            ACTION_FIND_FOLDER,
            WriteAckFindFolder,
            ReadAckFindFolder,
            { FolderA, NonAscii, MachineA }),
        Ack<AckFileListMD5Record>(
            "AckFileListMD5",
            ACTION_FILELIST_MD5,
            WriteAckFileListMD5,
            ReadAckFileListMD5,
            { FolderA, "\\", true }),
        Ack<AckFileListSendRecord>(
            "AckFileListSend",
            ACTION_FILELIST_SEND,
            WriteAckFileListSend,
            ReadAckFileListSend,
            { FolderA, "\\Musik\\", "900150983cd24fb0d6963f7d28e17f72" }),
        Ack<AckQueryFileListRecord>(
            "AckQueryFileList",
            ACTION_QUERY_FILELIST,
            WriteAckQueryFileList,
            ReadAckQueryFileList,
            { 4 }),
        // ACK(12), ERROR(10) and ERROR(11) have no reader of their own: the unregister reader
        // reads the same key.
        Ack<UnregisterFolderRecord>(
            "AckUnregisterFolder",
            ACTION_UNREGISTER_FOLDER,
            [](UnregisterFolderRecord const& r, MemoryStream& s) { WriteAckUnregisterFolder({ r.FolderID }, s); },
            ReadUnregisterFolder,
            { FolderA }),
        { "Error",
          [](MemoryStream& s) { WriteError(ACTION_GATEWAY_NOTIFICATION, 3, s); },
          [](MemoryStream& s) {
              // The parentheses let the braced `ErrorRecord` with its comma pass through the macro
              // as one argument.
              EXPECT_EQ(ReadError(s), (ErrorRecord{ ACTION_GATEWAY_NOTIFICATION, 3 }));
          },
          [](MemoryStream& s)
          {
              // A key-less record gives a value-initialised `ErrorRecord`, meaning action 0 and
              // code 0.
              EXPECT_EQ(ReadError(s), ErrorRecord{});
          } },
        Error<ErrorQueryMachineIDRecord>(
            "ErrorQueryMachineID",
            ACTION_QUERY_MACHINEID,
            WriteErrorQueryMachineID,
            ReadErrorQueryMachineID,
            MachineB,
            { MachineB }),
        Error<UnregisterFolderRecord>(
            "ErrorLogonToFolder",
            ACTION_LOGON_TO_FOLDER,
            WriteErrorLogonToFolder,
            ReadUnregisterFolder,
            FolderA,
            { FolderA }),
        Error<UnregisterFolderRecord>(
            "ErrorRegisterFolder",
            ACTION_REGISTER_FOLDER,
            WriteErrorRegisterFolder,
            ReadUnregisterFolder,
            FolderA,
            { FolderA }),
        Error<ErrorFindFolderRecord>(
            "ErrorFindFolder",
            ACTION_FIND_FOLDER,
            WriteErrorFindFolder,
            ReadErrorFindFolder,
            "Holiday",
            { "Holiday", "Holiday" }),
    };
}

// For every writer, the output reads back equal, the reader consumes exactly the written bytes,
// and every truncated prefix fails.
TEST(ActionRecords, EveryWriterReadsBackThroughItsReader)
{
    for (auto const& record : AllRecords())
    {
        SCOPED_TRACE(record.Name);
        MemoryStream stream;
        record.Write(stream);
        // The body's size is taken before the trailing ack is appended, so it covers only this
        // writer's records.
        std::size_t const size = stream.Size();
        // A record behind it: each reader must stop right after its own records.
        WriteAck(99, stream);
        // Writing leaves the position at the end, so the stream must be rewound before reading.
        stream.Seek(0);
        record.ReadBack(stream);
        // A reader that stopped short, or read into the ack behind it, would leave the position
        // away from `size`.
        EXPECT_EQ(stream.Position(), size);
        // Reading 99 proves the ack record behind the body was left intact.
        EXPECT_EQ(ReadAck(stream), 99);

        // Cut anywhere before its end, the body fails to read (long blobs are sampled).
        for (std::size_t cut = 0; cut < size; ++cut)
        {
            // Cuts within 512 bytes of either end are always tried; cuts in between are tried only
            // at multiples of 1021. For a body of 70100 bytes, that checks cuts 0 to 512, then
            // 1021, 2042 and so on, then the last 512.
            if (cut > 512 && cut + 512 < size && cut % 1021 != 0)
            {
                continue;
            }
            // Copies only the first `cut` bytes of the body. Because `cut < size`, the trailing
            // ack never appears, and `cut` = 0 gives an empty stream.
            MemoryStream truncated(Bytes(stream.Bytes().begin(), stream.Bytes().begin() + cut));
            // Every prefix shorter than the body must throw the stream read error rather than
            // return a partial record.
            EXPECT_EQ(FailureOf([&] { record.ReadBack(truncated); }), "Stream read error") << cut;
        }
    }
}

TEST(ActionRecords, AbsentKeysReadAsEmptyZeroAndFalse)
{
    for (auto const& record : AllRecords())
    {
        SCOPED_TRACE(record.Name);
        // Two key-less records are supplied because the `Ack` and `Error` round trips read two
        // records. Single-record readers simply leave the second unread.
        MemoryStream stream(Concat({ EmptyRecord, EmptyRecord }));
        record.ReadEmpty(stream);
    }
}

TEST(ActionRecords, WritersWriteEveryKeyInTheirFixedOrder)
{
    struct Case
    {
        char const* Name;
        std::function<void(MemoryStream&)> Write;
        std::vector<KeyList> Keys;
    };
    // Each writer is given a default record, so the lists show that keys are written even when
    // their values are empty, zero or false.
    Case const cases[] = {
        { "WhoRemoteRole",
          [](MemoryStream& s) { WriteWhoRemoteRole(WhoRemoteRoleRecord{}, s); },
          { { 101, 102, 146, 147, 106, 107, 108, 109, 110 } } },
        { "QueryMachineID", [](MemoryStream& s) { WriteQueryMachineID({}, s); }, { { 101, 102 } } },
        { "LogonToFolder", [](MemoryStream& s) { WriteLogonToFolder({}, s); }, { { 101, 112, 118, 119, 120 } } },
        { "RegisterFolder",
          [](MemoryStream& s) { WriteRegisterFolder({}, s); },
          { { 101, 112, 113, 121, 122, 123, 124, 125, 126, 148, 149, 150 } } },
        { "UnregisterFolder", [](MemoryStream& s) { WriteUnregisterFolder({}, s); }, { { 101, 112 } } },
        { "FindFolder", [](MemoryStream& s) { WriteFindFolder({}, s); }, { { 101, 112, 113, 102 } } },
        { "FileListMD5", [](MemoryStream& s) { WriteFileListMD5({}, s); }, { { 101, 112, 114, 117 } } },
        { "FileListSend", [](MemoryStream& s) { WriteFileListSend({}, {}, s); }, { { 101, 112, 114, 130 } } },
        { "QueryFileList", [](MemoryStream& s) { WriteQueryFileList({}, s); }, { { 101, 112, 114 } } },
        { "SendFileList", [](MemoryStream& s) { WriteSendFileList({}, {}, s); }, { { 101, 112, 114, 143, 130 } } },
        { "ReceiveFile",
          [](MemoryStream& s) { WriteReceiveFile({}, s); },
          { { 101, 111, 112, 115, 127, 128, 129, 145 } } },
        { "SendFileBegin", [](MemoryStream& s) { WriteSendFileBegin({}, s); }, { { 101, 112, 115, 116 } } },
        { "SendFileBlock", [](MemoryStream& s) { WriteSendFileBlock({}, s); }, { { 101, 130 } } },
        { "SendFileError", [](MemoryStream& s) { WriteSendFileError({}, s); }, { { 101, 140, 112, 115 } } },
        { "SyncFile", [](MemoryStream& s) { WriteSyncFile({}, s); }, { { 101, 112, 115, 114 } } },
        { "Ack", [](MemoryStream& s) { WriteAck(46, s); }, { { 101, 100 } } },
        { "AckWhoRemoteRole",
          [](MemoryStream& s) { WriteAckWhoRemoteRole({}, s); },
          { { 101, 100 }, { 101, 111, 107 } } },
        { "AckQueryMachineID",
          [](MemoryStream& s) { WriteAckQueryMachineID({}, s); },
          { { 101, 100 }, { 101, 102, 107, 108, 109, 110, 111 } } },
        { "AckLogonToFolder",
          [](MemoryStream& s) { WriteAckLogonToFolder({}, s); },
          { { 101, 100 }, { 101, 112, 141 } } },
        { "AckRegisterFolder",
          [](MemoryStream& s) { WriteAckRegisterFolder({}, s); },
          { { 101, 100 }, { 101, 112, 111 } } },
        { "AckUnregisterFolder",
          [](MemoryStream& s) { WriteAckUnregisterFolder({}, s); },
          { { 101, 100 }, { 101, 112 } } },
        { "AckFindFolder",
          [](MemoryStream& s) { WriteAckFindFolder({}, s); },
          { { 101, 100 }, { 101, 112, 113, 102 } } },
        { "AckFileListMD5",
          [](MemoryStream& s) { WriteAckFileListMD5({}, s); },
          { { 101, 100 }, { 101, 112, 114, 144 } } },
        { "AckFileListSend",
          [](MemoryStream& s) { WriteAckFileListSend({}, s); },
          { { 101, 100 }, { 101, 112, 114, 117 } } },
        { "AckQueryFileList", [](MemoryStream& s) { WriteAckQueryFileList({}, s); }, { { 101, 100 }, { 101, 142 } } },
        { "Error", [](MemoryStream& s) { WriteError(1, 3, s); }, { { 101, 100, 140 } } },
        { "ErrorQueryMachineID",
          [](MemoryStream& s) { WriteErrorQueryMachineID(3, "", s); },
          { { 101, 100, 140 }, { 101, 102 } } },
        { "ErrorLogonToFolder",
          [](MemoryStream& s) { WriteErrorLogonToFolder(3, "", s); },
          { { 101, 100, 140 }, { 101, 112 } } },
        { "ErrorRegisterFolder",
          [](MemoryStream& s) { WriteErrorRegisterFolder(3, "", s); },
          { { 101, 100, 140 }, { 101, 112 } } },
        { "ErrorFindFolder",
          [](MemoryStream& s) { WriteErrorFindFolder(3, "", s); },
          { { 101, 100, 140 }, { 101, 112, 113 } } },
    };
    for (auto const& [name, write, keys] : cases)
    {
        MemoryStream stream;
        write(stream);
        // `KeysOf` yields one key list per record, so a writer that emitted an extra record, or
        // dropped or reordered a key, fails the comparison.
        EXPECT_EQ(KeysOf(stream.Bytes()), keys) << name;
    }
}

TEST(ActionRecords, WhoRemoteRoleGoldenBytes)
{
    // An empty RecvAddress is 06 00, a RecvPort of 0 is 02 00.
    Bytes const expected = Concat({
        { 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01 },
        { 0x02, 0x66, 0x06, 0x03 },
        BytesOf("{M}"),
        { 0x03, 0x92, 0x00, 0x06, 0x02 },
        BytesOf("pc"),
        { 0x03, 0x93, 0x00, 0x06, 0x03 },
        BytesOf("ann"),
        { 0x02, 0x6A, 0x06, 0x05 },
        BytesOf("SHELL"),
        { 0x02, 0x6B, 0x06, 0x00 },
        { 0x02, 0x6C, 0x02, 0x00 },
        { 0x02, 0x6D, 0x06, 0x08 },
        BytesOf("10.0.0.2"),
        { 0x02, 0x6E, 0x03, 0x8F, 0x0C },
        { 0x02, 0xFE },
    });
    // The values mirror the bytes above. An empty text and a zero integer are still written, under
    // their own keys.
    WhoRemoteRoleRecord const record{ "{M}", "pc", "ann", "SHELL", "", 0, "10.0.0.2", 3215 };
    MemoryStream written;
    WriteWhoRemoteRole(record, written);
    EXPECT_EQ(written.Bytes(), expected);

    MemoryStream source(expected);
    // Reading the golden bytes must give back the same record, so writer and reader agree on this
    // exact layout.
    EXPECT_EQ(ReadWhoRemoteRole(source), record);
}

TEST(ActionRecords, WhoRemoteRoleTellsThisMachineItsComputerAndItsUser)
{
    test::Sandbox sandbox;
    MemoryStream stream;
    WriteWhoRemoteRole("SERVER", "", 0, stream, 40001, "127.0.0.1");
    stream.Seek(0);
    auto const record = ReadWhoRemoteRole(stream);
    EXPECT_EQ(
        record,
        (WhoRemoteRoleRecord{ GetGlobalId(),
                              GetLocalComputerName(),
                              GetLocalUserName(),
                              "SERVER",
                              "",
                              0,
                              "127.0.0.1",
                              40001 }));
    // The id must be non-empty, so the equality above cannot pass merely because both sides are
    // empty.
    EXPECT_FALSE(record.MachineID.empty());
}

TEST(ActionRecords, RegisterRecordWithoutPasswordsCarriesZerosAndEmptyTexts)
{
    Bytes const expected = Concat({
        { 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01 },
        { 0x02, 0x70, 0x06, 0x03 },
        BytesOf("{F}"),
        { 0x02, 0x71, 0x06, 0x04 },
        BytesOf("Docs"),
        { 0x02, 0x79, 0x02, 0x00 }, // 121 lmNone
        { 0x02, 0x7A, 0x06, 0x00 }, // 122
        { 0x02, 0x7B, 0x06, 0x00 }, // 123
        { 0x02, 0x7C, 0x02, 0x00 }, // 124 lmNone
        { 0x02, 0x7D, 0x06, 0x00 }, // 125
        { 0x02, 0x7E, 0x06, 0x00 }, // 126
        { 0x03, 0x94, 0x00, 0x09 }, // 148 true
        { 0x03, 0x95, 0x00, 0x08 }, // 149 false
        { 0x03, 0x96, 0x00, 0x06, 0x00 }, // 150
        { 0x02, 0xFE },
    });
    RegisterFolderRecord record;
    record.FolderID = "{F}";
    record.FolderName = "Docs";
    // `Owner` is the only flag set to true, which is why key 148 is written as true and key 149 as
    // false in the bytes above.
    record.Owner = true;
    MemoryStream written;
    WriteRegisterFolder(record, written);
    EXPECT_EQ(written.Bytes(), expected);

    MemoryStream source(expected);
    // Reading back gives the same record, including the two lmNone methods and the four empty
    // texts.
    EXPECT_EQ(ReadRegisterFolder(source), record);
}

TEST(ActionRecords, BlobRecordGoldenBytes)
{
    // | -1 | 101 1 | 130 kind 131 count 3 | 3 raw bytes | -2 |
    Bytes const expected = {
        0x02, 0xFF, 0x02, 0x65, 0x02, 0x01, 0x03, 0x82, 0x00, 0x03,
        0x83, 0x00, 0x02, 0x03, 0xAA, 0xBB, 0xCC, 0x02, 0xFE,
    };
    MemoryStream written;
    // The payload follows its count as raw bytes. This is why `KeysOf` skips blobs by their count
    // instead of with `SkipValue`.
    WriteSendFileBlock(Bytes{ 0xAA, 0xBB, 0xCC }, written);
    EXPECT_EQ(written.Bytes(), expected);
}

TEST(ActionRecords, AListingMessageKeptApartAroundItsListIsTheSameBytes)
{
    // The sizes run from an empty list up to one far larger than any other blob in these tests.
    // The head and tail written around the list must match the single-call writer at each size.
    for (std::size_t const size : { std::size_t{ 0 }, std::size_t{ 100 }, std::size_t{ 40000 }, std::size_t{ 200000 } })
    {
        Bytes list(size);
        for (std::size_t i = 0; i < size; ++i)
        {
            // The multiplier has no +1 here, so the first byte is 0, unlike `Pattern`.
            list[i] = static_cast<std::uint8_t>(i * 13);
        }
        SendFileListRecord const record{ "{5EED5EED-0000-4000-8000-0000000000B1}", "\\Photos\\", -0.25 };
        MemoryStream whole;
        WriteSendFileList(record, list, whole);
        MemoryStream head;
        MemoryStream tail;
        // Given only the list's length, this writes the bytes that go before and after the list.
        // The list itself can then be sent between them without being copied into the message.
        WriteSendFileListAround(record, size, head, tail);
        Bytes joined = head.Bytes();
        joined.insert(joined.end(), list.begin(), list.end());
        joined.insert(joined.end(), tail.Bytes().begin(), tail.Bytes().end());
        // Concatenating head, list and tail must reproduce the whole message byte for byte.
        EXPECT_EQ(joined, whole.Bytes()) << size;
    }
}

TEST(ActionRecords, AcknowledgementOfQueryMachineIDIsTwoRecords)
{
    AckQueryMachineIDRecord const detail{ MachineB, "198.51.100.4", 3215, "10.1.2.3", 3215, "{5E55-2}" };
    MemoryStream body;
    WriteAckQueryMachineID(detail, body);
    Bytes const& bytes = body.Bytes();
    // `ASSERT` ends the test here, so the 12-byte slice below never reads past a shorter body.
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), AckBytes(ACTION_QUERY_MACHINEID));

    body.Seek(0);
    EXPECT_EQ(ReadAck(body), ACTION_QUERY_MACHINEID);
    // `ReadAck` stops exactly at the end of the first record and does not touch the detail record.
    EXPECT_EQ(body.Position(), 12u);
    EXPECT_EQ(ReadAckQueryMachineID(body), detail);

    // A detail reader started at the beginning reads the acknowledgement record instead.
    body.Seek(0);
    // The ack record holds none of the detail's keys, so the detail reader returns the default
    // record. Key 100 is skipped as unknown.
    EXPECT_EQ(ReadAckQueryMachineID(body), AckQueryMachineIDRecord{});
    // Even when reading the wrong record, the reader consumes exactly one record and stops at its
    // end marker.
    EXPECT_EQ(body.Position(), 12u);
}

TEST(ActionRecords, ErrorOfFindFolderByNameCarriesTheEmptyTextTwice)
{
    Bytes const expected = {
        // error record: 100 = 13, 140 = 5
        0x02,
        0xFF,
        0x02,
        0x65,
        0x02,
        0x01,
        0x02,
        0x64,
        0x02,
        0x0D,
        0x03,
        0x8C,
        0x00,
        0x02,
        0x05,
        0x02,
        0xFE,
        // detail: 112 = "", 113 = ""
        0x02,
        0xFF,
        0x02,
        0x65,
        0x02,
        0x01,
        0x02,
        0x70,
        0x06,
        0x00,
        0x02,
        0x71,
        0x06,
        0x00,
        0x02,
        0xFE,
    };
    MemoryStream written;
    WriteErrorFindFolder(5, "", written);
    EXPECT_EQ(written.Bytes(), expected);

    MemoryStream source(expected);
    // Only the code was passed to the writer, yet the error record names `ACTION_FIND_FOLDER`; the
    // writer supplies its own action.
    EXPECT_EQ(ReadError(source), (ErrorRecord{ ACTION_FIND_FOLDER, 5 }));
    EXPECT_EQ(ReadErrorFindFolder(source), ErrorFindFolderRecord{});
    // Both records were consumed and nothing else was left in the stream.
    EXPECT_EQ(source.Remaining(), 0u);
}

TEST(ActionRecords, ReadersSkipUnknownKeysAndAcceptAnyOrder)
{
    // A query-list record with its keys reversed, a stray -1, and unknown keys of every kind
    // between them: a text (104), an integer (999), a blob (130, which this reader does not
    // take) and a nested record (133).
    Bytes const bytes = Concat({
        { 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01 },
        { 0x02, 0x72, 0x06, 0x01, 0x5C }, // 114 "\"
        { 0x02, 0x68, 0x06, 0x02, 0x41, 0x42 }, // 104 "AB"
        { 0x03, 0xE7, 0x03, 0x04, 0x40, 0x9C, 0x00, 0x00 }, // 999 40000
        { 0x02, 0xFF }, // stray -1
        { 0x03, 0x82, 0x00, 0x03, 0x84, 0x00, 0x02, 0x02, 0x11, 0x22 }, // 130 blob of 2
        { 0x03, 0x85, 0x00, 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01, 0x02, 0x70, 0x06, 0x01, 0x58, 0x02, 0xFE }, // 133
        { 0x02, 0x70, 0x06, 0x03 },
        BytesOf("{F}"), // 112
        { 0x02, 0xFE },
        AckBytes(7),
    });
    MemoryStream source(bytes);
    // None of the unknown keys, the stray -1 or the nested record leak into the result. Reversed
    // key order still fills both fields.
    EXPECT_EQ(ReadQueryFileList(source), (QueryFileListRecord{ "{F}", "\\" }));
    // The reader stopped right after its own -2, so the following ack record reads normally.
    EXPECT_EQ(ReadAck(source), 7);
    EXPECT_EQ(source.Remaining(), 0u);
}

TEST(ActionRecords, ReadersWithABlobAppendEveryBlob)
{
    Bytes const bytes = Concat({
        { 0x02, 0xFF, 0x02, 0x65, 0x02, 0x01 },
        { 0x03, 0x82, 0x00, 0x03, 0x84, 0x00, 0x02, 0x02, 0x11, 0x22 },
        { 0x03, 0x82, 0x00, 0x03, 0x84, 0x00, 0x02, 0x00 }, // empty
        { 0x03, 0x82, 0x00, 0x03, 0x84, 0x00, 0x02, 0xFF }, // negative count adds nothing
        { 0x03, 0x82, 0x00, 0x03, 0x84, 0x00, 0x02, 0x01, 0x33 },
        { 0x02, 0xFE },
    });
    MemoryStream source(bytes);
    MemoryStream file_list(Bytes{ 7, 7, 7, 7 });
    // The position is moved to the end to show that the reader clears and rewinds the stream
    // whatever its position.
    file_list.Seek(4);
    EXPECT_EQ(ReadFileListSend(source, file_list), FileListSendRecord{});
    EXPECT_EQ(file_list.Bytes(), (Bytes{ 0x11, 0x22, 0x33 }));
    // The two non-empty blobs are joined in order, the empty and negative ones add nothing, and
    // the stream ends up rewound to 0.
    EXPECT_EQ(file_list.Position(), 0u);
}

TEST(ActionRecords, ReadersRejectMistypedValues)
{
    struct Case
    {
        char const* Name;
        Bytes Encoded;
        std::function<void(MemoryStream&)> Read;
        char const* Failure;
    };
    // Wrong value kinds raise "Invalid property value"; running out of bytes, including an empty
    // stream, raises "Stream read error".
    Case const cases[] = {
        { "folder id as integer",
          { 0x02, 0xFF, 0x02, 0x70, 0x02, 0x05, 0x02, 0xFE },
          [](MemoryStream& s) { ReadUnregisterFolder(s); },
          "Invalid property value" },
        { "port as text",
          { 0x02, 0xFF, 0x02, 0x6C, 0x06, 0x00, 0x02, 0xFE },
          [](MemoryStream& s) { ReadWhoRemoteRole(s); },
          "Invalid property value" },
        { "clock offset as text",
          { 0x02, 0xFF, 0x03, 0x8F, 0x00, 0x06, 0x00, 0x02, 0xFE },
          [](MemoryStream& s)
          {
              MemoryStream list;
              ReadSendFileList(s, list);
          },
          "Invalid property value" },
        { "blob count beyond the record",
          { 0x02, 0xFF, 0x03, 0x82, 0x00, 0x03, 0x83, 0x00, 0x03, 0x00, 0x40, 0x02, 0xFE },
          [](MemoryStream& s)
          {
              MemoryStream block;
              ReadSendFileBlock(s, block);
          },
          "Stream read error" },
        { "no record at all", {}, [](MemoryStream& s) { ReadAck(s); }, "Stream read error" },
    };
    for (auto const& [name, bytes, read, failure] : cases)
    {
        MemoryStream source(bytes);
        // `FailureOf` turns a missing exception into "no failure", so a reader that accepts the
        // bad input fails the comparison.
        EXPECT_EQ(FailureOf([&] { read(source); }), failure) << name;
    }
}

TEST(ActionRecords, LogonMethodsOutsideTheFourAreKept)
{
    RegisterFolderRecord record;
    // Seven lies outside the four named logon methods, but the cast gives the enum that raw value.
    record.PassiveLogonMethod = static_cast<TQxLogonMethod>(7);
    MemoryStream stream;
    WriteRegisterFolder(record, stream);
    stream.Seek(0);
    // The writer and reader pass the integer through unchanged instead of clamping it to a known
    // method.
    EXPECT_EQ(static_cast<std::int32_t>(ReadRegisterFolder(stream).PassiveLogonMethod), 7);
}

TEST(ActionCatalogue, NamesAndVersions)
{
    struct Case
    {
        std::int32_t Action;
        char const* Name;
    };
    // The list includes gaps between known codes (5, 6, 48, 99) and a negative code, and each of
    // these must be named "UNKNOWN".
    Case const cases[] = {
        { 0, "ACTION_CONNECTION_LOST" },
        { 1, "ACTION_WHO_REMOTE_ROLE" },
        { 2, "ACTION_NEED_NEW_CONNECTION" },
        { 3, "ACTION_ACK" },
        { 4, "ACTION_ERROR" },
        { 5, "UNKNOWN" },
        { 6, "UNKNOWN" },
        { 10, "ACTION_LOGON_TO_FOLDER" },
        { 11, "ACTION_REGISTER_FOLDER" },
        { 12, "ACTION_UNREGISTER_FOLDER" },
        { 13, "ACTION_FIND_FOLDER" },
        { 21, "ACTION_FILELIST_MD5" },
        { 22, "ACTION_FILELIST_SEND" },
        { 41, "ACTION_QUERY_FILELIST" },
        { 42, "ACTION_SEND_FILELIST" },
        { 43, "ACTION_RECEIVE_FILE" },
        { 44, "ACTION_SEND_FILE_BEGIN" },
        { 45, "ACTION_SEND_FILE_BLOCK" },
        { 46, "ACTION_SEND_FILE_END" },
        { 47, "ACTION_SEND_FILE_ERROR" },
        { 48, "UNKNOWN" },
        { 61, "ACTION_SYNC_FILE" },
        { 80, "ACTION_GATEWAY_NOTIFICATION" },
        { 99, "UNKNOWN" },
        { -1, "UNKNOWN" },
    };
    for (auto const& [action, name] : cases)
    {
        EXPECT_EQ(ActionName(action), name) << action;
        // Every listed code, known or not, reports version 1.
        EXPECT_EQ(ActionVersion(action), 1) << action;
    }
}

} // namespace
} // namespace qx
