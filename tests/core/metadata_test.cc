#include "core/metadata.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_list_stream.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using test::At;

class MetadataTest : public ::testing::Test
{
protected:
    MetadataTest()
    {
        folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = true; });
    }

    std::shared_ptr<TVaskFile> Entry(std::string const& name, std::string const& relative = "\\Sub\\")
    {
        return TVaskFile::Create(folder_, test::SearchRecAt(name, At(2026, 1, 1)), relative);
    }

    // A metadata record as a peer sends it.
    static MemoryStream Record(std::string const& content, platform::TDateTime written)
    {
        platform::FindData data;
        data.LastWriteTime = platform::DateTimeToFileTime(written);
        data.LastAccessTime = data.LastWriteTime;
        MemoryStream stream;
        ValueWriter writer(stream);
        BeginRecord(writer, 1, 0);
        WriteBlob(writer, 20, QXPROP_FINDDATA, platform::EncodeFindData(data));
        std::vector<std::uint8_t> const bytes(content.begin(), content.end());
        WriteBlob(writer, 20, QXPROP_FILEDATA, bytes);
        EndRecord(writer);
        stream.Seek(0);
        return stream;
    }

    static void Read(TVaskFile& entry, MemoryStream stream)
    {
        ValueReader reader(stream);
        entry.Metadata().ReadFromReader(reader);
    }

    static void WriteFile(fs::path const& path, std::string const& content, platform::TDateTime written)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
        ASSERT_TRUE(platform::SetLastWriteTime(path, platform::FromDateTime(written)));
    }

    test::Sandbox sandbox_;
    test::ScopedTimeZone zone_{ "UTC" };
    std::shared_ptr<TVaskFolder> folder_ = test::MakeFolder("Flow");
};

TEST_F(MetadataTest, TheSideFileSitsNextToTheJunctionCopy)
{
    EXPECT_EQ(Entry("a.doc")->Metadata().GetFileName(), GetJunctionPath() + "Flow/Sub/a.doc.qxmetadata");
    EXPECT_EQ(Entry("a.doc.qxmetadata")->Metadata().GetFileName(), GetJunctionPath() + "Flow/Sub/a.doc.qxmetadata");
    EXPECT_EQ(
        Entry("a.doc.QXMETADATA")->Metadata().GetFileName(),
        GetJunctionPath() + "Flow/Sub/a.doc.QXMETADATA.qxmetadata");
}

TEST_F(MetadataTest, CreationAndDestructionAreTracedAtLevelEightOnly)
{
    struct Case
    {
        std::int32_t Level;
        std::vector<std::string> Lines;
    };
    Case const cases[] = {
        { 8,
          { "TMetadata.Create: ENTER",
            "TMetadata.Create: LEAVE",
            "TMetadata.Destroy: ENTER",
            "TMetadata.Destroy: LEAVE" } },
        { 7, {} },
    };
    for (auto const& c : cases)
    {
        fs::path const logs = sandbox_.Root() / ("logs" + std::to_string(c.Level));
        fs::create_directories(logs);
        InitLog(c.Level, logs.string());
        Entry("traced.doc").reset();
        gQxLog.Set(nullptr);
        std::vector<std::string> traced;
        for (auto const& line : test::LogLineTexts(logs))
        {
            if (line.starts_with("TMetadata."))
            {
                traced.push_back(line);
            }
        }
        EXPECT_EQ(traced, c.Lines) << c.Level;
    }
}

