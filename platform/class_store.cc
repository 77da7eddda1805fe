/*
 * Keeps component classes and type libraries as keys under the current user's Classes key, and
 * creates objects of registered classes from their libraries. Each Register and Unregister
 * function opens a RegistryTransaction on the current-user store, removes the keys it replaces,
 * writes the new ones and reaches Commit only when every step succeeded; any failure returns false
 * before Commit. Lookups (FindRegisteredClass, ClassIdFromProgId, InterfaceOfLibrary) read through
 * RegistryKey::OpenReadOnly instead of that store. GetClassObject finds a class's library path,
 * LoadEntry loads the library and resolves DllGetClassObject, and CreateInstance asks the returned
 * factory for the object.
 */
#include "platform/class_store.h"

#include <cstdio>
#include <exception>

#include <dlfcn.h>

#include "platform/error_info.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx::platform
{

namespace
{

constexpr std::string_view InprocServerKey = "InprocServer32";
constexpr std::string_view ProgIdKey = "ProgID";
constexpr std::string_view ClassIdKey = "CLSID";
constexpr std::string_view ThreadingModelValue = "ThreadingModel";
constexpr std::string_view DefaultValue = "";

std::string ClassKeyPath(Guid const& clsid)
{
    // The last key name is the class id's braced upper-case text from Guid::ToString.
    return std::string(ClassesKeyPath) + "\\CLSID\\" + clsid.ToString();
}

std::string ProgIdKeyPath(std::string_view prog_id)
{
    // The ProgID is joined in unchecked, so callers test IsValidProgId first, as RegisterClass and
    // ClassIdFromProgId do.
    return std::string(ClassesKeyPath) + "\\" + std::string(prog_id);
}

// A ProgID is one key name: a separator in it would reach into another key.
bool IsValidProgId(std::string_view prog_id)
{
    return !prog_id.empty() && prog_id.find('\\') == std::string_view::npos;
}

std::optional<RegistryKey> OpenKey(std::shared_ptr<RegistryStore> const& store, std::string_view path, bool create)
{
    // A null store yields nullopt, so callers treat a missing store like a missing key; with
    // create set, a missing key is made instead of failing.
    return store ? RegistryKey::Open(store, path, create) : std::nullopt;
}

// The entry point Name of the library at Path. The library is loaded for good (RTLD_NODELETE), so
// the handle can be closed at once and the function stays valid until the process ends. A failure
// leaves the thread's error information saying which library and why, for the caller to show.
HResult LoadEntry(std::filesystem::path const& path, char const* name, void** function)
{
    *function = nullptr;
    // Puts the quoted library path and the reason into the thread's error information and passes
    // the result code through, so each failure below is a single return.
    auto const fail = [&](HResult result, std::string const& why)
    {
        SetErrorInfo(
            { .Description = "The library " + Quoted(path.string()) + " " + why, .Source = {}, .Interface = {} });
        return result;
    };
    // A relative name would let dlopen search its library directories or the working directory, so
    // only an absolute file name is accepted.
    if (!path.is_absolute())
    {
        return fail(CO_E_DLLNOTFOUND, "is not named by an absolute path.");
    }
    // RTLD_NOW resolves all of the library's undefined symbols here, so a missing dependency fails
    // this call instead of a later one; RTLD_LOCAL keeps its symbols out of the lookup of
    // libraries loaded afterwards.
    void* const library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr)
    {
        // dlerror may return null, which the message replaces with a fixed text.
        char const* const error = ::dlerror();
        return fail(CO_E_DLLNOTFOUND, std::string{ "could not be loaded: " } + (error ? error : "unknown error"));
    }
    *function = ::dlsym(library, name);
    ::dlclose(library);
    return *function != nullptr ? S_OK : fail(CO_E_ERRORINDLL, std::string{ "has no entry point " } + name + ".");
}

std::string TypeLibraryKeyPath(Guid const& lib_id)
{
    return std::string(ClassesKeyPath) + "\\TypeLib\\" + lib_id.ToString();
}

std::string InterfaceKeyPath(Guid const& iid)
{
    return std::string(ClassesKeyPath) + "\\Interface\\" + iid.ToString();
}

// A version is one key name of digits and one point.
bool IsValidVersion(std::string_view version)
{
    // For example "1.0" and "12.34" pass; "1", ".1", "1." and "1.0.1" fail, the last because the
    // part after the first point still holds a point.
    auto const point = version.find('.');
    auto const digits = [](std::string_view part)
    {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return point != std::string_view::npos && digits(version.substr(0, point)) && digits(version.substr(point + 1));
}

std::string LocaleKeyName(std::uint32_t locale)
{
    char text[16];
    // Lower-case hex without leading zeros, e.g. locale 255 gives "ff"; 16 bytes hold the eight
    // digits of any 32-bit value and the terminator.
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(locale));
    return text;
}

// Deletes the key Name below Parent, with everything below it; true when it is gone.
bool DeleteKey(std::shared_ptr<RegistryStore> const& store, std::string_view parent, std::string_view name)
{
    // A missing parent or a missing subkey already counts as deleted, so callers can clear keys
    // that may never have been written.
    auto key = OpenKey(store, parent, false);
    return !key || !key->SubkeyExists(name) || key->DeleteSubkey(name);
}

// Whether the interface key names this type library and version (another library, or another
// version of this one, may have registered the interface since).
bool InterfaceOfLibrary(Guid const& iid, Guid const& lib_id, std::string_view version)
{
    // An unparsable default value gives an empty optional, which never equals lib_id, so such an
    // interface counts as another library's.
    auto const key = RegistryKey::OpenReadOnly(InterfaceKeyPath(iid) + "\\TypeLib");
    return key && Guid::Parse(key->ReadString(DefaultValue).ValueOr({})) == lib_id &&
        key->ReadString("Version").ValueOr({}) == version;
}

char const* EntryName(LibraryEntry entry)
{
    switch (entry)
    {
    case LibraryEntry::RegisterServer:
        return "DllRegisterServer";
    case LibraryEntry::UnregisterServer:
        return "DllUnregisterServer";
    case LibraryEntry::CanUnloadNow:
        return "DllCanUnloadNow";
    }
    return "";
}

} // namespace

