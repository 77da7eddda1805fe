/*
 * Turns failing library results into ELibraryError, using the thread's error description or else
 * the hex code, and finds list entries by name. Every helper here goes through Check, so any
 * failing call throws.
 */
#include "explorer/library_calls.h"

#include <cstdio>

#include "platform/error_info.h"
#include "platform/text.h"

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
    // A description that is absent or empty falls back to the hex code.
    if (info && !info->Description.empty())
    {
        throw ELibraryError(result, info->Description);
    }
    // The fixed text plus eight hex digits fits easily in 64 bytes, for example "Library call
    // failed (0x80004005)".
    char text[64];
    std::snprintf(text, sizeof text, "Library call failed (0x%08X)", static_cast<unsigned>(result));
    throw ELibraryError(result, text);
}

std::string LibraryErrorText()
{
    auto const info = platform::GetErrorInfo();
    return info ? info->Description : std::string{};
}

std::int32_t IndexOfName(IQxFiles& list, std::string_view name)
{
    // Count is read once and items are fetched by index; any failing call throws out of the
    // search.
    std::int32_t const count = Get(list, &IQxFiles::get_Count);
    for (std::int32_t i = 0; i < count; ++i)
    {
        ComPtr<IQxFile> file;
        Check(list.get_Items(i, file.Put()));
        // Null entries are skipped; names are compared trimmed and without regard to case, so "
        // Photos" matches "photos".
        if (file && platform::SameText(platform::Trim(Get(*file, &IQxFile::get_name)), platform::Trim(name)))
        {
            return i;
        }
    }
    return -1;
}

} // namespace qx::explorer
