/*
 * Exercises TQxFolders and the file and folder wrappers it hands out: lookups by id, handle and
 * path, row details, the shared files lock, the update event, population, logon and find requests,
 * folder removal and new folders. RunningLibraryScope keeps the library running for each test, and
 * a fixture folder Docs holds one version, a.txt. Tests that need listed folders write share keys
 * to the registry, then call Populate with an empty id so the global folder list takes the keys
 * up, and only then look the folders up with FindById. Gateway answers are set on a FakeGateway
 * before the call that needs them. Failing members leave error info naming the source.
 */
#include "automation/qx_folders.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "automation/qx_file.h"
#include "automation/qx_folder.h"
#include "automation/row_details.h"
#include "core/actions.h"
#include "core/client.h"
#include "core/file_ids.h"
#include "core/folder_list.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/debug_output.h"
#include "platform/error_info.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "tests/automation/running_library.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/ports.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

using platform::ComPtr;
using platform::E_UNEXPECTED;
using platform::S_OK;

// An event sink that counts the DISPIDs it is called with.
class RecordingSink final : public platform::ComObject<IQxFoldersEvents>
{
public:
    // Names are never resolved; the sink is only reached by DISPID.
    HResult GetIDsOfNames(std::string_view, DispId* id) override
    {
        *id = platform::DispIdUnknown;
        return platform::DISP_E_UNKNOWNNAME;
    }

    // Records each call's DISPID in order and adds up the arguments of all calls; it always
    // succeeds.
    HResult Invoke(DispId id, platform::InvokeFlags, std::span<platform::Variant const> args, platform::Variant*)
        override
    {
        calls.push_back(id);
        arguments += args.size();
        return S_OK;
    }

    std::vector<DispId> calls;
    std::size_t arguments = 0;
};

class QxFoldersTest : public ::testing::Test
{
protected:
    QxFoldersTest()
    {
        // file_ is assigned here, after every field has been constructed, and is added to the list
        // under the folder's lock.
        auto const lock = folder_->Guard();
        file_ = qx::test::MakeVersion(
            folder_,
            "a.txt",
            qx::test::Version("{CCCCCCCC-0000-4000-8000-00000000000C}", 40000));
        folder_->Files().Add(file_);
    }

    qx::test::Sandbox sandbox_;
    // Declared before folders_, so the library runs before that object is made and until after it
    // is released.
    test::RunningLibraryScope running_;
    ComPtr<TQxFolders> folders_ = platform::MakeComObject<TQxFolders>();
    std::shared_ptr<TVaskFolder> folder_ = qx::test::MakeFolder("Docs");
    std::shared_ptr<TVaskFile> file_;
};

TEST_F(QxFoldersTest, TwoLookupsOfOneIdGiveTwoWrappersWithOneHandle)
{
    ComPtr<IQxFile> first;
    ComPtr<IQxFile> second;
    ASSERT_EQ(folders_->FileById(file_->Id(), first.Put()), S_OK);
    ASSERT_EQ(folders_->FileById(file_->Id(), second.Put()), S_OK);
    ASSERT_TRUE(first && second);
    // Each FileById call makes a new wrapper object, yet both wrappers report one handle.
    EXPECT_NE(first.Get(), second.Get());
    std::int32_t a = 0;
    std::int32_t b = 0;
    EXPECT_EQ(first->get_Handle(&a), S_OK);
    EXPECT_EQ(second->get_Handle(&b), S_OK);
    EXPECT_EQ(a, b);

    ComPtr<IQxFile> none;
    // An unknown id is no error: S_OK with no object.
    EXPECT_EQ(folders_->FileById("{00000000-0000-4000-8000-000000000000}", none.Put()), S_OK);
    EXPECT_FALSE(none);
}