// Rejects a relative library path and a ProgID with a separator before touching the registry; an
// empty ProgID means the class gets no ProgID keys.
bool RegisterClass(ClassRegistration const& registration)
{
    if (!registration.LibraryPath.is_absolute() ||
        (!registration.ProgId.empty() && !IsValidProgId(registration.ProgId)))
    {
        return false;
    }
    auto const store = CurrentUserRegistry();
    if (!store)
    {
        return false;
    }
    RegistryTransaction transaction{ *store };
    std::string const class_path = ClassKeyPath(registration.Clsid);
    // The open handle only tests that the key exists; the key is then deleted through its parent
    // CLSID key by its braced name.
    if (auto existing = OpenKey(store, class_path, false))
    {
        // Nothing of an earlier registration may linger below the new one.
        if (auto classes = OpenKey(store, std::string(ClassesKeyPath) + "\\CLSID", false);
            !classes || !classes->DeleteSubkey(registration.Clsid.ToString()))
        {
            return false;
        }
    }
    // Opening with create makes the class key and its InprocServer32 subkey; the library path is
    // stored as the text of path::string.
    auto class_key = OpenKey(store, class_path, true);
    auto server_key = OpenKey(store, class_path + "\\" + std::string(InprocServerKey), true);
    if (!class_key || !server_key || !class_key->WriteString(DefaultValue, registration.ClassName) ||
        !server_key->WriteString(DefaultValue, registration.LibraryPath.string()) ||
        !server_key->WriteString(ThreadingModelValue, registration.ThreadingModel))
    {
        return false;
    }
    if (!registration.ProgId.empty())
    {
        // Three keys link the two names both ways: the class's ProgID subkey names the ProgID, the
        // ProgID key carries the class name, and its CLSID subkey holds the class id that
        // ClassIdFromProgId reads back.
        auto prog_id_of_class = OpenKey(store, class_path + "\\" + std::string(ProgIdKey), true);
        auto prog_id_key = OpenKey(store, ProgIdKeyPath(registration.ProgId), true);
        auto class_of_prog_id = OpenKey(
            store,
            ProgIdKeyPath(registration.ProgId) + "\\" + std::string(ClassIdKey),
            true);
        if (!prog_id_of_class || !prog_id_key || !class_of_prog_id ||
            !prog_id_of_class->WriteString(DefaultValue, registration.ProgId) ||
            !prog_id_key->WriteString(DefaultValue, registration.ClassName) ||
            !class_of_prog_id->WriteString(DefaultValue, registration.Clsid.ToString()))
        {
            return false;
        }
    }
    return transaction.Commit();
}

