// IQxFile's members over the library's download, attribute and visibility routines.
#include "automation/qx_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/file_list_stream.h"
#include "core/messages.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/dispatch.h"
#include "platform/error_info.h"
#include "platform/files.h"
#include "tests/automation/running_library.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx::automation
{
namespace
{

using namespace qx::platform;

// The C locale's date and time forms, for texts the user's locale would shape.
class ScopedLocale
{
public:
    // Remembers LC_ALL only when it is set. An unset variable leaves saved_ empty, and the
    // destructor then unsets LC_ALL again instead of setting it to an empty string.
    ScopedLocale()
    {
        if (char const* all = std::getenv("LC_ALL"))
        {
            saved_ = all;
        }
        ::setenv("LC_ALL", "C", 1);
    }
    // Puts back what the constructor found: the saved value if there was one, otherwise no LC_ALL
    // at all.
    ~ScopedLocale()
    {
        if (saved_)
        {
            ::setenv("LC_ALL", saved_->c_str(), 1);
        }
        else
        {
            ::unsetenv("LC_ALL");
        }
    }
    // Copying is refused so that each guard that changed LC_ALL has exactly one destructor
    // restoring it.
    ScopedLocale(ScopedLocale const&) = delete;
    ScopedLocale& operator=(ScopedLocale const&) = delete;

private:
    // Empty when LC_ALL was unset at construction.
    std::optional<std::string> saved_;
};

// The fields are built in declaration order, and each later one uses those above it: sub_ needs
// folder_, entry_ needs sub_, and file_ wraps entry_. Reordering them breaks construction.
class QxFileTest : public ::testing::Test
{
protected:
    QxFileTest()
    {
        // There is a single attribute definition, Genre, and a match rule that the first test
        // shows keeping the entry hidden until its Genre is Rock.
        folder_->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.WorkflowFolder = true;
                s.Attributes = { "Genre;Rock;Pop" };
                s.MatchAttr = { "Genre=Rock" };
            });
    }

    qx::test::Sandbox sandbox_;
    // Holds the zone at UTC for the whole test, so times given to At and dates printed back agree.
    qx::test::ScopedTimeZone zone_{ "UTC" };
    std::shared_ptr<TVaskFolder> folder_ = qx::test::MakeFolder("Flow");
    std::shared_ptr<TVaskFile> sub_ = qx::test::MakeDirectory(folder_, "Sub");
    std::shared_ptr<TVaskFile> entry_ = qx::test::MakeVersion(
        sub_,
        "a.mp3",
        qx::test::Version{ "{0F0F0F0F-1111-4222-8333-444444444444}", qx::test::At(2004, 1, 1) });
    ComPtr<IQxFile> file_ = TQxFile::Wrap(entry_);
};

TEST_F(QxFileTest, AttributesAreReadAndWrittenByNameOrPositionAndDecideVisibility)
{
    // Starts true so the check proves that get_Visible wrote false rather than leaving the value
    // alone.
    bool visible = true;
    ASSERT_EQ(file_->get_Visible(&visible), S_OK);
    EXPECT_FALSE(visible); // remote, without a value
    // Position 0 is the Genre definition, so this write and the read by name below reach the same
    // attribute. Rock satisfies Genre=Rock, and the entry turns visible.
    ASSERT_EQ(file_->put_Attribute(VariantIndex(0), "Rock"), S_OK);
    std::string value;
    ASSERT_EQ(file_->get_Attribute(VariantIndex(std::string("Genre")), &value), S_OK);
    EXPECT_EQ(value, "Rock");
    ASSERT_EQ(file_->get_Visible(&visible), S_OK);
    EXPECT_TRUE(visible);

    // A value that would break the side file fails the call and changes nothing.
    EXPECT_EQ(file_->put_Attribute(VariantIndex(std::string("Genre")), "Pop\r\nYear=1"), E_UNEXPECTED);
    // The refused value leaves error info for the caller.
    EXPECT_TRUE(GetErrorInfo());
    // With one definition, position 1 is out of range. The call fails and clears the out string,
    // which held Rock from above.
    EXPECT_EQ(file_->get_Attribute(VariantIndex(1), &value), E_UNEXPECTED);
    EXPECT_EQ(value, "");
    // The refused CR LF value did not replace Rock.
    ASSERT_EQ(file_->get_Attribute(VariantIndex(0), &value), S_OK);
    EXPECT_EQ(value, "Rock");
}

