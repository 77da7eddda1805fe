/*
 * Registers a test component library in the sandboxed registry through its exported entry points,
 * then creates objects from it by class id and by ProgID. It checks the keys written and removed,
 * when the library may unload, how error information crosses from the library, and which codes
 * broken registrations give. Type library registration and the library's exported symbols are
 * checked too. Each test gets its own sandbox and COM initialization from the fixture, so
 * registrations never leak between tests.
 */
#include "platform/class_store.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com_init.h"
#include "platform/error_info.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/support/exported_symbols.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_component.h"

namespace qx::platform
{
namespace
{

using test::CounterClsid;
using test::CounterProgId;
using test::ICounter;

std::filesystem::path const LibraryPath = TEST_COMPONENT_PATH;

// The class key path under SOFTWARE\Classes\CLSID, named by the guid's string form.
std::string ClassKey(Guid const& clsid)
{
    return "SOFTWARE\\Classes\\CLSID\\" + clsid.ToString();
}

// Returns marker strings instead of an empty one, so a failed comparison shows whether the key or
// only its default value was missing.
std::string DefaultString(std::string const& key_path)
{
    auto const key = RegistryKey::OpenReadOnly(key_path);
    return key ? key->ReadString("").ValueOr("<no value>") : "<no key>";
}

// Members are destroyed in reverse order, so the COM initialization ends before the sandbox is
// torn down.
class ClassStoreTest : public ::testing::Test
{
protected:
    void Register()
    {
        ASSERT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::RegisterServer), S_OK);
    }

    test::Sandbox sandbox_;
    ComInitialization initialization_;
};

TEST_F(ClassStoreTest, AnUnregisteredClassCannotBeCreated)
{
    ComPtr<ICounter> counter;
    EXPECT_EQ(CreateInstance(CounterClsid, counter), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(counter);
    // Non-null beforehand, so the check below proves the failing call cleared the out-pointer.
    void* factory = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(GetClassObject(CounterClsid, IClassFactory::Iid, &factory), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(factory, nullptr);
    EXPECT_FALSE(FindRegisteredClass(CounterClsid));
    EXPECT_FALSE(ClassIdFromProgId(CounterProgId));
}

TEST_F(ClassStoreTest, RegisterAndUnregisterRoundTrip)
{
    Register();
    std::string const class_key = ClassKey(CounterClsid);
    EXPECT_EQ(DefaultString(class_key), test::CounterClassName);
    auto const path_in_store = std::filesystem::path(DefaultString(class_key + "\\InprocServer32"));
    EXPECT_TRUE(path_in_store.is_absolute()) << path_in_store;
    // equivalent compares the files themselves, so a differently spelled absolute path to the same
    // library still passes.
    EXPECT_TRUE(std::filesystem::equivalent(path_in_store, LibraryPath)) << path_in_store;
    EXPECT_EQ(
        RegistryKey::OpenReadOnly(class_key + "\\InprocServer32")->ReadString("ThreadingModel").ValueOr({}),
        "Apartment");
    EXPECT_EQ(DefaultString(class_key + "\\ProgID"), CounterProgId);
    EXPECT_EQ(DefaultString(std::string("SOFTWARE\\Classes\\") + CounterProgId), test::CounterClassName);
    EXPECT_EQ(DefaultString(std::string("SOFTWARE\\Classes\\") + CounterProgId + "\\CLSID"), CounterClsid.ToString());

    auto const found = FindRegisteredClass(CounterClsid);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ClassName, test::CounterClassName);
    EXPECT_EQ(found->ThreadingModel, "Apartment");
    EXPECT_EQ(found->ProgId, CounterProgId);
    EXPECT_EQ(ClassIdFromProgId(CounterProgId), CounterClsid);
    // Registering again changes nothing.
    Register();
    // Registering a second time kept the same library path.
    EXPECT_EQ(FindRegisteredClass(CounterClsid)->LibraryPath, found->LibraryPath);

    ASSERT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::UnregisterServer), S_OK);
    EXPECT_FALSE(RegistryKey::OpenReadOnly(class_key));
    EXPECT_FALSE(RegistryKey::OpenReadOnly(std::string("SOFTWARE\\Classes\\") + CounterProgId));
    EXPECT_FALSE(FindRegisteredClass(CounterClsid));
    ComPtr<ICounter> counter;
    EXPECT_EQ(CreateInstance(CounterClsid, counter), REGDB_E_CLASSNOTREG);
    // Unregistering what is not registered is no failure.
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::UnregisterServer), S_OK);
}

