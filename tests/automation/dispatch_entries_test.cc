// Every member of every interface of libqxlib.so called by name through IDispatch, as a
// late-bound client calls them: the names resolve (ignoring case) to the DISPIDs of the type
// library, and each call is accepted with its parameters and defaults.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/qx_file.h"
#include "automation/qxlib_interfaces.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/dispatch.h"
#include "platform/error_info.h"
#include "tests/support/file_model.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

using namespace qx::platform;

std::filesystem::path const LibraryPath = QXLIB_PATH;
constexpr char const* FolderId = "{AAAAAAAA-0000-4000-8000-00000000000A}";
constexpr char const* MachineId = "{BBBBBBBB-0000-4000-8000-00000000000B}";

// One late-bound call: the name as a client writes it, the DISPID the type library must give it,
// how it is invoked, its arguments, and the HRESULT it must return.
struct Call
{
    std::string_view Name;
    DispId Id;
    InvokeFlags Flags;
    std::vector<Variant> Args;
    HResult Expected = S_OK;
};

constexpr InvokeFlags Method = DispatchMethod;
constexpr InvokeFlags Get = DispatchPropertyGet;
constexpr InvokeFlags Put = DispatchPropertyPut;

// Each table lists calls in the order RunAll makes them. Later entries may rely on earlier ones,
// and the test reads the results by position.
std::vector<Call> const FoldersCalls = {
    { "Populate", 201, Method, { std::string(FolderId) } },
    { "FileByPath", 202, Method, { std::string("/nowhere") } },
    { "FileById", 203, Method, { std::string("{00000000-0000-4000-8000-000000000000}") } },
    { "RemoveFolder", 204, Method, { std::string("{00000000-0000-4000-8000-000000000000}") } },
    { "Lock", 205, Method, { std::string("test") } },
    { "Unlock", 206, Method, { std::string("test") } },
    { "CancelDownloads", 207, Method, {} },
    { "JunctionPath", 208, Get, {} },
    { "PathIsVaskFolder", 210, Method, { std::string("/") } },
    { "PathInVaskFolder", 211, Method, { std::string("/") } },
    { "NewVaskFolder", 212, Method, { std::string("New") } },
    { "LogonToFolder",
      213,
      Method,
      { std::string("127.0.0.1"), 1, std::string(FolderId), false, std::string(), std::string() } },
    { "FindFolderByName", 214, Method, { std::string("127.0.0.1"), 1, std::string("Name") } },
    { "FileByHandle", 209, Method, { 0 } },
};

// Items has DISPID 0, the default member, so a client may index the list without naming it.
std::vector<Call> const FilesCalls = {
    { "Count", 201, Get, {} },
    { "Items", 0, Get, { 0 } },
};

std::vector<Call> const FileCalls = {
    { "RemoteFilename", 203, Get, {} },
    { "LocalFilename", 204, Get, {} },
    { "OverlayIndex", 205, Get, {} },
    { "Handle", 206, Get, {} },
    { "Attributes", 201, Get, {} },
    { "CreationTime", 202, Get, {} },
    { "LastAccessTime", 207, Get, {} },
    { "LastWriteTime", 208, Get, {} },
    { "name", 209, Get, {} },
    { "Local", 210, Get, {} },
    { "Cached", 211, Get, {} },
    { "ComputerName", 212, Get, {} },
    { "UserId", 213, Get, {} },
    { "RelativePath", 214, Get, {} },
    { "FolderPath", 215, Get, {} },
    { "CachePath", 216, Get, {} },
    { "HomePath", 217, Get, {} },
    { "CacheFilename", 218, Get, {} },
    { "RemoteHomePath", 219, Get, {} },
    { "Size", 220, Get, {} },
    { "path", 221, Get, {} },
    { "Id", 222, Get, {} },
    { "Siblings", 224, Get, {} },
    { "Download", 223, Method, {} },
    { "LocalPathCount", 225, Get, {} },
    { "LocalPath", 226, Get, { 0 } },
    { "Pidl", 227, Put, { std::string("\x01\x00\x02", 3) } },
    { "Pidl", 227, Get, {} },
    { "Visible", 228, Get, {} },
    { "IsVaskFolder", 229, Get, {} },
    { "Parent", 230, Get, {} },
    { "TempFilename", 231, Get, {} },
    { "IsDirectory", 232, Get, {} },
    { "FolderId", 233, Get, {} },
    { "Files", 234, Get, {} },
    { "MachineId", 235, Get, {} },
    { "Host", 236, Get, {} },
    { "Port", 237, Get, {} },
    { "ClearCache", 238, Method, {} },
    { "Filename", 239, Get, {} },
    { "Open", 241, Method, {} },
    { "GetTempPath", 242, Method, {} },
    { "VaskFolder", 240, Get, {} },
    { "UploadTo", 243, Method, { std::string(MachineId) } },
    { "InfoTip", 244, Get, {} },
    { "Attribute", 245, Get, { std::string("Genre") } },
    // The folder has no attribute definitions yet: position 0 names none.
    { "Attribute", 245, Put, { 0, std::string("Rock") }, E_UNEXPECTED },
    { "Attribute", 245, Put, { std::string("Genre"), std::string("Rock") } },
    { "DownloadPicture", 246, Method, {} },
};

