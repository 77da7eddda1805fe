// Who this machine and user are: new GUIDs, the computer name and the user name.
#pragma once

#include <string>
#include <string_view>

namespace qx::platform
{

// A new random (version 4) GUID as upper-case braced text: {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}.
std::string NewGuidText();

// True for the braced GUID text form (hex digits in either case); identifiers from peers
// that name files or keys must pass this.
bool IsGuidText(std::string_view text);

// The host name; empty when it cannot be read.
std::string ComputerName();

// The login name of the process's user; empty when it cannot be read.
std::string UserName();

} // namespace qx::platform
