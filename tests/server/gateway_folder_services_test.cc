/*
 * Tests the gateway's folder services: finding folders, logging on, registering and unregistering,
 * relaying file requests, storing file lists in the cache, and handing lists out in listings. Each
 * test gets a fixture that starts a gateway through the harness, connects simulated machines,
 * sends each request through Ask, and decodes the next reply into a Reply. Policies and
 * registrations are written straight into the stores the gateway shares, under their locks, before
 * the requests that depend on them. Checks cover reply codes, what the registry and policies hold
 * afterwards, files in the cache folder, and counted log lines. Where a test must prove that
 * nothing more arrived, it sends a find request as a fence and expects that request's reply next.
 */
#include "server/gateway_folder_services.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/envelope.h"
#include "core/file_list_stream.h"
#include "core/frame.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "server/gateway.h"
#include "tests/server/gateway_harness.h"
#include "tests/server/simulated_machine.h"
#include "tests/support/file_model.h"
#include "tests/support/recording_log.h"
#include "tests/support/recording_policy_prompts.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BodyOf;
using test::ReceivedMessage;
using test::SimulatedMachine;
using test::WaitFor;
using Bytes = std::vector<std::uint8_t>;

// The MachineID the harness treats as the gateway's own machine; Machine(OwnMachine) connects as
// it, and the policies never refuse it.
constexpr char const* OwnMachine = test::GatewayHarness::OwnMachine;
// A fixed MachineID that AddRegistration uses as the default owner; some tests also connect a
// machine under it to act as that owner.
constexpr char const* FormerOwner = "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
// The password AddRegistration stores for browsing logons and Register sends; Logon uses it for
// non-collaborator logons.
constexpr char const* PassivePassword = "cGFzc2l2ZQ==";
// The password for collaboration logons; a collaborator that sends PassivePassword instead is
// refused with invalid credentials.
constexpr char const* ActivePassword = "YWN0aXZlIQ==";
// One hour as a fraction of a day, the unit of the ClockOffset in listing records: a machine one
// hour behind is expected at Hour, about 0.0417, and one two hours ahead at -2 * Hour.
constexpr double Hour = 1.0 / 24;

// A machine whose clock is off by a fixed amount.
class OffsetClock final : public platform::Clock
{
public:
    // A negative offset puts the machine's wall clock behind the real one, a positive offset puts
    // it ahead.
    explicit OffsetClock(std::chrono::system_clock::duration offset)
        : offset_(offset)
    {
    }

    std::chrono::system_clock::time_point WallNow() const override
    {
        // Only the wall clock is shifted, and the listing tests expect that shift back as a
        // ClockOffset of opposite sign: -1h reads as +Hour.
        return std::chrono::system_clock::now() + offset_;
    }

    std::chrono::steady_clock::time_point MonotonicNow() const override
    {
        // The monotonic clock is left real, so waits and timeouts on the simulated machine run at
        // normal speed.
        return std::chrono::steady_clock::now();
    }

private:
    std::chrono::system_clock::duration const offset_;
};

// A reply: ACK (code 0) or ERROR, the action it is about, and the rest of its body.
struct Reply
{
    // The action of the message that came: ACTION_ACK, ACTION_ERROR or something else; -1 when no
    // message came.
    std::int32_t Action = -1;
    // The action the ACK or ERROR is about; it stays -1 for any other message, so a check on it
    // fails.
    std::int32_t Of = -1;
    // QXERR_OK for an ACK, the error record's code for an ERROR, and -1 otherwise.
    std::int32_t Code = -1;
    // The body after the ack or error head, left for the caller to read a detail record from.
    MemoryStream Rest;
};

// Reads the head of an ACK or ERROR body out of Rest, so Rest then starts at whatever record
// follows. A missing message still returns a Reply with every field at -1.
Reply ReplyOf(std::optional<ReceivedMessage> const& message)
{
    Reply reply;
    if (!message)
    {
        // ADD_FAILURE marks the test failed without aborting, so the caller's own checks then fail
        // on the -1 fields instead of crashing.
        ADD_FAILURE() << "no reply";
        return reply;
    }
    reply.Action = message->Action;
    // Rest starts as the whole body; the Read calls below consume the ack or error head from it.
    reply.Rest = MemoryStream(message->Body);
    if (message->Action == ACTION_ACK)
    {
        reply.Of = ReadAck(reply.Rest);
        reply.Code = QXERR_OK;
    }
    else if (message->Action == ACTION_ERROR)
    {
        auto const error = ReadError(reply.Rest);
        reply.Of = error.Action;
        reply.Code = error.ErrorCode;
    }
    return reply;
}

// The FolderID of a detail record that holds one (errors of 10, 11 and 13).
std::string DetailFolderID(Reply& reply)
{
    // Reads from Rest, so it works only once per reply and only after ReplyOf has consumed the
    // error head.
    return ReadErrorFindFolder(reply.Rest).FolderID;
}

