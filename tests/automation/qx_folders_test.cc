#include "automation/qx_folders.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "automation/qx_file.h"
#include "automation/qx_folder.h"
#include "core/actions.h"
#include "core/client.h"
#include "core/file_ids.h"
#include "core/folder_list.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/error_info.h"
#include "platform/registry.h"
#include "tests/automation/running_library.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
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
    HResult GetIDsOfNames(std::string_view, DispId* id) override
    {
        *id = platform::DispIdUnknown;
        return platform::DISP_E_UNKNOWNNAME;
    }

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
        auto const lock = folder_->Guard();
        file_ = qx::test::MakeVersion(
            folder_,
            "a.txt",
            qx::test::Version("{CCCCCCCC-0000-4000-8000-00000000000C}", 40000));
        folder_->Files().Add(file_);
    }

    qx::test::Sandbox sandbox_;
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
    EXPECT_NE(first.Get(), second.Get());
    std::int32_t a = 0;
    std::int32_t b = 0;
    EXPECT_EQ(first->get_Handle(&a), S_OK);
    EXPECT_EQ(second->get_Handle(&b), S_OK);
    EXPECT_EQ(a, b);

    ComPtr<IQxFile> none;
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
    EXPECT_EQ(folders_->FileByHandle(0, none.Put()), S_OK);
    EXPECT_FALSE(none);

    {
        auto const lock = folder_->Guard();
        folder_->Files().Clear();
    }
    file_.reset();
    again.Reset();
    IQxFile* stale = reinterpret_cast<IQxFile*>(0x10);
    EXPECT_EQ(folders_->FileByHandle(handle, &stale), E_UNEXPECTED);
    EXPECT_EQ(stale, nullptr);
    auto const error = platform::GetErrorInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Source, "QxLib.QxFolders");
    EXPECT_EQ(error->Interface, IQxFolders::Iid);
    EXPECT_EQ(folders_->FileByHandle(0x12345678, &stale), E_UNEXPECTED);
}

TEST_F(QxFoldersTest, TheFilesLockIsReentrantAndOnlyItsHolderReleasesIt)
{
    EXPECT_EQ(folders_->Unlock("none held"), E_UNEXPECTED);
    EXPECT_EQ(folders_->Lock("outer"), S_OK);
    EXPECT_EQ(folders_->Lock("inner"), S_OK);
    std::atomic<bool> other_got_it{ true };
    std::atomic<HResult> other_unlock{ S_OK };
    std::thread other(
        [&]
        {
            other_got_it = gQxFilesLock.try_lock();
            if (other_got_it)
            {
                gQxFilesLock.unlock();
            }
            other_unlock = folders_->Unlock("not mine");
        });
    other.join();
    EXPECT_FALSE(other_got_it.load());
    EXPECT_EQ(other_unlock.load(), E_UNEXPECTED);
    EXPECT_EQ(folders_->Unlock("inner"), S_OK);
    EXPECT_EQ(folders_->Unlock("outer"), S_OK);
    EXPECT_EQ(folders_->Unlock("once more"), E_UNEXPECTED);
}

TEST_F(QxFoldersTest, UpdateGoesToTheOneAdvisedSink)
{
    ComPtr<platform::IConnectionPoint> point;
    ASSERT_EQ(folders_->FindConnectionPoint(IQxFoldersEvents::Iid, point.Put()), S_OK);
    ComPtr<platform::IConnectionPoint> none;
    EXPECT_EQ(folders_->FindConnectionPoint(IQxFolders::Iid, none.Put()), platform::CONNECT_E_NOCONNECTION);

    folders_->FireUpdate(); // no sink: nothing happens
    auto const sink = platform::MakeComObject<RecordingSink>();
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    auto const second = platform::MakeComObject<RecordingSink>();
    std::uint32_t second_cookie = 0;
    EXPECT_EQ(point->Advise(second.Get(), &second_cookie), platform::CONNECT_E_ADVISELIMIT);

    folders_->FireUpdate();
    EXPECT_EQ(sink->calls, (std::vector<DispId>{ dispid::Update }));
    EXPECT_EQ(sink->arguments, 0u);
    EXPECT_TRUE(second->calls.empty());

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    folders_->FireUpdate();
    EXPECT_EQ(sink->calls.size(), 1u);
}

