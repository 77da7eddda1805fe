/*
 * Tests the access policy list against the registry below the product key's Permissions. There,
 * ALL holds defaults and per-machine entries, and VaskFolders\<FolderID> keys hold each folder's
 * defaults and per-machine levels. The helpers read and write those keys directly, as another
 * program would, so each test can set up registry state and Load a TQxPoliceList. It then checks
 * GetAccess, what AddRequest, SetAccess and Save store, and which prompts reach the recording
 * sink. ClearPermissions deletes the Permissions key, so table cases start empty. The fixture logs
 * into the sandbox and installs the sink, and its destructor removes both.
 */
#include "core/policies.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process_log.h"
#include "platform/registry.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using platform::RegistryKey;
using enum TQxPolAccess;

constexpr char const* Folder1 = "{ABCDEF11-2222-4333-8444-555555555555}";
constexpr char const* Folder2 = "{22222222-3333-4444-8555-666666666666}";
constexpr char const* Machine1 = "{A1A1A1A1-0000-4000-8000-000000000001}";
constexpr char const* Machine2 = "{A1A1A1A1-0000-4000-8000-000000000002}";
constexpr char const* Machine3 = "{A1A1A1A1-0000-4000-8000-000000000003}";
// Lower-case forms of Machine1 and Folder1, used to check that identifiers match ignoring case.
constexpr char const* Machine1Lower = "{a1a1a1a1-0000-4000-8000-000000000001}";
constexpr char const* Folder1Lower = "{abcdef11-2222-4333-8444-555555555555}";

// Every relative path below is appended to this, e.g. Root + FolderPath(Folder1) names the
// folder's key.
std::string const Root = std::string{ platform::ProductKeyPath } + "\\Permissions\\";

std::string FolderPath(std::string const& folder)
{
    return "VaskFolders\\" + folder;
}

// The scope is "ALL" or a folder path, e.g. MachinePath(FolderPath(Folder1), Machine1) gives
// "VaskFolders\\<Folder1>\\<Machine1>".
std::string MachinePath(std::string const& scope, std::string const& machine)
{
    return scope + "\\" + machine;
}

// The registry as QxExplorer (or anyone else) sees it: direct reads and writes below Permissions.
RegistryKey Key(std::string const& relative)
{
    // Every write helper goes through here, so a key that cannot be opened is reported together
    // with its relative path.
    auto key = RegistryKey::Open(Root + relative, true);
    EXPECT_TRUE(key.has_value()) << relative;
    return *key;
}

void WriteLevel(std::string const& relative, std::string_view name, TQxPolAccess level)
{
    // Levels are stored as 32-bit integers holding the enum's value.
    EXPECT_TRUE(Key(relative).WriteInteger(name, static_cast<std::int32_t>(level)));
}

// Gives nullopt when the key or value is missing or does not read as an integer, so tests can tell
// "never written" from any level.
std::optional<std::int32_t> StoredNumber(std::string const& relative, std::string_view name)
{
    auto const key = RegistryKey::OpenReadOnly(Root + relative);
    if (!key)
    {
        return std::nullopt;
    }
    auto const value = key->ReadInteger(name);
    return value.Ok() ? std::optional<std::int32_t>(value.Value) : std::nullopt;
}

std::optional<std::string> StoredText(std::string const& relative, std::string_view name)
{
    auto const key = RegistryKey::OpenReadOnly(Root + relative);
    if (!key)
    {
        return std::nullopt;
    }
    auto const value = key->ReadString(name);
    return value.Ok() ? std::optional<std::string>(value.Value) : std::nullopt;
}

// Wraps a level in the same optional type StoredNumber returns, so the two compare directly.
std::optional<std::int32_t> Number(TQxPolAccess level)
{
    return static_cast<std::int32_t>(level);
}

// The registry lists keys sorted by name; memory keeps the order of arrival.
TQxPoliceMachinesCollection Sorted(TQxPoliceMachinesCollection machines)
{
    // Sorting by MachineId makes lists built in different orders compare equal.
    std::ranges::sort(machines.Items, {}, &TQxPoliceMachineItem::MachineId);
    return machines;
}

