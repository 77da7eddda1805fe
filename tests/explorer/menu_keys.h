// Choosing an entry of a popup menu as a user does, with the keyboard: the menu runs its own
// event loop, and what it does to the entry (turning a check mark) happens as on a click.
#pragma once

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

namespace qx::test
{

// Presses Down in Menu until Wanted is its active entry; false when it never is.
inline bool MoveTo(QMenu& menu, QAction* wanted)
{
    for (qsizetype step = 0; step <= menu.actions().size() && menu.activeAction() != wanted; ++step)
    {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QApplication::sendEvent(&menu, &down);
    }
    return menu.activeAction() == wanted;
}

// Once Open has shown Top and runs it: Down to Item, Right into its submenu, Down to the entry
// captioned Entry and Return to run it (the menu is closed when one is not there). Open returns
// when the menu has closed. The entries are looked up only then: menus are built as they open.
template<typename OpenPopup>
void ChooseInPopup(OpenPopup open, QMenu& top, QAction* item, QString const& caption)
{
    // The timer belongs to this call: when Open returns without having run a loop, it goes with
    // the call instead of firing into a later test.
    QObject call;
    QTimer::singleShot(
        0,
        &call,
        [&]
        {
            auto press = [](QWidget& target, int key)
            {
                QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
                QApplication::sendEvent(&target, &event);
            };
            QMenu* sub = item->menu();
            if (!top.isVisible() || sub == nullptr || !MoveTo(top, item))
            {
                top.close();
                return;
            }
            press(top, Qt::Key_Right);
            QAction* entry = nullptr;
            for (QAction* candidate : sub->actions())
            {
                entry = candidate->text() == caption ? candidate : entry;
            }
            if (entry == nullptr || !sub->isVisible() || !MoveTo(*sub, entry))
            {
                top.close();
                return;
            }
            press(*sub, Qt::Key_Return);
        });
    open();
}

} // namespace qx::test