TEST_F(QxFoldersTest, AHandleWrapsItsEntryAgainAndAStaleOneFailsCleanly)
{
    std::int32_t handle = 0;
    ASSERT_EQ(TQxFile::Wrap(file_)->get_Handle(&handle), S_OK);
    ComPtr<IQxFile> again;
    ASSERT_EQ(folders_->FileByHandle(handle, again.Put()), S_OK);
    std::string id;
    EXPECT_EQ(again->get_Id(&id), S_OK);
    EXPECT_EQ(id, file_->Id());

    ComPtr<IQxFile> none;
    // Handle 0 finds nothing but succeeds.
    EXPECT_EQ(folders_->FileByHandle(0, none.Put()), S_OK);
    EXPECT_FALSE(none);

    {
        // Drops the entry from the list, the fixture and the wrapper, so no reference the test
        // holds keeps it alive.
        auto const lock = folder_->Guard();
        folder_->Files().Clear();
    }
    file_.reset();
    again.Reset();
    // A non-null value in the out pointer shows that the failing call resets it to null.
    IQxFile* stale = reinterpret_cast<IQxFile*>(0x10);
    EXPECT_EQ(folders_->FileByHandle(handle, &stale), E_UNEXPECTED);
    EXPECT_EQ(stale, nullptr);
    auto const error = platform::GetErrorInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Source, "QxLib.QxFolders");
    EXPECT_EQ(error->Interface, IQxFolders::Iid);
    // An arbitrary handle value fails the same way.
    EXPECT_EQ(folders_->FileByHandle(0x12345678, &stale), E_UNEXPECTED);
}

TEST_F(QxFoldersTest, ARowsDetailsComeInOneCallAsTheFilesOwnMembersGiveThem)
{
    {
        auto const lock = folder_->Guard();
        folder_->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.WorkflowFolder = true;
                // Three definitions; Reviewer is never set and reads empty.
                s.Attributes = { "Status;list;open;done", "Reviewer", "Due" };
            });
        file_->ComputerName = "ALPHA";
        file_->UserId = "ann";
        file_->RelativePath = "\\pics\\";
    }
    ComPtr<IQxFile> const file = TQxFile::Wrap(file_);
    ASSERT_EQ(file->put_Attribute(platform::VariantIndex(0), "open"), S_OK);
    ASSERT_EQ(file->put_Attribute(platform::VariantIndex(std::string("Due")), "May"), S_OK);
    std::int32_t handle = 0;
    ASSERT_EQ(file->get_Handle(&handle), S_OK);

    // Reached through QueryInterface only: it is none of the public interfaces.
    auto const rows = ComPtr<IQxFolders>(folders_.Get()).As<IQxRowDetails>();
    ASSERT_TRUE(rows);
    FileRowDetails row;
    // 3 is the number of attribute positions asked for, matching the three definitions.
    ASSERT_EQ(rows->ReadRowDetails(handle, 3, &row), S_OK);
    std::string text;
    ASSERT_EQ(file->get_ComputerName(&text), S_OK);
    EXPECT_EQ(row.ComputerName, text);
    ASSERT_EQ(file->get_UserId(&text), S_OK);
    EXPECT_EQ(row.UserId, text);
    ASSERT_EQ(file->get_RemoteHomePath(&text), S_OK);
    EXPECT_EQ(row.RemoteHomePath, text);
    ASSERT_EQ(file->get_RelativePath(&text), S_OK);
    EXPECT_EQ(row.RelativePath, text);
    std::vector<std::string> attributes;
    // The same values read one by one through get_Attribute, for comparison.
    for (std::int32_t index = 0; index < 3; ++index)
    {
        ASSERT_EQ(file->get_Attribute(platform::VariantIndex(index), &text), S_OK);
        attributes.push_back(text);
    }
    EXPECT_EQ(row.Attributes, attributes);
    EXPECT_EQ(row.Attributes, (std::vector<std::string>{ "open", "", "May" }));
    EXPECT_EQ(row.ComputerName + "|" + row.UserId + "|" + row.RelativePath, "ALPHA|ann|\\pics\\");

    // Fails where the file's members fail: a position beyond the definitions, a stale handle.
    EXPECT_EQ(rows->ReadRowDetails(handle, 4, &row), E_UNEXPECTED);
    EXPECT_TRUE(row.Attributes.empty());
    {
        auto const lock = folder_->Guard();
        folder_->Files().Clear();
    }
    file_.reset();
    EXPECT_EQ(rows->ReadRowDetails(handle, 3, &row), E_UNEXPECTED);
    auto const error = platform::GetErrorInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Source, "QxLib.QxFolders");
}

