/*
 * Formats the Size and Type column texts, tests extensions for the Name column, compares a file's
 * write time with an item's, and reads or writes two registry keys.
 */
#include "explorer/ns_utilities.h"

#include <chrono>

#include <sys/stat.h>

#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx::explorer
{
namespace
{

std::string GroupThousands(std::uint64_t value, std::string_view separator)
{
    // Example: 1234567 with "," has 7 digits. A separator goes before each digit whose count of
    // remaining digits is a multiple of three, giving 1,234,567.
    std::string const digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i)
    {
        if (i > 0 && (digits.size() - i) % 3 == 0)
        {
            text += separator;
        }
        text += digits[i];
    }
    return text;
}

std::uint64_t DivideRoundingUp(std::uint64_t value, std::uint64_t unit)
{
    // Example: 1025 bytes in units of 1024 give 1, plus 1 for the remainder, so 2.
    return value / unit + (value % unit != 0 ? 1 : 0);
}

} // namespace

std::string FormatFileSize(std::int64_t size, std::string_view separator)
{
    std::uint64_t const bytes = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    // Example: 1500 bytes give 2 KB; 299 MB of bytes still show as 306,176 KB, and from 300 MB the
    // unit is MB.
    if (bytes < static_cast<std::uint64_t>(FileSizeMegabyteLimit))
    {
        return GroupThousands(DivideRoundingUp(bytes, 1024), separator) + " KB";
    }
    return GroupThousands(DivideRoundingUp(bytes, 1048576), separator) + " MB";
}

std::string GetFileTypeName(std::string_view name, std::string_view shell_type_name)
{
    if (!shell_type_name.empty())
    {
        return std::string(shell_type_name);
    }
    std::string upper(name);
    // Only ASCII letters are raised and other bytes stay as they are. Example: readme gives README
    // File.
    for (char& c : upper)
    {
        if (c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper + " File";
}

TQxFolderSettings::TQxFolderSettings(ExtensionLookup lookup)
    : lookup_(std::move(lookup))
{
}

bool TQxFolderSettings::IsKnownExtension(std::string_view extension) const
{
    if (platform::SameText(extension, ".dll") || platform::SameText(extension, ".exe"))
    {
        return true;
    }
    // Without a lookup, or for an empty extension, only .dll and .exe count.
    return lookup_ && !extension.empty() && lookup_(extension);
}

bool FileTimeEquals(std::filesystem::path const& path, platform::TDateTime time)
{
    struct stat status
    {
    };
    if (::stat(path.c_str(), &status) != 0)
    {
        return false;
    }
    // The modification time, with its nanoseconds, becomes a system_clock point before conversion.
    auto const moment = std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds{ status.st_mtim.tv_sec } + std::chrono::nanoseconds{ status.st_mtim.tv_nsec })
    };
    // Rounding through the DOS form and back gives the value compared with Time. A moment outside
    // the DOS range fails either step and counts as unequal.
    auto const dos = platform::ToDosDateTime(platform::ToDateTime(moment));
    if (!dos)
    {
        return false;
    }
    auto const value = platform::FromDosDateTime(*dos);
    return value && *value == time;
}

void SetMP3ServerPort(std::int32_t port)
{
    if (auto key = platform::RegistryKey::Open(MonitorKeyPath, true))
    {
        key->WriteInteger("MP3Server Port", port);
    }
}

bool ShareKeyExists(std::string_view folder_id)
{
    return platform::RegistryKey::OpenReadOnly(ShareKeyPath(folder_id)).has_value();
}

std::string GetConnectErrorText(std::string_view host)
{
    return "An error occurred when connecting to " + std::string(host) + ".";
}

} // namespace qx::explorer
