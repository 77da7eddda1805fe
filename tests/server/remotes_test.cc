/*
 * Tests the server's store of remote-folder registrations against a sandboxed registry, along with
 * the way prompts for access requests are posted and answered. Each test gets a fixture that sends
 * the process log, at level 9, to a folder in the sandbox and installs one RecordingSink as both
 * the policy and the remote prompt sink; the fixture's destructor detaches both sinks and the log.
 * Items are filled, saved through a collection or on their own, and then loaded into a second
 * collection, so every check reads what the registry really holds. A broken XDG_CONFIG_HOME stands
 * in for a registry that cannot be opened, and tests restore it before they read again.
 */
#include "server/remotes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using platform::RegistryType;

// Braced ids that Load accepts as FolderIDs. FolderA and FolderB differ only in their last group,
// so a lookup that matched on a prefix would confuse them.
constexpr char const* FolderA = "{C0FFEE00-1111-4222-8333-444444444444}";
constexpr char const* FolderB = "{C0FFEE00-1111-4222-8333-555555555555}";
// Machine ids: Owner is written into every filled item and, in the gate test, acts as a second
// asking machine; Requester is the machine that asks for access.
constexpr char const* Owner = "{0A0B0C0D-0000-4000-8000-00000000000A}";
constexpr char const* Requester = "{0A0B0C0D-0000-4000-8000-00000000000B}";

// Ends in a backslash, so Root + id is the full key path of one registration. Saves and the
// expected log lines build their paths the same way.
std::string const Root = std::string{ platform::ProductKeyPath } + "\\Remotes\\";

RegistryKey Key(std::string const& relative)
{
    // Opening for writing also creates the key: MalformedKeys makes "Not a folder" and FolderB
    // this way. A failed open is recorded with the relative path before the value is taken.
    auto key = RegistryKey::Open(Root + relative, true);
    EXPECT_TRUE(key.has_value()) << relative;
    return *key;
}

// Every property of an item, for whole-item comparisons.
std::vector<std::string> Fields(TQxRemoteFolderItem const& item)
{
    // Flags are turned into words so that a failing comparison prints readable values. The fixed
    // order lets two items compare as whole vectors.
    return {
        item.Id(),
        item.Name(),
        item.Owner(),
        item.ComputerName(),
        item.UserID(),
        std::to_string(item.ActiveLogonMethod()),
        item.ActivePassword(),
        item.ActiveCertificate(),
        std::to_string(item.PassiveLogonMethod()),
        item.PassivePassword(),
        item.PassiveCertificate(),
        item.Workflow() ? "workflow" : "plain",
        item.Attributes(),
        item.Allowed() ? "allowed" : "not allowed",
    };
}

// Gives every property a value other than its default, so round trips and Modified checks cover
// each field. The active and passive passwords and certificates differ, so CheckCredentials can
// tell the two kinds apart.
void Fill(TQxRemoteFolderItem& item, std::string const& id, std::string const& name)
{
    item.SetId(id);
    item.SetName(name);
    item.SetOwner(Owner);
    item.SetComputerName("PC-OWNER");
    item.SetUserID("owner");
    item.SetActiveLogonMethod(2);
    item.SetActivePassword("QWxhZGRpbjpvcGVu");
    item.SetActiveCertificate("ACTIVE-CERT");
    item.SetPassiveLogonMethod(1);
    item.SetPassivePassword("cGFzc2l2ZQ==");
    item.SetPassiveCertificate("PASSIVE-CERT");
    item.SetWorkflow(true);
    item.SetAttributes("Status=Open;Owner");
    item.SetAllowed(true);
}

// Records every posted request, in order, with policy and remote requests kept apart, so tests can
// compare exactly what reached the window.
class RecordingSink
    : public PolicyPromptSink
    , public RemotePromptSink
{
public:
    void PostPolicyRequest(TQxPolicyRequest request) override
    {
        Policy.push_back(std::move(request));
    }

    void PostRemoteRequest(TQxPolicyRequest request) override
    {
        Remote.push_back(std::move(request));
    }

    std::vector<TQxPolicyRequest> Policy;
    std::vector<TQxPolicyRequest> Remote;
};