TEST_F(QxFoldersTest, TheFilesLockIsReentrantAndOnlyItsHolderReleasesIt)
{
    // Releasing a lock that is not held fails.
    EXPECT_EQ(folders_->Unlock("none held"), E_UNEXPECTED);
    EXPECT_EQ(folders_->Lock("outer"), S_OK);
    // The same thread may lock again; each Lock needs its own Unlock.
    EXPECT_EQ(folders_->Lock("inner"), S_OK);
    // Starts true, so false proves the thread wrote it.
    std::atomic<bool> other_got_it{ true };
    std::atomic<HResult> other_unlock{ S_OK };
    std::thread other(
        [&]
        {
            // Another thread cannot take the lock while this one holds it. Should try_lock ever
            // succeed, the lock is released at once so it is not left held.
            other_got_it = gQxFilesLock.try_lock();
            if (other_got_it)
            {
                gQxFilesLock.unlock();
            }
            // Unlock from a thread that holds nothing fails.
            other_unlock = folders_->Unlock("not mine");
        });
    other.join();
    EXPECT_FALSE(other_got_it.load());
    EXPECT_EQ(other_unlock.load(), E_UNEXPECTED);
    EXPECT_EQ(folders_->Unlock("inner"), S_OK);
    EXPECT_EQ(folders_->Unlock("outer"), S_OK);
    // Two Locks were matched by two Unlocks, so a third Unlock fails.
    EXPECT_EQ(folders_->Unlock("once more"), E_UNEXPECTED);
}

TEST_F(QxFoldersTest, UpdateGoesToTheOneAdvisedSink)
{
    ComPtr<platform::IConnectionPoint> point;
    ASSERT_EQ(folders_->FindConnectionPoint(IQxFoldersEvents::Iid, point.Put()), S_OK);
    ComPtr<platform::IConnectionPoint> none;
    // Only the events interface has a connection point.
    EXPECT_EQ(folders_->FindConnectionPoint(IQxFolders::Iid, none.Put()), platform::CONNECT_E_NOCONNECTION);

    folders_->FireUpdate(); // no sink: nothing happens
    auto const sink = platform::MakeComObject<RecordingSink>();
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    auto const second = platform::MakeComObject<RecordingSink>();
    std::uint32_t second_cookie = 0;
    // The point takes a single sink; a second Advise is refused.
    EXPECT_EQ(point->Advise(second.Get(), &second_cookie), platform::CONNECT_E_ADVISELIMIT);

    folders_->FireUpdate();
    // One Update call with no arguments, to the first sink only.
    EXPECT_EQ(sink->calls, (std::vector<DispId>{ dispid::Update }));
    EXPECT_EQ(sink->arguments, 0u);
    EXPECT_TRUE(second->calls.empty());

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // After Unadvise, firing reaches no one.
    folders_->FireUpdate();
    EXPECT_EQ(sink->calls.size(), 1u);
}

TEST_F(QxFoldersTest, EveryPopulateTracesItsIdToTheDebugOutput)
{
    std::vector<std::string> lines;
    // Returns the sink in place before; it is put back at the end.
    auto const previous = platform::SetDebugOutputSink([&lines](std::string_view line) { lines.emplace_back(line); });
    for (std::string const& id : { folder_->Id(), std::string(), std::string("{unknown}") })
    {
        lines.clear();
        ComPtr<IQxFiles> files;
        EXPECT_EQ(folders_->Populate(id, files.Put()), S_OK);
        // Counts lines ending in the id. For the empty id that is a line ending in "Populate Id:
        // ".
        auto const traced = std::count_if(
            lines.begin(),
            lines.end(),
            [&](std::string const& line) { return line.ends_with(" - Populate Id: " + id); });
        EXPECT_EQ(traced, 1) << id;
    }
    platform::SetDebugOutputSink(previous);
}

TEST_F(QxFoldersTest, PopulateOfAKnownIdShowsItsChildrenAndHooksTheListToTheEvent)
{
    ComPtr<IQxFiles> files;
    ASSERT_EQ(folders_->Populate(folder_->Id(), files.Put()), S_OK);
    std::int32_t count = 0;
    EXPECT_EQ(files->get_Count(&count), S_OK);
    // The one child is a.txt.
    EXPECT_EQ(count, 1);

    ComPtr<platform::IConnectionPoint> point;
    ASSERT_EQ(folders_->FindConnectionPoint(IQxFoldersEvents::Iid, point.Put()), S_OK);
    auto const sink = platform::MakeComObject<RecordingSink>();
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    // Populate hooked the folder's file list. The hook is copied so it can still be called after
    // folders_ is released.
    auto const hook = folder_->Files().OnChange;
    ASSERT_TRUE(hook);
    // A list change turns into one Update on the advised sink.
    hook();
    EXPECT_EQ(sink->calls, (std::vector<DispId>{ dispid::Update }));

    // The hook outlives the object that installed it without reaching it.
    point.Reset();
    folders_.Reset();
    // With the point and folders_ released, the copied hook no longer reaches the sink.
    hook();
    EXPECT_EQ(sink->calls.size(), 1u);
}

