/*
 * Implements the QxLib interfaces over in-memory SampleEntry data. SampleFolders keeps the entry
 * lists by folder Id and hands out SampleFiles views that reread those lists on each call.
 * SampleFile answers from its own copy of one entry, and records context-menu calls and picture
 * downloads in the SampleActions and SampleDownloads it shares with that entry. SampleFolder and
 * SampleFolders take logon and gateway answers from scripted queues, and fall back to default
 * answers once a queue runs dry. Objects go to the caller through Hand.
 */
#include "tools/sample_qxlib.h"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <QImage>

#include "core/shellutils.h"
#include "platform/datetime.h"
#include "platform/error_info.h"

namespace qx::sample
{

using automation::IQxFile;
using automation::IQxFiles;
using automation::IQxFolder;
using automation::IQxFolders;
using platform::E_NOTIMPL;
using platform::S_OK;

namespace
{

// Passes the ComPtr's reference to the caller's out pointer, so the caller owns it. Reports S_OK
// even for a null object, which leaves *out null.
template<typename I>
HResult Hand(ComPtr<I> object, I** out)
{
    *out = object.Detach();
    return S_OK;
}

// The next scripted answer, or the default one once the queue is empty.
template<typename T>
T Next(std::deque<T>& queue)
{
    // An empty queue gives a value-initialised T: 0 for an HResult, null for a ComPtr, and an
    // all-default SampleAnswer.
    if (queue.empty())
    {
        return T{};
    }
    T next = std::move(queue.front());
    queue.pop_front();
    return next;
}

// Entry Index of a list as a file object; an index outside the list is refused.
HResult ItemAt(std::vector<SampleEntry> const& entries, std::int32_t index, IQxFile** value)
{
    // The sign is checked before the cast, so the size comparison only sees non-negative indexes.
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size())
    {
        return platform::E_INVALIDARG;
    }
    // Each call builds a new file object from a copy of the entry, so later changes to the list do
    // not reach objects already handed out.
    return Hand(MakeSampleFile(entries[static_cast<std::size_t>(index)]), value);
}

// Answers IQxFile calls from its own copy of an entry. Actions and Downloads are shared pointers,
// so calls recorded here can be read through the entry the copy came from.
class SampleFile final : public NotImplementedFile
{
public:
    explicit SampleFile(SampleEntry entry)
        : entry_(std::move(entry))
    {
    }

    // The entry's values, one line each.
    // clang-format off
    HResult get_OverlayIndex(std::int32_t* v) override { return Read(entry_.OverlayIndex, v); }
    HResult get_Handle(std::int32_t* v) override { return Read(entry_.Handle, v); }
    HResult get_LastWriteTime(double* v) override { return Read(entry_.LastWriteTime, v); }
    HResult get_name(std::string* v) override { return Read(entry_.Name, v); }
    HResult get_Size(std::int64_t* v) override { return Read(entry_.Size, v); }
    HResult get_Id(std::string* v) override { return Read(entry_.Id, v); }
    HResult get_Visible(bool* v) override { return Read(entry_.Visible, v); }
    HResult get_IsVaskFolder(bool* v) override { return Read(entry_.IsVaskFolder, v); }
    HResult get_IsDirectory(bool* v) override { return Read(entry_.IsDirectory, v); }
    HResult get_RemoteFilename(std::string* v) override { return Read(entry_.RemoteFilename, v); }
    HResult get_Local(bool* v) override { return Read(entry_.Local, v); }
    HResult get_Cached(bool* v) override { return Read(entry_.Cached, v); }
    HResult get_ComputerName(std::string* v) override { return Read(entry_.ComputerName, v); }
    HResult get_UserId(std::string* v) override { return Read(entry_.UserId, v); }
    HResult get_RelativePath(std::string* v) override { return Read(entry_.RelativePath, v); }
    HResult get_CacheFilename(std::string* v) override { return Read(entry_.CacheFilename, v); }
    HResult get_RemoteHomePath(std::string* v) override { return Read(entry_.RemoteHomePath, v); }
    HResult get_TempFilename(std::string* v) override { return Read(entry_.TempFilename, v); }
    HResult get_FolderId(std::string* v) override { return Read(entry_.FolderId, v); }
    HResult get_MachineId(std::string* v) override { return Read(entry_.MachineId, v); }
    HResult get_InfoTip(std::string* v) override { return Read(entry_.InfoTip, v); }
    // clang-format on

    HResult get_VaskFolder(IQxFolder** v) override
    {
        // An entry without a Folder hands out null with S_OK.
        return Hand(ComPtr<IQxFolder>(entry_.Folder), v);
    }

