// libqxlib.so as a client meets it: registered with its own DllRegisterServer into the sandbox's
// class store, loaded through the class store and asked for objects by class id.
#include <string>

#include <gtest/gtest.h>

#include "automation/qxlib_interfaces.h"
#include "core/vask_folder.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "platform/connection_point.h"
#include "platform/error_info.h"
#include "platform/identity.h"
#include "tests/support/exported_symbols.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

using namespace qx::platform;

std::filesystem::path const LibraryPath = QXLIB_PATH;

class EntryPointsTest : public ::testing::Test
{
protected:
    EntryPointsTest()
    {
        EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::RegisterServer), S_OK);
    }

    // Registers one more class id as served by the library (the internal classes and unknown
    // ones are never registered by the library itself).
    static void RegisterAs(Guid const& clsid)
    {
        ASSERT_TRUE(RegisterClass({ .Clsid = clsid,
                                    .ClassName = "Extra",
                                    .LibraryPath = LibraryPath,
                                    .ThreadingModel = "Apartment",
                                    .ProgId = {} }));
    }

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
    for (auto const& internal : { CLSID_QxFile, CLSID_QxFiles, CLSID_QxFolder, CLSID_QxMachines })
    {
        EXPECT_FALSE(FindRegisteredClass(internal)) << internal.ToString();
    }

    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::UnregisterServer), S_OK);
    EXPECT_FALSE(FindRegisteredClass(CLSID_QxFolders));
    EXPECT_FALSE(ClassIdFromProgId("QxLib.QxFolders"));
    ComPtr<IQxFolders> folders;
    EXPECT_EQ(CreateInstance(CLSID_QxFolders, folders), REGDB_E_CLASSNOTREG);

    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::RegisterServer), S_OK);
    EXPECT_EQ(CreateInstance(CLSID_QxFolders, folders), S_OK);
}

TEST_F(EntryPointsTest, EveryCreationMakesADistinctObject)
{
    ComPtr<IQxFolders> first;
    ComPtr<IQxFolders> second;
    ASSERT_EQ(CreateInstance(CLSID_QxFolders, first), S_OK);
    ASSERT_EQ(CreateInstance(CLSID_QxFolders, second), S_OK);
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_NE(first.As<IUnknown>(), second.As<IUnknown>());
    // Its event interface is a source, not an interface of the object.
    EXPECT_TRUE(first.As<IConnectionPointContainer>());
    EXPECT_FALSE(first.As<IQxFoldersEvents>());
}

TEST_F(EntryPointsTest, AClassIdTheLibraryDoesNotServeIsNotAvailable)
{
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
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_FALSE); // the file holds it

    root.Reset();
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_OK);
}

TEST_F(EntryPointsTest, TheLibraryExportsOnlyItsFourEntryPoints)
{
    EXPECT_EQ(
        test::ExportedSymbols(LibraryPath),
        (std::set<std::string>{ "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer" }));
}

} // namespace
} // namespace qx::automation