class RemotesTest : public ::testing::Test
{
protected:
    // The log and both sinks are set before any test body runs, so the lines written by Load, Save
    // and the prompts can be found later with LogText.
    RemotesTest()
    {
        fs::create_directory(log_folder_);
        InitLog(9, log_folder_.string());
        SetPolicyPromptSink(sink_);
        SetRemotePromptSink(sink_);
    }

    // Detaches the global sinks and the log before the members are destroyed, so no global still
    // points at this fixture's sink or at its log folder.
    ~RemotesTest() override
    {
        SetPolicyPromptSink(nullptr);
        SetRemotePromptSink(nullptr);
        gQxLog.Set(nullptr);
    }

    std::string LogText() const
    {
        // Joins every file in the log folder; directory order is unspecified, so tests only search
        // this text for substrings.
        std::string text;
        for (auto const& entry : fs::directory_iterator(log_folder_))
        {
            text += test::ReadFile(entry.path());
        }
        return text;
    }

    // Makes the registry impossible to open, until MendRegistry.
    void BreakRegistry()
    {
        // A regular file where a directory is needed: no configuration folder can be created below
        // it while XDG_CONFIG_HOME points there.
        fs::path const blocker = sandbox_.Root() / "blocker";
        std::ofstream{ blocker } << "a file where the configuration folder should be";
        ::setenv("XDG_CONFIG_HOME", (blocker / "config").c_str(), 1);
    }

    // Takes the sandbox's own value back, so keys written before the break can be seen again.
    void MendRegistry()
    {
        ::setenv("XDG_CONFIG_HOME", sandbox_.Environment().at("XDG_CONFIG_HOME").c_str(), 1);
    }

