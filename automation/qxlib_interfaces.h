// The interfaces of QxLib, the automation library the explorer works through: the identifiers of
// its type library, its five dual interfaces with their DISPIDs, the dispatch-only event
// interface, and the class ids. A client creates only QxFolders (through the class store); every
// other object is handed out by a member of an object it already holds.
//
// Conventions of every member: an out value is cleared first; a member that finds nothing
// returns S_OK with a null interface or an empty string; any failure inside ends the call with
// E_UNEXPECTED and the thread's error information (description, the class's ProgID as source,
// the interface). Result codes of peer operations (Logon, LogonToFolder, FindFolderByName) are
// values, returned with S_OK; a synchronous Download or DownloadPicture that fails returns false
// with S_OK and leaves why (its error box's text) as the thread's error information. Interface
// outs carry one reference that the caller releases. One member has a success code of its own:
// Populate's QX_S_OWNFILESONLY.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com_base.h"
#include "platform/dispatch.h"

namespace qx::automation
{

using platform::DispId;
using platform::Guid;
using platform::HResult;
using platform::MakeGuid;
using platform::VariantIndex;

// Type library "QxLib", version 1.0, locale 0x409; registered with the library.
inline constexpr Guid LIBID_QxLib = MakeGuid("{4BE9EE94-2820-40F2-ACB9-1B498C7A6A00}");
inline constexpr std::string_view QxLibName = "QxLib";
inline constexpr std::string_view QxLibVersion = "1.0";
inline constexpr std::uint32_t QxLibLocale = 0x409;
inline constexpr std::string_view QxLibHelpString = "QxLib Library";

// Class ids. Only QxFolders is registered and creatable from outside.
inline constexpr Guid CLSID_QxFolders = MakeGuid("{E20B0DF0-6E2F-4FE2-87F7-879D822EF4A0}");
inline constexpr Guid CLSID_QxFile = MakeGuid("{010458AB-B797-44C3-BFE5-9F8D505E192F}");
inline constexpr Guid CLSID_QxFiles = MakeGuid("{F3B96A88-FE21-449C-8A20-9A551429D416}");
inline constexpr Guid CLSID_QxFolder = MakeGuid("{3D5CAFCD-26C2-49B5-8734-6732FFB5B8A5}");
inline constexpr Guid CLSID_QxMachines = MakeGuid("{0F7A217D-90A5-4412-80A5-37EB7664D4C9}");

// Class names and ProgIDs (library name, a point, the coclass name).
inline constexpr std::string_view QxFoldersClassName = "QxFolders Object";
inline constexpr std::string_view QxFoldersProgId = "QxLib.QxFolders";
inline constexpr std::string_view QxFolderProgId = "QxLib.QxFolder";
inline constexpr std::string_view QxFilesProgId = "QxLib.QxFiles";
inline constexpr std::string_view QxFileProgId = "QxLib.QxFile";
inline constexpr std::string_view QxMachinesProgId = "QxLib.QxMachines";
inline constexpr std::string_view QxFoldersThreadingModel = "Apartment";

// Populate's result when the folder's gateway could not be asked or refused the listing: the
// list holds this machine's own files only, and the thread's error information says why (its
// description is the text for the user). A success code, so that a caller that only tests for
// failure keeps the list.
inline constexpr HResult QX_S_OWNFILESONLY = platform::MakeHResult(0x00040200);

struct IQxFiles;
struct IQxFile;
struct IQxFolder;
struct IQxMachines;

// ---- DISPIDs (a property's get and put share one)

namespace dispid
{
// IQxFolders
inline constexpr DispId Populate = 201;
inline constexpr DispId FileByPath = 202;
inline constexpr DispId FileById = 203;
inline constexpr DispId RemoveFolder = 204;
inline constexpr DispId Lock = 205;
inline constexpr DispId Unlock = 206;
inline constexpr DispId CancelDownloads = 207;
inline constexpr DispId JunctionPath = 208;
inline constexpr DispId FileByHandle = 209;
inline constexpr DispId PathIsVaskFolder = 210;
inline constexpr DispId PathInVaskFolder = 211;
inline constexpr DispId NewVaskFolder = 212;
inline constexpr DispId LogonToFolder = 213;
inline constexpr DispId FindFolderByName = 214;

// IQxFoldersEvents
inline constexpr DispId Update = 201;

// IQxFiles
inline constexpr DispId FilesCount = 201;
inline constexpr DispId FilesItems = 0; // the collection's default member

// IQxFile
inline constexpr DispId FileAttributes = 201;
inline constexpr DispId CreationTime = 202;
inline constexpr DispId RemoteFilename = 203;
inline constexpr DispId LocalFilename = 204;
inline constexpr DispId OverlayIndex = 205;
inline constexpr DispId Handle = 206;
inline constexpr DispId LastAccessTime = 207;
inline constexpr DispId LastWriteTime = 208;
inline constexpr DispId FileName = 209; // "name"
inline constexpr DispId Local = 210;
inline constexpr DispId Cached = 211;
inline constexpr DispId ComputerName = 212;
inline constexpr DispId UserId = 213;
inline constexpr DispId RelativePath = 214;
inline constexpr DispId FolderPath = 215;
inline constexpr DispId CachePath = 216;
inline constexpr DispId FileHomePath = 217;
inline constexpr DispId CacheFilename = 218;
inline constexpr DispId RemoteHomePath = 219;
inline constexpr DispId Size = 220;
inline constexpr DispId Path = 221; // "path"
inline constexpr DispId FileId = 222;
inline constexpr DispId Download = 223;
inline constexpr DispId Siblings = 224;
inline constexpr DispId LocalPathCount = 225;
inline constexpr DispId LocalPath = 226;
inline constexpr DispId Pidl = 227;
inline constexpr DispId Visible = 228;
inline constexpr DispId IsVaskFolder = 229;
inline constexpr DispId Parent = 230;
inline constexpr DispId TempFilename = 231;
inline constexpr DispId IsDirectory = 232;
inline constexpr DispId FolderId = 233;
inline constexpr DispId Files = 234;
inline constexpr DispId MachineId = 235;
inline constexpr DispId FileHost = 236;
inline constexpr DispId FilePort = 237;
inline constexpr DispId ClearCache = 238;
inline constexpr DispId Filename = 239;
inline constexpr DispId VaskFolder = 240;
inline constexpr DispId Open = 241;
inline constexpr DispId GetTempPath = 242;
inline constexpr DispId UploadTo = 243;
inline constexpr DispId InfoTip = 244;
inline constexpr DispId FileAttribute = 245;
inline constexpr DispId DownloadPicture = 246;

// IQxFolder
inline constexpr DispId FolderName = 201; // "name"
inline constexpr DispId SaveToRegistry = 202;
inline constexpr DispId FolderHost = 203;
inline constexpr DispId FolderPort = 204;
inline constexpr DispId FolderHomePath = 205;
inline constexpr DispId WorkflowFolder = 206;
inline constexpr DispId FolderOwner = 207;
inline constexpr DispId FolderAttributes = 208;
inline constexpr DispId PassivePassword = 209;
inline constexpr DispId ActivePassword = 210;
inline constexpr DispId PassivePolicyAccess = 211;
inline constexpr DispId ActivePolicyAccess = 212;
inline constexpr DispId LocalPaths = 213;
inline constexpr DispId UseEncryption = 214;
inline constexpr DispId ActiveLogonMethod = 215;
inline constexpr DispId PassiveLogonMethod = 216;
inline constexpr DispId FolderIdentifier = 217; // "Id"
inline constexpr DispId MatchAttr = 218;
inline constexpr DispId SetMatchAttr = 219;
inline constexpr DispId FolderAttribute = 220;
inline constexpr DispId Machines = 221;
inline constexpr DispId Logon = 222;
inline constexpr DispId LoggedOn = 223;
inline constexpr DispId Hosts = 224;

// IQxMachines
inline constexpr DispId MachinesCount = 201;
inline constexpr DispId MachinesValues = 202;
inline constexpr DispId MachinesNames = 203;
} // namespace dispid

// ---- Interfaces (members in the order of their vtable slots, from slot 7 on)

// The entry object: listing, lookup, creation, removal, logon and find requests, download
// cancelling. Every QxFolders object of a process works on the same folders and files.
struct IQxFolders : platform::IDispatch
{
    static constexpr Guid Iid = MakeGuid("{CAD5C640-E74E-45AD-B3DE-1E609FB93156}");
    using Base = platform::IDispatch;