// Each put is followed by its get, so the test can check what comes back; SaveToRegistry comes
// last, after every put.
std::vector<Call> const FolderCalls = {
    { "name", 201, Put, { std::string("Shared") } },
    { "name", 201, Get, {} },
    { "Host", 203, Put, { std::string("127.0.0.1") } },
    { "Host", 203, Get, {} },
    { "Port", 204, Put, { 3215 } },
    { "Port", 204, Get, {} },
    { "HomePath", 205, Put, { std::string() } },
    { "HomePath", 205, Get, {} },
    { "WorkflowFolder", 206, Put, { true } },
    { "WorkflowFolder", 206, Get, {} },
    { "FolderOwner", 207, Put, { false } },
    { "FolderOwner", 207, Get, {} },
    { "Attributes", 208, Put, { std::string("Genre;Rock;Pop|") } },
    { "Attributes", 208, Get, {} },
    { "PassivePassword", 209, Put, { std::string("browse") } },
    { "PassivePassword", 209, Get, {} },
    { "ActivePassword", 210, Put, { std::string("collaborate") } },
    { "ActivePassword", 210, Get, {} },
    { "LocalPaths", 213, Put, { std::string() } },
    { "LocalPaths", 213, Get, {} },
    { "UseEncryption", 214, Put, { false } },
    { "UseEncryption", 214, Get, {} },
    { "ActiveLogonMethod", 215, Put, { 1 } },
    { "ActiveLogonMethod", 215, Get, {} },
    { "PassiveLogonMethod", 216, Put, { 2 } },
    { "PassiveLogonMethod", 216, Get, {} },
    { "Id", 217, Get, {} },
    { "MatchAttr", 218, Put, { std::string("Genre=Rock;") } },
    { "MatchAttr", 218, Get, {} },
    { "SetMatchAttr", 219, Method, { std::string("Genre"), std::string("Pop"), true } },
    { "Attribute", 220, Get, { 0 } },
    { "Machines", 221, Get, {} },
    { "Logon", 222, Method, { std::string() } },
    { "LoggedOn", 223, Get, {} },
    { "PassivePolicyAccess", 211, Put, { 4 } },
    { "PassivePolicyAccess", 211, Get, {} },
    { "ActivePolicyAccess", 212, Put, { 3 } },
    { "ActivePolicyAccess", 212, Get, {} },
    { "Hosts", 224, Put, { std::string("gw.example:3216") } },
    { "Hosts", 224, Get, {} },
    { "SaveToRegistry", 202, Method, {} },
};

std::vector<Call> const MachinesCalls = {
    { "Count", 201, Get, {} },
    // The folder has read no machine's list: any index is out of range.
    { "Values", 202, Get, { 0 }, E_UNEXPECTED },
    { "Names", 203, Get, { 0 }, E_UNEXPECTED },
};