    // Declared first: the initializer of log_folder_ reads sandbox_.Root(), which depends on this
    // member order.
    test::Sandbox sandbox_;
    fs::path const log_folder_ = sandbox_.Root() / "logs";
    // Shared, so that PolicyPromptGate can hold the same sink the fixture checks.
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(RemotesTest, SaveThenLoadGivesTheSameRegistrations)
{
    TQxRemoteFolderCollection saved;
    // Loads the empty registry first, so the saved collection starts from what is stored.
    saved.Load();
    Fill(saved.Add(), FolderB, "Music");
    Fill(saved.Add(), FolderA, "Photos");
    // Items(1) is FolderA, the second one added. Clearing both of its flags means the integers 1
    // and 0 are both stored and read back (checked just below).
    saved.Items(1).SetWorkflow(false);
    saved.Items(1).SetAllowed(false);
    for (std::size_t i = 0; i < saved.Count(); ++i)
    {
        EXPECT_TRUE(saved.SaveItem(saved.Items(i)));
        // A successful save clears the mark, so an unchanged item is not written again.
        EXPECT_FALSE(saved.Items(i).Modified());
    }

    // The 13 values a registration stores, with their registry types. Writing a number as text
    // would fail the ValueType check.
    struct
    {
        char const* Name;
        RegistryType Type;
    } const stored[] = {
        { "Name", RegistryType::String },
        { "Owner", RegistryType::String },
        { "ComputerName", RegistryType::String },
        { "UserID", RegistryType::String },
        { "SecActiveLogonMethod", RegistryType::Integer },
        { "SecActivePassword", RegistryType::String },
        { "SecActiveCertificate", RegistryType::String },
        { "SecPassiveLogonMethod", RegistryType::Integer },
        { "SecPassivePassword", RegistryType::String },
        { "SecPassiveCertificate", RegistryType::String },
        { "WorkFlowFolder", RegistryType::Integer },
        { "Attributes", RegistryType::String },
        { "Allowed", RegistryType::Integer },
    };
    auto const key = Key(FolderB);
    // An exact count: any extra value, such as the Id, would make it 14.
    EXPECT_EQ(key.ValueNames().size(), std::size(stored)); // the Id is the key's name only
    for (auto const& value : stored)
    {
        EXPECT_EQ(key.ValueType(value.Name), value.Type) << value.Name;
    }
    EXPECT_EQ(key.ReadInteger("WorkFlowFolder").Value, 1);
    EXPECT_EQ(Key(FolderA).ReadInteger("Allowed").Value, 0);

    // A second collection reads only the registry, so equal Fields prove the values were stored,
    // not shared in memory.
    TQxRemoteFolderCollection loaded;
    loaded.Load();
    ASSERT_EQ(loaded.Count(), 2u);
    for (char const* id : { FolderA, FolderB })
    {
        ASSERT_NE(loaded.FindById(id), nullptr) << id;
        EXPECT_EQ(Fields(*loaded.FindById(id)), Fields(*saved.FindById(id)));
        EXPECT_FALSE(loaded.FindById(id)->Modified());
    }
}

TEST_F(RemotesTest, OnlyRealChangesMarkAnItemModified)
{
    using Setter = void (*)(TQxRemoteFolderItem&, std::string);
    struct
    {
        char const* Name;
        // A plain function pointer; the captureless lambdas below convert to it.
        Setter Set;
    } const texts[] = {
        { "Id",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetId(std::move(v));
          } },
        { "Name",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetName(std::move(v));
          } },
        { "Owner",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetOwner(std::move(v));
          } },
        { "ComputerName",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetComputerName(std::move(v));
          } },
        { "UserID",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetUserID(std::move(v));
          } },
        { "ActivePassword",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetActivePassword(std::move(v));
          } },
        { "ActiveCertificate",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetActiveCertificate(std::move(v));
          } },
        { "PassivePassword",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetPassivePassword(std::move(v));
          } },
        { "PassiveCertificate",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetPassiveCertificate(std::move(v));
          } },
        { "Attributes",
          [](TQxRemoteFolderItem& i, std::string v)
          {
              i.SetAttributes(std::move(v));
          } },
    };
    for (auto const& text : texts)
    {
        SCOPED_TRACE(text.Name);
        TQxRemoteFolderItem item;
        text.Set(item, "Value");
        // The save clears Modified. Setting the same text again must leave it clear, and "VALUE"
        // must set it, so the comparison is case-sensitive.
        EXPECT_TRUE(item.Save(Root + FolderA));
        text.Set(item, "Value");
        EXPECT_FALSE(item.Modified());
        text.Set(item, "VALUE");
        EXPECT_TRUE(item.Modified());
    }

    TQxRemoteFolderItem item;
    Fill(item, FolderA, "Music");
    ASSERT_TRUE(item.Save(Root + FolderA));
    // Setting the numbers and flags to the values Fill gave them is no change either.
    item.SetActiveLogonMethod(2);
    item.SetPassiveLogonMethod(1);
    item.SetWorkflow(true);
    item.SetAllowed(true);
    EXPECT_FALSE(item.Modified());

    // Unmodified, SaveItem writes nothing: a value changed behind its back stays changed.
    TQxRemoteFolderCollection remotes;
    // Loads the FolderA item that was just saved, unmodified.
    remotes.Load();
    Key(FolderA).WriteString("Name", "Edited elsewhere");
    // The item is unmodified, so the save writes nothing and "Edited elsewhere" stays.
    EXPECT_TRUE(remotes.SaveItem(*remotes.FindById(FolderA)));
    EXPECT_EQ(Key(FolderA).ReadString("Name").Value, "Edited elsewhere");
    remotes.FindById(FolderA)->SetAllowed(false);
    EXPECT_TRUE(remotes.SaveItem(*remotes.FindById(FolderA)));
    // After one real change the whole item is written, so Name goes back to the "Music" it was
    // loaded with.
    EXPECT_EQ(Key(FolderA).ReadString("Name").Value, "Music");
}