    HResult get_Siblings(IQxFiles** v) override;
    HResult Download(std::string const& path, bool sync, bool* result) override
    {
        *result = false;
        // Without Actions nothing is recorded and *result stays false.
        if (!entry_.Actions)
        {
            return E_NOTIMPL;
        }
        Record("Download " + entry_.Id + " " + path + (sync ? " sync" : " async"));
        *result = entry_.Actions->DownloadResult;
        // Only a synchronous download into the junction copy (empty path) writes content. Async
        // downloads and downloads to an explicit path are only recorded.
        if (*result && sync && path.empty())
        {
            // The cache file's directory is created first, so the stream can open the file inside
            // it.
            std::filesystem::create_directories(std::filesystem::path(entry_.CacheFilename).parent_path());
            std::ofstream(entry_.CacheFilename, std::ios::binary) << entry_.Actions->DownloadContent;
        }
        return S_OK;
    }
    HResult get_LocalPathCount(std::int32_t* v) override
    {
        *v = static_cast<std::int32_t>(entry_.LocalPaths.size());
        return S_OK;
    }
    HResult get_LocalPath(std::int32_t index, std::string* v) override
    {
        if (index < 0 || static_cast<std::size_t>(index) >= entry_.LocalPaths.size())
        {
            return platform::E_INVALIDARG;
        }
        *v = entry_.LocalPaths[static_cast<std::size_t>(index)];
        return S_OK;
    }
    HResult get_Files(IQxFiles** v) override;
    HResult ClearCache() override
    {
        return Record("ClearCache " + entry_.Id);
    }
    HResult Open() override
    {
        HResult const recorded = Record("Open " + entry_.Id);
        // Record returns E_NOTIMPL when Actions is null, so testing its result first keeps Actions
        // from being dereferenced then. A failing Open is still recorded.
        if (recorded == S_OK && !entry_.Actions->OpenFailure.empty())
        {
            platform::SetErrorInfo({ entry_.Actions->OpenFailure, "QxLib.QxFile", IQxFile::Iid });
            return platform::E_UNEXPECTED;
        }
        return recorded;
    }
    HResult UploadTo(std::string const& machine_id) override
    {
        return Record("UploadTo " + entry_.Id + " " + machine_id);
    }
    HResult get_Attribute(platform::VariantIndex const& index, std::string* v) override
    {
        // A name is tried first, and an unknown name gives "" with S_OK. A negative or
        // out-of-range number, or any other alternative, also gives "" with S_OK.
        auto const* number = std::get_if<std::int32_t>(&index);
        v->clear();
        if (auto const* name = std::get_if<std::string>(&index))
        {
            auto const found = entry_.NamedAttributes.find(*name);
            *v = found == entry_.NamedAttributes.end() ? std::string{} : found->second;
            return S_OK;
        }
        if (number != nullptr && *number >= 0 && static_cast<std::size_t>(*number) < entry_.Attributes.size())
        {
            *v = entry_.Attributes[static_cast<std::size_t>(*number)];
        }
        return S_OK;
    }
    HResult put_Attribute(platform::VariantIndex const& index, std::string const& value) override
    {
        auto const* name = std::get_if<std::string>(&index);
        // Named writes are only recorded, not stored, so get_Attribute keeps returning the
        // NamedAttributes value. Numeric indexes are refused.
        return name == nullptr ? E_NOTIMPL : Record("Attribute " + entry_.Id + " " + *name + "=" + value);
    }
    HResult DownloadPicture(std::string const& path, std::int32_t width, std::int32_t height, bool, bool* result)
        override
    {
        *result = false;
        if (!entry_.Downloads)
        {
            return E_NOTIMPL;
        }
        // The lock is held for the whole call, including the file write, so downloads by entries
        // that share one SampleDownloads run one at a time.
        std::scoped_lock lock{ entry_.Downloads->Mutex };
        entry_.Downloads->Calls.push_back(path + "|" + std::to_string(width) + "x" + std::to_string(height));
        // A failing download is still recorded in Calls, and *result stays false.
        if (!entry_.Downloads->Succeed)
        {
            return S_OK;
        }
        // As the library keeps a thumbnail: outside the junction folder.
        std::string const target = path.empty() ? ThumbnailCopyFileName(entry_.CacheFilename) : path + entry_.Name;
        // The path is joined to the name with no separator added, so a non-empty path must end
        // with one: "/tmp/" and "a.png" give "/tmp/a.png".
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        // The old picture is removed first, so after a failed save no file is left at the target.
        std::filesystem::remove(target);
        QImage picture(4, 2, QImage::Format_RGB32);
        picture.fill(Qt::red);
        if (entry_.Downloads->Picture)
        {
            picture = entry_.Downloads->Picture(entry_.Name);
        }
        // A failed save answers S_OK with *result false and leaves the file times unset.
        if (!picture.save(QString::fromStdString(target), "PNG"))
        {
            return S_OK;
        }
        // Example: a time 10.25 s after the epoch gives an access time of exactly 10 s and a
        // modification time of 10 s plus 250000000 ns. Flooring keeps the nanosecond part
        // non-negative before the epoch: -0.5 s gives -1 s plus 500000000 ns.
        auto const since_epoch = platform::FromDateTime(entry_.LastWriteTime).time_since_epoch();
        auto const seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
        timespec const times[2] = {
            { seconds.count(), 0 },
            { seconds.count(),
              static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count()) },
        };
        ::utimensat(AT_FDCWD, target.c_str(), times, 0);
        *result = true;
        return S_OK;
    }

private:
    // Without Actions, returns E_NOTIMPL and records nothing. The context-menu methods return this
    // result as their own.
    HResult Record(std::string call)
    {
        if (!entry_.Actions)
        {
            return E_NOTIMPL;
        }
        entry_.Actions->Calls.push_back(std::move(call));
        return S_OK;
    }