constexpr char const* ListedId = "{A1B2C3D4-0000-4000-8000-0000000000A1}";
// GrantedId differs from ListedId so the tests can tell which id the gateway's answer gave back.
constexpr char const* GrantedId = "{A1B2C3D4-0000-4000-8000-0000000000B2}";

// The gateway finds the folder named "Listed": it is GrantedId.
void AnswerFindsWithGranted(qx::test::FakeGateway& gateway)
{
    gateway.Reply(
        ACTION_FIND_FOLDER,
        ACTION_ACK,
        qx::test::BodyOf(
            [](MemoryStream& s) {
                WriteAckFindFolder({ GrantedId, "Listed", "{M}" }, s);
            }));
}

// Shares a folder in the registry and lets the library's list take it up.
std::shared_ptr<TRVaskFolder> ShareAndRefresh(TQxFolders& folders, std::int32_t port = 3215)
{
    auto key = platform::RegistryKey::Open(ShareKeyPath(ListedId), true);
    EXPECT_TRUE(key);
    key->WriteString("Name", "Listed");
    key->WriteString("Host", qx::test::FakeGateway::Host());
    key->WriteInteger("Port", port);
    ComPtr<IQxFiles> files;
    EXPECT_EQ(folders.Populate("", files.Put()), S_OK);
    // Null when the list did not take the share up. Inside this function EXPECT is used, because
    // gtest's ASSERT macros work only in functions returning void; callers assert on the result
    // instead.
    return gQxFolderList.Get()->FindById(ListedId);
}

TEST_F(QxFoldersTest, AListingWhoseGatewayCannotBeReachedSaysSoAndListsThisMachinesOwnFiles)
{
    std::filesystem::path const home = sandbox_.Root() / "published";
    std::filesystem::create_directories(home / "Sub");
    std::ofstream(home / "mine.txt") << "mine";
    {
        // This scope closes the key before ShareAndRefresh reopens it to add Name, Host and Port.
        auto key = platform::RegistryKey::Open(ShareKeyPath(ListedId), true);
        key->WriteString("HomePath", home.string());
        key->WriteInteger("CanRegister", 1);
    }
    // A port with nothing listening, so the gateway cannot be reached.
    qx::test::ClosedPort const unused;
    auto const folder = ShareAndRefresh(*folders_, unused.Port());
    ASSERT_TRUE(folder);
    folder->LoggedOn = true;

    ComPtr<IQxFiles> files;
    // QX_S_OWNFILESONLY is a success code: the files still come back, together with error info.
    EXPECT_EQ(folders_->Populate(ListedId, files.Put()), QX_S_OWNFILESONLY);
    ASSERT_TRUE(files);
    std::int32_t count = 0;
    EXPECT_EQ(files->get_Count(&count), S_OK);
    // Two entries: mine.txt and Sub, made above in the home path.
    EXPECT_EQ(count, 2);
    auto const info = platform::GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(
        info->Description,
        "The folder's gateway \"127.0.0.1:" + std::to_string(unused.Port()) +
            "\" cannot be reached. Only this machine's own files are shown.");
    EXPECT_EQ(info->Source, QxFoldersProgId);
}

