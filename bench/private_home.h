// A private home for a benchmark run: HOME, the XDG folders and TMPDIR point into a new
// temporary directory, so the registry, MachineID and data folder of the run are its own.
#pragma once

#include <filesystem>

namespace qx::bench
{

// Exits the program when the directory cannot be made. Call before any thread starts.
std::filesystem::path UsePrivateHome();

} // namespace qx::bench
