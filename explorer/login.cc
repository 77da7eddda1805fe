/*
 * Turns logon result codes into messages and runs one logon attempt through a LoginUi. Success
 * returns true. A refused password opens the login dialog, or reports the invalid password inside
 * it if it is already open, and any other code shows its message. StorePassiveLogon then records
 * the password for a folder that has no browse logon method.
 */
#include "explorer/login.h"

#include <cstdio>

#include "core/messages.h"

namespace qx::explorer
{

std::string LogonErrorText(std::int32_t code)
{
    switch (code)
    {
    // Success and a refused password have no message here; LogonFolder handles both itself.
    case 0:
    case LogonBadPassword:
        return {};
    case 4:
    case 5:
        return "VaskFolder not found. Verify connection parameters.";
    case 10:
        return "Connection failure. Verify connection parameters.";
    case 11:
        return "Connection timed out. Retry.";
    case QXERR_PENDING:
        return std::string(AccessPendingText);
    case QXERR_DENIED:
        return std::string(AccessDeniedText);
    default:
        {
            // Codes not listed get a generic message carrying the number.
            char text[128];
            std::snprintf(
                text,
                sizeof text,
                "An error has occurred trying to get access to the VaskFolder. Code %d.",
                static_cast<int>(code));
            return text;
        }
    }
}

bool LogonFolder(IQxFolder& folder, std::string const& password, LoginUi& ui)
{
    HResult code = 0;
    Check(folder.Logon(password, &code));
    if (code == 0)
    {
        return true;
    }
    if (code == LogonBadPassword)
    {
        if (ui.LoginDialogOpen())
        {
            ui.ShowOpenError(std::string(InvalidPasswordText));
        }
        else
        {
            ui.ShowLoginDialog(ComPtr<IQxFolder>(&folder), password);
        }
        return false;
    }
    ui.ShowOpenError(LogonErrorText(code));
    return false;
}

void StorePassiveLogon(IQxFolder& folder, std::string const& password)
{
    // A folder that already has a browse logon method keeps it.
    if (Get(folder, &IQxFolder::get_PassiveLogonMethod) != lmNone)
    {
        return;
    }
    Check(folder.put_PassiveLogonMethod(lmPassword));
    Check(folder.put_PassivePassword(password));
    Check(folder.SaveToRegistry());
}

} // namespace qx::explorer