// Folders are sorted by FolderID, and so are the machines within each folder.
TQxPoliceFoldersCollection Sorted(TQxPoliceFoldersCollection folders)
{
    std::ranges::sort(folders.Items, {}, &TQxPoliceFolderItem::FolderID);
    for (auto& folder : folders.Items)
    {
        folder.Machines = Sorted(folder.Machines);
    }
    return folders;
}

// Each case starts from a registry without the Permissions key.
void ClearPermissions()
{
    auto product = RegistryKey::Open(platform::ProductKeyPath, true);
    ASSERT_TRUE(product.has_value());
    product->DeleteSubkey("Permissions");
}

// Keeps each prompt in the order it arrived, so tests can compare the whole sequence at once.
class RecordingSink : public PolicyPromptSink
{
public:
    void PostPolicyRequest(TQxPolicyRequest request) override
    {
        Requests.push_back(std::move(request));
    }

    std::vector<TQxPolicyRequest> Requests;
};

class PoliciesTest : public ::testing::Test
{
protected:
    PoliciesTest()
    {
        fs::create_directory(log_folder_);
        InitLog(9, log_folder_.string());
        // Registers the recording sink, so prompts posted by AddRequest land in sink_->Requests.
        SetPolicyPromptSink(sink_);
    }

    ~PoliciesTest() override
    {
        // Detached before the fixture goes, so later tests post no prompts into this sink.
        SetPolicyPromptSink(nullptr);
        gQxLog.Set(nullptr);
    }

    // Concatenates every file in the log folder; tests search the result with find, so a substring
    // of a line is enough here.
    std::string LogText() const
    {
        std::string text;
        for (auto const& entry : fs::directory_iterator(log_folder_))
        {
            text += test::ReadFile(entry.path());
        }
        return text;
    }

