// The window's Back/Next history: the folders browsed, oldest first, and the position of the one
// the list shows. Browsing somewhere new drops the entries ahead of the position; stepping moves
// the position only.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "explorer/node_store.h"

namespace qx::explorer
{

class BrowseHistory
{
public:
    // The history of a window that shows Start.
    explicit BrowseHistory(NodeId start = RootNode);

    // The list now shows Folder: a new newest entry, unless Folder is the current one.
    void Visit(NodeId folder);
    // Makes Position current (false, and nothing changes, when there is no such entry).
    bool MoveTo(std::size_t position);

    std::vector<NodeId> const& Entries() const
    {
        return entries_;
    }
    std::size_t Position() const
    {
        return position_;
    }
    NodeId Current() const
    {
        return entries_[position_];
    }
    // Where Back and Next lead; none at either end.
    std::optional<std::size_t> BackPosition() const;
    std::optional<std::size_t> NextPosition() const;
    // The positions Back's menu offers, newest first, and Next's, oldest first.
    std::vector<std::size_t> Earlier() const;
    std::vector<std::size_t> Later() const;

private:
    std::vector<NodeId> entries_;
    std::size_t position_ = 0;
};

} // namespace qx::explorer