TEST_F(ClassStoreTest, EveryCreationMakesANewObject)
{
    Register();
    ComPtr<ICounter> first;
    ComPtr<ICounter> second;
    ASSERT_EQ(CreateInstance(CounterClsid, first), S_OK);
    // The second object is made through the ProgID lookup, which also proves that lookup resolves.
    ASSERT_EQ(CreateInstance(*ClassIdFromProgId(CounterProgId), second), S_OK);
    EXPECT_NE(first.As<IUnknown>(), second.As<IUnknown>());
    std::int32_t total = 0;
    ASSERT_EQ(first->Add(5, &total), S_OK);
    ASSERT_EQ(second->Add(1, &total), S_OK);
    // total is 1, not 6, so the second object's count did not see the first's 5.
    EXPECT_EQ(total, 1);

    // The same object by name through IDispatch; Add's amount is optional (1).
    DispId id = DispIdUnknown;
    // The name is upper case, so IDispatch name lookup ignores case.
    ASSERT_EQ(first->GetIDsOfNames("ADD", &id), S_OK);
    Variant result;
    // Called with no arguments, Add uses its default 1 on the first object: 5 + 1 = 6.
    ASSERT_EQ(first->Invoke(id, DispatchMethod, {}, &result), S_OK);
    EXPECT_EQ(result, Variant{ 6 });
}

TEST_F(ClassStoreTest, TheLibraryCannotUnloadWhileAnObjectLives)
{
    Register();
    ComPtr<ICounter> counter;
    ASSERT_EQ(CreateInstance(CounterClsid, counter), S_OK);
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_FALSE);
    // Any interface of it counts, not only the one it was created for.
    ComPtr<IDispatch> dispatch = counter.As<IDispatch>();
    // Only the IDispatch reference remains, and it still blocks unloading.
    counter.Reset();
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_FALSE);
    dispatch.Reset();
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_OK);

    // A locked factory keeps it loaded too.
    ComPtr<IClassFactory> factory;
    void* raw = nullptr;
    ASSERT_EQ(GetClassObject(CounterClsid, IClassFactory::Iid, &raw), S_OK);
    factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(raw));
    ASSERT_EQ(factory->LockServer(true), S_OK);
    factory.Reset();
    // The factory reference is gone but its lock holds, so unloading is still refused.
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_FALSE);
    ASSERT_EQ(GetClassObject(CounterClsid, IClassFactory::Iid, &raw), S_OK);
    factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(raw));
    ASSERT_EQ(factory->LockServer(false), S_OK);
    // The new factory reference is still held here, so the lock, not the factory's own reference,
    // is what decided.
    EXPECT_EQ(CallLibraryEntry(LibraryPath, LibraryEntry::CanUnloadNow), S_OK);
}

TEST_F(ClassStoreTest, ErrorInformationCrossesFromTheLibrary)
{
    Register();
    ComPtr<ICounter> counter;
    ASSERT_EQ(CreateInstance(CounterClsid, counter), S_OK);
    // Cleared first, so the error read below can only come from the Fail call.
    ClearErrorInfo();
    EXPECT_EQ(counter->Fail("Folder is gone"), E_UNEXPECTED);
    auto const info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Description, "Folder is gone");
    EXPECT_EQ(info->Source, CounterProgId);
    EXPECT_EQ(info->Interface, ICounter::Iid);
}

TEST_F(ClassStoreTest, BrokenRegistrationsFailWithTheirOwnCodes)
{
    // Every case registers the same class id, so each registration replaces the path of the one
    // before.
    auto const register_at = [](Guid const& clsid, std::filesystem::path const& path)
    {
        return RegisterClass({ .Clsid = clsid,
                               .ClassName = "Broken",
                               .LibraryPath = path,
                               .ThreadingModel = "Apartment",
                               .ProgId = {} });
    };
    ComPtr<IUnknown> object;

    // The library does not serve this class.
    ASSERT_TRUE(register_at(test::UnservedClsid, LibraryPath));
    // The library loads but does not serve this class id.
    EXPECT_EQ(CreateInstance(test::UnservedClsid, object), CLASS_E_CLASSNOTAVAILABLE);

    // A library that is gone: the failure says which one, for the caller's error box.
    ClearErrorInfo();
    ASSERT_TRUE(register_at(test::UnservedClsid, sandbox_.Root() / "missing.so"));
    EXPECT_EQ(CreateInstance(test::UnservedClsid, object), CO_E_DLLNOTFOUND);
    auto const gone = GetErrorInfo();
    ASSERT_TRUE(gone);
    EXPECT_NE(gone->Description.find("could not be loaded"), std::string::npos) << gone->Description;
    EXPECT_NE(gone->Description.find((sandbox_.Root() / "missing.so").string()), std::string::npos)
        << gone->Description;

    // A shared library that is no component library.
    auto const runtime = ModuleFilePath(reinterpret_cast<void const*>(&ComInitialize));
    // The module holding ComInitialize must differ from the program file, or the no-entry case
    // below would test the wrong file.
    ASSERT_NE(runtime, ProgramFilePath());
    ClearErrorInfo();
    ASSERT_TRUE(register_at(test::UnservedClsid, runtime));
    EXPECT_EQ(CreateInstance(test::UnservedClsid, object), CO_E_ERRORINDLL);
    auto const no_entry = GetErrorInfo();
    ASSERT_TRUE(no_entry);
    EXPECT_NE(no_entry->Description.find("has no entry point DllGetClassObject"), std::string::npos)
        << no_entry->Description;
    EXPECT_NE(no_entry->Description.find(runtime.string()), std::string::npos) << no_entry->Description;

    // A relative path would be looked up in places nobody chose: neither written nor loaded.
    EXPECT_FALSE(register_at(test::UnservedClsid, "libtest_component.so"));
    // Written past RegisterClass, which refused the relative path, to check that creation refuses
    // it too.
    ASSERT_TRUE(RegistryKey::Open(ClassKey(test::UnservedClsid) + "\\InprocServer32", true)
                    ->WriteString("", "libtest_component.so"));
    ClearErrorInfo();
    EXPECT_EQ(CreateInstance(test::UnservedClsid, object), CO_E_DLLNOTFOUND);
    EXPECT_FALSE(object);
    auto const relative = GetErrorInfo();
    ASSERT_TRUE(relative);
    EXPECT_NE(relative->Description.find("is not named by an absolute path"), std::string::npos)
        << relative->Description;

    // A ProgID is one key name.
    EXPECT_FALSE(RegisterClass({ .Clsid = test::UnservedClsid,
                                 .ClassName = "Broken",
                                 .LibraryPath = LibraryPath,
                                 .ThreadingModel = "Apartment",
                                 .ProgId = "Evil\\CLSID" }));
}

