/*
 * Checks how ParseServerCommandLine picks a start mode and how the D-Bus service file for the
 * server is written. A help switch anywhere wins. Otherwise kill counts only as the first
 * argument, in any letter case, and after that the registration switches count anywhere, with one
 * or two dashes or a slash; everything else runs. The service file goes under the home folder's
 * .local/share/dbus-1/services.
 */
#include "server/command_line.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

TEST(CommandLineTest, HelpAnywhereThenKillFirstAndTheRegistrationSwitches)
{
    struct Case
    {
        std::vector<std::string> Arguments;
        ServerStart Expected;
    };
    // Near misses run: bare regserver and help, /regserverx, and kill after another argument. KILL
    // /regserver kills, since kill is checked before the switches.
    std::vector<Case> const cases{
        { {}, ServerStart::Run },
        { { "policies" }, ServerStart::Run },
        { { "kill" }, ServerStart::Kill },
        { { "KILL", "/regserver" }, ServerStart::Kill },
        { { "policies", "kill" }, ServerStart::Run },
        { { "/REGSERVER" }, ServerStart::Register },
        { { "-RegServer" }, ServerStart::Register },
        { { "--regserver" }, ServerStart::Register },
        { { "x", "/unregserver" }, ServerStart::Unregister },
        { { "-UNREGSERVER" }, ServerStart::Unregister },
        { { "--unregserver" }, ServerStart::Unregister },
        { { "regserver" }, ServerStart::Run },
        { { "/regserverx" }, ServerStart::Run },
        { { "/embedding" }, ServerStart::Run },
        { { "--help" }, ServerStart::Help },
        { { "-h" }, ServerStart::Help },
        { { "/?" }, ServerStart::Help },
        { { "KILL", "--HELP" }, ServerStart::Help },
        { { "--regserver", "/help" }, ServerStart::Help },
        { { "help" }, ServerStart::Run },
    };
    for (auto const& [arguments, expected] : cases)
    {
        std::string text;
        for (auto const& argument : arguments)
        {
            text += argument + " ";
        }
        EXPECT_EQ(ParseServerCommandLine(arguments), expected) << text;
    }
}

TEST(CommandLineTest, TheServiceFileNamesTheBusNameAndTheProgram)
{
    // A path with a space or a single quote is wrapped in single quotes, each inner quote written
    // as '\''; a plain path goes bare.
    EXPECT_EQ(
        DBusServiceFileText("/opt/vask folders/qxserver"),
        "[D-BUS Service]\nName=com.harlund.VaskFolders.QxServer\nExec='/opt/vask folders/qxserver'\n");
    EXPECT_EQ(
        DBusServiceFileText("/usr/bin/qxserver"),
        "[D-BUS Service]\nName=com.harlund.VaskFolders.QxServer\nExec=/usr/bin/qxserver\n");
    EXPECT_EQ(
        DBusServiceFileText("/it's/qxserver"),
        "[D-BUS Service]\nName=com.harlund.VaskFolders.QxServer\nExec='/it'\\''s/qxserver'\n");
}

TEST(CommandLineTest, RegisteringWritesAndRemovesTheFileInTheDataFolder)
{
    // The expected file path follows the sandbox's home folder.
    test::Sandbox sandbox;
    auto const expected = sandbox.Home() / ".local/share/dbus-1/services/com.harlund.VaskFolders.QxServer.service";
    EXPECT_EQ(DBusServiceFilePath(), expected);

    // Writing and removing give a false value on success, so a second write replaces the file's
    // text and removing an absent file is not an error.
    EXPECT_FALSE(WriteDBusServiceFile("/usr/bin/qxserver"));
    EXPECT_EQ(test::ReadFile(expected), DBusServiceFileText("/usr/bin/qxserver"));
    EXPECT_FALSE(WriteDBusServiceFile("/usr/local/bin/qxserver"));
    EXPECT_EQ(test::ReadFile(expected), DBusServiceFileText("/usr/local/bin/qxserver"));

    EXPECT_FALSE(RemoveDBusServiceFile());
    EXPECT_FALSE(std::filesystem::exists(expected));
    EXPECT_FALSE(RemoveDBusServiceFile());
}

} // namespace
} // namespace qx
