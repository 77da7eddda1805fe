// Bases for stand-ins of QxLib's objects: every member, dispatch included, answers E_NOTIMPL, so
// that a stand-in overrides only what its callers use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation/qxlib_interfaces.h"

namespace qx::sample
{

using automation::IQxFile;
using automation::IQxFiles;
using automation::IQxFolder;
using automation::IQxFolders;
using automation::IQxMachines;
using platform::HResult;
using platform::VariantIndex;

// One line per member: the bases are tables of what is not implemented.
// clang-format off

template<typename Interface>
class NotImplementedDispatch : public platform::ComObject<Interface>
{
public:
    // Returns without writing through the DispId pointer, so a name looked up here leaves the
    // caller's DispId as it was; overriding only this or only Invoke leaves the other still
    // answering E_NOTIMPL.
    HResult GetIDsOfNames(std::string_view, platform::DispId*) override { return platform::E_NOTIMPL; }
    // The argument span is never read and the result Variant is never written, whatever the flags
    // ask for.
    HResult Invoke(platform::DispId, platform::InvokeFlags, std::span<platform::Variant const>, platform::Variant*)
        override { return platform::E_NOTIMPL; }
};

class NotImplementedFolders : public NotImplementedDispatch<IQxFolders>
{
public:
    // No IQxFiles is produced: the out pointer is left untouched, so a caller that tests it after
    // a failure has to set it to null beforehand.
    HResult Populate(std::string const&, IQxFiles**) override { return platform::E_NOTIMPL; }
    HResult FileByPath(std::string const&, IQxFile**) override { return platform::E_NOTIMPL; }
    HResult FileById(std::string const&, IQxFile**) override { return platform::E_NOTIMPL; }
    HResult RemoveFolder(std::string const&) override { return platform::E_NOTIMPL; }
    HResult Lock(std::string const&) override { return platform::E_NOTIMPL; }
    HResult Unlock(std::string const&) override { return platform::E_NOTIMPL; }
    HResult CancelDownloads(bool, std::string const&) override { return platform::E_NOTIMPL; }
    HResult get_JunctionPath(std::string*) override { return platform::E_NOTIMPL; }
    HResult PathIsVaskFolder(std::string const&, bool*) override { return platform::E_NOTIMPL; }
    HResult PathInVaskFolder(std::string const&, bool*) override { return platform::E_NOTIMPL; }
    HResult NewVaskFolder(std::string const&, IQxFolder**) override { return platform::E_NOTIMPL; }
    // Of its eight parameters only the two trailing pointers, a string and an int32, are outputs;
    // neither is written here.
    HResult LogonToFolder(
        std::string const&, std::int32_t, std::string const&, bool, std::string const&, std::string const&,
        std::string*, std::int32_t*)
        override { return platform::E_NOTIMPL; }
    // As with LogonToFolder, both trailing pointers keep whatever the caller put in them.
    HResult FindFolderByName(std::string const&, std::int32_t, std::string const&, std::string*, std::int32_t*)
        override { return platform::E_NOTIMPL; }
    HResult FileByHandle(std::int32_t, IQxFile**) override { return platform::E_NOTIMPL; }
};

class NotImplementedFiles : public NotImplementedDispatch<IQxFiles>
{
public:
    // get_Count and get_Items are independent overrides: overriding one leaves the other answering
    // E_NOTIMPL.
    HResult get_Count(std::int32_t*) override { return platform::E_NOTIMPL; }
    // The index is not checked, so any value, negative or past the count, gives E_NOTIMPL and no
    // IQxFile.
    HResult get_Items(std::int32_t, IQxFile**) override { return platform::E_NOTIMPL; }
};

class NotImplementedFile : public NotImplementedDispatch<IQxFile>
{
public:
    HResult get_RemoteFilename(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_LocalFilename(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_OverlayIndex(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult get_Handle(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult get_Attributes(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult get_CreationTime(double*) override { return platform::E_NOTIMPL; }
    HResult get_LastAccessTime(double*) override { return platform::E_NOTIMPL; }
    HResult get_LastWriteTime(double*) override { return platform::E_NOTIMPL; }
    HResult get_name(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Local(bool*) override { return platform::E_NOTIMPL; }
    HResult get_Cached(bool*) override { return platform::E_NOTIMPL; }
    HResult get_ComputerName(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_UserId(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_RelativePath(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_FolderPath(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_CachePath(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_HomePath(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_CacheFilename(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_RemoteHomePath(std::string*) override { return platform::E_NOTIMPL; }
    // get_Size is the only 64-bit getter in this class; like the others it leaves its argument as
    // the caller set it.
    HResult get_Size(std::int64_t*) override { return platform::E_NOTIMPL; }
    HResult get_path(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Id(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Siblings(IQxFiles**) override { return platform::E_NOTIMPL; }
    HResult Download(std::string const&, bool, bool*) override { return platform::E_NOTIMPL; }
    HResult get_LocalPathCount(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult get_LocalPath(std::int32_t, std::string*) override { return platform::E_NOTIMPL; }
    // The vector is not touched: it keeps whatever size and contents the caller passed in.
    HResult get_Pidl(std::vector<std::uint8_t>*) override { return platform::E_NOTIMPL; }
    // The span is ignored; nothing is copied out of it.
    HResult put_Pidl(std::span<std::uint8_t const>) override { return platform::E_NOTIMPL; }
    HResult get_Visible(bool*) override { return platform::E_NOTIMPL; }
    HResult get_IsVaskFolder(bool*) override { return platform::E_NOTIMPL; }
    HResult get_Parent(IQxFile**) override { return platform::E_NOTIMPL; }
    HResult get_TempFilename(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_IsDirectory(bool*) override { return platform::E_NOTIMPL; }
    HResult get_FolderId(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Files(IQxFiles**) override { return platform::E_NOTIMPL; }
    HResult get_MachineId(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Host(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Port(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult ClearCache() override { return platform::E_NOTIMPL; }
    HResult get_Filename(std::string*) override { return platform::E_NOTIMPL; }
    HResult Open() override { return platform::E_NOTIMPL; }
    HResult GetTempPath(bool, std::string*) override { return platform::E_NOTIMPL; }
    HResult get_VaskFolder(IQxFolder**) override { return platform::E_NOTIMPL; }
    HResult UploadTo(std::string const&) override { return platform::E_NOTIMPL; }
    HResult get_InfoTip(std::string*) override { return platform::E_NOTIMPL; }
    // This pair takes a VariantIndex, whereas IQxFolder's get_Attribute takes an int32 index, so
    // one override cannot serve both bases.
    HResult get_Attribute(VariantIndex const&, std::string*) override { return platform::E_NOTIMPL; }
    HResult put_Attribute(VariantIndex const&, std::string const&) override { return platform::E_NOTIMPL; }
    // The bool pointer is left unwritten, whatever the size and flag arguments are.
    HResult DownloadPicture(std::string const&, std::int32_t, std::int32_t, bool, bool*)
        override { return platform::E_NOTIMPL; }
};

class NotImplementedFolder : public NotImplementedDispatch<IQxFolder>
{
public:
    HResult get_name(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_name(std::string const&) override { return platform::E_NOTIMPL; }
    // Nothing is saved and no registry key is opened.
    HResult SaveToRegistry() override { return platform::E_NOTIMPL; }
    HResult get_Host(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_Host(std::string const&) override { return platform::E_NOTIMPL; }
    HResult get_Port(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult put_Port(std::int32_t) override { return platform::E_NOTIMPL; }
    HResult get_HomePath(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_HomePath(std::string const&) override { return platform::E_NOTIMPL; }
    HResult get_WorkflowFolder(bool*) override { return platform::E_NOTIMPL; }
    HResult put_WorkflowFolder(bool) override { return platform::E_NOTIMPL; }
    HResult get_FolderOwner(bool*) override { return platform::E_NOTIMPL; }
    HResult put_FolderOwner(bool) override { return platform::E_NOTIMPL; }
    HResult get_Attributes(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_Attributes(std::string const&) override { return platform::E_NOTIMPL; }
    // The password getters and setters neither read nor keep the strings handed to them.
    HResult get_PassivePassword(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_PassivePassword(std::string const&) override { return platform::E_NOTIMPL; }
    HResult get_ActivePassword(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_ActivePassword(std::string const&) override { return platform::E_NOTIMPL; }
    HResult get_LocalPaths(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_LocalPaths(std::string const&) override { return platform::E_NOTIMPL; }
    HResult get_UseEncryption(bool*) override { return platform::E_NOTIMPL; }
    HResult put_UseEncryption(bool) override { return platform::E_NOTIMPL; }
    HResult get_ActiveLogonMethod(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult put_ActiveLogonMethod(std::int32_t) override { return platform::E_NOTIMPL; }
    HResult get_PassiveLogonMethod(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult put_PassiveLogonMethod(std::int32_t) override { return platform::E_NOTIMPL; }
    HResult get_Id(std::string*) override { return platform::E_NOTIMPL; }
    HResult get_MatchAttr(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_MatchAttr(std::string const&) override { return platform::E_NOTIMPL; }
    HResult SetMatchAttr(std::string const&, std::string const&, bool) override { return platform::E_NOTIMPL; }
    HResult get_Attribute(std::int32_t, std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Machines(IQxMachines**) override { return platform::E_NOTIMPL; }
    // Two results are involved: the returned HResult is E_NOTIMPL, while the second HResult,
    // behind the pointer, is left unwritten.
    HResult Logon(std::string const&, HResult*) override { return platform::E_NOTIMPL; }
    HResult get_LoggedOn(bool*) override { return platform::E_NOTIMPL; }
    HResult get_PassivePolicyAccess(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult put_PassivePolicyAccess(std::int32_t) override { return platform::E_NOTIMPL; }
    HResult get_ActivePolicyAccess(std::int32_t*) override { return platform::E_NOTIMPL; }
    HResult put_ActivePolicyAccess(std::int32_t) override { return platform::E_NOTIMPL; }
    HResult get_Hosts(std::string*) override { return platform::E_NOTIMPL; }
    HResult put_Hosts(std::string const&) override { return platform::E_NOTIMPL; }
};

class NotImplementedMachines : public NotImplementedDispatch<IQxMachines>
{
public:
    HResult get_Count(std::int32_t*) override { return platform::E_NOTIMPL; }
    // Neither indexed getter checks its index, so any value gives the same E_NOTIMPL and an
    // untouched string.
    HResult get_Values(std::int32_t, std::string*) override { return platform::E_NOTIMPL; }
    HResult get_Names(std::int32_t, std::string*) override { return platform::E_NOTIMPL; }
};

// clang-format on

} // namespace qx::sample
