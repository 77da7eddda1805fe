/*
 * Holds the application's wait cursor from construction to destruction; nested holders stack and
 * unwind in order.
 */
#include "explorer/wait_cursor.h"

#include <QApplication>

namespace qx::explorer
{

WaitCursor::WaitCursor()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

WaitCursor::~WaitCursor()
{
    QApplication::restoreOverrideCursor();
}

} // namespace qx::explorer
