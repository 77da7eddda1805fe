#include "explorer/library_calls.h"

#include <cstdio>

#include "platform/error_info.h"

namespace qx::explorer
{

ELibraryError::ELibraryError(HResult code, std::string const& text)
    : std::runtime_error(text)
    , code_(code)
{
}

void Check(HResult result)
{
    if (platform::Succeeded(result))
    {
        return;
    }
    auto const info = platform::GetErrorInfo();
    if (info && !info->Description.empty())
    {
        throw ELibraryError(result, info->Description);
    }
    char text[64];
    std::snprintf(text, sizeof text, "Library call failed (0x%08X)", static_cast<unsigned>(result));
    throw ELibraryError(result, text);
}

} // namespace qx::explorer
