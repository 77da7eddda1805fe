#include "widgets/transfer_windows.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QVariant>
#include <QWidget>

namespace qx
{
namespace
{

// The progress range: sizes are 64-bit, the dialog counts in int.
constexpr int ProgressSteps = 1000;

// Set on every window these prompts show.
constexpr char const* TransferWindowProperty = "qxTransferWindow";

// Whether nothing may stand between the two characters: one character written as a pair of
// code units, or joined to what comes before it (a combining mark, a joined or varied emoji).
bool HeldTogether(QChar before, QChar after)
{
    auto const category = after.category();
    return after.isLowSurrogate() || category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
        category == QChar::Mark_Enclosing || before == QChar(0x200D) || after == QChar(0x200D) ||
        (after.unicode() >= 0xFE00 && after.unicode() <= 0xFE0F);
}

// A box's text as it is shown: what it quotes (a file's name, a folder's path) breaks across
// lines only after a separator, never at a blank or a hyphen inside a name. Inside double quotes
// a blank is a no-break space (the layout breaks at any other), a word joiner stands between two
// characters and a zero-width space after each separator; the text reads the same.
QString BoxText(std::string const& text)
{
    QString const plain = QString::fromStdString(text);
    QString shown;
    shown.reserve(plain.size() * 2);
    bool quoted = false;
    for (qsizetype i = 0; i < plain.size(); ++i)
    {
        QChar const c = plain[i];
        if (quoted && c != u'"' && i > 0 && plain[i - 1] != u'"' && !HeldTogether(plain[i - 1], c))
        {
            bool const after_separator = plain[i - 1] == u'/' || plain[i - 1] == u'\\';
            shown += after_separator ? QChar(0x200B) : QChar(0x2060);
        }
        if (c == u'"')
        {
            quoted = !quoted;
        }
        shown += quoted && c == u' ' ? QChar(QChar::Nbsp) : c;
    }
    return shown;
}

struct Shared
{
    GuiThreadPost Post;
    TransferWindowLimits Limits;
    std::atomic<int> Dialogs{ 0 };
    std::atomic<int> ErrorBoxes{ 0 };
};

// What one dialog is to show: the transfer's threads write it, the GUI thread shows it.
struct DialogState
{
    explicit DialogState(ProgressDialogSettings settings)
        : Settings(std::move(settings))
    {
    }

    ProgressDialogSettings const Settings;
    std::atomic<bool> Cancelled{ false };

    std::mutex Mutex;
    std::array<std::string, 3> Lines;
    std::int64_t Position = 0;
    bool Closing = false;
    bool UpdateWaiting = false; // an update is on its way to the GUI thread

    // GUI thread.
    QPointer<QProgressDialog> Dialog;
    bool Made = false;
};

QProgressDialog* MakeDialog(std::shared_ptr<DialogState> const& state)
{
    auto* dialog = new QProgressDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setProperty(TransferWindowProperty, true);
    dialog->setWindowTitle(QString::fromStdString(state->Settings.Title));
    // A peer's names appear in the lines: plain text, never rich text.
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    dialog->setLabel(label);
    dialog->setCancelButtonText(QStringLiteral("Cancel"));
    dialog->setRange(0, ProgressSteps);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    // Cancelling hides a progress dialog; this one stays and says so until the transfer has
    // stopped and closes it.
    QObject::disconnect(dialog, SIGNAL(canceled()), dialog, SLOT(cancel()));
    QObject::connect(
        dialog,
        &QProgressDialog::canceled,
        dialog,
        [weak = std::weak_ptr<DialogState>(state), dialog]
        {
            auto const alive = weak.lock();
            if (!alive)
            {
                return;
            }
            alive->Cancelled = true;
            dialog->setLabelText(QString::fromStdString(alive->Settings.CancelText));
            if (auto* button = dialog->findChild<QPushButton*>())
            {
                button->setEnabled(false);
            }
        });
    dialog->show();
    return dialog;
}

// On the GUI thread: shows what the dialog is to show now.
void Update(std::shared_ptr<DialogState> const& state)
{
    std::array<std::string, 3> lines;
    std::int64_t position = 0;
    bool closing = false;
    {
        std::scoped_lock lock{ state->Mutex };
        lines = state->Lines;
        position = state->Position;
        closing = state->Closing;
        state->UpdateWaiting = false;
    }
    if (closing)
    {
        if (state->Dialog)
        {
            state->Dialog->close();
        }
        state->Made = true; // nothing opens after the close
        return;
    }
    if (!state->Made)
    {
        state->Dialog = MakeDialog(state);
        state->Made = true;
    }
    auto* dialog = state->Dialog.data();
    if (dialog == nullptr)
    {
        return; // the user closed it
    }
    if (!state->Cancelled)
    {
        dialog->setLabelText(QString::fromStdString(lines[0] + "\n" + lines[1] + "\n" + lines[2]));
    }
    if (auto const total = state->Settings.Total; total > 0)
    {
        dialog->setValue(static_cast<int>(std::clamp<std::int64_t>(position, 0, total) * ProgressSteps / total));
    }
}

class ProgressWindow final : public TransferProgressDialog
{
public:
    ProgressWindow(std::shared_ptr<Shared> shared, ProgressDialogSettings const& settings)
        : shared_(std::move(shared))
        , state_(std::make_shared<DialogState>(settings))
    {
        Change([](DialogState&) {});
    }

