/*
 * Converts between stored values and what the preferences window edits. Program-wide settings go
 * through the library's collaboration and music-port calls and the product registry key. A
 * folder's settings go through its IQxFolder getters and put calls. Proxy choices map between
 * window order and stored numbering through one table, and port texts become numbers only when
 * IsValidPort accepts them. Host lists and attribute lines are stored as delimited text and split
 * into rows here; TAttributeLines keeps one current line whose shown values reach its text only
 * through StoreCurrent or Select.
 */
#include "explorer/preferences_values.h"

#include <charconv>
#include <stdexcept>

#include "core/shellutils.h"
#include "explorer/ns_utilities.h"
#include "explorer/value_checks.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx::explorer
{
namespace
{

// The stored numbering of each choice, by the window's order.
constexpr std::int32_t StoredOfChoice[] = { 2, 0, 1 };

// Logon methods: 1 a password, 3 a password and a certificate.
bool HasPasswordMethod(std::int32_t method)
{
    return method == 1 || method == 3;
}

// Example: name "Status" with values {"Open", "Done"} gives "Status;Open;Done"; no values gives
// the name alone.
std::string JoinValues(std::string name, std::vector<std::string> const& values)
{
    for (auto const& value : values)
    {
        name += ";" + value;
    }
    return name;
}

} // namespace

// Searches the table for the stored number: stored 2 is found at index 0, giving pcGateway; stored
// 5 matches nothing and gives nullopt.
std::optional<std::int32_t> ProxyChoiceOfStored(std::int32_t stored)
{
    for (std::int32_t choice = 0; choice < 3; ++choice)
    {
        if (StoredOfChoice[choice] == stored)
        {
            return choice;
        }
    }
    return std::nullopt;
}

std::int32_t StoredProxyType(std::int32_t choice)
{
    // A choice outside 0..2 is stored as direct, StoredOfChoice[1], which is 0.
    return choice >= 0 && choice < 3 ? StoredOfChoice[choice] : StoredOfChoice[pcDirect];
}

std::int32_t PortOr(std::string_view text, std::int32_t fallback)
{
    // Validated first, so from_chars only ever parses text that names a port and its result needs
    // no check.
    if (!IsValidPort(text))
    {
        return fallback;
    }
    std::int32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

TProgramSettings ReadProgramSettings()
{
    TProgramSettings settings;
    // Read through library calls before the key is opened, so these two are filled even when the
    // key cannot be read.
    settings.Collaboration = GetCollaboration();
    settings.Mp3Port = std::to_string(GetMP3ServerPort());
    auto const key = platform::RegistryKey::OpenReadOnly(platform::ProductKeyPath);
    if (!key)
    {
        return settings;
    }
    settings.ProxyHost = key->ReadString(ProxyHostValueName).ValueOr("");
    // A missing ProxyPort value gives DefaultGatewayPort as text.
    settings.ProxyPort = std::to_string(key->ReadInteger(ProxyPortValueName).ValueOr(DefaultGatewayPort));
    if (auto const type = key->ReadInteger(ProxyTypeValueName); type.Ok())
    {
        // An unknown stored type keeps the default choice, pcDirect.
        settings.ProxyChoice = ProxyChoiceOfStored(type.Value).value_or(settings.ProxyChoice);
    }
    return settings;
}

bool WriteProgramSettings(TProgramSettings const& settings)
{
    // Set before the key is opened, so these take effect even when false is returned.
    SetMP3ServerPort(PortOr(settings.Mp3Port, DefaultMP3ServerPort));
    SetCollaboration(settings.Collaboration);
    auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
    if (!key)
    {
        return false;
    }
    // Each of the three writes is attempted and its result kept separately, so one failure does
    // not skip the others.
    bool const host = key->WriteString(ProxyHostValueName, settings.ProxyHost);
    bool const port = key->WriteInteger(ProxyPortValueName, PortOr(settings.ProxyPort, DefaultGatewayPort));
    bool const type = key->WriteInteger(ProxyTypeValueName, StoredProxyType(settings.ProxyChoice));
    return host && port && type;
}

std::vector<THostRow> SplitHosts(std::string_view hosts)
{
    std::vector<THostRow> rows;
    // An empty text returns no rows.
    if (hosts.empty())
    {
        return rows;
    }
    for (auto const& part : platform::SplitText(hosts, ";", platform::EmptyPieces::Kept))
    {
        auto const colon = part.find(':');
        if (colon == std::string::npos)
        {
            // Example: "a:1;5000" gives {"a", "1"} and {"", "5000"}; "h:1:2" splits at the first
            // colon into {"h", "1:2"}.
            rows.push_back({ "", part });
        }
        else
        {
            rows.push_back({ part.substr(0, colon), part.substr(colon + 1) });
        }
    }
    return rows;
}

std::string JoinHosts(std::vector<THostRow> const& rows)
{
    std::string text;
    for (auto const& row : rows)
    {
        if (!text.empty())
        {
            text += ";";
        }
        // A row with an empty host joins as ":5000", which SplitHosts reads back as host "" and
        // port "5000".
        text += row.Host + ":" + row.Port;
    }
    return text;
}

TAttributeLines::TAttributeLines(std::string_view text)
{
    if (!text.empty())
    {
        lines_ = platform::SplitText(text, "|", platform::EmptyPieces::Kept);
        // The text ends in "|": its last part is no line (keeping it would add one per Apply).
        if (lines_.back().empty())
        {
            lines_.pop_back();
        }
    }
    // The first line is current; with no lines none is.
    current_ = lines_.empty() ? -1 : 0;
}

std::string TAttributeLines::Text() const
{
    std::string text;
    for (auto const& line : lines_)
    {
        text += line + "|";
    }
    return text;
}

std::vector<std::string> TAttributeLines::Names() const
{
    std::vector<std::string> names;
    for (auto const& line : lines_)
    {
        // A line without ";" is all name, since substr up to npos takes the whole line.
        names.push_back(line.substr(0, line.find(';')));
    }
    return names;
}

std::vector<std::string> TAttributeLines::CurrentValues() const
{
    if (current_ < 0)
    {
        return {};
    }
    std::string const& line = lines_[static_cast<std::size_t>(current_)];
    auto const semicolon = line.find(';');
    if (semicolon == std::string::npos)
    {
        return {};
    }
    // Values are the pieces after the first ";": "S;a;;b" gives "a", "", "b", with the empty piece
    // kept.
    return platform::SplitText(std::string_view(line).substr(semicolon + 1), ";", platform::EmptyPieces::Kept);
}

void TAttributeLines::StoreCurrent(std::vector<std::string> const& shown_values)
{
    if (current_ >= 0)
    {
        auto& line = lines_[static_cast<std::size_t>(current_)];
        // Keeps the name up to the first ";" and replaces every value with the shown ones.
        line = JoinValues(line.substr(0, line.find(';')), shown_values);
    }
}

void TAttributeLines::Select(std::int32_t index, std::vector<std::string> const& shown_values)
{
    StoreCurrent(shown_values);
    // The old line is stored before moving, so its shown edits are not lost; an out-of-range index
    // leaves no line current.
    current_ = index >= 0 && static_cast<std::size_t>(index) < lines_.size() ? index : -1;
}

void TAttributeLines::Update(std::string const& name, std::vector<std::string> const& values, bool replace)
{
    // With no current line, a replace becomes an append.
    if (replace && current_ >= 0)
    {
        lines_[static_cast<std::size_t>(current_)] = JoinValues(name, values);
        return;
    }
    lines_.push_back(JoinValues(name, values));
    current_ = static_cast<std::int32_t>(lines_.size()) - 1;
}

void TAttributeLines::Delete(std::int32_t index)
{
    if (index >= 0 && static_cast<std::size_t>(index) < lines_.size())
    {
        lines_.erase(lines_.begin() + index);
    }
    // The first line becomes current whichever index was deleted, or none when the list is empty.
    current_ = lines_.empty() ? -1 : 0;
}

TFolderEdit ReadFolderEdit(IQxFolder& folder)
{
    TFolderEdit edit;
    edit.Owner = Get(folder, &IQxFolder::get_FolderOwner);
    edit.Name = Get(folder, &IQxFolder::get_name);
    edit.HomePath = Get(folder, &IQxFolder::get_HomePath);
    edit.BrowsePassword = Get(folder, &IQxFolder::get_PassivePassword);
    edit.BrowsePasswordOn = HasPasswordMethod(Get(folder, &IQxFolder::get_PassiveLogonMethod));
    edit.CollaborationPassword = Get(folder, &IQxFolder::get_ActivePassword);
    edit.CollaborationPasswordOn = HasPasswordMethod(Get(folder, &IQxFolder::get_ActiveLogonMethod));
    edit.Encrypted = Get(folder, &IQxFolder::get_UseEncryption);
    edit.Workflow = Get(folder, &IQxFolder::get_WorkflowFolder);
    // Stored policy access levels start at 1; the edit holds 0-based indexes, undone by the + 1 on
    // writing.
    edit.BrowseScheme = Get(folder, &IQxFolder::get_PassivePolicyAccess) - 1;
    edit.CollaborationScheme = Get(folder, &IQxFolder::get_ActivePolicyAccess) - 1;
    edit.Host = Get(folder, &IQxFolder::get_Host);
    edit.Port = std::to_string(Get(folder, &IQxFolder::get_Port));
    edit.Hosts = SplitHosts(Get(folder, &IQxFolder::get_Hosts));
    edit.Attributes = Get(folder, &IQxFolder::get_Attributes);
    return edit;
}

bool WriteFolderEdit(IQxFolder& folder, TFolderEdit const& edit)
{
    // The name is the folder's directory below the junction root. Refused before anything is
    // written: the listed folder would otherwise go on under that name although none was saved.
    if (!IsValidFolderName(edit.Name))
    {
        throw std::invalid_argument("Unusable folder name " + platform::Quoted(edit.Name));
    }
    std::int32_t const port = PortOr(edit.Port, DefaultGatewayPort);
    // Compared against the folder's values before any put, with the port after PortOr, so a port
    // text of "abc" compares as DefaultGatewayPort.
    bool const changed = edit.Name != Get(folder, &IQxFolder::get_name) ||
        edit.Host != Get(folder, &IQxFolder::get_Host) || port != Get(folder, &IQxFolder::get_Port) ||
        edit.HomePath != Get(folder, &IQxFolder::get_HomePath);
    Check(folder.put_name(edit.Name));
    Check(folder.put_Host(edit.Host));
    Check(folder.put_Port(port));
    Check(folder.put_HomePath(edit.HomePath));
    Check(folder.put_WorkflowFolder(edit.Workflow));
    Check(folder.put_Attributes(edit.Attributes));
    Check(folder.put_PassivePassword(edit.BrowsePassword));
    Check(folder.put_ActivePassword(edit.CollaborationPassword));
    Check(folder.put_PassivePolicyAccess(edit.BrowseScheme + 1));
    Check(folder.put_ActivePolicyAccess(edit.CollaborationScheme + 1));
    // Only 1 or 0 is written, so a folder read with method 3 is written back as 1 when its
    // password is on.
    Check(folder.put_PassiveLogonMethod(edit.BrowsePasswordOn ? 1 : 0));
    Check(folder.put_ActiveLogonMethod(edit.CollaborationPasswordOn ? 1 : 0));
    // Ownership is asked of the folder itself, not taken from edit.Owner; for other folders the
    // gateway list is left as stored.
    if (Get(folder, &IQxFolder::get_FolderOwner))
    {
        Check(folder.put_Hosts(JoinHosts(edit.Hosts)));
    }
    Check(folder.put_UseEncryption(edit.Encrypted));
    // Saved only after every put has succeeded, since each Check comes before it.
    Check(folder.SaveToRegistry());
    return changed;
}

} // namespace qx::explorer
