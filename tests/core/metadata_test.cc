#include "core/metadata.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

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

constexpr char const* OwnMachine = "{0E0E0E0E-0000-4000-8000-00000000000E}";
constexpr char const* Peer = "{4E4E4E4E-0000-4000-8000-00000000004E}";

class MetadataTest : public ::testing::Test
{
protected:
    MetadataTest()
    {
        platform::RegistryKey::Open(platform::ProductKeyPath, true)->WriteString("GlobalId", OwnMachine);
        folder_ = test::MakeFolder("Flow");
        folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = true; });
    }

    // An entry of a peer's list.
    std::shared_ptr<TVaskFile> Entry(std::string const& name, std::string const& relative = "\\Sub\\")
    {
        auto entry = TVaskFile::Create(folder_, test::SearchRecAt(name, At(2026, 1, 1)), relative);
        auto const lock = entry->Guard();
        entry->MachineID = Peer;
        entry->IsLocal = false;
        return entry;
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
    std::shared_ptr<TVaskFolder> folder_; // made once this machine's MachineID is set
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

// A sender's time, or a clock offset, that gives no time from 1970 to 2107 here: a new side file
// is written without it, and one already here is never replaced by it.
TEST_F(MetadataTest, TimesBeyondTheDosRangeAreNotSetOnTheSideFile)
{
    struct Case
    {
        char const* Name;
        platform::TDateTime Sent;
        double Offset; // days
    };
    Case const cases[] = {
        { "a sender's time in 2200", At(2200, 1, 1), 0.0 },
        { "an offset that is no number", At(2026, 3, 1), std::nan("") },
        { "an offset of no clock", At(2026, 3, 1), 1e300 },
        { "an offset past 2107", At(2026, 3, 1), 36525.0 },
    };
    int index = 0;
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        auto const fresh = Entry("new" + std::to_string(index) + ".doc");
        auto const held = Entry("held" + std::to_string(index) + ".doc");
        ++index;
        fs::path const held_side = held->Metadata().GetFileName();
        WriteFile(held_side, "local", At(2026, 2, 1));
        for (auto const& entry : { fresh, held })
        {
            auto const lock = entry->Guard();
            entry->ClockOffset = c.Offset;
        }
        Read(*fresh, Record("far", c.Sent));
        auto const found = platform::GetFindData(fresh->Metadata().GetFileName());
        ASSERT_TRUE(found);
        EXPECT_LT(found->LastWriteTime, platform::DateTimeToFileTime(At(2110, 1, 1)));
        Read(*held, Record("far", c.Sent));
        EXPECT_EQ(test::ReadFile(held_side), "local");
    }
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

// A side file here holds its times on this machine's clock, as received (the sender's times with
// the clock offset) or as edited here, and a received one is compared with it on that clock: the
// same version, which every listing brings again, is never written again, whatever the offset and
// its jitter between listings; a newer one is always written and an older one never, whatever the
// sender's clock says.
TEST_F(MetadataTest, AReceivedSideFileIsWrittenOnlyWhenItIsANewerVersionWhateverTheClocks)
{
    constexpr double Second = 1.0 / 86400;
    constexpr double TicksPerDay = 864000000000.0;
    platform::TDateTime const first_written = At(2026, 3, 1, 10, 0, 1);
    struct Offset
    {
        char const* Name;
        double Days; // this machine's clock minus the sender's
    };
    Offset const offsets[] = {
        { "+5 ms (the transit time)", 0.005 * Second },
        { "+60 s (the sender's clock behind)", 60 * Second },
        { "-60 s (the sender's clock ahead)", -60 * Second },
    };
    struct Version
    {
        char const* Name;
        std::string Content;
        int Seconds; // written this long after the first version, on the sender's clock
        bool Written;
    };
    Version const versions[] = {
        { "the same version", "first", 0, false },
        { "a newer one", "second", 30, true },
        { "an older one", "older", -30, false },
    };
    auto const inode = [](fs::path const& path)
    {
        struct stat status
        {
        };
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return status.st_ino;
    };
    auto const local_time = [&](platform::TDateTime sent, double offset)
    {
        return platform::DateTimeToFileTime(sent) + static_cast<std::uint64_t>(std::llround(offset * TicksPerDay));
    };
    for (auto const& offset : offsets)
    {
        for (auto const& version : versions)
        {
            SCOPED_TRACE(std::string(offset.Name) + ", " + version.Name);
            fs::remove_all(GetJunctionPath() + "Flow");
            auto const entry = Entry("a.doc");
            fs::path const side = entry->Metadata().GetFileName();
            {
                auto const lock = entry->Guard();
                entry->ClockOffset = offset.Days;
            }
            Read(*entry, Record("first", first_written));
            ASSERT_EQ(test::ReadFile(side), "first");
            auto const held = platform::GetFindData(side);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->LastWriteTime, local_time(first_written, offset.Days));
            EXPECT_EQ(static_cast<unsigned>(fs::status(side).permissions()), 0644u);
            auto const held_inode = inode(side);

            // The next listing, whose offset differs by a millisecond of transit time.
            double const next_offset = offset.Days + 0.001 * Second;
            {
                auto const lock = entry->Guard();
                entry->ClockOffset = next_offset;
            }
            platform::TDateTime const written = first_written + version.Seconds * Second;
            Read(*entry, Record(version.Content, written));
            auto const now = platform::GetFindData(side);
            ASSERT_TRUE(now);
            if (version.Written)
            {
                EXPECT_EQ(test::ReadFile(side), version.Content);
                EXPECT_EQ(now->LastWriteTime, local_time(written, next_offset));
            }
            else
            {
                EXPECT_EQ(test::ReadFile(side), "first");
                EXPECT_EQ(inode(side), held_inode);
                EXPECT_EQ(now->LastWriteTime, held->LastWriteTime);
            }
        }
    }

    // An edit made here is on this machine's clock too: a version the sender (a minute ahead)
    // made before it is not written, though its time reads later; one made after it is.
    auto const entry = Entry("edited.doc");
    fs::path const side = entry->Metadata().GetFileName();
    {
        auto const lock = entry->Guard();
        entry->ClockOffset = -60 * Second;
    }
    Read(*entry, Record("first", At(2026, 3, 1, 10, 1, 0)));
    WriteFile(side, "edited here", At(2026, 3, 1, 10, 0, 30));
    Read(*entry, Record("second", At(2026, 3, 1, 10, 1, 20)));
    EXPECT_EQ(test::ReadFile(side), "edited here");
    Read(*entry, Record("third", At(2026, 3, 1, 10, 1, 40)));
    EXPECT_EQ(test::ReadFile(side), "third");
}

