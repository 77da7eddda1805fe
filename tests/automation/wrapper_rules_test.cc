// The rules every member of the library's objects follows, checked on wrappers over file-model
// objects that the test makes and frees (AddressSanitizer catches any read of a freed object).
#include "automation/wrapper_rules.h"

#include <gtest/gtest.h>

#include "automation/qx_file.h"
#include "automation/qx_files.h"
#include "automation/qx_folder.h"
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
using platform::E_POINTER;
using platform::E_UNEXPECTED;
using platform::S_OK;

// Declared in this order, the library starts before the folder is made and stops only after the
// folder and its entry are freed. The folder holds one version entry, song.mp3, whose time is
// 40000.5.
class WrapperRulesTest : public ::testing::Test
{
protected:
    WrapperRulesTest()
    {
        // The entry is added to the listing under the folder's guard.
        auto const lock = folder_->Guard();
        file_ = qx::test::MakeVersion(
            folder_,
            "song.mp3",
            qx::test::Version("{CCCCCCCC-0000-4000-8000-00000000000C}", 40000.5));
        folder_->Files().Add(file_);
    }

    // Reads the error info the failing member left and checks its text, source and interface id.
    static void ExpectFailure(std::string_view description, std::string_view source, platform::Guid const& iid)
    {
        auto const error = platform::GetErrorInfo();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Description, description);
        EXPECT_EQ(error->Source, source);
        EXPECT_EQ(error->Interface, iid);
    }

    qx::test::Sandbox sandbox_;
    test::RunningLibraryScope running_;
    std::shared_ptr<TVaskFolder> folder_ = qx::test::MakeFolder("Music");
    std::shared_ptr<TVaskFile> file_;
};

TEST_F(WrapperRulesTest, AWrapperWhoseEntryAListingDroppedFailsCleanlyAndClearsItsOutValues)
{
    auto const file = TQxFile::Wrap(file_);
    std::string name;
    ASSERT_EQ(file->get_name(&name), S_OK);
    EXPECT_EQ(name, "song.mp3");

    {
        auto const lock = folder_->Guard();
        // Clearing the listing and then dropping file_ frees the entry, and the wrapper does not
        // keep it alive.
        folder_->Files().Clear();
    }
    file_.reset(); // the listing held the last reference

    std::string text = "stale";
    std::int32_t number = 5;
    std::int64_t size = 7;
    bool flag = true;
    double time = 2.0;
    std::vector<std::uint8_t> pidl{ 1, 2 };
    // An interface out holds whatever the caller left there; it is overwritten, never released.
    IQxFile* parent = reinterpret_cast<IQxFile*>(0x10);
    // Every getter on the freed entry returns E_UNEXPECTED and resets its out value to empty,
    // zero, false or null, as the checks below confirm.
    EXPECT_EQ(file->get_name(&text), E_UNEXPECTED);
    ExpectFailure(ObjectGoneText, "QxLib.QxFile", IQxFile::Iid);
    EXPECT_EQ(file->get_Size(&size), E_UNEXPECTED);
    EXPECT_EQ(file->get_Attributes(&number), E_UNEXPECTED);
    EXPECT_EQ(file->get_Local(&flag), E_UNEXPECTED);
    EXPECT_EQ(file->get_LastWriteTime(&time), E_UNEXPECTED);
    EXPECT_EQ(file->get_Pidl(&pidl), E_UNEXPECTED);
    EXPECT_EQ(file->get_Parent(&parent), E_UNEXPECTED);
    EXPECT_EQ(text, "");
    EXPECT_EQ(number, 0);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(time, 0.0);
    EXPECT_TRUE(pidl.empty());
    EXPECT_EQ(parent, nullptr);
    // A setter on the freed entry fails the same way.
    EXPECT_EQ(file->put_Pidl(std::vector<std::uint8_t>{ 1 }), E_UNEXPECTED);
    // A null out pointer gives E_POINTER rather than E_UNEXPECTED.
    EXPECT_EQ(file->get_name(nullptr), E_POINTER);
}

