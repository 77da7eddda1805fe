// A small stand-in for QxLib in the explorer's tests: folders, files and one shared folder's
// logon state held as plain data, with counts of the calls the explorer makes. Members the
// explorer does not use answer E_NOTIMPL.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QImage>

#include "automation/qxlib_interfaces.h"

namespace qx::test
{

using platform::ComPtr;
using platform::HResult;

class FakeFolder;

// The picture downloads asked of the entries that share it: "<path>|<width>x<height>" each. A
// download writes a small picture at Path + the entry's name (CacheFilename when Path is empty)
// with the entry's last write time.
struct FakeDownloads
{
    std::mutex Mutex;
    std::vector<std::string> Calls;
    bool Succeed = true;
    // The picture written for an entry's name; empty: a small red one.
    std::function<QImage(std::string const& name)> Picture;

    std::vector<std::string> Taken();
};

class FakeFolders;

// What the context menu's operations did to entries, in order: "Open <Id>", "ClearCache <Id>",
// "Download <Id> <path> sync|async", "UploadTo <Id> <MachineID>", "Attribute <Id> <name>=<value>".
// A synchronous download into the junction copy (empty path) writes DownloadContent to the
// entry's CacheFilename when DownloadResult is true.
struct FakeActions
{
    std::vector<std::string> Calls;
    bool DownloadResult = true;
    std::string DownloadContent = "downloaded";
    std::string OpenFailure; // not empty: Open fails with it as the description
};

struct FakeEntry
{
    std::string Name;
    std::string Id;
    bool IsDirectory = false;
    bool IsVaskFolder = false;
    bool Visible = true;
    std::int32_t Size = 0;
    double LastWriteTime = 0;
    std::int32_t OverlayIndex = 255;
    std::int32_t Handle = 0;
    ComPtr<FakeFolder> Folder; // the shared folder the entry belongs to
    std::string ComputerName;
    std::string UserId;
    std::string RemoteHomePath;
    std::string RelativePath;
    std::vector<std::string> Attributes; // values by index
    std::string InfoTip;
    bool Local = false;
    bool Cached = false;
    std::string RemoteFilename;
    std::string CacheFilename;
    std::string TempFilename;
    std::shared_ptr<FakeDownloads> Downloads;
    std::string MachineId;
    std::string FolderId;
    std::vector<std::string> LocalPaths; // LocalPath(i)
    std::map<std::string, std::string> NamedAttributes; // Attribute by name
    std::vector<FakeEntry> Siblings; // the same file held by other machines
    std::shared_ptr<FakeActions> Actions;
    FakeFolders* Owner = nullptr; // set by FakeFolders::Add: Files lists Owner->Lists[Id]
};

// Entries of a file and of a directory; the other fields as set afterwards.
FakeEntry FileEntry(std::string name, std::string id, std::int32_t size = 0);
FakeEntry DirEntry(std::string name, std::string id);
FakeEntry Invisible(FakeEntry entry);

// One shared folder: logon answers are taken from the queue (0 when it is empty).
class FakeFolder final : public platform::ComObject<automation::IQxFolder>
{
public:
    std::deque<HResult> LogonCodes;
    std::vector<std::string> LogonPasswords;
    bool LoggedOn = false;
    std::int32_t PassiveLogonMethod = 0;
    std::string PassivePassword;
    std::string Attributes; // definitions "name;..." joined by "|"
    int Saves = 0;
    HResult SaveResult = platform::S_OK; // a failure to answer SaveToRegistry with
    std::string Name;
    std::string Host;
    std::int32_t Port = 3215;
    std::string HomePath;
    bool WorkflowFolder = false;
    bool FolderOwner = false;
    std::string ActivePassword;
    std::string LocalPaths;
    bool UseEncryption = false;
    std::int32_t ActiveLogonMethod = 0;
    std::string Id;
    std::int32_t PassivePolicyAccess = 4;
    std::int32_t ActivePolicyAccess = 3;
    std::string Hosts;
    std::string MatchAttr; // rules "name=value" joined by ";"
    std::vector<std::string> MatchAttrCalls; // "name=value set" or "name=value reset"
    std::vector<std::pair<std::string, std::string>> Machines; // MachineID, computer name

    HResult GetIDsOfNames(std::string_view, platform::DispId*) override;
    HResult Invoke(platform::DispId, platform::InvokeFlags, std::span<platform::Variant const>, platform::Variant*)
        override;