    test::Sandbox sandbox_;
    fs::path const log_folder_ = sandbox_.Root() / "logs";
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// What the registry holds before a look-up (every level of the kind asked for), the look-up,
// and its result.
struct AccessCase
{
    char const* Name;
    // The "Default ... Access" value in ALL for the kind asked for.
    std::optional<TQxPolAccess> AllDefault{};
    std::optional<TQxPolAccess> AllMachine{}; // Machine1's entry in "ALL"
    bool FolderKey = false; // a key for Folder1, also without levels
    std::optional<TQxPolAccess> FolderDefault{};
    std::optional<TQxPolAccess> FolderMachine{}; // Machine1's entry in Folder1
    bool Collaboration = false;
    char const* FolderId = Folder1;
    char const* MachineId = Machine1;
    // paAllowed unless the case says otherwise.
    TQxPolAccess Expected = paAllowed;
};

// The cases show the look-up order. When Folder1 has a key, its machine entry wins, then its
// default, then the starting defaults (read paAllowed, collaboration paPrompt); ALL is not
// consulted. Without a folder key, ALL's machine entry wins over ALL's default, then the starting
// defaults apply.
TEST_F(PoliciesTest, GetAccessFollowsTheFolderEntryElseAll)
{
    AccessCase const cases[] = {
        { .Name = "empty registry, read", .Expected = paAllowed },
        { .Name = "empty registry, collaboration", .Collaboration = true, .Expected = paPrompt },
        { .Name = "no folder entry: ALL default", .AllDefault = paDenied, .Expected = paDenied },
        { .Name = "no folder entry: ALL machine entry", .AllMachine = paPending, .Expected = paPending },
        { .Name = "ALL entry over ALL default",
          .AllDefault = paDenied,
          .AllMachine = paAllowed,
          .Collaboration = true,
          .Expected = paAllowed },
        { .Name = "folder default stricter than ALL",
          .AllMachine = paAllowed,
          .FolderDefault = paDenied,
          .Expected = paDenied },
        { .Name = "folder default looser than ALL",
          .AllDefault = paDenied,
          .AllMachine = paDenied,
          .FolderDefault = paAllowed,
          .Expected = paAllowed },
        { .Name = "folder entry over folder default",
          .FolderDefault = paAllowed,
          .FolderMachine = paPending,
          .Expected = paPending },
        { .Name = "folder entry looser than all else",
          .AllDefault = paDenied,
          .AllMachine = paDenied,
          .FolderDefault = paDenied,
          .FolderMachine = paAllowed,
          .Collaboration = true,
          .Expected = paAllowed },
        { .Name = "folder key without levels: the starting defaults, not ALL's",
          .AllDefault = paDenied,
          .FolderKey = true,
          .Expected = paAllowed },
        { .Name = "another folder's entry plays no part",
          .AllDefault = paDenied,
          .FolderDefault = paAllowed,
          .FolderMachine = paAllowed,
          .FolderId = Folder2,
          .Expected = paDenied },
        { .Name = "another machine takes the folder default",
          .FolderDefault = paPending,
          .FolderMachine = paDenied,
          .MachineId = Machine2,
          .Expected = paPending },
        { .Name = "identifiers match ignoring case",
          .AllMachine = paAllowed,
          .FolderMachine = paDenied,
          .Collaboration = true,
          .FolderId = Folder1Lower,
          .MachineId = Machine1Lower,
          .Expected = paDenied },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ClearPermissions();
        // The case's kind chooses which pair of value names is written, so one table covers both
        // read and collaboration.
        std::string_view const level_name = c.Collaboration ? "Collaboration Access" : "Read Access";
        std::string_view const default_name = c.Collaboration ? "Default Collaboration Access" : "Default Read Access";
        if (c.AllDefault)
        {
            WriteLevel("ALL", default_name, *c.AllDefault);
        }
        if (c.AllMachine)
        {
            WriteLevel(MachinePath("ALL", Machine1), level_name, *c.AllMachine);
        }
        // Any folder data first creates the folder key with a FolderName, so FolderKey alone
        // yields a folder without levels.
        if (c.FolderKey || c.FolderDefault || c.FolderMachine)
        {
            Key(FolderPath(Folder1)).WriteString("FolderName", "Music");
        }
        if (c.FolderDefault)
        {
            WriteLevel(FolderPath(Folder1), default_name, *c.FolderDefault);
        }
        if (c.FolderMachine)
        {
            WriteLevel(MachinePath(FolderPath(Folder1), Machine1), level_name, *c.FolderMachine);
        }

        // A fresh list per case, loaded after the writes, so GetAccess works only from what Load
        // read.
        TQxPoliceList list;
        list.Load();
        EXPECT_EQ(list.GetAccess(c.FolderId, c.MachineId, c.Collaboration), c.Expected);
    }
}

struct RequestCase
{
    char const* Name;
    std::optional<TQxPolAccess> AllDefaultRead;
    std::optional<TQxPolAccess> AllDefaultCollaboration;
    bool Collaboration;
    // Whether the AddRequest call must post a prompt to the sink.
    bool Prompts;
};

// For a new folder and machine, AddRequest copies ALL's defaults, or the starting ones, into both
// the folder's defaults and the new machine entry. It prompts only when the level for the kind
// asked is paPrompt: e.g. read under ALL's paPrompt prompts, and collaboration paDenied is stored
// as it is.
TEST_F(PoliciesTest, AddRequestStoresTheNewEntriesAndPromptsWhenTheLevelAsks)
{
    RequestCase const cases[] = {
        { "collaboration under the starting defaults", {}, {}, true, true },
        { "read under the starting defaults", {}, {}, false, false },
        { "read where ALL says ask", paPrompt, paDenied, false, true },
        { "collaboration where ALL allows", {}, paAllowed, true, false },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ClearPermissions();
        sink_->Requests.clear();
        if (c.AllDefaultRead)
        {
            WriteLevel("ALL", "Default Read Access", *c.AllDefaultRead);
        }
        if (c.AllDefaultCollaboration)
        {
            WriteLevel("ALL", "Default Collaboration Access", *c.AllDefaultCollaboration);
        }
        TQxPoliceList list;
        list.Load();
        // The starting defaults as these cases expect them: read paAllowed, collaboration
        // paPrompt.
        auto const read = c.AllDefaultRead.value_or(paAllowed);
        auto const collaboration = c.AllDefaultCollaboration.value_or(paPrompt);

        list.AddRequest(Folder1, "Music", Machine1, "PC-ANA", "ana", c.Collaboration);

        std::string const folder = FolderPath(Folder1);
        std::string const machine = MachinePath(folder, Machine1);
        EXPECT_EQ(StoredText(folder, "FolderName"), "Music");
        EXPECT_EQ(StoredNumber(folder, "Default Read Access"), Number(read));
        EXPECT_EQ(StoredNumber(folder, "Default Collaboration Access"), Number(collaboration));
        EXPECT_EQ(StoredText(machine, "ComputerName"), "PC-ANA");
        EXPECT_EQ(StoredText(machine, "UserID"), "ana");
        EXPECT_EQ(StoredNumber(machine, "Read Access"), Number(read));
        EXPECT_EQ(StoredNumber(machine, "Collaboration Access"), Number(collaboration));
        EXPECT_EQ(list.GetAccess(Folder1, Machine1, c.Collaboration), c.Collaboration ? collaboration : read);

        std::vector<TQxPolicyRequest> expected;
        if (c.Prompts)
        {
            expected.push_back({ Machine1, "PC-ANA", "ana", Folder1, "Music" });
        }
        EXPECT_EQ(sink_->Requests, expected);

        // The same machine again (in other letters): nothing is filed again, and a level that
        // asks asks again (the sink asks the owner once).
        list.AddRequest(Folder1Lower, "Renamed", Machine1Lower, "PC-OTHER", "other", c.Collaboration);
        if (c.Prompts)
        {
            expected.push_back({ Machine1Lower, "PC-OTHER", "other", Folder1Lower, "Renamed" });
        }
        EXPECT_EQ(sink_->Requests, expected);
        // The existing entry keeps its ComputerName; the identifiers that differ only in case
        // leave exactly one folder and one machine entry.
        EXPECT_EQ(StoredText(machine, "ComputerName"), "PC-ANA");
        EXPECT_EQ(list.Folders().Items.size(), 1u);
        EXPECT_EQ(list.Folders().Items[0].Machines.Items.size(), 1u);
    }
}

// A joiner logs on for browsing first: that files collaboration at paPrompt without asking. Its
// collaboration request that follows finds the entry and asks; once the owner answered, nothing.
TEST_F(PoliciesTest, ACollaborationRequestAfterABrowseRequestAsks)
{
    ClearPermissions();
    TQxPoliceList list;
    list.Load();
    list.AddRequest(Folder1, "Music", Machine1, "PC-ANA", "ana", false);
    EXPECT_TRUE(sink_->Requests.empty());

    list.AddRequest(Folder1, "Music", Machine1, "PC-ANA", "ana", true);
    EXPECT_EQ(sink_->Requests, (std::vector<TQxPolicyRequest>{ { Machine1, "PC-ANA", "ana", Folder1, "Music" } }));

    // Sets both the read and the collaboration level; once both are paAllowed, neither kind
    // prompts, so the count stays at one.
    list.SetAccessBoth(Folder1, Machine1, paAllowed, paAllowed);
    list.AddRequest(Folder1, "Music", Machine1, "PC-ANA", "ana", true);
    list.AddRequest(Folder1, "Music", Machine1, "PC-ANA", "ana", false);
    EXPECT_EQ(sink_->Requests.size(), 1u);
}

// Two round trips. AddRequest and SetAccessBoth write entry by entry, so a fresh Load must already
// see the same lists. Then, from an empty registry, one Save of the original must store all of it
// again.
TEST_F(PoliciesTest, SaveThenLoadGivesTheSameList)
{
    WriteLevel("ALL", "Default Read Access", paPending);
    WriteLevel("ALL", "Default Collaboration Access", paDenied);
    // Machine3 is in ALL with only a ComputerName, so its default read level comes out as the
    // starting paAllowed rather than ALL's paPending.
    Key(MachinePath("ALL", Machine3)).WriteString("ComputerName", "PC-3");
    TQxPoliceList original;
    original.Load();
    original.AddRequest(Folder1, "Music", Machine1, "PC-1", "one", true);
    original.AddRequest(Folder1, "Music", Machine2, "PC-2", "two", false);
    original.AddRequest(Folder2, "Photos", Machine1, "PC-1", "one", false);
    original.SetAccessBoth(Folder1, Machine2, paDisabled, paAllowed);

    // What the entry-by-entry writes stored, and then what one whole Save stores.
    TQxPoliceList reloaded;
    reloaded.Load();
    EXPECT_EQ(Sorted(reloaded.AllMachines()), Sorted(original.AllMachines()));
    EXPECT_EQ(Sorted(reloaded.Folders()), Sorted(original.Folders()));

    ClearPermissions();
    original.Save();
    TQxPoliceList loaded;
    loaded.Load();

    EXPECT_EQ(Sorted(loaded.AllMachines()), Sorted(original.AllMachines()));
    EXPECT_EQ(Sorted(loaded.Folders()), Sorted(original.Folders()));
    ASSERT_EQ(loaded.Folders().Items.size(), 2u);
    EXPECT_EQ(loaded.GetAccess(Folder1, Machine2, false), paDisabled);
    EXPECT_EQ(loaded.GetAccess(Folder1, Machine2, true), paAllowed);
    EXPECT_EQ(loaded.GetAccess(Folder2, Machine1, true), paDenied); // copied from ALL
    EXPECT_EQ(loaded.GetDefaultAccess(Machine3, false), paAllowed); // its entry's starting level
    // Machine2 has no entry in ALL, so ALL's default read level applies.
    EXPECT_EQ(loaded.GetDefaultAccess(Machine2, false), paPending);
}

// QxExplorer edits the same keys while QxServer runs: the server's writes must not undo them.
TEST_F(PoliciesTest, WritesTouchOnlyTheEntryThatChanged)
{
    std::string const folder = FolderPath(Folder1);
    for (auto const* machine : { Machine1, Machine2 })
    {
        WriteLevel(MachinePath(folder, machine), "Read Access", paAllowed);
        WriteLevel(MachinePath(folder, machine), "Collaboration Access", paPrompt);
    }
    // Loaded before the other program's edits below, so the list in memory does not know them.
    TQxPoliceList list;
    list.Load();

    // Edits by the other program after the server loaded.
    WriteLevel(MachinePath(folder, Machine2), "Read Access", paDenied);
    WriteLevel(MachinePath(folder, Machine1), "Collaboration Access", paDisabled);
    WriteLevel(folder, "Default Read Access", paDenied);
    std::string const new_folder = FolderPath(Folder2);
    Key(new_folder).WriteString("FolderName", "Named elsewhere");
    WriteLevel(new_folder, "Default Collaboration Access", paAllowed);
    WriteLevel(MachinePath(new_folder, Machine3), "Read Access", paDenied);

    // Changes only Machine1's read level; its collaboration level, Machine2's read level and the
    // folder default written afterwards by the other program stay as they are.
    list.SetAccess(Folder1, Machine1, false, paPending);
    list.SetAccess(Folder1, Machine3, false, paPending); // no such entry: nothing happens
    list.SetAccess(Folder2, Machine1, false, paPending); // no such folder: nothing happens
    list.AddRequest(Folder1, "Music", Machine3, "PC-3", "three", true);
    // Folder2 exists in the registry but not in the loaded list. AddRequest keeps every value
    // already there and only adds the missing ones: the starting paAllowed as Default Read Access,
    // and UserID for Machine3.
    list.AddRequest(Folder2, "Photos", Machine3, "PC-3", "three", false);

    EXPECT_EQ(StoredNumber(MachinePath(folder, Machine1), "Read Access"), Number(paPending));
    EXPECT_EQ(StoredNumber(MachinePath(folder, Machine1), "Collaboration Access"), Number(paDisabled));
    EXPECT_EQ(StoredNumber(MachinePath(folder, Machine2), "Read Access"), Number(paDenied));
    EXPECT_EQ(StoredNumber(folder, "Default Read Access"), Number(paDenied));
    EXPECT_EQ(StoredText(MachinePath(folder, Machine3), "ComputerName"), "PC-3");
    // Adding Machine3 creates its own key and nothing nested below it.
    EXPECT_FALSE(RegistryKey::OpenReadOnly(Root + MachinePath(folder, Machine3))->SubkeyExists(Machine1));
    // The folder and machine entries that the other program created keep their values; only
    // what was missing is added.
    EXPECT_EQ(StoredText(new_folder, "FolderName"), "Named elsewhere");
    EXPECT_EQ(StoredNumber(new_folder, "Default Collaboration Access"), Number(paAllowed));
    EXPECT_EQ(StoredNumber(new_folder, "Default Read Access"), Number(paAllowed));
    EXPECT_EQ(StoredNumber(MachinePath(new_folder, Machine3), "Read Access"), Number(paDenied));
    EXPECT_EQ(StoredText(MachinePath(new_folder, Machine3), "UserID"), "three");
}

// Integers outside the level range count as paDenied, and zero reads as paDisabled. A string or
// binary value counts as absent, so the starting read level paAllowed applies.
TEST_F(PoliciesTest, StoredLevelsOutsideTheRangeRefuseAndOtherTypesReadAsAbsent)
{
    std::string const machine = MachinePath(FolderPath(Folder1), Machine1);
    struct
    {
        char const* Name;
        void (*Store)(RegistryKey&, std::string_view);
        TQxPolAccess Expected; // the starting level (read paAllowed) when the value does not count
    } const cases[] = {
        { "five", [](RegistryKey& k, std::string_view n) { k.WriteInteger(n, 5); }, paDenied },
        { "minus one", [](RegistryKey& k, std::string_view n) { k.WriteInteger(n, -1); }, paDenied },
        { "zero", [](RegistryKey& k, std::string_view n) { k.WriteInteger(n, 0); }, paDisabled },
        { "text", [](RegistryKey& k, std::string_view n) { k.WriteString(n, "1"); }, paAllowed },
        { "binary",
          [](RegistryKey& k, std::string_view n) {
              k.WriteBinary(n, { 1, 0, 0, 0 });
          },
          paAllowed },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ClearPermissions();
        auto all = Key("ALL");
        c.Store(all, "Default Read Access");
        auto entry = Key(machine);
        c.Store(entry, "Read Access");
        TQxPoliceList list;
        list.Load();
        // Machine2 has no entry, so this checks ALL's default; the next check uses the folder's
        // machine entry, and both must give the same level.
        EXPECT_EQ(list.GetDefaultAccess(Machine2, false), c.Expected);
        EXPECT_EQ(list.GetAccess(Folder1, Machine1, false), c.Expected);
    }
    // A value that is not an integer is logged with its name and the full key path.
    EXPECT_NE(LogText().find("\"Read Access\" of \"" + Root + machine + "\" is not a number"), std::string::npos);
}

TEST_F(PoliciesTest, LoadSkipsKeysNotNamedByGuidsAndNeverFails)
{
    std::string const folder = FolderPath(Folder1);
    // Keys named "not-a-guid", "Music" and "{A1A1A1A1}" are all skipped, each with a log line;
    // only full braced identifiers load.
    WriteLevel(MachinePath("ALL", "not-a-guid"), "Read Access", paDenied);
    WriteLevel(MachinePath("ALL", Machine1), "Read Access", paDenied);
    WriteLevel(MachinePath(FolderPath("Music"), Machine1), "Read Access", paDenied);
    WriteLevel(MachinePath(folder, "{A1A1A1A1}"), "Read Access", paDenied);
    WriteLevel(MachinePath(folder, Machine2), "Read Access", paPending);

    TQxPoliceList list;
    list.Load();
    ASSERT_EQ(list.AllMachines().Items.size(), 1u);
    EXPECT_EQ(list.AllMachines().Items[0].MachineId, Machine1);
    ASSERT_EQ(list.Folders().Items.size(), 1u);
    EXPECT_EQ(list.Folders().Items[0].FolderID, Folder1);
    ASSERT_EQ(list.Folders().Items[0].Machines.Items.size(), 1u);
    // A valid sibling of a skipped key still loads with its level.
    EXPECT_EQ(list.GetAccess(Folder1, Machine2, false), paPending);
    std::string const log = LogText();
    EXPECT_NE(log.find("QxPolicies.LoadMachines: skipped key \"not-a-guid\""), std::string::npos);
    EXPECT_NE(log.find("QxPolicies.Load: skipped key \"Music\" (not a FolderID)"), std::string::npos);
    EXPECT_NE(log.find("QxPolicies.LoadMachines: skipped key \"{A1A1A1A1}\""), std::string::npos);

    // A registry that cannot be opened at all: the list keeps its defaults.
    fs::path const blocker = sandbox_.Root() / "blocker";
    std::ofstream{ blocker } << "a file where the configuration folder should be";
    ::setenv("XDG_CONFIG_HOME", (blocker / "config").c_str(), 1);
    // Reloading an already loaded list drops what it held: the lists are empty afterwards.
    list.Load();
    ::setenv("XDG_CONFIG_HOME", sandbox_.Environment().at("XDG_CONFIG_HOME").c_str(), 1);
    EXPECT_TRUE(list.Folders().Items.empty());
    EXPECT_TRUE(list.AllMachines().Items.empty());
    EXPECT_EQ(list.GetAccess(Folder1, Machine1, true), paPrompt);
    EXPECT_NE(LogText().find("QxPolicies.Load: cannot open"), std::string::npos);
}

TEST_F(PoliciesTest, ARequestWithAnOverLongNameIsRefusedAndKeepsNothing)
{
    // One byte over the limit and exactly at it, for each of the three names.
    std::string const long_name(MaxRequestTextLength + 1, 'n');
    std::string const longest(MaxRequestTextLength, 'n');
    struct Case
    {
        char const* Name;
        std::string FolderName;
        std::string ComputerName;
        std::string UserID;
    };
    Case const cases[] = {
        { "the folder's name", long_name, "PC-1", "one" },
        { "the computer's name", "Music", long_name, "one" },
        { "the user's name", "Music", "PC-1", long_name },
    };
    TQxPoliceList list;
    list.Load();
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Any single over-long name refuses the whole request: false, nothing in memory or in the
        // registry, and no prompt.
        EXPECT_FALSE(list.AddRequest(Folder1, c.FolderName, Machine1, c.ComputerName, c.UserID, true));
        EXPECT_TRUE(list.Folders().Items.empty());
        EXPECT_FALSE(RegistryKey::OpenReadOnly(Root + "VaskFolders")->SubkeyExists(Folder1));
        EXPECT_TRUE(sink_->Requests.empty());
    }
    EXPECT_NE(
        LogText().find("QxPolicies.AddRequest: refused the request of MachineID=\"" + std::string{ Machine1 }),
        std::string::npos);
    // Names of the longest length are filed as they are.
    EXPECT_TRUE(list.AddRequest(Folder1, longest, Machine1, longest, longest, true));
    EXPECT_EQ(StoredText(MachinePath(FolderPath(Folder1), Machine1), "ComputerName"), longest);
    EXPECT_EQ(sink_->Requests.size(), 1u);
}

