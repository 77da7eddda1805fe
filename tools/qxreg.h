// qxreg: reads and changes the current user's VaskFolders registry from the command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qx
{

// Runs one qxreg command line (the arguments after the program name): results go to Out,
// messages to Err. Gives the exit status: 0 done, 1 key or value not found or the registry
// failed, 2 bad usage.
int RunQxreg(std::vector<std::string> args, std::ostream& out, std::ostream& err);

} // namespace qx