    HResult get_name(std::string*) override;
    HResult put_name(std::string const&) override;
    HResult SaveToRegistry() override;
    HResult get_Host(std::string*) override;
    HResult put_Host(std::string const&) override;
    HResult get_Port(std::int32_t*) override;
    HResult put_Port(std::int32_t) override;
    HResult get_HomePath(std::string*) override;
    HResult put_HomePath(std::string const&) override;
    HResult get_WorkflowFolder(bool*) override;
    HResult put_WorkflowFolder(bool) override;
    HResult get_FolderOwner(bool*) override;
    HResult put_FolderOwner(bool) override;
    HResult get_Attributes(std::string*) override;
    HResult put_Attributes(std::string const&) override;
    HResult get_PassivePassword(std::string*) override;
    HResult put_PassivePassword(std::string const&) override;
    HResult get_ActivePassword(std::string*) override;
    HResult put_ActivePassword(std::string const&) override;
    HResult get_LocalPaths(std::string*) override;
    HResult put_LocalPaths(std::string const&) override;
    HResult get_UseEncryption(bool*) override;
    HResult put_UseEncryption(bool) override;
    HResult get_ActiveLogonMethod(std::int32_t*) override;
    HResult put_ActiveLogonMethod(std::int32_t) override;
    HResult get_PassiveLogonMethod(std::int32_t*) override;
    HResult put_PassiveLogonMethod(std::int32_t) override;
    HResult get_Id(std::string*) override;
    HResult get_MatchAttr(std::string*) override;
    HResult put_MatchAttr(std::string const&) override;
    HResult SetMatchAttr(std::string const&, std::string const&, bool) override;
    HResult get_Attribute(std::int32_t, std::string*) override;
    HResult get_Machines(automation::IQxMachines**) override;
    HResult Logon(std::string const& password, HResult* result) override;
    HResult get_LoggedOn(bool*) override;
    HResult get_PassivePolicyAccess(std::int32_t*) override;
    HResult put_PassivePolicyAccess(std::int32_t) override;
    HResult get_ActivePolicyAccess(std::int32_t*) override;
    HResult put_ActivePolicyAccess(std::int32_t) override;
    HResult get_Hosts(std::string*) override;
    HResult put_Hosts(std::string const&) override;
};

class FakeFolders;

// A scripted answer of a gateway request: the text (Msg or FolderID), the result code and the
// call's own result.
struct FakeAnswer
{
    std::string Text;
    std::int32_t Code = 0;
    HResult Result = platform::S_OK;
};

// The arguments of one LogonToFolder or FindFolderByName call (a find leaves the last three empty).
struct FakeGatewayCall
{
    std::string Host;
    std::int32_t Port = 0;
    std::string FolderIdOrName;
    bool Collaborator = false;
    std::string Password;
    std::string Certificate;
};

// The folders object (FileByHandle finds entries by their handle; an unknown one fails as a
// stale handle does): Lists maps a folder Id ("" for the root) to its entries.
class FakeFolders final : public platform::ComObject<automation::IQxFolders>
{
public:
    std::map<std::string, std::vector<FakeEntry>> Lists;
    std::map<std::string, int> Populates;
    std::string Junction = "/junction/";
    // PathIsVaskFolder answers true, or fails with this.
    HResult PathIsVaskFolderResult = platform::S_OK;
    int CancelDownloadsCalls = 0;
    int FileByHandleCalls = 0;
    // NewVaskFolder hands out these in turn (null once they are used up).
    std::deque<ComPtr<FakeFolder>> NewFolders;
    std::vector<std::string> NewFolderNames;
    std::deque<FakeAnswer> LogonAnswers; // empty: code 0 and an empty Msg
    std::deque<FakeAnswer> FindAnswers;
    std::vector<FakeGatewayCall> LogonCalls;
    std::vector<FakeGatewayCall> FindCalls;
    // Runs inside each find and logon call, on the calling thread, before the answer: a slow
    // gateway.
    std::function<void()> WhileAsked;
    std::vector<std::string> Removed; // RemoveFolder also drops the folder from the root list

    // Adds an entry to a list and gives it a handle.
    FakeEntry& Add(std::string const& list, FakeEntry entry);

    HResult GetIDsOfNames(std::string_view, platform::DispId*) override;
    HResult Invoke(platform::DispId, platform::InvokeFlags, std::span<platform::Variant const>, platform::Variant*)
        override;

    HResult Populate(std::string const& id, automation::IQxFiles** value) override;
    HResult FileByPath(std::string const& path, automation::IQxFile** value) override;
    HResult FileById(std::string const& id, automation::IQxFile** value) override;
    HResult RemoveFolder(std::string const&) override;
    HResult Lock(std::string const&) override;
    HResult Unlock(std::string const&) override;
    HResult CancelDownloads(bool, std::string const&) override;
    HResult get_JunctionPath(std::string* value) override;
    HResult PathIsVaskFolder(std::string const& value, bool* result) override;
    HResult PathInVaskFolder(std::string const&, bool*) override;
    HResult NewVaskFolder(std::string const&, automation::IQxFolder**) override;
    HResult LogonToFolder(
        std::string const&,
        std::int32_t,
        std::string const&,
        bool,
        std::string const&,
        std::string const&,
        std::string*,
        std::int32_t*) override;
    HResult FindFolderByName(std::string const&, std::int32_t, std::string const&, std::string*, std::int32_t*)
        override;
    HResult FileByHandle(std::int32_t, automation::IQxFile**) override;

private:
    std::int32_t next_handle_ = 1;
};

// A file object over a copy of an entry.
ComPtr<automation::IQxFile> MakeFakeFile(FakeEntry const& entry);

} // namespace qx::test
