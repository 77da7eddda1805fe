// The values the preferences window edits, without the window: the program-wide settings of the
// registry (collaboration mode, music port, proxy choice) and the settings of one shared folder
// as read from and written to its QxLib object, with the folder's alternative gateways and
// workflow attribute lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explorer/library_calls.h"

namespace qx::explorer
{

inline constexpr std::string_view ProxyHostValueName = "ProxyHost";
inline constexpr std::string_view ProxyPortValueName = "ProxyPort";
inline constexpr std::string_view ProxyTypeValueName = "ProxyType";

// The window's order of the proxy choices: "Use folder's gateway", "Direct to my computer",
// "Through a VaskFolders' proxy".
enum TProxyChoice : std::int32_t
{
    pcGateway = 0,
    pcDirect = 1,
    pcProxy = 2,
};

// "ProxyType" is stored in QxServer's numbering (0 direct, 1 proxy, 2 gateway), on which the core
// acts; only the window orders the choices otherwise. Nullopt for a stored value of none of them.
std::optional<std::int32_t> ProxyChoiceOfStored(std::int32_t stored);
std::int32_t StoredProxyType(std::int32_t choice);

// A port text as a number; Fallback when it names no port (IsValidPort), so that no text ever
// stores a port that would wrap to another.
std::int32_t PortOr(std::string_view text, std::int32_t fallback);

struct TProgramSettings
{
    bool Collaboration = true;
    std::string Mp3Port = "4771";
    std::string ProxyHost;
    std::string ProxyPort = "3215";
    std::int32_t ProxyChoice = pcDirect;
};

// The stored values; the proxy ones keep their defaults when the product key cannot be read.
TProgramSettings ReadProgramSettings();
// False when the product key cannot be written (the proxy values are then not stored).
bool WriteProgramSettings(TProgramSettings const& settings);

struct THostRow
{
    std::string Host;
    std::string Port;

    friend bool operator==(THostRow const&, THostRow const&) = default;
};

// "host:port;host:port": each part split at its first ":"; a part without one is a port alone.
std::vector<THostRow> SplitHosts(std::string_view hosts);
std::string JoinHosts(std::vector<THostRow> const& rows);

// The workflow attributes: one line per attribute, its name then ";" before each value.
class TAttributeLines
{
public:
    // The folder's text, lines ended by "|".
    explicit TAttributeLines(std::string_view text = {});

    std::string Text() const; // every line followed by "|"
    std::vector<std::string> Names() const;
    std::int32_t Current() const
    {
        return current_;
    }
    // The values of the current line, one per entry.
    std::vector<std::string> CurrentValues() const;

    // Makes a line current (-1 for none, or an index past the end) after storing the values
    // shown for the line that was current.
    void Select(std::int32_t index, std::vector<std::string> const& shown_values);
    // Stores the shown values into the current line, keeping its name.
    void StoreCurrent(std::vector<std::string> const& shown_values);
    // "Update": replace the current line (Replace) or append one, which becomes current.
    void Update(std::string const& name, std::vector<std::string> const& values, bool replace);
    // Deletes a line; the first becomes current.
    void Delete(std::int32_t index);

private:
    std::vector<std::string> lines_;
    std::int32_t current_ = -1;
};

// What the folder pages show of one folder.
struct TFolderEdit
{
    bool Owner = false;
    std::string Name;
    std::string HomePath;
    std::string Host;
    std::string Port;
    bool Encrypted = false;
    bool Workflow = false;
    bool BrowsePasswordOn = false;
    std::string BrowsePassword;
    bool CollaborationPasswordOn = false;
    std::string CollaborationPassword;
    std::int32_t BrowseScheme = 3; // index i is the policy access level i + 1
    std::int32_t CollaborationScheme = 2;
    std::vector<THostRow> Hosts;
    std::string Attributes; // the attribute lines' text
};

TFolderEdit ReadFolderEdit(IQxFolder& folder);

// Writes the edits and saves the folder; true when its name, gateway or home path changed.
// Throws, having written nothing, when the name is no valid folder name.
bool WriteFolderEdit(IQxFolder& folder, TFolderEdit const& edit);

} // namespace qx::explorer
