/*
 * Fills FileVersion from the QX_VERSION_* build macros and turns it into text, leaving out a
 * release or build of zero.
 */
#include "platform/version.h"

namespace qx::platform
{

FileVersion CompiledVersion()
{
    return FileVersion{ QX_VERSION_MAJOR, QX_VERSION_MINOR, QX_VERSION_RELEASE, QX_VERSION_BUILD };
}

std::string VersionText(FileVersion const& version)
{
    std::string text = std::to_string(version.Major);
    text += '.';
    text += std::to_string(version.Minor);
    // Example: version 2.1.0 with build 7 gives "2.1 Build 7".
    if (version.Release != 0)
    {
        text += '.';
        text += std::to_string(version.Release);
    }
    if (version.Build != 0)
    {
        text += " Build ";
        text += std::to_string(version.Build);
    }
    return text;
}

} // namespace qx::platform
