// libqxlib.so as a client meets it: registered with its own DllRegisterServer into the sandbox's
// class store, loaded through the class store and asked for objects by class id.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "core/vask_folder.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/connection_point.h"
#include "platform/error_info.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "tests/support/exported_symbols.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

using namespace qx::platform;

// QXLIB_PATH is a build definition. Every registration here points at this path, and the
// registered paths are compared against it.
std::filesystem::path const LibraryPath = QXLIB_PATH;

class EntryPointsTest : public ::testing::Test
{
protected:
    EntryPointsTest()
    {
        // Members are built before the constructor body runs, so the library registers into the
        // sandbox's class store with initialization already done.
        EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::RegisterServer), S_OK);
    }

    // Registers one more class id as served by the library (the internal classes and unknown
    // ones are never registered by the library itself).
    static void RegisterAs(Guid const& clsid)
    {
        // A failing ASSERT in this static helper returns only from the helper. The registration
        // has no ProgId, so only the class id can reach the library.
        ASSERT_TRUE(RegisterClass({ .Clsid = clsid,
                                    .ClassName = "Extra",
                                    .LibraryPath = LibraryPath,
                                    .ThreadingModel = "Apartment",
                                    .ProgId = {} }));
    }

    // Declared first, so the sandbox outlives initialization_, which is destroyed before it.
    test::Sandbox sandbox_;
    ComInitialization initialization_;
};

TEST_F(EntryPointsTest, RegistrationWritesTheCreatableClassOnlyAndUnregistrationRemovesIt)
{
    auto const registered = FindRegisteredClass(CLSID_QxFolders);
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->LibraryPath, LibraryPath);
    EXPECT_EQ(registered->ThreadingModel, "Apartment");
    EXPECT_EQ(registered->ProgId, "QxLib.QxFolders");
    EXPECT_EQ(ClassIdFromProgId("QxLib.QxFolders"), CLSID_QxFolders);
    // The library serves these internal class ids, as a later test shows, but its own registration
    // must not write them.
    for (auto const& internal : { CLSID_QxFile, CLSID_QxFiles, CLSID_QxFolder, CLSID_QxMachines })
    {
        EXPECT_FALSE(FindRegisteredClass(internal)) << internal.ToString();
    }

    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::UnregisterServer), S_OK);
    EXPECT_FALSE(FindRegisteredClass(CLSID_QxFolders));
    EXPECT_FALSE(ClassIdFromProgId("QxLib.QxFolders"));
    ComPtr<IQxFolders> folders;
    EXPECT_EQ(CreateInstance(CLSID_QxFolders, folders), REGDB_E_CLASSNOTREG);

    // Registering again after unregistering must succeed and make the class creatable once more.
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::RegisterServer), S_OK);
    EXPECT_EQ(CreateInstance(CLSID_QxFolders, folders), S_OK);
}

TEST_F(EntryPointsTest, RegistrationWritesTheTypeLibraryAndItsInterfacesAndUnregistrationRemovesThem)
{
    std::string const library = "SOFTWARE\\Classes\\TypeLib\\{4BE9EE94-2820-40F2-ACB9-1B498C7A6A00}";
    // Returns nullopt when the key or the named value is missing, so an absent value differs from
    // an empty one. The default empty name reads the key's default value, and a failed read gives
    // an empty string.
    auto const text = [](std::string const& path, std::string_view name = "") -> std::optional<std::string>
    {
        auto const key = RegistryKey::OpenReadOnly(path);
        if (!key || !key->ValueExists(name))
        {
            return std::nullopt;
        }
        return key->ReadString(name).ValueOr({});
    };
    EXPECT_EQ(text(library + "\\1.0"), "QxLib Library");
    EXPECT_EQ(text(library + "\\1.0\\409\\linux"), LibraryPath.string());
    EXPECT_EQ(text(library + "\\1.0\\FLAGS"), "0");
    EXPECT_EQ(text(library + "\\1.0\\HELPDIR"), LibraryPath.parent_path().string());

    struct Interface
    {
        char const* Iid;
        char const* Name;
        std::optional<std::string> HelpString;
    };
    // A nullopt HelpString means the value must be absent, not empty.
    Interface const interfaces[] = {
        { "{CAD5C640-E74E-45AD-B3DE-1E609FB93156}", "IQxFolders", "Dispatch interface for QxFolders Object" },
        { "{9E66D8E7-69BE-4B43-AE53-4FA69A285B48}", "IQxFoldersEvents", "Events interface for QxFolders Object" },
        { "{7E309F24-5FCB-4B5B-AA46-32690BF54DDE}", "IQxFile", std::nullopt },
        { "{027EDA13-2694-4A08-92F7-12A43EA65000}", "IQxFiles", std::nullopt },
        { "{BF86B223-FC91-4453-87BE-3671C5AF60CD}", "IQxFolder", "Dispatch interface for IQxFolder Object" },
        { "{4D21FCE2-50FA-4567-9AF2-79C009BCFFD0}", "IQxMachines", std::nullopt },
    };
    auto const key_of = [](Interface const& item)
    {
        return std::string("SOFTWARE\\Classes\\Interface\\") + item.Iid;
    };
    for (auto const& item : interfaces)
    {
        SCOPED_TRACE(item.Name);
        std::string const key = key_of(item);
        EXPECT_EQ(text(key), item.Name);
        EXPECT_EQ(text(key, "HelpString"), item.HelpString);
        EXPECT_EQ(text(key + "\\TypeLib"), "{4BE9EE94-2820-40F2-ACB9-1B498C7A6A00}");
        EXPECT_EQ(text(key + "\\TypeLib", "Version"), "1.0");
        // Every interface gets the same proxy/stub class id.
        EXPECT_EQ(text(key + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
    }
    // The class key carries the creatable class's help string.
    EXPECT_EQ(text("SOFTWARE\\Classes\\CLSID\\{E20B0DF0-6E2F-4FE2-87F7-879D822EF4A0}"), "QxFolders Object");

    // Unregistration removes all of it, but leaves an interface another library has taken over.
    test::OpenKey(key_of(interfaces[3]) + "\\TypeLib").WriteString("", "{11111111-2222-4333-8444-555555555555}");
    // The fourth interface's TypeLib now names another type library, so unregistration must delete
    // every key except that interface's key.
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::UnregisterServer), S_OK);
    EXPECT_FALSE(RegistryKey::OpenReadOnly(library));
    for (auto const& item : interfaces)
    {
        // Compares the Iid pointers. Every Iid in the table differs, so only interfaces[3] itself
        // matches and keeps its key.
        EXPECT_EQ(RegistryKey::OpenReadOnly(key_of(item)).has_value(), item.Iid == interfaces[3].Iid) << item.Name;
    }
}