TEST_F(QxFileTest, ClearCacheOfAFileClearsItsDirectorysListingTime)
{
    // Gives Sub a listing time so the test can watch ClearCache remove it.
    sub_->SetLastPopulate(qx::test::At(2026, 6, 1));
    ASSERT_EQ(file_->ClearCache(), S_OK);
    // Clearing through a file clears only its parent directory's time; the root keeps its own.
    EXPECT_FALSE(sub_->LastPopulateTick().has_value());
    EXPECT_TRUE(folder_->LastPopulateTick().has_value());

    // Wrapping the root itself clears the root's time.
    ASSERT_EQ(TQxFile::Wrap(folder_)->ClearCache(), S_OK);
    EXPECT_FALSE(folder_->LastPopulateTick().has_value());
}

TEST_F(QxFileTest, SizeIsWholeAndCrossesIDispatchAsADoubleBeyond32Bits)
{
    // Size is written into the find data. Dispatched is how that size must look through IDispatch:
    // a 32-bit integer while it fits, a double from 2^31 on. For example, 0x7FFFFFFF = 2147483647
    // still fits, 0x80000000 becomes 2147483648.0, and 5<<32|7 = 5*4294967296+7 = 21474836487.
    struct Case
    {
        std::uint64_t Size;
        Variant Dispatched;
    };
    std::vector<Case> const cases = {
        { 100, Variant(std::int32_t{ 100 }) },
        { 0x7FFFFFFFull, Variant(std::int32_t{ 0x7FFFFFFF }) },
        { 0x80000000ull, Variant(2147483648.0) },
        { 5ull << 32 | 7, Variant(21474836487.0) },
    };
    for (auto const& c : cases)
    {
        {
            // The entry's lock is held while its search record is copied, changed and stored back.
            auto const lock = entry_->Guard();
            auto record = entry_->GetSearchRec();
            // Find data: the size's high word at offset 28, its low word at 32.
            auto const put = [&](std::size_t offset, std::uint32_t value)
            {
                // Writes the least significant byte first. In the last case the high word 5
                // becomes 05 00 00 00 at offset 28, and the low word 7 becomes 07 00 00 00 at
                // offset 32.
                for (int i = 0; i < 4; ++i)
                {
                    record.FindData[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
                }
            };
            put(28, static_cast<std::uint32_t>(c.Size >> 32));
            put(32, static_cast<std::uint32_t>(c.Size));
            // record is a copy, so only this assignment makes the change reach the entry.
            entry_->MutableSearchRec() = record;
        }
        std::int64_t size = 0;
        ASSERT_EQ(file_->get_Size(&size), S_OK);
        // get_Size gives the whole 64-bit size; the cast only undoes its signed type.
        EXPECT_EQ(static_cast<std::uint64_t>(size), c.Size);
        Variant dispatched;
        // The same property read late-bound by its DISPID, which is where the 32-bit boundary
        // shows.
        ASSERT_EQ(file_->Invoke(dispid::Size, DispatchPropertyGet, {}, &dispatched), S_OK);
        EXPECT_EQ(dispatched, c.Dispatched) << c.Size;
    }
}

TEST_F(QxFileTest, InfoTipCountsTheSourcesAndGivesOneBlockEach)
{
    // Fixes the date text in the expected tip to the C locale's form.
    ScopedLocale locale;
    // A second version of the same name under another id. Added as a sibling, it makes the tip
    // count two sources.
    auto const other = qx::test::MakeVersion(
        sub_,
        "a.mp3",
        qx::test::Version{ "{0E0E0E0E-1111-4222-8333-444444444444}", qx::test::At(2004, 2, 3, 0, 0, 0) });
    {
        // The members and the sibling list are changed under the folder's lock.
        auto const lock = folder_->Guard();
        entry_->UserId = "ann";
        entry_->ComputerName = "ann-box";
        entry_->RemoteHomePath = "/home/ann/share/";
        other->UserId = "bob";
        other->ComputerName = "bob-box";
        other->RemoteHomePath = "/srv/bob/";
        entry_->Siblings().Add(other);
    }
    std::string tip;
    ASSERT_EQ(file_->get_InfoTip(&tip), S_OK);
    // A header with the count comes first, then one block per source, entry_ before other. Header
    // and blocks are separated by an empty line, and every line ends in CR LF.
    EXPECT_EQ(
        tip,
        "2 source(s):\r\n\r\n"
        "Owner: ann\r\nComputer: ann-box\r\nPath: /home/ann/share/\r\nSize: 100\r\nDate: 01/01/04 12:00:00"
        "\r\n\r\n"
        "Owner: bob\r\nComputer: bob-box\r\nPath: /srv/bob/\r\nSize: 100\r\nDate: 02/03/04");

    // A directory's blocks have no size.
    ASSERT_EQ(TQxFile::Wrap(sub_)->get_InfoTip(&tip), S_OK);
    // A directory counts itself as one source.
    EXPECT_TRUE(tip.starts_with("1 source(s):\r\n\r\nOwner: ")) << tip;
    EXPECT_EQ(tip.find("Size: "), std::string::npos) << tip;

    // A folder's root has no time of its own: no date, rather than the earliest time there is.
    ASSERT_EQ(TQxFile::Wrap(folder_)->get_InfoTip(&tip), S_OK);
    EXPECT_TRUE(tip.starts_with("1 source(s):\r\n\r\nOwner: ")) << tip;
    // The root's path line comes last and is empty.
    EXPECT_TRUE(tip.ends_with("\r\nPath: ")) << tip;
    EXPECT_EQ(tip.find("Date: "), std::string::npos) << tip;
}

TEST_F(QxFileTest, GetTempPathIsTheEntrysPlaceOnThisMachineOrTheTemporaryDirectory)
{
    // The folder's home path, with a trailing slash, lies in the sandbox; home-flow/Sub does not
    // exist yet.
    auto const home = sandbox_.Root() / "home-flow";
    auto const folder = qx::test::MakeFolder("Homed", home.string() + "/");
    auto const dir = qx::test::MakeDirectory(folder, "Sub");
    auto const wrapped = TQxFile::Wrap(dir);
    std::string path;
    // Not there yet: the temporary directory, unless the save dialog wants it made.
    ASSERT_EQ(wrapped->GetTempPath(false, &path), S_OK);
    EXPECT_EQ(path, GetTempDir());
    // True makes home/Sub and returns it without a trailing slash.
    ASSERT_EQ(wrapped->GetTempPath(true, &path), S_OK);
    EXPECT_EQ(path, (home / "Sub").string());
    EXPECT_TRUE(std::filesystem::is_directory(home / "Sub"));
    // Once the directory exists, false finds it too.
    ASSERT_EQ(wrapped->GetTempPath(false, &path), S_OK);
    EXPECT_EQ(path, (home / "Sub").string());
    ASSERT_EQ(TQxFile::Wrap(folder)->GetTempPath(false, &path), S_OK);
    // The root's place is the home path without its trailing slash.
    EXPECT_EQ(path, home.string());
    // A folder with no place on this machine.
    ASSERT_EQ(file_->GetTempPath(true, &path), S_OK);
    // The fixture's folder has no home path, so even true gives the temporary directory.
    EXPECT_EQ(path, GetTempDir());
}

// The library running with a launcher that records what it is asked to open.
class QxFileOpenTest : public ::testing::Test
{
protected:
    // Opens everything, unless Failure says why nothing could or Missing why no file can be.
    static automation::LibrarySettings Recording(
        std::vector<std::string>& opened,
        std::string const& failure,
        std::string const& missing)
    {
        automation::LibrarySettings settings;
        // Both callbacks capture fixture fields by reference, so a test can set failure_ or
        // missing_ later and the next call sees it. Those fields are declared before running_, so
        // they are built before it and destroyed after it.
        settings.OpenFile = [&opened, &failure](std::filesystem::path const& file)
        {
            opened.push_back(file.string());
            // Empty text means success; any text marks the open as failed, with that text as the
            // reason.
            return platform::OpenOutcome{ failure.empty(), failure };
        };
        settings.MissingOpener = [&missing]
        {
            // Empty text means an opener exists; any text says why none does.
            return missing.empty() ? std::nullopt : std::optional<std::string>{ missing };
        };
        return settings;
    }

    // A version of this machine in the folder's home path.
    qx::test::Version Mine() const
    {
        // GetGlobalId is this machine's id, so the version counts as local. Its home path ends in
        // a slash, as the folder's does.
        qx::test::Version mine{ GetGlobalId(), qx::test::At(2004, 1, 1), true };
        mine.RemoteHomePath = home_.string() + "/";
        return mine;
    }

    qx::test::Sandbox sandbox_;
    std::vector<std::string> opened_;
    std::string failure_;
    std::string missing_;
    automation::test::RunningLibraryScope running_{ Recording(opened_, failure_, missing_) };
    // Must stay above folder_, which is built from it.
    std::filesystem::path const home_ = sandbox_.Root() / "open-home";
    std::shared_ptr<TVaskFolder> folder_ = qx::test::MakeFolder("Open", home_.string() + "/");
    std::shared_ptr<TVaskFile> remote_ = qx::test::MakeVersion(
        folder_,
        "remote.txt",
        qx::test::Version{ "{0F0F0F0F-1111-4222-8333-444444444444}", qx::test::At(2004, 1, 1) });
};

TEST_F(QxFileOpenTest, ALocalFileOpensItselfAndACurrentCopyOpensWithoutADownload)
{
    auto const local = qx::test::MakeVersion(folder_, "mine.txt", Mine());
    ASSERT_EQ(TQxFile::Wrap(local)->Open(), S_OK);
    ASSERT_EQ(opened_.size(), 1u);
    // This machine's own version opens its real file, with no download.
    EXPECT_EQ(opened_[0], local->GetRemoteFileName());

    // The temporary copy has the entry's size and time: it is opened as it is.
    std::string const copy = remote_->TempPathName();
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    {
        // The inner scope closes the stream before its time is set, so no later flush can move the
        // write time. The 100 bytes give the copy the entry's size.
        std::ofstream(copy) << std::string(100, 'x');
    }
    // Copies the entry's last write time from its find data onto the file.
    ASSERT_TRUE(platform::SetLastWriteTime(
        copy,
        platform::FromFileTime(platform::DecodeFindData(remote_->SearchRec().FindData).LastWriteTime)));
    ASSERT_TRUE(remote_->IsCached());
    ASSERT_EQ(TQxFile::Wrap(remote_)->Open(), S_OK);
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[1], copy);
}