TEST_F(QxFoldersTest, LogonAndFindRequestsGiveTheirCodesAsValuesAndChangeNoFolder)
{
    qx::test::FakeGateway gateway;
    auto const listed = ShareAndRefresh(*folders_, gateway.Port());
    ASSERT_TRUE(listed);
    // Every logon is answered with QXERR_DENIED and ListedId as its message.
    qx::test::AnswerLogons(gateway, QXERR_DENIED, ListedId);
    AnswerFindsWithGranted(gateway);

    std::string msg = "stale";
    std::int32_t code = -1;
    EXPECT_EQ(
        folders_->LogonToFolder(qx::test::FakeGateway::Host(), gateway.Port(), ListedId, false, "pw", "", &msg, &code),
        S_OK);
    EXPECT_EQ(code, QXERR_DENIED);
    EXPECT_EQ(msg, ListedId);

    std::string folder_id = "stale";
    EXPECT_EQ(
        folders_->FindFolderByName(qx::test::FakeGateway::Host(), gateway.Port(), "Listed", &folder_id, &code),
        S_OK);
    EXPECT_EQ(code, QXERR_OK);
    EXPECT_EQ(folder_id, GrantedId);
    auto const finds = gateway.Received(ACTION_FIND_FOLDER);
    ASSERT_EQ(finds.size(), 1u);
    MemoryStream body{ finds[0].Body };
    // The find request carried the name only.
    EXPECT_EQ(ReadFindFolder(body), (FindFolderRecord{ "", "Listed", "" }));

    // A successful logon through this member sets no folder's flag either.
    qx::test::AnswerLogons(gateway, QXERR_OK, ListedId);
    EXPECT_EQ(
        folders_->LogonToFolder(qx::test::FakeGateway::Host(), gateway.Port(), ListedId, false, "pw", "", &msg, &code),
        S_OK);
    EXPECT_EQ(code, QXERR_OK);
    // LogonToFolder only sends a request: the listed folder stays logged off and its client
    // inactive.
    EXPECT_FALSE(listed->LoggedOn);
    EXPECT_FALSE(listed->Client()->GetActive());
}

TEST_F(QxFoldersTest, LateBoundLogonAndFindGiveTheirOutValuesThroughTheCallersVariables)
{
    using platform::ByRef;
    using platform::Variant;
    qx::test::FakeGateway gateway;
    qx::test::AnswerLogons(gateway, QXERR_DENIED, GrantedId);
    AnswerFindsWithGranted(gateway);
    // Resolves the DISPID by name and calls it as a method, the way a script client does.
    auto const invoke = [&](std::string_view name, std::vector<Variant> const& args, Variant& result)
    {
        DispId id = platform::DispIdUnknown;
        EXPECT_EQ(folders_->GetIDsOfNames(name, &id), S_OK);
        return folders_->Invoke(id, platform::DispatchMethod, args, &result);
    };
    Variant const host = std::string(qx::test::FakeGateway::Host());
    Variant const port = gateway.Port();

    // Collaborator as a Boolean or as the integers an automation client without one passes.
    struct Case
    {
        Variant Collaborator;
        bool Sent;
    };
    // -1 is the automation Boolean true, and 1 also counts as true. 0 and false are sent as false.
    Case const cases[] = { { true, true }, { -1, true }, { 1, true }, { 0, false }, { false, false } };
    for (auto const& c : cases)
    {
        Variant msg = std::string("stale");
        Variant result;
        ASSERT_EQ(
            invoke(
                "LogonToFolder",
                { host, port, std::string(ListedId), c.Collaborator, std::string("pw"), std::string(), ByRef(msg) },
                result),
            S_OK);
        EXPECT_EQ(result, Variant{ QXERR_DENIED });
        EXPECT_EQ(msg, Variant{ std::string(GrantedId) });
        auto const logons = gateway.Received(ACTION_LOGON_TO_FOLDER);
        ASSERT_FALSE(logons.empty());
        MemoryStream body{ logons.back().Body };
        // The last logon request, read back, shows how Collaborator went out.
        EXPECT_EQ(ReadLogonToFolder(body).Collaborator, c.Sent);
    }
    // A caller that leaves Msg out still gets the code.
    Variant result;
    EXPECT_EQ(
        invoke("LogonToFolder", { host, port, std::string(ListedId), false, std::string("pw"), std::string() }, result),
        S_OK);
    EXPECT_EQ(result, Variant{ QXERR_DENIED });

    Variant folder_id;
    ASSERT_EQ(invoke("FindFolderByName", { host, port, std::string("Listed"), ByRef(folder_id) }, result), S_OK);
    EXPECT_EQ(result, Variant{ QXERR_OK });
    EXPECT_EQ(folder_id, Variant{ std::string(GrantedId) });
}

