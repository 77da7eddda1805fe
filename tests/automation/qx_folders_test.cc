#include "automation/qx_folders.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "automation/qx_file.h"
#include "core/file_ids.h"
#include "core/vask_folder.h"
#include "platform/error_info.h"
#include "tests/automation/running_library.h"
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

} // namespace
} // namespace qx::automation
