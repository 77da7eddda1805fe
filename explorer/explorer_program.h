// The start of QxExplorer: the application titled "VaskFolders Explorer", the About box as
// splash window, QxLib registered from beside the program when it is not yet (or its registered
// library is gone), the first main
// window, and the explorer's place on the session bus.
#pragma once

#include <filesystem>

#include "explorer/library_calls.h"

class QWidget;

namespace qx::explorer
{

// Registers QxLib from the first of the usual places beside the program when its class is not
// registered, or is registered with a library file that is no longer there (moved, or built
// elsewhere); false when none could be registered.
bool EnsureQxLibRegistered(std::filesystem::path const& program_dir);

// A new QxFolders object through the class store; a failure throws ELibraryError.
ComPtr<IQxFolders> CoQxFolders();

// The application ends when Main, the first window, has gone, whatever other windows are open
// (windows opened later do not keep it running).
void QuitWithMainWindow(QWidget& main);

// Runs the program until its first window closes; the exit code.
int RunQxExplorer(int argc, char** argv);

} // namespace qx::explorer
