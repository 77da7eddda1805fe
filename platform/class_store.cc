#include "platform/class_store.h"

#include <exception>

#include <dlfcn.h>

#include "platform/registry.h"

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
    return std::string(ClassesKeyPath) + "\\CLSID\\" + clsid.ToString();
}

std::string ProgIdKeyPath(std::string_view prog_id)
{
    return std::string(ClassesKeyPath) + "\\" + std::string(prog_id);
}

// A ProgID is one key name: a separator in it would reach into another key.
bool IsValidProgId(std::string_view prog_id)
{
    return !prog_id.empty() && prog_id.find('\\') == std::string_view::npos;
}

std::optional<RegistryKey> OpenKey(std::shared_ptr<RegistryStore> const& store, std::string_view path, bool create)
{
    return store ? RegistryKey::Open(store, path, create) : std::nullopt;
}

// The entry point Name of the library at Path. The library is loaded for good (RTLD_NODELETE), so
// the handle can be closed at once and the function stays valid until the process ends.
HResult LoadEntry(std::filesystem::path const& path, char const* name, void** function)
{
    *function = nullptr;
    if (!path.is_absolute())
    {
        return CO_E_DLLNOTFOUND;
    }
    void* const library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr)
    {
        return CO_E_DLLNOTFOUND;
    }
    *function = ::dlsym(library, name);
    ::dlclose(library);
    return *function != nullptr ? S_OK : CO_E_ERRORINDLL;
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
    if (auto existing = OpenKey(store, class_path, false))
    {
        // Nothing of an earlier registration may linger below the new one.
        if (auto classes = OpenKey(store, std::string(ClassesKeyPath) + "\\CLSID", false);
            !classes || !classes->DeleteSubkey(registration.Clsid.ToString()))
        {
            return false;
        }
    }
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
        if (IsValidProgId(prog_id) && ClassIdFromProgId(prog_id) == clsid && !classes->DeleteSubkey(prog_id))
        {
            return false;
        }
    }
    std::string const class_relative = "CLSID\\" + clsid.ToString();
    if (classes->SubkeyExists(class_relative) && !classes->DeleteSubkey(class_relative))
    {
        return false;
    }
    return transaction.Commit();
}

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

std::optional<Guid> ClassIdFromProgId(std::string_view prog_id)
{
    if (!IsValidProgId(prog_id))
    {
        return std::nullopt;
    }
    auto const key = RegistryKey::OpenReadOnly(ProgIdKeyPath(prog_id) + "\\" + std::string(ClassIdKey));
    if (!key)
    {
        return std::nullopt;
    }
    return Guid::Parse(key->ReadString(DefaultValue).ValueOr({}));
}

HResult GetClassObject(Guid const& clsid, Guid const& iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    auto const registration = FindRegisteredClass(clsid);
    if (!registration || registration->LibraryPath.empty())
    {
        return REGDB_E_CLASSNOTREG;
    }
    void* function = nullptr;
    if (HResult const loaded = LoadEntry(registration->LibraryPath, "DllGetClassObject", &function); Failed(loaded))
    {
        return loaded;
    }
    try
    {
        return reinterpret_cast<DllGetClassObjectFunction>(function)(clsid, iid, out);
    }
    catch (...)
    {
        // A library must not throw through its entry points; one that does has failed the call.
        *out = nullptr;
        return E_UNEXPECTED;
    }
}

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
    if (!factory)
    {
        return E_UNEXPECTED;
    }
    return factory->CreateInstance(outer, iid, out);
}

HResult CallLibraryEntry(std::filesystem::path const& path, LibraryEntry entry)
{
    void* function = nullptr;
    if (HResult const loaded = LoadEntry(path, EntryName(entry), &function); Failed(loaded))
    {
        return loaded;
    }
    try
    {
        return reinterpret_cast<DllEntryFunction>(function)();
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

} // namespace qx::platform
