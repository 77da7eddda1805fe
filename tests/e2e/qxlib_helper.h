// What the end-to-end helper programs share: QxLib registered in the home they run in, and its
// QxFolders. Each program is built with QXLIB_PATH, the library's path.
#pragma once

#include <cstdio>

#include "automation/qxlib_interfaces.h"
#include "platform/class_store.h"

namespace qx::test
{

// Registers QxLib and makes a QxFolders (the caller holds a ComInitialization); false, said on
// standard error, when either fails.
inline bool MakeQxFolders(platform::ComPtr<automation::IQxFolders>& folders)
{
    if (platform::Failed(platform::CallLibraryEntry(QXLIB_PATH, platform::LibraryEntry::RegisterServer)))
    {
        std::fprintf(stderr, "cannot register QxLib\n");
        return false;
    }
    if (platform::Failed(platform::CreateInstance(automation::CLSID_QxFolders, folders)))
    {
        std::fprintf(stderr, "cannot make QxFolders\n");
        return false;
    }
    return true;
}

} // namespace qx::test