TEST_F(PoliciesTest, MachinesNewToAFolderAreFiledWithinTheBoundsCountingWhatTheRegistryHeld)
{
    // An entry the owner made (QxExplorer writes the registry) counts like any other.
    WriteLevel(MachinePath(FolderPath(Folder2), Machine3), "Read Access", paAllowed);
    TQxPoliceList list;
    list.Load();
    // The bounds cap a folder's machine entries and the entries across all folders, and they count
    // entries that were already in the registry.
    TQxRequestBounds const bounds{ .MachinesPerFolder = 1, .Machines = 2 };
    EXPECT_TRUE(list.AddRequest(Folder1, "Music", Machine1, "PC-1", "one", true, bounds));
    std::size_t const prompts = sink_->Requests.size();
    // Beyond the folder's bound, and beyond the bound in all for a folder not filed yet.
    EXPECT_FALSE(list.AddRequest(Folder1, "Music", Machine2, "PC-2", "two", true, bounds));
    // Folder2 already holds Machine3 from the registry, so a second machine exceeds the per-folder
    // bound of 1.
    EXPECT_FALSE(list.AddRequest(Folder2, "Photos", Machine2, "PC-2", "two", true, bounds));
    TQxRequestBounds const roomy{ .MachinesPerFolder = 5, .Machines = 2 };
    // Even with room in the folder, the entries Machine3 in Folder2 and Machine1 in Folder1
    // already reach the total of 2, so a third is refused.
    EXPECT_FALSE(list.AddRequest(Folder2, "Photos", Machine1, "PC-1", "one", true, roomy));
    EXPECT_EQ(sink_->Requests.size(), prompts);
    EXPECT_FALSE(RegistryKey::OpenReadOnly(Root + FolderPath(Folder1))->SubkeyExists(Machine2));
    EXPECT_FALSE(RegistryKey::OpenReadOnly(Root + FolderPath(Folder2))->SubkeyExists(Machine1));
    EXPECT_NE(
        LogText().find("QxPolicies.AddRequest: refused the request of MachineID=\"" + std::string{ Machine2 }),
        std::string::npos);
    // Machines filed go on asking; the prompt says so again.
    EXPECT_TRUE(list.AddRequest(Folder1, "Music", Machine1, "PC-1", "one", true, bounds));
    EXPECT_TRUE(list.AddRequest(Folder2, "Photos", Machine3, "PC-3", "three", false, bounds));
    EXPECT_EQ(sink_->Requests.size(), prompts + 1);
}

