/*
 * Encodes and decodes the protocol's action records on a MemoryStream, and checks the lengths of
 * their text fields. Each record type has a constant table that pairs a wire key with a member
 * pointer. WriteFields walks that table in order and writes each key, then its value through the
 * overload the member's type selects. FieldReader hands ReadRecord a callback that matches each
 * incoming key against the same table. Acknowledgements and errors go out as two records, a
 * generic ack or error record followed by a detail record, so a reader calls ReadAck or ReadError
 * before the matching detail reader. Blobs such as file lists and file blocks follow the keys
 * inside a record, and readers that take a second stream have ReadRecord place the blob's bytes
 * there.
 */
#include "core/actions.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <variant>

#include "core/shellutils.h"

namespace qx
{

namespace
{

// One key of a record and the member that holds its value. The member's type decides the
// value type on the wire.
template<typename R>
struct Field
{
    // Written as an integer just before the value; readers look fields up by this key alone, so
    // keys must be unique within a table.
    std::int32_t Key;
    // The alternative held here decides which WriteValue and ReadValue overload runs. A member of
    // a new type needs an alternative added here and an overload of each function, or std::visit
    // will not compile.
    std::variant<std::string R::*, std::int32_t R::*, bool R::*, double R::*, TQxLogonMethod R::*> Member;
};

void WriteValue(ValueWriter& writer, std::string const& value)
{
    writer.WriteString(value);
}

void WriteValue(ValueWriter& writer, std::int32_t value)
{
    writer.WriteInteger(value);
}

void WriteValue(ValueWriter& writer, bool value)
{
    writer.WriteBoolean(value);
}

void WriteValue(ValueWriter& writer, double value)
{
    writer.WriteFloat(value);
}

// The enum goes on the wire as its underlying integer; the ReadValue overload below turns it back
// with a plain cast.
void WriteValue(ValueWriter& writer, TQxLogonMethod value)
{
    writer.WriteInteger(static_cast<std::int32_t>(value));
}

// Each ReadValue overload replaces the member's whole value with what the reader returns for that
// wire type.
void ReadValue(ValueReader& reader, std::string& value)
{
    value = reader.ReadString();
}

void ReadValue(ValueReader& reader, std::int32_t& value)
{
    value = reader.ReadInteger();
}

void ReadValue(ValueReader& reader, bool& value)
{
    value = reader.ReadBoolean();
}

void ReadValue(ValueReader& reader, double& value)
{
    value = reader.ReadFloat();
}

void ReadValue(ValueReader& reader, TQxLogonMethod& value)
{
    value = static_cast<TQxLogonMethod>(reader.ReadInteger());
}

// A blob written after the keys; kind 0 for none.
struct BlobPart
{
    // Blob kind tag written after QXTAG_BINARY; zero means the record has no blob and WriteFields
    // writes none.
    std::int32_t Kind = 0;
    // Borrowed view, not owned; the bytes must stay alive until WriteFields returns.
    std::span<std::uint8_t const> Bytes;
};

// Appends one record of `action`: every field in table order, then the blob. Kept out of line:
// inlined into a caller's small record, GCC follows each field into every member type the table
// could name (a string in a record of integers) and warns of reads that never happen.
template<typename R, std::size_t N>
[[gnu::noinline]] void WriteFields(
    MemoryStream& stream,
    std::int32_t action,
    R const& record,
    Field<R> const (&fields)[N],
    BlobPart blob = {})
{
    ValueWriter writer(stream);
    // The record header carries the action's version, which ActionVersion currently gives as 1 for
    // every action.
    BeginRecord(writer, ActionVersion(action));
    for (auto const& field : fields)
    {
        // Key then value, in table order, so the table's order is the wire order; readers match by
        // key and do not depend on it.
        writer.WriteInteger(field.Key);
        std::visit([&](auto member) { WriteValue(writer, record.*member); }, field.Member);
    }
    // Only records with a nonzero Kind get a blob; every caller that omits the argument gets the
    // default zero.
    if (blob.Kind != 0)
    {
        // Blob goes last, after all keyed fields, and is tagged QXTAG_BINARY with the record's
        // kind.
        WriteBlob(writer, QXTAG_BINARY, blob.Kind, blob.Bytes);
    }
    // Closes the record begun above; every record written here is bracketed by BeginRecord and
    // EndRecord.
    EndRecord(writer);
}

// Builds the per-key callback for ReadRecord. It captures the record and table by reference, so it
// may only run while both are alive; ReadFields uses it only inside its own ReadRecord call.
template<typename R, std::size_t N>
RecordKeyHandler FieldReader(R& record, Field<R> const (&fields)[N])
{
    return [&record, &fields](ValueReader& reader, std::int32_t key)
    {
        // Linear search through the table; with these tables of at most eleven entries this is a
        // handful of comparisons per key. A key that arrives twice simply overwrites the earlier
        // value.
        for (auto const& field : fields)
        {
            if (field.Key == key)
            {
                std::visit([&](auto member) { ReadValue(reader, record.*member); }, field.Member);
                return true;
            }
        }
        // False reports a key this table does not know; what happens next is up to ReadRecord.
        return false;
    };
}

template<typename R, std::size_t N>
R ReadFields(MemoryStream& stream, Field<R> const (&fields)[N])
{
    // Value-initialised, so any field whose key never arrives keeps zero, false or an empty
    // string.
    R record{};
    ReadRecord(stream, FieldReader(record, fields));
    return record;
}

// Same as above, but ReadRecord may also write the record's blob bytes into blob_target.
template<typename R, std::size_t N>
R ReadFields(MemoryStream& stream, MemoryStream& blob_target, Field<R> const (&fields)[N])
{
    R record{};
    ReadRecord(stream, blob_target, FieldReader(record, fields));
    return record;
}

// ---- Key tables, in the order the writers write them

constexpr Field<WhoRemoteRoleRecord> WhoRemoteRoleFields[] = {
    { QXTAG_MACHINEID, &WhoRemoteRoleRecord::MachineID },
    { QXTAG_COMPUTERNAME, &WhoRemoteRoleRecord::ComputerName },
    { QXTAG_USERNAME, &WhoRemoteRoleRecord::UserName },
    { QXTAG_ROLENAME, &WhoRemoteRoleRecord::RoleName },
    { QXTAG_RECVADDRESS, &WhoRemoteRoleRecord::RecvAddress },
    { QXTAG_RECVPORT, &WhoRemoteRoleRecord::RecvPort },
    { QXTAG_LOCALADDRESS, &WhoRemoteRoleRecord::LocalAddress },
    { QXTAG_LOCALPORT, &WhoRemoteRoleRecord::LocalPort },
};

// Each table below lists a record's keys in the order its writer emits them; a reader built from
// the same table accepts them in any order.
constexpr Field<QueryMachineIDRecord> QueryMachineIDFields[] = {
    { QXTAG_MACHINEID, &QueryMachineIDRecord::MachineID },
};

constexpr Field<LogonToFolderRecord> LogonToFolderFields[] = {
    { QXTAG_FOLDERID, &LogonToFolderRecord::FolderID },
    { QXTAG_COLLABORATOR, &LogonToFolderRecord::Collaborator },
    { QXTAG_PASSWORD, &LogonToFolderRecord::Password },
    { QXTAG_CERTIFICATE, &LogonToFolderRecord::Certificate },
};

// The two logon-method fields hold TQxLogonMethod values and travel as integers.
constexpr Field<RegisterFolderRecord> RegisterFolderFields[] = {
    { QXTAG_FOLDERID, &RegisterFolderRecord::FolderID },
    { QXTAG_FOLDERNAME, &RegisterFolderRecord::FolderName },
    { QXTAG_PASSIVELOGONMETHOD, &RegisterFolderRecord::PassiveLogonMethod },
    { QXTAG_PASSIVEPASSWORD, &RegisterFolderRecord::PassivePassword },
    { QXTAG_PASSIVECERTIFICATE, &RegisterFolderRecord::PassiveCertificate },
    { QXTAG_ACTIVELOGONMETHOD, &RegisterFolderRecord::ActiveLogonMethod },
    { QXTAG_ACTIVEPASSWORD, &RegisterFolderRecord::ActivePassword },
    { QXTAG_ACTIVECERTIFICATE, &RegisterFolderRecord::ActiveCertificate },
    { QXTAG_OWNER, &RegisterFolderRecord::Owner },
    { QXTAG_WORKFLOWFOLDER, &RegisterFolderRecord::WorkflowFolder },
    { QXTAG_ATTRIBUTES, &RegisterFolderRecord::Attributes },
};

constexpr Field<UnregisterFolderRecord> UnregisterFolderFields[] = {
    { QXTAG_FOLDERID, &UnregisterFolderRecord::FolderID },
};

constexpr Field<FindFolderRecord> FindFolderFields[] = {
    { QXTAG_FOLDERID, &FindFolderRecord::FolderID },
    { QXTAG_FOLDERNAME, &FindFolderRecord::FolderName },
    { QXTAG_MACHINEID, &FindFolderRecord::MachineID },
};

constexpr Field<FileListMD5Record> FileListMD5Fields[] = {
    { QXTAG_FOLDERID, &FileListMD5Record::FolderID },
    { QXTAG_RELATIVEPATH, &FileListMD5Record::RelativePath },
    { QXTAG_MD5, &FileListMD5Record::MD5 },
};

constexpr Field<FileListSendRecord> FileListSendFields[] = {
    { QXTAG_FOLDERID, &FileListSendRecord::FolderID },
    { QXTAG_RELATIVEPATH, &FileListSendRecord::RelativePath },
};

constexpr Field<QueryFileListRecord> QueryFileListFields[] = {
    { QXTAG_FOLDERID, &QueryFileListRecord::FolderID },
    { QXTAG_RELATIVEPATH, &QueryFileListRecord::RelativePath },
};

// WriteSendFileListAround also walks this table, so any change here changes that split encoding
// too.
constexpr Field<SendFileListRecord> SendFileListFields[] = {
    { QXTAG_FOLDERID, &SendFileListRecord::FolderID },
    { QXTAG_RELATIVEPATH, &SendFileListRecord::RelativePath },
    { QXTAG_CLOCKOFFSET, &SendFileListRecord::ClockOffset },
};

constexpr Field<ReceiveFileRecord> ReceiveFileFields[] = {
    { QXTAG_SESSIONID, &ReceiveFileRecord::SessionID },
    { QXTAG_FOLDERID, &ReceiveFileRecord::FolderID },
    { QXTAG_FILENAME, &ReceiveFileRecord::FileName },
    { QXTAG_THUMBNAIL, &ReceiveFileRecord::Thumbnail },
    { QXTAG_WIDTH, &ReceiveFileRecord::Width },
    { QXTAG_HEIGHT, &ReceiveFileRecord::Height },
    { QXTAG_SHOWPROGRESS, &ReceiveFileRecord::ShowProgress },
};

constexpr Field<SendFileBeginRecord> SendFileBeginFields[] = {
    { QXTAG_FOLDERID, &SendFileBeginRecord::FolderID },
    { QXTAG_FILENAME, &SendFileBeginRecord::FileName },
    { QXTAG_REALFILENAME, &SendFileBeginRecord::RealFileName },
};

constexpr Field<SendFileErrorRecord> SendFileErrorFields[] = {
    { QXTAG_ERRORCODE, &SendFileErrorRecord::ErrorCode },
    { QXTAG_FOLDERID, &SendFileErrorRecord::FolderID },
    { QXTAG_FILENAME, &SendFileErrorRecord::FileName },
};

constexpr Field<SyncFileRecord> SyncFileFields[] = {
    { QXTAG_FOLDERID, &SyncFileRecord::FolderID },
    { QXTAG_FILENAME, &SyncFileRecord::FileName },
    { QXTAG_RELATIVEPATH, &SyncFileRecord::RelativePath },
};

// The first record of an acknowledgement body.
struct AckRecord
{
    // The action code being acknowledged; zero if the key is absent from the stream.
    std::int32_t Action = 0;
};

// The ack record's only key is QXTAG_ACTION, the same key the error record uses for the failed
// action.
constexpr Field<AckRecord> AckFields[] = {
    { QXTAG_ACTION, &AckRecord::Action },
};

constexpr Field<AckWhoRemoteRoleRecord> AckWhoRemoteRoleFields[] = {
    { QXTAG_SESSIONID, &AckWhoRemoteRoleRecord::SessionID },
    { QXTAG_RECVADDRESS, &AckWhoRemoteRoleRecord::RecvAddress },
};

constexpr Field<AckQueryMachineIDRecord> AckQueryMachineIDFields[] = {
    { QXTAG_MACHINEID, &AckQueryMachineIDRecord::MachineID },
    { QXTAG_RECVADDRESS, &AckQueryMachineIDRecord::RecvAddress },
    { QXTAG_RECVPORT, &AckQueryMachineIDRecord::RecvPort },
    { QXTAG_LOCALADDRESS, &AckQueryMachineIDRecord::LocalAddress },
    { QXTAG_LOCALPORT, &AckQueryMachineIDRecord::LocalPort },
    { QXTAG_SESSIONID, &AckQueryMachineIDRecord::SessionID },
};

constexpr Field<AckLogonToFolderRecord> AckLogonToFolderFields[] = {
    { QXTAG_FOLDERID, &AckLogonToFolderRecord::FolderID },
    { QXTAG_LOGONASPUBLISHER, &AckLogonToFolderRecord::LogonAsPublisher },
};

constexpr Field<AckRegisterFolderRecord> AckRegisterFolderFields[] = {
    { QXTAG_FOLDERID, &AckRegisterFolderRecord::FolderID },
    { QXTAG_SESSIONID, &AckRegisterFolderRecord::SessionID },
};

constexpr Field<AckUnregisterFolderRecord> AckUnregisterFolderFields[] = {
    { QXTAG_FOLDERID, &AckUnregisterFolderRecord::FolderID },
};

constexpr Field<AckFindFolderRecord> AckFindFolderFields[] = {
    { QXTAG_FOLDERID, &AckFindFolderRecord::FolderID },
    { QXTAG_FOLDERNAME, &AckFindFolderRecord::FolderName },
    { QXTAG_MACHINEID, &AckFindFolderRecord::MachineID },
};

constexpr Field<AckFileListMD5Record> AckFileListMD5Fields[] = {
    { QXTAG_FOLDERID, &AckFileListMD5Record::FolderID },
    { QXTAG_RELATIVEPATH, &AckFileListMD5Record::RelativePath },
    { QXTAG_UPDATEORDER, &AckFileListMD5Record::UpdateOrder },
};

constexpr Field<AckFileListSendRecord> AckFileListSendFields[] = {
    { QXTAG_FOLDERID, &AckFileListSendRecord::FolderID },
    { QXTAG_RELATIVEPATH, &AckFileListSendRecord::RelativePath },
    { QXTAG_MD5, &AckFileListSendRecord::MD5 },
};

constexpr Field<AckQueryFileListRecord> AckQueryFileListFields[] = {
    { QXTAG_MACHINECOUNT, &AckQueryFileListRecord::MachineCount },
};

// A reader can tell an error from an ack by the extra QXTAG_ERRORCODE key, though both start with
// QXTAG_ACTION.
constexpr Field<ErrorRecord> ErrorFields[] = {
    { QXTAG_ACTION, &ErrorRecord::Action },
    { QXTAG_ERRORCODE, &ErrorRecord::ErrorCode },
};

constexpr Field<ErrorQueryMachineIDRecord> ErrorQueryMachineIDFields[] = {
    { QXTAG_MACHINEID, &ErrorQueryMachineIDRecord::MachineID },
};

// The detail of ERROR(10) and ERROR(11).
struct ErrorFolderRecord
{
    // Shared by the logon and register error replies, so ReadErrorFolderID decodes either one.
    std::string FolderID;
};

constexpr Field<ErrorFolderRecord> ErrorFolderFields[] = {
    { QXTAG_FOLDERID, &ErrorFolderRecord::FolderID },
};

// The find-folder error writer puts the same text in both fields.
constexpr Field<ErrorFindFolderRecord> ErrorFindFolderFields[] = {
    { QXTAG_FOLDERID, &ErrorFindFolderRecord::FolderID },
    { QXTAG_FOLDERNAME, &ErrorFindFolderRecord::FolderName },
};

// An acknowledgement of `action` followed by its detail record.
template<typename R, std::size_t N>
void WriteAckWithDetail(MemoryStream& stream, std::int32_t action, R const& detail, Field<R> const (&fields)[N])
{
    // The generic ack record comes first and the detail record second, each a complete record; a
    // reader must consume them in that same order.
    WriteAck(action, stream);
    WriteFields(stream, action, detail, fields);
}

// An error reply for `action` followed by its one-text detail record.
template<typename R, std::size_t N>
void WriteErrorWithDetail(
    MemoryStream& stream,
    std::int32_t action,
    std::int32_t error_code,
    R const& detail,
    Field<R> const (&fields)[N])
{
    // Error record first, then the detail record, each bracketed separately, so ReadError must run
    // before the detail reader.
    WriteError(action, error_code, stream);
    WriteFields(stream, action, detail, fields);
}

struct ActionNameEntry
{
    // Numeric action code matched by ActionName.
    std::int32_t Action;
    std::string_view Name;
};

// Lookup table for log names; order matters only if two entries share a code, and then the first
// wins.
constexpr ActionNameEntry ActionNames[] = {
    { ACTION_CONNECTION_LOST, "ACTION_CONNECTION_LOST" },
    { ACTION_WHO_REMOTE_ROLE, "ACTION_WHO_REMOTE_ROLE" },
    { ACTION_NEED_NEW_CONNECTION, "ACTION_NEED_NEW_CONNECTION" },
    { ACTION_ACK, "ACTION_ACK" },
    { ACTION_ERROR, "ACTION_ERROR" },
    // ACTION_QUERY_MACHINEID has no name in the logs.
    { ACTION_LOGON_TO_FOLDER, "ACTION_LOGON_TO_FOLDER" },
    { ACTION_REGISTER_FOLDER, "ACTION_REGISTER_FOLDER" },
    { ACTION_UNREGISTER_FOLDER, "ACTION_UNREGISTER_FOLDER" },
    { ACTION_FIND_FOLDER, "ACTION_FIND_FOLDER" },
    { ACTION_FILELIST_MD5, "ACTION_FILELIST_MD5" },
    { ACTION_FILELIST_SEND, "ACTION_FILELIST_SEND" },
    { ACTION_QUERY_FILELIST, "ACTION_QUERY_FILELIST" },
    { ACTION_SEND_FILELIST, "ACTION_SEND_FILELIST" },
    { ACTION_RECEIVE_FILE, "ACTION_RECEIVE_FILE" },
    { ACTION_SEND_FILE_BEGIN, "ACTION_SEND_FILE_BEGIN" },
    { ACTION_SEND_FILE_BLOCK, "ACTION_SEND_FILE_BLOCK" },
    { ACTION_SEND_FILE_END, "ACTION_SEND_FILE_END" },
    { ACTION_SEND_FILE_ERROR, "ACTION_SEND_FILE_ERROR" },
    { ACTION_SYNC_FILE, "ACTION_SYNC_FILE" },
    { ACTION_GATEWAY_NOTIFICATION, "ACTION_GATEWAY_NOTIFICATION" },
};

// Returned for any code not in ActionNames, including ACTION_QUERY_MACHINEID.
constexpr std::string_view UnknownActionName = "UNKNOWN";

} // namespace

// Ignores its argument; every record header written in this file therefore carries version 1.
std::int32_t ActionVersion(std::int32_t /*action*/)
{
    return 1;
}

// Linear scan through ActionNames; the returned view refers to static storage and never dangles.
std::string_view ActionName(std::int32_t action)
{
    for (auto const& entry : ActionNames)
    {
        if (entry.Action == action)
        {
            return entry.Name;
        }
    }
    return UnknownActionName;
}

// ---- Requests and notices

void WriteWhoRemoteRole(
    std::string_view role_name,
    std::string_view recv_address,
    std::int32_t recv_port,
    MemoryStream& stream,
    std::int32_t local_port,
    std::string_view local_address)
{
    // Fills the identity fields from the local machine, then forwards to the record overload. The
    // parameters take local_port before local_address, while the record stores the address before
    // the port.
    WriteWhoRemoteRole(
        WhoRemoteRoleRecord{ GetGlobalId(),
                             GetLocalComputerName(),
                             GetLocalUserName(),
                             std::string(role_name),
                             std::string(recv_address),
                             recv_port,
                             std::string(local_address),
                             local_port },
        stream);
}

// Writes a single record with no blob; the text lengths are not checked here, and TextBeyondBound
// does that separately.
void WriteWhoRemoteRole(WhoRemoteRoleRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_WHO_REMOTE_ROLE, record, WhoRemoteRoleFields);
}

