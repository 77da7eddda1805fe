/*
 * Exercises the file-list stream format and the code that reads it. SaveToStream writes a folder's
 * entries as one record: a header of numbered keys, then one nested record per entry, each opened
 * with -1 and closed with -2. LoadFromStream merges such a record into a folder's entries. The
 * fixture stores this machine's MachineID in the registry before making the folder, sends the
 * process log to the sandbox so error lines can be counted, and fixes the time zone at UTC. The
 * tests feed honest, damaged, truncated and deliberately shaped lists, then check which entries
 * merge, which machine and overlay slot each is tied to, how workflow definitions are taken and
 * how many errors are logged. They also check that ListMachineID and ListCarriesAttributes agree
 * with the full reader and leave the stream position where it was.
 */
#include "core/file_list_stream.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_ids.h"
#include "core/metadata.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::At;

// The fixture writes this as this machine's GlobalId, so a list naming it is read as local; Remote
// stands for any other machine.
constexpr char const* OwnMachine = "{0E0E0E0E-0000-4000-8000-00000000000E}";
constexpr char const* Remote = "{4E4E4E4E-0000-4000-8000-00000000004E}";

// Value encodings for the expected bytes: small integers, short texts, raw bytes.
void Int8(Bytes& out, int value)
{
    // One-byte integer: the 0x02 marker, then the value truncated to a byte, so -1 is written as
    // 0xFF and -2 as 0xFE.
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(value));
}

