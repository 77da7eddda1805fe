// The host utilities: how the rest of the system meets the local machine. Its identity on the
// network (the MachineID), the names of its user and computer, the Monitor settings, the
// system's folders, the gateway's list-cache names, stored-password coding, the share-key seal,
// MD5 texts, shell file operations and JPEG thumbnails.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qx
{

// The silent abort: stops the operation under way without a message to the user.
class EAbort : public std::runtime_error
{
public:
    EAbort();
};

// This installation's MachineID: "GlobalId" under the product key, made (an upper-case braced
// GUID) by whichever process needs it first. The value is created atomically, so processes
// that start together all end with the one that was stored first. Cached for the process, per
// registry file (a test's sandbox has its own). Throws EAbort when the product key cannot be
// opened for writing or the value cannot be made.
std::string GetGlobalId();

// False only for "UNKNOWN", in any letter case.
bool IsValidMachineID(std::string_view machine_id);

// The login name of the process's user; empty when it cannot be read.
std::string GetLocalUserName();

// The host name; 16 blanks when it cannot be read.
std::string GetLocalComputerName();

} // namespace qx