TEST_F(MetadataTest, AReceivedSideFileIsCreatedWithItsDirectoryAndTheSendersTime)
{
    auto const entry = Entry("a.doc");
    Read(*entry, Record("[Attributes]\r\nStatus=Final\r\n", At(2026, 2, 2, 10, 0, 0)));
    fs::path const side = entry->Metadata().GetFileName();
    EXPECT_EQ(test::ReadFile(side), "[Attributes]\r\nStatus=Final\r\n");
    EXPECT_EQ(fs::last_write_time(side).time_since_epoch().count() != 0, true);
    auto const found = platform::GetFindData(side);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->LastWriteTime, platform::DateTimeToFileTime(At(2026, 2, 2, 10, 0, 0)));
    // Nothing but the side file is left in its directory (the temporary sibling is gone).
    EXPECT_EQ(std::distance(fs::directory_iterator(side.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(MetadataTest, TimesBeyondTheDosRangeAreNotSetOnTheSideFile)
{
    auto const entry = Entry("a.doc");
    Read(*entry, Record("far", At(2200, 1, 1)));
    auto const found = platform::GetFindData(entry->Metadata().GetFileName());
    ASSERT_TRUE(found);
    EXPECT_LT(found->LastWriteTime, platform::DateTimeToFileTime(At(2110, 1, 1)));
}

TEST_F(MetadataTest, AnOlderReceivedSideFileLeavesTheLocalOneAndANewerOneReplacesIt)
{
    auto const entry = Entry("a.doc");
    fs::path const side = entry->Metadata().GetFileName();
    WriteFile(side, "local", At(2026, 3, 1));
    {
        auto const lock = entry->Guard();
        entry->ClockOffset = -2.0; // the sender's clock runs two days ahead
    }
    Read(*entry, Record("remote", At(2026, 3, 2)));
    EXPECT_EQ(test::ReadFile(side), "local");
    Read(*entry, Record("remote", At(2026, 3, 4)));
    EXPECT_EQ(test::ReadFile(side), "remote");
}

TEST_F(MetadataTest, ASideFileIsOnlyWrittenForASafeNameInsideTheJunction)
{
    auto const entry = Entry("x");
    entry->MutableSearchRec().Name = "..";
    EXPECT_THROW(Read(*entry, Record("evil", At(2026, 1, 1))), EQxException);
    EXPECT_FALSE(fs::exists(GetJunctionPath() + "Flow/Sub/...qxmetadata"));
}

// Every file below Directory with its content, links named with their targets: what a test
// expects to stay as it was.
std::vector<std::string> TreeOf(fs::path const& directory)
{
    std::vector<std::string> tree;
    for (auto const& item : fs::recursive_directory_iterator(directory))
    {
        std::string line = item.path().lexically_relative(directory).string();
        if (item.is_symlink())
        {
            line += " -> " + fs::read_symlink(item.path()).string();
        }
        else if (item.is_regular_file())
        {
            line += ": " + test::ReadFile(item.path());
        }
        tree.push_back(line);
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

// A peer's list names the side file's place; the junction directory may hold links and files of
// the user's own (a folder published from inside the junction root has it as its home path).
// The side file is written only through plain directories, never over a link or an own file; a
// link on the way fails the record, an own file is kept without failing it (its entry still lists).
TEST_F(MetadataTest, AReceivedSideFileIsWrittenOnlyThroughPlainDirectoriesAndNeverOverAFileOfTheUsersOwn)
{
    fs::path const junction = GetJunctionPath() + "Flow";
    fs::path const outside = sandbox_.Root() / "outside";
    constexpr char const* OtherFolder = "{0A0B0C0D-1111-4222-8333-444444444444}";
    enum class Outcome
    {
        Written,
        Refused, // the record fails
        Kept, // the user's own file stays, the record reads on
    };
    struct Case
    {
        char const* Name;
        std::function<void()> Lay;
        Outcome Expected;
    };
    Case const cases[] = {
        { "a link to a directory outside", [&] { fs::create_symlink(outside, junction / "Sub"); }, Outcome::Refused },
        { "a link as the side file's own name",
          [&]
          {
              fs::create_directories(junction / "Sub");
              fs::create_symlink(outside / "target.txt", junction / "Sub" / "a.doc.qxmetadata");
          },
          Outcome::Refused },
        { "a file of the user's own, the home path being the junction directory",
          [&]
          {
              WriteFile(junction / "Sub" / "a.doc.qxmetadata", "own", At(2026, 1, 1));
              folder_->ChangeSettings([&](FolderSettings& s) { s.HomePath = junction.string() + "/"; });
          },
          Outcome::Kept },
        { "a file of the user's own in another folder's home path inside the junction directory",
          [&]
          {
              WriteFile(junction / "Sub" / "a.doc.qxmetadata", "own", At(2026, 1, 1));
              auto key = platform::RegistryKey::Open(ShareKeyPath(OtherFolder), true);
              ASSERT_TRUE(key);
              key->WriteString("HomePath", (junction / "Sub").string());
          },
          Outcome::Kept },
        { "a plain directory", [&] { fs::create_directories(junction / "Sub"); }, Outcome::Written },
        { "an older side file of no one's own",
          [&] { WriteFile(junction / "Sub" / "a.doc.qxmetadata", "older", At(2026, 1, 1)); },
          Outcome::Written },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        fs::remove_all(junction);
        fs::remove_all(outside);
        fs::create_directories(junction);
        WriteFile(outside / "target.txt", "outside", At(2026, 1, 1));
        folder_->ChangeSettings([&](FolderSettings& s) { s.HomePath.clear(); });
        platform::RegistryKey::Open(SharesKeyPath, true)->DeleteSubkey(OtherFolder);
        c.Lay();
        auto const outside_before = TreeOf(outside);
        auto const junction_before = TreeOf(junction);

        auto const entry = Entry("a.doc");
        switch (c.Expected)
        {
        case Outcome::Written:
            Read(*entry, Record("remote", At(2026, 2, 2)));
            EXPECT_EQ(test::ReadFile(junction / "Sub" / "a.doc.qxmetadata"), "remote");
            EXPECT_FALSE(fs::is_symlink(junction / "Sub"));
            break;
        case Outcome::Refused:
            EXPECT_THROW(Read(*entry, Record("remote", At(2026, 2, 2))), EQxException);
            EXPECT_EQ(TreeOf(junction), junction_before);
            break;
        case Outcome::Kept:
            EXPECT_NO_THROW(Read(*entry, Record("remote", At(2026, 2, 2))));
            EXPECT_EQ(TreeOf(junction), junction_before);
            break;
        }
        EXPECT_EQ(TreeOf(outside), outside_before);
    }
}

TEST_F(MetadataTest, AFolderThatIsNoWorkflowFolderGetsNoSideFile)
{
    folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = false; });
    auto const entry = Entry("a.doc");
    fs::path const side = entry->Metadata().GetFileName();
    Read(*entry, Record("remote", At(2026, 2, 2)));
    EXPECT_FALSE(fs::exists(side));
    EXPECT_FALSE(fs::exists(side.parent_path()));

    WriteFile(side, "local", At(2026, 1, 1));
    Read(*entry, Record("remote", At(2026, 2, 2)));
    EXPECT_EQ(test::ReadFile(side), "local");
}

TEST_F(MetadataTest, ABlobCountBeyondTheBytesPresentFailsBeforeAllocating)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    BeginRecord(writer, 1, 0);
    writer.WriteInteger(20);
    writer.WriteInteger(QXPROP_FILEDATA);
    writer.WriteInteger(static_cast<std::int64_t>(1) << 40);
    stream.Seek(0);
    auto const entry = Entry("a.doc");
    EXPECT_THROW(Read(*entry, std::move(stream)), EQxException);
}

TEST_F(MetadataTest, TheWriterSendsTheSideFileAndNothingWhenItIsGone)
{
    auto const entry = Entry("a.doc.qxmetadata");
    fs::path const side = entry->Metadata().GetFileName();
    WriteFile(side, "content", At(2026, 4, 1));
    ASSERT_TRUE(entry->Metadata().HasSideFile());
    MemoryStream written;
    ValueWriter writer(written);
    entry->Metadata().WriteToWriter(writer);
    EXPECT_GT(written.Size(), 320u + 7);

    // Read back into a fresh folder's entry: the content arrives.
    auto const other = test::MakeFolder("Other");
    {
        other->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = true; });
    }
    auto const copy = TVaskFile::Create(other, test::SearchRecAt("a.doc.qxmetadata", At(2026, 1, 1)), "\\");
    written.Seek(0);
    Read(*copy, std::move(written));
    EXPECT_EQ(test::ReadFile(copy->Metadata().GetFileName()), "content");

    fs::remove(side);
    MemoryStream none;
    ValueWriter none_writer(none);
    entry->Metadata().WriteToWriter(none_writer);
    EXPECT_EQ(none.Size(), 0u);
}

} // namespace
} // namespace qx