TEST_F(RemotesTest, LookUpsIgnoreLetterCase)
{
    TQxRemoteFolderCollection remotes;
    Fill(remotes.Add(), FolderA, "Music");
    Fill(remotes.Add(), FolderB, "music");
    Fill(remotes.Add(), "{C0FFEE00-1111-4222-8333-666666666666}", "Photos");

    ASSERT_NE(remotes.FindByName("MUSIC"), nullptr);
    // Of the two names that match, the first one added (FolderA, "Music") is returned; CountByName
    // counts both.
    EXPECT_EQ(remotes.FindByName("MUSIC")->Id(), FolderA);
    EXPECT_EQ(remotes.CountByName("MuSiC"), 2u);
    EXPECT_EQ(remotes.CountByName("Video"), 0u);
    EXPECT_EQ(remotes.FindByName("Video"), nullptr);
    // A lowercase id finds FolderB. Owner is no registered folder, so looking it up gives nullptr.
    ASSERT_NE(remotes.FindById("{c0ffee00-1111-4222-8333-555555555555}"), nullptr);
    EXPECT_EQ(remotes.FindById("{c0ffee00-1111-4222-8333-555555555555}")->Name(), "music");
    EXPECT_EQ(remotes.FindById(Owner), nullptr);
}

TEST_F(RemotesTest, CheckCredentialsComparesTheKindAskedForExactly)
{
    TQxRemoteFolderItem item;
    Fill(item, FolderA, "Music");
    // Empty passwords and certificates, as a default item has them.
    TQxRemoteFolderItem open; // registered without passwords
    TQxRemoteFolderItem same; // one password for both kinds
    Fill(same, FolderB, "Shared");
    same.SetPassivePassword(same.ActivePassword());
    same.SetPassiveCertificate(same.ActiveCertificate());

    struct
    {
        char const* Name;
        TQxRemoteFolderItem const& Item;
        bool Collaborator;
        char const* Password;
        char const* Certificate;
        bool Expected;
    } const cases[] = {
        { "collaborator, collaboration credentials", item, true, "QWxhZGRpbjpvcGVu", "ACTIVE-CERT", true },
        { "browser, browse credentials", item, false, "cGFzc2l2ZQ==", "PASSIVE-CERT", true },
        { "collaborator, browse credentials", item, true, "cGFzc2l2ZQ==", "PASSIVE-CERT", false },
        { "browser, collaboration credentials", item, false, "QWxhZGRpbjpvcGVu", "ACTIVE-CERT", false },
        { "browser, collaboration credentials equal to browse ones",
          same,
          false,
          "QWxhZGRpbjpvcGVu",
          "ACTIVE-CERT",
          true },
        { "password in other letters (other bits)", item, true, "qwXHzgrPBJPVCGvU", "ACTIVE-CERT", false },
        { "certificate in other letters", item, true, "QWxhZGRpbjpvcGVu", "active-cert", false },
        { "wrong certificate", item, false, "cGFzc2l2ZQ==", "ACTIVE-CERT", false },
        { "empty password registered, empty offered", open, true, "", "", true },
        { "empty password registered, one offered", open, false, "cGFzc2l2ZQ==", "", false },
        { "password registered, empty offered", item, false, "", "PASSIVE-CERT", false },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(c.Item.CheckCredentials(c.Collaborator, c.Password, c.Certificate), c.Expected) << c.Name;
    }
}

