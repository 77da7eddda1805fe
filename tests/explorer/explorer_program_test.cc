#include "explorer/explorer_program.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace qx::explorer
{
namespace
{

QPointer<QWidget> ShownWindow()
{
    auto window = std::make_unique<QWidget>();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window.release(); // deleted on close
}

TEST(ExplorerProgram, TheApplicationEndsWithTheFirstWindowNotTheLast)
{
    QPointer<QWidget> const main = ShownWindow();
    QPointer<QWidget> const second = ShownWindow();
    QPointer<QWidget> const third = ShownWindow();
    QuitWithMainWindow(*main);
    bool ran_on = false;
    // Closing a later window keeps the program running; closing the first ends it while the
    // third is still open.
    QTimer::singleShot(
        0,
        [&]
        {
            second->close();
            QTimer::singleShot(
                0,
                [&]
                {
                    ran_on = !third.isNull() && third->isVisible();
                    main->close();
                });
        });
    // Bounds the test should the loop never end.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    bound.start(std::chrono::seconds{ 20 });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(ran_on);
    EXPECT_TRUE(main.isNull());
    // The windows still open are closed as the program ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(third.isNull());
    // The last window's close asked to quit again after the loop ended: left queued, the next
    // loop of the process would take it and end every later loop at once.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
}

} // namespace
} // namespace qx::explorer
