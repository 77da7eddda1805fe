// TQxFolders: IQxFolders, the one class a client creates (coclass QxFolders). It holds nothing of
// its own but its event connection point: every member works on the library's shared state
// (gQxFolderList, the Id index, the handle table, the download pool).
#pragma once

#include "automation/dispatch_entries.h"
#include "automation/library.h"
#include "automation/qxlib_interfaces.h"
#include "automation/row_details.h"
#include "automation/wrapper_rules.h"
#include "platform/connection_point.h"

namespace qx::automation
{

class TQxFolders final
    : public dispatch::DualObject<TQxFolders, IQxFolders, platform::IConnectionPointContainer, IQxRowDetails>
{
public:
    // The dispatch table of IQxFolders.
    static platform::DispatchTable<IQxFolders> const& Table();

    static constexpr MemberOwner Owner{ IQxFolders::Iid, QxFoldersProgId };

    TQxFolders();
    ~TQxFolders() override;

    HResult FindConnectionPoint(Guid const& iid, platform::IConnectionPoint** point) override;

    // A listing whose gateway could not be asked or refused gives QX_S_OWNFILESONLY with the
    // list of this machine's own files and the failure's text as the error information.
    HResult Populate(std::string const& id, IQxFiles** value) override;
    HResult FileByPath(std::string const& path, IQxFile** value) override;
    HResult FileById(std::string const& id, IQxFile** value) override;
    HResult RemoveFolder(std::string const& id) override;
    HResult Lock(std::string const& name) override;
    HResult Unlock(std::string const& name) override;
    HResult CancelDownloads(bool only_thumbnails, std::string const& path) override;
    HResult get_JunctionPath(std::string* value) override;
    HResult PathIsVaskFolder(std::string const& value, bool* result) override;
    HResult PathInVaskFolder(std::string const& value, bool* result) override;
    HResult NewVaskFolder(std::string const& name, IQxFolder** value) override;
    HResult LogonToFolder(
        std::string const& gw_ip,
        std::int32_t gw_port,
        std::string const& folder_id,
        bool collaborator,
        std::string const& password,
        std::string const& certificate,
        std::string* msg,
        std::int32_t* result) override;
    HResult FindFolderByName(
        std::string const& gw_ip,
        std::int32_t gw_port,
        std::string const& folder_name,
        std::string* folder_id,
        std::int32_t* result) override;
    HResult FileByHandle(std::int32_t handle, IQxFile** value) override;

    // IQxRowDetails, for the explorer in the same process.
    HResult ReadRowDetails(std::int32_t handle, std::int32_t attribute_count, FileRowDetails* row) override;

    // Raises IQxFoldersEvents.Update on the connected sink; nothing without one.
    void FireUpdate();

private:
    platform::ModuleReference module_{ LibraryUsage() };
    platform::ComPtr<platform::SingleSinkConnectionPoint> events_;
    platform::ConnectionPoints points_;
};

} // namespace qx::automation