WhoRemoteRoleRecord ReadWhoRemoteRole(MemoryStream& stream)
{
    return ReadFields(stream, WhoRemoteRoleFields);
}

void WriteQueryMachineID(QueryMachineIDRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_QUERY_MACHINEID, record, QueryMachineIDFields);
}

QueryMachineIDRecord ReadQueryMachineID(MemoryStream& stream)
{
    return ReadFields(stream, QueryMachineIDFields);
}

void WriteLogonToFolder(LogonToFolderRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_LOGON_TO_FOLDER, record, LogonToFolderFields);
}

LogonToFolderRecord ReadLogonToFolder(MemoryStream& stream)
{
    return ReadFields(stream, LogonToFolderFields);
}

void WriteRegisterFolder(RegisterFolderRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_REGISTER_FOLDER, record, RegisterFolderFields);
}

RegisterFolderRecord ReadRegisterFolder(MemoryStream& stream)
{
    return ReadFields(stream, RegisterFolderFields);
}

void WriteUnregisterFolder(UnregisterFolderRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_UNREGISTER_FOLDER, record, UnregisterFolderFields);
}

UnregisterFolderRecord ReadUnregisterFolder(MemoryStream& stream)
{
    return ReadFields(stream, UnregisterFolderFields);
}

void WriteFindFolder(FindFolderRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_FIND_FOLDER, record, FindFolderFields);
}

