/*
 * Supplies the file details the About box lists. The version and time conversions pass straight to
 * the platform layer. FormatFileDateTime prints a decoded date-time, and EnumFiles runs over the
 * folder once per mask, calling back with each matching regular file's name, time and version.
 */
#include "widgets/file_info.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include <fnmatch.h>

#include "platform/directory_search.h"
#include "platform/file_version.h"
#include "platform/text.h"

namespace qx
{

namespace
{

std::vector<std::string> SplitMasks(std::string_view masks)
{
    // Empty pieces are kept and trimmed; for example, "qx*; ;libqx*" becomes "qx*", "" and
    // "libqx*".
    auto parts = platform::SplitText(masks, ";", platform::EmptyPieces::Kept);
    for (auto& part : parts)
    {
        part = std::string(platform::Trim(part));
    }
    return parts;
}

} // namespace

std::string FileVersionText(std::filesystem::path const& file_name)
{
    return platform::FileVersionText(file_name);
}

platform::TDateTime FileTimeToDateTime(std::uint64_t file_time)
{
    return platform::FileTimeToDateTime(file_time);
}

std::string FormatFileDateTime(platform::TDateTime value)
{
    auto const parts = platform::DecodeDateTime(value);
    char text[32];
    // Four-digit years give 16 characters, well within the 32-byte buffer, and snprintf truncates
    // anything longer.
    std::snprintf(
        text,
        sizeof text,
        "%04d-%02d-%02d %02d:%02d",
        parts.Year,
        parts.Month,
        parts.Day,
        parts.Hour,
        parts.Minute);
    return text;
}

bool EnumFiles(std::filesystem::path const& directory, std::string_view masks, EnumFilesCallback const& callback)
{
    if (!callback)
    {
        return true;
    }
    for (auto const& mask : SplitMasks(masks))
    {
        // An empty part (as in "*.so;;qx*") matches no name.
        if (mask.empty())
        {
            continue;
        }
        std::error_code ec;
        // The folder is reopened for each mask; if it cannot be opened, that mask reports nothing.
        std::filesystem::directory_iterator it(directory, ec);
        // An error while stepping through the folder ends this mask's listing without any report.
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        {
            std::string const name = it->path().filename().string();
            // fnmatch returns nonzero when there is no match, and FNM_CASEFOLD makes the
            // comparison ignore letter case.
            if (::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) != 0)
            {
                continue;
            }
            std::error_code status_ec;
            // The status follows symbolic links, and a file whose status cannot be read is
            // skipped.
            if (!it->is_regular_file(status_ec))
            {
                continue;
            }
            // The find data's FILETIME holds any year a file may carry; the file clock does not.
            auto const data = platform::GetFindData(it->path());
            if (!data)
            {
                continue;
            }
            callback(name, FileTimeToDateTime(data->LastWriteTime), FileVersionText(it->path()));
        }
    }
    // False is returned whenever a callback exists, even if no file matched.
    return false;
}

} // namespace qx
