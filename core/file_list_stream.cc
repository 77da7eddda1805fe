#include "core/file_list_stream.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/metadata.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "core/utils.h"
#include "core/vask_file.h"
#include "core/vask_folder.h"
#include "platform/text.h"
#include "platform/wire_path.h"

namespace qx
{

namespace
{

constexpr std::uint16_t EntryLogLevel = 7;

// The entry lines cost a file-system look-up each: they are built only when they are written.
bool LogPasses(std::uint16_t level)
{
    auto const log = gQxLog.Get();
    return log && log->Passes(level);
}

void WriteKey(ValueWriter& writer, std::int32_t key, std::string_view text)
{
    writer.WriteInteger(key);
    writer.WriteString(text);
}

void WriteKey(ValueWriter& writer, std::int32_t key, std::int32_t value)
{
    writer.WriteInteger(key);
    writer.WriteInteger(value);
}

[[noreturn]] void FailProperty()
{
    throw EQxException(InvalidPropertyValueText);
}

// The texts of a list record are copied into every entry it brings: a long one would be held
// as many times as the list has records.
constexpr std::size_t MaxOwnerTextLength = 255;

std::string ReadOwnerText(ValueReader& reader)
{
    std::string text = reader.ReadString();
    if (text.size() > MaxOwnerTextLength)
    {
        FailProperty();
    }
    return text;
}

// A port of the list record (key 7 or 9). A record standing in its place (-1 and the version key)
// would read as the port -1 followed by keys of the list's own, while the gateway's checks
// (ListMachineID, ListCarriesAttributes) skip it whole: it is damage.
std::int32_t ReadPort(ValueReader& reader, std::int32_t key)
{
    std::size_t const start = reader.Position();
    SkipUnknownFileKey(reader, key);
    std::size_t const end = reader.Position();
    reader.SetPosition(start);
    std::int32_t const port = reader.ReadInteger();
    if (reader.Position() != end)
    {
        FailProperty();
    }
    return port;
}

// A list of damaged records writes a line for each of the first ones only and then one for the
// rest: a list of many small damaged records would otherwise write the log full.
constexpr std::int32_t MaxDamagedRecordLines = 16;

// A name for a log line: one that is not UTF-8 is shown as Windows-1252 reads its bytes.
std::string ShownName(std::string const& name)
{
    return platform::IsValidUtf8(name) ? name : platform::Windows1252ToUtf8(name);
}

// The entry is itself a metadata side file, whose content its record carries.
bool IsSideFile(TVaskFile const& entry)
{
    auto const lock = entry.Guard();
    return entry.SearchRec().Name.ends_with(MetadataExtension) &&
        entry.Metadata().GetFileName() == entry.GetCacheFileName();
}

} // namespace

// ---- One entry

void WriteToWriter(TVaskFile const& entry, ValueWriter& writer)
{
    auto const lock = entry.Guard();
    TSearchRec const& rec = entry.SearchRec();
    BeginRecord(writer, FileListVersion, QXPROP_VERSION);
    WriteKey(writer, QXPROP_RELATIVEPATH, entry.RelativePath);
    WriteKey(writer, QXPROP_BASEPATH, entry.RemoteHomePath);
    WriteKey(writer, QXPROP_TIME, rec.Time);
    WriteKey(writer, QXPROP_SIZE, rec.Size);
    WriteKey(writer, QXPROP_ATTR, static_cast<std::int32_t>(rec.Attr));
    WriteKey(writer, QXPROP_NAME, rec.Name);
    WriteKey(writer, QXPROP_EXCLUDEATTR, static_cast<std::int32_t>(rec.ExcludeAttr));
    // Only an entry that is itself a side file carries one, when the folder serves it (the
    // metadata record opens it once). The record is built aside, so a side file that vanishes
    // meanwhile leaves no key without its value.
    if (IsSideFile(entry))
    {
        MemoryStream metadata;
        ValueWriter metadata_writer(metadata);
        entry.Metadata().WriteToWriter(metadata_writer);
        if (metadata.Size() > 0)
        {
            writer.WriteInteger(QXPROP_METADATA);
            writer.Write(metadata.Bytes());
        }
    }
    WriteBlob(writer, QXPROP_BINARY, QXPROP_FINDDATA, rec.FindData);
    EndRecord(writer);
    if (LogPasses(EntryLogLevel))
    {
        Log(EntryLogLevel, "TVaskFile.WriteToWriter: LocalFileName=" + platform::Quoted(entry.GetLocalFileName()));
    }
}

namespace
{

// One file record into Entry. Listed: the directory of the list the record came in, whose path
// the entry already holds; the record's own relative path then only has to name it. Lines: the
// list's lines of side files not written (the record's own without one).
void ReadFileRecord(TVaskFile& entry, ValueReader& reader, std::string const* listed, SideFileLines* lines)
{
    auto const lock = entry.Guard();
    TSearchRec& rec = entry.MutableSearchRec();
    ReadRecordKeys(
        reader,
        FileKeySpace,
        [&](ValueReader& r, std::int32_t key)
        {
            switch (key)
            {
            case QXPROP_RELATIVEPATH:
                {
                    std::string relative = r.ReadString();
                    // Checked here, before any local path is built from it.
                    auto const local = platform::WireToLocal("/", relative);
                    if (!local)
                    {
                        FailProperty();
                    }
                    if (listed == nullptr)
                    {
                        entry.RelativePath = std::move(relative);
                    }
                    else if (relative != *listed && local != platform::WireToLocal("/", *listed))
                    {
                        // Merged here, it would take another directory's Id and junction copy.
                        throw EQxException("Invalid property value: the record names another directory");
                    }
                    return true;
                }
            case QXPROP_BASEPATH:
                entry.RemoteHomePath = r.ReadString(); // the owner's own text; only the owner reads it
                return true;
            case QXPROP_TIME:
                rec.Time = r.ReadInteger();
                return true;
            case QXPROP_SIZE:
                rec.Size = r.ReadInteger();
                return true;
            case QXPROP_ATTR:
                rec.Attr = static_cast<std::uint32_t>(r.ReadInteger());
                return true;
            case QXPROP_NAME:
                {
                    std::string name = r.ReadString();
                    if (!platform::SafeName(name))
                    {
                        FailProperty();
                    }
                    rec.Name = std::move(name);
                    return true;
                }
            case QXPROP_EXCLUDEATTR:
                rec.ExcludeAttr = static_cast<std::uint32_t>(r.ReadInteger());
                return true;
            case QXPROP_BINARY:
                {
                    BlobHeader const header = ReadBlobHeader(r);
                    if (header.Kind == QXPROP_FINDDATA &&
                        header.Count == static_cast<std::int64_t>(rec.FindData.size()))
                    {
                        r.Read(rec.FindData);
                    }
                    else
                    {
                        r.SkipBytes(header.Count);
                    }
                    return true;
                }
            case QXPROP_METADATA:
                entry.Metadata().ReadFromReader(r, lines);
                return true;
            default:
                return false;
            }
        });
    if (!platform::SafeName(rec.Name))
    {
        FailProperty(); // a record without a usable name names no file
    }
    entry.SetId(StringMD5(entry.GetCacheFileName()));
    if (LogPasses(EntryLogLevel))
    {
        Log(EntryLogLevel, "TVaskFile.ReadFromReader: LocalFileName=" + platform::Quoted(entry.GetLocalFileName()));
    }
}

} // namespace

void ReadFromReader(TVaskFile& entry, ValueReader& reader)
{
    ReadFileRecord(entry, reader, nullptr, nullptr);
}

void WriteHeader(TVaskFile const& entry, ValueWriter& writer)
{
    auto const lock = entry.Guard();
    BeginRecord(writer, FileListVersion, QXPROP_VERSION);
    writer.WriteInteger(QXPROP_ISLOCAL);
    writer.WriteBoolean(entry.IsLocal);
    WriteKey(writer, QXPROP_MACHINEID, entry.MachineID);
    WriteKey(writer, QXPROP_USERNAME, entry.UserId);
    WriteKey(writer, QXPROP_COMPUTERNAME, entry.ComputerName);
    writer.WriteInteger(QXPROP_CLOCKOFFSET);
    writer.WriteDate(entry.ClockOffset);
    EndRecord(writer);
}

void ReadHeader(TVaskFile& entry, ValueReader& reader)
{
    auto const lock = entry.Guard();
    ReadRecordKeys(
        reader,
        FileKeySpace,
        [&](ValueReader& r, std::int32_t key)
        {
            switch (key)
            {
            case QXPROP_MACHINEID:
                entry.MachineID = r.ReadString();
                return true;
            case QXPROP_USERNAME:
                entry.UserId = r.ReadString();
                return true;
            case QXPROP_COMPUTERNAME:
                entry.ComputerName = r.ReadString();
                return true;
            case QXPROP_ISLOCAL:
                entry.IsLocal = r.ReadBoolean();
                return true;
            case QXPROP_CLOCKOFFSET:
                entry.ClockOffset = r.ReadDate();
                return true;
            default:
                return false;
            }
        });
}

void SaveToStream(TVaskFile const& entry, MemoryStream& stream)
{
    ValueWriter writer(stream);
    WriteHeader(entry, writer);
    WriteToWriter(entry, writer);
}

void LoadFromStream(TVaskFile& entry, MemoryStream& stream)
{
    ValueReader reader(stream);
    ReadHeader(entry, reader);
    ReadFromReader(entry, reader);
}

bool FileRecordCarries(TVaskFile const& entry)
{
    auto const lock = entry.Guard();
    return platform::SafeName(entry.SearchRec().Name) && platform::WireToLocal("/", entry.RelativePath) &&
        platform::IsValidUtf8(entry.RemoteHomePath);
}

// ---- A list

namespace
{

// Only an owner's lists carry attribute definitions (key 32), and only while its folder is a
// workflow folder. A folder this machine does not own follows them: it takes them, is a workflow
// folder exactly while there are some, and remembers whose they are. The owner's own settings are
// its own to change.
void TakeAttributes(TVaskFolder& folder, std::string const& from, std::string const& text)
{
    // The definitions are kept in the share key: a text beyond what a gateway accepts in a
    // registration is not taken, and the list's entries still merge.
    if (text.size() > MaxAttributesTextLength)
    {
        Log(2,
            "QxFiles.TVaskFiles.LoadFromStream: from MachineID=" + platform::Quoted(from) +
                ": attribute definitions of " + std::to_string(text.size()) + " bytes not taken");
        return;
    }
    auto definitions = platform::SplitText(text, "\r\n", platform::EmptyPieces::KeptButTrailing);
    bool const workflow = !definitions.empty();
    bool const changed = folder.ChangeSettings(
        [&](FolderSettings& s)
        {
            if (s.Owner || (s.Attributes == definitions && s.WorkflowFolder == workflow && s.AttributesFrom == from))
            {
                return false;
            }
            s.Attributes = std::move(definitions);
            s.WorkflowFolder = workflow;
            s.AttributesFrom = from;
            return true;
        });
    if (changed)
    {
        folder.SaveAttributesToRegistry();
    }
}

// A list without definitions from the machine whose lists brought them: it turned workflow off,
// and so does the folder.
void DropAttributesOf(TVaskFolder& folder, std::string const& from)
{
    bool const changed = folder.ChangeSettings(
        [&](FolderSettings& s)
        {
            if (s.Owner || from.empty() || !platform::SameText(s.AttributesFrom, from))
            {
                return false;
            }
            s.Attributes.clear();
            s.WorkflowFolder = false;
            s.AttributesFrom.clear();
            return true;
        });
    if (changed)
    {
        folder.SaveAttributesToRegistry();
    }
}

} // namespace

FileListRecords WriteFileListRecords(TVaskFiles const& files)
{
    auto const folder = files.Owner().Root();
    auto const lock = files.Owner().Guard();
    FileListRecords records;
    MemoryStream head;
    ValueWriter writer(head);
    BeginRecord(writer, FileListVersion, QXPROP_VERSION);
    WriteKey(writer, QXPROP_MACHINEID, GetGlobalId());
    WriteKey(writer, QXPROP_USERNAME, GetLocalUserName());
    WriteKey(writer, QXPROP_COMPUTERNAME, GetLocalComputerName());
    WriteKey(writer, QXPROP_HOST, folder ? folder->RecvAddress : std::string{});
    WriteKey(writer, QXPROP_PORT, folder ? folder->RecvPort : 0);
    WriteKey(writer, QXPROP_LOCALHOST, folder ? folder->LocalAddress : std::string{});
    WriteKey(writer, QXPROP_LOCALPORT, folder ? folder->LocalPort : 0);
    if (folder && folder->ReadSettings([](FolderSettings const& s) { return s.Owner && s.WorkflowFolder; }))
    {
        WriteKey(writer, QXPROP_ATTRIBUTES, folder->AttributesText());
    }
    records.Head = head.TakeBytes();
    // What the reader would refuse is not written: one such record would cost its reader the
    // record, and a directory of such a name every record below it.
    for (auto const& entry : files.Items())
    {
        if (FileRecordCarries(*entry))
        {
            MemoryStream record;
            ValueWriter record_writer(record);
            WriteToWriter(*entry, record_writer);
            records.Entries.push_back(
                FileListRecords::Entry{ record.TakeBytes(), entry->IsDirectory(), IsSideFile(*entry) });
        }
        else if (Logs(2))
        {
            auto const entry_lock = entry->Guard();
            Log(2,
                "TVaskFiles.SaveToStream: left out " +
                    platform::Quoted(ShownName(entry->RelativePath + entry->SearchRec().Name)) +
                    ": a file list cannot carry its name or path (not UTF-8, or a name above 255 bytes)");
        }
    }
    return records;
}

std::vector<std::uint8_t> AssembleFileList(FileListRecords const& records, std::span<std::size_t const> chosen)
{
    std::size_t size = records.Head.size() + 16;
    for (std::size_t const index : chosen)
    {
        size += records.Entries[index].Record.size();
    }
    MemoryStream list;
    list.Write(records.Head);
    ValueWriter writer(list);
    WriteKey(writer, QXPROP_ITEMCOUNT, static_cast<std::int32_t>(chosen.size()));
    std::vector<std::uint8_t> bytes = list.TakeBytes();
    bytes.reserve(size);
    for (std::size_t const index : chosen)
    {
        auto const& record = records.Entries[index].Record;
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    MemoryStream tail;
    ValueWriter tail_writer(tail);
    EndRecord(tail_writer);
    bytes.insert(bytes.end(), tail.Bytes().begin(), tail.Bytes().end());
    return bytes;
}

void SaveToStream(TVaskFiles const& files, MemoryStream& stream)
{
    FileListRecords const records = WriteFileListRecords(files);
    std::vector<std::size_t> all(records.Entries.size());
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        all[i] = i;
    }
    stream.Write(AssembleFileList(records, all));
}

bool LoadFromStream(TVaskFiles& files, MemoryStream& stream, double clock_offset)
{
    if (stream.Position() >= stream.Size())
    {
        return false;
    }
    std::shared_ptr<TVaskFile> const owner = files.Owner().shared_from_this();
    std::shared_ptr<TVaskFolder> const folder = owner->Root();
    if (!folder)
    {
        return false;
    }
    auto const lock = owner->Guard();
    std::string const self = GetGlobalIdOrEmpty();
    std::string machine_id;
    std::string user_name;
    std::string computer_name;
    std::string host;
    std::string local_host;
    std::int32_t port = DefaultListPort;
    std::int32_t local_port = DefaultListPort;
    std::optional<std::string> attributes;

    // One list record is one machine's list: a second MachineID or a second count in it is
    // damage, so that no list speaks for more than one machine.
    bool machine_read = false;
    bool entries_read = false;

    auto const read_entries = [&](ValueReader& r)
    {
        // A machine beyond the folder's bound is not recorded, but its list still merges: a
        // table filled by others must not shut out the next contributor.
        if (!folder->SetMachine(machine_id, computer_name))
        {
            Log(2,
                "QxFiles.TVaskFiles.LoadFromStream: from MachineID=" + platform::Quoted(machine_id) +
                    " ComputerName=" + platform::Quoted(computer_name) + ": merged without recording the machine, " +
                    std::to_string(MaxMachines) + " are known");
        }
        bool const is_local = platform::SameText(machine_id, self);
        std::int32_t overlay_index = -1;
        if (!is_local)
        {
            if (auto const* overlay = folder->Overlays->FindOrAdd(machine_id, computer_name, ""))
            {
                overlay_index = overlay->Index;
            }
        }
        std::int32_t const count = r.ReadInteger();
        // Every record takes several bytes: a count beyond what is left is damage.
        if (count < 0 || static_cast<std::size_t>(count) > r.Remaining())
        {
            throw EQxException(StreamReadErrorText);
        }
        // Every record belongs to the directory the list is merged into, as its writer lists it:
        // its Id and junction copy follow from that directory, whatever the record says.
        std::string const directory = owner->IsFolder() ? std::string{ "\\" } :
                                                          owner->RelativePath + owner->GetName() + "\\";
        std::int32_t damaged = 0;
        SideFileLines side_file_lines;
        for (std::int32_t i = 0; i < count; ++i)
        {
            // A record ends where skipping it ends (its nested records counted), as the gateway's
            // check of the list (ListCarriesAttributes) sees it: one whose reading stops elsewhere
            // (a stray -1 among its keys) is damaged, and the list goes on from there all the same.
            std::size_t const start = r.Position();
            SkipUnknownFileKey(r, r.ReadInteger());
            std::size_t const end = r.Position();
            r.SetPosition(start);
            try
            {
                auto entry = TVaskFile::Create(owner);
                entry->MachineID = machine_id;
                entry->OverlayIndex = overlay_index;
                entry->IsLocal = is_local;
                entry->UserId = user_name;
                entry->ComputerName = computer_name;
                entry->ClockOffset = clock_offset;
                entry->RecvAddress = host;
                entry->RecvPort = port;
                entry->LocalAddress = local_host;
                entry->LocalPort = local_port;
                entry->RelativePath = directory;
                ReadFileRecord(*entry, r, &directory, &side_file_lines);
                if (r.Position() != end)
                {
                    throw EQxException(StreamReadErrorText);
                }
                files.AddOrReplace(std::move(entry));
            }
            catch (std::exception const& error)
            {
                if (++damaged <= MaxDamagedRecordLines)
                {
                    Log(1,
                        "ERROR. QxFiles.TVaskFiles.LoadFromStream: from MachineID=" + platform::Quoted(machine_id) +
                            " ComputerName=" + platform::Quoted(computer_name) +
                            " EXCEPTION: " + RemoveCRLF(error.what()));
                }
            }
            r.SetPosition(end);
        }
        side_file_lines.Finish();
        if (damaged > MaxDamagedRecordLines)
        {
            Log(1,
                "ERROR. QxFiles.TVaskFiles.LoadFromStream: from MachineID=" + platform::Quoted(machine_id) +
                    " ComputerName=" + platform::Quoted(computer_name) + " " +
                    std::to_string(damaged - MaxDamagedRecordLines) + " more damaged records skipped");
        }
    };

    ValueReader reader(stream);
    try
    {
        ReadRecordKeys(
            reader,
            FileKeySpace,
            [&](ValueReader& r, std::int32_t key)
            {
                switch (key)
                {
                case QXPROP_MACHINEID:
                    if (std::exchange(machine_read, true))
                    {
                        FailProperty();
                    }
                    machine_id = ReadOwnerText(r);
                    return true;
                case QXPROP_USERNAME:
                    user_name = ReadOwnerText(r);
                    return true;
                case QXPROP_COMPUTERNAME:
                    computer_name = ReadOwnerText(r);
                    return true;
                case QXPROP_HOST:
                    host = ReadOwnerText(r);
                    return true;
                case QXPROP_PORT:
                    port = ReadPort(r, key);
                    return true;
                case QXPROP_LOCALHOST:
                    local_host = ReadOwnerText(r);
                    return true;
                case QXPROP_LOCALPORT:
                    local_port = ReadPort(r, key);
                    return true;
                case QXPROP_ITEMCOUNT:
                    if (std::exchange(entries_read, true))
                    {
                        FailProperty();
                    }
                    read_entries(r);
                    return true;
                case QXPROP_ATTRIBUTES:
                    attributes = r.ReadString();
                    return true;
                default:
                    return false;
                }
            });
        // Taken once the whole record is read: for the machine it names wherever its key stood,
        // and not at all from a record that fails.
        if (attributes)
        {
            TakeAttributes(*folder, machine_id, *attributes);
        }
        else
        {
            DropAttributesOf(*folder, machine_id);
        }
        return true;
    }
    catch (std::exception const& error)
    {
        Log(1,
            "ERROR. QxFiles.TVaskFiles.LoadFromStream: from MachineID=" + platform::Quoted(machine_id) +
                " ComputerName=" + platform::Quoted(computer_name) + " UserID=" + platform::Quoted(user_name) +
                " EXCEPTION: " + RemoveCRLF(error.what()));
        return false;
    }
}

std::optional<std::string> ListMachineID(MemoryStream& list)
{
    std::size_t const position = list.Position();
    list.Seek(0);
    std::optional<std::string> machine_id;
    try
    {
        // The keys as LoadFromStream reads them, up to the first that decides.
        ValueReader reader(list);
        while (true)
        {
            std::int32_t const key = reader.ReadInteger();
            if (key == -2 || key == QXPROP_ITEMCOUNT)
            {
                break;
            }
            if (key == -1)
            {
                continue;
            }
            if (key == QXPROP_VERSION)
            {
                reader.ReadInteger();
            }
            else if (key == QXPROP_MACHINEID)
            {
                machine_id = ReadOwnerText(reader);
                break;
            }
            else
            {
                SkipUnknownFileKey(reader, key);
            }
        }
    }
    catch (std::exception const&)
    {
        machine_id.reset();
    }
    list.Seek(position);
    return machine_id;
}

bool ListCarriesAttributes(MemoryStream& list)
{
    std::size_t const position = list.Position();
    list.Seek(0);
    bool carries = false;
    try
    {
        ValueReader reader(list);
        ReadRecordKeys(
            reader,
            FileKeySpace,
            [&](ValueReader& r, std::int32_t key)
            {
                if (key == QXPROP_ATTRIBUTES)
                {
                    carries = true;
                    r.ReadString();
                    return true;
                }
                if (key != QXPROP_ITEMCOUNT)
                {
                    return false;
                }
                // The entries, each skipped whole as the reader skips a damaged one.
                std::int32_t const count = r.ReadInteger();
                for (std::int32_t i = 0; i < count && r.Remaining() > 0; ++i)
                {
                    SkipUnknownFileKey(r, r.ReadInteger());
                }
                return true;
            });
    }
    catch (std::exception const&)
    {
        // What came before the damage was read as a reader reads it.
    }
    list.Seek(position);
    return carries;
}

} // namespace qx
