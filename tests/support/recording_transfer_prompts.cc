/*
 * Records every progress dialog opened and every error shown, under one mutex held in a shared
 * State, so a test can inspect them afterwards. OpenProgressDialog appends a RecordedDialog and
 * hands out a Dialog that writes back into that entry by its index. Each Dialog holds the State
 * through a shared_ptr, so it may outlive the RecordingTransferPrompts. The cancel threshold is
 * copied when a dialog opens, so CancelAfterPositions affects only dialogs opened later.
 */
#include "tests/support/recording_transfer_prompts.h"

namespace qx::test
{

class RecordingTransferPrompts::Dialog final : public TransferProgressDialog
{
public:
    Dialog(std::shared_ptr<State> state, std::size_t index, int cancel_after)
        : state_{ std::move(state) }
        , index_{ index }
        , cancel_after_{ cancel_after }
    {
    }

    // Marks the recorded entry closed when the caller drops the dialog, so tests can check that
    // each dialog was released.
    ~Dialog() override
    {
        std::scoped_lock lock{ state_->Mutex };
        state_->Dialogs[index_].Closed = true;
    }

    void SetLine(int line, std::string const& text) override
    {
        std::scoped_lock lock{ state_->Mutex };
        state_->Dialogs[index_].Lines[line] = text;
    }

    void SetPosition(std::int64_t completed) override
    {
        std::scoped_lock lock{ state_->Mutex };
        state_->Dialogs[index_].Positions.push_back(completed);
    }

    bool HasUserCancelled() const override
    {
        std::scoped_lock lock{ state_->Mutex };
        // With cancel_after_ 2, this reports false after one SetPosition and true from the second
        // on; 0 cancels before any update, and a negative value never cancels.
        return cancel_after_ >= 0 && static_cast<int>(state_->Dialogs[index_].Positions.size()) >= cancel_after_;
    }

private:
    std::shared_ptr<State> state_;
    std::size_t const index_;
    int const cancel_after_;
};

void RecordingTransferPrompts::CancelAfterPositions(int count)
{
    std::scoped_lock lock{ state_->Mutex };
    state_->CancelAfter = count;
}

std::unique_ptr<TransferProgressDialog> RecordingTransferPrompts::OpenProgressDialog(
    ProgressDialogSettings const& settings)
{
    std::scoped_lock lock{ state_->Mutex };
    RecordedDialog dialog;
    dialog.Settings = settings;
    state_->Dialogs.push_back(std::move(dialog));
    // The index stays valid because entries are only appended, and it is taken under the same lock
    // as the push_back.
    return std::make_unique<Dialog>(state_, state_->Dialogs.size() - 1, state_->CancelAfter);
}

void RecordingTransferPrompts::ShowError(std::string const& caption, std::string const& text)
{
    std::scoped_lock lock{ state_->Mutex };
    state_->Errors.emplace_back(caption, text);
}

// Returns a copy, so the test reads a snapshot without holding the lock.
std::vector<RecordedDialog> RecordingTransferPrompts::Dialogs() const
{
    std::scoped_lock lock{ state_->Mutex };
    return state_->Dialogs;
}

std::vector<std::pair<std::string, std::string>> RecordingTransferPrompts::Errors() const
{
    std::scoped_lock lock{ state_->Mutex };
    return state_->Errors;
}

} // namespace qx::test