TEST_F(PoliciesTest, RequestsThatCannotNameKeysOrFindNoWindowAreLoggedAndDropped)
{
    TQxPoliceList list;
    list.Load();
    // A FolderID with a backslash and ".." would name a key outside the folder's own; like the
    // MachineID "x\\y" below, it is ignored, with nothing stored and no prompt.
    list.AddRequest("..\\ALL", "Music", Machine1, "PC-1", "one", true);
    list.AddRequest(Folder1, "Music", "x\\y", "PC-1", "one", true);
    EXPECT_TRUE(list.Folders().Items.empty());
    EXPECT_FALSE(RegistryKey::OpenReadOnly(Root + "VaskFolders")->SubkeyExists(Folder1));
    EXPECT_TRUE(sink_->Requests.empty());
    EXPECT_NE(LogText().find("QxPolicies.AddRequest: ignored the request of MachineID=\"x\\y\""), std::string::npos);

    // Without a sink, a request that would prompt is logged as dropped, and the former sink
    // receives nothing.
    SetPolicyPromptSink(nullptr);
    list.AddRequest(Folder1, "Music", Machine1, "PC-1", "one", true);
    EXPECT_TRUE(sink_->Requests.empty());
    EXPECT_NE(
        LogText().find(
            "QxPolicies.PostPolicyRequest: no window takes the request of MachineID=\"" + std::string{ Machine1 } +
            "\" for FolderID=\"" + Folder1 + "\"; dropped"),
        std::string::npos);
}

} // namespace
} // namespace qx
