/*
 * Tests of the shell utility functions: the global id and other values kept in the registry, the
 * port and collaboration settings, folder paths and trailing separators, list-cache file names,
 * hashing and password coding, the seal over a share key, file moves, touches and deletes, time
 * conversion, and thumbnails. Each fixture holds a test::Sandbox, and the tests expect it to give
 * every test a fresh registry and fresh data folders. ForkedChild runs code in a child process and
 * hands back a string result, so races and user switches stay out of the test process. Several
 * tests also check that a read leaves the disk and the registry untouched.
 */
#include "core/shellutils.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "core/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/image.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/support/forked_child.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using test::ForkedChild;

// Each test gets its own sandbox, so the registry starts with no GlobalId value.
class ShellUtilsIdentity : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
};

// The id must be GUID text with no lowercase hex letters. A second call must return the same text,
// and the id must be stored under "GlobalId" in the product key.
TEST_F(ShellUtilsIdentity, GlobalIdIsMadeOnceStoredAndStable)
{
    std::string const id = GetGlobalId();
    EXPECT_TRUE(platform::IsGuidText(id)) << id;
    // Any of 'a' to 'f' would mean lowercase hex, so every hex letter must be uppercase.
    for (char c : id)
    {
        EXPECT_FALSE(c >= 'a' && c <= 'f') << id;
    }
    EXPECT_EQ(GetGlobalId(), id);

    // The key is opened read-only, so a match proves that GetGlobalId itself stored the id.
    auto key = platform::RegistryKey::OpenReadOnly(platform::ProductKeyPath);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("GlobalId").ValueOr(""), id);
}

// The value is written as "globalid", yet it is found and returned as it stands. The test
// therefore expects value names to be matched without regard to case, and an existing id never to
// be replaced.
TEST_F(ShellUtilsIdentity, GlobalIdReadsTheStoredValue)
{
    auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("globalid", "{00000000-1111-4222-8333-444444444444}"));
    EXPECT_EQ(GetGlobalId(), "{00000000-1111-4222-8333-444444444444}");
}

// While the nested sandbox lives, a different id comes back. After its scope ends, the first id
// returns, so the id is not kept in the process between calls.
TEST_F(ShellUtilsIdentity, GlobalIdFollowsTheRegistryOfTheSandbox)
{
    std::string const first = GetGlobalId();
    std::string second;
    {
        test::Sandbox other;
        second = GetGlobalId();
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(GetGlobalId(), first);
}

// An integer under GlobalId makes the call throw EAbort. The later read checks that the integer 7
// is left in place and not overwritten.
TEST_F(ShellUtilsIdentity, GlobalIdOfAnotherTypeAborts)
{
    auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteInteger("GlobalId", 7));
    EXPECT_THROW(GetGlobalId(), EAbort);
    EXPECT_EQ(key->ReadInteger("GlobalId").ValueOr(0), 7);
}

// With no usable registry, the id can be neither read nor stored, and the call must throw EAbort
// rather than return an id.
TEST_F(ShellUtilsIdentity, GlobalIdCannotOpenTheRegistryAborts)
{
    // The registry's folder is a file, so the database cannot be made.
    std::filesystem::path const config = sandbox_.Home() / "blocked";
    // Writing one byte creates a regular file where the configuration folder should be.
    std::ofstream(config).put('x');
    ASSERT_TRUE(std::filesystem::is_regular_file(config));
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_THROW(GetGlobalId(), EAbort);
}

// Each round is a new user whose processes all start at the same moment and all need the
// MachineID; the race is short, so several rounds are run.
std::vector<std::string> MachineIdsOfProcessesStartingTogether(int count)
{
    // The same pipe goes to every child. Per the comment at the close calls, the children wait on
    // it until the parent closes both ends, so they all start their GetGlobalId calls together.
    std::array<int, 2> start{};
    if (::pipe(start.data()) != 0)
    {
        // If the pipe cannot be made, an empty list comes back, and the caller's size assertion
        // then fails instead of waiting.
        return {};
    }
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (int i = 0; i < count; ++i)
    {
        // Each child's result is the id that it read or created.
        children.push_back(std::make_unique<ForkedChild>(start, [] { return GetGlobalId(); }));
    }
    ::close(start[0]);
    ::close(start[1]); // every child sees the end of the pipe and goes
    std::vector<std::string> ids;
    for (auto& child : children)
    {
        // A child with no result is recorded as "child failed". That text is not GUID text, so the
        // caller's IsGuidText check reports it.
        ids.push_back(child->Finish().value_or("child failed"));
    }
    return ids;
}

// This runs 6 rounds of 8 children. Each round has a new sandbox with no stored id, so each round
// tests a fresh race to create the id. All 8 results must equal the first, and the parent must
// then read that same id.
TEST(ShellUtilsGlobalId, ProcessesStartingTogetherEndWithOneMachineId)
{
    constexpr int Rounds = 6;
    constexpr int ChildCount = 8;
    for (int round = 0; round < Rounds; ++round)
    {
        test::Sandbox sandbox;
        auto const ids = MachineIdsOfProcessesStartingTogether(ChildCount);
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(ChildCount));
        for (auto const& id : ids)
        {
            EXPECT_TRUE(platform::IsGuidText(id)) << id;
            EXPECT_EQ(id, ids.front()) << "round " << round;
        }
        // Read after all children finish, this confirms that the id every child returned is also
        // the one that stayed stored.
        EXPECT_EQ(GetGlobalId(), ids.front());
    }
}