TEST_F(RemotesTest, MalformedKeysLoadWithDefaultsAndALogLine)
{
    TQxRemoteFolderCollection saved;
    Fill(saved.Add(), FolderA, "Music");
    ASSERT_TRUE(saved.SaveItem(saved.Items(0)));
    auto key = Key(FolderA);
    // Each write breaks one value in its own way: text for a number, a missing value, binary for a
    // flag, a number for text, a missing text.
    key.WriteString("SecActiveLogonMethod", "2");
    key.DeleteValue("SecPassiveLogonMethod");
    key.WriteBinary("WorkFlowFolder", { 1 });
    key.DeleteValue("Allowed");
    key.WriteInteger("Name", 7);
    key.DeleteValue("Owner");
    // Not a FolderID, so Load skips it. FolderB, which holds only a Name, still loads, so the
    // count is 2.
    Key("Not a folder").WriteString("Name", "Stray");
    Key(FolderB).WriteString("Name", "Empty otherwise");

    TQxRemoteFolderCollection loaded;
    loaded.Load();
    ASSERT_EQ(loaded.Count(), 2u);
    auto const& item = *loaded.FindById(FolderA);
    EXPECT_EQ(item.ActiveLogonMethod(), 0);
    EXPECT_EQ(item.PassiveLogonMethod(), 0);
    EXPECT_FALSE(item.Workflow());
    EXPECT_FALSE(item.Allowed());
    EXPECT_EQ(item.Name(), "");
    EXPECT_EQ(item.Owner(), "");
    EXPECT_EQ(item.ActivePassword(), "QWxhZGRpbjpvcGVu");
    EXPECT_EQ(item.Attributes(), "Status=Open;Owner");
    // Defaults taken during loading do not count as changes.
    EXPECT_FALSE(item.Modified());
    EXPECT_EQ(loaded.FindById(FolderB)->Name(), "Empty otherwise");

    std::string const log = LogText();
    std::string const path = Root + FolderA;
    for (char const* line : {
             "value \"SecActiveLogonMethod\" of \"%\" is missing or not a number; taken as 0",
             "value \"SecPassiveLogonMethod\" of \"%\" is missing or not a number; taken as 0",
             "value \"WorkFlowFolder\" of \"%\" is missing or not a number; taken as false",
             "value \"Allowed\" of \"%\" is missing or not a number; taken as false",
             "value \"Name\" of \"%\" is missing or not text; taken as empty",
         })
    {
        std::string expected = std::string{ "QxRemotes.Load: " } + line;
        // The % in each pattern stands for the key's full path, for example Root + FolderA.
        expected.replace(expected.find('%'), 1, path);
        EXPECT_NE(log.find(expected), std::string::npos) << expected;
    }
    // A missing Owner is read as empty without any log line, unlike Name, which was present but
    // held a number.
    EXPECT_EQ(log.find("\"Owner\""), std::string::npos); // a missing text is simply empty
    EXPECT_NE(log.find("QxRemotes.Load: skipped key \"Not a folder\" (not a FolderID)"), std::string::npos);
}

TEST_F(RemotesTest, RegistrationsWithTextsBeyondTheirBoundsAreNotLoaded)
{
    struct Case
    {
        char const* Value;
        std::size_t Bound;
    };
    Case const cases[] = {
        { "Name", MaxRequestTextLength },
        { "ComputerName", MaxRequestTextLength },
        { "UserID", MaxRequestTextLength },
        { "SecActivePassword", MaxRegistrationTextLength },
        { "SecPassiveCertificate", MaxRegistrationTextLength },
        { "Attributes", MaxRegistrationTextLength },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Value);
        // New collections each round. Both items are modified after Fill, so SaveItem rewrites
        // every value and removes the previous round's over-long text.
        TQxRemoteFolderCollection saved;
        Fill(saved.Add(), FolderA, "Music");
        Fill(saved.Add(), FolderB, "Photos");
        ASSERT_TRUE(saved.SaveItem(saved.Items(0)));
        ASSERT_TRUE(saved.SaveItem(saved.Items(1)));
        // One character past the bound drops the whole FolderA registration. Exactly the bound, in
        // FolderB, still loads.
        Key(FolderA).WriteString(c.Value, std::string(c.Bound + 1, 'x'));
        Key(FolderB).WriteString(c.Value, std::string(c.Bound, 'x'));

        TQxRemoteFolderCollection loaded;
        loaded.Load();
        EXPECT_EQ(loaded.FindById(FolderA), nullptr);
        EXPECT_NE(loaded.FindById(FolderB), nullptr);
        EXPECT_EQ(loaded.Count(), 1u);
        EXPECT_NE(
            LogText().find("QxRemotes.Load: skipped key \"" + std::string{ FolderA } + "\" (a text beyond its bound)"),
            std::string::npos);
    }
}

