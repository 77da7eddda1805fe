#include "core/messages.h"

#include <array>

namespace qx
{

namespace
{

// Fixed texts, "cann't" included: peers and logs compare them as they stand.
constexpr std::array<char const*, 12> ErrorTexts = {
    "Ok",
    "File not found",
    "Cannot open file",
    "Invalid Machine ID",
    "Folder not found",
    "Folder ID not found",
    "Folder Name not found",
    "The Folder Name is ambiguous",
    "The password or the certificate are invalid",
    "Invalid Session ID",
    "Connection failure. The specified host cann't be found.",
    "Operation timeout",
};

} // namespace

std::string GetErrorDesc(int code)
{
    if (code >= 0 && code < static_cast<int>(ErrorTexts.size()))
    {
        return ErrorTexts[code];
    }
    return "Unknown ErrorCode: " + std::to_string(code);
}

} // namespace qx