std::string Lower(std::string text)
{
    // Each character is lowercased on its own; the tests use this to send GUIDs and MachineIDs in
    // another letter case and expect them to match.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

fs::path CacheFolder()
{
    // The cache folder is the data directory joined with the cache folder's name; lists are filed
    // below it per folder and per machine.
    return fs::path(GetDataDir()) / std::string{ FileListCacheFolderName };
}

// Every regular file below the cache folder.
std::vector<fs::path> CacheFiles()
{
    std::vector<fs::path> files;
    // The error_code overload means a missing cache folder yields an empty list rather than an
    // exception, which the tests read as "nothing stored".
    std::error_code ec;
    if (!fs::exists(CacheFolder(), ec))
    {
        return files;
    }
    // Recursive, because lists are filed in subfolders per folder and machine; only regular files
    // count, not those subfolders.
    for (auto const& entry : fs::recursive_directory_iterator(CacheFolder()))
    {
        if (entry.is_regular_file())
        {
            files.push_back(entry.path());
        }
    }
    return files;
}

// Fixture that starts one gateway per test and helpers that each send one kind of request and
// return its decoded reply. The reference members alias the harness's stores, so writes made by a
// test are the ones the gateway reads.
class FolderServicesTest : public ::testing::Test
{
protected:
    FolderServicesTest()
    {
        // The gate is installed before the gateway starts, so every prompt the gateway raises goes
        // through it to prompts_.
        SetPolicyPromptSink(gate_);
        Start(DefaultCacheDiskReserve);
    }

    ~FolderServicesTest() override
    {
        // The gateway is reset before the prompt sink is cleared, undoing the constructor's steps
        // in reverse order.
        harness_.Gateway.reset();
        SetPolicyPromptSink(nullptr);
    }

    // Starts or restarts the gateway with a log sink that records every line into log_, and with
    // the free-disk reserve the cache must leave. Bounds set on harness_ only take effect at a
    // call of this method, which is why tests set them and then call Start again.
    void Start(std::uint64_t cache_disk_reserve)
    {
        harness_.Start([this](int level, std::string_view text) { log_.Add(level, text); }, cache_disk_reserve);
    }

    // The MachineID defaults to a new GUID each call. Passing an earlier machine's ID connects
    // again as that machine, which the restart tests use.
    std::unique_ptr<SimulatedMachine> Machine(
        std::string machine_id = platform::NewGuidText(),
        platform::Clock const& clock = platform::SystemClock())
    {
        return harness_.Machine(std::move(machine_id), clock);
    }

    // One request and its reply.
    static Reply Ask(SimulatedMachine& machine, std::int32_t action, std::function<void(MemoryStream&)> const& write)
    {
        // EXPECT rather than ASSERT, because a static helper that returns a value cannot use
        // ASSERT; when a send fails, ReplyOf reports "no reply".
        EXPECT_TRUE(machine.Send(action, BodyOf(write)));
        // Takes the next message on this machine's connection. Requests that are followed by list
        // messages leave those messages queued for NextList.
        return ReplyOf(machine.Next());
    }

    // An owner's registration as the registry would hold it: accepted, or (Allowed false) still
    // waiting.
    void AddRegistration(
        std::string const& folder_id,
        std::string const& name,
        std::string const& owner = FormerOwner,
        bool allowed = true)
    {
        // The gateway reads this collection concurrently, so the add and the save both happen
        // under the collection's own mutex.
        std::scoped_lock lock{ remotes_.Mutex() };
        auto& item = remotes_.Add();
        item.SetId(folder_id);
        item.SetName(name);
        item.SetOwner(owner);
        item.SetPassivePassword(PassivePassword);
        item.SetActivePassword(ActivePassword);
        item.SetAllowed(allowed);
        // SaveItem writes the item to the registry, so a later TQxRemoteFolderCollection::Load, or
        // a restarted gateway, sees it too.
        ASSERT_TRUE(remotes_.SaveItem(item));
    }

    // The levels a machine's entry in the folder gets from now on when it has none: the
    // folder's defaults when the folder has an entry, else those of "ALL".
    void SetDefaultLevels(TQxPolAccess read, TQxPolAccess collaboration)
    {
        // Writes both default levels under the "ALL" key of the policies' registry root, then
        // reloads the live policy list under its lock so the gateway reads the new defaults.
        auto key = platform::RegistryKey::Open(policies_.RegistryRoot() + "ALL", true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->WriteInteger("Default Read Access", static_cast<std::int32_t>(read)));
        ASSERT_TRUE(key->WriteInteger("Default Collaboration Access", static_cast<std::int32_t>(collaboration)));
        std::scoped_lock lock{ policies_lock_ };
        policies_.Load();
    }

    // Files the machine under the folder and sets one of its levels.
    void SetLevel(std::string const& folder_id, std::string const& machine_id, bool collaboration, TQxPolAccess level)
    {
        // AddRequest files the machine under the folder for the given kind, with fixed folder,
        // computer and user names, and SetAccess then overrides its level. A later call with the
        // same arguments just sets a new level.
        std::scoped_lock lock{ policies_lock_ };
        policies_.AddRequest(folder_id, "Photos", machine_id, "PC", "user", collaboration);
        policies_.SetAccess(folder_id, machine_id, collaboration, level);
    }

    bool IsRegistered(std::string const& folder_id, std::string const& machine_id) const
    {
        // Asks the gateway's live folder table, not the registry: true only while the machine is
        // registered for the folder in this gateway run.
        auto const machines = gateway_->Folders().MachineIDsOf(folder_id);
        return machines && std::find(machines->begin(), machines->end(), machine_id) != machines->end();
    }

    static Reply Register(
        SimulatedMachine& machine,
        std::string const& folder_id,
        std::string const& name,
        bool owner,
        std::string const& passive_password = PassivePassword)
    {
        // Every registration uses password logon for both kinds, with the fixed active password
        // and workflow set with the attribute "Status"; the registration test expects these values
        // back from the registry.
        return Ask(
            machine,
            ACTION_REGISTER_FOLDER,
            [&](MemoryStream& stream)
            {
                RegisterFolderRecord record;
                record.FolderID = folder_id;
                record.FolderName = name;
                record.PassiveLogonMethod = TQxLogonMethod::lmPassword;
                record.PassivePassword = passive_password;
                record.ActiveLogonMethod = TQxLogonMethod::lmPassword;
                record.ActivePassword = ActivePassword;
                record.Owner = owner;
                record.WorkflowFolder = true;
                record.Attributes = "Status";
                WriteRegisterFolder(record, stream);
            });
    }

    // A connected machine identified as a folder server, whose entry holds a computer name of
    // its own. The folder services bound the names they keep themselves; an identification
    // brings none as long (it is refused), so the name is given to the entry directly.
    std::unique_ptr<SimulatedMachine> MachineNamed(std::string const& computer_name)
    {
        // The machine connects and is identified first; its entry is then looked up so the name
        // can be set on it directly.
        auto machine = Machine();
        auto const entry = gateway_->Machines().Find(machine->MachineID());
        EXPECT_NE(entry, nullptr);
        if (entry)
        {
            auto info = entry->Info();
            info.ComputerName = computer_name;
            // SetInfo replaces the entry's whole info, so the rest of the info is copied from the
            // entry and only the name changes.
            entry->SetInfo(info);
        }
        return machine;
    }

    // A request for a file (or its thumbnail) of the folder, or that the target fetch one of the
    // sender's into it, relayed to Target; the code of the gateway's answer, or 0 when the target
    // got the request.
    static std::int32_t FileRequest(
        SimulatedMachine& from,
        SimulatedMachine& target,
        std::int32_t action,
        std::string const& folder_id,
        bool thumbnail = false)
    {
        // SYNC_FILE carries a SyncFileRecord and the other actions a ReceiveFileRecord, both for
        // "/a.doc" in the given folder; thumbnail only applies to the receive record.
        MemoryStream record;
        if (action == ACTION_SYNC_FILE)
        {
            WriteSyncFile(SyncFileRecord{ .FolderID = folder_id, .FileName = "/a.doc", .RelativePath = "\\" }, record);
        }
        else
        {
            WriteReceiveFile(
                ReceiveFileRecord{ .SessionID = {},
                                   .FolderID = folder_id,
                                   .FileName = "/a.doc",
                                   .Thumbnail = thumbnail },
                record);
        }
        // Redirect addresses the request to the target through the gateway, which either relays it
        // or answers the sender with an error.
        EXPECT_TRUE(from.Redirect(action, target.MachineID(), 0, record.Bytes()));
        // A fence: the gateway answers one connection's messages in order, so a refusal comes
        // before the fence's answer, and a relayed request has reached the target by then.
        EXPECT_TRUE(from.Send(ACTION_FIND_FOLDER, BodyOf([](MemoryStream& s) { WriteFindFolder({}, s); })));
        // The first reply is either the refusal of the request or the fence's own answer; which
        // one it is tells whether the request was refused.
        Reply first = ReplyOf(from.Next());
        if (first.Of == action)
        {
            // After a refusal the fence's answer follows, and the target must have received
            // nothing.
            EXPECT_EQ(ReplyOf(from.Next()).Of, ACTION_FIND_FOLDER);
            EXPECT_EQ(target.Pending(), 0u);
            return first.Code;
        }
        EXPECT_EQ(first.Of, ACTION_FIND_FOLDER);
        // Not refused, so the relayed request is already queued on the target, for the reason the
        // fence comment gives.
        auto const relayed = target.Next();
        EXPECT_TRUE(relayed && relayed->Action == action);
        return QXERR_OK;
    }

    static Reply Logon(
        SimulatedMachine& machine,
        std::string const& folder_id,
        bool collaborator,
        std::string const& password)
    {
        return Ask(
            machine,
            ACTION_LOGON_TO_FOLDER,
            [&](MemoryStream& stream) {
                // The trailing field of the record is left empty; every logon in these tests
                // relies on the password alone.
                WriteLogonToFolder(LogonToFolderRecord{ folder_id, collaborator, password, "" }, stream);
            });
    }

    static Reply Find(SimulatedMachine& machine, std::string const& folder_id, std::string const& name)
    {
        return Ask(
            machine,
            ACTION_FIND_FOLDER,
            [&](MemoryStream& stream) {
                // The trailing field is left empty here too; the lookup goes by FolderID, or by
                // name when the ID is empty.
                WriteFindFolder(FindFolderRecord{ folder_id, name, "" }, stream);
            });
    }

    static Reply OfferMD5(
        SimulatedMachine& machine,
        std::string const& folder_id,
        std::string const& path,
        std::string const& md5)
    {
        return Ask(
            machine,
            ACTION_FILELIST_MD5,
            [&](MemoryStream& stream) {
                // The ack's UpdateOrder tells whether the gateway wants the list for this folder
                // and path sent.
                WriteFileListMD5(FileListMD5Record{ folder_id, path, md5 }, stream);
            });
    }

    // A list of Machine's (as its folder server begins one), followed by Rest.
    static Bytes ListOf(SimulatedMachine const& machine, Bytes const& rest = {})
    {
        // The harness builds a list that names the machine first; rest is appended after that head
        // unchanged.
        return test::GatewayHarness::ListOf(machine.MachineID(), rest);
    }

    // A list of Machine's that carries attribute definitions.
    static Bytes ListWithDefinitions(std::string const& machine_id)
    {
        // A one-file list that carries an attribute definitions text. Only the folder's accepted
        // owner, or the own machine for its own folder, gets such a list stored.
        return test::FileListBytes(machine_id, { test::FileRecordBytes("a.doc") }, true, "Status;Open\r\n");
    }

    static Reply SendList(
        SimulatedMachine& machine,
        std::string const& folder_id,
        std::string const& path,
        Bytes const& list)
    {
        return Ask(
            machine,
            ACTION_FILELIST_SEND,
            [&](MemoryStream& stream) {
                // The list bytes travel after the FileListSendRecord in the same body.
                WriteFileListSend(FileListSendRecord{ folder_id, path }, list, stream);
            });
    }

    static Reply QueryList(SimulatedMachine& machine, std::string const& folder_id, std::string const& path)
    {
        return Ask(
            machine,
            ACTION_QUERY_FILELIST,
            [&](MemoryStream& stream) {
                // The reply's ack carries a count, and that many ACTION_SEND_FILELIST messages
                // follow on the same connection.
                WriteQueryFileList(QueryFileListRecord{ folder_id, path }, stream);
            });
    }

    // The count of a listing's reply.
    static std::int32_t ListedCount(SimulatedMachine& machine, std::string const& folder_id, std::string const& path)
    {
        // A caller must read every list the count announces with NextList, or later replies would
        // be misread as lists.
        auto reply = QueryList(machine, folder_id, path);
        EXPECT_EQ(reply.Code, QXERR_OK);
        return ReadAckQueryFileList(reply.Rest).MachineCount;
    }

    // One listing message: its record (folder, path, clock offset) and the list bytes it carried.
    struct Listed
    {
        SendFileListRecord Record;
        Bytes List;
    };

    // Any message other than ACTION_SEND_FILELIST counts as a failure, so a refusal or a fence
    // reply that comes too early is caught here.
    static std::optional<Listed> NextList(SimulatedMachine& machine)
    {
        auto const message = machine.Next();
        if (!message || message->Action != ACTION_SEND_FILELIST)
        {
            ADD_FAILURE() << "no list";
            return std::nullopt;
        }
        MemoryStream body(message->Body);
        MemoryStream list;
        Listed listed;
        // ReadSendFileList reads the record and writes the list bytes into a separate stream.
        listed.Record = ReadSendFileList(body, list);
        listed.List = list.Bytes();
        return listed;
    }

    // Declared first, so it is constructed before the harness starts a gateway and destroyed after
    // the harness is gone.
    test::Sandbox sandbox_;
    // Every gateway log line, with its level, for the counting checks.
    test::RecordingLog log_;
    // Records each policy prompt that reaches it, so tests can count prompts and read their
    // fields.
    std::shared_ptr<test::RecordingPolicyPrompts> prompts_ = std::make_shared<test::RecordingPolicyPrompts>();
    // As in QxServer, the gate in front of the prompts.
    std::shared_ptr<PolicyPromptGate> gate_ = std::make_shared<PolicyPromptGate>(prompts_);
    // Owns the gateway and the stores it reads; Start and Machine delegate to it.
    test::GatewayHarness harness_;
    TQxRemoteFolderCollection& remotes_ = harness_.Remotes;
    TQxPoliceList& policies_ = harness_.Policies;
    std::mutex& policies_lock_ = harness_.PoliciesLock;
    // A reference to the harness's pointer, so it follows the gateway that each call of Start
    // installs.
    std::unique_ptr<TQxGateway>& gateway_ = harness_.Gateway;
};

// ---------------------------------------------------------------------------------------------
// Find and logon

TEST_F(FolderServicesTest, FindAnswersByIdOrByAUniqueName)
{
    // Two folders are registered as "Music" and "music": names match without regard to case, so a
    // lookup by that name is ambiguous.
    std::string const photos = platform::NewGuidText();
    std::string const music1 = platform::NewGuidText();
    std::string const music2 = platform::NewGuidText();
    AddRegistration(photos, "Photos");
    AddRegistration(music1, "Music");
    AddRegistration(music2, "music");
    // Lookups need no logon; any connected machine may ask.
    auto machine = Machine();
    struct Row
    {
        char const* What;
        std::string FolderID;
        std::string Name;
        std::int32_t Code;
        std::string Found; // the FolderID acknowledged
    };
    // A FolderID wins over the name whenever one is given, even when the name points elsewhere.
    // The padded lowercase ID shows that IDs are trimmed and compared without regard to case.
    Row const rows[] = {
        { "by id, whatever the name", photos, "Nothing like it", QXERR_OK, photos },
        { "by id in other letter case", "  " + Lower(music1) + " ", "", QXERR_OK, music1 },
        { "by an unknown id", platform::NewGuidText(), "Photos", QXERR_FOLDERID_NOT_FOUND, "" },
        { "by an id that is no GUID", "Photos", "Photos", QXERR_FOLDERID_NOT_FOUND, "" },
        { "by a unique name", "", "PHOTOS", QXERR_OK, photos },
        { "by an ambiguous name", "", "Music", QXERR_FOLDERNAME_AMBIGUOUS, "" },
        { "by an unknown name", "", "Videos", QXERR_FOLDERNAME_NOT_FOUND, "" },
        { "with neither", "", "", QXERR_FOLDER_NOT_FOUND, "" },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        auto reply = Find(*machine, row.FolderID, row.Name);
        EXPECT_EQ(reply.Of, ACTION_FIND_FOLDER);
        ASSERT_EQ(reply.Code, row.Code);
        if (row.Code == QXERR_OK)
        {
            auto const found = ReadAckFindFolder(reply.Rest);
            // Compared without regard to case, since the row's ID and the acknowledged one may
            // differ in letter case.
            EXPECT_TRUE(platform::SameText(found.FolderID, row.Found));
            // The ack names the asking machine's own ID.
            EXPECT_EQ(found.MachineID, machine->MachineID());
        }
        else
        {
            // The requested FolderID, empty in a search by name.
            EXPECT_EQ(ReadErrorFindFolder(reply.Rest), (ErrorFindFolderRecord{ row.FolderID, row.FolderID }));
        }
    }
    // Each lookup is logged once at level 7 with the machine and its role, so the count equals the
    // number of rows.
    EXPECT_EQ(
        log_.CountOf("7 Action:ACTION_FIND_FOLDER MachineID:" + machine->MachineID() + " RoleName:SERVER Folder:"),
        std::size(rows));
}

TEST_F(FolderServicesTest, ANameIsFoundByTheAcceptedRegistrationsAlone)
{
    // The own machine's registrations are accepted at once, without waiting for consent.
    auto own = Machine(OwnMachine);
    auto intruder = Machine();
    auto member = Machine();
    std::string const photos = platform::NewGuidText();
    std::string const copy = platform::NewGuidText();
    ASSERT_EQ(Register(*own, photos, "Photos", true).Code, QXERR_OK);
    // Another machine's new folder under the same name waits, and changes nothing for the name.
    ASSERT_EQ(Register(*intruder, copy, "PHOTOS", true).Code, QXERR_PENDING);
    // The name matches without regard to case, and only the accepted registration answers to it.
    auto reply = Find(*member, "", "photos");
    ASSERT_EQ(reply.Code, QXERR_OK);
    EXPECT_EQ(ReadAckFindFolder(reply.Rest).FolderID, photos);
    // A waiting folder is found by its FolderID, not by its name.
    EXPECT_EQ(Find(*member, copy, "").Code, QXERR_OK);
    // A registration stored as not accepted does not answer to its name.
    AddRegistration(platform::NewGuidText(), "Drafts", FormerOwner, false);
    EXPECT_EQ(Find(*member, "", "Drafts").Code, QXERR_FOLDERNAME_NOT_FOUND);
    // Accepted once the policies let its machine read it, it shares the name.
    ASSERT_EQ(Register(*intruder, copy, "PHOTOS", true).Code, QXERR_OK);
    // Two accepted folders under one name make it ambiguous.
    EXPECT_EQ(Find(*member, "", "photos").Code, QXERR_FOLDERNAME_AMBIGUOUS);
}

TEST_F(FolderServicesTest, FileRequestsAreRelayedOnlyWithTheAccessALogonWouldGet)
{
    // The fixture's registration belongs to FormerOwner; the unknown folder has no registration at
    // all.
    std::string const folder = platform::NewGuidText();
    std::string const unknown_folder = platform::NewGuidText();
    std::string const waiting_folder = platform::NewGuidText();
    AddRegistration(folder, "Photos", FormerOwner);
    auto target = Machine(); // the machine that holds the file
    auto owner = Machine(FormerOwner);
    auto own = Machine(OwnMachine);
    auto requester = Machine();
    // An owner whose registration waits for the gateway's consent has no rights of its own.
    auto waiting_owner = Machine();
    // Stored with allowed false: the owner of a registration that is still waiting gets the same
    // treatment as any other machine.
    AddRegistration(waiting_folder, "Drafts", waiting_owner->MachineID(), false);
    // Neither the owner nor the gateway's own machine can be refused by the policies.
    SetLevel(folder, FormerOwner, false, TQxPolAccess::paDisabled);
    SetLevel(folder, FormerOwner, true, TQxPolAccess::paDisabled);
    SetLevel(folder, OwnMachine, false, TQxPolAccess::paDenied);
    SetLevel(folder, OwnMachine, true, TQxPolAccess::paDenied);
    struct Row
    {
        char const* What;
        SimulatedMachine* From;
        std::optional<TQxPolAccess> Level; // of the kind the action needs
        std::int32_t Action;
        std::string FolderID;
        std::int32_t Code; // 0: relayed
    };
    // Each row sets the requester's level of the kind the action needs, read for a receive and
    // collaboration for a sync, and the next row overrides it. A prompt or pending level waits,
    // while disabled or denied refuses.
    Row const rows[] = {
        { "read allowed", requester.get(), TQxPolAccess::paAllowed, ACTION_RECEIVE_FILE, folder, QXERR_OK },
        { "read disabled", requester.get(), TQxPolAccess::paDisabled, ACTION_RECEIVE_FILE, folder, QXERR_DENIED },
        { "read denied", requester.get(), TQxPolAccess::paDenied, ACTION_RECEIVE_FILE, folder, QXERR_DENIED },
        { "read pending", requester.get(), TQxPolAccess::paPending, ACTION_RECEIVE_FILE, folder, QXERR_PENDING },
        { "collaboration allowed", requester.get(), TQxPolAccess::paAllowed, ACTION_SYNC_FILE, folder, QXERR_OK },
        { "collaboration prompt", requester.get(), TQxPolAccess::paPrompt, ACTION_SYNC_FILE, folder, QXERR_PENDING },
        { "collaboration disabled", requester.get(), TQxPolAccess::paDisabled, ACTION_SYNC_FILE, folder, QXERR_DENIED },
        { "a folder without registration", requester.get(), {}, ACTION_RECEIVE_FILE, unknown_folder, QXERR_DENIED },
        { "the owner", owner.get(), {}, ACTION_SYNC_FILE, folder, QXERR_OK },
        { "the gateway's own machine", own.get(), {}, ACTION_RECEIVE_FILE, folder, QXERR_OK },
        { "a waiting owner, read disabled",
          waiting_owner.get(),
          TQxPolAccess::paDisabled,
          ACTION_RECEIVE_FILE,
          waiting_folder,
          QXERR_DENIED },
        { "a waiting owner, collaboration prompt",
          waiting_owner.get(),
          TQxPolAccess::paPrompt,
          ACTION_SYNC_FILE,
          waiting_folder,
          QXERR_PENDING },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        if (row.Level)
        {
            // Rows without a level keep whatever the policies say of that machine and folder.
            SetLevel(row.FolderID, row.From->MachineID(), row.Action == ACTION_SYNC_FILE, *row.Level);
        }
        MemoryStream record;
        if (row.Action == ACTION_SYNC_FILE)
        {
            WriteSyncFile(
                SyncFileRecord{ .FolderID = row.FolderID, .FileName = "/a.doc", .RelativePath = "\\" },
                record);
        }
        else
        {
            WriteReceiveFile(
                ReceiveFileRecord{ .SessionID = {}, .FolderID = row.FolderID, .FileName = "/a.doc" },
                record);
        }
        // The gateway either relays the request to the target or answers the sender with an error.
        ASSERT_TRUE(row.From->Redirect(row.Action, target->MachineID(), 0, record.Bytes()));
        if (row.Code == QXERR_OK)
        {
            auto const relayed = target->Next();
            ASSERT_TRUE(relayed);
            EXPECT_EQ(relayed->Action, row.Action);
            // The body names the sender as identified and carries the request unchanged.
            auto const [header, rest] = test::SplitRelayed(relayed->Body);
            EXPECT_EQ(header.MachineID, row.From->MachineID());
            EXPECT_EQ(rest, record.Bytes());
        }
        else
        {
            auto const reply = ReplyOf(row.From->Next());
            EXPECT_EQ(reply.Action, ACTION_ERROR);
            EXPECT_EQ(reply.Of, row.Action);
            EXPECT_EQ(reply.Code, row.Code);
            // A refused request never reaches the target.
            EXPECT_EQ(target->Pending(), 0u);
        }
    }
    // A request that cannot be read is refused too.
    ASSERT_TRUE(
        requester->Redirect(ACTION_RECEIVE_FILE, target->MachineID(), 0, std::vector<std::uint8_t>{ 0x06, 0x03 }));
    EXPECT_EQ(ReplyOf(requester->Next()).Code, QXERR_DENIED);

    // Any peer can announce the gateway's own MachineID: over a connection that is not the own
    // machine's it gets neither the own machine's rights nor those of the folders that machine
    // registered.
    std::string const owns = platform::NewGuidText();
    // A folder the own machine registered, with the own machine's read level disabled in the
    // policies.
    AddRegistration(owns, "Mine", OwnMachine);
    SetLevel(owns, OwnMachine, false, TQxPolAccess::paDisabled);
    // The services are built directly over the same stores, so FileRequestCode can be called with
    // a sender and a flag for whether the connection is the own machine's.
    TQxGWFolderServices services(*gateway_, GatewayFolderStores{ &remotes_, &policies_, &policies_lock_ });
    // The sender is the own machine's entry; only the flag passed below differs between the two
    // calls.
    TQxGWSender const announcing_own{ gateway_->Machines().Find(OwnMachine), "SERVER" };
    for (std::string const& id : { owns, folder })
    {
        SCOPED_TRACE(id);
        auto const request = [&]
        {
            MemoryStream record;
            WriteReceiveFile(ReceiveFileRecord{ .SessionID = {}, .FolderID = id, .FileName = "/a.doc" }, record);
            // Rewinds the stream so the services read the record from its start; each call gets a
            // fresh stream, since reading consumes it.
            record.Seek(0);
            return record;
        };
        auto remote = request();
        // Over a connection that is not the own machine's, the request is denied even for the
        // folder the own machine registered.
        EXPECT_EQ(services.FileRequestCode(announcing_own, ACTION_RECEIVE_FILE, remote, false), QXERR_DENIED);
        auto local = request();
        // Over the own machine's connection, the same sender is allowed for both folders.
        EXPECT_EQ(services.FileRequestCode(announcing_own, ACTION_RECEIVE_FILE, local, true), QXERR_OK);
    }
}

TEST_F(FolderServicesTest, LogonIsDecidedByTheLevelThenByTheCredential)
{
    std::string const folder = platform::NewGuidText();
    AddRegistration(folder, "Photos");
    auto own = Machine(OwnMachine);
    // The policies cannot refuse the gateway's own machine.
    SetLevel(folder, OwnMachine, false, TQxPolAccess::paDenied);
    struct Row
    {
        char const* What;
        bool Own;
        std::optional<TQxPolAccess> Level; // of the kind asked for
        bool Collaborator;
        bool RightCredential;
        std::int32_t Code;
    };
    // The level decides first: disabled and denied refuse, and pending and prompt wait, whatever
    // the password. Only an allowed level, or the own machine, reaches the credential check.
    Row const rows[] = {
        { "own machine, right credential", true, {}, false, true, QXERR_OK },
        { "own machine, wrong credential", true, {}, false, false, QXERR_INVALID_CREDENTIALS },
        { "disabled", false, TQxPolAccess::paDisabled, false, true, QXERR_DENIED },
        { "denied", false, TQxPolAccess::paDenied, true, true, QXERR_DENIED },
        { "pending", false, TQxPolAccess::paPending, false, true, QXERR_PENDING },
        { "prompt", false, TQxPolAccess::paPrompt, true, true, QXERR_PENDING },
        { "allowed, right credential", false, TQxPolAccess::paAllowed, false, true, QXERR_OK },
        { "allowed, wrong credential", false, TQxPolAccess::paAllowed, false, false, QXERR_INVALID_CREDENTIALS },
        { "collaborator allowed, right credential", false, TQxPolAccess::paAllowed, true, true, QXERR_OK },
        { "collaborator with the browse password",
          false,
          TQxPolAccess::paAllowed,
          true,
          false,
          QXERR_INVALID_CREDENTIALS },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        // Each non-own row connects a fresh machine, so levels set by earlier rows do not carry
        // over.
        std::unique_ptr<SimulatedMachine> other;
        if (!row.Own)
        {
            other = Machine();
            SetLevel(folder, other->MachineID(), row.Collaborator, *row.Level);
        }
        SimulatedMachine& machine = row.Own ? *own : *other;
        // A collaborator's right password is the active one; the wrong one is the other kind's, so
        // the last row shows that the browse password does not open a collaboration logon.
        std::string const right = row.Collaborator ? ActivePassword : PassivePassword;
        std::string const wrong = row.Collaborator ? PassivePassword : ActivePassword;
        auto reply = Logon(machine, folder, row.Collaborator, row.RightCredential ? right : wrong);
        EXPECT_EQ(reply.Of, ACTION_LOGON_TO_FOLDER);
        ASSERT_EQ(reply.Code, row.Code);
        if (row.Code == QXERR_OK)
        {
            // The ack echoes the folder and whether the logon was for collaboration.
            EXPECT_EQ(ReadAckLogonToFolder(reply.Rest), (AckLogonToFolderRecord{ folder, row.Collaborator }));
        }
        else
        {
            // Every refusal carries the FolderID in its detail record.
            EXPECT_EQ(DetailFolderID(reply), folder);
        }
    }

    // Even the own machine gets FOLDERID_NOT_FOUND for a folder that has no registration.
    auto reply = Logon(*own, platform::NewGuidText(), false, PassivePassword);
    EXPECT_EQ(reply.Code, QXERR_FOLDERID_NOT_FOUND);
    // Each logon is logged at level 7 with sender, role and folder.
    EXPECT_TRUE(log_.Has(7, "Sender:" + std::string{ OwnMachine } + " Role:SERVER FolderID:" + folder));
}

TEST_F(FolderServicesTest, AMachineWaitingForTheOwnerIsAskedAboutOnceWhateverItsRequests)
{
    std::string const folder = platform::NewGuidText();
    AddRegistration(folder, "Photos");
    std::string const machine_id = platform::NewGuidText();
    auto machine = Machine(machine_id);
    // A joiner logs on for browsing first: allowed by default, and nothing to ask.
    EXPECT_EQ(Logon(*machine, folder, false, PassivePassword).Code, QXERR_OK);
    EXPECT_TRUE(prompts_->Requests().empty());
    // Its collaboration logon finds the entry at paPrompt and asks the owner.
    EXPECT_EQ(Logon(*machine, folder, true, ActivePassword).Code, QXERR_PENDING);
    auto const prompts = prompts_->Requests();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].MachineID, machine->MachineID());
    // The expected computer name is "PC-" followed by the four characters after the opening brace
    // of the MachineID: {1234ABCD-...} gives PC-1234.
    EXPECT_EQ(prompts[0].ComputerName, "PC-" + machine->MachineID().substr(1, 4));
    EXPECT_EQ(prompts[0].FolderID, folder);
    EXPECT_EQ(prompts[0].FolderName, "Photos");

    // Logons again and its folder server's registrations every 15 s: still the one prompt.
    EXPECT_EQ(Logon(*machine, folder, true, ActivePassword).Code, QXERR_PENDING);
    // Pending registrations repeat the wait, but the machine already has its request open, so they
    // raise no further prompt.
    for (int pass = 0; pass < 3; ++pass)
    {
        EXPECT_EQ(Register(*machine, folder, "Photos", false).Code, QXERR_PENDING);
    }
    EXPECT_EQ(prompts_->Requests().size(), 1u);

    // The owner leaves it pending: the machine waits, and nothing asks again, also after the
    // gateway started again.
    gate_->Closed(prompts[0]);
    EXPECT_EQ(Logon(*machine, folder, true, ActivePassword).Code, QXERR_PENDING);
    machine.reset();
    // A new gateway on the same registry, so only what was saved survives.
    Start(DefaultCacheDiskReserve);
    {
        std::scoped_lock lock{ policies_lock_ };
        // A fresh list before Load drops the in-memory state, so the pending entry seen afterwards
        // is the saved one.
        policies_ = TQxPoliceList{};
        policies_.Load();
    }
    // Reconnects under the same ID as the machine that was asked about.
    machine = Machine(machine_id);
    EXPECT_EQ(Logon(*machine, folder, true, ActivePassword).Code, QXERR_PENDING);
    EXPECT_EQ(prompts_->Requests().size(), 1u);

    // Another machine gets a prompt of its own.
    auto other = Machine();
    // The one-prompt rule holds per machine: a new machine raises a prompt of its own.
    EXPECT_EQ(Logon(*other, folder, true, ActivePassword).Code, QXERR_PENDING);
    EXPECT_EQ(prompts_->Requests().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(FolderServicesTest, RegistrationFollowsOwnershipOwnMachineAndLevel)
{
    auto own = Machine(OwnMachine);
    struct Row
    {
        char const* What;
        bool Existing; // an owner registration by another machine exists
        bool Own;
        bool Owner;
        std::optional<TQxPolAccess> Read;
        std::optional<TQxPolAccess> Collaboration;
        bool EmptyName;
        std::int32_t Code;
        // Whether the registry's registration now names this machine as owner, with the name
        // "Holidays".
        bool Stored; // the registration is the sender's from now on
    };
    using enum TQxPolAccess;
    // A new folder's owner waits unless it is the own machine; a takeover of an existing folder
    // needs both levels allowed. A member is never stored as owner and is accepted by its
    // collaboration level. A refused owner of a new folder leaves nothing stored.
    Row const rows[] = {
        { "owner of a new folder, own machine", false, true, true, {}, {}, false, QXERR_OK, true },
        { "owner of a new folder, another machine", false, false, true, {}, {}, false, QXERR_PENDING, true },
        { "owner of a new folder, read disabled", false, false, true, paDisabled, {}, false, QXERR_DENIED, false },
        { "owner of a new folder, collaboration denied", false, false, true, {}, paDenied, false, QXERR_DENIED, false },
        { "owner of an existing folder, own machine", true, true, true, {}, {}, false, QXERR_OK, true },
        { "owner taking an existing folder over, waiting for the gateway's user",
          true,
          false,
          true,
          {},
          {},
          false,
          QXERR_PENDING,
          false },
        { "owner taking an existing folder over, read and collaboration allowed",
          true,
          false,
          true,
          paAllowed,
          paAllowed,
          false,
          QXERR_OK,
          true },
        { "owner taking an existing folder over, collaboration denied",
          true,
          false,
          true,
          paAllowed,
          paDenied,
          false,
          QXERR_DENIED,
          false },
        { "owner without a name", false, true, true, {}, {}, true, QXERR_FOLDERNAME_NOT_FOUND, false },
        { "member without an owner registration", false, false, false, {}, {}, false, QXERR_FOLDERID_NOT_FOUND, false },
        { "member, own machine", true, true, false, {}, {}, false, QXERR_OK, false },
        { "member, allowed", true, false, false, {}, paAllowed, false, QXERR_OK, false },
        { "member, waiting for the owner", true, false, false, {}, {}, false, QXERR_PENDING, false },
        { "member, denied", true, false, false, {}, paDenied, false, QXERR_DENIED, false },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        // A fresh folder per row, so rows never see each other's registrations or levels.
        std::string const folder = platform::NewGuidText();
        if (row.Existing)
        {
            // An accepted registration owned by FormerOwner, with no workflow and no attributes,
            // which the else branch expects to find unchanged.
            AddRegistration(folder, "Existing");
        }
        std::unique_ptr<SimulatedMachine> other;
        if (!row.Own)
        {
            other = Machine();
            if (row.Read)
            {
                SetLevel(folder, other->MachineID(), false, *row.Read);
            }
            if (row.Collaboration)
            {
                SetLevel(folder, other->MachineID(), true, *row.Collaboration);
            }
        }
        SimulatedMachine& machine = row.Own ? *own : *other;
        // A name of one blank counts as no name: the owner row expects FOLDERNAME_NOT_FOUND.
        auto reply = Register(machine, folder, row.EmptyName ? " " : "Holidays", row.Owner);
        EXPECT_EQ(reply.Of, ACTION_REGISTER_FOLDER);
        ASSERT_EQ(reply.Code, row.Code);
        if (row.Code == QXERR_OK)
        {
            auto const ack = ReadAckRegisterFolder(reply.Rest);
            EXPECT_EQ(ack.FolderID, folder);
            // The ack's SessionID is the session of the sender's entry in the gateway's machine
            // table.
            EXPECT_EQ(ack.SessionID, gateway_->Machines().Find(machine.MachineID())->SessionID());
        }
        else
        {
            EXPECT_EQ(DetailFolderID(reply), folder);
        }
        // The live table holds the sender exactly when the reply was OK, for owners and members
        // alike.
        EXPECT_EQ(IsRegistered(folder, machine.MachineID()), row.Code == QXERR_OK);

        // What the registry holds from now on.
        TQxRemoteFolderCollection stored;
        stored.Load();
        auto const* item = stored.FindById(folder);
        if (row.Stored)
        {
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->Owner(), machine.MachineID());
            EXPECT_EQ(item->Name(), "Holidays");
            EXPECT_EQ(item->ComputerName(), "PC-" + machine.MachineID().substr(1, 4));
            // Accepted: the owner keeps every right from now on.
            EXPECT_EQ(item->Allowed(), row.Code == QXERR_OK);
            EXPECT_TRUE(item->Workflow());
            EXPECT_EQ(item->Attributes(), "Status");
            // The stored active password is the one Register sent, so the registration replaced
            // the credentials too.
            EXPECT_TRUE(item->CheckCredentials(true, ActivePassword, ""));
        }
        else if (row.Existing)
        {
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->Owner(), FormerOwner);
            EXPECT_EQ(item->Name(), "Existing");
            // An existing registration that was refused or joined by a member keeps its owner,
            // name, acceptance and missing attributes.
            EXPECT_TRUE(item->Allowed());
            EXPECT_FALSE(item->Workflow());
            EXPECT_EQ(item->Attributes(), "");
        }
        else
        {
            EXPECT_EQ(item, nullptr);
        }
    }
}