TEST_F(RemotesTest, AFailedSaveKeepsTheChangeUnsaved)
{
    TQxRemoteFolderCollection remotes;
    auto& item = remotes.Add();
    Fill(item, FolderA, "Music");

    BreakRegistry();
    // The save fails while the registry cannot be opened.
    EXPECT_FALSE(remotes.SaveItem(item));
    MendRegistry();
    // The failed save keeps the Modified mark, so a later SaveItem still writes the change.
    EXPECT_TRUE(item.Modified());
    EXPECT_NE(
        LogText().find("QxRemotes.Save: cannot write \"" + Root + FolderA + "\"; the change stays unsaved"),
        std::string::npos);

    EXPECT_TRUE(remotes.SaveItem(item));
    EXPECT_FALSE(item.Modified());
    EXPECT_EQ(Key(FolderA).ReadString("SecPassivePassword").Value, "cGFzc2l2ZQ==");

    // An Id that names no key is never saved, and says so.
    auto& stray = remotes.Add();
    // Its Id is not a FolderID, so it names no key under Root and SaveItem refuses it.
    Fill(stray, "..\\Permissions", "Stray");
    EXPECT_FALSE(remotes.SaveItem(stray));
    EXPECT_TRUE(stray.Modified());
    // Key("") opens Root itself: FolderA is still its only subkey.
    EXPECT_EQ(Key("").SubkeyNames(), std::vector<std::string>{ FolderA });

    // Loading from a registry that cannot be opened leaves an empty collection.
    BreakRegistry();
    // A Load that cannot open the registry drops the two items already held.
    remotes.Load();
    MendRegistry();
    EXPECT_EQ(remotes.Count(), 0u);
}

TEST_F(RemotesTest, PromptAnswersSetTheLevelsAndTheRegistration)
{
    struct
    {
        PolicyAnswer Answer;
        TQxPolAccess Read;
        TQxPolAccess Collaboration;
    } const answers[] = {
        { PolicyAnswer::NoAccess, TQxPolAccess::paDenied, TQxPolAccess::paDenied },
        { PolicyAnswer::Read, TQxPolAccess::paAllowed, TQxPolAccess::paDenied },
        { PolicyAnswer::ReadAndCollaboration, TQxPolAccess::paAllowed, TQxPolAccess::paAllowed },
    };
    for (auto const& a : answers)
    {
        SCOPED_TRACE(static_cast<int>(a.Answer));
        sink_->Policy.clear();
        // Removes stored policies, so each answer starts from a machine with no access level.
        RegistryKey::Open(platform::ProductKeyPath, true)->DeleteSubkey("Permissions");
        TQxPoliceList policies;
        policies.AddRequest(FolderA, "Music", Requester, "PC-REQ", "req", true);
        // AddRequest hands exactly one request to the policy sink, which here is the recording
        // one.
        ASSERT_EQ(sink_->Policy.size(), 1u);
        ApplyPolicyAnswer(sink_->Policy[0], a.Answer, policies);
        EXPECT_EQ(policies.GetAccess(FolderA, Requester, false), a.Read);
        EXPECT_EQ(policies.GetAccess(FolderA, Requester, true), a.Collaboration);
        TQxPoliceList stored;
        stored.Load();
        // A fresh list loaded from the registry shows the same levels, so the answer was saved as
        // well as applied in memory.
        EXPECT_EQ(stored.GetAccess(FolderA, Requester, false), a.Read);
        EXPECT_EQ(stored.GetAccess(FolderA, Requester, true), a.Collaboration);
    }

    TQxPolicyRequest const request{ Requester, "PC-REQ", "req", FolderA, "Music" };
    // The free function passes the request on to the installed remote sink.
    PostRemoteRequest(request);
    EXPECT_EQ(sink_->Remote, std::vector<TQxPolicyRequest>{ request });
    TQxRemoteFolderCollection remotes;
    Fill(remotes.Add(), FolderA, "Music");
    remotes.Items(0).SetAllowed(false);
    ASSERT_TRUE(remotes.SaveItem(remotes.Items(0)));
    // Sets Allowed in memory and in the registry, and returns true.
    EXPECT_TRUE(ApplyRemoteAnswer(request, true, remotes));
    EXPECT_TRUE(remotes.Items(0).Allowed());
    EXPECT_EQ(Key(FolderA).ReadBool("Allowed").Value, true);
    // FolderB is not in the collection, so the answer changes nothing and returns false.
    EXPECT_FALSE(ApplyRemoteAnswer({ Requester, "PC-REQ", "req", FolderB, "Other" }, true, remotes));

    SetRemotePromptSink(nullptr);
    // With no sink installed, the request is logged and dropped, and the old sink gets nothing
    // more.
    PostRemoteRequest(request);
    EXPECT_EQ(sink_->Remote.size(), 1u);
    EXPECT_NE(
        LogText().find(
            "QxRemotes.PostRemoteRequest: no window takes the request of MachineID=\"" + std::string{ Requester } +
            "\" for FolderID=\"" + FolderA + "\"; dropped"),
        std::string::npos);
}

