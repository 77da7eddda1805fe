#include "widgets/dialog_placement.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScopedValueRollback>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace qx
{
namespace
{

// Set on a dialog from its show until its place is final.
constexpr char WatchedProperty[] = "qxPlacing";

// One axis: Position of something Size long inside [Low, End), Slack kept at the low side when
// it fits with it.
int PlaceOnAxis(int position, int size, int low, int end, int slack)
{
    int const lowest = size + slack <= end - low ? low + slack : low;
    return std::max(lowest, std::min(position, end - size));
}

bool IsDialog(QObject const* object)
{
    if (!object->isWidgetType())
    {
        return false;
    }
    auto const* widget = static_cast<QWidget const*>(object);
    return widget->isWindow() && widget->windowType() == Qt::Dialog;
}

bool Frameless(QWidget const& window)
{
    return window.windowFlags().testFlag(Qt::FramelessWindowHint);
}

// The window manager's frame around Window, when it is known.
QMargins KnownFrame(QWidget const& window)
{
    QRect const frame = window.frameGeometry();
    QRect const inside = window.geometry();
    return { inside.left() - frame.left(),
             inside.top() - frame.top(),
             frame.right() - inside.right(),
             frame.bottom() - inside.bottom() };
}

// The frame Window is expected to get: another framed window's, as the window manager frames
// the program's windows alike.
QMargins ExpectedFrame(QWidget const& window)
{
    for (QWidget const* other : QApplication::topLevelWidgets())
    {
        if (other != &window && other->isVisible() && !Frameless(*other))
        {
            if (QMargins const frame = KnownFrame(*other); !frame.isNull())
            {
                return frame;
            }
        }
    }
    return AssumedFrame;
}

QScreen* ScreenOf(QWidget const& window)
{
    if (QScreen* screen = QGuiApplication::screenAt(window.geometry().center()))
    {
        return screen;
    }
    if (QWidget const* parent = window.parentWidget(); parent != nullptr && parent->screen() != nullptr)
    {
        return parent->screen();
    }
    return window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
}

} // namespace

DialogPlace KeepInside(
    QPoint place,
    QSize size,
    QMargins const& frame,
    bool frame_known,
    QRect const& area,
    QSize minimum)
{
    // Room at the top and left for a frame put above and left of the place asked.
    QMargins const slack = frame_known ? QMargins() : QMargins(frame.left(), frame.top(), 0, 0);
    QSize const room = area.size().shrunkBy(frame + slack);
    if (size.width() > room.width() || size.height() > room.height())
    {
        size = size.boundedTo(room).expandedTo(minimum);
    }
    QSize const outer = size.grownBy(frame);
    return { { PlaceOnAxis(place.x(), outer.width(), area.left(), area.left() + area.width(), slack.left()),
               PlaceOnAxis(place.y(), outer.height(), area.top(), area.top() + area.height(), slack.top()) },
             size };
}

DialogPlacement::DialogPlacement(QObject* parent)
    : QObject(parent)
{
}

void DialogPlacement::Place(QWidget& dialog)
{
    QScreen const* screen = ScreenOf(dialog);
    if (screen == nullptr)
    {
        return;
    }
    QMargins const known = KnownFrame(dialog);
    bool const framed = !known.isNull() || Frameless(dialog);
    DialogPlace const place = KeepInside(
        dialog.pos(),
        dialog.size(),
        framed ? known : ExpectedFrame(dialog),
        framed,
        screen->availableGeometry(),
        dialog.minimumSize());
    if (place.Size != dialog.size())
    {
        dialog.resize(place.Size);
    }
    if (place.Place != dialog.pos())
    {
        dialog.move(place.Place);
    }
}

bool DialogPlacement::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type())
    {
    case QEvent::Show:
        if (IsDialog(watched) && !event->spontaneous() && watched != showing_)
        {
            // The dialog's own show handling comes first (a dialog centres itself over its
            // parent there, a message box takes the size of its text), then the placement, both
            // before the window reaches the screen; the event is then done with.
            auto* dialog = static_cast<QWidget*>(watched);
            bool const moved = dialog->testAttribute(Qt::WA_Moved);
            {
                QScopedValueRollback<QObject*> const showing(showing_, watched);
                static_cast<QObject*>(dialog)->event(event);
            }
            Place(*dialog);
            // Still centred again at its next show, as a dialog the program never moved is.
            dialog->setAttribute(Qt::WA_Moved, moved);
            dialog->setProperty(WatchedProperty, true);
            return true;
        }
        break;
    case QEvent::Move:
        // Framed by the window manager: placed by the frame it got.
        if (IsDialog(watched) && watched->property(WatchedProperty).toBool())
        {
            auto* dialog = static_cast<QWidget*>(watched);
            if (!KnownFrame(*dialog).isNull())
            {
                dialog->setProperty(WatchedProperty, QVariant());
                Place(*dialog);
            }
        }
        break;
    case QEvent::Expose:
        // On the screen, framed by now where a window manager frames it; the user's own moves
        // from here on are left alone.
        if (watched->isWindowType())
        {
            for (QWidget* widget : QApplication::topLevelWidgets())
            {
                if (widget->windowHandle() == watched && widget->property(WatchedProperty).toBool())
                {
                    widget->setProperty(WatchedProperty, QVariant());
                    Place(*widget);
                }
            }
        }
        break;
    case QEvent::Hide:
        if (IsDialog(watched))
        {
            watched->setProperty(WatchedProperty, QVariant());
        }
        break;
    default:
        break;
    }
    return false;
}

void KeepDialogsOnScreen(QApplication& application)
{
    application.installEventFilter(new DialogPlacement(&application));
}

} // namespace qx
