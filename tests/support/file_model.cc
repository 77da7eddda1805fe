/*
 * Builds file-model fixtures for tests: local date-times, folders, search records, directory and
 * remote-version entries, and the encoded records a remote file list is made of. SearchRecAt fills
 * both the plain record fields and an encoded find-data block from one description, so they agree.
 * MakeDirectory and MakeVersion create entries through it. FileRecordBytes, FileListBytes and
 * SendFileListBody nest: records go into a list, and the list goes into a message body.
 */
#include "tests/support/file_model.h"

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/record_stream.h"
#include "core/shellutils.h"
#include "platform/directory_search.h"

namespace qx::test
{

// Parts that do not form a valid date fail the test through EXPECT and give 0, so the test still
// runs on.
platform::TDateTime At(int year, int month, int day, int hour, int minute, int second, int ms)
{
    auto const value = platform::EncodeDateTime({ year, month, day, hour, minute, second, ms });
    EXPECT_TRUE(value.has_value());
    return value.value_or(0);
}

std::shared_ptr<TVaskFolder> MakeFolder(std::string const& name, std::string const& home, ListingTimings timings)
{
    // An empty first argument creates the folder without a share key.
    auto folder = TVaskFolder::Create("", std::move(timings));
    // Settings change while the folder's guard is held.
    auto const lock = folder->Guard();
    folder->ChangeSettings(
        [&](FolderSettings& s)
        {
            s.Name = name;
            s.JunctionDir = GetJunctionPath() + name + "/";
            s.HomePath = home;
            // Registration is allowed only when a home path is given.
            s.CanRegister = !home.empty();
        });
    return folder;
}

TSearchRec SearchRecAt(std::string const& name, platform::TDateTime time, std::uint32_t size, bool directory)
{
    platform::FindData data;
    data.Attributes = directory ? platform::faDirectory : platform::faArchive;
    // The creation time is set equal to the last write time.
    data.LastWriteTime = platform::DateTimeToFileTime(time);
    data.CreationTime = data.LastWriteTime;
    data.SizeLow = size;
    data.FileName = name;
    TSearchRec rec;
    // A time not representable as a DOS date-time stores 0.
    rec.Time = static_cast<std::int32_t>(platform::ToDosDateTime(time).value_or(0));
    rec.Size = static_cast<std::int32_t>(size);
    rec.Attr = data.Attributes;
    rec.Name = name;
    rec.FindData = platform::EncodeFindData(data);
    return rec;
}

std::shared_ptr<TVaskFile> MakeDirectory(std::shared_ptr<TVaskFile> const& parent, std::string const& name)
{
    // Below the folder itself the path is "\\"; below a directory it extends that directory's, so
    // "docs" at "\\" gives "\\docs\\".
    std::string const relative = parent->IsFolder() ? "\\" : parent->RelativePath + parent->GetName() + "\\";
    // Directories get a fixed time, 2004-01-01 12:00, and size 0.
    return TVaskFile::Create(parent, SearchRecAt(name, At(2004, 1, 1), 0, true), relative);
}

std::shared_ptr<TVaskFile> MakeVersion(
    std::shared_ptr<TVaskFile> const& parent,
    std::string const& name,
    Version const& version)
{
    auto entry = TVaskFile::Create(parent);
    entry->MachineID = version.MachineID;
    entry->IsLocal = version.IsLocal;
    entry->ClockOffset = version.ClockOffset;
    // Uses the MachineID character at index 1: "xB" gives "/home/B/share/"; an empty MachineID
    // makes substr throw std::out_of_range.
    entry->RemoteHomePath = !version.RemoteHomePath.empty() ? version.RemoteHomePath :
                                                              "/home/" + version.MachineID.substr(1, 1) + "/share/";
    entry->RelativePath = version.RelativePath;
    entry->SetSearchRec(SearchRecAt(name, version.Time));
    return entry;
}

std::vector<std::uint8_t> FileRecordBytes(
    std::string const& name,
    std::string const& relative,
    std::size_t find_data_bytes,
    std::string const& base_path)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    BeginRecord(writer, 1, 0);
    writer.WriteInteger(11);
    writer.WriteString(relative);
    if (!base_path.empty())
    {
        writer.WriteInteger(12);
        writer.WriteString(base_path);
    }
    writer.WriteInteger(16);
    writer.WriteString(name);
    // With FindDataBytes 0 the blob is written empty and no attribute byte is set.
    std::vector<std::uint8_t> find(find_data_bytes, 0);
    if (!find.empty())
    {
        find[0] = 0x20;
    }
    WriteBlob(writer, 20, 21, find);
    EndRecord(writer);
    return stream.Bytes();
}

std::vector<std::uint8_t> FileListBytes(
    std::string const& machine_id,
    std::vector<std::vector<std::uint8_t>> const& records,
    bool ports,
    std::string const& attributes)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    BeginRecord(writer, 1, 0);
    writer.WriteInteger(1);
    writer.WriteString(machine_id);
    writer.WriteInteger(3);
    writer.WriteString("far-box");
    if (ports)
    {
        writer.WriteInteger(6);
        writer.WriteString("203.0.113.9");
        writer.WriteInteger(7);
        writer.WriteInteger(4000);
    }
    if (!attributes.empty())
    {
        writer.WriteInteger(32);
        writer.WriteString(attributes);
    }
    // The count and the records are left out entirely when there are none.
    if (!records.empty())
    {
        writer.WriteInteger(10);
        writer.WriteInteger(static_cast<std::int32_t>(records.size()));
        for (auto const& record : records)
        {
            // Each record is copied in as already encoded bytes, not re-encoded.
            writer.Write(record);
        }
    }
    EndRecord(writer);
    return stream.Bytes();
}

std::vector<std::uint8_t> SendFileListBody(
    std::string const& folder_id,
    std::string const& relative,
    std::string const& machine_id,
    std::vector<std::string> const& names)
{
    std::vector<std::vector<std::uint8_t>> records;
    for (auto const& name : names)
    {
        // Every name gets the default record: 320 bytes of find data and no base path.
        records.push_back(FileRecordBytes(name, relative));
    }
    MemoryStream body;
    // The list keeps the default ports and no attribute text; the relayed clock offset is 0.
    WriteSendFileList({ folder_id, relative, 0 }, FileListBytes(machine_id, records), body);
    return body.Bytes();
}

} // namespace qx::test
