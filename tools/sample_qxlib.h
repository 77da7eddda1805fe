// QxLib over sample data: shared folders, their files and logon state held as plain data in
// memory, with scripted gateway answers and counts of the calls made. No server, nothing sent.
// qxexplorer_screens draws the explorer's windows over it and the explorer's tests use it as
// their stand-in for QxLib. Members the explorer does not use answer E_NOTIMPL
// (not_implemented_qxlib.h).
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
#include "tools/not_implemented_qxlib.h"

namespace qx::sample
{

using platform::ComPtr;
using platform::HResult;

class SampleFolder;
class SampleFolders;

// The picture downloads asked of the entries that share it: "<path>|<width>x<height>" each. A
// download writes a small picture at Path + the entry's name (CacheFilename when Path is empty)
// with the entry's last write time.
struct SampleDownloads
{
    std::mutex Mutex;
    std::vector<std::string> Calls;
    bool Succeed = true;
    // The picture written for an entry's name; empty: a small red one.
    std::function<QImage(std::string const& name)> Picture;

    std::vector<std::string> Taken();
};

// What the context menu's operations did to entries, in order: "Open <Id>", "ClearCache <Id>",
// "Download <Id> <path> sync|async", "UploadTo <Id> <MachineID>", "Attribute <Id> <name>=<value>".
// A synchronous download into the junction copy (empty path) writes DownloadContent to the
// entry's CacheFilename when DownloadResult is true.
struct SampleActions
{
    std::vector<std::string> Calls;
    bool DownloadResult = true;
    std::string DownloadContent = "downloaded";
    std::string OpenFailure; // not empty: Open fails with it as the description
};

struct SampleEntry
{
    std::string Name;
    std::string Id;
    bool IsDirectory = false;
    bool IsVaskFolder = false;
    bool Visible = true;
    std::int64_t Size = 0;
    double LastWriteTime = 0;
    std::int32_t OverlayIndex = 255;
    std::int32_t Handle = 0;
    ComPtr<SampleFolder> Folder; // the shared folder the entry belongs to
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
    std::shared_ptr<SampleDownloads> Downloads;
    std::string MachineId;
    std::string FolderId;
    std::vector<std::string> LocalPaths; // LocalPath(i)
    std::map<std::string, std::string> NamedAttributes; // Attribute by name
    std::vector<SampleEntry> Siblings; // the same file held by other machines
    std::shared_ptr<SampleActions> Actions;
    SampleFolders* Owner = nullptr; // set by SampleFolders::Add: Files lists Owner->Lists[Id]
};

// A setting read out or written, as the plain accessors of the sample objects do.
template<typename T>
HResult Read(T const& setting, T* out)
{
    *out = setting;
    return platform::S_OK;
}

template<typename T>
HResult Write(T& setting, T const& value)
{
    setting = value;
    return platform::S_OK;
}

// Entries of a file and of a directory; the other fields as set afterwards.
SampleEntry FileEntry(std::string name, std::string id, std::int64_t size = 0);
SampleEntry DirEntry(std::string name, std::string id);
SampleEntry Invisible(SampleEntry entry);

// One shared folder: logon answers are taken from the queue (0 when it is empty).
class SampleFolder final : public NotImplementedFolder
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

