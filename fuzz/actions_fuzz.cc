// Every reader of the action catalogue on arbitrary bodies. The first input byte picks the reader
// and what comes before its record (nothing, an acknowledgement record, an error record or a
// routing header); the rest is the body. Only EQxException may come out of the readers, and
// whatever reads must write back to bytes that read again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/actions.h"
#include "core/envelope.h"

namespace
{

using namespace qx;

void Require(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

// Writes `record` with `write` into a new stream and checks that `reread` reads it back to a
// record that writes the same bytes again.
template<typename R, typename Write, typename Reread>
void CheckRewrite(R const& record, Write write, Reread reread)
{
    MemoryStream first;
    write(record, first);
    first.Seek(0);
    R const again = reread(first);
    Require(first.Remaining() == 0);
    MemoryStream second;
    write(again, second);
    Require(first.Bytes() == second.Bytes());
}

template<typename R, R (*Read)(MemoryStream&), void (*Write)(R const&, MemoryStream&)>
void Plain(MemoryStream& body)
{
    CheckRewrite(Read(body), Write, Read);
}

// An acknowledgement detail: its writer puts the acknowledgement record in front.
template<typename R, R (*Read)(MemoryStream&), void (*Write)(R const&, MemoryStream&)>
void AckDetail(MemoryStream& body)
{
    CheckRewrite(
        Read(body),
        Write,
        [](MemoryStream& s)
        {
            ReadAck(s);
            return Read(s);
        });
}

template<
    typename R,
    R (*Read)(MemoryStream&, MemoryStream&),
    void (*Write)(R const&, std::span<std::uint8_t const>, MemoryStream&)>
void WithBlob(MemoryStream& body)
{
    MemoryStream blob(std::vector<std::uint8_t>{ 1, 2, 3 });
    R const record = Read(body, blob);
    Require(blob.Position() == 0);
    MemoryStream reread_blob;
    CheckRewrite(
        record,
        [&](R const& r, MemoryStream& s) { Write(r, blob.Bytes(), s); },
        [&](MemoryStream& s) { return Read(s, reread_blob); });
    Require(reread_blob.Bytes() == blob.Bytes());
}

void SendFileBlock(MemoryStream& body)
{
    MemoryStream block(std::vector<std::uint8_t>{ 1, 2, 3 });
    ReadSendFileBlock(body, block);
    Require(block.Position() == 0);
    MemoryStream written;
    WriteSendFileBlock(block.Bytes(), written);
    written.Seek(0);
    MemoryStream again;
    ReadSendFileBlock(written, again);
    Require(again.Bytes() == block.Bytes() && written.Remaining() == 0);
}

void Ack(MemoryStream& body)
{
    std::int32_t const action = ReadAck(body);
    MemoryStream written;
    WriteAck(action, written);
    written.Seek(0);
    Require(ReadAck(written) == action && written.Remaining() == 0);
}

void Error(MemoryStream& body)
{
    ErrorRecord const error = ReadError(body);
    MemoryStream written;
    WriteError(error.Action, error.ErrorCode, written);
    written.Seek(0);
    Require(ReadError(written) == error && written.Remaining() == 0);
}

void ErrorQueryMachineID(MemoryStream& body)
{
    auto const detail = ReadErrorQueryMachineID(body);
    MemoryStream written;
    WriteErrorQueryMachineID(0, detail.MachineID, written);
    written.Seek(0);
    ReadError(written);
    Require(ReadErrorQueryMachineID(written) == detail && written.Remaining() == 0);
}

void ErrorFindFolder(MemoryStream& body)
{
    auto const detail = ReadErrorFindFolder(body);
    MemoryStream written;
    WriteErrorFindFolder(0, detail.FolderID, written);
    written.Seek(0);
    ReadError(written);
    Require(ReadErrorFindFolder(written).FolderName == detail.FolderID && written.Remaining() == 0);
}

using Reader = void (*)(MemoryStream&);

constexpr Reader Readers[] = {
    Plain<WhoRemoteRoleRecord, ReadWhoRemoteRole, WriteWhoRemoteRole>,
    Plain<QueryMachineIDRecord, ReadQueryMachineID, WriteQueryMachineID>,
    Plain<LogonToFolderRecord, ReadLogonToFolder, WriteLogonToFolder>,
    Plain<RegisterFolderRecord, ReadRegisterFolder, WriteRegisterFolder>,
    Plain<UnregisterFolderRecord, ReadUnregisterFolder, WriteUnregisterFolder>,
    Plain<FindFolderRecord, ReadFindFolder, WriteFindFolder>,
    Plain<FileListMD5Record, ReadFileListMD5, WriteFileListMD5>,
    WithBlob<FileListSendRecord, ReadFileListSend, WriteFileListSend>,
    Plain<QueryFileListRecord, ReadQueryFileList, WriteQueryFileList>,
    WithBlob<SendFileListRecord, ReadSendFileList, WriteSendFileList>,
    Plain<ReceiveFileRecord, ReadReceiveFile, WriteReceiveFile>,
    Plain<SendFileBeginRecord, ReadSendFileBegin, WriteSendFileBegin>,
    SendFileBlock,
    Plain<SendFileErrorRecord, ReadSendFileError, WriteSendFileError>,
    Plain<SyncFileRecord, ReadSyncFile, WriteSyncFile>,
    Ack,
    AckDetail<AckWhoRemoteRoleRecord, ReadAckWhoRemoteRole, WriteAckWhoRemoteRole>,
    AckDetail<AckQueryMachineIDRecord, ReadAckQueryMachineID, WriteAckQueryMachineID>,
    AckDetail<AckLogonToFolderRecord, ReadAckLogonToFolder, WriteAckLogonToFolder>,
    AckDetail<AckRegisterFolderRecord, ReadAckRegisterFolder, WriteAckRegisterFolder>,
    AckDetail<AckFindFolderRecord, ReadAckFindFolder, WriteAckFindFolder>,
    AckDetail<AckFileListMD5Record, ReadAckFileListMD5, WriteAckFileListMD5>,
    AckDetail<AckFileListSendRecord, ReadAckFileListSend, WriteAckFileListSend>,
    AckDetail<AckQueryFileListRecord, ReadAckQueryFileList, WriteAckQueryFileList>,
    Error,
    ErrorQueryMachineID,
    ErrorFindFolder,
};

constexpr std::size_t ReaderCount = std::size(Readers);

// What stands in front of the chosen reader's record.
enum class Lead
{
    None,
    Ack,
    Error,
    RedirectHeader,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    Reader const read = Readers[data[0] % ReaderCount];
    auto const lead = static_cast<Lead>((data[0] / ReaderCount) % 4);
    MemoryStream body(std::vector<std::uint8_t>(data + 1, data + size));
    try
    {
        switch (lead)
        {
        case Lead::None:
            break;
        case Lead::Ack:
            ReadAck(body);
            break;
        case Lead::Error:
            ReadError(body);
            break;
        case Lead::RedirectHeader:
            ReadRedirectHeader(body);
            break;
        }
        // Records follow each other: read as many as there are, a few at most.
        for (int i = 0; i < 4 && body.Remaining() > 0; ++i)
        {
            std::size_t const before = body.Position();
            read(body);
            Require(body.Position() > before && body.Position() <= body.Size());
        }
    }
    catch (EQxException const&)
    {
    }
    return 0;
}