TEST_F(QxFileOpenTest, AFileNoProgramOpensFailsTheCallNamingWhatWasTried)
{
    auto const local = qx::test::MakeVersion(folder_, "mine.txt", Mine());
    // Any non-empty reason makes the recorded launcher report failure.
    failure_ = "xdg-open could not be started";
    EXPECT_EQ(TQxFile::Wrap(local)->Open(), E_UNEXPECTED);
    auto const info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(
        info->Description,
        "No program could open \"" + local->GetRemoteFileName() + "\": xdg-open could not be started.");
    // The launcher was tried once, with the local path.
    EXPECT_EQ(opened_, std::vector<std::string>{ local->GetRemoteFileName() });
}

// Another machine's file is not fetched when no program could open it: the call says so at once.
TEST_F(QxFileOpenTest, AnotherMachinesFileIsNotFetchedWhenNoProgramCouldOpenIt)
{
    // The fake gateway counts connections, so any fetch attempt would show in ConnectionCount.
    qx::test::FakeGateway gateway;
    folder_->ChangeSettings(
        [&](FolderSettings& s)
        {
            s.Host = qx::test::FakeGateway::Host();
            s.Port = gateway.Port();
        });
    // The opener is missing, so Open gives up before fetching. The message names the temporary
    // copy's path, where the file would have gone.
    missing_ = "xdg-open is not installed";
    EXPECT_EQ(TQxFile::Wrap(remote_)->Open(), E_UNEXPECTED);
    auto const info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(
        info->Description,
        "No program could open \"" + remote_->TempPathName() + "\": xdg-open is not installed.");
    EXPECT_EQ(gateway.ConnectionCount(), 0u) << "the file was asked for";
    EXPECT_TRUE(opened_.empty());
}

