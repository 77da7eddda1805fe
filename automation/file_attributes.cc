/*
 * Reads and writes attribute values in entries' metadata side files, turning an attribute given by
 * position into the name its folder's definition holds. Each public call first takes what it needs
 * from the folder under the folder's tree lock, then releases it, and only then takes the
 * side-file lock, so the two locks are never held together. A write reads the whole file, changes
 * one value through WriteProfileValue and replaces the file. A read parses the text with
 * ReadProfileValue.
 */
#include "automation/file_attributes.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "automation/profile_text.h"
#include "core/metadata.h"
#include "platform/files.h"
#include "platform/wire_path.h"

namespace qx::automation
{

namespace
{

namespace fs = std::filesystem;

// The one lock of side-file reads and writes.
std::mutex& SideFilesLock()
{
    // A function-local static is made on the first call, so every caller in this file shares this
    // one mutex.
    static std::mutex lock;
    return lock;
}

// What a read or write of an entry's attribute needs, taken under the tree lock.
struct AttributeTarget
{
    std::string Name;
    std::string SideFile; // empty: the folder is not a workflow folder (or the entry has no file)
};

// An entry without a root folder gives an empty target, so ReadValue returns empty and
// SetAttribute returns without writing. Throws std::out_of_range through AttributeName.
AttributeTarget TargetOf(TVaskFile const& entry, AttributeIndex const& index)
{
    auto const folder = entry.Root();
    if (!folder)
    {
        return {};
    }
    // The name and the workflow setting are read under the folder's lock. It is released on
    // return, before any side-file lock is taken.
    auto const lock = folder->Guard();
    AttributeTarget target{ AttributeName(*folder, index), {} };
    if (folder->ReadSettings([](FolderSettings const& s) { return s.WorkflowFolder; }))
    {
        target.SideFile = entry.Metadata().GetFileName();
    }
    return target;
}

// The side file's text; empty when it does not exist or cannot be read. The lock is held.
std::string ReadSideFile(std::string const& side_file)
{
    // Reads at most MaxSideFileBytes. A null result (a missing or unreadable file) gives empty
    // text.
    auto const bytes = platform::ReadFileContent(side_file, static_cast<std::size_t>(MaxSideFileBytes));
    if (!bytes)
    {
        return {};
    }
    return std::string(bytes->begin(), bytes->end());
}

std::string ReadValue(std::string const& side_file, std::string_view section, std::string_view name)
{
    // An empty name comes from a missing root or from a definition that starts with ";". It reads
    // nothing and never takes the lock.
    if (side_file.empty() || name.empty())
    {
        return {};
    }
    std::scoped_lock lock{ SideFilesLock() };
    return ReadProfileValue(ReadSideFile(side_file), section, name);
}

} // namespace

std::string AttributeName(TVaskFolder const& folder, AttributeIndex const& index)
{
    if (auto const* name = std::get_if<std::string>(&index))
    {
        return *name;
    }
    std::int32_t const position = std::get<std::int32_t>(index);
    return folder.ReadSettings(
        [&](FolderSettings const& s)
        {
            // The bound is checked inside ReadSettings, so it uses the same settings the
            // definition is then taken from.
            if (position < 0 || static_cast<std::size_t>(position) >= s.Attributes.size())
            {
                throw std::out_of_range("List index out of bounds (" + std::to_string(position) + ")");
            }
            std::string const& definition = s.Attributes[static_cast<std::size_t>(position)];
            // Example: the definition "Status;Open;Closed" names "Status". With no ";", find gives
            // npos and substr keeps the whole text.
            return definition.substr(0, definition.find(';'));
        });
}

std::string GetAttribute(TVaskFile const& entry, std::string_view section, AttributeIndex const& index)
{
    AttributeTarget const target = TargetOf(entry, index);
    return ReadValue(target.SideFile, section, target.Name);
}

std::vector<std::string> GetAttributes(TVaskFile const& entry, std::string_view section, std::int32_t count)
{
    std::vector<std::string> names;
    std::string side_file;
    if (auto const folder = entry.Root())
    {
        auto const lock = folder->Guard();
        // Every name is resolved before any file is read, so a position past the definitions
        // throws first. A Count of 0 or less runs no step.
        for (std::int32_t position = 0; position < count; ++position)
        {
            names.push_back(AttributeName(*folder, position));
        }
        if (folder->ReadSettings([](FolderSettings const& s) { return s.WorkflowFolder; }))
        {
            side_file = entry.Metadata().GetFileName();
        }
    }
    // max keeps a negative Count from wrapping in the size_t conversion: -3 gives an empty vector.
    std::vector<std::string> values(static_cast<std::size_t>(std::max(count, 0)));
    if (side_file.empty())
    {
        // No root, or not a workflow folder: Count empty strings.
        return values;
    }
    std::string text;
    {
        std::scoped_lock lock{ SideFilesLock() };
        text = ReadSideFile(side_file);
    }
    for (std::size_t index = 0; index < names.size(); ++index)
    {
        if (!names[index].empty())
        {
            // One read of the file serves every name. Positions whose name is empty keep their
            // empty value.
            values[index] = ReadProfileValue(text, section, names[index]);
        }
    }
    return values;
}

void SetAttribute(TVaskFile const& entry, std::string_view section, AttributeIndex const& index, std::string_view value)
{
    AttributeTarget const target = TargetOf(entry, index);
    if (target.SideFile.empty())
    {
        return;
    }
    // Checked before anything is touched, so a refused value leaves no trace.
    if (!IsProfileName(target.Name) || !IsProfileValue(value))
    {
        WriteProfileValue({}, section, target.Name, value); // throws with the reason
    }
    // The side file lies beside the entry's junction copy: the entry's name must be a plain one.
    if (!platform::SafeName(entry.GetName()))
    {
        throw std::invalid_argument("No attributes for an entry named \"" + entry.GetName() + "\"");
    }
    fs::path const path{ target.SideFile };
    std::scoped_lock lock{ SideFilesLock() };
    // The error_code overload: a failure to make the directory throws nothing here.
    std::error_code made;
    fs::create_directories(path.parent_path(), made);
    // The read and the rewrite happen under one hold of the lock, so no other write made here can
    // come between them.
    std::string const text = WriteProfileValue(ReadSideFile(target.SideFile), section, target.Name, value);
    if (auto const failed = platform::ReplaceFileContent(path, std::string_view(text)))
    {
        throw std::runtime_error("Cannot write the attributes file \"" + target.SideFile + "\": " + failed.message());
    }
}

std::string GetInheritedAttribute(std::shared_ptr<TVaskFile> entry, std::string_view name)
{
    // Each step reads one side file. The walk ends at a null parent or at the first entry that is
    // a folder.
    while (entry && !entry->IsFolder())
    {
        // The name goes in as a string, not a position, so AttributeName never throws here.
        std::string value = GetAttribute(*entry, AttributesSection, std::string(name));
        if (!value.empty())
        {
            return value;
        }
        entry = entry->Parent();
    }
    return {};
}

} // namespace qx::automation
