// QxLib's own windows for a host that runs a Qt application (the explorer): the download pool's
// progress dialog and error box (widgets/transfer_windows), made and changed on the host's GUI
// thread through the synchronizer, whose wake-up posts to the application's event loop. The rest
// of the library has no Qt; this unit alone links Qt Widgets.
//
// While the GUI thread waits for the library (a download the window waits for), it keeps running
// the calls queued for it and the application's events: the windows paint, the progress shows,
// and the dialog's Cancel works. The user's input reaches only the library's windows meanwhile,
// as if the progress dialog were modal: a handler of the host's windows would otherwise run inside
// the call that waits. A modal window that a call posted to the host opens meanwhile (an error
// box) takes the user's answer, or the wait could never end.
#pragma once

#include "automation/library.h"

namespace qx::automation
{

// The Qt interaction when the process runs a QApplication, the null one otherwise. Call it on the
// GUI thread (the library starts on the thread that creates its first object).
HostInteraction QtHostInteraction(TQxSynchronizer& synchronizer);

// Error boxes open at one time; failures beyond it are not shown (peers can make downloads fail
// as often as they like).
inline constexpr int MaxOpenErrorBoxes = 8;

// Progress dialogs open at one time; downloads beyond it go on without one.
inline constexpr int MaxOpenProgressDialogs = 4;

} // namespace qx::automation