// Only "UNKNOWN" in any letter case is refused. The empty string and "UNKNOWN " with a trailing
// space both pass, so the comparison folds case but adds no trimming.
TEST(ShellUtils, IsValidMachineIdRefusesOnlyUnknown)
{
    EXPECT_FALSE(IsValidMachineID("UNKNOWN"));
    EXPECT_FALSE(IsValidMachineID("unknown"));
    EXPECT_FALSE(IsValidMachineID("UnKnOwN"));
    EXPECT_TRUE(IsValidMachineID(""));
    EXPECT_TRUE(IsValidMachineID("UNKNOWN "));
    EXPECT_TRUE(IsValidMachineID("{00000000-1111-4222-8333-444444444444}"));
}

TEST(ShellUtils, LocalNamesAreTheHostsNames)
{
    EXPECT_EQ(GetLocalComputerName(), platform::ComputerName());
    EXPECT_EQ(GetLocalUserName(), platform::UserName());
    // The user name must contain no embedded NUL bytes.
    EXPECT_EQ(GetLocalUserName().find('\0'), std::string::npos);
}

// Only root can switch to a user id that has no account, so the test skips itself otherwise.
TEST(ShellUtils, UserNameOfAnUnknownUserIsEmpty)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to take a user id that has no entry";
    }
    // A user id that no account has: the name cannot be read.
    ForkedChild child(
        { -1, -1 },
        []
        {
            if (::setresuid(3999999, 3999999, 3999999) != 0)
            {
                return std::string("setresuid failed");
            }
            std::string const name = GetLocalUserName();
            // Brackets and the length are added so that an empty name gives the distinct text
            // "[]0", for example, rather than a bare empty string.
            return "[" + name + "]" + std::to_string(name.size());
        });
    ASSERT_TRUE(child.Started());
    // An empty optional would mean the child failed. "setresuid failed" would mean the switch did
    // not happen.
    EXPECT_EQ(child.Finish(), std::optional<std::string>("[]0"));
}

// ---- Settings

class ShellUtilsSettings : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;

    // Opens the monitor key for writing and may create it. Each call returns its own handle.
    static platform::RegistryKey Monitor()
    {
        auto key = platform::RegistryKey::Open(MonitorKeyPath, true);
        EXPECT_TRUE(key);
        return *key;
    }
};

// With no values set, the defaults 3215 and 4771 are returned. String values are ignored. Integer
// values are used even when written under lowercase names, which also replace the string values.
TEST_F(ShellUtilsSettings, PortsFallBackToTheirDefaults)
{
    EXPECT_EQ(GetGatewayPort(), 3215);
    EXPECT_EQ(GetMP3ServerPort(), 4771);
    // Reading the two defaults must not create the monitor key.
    EXPECT_FALSE(platform::RegistryKey::OpenReadOnly(MonitorKeyPath)); // reading creates nothing

    auto monitor = Monitor();
    ASSERT_TRUE(monitor.WriteString("Port", "4000"));
    ASSERT_TRUE(monitor.WriteString("MP3Server Port", "5000"));
    // The values are text, not integers, so the defaults still come back.
    EXPECT_EQ(GetGatewayPort(), 3215);
    EXPECT_EQ(GetMP3ServerPort(), 4771);

    ASSERT_TRUE(monitor.WriteInteger("port", 4000));
    ASSERT_TRUE(monitor.WriteInteger("mp3server port", 5000));
    EXPECT_EQ(GetGatewayPort(), 4000);
    EXPECT_EQ(GetMP3ServerPort(), 5000);
}

// The first read finds no value, returns true and writes the integer 1. SetCollaboration writes 0
// or 1, and later reads follow it.
TEST_F(ShellUtilsSettings, CollaborationDefaultsToOnAndIsWrittenWhenAbsent)
{
    EXPECT_TRUE(GetCollaboration());
    auto monitor = Monitor();
    EXPECT_EQ(monitor.ValueType("Collaboration"), platform::RegistryType::Integer);
    EXPECT_EQ(monitor.ReadInteger("Collaboration").ValueOr(-1), 1);

    SetCollaboration(false);
    EXPECT_FALSE(GetCollaboration());
    EXPECT_EQ(monitor.ReadInteger("Collaboration").ValueOr(-1), 0);
    SetCollaboration(true);
    EXPECT_TRUE(GetCollaboration());

    // A value of another type counts as on and is left as it is.
    ASSERT_TRUE(monitor.WriteString("Collaboration", "no"));
    EXPECT_TRUE(GetCollaboration());
    EXPECT_EQ(monitor.ReadString("Collaboration").ValueOr(""), "no");
}

// ---- Folders and names

