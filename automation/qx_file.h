// TQxFile: IQxFile over one file-model entry (a file, a directory or a folder's root). The wrapper
// holds the entry weakly: once a listing or a removal has freed the entry, every member fails
// with E_UNEXPECTED and ObjectGoneText.
#pragma once

#include <memory>

#include "automation/dispatch_entries.h"
#include "automation/library.h"
#include "automation/qxlib_interfaces.h"
#include "automation/wrapper_rules.h"
#include "core/vask_file.h"

namespace qx::automation
{

class TQxFile final : public dispatch::DualObject<TQxFile, IQxFile>
{
public:
    // The dispatch table of IQxFile.
    static platform::DispatchTable<IQxFile> const& Table();

    static constexpr MemberOwner Owner{ IQxFile::Iid, QxFileProgId };

    explicit TQxFile(std::weak_ptr<TVaskFile> entry = {});

    // A new wrapper of Entry; null for a null entry.
    static ComPtr<IQxFile> Wrap(std::shared_ptr<TVaskFile> const& entry);

    HResult get_RemoteFilename(std::string* value) override;
    HResult get_LocalFilename(std::string* value) override;
    HResult get_OverlayIndex(std::int32_t* value) override;
    HResult get_Handle(std::int32_t* value) override;
    HResult get_Attributes(std::int32_t* value) override;
    HResult get_CreationTime(double* value) override;
    HResult get_LastAccessTime(double* value) override;
    HResult get_LastWriteTime(double* value) override;
    HResult get_name(std::string* value) override;
    HResult get_Local(bool* value) override;
    HResult get_Cached(bool* value) override;
    HResult get_ComputerName(std::string* value) override;
    HResult get_UserId(std::string* value) override;
    HResult get_RelativePath(std::string* value) override;
    HResult get_FolderPath(std::string* value) override;
    HResult get_CachePath(std::string* value) override;
    HResult get_HomePath(std::string* value) override;
    HResult get_CacheFilename(std::string* value) override;
    HResult get_RemoteHomePath(std::string* value) override;
    HResult get_Size(std::int64_t* value) override;
    HResult get_path(std::string* value) override;
    HResult get_Id(std::string* value) override;
    HResult get_Siblings(IQxFiles** value) override;
    HResult Download(std::string const& path, bool sync, bool* result) override;
    HResult get_LocalPathCount(std::int32_t* value) override;
    HResult get_LocalPath(std::int32_t index, std::string* value) override;
    HResult get_Pidl(std::vector<std::uint8_t>* value) override;
    HResult put_Pidl(std::span<std::uint8_t const> value) override;
    HResult get_Visible(bool* value) override;
    HResult get_IsVaskFolder(bool* value) override;
    HResult get_Parent(IQxFile** value) override;
    HResult get_TempFilename(std::string* value) override;
    HResult get_IsDirectory(bool* value) override;
    HResult get_FolderId(std::string* value) override;
    HResult get_Files(IQxFiles** value) override;
    HResult get_MachineId(std::string* value) override;
    HResult get_Host(std::string* value) override;
    HResult get_Port(std::int32_t* value) override;
    HResult ClearCache() override;
    HResult get_Filename(std::string* value) override;
    HResult Open() override;
    HResult GetTempPath(bool in_comm_save_dlg, std::string* value) override;
    HResult get_VaskFolder(IQxFolder** value) override;
    HResult UploadTo(std::string const& machine_id) override;
    HResult get_InfoTip(std::string* value) override;
    HResult get_Attribute(VariantIndex const& index, std::string* value) override;
    HResult put_Attribute(VariantIndex const& index, std::string const& value) override;
    HResult DownloadPicture(std::string const& path, std::int32_t width, std::int32_t height, bool sync, bool* result)
        override;

private:
    // The entry; throws EObjectGone when it has been freed.
    std::shared_ptr<TVaskFile> Entry() const;
    // Reads one value of the entry under its tree lock.
    template<typename T, typename Body>
    HResult Read(T* out, Body&& body);

    platform::ModuleReference module_{ LibraryUsage() };
    std::weak_ptr<TVaskFile> const entry_;
};

// The entry's path as clients name it: the FolderID, then a "\" and the name of every entry below
// the root down to this one.
std::string EntryPath(TVaskFile const& entry);

// Moves the entry's junction copy (a finished download) to its temporary copy and makes that
// read-only; false when that fails.
bool MoveToTemporaryCopy(TVaskFile const& entry);

// One block of an info tip: owner, computer, the directory on the owner's machine, the size
// (files only) and the last-write date, lines joined by CR LF.
std::string InfoTipBlock(TVaskFile const& version, bool directory);
// A last-write FILETIME in the user's date and time forms; the time left out at midnight.
std::string InfoTipDate(std::uint64_t file_time);

// A FILETIME as an OLE date through the DOS form (two-second steps, local time); -1 when it has
// no DOS form.
double OleDateOfFileTime(std::uint64_t file_time);

} // namespace qx::automation
