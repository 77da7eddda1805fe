/*
 * Tests of the thumbnail source. GetLocation picks the file a picture is read from. Extract
 * fetches a thumbnail through the downloads fake, writes it under ThumbnailCopyFileName of the
 * junction cache path, and records that file in ThumbnailMarks. The fixture builds one photo entry
 * that is neither local nor cached, with remote, temp and junction paths, and each test works on
 * copies of it. The tests check the requests taken, the files on disk and the paths the marks
 * record, to show when a fetch is skipped, when a kept thumbnail is replaced and when a full
 * junction copy wins.
 */
#include "explorer/thumbnail_source.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/shellutils.h"
#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeEntry;

class ThumbnailSourceTest : public ::testing::Test
{
protected:
    ThumbnailSourceTest()
    {
        entry_ = test::FileEntry("photo.jpg", "{P}", 5000);
        entry_.RemoteFilename = "/home/ann/photo.jpg";
        entry_.TempFilename = (sandbox_.Home() / "tmp/photo.jpg").string();
        entry_.CacheFilename = (sandbox_.Home() / "junction/share/photo.jpg").string();
        // The tests that change the file move this forward by one, which makes a kept thumbnail
        // stale.
        entry_.LastWriteTime = 45000.5;
        // Every copy of entry_ shares this fake. Each Taken() returns only the requests made since
        // the previous call, as the empty result after the second Extract shows.
        entry_.Downloads = downloads_;
    }

    // All calls use the fixture's single marks_, so records made by one Extract are seen by the
    // next one in the same test.
    void Extract(FakeEntry const& entry)
    {
        auto file = test::MakeFakeFile(entry);
        explorer::Extract(*file, marks_);
    }

    std::string Contents(std::string const& path)
    {
        std::ifstream file(path);
        return { std::istreambuf_iterator<char>(file), {} };
    }

    test::Sandbox sandbox_;
    std::shared_ptr<test::FakeDownloads> downloads_ = std::make_shared<test::FakeDownloads>();
    ThumbnailMarks marks_;
    FakeEntry entry_;
};

TEST_F(ThumbnailSourceTest, LocationIsTheOwnFileACurrentCopyOrTheThumbnailFile)
{
    // A local file wins. Otherwise a current cached copy gives the temp file, otherwise the
    // junction cache path. A directory has no location.
    std::string const thumbnail = ThumbnailCopyFileName(entry_.CacheFilename);
    struct Case
    {
        bool Local;
        bool Cached;
        bool Directory;
        std::optional<std::string> Location;
    };
    Case const cases[] = {
        { true, false, false, entry_.RemoteFilename },
        { false, true, false, entry_.TempFilename },
        { false, false, false, entry_.CacheFilename },
        { false, false, true, std::nullopt },
    };
    // Each case starts from a fresh copy of entry_, so one case's flags cannot leak into the next.
    // The streamed flags name a failing case.
    for (auto const& [local, cached, directory, location] : cases)
    {
        FakeEntry entry = entry_;
        entry.Local = local;
        entry.Cached = cached;
        entry.IsDirectory = directory;
        auto file = test::MakeFakeFile(entry);
        EXPECT_EQ(GetLocation(*file), location) << local << cached << directory;
    }

    // A kept thumbnail is found where the library keeps it, unless a copy is in the junction.
    std::filesystem::create_directories(std::filesystem::path(thumbnail).parent_path());
    // With only the thumbnail file present, it replaces the cache path that the third case above
    // returned.
    std::ofstream(thumbnail) << "thumbnail";
    EXPECT_EQ(GetLocation(*test::MakeFakeFile(entry_)), thumbnail);
    std::filesystem::create_directories(std::filesystem::path(entry_.CacheFilename).parent_path());
    std::ofstream(entry_.CacheFilename) << "the whole picture";
    EXPECT_EQ(GetLocation(*test::MakeFakeFile(entry_)), entry_.CacheFilename);
}

