#include "automation/host_windows.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>

namespace qx::automation
{
namespace
{

// The progress range: sizes are 64-bit, the dialog counts in int.
constexpr int ProgressSteps = 1000;

// What the prompts share with the GUI thread. The synchronizer pointer is cleared at shut-down,
// before the synchronizer goes; wake-ups posted to the application hold the bridge weakly.
struct Bridge
{
    // Recursive: a queued call may post again while the queue runs.
    std::recursive_mutex Mutex;
    TQxSynchronizer* Synchronizer = nullptr;
    int OpenErrorBoxes = 0; // GUI thread

    // Queues Call for the GUI thread; dropped once the library shuts down.
    void Post(TQxSynchronizer::Call call)
    {
        std::scoped_lock lock{ Mutex };
        if (Synchronizer != nullptr)
        {
            Synchronizer->Queue(std::move(call));
        }
    }

    // On the GUI thread, from the event loop.
    void RunPending()
    {
        std::scoped_lock lock{ Mutex };
        if (Synchronizer != nullptr)
        {
            Synchronizer->RunPending();
        }
    }
};

// One dialog: the widget lives on the GUI thread; the download's threads reach it through Post.
struct DialogState
{
    QPointer<QProgressDialog> Dialog; // GUI thread
    std::array<QString, 3> Lines; // GUI thread
    std::int64_t Total = 0;
    std::atomic<bool> Cancelled{ false };
};

class QtProgressDialog final : public TransferProgressDialog
{
public:
    QtProgressDialog(std::shared_ptr<Bridge> bridge, ProgressDialogSettings const& settings)
        : bridge_(std::move(bridge))
    {
        state_->Total = settings.Total;
        bridge_->Post(
            [state = state_, settings]
            {
                auto* dialog = new QProgressDialog;
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                dialog->setWindowTitle(QString::fromStdString(settings.Title));
                // A peer's names appear in the lines: plain text, never rich text.
                auto* label = new QLabel;
                label->setTextFormat(Qt::PlainText);
                dialog->setLabel(label);
                dialog->setCancelButtonText(QStringLiteral("Cancel"));
                dialog->setRange(0, ProgressSteps);
                dialog->setMinimumDuration(0);
                dialog->setAutoClose(false);
                dialog->setAutoReset(false);
                // Cancelling hides a progress dialog; this one stays and says so until the
                // transfer has stopped and closes it.
                QObject::disconnect(dialog, SIGNAL(canceled()), dialog, SLOT(cancel()));
                QObject::connect(
                    dialog,
                    &QProgressDialog::canceled,
                    dialog,
                    [state, dialog, message = QString::fromStdString(settings.CancelText)]
                    {
                        state->Cancelled = true;
                        dialog->setLabelText(message);
                        if (auto* button = dialog->findChild<QPushButton*>())
                        {
                            button->setEnabled(false);
                        }
                    });
                state->Dialog = dialog;
                dialog->show();
            });
    }

    ~QtProgressDialog() override
    {
        bridge_->Post(
            [state = state_]
            {
                if (state->Dialog)
                {
                    state->Dialog->close();
                }
            });
    }

    void SetLine(int line, std::string const& text) override
    {
        if (line < 1 || line > 3)
        {
            return;
        }
        bridge_->Post(
            [state = state_, line, text]
            {
                state->Lines[static_cast<std::size_t>(line - 1)] = QString::fromStdString(text);
                if (state->Dialog && !state->Cancelled)
                {
                    auto const& lines = state->Lines;
                    state->Dialog->setLabelText(lines[0] + "\n" + lines[1] + "\n" + lines[2]);
                }
            });
    }

    void SetPosition(std::int64_t completed) override
    {
        bridge_->Post(
            [state = state_, completed]
            {
                if (state->Dialog && state->Total > 0)
                {
                    auto const step = std::clamp<std::int64_t>(completed, 0, state->Total) * ProgressSteps /
                        state->Total;
                    state->Dialog->setValue(static_cast<int>(step));
                }
            });
    }

    bool HasUserCancelled() const override
    {
        return state_->Cancelled.load();
    }

private:
    std::shared_ptr<Bridge> const bridge_;
    std::shared_ptr<DialogState> const state_ = std::make_shared<DialogState>();
};

class QtTransferPrompts final : public TransferPrompts
{
public:
    explicit QtTransferPrompts(std::shared_ptr<Bridge> bridge)
        : bridge_(std::move(bridge))
    {
    }

    std::unique_ptr<TransferProgressDialog> OpenProgressDialog(ProgressDialogSettings const& settings) override
    {
        return std::make_unique<QtProgressDialog>(bridge_, settings);
    }

    void ShowError(std::string const& caption, std::string const& text) override
    {
        bridge_->Post(
            [bridge = bridge_, caption, text]
            {
                if (bridge->OpenErrorBoxes >= MaxOpenErrorBoxes)
                {
                    return;
                }
                auto* box = new QMessageBox(
                    QMessageBox::Critical,
                    QString::fromStdString(caption),
                    QString::fromStdString(text),
                    QMessageBox::Ok);
                box->setTextFormat(Qt::PlainText);
                box->setAttribute(Qt::WA_DeleteOnClose);
                ++bridge->OpenErrorBoxes;
                QObject::connect(box, &QObject::destroyed, [bridge] { --bridge->OpenErrorBoxes; });
                // Shown, not run: the caller never waits for the user.
                box->show();
            });
    }

private:
    std::shared_ptr<Bridge> const bridge_;
};

} // namespace

HostInteraction QtHostInteraction(TQxSynchronizer& synchronizer)
{
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
    {
        return NullHostInteraction(synchronizer);
    }
    auto bridge = std::make_shared<Bridge>();
    bridge->Synchronizer = &synchronizer;
    HostInteraction interaction;
    interaction.Prompts = std::make_shared<QtTransferPrompts>(bridge);
    // From any thread: the GUI thread runs the queue when its event loop comes to this post.
    interaction.WakeUp = [weak = std::weak_ptr<Bridge>(bridge)]
    {
        if (auto* application = QCoreApplication::instance())
        {
            QMetaObject::invokeMethod(
                application,
                [weak]
                {
                    if (auto const alive = weak.lock())
                    {
                        alive->RunPending();
                    }
                },
                Qt::QueuedConnection);
        }
    };
    // Shut-down: no more calls to a synchronizer that is about to go.
    interaction.State = std::shared_ptr<void>(
        nullptr,
        [bridge](void*)
        {
            std::scoped_lock lock{ bridge->Mutex };
            bridge->Synchronizer = nullptr;
        });
    return interaction;
}

} // namespace qx::automation
