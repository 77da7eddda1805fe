// How transfers talk to the user: a progress dialog for a download of known size and the error
// box of a failed one. The programs install an implementation that shows real windows; the core
// uses the null one (no dialog, no box) until then, and tests a recording one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qx
{

struct ProgressDialogSettings
{
    std::string Title;
    std::string CancelText;
    std::int64_t Total = 0;
};

// One open progress dialog; destroying it closes the dialog. Its members are called from the
// download's thread and from the connection thread that receives the file, so an implementation
// hands the changes to its window thread and never waits for the user.
class TransferProgressDialog
{
public:
    virtual ~TransferProgressDialog() = default;

    // Lines 1 to 3 of the dialog's text.
    virtual void SetLine(int line, std::string const& text) = 0;
    virtual void SetPosition(std::int64_t completed) = 0;
    // The user pressed the dialog's cancel button.
    virtual bool HasUserCancelled() const = 0;
};

class TransferPrompts
{
public:
    virtual ~TransferPrompts() = default;

    // Null when no dialog can be shown; the transfer then goes on without one.
    virtual std::unique_ptr<TransferProgressDialog> OpenProgressDialog(ProgressDialogSettings const& settings) = 0;

    // An error box with the error icon. Must not wait for the user: the caller is a transfer
    // thread that holds a slot of the download pool.
    virtual void ShowError(std::string const& caption, std::string const& text) = 0;
};

// No dialog, no box.
class NullTransferPrompts final : public TransferPrompts
{
public:
    std::unique_ptr<TransferProgressDialog> OpenProgressDialog(ProgressDialogSettings const& settings) override;
    void ShowError(std::string const& caption, std::string const& text) override;
};

} // namespace qx
