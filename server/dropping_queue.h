// A queue with room for a fixed number of entries: what arrives while it is full is dropped and
// counted, so that a flood from peers or other threads cannot take memory without bound. The
// owner reports the count with one line (DroppedLine) when it takes the entries.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace qx
{

// Not locked itself: its owner holds its own lock around every call.
template<typename T>
class DroppingQueue
{
public:
    explicit DroppingQueue(std::size_t capacity)
        : capacity_(capacity)
    {
    }

    // False when the queue was full and the entry was dropped.
    bool Push(T entry)
    {
        if (entries_.size() >= capacity_)
        {
            ++dropped_;
            return false;
        }
        entries_.push_back(std::move(entry));
        return true;
    }

    bool Empty() const
    {
        return entries_.empty();
    }

    std::size_t Size() const
    {
        return entries_.size();
    }

    // The oldest entry; the queue must not be empty.
    T PopFront()
    {
        T entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

    std::deque<T> TakeAll()
    {
        return std::exchange(entries_, {});
    }

    // How many were dropped since the last call.
    std::size_t TakeDropped()
    {
        return std::exchange(dropped_, 0);
    }

private:
    std::size_t const capacity_;
    std::deque<T> entries_;
    std::size_t dropped_ = 0;
};

// "12 log lines were dropped: too many were waiting" for Count and What ("log lines").
std::string DroppedLine(std::size_t count, std::string_view what);

} // namespace qx