void Text(Bytes& out, std::string const& text)
{
    // The length takes a single byte, so this helper suits only texts of at most 255 bytes; "\\"
    // is written as 0x06, 0x01 and the one backslash.
    out.push_back(0x06);
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void Raw(Bytes& out, Bytes const& bytes)
{
    // Bytes go in exactly as given; this is used where a key and its value are spelt out together,
    // or where the value is wider than one byte.
    out.insert(out.end(), bytes.begin(), bytes.end());
}

class FileListStreamTest : public ::testing::Test
{
protected:
    FileListStreamTest()
    {
        // GlobalId has to be in place before MakeFolder below, or lists naming OwnMachine would
        // not be read as local.
        auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
        key->WriteString("GlobalId", OwnMachine);
        log_folder_ = sandbox_.Root() / "logs";
        fs::create_directories(log_folder_);
        // The log goes to the sandbox's own folder, which is where ErrorLines and LogLineTexts
        // read it back.
        InitLog(1, log_folder_.string());
        folder_ = test::MakeFolder("Music", "/srv/music/");
    }

    ~FileListStreamTest() override
    {
        // Clears the global log that InitLog set, so it is not used past this fixture.
        gQxLog.Set(nullptr);
    }

    // Entry names come back in list order, so tests check both which entries merged and in what
    // sequence.
    std::vector<std::string> Names(TVaskFiles const& files) const
    {
        std::vector<std::string> names;
        for (auto const& entry : files.Items())
        {
            names.push_back(entry->GetName());
        }
        return names;
    }

    // Only LoadFromStream error lines count, matched on their fixed prefix; every other log line
    // is ignored.
    std::size_t ErrorLines() const
    {
        auto const texts = test::LogLineTexts(log_folder_);
        return static_cast<std::size_t>(std::count_if(
            texts.begin(),
            texts.end(),
            [](std::string const& text)
            { return text.starts_with("ERROR. QxFiles.TVaskFiles.LoadFromStream: from "); }));
    }

    static MemoryStream List(
        std::string const& machine,
        std::vector<Bytes> const& records,
        bool with_ports = true,
        std::string const& attributes = {})
    {
        // A whole list record naming machine and carrying the given file records. with_ports false
        // leaves out the port keys so the reader's defaults apply, and attributes adds the
        // workflow definitions text.
        return MemoryStream(test::FileListBytes(machine, records, with_ports, attributes));
    }

    static Bytes FileRecord(std::string const& name, std::string const& relative = "\\", std::size_t find_count = 320)
    {
        // find_count sets the size of the find-data blob; 320 is the size the reader keeps, and
        // any other size is skipped (see AFindDataBlobOfTheWrongSizeIsSkipped).
        return test::FileRecordBytes(name, relative, find_count);
    }

    test::Sandbox sandbox_;
    // A fixed zone keeps stored times independent of the host's zone.
    test::ScopedTimeZone zone_{ "UTC" };
    fs::path log_folder_;
    std::shared_ptr<TVaskFolder> folder_; // made once this machine's MachineID is set
};

TEST_F(FileListStreamTest, AListOfOneFileHasTheseBytes)
{
    {
        // Addresses and ports are set under the folder's guard; the list header carries them and
        // the reader copies them into each merged entry.
        auto const lock = folder_->Guard();
        folder_->RecvAddress = "10.0.0.5";
        folder_->RecvPort = 100;
        folder_->LocalAddress = "192.168.1.5";
        folder_->LocalPort = 101;
    }
    auto const entry = TVaskFile::Create(folder_);
    entry->RelativePath = "\\";
    entry->RemoteHomePath = "/srv/music/";
    // Every search-record field is set, so the round trip below can compare the whole record at
    // once.
    TSearchRec& rec = entry->MutableSearchRec();
    rec.Time = 0x12345678;
    rec.Size = 100;
    rec.Attr = 0x20;
    rec.Name = "a.mp3";
    rec.ExcludeAttr = 6;
    // Only the first byte of the find data is non-zero, which matches find[0] in the expected
    // bytes.
    rec.FindData[0] = 0x20;
    folder_->Files().Add(entry);

    MemoryStream stream;
    SaveToStream(folder_->Files(), stream);

    Bytes expected;
    Int8(expected, -1);
    Raw(expected, { 0x02, 0x00, 0x02, 0x01 }); // 0: 1
    // Header keys follow in ascending order (1, 2, 3, then 6 to 9), and key 10 gives the entry
    // count; each entry is then a nested record of its own.
    Int8(expected, 1);
    Text(expected, OwnMachine);
    Int8(expected, 2);
    Text(expected, GetLocalUserName());
    Int8(expected, 3);
    Text(expected, GetLocalComputerName());
    Int8(expected, 6);
    Text(expected, "10.0.0.5");
    Raw(expected, { 0x02, 0x07, 0x02, 100 });
    Int8(expected, 8);
    Text(expected, "192.168.1.5");
    Raw(expected, { 0x02, 0x09, 0x02, 101 });
    Raw(expected, { 0x02, 0x0A, 0x02, 0x01 }); // 10: one file record
    Int8(expected, -1);
    Raw(expected, { 0x02, 0x00, 0x02, 0x01 });
    Int8(expected, 11);
    Text(expected, "\\");
    Int8(expected, 12);
    Text(expected, "/srv/music/");
    Raw(expected, { 0x02, 0x0D, 0x04, 0x78, 0x56, 0x34, 0x12 }); // 13: time
    Raw(expected, { 0x02, 0x0E, 0x02, 100 }); // 14: size
    Raw(expected, { 0x02, 0x0F, 0x02, 0x20 }); // 15: attributes
    Int8(expected, 16);
    Text(expected, "a.mp3");
    Raw(expected, { 0x02, 0x11, 0x02, 0x06 }); // 17: exclude attributes
    Raw(expected, { 0x02, 0x14, 0x02, 0x15, 0x03, 0x40, 0x01 }); // 20: kind 21, 320 bytes
    // The blob header above is followed by the 320 find-data bytes, all zero except the first.
    Bytes find(320, 0);
    find[0] = 0x20;
    Raw(expected, find);
    // The first -2 closes the entry's record and the second closes the list's.
    Int8(expected, -2);
    Int8(expected, -2);
    EXPECT_EQ(stream.Bytes(), expected);

    // And back: a list of this machine gives a local entry with everything it carried.
    auto const other = test::MakeFolder("Copy");
    // Rewinds so the same bytes are read back into a different folder.
    stream.Seek(0);
    // 0.25 is the clock offset, which ends up on each merged entry, as checked below.
    ASSERT_TRUE(LoadFromStream(other->Files(), stream, 0.25));
    ASSERT_EQ(other->Files().Count(), 1u);
    auto const read = other->Files().Item(0);
    auto const lock = read->Guard();
    EXPECT_EQ(read->SearchRec(), rec);
    // Because the list names OwnMachine, the entry is local, has no overlay slot (-1) and creates
    // no overlay for the folder.
    EXPECT_TRUE(read->IsLocal);
    EXPECT_EQ(read->OverlayIndex, -1);
    EXPECT_EQ(read->MachineID, OwnMachine);
    EXPECT_EQ(read->RemoteHomePath, "/srv/music/");
    EXPECT_EQ(read->RecvAddress, "10.0.0.5");
    EXPECT_EQ(read->RecvPort, 100);
    EXPECT_EQ(read->LocalAddress, "192.168.1.5");
    EXPECT_EQ(read->LocalPort, 101);
    EXPECT_EQ(read->ClockOffset, 0.25);
    // The Id is the MD5 of the junction path under the reading folder's name, Copy, not under the
    // name of the folder that saved the list.
    EXPECT_EQ(read->Id(), StringMD5(GetJunctionPath() + "Copy/a.mp3"));
    EXPECT_EQ(other->Overlays->Count(), 0u);
}

TEST_F(FileListStreamTest, AnotherMachinesListGivesRemoteEntriesWithItsOverlaySlotAndDefaultPorts)
{
    // false leaves out both port keys.
    MemoryStream stream = List(Remote, { FileRecord("x"), FileRecord("y") }, false);
    ASSERT_TRUE(LoadFromStream(folder_->Files(), stream, 0));
    auto const entry = folder_->Files().Item(0);
    auto const lock = entry->Guard();
    EXPECT_FALSE(entry->IsLocal);
    // The first foreign machine gets overlay slot 0 and is recorded, with its computer name from
    // the list header, in the folder's Machines.
    EXPECT_EQ(entry->OverlayIndex, 0);
    EXPECT_EQ(entry->ComputerName, "far-box");
    // With no port keys, both ports fall back to DefaultListPort and the receive address stays
    // empty.
    EXPECT_EQ(entry->RecvPort, DefaultListPort);
    EXPECT_EQ(entry->LocalPort, DefaultListPort);
    EXPECT_EQ(entry->RecvAddress, "");
    EXPECT_EQ(folder_->Machines, (std::vector<std::pair<std::string, std::string>>{ { Remote, "far-box" } }));
    ASSERT_NE(folder_->Overlays->Find(Remote), nullptr);
}

// A record carries a relative path of its own, but is merged into the directory its list came
// for: one that names another directory would take that directory's Id and junction copy.
TEST_F(FileListStreamTest, EveryMergedRecordBelongsToTheDirectoryOfItsList)
{
    // The records are loaded into the subdirectory's own file list, not into the folder's.
    auto const sub = test::MakeDirectory(folder_, "Sub");
    std::string const junction = GetJunctionPath() + "Music/";
    MemoryStream stream = List(
        Remote,
        { FileRecord("same.txt", "\\Sub\\"),
          FileRecord("spelt.txt", "\\Sub"), // the same directory, written otherwise
          FileRecord("doubled.txt", "\\\\Sub\\\\"),
          FileRecord("x.txt", "\\Other\\"),
          FileRecord("top.txt", "\\") });
    ASSERT_TRUE(LoadFromStream(sub->Files(), stream, 0));
    EXPECT_EQ(Names(sub->Files()), (std::vector<std::string>{ "same.txt", "spelt.txt", "doubled.txt" }));
    for (auto const& entry : sub->Files().Items())
    {
        auto const lock = entry->Guard();
        // Each merged entry's relative path is rewritten to the list's own directory, whatever
        // spelling its record had.
        EXPECT_EQ(entry->RelativePath, "\\Sub\\") << entry->GetName();
        EXPECT_EQ(entry->GetCacheFileName(), junction + "Sub/" + entry->GetName());
        EXPECT_EQ(entry->Id(), StringMD5(junction + "Sub/" + entry->GetName()));
    }
    // One error line for each of the two rejected records.
    EXPECT_EQ(ErrorLines(), 2u);
    // No entry answers for another directory's files.
    EXPECT_EQ(gQxFileIds.Find(StringMD5(junction + "Other/x.txt")), nullptr);
    EXPECT_EQ(gQxFileIds.Find(StringMD5(junction + "top.txt")), nullptr);

    // The top level's list takes the top level's records only.
    MemoryStream top = List(Remote, { FileRecord("top.txt", "\\"), FileRecord("deep.txt", "\\Sub\\") });
    ASSERT_TRUE(LoadFromStream(folder_->Files(), top, 0));
    EXPECT_EQ(Names(folder_->Files()), std::vector<std::string>{ "top.txt" });
}

TEST_F(FileListStreamTest, ADamagedRecordInTheMiddleIsLostAlone)
{
    Bytes damaged = FileRecord("second");
    // The name's bytes are not valid UTF-8 in a UTF-8 string.
    MemoryStream bad;
    ValueWriter writer(bad);
    BeginRecord(writer, 1, 0);
    writer.WriteInteger(16);
    // The bytes are written raw, so the invalid sequence reaches the reader unchanged.
    writer.Write(Bytes{ 20, 2, 0, 0, 0, 0xC3, 0x28 });
    EndRecord(writer);

    MemoryStream stream = List(
        Remote,
        { FileRecord("1"),
          bad.Bytes(),
          FileRecord("3"),
          FileRecord("..", "\\"),
          FileRecord("5", "\\..\\"),
          FileRecord("6") });
    EXPECT_TRUE(LoadFromStream(folder_->Files(), stream, 0));
    // The record with the bad name, the one named .. and the one whose path holds .. are each
    // dropped with an error line of their own; the others merge in their original order.
    EXPECT_EQ(Names(folder_->Files()), (std::vector<std::string>{ "1", "3", "6" }));
    EXPECT_EQ(ErrorLines(), 3u);
}

TEST_F(FileListStreamTest, ManyDamagedRecordsWriteABoundedNumberOfLines)
{
    // 1000 copies of a record named .., each of which the reader rejects.
    std::vector<Bytes> records(1000, FileRecord(".."));
    records.push_back(FileRecord("good"));
    MemoryStream stream = List(Remote, records);
    EXPECT_TRUE(LoadFromStream(folder_->Files(), stream, 0));
    EXPECT_EQ(Names(folder_->Files()), (std::vector<std::string>{ "good" }));
    EXPECT_EQ(ErrorLines(), 17u); // sixteen of them, then one for the rest
    auto const texts = test::LogLineTexts(log_folder_);
    // 1000 damaged records minus the 16 logged one by one gives the 984 in the summary line.
    EXPECT_TRUE(texts.back().ends_with(" 984 more damaged records skipped")) << texts.back();
}

TEST_F(FileListStreamTest, AFindDataBlobOfTheWrongSizeIsSkipped)
{
    // 300 is not the accepted 320, so the blob is skipped but the entry itself still merges.
    MemoryStream stream = List(Remote, { FileRecord("short", "\\", 300), FileRecord("next") });
    EXPECT_TRUE(LoadFromStream(folder_->Files(), stream, 0));
    ASSERT_EQ(Names(folder_->Files()), (std::vector<std::string>{ "short", "next" }));
    std::array<std::uint8_t, 320> const zero{};
    // With the blob skipped, the find data stays all zero.
    EXPECT_EQ(folder_->Files().Item(0)->SearchRec().FindData, zero);
}

TEST_F(FileListStreamTest, StructuralDamageEndsTheListButKeepsWhatWasMerged)
{
    MemoryStream empty;
    // An empty stream holds no record, so loading reports failure.
    EXPECT_FALSE(LoadFromStream(folder_->Files(), empty, 0));

    MemoryStream stream = List(Remote, { FileRecord("kept") });
    Bytes bytes = stream.Bytes();
    bytes.resize(bytes.size() - 1); // the list's -2 is missing
    MemoryStream cut(bytes);
    // The list fails because its closing -2 is missing, yet the entry read before the cut stays
    // merged.
    EXPECT_FALSE(LoadFromStream(folder_->Files(), cut, 0));
    EXPECT_EQ(Names(folder_->Files()), (std::vector<std::string>{ "kept" }));

    // A count beyond the bytes present.
    MemoryStream huge;
    ValueWriter writer(huge);
    BeginRecord(writer, 1, 0);
    writer.WriteInteger(10);
    // A count of a million with no entries after it is treated as structural damage, and the load
    // returns false.
    writer.WriteInteger(1000000);
    EndRecord(writer);
    // Rewinds because writing left the position at the end; the other streams here are built fresh
    // over finished bytes.
    huge.Seek(0);
    EXPECT_FALSE(LoadFromStream(folder_->Files(), huge, 0));
}

TEST_F(FileListStreamTest, TheOwnerOfAWorkflowFolderSendsItsAttributesAndReceiversTakeThem)
{
    {
        // Workflow definitions are set first, while the folder is not yet the owner.
        folder_->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.Attributes = { "Status=Open", "Due=" };
                s.WorkflowFolder = true;
            });
    }
    MemoryStream not_owner;
    // The list saved by a non-owner must not carry the definitions.
    SaveToStream(folder_->Files(), not_owner);
    {
        folder_->ChangeSettings([&](FolderSettings& s) { s.Owner = true; });
    }
    MemoryStream owner;
    SaveToStream(folder_->Files(), owner);
    // Definitions travel as lines ended by CRLF.
    std::string const text = "Status=Open\r\nDue=\r\n";
    auto const holds = [&](MemoryStream const& s)
    {
        return std::search(s.Bytes().begin(), s.Bytes().end(), text.begin(), text.end()) != s.Bytes().end();
    };
    EXPECT_FALSE(holds(not_owner));
    EXPECT_TRUE(holds(owner));

    // A list without entries still brings the definitions.
    auto const receiver = test::MakeFolder("Receiver");
    // A list with no file records at all, but carrying the definitions.
    MemoryStream list = List(Remote, {}, true, text);
    EXPECT_TRUE(LoadFromStream(receiver->Files(), list, 0));
    auto const lock = receiver->Guard();
    EXPECT_TRUE(receiver->Settings().WorkflowFolder);
    EXPECT_EQ(receiver->Settings().Attributes, (std::vector<std::string>{ "Status=Open", "Due=" }));
    // The received definitions are also stored under the share's registry key, each followed by a
    // |.
    auto const key = platform::RegistryKey::OpenReadOnly(ShareKeyPath(receiver->Id()));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("Attributes").Value, "Status=Open|Due=|");
}