// The gate in front of the window's prompts: one prompt per folder and machine while it waits or
// is open, none after it closed (answered or left pending); a dropped one may be asked again.
TEST_F(RemotesTest, ThePromptGateAsksOncePerFolderAndMachine)
{
    auto const gate = std::make_shared<PolicyPromptGate>(sink_);
    TQxPolicyRequest const first{ Requester, "PC-REQ", "req", FolderA, "Music" };
    // The same Requester in lowercase, so the gate treats it as the same machine as first and
    // holds it back.
    TQxPolicyRequest const again{ "{0a0b0c0d-0000-4000-8000-00000000000b}", "PC-REQ", "req", FolderA, "Music" };
    TQxPolicyRequest const other_folder{ Requester, "PC-REQ", "req", FolderB, "Video" };
    TQxPolicyRequest const other_machine{ Owner, "PC-OWNER", "owner", FolderA, "Music" };

    gate->PostPolicyRequest(first);
    gate->PostPolicyRequest(again);
    gate->PostPolicyRequest(other_folder);
    gate->PostPolicyRequest(other_machine);
    EXPECT_EQ(sink_->Policy, (std::vector<TQxPolicyRequest>{ first, other_folder, other_machine }));

    // Leave pending, or answered: closed for the rest of the run.
    gate->Closed(again);
    gate->PostPolicyRequest(first);
    gate->Dropped(first);
    gate->PostPolicyRequest(first);
    EXPECT_EQ(sink_->Policy.size(), 3u);

    // A prompt that never reached the user is asked at the machine's next request.
    gate->Dropped(other_folder);
    gate->PostPolicyRequest(other_folder);
    EXPECT_EQ(sink_->Policy.size(), 4u);
    EXPECT_EQ(sink_->Policy.back(), other_folder);

    // Through the policies: re-requests of a machine left at paPrompt reach the owner once.
    sink_->Policy.clear();
    // The gate is now the global policy sink, so AddRequest goes through it.
    SetPolicyPromptSink(gate);
    RegistryKey::Open(platform::ProductKeyPath, true)->DeleteSubkey("Permissions");
    TQxPoliceList policies;
    std::string const folder = "{C0FFEE00-1111-4222-8333-666666666666}";
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        // Four requests for the same folder and machine produce a single prompt.
        policies.AddRequest(folder, "Books", Requester, "PC-REQ", "req", attempt > 0);
    }
    EXPECT_EQ(sink_->Policy, (std::vector<TQxPolicyRequest>{ { Requester, "PC-REQ", "req", folder, "Books" } }));
}

} // namespace
} // namespace qx