FindFolderRecord ReadFindFolder(MemoryStream& stream)
{
    return ReadFields(stream, FindFolderFields);
}

void WriteFileListMD5(FileListMD5Record const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_FILELIST_MD5, record, FileListMD5Fields);
}

FileListMD5Record ReadFileListMD5(MemoryStream& stream)
{
    return ReadFields(stream, FileListMD5Fields);
}

void WriteFileListSend(FileListSendRecord const& record, std::span<std::uint8_t const> file_list, MemoryStream& stream)
{
    // The file list becomes a QXTAG_FILELIST blob after the two keyed fields, inside the same
    // record.
    WriteFields(stream, ACTION_FILELIST_SEND, record, FileListSendFields, { QXTAG_FILELIST, file_list });
}

FileListSendRecord ReadFileListSend(MemoryStream& stream, MemoryStream& file_list)
{
    // Keyed fields fill the returned record, while the blob's bytes are written to file_list.
    return ReadFields(stream, file_list, FileListSendFields);
}

void WriteQueryFileList(QueryFileListRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_QUERY_FILELIST, record, QueryFileListFields);
}

QueryFileListRecord ReadQueryFileList(MemoryStream& stream)
{
    return ReadFields(stream, QueryFileListFields);
}

void WriteSendFileList(SendFileListRecord const& record, std::span<std::uint8_t const> file_list, MemoryStream& stream)
{
    // Same record layout as WriteFileListSend, plus the clock offset field, with the list as the
    // blob.
    WriteFields(stream, ACTION_SEND_FILELIST, record, SendFileListFields, { QXTAG_FILELIST, file_list });
}