// A missing store is a failure; a missing Classes key means nothing can be registered, so it
// reports success without a transaction.
bool UnregisterClass(Guid const& clsid)
{
    auto const store = CurrentUserRegistry();
    if (!store)
    {
        return false;
    }
    auto classes = OpenKey(store, ClassesKeyPath, false);
    if (!classes)
    {
        return true;
    }
    RegistryTransaction transaction{ *store };
    std::string const class_path = ClassKeyPath(clsid);
    if (auto prog_id_of_class = OpenKey(store, class_path + "\\" + std::string(ProgIdKey), false))
    {
        // The ProgID goes only when it still names this class; another may have taken it over.
        std::string const prog_id = prog_id_of_class->ReadString(DefaultValue).ValueOr({});
        // The value read back is checked as a key name before it names a subkey of Classes to
        // delete, and ClassIdFromProgId must give this clsid; an empty or mismatched value skips
        // the ProgID and still removes the class key.
        if (IsValidProgId(prog_id) && ClassIdFromProgId(prog_id) == clsid && !classes->DeleteSubkey(prog_id))
        {
            return false;
        }
    }
    // Relative to the Classes key; a class key that is already gone counts as removed.
    std::string const class_relative = "CLSID\\" + clsid.ToString();
    if (classes->SubkeyExists(class_relative) && !classes->DeleteSubkey(class_relative))
    {
        return false;
    }
    return transaction.Commit();
}

// Missing values read as empty strings; without an InprocServer32 key LibraryPath stays empty,
// which GetClassObject reports as REGDB_E_CLASSNOTREG.
std::optional<ClassRegistration> FindRegisteredClass(Guid const& clsid)
{
    std::string const class_path = ClassKeyPath(clsid);
    auto const class_key = RegistryKey::OpenReadOnly(class_path);
    if (!class_key)
    {
        return std::nullopt;
    }
    ClassRegistration registration;
    registration.Clsid = clsid;
    registration.ClassName = class_key->ReadString(DefaultValue).ValueOr({});
    if (auto const server_key = RegistryKey::OpenReadOnly(class_path + "\\" + std::string(InprocServerKey)))
    {
        registration.LibraryPath = server_key->ReadString(DefaultValue).ValueOr({});
        registration.ThreadingModel = server_key->ReadString(ThreadingModelValue).ValueOr({});
    }
    if (auto const prog_id_key = RegistryKey::OpenReadOnly(class_path + "\\" + std::string(ProgIdKey)))
    {
        registration.ProgId = prog_id_key->ReadString(DefaultValue).ValueOr({});
    }
    return registration;
}

bool RegisterTypeLibrary(TypeLibraryRegistration const& registration)
{
    // The version is checked because it becomes a key name; a relative library path is refused as
    // in RegisterClass.
    if (!registration.LibraryPath.is_absolute() || !IsValidVersion(registration.Version))
    {
        return false;
    }
    auto const store = CurrentUserRegistry();
    if (!store)
    {
        return false;
    }
    RegistryTransaction transaction{ *store };
    std::string const library_path = TypeLibraryKeyPath(registration.LibId);
    // Nothing of an earlier registration of this version or these interfaces may linger.
    if (!DeleteKey(store, library_path, registration.Version))
    {
        return false;
    }
    // Each listed interface key is removed whole, whichever library wrote it, before it is written
    // anew below.
    for (auto const& item : registration.Interfaces)
    {
        if (!DeleteKey(store, std::string(ClassesKeyPath) + "\\Interface", item.Iid.ToString()))
        {
            return false;
        }
    }
    std::string const version_path = library_path + "\\" + registration.Version;
    auto version_key = OpenKey(store, version_path, true);
    // The locale becomes a hex key name, so version 1.0 and locale 0 give ...\1.0\0\linux, which
    // holds the library path.
    auto path_key = OpenKey(store, version_path + "\\" + LocaleKeyName(registration.Locale) + "\\linux", true);
    auto flags_key = OpenKey(store, version_path + "\\FLAGS", true);
    auto help_key = OpenKey(store, version_path + "\\HELPDIR", true);
    if (!version_key || !path_key || !flags_key || !help_key ||
        !version_key->WriteString(DefaultValue, registration.HelpString) ||
        !path_key->WriteString(DefaultValue, registration.LibraryPath.string()) ||
        !flags_key->WriteString(DefaultValue, "0") ||
        !help_key->WriteString(DefaultValue, registration.LibraryPath.parent_path().string()))
    {
        return false;
    }
    for (auto const& item : registration.Interfaces)
    {
        std::string const path = InterfaceKeyPath(item.Iid);
        auto interface_key = OpenKey(store, path, true);
        auto proxy_key = OpenKey(store, path + "\\ProxyStubClsid32", true);
        auto library_key = OpenKey(store, path + "\\TypeLib", true);
        // HelpString is written only for a non-empty help string; each interface names
        // AutomationMarshallerClsid as its proxy and points back at this library and version.
        if (!interface_key || !proxy_key || !library_key || !interface_key->WriteString(DefaultValue, item.Name) ||
            (!item.HelpString.empty() && !interface_key->WriteString("HelpString", item.HelpString)) ||
            !proxy_key->WriteString(DefaultValue, AutomationMarshallerClsid.ToString()) ||
            !library_key->WriteString(DefaultValue, registration.LibId.ToString()) ||
            !library_key->WriteString("Version", registration.Version))
        {
            return false;
        }
    }
    return transaction.Commit();
}

