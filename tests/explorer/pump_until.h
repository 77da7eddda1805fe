// Bounded waiting in the explorer's window tests: the event loop runs until a condition holds.
#pragma once

#include <chrono>

#include <QCoreApplication>
#include <QThread>

namespace qx::test
{

// Runs the event loop until the predicate holds (true) or the time runs out (false).
template<typename Predicate>
bool PumpUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds{ 10 })
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace qx::test