TEST_F(EntryPointsTest, EveryCreationMakesADistinctObject)
{
    ComPtr<IQxFolders> first;
    ComPtr<IQxFolders> second;
    ASSERT_EQ(CreateInstance(CLSID_QxFolders, first), S_OK);
    ASSERT_EQ(CreateInstance(CLSID_QxFolders, second), S_OK);
    EXPECT_NE(first.Get(), second.Get());
    // Comparing IUnknown checks object identity, not just the pointer to the requested interface.
    EXPECT_NE(first.As<IUnknown>(), second.As<IUnknown>());
    // Its event interface is a source, not an interface of the object.
    EXPECT_TRUE(first.As<IConnectionPointContainer>());
    EXPECT_FALSE(first.As<IQxFoldersEvents>());
}

TEST_F(EntryPointsTest, AClassIdTheLibraryDoesNotServeIsNotAvailable)
{
    // A fresh GUID is registered as served by the library. Loading the library succeeds, but the
    // library refuses the class, and the output pointer stays empty.
    Guid const unknown = *Guid::Parse(NewGuidText());
    RegisterAs(unknown);
    ComPtr<IQxFolders> folders;
    EXPECT_EQ(CreateInstance(unknown, folders), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(folders);
}

TEST_F(EntryPointsTest, TheInternalClassesMakeObjectsWithNothingBehindThem)
{
    RegisterAs(CLSID_QxFile);
    ComPtr<IQxFile> file;
    ASSERT_EQ(CreateInstance(CLSID_QxFile, file), S_OK);
    std::string name = "stale";
    // name starts as "stale" to show the failing getter still clears it. The error info names the
    // class's ProgId-style source and the interface.
    EXPECT_EQ(file->get_name(&name), E_UNEXPECTED);
    EXPECT_EQ(name, "");
    auto const error = GetErrorInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Source, "QxLib.QxFile");
    EXPECT_EQ(error->Interface, IQxFile::Iid);
}

TEST_F(EntryPointsTest, TheLibraryCannotUnloadWhileAnyOfItsObjectsLives)
{
    {
        // The braces end the key object before the library reads the share. The share gives
        // Populate a root entry to hand out.
        auto shares = test::OpenKey(ShareKeyPath("{AAAAAAAA-0000-4000-8000-00000000000A}"));
        shares.WriteString("Name", "Held");
        shares.WriteString("Host", "127.0.0.1");
    }
    ComPtr<IQxFolders> folders;
    ASSERT_EQ(CreateInstance(CLSID_QxFolders, folders), S_OK);
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_FALSE);

    ComPtr<IQxFiles> list;
    ASSERT_EQ(folders->Populate("", list.Put()), S_OK);
    ComPtr<IQxFile> root;
    ASSERT_EQ(list->get_Items(0, root.Put()), S_OK);
    ASSERT_TRUE(root);
    folders.Reset();
    list.Reset();
    // With the folders and list objects released, the one file object still keeps the library from
    // unloading. Every live object counts, not just the one that was created directly.
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_FALSE); // the file holds it

    root.Reset();
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_OK);
}

TEST_F(EntryPointsTest, TheLibraryExportsOnlyItsFourEntryPoints)
{
    // Set equality: the library must export exactly these four names and nothing else.
    EXPECT_EQ(
        test::ExportedSymbols(LibraryPath),
        (std::set<std::string>{ "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer" }));
}

} // namespace
} // namespace qx::automation
