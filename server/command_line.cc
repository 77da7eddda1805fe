/*
 * Turns QxServer's arguments into a ServerStart and manages the session bus's service file. A help
 * switch is looked for first across all arguments, then "kill" as the first argument, then the
 * registration switches in argument order. The service file lives under the XDG data directory and
 * names this program in its Exec= line, quoted when the path holds characters outside a plain set.
 */
#include "server/command_line.h"

#include <cstdlib>
#include <string_view>

#include "core/bus_names.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qx
{

namespace
{

// A switch written "/NAME", "-NAME" or "--name".
bool IsSwitch(std::string_view argument, std::string_view name)
{
    // Checked before the one-character prefixes, so "--name" is not read as "-" followed by
    // "-name".
    if (argument.starts_with("--"))
    {
        argument.remove_prefix(2);
    }
    else if (argument.starts_with("/") || argument.starts_with("-"))
    {
        argument.remove_prefix(1);
    }
    else
    {
        return false;
    }
    // Example: "/REGSERVER" loses its "/" and matches "regserver" once case is folded; a bare
    // "regserver" has no prefix and was refused above.
    return platform::SameText(argument, name);
}

std::filesystem::path DataHome()
{
    // Only an absolute XDG_DATA_HOME counts; a relative or empty one falls back to
    // HOME/.local/share.
    if (char const* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
    {
        return data;
    }
    char const* home = std::getenv("HOME");
    // With HOME unset the result is the relative path ".local/share".
    return std::filesystem::path(home != nullptr ? home : "") / ".local/share";
}

// The bus reads Exec= like a shell word list: a path with anything unusual goes in single quotes.
std::string ExecWord(std::string const& path)
{
    // An empty path is never plain, so it becomes '' rather than an empty word.
    bool plain = !path.empty();
    for (char const c : path)
    {
        bool const safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
            c == '.' || c == '_' || c == '-' || c == '+';
        plain = plain && safe;
    }
    if (plain)
    {
        return path;
    }
    std::string word = "'";
    for (char const c : path)
    {
        if (c == '\'')
        {
            // A single quote cannot stand inside single quotes, so the word is closed, an escaped
            // quote is added and the word is reopened. Example: it's becomes 'it'\''s'.
            word += "'\\''";
        }
        else
        {
            word += c;
        }
    }
    return word + "'";
}

} // namespace

ServerStart ParseServerCommandLine(std::vector<std::string> const& arguments)
{
    for (auto const& argument : arguments)
    {
        // Every argument is scanned for help before anything else, so "kill --help" still gives
        // Help.
        if (IsSwitch(argument, "help") || argument == "-h" || argument == "/?" || argument == "-?")
        {
            return ServerStart::Help;
        }
    }
    if (!arguments.empty() && platform::SameText(arguments.front(), "kill"))
    {
        return ServerStart::Kill;
    }
    // The first registration switch in argument order wins: "--unregserver --regserver" gives
    // Unregister.
    for (auto const& argument : arguments)
    {
        if (IsSwitch(argument, "regserver"))
        {
            return ServerStart::Register;
        }
        if (IsSwitch(argument, "unregserver"))
        {
            return ServerStart::Unregister;
        }
    }
    return ServerStart::Run;
}

std::string_view ServerUsageText()
{
    return "Usage: qxserver [policies | kill | --regserver | --unregserver | --help]\n"
           "\n"
           "Without a command QxServer starts: the gateway (Monitor value Port, 3215 by default, or\n"
           "the first free one of the ten after it), the servers of this user's shared folders and\n"
           "music streaming (MP3Server Port, 4771), with an icon in the system tray. When a QxServer\n"
           "already serves com.harlund.VaskFolders.QxServer on the session bus, this process hands it\n"
           "its command line and ends.\n"
           "\n"
           "  policies        the running QxServer reads the access policies again\n"
           "  kill            this process ends at once: nothing starts and nothing is handed over\n"
           "  --regserver     writes the session bus's service file, so that a call to\n"
           "                  com.harlund.VaskFolders.QxServer starts QxServer (also /REGSERVER)\n"
           "  --unregserver   removes that file (also /UNREGSERVER)\n"
           "  --help          shows this text (also -h, /?)\n"
           "\n"
           "A running QxServer answers on the session bus at object /Services, interface\n"
           "com.harlund.VaskFolders.Services: start, stop (its services), reload(s FolderID) (one\n"
           "shared folder read again) and commandLine(as) (\"kill\" ends it, \"policies\" as above).\n"
           "SIGTERM, SIGINT and SIGHUP stop its services and end it.\n"
           "\n"
           "Settings: SOFTWARE\\Harlund\\VaskFolders\\Monitor (qxreg --help): Port, MP3Server Port,\n"
           "Collaboration (sharing on or off), Debug (log level), LogDir, ShowLog, ShowClose.\n";
}

std::filesystem::path DBusServiceFilePath()
{
    // Example: with XDG_DATA_HOME=/d the file is /d/dbus-1/services/ followed by the bus name and
    // ".service".
    return DataHome() / "dbus-1/services" / (std::string{ ServicesBusName } + ".service");
}

std::string DBusServiceFileText(std::filesystem::path const& program)
{
    return "[D-BUS Service]\nName=" + std::string{ ServicesBusName } + "\nExec=" + ExecWord(program.string()) + "\n";
}

std::error_code WriteDBusServiceFile(std::filesystem::path const& program)
{
    auto const path = DBusServiceFilePath();
    std::error_code ec;
    // create_directories reports no error for folders that already exist, so registering a second
    // time goes through.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
    {
        return ec;
    }
    return platform::ReplaceFileContent(path, DBusServiceFileText(program));
}

std::error_code RemoveDBusServiceFile()
{
    std::error_code ec;
    // remove with an error_code leaves ec clear when the file is missing, which is why a missing
    // file is no error.
    std::filesystem::remove(DBusServiceFilePath(), ec);
    return ec;
}

} // namespace qx
