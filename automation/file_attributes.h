// Attribute values of the entries of workflow folders, kept in each entry's metadata side file
// (TMetadata::GetFileName) in the profile format of automation/profile_text.h. Nothing is
// cached: every read goes to the file. Side files of other folders are never read or written.
//
// One lock serialises every read and write of side files made here, so a write (which reads
// the file, changes one line and replaces the whole file through a temporary sibling and a
// rename) never loses another's change and a read never sees half a file. It is taken after
// (never while holding) a folder's tree lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/vask_file.h"
#include "core/vask_folder.h"

namespace qx::automation
{

inline constexpr std::string_view AttributesSection = "Attributes";

// An attribute by name, or by its position (from 0) in the folder's attribute definitions.
using AttributeIndex = std::variant<std::string, std::int32_t>;

// The name Index stands for: a name as given; a position names the definition's text up to its
// first ";" (all of it without one). Throws std::out_of_range for a position outside the
// definitions.
std::string AttributeName(TVaskFolder const& folder, AttributeIndex const& index);

// The entry's value of the attribute in Section of its side file; empty when the entry's folder
// is not a workflow folder, or the file, section or name is missing. Throws std::out_of_range
// like AttributeName.
std::string GetAttribute(TVaskFile const& entry, std::string_view section, AttributeIndex const& index);

// The values GetAttribute gives for the positions 0 to Count - 1, from one read of the side file.
// Throws std::out_of_range like AttributeName.
std::vector<std::string> GetAttributes(TVaskFile const& entry, std::string_view section, std::int32_t count);

// Writes the value into Section of the entry's side file (made, with its directory, when
// missing); nothing when the folder is not a workflow folder. Throws std::invalid_argument
// for a name or value that one line cannot hold (see IsProfileName, IsProfileValue) and
// std::runtime_error when the file cannot be written (the old file then stays whole).
void SetAttribute(
    TVaskFile const& entry,
    std::string_view section,
    AttributeIndex const& index,
    std::string_view value);

// The first value of Name in section "Attributes" found on Entry or its ancestors below the
// folder root (the root's own side file is never read); empty when none has one, and for the
// root itself.
std::string GetInheritedAttribute(std::shared_ptr<TVaskFile> entry, std::string_view name);

} // namespace qx::automation
