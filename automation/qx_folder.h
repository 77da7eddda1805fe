// TQxFolder: IQxFolder over one shared folder's settings and logon state. It holds the folder
// weakly (a folder of the folder list may be removed while a client holds the wrapper), except
// a folder that no list owns (the one NewVaskFolder makes), which lives as long as a wrapper of it.
#pragma once

#include <memory>

#include "automation/dispatch_entries.h"
#include "automation/library.h"
#include "automation/qxlib_interfaces.h"
#include "automation/wrapper_rules.h"
#include "core/vask_folder.h"

namespace qx::automation
{

class TQxFolder final : public dispatch::DualObject<TQxFolder, IQxFolder>
{
public:
    // The dispatch table of IQxFolder.
    static platform::DispatchTable<IQxFolder> const& Table();

    static constexpr MemberOwner Owner{ IQxFolder::Iid, QxFolderProgId };

    TQxFolder() = default;
    // Owned: the wrapper keeps the folder alive (a folder in no list).
    TQxFolder(std::shared_ptr<TVaskFolder> const& folder, bool owned);

    // A new wrapper of a folder that a list owns; null for a null folder.
    static ComPtr<IQxFolder> Wrap(std::shared_ptr<TVaskFolder> const& folder);
    // A new wrapper that owns Folder with every other wrapper of it.
    static ComPtr<IQxFolder> WrapOwned(std::shared_ptr<TVaskFolder> const& folder);

    HResult get_name(std::string* value) override;
    HResult put_name(std::string const& value) override;
    HResult SaveToRegistry() override;
    HResult get_Host(std::string* value) override;
    HResult put_Host(std::string const& value) override;
    HResult get_Port(std::int32_t* value) override;
    HResult put_Port(std::int32_t value) override;
    HResult get_HomePath(std::string* value) override;
    HResult put_HomePath(std::string const& value) override;
    HResult get_WorkflowFolder(bool* value) override;
    HResult put_WorkflowFolder(bool value) override;
    HResult get_FolderOwner(bool* value) override;
    HResult put_FolderOwner(bool value) override;
    HResult get_Attributes(std::string* value) override;
    HResult put_Attributes(std::string const& value) override;
    HResult get_PassivePassword(std::string* value) override;
    HResult put_PassivePassword(std::string const& value) override;
    HResult get_ActivePassword(std::string* value) override;
    HResult put_ActivePassword(std::string const& value) override;
    HResult get_LocalPaths(std::string* value) override;
    HResult put_LocalPaths(std::string const& value) override;
    HResult get_UseEncryption(bool* value) override;
    HResult put_UseEncryption(bool value) override;
    HResult get_ActiveLogonMethod(std::int32_t* value) override;
    HResult put_ActiveLogonMethod(std::int32_t value) override;
    HResult get_PassiveLogonMethod(std::int32_t* value) override;
    HResult put_PassiveLogonMethod(std::int32_t value) override;
    HResult get_Id(std::string* value) override;
    HResult get_MatchAttr(std::string* value) override;
    HResult put_MatchAttr(std::string const& value) override;
    HResult SetMatchAttr(std::string const& key, std::string const& value, bool set_reset) override;
    HResult get_Attribute(std::int32_t index, std::string* value) override;
    HResult get_Machines(IQxMachines** value) override;
    HResult Logon(std::string const& password, HResult* result) override;
    HResult get_LoggedOn(bool* value) override;
    HResult get_PassivePolicyAccess(std::int32_t* value) override;
    HResult put_PassivePolicyAccess(std::int32_t value) override;
    HResult get_ActivePolicyAccess(std::int32_t* value) override;
    HResult put_ActivePolicyAccess(std::int32_t value) override;
    HResult get_Hosts(std::string* value) override;
    HResult put_Hosts(std::string const& value) override;

private:
    std::shared_ptr<TVaskFolder> Folder() const;
    // The folder's settings read or changed under its tree lock (FolderSettings in, what the
    // member gives out).
    template<typename T, typename Body>
    HResult Read(T* out, Body&& body);
    template<typename Body>
    HResult Change(Body&& body);
    // The same with the folder itself, for what goes beyond its settings.
    template<typename T, typename Body>
    HResult ReadFolder(T* out, Body&& body);
    template<typename Body>
    HResult ChangeFolder(Body&& body);

    platform::ModuleReference module_{ LibraryUsage() };
    std::weak_ptr<TVaskFolder> const folder_;
    std::shared_ptr<TVaskFolder> const owned_;
};

} // namespace qx::automation