TEST_F(FileListStreamTest, AMembersWorkflowFollowsOnlyTheMachineWhoseListsBroughtTheDefinitions)
{
    constexpr char const* Other = "{5E5E5E5E-0000-4000-8000-00000000005E}";
    auto const member = test::MakeFolder("Member");
    auto const load = [&](char const* machine, std::string const& attributes)
    {
        MemoryStream list = List(machine, {}, true, attributes);
        ASSERT_TRUE(LoadFromStream(member->Files(), list, 0));
    };
    auto const workflow = [&]
    {
        return member->Settings().WorkflowFolder;
    };

    // Set up on this machine alone: no list changes it.
    member->ChangeSettings(
        [](FolderSettings& s)
        {
            s.WorkflowFolder = true;
            s.Attributes = { "Genre;Rock;Pop" };
        });
    // Definitions made locally have no AttributesFrom, so a list without definitions leaves them
    // alone.
    load(Remote, "");
    EXPECT_TRUE(workflow());
    EXPECT_EQ(member->Settings().Attributes, (std::vector<std::string>{ "Genre;Rock;Pop" }));

    // The owner's definitions replace them; only the owner's list without them turns workflow off.
    load(Remote, "Status;Open\r\n");
    EXPECT_TRUE(workflow());
    EXPECT_EQ(member->Settings().AttributesFrom, Remote);
    // A list from any machine other than AttributesFrom changes nothing.
    load(Other, "");
    EXPECT_TRUE(workflow());
    load(Remote, "");
    EXPECT_FALSE(workflow());
    EXPECT_TRUE(member->Settings().Attributes.empty());
    auto const key = platform::RegistryKey::OpenReadOnly(ShareKeyPath(member->Id()));
    ASSERT_TRUE(key);
    // The registry is cleared as well: AttributesFrom is empty and WorkflowFolder is false.
    EXPECT_EQ(key->ReadString("AttributesFrom").Value, "");
    EXPECT_EQ(key->ReadBool("WorkflowFolder").Value, false);

    // Definitions longer than any registration may carry are not kept; the list still merges.
    std::string const huge = "Status;" + std::string(MaxAttributesTextLength, 'x') + "\r\n";
    load(Remote, huge);
    // Workflow was already off from the step above and stays off, so nothing was taken from this
    // list.
    EXPECT_FALSE(workflow());
    EXPECT_TRUE(member->Settings().Attributes.empty());
}

