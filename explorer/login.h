// Logging on to a shared folder for browsing: the logon call, the message for each result code,
// and the rules of the password dialog (opened on a refused password, one at a time, "Don't ask
// again" stored only for folders without a browse logon method).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "explorer/library_calls.h"

namespace qx::explorer
{

inline constexpr std::string_view OpenErrorCaption = "Opening VaskFolder";
inline constexpr std::string_view InvalidPasswordText = "Invalid password. Retry.";
// Codes 14 (the owner has not answered yet) and 15 (the owner's policies refuse).
inline constexpr std::string_view AccessPendingText = "Access authorization pending. Retry later.";
inline constexpr std::string_view AccessDeniedText = "Access denied";

// Browse logon methods of a folder.
inline constexpr std::int32_t lmNone = 0;
inline constexpr std::int32_t lmPassword = 1;

// The result code of a refused password.
inline constexpr std::int32_t LogonBadPassword = 8;

// The message for a logon result code; empty for success and for a refused password.
std::string LogonErrorText(std::int32_t code);

// What the logon shows: an error box, and the password dialog.
class LoginUi
{
public:
    virtual ~LoginUi() = default;

    // "Opening VaskFolder", stop icon, the text, OK; modal.
    virtual void ShowOpenError(std::string const& text) = 0;
    // True while the process's login dialog is open.
    virtual bool LoginDialogOpen() const = 0;
    // Opens the login dialog for the folder with the refused password filled in, modally.
    virtual void ShowLoginDialog(ComPtr<IQxFolder> folder, std::string const& refused_password) = 0;
};

// Logs the folder on with the password: true only when this call's own logon succeeded. A
// refused password opens the login dialog (or, from inside it, says so); other codes show their
// message. A failing library call throws ELibraryError.
bool LogonFolder(IQxFolder& folder, std::string const& password, LoginUi& ui);

// "Don't ask again" after an accepted password: a folder without a browse logon method gets the
// password method and this password, saved; any other method is left as it is.
void StorePassiveLogon(IQxFolder& folder, std::string const& password);

} // namespace qx::explorer
