#include "core/folder_requests.h"

#include <functional>
#include <string_view>

#include "core/actions.h"
#include "core/messages.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/text.h"

namespace qx
{

namespace
{

using platform::Quoted;

// One request over a session of its own. Prefix starts every log line ("QxUtils.LogonToFolder:");
// Detail is the second line's text after the host and port. ReadReply turns a reply into the
// result code; a reply that fails to read leaves the result reached so far (4).
int RunFolderRequest(
    std::string_view prefix,
    std::string const& host,
    std::int32_t port,
    std::string const& detail,
    std::int32_t action,
    MemoryStream const& body,
    PeerQueryTimings const& timings,
    std::function<void(TQxReply&, int& result)> const& read_reply)
{
    std::string const head(prefix);
    auto const log_error = [&](int code)
    {
        Log(7,
            "ERROR. " + head + " ErrorCode=" + Quoted(std::to_string(code)) +
                " ErrorDesc=" + Quoted(GetErrorDesc(code)));
    };
    Log(8, head + " ENTER");
    Log(7, head + " host=" + Quoted(host) + " port=" + Quoted(std::to_string(port)) + detail);
    int result = QXERR_CONNECTION_FAILURE;
    try
    {
        auto const client = ConnectShellSession(host, port, timings.Endpoint);
        if (!client)
        {
            Log(7,
                "ERROR. " + head + " Connection failure to host=" + Quoted(host) +
                    " on port=" + Quoted(std::to_string(port)));
            return QXERR_CONNECTION_FAILURE;
        }
        result = QXERR_FOLDER_NOT_FOUND;
        auto reply = client->Request(action, body.Bytes(), timings.ReplyWait);
        if (reply.Status == TQxRequestStatus::Replied)
        {
            read_reply(reply, result);
            if (result != QXERR_OK && reply.Action == ACTION_ERROR)
            {
                log_error(result);
            }
        }
        else
        {
            // No reply, or the connection went before one came.
            result = reply.ResultCode();
            log_error(result);
        }
    }
    catch (...)
    {
        // The result reached so far stands.
    }
    Log(8, head + " LEAVE");
    return result;
}

// The code of an error reply; an error that claims success is no usable reply.
int ErrorCodeOf(ErrorRecord const& error)
{
    return error.ErrorCode == QXERR_OK ? QXERR_FOLDER_NOT_FOUND : error.ErrorCode;
}

} // namespace

int LogonToFolder(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_id,
    bool collaborator,
    std::string const& password,
    std::string const& certificate,
    std::string& msg,
    PeerQueryTimings const& timings)
{
    constexpr std::string_view Prefix = "QxUtils.LogonToFolder:";
    msg.clear();
    MemoryStream body;
    WriteLogonToFolder(
        LogonToFolderRecord{ folder_id, collaborator, EncryptPassword(password, folder_id), certificate },
        body);
    return RunFolderRequest(
        Prefix,
        gw_ip,
        gw_port,
        " FolderID=" + Quoted(folder_id),
        ACTION_LOGON_TO_FOLDER,
        body,
        timings,
        [&](TQxReply& reply, int& result)
        {
            if (reply.Action == ACTION_ACK)
            {
                if (ReadAck(reply.Body) == ACTION_LOGON_TO_FOLDER)
                {
                    msg = ReadAckLogonToFolder(reply.Body).FolderID;
                    result = QXERR_OK;
                    Log(7, std::string(Prefix) + " FolderID=" + Quoted(msg) + " is OK");
                }
            }
            else if (reply.Action == ACTION_ERROR)
            {
                auto const error = ReadError(reply.Body);
                result = ErrorCodeOf(error);
                if (error.Action == ACTION_LOGON_TO_FOLDER)
                {
                    msg = ReadErrorLogonToFolder(reply.Body).FolderID;
                }
            }
        });
}

int FindFolder(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string& folder_id,
    std::string const& folder_name,
    std::string const& machine_id,
    PeerQueryTimings const& timings)
{
    MemoryStream body;
    WriteFindFolder(FindFolderRecord{ folder_id, folder_name, machine_id }, body);
    return RunFolderRequest(
        "QxUtils.FindFolder:",
        gw_ip,
        gw_port,
        " FolderID=" + Quoted(folder_id) + " FolderName=" + Quoted(folder_name),
        ACTION_FIND_FOLDER,
        body,
        timings,
        [&](TQxReply& reply, int& result)
        {
            if (reply.Action == ACTION_ACK)
            {
                if (ReadAck(reply.Body) == ACTION_FIND_FOLDER)
                {
                    folder_id = ReadAckFindFolder(reply.Body).FolderID;
                    result = QXERR_OK;
                }
            }
            else if (reply.Action == ACTION_ERROR)
            {
                auto const error = ReadError(reply.Body);
                result = ErrorCodeOf(error);
                if (error.Action == ACTION_FIND_FOLDER)
                {
                    folder_id = ReadErrorFindFolder(reply.Body).FolderID;
                }
            }
        });
}

} // namespace qx
