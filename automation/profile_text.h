// The text of a profile (INI) file, as the metadata side files of workflow folders hold it:
// "[section]" lines, each followed by "name=value" lines. Section and value names are found
// ignoring ASCII case; blanks around names and values are not part of them; lines end in LF or
// CR LF. Side files arrive from other machines, so reading takes any bytes: text that is not
// UTF-8 is read as Windows-1252, and a line that is neither a section nor holds "=" is skipped.
#pragma once

#include <string>
#include <string_view>

namespace qx::automation
{

// The value of Name in the first section called Section; empty when either is missing or Name
// is empty. The whole value, however long.
std::string ReadProfileValue(std::string_view text, std::string_view section, std::string_view name);

// A name that a line can hold and read back: not empty, no CR, LF or NUL, no "=", not beginning
// with "[".
bool IsProfileName(std::string_view name);
// A value that one line can hold: no CR, LF or NUL ("=" and "]" are fine).
bool IsProfileValue(std::string_view value);

// Text with Name set to Value in Section: the first line of the name in the first section of
// that name is replaced, or a line is added at the end of that section, or the section is added
// at the end. Every other line stays as it was. Lines written end in CR LF. Throws
// std::invalid_argument for a name or value that a line cannot hold, or a section name holding
// "]", CR, LF or NUL.
std::string WriteProfileValue(
    std::string_view text,
    std::string_view section,
    std::string_view name,
    std::string_view value);

} // namespace qx::automation