    virtual HResult Populate(std::string const& id, IQxFiles** value) = 0;
    virtual HResult FileByPath(std::string const& path, IQxFile** value) = 0;
    virtual HResult FileById(std::string const& id, IQxFile** value) = 0;
    virtual HResult RemoveFolder(std::string const& id) = 0;
    virtual HResult Lock(std::string const& name) = 0;
    virtual HResult Unlock(std::string const& name) = 0;
    // Defaults: OnlyThumbnails false, Path "".
    virtual HResult CancelDownloads(bool only_thumbnails, std::string const& path) = 0;
    virtual HResult get_JunctionPath(std::string* value) = 0;
    virtual HResult PathIsVaskFolder(std::string const& value, bool* result) = 0;
    virtual HResult PathInVaskFolder(std::string const& value, bool* result) = 0;
    virtual HResult NewVaskFolder(std::string const& name, IQxFolder** value) = 0;
    virtual HResult LogonToFolder(
        std::string const& gw_ip,
        std::int32_t gw_port,
        std::string const& folder_id,
        bool collaborator,
        std::string const& password,
        std::string const& certificate,
        std::string* msg,
        std::int32_t* result) = 0;
    virtual HResult FindFolderByName(
        std::string const& gw_ip,
        std::int32_t gw_port,
        std::string const& folder_name,
        std::string* folder_id,
        std::int32_t* result) = 0;
    // A Handle that IQxFile.Handle gave; 0 gives null, a stale or unknown one fails.
    virtual HResult FileByHandle(std::int32_t handle, IQxFile** value) = 0;
};

// Events of QxFolders: dispatch only, called through Invoke(dispid::Update) without arguments.
struct IQxFoldersEvents : platform::IDispatch
{
    static constexpr Guid Iid = MakeGuid("{9E66D8E7-69BE-4B43-AE53-4FA69A285B48}");
    using Base = platform::IDispatch;
};

// A collection of entries: a directory's children, an entry's siblings, or the folder list.
struct IQxFiles : platform::IDispatch
{
    static constexpr Guid Iid = MakeGuid("{027EDA13-2694-4A08-92F7-12A43EA65000}");
    using Base = platform::IDispatch;