bool UnregisterTypeLibrary(TypeLibraryRegistration const& registration)
{
    auto const store = CurrentUserRegistry();
    if (!store)
    {
        return false;
    }
    // Without a Classes key nothing is registered, which counts as success.
    if (!OpenKey(store, ClassesKeyPath, false))
    {
        return true;
    }
    RegistryTransaction transaction{ *store };
    for (auto const& item : registration.Interfaces)
    {
        // An interface key is removed only when it still names this library and version; one taken
        // over since then stays.
        if (InterfaceOfLibrary(item.Iid, registration.LibId, registration.Version) &&
            !DeleteKey(store, std::string(ClassesKeyPath) + "\\Interface", item.Iid.ToString()))
        {
            return false;
        }
    }
    std::string const library_path = TypeLibraryKeyPath(registration.LibId);
    // An invalid version cannot have been written by RegisterTypeLibrary and would be used as a
    // key name, so it is skipped rather than deleted.
    if (IsValidVersion(registration.Version) && !DeleteKey(store, library_path, registration.Version))
    {
        return false;
    }
    // The library key goes only once no subkey is left: with versions 1.0 and 2.0 registered,
    // unregistering 1.0 keeps the library key for 2.0.
    if (auto library_key = OpenKey(store, library_path, false); library_key && library_key->SubkeyNames().empty() &&
        !DeleteKey(store, std::string(ClassesKeyPath) + "\\TypeLib", registration.LibId.ToString()))
    {
        return false;
    }
    return transaction.Commit();
}

std::optional<Guid> ClassIdFromProgId(std::string_view prog_id)
{
    // Checked before the ProgID is joined into a key path.
    if (!IsValidProgId(prog_id))
    {
        return std::nullopt;
    }
    auto const key = RegistryKey::OpenReadOnly(ProgIdKeyPath(prog_id) + "\\" + std::string(ClassIdKey));
    if (!key)
    {
        return std::nullopt;
    }
    // A value that is not a braced GUID gives nullopt from Guid::Parse.
    return Guid::Parse(key->ReadString(DefaultValue).ValueOr({}));
}

HResult GetClassObject(Guid const& clsid, Guid const& iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    // Out is already null here, so each return below other than the library's own result leaves it
    // null.
    auto const registration = FindRegisteredClass(clsid);
    if (!registration || registration->LibraryPath.empty())
    {
        return REGDB_E_CLASSNOTREG;
    }
    void* function = nullptr;
    // LoadEntry has already set the error information when it fails.
    if (HResult const loaded = LoadEntry(registration->LibraryPath, "DllGetClassObject", &function); Failed(loaded))
    {
        return loaded;
    }
    try
    {
        // The address from dlsym is called as DllGetClassObjectFunction, so the library must
        // export the function with exactly that signature.
        return reinterpret_cast<DllGetClassObjectFunction>(function)(clsid, iid, out);
    }
    catch (...)
    {
        // A library must not throw through its entry points; one that does has failed the call.
        *out = nullptr;
        return E_UNEXPECTED;
    }
}

// Asks the class object for IClassFactory and lets the factory make the object; Attach takes over
// the reference GetClassObject returned, which is released when factory goes out of scope after
// the call.
HResult CreateInstance(Guid const& clsid, IUnknown* outer, Guid const& iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    void* raw = nullptr;
    if (HResult const found = GetClassObject(clsid, IClassFactory::Iid, &raw); Failed(found))
    {
        return found;
    }
    auto const factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(raw));
    // A library may report success yet leave the pointer null; that becomes E_UNEXPECTED instead
    // of a call through null.
    if (!factory)
    {
        return E_UNEXPECTED;
    }
    return factory->CreateInstance(outer, iid, out);
}

HResult CallLibraryEntry(std::filesystem::path const& path, LibraryEntry entry)
{
    void* function = nullptr;
    // EntryName maps the enum to the exported symbol, e.g. CanUnloadNow to DllCanUnloadNow.
    if (HResult const loaded = LoadEntry(path, EntryName(entry), &function); Failed(loaded))
    {
        return loaded;
    }
    try
    {
        // A throwing entry point yields E_UNEXPECTED instead of unwinding into the caller.
        return reinterpret_cast<DllEntryFunction>(function)();
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

} // namespace qx::platform