TEST_F(FolderServicesTest, AnotherMachinesNewFolderWaitsOnlyAtItsFirstRegistration)
{
    std::string const folder = platform::NewGuidText();
    auto machine = Machine();
    // The first registration of a new folder by another machine waits, and the folder is not
    // registered for it yet.
    EXPECT_EQ(Register(*machine, folder, "Holidays", true).Code, QXERR_PENDING);
    EXPECT_FALSE(IsRegistered(folder, machine->MachineID()));
    // The same registration again is accepted, since the stored registration from the first
    // attempt is now the machine's own.
    EXPECT_EQ(Register(*machine, folder, "Holidays", true).Code, QXERR_OK);
    EXPECT_TRUE(IsRegistered(folder, machine->MachineID()));
    // The registration is logged with the name and both logon methods; password logon is written
    // as 1.
    EXPECT_TRUE(log_.Has(
        7,
        "Sender:" + machine->MachineID() + " Role:SERVER FolderID:" + folder +
            " FolderName:Holidays LogonMethodP:1 LogonMethodA:1"));
}

TEST_F(FolderServicesTest, RegisteringAsAFoldersOwnerGivesAMachineNothing)
{
    // Machines without an entry of their own are asked about.
    SetDefaultLevels(TQxPolAccess::paPrompt, TQxPolAccess::paPrompt);
    auto own = Machine(OwnMachine);
    // Connected under FormerOwner, it is the machine that holds the folder's files and the target
    // of the relayed requests.
    auto owner = Machine(FormerOwner); // holds the folder's files
    // A password of the intruder's own, which must not replace the owner's credentials.
    constexpr char const* IntrudersPassword = "aW50cnVkZXI=";
    struct Row
    {
        char const* What;
        bool Existing; // registered by the owner before
        bool Disabled; // else unknown to the policies
    };
    Row const rows[] = {
        { "a folder of another machine, a disabled machine", true, true },
        { "a folder of another machine, an unknown machine", true, false },
        { "a new folder, a disabled machine", false, true },
        { "a new folder, an unknown machine", false, false },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        std::string const folder = platform::NewGuidText();
        if (row.Existing)
        {
            AddRegistration(folder, "Photos");
            // The owner's registration after a connect, and its list.
            ASSERT_EQ(Register(*owner, folder, "Photos", true).Code, QXERR_OK);
            ASSERT_EQ(SendList(*owner, folder, "\\", ListOf(*owner, test::TextBytes(64))).Code, QXERR_OK);
        }
        auto intruder = Machine();
        if (row.Disabled)
        {
            // Disabled for both kinds, so everything of this machine is refused outright.
            SetLevel(folder, intruder->MachineID(), false, TQxPolAccess::paDisabled);
            SetLevel(folder, intruder->MachineID(), true, TQxPolAccess::paDisabled);
        }
        // An unknown machine waits for the prompt's answer, a disabled one is refused.
        std::int32_t const refusal = row.Disabled ? QXERR_DENIED : QXERR_PENDING;
        std::size_t const prompts_before = prompts_->Requests().size();

        // As its folder server would, registering after every connect.
        for (int pass = 0; pass < 2; ++pass)
        {
            auto const reply = Register(*intruder, folder, "Mine", true, IntrudersPassword);
            // In every pass this works out to PENDING for an unknown machine and DENIED for a
            // disabled one.
            std::int32_t const expected = !row.Existing && pass == 0 && !row.Disabled ? QXERR_PENDING : refusal;
            EXPECT_EQ(reply.Code, expected) << "registration " << pass;
        }
        EXPECT_FALSE(IsRegistered(folder, intruder->MachineID()));
        // Its list is acknowledged, but as the intruder is not registered for the folder, no
        // listing hands that list out.
        ASSERT_EQ(SendList(*intruder, folder, "\\", ListOf(*intruder, test::TextBytes(32))).Code, QXERR_OK);

        // Whatever file request it makes, it gets the same refusal it got for the registration.
        EXPECT_EQ(FileRequest(*intruder, *owner, ACTION_RECEIVE_FILE, folder), refusal) << "file";
        EXPECT_EQ(FileRequest(*intruder, *owner, ACTION_RECEIVE_FILE, folder, true), refusal) << "thumbnail";
        EXPECT_EQ(FileRequest(*intruder, *owner, ACTION_SYNC_FILE, folder), refusal) << "upload";
        auto const listing = QueryList(*intruder, folder, "\\");
        EXPECT_EQ(listing.Of, ACTION_QUERY_FILELIST);
        EXPECT_EQ(listing.Code, refusal) << "list";

        // Members are handed the owner's list alone, and log on with the owner's passwords.
        auto reply = QueryList(*own, folder, "\\");
        ASSERT_EQ(reply.Code, QXERR_OK);
        // Only registered machines' lists are counted: the owner's list for an existing folder,
        // and nothing for a new one.
        EXPECT_EQ(ReadAckQueryFileList(reply.Rest).MachineCount, row.Existing ? 1 : 0);
        if (row.Existing)
        {
            auto const listed = NextList(*own);
            ASSERT_TRUE(listed);
            EXPECT_EQ(listed->List, ListOf(*owner, test::TextBytes(64)));
            // The owner's browse password still opens the folder, so the intruder's password was
            // not stored.
            EXPECT_EQ(Logon(*own, folder, false, PassivePassword).Code, QXERR_OK);
        }

        // What the registry holds: the owner's registration as it was; of a new folder, a
        // disabled machine's nothing and an unknown machine's, waiting.
        TQxRemoteFolderCollection stored;
        stored.Load();
        auto const* item = stored.FindById(folder);
        if (row.Existing)
        {
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->Owner(), FormerOwner);
            EXPECT_EQ(item->Name(), "Photos");
            EXPECT_TRUE(item->Allowed());
            EXPECT_TRUE(item->CheckCredentials(false, PassivePassword, ""));
        }
        else if (row.Disabled)
        {
            EXPECT_EQ(item, nullptr);
        }
        else
        {
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->Owner(), intruder->MachineID());
            EXPECT_FALSE(item->Allowed());
        }

        // The gateway's user is asked about an unknown machine once, never about a disabled one.
        auto const prompts = prompts_->Requests();
        // One prompt for an unknown machine across all its requests in the row; none for a
        // disabled one.
        ASSERT_EQ(prompts.size(), prompts_before + (row.Disabled ? 0 : 1));
        if (!row.Disabled)
        {
            EXPECT_EQ(prompts.back().MachineID, intruder->MachineID());
            EXPECT_EQ(prompts.back().FolderID, folder);
        }

        // The owner goes on registering as before.
        if (row.Existing)
        {
            // The intruder's attempts left the owner's registration working.
            EXPECT_EQ(Register(*owner, folder, "Photos", true).Code, QXERR_OK);
            EXPECT_TRUE(IsRegistered(folder, FormerOwner));
        }
    }
}

