// Stand-in for the file and thumbnail sending until its real implementation lands: every request
// is answered at once with ACTION_SEND_FILE_ERROR code 2, the answer to a send that could not be
// prepared, behind a routing header back to the requester. It starts no thread.
#include "core/actions.h"
#include "core/envelope.h"
#include "server/file_sending.h"

namespace qx
{

namespace
{

// Not prepared: the requester gets the error at once instead of waiting out its time.
constexpr std::int32_t SendNotPrepared = 2;

void AnswerNotPrepared(TQxClient& session, MemoryStream& body, bool sync)
{
    try
    {
        body.Seek(0);
        auto const header = ReadRedirectHeader(body);
        SendFileErrorRecord error;
        error.ErrorCode = SendNotPrepared;
        if (sync)
        {
            auto const record = ReadSyncFile(body);
            error.FolderID = record.FolderID;
            error.FileName = record.FileName;
        }
        else
        {
            auto const record = ReadReceiveFile(body);
            error.FolderID = record.FolderID;
            error.FileName = record.FileName;
        }
        MemoryStream reply;
        WriteRedirectHeader(header.MachineID, header.ReferenceID, reply);
        WriteSendFileError(error, reply);
        session.WriteData(ACTION_SEND_FILE_ERROR, reply.Bytes());
    }
    catch (EQxException const&)
    {
        // A request that cannot be read names no one to answer.
    }
}

} // namespace

TQxFileSending::TQxFileSending(FileSendingSettings)
{
}

TQxFileSending::~TQxFileSending() = default;

void TQxFileSending::ClientACTION_RECEIVE_FILE(TQxClient& session, std::int32_t, MemoryStream& body)
{
    AnswerNotPrepared(session, body, false);
}

void TQxFileSending::ClientACTION_SYNC_FILE(TQxClient& session, std::int32_t, MemoryStream& body)
{
    AnswerNotPrepared(session, body, true);
}

void TQxFileSending::Stop()
{
}

} // namespace qx