TEST_F(WrapperRulesTest, AFailedMemberReportsItsErrorAndLeavesTheObjectUsable)
{
    auto const files = TQxFiles::WrapList(folder_, TQxFiles::ListKind::Children);
    IQxFile* item = nullptr;
    // The folder has one child, so index 5 is out of range: the error text carries the index and
    // the item stays null.
    EXPECT_EQ(files->get_Items(5, &item), E_UNEXPECTED);
    EXPECT_EQ(item, nullptr);
    ExpectFailure("List index out of bounds (5)", "QxLib.QxFiles", IQxFiles::Iid);
    // A negative index fails the same way.
    EXPECT_EQ(files->get_Items(-1, &item), E_UNEXPECTED);

    std::int32_t count = 0;
    // After these failures the list still answers, and item 0 can still be read.
    EXPECT_EQ(files->get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
    ComPtr<IQxFile> first;
    EXPECT_EQ(files->get_Items(0, first.Put()), S_OK);
    EXPECT_TRUE(first);
}

TEST_F(WrapperRulesTest, TheItemIdentifierIsBytesOwnedByTheEntry)
{
    std::vector<std::uint8_t> const bytes{ 0x14, 0x00, 0x1F, 0x50, 0x00 };
    // The bytes are stored on the entry, so any wrapper of it reads them back, and an empty vector
    // clears them.
    EXPECT_EQ(TQxFile::Wrap(file_)->put_Pidl(bytes), S_OK);
    std::vector<std::uint8_t> read;
    EXPECT_EQ(TQxFile::Wrap(file_)->get_Pidl(&read), S_OK); // another wrapper, the same entry
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(TQxFile::Wrap(file_)->put_Pidl({}), S_OK);
    EXPECT_EQ(TQxFile::Wrap(file_)->get_Pidl(&read), S_OK);
    EXPECT_TRUE(read.empty());
}

TEST_F(WrapperRulesTest, AFolderWrapperFailsOnceTheFolderIsFreedUnlessItOwnsTheFolder)
{
    auto const listed = TQxFolder::Wrap(folder_);
    // Only the owning wrapper keeps this folder alive once loose is reset.
    auto loose = qx::test::MakeFolder("Loose");
    std::weak_ptr<TVaskFolder> const loose_alive = loose;
    auto const owning = TQxFolder::WrapOwned(loose);
    loose.reset();
    file_.reset();
    // After the test drops its references, nothing keeps folder_ alive, because the listed wrapper
    // does not own it.
    folder_.reset();

    std::string name = "stale";
    EXPECT_EQ(listed->get_name(&name), E_UNEXPECTED);
    ExpectFailure(ObjectGoneText, "QxLib.QxFolder", IQxFolder::Iid);
    // WrapOwned holds the folder, so its members succeed and loose_alive has not expired.
    EXPECT_EQ(owning->put_name("Kept"), S_OK);
    EXPECT_EQ(owning->get_name(&name), S_OK);
    EXPECT_EQ(name, "Kept");
    ComPtr<IQxMachines> machines;
    ASSERT_EQ(owning->get_Machines(machines.Put()), S_OK);
    ASSERT_FALSE(loose_alive.expired());
}

TEST_F(WrapperRulesTest, ValuesOfTheEntryAndItsFolder)
{
    auto const file = TQxFile::Wrap(file_);
    std::string text;
    EXPECT_EQ(file->get_path(&text), S_OK);
    // The path is the folder id, a backslash and the entry's name.
    EXPECT_EQ(text, folder_->Id() + "\\song.mp3");
    EXPECT_EQ(file->get_FolderId(&text), S_OK);
    EXPECT_EQ(text, folder_->Id());
    std::int32_t overlay = 0;
    EXPECT_EQ(file->get_OverlayIndex(&overlay), S_OK);
    // Cases as traced here: an entry with no index set reads -1, an entry with OverlayIndex 0
    // reads 1, and the folder reads 0.
    EXPECT_EQ(overlay, -1);
    file_->OverlayIndex = 0;
    EXPECT_EQ(file->get_OverlayIndex(&overlay), S_OK);
    EXPECT_EQ(overlay, 1);
    EXPECT_EQ(TQxFile::Wrap(folder_)->get_OverlayIndex(&overlay), S_OK);
    EXPECT_EQ(overlay, 0);
    double time = 0;
    EXPECT_EQ(file->get_LastWriteTime(&time), S_OK);
    // The time comes from the version given when the fixture was set up.
    EXPECT_DOUBLE_EQ(time, 40000.5);

    ComPtr<IQxFolder> folder;
    ASSERT_EQ(file->get_VaskFolder(folder.Put()), S_OK);
    // "Genre=Rock;Genre=Pop;" splits into Rock, Pop and an empty rule. Each rule is written back
    // followed by ";", which gives "Genre=Rock;Genre=Pop;;".
    EXPECT_EQ(folder->put_MatchAttr("Genre=Rock;Genre=Pop;"), S_OK);
    EXPECT_EQ(folder->get_MatchAttr(&text), S_OK);
    EXPECT_EQ(text, "Genre=Rock;Genre=Pop;;");
    EXPECT_EQ(folder->put_ActiveLogonMethod(0x103), S_OK);
    std::int32_t method = 0;
    EXPECT_EQ(folder->get_ActiveLogonMethod(&method), S_OK);
    // The value 0x103 reads back as 3.
    EXPECT_EQ(method, 3);
    // A setting that changes what a listing finds empties the listed children.
    EXPECT_EQ(folder->put_Host("gw.example"), S_OK);
    EXPECT_EQ(folder_->Files().Count(), 0u);
}

} // namespace
} // namespace qx::automation