TEST_F(ShellUtilsSettings, JunctionAndDataFoldersEndInOneSlash)
{
    // The default junction path is a fixed subfolder of the data folder with exactly one trailing
    // slash. Computing it stores it under JunctionPath in the product key but does not create the
    // folder.
    std::string const junction = (platform::DataFolder() / "My VaskFolders").string() + "/";
    EXPECT_EQ(GetJunctionPath(), junction);
    auto product = platform::RegistryKey::OpenReadOnly(platform::ProductKeyPath);
    ASSERT_TRUE(product);
    EXPECT_EQ(product->ReadString("JunctionPath").ValueOr(""), junction);
    EXPECT_FALSE(std::filesystem::exists(junction));

    EXPECT_EQ(GetDataDir(), platform::DataFolder().string() + "/");

    struct Case
    {
        char const* Path;
        char const* Result;
    };
    // A given path comes back with exactly one trailing slash, and any run of trailing slashes
    // collapses. For example, "/data/junction//" gives "/data/junction/" and "//" gives "/".
    Case const cases[] = {
        { "/data/junction", "/data/junction/" },
        { "/data/junction/", "/data/junction/" },
        { "/data/junction//", "/data/junction/" },
        { "/", "/" },
        { "//", "/" },
    };
    for (auto const& [path, result] : cases)
    {
        EXPECT_EQ(GetJunctionPath(path), result) << path;
        EXPECT_EQ(GetDataDir(path), result) << path;
    }
    // Only the computed default is stored.
    EXPECT_EQ(product->ReadString("JunctionPath").ValueOr(""), junction);
}

TEST_F(ShellUtilsSettings, TemporaryAndModuleFolders)
{
    EXPECT_EQ(GetTempDir(), platform::TemporaryFolder().string() + "/");
    // GetModuleDir must be the program's parent folder plus one slash.
    EXPECT_EQ(GetModulePath(), platform::ProgramFilePath().string()); // linked into this program
    EXPECT_EQ(GetModuleDir(), platform::ProgramFilePath().parent_path().string() + "/");
}

TEST(ShellUtils, TrailingSeparators)
{
    struct Case
    {
        std::string (*Function)(std::string_view);
        char const* Name;
        std::string_view Path;
        std::string_view Expected;
    };
    // The two lambdas capture nothing, so they convert to the shared function-pointer type.
    // WithoutTrailingSlash takes a std::string, so the view is copied first.
    auto const add_backslash = [](std::string_view path)
    {
        return AddTrailingBackslash(path);
    };
    auto const without_slash = [](std::string_view path)
    {
        return WithoutTrailingSlash(std::string(path));
    };
    // AddTrailingBackslash looks only at backslashes, so "/home/a" still gains one.
    // WithoutTrailingSlash strips every trailing '/' but keeps a bare root: "///" becomes "/".
    Case const cases[] = {
        // AddTrailingBackslash ends in exactly one.
        { add_backslash, "AddTrailingBackslash", "", "\\" },
        { add_backslash, "AddTrailingBackslash", "\\", "\\" },
        { add_backslash, "AddTrailingBackslash", "\\Docs", "\\Docs\\" },
        { add_backslash, "AddTrailingBackslash", "\\Docs\\", "\\Docs\\" },
        { add_backslash, "AddTrailingBackslash", "/home/a", "/home/a\\" },
        // WithoutTrailingSlash keeps the root.
        { without_slash, "WithoutTrailingSlash", "", "" },
        { without_slash, "WithoutTrailingSlash", "/", "/" },
        { without_slash, "WithoutTrailingSlash", "///", "/" },
        { without_slash, "WithoutTrailingSlash", "/home/a//", "/home/a" },
        { without_slash, "WithoutTrailingSlash", "/home/a", "/home/a" },
    };
    for (auto const& [function, name, path, expected] : cases)
    {
        EXPECT_EQ(function(path), expected) << name << "(\"" << path << "\")";
    }
}

// Only the last dot of the final component counts as an extension. A dot in a folder name ("a.b")
// or a leading dot (".profile") is kept. The title is the last component after either separator,
// without its extension, so "name." gives "name".
TEST(ShellUtils, ExtensionsAndTitles)
{
    struct Case
    {
        char const* Name;
        char const* Stripped;
        char const* Title;
    };
    Case const cases[] = {
        { "report.pdf", "report", "report" },
        { "/home/a/archive.tar.gz", "/home/a/archive.tar", "archive.tar" },
        { "\\Docs\\letter.txt", "\\Docs\\letter", "letter" },
        { "/home/a.b/readme", "/home/a.b/readme", "readme" },
        { "/home/a/.profile", "/home/a/.profile", ".profile" },
        { "name.", "name", "name" },
        { "", "", "" },
    };
    for (auto const& [name, stripped, title] : cases)
    {
        EXPECT_EQ(StripExtension(name), stripped) << name;
        EXPECT_EQ(ExtractFileTitle(name), title) << name;
    }
}

// ---- List-cache names

constexpr std::string_view Machine = "{00000000-1111-4222-8333-444444444444}";
// Both ids are braced GUID text, the only form the cache-name functions accept.
constexpr std::string_view Folder = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

