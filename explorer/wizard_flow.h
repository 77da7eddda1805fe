// What the publish-and-join wizard asks of QxLib, without its window: finding a remote folder by
// name, the two logons of a join, and creating, saving and announcing the new folder. The window
// (wizard_form) collects the values and shows the messages through WizardUi.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "explorer/library_calls.h"

namespace qx::explorer
{

inline constexpr std::string_view FolderNotExistText = "The specified folder does not exist.";
inline constexpr std::string_view InvalidPasswordValueText = "The value assigned to the password is invalid.";
// The password dialog's box when the password retyped to confirm it differs from the one typed
// first.
inline constexpr std::string_view RetypedPasswordText = "Retyped password doesn't match the password typed first.";
inline constexpr std::string_view InvalidInputCaption = "Invalid input";
inline constexpr std::string_view FolderExistsText = "The specified VaskFolder already exists.";
inline constexpr std::string_view ConfirmCreationText = "Confirm the creation of the VaskFolder Share?";
inline constexpr std::string_view ShareCreatedText = "The VaskFolder Share was created.";
inline constexpr std::string_view ConfirmJoinText = "Confirm joining the VaskFolder?";
inline constexpr std::string_view PassiveOnlyText = "You will only have access in passive mode.";
inline constexpr std::string_view ContinueQuestionText = "Do you want to continue?";
inline constexpr std::string_view CancelWizardText =
    "The creation of the VaskFolder will be canceled.\n"
    "You may run the Wizard again at another time to create the VaskFolder.\n"
    "Cancel VaskFolder creation?";

// The messages of the wizard, each with the application's title as caption.
class WizardUi
{
public:
    virtual ~WizardUi() = default;
    virtual void ShowError(std::string const& text) = 0; // error icon, OK
    virtual bool AskYesNo(std::string const& text) = 0; // question icon, Yes and No
    virtual void ShowInformation(std::string const& text) = 0; // OK
};

// The message for a find or logon result code: the login dialog's texts for the owner's answers
// (14 pending, 15 refused), the protocol's error texts for the rest.
std::string WizardErrorText(std::int32_t code);

// The access-type index doubles as the logon method: even indexes need no password.
inline bool MethodNeedsPassword(std::int32_t method)
{
    return method % 2 == 1;
}

struct PublishValues
{
    std::string HomePath;
    std::int32_t BrowseMethod = 0;
    std::string BrowsePassword;
    std::int32_t CollaborationMethod = 0;
    std::string CollaborationPassword;
    std::string Name;
};

struct JoinValues
{
    std::string Host;
    std::int32_t Port = 3215;
    std::string BrowsePassword;
    bool CollaborationEnabled = true;
    std::string CollaborationPassword;
    std::string HomePath;
    std::string DisplayName;
};

class TWizardFlow
{
public:
    using ReloadFolder = std::function<void(std::string const& folder_id)>;
    using ShareExists = std::function<bool(std::string_view folder_id)>;
    // Runs one request to a gateway (a find or a logon, which may take the connect time and 5 s
    // more) and returns when it ended, passing on what it threw.
    using RunRequest = std::function<void(std::function<void()> const& request)>;

    TWizardFlow(ComPtr<IQxFolders> folders, WizardUi& ui, ReloadFolder reload, ShareExists share_exists);

    // How requests run; by default on the calling thread.
    void SetRequestRunner(RunRequest run_request);

    // The source page's Next: finds the folder at the gateway and keeps its FolderID; a blank
    // display name becomes the trimmed folder name. False keeps the page.
    bool FindSource(std::string const& host, std::int32_t port, std::string const& name, std::string& display_name);

    // The browse password page's Next. False keeps the page.
    bool LogonBrowse(std::string const& host, std::int32_t port, std::string const& password);

    // The collaboration page's Next with "Enable collaboration access" checked. Code 8 may be
    // accepted as browse access only. False keeps the page.
    bool LogonCollaboration(std::string const& host, std::int32_t port, std::string const& password);

    // Finish of each flow: true when the folder was saved and announced to QxServer. A join
    // without collaboration logs on for browsing again first; a refusal keeps the page.
    bool FinishPublish(PublishValues const& values);
    bool FinishJoin(JoinValues const& values);

    std::string const& FolderId() const
    {
        return folder_id_;
    }
    bool CollaborationGranted() const
    {
        return collaboration_granted_;
    }

private:
    // Runs a logon and takes the FolderID of its reply; the result code, or -1 when the reply
    // named no usable FolderID (its message is shown then).
    std::int32_t Logon(std::string const& host, std::int32_t port, bool collaborator, std::string const& password);
    // Saves the folder, says so and asks QxServer to load it.
    void SaveAndAnnounce(IQxFolder& folder);

    ComPtr<IQxFolders> folders_;
    WizardUi& ui_;
    ReloadFolder reload_;
    ShareExists share_exists_;
    RunRequest run_request_;
    std::string folder_id_;
    bool collaboration_granted_ = false;
};

} // namespace qx::explorer