// Where a list's definitions stand among its keys changes nothing: they are taken for the machine
// the list names once the whole list is read, and not at all from a list that fails; the
// gateway's check finds them wherever a reader would.
TEST_F(FileListStreamTest, DefinitionsAreTakenForTheMachineTheListNamesWhereverTheyStand)
{
    using Keys = std::vector<std::pair<std::int32_t, std::string>>;
    // The text keys Before, one entry, the text keys After, then the record's end, or a second
    // MachineID in its place (the list fails whole at its reader).
    auto const list_of =
        [](Keys const& before, Keys const& after, bool damaged, Bytes const& entry = FileRecord("a.doc"))
    {
        MemoryStream stream;
        ValueWriter writer(stream);
        auto const write = [&](Keys const& keys)
        {
            for (auto const& [key, text] : keys)
            {
                writer.WriteInteger(key);
                writer.WriteString(text);
            }
        };
        // The list opens with its version key; the text keys go straight after it, either before
        // or after the single entry.
        BeginRecord(writer, FileListVersion, QXPROP_VERSION);
        write(before);
        writer.WriteInteger(QXPROP_ITEMCOUNT);
        writer.WriteInteger(std::int32_t{ 1 });
        writer.Write(entry);
        write(after);
        if (damaged)
        {
            write({ { QXPROP_MACHINEID, Remote } });
        }
        else
        {
            EndRecord(writer);
        }
        // Rewinds so that both ListCarriesAttributes and LoadFromStream start at the record.
        stream.Seek(0);
        return stream;
    };
    std::pair<std::int32_t, std::string> const machine{ QXPROP_MACHINEID, Remote };
    std::pair<std::int32_t, std::string> const definitions{ QXPROP_ATTRIBUTES, "Status;Open\r\n" };
    // An entry with a stray -1 among its keys: its keys end at its first -2, but skipping it takes
    // the -1 as a nested record and the entry to its second -2, here the list's own.
    Bytes stray;
    {
        MemoryStream stream;
        ValueWriter writer(stream);
        BeginRecord(writer, FileListVersion, QXPROP_VERSION);
        writer.WriteInteger(QXPROP_NAME);
        writer.WriteString("b.doc");
        // A stray -1 after the name, then the entry's own -2; the list's -2 comes after that.
        writer.WriteInteger(-1);
        EndRecord(writer);
        stray = stream.Bytes();
    }
    struct Row
    {
        char const* What;
        MemoryStream List;
        // What ListCarriesAttributes should answer for the list.
        bool Carries;
        // Whether loading turns workflow on with AttributesFrom set to Remote.
        bool Taken;
    };
    Row rows[] = {
        { "before the MachineID", list_of({ definitions, machine }, {}, false), true, true },
        { "after the entries", list_of({ machine }, { definitions }, false), true, true },
        { "none", list_of({ machine }, {}, false), false, false },
        { "in a list that fails", list_of({ machine, definitions }, {}, true), true, false },
        { "after an entry whose end its keys and its skipping disagree on",
          list_of({ machine }, { definitions }, false, stray),
          false,
          false },
    };
    for (auto& row : rows)
    {
        SCOPED_TRACE(row.What);
        auto const member = test::MakeFolder("Member");
        // The check runs first and must leave the position at 0, so the load that follows still
        // reads from the start.
        EXPECT_EQ(ListCarriesAttributes(row.List), row.Carries);
        EXPECT_EQ(row.List.Position(), 0u);
        // The result is not checked here, because the failing row returns false by design.
        LoadFromStream(member->Files(), row.List, 0);
        auto const settings = member->Settings();
        EXPECT_EQ(settings.WorkflowFolder, row.Taken);
        EXPECT_EQ(settings.AttributesFrom, row.Taken ? Remote : "");
    }
}

