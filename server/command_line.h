// QxServer's command line and its registration with the session bus: the switches that register
// or unregister the program as the starter of the Services object, the "kill" of a new process,
// and the usage text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qx
{

enum class ServerStart
{
    Run, // the server (or a hand-over to the running one)
    Kill, // "kill" first: this process ends at once
    Register, // "REGSERVER" / "--regserver": write the bus's service file and end
    Unregister, // "UNREGSERVER" / "--unregserver": remove it and end
    Help, // "--help", "-h", "/?": print the usage and end
};

// The command line after the program name. A help switch anywhere wins; "kill" counts only as
// the first parameter (any letter case); the registration switches anywhere, after "/" or "-" in
// any letter case, or as "--regserver" and "--unregserver".
ServerStart ParseServerCommandLine(std::vector<std::string> const& arguments);

// What --help prints: the commands and switches, and how to reach a running server.
std::string_view ServerUsageText();

// ${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services/com.harlund.VaskFolders.QxServer.service
std::filesystem::path DBusServiceFilePath();

// The file's text: the bus name and Exec= the program, quoted for the bus's parser when needed.
std::string DBusServiceFileText(std::filesystem::path const& program);

// Writes the file (its folders created when missing) in one piece. With the file in place, a
// call to the bus name starts the program when none runs.
std::error_code WriteDBusServiceFile(std::filesystem::path const& program);

// Removes the file; a file that is not there is no error.
std::error_code RemoveDBusServiceFile();

} // namespace qx