TEST_F(ThumbnailSourceTest, FetchesOnceKeepsACurrentOneAndReplacesOnlyItsOwnWhenTheFileChanged)
{
    std::string const thumbnail = ThumbnailCopyFileName(entry_.CacheFilename);
    // The first run has nothing kept, so exactly one request is taken and its result is recorded
    // under the copy name.
    Extract(entry_);
    EXPECT_EQ(downloads_->Taken(), std::vector<std::string>{ "|200x200" });
    EXPECT_TRUE(marks_.Made(thumbnail));
    // Nothing under the picture's own name in the junction folder.
    EXPECT_FALSE(std::filesystem::exists(entry_.CacheFilename));

    // The write time is unchanged, so the recorded thumbnail counts as current.
    Extract(entry_);
    EXPECT_TRUE(downloads_->Taken().empty()); // current

    FakeEntry changed = entry_;
    changed.LastWriteTime = 45001.5;
    // The newer write time makes the recorded thumbnail stale. Because the marks say Extract made
    // it, it is fetched again and stays recorded.
    Extract(changed);
    EXPECT_EQ(downloads_->Taken(), std::vector<std::string>{ "|200x200" });
    EXPECT_TRUE(marks_.Made(thumbnail));
}

TEST_F(ThumbnailSourceTest, AFullCopyInTheJunctionIsNeverReplacedAndTheThumbnailGoes)
{
    std::string const thumbnail = ThumbnailCopyFileName(entry_.CacheFilename);
    Extract(entry_);
    ASSERT_EQ(downloads_->Taken().size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(thumbnail));

    // A download put the whole file there (an older version): it stays, the worker reads it, and
    // the thumbnail fetched before is gone with its record.
    std::filesystem::create_directories(std::filesystem::path(entry_.CacheFilename).parent_path());
    std::ofstream(entry_.CacheFilename) << "the whole picture";
    // The same entry, now with a full file at the cache path.
    Extract(entry_);
    EXPECT_TRUE(downloads_->Taken().empty());
    EXPECT_EQ(Contents(entry_.CacheFilename), "the whole picture");
    EXPECT_FALSE(std::filesystem::exists(thumbnail));
    EXPECT_FALSE(marks_.Made(thumbnail));
    EXPECT_EQ(GetLocation(*test::MakeFakeFile(entry_)), entry_.CacheFilename);

    // Also one that replaced a thumbnail recorded there: the record no longer matches it.
    std::filesystem::remove(entry_.CacheFilename);
    std::ofstream(entry_.CacheFilename) << "small";
    marks_.Mark(entry_.CacheFilename);
    std::filesystem::remove(entry_.CacheFilename);
    std::ofstream(entry_.CacheFilename) << "the whole picture";
    FakeEntry changed = entry_;
    changed.LastWriteTime = 45001.5;
    // The newer write time would make a matching recorded thumbnail stale, but the full file is
    // kept and nothing is fetched.
    Extract(changed);
    EXPECT_TRUE(downloads_->Taken().empty());
    EXPECT_EQ(Contents(entry_.CacheFilename), "the whole picture");
}

TEST_F(ThumbnailSourceTest, AThumbnailRecordedUnderTheFilesNameInTheJunctionMovesOut)
{
    // A thumbnail fetched into the junction copy's place and recorded there.
    std::filesystem::create_directories(std::filesystem::path(entry_.CacheFilename).parent_path());
    std::ofstream(entry_.CacheFilename) << "a small picture";
    marks_.Mark(entry_.CacheFilename);
    // Extract removes the small file and its record from the picture's own name, fetches anew, and
    // records the result under the copy name.
    Extract(entry_);
    EXPECT_EQ(downloads_->Taken(), std::vector<std::string>{ "|200x200" });
    EXPECT_FALSE(std::filesystem::exists(entry_.CacheFilename));
    EXPECT_FALSE(marks_.Made(entry_.CacheFilename));
    EXPECT_TRUE(marks_.Made(ThumbnailCopyFileName(entry_.CacheFilename)));
}

TEST_F(ThumbnailSourceTest, NoFetchForDirectoriesOtherFilesOrFilesWithACopy)
{
    FakeEntry directory = entry_;
    directory.IsDirectory = true;
    // This variant differs from entry_ only in the junction file name's extension. Its missing
    // fetch shows that the file type is judged from that name.
    FakeEntry text = entry_;
    text.CacheFilename = (sandbox_.Home() / "junction/share/notes.txt").string();
    FakeEntry local = entry_;
    local.Local = true;
    FakeEntry cached = entry_;
    cached.Cached = true;
    for (auto const& entry : { directory, text, local, cached })
    {
        Extract(entry);
    }
    EXPECT_TRUE(downloads_->Taken().empty());
}

} // namespace
} // namespace qx::explorer