    ~ProgressWindow() override
    {
        Change([](DialogState& state) { state.Closing = true; });
        --shared_->Dialogs;
    }

    void SetLine(int line, std::string const& text) override
    {
        if (line < 1 || line > 3)
        {
            return;
        }
        Change([&](DialogState& state) { state.Lines[static_cast<std::size_t>(line - 1)] = text; });
    }

    void SetPosition(std::int64_t completed) override
    {
        Change([&](DialogState& state) { state.Position = completed; });
    }

    bool HasUserCancelled() const override
    {
        return state_->Cancelled.load();
    }

private:
    // Changes what the dialog is to show; one update at a time waits for the GUI thread.
    template<typename Changer>
    void Change(Changer const& change)
    {
        bool post = false;
        {
            std::scoped_lock lock{ state_->Mutex };
            change(*state_);
            post = !std::exchange(state_->UpdateWaiting, true);
        }
        if (post && !shared_->Post.PostAlways([state = state_] { Update(state); }))
        {
            std::scoped_lock lock{ state_->Mutex };
            state_->UpdateWaiting = false;
        }
    }

    std::shared_ptr<Shared> const shared_;
    std::shared_ptr<DialogState> const state_;
};

class TransferWindows final : public TransferPrompts
{
public:
    TransferWindows(GuiThreadPost post, TransferWindowLimits limits)
        : shared_(std::make_shared<Shared>())
    {
        shared_->Post = std::move(post);
        shared_->Limits = limits;
    }

    std::unique_ptr<TransferProgressDialog> OpenProgressDialog(ProgressDialogSettings const& settings) override
    {
        if (shared_->Dialogs.fetch_add(1) >= shared_->Limits.MaxProgressDialogs)
        {
            --shared_->Dialogs;
            return nullptr;
        }
        return std::make_unique<ProgressWindow>(shared_, settings);
    }

    void ShowError(std::string const& caption, std::string const& text) override
    {
        if (shared_->ErrorBoxes.fetch_add(1) >= shared_->Limits.MaxErrorBoxes)
        {
            --shared_->ErrorBoxes;
            return;
        }
        // The box's place is given back when the box goes, or with the call when it never runs.
        std::shared_ptr<void> place(nullptr, [shared = shared_](void*) { --shared->ErrorBoxes; });
        shared_->Post.Post(
            [place, caption, text]
            {
                auto* box = new QMessageBox(
                    QMessageBox::Critical,
                    QString::fromStdString(caption),
                    BoxText(text),
                    QMessageBox::Ok);
                box->setTextFormat(Qt::PlainText);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setProperty(TransferWindowProperty, true);
                QObject::connect(box, &QObject::destroyed, [place] {});
                // Shown, not run: the caller never waits for the user.
                box->show();
            });
    }

private:
    std::shared_ptr<Shared> const shared_;
};

} // namespace

std::shared_ptr<TransferPrompts> MakeTransferWindows(GuiThreadPost post, TransferWindowLimits limits)
{
    return std::make_shared<TransferWindows>(std::move(post), limits);
}

bool IsTransferWindow(QWidget const& widget)
{
    QWidget const* window = widget.window();
    return window != nullptr && window->property(TransferWindowProperty).toBool();
}

} // namespace qx
