/*
 * Keeps the Back/Next list as a vector of node ids and an index into it. The constructor seeds one
 * entry and nothing shrinks the vector below one, so the vector is never empty. MoveTo refuses
 * out-of-range positions and Visit points position_ at the entry it appends, so
 * entries_[position_] is always valid.
 */
#include "explorer/browse_history.h"

#include <algorithm>

namespace qx::explorer
{

BrowseHistory::BrowseHistory(NodeId start)
    : entries_{ start }
{
}

void BrowseHistory::Visit(NodeId folder)
{
    if (entries_[position_] == folder)
    {
        return;
    }
    // Everything ahead of the position is dropped: at [A,B,C] with position 0, visiting D gives
    // [A,D] with position 1.
    entries_.resize(std::min(entries_.size(), position_ + 1));
    entries_.push_back(folder);
    position_ = entries_.size() - 1;
}

bool BrowseHistory::MoveTo(std::size_t position)
{
    if (position >= entries_.size())
    {
        return false;
    }
    position_ = position;
    return true;
}

std::optional<std::size_t> BrowseHistory::BackPosition() const
{
    return position_ > 0 ? std::optional<std::size_t>(position_ - 1) : std::nullopt;
}

std::optional<std::size_t> BrowseHistory::NextPosition() const
{
    return position_ + 1 < entries_.size() ? std::optional<std::size_t>(position_ + 1) : std::nullopt;
}

std::vector<std::size_t> BrowseHistory::Earlier() const
{
    std::vector<std::size_t> positions;
    // The test runs before the decrement, so from position 3 this yields 2, 1, 0, and from 0 it
    // yields nothing, without the unsigned value wrapping.
    for (std::size_t position = position_; position-- > 0;)
    {
        positions.push_back(position);
    }
    return positions;
}

std::vector<std::size_t> BrowseHistory::Later() const
{
    std::vector<std::size_t> positions;
    for (std::size_t position = position_ + 1; position < entries_.size(); ++position)
    {
        positions.push_back(position);
    }
    return positions;
}

} // namespace qx::explorer