class ShellUtilsCacheNames : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;

    // The expected folder is DataFolder/SendFileList_Cache/<Folder>/<Machine>/, with a trailing
    // slash.
    static std::string CacheFolder()
    {
        return (platform::DataFolder() / "SendFileList_Cache").string() + "/" + std::string(Folder) + "/" +
            std::string(Machine) + "/";
    }
};

// Without a folder, the name is '#', 32 hex digits and ".cache", which is 1 + 32 + 6 = 39
// characters. Computing it must not create the data folder.
TEST_F(ShellUtilsCacheNames, NameAloneIsTheDigestOfFolderMachineAndWholePath)
{
    // MD5 of "{6B29...}\{0000...}\Docs\Reports\" exactly as the wire text has it.
    EXPECT_EQ(
        GetFileListCacheName(Machine, Folder, "\\Docs\\Reports\\", false, false),
        "#b517166c65be971c4dba05f17a62c688.cache");
    EXPECT_FALSE(std::filesystem::exists(platform::DataFolder()));
}

// With the folder flag, the path's last component goes before the digest. The last argument
// decides whether the cache folder is created.
TEST_F(ShellUtilsCacheNames, WithFolderTheLastComponentLeadsTheName)
{
    std::string const name = "#b517166c65be971c4dba05f17a62c688.cache";
    EXPECT_EQ(
        GetFileListCacheName(Machine, Folder, "\\Docs\\Reports\\", true, false),
        CacheFolder() + "Reports" + name);
    // With the create flag false, only the name is computed and nothing is made on disk.
    EXPECT_FALSE(std::filesystem::exists(CacheFolder()));
    EXPECT_EQ(GetFileListCacheName(Machine, Folder, "\\Docs\\Reports\\", true, true), CacheFolder() + "Reports" + name);
    EXPECT_TRUE(std::filesystem::is_directory(CacheFolder()));
    // Below a cache folder read before, the same name without a look at the disk.
    EXPECT_EQ(
        GetFileListCacheNameIn("/elsewhere/", Machine, Folder, "\\Docs\\Reports\\"),
        "/elsewhere/" + std::string(Folder) + "/" + std::string(Machine) + "/Reports" + name);

    // The top level has no component of its own.
    std::string const top = GetFileListCacheName(Machine, Folder, "\\", true, false);
    EXPECT_EQ(top, CacheFolder() + GetFileListCacheName(Machine, Folder, "\\", false, false));

    // Two directories of the same name are two files in one folder.
    std::string const a = GetFileListCacheName(Machine, Folder, "\\A\\Docs\\", true, false);
    std::string const b = GetFileListCacheName(Machine, Folder, "\\B\\Docs\\", true, false);
    EXPECT_NE(a, b);
    EXPECT_EQ(std::filesystem::path(a).parent_path(), std::filesystem::path(b).parent_path());
    EXPECT_EQ(std::filesystem::path(a).filename().string().substr(0, 5), "Docs#");
}

// Checks only the byte structure of UTF-8: lead-byte length and continuation bytes. For example,
// "\xC3\xA9" has 0xC3 >> 5 == 6, so its length is 2, and 0xA9 & 0xC0 == 0x80 marks a valid
// continuation byte.
bool IsValidUtf8Text(std::string const& text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        auto const lead = static_cast<unsigned char>(text[i]);
        std::size_t const length = lead < 0x80 ? 1 :
            (lead >> 5) == 6                   ? 2 :
            (lead >> 4) == 14                  ? 3 :
            (lead >> 3) == 30                  ? 4 :
                                                 0;
        // A byte that cannot start a sequence, or a sequence running past the end, makes the text
        // invalid. A cut in the middle of a character shows up this way.
        if (length == 0 || i + length > text.size())
        {
            return false;
        }
        for (std::size_t j = 1; j < length; ++j)
        {
            if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80)
            {
                return false;
            }
        }
        i += length;
    }
    return true;
}

TEST_F(ShellUtilsCacheNames, LongOrUnsafeComponentsMakeOneSafeFileName)
{
    // The suffix is the 39-character '#' digest name, which limits the room left for a long
    // component.
    std::string const suffix = GetFileListCacheName(Machine, Folder, "\\x\\", false, false);
    ASSERT_EQ(suffix.size(), 39U);

    // ASCII: cut to exactly 255 bytes.
    std::string const ascii(300, 'a');
    std::string file = std::filesystem::path(GetFileListCacheName(Machine, Folder, "\\" + ascii + "\\", true, false))
                           .filename()
                           .string();
    EXPECT_EQ(file.size(), 255U);
    EXPECT_EQ(file.substr(0, 216), ascii.substr(0, 216));

    // Two- and three-byte characters are never split.
    for (std::string const letter : { "\xC3\xA9", "\xE2\x82\xAC" })
    {
        std::string wide;
        for (int i = 0; i < 150; ++i)
        {
            wide += letter;
        }
        file = std::filesystem::path(GetFileListCacheName(Machine, Folder, "\\Top\\" + wide, true, false))
                   .filename()
                   .string();
        EXPECT_LE(file.size(), 255U);
        EXPECT_GT(file.size(), 255U - letter.size());
        EXPECT_TRUE(IsValidUtf8Text(file));
        // The '#' at 39 bytes from the end shows that the digest is never shortened, only the
        // component.
        EXPECT_EQ(file.substr(file.size() - 39, 1), "#");
    }

    // "/" and NUL cannot stand in a file name.
    std::string const unsafe = std::string("\\Docs\\a/b\0c\\", 12);
    std::string const path = GetFileListCacheName(Machine, Folder, unsafe, true, false);
    EXPECT_EQ(std::filesystem::path(path).parent_path().string() + "/", CacheFolder());
    // Both '/' and NUL become '_', so the file stays directly inside the cache folder.
    EXPECT_EQ(std::filesystem::path(path).filename().string().substr(0, 6), "a_b_c#");
    EXPECT_EQ(path.find('\0'), std::string::npos);

    // A component of dots stays inside the folder.
    std::string const dots = GetFileListCacheName(Machine, Folder, "\\..\\", true, false);
    EXPECT_EQ(std::filesystem::path(dots).parent_path().string() + "/", CacheFolder());
}