TEST_F(FolderServicesTest, AnOwnerTakesItsFolderOverOnlyWhenThePoliciesOrTheGatewaysUserAllowIt)
{
    // A password the reinstalled owner sends, which must replace the stored one once the takeover
    // is accepted.
    constexpr char const* NewPassword = "bmV3IG9uZQ==";
    auto target = Machine();
    // Runs twice: consent through the user's answer to the prompt, then through levels set
    // straight in the policies.
    for (bool const by_the_user : { false, true })
    {
        SCOPED_TRACE(by_the_user ? "the user said yes" : "allowed by the policies");
        std::string const folder = platform::NewGuidText();
        AddRegistration(folder, "Photos");
        // The owner's machine, installed anew: a MachineID the gateway has not seen.
        auto reinstalled = Machine();
        if (by_the_user)
        {
            // The first takeover attempt waits and raises a prompt naming the new machine and the
            // folder.
            ASSERT_EQ(Register(*reinstalled, folder, "Photos", true, NewPassword).Code, QXERR_PENDING);
            auto const prompts = prompts_->Requests();
            ASSERT_FALSE(prompts.empty());
            EXPECT_EQ(prompts.back().MachineID, reinstalled->MachineID());
            EXPECT_EQ(prompts.back().FolderName, "Photos");
            std::scoped_lock lock{ policies_lock_ };
            // Answers the prompt as the user would, granting both read and collaboration, under
            // the policies' lock.
            ApplyPolicyAnswer(prompts.back(), PolicyAnswer::ReadAndCollaboration, policies_);
        }
        else
        {
            SetLevel(folder, reinstalled->MachineID(), false, TQxPolAccess::paAllowed);
            SetLevel(folder, reinstalled->MachineID(), true, TQxPolAccess::paAllowed);
        }
        // The next registration finds both levels allowed and takes the folder over.
        ASSERT_EQ(Register(*reinstalled, folder, "Photos", true, NewPassword).Code, QXERR_OK);
        EXPECT_TRUE(IsRegistered(folder, reinstalled->MachineID()));
        TQxRemoteFolderCollection stored;
        stored.Load();
        auto const* item = stored.FindById(folder);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->Owner(), reinstalled->MachineID());
        EXPECT_TRUE(item->Allowed());
        // The stored browse password is now the new owner's.
        EXPECT_TRUE(item->CheckCredentials(false, NewPassword, ""));

        // The owner keeps every right, whatever the policies say of its machine later.
        SetLevel(folder, reinstalled->MachineID(), false, TQxPolAccess::paDisabled);
        SetLevel(folder, reinstalled->MachineID(), true, TQxPolAccess::paDisabled);
        // Both levels disabled, yet the accepted owner's requests are still relayed and its
        // listing still counted.
        EXPECT_EQ(FileRequest(*reinstalled, *target, ACTION_SYNC_FILE, folder), QXERR_OK);
        EXPECT_EQ(FileRequest(*reinstalled, *target, ACTION_RECEIVE_FILE, folder), QXERR_OK);
        EXPECT_EQ(ListedCount(*reinstalled, folder, "\\"), 1);
        // The machine it replaced is another machine now.
        auto former = Machine(FormerOwner);
        // FormerOwner is now just another machine, and with its collaboration denied its
        // registration as owner is refused.
        SetLevel(folder, FormerOwner, true, TQxPolAccess::paDenied);
        EXPECT_EQ(Register(*former, folder, "Photos", true).Code, QXERR_DENIED);
    }
}