TEST_F(QxFoldersTest, RemoveFolderTakesTheFolderOffThisMachineAndAnUnknownIdChangesNothing)
{
    auto listed = ShareAndRefresh(*folders_);
    ASSERT_TRUE(listed);
    auto const wrapper = TQxFolder::Wrap(listed);
    std::string const junction = GetJunctionPath() + "Listed";
    // A junction directory with content, so the test can see that removal deletes it.
    std::filesystem::create_directories(junction + "/Sub");

    // An unknown id succeeds and leaves the list's one folder in place.
    EXPECT_EQ(folders_->RemoveFolder("{00000000-0000-4000-8000-000000000000}"), S_OK);
    EXPECT_EQ(gQxFolderList.Get()->Count(), 1u);

    EXPECT_EQ(folders_->RemoveFolder(ListedId), S_OK);
    EXPECT_EQ(gQxFolderList.Get()->Count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(junction));
    // Removal also deletes the folder's share key.
    EXPECT_FALSE(platform::RegistryKey::OpenReadOnly(ShareKeyPath(ListedId)));
    // Drops the test's own reference, leaving the wrapper with no folder behind it.
    listed.reset();
    std::string name;
    EXPECT_EQ(wrapper->get_name(&name), E_UNEXPECTED); // its folder is gone
}

TEST_F(QxFoldersTest, FolderLogonGivesItsCodeAsTheRetvalAndSetsLoggedOn)
{
    qx::test::FakeGateway gateway;
    auto const listed = ShareAndRefresh(*folders_, gateway.Port());
    ASSERT_TRUE(listed);
    auto const wrapper = TQxFolder::Wrap(listed);
    qx::test::AnswerLogons(gateway, QXERR_INVALID_CREDENTIALS, ListedId);
    // Starts at -1, so the check proves Logon wrote the code.
    HResult code = -1;
    // A failed logon is not a failed call: the gateway's code comes back as the retval, and
    // LoggedOn stays false.
    EXPECT_EQ(wrapper->Logon("wrong", &code), S_OK);
    EXPECT_EQ(code, QXERR_INVALID_CREDENTIALS);
    bool logged_on = true;
    EXPECT_EQ(wrapper->get_LoggedOn(&logged_on), S_OK);
    EXPECT_FALSE(logged_on);

    qx::test::AnswerLogons(gateway, QXERR_OK, ListedId);
    EXPECT_EQ(wrapper->Logon("right", &code), S_OK);
    EXPECT_EQ(code, QXERR_OK);
    EXPECT_EQ(wrapper->get_LoggedOn(&logged_on), S_OK);
    EXPECT_TRUE(logged_on);
}

TEST_F(QxFoldersTest, SetMatchAttrWritesTheRulesAndRefusesARuleThatCannotBeStored)
{
    auto const listed = ShareAndRefresh(*folders_);
    ASSERT_TRUE(listed);
    auto const wrapper = TQxFolder::Wrap(listed);
    EXPECT_EQ(wrapper->SetMatchAttr("State", "Done", true), S_OK);
    EXPECT_EQ(
        platform::RegistryKey::OpenReadOnly(ShareKeyPath(ListedId))->ReadString("MatchAttr").Value,
        "State=Done;");
    // A value holding ';' would look like a rule separator in that form, so it is refused.
    EXPECT_EQ(wrapper->SetMatchAttr("State", "a;b", true), E_UNEXPECTED);
    std::string rules;
    EXPECT_EQ(wrapper->get_MatchAttr(&rules), S_OK);
    EXPECT_EQ(rules, "State=Done;;");
}

// A listed folder with a home path on this machine: Sub/a.txt below its root.
struct ListedWithHome
{
    // Kept without a trailing slash, so tests can append "/" or a suffix.
    std::string Home;
    std::shared_ptr<TRVaskFolder> Folder;
    std::shared_ptr<TVaskFile> Sub;
    std::shared_ptr<TVaskFile> File;
};

ListedWithHome ShareWithHome(TQxFolders& folders, std::filesystem::path const& home)
{
    std::filesystem::create_directories(home);
    {
        auto key = platform::RegistryKey::Open(ShareKeyPath(ListedId), true);
        EXPECT_TRUE(key);
        key->WriteString("Name", "Listed");
        key->WriteString("Host", "127.0.0.1");
        // Stored with a trailing slash, as the other tests' home paths are.
        key->WriteString("HomePath", home.string() + "/");
        key->WriteInteger("CanRegister", 1);
    }
    ComPtr<IQxFiles> files;
    EXPECT_EQ(folders.Populate("", files.Put()), S_OK);
    ListedWithHome listed;
    listed.Home = home.string();
    listed.Folder = gQxFolderList.Get()->FindById(ListedId);
    EXPECT_TRUE(listed.Folder);
    // The lock is held while Sub and a.txt are added, and it ends when the function returns.
    auto const lock = listed.Folder->Guard();
    listed.Sub = qx::test::MakeDirectory(listed.Folder, "Sub");
    listed.Folder->Files().Add(listed.Sub);
    listed.File = qx::test::MakeVersion(
        listed.Sub,
        "a.txt",
        qx::test::Version("{CCCCCCCC-0000-4000-8000-00000000000C}", 40000));
    listed.Sub->Files().Add(listed.File);
    return listed;
}

