// The windows of file transfers in both programs: the progress dialog of a download (QxLib, in
// the explorer) or of an upload (QxServer), and the error box of a failed one. The transfer's
// threads drive them; every change reaches the widgets on the GUI thread through the program's
// way of posting calls there.
//
// What an error box's text quotes (a file's name, a folder's path) breaks across lines only
// after a separator.
//
// A dialog keeps only its latest lines, position and whether it is to close: however fast a
// transfer reports, at most one update per dialog waits for the GUI thread, and that update is
// never refused, so a dialog always closes. Dialogs and boxes open at once are bounded: other
// machines decide how many transfers run and how many fail.
#pragma once

#include <functional>
#include <memory>

#include "core/transfer_prompts.h"

class QWidget;

namespace qx
{

// How the transfer windows hand calls to the GUI thread; both may be called from any thread.
struct GuiThreadPost
{
    using Call = std::function<void()>;

    // A call the poster may refuse (false: dropped), when its queue is full or it has shut down.
    std::function<bool(Call)> Post;
    // A call whose number the windows bound themselves: refused only once the poster has shut
    // down.
    std::function<bool(Call)> PostAlways;
};

struct TransferWindowLimits
{
    // Progress dialogs beyond these go on without one.
    int MaxProgressDialogs = 4;
    // Error boxes open or on their way beyond these are not shown.
    int MaxErrorBoxes = 8;
};

// The prompts that show these windows (plain text; shown, never run: nobody waits for the user).
std::shared_ptr<TransferPrompts> MakeTransferWindows(GuiThreadPost post, TransferWindowLimits limits = {});

// Whether Widget belongs to a window these prompts show (a program that keeps the user's input
// from its own windows while it waits lets it reach these).
bool IsTransferWindow(QWidget const& widget);

} // namespace qx