void WriteSendFileListAround(
    SendFileListRecord const& record,
    std::size_t list_size,
    MemoryStream& head,
    MemoryStream& tail)
{
    // Writes a SEND_FILELIST record split around its blob bytes: head gets the header, every field
    // and the blob's header with the byte count, and tail gets the record end. A caller that
    // writes exactly list_size bytes between head and tail gets the same layout as
    // WriteSendFileList. For a 4096-byte list, head ends with QXTAG_BINARY, QXTAG_FILELIST, 4096,
    // then come the 4096 list bytes, then tail.
    ValueWriter writer(head);
    BeginRecord(writer, ActionVersion(ACTION_SEND_FILELIST));
    // Repeats WriteFields' loop by hand, so the fields match what ReadSendFileList expects from
    // the same table.
    for (auto const& field : SendFileListFields)
    {
        writer.WriteInteger(field.Key);
        std::visit([&](auto member) { WriteValue(writer, record.*member); }, field.Member);
    }
    // The blob's header as WriteBlob writes it.
    writer.WriteInteger(QXTAG_BINARY);
    writer.WriteInteger(QXTAG_FILELIST);
    // The size goes out as a 64-bit integer, matching the blob header this stands in for.
    writer.WriteInteger(static_cast<std::int64_t>(list_size));
    // A separate writer on tail, so the record's closing bytes land in that stream and not after
    // the fields in head.
    ValueWriter end(tail);
    EndRecord(end);
}