TEST_F(FileListStreamTest, ASideFileEntryCarriesItsMetadataRecord)
{
    {
        folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = true; });
    }
    // Two entries at the top level: a .qxmetadata side file and a plain file.
    auto const side = TVaskFile::Create(folder_, test::SearchRecAt("a.doc.qxmetadata", At(2026, 1, 1)), "\\");
    auto const plain = TVaskFile::Create(folder_, test::SearchRecAt("a.doc", At(2026, 1, 1)), "\\");
    fs::create_directories(fs::path(side->GetCacheFileName()).parent_path());
    // Only the side entry has a file in the cache.
    std::ofstream(side->GetCacheFileName()) << "[Attributes]";
    // A file named like plain's metadata plus .x must not count as its metadata.
    std::ofstream(plain->Metadata().GetFileName() + ".x") << "unrelated";

    auto const carries_metadata = [](TVaskFile const& entry)
    {
        MemoryStream stream;
        ValueWriter writer(stream);
        WriteToWriter(entry, writer);
        Bytes const key33 = { 0x02, 33, 0x02, 0xFF }; // key 33 followed by the record's -1
        return std::search(stream.Bytes().begin(), stream.Bytes().end(), key33.begin(), key33.end()) !=
            stream.Bytes().end();
    };
    EXPECT_TRUE(carries_metadata(*side));
    EXPECT_FALSE(carries_metadata(*plain));
}

TEST_F(FileListStreamTest, AnEntrysOwnStreamIsItsHeaderAndItsRecord)
{
    // A version from Remote with clock offset 0.5, which the copy must keep.
    auto const entry = test::MakeVersion(folder_, "song.mp3", { Remote, At(2026, 2, 2), false, 0.5 });
    {
        auto const lock = entry->Guard();
        entry->UserId = "eve";
        entry->ComputerName = "box";
    }
    MemoryStream stream;
    // A single entry's stream holds its header fields and then its file record, not a folder list.
    SaveToStream(*entry, stream);
    stream.Seek(0);
    auto const copy = TVaskFile::Create(folder_);
    LoadFromStream(*copy, stream);
    auto const lock = copy->Guard();
    EXPECT_FALSE(copy->IsLocal);
    EXPECT_EQ(copy->MachineID, Remote);
    EXPECT_EQ(copy->UserId, "eve");
    EXPECT_EQ(copy->ComputerName, "box");
    EXPECT_EQ(copy->ClockOffset, 0.5);
    EXPECT_EQ(copy->SearchRec(), entry->SearchRec());
    // The same folder and the same record give the same Id.
    EXPECT_EQ(copy->Id(), entry->Id());
}