TEST_F(FolderServicesTest, TheAllowedOwnersListingIsNeverRefusedAndAWaitingMachineGetsNone)
{
    std::string const folder = platform::NewGuidText();
    AddRegistration(folder, "Photos");
    auto owner = Machine(FormerOwner);
    ASSERT_EQ(Register(*owner, folder, "Photos", true).Code, QXERR_OK);
    ASSERT_EQ(SendList(*owner, folder, "\\", ListOf(*owner, test::TextBytes(64))).Code, QXERR_OK);
    // The accepted owner's read level disabled: its listing is answered all the same.
    SetLevel(folder, FormerOwner, false, TQxPolAccess::paDisabled);
    EXPECT_EQ(ListedCount(*owner, folder, "\\"), 1);
    auto const listed = NextList(*owner);
    ASSERT_TRUE(listed);
    // The listed bytes are the owner's list as it was sent.
    EXPECT_EQ(listed->List, ListOf(*owner, test::TextBytes(64)));

    // A machine that would wait at its logon waits for the listing too; the gateway's user is
    // asked about it as for a logon.
    auto waiting = Machine();
    // At prompt for read, this machine would wait at a logon.
    SetLevel(folder, waiting->MachineID(), false, TQxPolAccess::paPrompt);
    std::size_t const prompts_before = prompts_->Requests().size();
    auto const reply = QueryList(*waiting, folder, "\\");
    EXPECT_EQ(reply.Action, ACTION_ERROR);
    EXPECT_EQ(reply.Of, ACTION_QUERY_FILELIST);
    EXPECT_EQ(reply.Code, QXERR_PENDING);
    // The fence's reply comes next, so no list message was sent to the waiting machine.
    EXPECT_EQ(Find(*waiting, "", "").Of, ACTION_FIND_FOLDER); // no list came before
    EXPECT_EQ(prompts_->Requests().size(), prompts_before + 1);
}

TEST_F(FolderServicesTest, AnOverLongTextIsRefusedAndNothingOfItIsKept)
{
    std::string const existing = platform::NewGuidText();
    AddRegistration(existing, "Photos");
    // One character past each bound: MaxRequestTextLength for the folder and computer names,
    // MaxRegistrationTextLength for the other texts.
    std::string const long_name(MaxRequestTextLength + 1, 'n');
    std::string const long_text(MaxRegistrationTextLength + 1, 'x');
    struct Row
    {
        char const* What;
        std::string ComputerName;
        // A pointer to the record field that gets the long text; null leaves the record as it is
        // and makes the computer name the over-long part.
        std::string RegisterFolderRecord::*Field; // set to Text; null: the record as it is
        std::string const* Text;
    };
    Row const rows[] = {
        { "the folder's name", "PC", &RegisterFolderRecord::FolderName, &long_name },
        { "the attributes", "PC", &RegisterFolderRecord::Attributes, &long_text },
        { "a password", "PC", &RegisterFolderRecord::ActivePassword, &long_text },
        { "a certificate", "PC", &RegisterFolderRecord::PassiveCertificate, &long_text },
        { "the computer's name", long_name, nullptr, nullptr },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        // A machine per row; all rows but the last use the short name "PC".
        auto machine = MachineNamed(row.ComputerName);
        for (bool const owner : { true, false })
        {
            // As owner the row registers a new folder, as member the existing one, so both paths
            // are checked.
            std::string const folder = owner ? platform::NewGuidText() : existing;
            RegisterFolderRecord record;
            record.FolderID = folder;
            record.FolderName = "Holidays";
            record.Owner = owner;
            if (row.Field != nullptr)
            {
                record.*row.Field = *row.Text;
            }
            auto reply = Ask(
                *machine,
                ACTION_REGISTER_FOLDER,
                [&](MemoryStream& stream) { WriteRegisterFolder(record, stream); });
            EXPECT_EQ(reply.Code, QXERR_DENIED);
            EXPECT_FALSE(IsRegistered(folder, machine->MachineID()));
            // The registry collection is checked under its own mutex, then the policies under
            // theirs.
            std::scoped_lock lock{ remotes_.Mutex() };
            if (owner)
            {
                // A refused owner's new folder left no registration.
                EXPECT_EQ(remotes_.FindById(folder), nullptr);
            }
            std::scoped_lock policies_lock{ policies_lock_ };
            auto const* entry = policies_.Folders().Find(folder);
            // The policies have no entry for the machine under this folder, so it was never filed.
            EXPECT_TRUE(entry == nullptr || entry->Machines.Find(machine->MachineID()) == nullptr);
        }
    }
    // An access request of a machine with an over-long name files nothing and asks nothing.
    auto machine = MachineNamed(long_name);
    // A collaboration logon, which with the default levels would otherwise file the machine and
    // ask about it.
    EXPECT_EQ(Logon(*machine, existing, true, ActivePassword).Code, QXERR_DENIED);
    {
        std::scoped_lock lock{ policies_lock_ };
        auto const* entry = policies_.Folders().Find(existing);
        EXPECT_TRUE(entry == nullptr || entry->Machines.Find(machine->MachineID()) == nullptr);
    }
    EXPECT_TRUE(prompts_->Requests().empty());
    TQxRemoteFolderCollection stored;
    stored.Load();
    // Only the registration added at the start remains in the registry.
    EXPECT_EQ(stored.Count(), 1u);
}

TEST_F(FolderServicesTest, OtherMachinesKeepABoundedNumberOfRegistrations)
{
    // Another machine may hold 3 registrations, and all other machines together 5. The harness
    // passes these to the gateway at Start.
    harness_.MaxRegistrationsPerMachine = 3;
    harness_.MaxRemoteRegistrations = 5;
    Start(DefaultCacheDiskReserve);
    auto a = Machine();
    auto b = Machine();
    auto own = Machine(OwnMachine);
    std::vector<std::string> a_folders;
    for (int i = 0; i < 3; ++i)
    {
        a_folders.push_back(platform::NewGuidText());
        EXPECT_EQ(Register(*a, a_folders.back(), "A" + std::to_string(i), true).Code, QXERR_PENDING);
    }
    std::string const refused = platform::NewGuidText();
    // A's fourth new folder is over its bound of 3 and is refused.
    EXPECT_EQ(Register(*a, refused, "A3", true).Code, QXERR_DENIED);
    // Its folders go on registering; accepted, they still count.
    EXPECT_EQ(Register(*a, a_folders.front(), "A0", true).Code, QXERR_OK);
    EXPECT_EQ(Register(*a, refused, "A3", true).Code, QXERR_DENIED);
    // B gets two, then its third is refused although its own bound is 3: A's 3 and B's 2 already
    // fill the bound of 5.
    EXPECT_EQ(Register(*b, platform::NewGuidText(), "B0", true).Code, QXERR_PENDING);
    EXPECT_EQ(Register(*b, platform::NewGuidText(), "B1", true).Code, QXERR_PENDING);
    EXPECT_EQ(Register(*b, platform::NewGuidText(), "B2", true).Code, QXERR_DENIED);
    // The gateway's own machine is not bounded.
    EXPECT_EQ(Register(*own, platform::NewGuidText(), "Own", true).Code, QXERR_OK);

    TQxRemoteFolderCollection stored;
    stored.Load();
    EXPECT_EQ(stored.Count(), 6u);
    // Neither the registry nor the policies kept anything of the refused folder.
    EXPECT_EQ(stored.FindById(refused), nullptr);
    {
        std::scoped_lock lock{ policies_lock_ };
        EXPECT_EQ(policies_.Folders().Find(refused), nullptr);
    }
}

TEST_F(FolderServicesTest, APeerAnnouncingTheGatewaysMachineIDKeepsABoundedNumberOfRegistrations)
{
    auto own = Machine(OwnMachine);
    auto other = Machine();
    // What the gateway does with the registrations of a peer on another host that announced
    // the gateway's MachineID: the sender is the gateway's machine entry, the connection not the
    // own machine's.
    GatewayFolderStores stores{ &remotes_, &policies_, &policies_lock_ };
    // Lower bounds on this services object alone: 2 per machine, 5 would never be reached, 3 in
    // all.
    stores.MaxRegistrationsPerMachine = 2;
    stores.MaxRemoteRegistrations = 3;
    TQxGWFolderServices services(*gateway_, stores);
    TQxGWSender const announcing_own{ gateway_->Machines().Find(OwnMachine), "SERVER" };
    // The other machine's only connection stands in for the peer's: the replies go there and are
    // read from other.
    auto const connections = gateway_->Machines().Find(other->MachineID())->ServerList().All();
    ASSERT_EQ(connections.size(), 1u);
    // The connection must not be the own machine's, or the sender would count as the own machine.
    ASSERT_FALSE(gateway_->IsOwnMachineConnection(connections.front()));
    // The gateway's own registrations are not counted.
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_EQ(Register(*own, platform::NewGuidText(), "Own " + std::to_string(i), true).Code, QXERR_OK);
    }
    std::vector<std::int32_t> codes;
    for (int i = 0; i < 4; ++i)
    {
        RegisterFolderRecord record;
        record.FolderID = platform::NewGuidText();
        record.FolderName = "Forged " + std::to_string(i);
        record.Owner = true;
        MemoryStream body;
        WriteRegisterFolder(record, body);
        body.Seek(0);
        // Calls the handler directly with the forged sender, the record and the peer's connection.
        services.GWACTION_REGISTER_FOLDER(announcing_own, body, connections.front());
        codes.push_back(ReplyOf(other->Next()).Code);
    }
    // Two wait, then the per-machine bound of 2 refuses the rest, although the sender is the own
    // machine's entry.
    EXPECT_EQ(codes, (std::vector<std::int32_t>{ QXERR_PENDING, QXERR_PENDING, QXERR_DENIED, QXERR_DENIED }));
    TQxRemoteFolderCollection stored;
    stored.Load();
    // 4 own registrations plus the 2 waiting ones: 6.
    EXPECT_EQ(stored.Count(), 6u);
}

TEST_F(FolderServicesTest, ReRegisteringUnderNewNamesKeepsABoundedNumberOfThem)
{
    auto own = Machine(OwnMachine);
    auto member = Machine();
    std::string const folder = platform::NewGuidText();
    // The member's collaboration is allowed, so its registrations as member are accepted.
    SetLevel(folder, member->MachineID(), true, TQxPolAccess::paAllowed);
    // Each pass gives both machines a name they had not registered before, and then the member's
    // first name again.
    for (int i = 0; i < 40; ++i)
    {
        std::string const name = "Photos " + std::to_string(i);
        ASSERT_EQ(Register(*own, folder, name, true).Code, QXERR_OK) << name;
        ASSERT_EQ(Register(*member, folder, "Mine " + std::to_string(i), false).Code, QXERR_OK) << name;
        // Honest registrations under the names kept change nothing.
        ASSERT_EQ(Register(*member, folder, "Mine 0", false).Code, QXERR_OK);
    }
    auto const node = gateway_->Folders().Find(folder);
    ASSERT_NE(node, nullptr);
    // Each machine keeps MaxFolderNamesPerMachine names; registrations past that are accepted
    // without their names.
    EXPECT_EQ(node->Names().size(), 2 * MaxFolderNamesPerMachine);
    // Both machines are registered once each, in the order they first registered.
    EXPECT_EQ(node->MachineIDs(), (std::vector<std::string>{ OwnMachine, member->MachineID() }));
    // Each machine logs one such line for each of its 40 registrations past the kept names; the
    // member's repeats of a kept name log nothing.
    EXPECT_EQ(
        log_.CountOf("without its name (beyond the names the folder keeps)"),
        2 * (40 - MaxFolderNamesPerMachine));
}