SendFileListRecord ReadSendFileList(MemoryStream& stream, MemoryStream& file_list)
{
    return ReadFields(stream, file_list, SendFileListFields);
}

void WriteReceiveFile(ReceiveFileRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_RECEIVE_FILE, record, ReceiveFileFields);
}

ReceiveFileRecord ReadReceiveFile(MemoryStream& stream)
{
    return ReadFields(stream, ReceiveFileFields);
}

void WriteSendFileBegin(SendFileBeginRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_SEND_FILE_BEGIN, record, SendFileBeginFields);
}

SendFileBeginRecord ReadSendFileBegin(MemoryStream& stream)
{
    return ReadFields(stream, SendFileBeginFields);
}

// A block record has no keyed fields at all, just the header, a QXTAG_FILEBLOCK blob and the end.
void WriteSendFileBlock(std::span<std::uint8_t const> block, MemoryStream& stream)
{
    ValueWriter writer(stream);
    BeginRecord(writer, ActionVersion(ACTION_SEND_FILE_BLOCK));
    WriteBlob(writer, QXTAG_BINARY, QXTAG_FILEBLOCK, block);
    EndRecord(writer);
}

void ReadSendFileBlock(MemoryStream& stream, MemoryStream& block)
{
    // The handler claims no key, so the only data taken from the record is the blob, which goes to
    // block.
    ReadRecord(stream, block, [](ValueReader&, std::int32_t) { return false; });
}

