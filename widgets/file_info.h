// File information for the About box: the version text of a program or library file, a file
// time as a local date-time, and the files of a folder picked by a list of name masks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/datetime.h"

namespace qx
{

// The masks that pick the project's own files from the program folder. Programs on Linux have
// no extension to match, so the masks go by name instead: every program of the project is named
// "qx..." (qxserver, qxexplorer, qxreg) and its shared library is libqxlib.so.
inline constexpr std::string_view ProjectFileMasks = "qx*;libqx*.so*";

// "2.1.3 Build 7" from the file's version note; "Unknown" when the file carries none or cannot
// be read.
std::string FileVersionText(std::filesystem::path const& file_name);

// A FILETIME (UTC) as a local date-time.
platform::TDateTime FileTimeToDateTime(std::uint64_t file_time);

// "yyyy-mm-dd HH:nn".
std::string FormatFileDateTime(platform::TDateTime value);

// Name (without folder), last-write time, version text.
using EnumFilesCallback = std::function<
    void(std::string const& name, platform::TDateTime modified, std::string const& version)>;

// Reports the regular files of Directory (symbolic links followed; hidden files included,
// folders left out) that match Masks: patterns separated by ";", each trimmed of blanks, with "*",
// "?" and "[...]" as in the shell, letter case ignored. Mask after mask, each in the order the
// file system lists the folder, so a file that matches two masks is reported twice. Returns true
// when Callback is empty (and then does nothing), false otherwise.
bool EnumFiles(std::filesystem::path const& directory, std::string_view masks, EnumFilesCallback const& callback);

} // namespace qx