class DispatchEntriesTest : public ::testing::Test
{
protected:
    DispatchEntriesTest()
    {
        // Registers the library's classes so that CreateInstance in the tests can create them.
        EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::RegisterServer), S_OK);
        // One share key with Name, Host and Port: Populate lists this single folder, and its Count
        // is expected to be 1.
        auto share = test::OpenKey(ShareKeyPath(FolderId));
        share.WriteString("Name", "Shared");
        share.WriteString("Host", "127.0.0.1");
        // Nothing listens on port 1: the requests (Logon) ask nobody.
        share.WriteInteger("Port", 1);
        // Open finds no program to start: PATH names an empty directory.
        std::filesystem::create_directories(sandbox_.Root() / "no-programs");
        // PATH is saved only when it is set, so the destructor can put the saved value back.
        if (char const* path = std::getenv("PATH"))
        {
            saved_path_ = path;
        }
        ::setenv("PATH", (sandbox_.Root() / "no-programs").c_str(), 1);
    }

    ~DispatchEntriesTest() override
    {
        ::setenv("PATH", saved_path_.c_str(), 1);
    }

    // Runs every call on Object and gives the results by name.
    static std::vector<Variant> RunAll(IDispatch& object, std::vector<Call> const& calls)
    {
        std::vector<Variant> results;
        for (auto const& call : calls)
        {
            // Names resolve ignoring case.
            std::string upper(call.Name);
            // Upper-casing every name checks that lookup ignores case: the tables use the type
            // library's spelling, and the lookup gets it in capitals.
            for (char& c : upper)
            {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            DispId id = DispIdUnknown;
            EXPECT_EQ(object.GetIDsOfNames(upper, &id), S_OK) << call.Name;
            // The id is checked against the table, and that same id is then used for the call.
            EXPECT_EQ(id, call.Id) << call.Name;
            Variant result;
            HResult const hr = object.Invoke(id, call.Flags, call.Args, &result);
            EXPECT_EQ(hr, call.Expected) << call.Name << " flags " << call.Flags;
            // A failing call must leave error information that GetErrorInfo can return.
            if (Failed(hr))
            {
                auto const error = GetErrorInfo();
                EXPECT_TRUE(error) << call.Name;
            }
            // Results are kept even for failed calls, so results[i] always belongs to calls[i].
            results.push_back(std::move(result));
        }
        return results;
    }

    // Gives an empty pointer when the value holds no IDispatch, so the callers' ASSERT_TRUE
    // catches a result of the wrong type.
    static ComPtr<IDispatch> ObjectOf(Variant const& value)
    {
        auto const* object = std::get_if<ComPtr<IDispatch>>(&value);
        return object != nullptr ? *object : ComPtr<IDispatch>();
    }

    // Declared first, so the sandbox exists before COM is initialised and while the constructor
    // writes the share key, and it is destroyed last.
    test::Sandbox sandbox_;
    ComInitialization initialization_;
    std::string saved_path_;
};

// Walks from the folders object to its files list, then to the root file, its folder and that
// folder's machines, checking every table on each.
TEST_F(DispatchEntriesTest, EveryMemberOfEveryInterfaceAnswersByName)
{
    ComPtr<IQxFolders> created;
    ASSERT_EQ(CreateInstance(CLSID_QxFolders, created), S_OK);
    ComPtr<IDispatch> const folders = created.As<IDispatch>();
    ASSERT_TRUE(folders);

    // Populate of an Id nobody has lists the folders.
    Variant list;
    // Invoked directly by DISPID 201 with an empty string as the Id; the result is the files list
    // of folders.
    ASSERT_EQ(folders->Invoke(201, Method, std::vector<Variant>{ std::string() }, &list), S_OK);
    ComPtr<IDispatch> const files = ObjectOf(list);
    ASSERT_TRUE(files);
    auto const files_results = RunAll(*files, FilesCalls);
    // One folder: the one whose share key the fixture wrote.
    EXPECT_EQ(files_results[0], Variant(1));
    ComPtr<IDispatch> const root = ObjectOf(files_results[1]);
    ASSERT_TRUE(root);

    RunAll(*folders, FoldersCalls);
    // FileCalls run before FolderCalls. The Attribute put at position 0 therefore expects
    // E_UNEXPECTED, because FolderCalls has not yet set Attributes.
    auto const file_results = RunAll(*root, FileCalls);
    // Indexes count the entries of FileCalls from 0; the Pidl get at 27 comes right after its put
    // at 26.
    EXPECT_EQ(file_results[8], Variant(std::string("Shared"))); // name
    EXPECT_EQ(file_results[21], Variant(std::string(FolderId))); // Id
    EXPECT_EQ(file_results[27], Variant(std::string("\x01\x00\x02", 3))); // Pidl as put

    // Index 42 holds the VaskFolder get, the folder object behind the root entry.
    ComPtr<IDispatch> const folder = ObjectOf(file_results[42]); // VaskFolder
    ASSERT_TRUE(folder);
    auto const folder_results = RunAll(*folder, FolderCalls);
    // Positions in FolderCalls: 13 is the Attributes get after its put at 12, and 25 is the
    // PassiveLogonMethod get after putting 2.
    EXPECT_EQ(folder_results[13], Variant(std::string("Genre;Rock;Pop|")));
    EXPECT_EQ(folder_results[25], Variant(2));
    // 28 reads MatchAttr after the put of "Genre=Rock;" and expects it back with a second ';'.
    // SetMatchAttr at 29 has not run yet.
    EXPECT_EQ(folder_results[28], Variant(std::string("Genre=Rock;;")));
    // 30 is Attribute at position 0, which after the put at 12 names the first attribute, Genre.
    EXPECT_EQ(folder_results[30], Variant(std::string("Genre")));
    // 39 is the Hosts get after its put at 38.
    EXPECT_EQ(folder_results[39], Variant(std::string("gw.example:3216")));

    // 31 is Machines. With no machine list read, Count gives 0 and the indexed gets of
    // MachinesCalls fail.
    ComPtr<IDispatch> const machines = ObjectOf(folder_results[31]);
    ASSERT_TRUE(machines);
    EXPECT_EQ(RunAll(*machines, MachinesCalls)[0], Variant(0));
}