TEST_F(FolderServicesTest, MachinesNewToAFolderAreFiledWithinBoundsAndTheRestRefused)
{
    // At most 2 machines may be filed per folder and 3 in all.
    harness_.RequestBounds = TQxRequestBounds{ .MachinesPerFolder = 2, .Machines = 3 };
    Start(DefaultCacheDiskReserve);
    std::string const photos = platform::NewGuidText();
    std::string const music = platform::NewGuidText();
    AddRegistration(photos, "Photos");
    AddRegistration(music, "Music");
    auto a = Machine();
    auto b = Machine();
    auto c = Machine();
    auto d = Machine();
    // a and b are filed under Photos by their browse logons, which fills the folder's bound.
    EXPECT_EQ(Logon(*a, photos, false, PassivePassword).Code, QXERR_OK);
    EXPECT_EQ(Logon(*b, photos, false, PassivePassword).Code, QXERR_OK);
    // A third machine new to the folder is refused whatever it asks for, and nothing of it is
    // kept or asked about.
    EXPECT_EQ(Logon(*c, photos, false, PassivePassword).Code, QXERR_DENIED);
    EXPECT_EQ(Logon(*c, photos, true, ActivePassword).Code, QXERR_DENIED);
    EXPECT_EQ(Register(*c, photos, "Photos", false).Code, QXERR_DENIED);
    EXPECT_EQ(QueryList(*c, photos, "\\").Code, QXERR_DENIED);
    EXPECT_EQ(FileRequest(*c, *a, ACTION_RECEIVE_FILE, photos), QXERR_DENIED);
    // The machines filed keep working, for either level.
    EXPECT_EQ(Logon(*a, photos, false, PassivePassword).Code, QXERR_OK);
    // b is filed, so its collaboration logon is decided by its level and waits, raising a prompt
    // about b.
    EXPECT_EQ(Logon(*b, photos, true, ActivePassword).Code, QXERR_PENDING);
    // Another folder takes one more machine, then the bound in all refuses.
    EXPECT_EQ(Logon(*c, music, false, PassivePassword).Code, QXERR_OK);
    EXPECT_EQ(Logon(*d, music, false, PassivePassword).Code, QXERR_DENIED);
    // So is a new folder of a machine that cannot be filed: nothing of it is kept.
    EXPECT_EQ(Register(*d, platform::NewGuidText(), "Mine", true).Code, QXERR_DENIED);

    TQxPoliceList stored;
    stored.Load();
    // Lists the MachineIDs filed under a folder in the saved policies, sorted so the comparison
    // ignores order.
    auto const machines_of = [&](std::string const& folder_id)
    {
        std::vector<std::string> ids;
        if (auto const* entry = stored.Folders().Find(folder_id))
        {
            for (auto const& machine : entry->Machines.Items)
            {
                ids.push_back(machine.MachineId);
            }
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<std::string> filed{ a->MachineID(), b->MachineID() };
    std::sort(filed.begin(), filed.end());
    EXPECT_EQ(machines_of(photos), filed);
    EXPECT_EQ(machines_of(music), std::vector<std::string>{ c->MachineID() });
    EXPECT_EQ(stored.Folders().Items.size(), 2u);
    // Any prompt raised was about b, never about a refused machine.
    for (auto const& request : prompts_->Requests())
    {
        EXPECT_EQ(request.MachineID, b->MachineID());
    }
    TQxRemoteFolderCollection registrations;
    registrations.Load();
    // Only the two registrations added at the start were saved.
    EXPECT_EQ(registrations.Count(), 2u);
}

TEST_F(FolderServicesTest, UnregisteringIsAlwaysAcknowledgedAndKeepsTheRegistration)
{
    auto own = Machine(OwnMachine);
    std::string const folder = platform::NewGuidText();
    ASSERT_EQ(Register(*own, folder, "Holidays", true).Code, QXERR_OK);
    // The registered folder, an unknown GUID, a path-like string and an empty string: each is
    // acknowledged alike.
    for (std::string const& id : { folder, platform::NewGuidText(), std::string{ "..\\.." }, std::string{} })
    {
        SCOPED_TRACE(id);
        auto const reply = Ask(
            *own,
            ACTION_UNREGISTER_FOLDER,
            [&](MemoryStream& stream) { WriteUnregisterFolder(UnregisterFolderRecord{ id }, stream); });
        EXPECT_EQ(reply.Of, ACTION_UNREGISTER_FOLDER);
        EXPECT_EQ(reply.Code, QXERR_OK);
    }
    // The folder left the live table, while its registration stays in the registry.
    EXPECT_EQ(gateway_->Folders().Find(folder), nullptr);
    std::scoped_lock lock{ remotes_.Mutex() };
    EXPECT_NE(remotes_.FindById(folder), nullptr);
    // One ENTER trace at level 7 for each of the four requests.
    EXPECT_EQ(log_.CountOf("7 TQxGateway.GWACTION_UNREGISTER_FOLDER: ENTER"), 4u);
}

// ---------------------------------------------------------------------------------------------
// The file-list cache

TEST_F(FolderServicesTest, ANewListIsAskedForAndAnUnchangedOneIsOnlyTouched)
{
    std::string const folder = platform::NewGuidText();
    auto machine = Machine();
    std::string const path = "\\Summer\\";
    // A list with 3000 random bytes after the machine's head; other tests use another second
    // argument to get other contents.
    Bytes const list = ListOf(*machine, test::RandomBytes(3000, 11));
    std::string const md5 = StreamMD5(list);

    auto reply = OfferMD5(*machine, folder, path, md5);
    // A list the gateway does not have is asked for.
    EXPECT_EQ(ReadAckFileListMD5(reply.Rest), (AckFileListMD5Record{ folder, path, true }));
    // A missing cache file is logged as unreadable, as the gateway writes it.
    EXPECT_TRUE(log_.CountOf("cann't be read") > 0);
    EXPECT_TRUE(CacheFiles().empty()); // looking made nothing

    reply = SendList(*machine, folder, path, list);
    EXPECT_EQ(ReadAckFileListSend(reply.Rest), (AckFileListSendRecord{ folder, path, md5 }));
    // The cache file name the gateway files this machine's list under for this folder and path.
    std::string const cache = GetFileListCacheName(machine->MachineID(), folder, path, true, false);
    // The file holds the list exactly as sent.
    EXPECT_EQ(platform::ReadFileContent(cache, 1 << 20), list);
    auto const files = CacheFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(fs::equivalent(files[0], cache));

    // The same list, its MD5 in capitals: not asked for, the file's time renewed.
    auto const old = std::chrono::system_clock::now() - 24h;
    ASSERT_TRUE(platform::SetLastWriteTime(cache, old));
    auto const before = fs::last_write_time(cache);
    std::string upper = md5;
    std::transform(
        upper.begin(),
        upper.end(),
        upper.begin(),
        [](char c) { return static_cast<char>(std::toupper(c)); });
    reply = OfferMD5(*machine, folder, path, upper);
    EXPECT_FALSE(ReadAckFileListMD5(reply.Rest).UpdateOrder);
    // An equal MD5, in whatever letter case, renews the file's time instead of asking for the list
    // again.
    EXPECT_GT(fs::last_write_time(cache), before + 23h);
    EXPECT_TRUE(log_.Has(7, "MD5 keys are equal. Don't need update this path"));

    // A changed list is asked for.
    reply = OfferMD5(*machine, folder, path, StreamMD5(test::RandomBytes(3000, 12)));
    EXPECT_TRUE(ReadAckFileListMD5(reply.Rest).UpdateOrder);
    // The first offer and this one both logged the mismatch.
    EXPECT_EQ(log_.CountOf("MD5 keys are different. This path needs update. ReceivedMD5=\""), 2u);
}

TEST_F(FolderServicesTest, AListIsFiledUnderItsOwnMD5WhateverItsOfferSaid)
{
    std::string const folder = platform::NewGuidText();
    auto machine = Machine();
    // Two lists with different contents: one offered, another sent.
    Bytes const offered = ListOf(*machine, test::RandomBytes(3000, 21));
    Bytes const sent = ListOf(*machine, test::RandomBytes(3000, 22));

    // The list that comes differs from the one offered (it changed in between, or its sender
    // miscounted): the answer and the next offers go by what was stored.
    auto reply = OfferMD5(*machine, folder, "\\", StreamMD5(offered));
    ASSERT_TRUE(ReadAckFileListMD5(reply.Rest).UpdateOrder);
    reply = SendList(*machine, folder, "\\", sent);
    // The ack names the MD5 of the list that arrived, not the one offered.
    EXPECT_EQ(ReadAckFileListSend(reply.Rest).MD5, StreamMD5(sent));
    reply = OfferMD5(*machine, folder, "\\", StreamMD5(offered));
    // The offered MD5 no longer matches what was stored, so it is asked for again.
    EXPECT_TRUE(ReadAckFileListMD5(reply.Rest).UpdateOrder);
    reply = OfferMD5(*machine, folder, "\\", StreamMD5(sent));
    // The MD5 of the stored list matches, so nothing is asked for.
    EXPECT_FALSE(ReadAckFileListMD5(reply.Rest).UpdateOrder);
}

TEST_F(FolderServicesTest, AListIsNotStoredWhenTheDiskWouldRunShort)
{
    // Half the largest uint64 as the reserve the cache must leave free: no disk has that, so every
    // store is refused.
    Start(std::numeric_limits<std::uint64_t>::max() / 2);
    std::string const folder = platform::NewGuidText();
    auto machine = Machine();
    auto const reply = SendList(*machine, folder, "\\", ListOf(*machine, test::TextBytes(100)));
    // Refused as an ERROR about ACTION_GATEWAY_NOTIFICATION with the exception code.
    EXPECT_EQ(reply.Of, ACTION_GATEWAY_NOTIFICATION);
    EXPECT_EQ(reply.Code, QXERR_EXCEPTION);
    EXPECT_EQ(log_.CountOf("1 ERROR. TQxGateway.GWACTION_FILELIST_SEND - Error:Too little free disk space"), 1u);
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(FolderServicesTest, AListIsNotStoredWhenTheFileSlotsWouldRunShort)
{
    struct statvfs status
    {
    };
    ASSERT_EQ(::statvfs(sandbox_.Root().c_str(), &status), 0);
    // A file system that reports no file count has no slots to run short of.
    if (status.f_files == 0)
    {
        GTEST_SKIP() << "the file system has no fixed number of file slots";
    }
    // Tiny lists cost a file slot each however little disk space they take.
    harness_.CacheFileReserve = static_cast<std::uint64_t>(status.f_favail) + 100;
    Start(DefaultCacheDiskReserve);
    std::string const folder = platform::NewGuidText();
    auto machine = Machine();
    // A list with nothing after its head: the slot, not the bytes, is what fails.
    auto const reply = SendList(*machine, folder, "\\", ListOf(*machine));
    EXPECT_EQ(reply.Of, ACTION_GATEWAY_NOTIFICATION);
    EXPECT_EQ(reply.Code, QXERR_EXCEPTION);
    EXPECT_EQ(log_.CountOf("1 ERROR. TQxGateway.GWACTION_FILELIST_SEND - Error:Too few free file slots"), 1u);
    EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(FolderServicesTest, AListIsStoredAndHandedOutOnlyAsItsSendersList)
{
    std::string const folder = platform::NewGuidText();
    auto contributor = Machine();
    auto member = Machine();
    // The contributor is registered straight into the live table, so listings count it.
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());
    auto const list_of = [](std::string const& machine_id)
    {
        return test::FileListBytes(machine_id, { test::FileRecordBytes("setup.exe") });
    };
    // A list whose item count and record come before the MachineID: the machine is not the first
    // property of the list.
    Bytes no_machine;
    {
        MemoryStream stream;
        ValueWriter writer(stream);
        BeginRecord(writer, FileListVersion, QXPROP_VERSION);
        writer.WriteInteger(QXPROP_ITEMCOUNT);
        writer.WriteInteger(std::int32_t{ 1 });
        writer.Write(test::FileRecordBytes("setup.exe"));
        writer.WriteInteger(QXPROP_MACHINEID);
        writer.WriteString(contributor->MachineID());
        EndRecord(writer);
        no_machine = stream.Bytes();
    }
    struct Row
    {
        char const* What;
        Bytes List;
    };
    // Each list fails to name its sender as the list's first property, so each is refused with
    // INVALID_MACHINEID and nothing is filed.
    Row const rows[] = {
        { "the member's own machine (its entries would read as local)", list_of(member->MachineID()) },
        { "the gateway's own machine", list_of(OwnMachine) },
        { "the sender padded with a blank", list_of(" " + contributor->MachineID()) },
        { "no machine before its entries", no_machine },
        { "no list at all", test::TextBytes(64) },
        { "nothing", {} },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        auto const reply = SendList(*contributor, folder, "\\", row.List);
        EXPECT_EQ(reply.Action, ACTION_ERROR);
        EXPECT_EQ(reply.Of, ACTION_FILELIST_SEND);
        EXPECT_EQ(reply.Code, QXERR_INVALID_MACHINEID);
        EXPECT_TRUE(CacheFiles().empty());
        // The contributor is registered, so it is still counted; as nothing of it is stored, its
        // listing message carries an empty list.
        EXPECT_EQ(ListedCount(*member, folder, "\\"), 1);
        auto const listed = NextList(*member);
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->List.empty());
    }
    // Each of the six rows logged one refusal at level 2.
    EXPECT_EQ(log_.CountOf("2 TQxGateway.GWACTION_FILELIST_SEND: refused a list of " + contributor->MachineID()), 6u);

    // Its own list, its MachineID in other letter case, is stored and handed out.
    Bytes const own_list = list_of(Lower(contributor->MachineID()));
    ASSERT_EQ(SendList(*contributor, folder, "\\", own_list).Code, QXERR_OK);
    EXPECT_EQ(ListedCount(*member, folder, "\\"), 1);
    auto listed = NextList(*member);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->List, own_list);

    // A list found in the cache that was never checked (written straight into the contributor's cache)
    // is handed out only when it speaks for the contributor, and its contributor is asked for it.
    std::string const path = "\\Old\\";
    // A list that names the member, written under the contributor's name straight into the cache.
    Bytes const kept = list_of(member->MachineID());
    ASSERT_FALSE(
        platform::ReplaceFileContent(GetFileListCacheName(contributor->MachineID(), folder, path, true, true), kept));
    EXPECT_EQ(ListedCount(*member, folder, path), 1);
    listed = NextList(*member);
    ASSERT_TRUE(listed);
    // The listing sends an empty list in its place, since the stored file does not name its
    // contributor.
    EXPECT_TRUE(listed->List.empty());
    auto offered = OfferMD5(*contributor, folder, path, StreamMD5(kept));
    // An offer of that file's own MD5 is still answered with a request for the list.
    EXPECT_TRUE(ReadAckFileListMD5(offered.Rest).UpdateOrder);
}

TEST_F(FolderServicesTest, APeerAnnouncingTheGatewaysMachineIDStoresNoListAsTheOwnMachines)
{
    std::string const folder = platform::NewGuidText();
    auto own = Machine(OwnMachine);
    auto other = Machine();
    ASSERT_EQ(Register(*own, folder, "Photos", true).Code, QXERR_OK);
    // A list sent over the own machine's connection is stored as the own machine's.
    Bytes const own_list = ListOf(*own, test::TextBytes(64));
    ASSERT_EQ(SendList(*own, folder, "\\", own_list).Code, QXERR_OK);

    // A peer on another host that announced the gateway's MachineID: the sender is the gateway's
    // machine entry, the connection not the own machine's.
    TQxGWFolderServices services(*gateway_, GatewayFolderStores{ &remotes_, &policies_, &policies_lock_ });
    TQxGWSender const announcing_own{ gateway_->Machines().Find(OwnMachine), "SERVER" };
    auto const connections = gateway_->Machines().Find(other->MachineID())->ServerList().All();
    ASSERT_EQ(connections.size(), 1u);
    // Both the path already stored and a new one.
    for (std::string const path : { "\\", "\\New\\" })
    {
        SCOPED_TRACE(path);
        MemoryStream body;
        WriteFileListSend(FileListSendRecord{ folder, path }, ListOf(*own, test::TextBytes(32)), body);
        body.Seek(0);
        // Calls the handler directly with the forged sender and the other machine's connection.
        services.GWACTION_FILELIST_SEND(announcing_own, body, connections.front());
        auto const reply = ReplyOf(other->Next());
        EXPECT_EQ(reply.Action, ACTION_ERROR);
        EXPECT_EQ(reply.Of, ACTION_FILELIST_SEND);
        EXPECT_EQ(reply.Code, QXERR_INVALID_MACHINEID);
    }
    // Only the own machine's list remains stored, unchanged.
    EXPECT_EQ(CacheFiles().size(), 1u);
    EXPECT_EQ(
        platform::ReadFileContent(GetFileListCacheName(OwnMachine, folder, "\\", true, false), 1 << 20),
        own_list);
}

// Definitions in a list set the workflow of every member that reads it: a contributor's list
// that carries them is refused and nothing of it kept; the folder's accepted owner sends them.
TEST_F(FolderServicesTest, OnlyTheFoldersAcceptedOwnerSendsAListWithAttributeDefinitions)
{
    std::string const folder = platform::NewGuidText();
    auto owner = Machine();
    auto contributor = Machine();
    // The owner's registration is in the registry and accepted; the contributor is only in the
    // live table.
    AddRegistration(folder, "Photos", owner->MachineID());
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());

    // A contributor's list with definitions is refused with DENIED, and the refusal is logged
    // once.
    auto const refused = SendList(*contributor, folder, "\\", ListWithDefinitions(contributor->MachineID()));
    EXPECT_EQ(refused.Action, ACTION_ERROR);
    EXPECT_EQ(refused.Code, QXERR_DENIED);
    EXPECT_TRUE(CacheFiles().empty());
    EXPECT_EQ(log_.CountOf("refused a list of " + contributor->MachineID() + " with attribute definitions"), 1u);

    // Without them its list is kept; the owner's list with them too.
    EXPECT_EQ(
        SendList(
            *contributor,
            folder,
            "\\",
            test::FileListBytes(contributor->MachineID(), { test::FileRecordBytes("b.doc") }))
            .Code,
        QXERR_OK);
    EXPECT_EQ(SendList(*owner, folder, "\\", ListWithDefinitions(owner->MachineID())).Code, QXERR_OK);
    // The folder is the one the list is stored for, however the FolderID was written.
    EXPECT_EQ(
        SendList(*owner, "  " + Lower(folder) + " ", "\\Sub\\", ListWithDefinitions(owner->MachineID())).Code,
        QXERR_OK);
    // The contributor's plain list and the owner's two lists.
    EXPECT_EQ(CacheFiles().size(), 3u);
}