    SampleEntry entry_;
};

// A fixed list of entries (an entry's siblings).
class SampleEntryList final : public NotImplementedFiles
{
public:
    // Holds its own copy of the entries, so later changes to the source vector are not seen.
    explicit SampleEntryList(std::vector<SampleEntry> entries)
        : entries_(std::move(entries))
    {
    }

    HResult get_Count(std::int32_t* value) override
    {
        *value = static_cast<std::int32_t>(entries_.size());
        return S_OK;
    }
    HResult get_Items(std::int32_t index, IQxFile** value) override
    {
        return ItemAt(entries_, index, value);
    }

private:
    std::vector<SampleEntry> entries_;
};

class SampleMachines final : public NotImplementedMachines
{
public:
    explicit SampleMachines(std::vector<std::pair<std::string, std::string>> machines)
        : machines_(std::move(machines))
    {
    }

    HResult get_Count(std::int32_t* value) override
    {
        *value = static_cast<std::int32_t>(machines_.size());
        return S_OK;
    }
    HResult get_Values(std::int32_t index, std::string* value) override
    {
        return Read(index, value, false);
    }
    HResult get_Names(std::int32_t index, std::string* value) override
    {
        return Read(index, value, true);
    }

private:
    // first holds the MachineID and second the computer name: get_Values reads the first and
    // get_Names the second.
    HResult Read(std::int32_t index, std::string* value, bool machine_id)
    {
        if (index < 0 || static_cast<std::size_t>(index) >= machines_.size())
        {
            return platform::E_INVALIDARG;
        }
        auto const& machine = machines_[static_cast<std::size_t>(index)];
        *value = machine_id ? machine.first : machine.second;
        return S_OK;
    }

    std::vector<std::pair<std::string, std::string>> machines_;
};

// A list read live from the folders object's map, as the library's lists follow its updates.
class SampleFiles final : public NotImplementedFiles
{
public:
    // Lists[id_] uses operator[], so an unknown Id gets an empty list: the count is 0 and every
    // index is refused. Entries added later show on the next call.
    SampleFiles(ComPtr<SampleFolders> folders, std::string id)
        : folders_(std::move(folders))
        , id_(std::move(id))
    {
    }

    HResult get_Count(std::int32_t* value) override
    {
        *value = static_cast<std::int32_t>(folders_->Lists[id_].size());
        return S_OK;
    }

    HResult get_Items(std::int32_t index, IQxFile** value) override
    {
        return ItemAt(folders_->Lists[id_], index, value);
    }

private:
    ComPtr<SampleFolders> folders_;
    std::string id_;
};

HResult SampleFile::get_Siblings(IQxFiles** v)
{
    // Each call copies Siblings into a new fixed list.
    return Hand(ComPtr<IQxFiles>(platform::MakeComObject<SampleEntryList>(entry_.Siblings)), v);
}

HResult SampleFile::get_Files(IQxFiles** v)
{
    // An entry not added through SampleFolders::Add has no Owner and lists no files.
    if (entry_.Owner == nullptr)
    {
        return Hand(ComPtr<IQxFiles>(platform::MakeComObject<SampleEntryList>(std::vector<SampleEntry>{})), v);
    }
    return Hand(
        ComPtr<IQxFiles>(platform::MakeComObject<SampleFiles>(ComPtr<SampleFolders>(entry_.Owner), entry_.Id)),
        v);
}

