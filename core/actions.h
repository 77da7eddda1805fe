// The protocol's vocabulary: the action codes, the record keys and the writer and reader of every
// request, notice and reply record that travels in a message body.
//
// Every record is
//   | -1 | 101 version | key value | ... | -2 |
// with its keys in the fixed order that its writer gives (the order of the members below).
// Readers accept the keys in any order, skip keys they do not know, leave absent values at their
// defaults (empty, 0, false) and leave the stream right after the record's -2; every failure is
// an EQxException. An acknowledgement body is the acknowledgement record (100 = the action) and,
// for some actions, a detail record; an error body is the error record (100 = the action,
// 140 = the code) and, for some actions, a detail record. The detail reader is called after
// ReadAck or ReadError on the same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/record_stream.h"

namespace qx
{

// ---- Action codes

constexpr std::int32_t ACTION_CONNECTION_LOST = 0; // a local notice when a connection ends; never sent
constexpr std::int32_t ACTION_WHO_REMOTE_ROLE = 1;
constexpr std::int32_t ACTION_NEED_NEW_CONNECTION = 2; // unused
constexpr std::int32_t ACTION_ACK = 3;
constexpr std::int32_t ACTION_ERROR = 4;
constexpr std::int32_t ACTION_QUERY_MACHINEID = 5;
constexpr std::int32_t ACTION_LOGON_TO_FOLDER = 10;
constexpr std::int32_t ACTION_REGISTER_FOLDER = 11;
constexpr std::int32_t ACTION_UNREGISTER_FOLDER = 12;
constexpr std::int32_t ACTION_FIND_FOLDER = 13;
constexpr std::int32_t ACTION_FILELIST_MD5 = 21;
constexpr std::int32_t ACTION_FILELIST_SEND = 22;
constexpr std::int32_t ACTION_QUERY_FILELIST = 41;
constexpr std::int32_t ACTION_SEND_FILELIST = 42;
constexpr std::int32_t ACTION_RECEIVE_FILE = 43;
constexpr std::int32_t ACTION_SEND_FILE_BEGIN = 44;
constexpr std::int32_t ACTION_SEND_FILE_BLOCK = 45;
constexpr std::int32_t ACTION_SEND_FILE_END = 46; // routing header only
constexpr std::int32_t ACTION_SEND_FILE_ERROR = 47;
constexpr std::int32_t ACTION_SYNC_FILE = 61;
constexpr std::int32_t ACTION_GATEWAY_NOTIFICATION = 80; // the failed action of the gateway's generic errors

// ---- Record keys (QXTAG_VERSION, QXTAG_BINARY, QXTAG_FILEBLOCK and QXTAG_FILELIST are the
// record layer's own). Each key has one value type, given in the comment.

constexpr std::int32_t QXTAG_ACTION = 100; // integer: the acknowledged or failed action
constexpr std::int32_t QXTAG_MACHINEID = 102; // string
constexpr std::int32_t QXTAG_REFERENCEID = 103; // integer: routing header only
constexpr std::int32_t QXTAG_ROLENAME = 106; // string: "SHELL", "SERVER" or "TRANSFER"
constexpr std::int32_t QXTAG_RECVADDRESS = 107; // string
constexpr std::int32_t QXTAG_RECVPORT = 108; // integer
constexpr std::int32_t QXTAG_LOCALADDRESS = 109; // string
constexpr std::int32_t QXTAG_LOCALPORT = 110; // integer
constexpr std::int32_t QXTAG_SESSIONID = 111; // string
constexpr std::int32_t QXTAG_FOLDERID = 112; // string
constexpr std::int32_t QXTAG_FOLDERNAME = 113; // string
constexpr std::int32_t QXTAG_RELATIVEPATH = 114; // string: "\"-terminated for a directory
constexpr std::int32_t QXTAG_FILENAME = 115; // string
constexpr std::int32_t QXTAG_REALFILENAME = 116; // string
constexpr std::int32_t QXTAG_MD5 = 117; // string: lower-case hex
constexpr std::int32_t QXTAG_COLLABORATOR = 118; // Boolean
constexpr std::int32_t QXTAG_PASSWORD = 119; // string: as stored (encoded)
constexpr std::int32_t QXTAG_CERTIFICATE = 120; // string
constexpr std::int32_t QXTAG_PASSIVELOGONMETHOD = 121; // integer: TQxLogonMethod
constexpr std::int32_t QXTAG_PASSIVEPASSWORD = 122; // string
constexpr std::int32_t QXTAG_PASSIVECERTIFICATE = 123; // string
constexpr std::int32_t QXTAG_ACTIVELOGONMETHOD = 124; // integer: TQxLogonMethod
constexpr std::int32_t QXTAG_ACTIVEPASSWORD = 125; // string
constexpr std::int32_t QXTAG_ACTIVECERTIFICATE = 126; // string
constexpr std::int32_t QXTAG_THUMBNAIL = 127; // Boolean
constexpr std::int32_t QXTAG_WIDTH = 128; // integer
constexpr std::int32_t QXTAG_HEIGHT = 129; // integer
constexpr std::int32_t QXTAG_ERRORCODE = 140; // integer: result code
constexpr std::int32_t QXTAG_LOGONASPUBLISHER = 141; // Boolean
constexpr std::int32_t QXTAG_MACHINECOUNT = 142; // integer
constexpr std::int32_t QXTAG_CLOCKOFFSET = 143; // float: days
constexpr std::int32_t QXTAG_UPDATEORDER = 144; // Boolean
constexpr std::int32_t QXTAG_SHOWPROGRESS = 145; // Boolean
constexpr std::int32_t QXTAG_COMPUTERNAME = 146; // string
constexpr std::int32_t QXTAG_USERNAME = 147; // string
constexpr std::int32_t QXTAG_OWNER = 148; // Boolean
constexpr std::int32_t QXTAG_WORKFLOWFOLDER = 149; // Boolean
constexpr std::int32_t QXTAG_ATTRIBUTES = 150; // string

// The roles a connection announces (QXTAG_ROLENAME): QxLib's folder and query sessions, the
// folder servers of QxServer, and file and list transfers.
inline constexpr std::string_view ShellRoleName = "SHELL";
inline constexpr std::string_view ServerRoleName = "SERVER";
inline constexpr std::string_view TransferRoleName = "TRANSFER";

// Travels as an integer; a value from a peer outside the four is kept as it came.
enum class TQxLogonMethod : std::int32_t
{
    lmNone = 0,
    lmPassword = 1,
    lmCertificate = 2,
    lmPasswordAndCertificate = 3,
};

// The version written under key 101 of an action's records: 1 for every action.
std::int32_t ActionVersion(std::int32_t action);

// The action's name for log lines; "UNKNOWN" for codes without one (5 included).
std::string_view ActionName(std::int32_t action);

// ---- Requests and notices (members in key order)

struct WhoRemoteRoleRecord // ACTION_WHO_REMOTE_ROLE
{
    std::string MachineID; // 102: the sender's own
    std::string ComputerName; // 146
    std::string UserName; // 147
    std::string RoleName; // 106
    std::string RecvAddress; // 107
    std::int32_t RecvPort = 0; // 108
    std::string LocalAddress; // 109
    std::int32_t LocalPort = 0; // 110

