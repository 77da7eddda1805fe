#include "automation/library.h"

#include <stdexcept>

#include "automation/qx_file.h"
#include "automation/qx_files.h"
#include "automation/qx_folder.h"
#include "automation/qx_folders.h"
#include "automation/qx_machines.h"
#include "core/download_manager.h"
#include "core/peer_queries.h"
#include "core/policies.h"
#include "core/process_log.h"
#include "platform/files.h"

namespace qx::automation
{

TQxFolderListSlot gQxFolderList;
std::recursive_mutex gQxFilesLock;

namespace
{

// The level of the shut-down lines.
constexpr std::uint16_t FinalizationLogLevel = 8;

std::mutex gLibraryMutex;
std::unique_ptr<TQxLibrary> gLibrary;

template<typename T>
std::pair<platform::Guid, platform::ComPtr<platform::IClassFactory>> FactoryFor(platform::Guid const& clsid)
{
    return { clsid, platform::ClassFactory::Of<T>(LibraryUsage()) };
}

} // namespace

std::shared_ptr<TQxList> TQxFolderListSlot::Get() const
{
    std::scoped_lock lock{ mutex_ };
    return list_;
}

void TQxFolderListSlot::Set(std::shared_ptr<TQxList> list)
{
    std::shared_ptr<TQxList> old;
    {
        std::scoped_lock lock{ mutex_ };
        old = std::exchange(list_, std::move(list));
    }
    // The old list and its folders go here, outside the lock.
}

platform::ModuleUsage& LibraryUsage()
{
    static platform::ModuleUsage usage;
    return usage;
}

HostInteraction NullHostInteraction(TQxSynchronizer&)
{
    return {};
}

platform::OpenOutcome LibrarySettings::DefaultOpenFile(std::filesystem::path const& file)
{
    return platform::OpenFileForUser(file);
}

TQxLibrary::TQxLibrary(LibrarySettings settings)
    : settings_(std::move(settings))
    , handles_(settings_.MaxHandles)
{
    // Automation objects: the class factories in the order of the type library's coclasses.
    // Only QxFolders is registered; the others serve wrappers with nothing behind them.
    factories_.push_back(FactoryFor<TQxFolders>(CLSID_QxFolders));
    factories_.push_back(FactoryFor<TQxFiles>(CLSID_QxFiles));
    factories_.push_back(FactoryFor<TQxFile>(CLSID_QxFile));
    factories_.push_back(FactoryFor<TQxFolder>(CLSID_QxFolder));
    factories_.push_back(FactoryFor<TQxMachines>(CLSID_QxMachines));
}

TQxLibrary::~TQxLibrary() = default;

platform::ComPtr<platform::IClassFactory> TQxLibrary::FactoryOf(platform::Guid const& clsid) const
{
    for (auto const& [id, factory] : factories_)
    {
        if (id == clsid)
        {
            return factory;
        }
    }
    return {};
}

TQxLibrary& StartLibrary(LibrarySettings settings)
{
    std::scoped_lock lock{ gLibraryMutex };
    if (gLibrary)
    {
        return *gLibrary;
    }
    // Peer queries: the transport log from the product key, under the library's file prefix.
    SetTransportLogPrefix(LibraryLogPrefix);
    InitLogFromRegistry();
    // Address resolution: resolutions may ask gateways (only when a download needs them).
    InitPeerQueries();
    // Policies: loaded from the registry.
    {
        std::scoped_lock policies{ gQxPoliciesLock };
        gQxPoliceList.Load();
    }
    // Automation objects: the class factories, then the folder list from the Shares key (each
    // folder bound to the shared session of its gateway, which is made but not connected).
    auto const timings = settings.Listing;
    auto const make_interaction = settings.Interaction;
    auto library = std::make_unique<TQxLibrary>(std::move(settings));
    SetFolderAccessFromPolicies(true);
    gQxFolderList.Set(std::make_shared<TQxList>(timings));
    // Synchronisation and the host's windows: the download pool shows its dialogs through them.
    HostInteraction interaction = make_interaction ? make_interaction(library->Synchronizer()) : HostInteraction{};
    library->InteractionState = std::move(interaction.State);
    library->Synchronizer().SetWakeUp(std::move(interaction.WakeUp));
    // Download pool: shut down by a stop of the library before, if any.
    gQxDownloadManager.Reopen();
    gQxDownloadManager.SetPrompts(std::move(interaction.Prompts));
    gLibrary = std::move(library);
    return *gLibrary;
}

TQxLibrary& RunningLibrary()
{
    std::scoped_lock lock{ gLibraryMutex };
    if (!gLibrary)
    {
        throw std::logic_error("The library is not started");
    }
    return *gLibrary;
}

void StopLibrary()
{
    std::unique_ptr<TQxLibrary> library;
    {
        std::scoped_lock lock{ gLibraryMutex };
        library = std::move(gLibrary);
    }
    if (!library)
    {
        return;
    }
    // Synchronisation: no wake-up any more, queued calls dropped.
    library->Synchronizer().Close();
    gQxDownloadManager.SetPrompts(nullptr);
    library->InteractionState.reset();
    // The gateway sessions' receive threads merge lists into folder entries: they stop before the
    // folders go. The sessions themselves are closed with the transport below.
    for (auto const& client : gQxClients.Clients())
    {
        client->Disconnect();
    }
    // Automation objects: the folder list with every folder and entry.
    gQxFolderList.Set(nullptr);
    SetFolderAccessFromPolicies(false);
    Log(FinalizationLogLevel, "QxFiles.finalization: ENTER");
    Log(FinalizationLogLevel, "QxFiles.finalization: LEAVE");
    // The shared sessions' receive threads have already stopped.
    FinalizeDownloadsAndSessions(FinalizationLogLevel);
    library.reset();
    gQxLog.Set(nullptr);
}

} // namespace qx::automation
