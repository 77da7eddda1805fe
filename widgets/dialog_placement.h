// Keeps every dialog of a program inside the available area of its screen, the window manager's
// frame included, so that its title bar can always be taken hold of: each dialog is placed as it
// shows, and once more when the window manager has framed it.
#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

class QApplication;
class QWidget;

namespace qx
{

// The frame expected around a window before the window manager has framed it: the frame of a
// framed window of the program where one is known, else this.
inline constexpr QMargins AssumedFrame{ 10, 40, 10, 10 };

// Where a dialog goes: the place to ask (its frame's top left corner, as windows are placed) and
// its size.
struct DialogPlace
{
    QPoint Place;
    QSize Size;
};

// The place and size that keep a dialog of Size, asked at Place, inside Area with its frame.
// Once the window manager has framed it (FrameKnown), its frame is where it is asked. Before,
// the frame is Frame as expected, and a window manager may put it at the place asked or put the
// window there, the frame above and left of it: the dialog goes where either is inside. Too
// large, the dialog is made smaller, down to Minimum; a frame still larger than Area keeps its
// top left corner inside.
DialogPlace KeepInside(
    QPoint place,
    QSize size,
    QMargins const& frame,
    bool frame_known,
    QRect const& area,
    QSize minimum = {});

// The event filter that does it for every dialog of the application it is installed on.
class DialogPlacement : public QObject
{
public:
    explicit DialogPlacement(QObject* parent = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Place(QWidget& dialog);

    QObject* showing_ = nullptr; // the dialog whose own show handling runs
};

// Installs the placement on Application for its lifetime.
void KeepDialogsOnScreen(QApplication& application);

} // namespace qx