// A synchronous download that fails returns false and leaves why for its caller: here the
// folder's gateway no longer knows the machine that holds the file.
TEST_F(QxFileOpenTest, ASynchronousDownloadThatFailsLeavesWhyForItsCaller)
{
    qx::test::FakeGateway gateway;
    // Both error replies name the machine that owns remote_.
    std::string const owner = remote_->MachineID;
    gateway.Reply(
        ACTION_QUERY_MACHINEID,
        ACTION_ERROR,
        qx::test::BodyOf([&](MemoryStream& s) { WriteErrorQueryMachineID(QXERR_INVALID_MACHINEID, owner, s); }));
    gateway.Reply(
        ACTION_RECEIVE_FILE,
        ACTION_ERROR,
        qx::test::BodyOf([](MemoryStream& s) { WriteError(ACTION_GATEWAY_NOTIFICATION, QXERR_INVALID_MACHINEID, s); }));
    folder_->ChangeSettings(
        [&](FolderSettings& s)
        {
            s.Host = qx::test::FakeGateway::Host();
            s.Port = gateway.Port();
        });
    bool done = true;
    // The call itself succeeds; done carries the outcome. It starts true, so false shows that it
    // was written.
    ASSERT_EQ(TQxFile::Wrap(remote_)->Download("", true, &done), S_OK);
    EXPECT_FALSE(done);
    auto const info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(
        info->Description,
        "Error downloading file: remote.txt\nThe machine that holds it is no longer connected: Invalid Machine ID.");
}