void WriteSendFileError(SendFileErrorRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_SEND_FILE_ERROR, record, SendFileErrorFields);
}

SendFileErrorRecord ReadSendFileError(MemoryStream& stream)
{
    return ReadFields(stream, SendFileErrorFields);
}

void WriteSyncFile(SyncFileRecord const& record, MemoryStream& stream)
{
    WriteFields(stream, ACTION_SYNC_FILE, record, SyncFileFields);
}

SyncFileRecord ReadSyncFile(MemoryStream& stream)
{
    return ReadFields(stream, SyncFileFields);
}

// ---- Acknowledgements

void WriteAck(std::int32_t action, MemoryStream& stream)
{
    // The ack record carries only the acknowledged action's code, under an ACTION_ACK header.
    WriteFields(stream, ACTION_ACK, AckRecord{ action }, AckFields);
}

std::int32_t ReadAck(MemoryStream& stream)
{
    // Returns zero if the record holds no QXTAG_ACTION key.
    return ReadFields(stream, AckFields).Action;
}

void WriteAckWhoRemoteRole(AckWhoRemoteRoleRecord const& record, MemoryStream& stream)
{
    // Ack record for ACTION_WHO_REMOTE_ROLE, then the session and receive-address detail.
    WriteAckWithDetail(stream, ACTION_WHO_REMOTE_ROLE, record, AckWhoRemoteRoleFields);
}