TEST_F(ClassStoreTest, ATypeLibraryVersionGoesAloneAndARegistrationReplacesItsKeys)
{
    Guid const lib_id = MakeGuid("{0A0B0C0D-1111-4222-8333-444444444444}");
    Guid const iid = MakeGuid("{0A0B0C0D-5555-4666-8777-888888888888}");
    std::string const library = "SOFTWARE\\Classes\\TypeLib\\{0A0B0C0D-1111-4222-8333-444444444444}";
    std::string const interface_key = "SOFTWARE\\Classes\\Interface\\{0A0B0C0D-5555-4666-8777-888888888888}";
    // Builds one registration for the same library and interface, varying only the version and the
    // interface help string.
    auto registration = [&](std::string version, std::string help)
    {
        return TypeLibraryRegistration{ .LibId = lib_id,
                                        .Version = std::move(version),
                                        .Locale = 0,
                                        .HelpString = "Lib",
                                        .LibraryPath = "/opt/lib/libthing.so",
                                        .Interfaces = { { iid, "IThing", std::move(help) } } };
    };
    ASSERT_TRUE(RegisterTypeLibrary(registration("1.0", "Old help")));
    // The second version is registered with no help string, and the interface keys written for 1.0
    // are replaced.
    ASSERT_TRUE(RegisterTypeLibrary(registration("2.1", "")));
    EXPECT_EQ(
        RegistryKey::OpenReadOnly(library + "\\2.1\\0\\linux")->ReadString("").ValueOr({}),
        "/opt/lib/libthing.so");
    // The interface belongs to the latest registration, without what the earlier one wrote.
    auto const interface = RegistryKey::OpenReadOnly(interface_key);
    ASSERT_TRUE(interface);
    EXPECT_FALSE(interface->ValueExists("HelpString"));
    EXPECT_EQ(RegistryKey::OpenReadOnly(interface_key + "\\TypeLib")->ReadString("Version").ValueOr({}), "2.1");

    // Removing 1.0 leaves 2.1 and the interface key, which belongs to 2.1.
    EXPECT_TRUE(UnregisterTypeLibrary(registration("1.0", "")));
    EXPECT_FALSE(RegistryKey::OpenReadOnly(library + "\\1.0"));
    EXPECT_TRUE(RegistryKey::OpenReadOnly(library + "\\2.1"));
    EXPECT_TRUE(RegistryKey::OpenReadOnly(interface_key)); // version 2.1's
    EXPECT_TRUE(UnregisterTypeLibrary(registration("2.1", "")));
    EXPECT_FALSE(RegistryKey::OpenReadOnly(library));
    EXPECT_FALSE(RegistryKey::OpenReadOnly(interface_key));
    // Nothing registered: nothing to do.
    EXPECT_TRUE(UnregisterTypeLibrary(registration("2.1", "")));
    // A version that is no key name, or a relative path, is refused.
    EXPECT_FALSE(RegisterTypeLibrary(registration("1.0\\..", "")));
    auto relative = registration("1.0", "");
    relative.LibraryPath = "libthing.so";
    EXPECT_FALSE(RegisterTypeLibrary(relative));
}

TEST_F(ClassStoreTest, TheLibraryExportsOnlyItsFourEntryPoints)
{
    // Exactly these four names are exported, no more.
    EXPECT_EQ(
        test::ExportedSymbols(LibraryPath),
        (std::set<std::string>{ "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer" }));
}

} // namespace
} // namespace qx::platform
