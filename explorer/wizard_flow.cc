#include "explorer/wizard_flow.h"

#include <exception>

#include "core/messages.h"
#include "explorer/login.h"
#include "explorer/ns_utilities.h"
#include "platform/identity.h"
#include "platform/text.h"

namespace qx::explorer
{

std::string WizardErrorText(std::int32_t code)
{
    if (code == QXERR_PENDING)
    {
        return std::string(AccessPendingText);
    }
    if (code == QXERR_DENIED)
    {
        return std::string(AccessDeniedText);
    }
    return GetErrorDesc(code);
}

TWizardFlow::TWizardFlow(ComPtr<IQxFolders> folders, WizardUi& ui, ReloadFolder reload, ShareExists share_exists)
    : folders_(std::move(folders))
    , ui_(ui)
    , reload_(std::move(reload))
    , share_exists_(std::move(share_exists))
    , run_request_([](std::function<void()> const& request) { request(); })
{
}

void TWizardFlow::SetRequestRunner(RunRequest run_request)
{
    run_request_ = std::move(run_request);
}

bool TWizardFlow::FindSource(
    std::string const& host,
    std::int32_t port,
    std::string const& name,
    std::string& display_name)
{
    std::string folder_id;
    std::int32_t code = 0;
    HResult found = platform::E_FAIL;
    run_request_([&] { found = folders_->FindFolderByName(host, port, name, &folder_id, &code); });
    if (platform::Failed(found))
    {
        ui_.ShowError(GetConnectErrorText(host));
        return false;
    }
    // The FolderID names a share key and the folder's directory: a reply without a braced GUID
    // found nothing usable.
    if (code == 0 && !platform::IsGuidText(folder_id))
    {
        code = QXERR_FOLDER_NOT_FOUND;
    }
    if (code != 0)
    {
        ui_.ShowError(WizardErrorText(code));
        return false;
    }
    if (share_exists_(folder_id))
    {
        ui_.ShowError(std::string(FolderExistsText));
        return false;
    }
    folder_id_ = folder_id;
    if (platform::Trim(display_name).empty())
    {
        display_name = std::string(platform::Trim(name));
    }
    return true;
}

std::int32_t TWizardFlow::Logon(
    std::string const& host,
    std::int32_t port,
    bool collaborator,
    std::string const& password)
{
    std::string msg;
    std::int32_t code = 0;
    // The library's error information belongs to the thread that made the call.
    run_request_([&]
                 { Check(folders_->LogonToFolder(host, port, folder_id_, collaborator, password, "", &msg, &code)); });
    // Msg is empty when no reply came; the FolderID found by name then stays for the next try.
    if (!msg.empty())
    {
        if (platform::IsGuidText(msg))
        {
            folder_id_ = msg;
        }
        else if (code == 0)
        {
            code = QXERR_FOLDER_NOT_FOUND;
        }
    }
    return code;
}

bool TWizardFlow::LogonBrowse(std::string const& host, std::int32_t port, std::string const& password)
{
    collaboration_granted_ = false;
    try
    {
        std::int32_t const code = Logon(host, port, false, password);
        if (code != 0)
        {
            ui_.ShowError(WizardErrorText(code));
            return false;
        }
        return true;
    }
    catch (std::exception const& error)
    {
        ui_.ShowError(error.what());
        return false;
    }
}

bool TWizardFlow::LogonCollaboration(std::string const& host, std::int32_t port, std::string const& password)
{
    collaboration_granted_ = false;
    try
    {
        std::int32_t const code = Logon(host, port, true, password);
        if (code == 0)
        {
            collaboration_granted_ = true;
            return true;
        }
        if (code == QXERR_INVALID_CREDENTIALS)
        {
            return ui_.AskYesNo(
                WizardErrorText(code) + "\n" + std::string(PassiveOnlyText) + "\n" + std::string(ContinueQuestionText));
        }
        ui_.ShowError(WizardErrorText(code));
        return false;
    }
    catch (std::exception const& error)
    {
        ui_.ShowError(error.what());
        return false;
    }
}

void TWizardFlow::SaveAndAnnounce(IQxFolder& folder)
{
    Check(folder.SaveToRegistry());
    ui_.ShowInformation(std::string(ShareCreatedText));
    std::string const id = Get(folder, &IQxFolder::get_Id);
    if (reload_)
    {
        reload_(id);
    }
}

bool TWizardFlow::FinishPublish(PublishValues const& values)
{
    try
    {
        std::string const name(platform::Trim(values.Name));
        ComPtr<IQxFolder> folder;
        Check(folders_->NewVaskFolder(name, folder.Put()));
        if (!folder)
        {
            ui_.ShowError(std::string(FolderExistsText));
            return false;
        }
        Check(folder->put_name(name));
        Check(folder->put_HomePath(values.HomePath));
        Check(folder->put_ActiveLogonMethod(values.CollaborationMethod));
        Check(folder->put_PassiveLogonMethod(values.BrowseMethod));
        Check(folder->put_PassivePassword(values.BrowsePassword));
        Check(folder->put_ActivePassword(values.CollaborationPassword));
        Check(folder->put_FolderOwner(true));
        if (!ui_.AskYesNo(std::string(ConfirmCreationText)))
        {
            return false;
        }
        SaveAndAnnounce(*folder);
        return true;
    }
    catch (std::exception const& error)
    {
        ui_.ShowError(error.what());
        return false;
    }
}

bool TWizardFlow::FinishJoin(JoinValues const& values)
{
    if (!ui_.AskYesNo(std::string(ConfirmJoinText)))
    {
        return false;
    }
    try
    {
        if (!platform::IsGuidText(folder_id_))
        {
            ui_.ShowError(GetErrorDesc(QXERR_FOLDER_NOT_FOUND));
            return false;
        }
        // Joined for browsing only: the browse logon was made pages ago, and the owner may have
        // answered since ("No Access" to the collaboration request denies browsing as well).
        // The folder is joined only while its gateway still lets this machine browse it.
        if (!(values.CollaborationEnabled && collaboration_granted_))
        {
            std::int32_t const code = Logon(values.Host, values.Port, false, values.BrowsePassword);
            if (code != 0)
            {
                ui_.ShowError(WizardErrorText(code));
                return false;
            }
        }
        // A logon reply may have brought another FolderID than the one found by name: saving
        // would write over the share key of a folder this machine already has.
        if (share_exists_(folder_id_))
        {
            ui_.ShowError(std::string(FolderExistsText));
            return false;
        }
        // The name becomes the folder's directory below the junction root: a second folder of a
        // listed name would share that directory, and deleting either would take it from both.
        ComPtr<IQxFiles> listed;
        Check(folders_->Populate("", listed.Put()));
        if (listed && IndexOfName(*listed, values.DisplayName) >= 0)
        {
            ui_.ShowError(std::string(FolderExistsText));
            return false;
        }
        ComPtr<IQxFolder> folder;
        Check(folders_->NewVaskFolder(folder_id_, folder.Put()));
        if (!folder)
        {
            ui_.ShowError(std::string(FolderExistsText));
            return false;
        }
        Check(folder->put_name(std::string(platform::Trim(values.DisplayName))));
        Check(folder->put_Host(values.Host));
        Check(folder->put_Port(values.Port));
        if (values.CollaborationEnabled && collaboration_granted_)
        {
            Check(folder->put_HomePath(values.HomePath));
            Check(folder->put_LocalPaths(""));
        }
        // A joined folder's logon method: 1 for a password (a certificate would add 2).
        Check(folder->put_PassivePassword(values.BrowsePassword));
        Check(folder->put_PassiveLogonMethod(Get(*folder, &IQxFolder::get_PassivePassword).empty() ? 0 : 1));
        Check(folder->put_ActivePassword(values.CollaborationPassword));
        Check(folder->put_ActiveLogonMethod(Get(*folder, &IQxFolder::get_ActivePassword).empty() ? 0 : 1));
        SaveAndAnnounce(*folder);
        return true;
    }
    catch (std::exception const& error)
    {
        ui_.ShowError(error.what());
        return false;
    }
}

} // namespace qx::explorer
