// Bounded waiting in tests: poll a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace qx::test
{

// Polls the predicate until it holds (true) or the time runs out (false).
template<typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds{ 5 })
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{ 2 });
    }
    return true;
}

// The time since Start, in whole milliseconds.
inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace qx::test
