/*
 * Exposes one folder's settings, identity and logon state as the automation interface IQxFolder.
 * Early-bound callers reach it through the overridden members, and late-bound callers through the
 * name and dispatch-id table that Table builds. Each getter or setter hands a small lambda to one
 * of four helpers. Read and Change run it on the folder's FolderSettings. ReadFolder and
 * ChangeFolder run it on the folder object itself, for values and setters that go through the
 * folder's own methods. All of them reach the folder through the weak folder_ field and pass Owner
 * to the shared ReadMember, RunMember, ReadLocked or ChangeLocked wrappers.
 */
#include "automation/qx_folder.h"

#include <stdexcept>
#include <string>

#include "automation/dispatch_entries.h"
#include "automation/qx_machines.h"
#include "core/utils.h"
#include "platform/text.h"

namespace qx::automation
{

using namespace dispatch;
DispatchTable<IQxFolder> const& TQxFolder::Table()
{
    // Built once on first use as a function-local static and shared by every TQxFolder; each entry
    // ties a late-bound name and dispatch id to a getter, setter, method or indexed getter, and a
    // property's Get and Put entries share one name and one id.
    static DispatchTable<IQxFolder> const table{ {
        Get("name", dispid::FolderName, &IQxFolder::get_name),
        Put("name", dispid::FolderName, &IQxFolder::put_name),
        Method("SaveToRegistry", dispid::SaveToRegistry, &IQxFolder::SaveToRegistry),
        Get("Host", dispid::FolderHost, &IQxFolder::get_Host),
        Put("Host", dispid::FolderHost, &IQxFolder::put_Host),
        Get("Port", dispid::FolderPort, &IQxFolder::get_Port),
        Put("Port", dispid::FolderPort, &IQxFolder::put_Port),
        Get("HomePath", dispid::FolderHomePath, &IQxFolder::get_HomePath),
        Put("HomePath", dispid::FolderHomePath, &IQxFolder::put_HomePath),
        Get("WorkflowFolder", dispid::WorkflowFolder, &IQxFolder::get_WorkflowFolder),
        Put("WorkflowFolder", dispid::WorkflowFolder, &IQxFolder::put_WorkflowFolder),
        Get("FolderOwner", dispid::FolderOwner, &IQxFolder::get_FolderOwner),
        Put("FolderOwner", dispid::FolderOwner, &IQxFolder::put_FolderOwner),
        Get("Attributes", dispid::FolderAttributes, &IQxFolder::get_Attributes),
        Put("Attributes", dispid::FolderAttributes, &IQxFolder::put_Attributes),
        Get("PassivePassword", dispid::PassivePassword, &IQxFolder::get_PassivePassword),
        Put("PassivePassword", dispid::PassivePassword, &IQxFolder::put_PassivePassword),
        Get("ActivePassword", dispid::ActivePassword, &IQxFolder::get_ActivePassword),
        Put("ActivePassword", dispid::ActivePassword, &IQxFolder::put_ActivePassword),
        Get("LocalPaths", dispid::LocalPaths, &IQxFolder::get_LocalPaths),
        Put("LocalPaths", dispid::LocalPaths, &IQxFolder::put_LocalPaths),
        Get("UseEncryption", dispid::UseEncryption, &IQxFolder::get_UseEncryption),
        Put("UseEncryption", dispid::UseEncryption, &IQxFolder::put_UseEncryption),
        Get("ActiveLogonMethod", dispid::ActiveLogonMethod, &IQxFolder::get_ActiveLogonMethod),
        Put("ActiveLogonMethod", dispid::ActiveLogonMethod, &IQxFolder::put_ActiveLogonMethod),
        Get("PassiveLogonMethod", dispid::PassiveLogonMethod, &IQxFolder::get_PassiveLogonMethod),
        Put("PassiveLogonMethod", dispid::PassiveLogonMethod, &IQxFolder::put_PassiveLogonMethod),
        Get("Id", dispid::FolderIdentifier, &IQxFolder::get_Id),
        Get("MatchAttr", dispid::MatchAttr, &IQxFolder::get_MatchAttr),
        Put("MatchAttr", dispid::MatchAttr, &IQxFolder::put_MatchAttr),
        { { "SetMatchAttr",
            dispid::SetMatchAttr,
            MemberKind::Method,
            { DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::String),
              DispatchParam::Required(VarType::Bool) } },
          [](IQxFolder& folder, DispatchArgs const& args, Variant&)
          {
              // Written out by hand because the member takes three arguments: the parameter list
              // above makes all three required, in the order key, value, flag, and the lambda
              // leaves the result Variant unset since the method gives back only its HResult.
              return folder.SetMatchAttr(args.String(0), args.String(1), args.Bool(2));
          } },
        GetIndexed("Attribute", dispid::FolderAttribute, &IQxFolder::get_Attribute),
        Get("Machines", dispid::Machines, &IQxFolder::get_Machines),
        MethodWithResult("Logon", dispid::Logon, &IQxFolder::Logon),
        Get("LoggedOn", dispid::LoggedOn, &IQxFolder::get_LoggedOn),
        Get("PassivePolicyAccess", dispid::PassivePolicyAccess, &IQxFolder::get_PassivePolicyAccess),
        Put("PassivePolicyAccess", dispid::PassivePolicyAccess, &IQxFolder::put_PassivePolicyAccess),
        Get("ActivePolicyAccess", dispid::ActivePolicyAccess, &IQxFolder::get_ActivePolicyAccess),
        Put("ActivePolicyAccess", dispid::ActivePolicyAccess, &IQxFolder::put_ActivePolicyAccess),
        Get("Hosts", dispid::Hosts, &IQxFolder::get_Hosts),
        Put("Hosts", dispid::Hosts, &IQxFolder::put_Hosts),
    } };
    return table;
}

