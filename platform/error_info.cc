/*
 * Keeps one optional ErrorInfo per thread, so setting, clearing or taking it on one thread never
 * touches another's.
 */
#include "platform/error_info.h"

#include <utility>

namespace qx::platform
{

namespace
{

std::optional<ErrorInfo>& ThreadSlot()
{
    thread_local std::optional<ErrorInfo> slot;
    return slot;
}

} // namespace

void SetErrorInfo(ErrorInfo info)
{
    ThreadSlot() = std::move(info);
}

void ClearErrorInfo()
{
    ThreadSlot().reset();
}

std::optional<ErrorInfo> GetErrorInfo()
{
    // Returns the stored value and leaves the slot empty in one step.
    return std::exchange(ThreadSlot(), std::nullopt);
}

} // namespace qx::platform
