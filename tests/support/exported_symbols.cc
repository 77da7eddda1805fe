/*
 * Lists the names a 64-bit ELF shared library exports, reading only its section headers and
 * dynamic symbol tables. The whole file is read into memory. Every access goes through a bounds
 * check that throws on a truncated file. Each SHT_DYNSYM section's linked string table gives the
 * names.
 */
#include "tests/support/exported_symbols.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <elf.h>

namespace qx::test
{

std::set<std::string> ExportedSymbols(std::filesystem::path const& path)
{
    std::vector<char> bytes(std::filesystem::file_size(path));
    std::ifstream file(path, std::ios::binary);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Compares size with what remains after offset, so a huge offset plus size cannot wrap past
    // the check.
    auto const at = [&](std::size_t offset, std::size_t size)
    {
        if (offset > bytes.size() || size > bytes.size() - offset)
        {
            throw std::runtime_error("truncated ELF file");
        }
        return bytes.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    std::set<std::string> names;
    for (std::size_t i = 0; i < header.e_shnum; ++i)
    {
        Elf64_Shdr section;
        std::memcpy(&section, at(header.e_shoff + i * header.e_shentsize, sizeof section), sizeof section);
        if (section.sh_type != SHT_DYNSYM)
        {
            continue;
        }
        Elf64_Shdr strings;
        // sh_link holds the index of the section with the symbol names.
        std::memcpy(
            &strings,
            at(header.e_shoff + section.sh_link * header.e_shentsize, sizeof strings),
            sizeof strings);
        // Entries are sizeof(Elf64_Sym) bytes apiece, so sh_size 240 gives ten symbols.
        for (std::size_t s = 0; s < section.sh_size / sizeof(Elf64_Sym); ++s)
        {
            Elf64_Sym symbol;
            std::memcpy(&symbol, at(section.sh_offset + s * sizeof symbol, sizeof symbol), sizeof symbol);
            // Weak bindings count as non-local as well; undefined symbols are imports, not
            // exports, so they are left out.
            bool const global = ELF64_ST_BIND(symbol.st_info) != STB_LOCAL;
            if (global && symbol.st_shndx != SHN_UNDEF)
            {
                names.insert(at(strings.sh_offset + symbol.st_name, 1));
            }
        }
    }
    return names;
}

} // namespace qx::test