namespace
{

// Joins the texts, each followed by Separator.
std::string JoinEach(std::vector<std::string> const& texts, std::string_view separator)
{
    // Every text, the last one included, gets the separator after it: {"a", "b"} with "|" gives
    // "a|b|", and an empty list gives an empty string.
    std::string joined;
    for (auto const& text : texts)
    {
        joined += text;
        joined += separator;
    }
    return joined;
}

} // namespace

// folder_ always observes the folder; owned_ shares ownership only when Owned is true and stays
// null otherwise, so only an owned wrapper keeps its folder alive.
TQxFolder::TQxFolder(std::shared_ptr<TVaskFolder> const& folder, bool owned)
    : folder_(folder)
    , owned_(owned ? folder : nullptr)
{
}

ComPtr<IQxFolder> TQxFolder::Wrap(std::shared_ptr<TVaskFolder> const& folder)
{
    // A null folder yields an empty pointer and creates no object.
    if (!folder)
    {
        return {};
    }
    return platform::MakeComObject<TQxFolder>(folder, false);
}

ComPtr<IQxFolder> TQxFolder::WrapOwned(std::shared_ptr<TVaskFolder> const& folder)
{
    // Same null rule as Wrap; the only difference is the true Owned flag, which fills owned_.
    if (!folder)
    {
        return {};
    }
    return platform::MakeComObject<TQxFolder>(folder, true);
}

std::shared_ptr<TVaskFolder> TQxFolder::Folder() const
{
    // Turns the weak reference into a strong one through Alive; Read, Change, SetMatchAttr,
    // get_Machines and Logon go through here, while ReadFolder and ChangeFolder hand folder_
    // itself to ReadLocked and ChangeLocked.
    return Alive(folder_);
}

template<typename T, typename Body>
HResult TQxFolder::Read(T* out, Body&& body)
{
    // Body maps FolderSettings to the value for Out and runs inside the folder's ReadSettings; its
    // return value is what ReadMember stores, so Body must return something ReadMember can store
    // into Out.
    return ReadMember(Owner, out, [&] { return Folder()->ReadSettings(std::forward<Body>(body)); });
}

template<typename Body>
HResult TQxFolder::Change(Body&& body)
{
    // Body receives FolderSettings by reference and edits it in place through ChangeSettings; the
    // caller gets only the HResult back.
    return RunMember(Owner, [&] { Folder()->ChangeSettings(std::forward<Body>(body)); });
}

template<typename T, typename Body>
HResult TQxFolder::ReadFolder(T* out, Body&& body)
{
    // Unlike Read, Body gets the TVaskFolder, for values such as Id and LoggedOn that are not in
    // FolderSettings.
    return ReadLocked(Owner, out, folder_, std::forward<Body>(body));
}

template<typename Body>
HResult TQxFolder::ChangeFolder(Body&& body)
{
    // Used by setters that go through the folder's own methods (SetHost, SetPort, SetHomePath,
    // SetPaths, SaveToRegistry) instead of assigning a settings field.
    return ChangeLocked(Owner, folder_, std::forward<Body>(body));
}