    bool operator==(WhoRemoteRoleRecord const&) const = default;
};

struct QueryMachineIDRecord // ACTION_QUERY_MACHINEID
{
    std::string MachineID; // 102: the machine asked about

    bool operator==(QueryMachineIDRecord const&) const = default;
};

struct LogonToFolderRecord // ACTION_LOGON_TO_FOLDER
{
    std::string FolderID; // 112
    bool Collaborator = false; // 118
    std::string Password; // 119
    std::string Certificate; // 120

    bool operator==(LogonToFolderRecord const&) const = default;
};

struct RegisterFolderRecord // ACTION_REGISTER_FOLDER
{
    std::string FolderID; // 112
    std::string FolderName; // 113
    TQxLogonMethod PassiveLogonMethod = TQxLogonMethod::lmNone; // 121
    std::string PassivePassword; // 122
    std::string PassiveCertificate; // 123
    TQxLogonMethod ActiveLogonMethod = TQxLogonMethod::lmNone; // 124
    std::string ActivePassword; // 125
    std::string ActiveCertificate; // 126
    bool Owner = false; // 148
    bool WorkflowFolder = false; // 149
    std::string Attributes; // 150

    bool operator==(RegisterFolderRecord const&) const = default;
};

struct UnregisterFolderRecord // ACTION_UNREGISTER_FOLDER
{
    std::string FolderID; // 112

