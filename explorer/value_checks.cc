/*
 * Checks of typed text only, made with string searches, trimming and number parsing.
 */
#include "explorer/value_checks.h"

#include <charconv>
#include <cstdint>

#include "platform/text.h"

namespace qx::explorer
{

bool IsValidNameText(std::string_view text)
{
    return !text.empty() && text.find_first_of("\"*/:<>?\\|") == std::string_view::npos;
}

bool IsValidFolderName(std::string_view text)
{
    std::string_view const trimmed = platform::Trim(text);
    return !trimmed.empty() && trimmed != "." && trimmed != ".." && IsValidNameText(text);
}

bool IsValidPassword(std::string_view text)
{
    return text.size() > 3;
}

bool IsValidPort(std::string_view text)
{
    std::int64_t value = 0;
    // The text is parsed into 64 bits, so 99999 is read whole and then refused by the range.
    // Anything after the digits fails the end test, and empty text fails outright.
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535;
}

} // namespace qx::explorer
