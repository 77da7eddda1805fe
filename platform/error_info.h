// The calling thread's error information: the description of the last failure a component object
// reported, read by the client that got the failure result. One slot per thread for the whole
// process, libraries included (it lives in the shared component runtime, libqxcom).
#pragma once

#include <optional>
#include <string>

#include "platform/com_base.h"

namespace qx::platform
{

struct ErrorInfo
{
    std::string Description;
    std::string Source; // the ProgID of the failing object's class
    Guid Interface; // the interface whose member failed
};

// Replaces the thread's error information.
void SetErrorInfo(ErrorInfo info);

// Empties the thread's slot.
void ClearErrorInfo();

// Takes the thread's error information: the slot is empty afterwards, so a later failure without
// a description is not reported with an old one.
std::optional<ErrorInfo> GetErrorInfo();

} // namespace qx::platform