    bool operator==(UnregisterFolderRecord const&) const = default;
};

struct FindFolderRecord // ACTION_FIND_FOLDER
{
    std::string FolderID; // 112
    std::string FolderName; // 113
    std::string MachineID; // 102

    bool operator==(FindFolderRecord const&) const = default;
};

struct FileListMD5Record // ACTION_FILELIST_MD5
{
    std::string FolderID; // 112
    std::string RelativePath; // 114
    std::string MD5; // 117

    bool operator==(FileListMD5Record const&) const = default;
};

struct FileListSendRecord // ACTION_FILELIST_SEND, followed by the file-list blob
{
    std::string FolderID; // 112
    std::string RelativePath; // 114

    bool operator==(FileListSendRecord const&) const = default;
};

struct QueryFileListRecord // ACTION_QUERY_FILELIST
{
    std::string FolderID; // 112
    std::string RelativePath; // 114

    bool operator==(QueryFileListRecord const&) const = default;
};

struct SendFileListRecord // ACTION_SEND_FILELIST, followed by the file-list blob
{
    std::string FolderID; // 112
    std::string RelativePath; // 114
    double ClockOffset = 0; // 143: days

    bool operator==(SendFileListRecord const&) const = default;
};

struct ReceiveFileRecord // ACTION_RECEIVE_FILE
{
    std::string SessionID; // 111
    std::string FolderID; // 112
    std::string FileName; // 115
    bool Thumbnail = false; // 127
    std::int32_t Width = 0; // 128
    std::int32_t Height = 0; // 129
    bool ShowProgress = false; // 145

    bool operator==(ReceiveFileRecord const&) const = default;
};

struct SendFileBeginRecord // ACTION_SEND_FILE_BEGIN
{
    std::string FolderID; // 112
    std::string FileName; // 115
    std::string RealFileName; // 116

    bool operator==(SendFileBeginRecord const&) const = default;
};

struct SendFileErrorRecord // ACTION_SEND_FILE_ERROR
{
    std::int32_t ErrorCode = 0; // 140
    std::string FolderID; // 112
    std::string FileName; // 115

    bool operator==(SendFileErrorRecord const&) const = default;
};

struct SyncFileRecord // ACTION_SYNC_FILE
{
    std::string FolderID; // 112
    std::string FileName; // 115: the owner's local file name
    std::string RelativePath; // 114

    bool operator==(SyncFileRecord const&) const = default;
};

// Fetches this machine's MachineID, computer name and user name itself (GetGlobalId, which may
// throw EAbort, GetLocalComputerName, GetLocalUserName).
void WriteWhoRemoteRole(
    std::string_view role_name,
    std::string_view recv_address,
    std::int32_t recv_port,
    MemoryStream& stream,
    std::int32_t local_port,
    std::string_view local_address);
void WriteWhoRemoteRole(WhoRemoteRoleRecord const& record, MemoryStream& stream);
WhoRemoteRoleRecord ReadWhoRemoteRole(MemoryStream& stream);

void WriteQueryMachineID(QueryMachineIDRecord const& record, MemoryStream& stream);
QueryMachineIDRecord ReadQueryMachineID(MemoryStream& stream);

void WriteLogonToFolder(LogonToFolderRecord const& record, MemoryStream& stream);
LogonToFolderRecord ReadLogonToFolder(MemoryStream& stream);

void WriteRegisterFolder(RegisterFolderRecord const& record, MemoryStream& stream);
RegisterFolderRecord ReadRegisterFolder(MemoryStream& stream);

void WriteUnregisterFolder(UnregisterFolderRecord const& record, MemoryStream& stream);
UnregisterFolderRecord ReadUnregisterFolder(MemoryStream& stream);

void WriteFindFolder(FindFolderRecord const& record, MemoryStream& stream);
FindFolderRecord ReadFindFolder(MemoryStream& stream);

void WriteFileListMD5(FileListMD5Record const& record, MemoryStream& stream);
FileListMD5Record ReadFileListMD5(MemoryStream& stream);

// The readers with a blob clear `file_list` (or `block`) first, append every blob of the record
// to it and leave it at position 0.
void WriteFileListSend(FileListSendRecord const& record, std::span<std::uint8_t const> file_list, MemoryStream& stream);
FileListSendRecord ReadFileListSend(MemoryStream& stream, MemoryStream& file_list);

void WriteQueryFileList(QueryFileListRecord const& record, MemoryStream& stream);
QueryFileListRecord ReadQueryFileList(MemoryStream& stream);

void WriteSendFileList(SendFileListRecord const& record, std::span<std::uint8_t const> file_list, MemoryStream& stream);
// What WriteSendFileList writes before the list's ListSize bytes (into Head) and after them (into
// Tail), for a sender that keeps the list apart.
void WriteSendFileListAround(
    SendFileListRecord const& record,
    std::size_t list_size,
    MemoryStream& head,
    MemoryStream& tail);
SendFileListRecord ReadSendFileList(MemoryStream& stream, MemoryStream& file_list);

void WriteReceiveFile(ReceiveFileRecord const& record, MemoryStream& stream);
ReceiveFileRecord ReadReceiveFile(MemoryStream& stream);

void WriteSendFileBegin(SendFileBeginRecord const& record, MemoryStream& stream);
SendFileBeginRecord ReadSendFileBegin(MemoryStream& stream);

void WriteSendFileBlock(std::span<std::uint8_t const> block, MemoryStream& stream);
void ReadSendFileBlock(MemoryStream& stream, MemoryStream& block);

void WriteSendFileError(SendFileErrorRecord const& record, MemoryStream& stream);
SendFileErrorRecord ReadSendFileError(MemoryStream& stream);

void WriteSyncFile(SyncFileRecord const& record, MemoryStream& stream);
SyncFileRecord ReadSyncFile(MemoryStream& stream);

// ---- Replies (detail members in key order)

struct AckWhoRemoteRoleRecord // ACK(1)
{
    std::string SessionID; // 111
    std::string RecvAddress; // 107: the peer address that the gateway sees

