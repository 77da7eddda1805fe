/*
 * Fakes of the library's automation objects for the explorer tests, answering from plain fields
 * and lists a test fills in. FakeFolders keeps named lists of FakeEntry values: Add stamps each
 * entry with a handle and an owner, and Populate or an entry's get_Files hands out FakeFiles lists
 * that read those lists live on every call. FakeFile answers from its own copy of one entry; its
 * actions append text to the call log of the entry's Actions object, and DownloadPicture writes a
 * real PNG. Logon, folder lookups and new folders take queued answers through Next, and WhileAsked
 * lets a test act while one of these calls is in progress.
 */
#include "tests/explorer/fake_qxlib.h"

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <QImage>

#include "core/shellutils.h"
#include "platform/datetime.h"
#include "platform/error_info.h"

namespace qx::test
{

using automation::IQxFile;
using automation::IQxFiles;
using automation::IQxFolder;
using automation::IQxFolders;
using platform::E_NOTIMPL;
using platform::S_OK;

namespace
{

// Moves the one reference out of the ComPtr into *out, so the caller owns it. Always S_OK, also
// when the object is null: get_VaskFolder on an entry without a Folder yields a null folder with
// S_OK.
template<typename I>
HResult Hand(ComPtr<I> object, I** out)
{
    *out = object.Detach();
    return S_OK;
}

// The next queued answer of a test, or the default one once the queue is empty.
template<typename T>
T Next(std::deque<T>& queue)
{
    // Answers come out in queue order; every call after the last queued answer gets a
    // value-initialized T.
    if (queue.empty())
    {
        return T{};
    }
    T next = std::move(queue.front());
    queue.pop_front();
    return next;
}

// The explorer calls the members directly: dispatch answers E_NOTIMPL.
template<typename Interface>
class FakeObject : public platform::ComObject<Interface>
{
public:
    HResult GetIDsOfNames(std::string_view, platform::DispId*) override
    {
        return E_NOTIMPL;
    }
    HResult Invoke(platform::DispId, platform::InvokeFlags, std::span<platform::Variant const>, platform::Variant*)
        override
    {
        return E_NOTIMPL;
    }
};

// The entry is copied in, so later edits to FakeFolders::Lists never reach an existing file
// object. Only objects the entry points to, such as Actions, Downloads and Owner, are shared.
class FakeFile final : public FakeObject<IQxFile>
{
public:
    explicit FakeFile(FakeEntry entry)
        : entry_(std::move(entry))
    {
    }

    HResult get_OverlayIndex(std::int32_t* v) override
    {
        *v = entry_.OverlayIndex;
        return S_OK;
    }
    HResult get_Handle(std::int32_t* v) override
    {
        *v = entry_.Handle;
        return S_OK;
    }
    HResult get_LastWriteTime(double* v) override
    {
        *v = entry_.LastWriteTime;
        return S_OK;
    }
    HResult get_name(std::string* v) override
    {
        *v = entry_.Name;
        return S_OK;
    }
    HResult get_Size(std::int64_t* v) override
    {
        *v = entry_.Size;
        return S_OK;
    }
    HResult get_Id(std::string* v) override
    {
        *v = entry_.Id;
        return S_OK;
    }
    HResult get_Visible(bool* v) override
    {
        *v = entry_.Visible;
        return S_OK;
    }
    HResult get_IsVaskFolder(bool* v) override
    {
        *v = entry_.IsVaskFolder;
        return S_OK;
    }
    HResult get_IsDirectory(bool* v) override
    {
        *v = entry_.IsDirectory;
        return S_OK;
    }
    HResult get_VaskFolder(IQxFolder** v) override
    {
        return Hand(ComPtr<IQxFolder>(entry_.Folder), v);
    }