// A list record as a hostile machine may shape it: any keys, in any order and number.
struct ListPart
{
    std::int32_t Key;
    std::string Text; // for keys 1, 2, 3, 6 and 8
    std::vector<std::string> Names; // for key 10: one plain file record each
};

MemoryStream ShapedList(std::vector<ListPart> const& parts)
{
    // Parts are written in order with no checks: the item-count key writes its count and one plain
    // record per name, and every other key writes its text.
    MemoryStream stream;
    ValueWriter writer(stream);
    BeginRecord(writer, 1, 0);
    for (auto const& part : parts)
    {
        writer.WriteInteger(part.Key);
        if (part.Key != QXPROP_ITEMCOUNT)
        {
            writer.WriteString(part.Text);
            continue;
        }
        writer.WriteInteger(static_cast<std::int32_t>(part.Names.size()));
        for (auto const& name : part.Names)
        {
            writer.Write(test::FileRecordBytes(name));
        }
    }
    EndRecord(writer);
    // A new stream over the written bytes, so callers need not rewind.
    return MemoryStream(stream.Bytes());
}

std::string MachineNumber(std::size_t n)
{
    // Distinct machine Ids from a counter; for example, 7 gives
    // {00000007-0000-4000-8000-000000000000}.
    return Printf("{%08zX-0000-4000-8000-000000000000}", n);
}

TEST_F(FileListStreamTest, AListRecordSpeaksForOneMachineWithOneCount)
{
    std::string const other = "{5E5E5E5E-0000-4000-8000-00000000005E}";
    struct Case
    {
        char const* What;
        std::vector<ListPart> Parts;
        bool Read;
        std::vector<std::string> Names;
        std::size_t Machines;
    };
    // Each case gives the expected return value, which entries merge, and how many machines and
    // overlays the folder ends with.
    Case const cases[] = {
        { "an honest list",
          { { QXPROP_MACHINEID, Remote, {} }, { QXPROP_ITEMCOUNT, {}, { "x", "y" } } },
          true,
          { "x", "y" },
          1 },
        { "a second machine after the entries",
          { { QXPROP_MACHINEID, Remote, {} },
            { QXPROP_ITEMCOUNT, {}, { "x" } },
            { QXPROP_MACHINEID, other, {} },
            { QXPROP_ITEMCOUNT, {}, { "y" } } },
          false,
          { "x" },
          1 },
        { "a second count",
          { { QXPROP_MACHINEID, Remote, {} }, { QXPROP_ITEMCOUNT, {}, { "x" } }, { QXPROP_ITEMCOUNT, {}, { "y" } } },
          false,
          { "x" },
          1 },
        { "a second machine before the entries",
          { { QXPROP_MACHINEID, Remote, {} }, { QXPROP_MACHINEID, other, {} }, { QXPROP_ITEMCOUNT, {}, { "x" } } },
          false,
          {},
          0 },
    };
    for (auto const& c : cases)
    {
        auto const folder = test::MakeFolder("One");
        MemoryStream stream = ShapedList(c.Parts);
        // A second MachineID or a second count fails the list, but entries merged before it stay;
        // a second machine before any entries leaves no machine recorded at all.
        EXPECT_EQ(LoadFromStream(folder->Files(), stream, 0), c.Read) << c.What;
        EXPECT_EQ(Names(folder->Files()), c.Names) << c.What;
        auto const lock = folder->Guard();
        EXPECT_EQ(folder->Machines.size(), c.Machines) << c.What;
        EXPECT_EQ(folder->Overlays->Count(), c.Machines) << c.What;
    }
}