// The Id of the entry FileByPath finds; empty for none.
std::string IdAtPath(TQxFolders& folders, std::string const& path)
{
    ComPtr<IQxFile> file;
    EXPECT_EQ(folders.FileByPath(path, file.Put()), S_OK) << path;
    std::string id;
    // A null file means nothing was found, so the id stays empty.
    if (file)
    {
        EXPECT_EQ(file->get_Id(&id), S_OK);
    }
    return id;
}

TEST_F(QxFoldersTest, FileByPathWalksFromTheJunctionRootOrAHomePathOnWholeComponents)
{
    auto const listed = ShareWithHome(*folders_, sandbox_.Root() / "home-b");
    std::string const junction = GetJunctionPath();
    std::string const file_id = listed.File->Id();

    // The junction root itself is no entry.
    EXPECT_EQ(IdAtPath(*folders_, junction), "");
    EXPECT_EQ(IdAtPath(*folders_, junction + "Listed"), ListedId);
    EXPECT_EQ(IdAtPath(*folders_, junction + "Listed/"), ListedId);
    EXPECT_EQ(IdAtPath(*folders_, junction + "Listed/Sub/a.txt"), file_id);
    EXPECT_EQ(IdAtPath(*folders_, junction + "Listed/Sub/none.txt"), "");
    EXPECT_EQ(IdAtPath(*folders_, junction + "listed/Sub/a.txt"), ""); // the name decides, with case
    // An entry whose children are not listed stands for everything below it.
    EXPECT_EQ(IdAtPath(*folders_, junction + "Listed/Sub/a.txt/deep/deeper"), file_id);

    // Below the home path: the entry at the same place below the root.
    EXPECT_EQ(IdAtPath(*folders_, listed.Home), ListedId);
    // A path below the home path finds the entry at the same place below the junction root.
    EXPECT_EQ(IdAtPath(*folders_, listed.Home + "/Sub/a.txt"), file_id);
    // A sibling directory whose name only begins like the home path or the junction root.
    std::filesystem::create_directories(listed.Home + "c/Listed/Sub");
    EXPECT_EQ(IdAtPath(*folders_, listed.Home + "c/Sub/a.txt"), "");
    // The junction path without its trailing slash. Appending X gives a sibling whose name begins
    // like the root.
    std::string const junction_bare = junction.substr(0, junction.size() - 1);
    EXPECT_EQ(IdAtPath(*folders_, junction_bare + "X/Listed/Sub/a.txt"), "");
}

TEST_F(QxFoldersTest, PathTestsCompareWholeComponentsAndIgnoreFoldersWithoutAHome)
{
    auto const listed = ShareWithHome(*folders_, sandbox_.Root() / "home-b");
    // A joined folder without a home path lies nowhere on this machine.
    {
        // GrantedId is shared with no HomePath, so it lies nowhere on this machine.
        auto key = platform::RegistryKey::Open(ShareKeyPath(GrantedId), true);
        key->WriteString("Name", "Joined");
        key->WriteString("Host", "127.0.0.1");
    }
    ComPtr<IQxFiles> files;
    ASSERT_EQ(folders_->Populate("", files.Put()), S_OK);
    ASSERT_EQ(gQxFolderList.Get()->Count(), 2u);
    std::string const junction = GetJunctionPath();
    std::string const junction_bare = junction.substr(0, junction.size() - 1);

    // Is says the path is the junction root or a home path itself; In says it lies at or below one
    // of them.
    struct Case
    {
        std::string Path;
        bool Is;
        bool In;
    };
    std::vector<Case> const cases = {
        { junction, true, true },
        { junction_bare, true, true },
        { junction + "Listed/Sub", false, true },
        { junction_bare + "X", false, false },
        { listed.Home, true, true },
        { listed.Home + "/", true, true },
        { listed.Home + "/Sub/a.txt", false, true },
        { listed.Home + "c", false, false },
        { listed.Home + "c/Sub", false, false },
        { (sandbox_.Root() / "elsewhere").string(), false, false },
        { "", false, false },
    };
    for (auto const& c : cases)
    {
        // Start as the opposite of the expected answers, so the checks prove both members wrote
        // them.
        bool is = !c.Is;
        bool in = !c.In;
        EXPECT_EQ(folders_->PathIsVaskFolder(c.Path, &is), S_OK);
        EXPECT_EQ(folders_->PathInVaskFolder(c.Path, &in), S_OK);
        EXPECT_EQ(is, c.Is) << c.Path;
        EXPECT_EQ(in, c.In) << c.Path;
    }
}