HResult TQxFolder::get_name(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return s.Name; });
}

HResult TQxFolder::put_name(std::string const& value)
{
    return Change([&](FolderSettings& s) { s.Name = value; });
}

HResult TQxFolder::SaveToRegistry()
{
    return ChangeFolder([](TVaskFolder& f) { f.SaveToRegistry(); });
}

HResult TQxFolder::get_Host(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return s.Host; });
}

// Host, Port and LocalPaths are read as plain settings fields but written through the folder's
// setter methods, so reads and writes of these properties take different paths.
HResult TQxFolder::put_Host(std::string const& value)
{
    return ChangeFolder([&](TVaskFolder& f) { f.SetHost(value); });
}

HResult TQxFolder::get_Port(std::int32_t* value)
{
    return Read(value, [](FolderSettings const& s) { return s.Port; });
}

HResult TQxFolder::put_Port(std::int32_t value)
{
    return ChangeFolder([&](TVaskFolder& f) { f.SetPort(value); });
}

HResult TQxFolder::get_HomePath(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return s.HomePath; });
}

HResult TQxFolder::put_HomePath(std::string const& value)
{
    // One change under the tree lock: the new home path clears the children when it differs.
    return ChangeFolder(
        [&](TVaskFolder& f)
        {
            // SetHomePath runs first, then CanRegister follows from the new text within the same
            // ChangeFolder call: an empty home path gives CanRegister false, any non-empty one
            // true.
            f.SetHomePath(value);
            f.ChangeSettings([&](FolderSettings& s) { s.CanRegister = !value.empty(); });
        });
}

HResult TQxFolder::get_WorkflowFolder(bool* value)
{
    return Read(value, [](FolderSettings const& s) { return s.WorkflowFolder; });
}

HResult TQxFolder::put_WorkflowFolder(bool value)
{
    return Change([&](FolderSettings& s) { s.WorkflowFolder = value; });
}

HResult TQxFolder::get_FolderOwner(bool* value)
{
    return Read(value, [](FolderSettings const& s) { return s.Owner; });
}

HResult TQxFolder::put_FolderOwner(bool value)
{
    return Change([&](FolderSettings& s) { s.Owner = value; });
}

// Because JoinEach appends "|" after each entry, {"a", "b"} reads back as "a|b|"; put_Attributes
// splits on the same "|" with the KeptButTrailing mode of SplitText.
HResult TQxFolder::get_Attributes(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return JoinEach(s.Attributes, "|"); });
}

HResult TQxFolder::put_Attributes(std::string const& value)
{
    return Change([&](FolderSettings& s)
                  { s.Attributes = platform::SplitText(value, "|", platform::EmptyPieces::KeptButTrailing); });
}

HResult TQxFolder::get_PassivePassword(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return s.PassivePassword; });
}

HResult TQxFolder::put_PassivePassword(std::string const& value)
{
    return Change([&](FolderSettings& s) { s.PassivePassword = value; });
}

HResult TQxFolder::get_ActivePassword(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return s.ActivePassword; });
}

HResult TQxFolder::put_ActivePassword(std::string const& value)
{
    return Change([&](FolderSettings& s) { s.ActivePassword = value; });
}

HResult TQxFolder::get_LocalPaths(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return s.Paths; });
}

HResult TQxFolder::put_LocalPaths(std::string const& value)
{
    return ChangeFolder([&](TVaskFolder& f) { f.SetPaths(value); });
}

HResult TQxFolder::get_UseEncryption(bool* value)
{
    return Read(value, [](FolderSettings const& s) { return s.UseEncryption; });
}

HResult TQxFolder::put_UseEncryption(bool value)
{
    return Change([&](FolderSettings& s) { s.UseEncryption = value; });
}

HResult TQxFolder::get_ActiveLogonMethod(std::int32_t* value)
{
    return Read(value, [](FolderSettings const& s) { return s.ActiveLogonMethod; });
}

// Worked example: 0x1FF is stored as 0xFF, and -1 is also stored as 0xFF, since the mask keeps the
// low byte of the two's-complement value.
HResult TQxFolder::put_ActiveLogonMethod(std::int32_t value)
{
    // The method is a one-byte enumeration: only the low 8 bits are kept.
    return Change([&](FolderSettings& s) { s.ActiveLogonMethod = value & 0xFF; });
}

HResult TQxFolder::get_PassiveLogonMethod(std::int32_t* value)
{
    return Read(value, [](FolderSettings const& s) { return s.PassiveLogonMethod; });
}