// Each list writes a line for each of its first side files that are not written, then one that
// counts the rest.
TEST_F(MetadataTest, TheLinesOfSideFilesNotWrittenAreBoundedPerList)
{
    fs::path const logs = sandbox_.Root() / "logs";
    fs::create_directories(logs);
    InitLog(2, logs.string());
    fs::path const junction = GetJunctionPath() + "Flow";
    fs::create_directories(junction);
    fs::create_directories(sandbox_.Root() / "outside");
    fs::create_symlink(sandbox_.Root() / "outside", junction / "Sub");
    constexpr std::int32_t Count = MaxSideFileLines + 4;
    MemoryStream list;
    {
        ValueWriter writer(list);
        BeginRecord(writer, 1, 0);
        writer.WriteInteger(1);
        writer.WriteString(Peer);
        writer.WriteInteger(10);
        writer.WriteInteger(Count);
        for (std::int32_t i = 0; i < Count; ++i)
        {
            BeginRecord(writer, 1, 0);
            writer.WriteInteger(11);
            writer.WriteString("\\Sub\\");
            writer.WriteInteger(16);
            writer.WriteString("f" + std::to_string(i) + ".doc.qxmetadata");
            writer.WriteInteger(33);
            MemoryStream record = Record("remote", At(2026, 2, 2));
            writer.Write(record.Bytes());
            EndRecord(writer);
        }
        EndRecord(writer);
    }
    auto const sub = test::MakeDirectory(folder_, "Sub");
    for (int round = 0; round < 2; ++round)
    {
        list.Seek(0);
        EXPECT_TRUE(LoadFromStream(sub->Files(), list, 0));
    }
    gQxLog.Set(nullptr);
    std::int32_t each = 0;
    std::int32_t more = 0;
    for (auto const& line : test::LogLineTexts(logs))
    {
        each += line.starts_with("TMetadata.ReadFromReader: the received side file ") ? 1 : 0;
        more += line == "TMetadata.ReadFromReader: 4 more received side files are not written" ? 1 : 0;
    }
    EXPECT_EQ(each, 2 * MaxSideFileLines);
    EXPECT_EQ(more, 2);
    EXPECT_EQ(sub->Files().Count(), static_cast<std::size_t>(Count));
    EXPECT_TRUE(fs::is_empty(sandbox_.Root() / "outside"));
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

// A list of Machine for the directory "\Sub\" with the side file "b.doc.qxmetadata" (content
// "remote", written on 2026-02-02) and its file "b.doc"; with key 32 when Attributes is given.
MemoryStream SideFileList(std::string const& machine, std::optional<std::string> const& attributes)
{
    MemoryStream side_record;
    {
        ValueWriter writer(side_record);
        BeginRecord(writer, 1, 0);
        writer.WriteInteger(11);
        writer.WriteString("\\Sub\\");
        writer.WriteInteger(16);
        writer.WriteString("b.doc.qxmetadata");
        writer.WriteInteger(33);
        platform::FindData data;
        data.LastWriteTime = platform::DateTimeToFileTime(At(2026, 2, 2));
        data.LastAccessTime = data.LastWriteTime;
        BeginRecord(writer, 1, 0);
        WriteBlob(writer, 20, QXPROP_FINDDATA, platform::EncodeFindData(data));
        std::string const content = "remote";
        WriteBlob(writer, 20, QXPROP_FILEDATA, std::vector<std::uint8_t>(content.begin(), content.end()));
        EndRecord(writer);
        WriteBlob(writer, 20, QXPROP_FINDDATA, platform::EncodeFindData(data));
        EndRecord(writer);
    }
    MemoryStream list;
    ValueWriter writer(list);
    BeginRecord(writer, 1, 0);
    writer.WriteInteger(1);
    writer.WriteString(machine);
    if (attributes)
    {
        writer.WriteInteger(32);
        writer.WriteString(*attributes);
    }
    writer.WriteInteger(10);
    writer.WriteInteger(std::int32_t{ 2 });
    writer.Write(side_record.Bytes());
    writer.Write(test::FileRecordBytes("b.doc", "\\Sub\\"));
    EndRecord(writer);
    list.Seek(0);
    return list;
}

// A member reads a peer's list of a side file. Its directory in the junction directory is reached
// as a download's is: through a link the user keeps there only while it leads to a place still
// inside. The side file itself is never written over a link, a directory or a file of the user's
// own, in any folder, workflow or not; nor from a list of this machine's own (its own side files,
// which it must not rewrite). Whatever becomes of the side file, the list's entries are listed.
TEST_F(MetadataTest, AReceivedSideFileIsWrittenOnlyInsideTheJunctionAndItsEntryListsWhateverBecomesOfIt)
{
    fs::path const junction = GetJunctionPath() + "Flow";
    fs::path const outside = sandbox_.Root() / "outside";
    constexpr char const* OtherFolder = "{0A0B0C0D-1111-4222-8333-444444444444}";
    // clang-format off
    fs::path const plain = junction / "Sub" / "b.doc.qxmetadata";
    std::optional<fs::path> const unwritten;
    std::optional<std::string> const no_key;
    struct Case
    {
        char const* Name;
        std::string Machine;
        std::optional<std::string> Attributes; // key 32 of the list
        bool Workflow; // the member's folder before the list
        std::optional<fs::path> Written; // where "remote" is written; nothing changes otherwise
        std::function<void()> Lay;
    };
    auto const nothing = [] {};
    auto const plain_sub = [&] { fs::create_directories(junction / "Sub"); };
    Case const cases[] = {
        { "a link to a directory inside the junction directory",
          Peer, no_key, true, junction / "Real" / "b.doc.qxmetadata",
          [&]
          {
              fs::create_directories(junction / "Real");
              fs::create_symlink(junction / "Real", junction / "Sub");
          } },
        { "a link to a directory outside",
          Peer, no_key, true, unwritten,
          [&] { fs::create_symlink(outside, junction / "Sub"); } },
        { "a link as the side file's own name",
          Peer, no_key, true, unwritten,
          [&]
          {
              plain_sub();
              fs::create_symlink(outside / "target.txt", plain);
          } },
        { "a dangling link as the side file's own name",
          Peer, no_key, true, unwritten,
          [&]
          {
              plain_sub();
              fs::create_symlink(outside / "gone.txt", plain);
          } },
        { "a file of the user's own, the home path being the junction directory",
          Peer, no_key, true, unwritten,
          [&]
          {
              WriteFile(plain, "own", At(2026, 1, 1));
              folder_->ChangeSettings([&](FolderSettings& s) { s.HomePath = junction.string() + "/"; });
          } },
        { "a file of the user's own in another folder's home path inside the junction directory",
          Peer, no_key, true, unwritten,
          [&]
          {
              WriteFile(plain, "own", At(2026, 1, 1));
              auto key = platform::RegistryKey::Open(ShareKeyPath(OtherFolder), true);
              ASSERT_TRUE(key);
              key->WriteString("HomePath", (junction / "Sub").string());
          } },
        { "a plain directory", Peer, no_key, true, plain, plain_sub },
        { "an older side file of no one's own",
          Peer, no_key, true, plain,
          [&] { WriteFile(plain, "older", At(2026, 1, 1)); } },
        { "the first list that makes the folder a workflow folder",
          Peer, "Status;Open;Done\r\n", false, plain, nothing },
        { "a list of an owner whose workflow has no definitions", Peer, "", false, plain, nothing },
        { "a folder that is no workflow folder", Peer, no_key, false, plain, nothing },
        { "a list of this machine's own", OwnMachine, no_key, true, unwritten, nothing },
    };
    // clang-format on
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        fs::remove_all(junction);
        fs::remove_all(outside);
        fs::create_directories(junction);
        WriteFile(outside / "target.txt", "outside", At(2026, 1, 1));
        folder_->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.HomePath.clear();
                s.WorkflowFolder = c.Workflow;
                s.Attributes.clear();
                s.AttributesFrom.clear();
            });
        platform::RegistryKey::Open(SharesKeyPath, true)->DeleteSubkey(OtherFolder);
        c.Lay();
        auto const outside_before = TreeOf(outside);
        auto const junction_before = TreeOf(junction);

        auto const sub = test::MakeDirectory(folder_, "Sub");
        MemoryStream list = SideFileList(c.Machine, c.Attributes);
        EXPECT_TRUE(LoadFromStream(sub->Files(), list, 0));
        std::vector<std::string> listed;
        for (auto const& entry : sub->Files().Items())
        {
            listed.push_back(entry->GetName());
        }
        EXPECT_EQ(listed, (std::vector<std::string>{ "b.doc.qxmetadata", "b.doc" }));
        if (c.Written)
        {
            EXPECT_EQ(test::ReadFile(*c.Written), "remote");
            auto const tree = TreeOf(junction);
            EXPECT_TRUE(std::none_of(
                tree.begin(),
                tree.end(),
                [](std::string const& line) { return line.find(".qxnew-") != line.npos; }));
        }
        else
        {
            EXPECT_EQ(TreeOf(junction), junction_before);
        }
        EXPECT_EQ(TreeOf(outside), outside_before);
    }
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
    folder_->ChangeSettings(
        [&](FolderSettings& s)
        {
            s.HomePath = (sandbox_.Root() / "home").string() + "/";
            s.CanRegister = true;
        });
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
    {
        auto const lock = copy->Guard();
        copy->IsLocal = false;
    }
    written.Seek(0);
    Read(*copy, std::move(written));
    EXPECT_EQ(test::ReadFile(copy->Metadata().GetFileName()), "content");

    fs::remove(side);
    MemoryStream none;
    ValueWriter none_writer(none);
    entry->Metadata().WriteToWriter(none_writer);
    EXPECT_EQ(none.Size(), 0u);
}