    virtual HResult get_Count(std::int32_t* value) = 0;
    virtual HResult get_Items(std::int32_t index, IQxFile** value) = 0;
};

// One file or directory entry, a folder's root entry included.
struct IQxFile : platform::IDispatch
{
    static constexpr Guid Iid = MakeGuid("{7E309F24-5FCB-4B5B-AA46-32690BF54DDE}");
    using Base = platform::IDispatch;

    virtual HResult get_RemoteFilename(std::string* value) = 0;
    virtual HResult get_LocalFilename(std::string* value) = 0;
    virtual HResult get_OverlayIndex(std::int32_t* value) = 0;
    // A key into the library's table of live entries (never an address).
    virtual HResult get_Handle(std::int32_t* value) = 0;
    virtual HResult get_Attributes(std::int32_t* value) = 0;
    virtual HResult get_CreationTime(double* value) = 0;
    virtual HResult get_LastAccessTime(double* value) = 0;
    virtual HResult get_LastWriteTime(double* value) = 0;
    virtual HResult get_name(std::string* value) = 0;
    virtual HResult get_Local(bool* value) = 0;
    virtual HResult get_Cached(bool* value) = 0;
    virtual HResult get_ComputerName(std::string* value) = 0;
    virtual HResult get_UserId(std::string* value) = 0;
    virtual HResult get_RelativePath(std::string* value) = 0;
    virtual HResult get_FolderPath(std::string* value) = 0;
    virtual HResult get_CachePath(std::string* value) = 0;
    virtual HResult get_HomePath(std::string* value) = 0;
    virtual HResult get_CacheFilename(std::string* value) = 0;
    virtual HResult get_RemoteHomePath(std::string* value) = 0;
    // The whole size; through IDispatch a 32-bit integer, or a double when it does not fit.
    virtual HResult get_Size(std::int64_t* value) = 0;
    virtual HResult get_path(std::string* value) = 0;
    virtual HResult get_Id(std::string* value) = 0;
    virtual HResult get_Siblings(IQxFiles** value) = 0;
    // Defaults: Path "", Sync false.
    virtual HResult Download(std::string const& path, bool sync, bool* result) = 0;
    virtual HResult get_LocalPathCount(std::int32_t* value) = 0;
    virtual HResult get_LocalPath(std::int32_t index, std::string* value) = 0;
    // The item identifier the explorer stored: bytes owned by the entry (empty: none). Through
    // IDispatch the bytes cross as a string value.
    virtual HResult get_Pidl(std::vector<std::uint8_t>* value) = 0;
    virtual HResult put_Pidl(std::span<std::uint8_t const> value) = 0;
    virtual HResult get_Visible(bool* value) = 0;
    virtual HResult get_IsVaskFolder(bool* value) = 0;
    virtual HResult get_Parent(IQxFile** value) = 0;
    virtual HResult get_TempFilename(std::string* value) = 0;
    virtual HResult get_IsDirectory(bool* value) = 0;
    virtual HResult get_FolderId(std::string* value) = 0;
    virtual HResult get_Files(IQxFiles** value) = 0;
    virtual HResult get_MachineId(std::string* value) = 0;
    virtual HResult get_Host(std::string* value) = 0;
    virtual HResult get_Port(std::int32_t* value) = 0;
    virtual HResult ClearCache() = 0;
    virtual HResult get_Filename(std::string* value) = 0;
    virtual HResult Open() = 0;
    // Default: InCommSaveDlg false.
    virtual HResult GetTempPath(bool in_comm_save_dlg, std::string* value) = 0;
    virtual HResult get_VaskFolder(IQxFolder** value) = 0;
    virtual HResult UploadTo(std::string const& machine_id) = 0;
    virtual HResult get_InfoTip(std::string* value) = 0;
    virtual HResult get_Attribute(VariantIndex const& index, std::string* value) = 0;
    virtual HResult put_Attribute(VariantIndex const& index, std::string const& value) = 0;
    // Defaults: Path "", Width 96, Height 96, Sync true.
    virtual HResult DownloadPicture(
        std::string const& path,
        std::int32_t width,
        std::int32_t height,
        bool sync,
        bool* result) = 0;
};

// One shared folder's settings and logon state.
struct IQxFolder : platform::IDispatch
{
    static constexpr Guid Iid = MakeGuid("{BF86B223-FC91-4453-87BE-3671C5AF60CD}");
    using Base = platform::IDispatch;