TEST_F(FolderServicesTest, AnOwnerSendsDefinitionsOnlyOnceItsRegistrationIsAccepted)
{
    auto own = Machine(OwnMachine);
    auto newcomer = Machine();
    std::string const folder = platform::NewGuidText();
    // The newcomer's first registration of its new folder waits.
    ASSERT_EQ(Register(*newcomer, folder, "Holidays", true).Code, QXERR_PENDING);

    // Waiting, its definitions are refused and nothing of them is kept.
    auto const waiting = SendList(*newcomer, folder, "\\", ListWithDefinitions(newcomer->MachineID()));
    EXPECT_EQ(waiting.Action, ACTION_ERROR);
    EXPECT_EQ(waiting.Code, QXERR_DENIED);
    EXPECT_TRUE(CacheFiles().empty());

    // Accepted at its next registration, it sends them.
    ASSERT_EQ(Register(*newcomer, folder, "Holidays", true).Code, QXERR_OK);
    EXPECT_EQ(SendList(*newcomer, folder, "\\", ListWithDefinitions(newcomer->MachineID())).Code, QXERR_OK);
    EXPECT_EQ(CacheFiles().size(), 1u);

    // The gateway's own machine sends them for a folder of its own, not for another machine's.
    std::string const own_folder = platform::NewGuidText();
    ASSERT_EQ(Register(*own, own_folder, "Music", true).Code, QXERR_OK);
    EXPECT_EQ(SendList(*own, own_folder, "\\", ListWithDefinitions(OwnMachine)).Code, QXERR_OK);
    // The folder belongs to the newcomer, so the own machine's definitions for it are refused.
    EXPECT_EQ(SendList(*own, folder, "\\", ListWithDefinitions(OwnMachine)).Code, QXERR_DENIED);
    EXPECT_EQ(CacheFiles().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST_F(FolderServicesTest, AListingSendsEveryContributorsListStampedWithItsClockOffset)
{
    std::string const folder = platform::NewGuidText();
    OffsetClock const behind(-1h);
    OffsetClock const ahead(2h);
    // A's clock one hour behind, B's two hours ahead, C's real.
    auto a = Machine(platform::NewGuidText(), behind);
    auto b = Machine(platform::NewGuidText(), ahead);
    auto c = Machine();
    auto member = Machine();
    for (auto const* machine : { a.get(), b.get(), c.get() })
    {
        // All three are registered straight into the live table for the same folder.
        gateway_->Folders().Register(folder, "Photos", {}, machine->MachineID());
    }
    Bytes const list_a = ListOf(*a, test::RandomBytes(500, 1));
    Bytes const list_b = ListOf(*b, test::TextBytes(20000));
    ASSERT_EQ(SendList(*a, folder, "\\", list_a).Code, QXERR_OK);
    ASSERT_EQ(SendList(*b, folder, "\\", list_b).Code, QXERR_OK);
    // Another path of A is not part of this listing.
    ASSERT_EQ(SendList(*a, folder, "\\Other\\", ListOf(*a, test::RandomBytes(50, 2))).Code, QXERR_OK);
    // Nor is the list of a machine that did not register the folder, though it is kept.
    ASSERT_EQ(SendList(*member, folder, "\\", ListOf(*member, test::RandomBytes(50, 3))).Code, QXERR_OK);

    auto reply = QueryList(*member, folder, "\\");
    ASSERT_EQ(reply.Code, QXERR_OK);
    // One list for each registered machine, including C, which has none.
    EXPECT_EQ(ReadAckQueryFileList(reply.Rest).MachineCount, 3);
    struct Expected
    {
        Bytes List;
        double Offset;
    };
    // In the order the machines were registered: A at +Hour, B at -2 * Hour, and C's missing list
    // sent empty at offset 0.
    Expected const expected[] = { { list_a, Hour }, { list_b, -2 * Hour }, { {}, 0.0 } };
    for (auto const& [list, offset] : expected)
    {
        auto const listed = NextList(*member);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->Record.FolderID, folder);
        EXPECT_EQ(listed->Record.RelativePath, "\\");
        // Within one minute, since the clocks keep running between the stamp and the check.
        EXPECT_NEAR(listed->Record.ClockOffset, offset, Hour / 60);
        EXPECT_EQ(listed->List, list);
    }
    // Each send is logged once it went.
    EXPECT_TRUE(
        WaitFor([&] { return log_.CountOf("4 SEND Action:ACTION_SEND_FILELIST Sender:" + member->MachineID()) == 3; }));

    // An unknown folder: the count 0 and nothing after it (the next reply is the fence's).
    reply = QueryList(*member, platform::NewGuidText(), "\\");
    // Count 0, and the fence's reply comes next, so no list followed.
    EXPECT_EQ(ReadAckQueryFileList(reply.Rest).MachineCount, 0);
    EXPECT_EQ(Find(*member, "", "").Of, ACTION_FIND_FOLDER);
}

// The largest the listing message of a list can be: its envelope with the longest sequence
// number.
std::size_t LargestListingMessage(std::string const& folder, std::string const& path, std::size_t list_size)
{
    // A list of zero bytes stands in for a list of the given size, as only its size matters here.
    MemoryStream body;
    WriteSendFileList(SendFileListRecord{ folder, path, 0.0 }, Bytes(list_size), body);
    // The head written with the largest sequence number is the longest the envelope can get;
    // together with the body this gives the largest listing message for that list size.
    return WriteEnvelopeHead(std::numeric_limits<std::int32_t>::max(), ACTION_SEND_FILELIST, body.Size()).size() +
        body.Size();
}

TEST_F(FolderServicesTest, AListIsStoredOnlyWhenEveryListingMessageCanCarryIt)
{
    std::string const folder = platform::NewGuidText();
    std::string const path = "\\";
    auto contributor = Machine();
    auto member = Machine();
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());
    // Bytes that do not compress travel as they are: the message's clear size decides.
    std::size_t const probe = 100000;
    // Assumes the message grows byte for byte with the list: if a 100000-byte list made a message
    // 120 bytes longer, fits would be MaxPayloadSize - 120. The ASSERT below checks the result.
    std::size_t const fits = probe + static_cast<std::size_t>(MaxPayloadSize) -
        LargestListingMessage(folder, path, probe);
    ASSERT_EQ(LargestListingMessage(folder, path, fits), static_cast<std::size_t>(MaxPayloadSize));
    // The machine's list head plus random bytes that do not compress, together fits + 1 bytes in
    // all.
    Bytes const too_large = ListOf(*contributor, test::RandomBytes(fits + 1 - ListOf(*contributor).size(), 21));
    // One byte shorter, exactly fits bytes.
    Bytes const just_fits(too_large.begin(), too_large.end() - 1);

    // One byte more than fits: refused, nothing kept, and the member's listing is an empty list.
    auto reply = SendList(*contributor, folder, path, too_large);
    EXPECT_EQ(reply.Of, ACTION_GATEWAY_NOTIFICATION);
    EXPECT_EQ(reply.Code, QXERR_EXCEPTION);
    EXPECT_EQ(
        log_.CountOf("ERROR. TQxGateway.GWACTION_FILELIST_SEND - Error:The file list does not fit a listing message"),
        1u);
    EXPECT_TRUE(CacheFiles().empty());
    // The contributor is still counted, and its listing carries an empty list.
    EXPECT_EQ(ListedCount(*member, folder, path), 1);
    auto listed = NextList(*member);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->List.empty());

    // The list that just fits: stored, counted and listed whole.
    reply = SendList(*contributor, folder, path, just_fits);
    ASSERT_EQ(reply.Code, QXERR_OK);
    // Stored under the MD5 of the list as sent.
    EXPECT_EQ(ReadAckFileListSend(reply.Rest).MD5, StreamMD5(just_fits));
    EXPECT_EQ(ListedCount(*member, folder, path), 1);
    listed = NextList(*member);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->List, just_fits);

    // A list that compresses is stored while its compressed message fits, whatever its clear size.
    Bytes const text = ListOf(*contributor, test::TextBytes(400000));
    reply = SendList(*contributor, folder, "\\Text\\", text);
    ASSERT_EQ(reply.Code, QXERR_OK);
    EXPECT_EQ(ListedCount(*member, folder, "\\Text\\"), 1);
    listed = NextList(*member);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->List, text);

    // A list kept before such lists were refused (here: written straight into the cache) is
    // neither counted nor sent; the others are.
    auto other = Machine();
    gateway_->Folders().Register(folder, "Photos", {}, other->MachineID());
    // The same random tail under the other machine's head: the same size as too_large.
    Bytes const others_too_large = ListOf(
        *other,
        Bytes(too_large.begin() + ListOf(*contributor).size(), too_large.end()));
    ASSERT_FALSE(platform::ReplaceFileContent(
        GetFileListCacheName(other->MachineID(), folder, path, true, true),
        others_too_large));
    // Only the contributor's list is counted; the other's stored file is left out altogether
    // rather than sent empty.
    EXPECT_EQ(ListedCount(*member, folder, path), 1);
    listed = NextList(*member);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->List, just_fits);
    EXPECT_EQ(Find(*member, "", "").Of, ACTION_FIND_FOLDER); // nothing else came before
    // The skipped file is logged.
    EXPECT_TRUE(log_.CountOf("is too large") > 0);
}

