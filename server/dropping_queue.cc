/*
 * Builds the single line that reports how many queued entries were dropped.
 */
#include "server/dropping_queue.h"

namespace qx
{

std::string DroppedLine(std::size_t count, std::string_view what)
{
    return std::to_string(count) + " " + std::string{ what } + " were dropped: too many were waiting";
}

} // namespace qx