    bool operator==(AckWhoRemoteRoleRecord const&) const = default;
};

struct AckQueryMachineIDRecord // ACK(5): of the machine asked about
{
    std::string MachineID; // 102
    std::string RecvAddress; // 107
    std::int32_t RecvPort = 0; // 108
    std::string LocalAddress; // 109
    std::int32_t LocalPort = 0; // 110
    std::string SessionID; // 111

    bool operator==(AckQueryMachineIDRecord const&) const = default;
};

struct AckLogonToFolderRecord // ACK(10)
{
    std::string FolderID; // 112
    bool LogonAsPublisher = false; // 141: collaboration access granted

    bool operator==(AckLogonToFolderRecord const&) const = default;
};

struct AckRegisterFolderRecord // ACK(11)
{
    std::string FolderID; // 112
    std::string SessionID; // 111

    bool operator==(AckRegisterFolderRecord const&) const = default;
};

struct AckUnregisterFolderRecord // ACK(12)
{
    std::string FolderID; // 112

    bool operator==(AckUnregisterFolderRecord const&) const = default;
};

struct AckFindFolderRecord // ACK(13)
{
    std::string FolderID; // 112
    std::string FolderName; // 113
    std::string MachineID; // 102

    bool operator==(AckFindFolderRecord const&) const = default;
};

struct AckFileListMD5Record // ACK(21)
{
    std::string FolderID; // 112
    std::string RelativePath; // 114
    bool UpdateOrder = false; // 144: the gateway wants the list

    bool operator==(AckFileListMD5Record const&) const = default;
};

struct AckFileListSendRecord // ACK(22)
{
    std::string FolderID; // 112
    std::string RelativePath; // 114
    std::string MD5; // 117

    bool operator==(AckFileListSendRecord const&) const = default;
};

struct AckQueryFileListRecord // ACK(41)
{
    std::int32_t MachineCount = 0; // 142: ACTION_SEND_FILELIST messages that follow

    bool operator==(AckQueryFileListRecord const&) const = default;
};

struct ErrorRecord // the first record of every error body
{
    std::int32_t Action = 0; // 100: the failed action
    std::int32_t ErrorCode = 0; // 140

    bool operator==(ErrorRecord const&) const = default;
};

struct ErrorQueryMachineIDRecord // ERROR(5)
{
    std::string MachineID; // 102

    bool operator==(ErrorQueryMachineIDRecord const&) const = default;
};

struct ErrorFindFolderRecord // ERROR(13): both hold the one text given to the writer
{
    std::string FolderID; // 112
    std::string FolderName; // 113