AckWhoRemoteRoleRecord ReadAckWhoRemoteRole(MemoryStream& stream)
{
    return ReadFields(stream, AckWhoRemoteRoleFields);
}

void WriteAckQueryMachineID(AckQueryMachineIDRecord const& record, MemoryStream& stream)
{
    // The detail record repeats the address and port fields of the request, plus a session id.
    WriteAckWithDetail(stream, ACTION_QUERY_MACHINEID, record, AckQueryMachineIDFields);
}

AckQueryMachineIDRecord ReadAckQueryMachineID(MemoryStream& stream)
{
    return ReadFields(stream, AckQueryMachineIDFields);
}

void WriteAckLogonToFolder(AckLogonToFolderRecord const& record, MemoryStream& stream)
{
    WriteAckWithDetail(stream, ACTION_LOGON_TO_FOLDER, record, AckLogonToFolderFields);
}

AckLogonToFolderRecord ReadAckLogonToFolder(MemoryStream& stream)
{
    return ReadFields(stream, AckLogonToFolderFields);
}

void WriteAckRegisterFolder(AckRegisterFolderRecord const& record, MemoryStream& stream)
{
    WriteAckWithDetail(stream, ACTION_REGISTER_FOLDER, record, AckRegisterFolderFields);
}

AckRegisterFolderRecord ReadAckRegisterFolder(MemoryStream& stream)
{
    return ReadFields(stream, AckRegisterFolderFields);
}

// Detail is just the folder id; no reader for this detail is defined in this file.
void WriteAckUnregisterFolder(AckUnregisterFolderRecord const& record, MemoryStream& stream)
{
    WriteAckWithDetail(stream, ACTION_UNREGISTER_FOLDER, record, AckUnregisterFolderFields);
}

void WriteAckFindFolder(AckFindFolderRecord const& record, MemoryStream& stream)
{
    WriteAckWithDetail(stream, ACTION_FIND_FOLDER, record, AckFindFolderFields);
}

AckFindFolderRecord ReadAckFindFolder(MemoryStream& stream)
{
    return ReadFields(stream, AckFindFolderFields);
}

void WriteAckFileListMD5(AckFileListMD5Record const& record, MemoryStream& stream)
{
    WriteAckWithDetail(stream, ACTION_FILELIST_MD5, record, AckFileListMD5Fields);
}

AckFileListMD5Record ReadAckFileListMD5(MemoryStream& stream)
{
    return ReadFields(stream, AckFileListMD5Fields);
}

void WriteAckFileListSend(AckFileListSendRecord const& record, MemoryStream& stream)
{
    WriteAckWithDetail(stream, ACTION_FILELIST_SEND, record, AckFileListSendFields);
}

AckFileListSendRecord ReadAckFileListSend(MemoryStream& stream)
{
    return ReadFields(stream, AckFileListSendFields);
}

void WriteAckQueryFileList(AckQueryFileListRecord const& record, MemoryStream& stream)
{
    WriteAckWithDetail(stream, ACTION_QUERY_FILELIST, record, AckQueryFileListFields);
}

AckQueryFileListRecord ReadAckQueryFileList(MemoryStream& stream)
{
    return ReadFields(stream, AckQueryFileListFields);
}

// ---- Errors

void WriteError(std::int32_t action, std::int32_t error_code, MemoryStream& stream)
{
    // The error record pairs the failed action's code with the error code, in that key order.
    WriteFields(stream, ACTION_ERROR, ErrorRecord{ action, error_code }, ErrorFields);
}