// The first listed entry that matches, as a file object; null when none does.
template<typename Match>
ComPtr<IQxFile> FindListed(std::map<std::string, std::vector<SampleEntry>> const& lists, Match match)
{
    // The map iterates in key order, so "first" means the lowest list Id, then list position. An
    // entry held in several lists is found in the first of them.
    for (auto const& [list, entries] : lists)
    {
        for (auto const& entry : entries)
        {
            if (match(entry))
            {
                return MakeSampleFile(entry);
            }
        }
    }
    return nullptr;
}

} // namespace

std::vector<std::string> SampleDownloads::Taken()
{
    std::scoped_lock lock{ Mutex };
    // Returns the downloads recorded since the last call and empties Calls, under the same mutex
    // DownloadPicture appends with.
    return std::exchange(Calls, {});
}

SampleEntry FileEntry(std::string name, std::string id, std::int64_t size)
{
    SampleEntry entry;
    entry.Name = std::move(name);
    entry.Id = std::move(id);
    entry.Size = size;
    return entry;
}

SampleEntry DirEntry(std::string name, std::string id)
{
    SampleEntry entry = FileEntry(std::move(name), std::move(id));
    entry.IsDirectory = true;
    return entry;
}

SampleEntry Invisible(SampleEntry entry)
{
    entry.Visible = false;
    return entry;
}

ComPtr<IQxFile> MakeSampleFile(SampleEntry const& entry)
{
    return platform::MakeComObject<SampleFile>(entry);
}

// ---- SampleFolder

HResult SampleFolder::SaveToRegistry()
{
    // Every call is counted, failing ones too.
    ++Saves;
    if (platform::Failed(SaveResult))
    {
        platform::SetErrorInfo({ "Cannot save the folder", "QxLib.QxFolder", IQxFolder::Iid });
    }
    return SaveResult;
}
HResult SampleFolder::SetMatchAttr(std::string const& key, std::string const& value, bool set_reset)
{
    // Each call is recorded, even one that leaves MatchAttr unchanged.
    MatchAttrCalls.push_back(key + "=" + value + (set_reset ? " set" : " reset"));
    // The rules as the library keeps them: "key=value;" each.
    std::string const rule = key + "=" + value + ";";
    // Example: with "a=1;", setting a=1 changes nothing, setting b=2 gives "a=1;b=2;", and
    // resetting a=1 then leaves "b=2;".
    std::size_t const at = MatchAttr.find(rule);
    if (set_reset && at == std::string::npos)
    {
        MatchAttr += rule;
    }
    else if (!set_reset && at != std::string::npos)
    {
        MatchAttr.erase(at, rule.size());
    }
    return S_OK;
}
HResult SampleFolder::get_Attribute(std::int32_t index, std::string* v)
{
    std::size_t start = 0;
    // Steps past one '|' per index. With "a;x|b;y", index 1 starts at 4 and gives "b". Index 2
    // runs out of separators and is refused. "a|" with index 1 starts at the end and is refused as
    // well.
    for (std::int32_t i = 0; i < index && start != std::string::npos; ++i)
    {
        start = Attributes.find('|', start);
        start = start == std::string::npos ? start : start + 1;
    }
    if (index < 0 || start == std::string::npos || start >= Attributes.size())
    {
        return platform::E_INVALIDARG;
    }
    // For the last definition, find gives npos, and substr clamps the count to the string's end.
    std::string const definition = Attributes.substr(start, Attributes.find('|', start) - start);
    *v = definition.substr(0, definition.find(';'));
    return S_OK;
}
HResult SampleFolder::get_Machines(automation::IQxMachines** v)
{
    return Hand(ComPtr<automation::IQxMachines>(platform::MakeComObject<SampleMachines>(Machines)), v);
}

HResult SampleFolder::Logon(std::string const& password, HResult* result)
{
    // The result is the next queued code, or 0 once the queue is empty. Once LoggedOn is true, a
    // later failing code does not reset it.
    LogonPasswords.push_back(password);
    *result = Next(LogonCodes);
    LoggedOn = LoggedOn || *result == 0;
    return S_OK;
}

// ---- SampleFolders

SampleEntry& SampleFolders::Add(std::string const& list, SampleEntry entry)
{
    // Handles count up from 1 within this object, so 0 keeps meaning "no handle" for FileByHandle.
    // The returned reference is valid only until the next Add to the same list, since the vector
    // may reallocate.
    entry.Handle = next_handle_++;
    entry.Owner = this;
    return Lists[list].emplace_back(std::move(entry));
}