TEST_F(DispatchEntriesTest, OptionalParametersTakeTheirDefaultsAndItemsIsTheDefaultMember)
{
    ComPtr<IQxFolders> folders;
    ASSERT_EQ(CreateInstance(CLSID_QxFolders, folders), S_OK);
    ComPtr<IQxFiles> list;
    ASSERT_EQ(folders->Populate("", list.Put()), S_OK);
    Variant item;
    // DispIdValue reaches Items as the default member, with index 0 naming the first folder.
    ASSERT_EQ(list->Invoke(DispIdValue, Get, std::vector<Variant>{ 0 }, &item), S_OK);
    EXPECT_TRUE(ObjectOf(item));

    // Too many arguments or a missing required one never reach the member.
    EXPECT_EQ(list->Invoke(0, Get, std::vector<Variant>{}, &item), DISP_E_BADPARAMCOUNT);
    // A string where Items expects an index is refused with DISP_E_TYPEMISMATCH.
    EXPECT_EQ(list->Invoke(0, Get, std::vector<Variant>{ std::string("x") }, &item), DISP_E_TYPEMISMATCH);
    DispId id = 0;
    // A name the type library lacks resolves to no DISPID.
    EXPECT_EQ(list->GetIDsOfNames("NoSuchMember", &id), DISP_E_UNKNOWNNAME);
}

// A client that leaves an optional argument out gets the type library's default. GetTempPath's
// is false: a place of the folder that is not there yet is not made.
TEST(DispatchDefaultsTest, AnArgumentLeftOutTakesItsDefault)
{
    test::Sandbox sandbox;
    auto const home = sandbox.Root() / "home";
    // The folder's home path lies in the sandbox and ends in '/'; Sub is a directory of that
    // folder, wrapped below as a late-bound object.
    auto const folder = test::MakeFolder("Homed", home.string() + "/");
    auto const directory = test::MakeDirectory(folder, "Sub");
    ComPtr<IDispatch> const object = TQxFile::Wrap(directory).As<IDispatch>();
    ASSERT_TRUE(object);
    Variant path;
    // With no argument the default false applies: the result is GetTempDir() and nothing is made
    // under home.
    ASSERT_EQ(object->Invoke(dispid::GetTempPath, Method, std::vector<Variant>{}, &path), S_OK);
    EXPECT_EQ(path, Variant(GetTempDir()));
    EXPECT_FALSE(std::filesystem::exists(home / "Sub"));

    // With true, the folder's own place home/Sub is given and created.
    ASSERT_EQ(object->Invoke(dispid::GetTempPath, Method, std::vector<Variant>{ true }, &path), S_OK);
    EXPECT_EQ(path, Variant((home / "Sub").string()));
    EXPECT_TRUE(std::filesystem::is_directory(home / "Sub"));
}

} // namespace
} // namespace qx::automation