// Masked the same way as the active method: 300 is stored as 44 (300 - 256).
HResult TQxFolder::put_PassiveLogonMethod(std::int32_t value)
{
    return Change([&](FolderSettings& s) { s.PassiveLogonMethod = value & 0xFF; });
}

// The identifier comes from the folder object, not from FolderSettings, and neither the table nor
// the interface has a setter for it.
HResult TQxFolder::get_Id(std::string* value)
{
    return ReadFolder(value, [](TVaskFolder const& f) { return f.Id(); });
}

// Each entry is followed by ";" through JoinEach, then one more ";" is appended; put_MatchAttr
// splits on ";" with the same KeptButTrailing mode as put_Attributes.
HResult TQxFolder::get_MatchAttr(std::string* value)
{
    return Read(value, [](FolderSettings const& s) { return JoinEach(s.MatchAttr, ";") + ";"; });
}

HResult TQxFolder::put_MatchAttr(std::string const& value)
{
    return Change([&](FolderSettings& s)
                  { s.MatchAttr = platform::SplitText(value, ";", platform::EmptyPieces::KeptButTrailing); });
}

HResult TQxFolder::SetMatchAttr(std::string const& key, std::string const& value, bool set_reset)
{
    // Goes through RunMember and Folder() directly instead of Change, so the folder's own
    // SetMatchAttr, given Key, Value and the SetReset flag unchanged, decides how MatchAttr
    // changes.
    return RunMember(Owner, [&] { Folder()->SetMatchAttr(key, value, set_reset); });
}

HResult TQxFolder::get_Attribute(std::int32_t index, std::string* value)
{
    return Read(
        value,
        [index](FolderSettings const& s)
        {
            // Index counts from 0; a negative index, or one at or past the size, throws
            // out_of_range whose text carries the index, e.g. index 3 on a two-entry list gives
            // "List index out of bounds (3)".
            if (index < 0 || static_cast<std::size_t>(index) >= s.Attributes.size())
            {
                throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
            }
            std::string const& definition = s.Attributes[static_cast<std::size_t>(index)];
            // Returns the text before the first ';' of the definition: "Colour;red" gives
            // "Colour", and a definition with no ';' comes back whole, because find returns npos
            // and substr then stops at the end.
            return definition.substr(0, definition.find(';'));
        });
}

HResult TQxFolder::get_Machines(IQxMachines** value)
{
    // On every read the strong pointer from Folder() is handed to TQxMachines::Wrap, so a folder
    // that is gone fails here like any other member.
    return ReadMember(Owner, value, [&] { return TQxMachines::Wrap(Folder()); });
}

HResult TQxFolder::Logon(std::string const& password, HResult* result)
{
    // The result code travels as the retval; the wait for the gateway holds no lock.
    return ReadMember(Owner, result, [&] { return static_cast<HResult>(Folder()->Logon(password)); });
}

HResult TQxFolder::get_LoggedOn(bool* value)
{
    // LoggedOn is an atomic member of the folder, loaded once here; the interface has no setter
    // for it.
    return ReadFolder(value, [](TVaskFolder const& f) { return f.LoggedOn.load(); });
}

HResult TQxFolder::get_PassivePolicyAccess(std::int32_t* value)
{
    return Read(value, [](FolderSettings const& s) { return s.PassivePolicyAccess; });
}

HResult TQxFolder::put_PassivePolicyAccess(std::int32_t value)
{
    // Unlike the logon methods, the policy access values are stored as given, with no mask.
    return Change([&](FolderSettings& s) { s.PassivePolicyAccess = value; });
}

HResult TQxFolder::get_ActivePolicyAccess(std::int32_t* value)
{
    return Read(value, [](FolderSettings const& s) { return s.ActivePolicyAccess; });
}

HResult TQxFolder::put_ActivePolicyAccess(std::int32_t value)
{
    return Change([&](FolderSettings& s) { s.ActivePolicyAccess = value; });
}

HResult TQxFolder::get_Hosts(std::string* value)
{
    // The alternative hosts keep their own text form: ToText builds what this getter returns and
    // FromText parses what put_Hosts receives, so that type, not this file, defines the format.
    return Read(value, [](FolderSettings const& s) { return s.AlternativeHosts.ToText(); });
}

HResult TQxFolder::put_Hosts(std::string const& value)
{
    return Change([&](FolderSettings& s) { s.AlternativeHosts.FromText(value); });
}

} // namespace qx::automation
