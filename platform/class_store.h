// The class store: in-process component libraries registered in the current user's registry, and
// the creation of their objects by class id. A class is registered as
//   SOFTWARE\Classes\CLSID\{clsid}                  default value: the class name
//   SOFTWARE\Classes\CLSID\{clsid}\InprocServer32   default value: the library path;
//                                                   "ThreadingModel": e.g. "Apartment"
//   SOFTWARE\Classes\CLSID\{clsid}\ProgID           default value: the ProgID
//   SOFTWARE\Classes\<ProgID>                       default value: the class name
//   SOFTWARE\Classes\<ProgID>\CLSID                 default value: {clsid}
// A library's type library is registered as
//   SOFTWARE\Classes\TypeLib\{libid}\<version>               default value: its help string
//   SOFTWARE\Classes\TypeLib\{libid}\<version>\<lcid>\linux  default value: the library path
//   SOFTWARE\Classes\TypeLib\{libid}\<version>\FLAGS         default value: "0"
//   SOFTWARE\Classes\TypeLib\{libid}\<version>\HELPDIR       default value: the library's folder
// and each of its automation interfaces as
//   SOFTWARE\Classes\Interface\{iid}                 default value: the interface name;
//                                                     "HelpString": its help string, when it has one
//   SOFTWARE\Classes\Interface\{iid}\ProxyStubClsid32 default value: the automation marshaller
//   SOFTWARE\Classes\Interface\{iid}\TypeLib          default value: {libid}; "Version"
// A library exports the four entry points declared at the end of this header and nothing else
// (CMake: qx_add_component_library).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com_base.h"

namespace qx::platform
{

inline constexpr std::string_view ClassesKeyPath = "SOFTWARE\\Classes";

struct ClassRegistration
{
    Guid Clsid;
    std::string ClassName;
    std::filesystem::path LibraryPath; // absolute
    std::string ThreadingModel;
    std::string ProgId; // empty: no ProgID
};

// Writes the class's keys in one transaction; false when the registry cannot be written.
bool RegisterClass(ClassRegistration const& registration);

// Removes the class key and the ProgID key that names this class; true when neither is left
// (also when the class was not registered).
bool UnregisterClass(Guid const& clsid);

// The registration as the store holds it; nullopt for a class without a class key.
std::optional<ClassRegistration> FindRegisteredClass(Guid const& clsid);

struct TypeLibraryInterface
{
    Guid Iid;
    std::string Name;
    std::string HelpString; // empty: none
};

struct TypeLibraryRegistration
{
    Guid LibId;
    std::string Version; // "major.minor"
    std::uint32_t Locale = 0;
    std::string HelpString;
    std::filesystem::path LibraryPath; // absolute
    std::vector<TypeLibraryInterface> Interfaces;
};

// Writes the type library's keys and its interfaces' keys in one transaction, replacing what an
// earlier registration of the same version or interfaces left; false when the registry cannot be
// written.
bool RegisterTypeLibrary(TypeLibraryRegistration const& registration);

// Removes the version's key (and the library's key once no version is left) and the keys of the
// listed interfaces that name this library and version; true when none of them is left (also when
// nothing was registered).
bool UnregisterTypeLibrary(TypeLibraryRegistration const& registration);

// The automation marshaller every dual and dispatch interface names as its proxy.
inline constexpr Guid AutomationMarshallerClsid = MakeGuid("{00020424-0000-0000-C000-000000000046}");

// The class a ProgID names; nullopt when it names none.
std::optional<Guid> ClassIdFromProgId(std::string_view prog_id);

// The class factory (or other interface Iid) of a registered class, from its library:
// REGDB_E_CLASSNOTREG for a class without a class key or library path, CO_E_DLLNOTFOUND when the
// library path is not absolute or the library cannot be loaded, CO_E_ERRORINDLL when it lacks
// DllGetClassObject, otherwise the library's answer (CLASS_E_CLASSNOTAVAILABLE when it does not
// serve the class). The library stays loaded until the process ends.
HResult GetClassObject(Guid const& clsid, Guid const& iid, void** out);

// A new object of a registered class, queried for Iid: the errors of GetClassObject, then the
// factory's.
HResult CreateInstance(Guid const& clsid, IUnknown* outer, Guid const& iid, void** out);

template<typename I>
HResult CreateInstance(Guid const& clsid, ComPtr<I>& out)
{
    out.Reset();
    void* raw = nullptr;
    HResult const result = CreateInstance(clsid, nullptr, I::Iid, &raw);
    if (Succeeded(result))
    {
        out = ComPtr<I>::Attach(static_cast<I*>(raw));
    }
    return result;
}

// The entry points of a component library other than DllGetClassObject, called on the library at
// Path as a registration tool does.
enum class LibraryEntry
{
    RegisterServer, // DllRegisterServer
    UnregisterServer, // DllUnregisterServer
    CanUnloadNow, // DllCanUnloadNow
};

// The entry point's result; CO_E_DLLNOTFOUND or CO_E_ERRORINDLL as for GetClassObject.
HResult CallLibraryEntry(std::filesystem::path const& path, LibraryEntry entry);

// The signatures of the entry points, for the loader.
using DllGetClassObjectFunction = HResult (*)(Guid const& clsid, Guid const& iid, void** out);
using DllEntryFunction = HResult (*)();

} // namespace qx::platform

// The four entry points every component library defines (and the only symbols it exports).
extern "C"
{
    __attribute__((visibility("default"))) qx::platform::HResult DllGetClassObject(
        qx::platform::Guid const& clsid,
        qx::platform::Guid const& iid,
        void** out);
    __attribute__((visibility("default"))) qx::platform::HResult DllCanUnloadNow();
    __attribute__((visibility("default"))) qx::platform::HResult DllRegisterServer();
    __attribute__((visibility("default"))) qx::platform::HResult DllUnregisterServer();
}