TEST_F(QxFoldersTest, PopulateOfAKnownIdShowsItsChildrenAndHooksTheListToTheEvent)
{
    ComPtr<IQxFiles> files;
    ASSERT_EQ(folders_->Populate(folder_->Id(), files.Put()), S_OK);
    std::int32_t count = 0;
    EXPECT_EQ(files->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);

    ComPtr<platform::IConnectionPoint> point;
    ASSERT_EQ(folders_->FindConnectionPoint(IQxFoldersEvents::Iid, point.Put()), S_OK);
    auto const sink = platform::MakeComObject<RecordingSink>();
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    auto const hook = folder_->Files().OnChange;
    ASSERT_TRUE(hook);
    hook();
    EXPECT_EQ(sink->calls, (std::vector<DispId>{ dispid::Update }));

    // The hook outlives the object that installed it without reaching it.
    point.Reset();
    folders_.Reset();
    hook();
    EXPECT_EQ(sink->calls.size(), 1u);
}

constexpr char const* ListedId = "{A1B2C3D4-0000-4000-8000-0000000000A1}";
constexpr char const* GrantedId = "{A1B2C3D4-0000-4000-8000-0000000000B2}";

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
    return gQxFolderList.Get()->FindById(ListedId);
}

TEST_F(QxFoldersTest, LogonAndFindRequestsGiveTheirCodesAsValuesAndChangeNoFolder)
{
    qx::test::FakeGateway gateway;
    auto const listed = ShareAndRefresh(*folders_, gateway.Port());
    ASSERT_TRUE(listed);
    qx::test::AnswerLogons(gateway, QXERR_DENIED, ListedId);
    gateway.Reply(
        ACTION_FIND_FOLDER,
        ACTION_ACK,
        qx::test::BodyOf(
            [](MemoryStream& s) {
                WriteAckFindFolder({ GrantedId, "Listed", "{M}" }, s);
            }));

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
    EXPECT_EQ(ReadFindFolder(body), (FindFolderRecord{ "", "Listed", "" }));

    // A successful logon through this member sets no folder's flag either.
    qx::test::AnswerLogons(gateway, QXERR_OK, ListedId);
    EXPECT_EQ(
        folders_->LogonToFolder(qx::test::FakeGateway::Host(), gateway.Port(), ListedId, false, "pw", "", &msg, &code),
        S_OK);
    EXPECT_EQ(code, QXERR_OK);
    EXPECT_FALSE(listed->LoggedOn);
    EXPECT_FALSE(listed->Client()->GetActive());
}

TEST_F(QxFoldersTest, RemoveFolderTakesTheFolderOffThisMachineAndAnUnknownIdChangesNothing)
{
    auto listed = ShareAndRefresh(*folders_);
    ASSERT_TRUE(listed);
    auto const wrapper = TQxFolder::Wrap(listed);
    std::string const junction = GetJunctionPath() + "Listed";
    std::filesystem::create_directories(junction + "/Sub");

    EXPECT_EQ(folders_->RemoveFolder("{00000000-0000-4000-8000-000000000000}"), S_OK);
    EXPECT_EQ(gQxFolderList.Get()->Count(), 1u);

    EXPECT_EQ(folders_->RemoveFolder(ListedId), S_OK);
    EXPECT_EQ(gQxFolderList.Get()->Count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(junction));
    EXPECT_FALSE(platform::RegistryKey::OpenReadOnly(ShareKeyPath(ListedId)));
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
    HResult code = -1;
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
    EXPECT_EQ(wrapper->SetMatchAttr("State", "a;b", true), E_UNEXPECTED);
    std::string rules;
    EXPECT_EQ(wrapper->get_MatchAttr(&rules), S_OK);
    EXPECT_EQ(rules, "State=Done;;");
}

} // namespace
} // namespace qx::automation
