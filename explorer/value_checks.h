// The checks of values typed into the publish-and-join wizard: names, passwords and ports.
#pragma once

#include <string_view>

namespace qx::explorer
{

// Not empty and none of " * / : < > ? \ | (other characters, control ones included, pass).
bool IsValidNameText(std::string_view text);

// A folder name: not blank, a valid name text as typed, and not "." or ".." once trimmed (the
// name becomes a folder of the junction, where those two would name the junction itself or its
// parent).
bool IsValidFolderName(std::string_view text);

// More than 3 characters.
bool IsValidPassword(std::string_view text);

// A decimal number from 1 to 65535: a larger one names no TCP port (it would wrap to another).
bool IsValidPort(std::string_view text);

} // namespace qx::explorer
