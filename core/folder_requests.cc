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

// Which error replies give the FolderID: the logon takes key 112 of any error record, the find
// only of an error that names its own action.
enum class ErrorIdFrom
{
    AnyAction,
    OwnAction,
};

// One request over a session of its own. Prefix starts every log line ("QxUtils.LogonToFolder:");
// Detail is the second line's text after the host and port. An acknowledgement of Action gives
// QXERR_OK and FolderID from ReadAckId; an error record gives its code, and FolderID from
// ReadErrorId as ErrorId says (a detail that does not read gives an empty one). A reply that fails
// to read, and a connection that ends after the request went, leave the result reached so far (4).
int RunFolderRequest(
    std::string_view prefix,
    std::string const& host,
    std::int32_t port,
    std::string const& detail,
    std::int32_t action,
    MemoryStream const& body,
    PeerQueryTimings const& timings,
    std::string& folder_id,
    std::function<std::string(MemoryStream&)> const& read_ack_id,
    std::function<std::string(MemoryStream&)> const& read_error_id,
    ErrorIdFrom error_id)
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
            if (reply.Action == ACTION_ACK)
            {
                if (ReadAck(reply.Body) == action)
                {
                    folder_id = read_ack_id(reply.Body);
                    result = QXERR_OK;
                }
            }
            else if (reply.Action == ACTION_ERROR)
            {
                auto const error = ReadError(reply.Body);
                // An error that claims success is no usable reply.
                result = error.ErrorCode == QXERR_OK ? QXERR_FOLDER_NOT_FOUND : error.ErrorCode;
                if (error_id == ErrorIdFrom::AnyAction || error.Action == action)
                {
                    try
                    {
                        folder_id = read_error_id(reply.Body);
                    }
                    catch (EQxException const&)
                    {
                        folder_id.clear(); // an error without a readable detail names no folder
                    }
                }
            }
            if (result != QXERR_OK && reply.Action == ACTION_ERROR)
            {
                log_error(result);
            }
        }
        else if (reply.Status == TQxRequestStatus::ConnectionLost)
        {
            // The request went and the connection ended instead of a reply: connected, but no
            // usable reply.
            log_error(result);
        }
        else
        {
            // No reply in time, or the request could not be sent.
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
        msg,
        [&](MemoryStream& reply)
        {
            std::string id = ReadAckLogonToFolder(reply).FolderID;
            Log(7, std::string(Prefix) + " FolderID=" + Quoted(id) + " is OK");
            return id;
        },
        ReadErrorFolderID,
        ErrorIdFrom::AnyAction);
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
        folder_id,
        [](MemoryStream& reply) { return ReadAckFindFolder(reply).FolderID; },
        [](MemoryStream& reply) { return ReadErrorFindFolder(reply).FolderID; },
        ErrorIdFrom::OwnAction);
}

} // namespace qx