    HResult get_RemoteFilename(std::string* v) override
    {
        *v = entry_.RemoteFilename;
        return S_OK;
    }
    HResult get_LocalFilename(std::string*) override
    {
        return E_NOTIMPL;
    }
    HResult get_Attributes(std::int32_t*) override
    {
        return E_NOTIMPL;
    }
    HResult get_CreationTime(double*) override
    {
        return E_NOTIMPL;
    }
    HResult get_LastAccessTime(double*) override
    {
        return E_NOTIMPL;
    }
    HResult get_Local(bool* v) override
    {
        *v = entry_.Local;
        return S_OK;
    }
    HResult get_Cached(bool* v) override
    {
        *v = entry_.Cached;
        return S_OK;
    }
    HResult get_ComputerName(std::string* v) override
    {
        *v = entry_.ComputerName;
        return S_OK;
    }
    HResult get_UserId(std::string* v) override
    {
        *v = entry_.UserId;
        return S_OK;
    }
    HResult get_RelativePath(std::string* v) override
    {
        *v = entry_.RelativePath;
        return S_OK;
    }
    HResult get_FolderPath(std::string*) override
    {
        return E_NOTIMPL;
    }
    HResult get_CachePath(std::string*) override
    {
        return E_NOTIMPL;
    }
    HResult get_HomePath(std::string*) override
    {
        return E_NOTIMPL;
    }
    HResult get_CacheFilename(std::string* v) override
    {
        *v = entry_.CacheFilename;
        return S_OK;
    }
    HResult get_RemoteHomePath(std::string* v) override
    {
        *v = entry_.RemoteHomePath;
        return S_OK;
    }
    HResult get_path(std::string*) override
    {
        return E_NOTIMPL;
    }
    HResult get_Siblings(IQxFiles** v) override;
    // The result is false unless Actions exists. The call is logged as, for example, "Download f1
    // /tmp/out async". Content is written only for a successful synchronous call with an empty
    // path, into CacheFilename after its parent folders are created. Any other download only
    // reports DownloadResult.
    HResult Download(std::string const& path, bool sync, bool* result) override
    {
        *result = false;
        if (!entry_.Actions)
        {
            return E_NOTIMPL;
        }
        Record("Download " + entry_.Id + " " + path + (sync ? " sync" : " async"));
        *result = entry_.Actions->DownloadResult;
        if (*result && sync && path.empty())
        {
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
    HResult get_Pidl(std::vector<std::uint8_t>*) override
    {
        return E_NOTIMPL;
    }
    HResult put_Pidl(std::span<std::uint8_t const>) override
    {
        return E_NOTIMPL;
    }
    HResult get_Parent(IQxFile**) override
    {
        return E_NOTIMPL;
    }
    HResult get_TempFilename(std::string* v) override
    {
        *v = entry_.TempFilename;
        return S_OK;
    }
    HResult get_FolderId(std::string* v) override
    {
        *v = entry_.FolderId;
        return S_OK;
    }
    HResult get_Files(IQxFiles** v) override;
    HResult get_MachineId(std::string* v) override
    {
        *v = entry_.MachineId;
        return S_OK;
    }
    HResult get_Host(std::string*) override
    {
        return E_NOTIMPL;
    }
    HResult get_Port(std::int32_t*) override
    {
        return E_NOTIMPL;
    }
    HResult ClearCache() override
    {
        return Record("ClearCache " + entry_.Id);
    }
    HResult get_Filename(std::string*) override
    {
        return E_NOTIMPL;
    }
    // Record returns S_OK only when Actions exists, and the && then reads OpenFailure only in that
    // case. A failing open is still logged before it sets the error info and returns E_UNEXPECTED.
    HResult Open() override
    {
        HResult const recorded = Record("Open " + entry_.Id);
        if (recorded == S_OK && !entry_.Actions->OpenFailure.empty())
        {
            platform::SetErrorInfo({ entry_.Actions->OpenFailure, "QxLib.QxFile", IQxFile::Iid });
            return platform::E_UNEXPECTED;
        }
        return recorded;
    }
    HResult GetTempPath(bool, std::string*) override
    {
        return E_NOTIMPL;
    }
    HResult UploadTo(std::string const& machine_id) override
    {
        return Record("UploadTo " + entry_.Id + " " + machine_id);
    }
    HResult get_InfoTip(std::string* v) override
    {
        *v = entry_.InfoTip;
        return S_OK;
    }
    // A string index looks up NamedAttributes, and a missing name gives an empty string. An int32
    // index reads Attributes by position. An out-of-range number or any other alternative leaves v
    // empty, still with S_OK.
    HResult get_Attribute(platform::VariantIndex const& index, std::string* v) override
    {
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
        // Only named attributes can be set; the write is just logged as "Attribute <id>
        // <name>=<value>" and changes no attribute.
        return name == nullptr ? E_NOTIMPL : Record("Attribute " + entry_.Id + " " + *name + "=" + value);
    }
    // Each request is logged as "path|WxH" under the mutex before the Succeed check, so refused
    // requests show up in Taken too. When Succeed is false, or the PNG cannot be saved, the result
    // stays false with S_OK.
    HResult DownloadPicture(std::string const& path, std::int32_t width, std::int32_t height, bool, bool* result)
        override
    {
        *result = false;
        if (!entry_.Downloads)
        {
            return E_NOTIMPL;
        }
        std::scoped_lock lock{ entry_.Downloads->Mutex };
        entry_.Downloads->Calls.push_back(path + "|" + std::to_string(width) + "x" + std::to_string(height));
        if (!entry_.Downloads->Succeed)
        {
            return S_OK;
        }
        // As the library keeps a thumbnail: outside the junction folder.
        std::string const target = path.empty() ? ThumbnailCopyFileName(entry_.CacheFilename) : path + entry_.Name;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        // Any earlier file at the target is removed before the new picture is saved there.
        std::filesystem::remove(target);
        QImage picture(4, 2, QImage::Format_RGB32);
        picture.fill(Qt::red);
        // A test's Picture callback, given the entry name, replaces the 4x2 red default.
        if (entry_.Downloads->Picture)
        {
            picture = entry_.Downloads->Picture(entry_.Name);
        }
        if (!picture.save(QString::fromStdString(target), "PNG"))
        {
            return S_OK;
        }
        // The access time is set to whole seconds and the modification time to LastWriteTime with
        // its fraction. For 12.25 s since the epoch, seconds is 12 and the nanosecond part is
        // 250000000.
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
    // Every logged action goes through here; without an Actions object nothing is logged and the
    // action reports E_NOTIMPL.
    HResult Record(std::string call)
    {
        if (!entry_.Actions)
        {
            return E_NOTIMPL;
        }
        entry_.Actions->Calls.push_back(std::move(call));
        return S_OK;
    }

    FakeEntry entry_;
};

// A fixed list of entries (an entry's siblings).
class FakeEntryList final : public FakeObject<IQxFiles>
{
public:
    explicit FakeEntryList(std::vector<FakeEntry> entries)
        : entries_(std::move(entries))
    {
    }

    HResult get_Count(std::int32_t* value) override
    {
        *value = static_cast<std::int32_t>(entries_.size());
        return S_OK;
    }
    // Each call builds a new file object from a copy of the entry at that index.
    HResult get_Items(std::int32_t index, IQxFile** value) override
    {
        if (index < 0 || static_cast<std::size_t>(index) >= entries_.size())
        {
            return platform::E_INVALIDARG;
        }
        return Hand(MakeFakeFile(entries_[static_cast<std::size_t>(index)]), value);
    }

private:
    std::vector<FakeEntry> entries_;
};

// Each pair is a machine id and a display name: get_Values reads the first, get_Names the second.
class FakeMachines final : public FakeObject<automation::IQxMachines>
{
public:
    explicit FakeMachines(std::vector<std::pair<std::string, std::string>> machines)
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
class FakeFiles final : public FakeObject<IQxFiles>
{
public:
    FakeFiles(ComPtr<FakeFolders> folders, std::string id)
        : folders_(std::move(folders))
        , id_(std::move(id))
    {
    }

    // Lists[id_] inserts an empty list for an unknown id, so such a list counts 0 rather than
    // failing. The held ComPtr keeps the folders object alive as long as the list.
    HResult get_Count(std::int32_t* value) override
    {
        *value = static_cast<std::int32_t>(folders_->Lists[id_].size());
        return S_OK;
    }

    HResult get_Items(std::int32_t index, IQxFile** value) override
    {
        // The list is looked up again on each call, so entries added since the last call are
        // reachable by index.
        auto const& list = folders_->Lists[id_];
        if (index < 0 || static_cast<std::size_t>(index) >= list.size())
        {
            return platform::E_INVALIDARG;
        }
        return Hand(MakeFakeFile(list[static_cast<std::size_t>(index)]), value);
    }

private:
    ComPtr<FakeFolders> folders_;
    std::string id_;
};

// The siblings are a fixed copy taken at this call, unlike the live lists from get_Files.
HResult FakeFile::get_Siblings(IQxFiles** v)
{
    return Hand(ComPtr<IQxFiles>(platform::MakeComObject<FakeEntryList>(entry_.Siblings)), v);
}

HResult FakeFile::get_Files(IQxFiles** v)
{
    // An entry that was never added through FakeFolders::Add has no owner and lists no children.
    if (entry_.Owner == nullptr)
    {
        return Hand(ComPtr<IQxFiles>(platform::MakeComObject<FakeEntryList>(std::vector<FakeEntry>{})), v);
    }
    // Yields the same live list as Populate with this entry's Id, but without adding to Populates.
    return Hand(ComPtr<IQxFiles>(platform::MakeComObject<FakeFiles>(ComPtr<FakeFolders>(entry_.Owner), entry_.Id)), v);
}

// The first listed entry that matches, as a file object; null when none does.
template<typename Match>
ComPtr<IQxFile> FindListed(std::map<std::string, std::vector<FakeEntry>> const& lists, Match match)
{
    // The map runs over its lists in key order, and each list in insertion order, so the first
    // match is the one in the earliest-named list.
    for (auto const& [list, entries] : lists)
    {
        for (auto const& entry : entries)
        {
            if (match(entry))
            {
                return MakeFakeFile(entry);
            }
        }
    }
    return nullptr;
}

} // namespace

// Reads and clears the calls in one locked step, so a call logged meanwhile is neither lost nor
// returned twice.
std::vector<std::string> FakeDownloads::Taken()
{
    std::scoped_lock lock{ Mutex };
    return std::exchange(Calls, {});
}

// The remaining fields keep the defaults of FakeEntry.
FakeEntry FileEntry(std::string name, std::string id, std::int32_t size)
{
    FakeEntry entry;
    entry.Name = std::move(name);
    entry.Id = std::move(id);
    entry.Size = size;
    return entry;
}

FakeEntry DirEntry(std::string name, std::string id)
{
    FakeEntry entry = FileEntry(std::move(name), std::move(id));
    entry.IsDirectory = true;
    return entry;
}

// Takes the entry by value and returns the changed copy, so it can wrap FileEntry or DirEntry in
// place.
FakeEntry Invisible(FakeEntry entry)
{
    entry.Visible = false;
    return entry;
}

ComPtr<IQxFile> MakeFakeFile(FakeEntry const& entry)
{
    return platform::MakeComObject<FakeFile>(entry);
}

// ---- FakeFolder

HResult FakeFolder::GetIDsOfNames(std::string_view, platform::DispId*)
{
    return E_NOTIMPL;
}
HResult FakeFolder::Invoke(
    platform::DispId,
    platform::InvokeFlags,
    std::span<platform::Variant const>,
    platform::Variant*)
{
    return E_NOTIMPL;
}
HResult FakeFolder::get_name(std::string* v)
{
    *v = Name;
    return S_OK;
}
HResult FakeFolder::put_name(std::string const& v)
{
    Name = v;
    return S_OK;
}
// Counts every attempt, failing ones too. A failing SaveResult also sets error info before it is
// returned.
HResult FakeFolder::SaveToRegistry()
{
    ++Saves;
    if (platform::Failed(SaveResult))
    {
        platform::SetErrorInfo({ "Cannot save the folder", "QxLib.QxFolder", IQxFolder::Iid });
    }
    return SaveResult;
}
HResult FakeFolder::get_Host(std::string* v)
{
    *v = Host;
    return S_OK;
}
HResult FakeFolder::put_Host(std::string const& v)
{
    Host = v;
    return S_OK;
}
HResult FakeFolder::get_Port(std::int32_t* v)
{
    *v = Port;
    return S_OK;
}
HResult FakeFolder::put_Port(std::int32_t v)
{
    Port = v;
    return S_OK;
}
HResult FakeFolder::get_HomePath(std::string* v)
{
    *v = HomePath;
    return S_OK;
}
HResult FakeFolder::put_HomePath(std::string const& v)
{
    HomePath = v;
    return S_OK;
}
HResult FakeFolder::get_WorkflowFolder(bool* v)
{
    *v = WorkflowFolder;
    return S_OK;
}
HResult FakeFolder::put_WorkflowFolder(bool v)
{
    WorkflowFolder = v;
    return S_OK;
}
HResult FakeFolder::get_FolderOwner(bool* v)
{
    *v = FolderOwner;
    return S_OK;
}
HResult FakeFolder::put_FolderOwner(bool v)
{
    FolderOwner = v;
    return S_OK;
}
HResult FakeFolder::get_Attributes(std::string* v)
{
    *v = Attributes;
    return S_OK;
}
HResult FakeFolder::put_Attributes(std::string const& v)
{
    Attributes = v;
    return S_OK;
}
HResult FakeFolder::get_PassivePassword(std::string* v)
{
    *v = PassivePassword;
    return S_OK;
}
HResult FakeFolder::put_PassivePassword(std::string const& v)
{
    PassivePassword = v;
    return S_OK;
}
HResult FakeFolder::get_ActivePassword(std::string* v)
{
    *v = ActivePassword;
    return S_OK;
}
HResult FakeFolder::put_ActivePassword(std::string const& v)
{
    ActivePassword = v;
    return S_OK;
}
HResult FakeFolder::get_LocalPaths(std::string* v)
{
    *v = LocalPaths;
    return S_OK;
}
HResult FakeFolder::put_LocalPaths(std::string const& v)
{
    LocalPaths = v;
    return S_OK;
}
HResult FakeFolder::get_UseEncryption(bool* v)
{
    *v = UseEncryption;
    return S_OK;
}
HResult FakeFolder::put_UseEncryption(bool v)
{
    UseEncryption = v;
    return S_OK;
}
HResult FakeFolder::get_ActiveLogonMethod(std::int32_t* v)
{
    *v = ActiveLogonMethod;
    return S_OK;
}
HResult FakeFolder::put_ActiveLogonMethod(std::int32_t v)
{
    ActiveLogonMethod = v;
    return S_OK;
}
HResult FakeFolder::get_PassiveLogonMethod(std::int32_t* v)
{
    *v = PassiveLogonMethod;
    return S_OK;
}
HResult FakeFolder::put_PassiveLogonMethod(std::int32_t v)
{
    PassiveLogonMethod = v;
    return S_OK;
}
HResult FakeFolder::get_Id(std::string* v)
{
    *v = Id;
    return S_OK;
}
HResult FakeFolder::get_MatchAttr(std::string* v)
{
    *v = MatchAttr;
    return S_OK;
}
HResult FakeFolder::put_MatchAttr(std::string const& v)
{
    MatchAttr = v;
    return S_OK;
}
// Each call is logged as "key=value set" or "key=value reset". MatchAttr is then kept as
// "key=value;" rules. With "a=1;", setting b=2 gives "a=1;b=2;", and setting a=1 again changes
// nothing. Resetting a=1 then leaves "b=2;".
HResult FakeFolder::SetMatchAttr(std::string const& key, std::string const& value, bool set_reset)
{
    MatchAttrCalls.push_back(key + "=" + value + (set_reset ? " set" : " reset"));
    // The rules as the library keeps them: "key=value;" each.
    std::string const rule = key + "=" + value + ";";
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
// Attributes holds '|'-separated definitions, and the result is the part of one before its first
// ';'. For "Owner;text|Due;date", index 1 starts at 11 and yields "Due". An index past the last
// definition, a trailing '|', an empty string or a negative index gives E_INVALIDARG.
HResult FakeFolder::get_Attribute(std::int32_t index, std::string* v)
{
    std::size_t start = 0;
    for (std::int32_t i = 0; i < index && start != std::string::npos; ++i)
    {
        start = Attributes.find('|', start);
        start = start == std::string::npos ? start : start + 1;
    }
    if (index < 0 || start == std::string::npos || start >= Attributes.size())
    {
        return platform::E_INVALIDARG;
    }
    std::string const definition = Attributes.substr(start, Attributes.find('|', start) - start);
    *v = definition.substr(0, definition.find(';'));
    return S_OK;
}
HResult FakeFolder::get_Machines(automation::IQxMachines** v)
{
    return Hand(ComPtr<automation::IQxMachines>(platform::MakeComObject<FakeMachines>(Machines)), v);
}
HResult FakeFolder::get_PassivePolicyAccess(std::int32_t* v)
{
    *v = PassivePolicyAccess;
    return S_OK;
}
HResult FakeFolder::put_PassivePolicyAccess(std::int32_t v)
{
    PassivePolicyAccess = v;
    return S_OK;
}
HResult FakeFolder::get_ActivePolicyAccess(std::int32_t* v)
{
    *v = ActivePolicyAccess;
    return S_OK;
}
HResult FakeFolder::put_ActivePolicyAccess(std::int32_t v)
{
    ActivePolicyAccess = v;
    return S_OK;
}
HResult FakeFolder::get_Hosts(std::string* v)
{
    *v = Hosts;
    return S_OK;
}
HResult FakeFolder::put_Hosts(std::string const& v)
{
    Hosts = v;
    return S_OK;
}

// Each password is kept in order. Once any answer equals 0, LoggedOn stays true even if later
// codes fail.
HResult FakeFolder::Logon(std::string const& password, HResult* result)
{
    LogonPasswords.push_back(password);
    *result = Next(LogonCodes);
    LoggedOn = LoggedOn || *result == 0;
    return S_OK;
}

HResult FakeFolder::get_LoggedOn(bool* v)
{
    *v = LoggedOn;
    return S_OK;
}

// ---- FakeFolders

FakeEntry& FakeFolders::Add(std::string const& list, FakeEntry entry)
{
    entry.Handle = next_handle_++;
    entry.Owner = this;
    return Lists[list].emplace_back(std::move(entry));
}

HResult FakeFolders::GetIDsOfNames(std::string_view, platform::DispId*)
{
    return E_NOTIMPL;
}
HResult FakeFolders::Invoke(
    platform::DispId,
    platform::InvokeFlags,
    std::span<platform::Variant const>,
    platform::Variant*)
{
    return E_NOTIMPL;
}

// Counts the requests per id. The returned list reads Lists[id] live, so entries added after this
// call appear in it.
HResult FakeFolders::Populate(std::string const& id, IQxFiles** value)
{
    ++Populates[id];
    return Hand(ComPtr<IQxFiles>(platform::MakeComObject<FakeFiles>(ComPtr<FakeFolders>(this), id)), value);
}

// Paths are never resolved: the file is always null, with S_OK.
HResult FakeFolders::FileByPath(std::string const&, IQxFile** value)
{
    *value = nullptr;
    return S_OK;
}

// An empty id gives null without a search. Otherwise this returns the first entry with that Id
// across all lists, and null with S_OK when none matches.
HResult FakeFolders::FileById(std::string const& id, IQxFile** value)
{
    if (id.empty())
    {
        *value = nullptr;
        return S_OK;
    }
    return Hand(FindListed(Lists, [&](FakeEntry const& entry) { return entry.Id == id; }), value);
}

// The id is logged even when nothing matches. Only root-list ("") entries whose Folder has this Id
// are dropped; other lists keep theirs.
HResult FakeFolders::RemoveFolder(std::string const& id)
{
    Removed.push_back(id);
    std::erase_if(Lists[""], [&](FakeEntry const& entry) { return entry.Folder && entry.Folder->Id == id; });
    return S_OK;
}
HResult FakeFolders::Lock(std::string const&)
{
    return E_NOTIMPL;
}
HResult FakeFolders::Unlock(std::string const&)
{
    return E_NOTIMPL;
}

HResult FakeFolders::CancelDownloads(bool, std::string const&)
{
    ++CancelDownloadsCalls;
    return S_OK;
}

HResult FakeFolders::get_JunctionPath(std::string* value)
{
    *value = Junction;
    return S_OK;
}

// The answer mirrors whether PathIsVaskFolderResult succeeds; a failing code also sets error info
// and is returned as the call's result.
HResult FakeFolders::PathIsVaskFolder(std::string const&, bool* result)
{
    *result = platform::Succeeded(PathIsVaskFolderResult);
    if (!*result)
    {
        platform::SetErrorInfo({ "Not implemented", "QxLib.QxFolders", IQxFolders::Iid });
    }
    return PathIsVaskFolderResult;
}

HResult FakeFolders::PathInVaskFolder(std::string const&, bool*)
{
    return E_NOTIMPL;
}
// Names are logged in order. Once the queue is empty, the folder handed back is null, with S_OK.
HResult FakeFolders::NewVaskFolder(std::string const& name, IQxFolder** value)
{
    NewFolderNames.push_back(name);
    return Hand(ComPtr<IQxFolder>(Next(NewFolders)), value);
}
HResult FakeFolders::LogonToFolder(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_id,
    bool collaborator,
    std::string const& password,
    std::string const& certificate,
    std::string* msg,
    std::int32_t* result)
{
    // WhileAsked runs after the call is logged and before the answer is taken, so a test can act
    // while the explorer waits on this call.
    LogonCalls.push_back({ gw_ip, gw_port, folder_id, collaborator, password, certificate });
    if (WhileAsked)
    {
        WhileAsked();
    }
    FakeAnswer const answer = Next(LogonAnswers);
    *msg = answer.Text;
    *result = answer.Code;
    return answer.Result;
}
HResult FakeFolders::FindFolderByName(
    std::string const& gw_ip,
    std::int32_t gw_port,
    std::string const& folder_name,
    std::string* folder_id,
    std::int32_t* result)
{
    // Uses the same record shape as LogonToFolder, with collaborator false and empty password and
    // certificate.
    FindCalls.push_back({ gw_ip, gw_port, folder_name, false, "", "" });
    if (WhileAsked)
    {
        WhileAsked();
    }
    FakeAnswer const answer = Next(FindAnswers);
    *folder_id = answer.Text;
    *result = answer.Code;
    return answer.Result;
}
// Every call is counted. Handle 0 gives null with S_OK and no search. A handle not found in any
// list sets error info and returns E_UNEXPECTED.
HResult FakeFolders::FileByHandle(std::int32_t handle, IQxFile** value)
{
    ++FileByHandleCalls;
    *value = nullptr;
    if (handle == 0)
    {
        return S_OK;
    }
    if (auto file = FindListed(Lists, [&](FakeEntry const& entry) { return entry.Handle == handle; }))
    {
        return Hand(std::move(file), value);
    }
    platform::SetErrorInfo({ "Invalid file handle", "QxLib.QxFolders", IQxFolders::Iid });
    return platform::E_UNEXPECTED;
}

} // namespace qx::test