TEST_F(QxFoldersTest, NewVaskFolderMakesAnUnlistedFolderThatNeverHidesTheListedOne)
{
    auto const listed = ShareAndRefresh(*folders_);
    ASSERT_TRUE(listed);

    // Names of a listed folder, in other case or with blanks, and its FolderID give nothing.
    for (std::string const& name : std::vector<std::string>{ "Listed", "  LISTED ", ListedId })
    {
        ComPtr<IQxFolder> none;
        EXPECT_EQ(folders_->NewVaskFolder(name, none.Put()), S_OK) << name;
        EXPECT_FALSE(none) << name;
    }
    // Empty or unsafe names are refused.
    for (std::string const name : { "", "   ", ".", "..", "a/b", "{not-a-guid}", "{../x}" })
    {
        // A non-null value shows that the refusal resets the out pointer.
        IQxFolder* refused = reinterpret_cast<IQxFolder*>(0x10);
        EXPECT_EQ(folders_->NewVaskFolder(name, &refused), E_UNEXPECTED) << name;
        EXPECT_EQ(refused, nullptr);
    }

    ComPtr<IQxFolder> fresh;
    // Leading blanks are kept in the new folder's name.
    ASSERT_EQ(folders_->NewVaskFolder(" New one", fresh.Put()), S_OK);
    ASSERT_TRUE(fresh);
    std::string name;
    std::string id;
    EXPECT_EQ(fresh->get_name(&name), S_OK);
    EXPECT_EQ(name, " New one");
    EXPECT_EQ(fresh->get_Id(&id), S_OK);
    EXPECT_TRUE(platform::IsGuidText(id));
    EXPECT_NE(id, ListedId);
    ComPtr<IQxFile> unsaved;
    // The new folder is not saved, so it is not in the list and FileById finds nothing.
    EXPECT_EQ(folders_->FileById(id, unsaved.Put()), S_OK);
    EXPECT_FALSE(unsaved);

    // A joined folder's copy: saved, listed anew, and then only the list's object is found.
    std::string const joined_id = "{A1B2C3D4-0000-4000-8000-0000000000C3}";
    ComPtr<IQxFolder> joined;
    // A GUID given as the name becomes the folder's id, and its name until put_name changes it.
    ASSERT_EQ(folders_->NewVaskFolder(joined_id, joined.Put()), S_OK);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->get_name(&name), S_OK);
    EXPECT_EQ(name, joined_id);
    EXPECT_EQ(joined->put_name("Joined"), S_OK);
    EXPECT_EQ(joined->put_Host("127.0.0.1"), S_OK);
    EXPECT_EQ(joined->SaveToRegistry(), S_OK);
    ComPtr<IQxFiles> files;
    // The saved share is taken up by the list on this Populate.
    ASSERT_EQ(folders_->Populate("", files.Put()), S_OK);
    auto const list_object = gQxFolderList.Get()->FindById(joined_id);
    ASSERT_TRUE(list_object);
    ComPtr<IQxFile> found;
    ASSERT_EQ(folders_->FileById(joined_id, found.Put()), S_OK);
    ASSERT_TRUE(found);
    std::int32_t found_handle = 0;
    std::int32_t list_handle = 0;
    EXPECT_EQ(found->get_Handle(&found_handle), S_OK);
    EXPECT_EQ(TQxFile::Wrap(list_object)->get_Handle(&list_handle), S_OK);
    // FileById yields the list's own object, so both report one handle.
    EXPECT_EQ(found_handle, list_handle);

    // The caller's copy stays usable as long as it holds it.
    EXPECT_EQ(joined->get_Id(&id), S_OK);
    EXPECT_EQ(id, joined_id);
}

} // namespace
} // namespace qx::automation