TEST_F(FileListStreamTest, AListSpeaksForTheMachineItNamesBeforeItsEntries)
{
    std::string const other = "{5E5E5E5E-0000-4000-8000-00000000005E}";
    auto const bytes_of = [](MemoryStream const& stream)
    {
        return stream.Bytes();
    };
    Bytes with_blob;
    {
        // A key it does not know, a nested record and a blob before the MachineID are skipped.
        MemoryStream stream;
        ValueWriter writer(stream);
        BeginRecord(writer, 1, 0);
        // The reader does not know key 40, and its value here is a whole nested record naming
        // other, which must not be taken as the list's machine.
        writer.WriteInteger(40);
        BeginRecord(writer, 1, 0);
        writer.WriteInteger(QXPROP_MACHINEID);
        writer.WriteString(other);
        EndRecord(writer);
        // A blob value, also skipped before the real MachineID.
        WriteBlob(writer, QXPROP_BINARY, 21, Bytes(7, 1));
        writer.WriteInteger(QXPROP_MACHINEID);
        writer.WriteString(Remote);
        EndRecord(writer);
        with_blob = stream.Bytes();
    }
    // A record in the place of a port's value, naming another machine and bringing an entry:
    // skipped whole, as a nested record, not read as the port -1 followed by the list's keys.
    auto const record_as_port = [&](std::int32_t port_key)
    {
        MemoryStream stream;
        ValueWriter writer(stream);
        BeginRecord(writer, 1, 0);
        // The port key's value is a nested record instead of an integer.
        writer.WriteInteger(port_key);
        BeginRecord(writer, 1, 0);
        writer.WriteInteger(QXPROP_MACHINEID);
        writer.WriteString(other);
        writer.WriteInteger(QXPROP_ITEMCOUNT);
        writer.WriteInteger(std::int32_t{ 1 });
        writer.Write(FileRecord("x"));
        EndRecord(writer);
        writer.WriteInteger(QXPROP_MACHINEID);
        writer.WriteString(Remote);
        writer.WriteInteger(QXPROP_ITEMCOUNT);
        // A count of zero, so the only entry in the bytes is the one inside the nested record.
        writer.WriteInteger(std::int32_t{ 0 });
        EndRecord(writer);
        return stream.Bytes();
    };
    Bytes truncated = test::FileListBytes(Remote, {});
    truncated.resize(12);
    struct Case
    {
        char const* What;
        Bytes List;
        // No value means no machine is found that the list speaks for.
        std::optional<std::string> MachineID;
    };
    Case const cases[] = {
        { "as its machine writes it", test::FileListBytes(Remote, { FileRecord("x") }), Remote },
        { "after other keys", with_blob, Remote },
        { "the first of two before the entries",
          bytes_of(ShapedList({ { QXPROP_MACHINEID, Remote, {} },
                                { QXPROP_MACHINEID, other, {} },
                                { QXPROP_ITEMCOUNT, {}, { "x" } } })),
          Remote },
        { "named after the entries",
          bytes_of(ShapedList({ { QXPROP_ITEMCOUNT, {}, { "x" } }, { QXPROP_MACHINEID, Remote, {} } })),
          std::nullopt },
        { "named nowhere", bytes_of(ShapedList({ { QXPROP_COMPUTERNAME, "far-box", {} } })), std::nullopt },
        { "after a record in the port's place", record_as_port(QXPROP_PORT), Remote },
        { "after a record in the local port's place", record_as_port(QXPROP_LOCALPORT), Remote },
        { "a name too long for a reader",
          bytes_of(ShapedList({ { QXPROP_MACHINEID, std::string(256, 'x'), {} } })),
          std::nullopt },
        { "cut before its MachineID ends", truncated, std::nullopt },
        { "no record at all", test::TextBytes(64), std::nullopt },
        { "empty", {}, std::nullopt },
    };
    for (auto const& c : cases)
    {
        MemoryStream stream(c.List);
        // Position 3 is set before the call and expected after it, so ListMachineID must put the
        // position back wherever it was.
        stream.Seek(3);
        EXPECT_EQ(ListMachineID(stream), c.MachineID) << c.What;
        EXPECT_EQ(stream.Position(), 3u) << c.What;
        // The reader agrees: what a list merges belongs to the machine it speaks for, or to none.
        auto const folder = test::MakeFolder("Check");
        stream.Seek(0);
        LoadFromStream(folder->Files(), stream, 0);
        for (auto const& entry : folder->Files().Items())
        {
            auto const lock = entry->Guard();
            // Where no machine is found, any merged entry must have an empty MachineID.
            EXPECT_EQ(entry->MachineID, c.MachineID.value_or("")) << c.What;
        }
    }
}

TEST_F(FileListStreamTest, NoListShutsOutTheNextContributor)
{
    // One list naming as many machines as a folder takes, the way a hostile machine would
    // try to fill its table.
    std::vector<ListPart> parts;
    // MaxMachines machines in one list, each followed by an empty count.
    for (std::size_t i = 0; i < MaxMachines; ++i)
    {
        parts.push_back({ QXPROP_MACHINEID, MachineNumber(i), {} });
        parts.push_back({ QXPROP_ITEMCOUNT, {}, {} });
    }
    MemoryStream hostile = ShapedList(parts);
    // The result is not checked; only what the list leaves behind matters here.
    LoadFromStream(folder_->Files(), hostile, 0);

    MemoryStream honest = List(Remote, { FileRecord("kept") });
    EXPECT_TRUE(LoadFromStream(folder_->Files(), honest, 0));
    EXPECT_EQ(Names(folder_->Files()), (std::vector<std::string>{ "kept" }));
    auto const lock = folder_->Guard();
    // After the first pair, the second MachineID ends the hostile list, so at most its one machine
    // and Remote are recorded.
    EXPECT_LE(folder_->Machines.size(), 2u);
}

TEST_F(FileListStreamTest, AFullMachineTableStillLetsEveryListMerge)
{
    for (std::size_t i = 0; i < MaxMachines; ++i)
    {
        // One list per machine fills the table up to MaxMachines.
        MemoryStream stream = ShapedList({ { QXPROP_MACHINEID, MachineNumber(i), {} }, { QXPROP_ITEMCOUNT, {}, {} } });
        ASSERT_TRUE(LoadFromStream(folder_->Files(), stream, 0)) << i;
    }
    MemoryStream late = List(Remote, { FileRecord("late.txt") });
    EXPECT_TRUE(LoadFromStream(folder_->Files(), late, 0));
    ASSERT_EQ(Names(folder_->Files()), (std::vector<std::string>{ "late.txt" }));
    EXPECT_EQ(folder_->Files().Item(0)->OverlayIndex, -1); // no slot is left for it
    MemoryStream known = List(MachineNumber(7), { FileRecord("known.txt") });
    EXPECT_TRUE(LoadFromStream(folder_->Files(), known, 0));
    ASSERT_EQ(Names(folder_->Files()), (std::vector<std::string>{ "late.txt", "known.txt" }));
    // MachineNumber(7) already holds slot 7, so its entry gets that slot even with the table full.
    EXPECT_EQ(folder_->Files().Item(1)->OverlayIndex, 7);
    auto const lock = folder_->Guard();
    EXPECT_EQ(folder_->Machines.size(), MaxMachines);
    EXPECT_EQ(folder_->Overlays->Count(), MaxMachines);
}

