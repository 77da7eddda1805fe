// The library's process-wide state, its start-up and its shut-down. The state comes into being in
// one explicit order on the first DllGetClassObject (StartLibrary), not through static
// constructors, and sends nothing over the network; shut-down runs the steps in reverse, stopping
// the gateway sessions' receive threads before anything they use is freed.
//
// Start-up, after the units that only prepare tables and locks:
//   log from the product key ("Debug", "LogDir", file prefix "QxLib_"); the peer query in the
//   address cache; the download pool's prompts; the policies loaded; the five class factories;
//   gQxFolderList from the Shares key (each folder bound to its gateway session, not connected);
//   the synchronizer with the host's wake-up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "automation/handle_table.h"
#include "automation/synchronizer.h"
#include "core/folder_list.h"
#include "core/transfer_prompts.h"
#include "platform/com_base.h"
#include "platform/files.h"

namespace qx::automation
{

// How the library meets its host's windows: the download pool's progress dialog and error box,
// shown on the host's GUI thread, and the wake-up that makes the host pump the synchronizer.
struct HostInteraction
{
    std::shared_ptr<TransferPrompts> Prompts; // null: no dialog, no box
    TQxSynchronizer::WakeUp WakeUp; // empty: the host pumps by hand
    // What the two need until shut-down; let go right after the synchronizer closes.
    std::shared_ptr<void> State;
};

// For hosts without windows (tests, command-line hosts): nothing shown, pumped by hand.
HostInteraction NullHostInteraction(TQxSynchronizer& synchronizer);

struct LibrarySettings
{
    ListingTimings Listing{}; // of the folders the folder list makes
    std::function<HostInteraction(TQxSynchronizer&)> Interaction = NullHostInteraction;
    std::uint32_t MaxHandles = TQxHandleTable::MaxSlots;
    // Starts the user's program for a file (IQxFile.Open) and says what came of it.
    // Tests put a recording launcher here.
    std::function<platform::OpenOutcome(std::filesystem::path const&)> OpenFile = DefaultOpenFile;
    // Asked before another machine's file is fetched to be opened: why OpenFile could open none
    // (nothing when it may). Tests put one beside their launcher.
    std::function<std::optional<std::string>()> MissingOpener = platform::MissingOpener;

    static platform::OpenOutcome DefaultOpenFile(std::filesystem::path const& file);
};

// gQxFolderList: the library's folder list, set at start-up and let go at shut-down. Wrappers
// hold it weakly.
class TQxFolderListSlot
{
public:
    std::shared_ptr<TQxList> Get() const;
    void Set(std::shared_ptr<TQxList> list);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<TQxList> list_;
};

extern TQxFolderListSlot gQxFolderList;

// gQxFilesLock: the lock of IQxFolders.Lock and Unlock, re-entrant for its holder.
extern std::recursive_mutex gQxFilesLock;

// The count behind DllCanUnloadNow: every object of the library holds a ModuleReference on it.
platform::ModuleUsage& LibraryUsage();

// The state that lives from start-up to shut-down.
class TQxLibrary
{
public:
    explicit TQxLibrary(LibrarySettings settings);
    ~TQxLibrary();

    TQxLibrary(TQxLibrary const&) = delete;
    TQxLibrary& operator=(TQxLibrary const&) = delete;

    // The class factory of a CLSID of the type library, null for any other.
    platform::ComPtr<platform::IClassFactory> FactoryOf(platform::Guid const& clsid) const;

    LibrarySettings const& Settings() const
    {
        return settings_;
    }

    TQxHandleTable& Handles()
    {
        return handles_;
    }

    TQxSynchronizer& Synchronizer()
    {
        return synchronizer_;
    }

    // The host interaction's state (HostInteraction::State).
    std::shared_ptr<void> InteractionState;

private:
    LibrarySettings const settings_;
    TQxHandleTable handles_;
    std::vector<std::pair<platform::Guid, platform::ComPtr<platform::IClassFactory>>> factories_;
    TQxSynchronizer synchronizer_;
};

// Starts the library with Settings unless it runs; gives the running state. Thread-safe.
TQxLibrary& StartLibrary(LibrarySettings settings = {});

// The running state; throws std::logic_error when the library has not started (or has stopped).
TQxLibrary& RunningLibrary();

// Shut-down: nothing when the library does not run. The entry points register it to run at
// process exit (before the core's own process-wide objects go); tests call it directly.
void StopLibrary();

} // namespace qx::automation
