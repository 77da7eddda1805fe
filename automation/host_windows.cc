#include "automation/host_windows.h"

#include <memory>
#include <mutex>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include "platform/event.h"
#include "widgets/transfer_windows.h"

namespace qx::automation
{
namespace
{

// What the windows and the pump share with the library. The synchronizer pointer is cleared at
// shut-down, before the synchronizer goes; wake-ups and posts hold the bridge weakly.
struct Bridge
{
    // Recursive: a queued call may post again while the queue runs.
    std::recursive_mutex Mutex;
    TQxSynchronizer* Synchronizer = nullptr;

    // Queues Call for the GUI thread; refused once the library shuts down.
    bool Post(TQxSynchronizer::Call call, bool always)
    {
        std::scoped_lock lock{ Mutex };
        if (Synchronizer == nullptr)
        {
            return false;
        }
        return always ? Synchronizer->QueueAlways(std::move(call)) : Synchronizer->Queue(std::move(call));
    }

    // On the GUI thread.
    std::size_t RunPending()
    {
        std::scoped_lock lock{ Mutex };
        return Synchronizer != nullptr ? Synchronizer->RunPending() : 0;
    }
};

bool IsUserInput(QEvent::Type type)
{
    switch (type)
    {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::GestureOverride:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// For as long as it exists, the user's input (and the window system's close requests) reach only
// the transfer windows, and a modal window opened meanwhile (a handler that ran inside the wait
// asks the user: unanswerable, it would never let the wait end; the window system keeps the
// input from the others while it is open).
class InputGate final : public QObject
{
public:
    InputGate()
        : modal_before_(QApplication::activeModalWidget())
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto const type = event->type();
        if (type == QEvent::Shortcut)
        {
            // Shortcuts go to actions, not to windows; the transfer windows have none of their own.
            QWidget const* focus = QApplication::focusWidget();
            return focus == nullptr || !Reaches(*focus);
        }
        bool const close_request = type == QEvent::Close && event->spontaneous();
        if (!close_request && !IsUserInput(type))
        {
            return false;
        }
        // Events for a platform window reach its widget next and are judged there.
        auto const* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || Reaches(*widget))
        {
            return false;
        }
        event->ignore(); // a refused close request keeps the window open
        return true;
    }

private:
    bool Reaches(QWidget const& widget) const
    {
        if (IsTransferWindow(widget))
        {
            return true;
        }
        QWidget const* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == modal_before_)
        {
            return false;
        }
        // Its popups (a combo box's list) are windows of their own under it.
        for (QWidget const* up = &widget; up != nullptr; up = up->parentWidget())
        {
            if (up == modal)
            {
                return true;
            }
        }
        return false;
    }

    QPointer<QWidget> const modal_before_;
};

// How the wake-up reaches the pump from other threads while it exists.
struct PumpLink
{
    std::mutex Mutex;
    platform::MessagePump* Pump = nullptr;

    void Wake()
    {
        std::scoped_lock lock{ Mutex };
        if (Pump != nullptr)
        {
            Pump->Wake();
        }
    }
};

// The GUI thread's pump: what a wait of that thread does meanwhile. A child of the application,
// registered from its creation to its destruction, both on the GUI thread.
class GuiThreadPump final
    : public QObject
    , public platform::MessagePump
{
public:
    GuiThreadPump(std::weak_ptr<Bridge> bridge, std::shared_ptr<PumpLink> link)
        : QObject(QCoreApplication::instance())
        , bridge_(std::move(bridge))
        , link_(std::move(link))
        , previous_(platform::SetThreadMessagePump(this))
        , previous_of_ours_(dynamic_cast<GuiThreadPump*>(previous_))
        , previous_is_ours_(previous_of_ours_ != nullptr)
    {
        std::scoped_lock lock{ link_->Mutex };
        link_->Pump = this;
    }

    ~GuiThreadPump() override
    {
        {
            std::scoped_lock lock{ link_->Mutex };
            link_->Pump = nullptr;
        }
        if (platform::ThreadMessagePump() == this)
        {
            // A pump of this kind made before may have gone meanwhile.
            platform::SetThreadMessagePump(previous_is_ours_ ? previous_of_ours_.data() : previous_);
        }
    }

    bool ProcessPending() override
    {
        std::size_t ran = 0;
        if (auto const bridge = bridge_.lock())
        {
            ran = bridge->RunPending();
        }
        if (QCoreApplication::instance() != nullptr)
        {
            InputGate const gate;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        return ran > 0;
    }

private:
    std::weak_ptr<Bridge> const bridge_;
    std::shared_ptr<PumpLink> const link_;
    platform::MessagePump* const previous_;
    QPointer<GuiThreadPump> const previous_of_ours_;
    bool const previous_is_ours_;
};

} // namespace

HostInteraction QtHostInteraction(TQxSynchronizer& synchronizer)
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr)
    {
        return NullHostInteraction(synchronizer);
    }
    auto bridge = std::make_shared<Bridge>();
    bridge->Synchronizer = &synchronizer;
    HostInteraction interaction;
    GuiThreadPost post;
    post.Post = [bridge](GuiThreadPost::Call call)
    {
        return bridge->Post(std::move(call), false);
    };
    post.PostAlways = [bridge](GuiThreadPost::Call call)
    {
        return bridge->Post(std::move(call), true);
    };
    interaction.Prompts = MakeTransferWindows(
        std::move(post),
        TransferWindowLimits{ .MaxProgressDialogs = MaxOpenProgressDialogs, .MaxErrorBoxes = MaxOpenErrorBoxes });

    // Only the GUI thread's waits pump; the library may have been started on another thread.
    auto link = std::make_shared<PumpLink>();
    QPointer<GuiThreadPump> pump;
    if (QThread::currentThread() == application->thread())
    {
        pump = new GuiThreadPump(bridge, link);
    }

    // From any thread: the GUI thread runs the queue when its event loop comes to this post, or
    // at once when it is waiting.
    interaction.WakeUp = [weak = std::weak_ptr<Bridge>(bridge), link]
    {
        if (auto* instance = QCoreApplication::instance())
        {
            QMetaObject::invokeMethod(
                instance,
                [weak]
                {
                    if (auto const alive = weak.lock())
                    {
                        alive->RunPending();
                    }
                },
                Qt::QueuedConnection);
        }
        link->Wake();
    };
    // Shut-down: no more calls to a synchronizer that is about to go; the pump goes on the GUI
    // thread (at once when this is it).
    interaction.State = std::shared_ptr<void>(
        nullptr,
        [bridge, pump](void*)
        {
            {
                std::scoped_lock lock{ bridge->Mutex };
                bridge->Synchronizer = nullptr;
            }
            if (pump == nullptr)
            {
                return;
            }
            if (QThread::currentThread() == pump->thread())
            {
                delete pump.data();
            }
            else
            {
                pump->deleteLater();
            }
        });
    return interaction;
}

} // namespace qx::automation
