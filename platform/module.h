// The files the running code was loaded from: the program, and the module (program or
// shared library) that holds a given address. Log headers and traces name them.
#pragma once

#include <filesystem>

namespace qx::platform
{

// Full path of the running program (/proc/self/exe); empty when it cannot be read.
std::filesystem::path ProgramFilePath();

// Full path of the shared library that holds Address, or the program's path when the
// address lies in the program itself (or in no loaded file at all).
std::filesystem::path ModuleFilePath(void const* address_in_module);

} // namespace qx::platform