// Either id must be a braced GUID. Missing braces, extra text, a '/' or a non-hex digit throw
// invalid_argument, with or without the folder flag, before any folder is created. Lowercase hex
// digits are accepted.
TEST_F(ShellUtilsCacheNames, OnlyBracedGuidsAreAccepted)
{
    std::string_view const bad[] = {
        "",
        "UNKNOWN",
        "..",
        "../../../etc",
        "6B29FC40-CA47-1067-B31D-00DD010662DA",
        "{6B29FC40-CA47-1067-B31D-00DD010662DA}/x",
        "{6B29FC40/CA47-1067-B31D-00DD010662DA}",
        "{6B29FC40-CA47-1067-B31D-00DD010662DG}",
    };
    for (auto const id : bad)
    {
        for (bool const with_dir : { false, true })
        {
            EXPECT_THROW(GetFileListCacheName(id, Folder, "\\", with_dir, true), std::invalid_argument) << id;
            EXPECT_THROW(GetFileListCacheName(Machine, id, "\\", with_dir, true), std::invalid_argument) << id;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(platform::DataFolder()));
    EXPECT_NO_THROW(GetFileListCacheName("{6b29fc40-ca47-1067-b31d-00dd010662da}", Folder, "\\", true, true));
}

// ---- Codecs

TEST(ShellUtils, Md5OfTextAndOfAWholeStream)
{
    // These are the standard MD5 digests of the empty string and "abc".
    EXPECT_EQ(StringMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(StringMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    MemoryStream stream;
    std::string const text = "abc";
    stream.Write(std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()));
    EXPECT_EQ(stream.Position(), 3U);
    // The stream's position is 3 after the write, yet the digest still covers all three bytes.
    EXPECT_EQ(StreamMD5(stream), "900150983cd24fb0d6963f7d28e17f72"); // from the first byte
    EXPECT_EQ(StreamMD5(stream.Bytes()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ShellUtils, PasswordsMatchTheCipherAndCoderOfStoredPasswords)
{
    // Blowfish (big-endian blocks) with the FolderID over the two whole blocks, the last five
    // bytes ("ttery") in clear; then the least-significant-first Base64.
    constexpr std::string_view Key = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    // The 21-byte password becomes 21 stored bytes, so the coder gives 28 characters: 7 groups of
    // 3 bytes, 4 characters each.
    EXPECT_EQ(EncryptPassword("correct horse battery", Key), "eV3o2GzpK5+Vv5/J4tx5yHJkcSPx");
    EXPECT_EQ(DecryptPassword("eV3o2GzpK5+Vv5/J4tx5yHJkcSPx", Key), "correct horse battery");

    // Shorter than a block: only the coder acts.
    EXPECT_EQ(EncryptPassword("abc", Key), "hJ2Y");
    EXPECT_EQ(EncryptPassword("", Key), "");

    // These run one full block, several blocks with a tail, and a 10-byte UTF-8 text (one block
    // plus 2 clear bytes). Each must differ from plain Base64, come back with the right key, and
    // not come back with another.
    for (std::string const password :
         { "12345678", "pass word with more than three blocks", "sch\xC3\xB6n \xE2\x82\xAC" })
    {
        std::string const stored = EncryptPassword(password, Key);
        EXPECT_NE(stored, Base64Encode(password)) << password;
        EXPECT_EQ(DecryptPassword(stored, Key), password);
        EXPECT_NE(DecryptPassword(stored, "{00000000-1111-4222-8333-444444444444}"), password);
    }
}

// ---- The seal

class ShellUtilsSeal : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
};

// The least significant byte goes first. For example, 3215 = 0x0C8F gives 8F 0C 00 00.
void AppendUInt32LE(std::vector<std::uint8_t>& bytes, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
    {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void AppendText(std::vector<std::uint8_t>& bytes, std::string_view text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// The seal is the concatenation of the share values in a fixed order, encrypted with the machine
// key. Missing texts add no bytes, missing integers add four zero bytes, and values outside the
// list, such as Unrelated, are left out.
TEST_F(ShellUtilsSeal, CoversTheFourteenValuesInOrderUnderTheMachineKey)
{
    auto key = platform::RegistryKey::Open("SOFTWARE\\Harlund\\VaskFolders\\Shares\\Test", true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteInteger("CanRegister", 1));
    ASSERT_TRUE(key->WriteString("HomePath", "/home/a/Shared"));
    ASSERT_TRUE(key->WriteString("Host", "gateway.example"));
    ASSERT_TRUE(key->WriteString("Name", "Team"));
    ASSERT_TRUE(key->WriteInteger("Port", 3215));
    ASSERT_TRUE(key->WriteString("SearchMask", "*.*"));
    ASSERT_TRUE(key->WriteInteger("SecPassiveLogonMethod", -2));
    ASSERT_TRUE(key->WriteString("SecActivePassword", "hJ2Y"));
    ASSERT_TRUE(key->WriteString("Unrelated", "not sealed"));
    // LocalHomePath, OverlayIndex and the other texts are missing.

    ASSERT_TRUE(SignShareKey(*key));
    auto const seal = key->ReadBinary("UpdatedKey");
    ASSERT_TRUE(seal.Ok());

    std::vector<std::uint8_t> expected;
    AppendUInt32LE(expected, 1);
    AppendText(expected, "/home/a/Shared");
    AppendText(expected, "gateway.example");
    AppendText(expected, "Team");
    AppendUInt32LE(expected, 0); // OverlayIndex
    AppendUInt32LE(expected, 3215);
    AppendText(expected, "*.*");
    // -2 as a 32-bit value is stored as FE FF FF FF.
    AppendUInt32LE(expected, static_cast<std::uint32_t>(-2));
    AppendUInt32LE(expected, 0); // SecActiveLogonMethod
    AppendText(expected, "hJ2Y");
    // The expected plain text is 60 bytes, and the seal has the same length, so no padding is
    // added.
    ASSERT_EQ(seal.Value.size(), expected.size());

    std::vector<std::uint8_t> opened = seal.Value;
    // Decrypt works in place and returns false on failure. The check that the seal differs from
    // the plain text shows that encryption really changed the bytes.
    ASSERT_TRUE(TBlowFish().Decrypt(GetMachineKey(), opened));
    EXPECT_EQ(opened, expected);
    EXPECT_NE(seal.Value, expected);
}

// Port written as text, not as an integer, makes SignShareKey fail, and no seal value is written.
TEST_F(ShellUtilsSeal, AValueOfAnotherTypeLeavesTheKeyUnsealed)
{
    auto key = platform::RegistryKey::Open("SOFTWARE\\Harlund\\VaskFolders\\Shares\\Test", true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteString("Port", "3215"));
    EXPECT_FALSE(SignShareKey(*key));
    EXPECT_FALSE(key->ValueExists("UpdatedKey"));
}

TEST(ShellUtils, MachineKeyIsStableAndNotEmpty)
{
    std::string const key = GetMachineKey();
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(GetMachineKey(), key);
}

// ---- Files and shell

class ShellUtilsFiles : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;

    // Creates any missing parent folders, writes the content as binary and returns the full path.
    std::string Write(std::string const& name, std::string const& content)
    {
        std::filesystem::path const path = sandbox_.Root() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    static std::string Read(std::string const& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
};

// CanOpenFile is false for a missing path, a folder and the empty string. TouchFile sets the time
// to now, with one second of slack, and keeps the content. A missing file is reported false and is
// not created.
TEST_F(ShellUtilsFiles, OpenAndTouch)
{
    std::string const file = Write("file.txt", "x");
    EXPECT_TRUE(CanOpenFile(file));
    EXPECT_FALSE(CanOpenFile(sandbox_.Root() / "missing"));
    EXPECT_FALSE(CanOpenFile(sandbox_.Root().string()));
    EXPECT_FALSE(CanOpenFile(""));

    // The time is moved back 48 hours so that the touch makes a visible change.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    auto const before = std::filesystem::file_time_type::clock::now();
    ASSERT_TRUE(TouchFile(file));
    EXPECT_GE(std::filesystem::last_write_time(file), before - std::chrono::seconds(1));
    EXPECT_EQ(Read(file), "x");

    std::string const missing = (sandbox_.Root() / "missing").string();
    EXPECT_FALSE(TouchFile(missing));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ShellUtilsFiles, MovesOneFileOrSeveralIntoAFolder)
{
    std::string const a = Write("in/a.txt", "A");
    std::string const b = Write("in/b.txt", "B");
    std::string const c = Write("in/c.txt", "C");
    std::string const target = (sandbox_.Root() / "out/renamed.txt").string();
    std::filesystem::create_directories(sandbox_.Root() / "out");

    // Lists are NUL-separated and end with a double NUL. One source and one non-folder target
    // means a rename to the target name.
    EXPECT_TRUE(ShellMoveFile(std::string(a) + '\0' + '\0', target + '\0' + '\0'));
    EXPECT_EQ(Read(target), "A");
    EXPECT_FALSE(std::filesystem::exists(a));

    // Several sources, each ended by a NUL, go into the folder under their own names.
    std::string const folder = (sandbox_.Root() / "out").string();
    // Several sources go into the target folder under their own names.
    EXPECT_TRUE(ShellMoveFile(b + '\0' + c + '\0' + '\0', folder));
    EXPECT_EQ(Read(folder + "/b.txt"), "B");
    EXPECT_EQ(Read(folder + "/c.txt"), "C");

    // One source onto an existing folder also goes inside it.
    std::string const d = Write("in/d.txt", "D");
    EXPECT_TRUE(ShellMoveFile(d, folder));
    EXPECT_EQ(Read(folder + "/d.txt"), "D");

    // A missing source, an empty source or an empty target each make the move fail.
    EXPECT_FALSE(ShellMoveFile((sandbox_.Root() / "in/missing").string(), folder));
    EXPECT_FALSE(ShellMoveFile("", folder));
    EXPECT_FALSE(ShellMoveFile(Write("in/e.txt", "E"), ""));
}

// Sets TZ and calls tzset, then restores the earlier TZ, or removes TZ if there was none, on
// destruction. Copying is deleted so that the restore runs only once.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(char const* zone)
    {
        if (char const* old = std::getenv("TZ"))
        {
            saved_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

    ~ScopedTimeZone()
    {
        if (saved_)
        {
            ::setenv("TZ", saved_->c_str(), 1);
        }
        else
        {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    ScopedTimeZone(ScopedTimeZone const&) = delete;
    ScopedTimeZone& operator=(ScopedTimeZone const&) = delete;

private:
    std::optional<std::string> saved_;
};

// Under "UTC0", local time is UTC, so the result is the epoch file time. "CET-1" is one hour east
// in POSIX notation, so local midnight is one hour earlier in UTC. The difference is 3600 s ×
// 10,000,000 = 36,000,000,000 units.
TEST(ShellUtils, LocalDateTimeBecomesAUtcFileTime)
{
    constexpr platform::TDateTime UnixEpochDay = 25569.0; // 1970-01-01 00:00 local
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(DateTimeToUTCFileTime(UnixEpochDay), platform::FileTimeUnixEpoch);
    }
    {
        ScopedTimeZone zone("CET-1");
        EXPECT_EQ(DateTimeToUTCFileTime(UnixEpochDay), platform::FileTimeUnixEpoch - 36'000'000'000ULL);
    }
}

// ---- Pictures

TEST(ShellUtils, ImageFilesAreKnownByTheirExtension)
{
    struct Case
    {
        char const* Name;
        bool Image;
    };
    // The last extension of the final component decides, without regard to case. "archive.jpg.gz",
    // a bare "jpg" and a folder named "pictures.jpg" are not images.
    Case const cases[] = {
        { "photo.jpg", true },       { "PHOTO.JPEG", true }, { "/a/b/scan.Png", true },
        { "icon.bmp", true },        { "anim.gif", true },   { "layer.tga", true },
        { "notes.txt", false },      { "jpg", false },       { "/a/pictures.jpg/readme", false },
        { "archive.jpg.gz", false }, { "", false },
    };
    for (auto const& [name, image] : cases)
    {
        EXPECT_EQ(IsImageFile(name), image) << name;
    }
}

class ShellUtilsThumbnails : public ShellUtilsFiles
{
protected:
    // Builds an RGB gradient of 3 bytes per pixel, with values wrapping at 256, and writes it as
    // JPEG at quality 90.
    std::string WriteJpeg(std::string const& name, int width, int height)
    {
        platform::RgbImage picture{ width, height, {} };
        for (int y = 0; y < height; ++y)
        {
            for (int x = 0; x < width; ++x)
            {
                picture.Pixels.insert(
                    picture.Pixels.end(),
                    { static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y) });
            }
        }
        std::filesystem::path const path = sandbox_.Root() / name;
        EXPECT_TRUE(platform::WriteJpegFile(picture, path, 90));
        return path.string();
    }

    // Counts the entries in the temporary folder, so a test can see whether anything was left
    // behind.
    static std::size_t TemporaryFileCount()
    {
        auto const folder = platform::TemporaryFolder();
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
    }

    // The thumbnail's size, after checking that it is a JPEG in the temporary folder.
    static platform::ImageSize ThumbnailSize(std::string const& temp_name)
    {
        // The thumbnail must be in the temporary folder, have the "qx" prefix, decode, and start
        // with the JPEG start-of-image bytes FF D8. An empty size is returned if decoding fails.
        EXPECT_EQ(std::filesystem::path(temp_name).parent_path(), platform::TemporaryFolder());
        EXPECT_EQ(std::filesystem::path(temp_name).filename().string().substr(0, 2), "qx");
        auto const image = platform::DecodeImageFile(temp_name);
        EXPECT_TRUE(image);
        std::ifstream file(temp_name, std::ios::binary);
        EXPECT_EQ(file.get(), 0xFF);
        EXPECT_EQ(file.get(), 0xD8);
        return image ? platform::ImageSize{ image->Width, image->Height } : platform::ImageSize{};
    }
};

// 640x480 fitted into 100x100 is scaled by 100/640, giving 100x75. Into 48x200 it gives 48x36.
// Each call writes its own temporary file.
TEST_F(ShellUtilsThumbnails, JpegThumbnailFitsTheBoxAndKeepsTheAspect)
{
    std::string const photo = WriteJpeg("photo.jpg", 640, 480);
    std::string temp_name;
    ASSERT_TRUE(MakeThumbnail(photo, 100, 100, temp_name));
    EXPECT_EQ(ThumbnailSize(temp_name), (platform::ImageSize{ 100, 75 }));

    std::string second;
    ASSERT_TRUE(MakeThumbnail(photo, 48, 200, second));
    EXPECT_NE(second, temp_name);
    EXPECT_EQ(ThumbnailSize(second), (platform::ImageSize{ 48, 36 }));
}

// 100000 is clamped to MaxThumbnailSize, and the 2:1 aspect gives half of that for the height. 0
// and -5 clamp to 1, and the result is at least 1x1.
TEST_F(ShellUtilsThumbnails, RequestedSizesAreClamped)
{
    std::string const photo = WriteJpeg("wide.jpeg", 2000, 1000);
    std::string temp_name;
    ASSERT_TRUE(MakeThumbnail(photo, 100000, 100000, temp_name));
    EXPECT_EQ(ThumbnailSize(temp_name), (platform::ImageSize{ MaxThumbnailSize, MaxThumbnailSize / 2 }));
    ASSERT_TRUE(MakeThumbnail(photo, 0, -5, temp_name));
    EXPECT_EQ(ThumbnailSize(temp_name), (platform::ImageSize{ 1, 1 }));
}

// Transparent pixels are drawn on white. 40x20 fitted into 30x30 gives 30x15. The opaque black
// left half stays dark (below 30) and the transparent right half turns white (above 225).
TEST_F(ShellUtilsThumbnails, PngThumbnailIsOnWhite)
{
    // 40x20, left half opaque black, right half transparent.
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 20; ++y)
    {
        for (int x = 0; x < 40; ++x)
        {
            rgba.insert(rgba.end(), { 0, 0, 0, static_cast<std::uint8_t>(x < 20 ? 255 : 0) });
        }
    }
    std::string const path = (sandbox_.Root() / "drawing.png").string();
    ASSERT_NE(stbi_write_png(path.c_str(), 40, 20, 4, rgba.data(), 40 * 4), 0);

    std::string temp_name;
    ASSERT_TRUE(MakeThumbnail(path, 30, 30, temp_name));
    EXPECT_EQ(ThumbnailSize(temp_name), (platform::ImageSize{ 30, 15 }));
    auto const thumbnail = platform::DecodeImageFile(temp_name);
    ASSERT_TRUE(thumbnail);
    auto const pixel = [&](int x, int y)
    {
        // Reads the red channel of row-major RGB pixels in a row 30 pixels wide.
        return thumbnail->Pixels[(static_cast<std::size_t>(y) * 30 + x) * 3];
    };
    EXPECT_LT(pixel(3, 7), 30);
    EXPECT_GT(pixel(26, 7), 225);
}

// Text named .jpg, a PNG with only its signature, a real JPEG named .txt, a missing file and a
// folder named .jpg must each fail. temp_name must stay unchanged and no temporary file may
// remain.
TEST_F(ShellUtilsThumbnails, NoPictureNoTemporaryFile)
{
    std::string const text = Write("notes.jpg", "This is text, whatever the extension says.\n");
    std::string const truncated = Write("short.png", "\x89PNG\r\n\x1a\n");
    std::string const photo_as_text = WriteJpeg("photo.txt", 64, 48);
    std::string const missing = (sandbox_.Root() / "missing.jpg").string();
    std::filesystem::create_directories(sandbox_.Root() / "folder.jpg");
    std::string const folder = (sandbox_.Root() / "folder.jpg").string();

    std::size_t const before = TemporaryFileCount();
    for (auto const& name : { text, truncated, photo_as_text, missing, folder })
    {
        std::string temp_name = "unchanged";
        EXPECT_FALSE(MakeThumbnail(name, 100, 100, temp_name)) << name;
        EXPECT_EQ(temp_name, "unchanged") << name;
    }
    EXPECT_EQ(TemporaryFileCount(), before);
}

// The tree is removed, but the symbolic link is removed without following it, so the outside file
// stays. A second delete of the missing tree still succeeds, and an empty path fails.
TEST(ShellDeleteFileTest, DeletesATreeForGoodButNeverWhatALinkPointsTo)
{
    test::Sandbox sandbox;
    auto const root = sandbox.Root() / "tree";
    std::filesystem::create_directories(root / "a" / "b");
    std::ofstream(root / "a" / "b" / "f.txt") << "x";
    auto const outside = sandbox.Root() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "kept.txt") << "x";
    std::filesystem::create_directory_symlink(outside, root / "a" / "link");

    EXPECT_TRUE(ShellDeleteFile(root.string()));
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_TRUE(std::filesystem::exists(outside / "kept.txt"));
    EXPECT_TRUE(ShellDeleteFile(root.string())); // nothing left to delete
    EXPECT_FALSE(ShellDeleteFile(""));
}

} // namespace
} // namespace qx