// Any list can name this machine as its owner. Its entries are this machine's own files only
// where they lie inside the folder's directories here; elsewhere nothing is opened or named.
TEST_F(QxFileOpenTest, AListThatClaimsThisMachineOpensAndNamesNoFileOutsideTheFolder)
{
    std::filesystem::path const outside = sandbox_.Root() / "private";
    // home_ holds mine.txt. outside holds secret.txt. A link inside home_ points at outside, so
    // paths through it look as if they lie in the home path.
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(outside);
    std::ofstream(home_ / "mine.txt") << "mine";
    std::ofstream(outside / "secret.txt") << "secret";
    std::filesystem::create_directory_symlink(outside, home_ / "link");
    struct Case
    {
        char const* What;
        std::string BasePath;
        std::string Name;
        bool Own;
    };
    std::string const home = home_.string() + "/";
    // Only the first case lies within the home path; the others leave it by another directory, by
    // .., or through the link.
    Case const cases[] = {
        { "inside the home path", home, "mine.txt", true },
        { "another directory", outside.string() + "/", "secret.txt", false },
        { "a step up out of the home path", home + "../private/", "secret.txt", false },
        { "through a link in the home path", home + "link/", "secret.txt", false },
    };
    for (auto const& [what, base, name, own] : cases)
    {
        // Each case starts from an empty list and no recorded opens, so Item(0) and opened_ belong
        // to this case alone.
        folder_->Files().Clear();
        opened_.clear();
        // A one-record list whose owner id is this machine's; the record puts name below base.
        MemoryStream list(qx::test::FileListBytes(GetGlobalId(), { qx::test::FileRecordBytes(name, "\\", 320, base) }));
        ASSERT_TRUE(LoadFromStream(folder_->Files(), list, 0)) << what;
        ASSERT_EQ(folder_->Files().Count(), 1u) << what;
        auto const entry = folder_->Files().Item(0);
        auto const file = TQxFile::Wrap(entry);
        std::string const path = base + name;

        // Starts as the opposite of the expected answer, so the check proves get_Local wrote it.
        bool local = !own;
        ASSERT_EQ(file->get_Local(&local), S_OK) << what;
        EXPECT_EQ(local, own) << what;
        std::string filename;
        ASSERT_EQ(file->get_Filename(&filename), S_OK) << what;
        // An owned entry names its real path; any other entry names its temporary copy.
        EXPECT_EQ(filename, own ? path : entry->TempPathName()) << what;
        EXPECT_EQ(file->Open(), own ? S_OK : E_UNEXPECTED) << what;
        EXPECT_EQ(opened_, own ? std::vector<std::string>{ path } : std::vector<std::string>{}) << what;
    }
    // No case altered the outside file.
    EXPECT_EQ(qx::test::ReadFile(outside / "secret.txt"), "secret");
}

TEST_F(QxFileOpenTest, AFailedDownloadOpensNothingAndAFinishedOneBecomesAReadOnlyCopy)
{
    // No gateway answers (port 1): the download fails and nothing is started.
    {
        folder_->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.Host = "127.0.0.1";
                s.Port = 1;
            });
    }
    // Open still returns S_OK, though nothing is launched.
    ASSERT_EQ(TQxFile::Wrap(remote_)->Open(), S_OK);
    EXPECT_TRUE(opened_.empty());

    // What a finished download leaves in the junction copy is moved and made read-only.
    std::filesystem::create_directories(remote_->GetCachePath());
    {
        std::ofstream(remote_->GetCacheFileName()) << "received";
    }
    // The cache file is moved, not copied: afterwards only TempPathName holds it.
    ASSERT_TRUE(MoveToTemporaryCopy(*remote_));
    EXPECT_FALSE(std::filesystem::exists(remote_->GetCacheFileName()));
    auto const perms = std::filesystem::status(remote_->TempPathName()).permissions();
    // Masking with perms::all drops the special bits; read for owner, group and others is all that
    // remains.
    EXPECT_EQ(
        perms & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

} // namespace
} // namespace qx::automation