ErrorRecord ReadError(MemoryStream& stream)
{
    // Reads only the generic error record; any detail record that follows stays in the stream for
    // the matching reader.
    return ReadFields(stream, ErrorFields);
}

void WriteErrorQueryMachineID(std::int32_t error_code, std::string_view machine_id, MemoryStream& stream)
{
    // Echoes the machine id the failed query named as the error's detail.
    WriteErrorWithDetail(
        stream,
        ACTION_QUERY_MACHINEID,
        error_code,
        ErrorQueryMachineIDRecord{ std::string(machine_id) },
        ErrorQueryMachineIDFields);
}

ErrorQueryMachineIDRecord ReadErrorQueryMachineID(MemoryStream& stream)
{
    return ReadFields(stream, ErrorQueryMachineIDFields);
}

void WriteErrorLogonToFolder(std::int32_t error_code, std::string_view folder_id, MemoryStream& stream)
{
    // Logon and register errors share ErrorFolderRecord and differ only in the action code of the
    // error record.
    WriteErrorWithDetail(
        stream,
        ACTION_LOGON_TO_FOLDER,
        error_code,
        ErrorFolderRecord{ std::string(folder_id) },
        ErrorFolderFields);
}

void WriteErrorRegisterFolder(std::int32_t error_code, std::string_view folder_id, MemoryStream& stream)
{
    WriteErrorWithDetail(
        stream,
        ACTION_REGISTER_FOLDER,
        error_code,
        ErrorFolderRecord{ std::string(folder_id) },
        ErrorFolderFields);
}

// Decodes the detail of either a logon or a register error, whichever was just preceded by
// ReadError.
std::string ReadErrorFolderID(MemoryStream& stream)
{
    return ReadFields(stream, ErrorFolderFields).FolderID;
}

void WriteErrorFindFolder(std::int32_t error_code, std::string_view folder, MemoryStream& stream)
{
    // The single folder text fills both FolderID and FolderName, so a reader sees the same value
    // in each.
    WriteErrorWithDetail(
        stream,
        ACTION_FIND_FOLDER,
        error_code,
        ErrorFindFolderRecord{ std::string(folder), std::string(folder) },
        ErrorFindFolderFields);
}

ErrorFindFolderRecord ReadErrorFindFolder(MemoryStream& stream)
{
    return ReadFields(stream, ErrorFindFolderFields);
}

// ---- Bounds

namespace
{

// One text to check: the name reported on failure, the text itself and its byte limit.
struct BoundedText
{
    std::string_view Name;
    std::string_view Text;
    // Largest allowed size in bytes; a text exactly this long passes.
    std::size_t Bound;
};

// Returns the name of the first text, in list order, whose size exceeds its bound, or an empty
// view when every text fits. With a bound of 64, a 64-byte text passes and a 65-byte text returns
// its name.
std::string_view FirstBeyondBound(std::initializer_list<BoundedText> texts)
{
    for (auto const& text : texts)
    {
        if (text.Text.size() > text.Bound)
        {
            return text.Name;
        }
    }
    return {};
}

} // namespace

// Only text fields are checked; the two ports are integers and have no bound here. An empty result
// means the record fits every limit.
std::string_view TextBeyondBound(WhoRemoteRoleRecord const& record)
{
    return FirstBeyondBound({
        { "MachineID", record.MachineID, MaxIdentifierBytes },
        { "ComputerName", record.ComputerName, MaxComputerNameBytes },
        { "UserName", record.UserName, MaxUserNameBytes },
        { "RoleName", record.RoleName, MaxRoleNameBytes },
        { "RecvAddress", record.RecvAddress, MaxAddressBytes },
        { "LocalAddress", record.LocalAddress, MaxAddressBytes },
    });
}

// Checks the two text fields of the who-remote-role acknowledgement against their limits.
std::string_view TextBeyondBound(AckWhoRemoteRoleRecord const& record)
{
    return FirstBeyondBound({
        { "SessionID", record.SessionID, MaxIdentifierBytes },
        { "RecvAddress", record.RecvAddress, MaxAddressBytes },
    });
}

// Checks the four text fields in the order they are listed; the port fields are not checked.
std::string_view TextBeyondBound(AckQueryMachineIDRecord const& record)
{
    return FirstBeyondBound({
        { "MachineID", record.MachineID, MaxIdentifierBytes },
        { "RecvAddress", record.RecvAddress, MaxAddressBytes },
        { "LocalAddress", record.LocalAddress, MaxAddressBytes },
        { "SessionID", record.SessionID, MaxIdentifierBytes },
    });
}

} // namespace qx