TEST_F(FileListStreamTest, CaseVariantsOfOneMachineIdAreOneMachine)
{
    std::string const upper = "{ABCDEF00-0000-4000-8000-0000000000AB}";
    // One Id spelt in upper, lower and mixed case.
    for (std::string const& id : { upper,
                                   std::string{ "{abcdef00-0000-4000-8000-0000000000ab}" },
                                   std::string{ "{aBcDeF00-0000-4000-8000-0000000000Ab}" } })
    {
        // Each list brings a differently named file, so the entries stay apart; the first is named
        // f-ABCDEF.
        MemoryStream stream = List(id, { FileRecord("f-" + id.substr(1, 6)) });
        ASSERT_TRUE(LoadFromStream(folder_->Files(), stream, 0)) << id;
    }
    for (auto const& entry : folder_->Files().Items())
    {
        // All three entries share slot 0, the slot made for the first spelling.
        EXPECT_EQ(entry->OverlayIndex, 0) << entry->GetName();
    }
    auto const lock = folder_->Guard();
    EXPECT_EQ(folder_->Machines.size(), 1u);
    EXPECT_EQ(folder_->Overlays->Count(), 1u);
}

TEST_F(FileListStreamTest, TheOwnerTextsEveryEntryCopiesAreBounded)
{
    // For each owner text key, 255 characters is accepted and 256 is not.
    std::string const longest(255, 'n');
    std::string const too_long(256, 'n');
    for (std::int32_t const key :
         { QXPROP_MACHINEID, QXPROP_USERNAME, QXPROP_COMPUTERNAME, QXPROP_HOST, QXPROP_LOCALHOST })
    {
        for (auto const& text : { longest, too_long })
        {
            auto const folder = test::MakeFolder("Texts");
            std::vector<ListPart> parts;
            // In the MachineID round that key is the one under test, so Remote is added only for
            // the other keys.
            if (key != QXPROP_MACHINEID)
            {
                parts.push_back({ QXPROP_MACHINEID, Remote, {} });
            }
            parts.push_back({ key, text, {} });
            parts.push_back({ QXPROP_ITEMCOUNT, {}, { "a", "b" } });
            MemoryStream stream = ShapedList(parts);
            bool const fits = text.size() <= 255;
            // An over-long text fails the whole list before any entry merges, so neither a nor b
            // is kept.
            EXPECT_EQ(LoadFromStream(folder->Files(), stream, 0), fits) << key << " " << text.size();
            EXPECT_EQ(folder->Files().Count(), fits ? 2u : 0u) << key << " " << text.size();
        }
    }
}

TEST_F(FileListStreamTest, ANameThatIsNotUtf8IsLeftOutOfTheListAndTheRestIsRead)
{
    // Logging is restarted at level 2 before saving, because the left-out lines are checked below.
    InitLog(2, log_folder_.string());
    fs::path const home = sandbox_.Root() / "home";
    fs::create_directories(home / "Caf\xE9");
    std::ofstream(home / "plain.txt") << "p";
    std::ofstream(home / "caf\xE9.txt") << "c"; // Latin-1, as an old archive names it
    std::ofstream(home / "Caf\xE9" / "inner.txt") << "i";
    fs::create_directories(home / "sub");
    auto const owner = test::MakeFolder("Owned", home.string() + "/");
    // Populates the top level from disk, giving four entries: plain.txt, sub and the two Latin-1
    // names.
    owner->PopulateFiles("\\", "True");
    ASSERT_EQ(owner->Files().Count(), 4u);

    MemoryStream stream;
    SaveToStream(owner->Files(), stream);
    auto const texts = test::LogLineTexts(log_folder_);
    auto const left_out = [&](std::string const& shown)
    {
        return std::count_if(
            texts.begin(),
            texts.end(),
            [&](std::string const& text)
            { return text.starts_with("TVaskFiles.SaveToStream: left out " + platform::Quoted(shown)); });
    };
    // Each left-out name is logged once, converted to UTF-8 and quoted.
    EXPECT_EQ(left_out("\\caf\xC3\xA9.txt"), 1);
    EXPECT_EQ(left_out("\\Caf\xC3\xA9"), 1);

    // The stream is, byte for byte, the list of the two other entries alone.
    for (char const* name : { "caf\xE9.txt", "Caf\xE9" })
    {
        auto const names = Names(owner->Files());
        auto const at = std::find(names.begin(), names.end(), name);
        ASSERT_NE(at, names.end()) << name;
        // Each entry is deleted by its index, found by name, leaving only the entries that were
        // listed.
        owner->Files().Delete(static_cast<std::size_t>(at - names.begin()));
    }
    MemoryStream carried;
    SaveToStream(owner->Files(), carried);
    // Identical bytes show that the left-out entries leave no trace in the list.
    EXPECT_EQ(stream.Bytes(), carried.Bytes());

    stream.Seek(0);
    auto const member = test::MakeFolder("Member");
    EXPECT_TRUE(LoadFromStream(member->Files(), stream, 0));
    auto names = Names(member->Files());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "plain.txt", "sub" }));
    // Nothing in the saved list is damaged, so loading logs no errors.
    EXPECT_EQ(ErrorLines(), 0u);
}

} // namespace
} // namespace qx
