// The symbols a shared library exports, read from its file: for the tests that check a component
// library exports its four entry points and nothing else.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace qx::test
{

// The names of the defined global symbols in the library's .dynsym section.
std::set<std::string> ExportedSymbols(std::filesystem::path const& path);

} // namespace qx::test
