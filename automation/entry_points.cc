// The four exports of libqxlib.so. The library starts on the first DllGetClassObject and shuts
// down at process exit (the class store keeps component libraries loaded until then); its windows
// are Qt's when the host runs a Qt application.
#include <cstdlib>
#include <mutex>

#include "automation/host_windows.h"
#include "automation/library.h"
#include "automation/qxlib_interfaces.h"
#include "platform/class_store.h"
#include "platform/module.h"

using namespace qx::platform;
using qx::automation::CLSID_QxFolders;
namespace automation = qx::automation;

namespace
{

void StopAtExit()
{
    qx::automation::StopLibrary();
}

ClassRegistration QxFoldersRegistration()
{
    return ClassRegistration{
        .Clsid = CLSID_QxFolders,
        .ClassName = std::string(qx::automation::QxFoldersClassName),
        .LibraryPath = ModuleFilePath(reinterpret_cast<void const*>(&DllRegisterServer)),
        .ThreadingModel = std::string(qx::automation::QxFoldersThreadingModel),
        .ProgId = std::string(qx::automation::QxFoldersProgId),
    };
}

// The type library and its interfaces, with the help strings it gives them.
TypeLibraryRegistration QxLibTypeLibrary()
{
    return TypeLibraryRegistration{
        .LibId = automation::LIBID_QxLib,
        .Version = std::string(automation::QxLibVersion),
        .Locale = automation::QxLibLocale,
        .HelpString = std::string(automation::QxLibHelpString),
        .LibraryPath = ModuleFilePath(reinterpret_cast<void const*>(&DllRegisterServer)),
        .Interfaces = {
            { automation::IQxFolders::Iid, "IQxFolders", "Dispatch interface for QxFolders Object" },
            { automation::IQxFoldersEvents::Iid, "IQxFoldersEvents", "Events interface for QxFolders Object" },
            { automation::IQxFile::Iid, "IQxFile", "" },
            { automation::IQxFiles::Iid, "IQxFiles", "" },
            { automation::IQxFolder::Iid, "IQxFolder", "Dispatch interface for IQxFolder Object" },
            { automation::IQxMachines::Iid, "IQxMachines", "" },
        },
    };
}

} // namespace

HResult DllGetClassObject(Guid const& clsid, Guid const& iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    try
    {
        static std::once_flag exit_hook;
        auto& library = qx::automation::StartLibrary({ .Interaction = qx::automation::QtHostInteraction });
        // Registered after the core's process-wide objects were constructed, so it runs before
        // they are destroyed.
        std::call_once(exit_hook, [] { std::atexit(StopAtExit); });
        auto const factory = library.FactoryOf(clsid);
        if (!factory)
        {
            return CLASS_E_CLASSNOTAVAILABLE;
        }
        return factory->QueryInterface(iid, out);
    }
    catch (...)
    {
        // A start-up that fails makes the creation fail; nothing crosses into the host.
        return E_UNEXPECTED;
    }
}

HResult DllCanUnloadNow()
{
    return qx::automation::LibraryUsage().CanUnloadNow();
}

HResult DllRegisterServer()
{
    return RegisterClass(QxFoldersRegistration()) && RegisterTypeLibrary(QxLibTypeLibrary()) ? S_OK : E_FAIL;
}

HResult DllUnregisterServer()
{
    bool const class_gone = UnregisterClass(CLSID_QxFolders);
    bool const library_gone = UnregisterTypeLibrary(QxLibTypeLibrary());
    return class_gone && library_gone ? S_OK : E_FAIL;
}