    virtual HResult get_name(std::string* value) = 0;
    virtual HResult put_name(std::string const& value) = 0;
    virtual HResult SaveToRegistry() = 0;
    virtual HResult get_Host(std::string* value) = 0;
    virtual HResult put_Host(std::string const& value) = 0;
    virtual HResult get_Port(std::int32_t* value) = 0;
    virtual HResult put_Port(std::int32_t value) = 0;
    virtual HResult get_HomePath(std::string* value) = 0;
    virtual HResult put_HomePath(std::string const& value) = 0;
    virtual HResult get_WorkflowFolder(bool* value) = 0;
    virtual HResult put_WorkflowFolder(bool value) = 0;
    virtual HResult get_FolderOwner(bool* value) = 0;
    virtual HResult put_FolderOwner(bool value) = 0;
    virtual HResult get_Attributes(std::string* value) = 0;
    virtual HResult put_Attributes(std::string const& value) = 0;
    virtual HResult get_PassivePassword(std::string* value) = 0;
    virtual HResult put_PassivePassword(std::string const& value) = 0;
    virtual HResult get_ActivePassword(std::string* value) = 0;
    virtual HResult put_ActivePassword(std::string const& value) = 0;
    virtual HResult get_LocalPaths(std::string* value) = 0;
    virtual HResult put_LocalPaths(std::string const& value) = 0;
    virtual HResult get_UseEncryption(bool* value) = 0;
    virtual HResult put_UseEncryption(bool value) = 0;
    virtual HResult get_ActiveLogonMethod(std::int32_t* value) = 0;
    virtual HResult put_ActiveLogonMethod(std::int32_t value) = 0;
    virtual HResult get_PassiveLogonMethod(std::int32_t* value) = 0;
    virtual HResult put_PassiveLogonMethod(std::int32_t value) = 0;
    virtual HResult get_Id(std::string* value) = 0;
    virtual HResult get_MatchAttr(std::string* value) = 0;
    virtual HResult put_MatchAttr(std::string const& value) = 0;
    virtual HResult SetMatchAttr(std::string const& key, std::string const& value, bool set_reset) = 0;
    virtual HResult get_Attribute(std::int32_t index, std::string* value) = 0;
    virtual HResult get_Machines(IQxMachines** value) = 0;
    // Result: the logon's result code (0 success), typed as a result code.
    virtual HResult Logon(std::string const& password, HResult* result) = 0;
    virtual HResult get_LoggedOn(bool* value) = 0;
    virtual HResult get_PassivePolicyAccess(std::int32_t* value) = 0;
    virtual HResult put_PassivePolicyAccess(std::int32_t value) = 0;
    virtual HResult get_ActivePolicyAccess(std::int32_t* value) = 0;
    virtual HResult put_ActivePolicyAccess(std::int32_t value) = 0;
    virtual HResult get_Hosts(std::string* value) = 0;
    virtual HResult put_Hosts(std::string const& value) = 0;
};

// The machines that contribute to a folder: lines of MachineID "=" computer name.
struct IQxMachines : platform::IDispatch
{
    static constexpr Guid Iid = MakeGuid("{4D21FCE2-50FA-4567-9AF2-79C009BCFFD0}");
    using Base = platform::IDispatch;

    virtual HResult get_Count(std::int32_t* value) = 0;
    virtual HResult get_Values(std::int32_t index, std::string* value) = 0;
    virtual HResult get_Names(std::int32_t index, std::string* value) = 0;
};

} // namespace qx::automation
