// Transfer prompts for tests: every dialog and error box is recorded, and a dialog's cancel
// button can be "pressed" after a number of progress updates.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer_prompts.h"

namespace qx::test
{

struct RecordedDialog
{
    ProgressDialogSettings Settings;
    std::map<int, std::string> Lines; // the last text of each line
    std::vector<std::int64_t> Positions;
    bool Closed = false;
};

class RecordingTransferPrompts final : public TransferPrompts
{
public:
    // Every dialog opened afterwards reports a user's cancel once it had this many position
    // updates (0: at once; negative: never, the default).
    void CancelAfterPositions(int count);

    std::unique_ptr<TransferProgressDialog> OpenProgressDialog(ProgressDialogSettings const& settings) override;
    void ShowError(std::string const& caption, std::string const& text) override;

    std::vector<RecordedDialog> Dialogs() const;
    std::vector<std::pair<std::string, std::string>> Errors() const;

private:
    class Dialog;

    struct State
    {
        mutable std::mutex Mutex;
        int CancelAfter = -1;
        std::vector<RecordedDialog> Dialogs;
        std::vector<std::pair<std::string, std::string>> Errors;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace qx::test