// A side file of this machine's own is read as a served file is: one that a link leads outside
// the folder's directories is left out of the local listing, and so of the published list; one a
// link leads to inside them is published. Whatever a folder holds, the content of a side file it
// does not serve is never written into a list.
TEST_F(MetadataTest, APublishedListLeavesOutASideFileThatLeadsOutsideTheFolder)
{
    fs::path const home = sandbox_.Root() / "home";
    fs::path const sub = fs::path{ GetJunctionPath() } / "Flow" / "Sub";
    std::string const inside = "the attributes kept in the home path";
    std::string const secret = "a secret that must stay on this machine";
    WriteFile(home / "kept.qxmetadata", inside, At(2026, 1, 1));
    WriteFile(sandbox_.Root() / "outside" / "secret.txt", secret, At(2026, 1, 1));
    WriteFile(sub / "plain.doc.qxmetadata", "the attributes of a plain side file", At(2026, 1, 1));
    fs::create_symlink(home / "kept.qxmetadata", sub / "in.doc.qxmetadata");
    fs::create_symlink(sandbox_.Root() / "outside" / "secret.txt", sub / "out.doc.qxmetadata");
    folder_->ChangeSettings(
        [&](FolderSettings& s)
        {
            s.HomePath = home.string() + "/";
            s.CanRegister = true;
            s.Owner = true;
        });
    auto const directory = test::MakeDirectory(folder_, "Sub");
    {
        auto const found = folder_->LocalEntries("\\Sub\\", directory);
        auto const lock = folder_->Guard();
        for (auto const& entry : found)
        {
            directory->Files().Add(entry);
        }
    }
    ASSERT_EQ(directory->Files().Count(), 2u);

    // The list the folder writes of the directory: its bytes, and the names a member reads from it.
    struct Written
    {
        std::string Bytes;
        std::vector<std::string> Listed;
    };
    auto const write = [&]
    {
        MemoryStream list;
        SaveToStream(directory->Files(), list);
        Written written{ std::string(list.Bytes().begin(), list.Bytes().end()), {} };
        auto const receiver = test::MakeFolder("Receiver");
        auto const received = test::MakeDirectory(receiver, "Sub");
        list.Seek(0);
        EXPECT_TRUE(LoadFromStream(received->Files(), list, 0));
        for (auto const& entry : received->Files().Items())
        {
            written.Listed.push_back(entry->GetName());
        }
        std::sort(written.Listed.begin(), written.Listed.end());
        return written;
    };

    auto const published = write();
    EXPECT_NE(published.Bytes.find(inside), std::string::npos);
    EXPECT_EQ(published.Bytes.find(secret), std::string::npos);
    EXPECT_EQ(published.Listed, (std::vector<std::string>{ "in.doc.qxmetadata", "plain.doc.qxmetadata" }));

    // A side file listed, then swapped for a link leading outside before the list is written:
    // its entry goes without the content.
    fs::remove(sub / "plain.doc.qxmetadata");
    fs::create_symlink(sandbox_.Root() / "outside" / "secret.txt", sub / "plain.doc.qxmetadata");
    auto const swapped = write();
    EXPECT_EQ(swapped.Bytes.find(secret), std::string::npos);
    EXPECT_EQ(swapped.Listed, published.Listed);

    // A folder that publishes nothing writes every entry it holds (here also one of the link
    // leading outside, as a list brought it), the content of no side file.
    {
        auto const lock = folder_->Guard();
        directory->Files().Add(
            TVaskFile::Create(directory, test::SearchRecAt("out.doc.qxmetadata", At(2026, 1, 1)), "\\Sub\\"));
    }
    folder_->ChangeSettings([](FolderSettings& s) { s.CanRegister = false; });
    auto const unpublished = write();
    EXPECT_EQ(unpublished.Bytes.find(inside), std::string::npos);
    EXPECT_EQ(unpublished.Bytes.find(secret), std::string::npos);
    EXPECT_EQ(
        unpublished.Listed,
        (std::vector<std::string>{ "in.doc.qxmetadata", "out.doc.qxmetadata", "plain.doc.qxmetadata" }));
}

} // namespace
} // namespace qx