HResult SampleFolders::Populate(std::string const& id, IQxFiles** value)
{
    // Counted before the failure check, so failing listings are counted too.
    ++Populates[id];
    HResult const handed = Hand(
        ComPtr<IQxFiles>(platform::MakeComObject<SampleFiles>(ComPtr<SampleFolders>(this), id)),
        value);
    // Hand returns S_OK, so a listing failure still hands out the live list with the success code
    // QX_S_OWNFILESONLY.
    if (auto const failure = ListingFailures.find(id); handed == S_OK && failure != ListingFailures.end())
    {
        platform::SetErrorInfo({ failure->second, "QxLib.QxFolders", IQxFolders::Iid });
        return automation::QX_S_OWNFILESONLY;
    }
    return handed;
}

// Finds nothing for any path.
HResult SampleFolders::FileByPath(std::string const&, IQxFile** value)
{
    *value = nullptr;
    return S_OK;
}

HResult SampleFolders::FileById(std::string const& id, IQxFile** value)
{
    // An empty Id answers null instead of searching, so entries with an empty Id are never found
    // by it.
    if (id.empty())
    {
        *value = nullptr;
        return S_OK;
    }
    return Hand(FindListed(Lists, [&](SampleEntry const& entry) { return entry.Id == id; }), value);
}

HResult SampleFolders::RemoveFolder(std::string const& id)
{
    Removed.push_back(id);
    // Only the root list "" is filtered. Entries without a Folder are kept, and the list is
    // created if it was missing.
    std::erase_if(Lists[""], [&](SampleEntry const& entry) { return entry.Folder && entry.Folder->Id == id; });
    return S_OK;
}

HResult SampleFolders::CancelDownloads(bool, std::string const&)
{
    ++CancelDownloadsCalls;
    return S_OK;
}

HResult SampleFolders::get_JunctionPath(std::string* value)
{
    *value = Junction;
    return S_OK;
}

HResult SampleFolders::PathIsVaskFolder(std::string const&, bool* result)
{
    *result = platform::Succeeded(PathIsVaskFolderResult);
    if (!*result)
    {
        platform::SetErrorInfo({ "Not implemented", "QxLib.QxFolders", IQxFolders::Iid });
    }
    return PathIsVaskFolderResult;
}

HResult SampleFolders::NewVaskFolder(std::string const& name, IQxFolder** value)
{
    NewFolderNames.push_back(name);
    // Once NewFolders is used up, the caller gets null with S_OK. The name is recorded either way.
    return Hand(ComPtr<IQxFolder>(Next(NewFolders)), value);
}

SampleAnswer SampleFolders::Answer(std::deque<SampleAnswer>& answers)
{
    // WhileAsked runs before the answer is taken, so an answer it queues can be the one this call
    // returns.
    if (WhileAsked)
    {
        WhileAsked();
    }
    return Next(answers);
}

HResult SampleFolders::LogonToFolder(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_id,
    bool collaborator,
    std::string const& password,
    std::string const& certificate,
    std::string* msg,
    std::int32_t* result)
{
    // The arguments are recorded before the answer is taken, so every call shows in LogonCalls
    // whatever it returns.
    LogonCalls.push_back({ gw_ip, gw_port, folder_id, collaborator, password, certificate });
    SampleAnswer const answer = Answer(LogonAnswers);
    *msg = answer.Text;
    *result = answer.Code;
    return answer.Result;
}
HResult SampleFolders::FindFolderByName(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_name,
    std::string* folder_id,
    std::int32_t* result)
{
    // A find has no collaborator flag, password or certificate, so those are recorded as false and
    // empty.
    FindCalls.push_back({ gw_ip, gw_port, folder_name, false, "", "" });
    SampleAnswer const answer = Answer(FindAnswers);
    *folder_id = answer.Text;
    *result = answer.Code;
    return answer.Result;
}
HResult SampleFolders::FileByHandle(std::int32_t handle, IQxFile** value)
{
    ++FileByHandleCalls;
    *value = nullptr;
    // Add never gives out 0, so handle 0 answers null with S_OK and no error information.
    if (handle == 0)
    {
        return S_OK;
    }
    if (auto file = FindListed(Lists, [&](SampleEntry const& entry) { return entry.Handle == handle; }))
    {
        return Hand(std::move(file), value);
    }
    // A non-zero handle not found in any list fails with error information.
    platform::SetErrorInfo({ "Invalid file handle", "QxLib.QxFolders", IQxFolders::Iid });
    return platform::E_UNEXPECTED;
}

} // namespace qx::sample
