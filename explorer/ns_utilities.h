// Small functions only the explorer uses: the texts of the Size and Type columns, the known-
// extension test of the Name column, the comparison of a file's time with an item's, the Monitor
// port value, the share-key test and the connection error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace qx::explorer
{

// Sizes below this many bytes show in KB, others in MB.
inline constexpr std::int64_t FileSizeMegabyteLimit = 300LL * 1048576;

// "N KB" or "N MB", rounded up, with Separator between groups of three digits; a negative size
// reads as 0.
std::string FormatFileSize(std::int64_t size, std::string_view separator);

// The type text of the Type column: ShellTypeName when it is not empty, else the whole name in
// upper case followed by " File".
std::string GetFileTypeName(std::string_view name, std::string_view shell_type_name);

// What the Name column's extension test consults besides ".dll" and ".exe": whether a file type
// of the desktop names the extension (with its dot) among its patterns.
using ExtensionLookup = std::function<bool(std::string_view extension)>;

// The shell's folder settings as far as the explorer reads them. Without a shell of folder
// settings, extensions are always shown.
class TQxFolderSettings
{
public:
    explicit TQxFolderSettings(ExtensionLookup lookup = {});

    bool ShowExtensions = true;

    // ".dll" and ".exe" in any case, or an extension a file type names.
    bool IsKnownExtension(std::string_view extension) const;

private:
    ExtensionLookup lookup_;
};

// True when the file exists and its last write time, taken at the two-second precision of a DOS
// date-time in local time, equals Time exactly. A time without a DOS form is never equal.
bool FileTimeEquals(std::filesystem::path const& path, platform::TDateTime time);

// Writes "MP3Server Port" into the Monitor key (created when missing); nothing when it cannot be
// opened.
void SetMP3ServerPort(std::int32_t port);

// True when the share key of the folder exists (it is not created).
bool ShareKeyExists(std::string_view folder_id);

std::string GetConnectErrorText(std::string_view host);

} // namespace qx::explorer
