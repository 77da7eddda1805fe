/*
 * Tests the qxreg tool by calling RunQxreg in this process with string streams in place of its
 * output and error streams, inside a test::Sandbox whose environment the commands run in.
 * RunCommand packs each call into a Result that holds the exit code and both captured texts, so
 * each test can compare them exactly. The tests add, query, export and delete values of each type,
 * list and export a whole tree, and refuse bad input. A refused command exits with 2 for wrong
 * usage or 1 for a key or value that does not exist, writes one message line to the error stream
 * and writes nothing to the output. Key and value names match without regard to case, but the
 * output keeps each name as it was stored.
 */
#include "tools/qxreg.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

using test::OpenKey;

using platform::RegistryKey;
using Bytes = std::vector<std::uint8_t>;

// The outcome of one command; ExitCode keeps -1 only if RunQxreg is never reached.
struct Result
{
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// One command line run in this process, whose environment is the sandbox's.
Result RunCommand(std::vector<std::string> const& args)
{
    std::ostringstream out;
    std::ostringstream err;
    Result result;
    // RunQxreg writes to the streams it is given and not to the process's own streams, which is
    // what lets the tests compare the texts exactly.
    result.ExitCode = RunQxreg(args, out, err);
    result.Out = out.str();
    result.Err = err.str();
    return result;
}

TEST(Qxreg, RoundTripsEachType)
{
    test::Sandbox sandbox;
    std::string const path = "SOFTWARE\\Harlund\\VaskFolders\\Tool";
    struct Case
    {
        char const* Type;
        char const* Data;
        // Query and Export differ in how they escape: the query line shows a tab as \t, while the
        // export line also doubles backslashes and escapes quotes, as in the first case.
        char const* Query; // the value's query line after the name
        char const* Export; // the value's export line after the name
    };
    // A type can be written in several spellings (string, REG_SZ, reg_sz). A dword can be given in
    // decimal, in 0x hex or as a negative number: -2147483648 is stored as its 32-bit pattern
    // 0x80000000, which the query shows as 2147483648. Binary data can separate its byte pairs
    // with commas, colons or blanks, and it is always shown in lower case.
    Case const cases[] = {
        { "string", "C:\\Data\\a \"b\"", "REG_SZ\tC:\\Data\\a \"b\"", "\"C:\\\\Data\\\\a \\\"b\\\"\"" },
        { "REG_SZ", "", "REG_SZ\t", "\"\"" },
        { "reg_sz", "tab\there", "REG_SZ\ttab\\there", "\"tab\\there\"" },
        { "expand", "%HOME%/x", "REG_EXPAND_SZ\t%HOME%/x", "expand:\"%HOME%/x\"" },
        { "REG_EXPAND_SZ", "$X", "REG_EXPAND_SZ\t$X", "expand:\"$X\"" },
        { "dword", "3215", "REG_DWORD\t3215", "dword:00000c8f" },
        { "REG_DWORD", "0xFFFFFFFF", "REG_DWORD\t4294967295", "dword:ffffffff" },
        { "dword", "-2147483648", "REG_DWORD\t2147483648", "dword:80000000" },
        { "binary", "00ff10", "REG_BINARY\t00ff10", "hex:00,ff,10" },
        { "REG_BINARY", "0A,0b:0C 0d", "REG_BINARY\t0a0b0c0d", "hex:0a,0b,0c,0d" },
        { "binary", "", "REG_BINARY\t", "hex:" },
    };
    // Every case writes the same value name, so each add overwrites the value left by the case
    // before it.
    for (auto const& [type, data, query, exported] : cases)
    {
        std::string const context = std::string(type) + " " + data;
        Result const added = RunCommand({ "add", path, "My Value", type, data });
        ASSERT_EQ(added.ExitCode, 0) << context << ": " << added.Err;
        EXPECT_EQ(added.Out, "");

        // The name is given in lower case, yet the query line shows "My Value", because the lookup
        // ignores case and the output uses the stored name.
        Result const queried = RunCommand({ "query", path, "my value" });
        EXPECT_EQ(queried.ExitCode, 0) << context;
        EXPECT_EQ(queried.Out, path + "\n\tMy Value\t" + query + "\n") << context;

        Result const exported_text = RunCommand({ "export", path });
        // An export is a comment header and a blank line, then the bracketed key, then its value
        // lines, each section ending in a blank line.
        EXPECT_EQ(
            exported_text.Out,
            "; VaskFolders registry export\n\n[" + path + "]\n\"My Value\"=" + exported + "\n\n")
            << context;
    }
    // What qxreg wrote is what the program reads.
    ASSERT_EQ(RunCommand({ "add", path, "Seal", "binary", "01,02" }).ExitCode, 0);
    // Reading the value back through RegistryKey with a third spelling of its name shows that
    // qxreg writes to the same store the program reads.
    EXPECT_EQ(OpenKey(path).ReadBinary("SEAL").Value, (Bytes{ 1, 2 }));

    ASSERT_EQ(RunCommand({ "delete", path, "MY VALUE" }).ExitCode, 0);
    Result const missing = RunCommand({ "query", path, "My Value" });
    // A missing value gives exit code 1, and the message quotes the name as the command gave it.
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_EQ(missing.Out, "");
    EXPECT_EQ(missing.Err, "qxreg: value not found: \"My Value\" in " + path + "\n");

    // Deleting an ancestor given in lower case removes the whole subtree, path included.
    ASSERT_EQ(RunCommand({ "delete", "software\\harlund" }).ExitCode, 0);
    Result const gone = RunCommand({ "query", path });
    EXPECT_EQ(gone.ExitCode, 1);
    EXPECT_EQ(gone.Err, "qxreg: key not found: " + path + "\n");
}

TEST(Qxreg, ListsAndExportsATree)
{
    test::Sandbox sandbox;
    RegistryKey monitor = OpenKey("SOFTWARE\\Harlund\\VaskFolders\\Monitor");
    ASSERT_TRUE(monitor.WriteInteger("Port", 3215));
    ASSERT_TRUE(monitor.WriteBool("ShowLog", false));
    ASSERT_TRUE(monitor.WriteString("", "default"));
    ASSERT_TRUE(OpenKey("SOFTWARE\\Harlund\\VaskFolders\\Monitor\\sub").WriteBinary("Key", Bytes{ 0xab }));
    // Only opening the key, with no value written, still creates Alpha; the query and the export
    // below both list it.
    OpenKey("SOFTWARE\\Harlund\\VaskFolders\\Monitor\\Alpha");

    // The lower-case path with a trailing backslash still names Monitor. A query lists the key's
    // own values first, with the default value under an empty name (hence the two tabs), and then
    // the paths of its subkeys but not their values.
    Result const query = RunCommand({ "query", "software\\harlund\\vaskfolders\\monitor\\" });
    EXPECT_EQ(query.ExitCode, 0);
    EXPECT_EQ(
        query.Out,
        "SOFTWARE\\Harlund\\VaskFolders\\Monitor\n"
        "\t\tREG_SZ\tdefault\n"
        "\tPort\tREG_DWORD\t3215\n"
        "\tShowLog\tREG_DWORD\t0\n"
        "SOFTWARE\\Harlund\\VaskFolders\\Monitor\\Alpha\n"
        "SOFTWARE\\Harlund\\VaskFolders\\Monitor\\sub\n");

    Result const exported = RunCommand({ "export", "SOFTWARE\\Harlund\\VaskFolders\\Monitor" });
    EXPECT_EQ(exported.ExitCode, 0);
    // Unlike the query, the export goes down into subkeys and writes their values too, and it
    // writes the default value as @.
    EXPECT_EQ(
        exported.Out,
        "; VaskFolders registry export\n"
        "\n"
        "[SOFTWARE\\Harlund\\VaskFolders\\Monitor]\n"
        "@=\"default\"\n"
        "\"Port\"=dword:00000c8f\n"
        "\"ShowLog\"=dword:00000000\n"
        "\n"
        "[SOFTWARE\\Harlund\\VaskFolders\\Monitor\\Alpha]\n"
        "\n"
        "[SOFTWARE\\Harlund\\VaskFolders\\Monitor\\sub]\n"
        "\"Key\"=hex:ab\n"
        "\n");

    // Add with a KEY alone creates the key and any missing parents.
    ASSERT_EQ(RunCommand({ "add", "SOFTWARE\\Classes\\CLSID" }).ExitCode, 0);
    // An empty path names the root, shown as a lone backslash.
    EXPECT_EQ(RunCommand({ "query", "" }).Out, "\\\nSOFTWARE\n");
    // Only direct subkeys are listed, so Classes\CLSID does not appear.
    EXPECT_EQ(RunCommand({ "query", "SOFTWARE" }).Out, "SOFTWARE\nSOFTWARE\\Classes\nSOFTWARE\\Harlund\n");
}

TEST(Qxreg, RejectsBadInputWithAMessage)
{
    test::Sandbox sandbox;
    // The one stored value lets the end of the test check that no refused add got through.
    ASSERT_TRUE(OpenKey("Key").WriteInteger("Value", 1));
    struct Case
    {
        std::vector<std::string> Args;
        int ExitCode;
        char const* Message;
    };
    // Usage errors give exit code 2 and end with the help hint; a missing key or value gives 1
    // without it. A dword must lie in -2147483648..4294967295, so both numbers one past that range
    // are refused, and so is an empty text. Binary text is refused for an odd digit count, a digit
    // that is not hex, or a trailing separator.
    Case const cases[] = {
        { {}, 2, "qxreg: no command given; try qxreg --help\n" },
        { { "list" }, 2, "qxreg: unknown command: \"list\"; try qxreg --help\n" },
        { { "query" }, 2, "qxreg: query takes KEY and an optional NAME; try qxreg --help\n" },
        { { "add", "Key", "V", "qword", "1" }, 2, "qxreg: unknown type: \"qword\"; try qxreg --help\n" },
        { { "add", "Key", "V", "dword", "12x" }, 2, "qxreg: not a 32-bit number: \"12x\"; try qxreg --help\n" },
        { { "add", "Key", "V", "dword", "4294967296" },
          2,
          "qxreg: not a 32-bit number: \"4294967296\"; try qxreg --help\n" },
        { { "add", "Key", "V", "dword", "-2147483649" },
          2,
          "qxreg: not a 32-bit number: \"-2147483649\"; try qxreg --help\n" },
        { { "add", "Key", "V", "dword", "" }, 2, "qxreg: not a 32-bit number: \"\"; try qxreg --help\n" },
        { { "add", "Key", "V", "binary", "abc" }, 2, "qxreg: not hexadecimal bytes: \"abc\"; try qxreg --help\n" },
        { { "add", "Key", "V", "binary", "0g" }, 2, "qxreg: not hexadecimal bytes: \"0g\"; try qxreg --help\n" },
        { { "add", "Key", "V", "binary", "01," }, 2, "qxreg: not hexadecimal bytes: \"01,\"; try qxreg --help\n" },
        { { "add", "Key", "V", "dword" }, 2, "qxreg: add takes KEY, or KEY NAME TYPE DATA; try qxreg --help\n" },
        { { "add", "--if-absent", "Key", "V", "dword", "1" },
          2,
          "qxreg: --if-absent writes only string values; try qxreg --help\n" },
        { { "delete", "\\" }, 2, "qxreg: the root key cannot be deleted; try qxreg --help\n" },
        { { "export" }, 2, "qxreg: export takes KEY; try qxreg --help\n" },
        { { "query", "Absent" }, 1, "qxreg: key not found: Absent\n" },
        { { "export", "Key\\Absent" }, 1, "qxreg: key not found: Key\\Absent\n" },
        { { "delete", "Absent" }, 1, "qxreg: key not found: Absent\n" },
        { { "delete", "Key", "Absent" }, 1, "qxreg: value not found: \"Absent\" in Key\n" },
    };
    for (auto const& [args, exit_code, message] : cases)
    {
        std::string context;
        for (auto const& arg : args)
        {
            // Brackets around each argument keep empty arguments visible in a failure message.
            context += "[" + arg + "]";
        }
        Result const result = RunCommand(args);
        EXPECT_EQ(result.ExitCode, exit_code) << context;
        EXPECT_EQ(result.Err, message) << context;
        EXPECT_EQ(result.Out, "") << context;
    }
    // Nothing of the refused writes was stored.
    EXPECT_EQ(OpenKey("Key").ValueNames(), std::vector<std::string>{ "Value" });

    // --help goes to the output stream with exit code 0, unlike the usage errors above.
    Result const help = RunCommand({ "--help" });
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Out.find("Usage: qxreg COMMAND"), std::string::npos);
}

} // namespace
} // namespace qx