TEST_F(FolderServicesTest, AListingSendsTheListStoredLastAlsoAfterARestart)
{
    std::string const folder = platform::NewGuidText();
    auto contributor = Machine();
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());
    auto member = Machine();
    // Lists once and returns the single list that came, or no bytes when none came.
    auto const listed_now = [&]
    {
        EXPECT_EQ(ListedCount(*member, folder, "\\"), 1);
        auto const listed = NextList(*member);
        return listed ? listed->List : Bytes{};
    };
    Bytes const first = ListOf(*contributor, test::TextBytes(30000));
    Bytes second = ListOf(*contributor, test::TextBytes(31000));
    // One bit flipped, so the second list's content differs from the first in more than its size.
    second[100] ^= 1;
    ASSERT_EQ(SendList(*contributor, folder, "\\", first).Code, QXERR_OK);
    EXPECT_EQ(listed_now(), first);
    // The second listing sends what the first one made ready.
    EXPECT_EQ(listed_now(), first); // the second listing sends what the first one made ready
    ASSERT_EQ(SendList(*contributor, folder, "\\", second).Code, QXERR_OK);
    EXPECT_EQ(listed_now(), second);

    // A new gateway finds the list on disk: listed, and its MD5 matched without a new send.
    Start(DefaultCacheDiskReserve);
    contributor = Machine(contributor->MachineID());
    member = Machine();
    // The live table starts empty after a restart, so the contributor is registered again.
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());
    auto offered = OfferMD5(*contributor, folder, "\\", StreamMD5(second));
    // The stored file's MD5 matches the offer, so nothing is asked for.
    EXPECT_FALSE(ReadAckFileListMD5(offered.Rest).UpdateOrder);
    EXPECT_EQ(listed_now(), second);
    // An offer the gateway asks for is answered with the list's MD5 once it comes.
    Bytes const third = ListOf(*contributor, test::RandomBytes(5000, 8));
    offered = OfferMD5(*contributor, folder, "\\", StreamMD5(third));
    // A new list is asked for, and once it comes it replaces the stored one.
    EXPECT_TRUE(ReadAckFileListMD5(offered.Rest).UpdateOrder);
    auto stored = SendList(*contributor, folder, "\\", third);
    EXPECT_EQ(ReadAckFileListSend(stored.Rest).MD5, StreamMD5(third));
    EXPECT_EQ(listed_now(), third);
}

TEST_F(FolderServicesTest, AListReadFromTheCacheIsKeptForTheNextListingsWhenItDeflates)
{
    // The listing cache may hold 4 MiB in all.
    harness_.ListingCacheBytes = 4 * 1024 * 1024;
    Start(DefaultCacheDiskReserve);
    std::string const folder = platform::NewGuidText();
    auto contributor = Machine();
    auto member = Machine();
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());
    // Stored earlier (here: written straight into the cache), its clear bytes more than the
    // listing cache keeps of one list: each listing would read and deflate it anew.
    std::string const cache = GetFileListCacheName(contributor->MachineID(), folder, "\\", true, true);
    // 2 MiB of zeros: large in clear bytes, tiny once deflated.
    Bytes const large = ListOf(*contributor, Bytes(2 * 1024 * 1024, 0));
    ASSERT_FALSE(platform::ReplaceFileContent(cache, large));
    auto const listed_now = [&]
    {
        EXPECT_EQ(ListedCount(*member, folder, "\\"), 1);
        auto const listed = NextList(*member);
        return listed ? listed->List : Bytes{};
    };
    EXPECT_EQ(listed_now(), large);
    // The file changed behind the gateway's back tells whether a listing read it again.
    ASSERT_FALSE(platform::ReplaceFileContent(cache, ListOf(*contributor, test::TextBytes(100))));
    EXPECT_EQ(listed_now(), large);
    EXPECT_EQ(listed_now(), large);
}

TEST_F(FolderServicesTest, ARefusedMachineGetsNoListsButTheOwnMachineAlways)
{
    std::string const folder = platform::NewGuidText();
    auto contributor = Machine();
    gateway_->Folders().Register(folder, "Photos", {}, contributor->MachineID());
    ASSERT_EQ(SendList(*contributor, folder, "\\", ListOf(*contributor, test::TextBytes(64))).Code, QXERR_OK);
    auto own = Machine(OwnMachine);
    // Either refusing level.
    for (auto const level : { TQxPolAccess::paDisabled, TQxPolAccess::paDenied })
    {
        auto refused = Machine();
        SetLevel(folder, refused->MachineID(), false, level);
        auto const reply = QueryList(*refused, folder, "\\");
        EXPECT_EQ(reply.Action, ACTION_ERROR);
        EXPECT_EQ(reply.Of, ACTION_QUERY_FILELIST);
        EXPECT_EQ(reply.Code, QXERR_DENIED);
        // The fence's reply comes next, so the refused machine got no list.
        EXPECT_EQ(Find(*refused, "", "").Of, ACTION_FIND_FOLDER); // no list came before
    }
    // The own machine's read is denied, yet it is listed.
    SetLevel(folder, OwnMachine, false, TQxPolAccess::paDenied);
    auto reply = QueryList(*own, folder, "\\");
    EXPECT_EQ(ReadAckQueryFileList(reply.Rest).MachineCount, 1);
    auto const listed = NextList(*own);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->List, ListOf(*contributor, test::TextBytes(64)));
}

// ---------------------------------------------------------------------------------------------
// Hostile input

TEST_F(FolderServicesTest, IdentifiersThatAreNoGuidWriteNothing)
{
    auto own = Machine(OwnMachine);
    // None of these is a GUID: relative and absolute paths, a braced non-GUID, a GUID with a path
    // after it, and a policies-style key name.
    for (std::string const& id : { std::string{ ".." },
                                   std::string{ "../../etc" },
                                   std::string{ "{not-a-guid}" },
                                   std::string{ "/tmp/x" },
                                   platform::NewGuidText() + "/..",
                                   std::string{ "Permissions\\ALL" } })
    {
        SCOPED_TRACE(id);
        struct Row
        {
            std::int32_t Action;
            std::function<Reply()> Send;
        };
        // Every request kind that takes a FolderID, each sent by the own machine.
        Row const rows[] = {
            { ACTION_REGISTER_FOLDER,
              [&]
              {
                  return Register(*own, id, "Photos", true);
              } },
            { ACTION_REGISTER_FOLDER,
              [&]
              {
                  return Register(*own, id, "Photos", false);
              } },
            { ACTION_LOGON_TO_FOLDER,
              [&]
              {
                  return Logon(*own, id, true, ActivePassword);
              } },
            { ACTION_FIND_FOLDER,
              [&]
              {
                  return Find(*own, id, "Photos");
              } },
            { ACTION_FILELIST_MD5,
              [&]
              {
                  return OfferMD5(*own, id, "\\", "0");
              } },
            { ACTION_FILELIST_SEND,
              [&]
              {
                  return SendList(*own, id, "\\", test::TextBytes(10));
              } },
            { ACTION_QUERY_FILELIST,
              [&]
              {
                  return QueryList(*own, id, "\\");
              } },
        };
        for (auto const& row : rows)
        {
            auto const reply = row.Send();
            EXPECT_EQ(reply.Action, ACTION_ERROR) << row.Action;
            EXPECT_EQ(reply.Of, row.Action);
            // Every kind is answered FOLDERID_NOT_FOUND before anything is written.
            EXPECT_EQ(reply.Code, QXERR_FOLDERID_NOT_FOUND) << row.Action;
        }
    }
    // No cache file, no live folder, no registration and no policy entry came of any of them.
    EXPECT_TRUE(CacheFiles().empty());
    EXPECT_EQ(gateway_->Folders().Count(), 0);
    TQxRemoteFolderCollection stored;
    stored.Load();
    EXPECT_EQ(stored.Count(), 0u);
    TQxPoliceList policies;
    policies.Load();
    EXPECT_TRUE(policies.Folders().Items.empty());
}

TEST_F(FolderServicesTest, ACachePathFromAPeerStaysInsideItsMachinesFolder)
{
    std::string const folder = platform::NewGuidText();
    auto machine = Machine();
    // Paths that climb with "..", separators of either kind, and an over-long name of 600
    // characters: each is still acknowledged.
    for (std::string const& path : { std::string{ "\\..\\..\\..\\evil\\" },
                                     std::string{ ".." },
                                     std::string{ "a/../../b" },
                                     std::string(600, 'x') })
    {
        ASSERT_EQ(SendList(*machine, folder, path, ListOf(*machine, test::TextBytes(10))).Code, QXERR_OK) << path;
    }
    fs::path const own_folder = CacheFolder() / folder / machine->MachineID();
    auto const files = CacheFiles();
    // Four distinct files, one per path.
    EXPECT_EQ(files.size(), 4u);
    for (auto const& file : files)
    {
        // Every file lands directly in the cache folder of this folder and this machine, and no
        // file name is longer than MaxFileNameBytes.
        EXPECT_EQ(file.parent_path(), own_folder) << file;
        EXPECT_LE(file.filename().string().size(), MaxFileNameBytes);
    }
}

TEST_F(FolderServicesTest, AnUnreadableRequestIsAnsweredWithTheExceptionCode)
{
    auto machine = Machine();
    struct Row
    {
        std::int32_t Action;
        std::string Handler;
        char const* Separator; // before "Error:"
        // The level the handler traces its ENTER and LEAVE lines at: 7 for unregistering, 8 for
        // the others.
        int TraceLevel; // of ENTER and LEAVE
    };
    // Each handler logs its error with the separator shown here in front of "Error:".
    Row const rows[] = {
        { ACTION_LOGON_TO_FOLDER, "TQxGateway.GWACTION_LOGON_TO_FOLDER", " - ", 8 },
        { ACTION_REGISTER_FOLDER, "TQxGateway.GWACTION_REGISTER_FOLDER", ". ", 8 },
        { ACTION_UNREGISTER_FOLDER, "TQxGateway.GWACTION_UNREGISTER_FOLDER", ". ", 7 },
        { ACTION_FIND_FOLDER, "TQxGateway.GWACTION_FIND_FOLDER", ". ", 8 },
        { ACTION_FILELIST_MD5, "TQxGateway.GWACTION_FILELIST_MD5", " - ", 8 },
        { ACTION_FILELIST_SEND, "TQxGateway.GWACTION_FILELIST_SEND", " - ", 8 },
        { ACTION_QUERY_FILELIST, "TQxGateway.GWACTION_QUERY_FILELIST", ". ", 8 },
    };
    // Bytes no handler can read as its record.
    Bytes const garbage{ 0x06, 0x03, 'a', 'b' };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.Handler);
        ASSERT_TRUE(machine->Send(row.Action, garbage));
        auto const reply = ReplyOf(machine->Next());
        EXPECT_EQ(reply.Of, ACTION_GATEWAY_NOTIFICATION);
        // Every handler answers an ERROR about ACTION_GATEWAY_NOTIFICATION with the exception
        // code.
        EXPECT_EQ(reply.Code, QXERR_EXCEPTION);
        // Each error is logged once at level 1.
        EXPECT_EQ(log_.CountOf("1 ERROR. " + row.Handler + row.Separator + "Error:"), 1u);
        EXPECT_TRUE(log_.Has(row.TraceLevel, row.Handler + ": ENTER"));
        // Left after the reply went.
        EXPECT_TRUE(WaitFor([&] { return log_.Has(row.TraceLevel, row.Handler + ": LEAVE"); }));
    }
}

// ---------------------------------------------------------------------------------------------
// The whole road over loopback: A publishes a folder, B finds it by name, logs on and lists it.

TEST_F(FolderServicesTest, AMemberListsWhatTheOwnerPublished)
{
    std::string const folder = platform::NewGuidText();
    OffsetClock const three_hours_behind(-3h);
    // A is the own machine with its clock three hours behind.
    auto a = Machine(OwnMachine, three_hours_behind);
    auto b = Machine();
    Bytes const list = ListOf(*a, test::RandomBytes(1200, 5));

    ASSERT_EQ(Register(*a, folder, "Holiday photos", true).Code, QXERR_OK);
    auto reply = OfferMD5(*a, folder, "\\", StreamMD5(list));
    // The gateway has no list yet, so the offer is answered with a request to send it.
    ASSERT_TRUE(ReadAckFileListMD5(reply.Rest).UpdateOrder);
    ASSERT_EQ(SendList(*a, folder, "\\", list).Code, QXERR_OK);

    // The lookup by name ignores case and the order of capitals.
    reply = Find(*b, "", "holiday PHOTOS");
    ASSERT_EQ(reply.Code, QXERR_OK);
    std::string const found = ReadAckFindFolder(reply.Rest).FolderID;
    EXPECT_EQ(found, folder);
    // B logs on for browsing with the browse password.
    reply = Logon(*b, found, false, PassivePassword);
    ASSERT_EQ(reply.Code, QXERR_OK);
    reply = QueryList(*b, found, "\\");
    // One list: A's.
    ASSERT_EQ(ReadAckQueryFileList(reply.Rest).MachineCount, 1);
    auto const listed = NextList(*b);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->List, list);
    EXPECT_EQ(listed->Record.FolderID, folder);
    // Stamped with A's clock offset: A's times read three hours later here.
    EXPECT_NEAR(listed->Record.ClockOffset, 3 * Hour, Hour / 60);
    // Only A is registered for the folder; B's lookup, logon and listing registered nothing.
    EXPECT_EQ(gateway_->Folders().MachineIDsOf(folder), std::vector<std::string>{ OwnMachine });
    // The send is logged at level 4 with B as sender, A as the machine whose list it is, and the
    // folder and path.
    EXPECT_TRUE(WaitFor(
        [&]
        {
            return log_.Has(
                4,
                "SEND Action:ACTION_SEND_FILELIST Sender:" + b->MachineID() +
                    " Role:SERVER TO MachineID:" + std::string{ OwnMachine } + " FolderID:" + folder + " PathName:\\");
        }));
}

} // namespace
} // namespace qx