    bool operator==(ErrorFindFolderRecord const&) const = default;
};

// The acknowledgement record alone (ACK(46) and every acknowledgement without detail).
void WriteAck(std::int32_t action, MemoryStream& stream);
// Gives the acknowledged action (key 100).
std::int32_t ReadAck(MemoryStream& stream);

// Each of these appends the acknowledgement record and its detail record.
void WriteAckWhoRemoteRole(AckWhoRemoteRoleRecord const& record, MemoryStream& stream);
AckWhoRemoteRoleRecord ReadAckWhoRemoteRole(MemoryStream& stream);

void WriteAckQueryMachineID(AckQueryMachineIDRecord const& record, MemoryStream& stream);
AckQueryMachineIDRecord ReadAckQueryMachineID(MemoryStream& stream);

void WriteAckLogonToFolder(AckLogonToFolderRecord const& record, MemoryStream& stream);
AckLogonToFolderRecord ReadAckLogonToFolder(MemoryStream& stream);

void WriteAckRegisterFolder(AckRegisterFolderRecord const& record, MemoryStream& stream);
AckRegisterFolderRecord ReadAckRegisterFolder(MemoryStream& stream);

void WriteAckUnregisterFolder(AckUnregisterFolderRecord const& record, MemoryStream& stream);

void WriteAckFindFolder(AckFindFolderRecord const& record, MemoryStream& stream);
AckFindFolderRecord ReadAckFindFolder(MemoryStream& stream);

void WriteAckFileListMD5(AckFileListMD5Record const& record, MemoryStream& stream);
AckFileListMD5Record ReadAckFileListMD5(MemoryStream& stream);

void WriteAckFileListSend(AckFileListSendRecord const& record, MemoryStream& stream);
AckFileListSendRecord ReadAckFileListSend(MemoryStream& stream);

void WriteAckQueryFileList(AckQueryFileListRecord const& record, MemoryStream& stream);
AckQueryFileListRecord ReadAckQueryFileList(MemoryStream& stream);

// The error record alone (the generic errors, with action 1 or 80).
void WriteError(std::int32_t action, std::int32_t error_code, MemoryStream& stream);
ErrorRecord ReadError(MemoryStream& stream);

// Each of these appends the error record and its detail record, which holds one text.
void WriteErrorQueryMachineID(std::int32_t error_code, std::string_view machine_id, MemoryStream& stream);
ErrorQueryMachineIDRecord ReadErrorQueryMachineID(MemoryStream& stream);

void WriteErrorLogonToFolder(std::int32_t error_code, std::string_view folder_id, MemoryStream& stream);

void WriteErrorRegisterFolder(std::int32_t error_code, std::string_view folder_id, MemoryStream& stream);
// The FolderID of the detail of ERROR(10) and ERROR(11).
std::string ReadErrorFolderID(MemoryStream& stream);

// `folder` goes under both 112 and 113 (the gateway gives the FolderID it was asked for).
void WriteErrorFindFolder(std::int32_t error_code, std::string_view folder, MemoryStream& stream);
ErrorFindFolderRecord ReadErrorFindFolder(MemoryStream& stream);

// ---- Bounds on the texts of a machine's identity and addresses
//
// Whoever keeps such a text from a peer (the gateway's machine list, the address cache, a
// session's copy of its gateway's answer) refuses a record that carries one longer than its
// bound, whole, and keeps nothing of it. The bounds lie well beyond every real text, so only a
// hostile peer meets them; with them, one MachineID (which costs a peer nothing) makes the
// gateway keep at most about two kilobytes of texts.

// MachineID and SessionID: braced GUID text (38 bytes), with room for blanks around it.
inline constexpr std::size_t MaxIdentifierBytes = 64;
// RoleName: "SHELL", "SERVER" or "TRANSFER".
inline constexpr std::size_t MaxRoleNameBytes = 32;
// ComputerName: the longest host name.
inline constexpr std::size_t MaxComputerNameBytes = 255;
// UserName: 256 characters of any script in UTF-8.
inline constexpr std::size_t MaxUserNameBytes = 1024;
// RecvAddress and LocalAddress: an IP address text (at most 45 bytes, a zone 16 more), or a host
// name in its place.
inline constexpr std::size_t MaxAddressBytes = 255;

// The name of the record's first text beyond its bound ("ComputerName", "RecvAddress", ...);
// empty when every text is within its bound.
std::string_view TextBeyondBound(WhoRemoteRoleRecord const& record);
std::string_view TextBeyondBound(AckWhoRemoteRoleRecord const& record);
std::string_view TextBeyondBound(AckQueryMachineIDRecord const& record);

} // namespace qx