    // The settings, one line each.
    // clang-format off
    HResult get_name(std::string* v) override { return Read(Name, v); }
    HResult put_name(std::string const& v) override { return Write(Name, v); }
    HResult get_Host(std::string* v) override { return Read(Host, v); }
    HResult put_Host(std::string const& v) override { return Write(Host, v); }
    HResult get_Port(std::int32_t* v) override { return Read(Port, v); }
    HResult put_Port(std::int32_t v) override { return Write(Port, v); }
    HResult get_HomePath(std::string* v) override { return Read(HomePath, v); }
    HResult put_HomePath(std::string const& v) override { return Write(HomePath, v); }
    HResult get_WorkflowFolder(bool* v) override { return Read(WorkflowFolder, v); }
    HResult put_WorkflowFolder(bool v) override { return Write(WorkflowFolder, v); }
    HResult get_FolderOwner(bool* v) override { return Read(FolderOwner, v); }
    HResult put_FolderOwner(bool v) override { return Write(FolderOwner, v); }
    HResult get_Attributes(std::string* v) override { return Read(Attributes, v); }
    HResult put_Attributes(std::string const& v) override { return Write(Attributes, v); }
    HResult get_PassivePassword(std::string* v) override { return Read(PassivePassword, v); }
    HResult put_PassivePassword(std::string const& v) override { return Write(PassivePassword, v); }
    HResult get_ActivePassword(std::string* v) override { return Read(ActivePassword, v); }
    HResult put_ActivePassword(std::string const& v) override { return Write(ActivePassword, v); }
    HResult get_LocalPaths(std::string* v) override { return Read(LocalPaths, v); }
    HResult put_LocalPaths(std::string const& v) override { return Write(LocalPaths, v); }
    HResult get_UseEncryption(bool* v) override { return Read(UseEncryption, v); }
    HResult put_UseEncryption(bool v) override { return Write(UseEncryption, v); }
    HResult get_ActiveLogonMethod(std::int32_t* v) override { return Read(ActiveLogonMethod, v); }
    HResult put_ActiveLogonMethod(std::int32_t v) override { return Write(ActiveLogonMethod, v); }
    HResult get_PassiveLogonMethod(std::int32_t* v) override { return Read(PassiveLogonMethod, v); }
    HResult put_PassiveLogonMethod(std::int32_t v) override { return Write(PassiveLogonMethod, v); }
    HResult get_Id(std::string* v) override { return Read(Id, v); }
    HResult get_MatchAttr(std::string* v) override { return Read(MatchAttr, v); }
    HResult put_MatchAttr(std::string const& v) override { return Write(MatchAttr, v); }
    HResult get_LoggedOn(bool* v) override { return Read(LoggedOn, v); }
    HResult get_PassivePolicyAccess(std::int32_t* v) override { return Read(PassivePolicyAccess, v); }
    HResult put_PassivePolicyAccess(std::int32_t v) override { return Write(PassivePolicyAccess, v); }
    HResult get_ActivePolicyAccess(std::int32_t* v) override { return Read(ActivePolicyAccess, v); }
    HResult put_ActivePolicyAccess(std::int32_t v) override { return Write(ActivePolicyAccess, v); }
    HResult get_Hosts(std::string* v) override { return Read(Hosts, v); }
    HResult put_Hosts(std::string const& v) override { return Write(Hosts, v); }
    // clang-format on

    HResult SaveToRegistry() override;
    HResult SetMatchAttr(std::string const& key, std::string const& value, bool set_reset) override;
    HResult get_Attribute(std::int32_t index, std::string* v) override;
    HResult get_Machines(automation::IQxMachines** v) override;
    HResult Logon(std::string const& password, HResult* result) override;
};

// A scripted answer of a gateway request: the text (Msg or FolderID), the result code and the
// call's own result.
struct SampleAnswer
{
    std::string Text;
    std::int32_t Code = 0;
    HResult Result = platform::S_OK;
};

// The arguments of one LogonToFolder or FindFolderByName call (a find leaves the last three empty).
struct SampleGatewayCall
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
class SampleFolders final : public NotImplementedFolders
{
public:
    std::map<std::string, std::vector<SampleEntry>> Lists;
    std::map<std::string, int> Populates;
    // Populate of an Id found here hands out its list (this machine's own files, as the library
    // keeps them) with QX_S_OWNFILESONLY and the text as the error information: a listing whose
    // gateway could not be asked.
    std::map<std::string, std::string> ListingFailures;
    std::string Junction = "/junction/";
    // PathIsVaskFolder answers true, or fails with this.
    HResult PathIsVaskFolderResult = platform::S_OK;
    int CancelDownloadsCalls = 0;
    int FileByHandleCalls = 0;
    // NewVaskFolder hands out these in turn (null once they are used up).
    std::deque<ComPtr<SampleFolder>> NewFolders;
    std::vector<std::string> NewFolderNames;
    std::deque<SampleAnswer> LogonAnswers; // empty: code 0 and an empty Msg
    std::deque<SampleAnswer> FindAnswers;
    std::vector<SampleGatewayCall> LogonCalls;
    std::vector<SampleGatewayCall> FindCalls;
    // Runs inside each find and logon call, on the calling thread, before the answer: a slow
    // gateway.
    std::function<void()> WhileAsked;
    std::vector<std::string> Removed; // RemoveFolder also drops the folder from the root list

    // Adds an entry to a list and gives it a handle.
    SampleEntry& Add(std::string const& list, SampleEntry entry);

    HResult Populate(std::string const& id, automation::IQxFiles** value) override;
    HResult FileByPath(std::string const& path, automation::IQxFile** value) override;
    HResult FileById(std::string const& id, automation::IQxFile** value) override;
    HResult RemoveFolder(std::string const&) override;
    HResult CancelDownloads(bool, std::string const&) override;
    HResult get_JunctionPath(std::string* value) override;
    HResult PathIsVaskFolder(std::string const& value, bool* result) override;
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
    // A gateway call's answer: WhileAsked runs first, then the next scripted answer is taken.
    SampleAnswer Answer(std::deque<SampleAnswer>& answers);

    std::int32_t next_handle_ = 1;
};

// A file object over a copy of an entry.
ComPtr<automation::IQxFile> MakeSampleFile(SampleEntry const& entry);

} // namespace qx::sample
